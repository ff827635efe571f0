// `ceil` and `floor` of a caller's number, with the host's `math.ceil` and
// `math.floor` semantics: the result is an exact Python int of any size, NaN
// is a ValueError, an infinity an OverflowError, and a number type with its
// own `__ceil__` / `__floor__` (Fraction, Decimal) rounds itself.
//
// Ranks and sizes are computed through these, so a NaN never turns silently
// into a number.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>

#include "vkit/convert.hpp"

namespace vkit {
namespace py = pybind11;

namespace detail {

// A double that is already integral, as an exact Python int; NaN and the
// infinities fail as the host's int(float) does.
inline py::int_ int_of_integral_double(double d) {
    PyObject* r = PyLong_FromDouble(d);
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

template <double (*Round)(double)>
py::object round_to_int(py::handle x, const char* hook, const Param& p) {
    // Exact floats take the C++ path at once; anything else may round itself.
    if (!PyFloat_CheckExact(x.ptr())) {
        py::object type = py::type::of(x);
        if (py::hasattr(type, hook))
            return type.attr(hook)(x);
        // An integer type without the hook (a NumPy integer) stays exact.
        if (PyIndex_Check(x.ptr()))
            return integer(x, p);
    }
    return int_of_integral_double(Round(arg<double>(x, p)));
}

inline double c_ceil(double d) { return std::ceil(d); }
inline double c_floor(double d) { return std::floor(d); }

}  // namespace detail

// Smallest integer not less than `x`.
inline py::object ceil(py::handle x, const Param& p) {
    return detail::round_to_int<detail::c_ceil>(x, "__ceil__", p);
}

// Largest integer not greater than `x`.
inline py::object floor(py::handle x, const Param& p) {
    return detail::round_to_int<detail::c_floor>(x, "__floor__", p);
}

}  // namespace vkit
