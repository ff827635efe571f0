// Abstract members that fail loudly when reached.
//
// `ClassBuilder::def_abstract` gives a body that returns none, which suits
// hooks a subclass may call through `super()` for nothing.  Some bases promise
// instead that their abstract operation raises NotImplementedError (without a
// message) when a subclass reaches it; these helpers make such members, for
// instances and as static methods, still refused by ABCMeta when left
// unimplemented.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vkit/pyclass.hpp"

namespace vkit {
namespace py = pybind11;

// A callable marked abstract whose body raises NotImplementedError.
inline py::object raising_abstract_callable(const std::string& name, const char* doc = nullptr) {
    py::cpp_function body(
        [](py::args, py::kwargs) -> py::object {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        },
        py::name(name.c_str()));
    py::object p = py::module_::import("functools").attr("partial")(body);
    p.attr("__isabstractmethod__") = true;
    if (doc)
        p.attr("__doc__") = doc;
    return p;
}

// For `ClassBuilder::attr(name, ...)`: an abstract instance method that raises.
inline py::object raising_abstract_method(const std::string& name, const char* doc = nullptr) {
    return detail::instance_method(raising_abstract_callable(name, doc));
}

// For `ClassBuilder::attr(name, ...)`: an abstract static method that raises.
// `staticmethod` reports the abstract mark of what it wraps.
inline py::object raising_abstract_static(const std::string& name, const char* doc = nullptr) {
    return py::module_::import("builtins").attr("staticmethod")(raising_abstract_callable(name, doc));
}

}  // namespace vkit
