// Raising host exceptions from C++ with exact types and messages.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vkit {
namespace py = pybind11;

[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

// Raises `type` with `value` as its sole argument (any object, or none for no
// argument at all).
[[noreturn]] inline void raise_with(py::handle type, py::handle value) {
    if (value.is_none())
        PyErr_SetNone(type.ptr());
    else
        PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

// An `assert` that stays on in release builds and raises the host's
// AssertionError with `message`, as a broken contract should.
inline void check(bool condition, const std::string& message) {
    if (!condition)
        raise(PyExc_AssertionError, message);
}

[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_key_error(py::handle key) { raise_with(PyExc_KeyError, key); }
[[noreturn]] inline void raise_runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_not_implemented(const std::string& m) { raise(PyExc_NotImplementedError, m); }

// Text form of an object, as `str(obj)`.
inline std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
// Representation of an object, as `repr(obj)`.
inline std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// Python's %-formatting: `fmt % args`.
inline std::string percent(const char* fmt, py::handle args) {
    return py::str(py::str(fmt).attr("__mod__")(args)).cast<std::string>();
}

}  // namespace vkit
