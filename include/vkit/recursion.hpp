// Depth guard for C++ that recurses over Python data.
//
// A C++ walk over a caller's mapping or sequence has no depth check of its own:
// a self-referencing or very deeply nested value would run it off the C stack
// and kill the interpreter.  Each level takes a `RecursionGuard`, which counts
// against the host's own recursion limit and raises `RecursionError` when it is
// exceeded, exactly as the same walk written in Python would.
#pragma once

#include <pybind11/pybind11.h>

namespace vkit {
namespace py = pybind11;

class RecursionGuard {
public:
    // `where` ends the host's message: "maximum recursion depth exceeded<where>".
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0)
            throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }

    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vkit
