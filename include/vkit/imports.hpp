// Names a module takes from other modules when it loads, as a Python module's
// `from source import name` would: bound on the module, and read back at each
// use so that a replacement takes effect.
//
// A module's own name wins once it is replaced.  While it still holds what it
// was bound to, the source module's current name is read instead, so that a
// replacement made on the source module (a class-wide test double, a patched
// plan) takes effect too.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vkit {
namespace py = pybind11;

namespace detail {

// (module, name) -> (source module, source name, the object first bound).
// One table per extension module; kept for good, as the module is.
inline py::dict& imported_names() {
    static py::dict* table = new py::dict();
    return *table;
}

}  // namespace detail

// Binds `module.name` to `source.source_name` (`name` when none is given).
inline void bind_import(py::module_& module, const char* name, const char* source,
                        const char* source_name = nullptr) {
    const char* original = source_name ? source_name : name;
    py::object value = py::module_::import(source).attr(original);
    module.attr(name) = value;
    detail::imported_names()[py::make_tuple(module.attr("__name__"), name)] =
        py::make_tuple(source, original, value);
}

// Binds `module.name` to the module `source` itself (`import source as name`).
inline void bind_module(py::module_& module, const char* name, const char* source) {
    module.attr(name) = py::module_::import(source);
}

// What `name` stands for in `module` now (see the top of this file).
inline py::object imported(const char* module, const char* name) {
    py::object own = py::module_::import(module).attr(name);
    py::object key = py::make_tuple(module, name);
    py::dict& table = detail::imported_names();
    if (!table.contains(key))
        return own;
    py::tuple entry = table[key];
    if (!own.is(entry[2]))
        return own;
    return py::module_::import(entry[0].cast<std::string>().c_str()).attr(entry[1]);
}

}  // namespace vkit

#ifdef VKIT_MODULE_NAME
// `name` as the module being compiled imported it, read at each use.
#define VKIT_IMPORTED(name) (::vkit::imported(VKIT_MODULE_NAME, name))
#endif
