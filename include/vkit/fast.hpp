// Callables for hot paths: called through the host's vectorcall protocol, with
// no argument conversion.  The body receives the arguments as handles, in
// parameter order (defaults filled in), and returns an object.  Keyword
// arguments, missing and unexpected arguments behave as for a Python function
// with the same parameter names.
//
// Use them for the few methods and properties that run on every iteration of a
// loop and where a benchmark shows the gain; everything else is clearer with
// ClassBuilder::def.  A fast method is a `vkit.method` like any other (it binds,
// reads back from its class, pickles by name).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vkit/pyclass.hpp"

namespace vkit {
namespace py = pybind11;

using FastBody = std::function<py::object(const py::handle* args)>;

namespace detail {

constexpr size_t kMaxFastParams = 16;

struct FastFunction {
    std::string name;
    std::vector<py::object> params;    // interned names
    std::vector<py::object> defaults;  // one per parameter; null when required
    FastBody body;
    PyMethodDef def;
};

inline PyObject* fast_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    auto* f = static_cast<FastFunction*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!f)
        return nullptr;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(f->params.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", f->name.c_str(),
                     nparams, nargs);
        return nullptr;
    }
    py::handle bound[kMaxFastParams];
    for (Py_ssize_t i = 0; i < nargs; ++i)
        bound[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t slot = -1;
            for (Py_ssize_t p = 0; p < nparams; ++p) {
                PyObject* pname = f->params[static_cast<size_t>(p)].ptr();
                if (key == pname || PyUnicode_Compare(key, pname) == 0) {
                    slot = p;
                    break;
                }
            }
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->name.c_str(), key);
                return nullptr;
            }
            if (slot < nargs || bound[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", f->name.c_str(), key);
                return nullptr;
            }
            bound[slot] = args[nargs + k];
        }
    }
    for (Py_ssize_t p = 0; p < nparams; ++p) {
        if (bound[p])
            continue;
        const py::object& dflt = f->defaults[static_cast<size_t>(p)];
        if (!dflt) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%U'", f->name.c_str(),
                         f->params[static_cast<size_t>(p)].ptr());
            return nullptr;
        }
        bound[p] = dflt;
    }
    try {
        return f->body(bound).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace detail

// A builtin callable `name(params...)`.  `defaults` apply to the rightmost
// parameters, as Python's do.  The function lives as long as the process.
inline py::object fast_function(const char* name, std::vector<const char*> params, std::vector<py::object> defaults,
                                FastBody body) {
    if (params.size() > detail::kMaxFastParams || defaults.size() > params.size())
        throw std::invalid_argument(std::string("fast_function ") + name + ": bad parameter or default count");
    auto* f = new detail::FastFunction();
    f->name = name;
    for (const char* p : params) {
        PyObject* s = PyUnicode_InternFromString(p);
        if (!s)
            throw py::error_already_set();
        f->params.push_back(py::reinterpret_steal<py::object>(s));
    }
    f->defaults.resize(params.size());
    size_t first = params.size() - defaults.size();
    for (size_t i = 0; i < defaults.size(); ++i)
        f->defaults[first + i] = std::move(defaults[i]);
    f->body = std::move(body);
    f->def = PyMethodDef{f->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fast_call)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};
    py::capsule cap(static_cast<void*>(f));
    PyObject* fn = PyCFunction_New(&f->def, cap.ptr());
    if (!fn)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

// As an instance method (the first parameter is the instance; name it "self").
inline py::object fast_method(const char* name, std::vector<const char*> params, std::vector<py::object> defaults,
                              FastBody body) {
    return detail::instance_method(fast_function(name, std::move(params), std::move(defaults), std::move(body)));
}

// A read-only property whose getter is `get(self)`.
inline py::object fast_property(const char* name, std::function<py::object(py::handle)> get,
                                const char* doc = nullptr) {
    py::object fget = fast_function(name, {"self"}, {}, [get](const py::handle* a) { return get(a[0]); });
    return py::module_::import("builtins")
        .attr("property")(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

// `obj.<name>(args...)` for dispatch on hot paths: the same lookup and call as
// `obj.attr(name)(args...)`, without making a bound method for a method
// defined on the class (the host's own method-call path, from 3.9 on).
template <typename... Args>
inline py::object call_method(py::handle obj, py::handle name, Args&&... args) {
#if PY_VERSION_HEX >= 0x03090000
    py::object held[] = {py::reinterpret_borrow<py::object>(obj),
                         py::reinterpret_borrow<py::object>(py::handle(std::forward<Args>(args)))...};
    PyObject* stack[1 + sizeof...(Args)];
    for (size_t i = 0; i <= sizeof...(Args); ++i)
        stack[i] = held[i].ptr();
    PyObject* result = PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr);
    if (!result)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
#else
    return obj.attr(name)(std::forward<Args>(args)...);
#endif
}

template <typename... Args>
inline py::object call_method(py::handle obj, const char* name, Args&&... args) {
    return obj.attr(name)(std::forward<Args>(args)...);
}

}  // namespace vkit

namespace vkit {

// Whether `obj.<name>` is `method` (a `vkit.method` of a ClassBuilder class)
// bound to `obj`: neither a subclass, nor a patch on the class, nor the
// instance replaces it.  A hot path that finds its own method this way may run
// the method's body directly instead of calling it.
inline bool resolves_to(py::handle obj, py::handle name, py::handle method) {
    py::object found = obj.attr(name);
    return PyMethod_Check(found.ptr()) && PyMethod_GET_FUNCTION(found.ptr()) == method.ptr() &&
           PyMethod_GET_SELF(found.ptr()) == obj.ptr();
}

// What `resolves_to` answers, without making a bound method: the class's
// attribute `name` is `method` itself and the instance's own dictionary holds
// no attribute of that name.  For the per-event path, which asks it of every
// subscriber at every event.  A class with an attribute lookup of its own
// (`__getattribute__`) is asked through it.
inline bool own_method(py::handle obj, py::handle name, py::handle method) {
    if (Py_TYPE(obj.ptr())->tp_getattro != PyObject_GenericGetAttr)
        return resolves_to(obj, name, method);
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), name.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    bool same = found == method.ptr();
    Py_DECREF(found);
    if (!same)
        return false;
    if (!(Py_TYPE(obj.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE) || Py_TYPE(obj.ptr())->tp_dictoffset == 0)
        return true;  // no instance dictionary to hold an attribute of its own
    PyObject* attributes = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!attributes)
        throw py::error_already_set();
    int has = PyDict_Contains(attributes, name.ptr());
    Py_DECREF(attributes);
    if (has < 0)
        throw py::error_already_set();
    return has == 0;
}

// Whether `obj` is exactly a number, a text, bytes, none or one of the
// built-in containers: objects of these kinds have no attributes of their own
// and no class attributes anyone can add, so a test for an optional hook can
// skip them.
inline bool is_plain_data(py::handle obj) {
    PyObject* o = obj.ptr();
    return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
           PyBytes_CheckExact(o) || PyBool_Check(o) || PyTuple_CheckExact(o) || PyList_CheckExact(o) ||
           PyDict_CheckExact(o);
}

}  // namespace vkit
