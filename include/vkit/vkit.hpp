// The toolkit every module of the package is built with.
#pragma once

#include "vkit/errors.hpp"
#include "vkit/log.hpp"
#include "vkit/module_init.hpp"
#include "vkit/pyclass.hpp"
#include "vkit/records.hpp"

namespace vkit {

inline pybind11::object import(const char* dotted) { return pybind11::module_::import(dotted); }

// `module.name`, looked up at call time so that a patched attribute takes effect.
inline pybind11::object module_attr(const char* dotted, const char* name) {
    return pybind11::module_::import(dotted).attr(name);
}

}  // namespace vkit

#ifdef VKIT_MODULE_NAME
// The logger of the module being compiled, read from the module at each call.
#define VKIT_LOGGER (::vkit::module_attr(VKIT_MODULE_NAME, "logger"))
#endif
