// Depth guard for C++ that walks caller-supplied Python data.
//
// A mapping that contains itself would otherwise recurse until the C stack
// overflows; with the guard the host's own limit applies and the walk raises
// RecursionError, as a Python function walking the same data would.
#pragma once

#include <pybind11/pybind11.h>

namespace vkit {
namespace py = pybind11;

class RecursionGuard {
public:
    // `where` completes the host's message: "maximum recursion depth exceeded<where>".
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0)
            throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vkit
