// Callables for hot paths: called through the host's vectorcall protocol, with
// no argument conversion.  The body receives the arguments as handles, in
// parameter order (defaults filled in), and returns an object.  Keyword
// arguments, missing and unexpected arguments behave as for a Python function
// with the same parameter names.
//
// Use them for the few methods and properties that run on every iteration of a
// loop; everything else is clearer with ClassBuilder::def.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vkit/pyclass.hpp"

#if PY_VERSION_HEX < 0x03090000
// Python 3.8 has the vectorcall protocol under its provisional names.
#define PyObject_Vectorcall _PyObject_Vectorcall
#define PyObject_CallNoArgs _PyObject_CallNoArg
#endif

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

namespace detail {

// Whether the instance dictionary of `obj` (if it has one) holds `name`.
inline bool shadowed_on_instance(PyObject* obj, PyObject* name) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear();  // no dictionary after all: treat the name as shadowed, the safe answer
        return true;
    }
    PyObject* own = PyDict_GetItemWithError(dict, name);
    Py_DECREF(dict);
    if (!own && PyErr_Occurred())
        throw py::error_already_set();
    return own != nullptr;
}

}  // namespace detail

// The function behind `obj.<name>` when it is a plain method of the object's
// class (a Python function or a ClassBuilder method) that no instance
// attribute shadows; null otherwise.  Borrowed.  Lets a caller compare a
// method with a known one, or call it without making a bound method.
inline PyObject* class_method_function(py::handle obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    PyObject* descr = _PyType_Lookup(tp, name);
    PyObject* fn = nullptr;
    if (descr && PyInstanceMethod_Check(descr))
        fn = PyInstanceMethod_GET_FUNCTION(descr);
    else if (descr && PyFunction_Check(descr))
        fn = descr;
    if (!fn)
        return nullptr;
    // Instances that carry a dictionary may shadow the method with one of their own.
    bool has_dict = tp->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    has_dict = has_dict || PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT);
#endif
    if (has_dict && detail::shadowed_on_instance(obj.ptr(), name))
        return nullptr;
    return fn;
}

// `obj.<name>(args...)`, without the bound method when the method is a plain
// one of the class; any other attribute is looked up and called as usual.
template <typename... Args>
inline py::object call_method(py::handle obj, PyObject* name, Args... args) {
    PyObject* stack[1 + sizeof...(Args)] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject* result;
    if (PyObject* fn = class_method_function(obj, name)) {
        Py_INCREF(fn);
        result = PyObject_Vectorcall(fn, stack, 1 + sizeof...(Args), nullptr);
        Py_DECREF(fn);
    } else {
        PyObject* bound = PyObject_GetAttr(obj.ptr(), name);
        if (!bound)
            throw py::error_already_set();
        result = PyObject_Vectorcall(bound, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_DECREF(bound);
    }
    if (!result)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace vkit
