// Attribute names and small host operations for code on hot paths.
//
// `obj.attr("x")` makes a new text for "x" at every call, and the host caches
// attribute lookups on a class only for interned names: a lookup through a
// fresh text walks the whole class hierarchy every time.  `obj.attr("x"_id)`
// reads the same but uses one interned text per literal, made at first use.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace vkit {
namespace py = pybind11;

// The interned name for `text`, which must live as long as the process (a
// string literal): the address of the text identifies it for good.  The names
// live in a small open-addressed table keyed by that address: this runs on
// every attribute read of the hot paths, where a general hash map shows in
// profiles.
inline py::handle static_name(const char* text) {
    struct Slot {
        const char* text;
        PyObject* name;
    };
    constexpr size_t kSlots = 1024;  // far more than the literals of one module
    static Slot table[kSlots] = {};
    static size_t used = 0;
    size_t i = (reinterpret_cast<uintptr_t>(text) >> 3) % kSlots;
    while (table[i].text && table[i].text != text)
        i = (i + 1) % kSlots;
    if (table[i].text)
        return table[i].name;
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name)
        throw py::error_already_set();
    if (used + 1 < kSlots) {  // kept for good, as the host keeps interned texts
        table[i] = {text, name};
        ++used;
    }
    return name;
}

namespace literals {

// Only string literals reach a literal operator.
inline py::handle operator""_id(const char* text, size_t) { return static_name(text); }

}  // namespace literals

// An interned text of `text`, for names made at run time that are then
// compared and looked up many times.
inline py::object interned(const std::string& text) {
    PyObject* name = PyUnicode_InternFromString(text.c_str());
    if (!name)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

// `item in container`, for any container (pybind11's `contains` goes through a
// bound `__contains__` call, and knows nothing of iteration-only containers).
inline bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

// The truth value of `obj`, as `bool(obj)`.
inline bool truthy(py::handle obj) {
    int value = PyObject_IsTrue(obj.ptr());
    if (value < 0)
        throw py::error_already_set();
    return value == 1;
}

// `obj.<name>`, or a null object when the lookup fails with an ordinary error
// (a missing attribute, a property that fails, a `__getattr__` that raises
// anything): what `getattr(obj, name, None)` gives, without hiding an
// interrupt or an exit request.
inline py::object optional_attr(py::handle obj, py::handle name) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) > 0)
        return py::reinterpret_steal<py::object>(value);
#else
    if (PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr()))
        return py::reinterpret_steal<py::object>(value);
#endif
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw py::error_already_set();
        PyErr_Clear();
    }
    return py::object();
}

// `getattr(obj, name, fallback)` as `optional_attr` reads it: the fallback for
// a lookup that fails with an ordinary error, never for an interrupt.
inline py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
    if (py::object value = optional_attr(obj, name))
        return value;
    return py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace vkit
