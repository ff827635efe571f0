// Short text forms of values for messages.  A value named in an error came
// from the user and may be huge (a megabyte text, a list of a million items,
// a structure whose shared parts repeat without end when printed): its form is
// built from the first characters and items only, never from the whole value.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

namespace vkit {
namespace py = pybind11;

namespace detail {

// The start of a representation, built until it holds more than `limit` bytes.
// Every level adds at least one character, so the depth walked is bounded too.
class BoundedRepr {
public:
    explicit BoundedRepr(std::size_t limit) : limit_(limit) {}

    bool full() const { return out_.size() > limit_; }
    const std::string& text() const { return out_; }

    void add(py::handle value) {
        if (full())
            return;
        if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
            PyByteArray_Check(value.ptr())) {
            add_sliced(value);
        } else if (py::isinstance<py::bool_>(value) || value.is_none() || py::isinstance<py::float_>(value)) {
            put(py::repr(value));
        } else if (PyLong_Check(value.ptr())) {
            add_int(value);
        } else if (py::isinstance<py::list>(value)) {
            add_items(value, "[", "]", false);
        } else if (py::isinstance<py::tuple>(value)) {
            add_items(value, "(", py::len(value) == 1 ? ",)" : ")", false);
        } else if (py::isinstance<py::dict>(value)) {
            add_items(value, "{", "}", true);
        } else {
            // Anything else shows its own representation, which is as large as
            // the object the caller built (a model, a data split), not as a
            // text or a list read from a file could be.
            put(py::repr(value));
        }
    }

private:
    void put(const py::handle& text) { put(text.cast<std::string>()); }
    void put(const std::string& text) { out_ += text.substr(0, limit_ + 1 - std::min(out_.size(), limit_ + 1)); }

    // A text or byte string: only its first characters are represented.
    void add_sliced(py::handle value) {
        py::object start = py::reinterpret_steal<py::object>(
            PySequence_GetSlice(value.ptr(), 0, static_cast<Py_ssize_t>(limit_ + 1)));
        if (!start)
            throw py::error_already_set();
        put(py::repr(start));
    }

    // Turning a huge integer into digits takes time quadratic in its length
    // (and 3.11 refuses past 4300 digits): a long one is shown by its size.
    void add_int(py::handle value) {
        std::size_t bits = value.attr("bit_length")().cast<std::size_t>();
        if (bits <= 256)
            put(py::repr(value));
        else
            put("<an integer of " + std::to_string(bits) + " bits>");
    }

    void add_items(py::handle value, const char* open, const char* close, bool mapping) {
        put(std::string(open));
        bool first = true;
        if (mapping) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                if (full())
                    return;
                put(std::string(first ? "" : ", "));
                add(item.first);
                put(std::string(": "));
                add(item.second);
                first = false;
            }
        } else {
            Py_ssize_t n = py::len(value);
            for (Py_ssize_t i = 0; i < n && !full(); ++i) {
                put(std::string(first ? "" : ", "));
                add(py::reinterpret_borrow<py::object>(value)[py::int_(i)]);
                first = false;
            }
        }
        put(std::string(close));
    }

    std::size_t limit_;
    std::string out_;
};

}  // namespace detail

// `repr(value)` when it is at most `limit` characters, else its start and
// "...".  Texts, lists, tuples and dicts are read only as far as the limit.
inline std::string shown(py::handle value, std::size_t limit = 80) {
    detail::BoundedRepr repr(limit);
    repr.add(value);
    std::string text = repr.text();
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit > 3 ? limit - 3 : 0;
    // Cut at the start of a character, never inside one of UTF-8's sequences.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

// As `shown`, but a text is shown as it stands, without quotes (what `%s`
// would print).
inline std::string shown_str(py::handle value, std::size_t limit = 80) {
    if (!py::isinstance<py::str>(value))
        return shown(value, limit);
    Py_ssize_t keep = static_cast<Py_ssize_t>(py::len(value) <= limit ? limit : (limit > 3 ? limit - 3 : 0));
    py::object start = py::reinterpret_steal<py::object>(PySequence_GetSlice(value.ptr(), 0, keep));
    if (!start)
        throw py::error_already_set();
    return start.cast<std::string>() + (py::len(value) <= limit ? "" : "...");
}

}  // namespace vkit
