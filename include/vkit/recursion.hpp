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
        // Since 3.12 the host counts C levels against a limit of its own, far
        // above the recursion limit (10000 in 3.13), and a C++ level over Python
        // data can take kilobytes of stack in an unoptimised build: these walks
        // also stop at the recursion limit, as on 3.8 to 3.11.
        if (++depth() > Py_GetRecursionLimit()) {
            release();
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() { release(); }

    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    // Levels of these walks on this thread (each module counts its own).
    static int& depth() {
        static thread_local int levels = 0;
        return levels;
    }
    static void release() {
        --depth();
        Py_LeaveRecursiveCall();
    }
};

}  // namespace vkit
