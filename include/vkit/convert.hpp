// Converting a caller's argument to a C++ value, as the host converts it.
//
// pybind11's own casts fail with "Unable to cast Python instance ... to C++
// type" (a RuntimeError that names nothing).  Bound callables that take
// `py::object` convert through `vkit::arg<T>` instead, so a wrong type fails
// as a Python function would: a TypeError that names the function and the
// parameter, e.g. "multiple_of() argument 'x' must be an integer, not float".
//
//   long long m = vkit::arg<long long>(m_obj, {"multiple_of", "m"});
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <string>
#include <type_traits>

#include "vkit/errors.hpp"

namespace vkit {
namespace py = pybind11;

// Where a value comes from, for messages: the function (may be null) and the
// parameter.  The parameter may be written as an expression, e.g. "x[1]".
struct Param {
    const char* func;
    std::string name;

    std::string text() const {
        std::string where = func ? std::string(func) + "() argument" : std::string("argument");
        return where + " '" + name + "'";
    }
    Param item(py::ssize_t index) const { return {func, name + "[" + std::to_string(index) + "]"}; }
};

inline std::string type_name(py::handle value) { return str(py::type::of(value).attr("__name__")); }

[[noreturn]] inline void raise_arg_type(const Param& p, const char* expected, py::handle value) {
    raise_type_error(p.text() + " must be " + expected + ", not " + type_name(value));
}

// Whether `value` is a real number: something with `__float__` or `__index__`
// that is not complex (ints, floats, bools, NumPy scalars, Fraction, Decimal).
inline bool is_real_number(py::handle value) {
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    bool numeric = nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
    return numeric && !PyComplex_Check(value.ptr());
}

namespace detail {

// An integer by the host's rule for "interpreted as an integer" (`__index__`):
// ints, bools and NumPy integers pass, floats and texts do not.
inline py::int_ index_of(py::handle value, const Param& p) {
    if (!PyIndex_Check(value.ptr()))
        raise_arg_type(p, "an integer", value);
    PyObject* i = PyNumber_Index(value.ptr());
    if (!i)
        throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

template <typename T>
T integer_of(py::handle value, const Param& p) {
    py::int_ i = index_of(value, p);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    bool fits = overflow == 0;
    if constexpr (std::is_signed<T>::value)
        fits = fits && v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
               v <= static_cast<long long>(std::numeric_limits<T>::max());
    else
        fits = fits && v >= 0 &&
               static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (!fits)
        raise(PyExc_OverflowError, p.text() + " is out of range: " + str(i));
    return static_cast<T>(v);
}

// A real number as `float(x)` takes it from a number (never from a text).
inline double real_of(py::handle value, const Param& p) {
    if (!is_real_number(value))
        raise_arg_type(p, "a real number", value);
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return d;
}

}  // namespace detail

// `value` unchanged when it is a real number; a TypeError naming `p` otherwise.
inline py::object real_number(py::handle value, const Param& p) {
    if (!is_real_number(value))
        raise_arg_type(p, "a real number", value);
    return py::reinterpret_borrow<py::object>(value);
}

// `value` as an exact Python int when the host would take it as an integer.
inline py::int_ integer(py::handle value, const Param& p) { return detail::index_of(value, p); }

// The conversion itself: integers through `__index__` (a float is refused, a
// value out of range is an OverflowError), floating point from any real number,
// texts from `str` only, and any other type through pybind11's cast with its
// failure turned into a TypeError.
template <typename T>
T arg(py::handle value, const Param& p) {
    if constexpr (std::is_same<T, bool>::value) {
        return py::bool_(py::reinterpret_borrow<py::object>(value));
    } else if constexpr (std::is_integral<T>::value) {
        return detail::integer_of<T>(value, p);
    } else if constexpr (std::is_floating_point<T>::value) {
        return static_cast<T>(detail::real_of(value, p));
    } else if constexpr (std::is_same<T, std::string>::value) {
        if (!py::isinstance<py::str>(value))
            raise_arg_type(p, "str", value);
        return value.cast<std::string>();
    } else {
        try {
            return value.cast<T>();
        } catch (const py::cast_error&) {
            raise_arg_type(p, ("convertible to " + py::type_id<T>()).c_str(), value);
        }
    }
}

}  // namespace vkit
