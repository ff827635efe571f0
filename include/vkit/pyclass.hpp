// Ordinary Python classes built from C++.
//
// Classes that callers subclass, patch or pickle are made with the host's own
// `type` / `abc.ABCMeta` (through `types.new_class`), so they behave exactly as
// classes written in Python: cooperative constructors through the MRO, abstract
// members refused by the host, pickling by module and qualified name.  Their
// methods are C++ functions held by a small descriptor, `vkit.method`, that
// binds as a Python function does (see detail::instance_method).
#pragma once

#include <pybind11/pybind11.h>

#include <structmember.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vkit {
namespace py = pybind11;

// A class object that is filled in once `ClassBuilder::finish` has created it.
// Method bodies capture it when they need the class itself (for `super()`).
using ClassRef = std::shared_ptr<py::object>;

namespace detail {

template <typename... Extra>
constexpr bool has_named_args() {
    return (false || ... || std::is_base_of<py::arg, Extra>::value);
}

// pybind11 treats functions named `__init__` / `__setstate__` as constructors of
// its own classes; such members get a qualified name instead.
inline std::string safe_name(const std::string& cls, const std::string& name) {
    if (name == "__init__" || name == "__setstate__")
        return cls + "." + name;
    return name;
}

// --- methods ------------------------------------------------------------------
//
// A method of a ClassBuilder class is a `vkit.method`: a descriptor around the
// C++ callable that behaves as a Python function does.  Read on the class it
// returns itself, so `orig = C.f; C.f = orig` puts back a working method; read
// on an instance (or through `super()`, `classmethod`) it binds.  It pickles by
// module and qualified name, carries `__name__`, `__qualname__`, `__module__`
// and `__doc__`, and shows any other attribute of the callable it wraps (such as
// `__isabstractmethod__`).

struct MethodObject {
    PyObject_HEAD
    PyObject* func;  // the callable run with the instance as first argument
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;  // weakref.WeakMethod of a bound method refers to its method
#if PY_VERSION_HEX >= 0x03090000
    vectorcallfunc vectorcall;
#endif
};

inline MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

inline int method_traverse(PyObject* self, visitproc visit, void* arg) {
    MethodObject* m = as_method(self);
    Py_VISIT(m->func);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    Py_VISIT(m->dict);
    return 0;
}

inline int method_clear(PyObject* self) {
    MethodObject* m = as_method(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->dict);
    return 0;
}

inline void method_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    method_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// A call whose arguments do not fit the method's signature fails with the
// host's own words ("got an unexpected keyword argument 'x'", "missing a
// required argument: 'y'") instead of pybind11's list of overloads.  Any other
// TypeError, such as one raised by the method's body, stays as it is.  Called
// with the call's TypeError set; returns with an error set.
inline void explain_bad_call(PyObject* self, py::handle args, py::handle kwargs) {
    MethodObject* m = as_method(self);
    PyObject* sig = m->dict ? PyDict_GetItemString(m->dict, "__signature__") : nullptr;  // borrowed
    if (!sig)
        return;
    py::error_already_set original;  // taken from the host, put back below
    try {
        PyObject* bound = PyObject_Call(py::handle(sig).attr("bind").ptr(), args.ptr(), kwargs.ptr());
        if (bound) {
            Py_DECREF(bound);  // the arguments fit: the TypeError is the body's own
        } else {
            py::error_already_set misfit;
            if (misfit.matches(PyExc_TypeError)) {
                py::object name = py::reinterpret_borrow<py::object>(m->qualname ? m->qualname : m->name);
                std::string prefix = name ? name.cast<std::string>() + "() " : std::string();
                PyErr_SetString(PyExc_TypeError, (prefix + py::str(misfit.value()).cast<std::string>()).c_str());
                return;
            }
            if (!misfit.matches(PyExc_Exception)) {  // a Ctrl-C while binding: the user's, not the call's
                misfit.restore();
                return;
            }
        }
    } catch (py::error_already_set& e) {
        // A signature that cannot bind says nothing about the call; a Ctrl-C
        // met on the way is the user's.
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            return;
        }
    }
    original.restore();
}

inline PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* result = PyObject_Call(as_method(self)->func, args, kwargs);
    if (!result && PyErr_ExceptionMatches(PyExc_TypeError))
        explain_bad_call(self, args, kwargs);
    return result;
}

#if PY_VERSION_HEX >= 0x03090000
inline PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* result = PyObject_Vectorcall(as_method(self)->func, args, nargsf, kwnames);
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError))
        return result;
    // The arguments as a tuple and a dict, for the signature to bind.
    py::error_already_set original;
    try {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        py::tuple positional(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i)
            positional[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict keywords;
        for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i)
            keywords[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[nargs + i]);
        original.restore();
        explain_bad_call(self, positional, keywords);
    } catch (py::error_already_set&) {
        original.restore();
    }
    return nullptr;
}
#endif

// Itself on the class, a bound method on an instance: what a function does.
inline PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Attributes of its own first, then those of the wrapped callable.
inline PyObject* method_getattro(PyObject* self, PyObject* name) {
    PyObject* value = PyObject_GenericGetAttr(self, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    return PyObject_GetAttr(as_method(self)->func, name);
}

inline PyObject* method_repr(PyObject* self) {
    MethodObject* m = as_method(self);
    PyObject* name = m->qualname ? m->qualname : m->name;
    return name ? PyUnicode_FromFormat("<function %S>", name) : PyUnicode_FromString("<function>");
}

// Pickled by reference, as a function is: `module.Class.name`.
inline PyObject* method_reduce(PyObject* self, PyObject*) {
    MethodObject* m = as_method(self);
    PyObject* qualname = m->qualname ? m->qualname : m->name;
    if (!qualname) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a method that belongs to no class");
        return nullptr;
    }
    Py_INCREF(qualname);
    return qualname;
}

inline PyTypeObject* method_type() {
    static PyMethodDef methods[] = {
        {"__reduce__", reinterpret_cast<PyCFunction>(method_reduce), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {
        {const_cast<char*>("__name__"), T_OBJECT, offsetof(MethodObject, name), 0, nullptr},
        {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(MethodObject, qualname), 0, nullptr},
        {const_cast<char*>("__module__"), T_OBJECT, offsetof(MethodObject, module), 0, nullptr},
        {const_cast<char*>("__doc__"), T_OBJECT, offsetof(MethodObject, doc), 0, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "vkit.method";
        t.tp_basicsize = sizeof(MethodObject);
        t.tp_dealloc = method_dealloc;
        t.tp_repr = method_repr;
        t.tp_call = method_call;
        t.tp_getattro = method_getattro;
        t.tp_setattro = PyObject_GenericSetAttr;
        // Py_TPFLAGS_METHOD_DESCRIPTOR: calling `C.f(obj, ...)` is the same as
        // `obj.f(...)`, which lets the host skip the bound method, as for functions.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
#if PY_VERSION_HEX >= 0x03090000
        t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
#endif
        t.tp_doc = "A method of a class built in C++; binds as a Python function does.";
        t.tp_traverse = method_traverse;
        t.tp_clear = method_clear;
        t.tp_methods = methods;
        t.tp_members = members;
        t.tp_getset = getset;
        t.tp_descr_get = method_get;
        t.tp_dictoffset = offsetof(MethodObject, dict);
        t.tp_weaklistoffset = offsetof(MethodObject, weakrefs);
        if (PyType_Ready(&t) < 0)
            throw py::error_already_set();
        return &t;
    }();
    return type;
}

// A method named `name` (by default the callable's own `__name__`, else the
// name it gets in its class) around `fn`.  ClassBuilder::finish gives it its
// qualified name and module.
inline py::object instance_method(py::handle fn, const char* name = nullptr) {
    py::object name_obj = name ? py::object(py::str(name)) : py::getattr(fn, "__name__", py::none());
    MethodObject* m = PyObject_GC_New(MethodObject, method_type());
    if (!m)
        throw py::error_already_set();
    m->func = fn.inc_ref().ptr();
    m->name = name_obj.is_none() ? nullptr : name_obj.release().ptr();
    m->qualname = nullptr;
    m->module = nullptr;
    m->doc = py::getattr(fn, "__doc__", py::none()).release().ptr();
    m->dict = nullptr;
    m->weakrefs = nullptr;
#if PY_VERSION_HEX >= 0x03090000
    m->vectorcall = method_vectorcall;
#endif
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
}

// Whether `obj` is a method made by `instance_method` (in this module).
inline bool is_method(py::handle obj) { return Py_TYPE(obj.ptr()) == method_type(); }

// Names a method after its place in a class, where it has no name of its own
// yet: what `def` inside a class body does for a function.
inline void place_method(py::handle method, const std::string& name, const std::string& qualname,
                         py::handle module) {
    MethodObject* m = as_method(method.ptr());
    if (!m->name)
        m->name = py::str(name).release().ptr();
    if (!m->qualname)
        m->qualname = py::str(qualname).release().ptr();
    if (!m->module)
        m->module = py::reinterpret_borrow<py::object>(module).release().ptr();
}

// --- signatures ----------------------------------------------------------------
//
// A method's `__signature__`, built from the names and defaults it is bound
// with, so that `inspect.signature`, `help()`, editors and notebooks show the
// parameters (a builtin callable shows none).  Only for callables whose C++
// parameters the names describe one for one: one that takes `py::args` or
// `py::kwargs`, or whose parameters cannot be read, keeps no signature rather
// than a wrong one.

// The C++ parameters of a callable: functions, pointers to them, and objects
// with one non-template call operator (lambdas).
template <typename T>
struct Params {
    static constexpr bool known = false;
    using tuple = std::tuple<>;
};
template <typename R, typename... A>
struct Params<R(A...)> {
    static constexpr bool known = true;
    using tuple = std::tuple<A...>;
};
template <typename R, typename... A>
struct Params<R (*)(A...)> : Params<R(A...)> {};
template <typename R, typename C, typename... A>
struct Params<R (C::*)(A...)> : Params<R(A...)> {};
template <typename R, typename C, typename... A>
struct Params<R (C::*)(A...) const> : Params<R(A...)> {};
template <typename F, typename = void>
struct CallableParams : Params<std::decay_t<F>> {};
template <typename F>
struct CallableParams<F, std::void_t<decltype(&std::decay_t<F>::operator())>>
    : Params<decltype(&std::decay_t<F>::operator())> {};

template <typename T>
constexpr bool is_variadic() {
    using D = std::decay_t<T>;
    return std::is_same<D, py::args>::value || std::is_same<D, py::kwargs>::value;
}
template <typename... A>
constexpr bool any_variadic(std::tuple<A...>*) {
    return (false || ... || is_variadic<A>());
}
template <typename... A>
constexpr std::size_t count_params(std::tuple<A...>*) {
    return sizeof...(A);
}

// The parameters the annotations name, in order, as `inspect.Parameter`s.
class SignatureParts {
public:
    SignatureParts() : inspect_(py::module_::import("inspect")) {
        kind_ = inspect_.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
    }
    void add(const py::arg& a) { push(a.name, py::object()); }
    void add(const py::arg_v& a) {
        if (!a.value)
            usable_ = false;  // a default pybind11 could not convert: no signature
        push(a.name, py::reinterpret_borrow<py::object>(a.value));
    }
    void add(const py::kw_only&) { kind_ = inspect_.attr("Parameter").attr("KEYWORD_ONLY"); }
    void add(const py::pos_only&) {
        py::object only = inspect_.attr("Parameter").attr("POSITIONAL_ONLY");
        for (auto& p : params_)
            p = p.attr("replace")(py::arg("kind") = only);
    }
    template <typename T>
    void add(const T&) {}  // docstrings, return value policies and the like

    std::size_t size() const { return params_.size(); }

    // The signature, or none when the names do not make one (a parameter
    // without default after one with a default is the host's own error).
    py::object signature() const {
        if (!usable_)
            return py::none();
        py::list params;
        for (const auto& p : params_)
            params.append(p);
        try {
            return inspect_.attr("Signature")(params);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            return py::none();
        }
    }

private:
    void push(const char* name, py::object dflt) {
        py::object parameter = inspect_.attr("Parameter");
        if (!name || !*name) {
            usable_ = false;
            return;
        }
        if (dflt)
            params_.push_back(parameter(name, kind_, py::arg("default") = dflt));
        else
            params_.push_back(parameter(name, kind_));
    }

    py::module_ inspect_;
    py::object kind_;
    std::vector<py::object> params_;
    bool usable_ = true;
};

// Sets `method.__signature__` from the annotations `extra` of `F`, the first
// parameter named `first` ("self", "cls") unless it is null.
template <typename F, typename... Extra>
void set_signature(py::handle method, const char* first, const Extra&... extra) {
    using P = CallableParams<F>;
    if constexpr (!P::known) {
        return;
    } else {
        using Tuple = typename P::tuple;
        if constexpr (any_variadic(static_cast<Tuple*>(nullptr))) {
            return;
        } else {
            SignatureParts parts;
            if (first)
                parts.add(py::arg(first));
            (parts.add(extra), ...);
            if (parts.size() != count_params(static_cast<Tuple*>(nullptr)))
                return;
            py::object sig = parts.signature();
            if (!sig.is_none())
                method.attr("__signature__") = sig;
        }
    }
}

}  // namespace detail

// A callable that does nothing and returns none, marked abstract for ABCMeta.
// `functools.partial` carries the attribute that a builtin function cannot.
inline py::object abstract_callable(const std::string& name, const char* doc = nullptr) {
    py::cpp_function noop([](py::args, py::kwargs) { return py::none(); }, py::name(name.c_str()));
    py::object p = py::module_::import("functools").attr("partial")(noop);
    p.attr("__isabstractmethod__") = true;
    if (doc)
        p.attr("__doc__") = doc;
    return p;
}

// `super(cls, self)`
inline py::object super(py::handle cls, py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

// Removes `key` from `kw` and returns its value, or `dflt` when it is absent.
// Cooperative constructors take their own keywords this way and pass the rest on.
inline py::object pop_kw(py::dict& kw, const char* key, py::object dflt = py::none()) {
    py::str k(key);
    if (!kw.contains(k))
        return dflt;
    py::object v = kw[k];
    if (PyDict_DelItem(kw.ptr(), k.ptr()) != 0)
        throw py::error_already_set();
    return v;
}

class ClassBuilder {
public:
    // `module` is the module object the class belongs to; `bases` its bases
    // (empty for `object`).  `abstract` asks for `abc.ABCMeta` as metaclass.
    ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(), bool abstract = false)
        : module_(py::reinterpret_borrow<py::object>(module)),
          name_(std::move(name)),
          qualname_(name_),
          bases_(std::move(bases)),
          ref_(std::make_shared<py::object>()) {
        if (abstract)
            meta_ = py::module_::import("abc").attr("ABCMeta");
    }

    ClassBuilder& metaclass(py::object meta) {
        meta_ = std::move(meta);
        return *this;
    }
    ClassBuilder& qualname(std::string q) {
        qualname_ = std::move(q);
        return *this;
    }
    ClassBuilder& doc(const char* text) {
        ns_["__doc__"] = text;
        return *this;
    }
    // Does not set the class as attribute of its module (for nested classes).
    ClassBuilder& no_module_attr() {
        set_module_attr_ = false;
        return *this;
    }

    ClassRef ref() const { return ref_; }

    // Instance method.  `f` takes the instance as its first parameter; when
    // named arguments are given, "self" is named automatically.
    template <typename F, typename... Extra>
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        std::string n = detail::safe_name(name_, name);
        py::cpp_function cf;
        if constexpr (detail::has_named_args<Extra...>())
            cf = py::cpp_function(std::forward<F>(f), py::name(n.c_str()), py::arg("self"), extra...);
        else
            cf = py::cpp_function(std::forward<F>(f), py::name(n.c_str()), extra...);
        py::object method = detail::instance_method(cf, name);
        if constexpr (detail::has_named_args<Extra...>())
            detail::set_signature<F>(method, "self", extra...);
        ns_[name] = method;
        return *this;
    }

    // `__init__`: like `def`, bound by hand (see detail::safe_name).
    template <typename F, typename... Extra>
    ClassBuilder& def_init(F&& f, const Extra&... extra) {
        return def("__init__", std::forward<F>(f), extra...);
    }

    // Class method: `f` takes the class as its first parameter ("cls").
    template <typename F, typename... Extra>
    ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function cf;
        if constexpr (detail::has_named_args<Extra...>())
            cf = py::cpp_function(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
        else
            cf = py::cpp_function(std::forward<F>(f), py::name(name), extra...);
        py::object method = detail::instance_method(cf, name);
        if constexpr (detail::has_named_args<Extra...>())
            detail::set_signature<F>(method, "cls", extra...);
        ns_[name] = py::module_::import("builtins").attr("classmethod")(method);
        return *this;
    }

    template <typename F, typename... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
        py::object method = detail::instance_method(cf, name);
        if constexpr (detail::has_named_args<Extra...>())
            detail::set_signature<F>(method, nullptr, extra...);
        ns_[name] = py::module_::import("builtins").attr("staticmethod")(method);
        return *this;
    }

    // Abstract method: the body does nothing and returns none; ABCMeta refuses
    // to instantiate a class that leaves it unimplemented.
    ClassBuilder& def_abstract(const char* name, const char* doc = nullptr) {
        ns_[name] = detail::instance_method(abstract_callable(detail::safe_name(name_, name), doc), name);
        return *this;
    }

    template <typename G>
    ClassBuilder& def_property_readonly(const char* name, G&& getter, const char* doc = nullptr) {
        py::cpp_function g(std::forward<G>(getter), py::name(name));
        ns_[name] = make_property(g, py::none(), doc);
        return *this;
    }

    template <typename G, typename S>
    ClassBuilder& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
        py::cpp_function g(std::forward<G>(getter), py::name(name));
        py::cpp_function s(std::forward<S>(setter), py::name(name));
        ns_[name] = make_property(g, s, doc);
        return *this;
    }

    // Abstract property (read-only unless `settable`).
    ClassBuilder& def_abstract_property(const char* name, bool settable = false, const char* doc = nullptr) {
        py::object s = settable ? abstract_callable(name) : py::object(py::none());
        ns_[name] = make_property(abstract_callable(name), s, doc);
        return *this;
    }

    // Any Python object as class attribute (constants, descriptors, callables).
    ClassBuilder& attr(const char* name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    py::object finish() {
        name_methods();
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = qualname_;
        py::dict kwds;
        if (meta_)
            kwds["metaclass"] = meta_;
        py::dict ns = ns_;
        py::cpp_function body([ns](py::object target) { target.attr("update")(ns); });
        py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, kwds, body);
        *ref_ = cls;
        if (set_module_attr_)
            module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    // Methods, and those inside classmethod / staticmethod, take their names
    // from this class.
    void name_methods() {
        py::object builtins = py::module_::import("builtins");
        py::object wrappers = py::make_tuple(builtins.attr("classmethod"), builtins.attr("staticmethod"));
        for (auto item : ns_) {
            py::object member = py::reinterpret_borrow<py::object>(item.second);
            if (py::isinstance(member, wrappers))
                member = member.attr("__func__");
            if (detail::is_method(member)) {
                std::string key = py::str(item.first);
                detail::place_method(member, key, qualname_ + "." + key, module_.attr("__name__"));
            }
        }
    }

    static py::object make_property(py::handle fget, py::handle fset, const char* doc) {
        py::object property = py::module_::import("builtins").attr("property");
        return property(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    }

    py::object module_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    ClassRef ref_;
    bool set_module_attr_ = true;
};

}  // namespace vkit
