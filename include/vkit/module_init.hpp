// What a module's loading raises reaches the importer unchanged.
//
// pybind11 turns any error raised while a module loads into
// "ImportError: initialization failed", with the real error only as its
// cause: a home directory refused for its permissions would reach the user's
// script as an import failure, and an `except PermissionError` around the
// import would never see it.  A Python module that raises at import lets its
// error through as it is; every module of the package does the same by
// redefining the handler that pybind11's module macros expand.  C++ errors
// that pybind11 maps to a host type (value_error, type_error...) get that
// type; anything else stays an ImportError with its message.
//
// Included by vkit.hpp, so before any module's PYBIND11_MODULE.
#pragma once

#include <pybind11/pybind11.h>

#ifndef PYBIND11_CATCH_INIT_EXCEPTIONS
#error "pybind11 no longer defines PYBIND11_CATCH_INIT_EXCEPTIONS: see vkit/module_init.hpp"
#endif

#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                                                               \
    catch (::pybind11::error_already_set & e) {                                                                      \
        e.restore();                                                                                                 \
    }                                                                                                                \
    catch (::pybind11::builtin_exception & e) {                                                                      \
        e.set_error();                                                                                               \
    }                                                                                                                \
    catch (const std::exception& e) {                                                                                \
        PyErr_SetString(PyExc_ImportError, e.what());                                                                \
    }
