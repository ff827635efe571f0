// Small helpers shared by the parts of the conductor.
#pragma once

#include <vkit/convert.hpp>
#include <vkit/imports.hpp>
#include <vkit/names.hpp>
#include <vkit/shown.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace conductor {
namespace py = pybind11;

// The names every part reads at call time, so that a replaced one takes effect:
// the module imports them when it loads and holds them as a Python module would.
inline py::object update_dict() { return VKIT_IMPORTED("update_dict"); }
inline py::object device_enum() { return VKIT_IMPORTED("Device"); }
inline py::object task_enum() { return vkit::module_attr(VKIT_MODULE_NAME, "Task"); }
inline py::object network_capacity() { return VKIT_IMPORTED("NetworkCapacity"); }

// A mistake in what the user gave: reported by the job entry as one line that
// says what to fix.
[[noreturn]] inline void user_error(const std::string& message) {
    vkit::raise(vkit::module_attr("vantrel.vexceptions", "VUserError"), message);
}

// As `user_error`, chained to the error being handled (`raise ... from e`).
[[noreturn]] inline void user_error_from(py::error_already_set& cause, const std::string& message) {
    py::raise_from(cause, vkit::module_attr("vantrel.vexceptions", "VUserError").ptr(), message.c_str());
    throw py::error_already_set();
}

inline bool isinstance_of(py::handle value, py::handle cls) { return py::isinstance(value, cls); }

inline bool is_mapping(py::handle value) {
    return isinstance_of(value, vkit::module_attr("collections.abc", "Mapping"));
}

inline bool is_class(py::handle value) { return py::isinstance<py::type>(value); }

inline bool is_text(py::handle value) { return py::isinstance<py::str>(value); }

inline bool is_int(py::handle value) { return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value); }

inline bool is_float(py::handle value) { return py::isinstance<py::float_>(value); }

// A real number that is no truth value and is finite (a huge integer that no
// float holds counts as not finite).
inline bool is_finite_number(py::handle value) {
    if (py::isinstance<py::bool_>(value) || !vkit::is_real_number(value))
        return false;
    try {
        return std::isfinite(static_cast<double>(py::float_(py::reinterpret_borrow<py::object>(value))));
    } catch (py::error_already_set& e) {
        // No float holds it (a huge integer), or its conversion fails; a
        // Ctrl-C met in a conversion of the caller's is no answer.
        if (!e.matches(PyExc_Exception))
            throw;
        return false;
    }
}

// `mapping.get(key, fallback)`, for any mapping.
inline py::object get(py::handle mapping, const char* key, py::object fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

inline bool has_key(py::handle mapping, const char* key) { return vkit::contains(mapping, py::str(key)); }

inline void del_key(py::handle mapping, const char* key) { mapping.attr("__delitem__")(key); }

// Exactly `n` values out of an iterable, with the host's own unpacking errors.
inline std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> out;
    for (py::handle item : py::iter(value)) {
        if (out.size() == n)
            vkit::raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (out.size() < n)
        vkit::raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                std::to_string(out.size()) + ")");
    return out;
}

// Texts of `names`, each quoted as the host quotes a text, sorted.
inline std::string quoted_list(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + vkit::repr(py::str(n));
    return out;
}

// A short text form of a value for messages: a model or a data split could
// print for pages, a value read from a file for megabytes.
using vkit::shown;

// A function by its qualified name, anything else as `shown`.
inline std::string callable_name(py::handle value) {
    py::object name = vkit::optional_attr(value, py::str("__qualname__"));
    return name && is_text(name) ? vkit::str(name) : shown(value);
}

inline std::string type_name(py::handle value) { return vkit::str(py::type::handle_of(value).attr("__name__")); }

}  // namespace conductor
