// Ordinary Python classes built from C++.
//
// Classes that callers subclass, patch or pickle are made with the host's own
// `type` / `abc.ABCMeta` (through `types.new_class`), so they behave exactly as
// classes written in Python: cooperative constructors through the MRO, abstract
// members refused by the host, pickling by module and qualified name.  Their
// methods are C++ functions, wrapped as instance methods the same way pybind11
// wraps methods of its own classes.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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

inline py::object instance_method(py::handle fn) {
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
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
        ns_[name] = detail::instance_method(cf);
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
        ns_[name] = py::module_::import("builtins").attr("classmethod")(cf);
        return *this;
    }

    template <typename F, typename... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
        ns_[name] = py::module_::import("builtins").attr("staticmethod")(cf);
        return *this;
    }

    // Abstract method: the body does nothing and returns none; ABCMeta refuses
    // to instantiate a class that leaves it unimplemented.
    ClassBuilder& def_abstract(const char* name, const char* doc = nullptr) {
        ns_[name] = detail::instance_method(abstract_callable(detail::safe_name(name_, name), doc));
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
