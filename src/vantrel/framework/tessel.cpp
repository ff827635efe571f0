// The network toolkit, the loop optimiser and its factories, and the layer
// wrappers through which the engine reads and rewrites the caller's layers.
//
// Everything here is an abstract base that the caller's adapter derives from.
// Layer wrappers translate engine-side names (`in_channels`, `kernel_size`, ...)
// to the native library's names through one mapping per concrete class,
// `native_map`; `_define_all_mapped_properties` turns every abstract member
// that the mapping names into a property reading and writing the native layer.
//
// This module does not log.
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <string>

namespace py = pybind11;

namespace {

py::object builtins_attr(const char* name) { return py::module_::import("builtins").attr(name); }

// Takes the name from the object's actual class, so a wrapper derived by an adapter prints under
// its own name and not that of the base.
std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// An abstract property whose getter and setter carry their own docstrings.
py::object abstract_property(const char* name, const char* getter_doc, const char* setter_doc) {
    py::object getter = vkit::abstract_callable(name, getter_doc);
    py::object setter = vkit::abstract_callable(name, setter_doc);
    // The arguments are getter, setter, deleter and docstring. With None as deleter, `del` on the
    // attribute raises AttributeError. The property itself shows the getter's text, and the
    // setter's text stays reachable through `fset`.
    return builtins_attr("property")(getter, setter, py::none(), getter_doc);
}

// ---------------------------------------------------------------------------
// Native property mapping

// Both accessors look `native_map` up through the wrapper at every access, so a
// class that replaces its mapping is read with the new one.
py::object get_native_x(py::object self, py::object name) {
    // Two lookups: engine name to native name, then the attribute on the native layer. With
    // native_map = {"kernel_size": "ksize"}, reading `kernel_size` returns `_native_layer.ksize`.
    // A name missing from a dict mapping raises KeyError; a mapped name that the native layer
    // lacks raises AttributeError.
    return self.attr("_native_layer").attr(self.attr("native_map")[name]);
}

// Writes straight into the wrapped native layer, so whoever else holds that layer sees the change
// at once. The value is passed on unconverted; an int given for a tuple-like setting reaches the
// native attribute as an int.
void set_native_x(py::object self, py::object name, py::object value) {
    py::setattr(self.attr("_native_layer"), self.attr("native_map")[name], value);
}

// The property holds only the engine-side name and calls `_get_native_x` and `_set_native_x` on
// the instance. A subclass that overrides those two methods thus changes every mapped property
// without having to define the properties again.
py::object make_mapped_property(py::object name) {
    std::string n = vkit::detail::safe_name("mapped", vkit::str(name));
    // `name` is captured by value, which keeps the Python string alive as long as the property.
    // The local `n` may die on return, because pybind11 copies the function name.
    py::cpp_function getter([name](py::object w) { return w.attr("_get_native_x")(name); }, py::name(n.c_str()));
    py::cpp_function setter([name](py::object w, py::object v) { w.attr("_set_native_x")(name, v); },
                            py::name(n.c_str()));
    py::object prop = builtins_attr("property")(getter, setter);
    // property() would otherwise copy the getter's generated signature text.
    prop.attr("__doc__") = py::none();
    return prop;
}

// Replaces one abstract member of `cls` by a mapped property and strikes it off the class's
// abstract set. A member that the class already implements is not in that set and is left alone,
// so a hand-written property wins over the mapping. For the same reason a second call with the
// same name does nothing.
void define_abstract_property(py::object cls, py::object name) {
    py::object abstract = cls.attr("__abstractmethods__");
    if (!abstract.contains(name))
        return;
    // Python computes `__abstractmethods__` when the class is created and does not revise it for
    // attributes set afterwards. Setting the property alone would leave the class impossible to
    // instantiate, hence the set is rebuilt below.
    py::setattr(cls, name, make_mapped_property(name));
    py::list rest;
    for (py::handle member : abstract)
        if (!member.equal(name))
            rest.append(member);
    // From {"stride", "padding"} with the name "stride", {"padding"} remains, and the class still
    // refuses instances until that is defined too. Assigning a new set, not changing the old one,
    // is also what makes the interpreter refresh its abstract flag for the type.
    cls.attr("__abstractmethods__") = py::frozenset(rest);
}

void define_all_mapped_properties(py::object cls) {
    // The mapping's own key order; a list first, so that binding cannot disturb the iteration.
    py::list names;
    // Needs a real mapping: on a class that has kept the NotImplemented placeholder, this
    // iteration raises TypeError.
    for (py::handle key : cls.attr("native_map"))
        names.append(key);
    // Goes through the class, so an override of `_define_abstract_property` is respected. Mapping
    // keys that are not abstract members do no harm here: they are skipped there and still serve
    // to translate constructor keywords.
    for (py::handle key : names)
        cls.attr("_define_abstract_property")(key);
}

// ---------------------------------------------------------------------------
// BaseLayer

void base_layer_init(py::object self, py::args args, py::kwargs kwargs) {
    // Keywords only, refused as the host refuses them for `__init__(self, **kwargs)`.
    if (args.size() > 0) {
#if PY_VERSION_HEX >= 0x030A0000
        // From Python 3.10 on, the interpreter puts the qualified name in argument-count errors,
        // and this text follows it.
        const char* function = "BaseLayer.__init__()";
#else
        const char* function = "__init__()";
#endif
        // The added one stands for `self`, which Python counts as well: two stray positional
        // arguments are reported as "takes 1 positional argument but 3 were given".
        vkit::raise_type_error(std::string(function) + " takes 1 positional argument but " +
                               std::to_string(args.size() + 1) + " were given");
    }
    // Collects the keywords under their native names. Without keywords the mapping is not touched
    // at all, so a class with no usable `native_map` can still be built with no arguments.
    py::dict native_kw;
    if (kwargs.size() > 0) {
        py::object nm = self.attr("native_map");
        // With the mapping {"kernel_size": "ksize"}, kernel_size=3 becomes ksize=3; only the key
        // is translated. A keyword unknown to a dict mapping raises KeyError before a native layer
        // is built. If two engine names lead to the same native name, the later one wins.
        for (auto item : kwargs)
            native_kw[nm[item.first]] = item.second;
    }
    // Built before the wrapper is given any attribute, so a native constructor that raises leaves
    // nothing half set here.
    py::object native = self.attr("native_layer_cls")(**native_kw);
    // Makes the attribute exist before `_init_helper` runs, since an adapter may override that
    // helper and read it there.
    self.attr("_native_layer") = py::none();
    // The helper is a static method, hence the explicit `self`. It receives the engine-side
    // keywords, not the translated ones, so an override can pick up settings under the engine's
    // names.
    self.attr("_init_helper")(self, native, **kwargs);
}

// The common last step of both ways to make a wrapper, the constructor and `from_native`. The base
// ignores the keywords, but they must be accepted because the constructor passes them. An override
// has to cope with their absence, as `from_native` gives none, and has to set these attributes
// itself or call this version.
py::object init_helper(py::object obj, py::object native_layer, py::kwargs) {
    obj.attr("_native_layer") = native_layer;
    // A new dict for each wrapper, so notes put on one layer do not show up on another.
    obj.attr("meta") = py::dict();
    obj.attr("model") = py::none();
    return obj;
}

// Skips `__init__`, which would build a second native layer from keywords. The class must have its
// abstract members resolved before this is called, as must a class that is constructed normally.
py::object from_native(py::object cls, py::object native_layer) {
    // The bare allocator: no constructor runs, but the host still refuses an abstract class.
    py::object obj = cls.attr("__new__")(cls);
    // The helper's return value is dropped: the caller gets the object allocated above, even if an
    // override returns a different one.
    cls.attr("_init_helper")(obj, native_layer);
    return obj;
}

// An integer (a truth value counts as one) becomes `n` copies of itself;
// anything else is returned as it is.
py::object int_to_tuple(py::object x, py::ssize_t n) {
    // Looked up once, on the first call, and its reference deliberately never given back: a static
    // py::object would be released at process exit, when the interpreter may already be gone.
    // Testing against the abstract Integral also admits integer types registered with it, such as
    // NumPy's, which a test for int would miss.
    static py::handle integral = py::object(py::module_::import("numbers").attr("Integral")).release();
    if (!py::isinstance(x, integral))
        return x;
    // A negative count gives an empty tuple, as multiplying a Python tuple by a negative number
    // does; passing it on as a size would be an error.
    py::tuple out(n < 0 ? 0 : n);
    // A new tuple starts with null slots, so each one must be filled before it reaches Python. For
    // x = 3 and n = 2 the result is (3, 3). A tuple such as (3, 5) has already been returned
    // above, without a check of its length against `n`.
    for (py::ssize_t i = 0; i < n; ++i)
        out[i] = x;
    return out;
}

// Whether every element of `values` equals `target`; stops at the first that does not.
bool all_equal(py::handle values, int target) {
    // The comparison is Python's ==, so 1.0 and True equal 1. An empty sequence gives true.
    py::int_ t(target);
    for (py::handle v : values)
        if (!v.equal(t))
            return false;
    return true;
}

// Widens each setting to one value per axis before comparing, because adapters may return a plain
// int where the engine expects a tuple. With DIM = 2, kernel 1, stride (1, 1) and padding 0 become
// (1, 1), (1, 1) and (0, 0), which gives true; a kernel of (1, 3) gives false. Dilation and groups
// play no part in the answer.
bool is_fully_pointwise(py::object self) {
    // Comes from the concrete class. On a class that keeps DIM = 0, an int setting widens to an
    // empty tuple and passes whatever its value, so the answer means something only where DIM is
    // set.
    py::ssize_t dim = self.attr("DIM").cast<py::ssize_t>();
    // All three settings are read before the results are combined, so an exception from the stride
    // or padding getter surfaces even when the kernel already rules the layer out.
    bool k = all_equal(int_to_tuple(self.attr("kernel_size"), dim), 1);
    bool s = all_equal(int_to_tuple(self.attr("stride"), dim), 1);
    bool p = all_equal(int_to_tuple(self.attr("padding"), dim), 0);
    return k && s && p;
}

const char* DEFINE_ABSTRACT_PROPERTY_DOC =
    "Default concrete implementation of an abstract layer property:\n"
    "Just use the native map provided by the concrete class to get/set\n"
    "matching attribute in the native layer.";

// Builds the root of the wrapper family and returns the finished class for the others to derive
// from. `native_layer_cls` and `native_map` start as NotImplemented; a concrete class that forgets
// the first fails with a TypeError when constructed, because the placeholder cannot be called.
py::object make_base_layer(py::module_& m) {
    vkit::ClassBuilder b(m, "BaseLayer", py::make_tuple(py::module_::import("abc").attr("ABC")), true);
    b.doc("A layer of the caller's library, presented under the engine's names.\n\n"
          "Concrete classes set `native_layer_cls` and `native_map` (engine name -> native name), "
          "then call `_define_all_mapped_properties()` once after the class statement.")
        .attr("native_layer_cls", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .attr("native_map", py::reinterpret_borrow<py::object>(Py_NotImplemented));
    {
        // Positional arguments are caught only to refuse them by name: the
        // documented form is keywords only.
        py::options options;
        // py::options restores the previous settings when it is destroyed, so the braces limit
        // this to the one definition and the later methods keep their generated signatures.
        options.disable_function_signatures();
        b.def_init(&base_layer_init,
                   "__init__(**kwargs)\n\nBuilds a new native layer from engine-side keywords (translated through "
                   "`native_map`) and wraps it.");
    }
    // Static, so that it works on an object whose constructor has not run, which is what
    // `from_native` hands it.
    b.def_static("_init_helper", &init_helper, py::arg("obj"), py::arg("native_layer"),
                    "Sets `_native_layer`, an empty `meta` and `model` = None on `obj`; returns `obj`.")
        .def("to_native", [](py::object self) { return self.attr("_native_layer"); },
             "The wrapped native layer itself.")
        .def(
            "flat_view",
            [](py::object self) {
                // LayerGroup offers a method of the same name, so a caller can flatten a layer or
                // a group without asking which it holds. The list is new on each call and may be
                // changed freely.
                py::list out;
                out.append(self);
                return out;
            },
            "A new list holding this layer alone.")
        .def_classmethod("from_native", &from_native, py::arg("native_layer"),
                         "Wraps an existing native layer without building one.");
    {
        // This docstring is read as it stands, without a generated signature line.
        py::options options;
        options.disable_function_signatures();
        b.def_classmethod("_define_abstract_property", &define_abstract_property, py::arg("name"),
                          DEFINE_ABSTRACT_PROPERTY_DOC);
    }
    b.def_classmethod("_define_all_mapped_properties", &define_all_mapped_properties,
                      "Turns every still-abstract member named by `native_map` into a mapped property.")
        .def("_get_native_x", &get_native_x, py::arg("name"),
             "The native layer's attribute that `native_map` gives for `name`.")
        .def("_set_native_x", &set_native_x, py::arg("name"), py::arg("value"),
             "Sets the native layer's attribute that `native_map` gives for `name`.")
        .def("__repr__", [](py::object self) { return "<" + type_name(self) + ">"; });
    return b.finish();
}

// Adds what layers with parameters share. `use_bias` is derived from `bias` on each access, with
// no flag of its own, so an adapter must return None from `bias` for a layer without one.
py::object make_weights_bias_layer(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "BaseWeightsBiasLayer", py::make_tuple(base), true);
    b.doc("A layer with a weight array and an optional bias.")
        .def("__repr__",
             [](py::object self) {
                 // Printing fetches `weights` through the adapter's getter, so it costs as much as
                 // that getter, and an exception there comes out of repr(). A Convolution2D with
                 // weights of shape (8, 3, 5, 5) prints as "<Convolution2D (8, 3, 5, 5)>".
                 py::object shape = self.attr("weights").attr("shape");
                 return "<" + type_name(self) + " " + vkit::str(shape) + ">";
             })
        .def_abstract("to_cpu", "Move layer data to cpu")
        .attr("weights", abstract_property("weights", "Returns a numpy array that represents the weights of the layer",
                                           "Accepts a numpy array as the new weights of the layer"))
        .attr("bias", abstract_property("bias", "Returns a numpy array that represents the bias of the layer",
                                        "Accepts a numpy array as the new bias of the layer"))
        .def_property_readonly(
            "use_bias", [](py::object self) { return !self.attr("bias").is_none(); },
            "Whether the layer has a bias")
        .def_abstract("norm", "Returns a 1-dimensional ln-norm of weight matrix, equal to the number of out channels "
                              "in the layer");
    return b.finish();
}

// DIM = 0 is a placeholder that the dimensioned leaf classes override. The geometry members stay
// abstract until an adapter names them in `native_map` or implements them; the weight layout is
// left to the forward and transposed branches, which differ in it.
py::object make_convolution(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "BaseConvolution", py::make_tuple(base), true);
    b.doc("A convolution, forward or transposed.")
        .attr("DIM", py::int_(0))
        .attr("in_channels",
              abstract_property("in_channels", "Returns the number of input channels", "Sets the number of input channels"))
        .attr("out_channels", abstract_property("out_channels", "Returns the number of output channels",
                                                "Sets the number of output channels"))
        .attr("kernel_size", abstract_property("kernel_size", "Returns a tuple", "Accepts a tupe or an int."))
        .attr("stride", abstract_property("stride", "Returns a tuple", "Accepts a tuple or an int."))
        .attr("padding", abstract_property("padding", "Returns a tuple", "Accepts a tuple or an int."))
        .attr("dilation", abstract_property("dilation", "Returns a tuple", "Accepts a tuple or an int."))
        .attr("groups", abstract_property("groups", "Returns an int", "Accepts an int"))
        .def("is_fully_pointwise", &is_fully_pointwise,
             "Whether the kernel is 1 and the stride 1 along every axis, with no padding.");
    return b.finish();
}

// `weights`, `bias` and `to_cpu` stay abstract from the parent, while `norm` gets a body here, so
// adapters need not supply one.
py::object make_batch_norm(py::module_& m, py::object base) {
    const char* dims = "Integer representing the dimensions of the axis where the batch norm is applied";
    const char* var = "One dimensional numpy array running_var parameter of batch normalization";
    const char* mean = "One dimensional numpy array running_mean parameter of batch normalization";
    const char* eps = "Float for numerical stability when dividing by variance";
    vkit::ClassBuilder b(m, "BaseBatchNorm", py::make_tuple(base), true);
    b.doc("Batch normalisation: `weights` is the scale and `bias` the shift, one entry per channel.")
        .attr("DIM", py::int_(0))
        .attr("dimensions", abstract_property("dimensions", dims, dims))
        .attr("running_var", abstract_property("running_var", var, var))
        .attr("running_mean", abstract_property("running_mean", mean, mean))
        .attr("eps", abstract_property("eps", eps, eps))
        .def("norm",
             [](py::object, py::object) -> py::object {
                 // The error also reaches callers of the base surgeon's `channel_norms`, which
                 // simply calls the layer's `norm`. The lambda spells out its return type because
                 // a body without a return statement would be deduced as void.
                 vkit::raise_runtime_error("'norm' has no meaning for batch normalization layer");
             },
             py::arg("n"));
    return b.finish();
}

// Outputs come first in the weight array, as in a forward convolution, so pruning an output means
// cutting along axis 0.
py::object make_linear(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "Linear", py::make_tuple(base), true);
    b.doc("A fully connected layer; weights are (outputs, inputs).")
        .attr("in_dimensions", abstract_property("in_dimensions", "Returns input dimensions", "Sets input dimentions"))
        .attr("out_dimensions",
              abstract_property("out_dimensions", "Returns output dimensions", "Sets output dimensions"));
    return b.finish();
}

// Adds a level to the hierarchy with nothing but a docstring, so that isinstance can tell the
// forward family from the transposed one.
py::object make_plain_class(py::module_& m, const char* name, py::object base, const char* doc) {
    vkit::ClassBuilder b(m, name, py::make_tuple(base), true);
    b.doc(doc);
    return b.finish();
}

// A leaf class that only fixes the number of spatial axes.
py::object make_dim_class(py::module_& m, const char* name, py::object base, int dim, const char* doc) {
    vkit::ClassBuilder b(m, name, py::make_tuple(base), true);
    b.doc(doc).attr("DIM", py::int_(dim));
    return b.finish();
}

// Classes are made parents first, since each builder needs the finished class object of its base:
// BaseLayer, then the weights-and-bias layer, then the convolution, batch-norm and linear
// branches.
void register_layers(py::module_& m) {
    py::object base = make_base_layer(m);

    // The constructor is replaced by one that takes keywords and does nothing, so it builds no
    // native layer and sets no `_native_layer`. A usable wrapper of this kind comes from
    // `from_native`, which bypasses the constructor.
    vkit::ClassBuilder(m, "UnknownLayer", py::make_tuple(base), true)
        .doc("Wrapper for a layer of a kind the engine does not handle.")
        .def_init([](py::object, py::kwargs) {})
        .finish();
    // Keeps the base constructor, so an adapter's subclass must provide `native_layer_cls` before
    // one can be built.
    vkit::ClassBuilder(m, "IdentityLayer", py::make_tuple(base), true)
        .doc("Layer that does nothing and let the input pass through")
        .finish();

    py::object wb = make_weights_bias_layer(m, base);

    py::object conv = make_convolution(m, wb);
    // The two convolution bases inherit DIM = 0.
    py::object fwd = make_plain_class(m, "BaseForwardConvolution", conv,
                                      "Forward convolution; weights are (out_channels, in_channels / groups, *kernel).");
    // With 16 inputs, 32 outputs, 4 groups and a 3 by 3 kernel, the weights of a Convolution2D
    // have shape (32, 4, 3, 3): axis 1 is 16 / 4, not 16.
    make_dim_class(m, "Convolution1D", fwd, 1, "One-dimensional forward convolution.");
    make_dim_class(m, "Convolution2D", fwd, 2, "Two-dimensional forward convolution.");
    make_dim_class(m, "Convolution3D", fwd, 3, "Three-dimensional forward convolution.");

    // Here the output channels lie on axis 1, not axis 0, so code that indexes weights by channel
    // must tell the two families apart.
    py::object tr = make_plain_class(m, "BaseTransposedConvolution", conv,
                                     "Transposed convolution; weights are (in_channels, out_channels, *kernel).");
    make_dim_class(m, "ConvolutionTranspose1D", tr, 1, "One-dimensional transposed convolution.");
    make_dim_class(m, "ConvolutionTranspose2D", tr, 2, "Two-dimensional transposed convolution.");
    make_dim_class(m, "ConvolutionTranspose3D", tr, 3, "Three-dimensional transposed convolution.");

    py::object bn = make_batch_norm(m, wb);
    make_dim_class(m, "BatchNorm1D", bn, 1, "Batch normalisation over one spatial axis (or none).");
    make_dim_class(m, "BatchNorm2D", bn, 2, "Batch normalisation over two spatial axes.");
    make_dim_class(m, "BatchNorm3D", bn, 3, "Batch normalisation over three spatial axes.");

    make_linear(m, wb);

    // With the default count, 3 gives (3, 3). The copies are the same object as the argument, so
    // True gives (True, True) and not (1, 1).
    m.def("_int_to_tuple", &int_to_tuple, py::arg("x"), py::arg("n") = 2,
          "An integer (a truth value counts as one) gives a tuple of `n` copies of it; anything else is returned "
          "as it is.");
}

// ---------------------------------------------------------------------------
// Toolkit, loop optimiser, factories

void register_toolkit(py::module_& m, py::object device_cls) {
    py::object abc = py::module_::import("abc").attr("ABC");

    vkit::ClassBuilder(m, "Tessel", py::make_tuple(abc), true)
        .doc("The adapter's network toolkit: optimiser and scheduler factories, loop-optimiser and scheduler classes.")
        // Named by class so that the host does not take the body for a constructor of its own.
        .attr("__init__", vkit::detail::instance_method(vkit::abstract_callable(
                              "Tessel.__init__", "Builds the toolkit from the configuration mapping.")))
        .def_abstract("native_optimizer_factory_from_dict",
                      "Returns the NativeOptimizerFactory for the optimiser that `param_dict` describes")
        .def_abstract("native_scheduler_factory_from_dict",
                      "Returns the NativeSchedulerFactory for the scheduler that `param_dict` describes")
        .def_abstract_property("loop_optimizer_cls", false, "The adapter's LoopOptimizer subclass")
        .def_abstract_property("loop_scheduler_cls", false, "The adapter's learning-rate scheduler extension class")
        // What a training loop needs of the library beyond its classes.  The
        // engine cannot know either answer, so the bases accept everything
        // and do nothing; an adapter that can tell refuses early, before any
        // training, what would fail deep inside its library later.
        .def(
            "check_device", [](py::object, py::object) {}, py::arg("device"),
            "Raises ValueError when training cannot run on `device` (a Device) on this machine; accepts it here")
        .def(
            "check_trainable", [](py::object, py::object) {}, py::arg("native_model"),
            "Raises ValueError when no parameter of `native_model` can be trained; accepts it here")
        .def(
            "check_loss_class", [](py::object, py::object) {}, py::arg("loss_type"),
            "Raises TypeError when `loss_type`, made with its keyword arguments, cannot be called as "
            "loss(native_model, batch), as a training loop calls its loss; accepts it here")
        .def(
            "to_device", [](py::object, py::object, py::object) {}, py::arg("model"), py::arg("device"),
            "Puts the wrapped `model` on `device` (a Device) for training; does nothing here")
        .finish();

    // Read once, while the module is being imported, and stored as the default argument; assigning
    // a different Device.CPU later would not change it.
    py::object cpu = device_cls.attr("CPU");
    vkit::ClassBuilder(m, "LoopOptimizer", py::make_tuple(abc), true)
        .doc("One native optimiser of one training loop.")
        .def_init(
            [](py::object self, py::object native_optimizer, py::object device) {
                // Both are kept as given. The device is not passed through Device(...), as
                // KnowledgeDistillation does with its own, so a caller should hand over a Device.
                self.attr("native_optimizer") = native_optimizer;
                self.attr("device") = device;
            },
            py::arg("native_optimizer"), py::arg("device") = cpu)
        .def_abstract("optimize_step", "Runs the optimiser step for one batch, whose loss `step.compute()` gives")
        .def_abstract("dump_native_info", "Returns the picklable state of the native optimiser")
        .def_abstract("load_native_info",
                      "Reloads a state from `dump_native_info` and returns the loop optimiser to continue with")
        .def(
            "learning_rate", [](py::object) { return py::none(); },
            "The learning rate the native optimiser steps with now, for messages; None when the adapter cannot "
            "say")
        .finish();

    vkit::ClassBuilder(m, "NativeOptimizerFactory", py::make_tuple(abc), true)
        .doc("Builds a native optimiser for a native model.")
        .def_abstract("make", "Returns a native optimiser for `native_model`")
        .finish();

    // Its `make` takes a native optimiser, so the optimiser factory has to run first and its
    // result be passed on here.
    vkit::ClassBuilder(m, "NativeSchedulerFactory", py::make_tuple(abc), true)
        .doc("Builds a native learning-rate scheduler for a native optimiser.")
        .def_abstract("make", "Returns a native scheduler for `native_optimizer`")
        .finish();
}

}  // namespace

PYBIND11_MODULE(tessel, m) {
    m.doc() = "Network toolkit, loop optimiser and the layer-wrapper family of the caller's adapter.";
    // Must come before the toolkit, whose default device is taken from this class. If the import
    // fails, this module fails to import too.
    py::object device = py::module_::import("halcyra.profiler.utils").attr("Device");
    m.attr("Device") = device;
    register_toolkit(m, device);
    // Needs nothing from the toolkit; its own requirement is the parents-first order that it keeps
    // inside.
    register_layers(m);
}
