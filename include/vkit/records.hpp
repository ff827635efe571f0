// Named records and enumerations made by the host's own `collections.namedtuple`
// and `enum.Enum`, so they print, compare and pickle as Python's do.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

namespace vkit {
namespace py = pybind11;

// namedtuple `name` with `fields`, belonging to `module`.  `defaults` apply to
// the rightmost fields, as with namedtuple's own `defaults`.  The class is not
// set as a module attribute: a record that gets methods is usually subclassed
// first (ClassBuilder with this as base and `__slots__ = ()`).
inline py::object make_namedtuple(py::handle module, const std::string& name,
                                  const std::vector<std::string>& fields,
                                  py::object defaults = py::none()) {
    py::object nt = py::module_::import("collections").attr("namedtuple");
    return nt(name, py::cast(fields), py::arg("defaults") = defaults,
              py::arg("module") = module.attr("__name__"));
}

// Enum `name` whose members are (name, value) pairs in order.
inline py::object make_enum(py::handle module, const std::string& name,
                            const std::vector<std::pair<std::string, py::object>>& members,
                            py::object base = py::none()) {
    py::object enum_cls = base.is_none() ? py::module_::import("enum").attr("Enum") : base;
    py::list items;
    for (const auto& kv : members)
        items.append(py::make_tuple(kv.first, kv.second));
    return enum_cls(name, items, py::arg("module") = module.attr("__name__"), py::arg("qualname") = name);
}

}  // namespace vkit
