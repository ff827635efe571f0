// Ratio-based channel pruning of whole networks: the operation factory of one
// ratio and method, the pivot-driven RatioBasedPruner and the module function
// that prunes from explicit per-layer lists.
//
// Pruning goes through the model's graph surgeon, which needs example inputs
// of the model; a pruner asks for one only while it really prunes, and
// queries (ratios, method names) build their operations without one.
#include <vkit/vkit.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;

namespace {

// The Python names of this module are fetched through here when a function runs, so prune, log_op
// and the classes reach each other by module attribute and not by direct C++ call. A name rebound
// on the module is therefore what they pick up.
py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }
py::object kelvar_attr(const char* name) { return vkit::module_attr("vantrel.core.kelvar.kelvar", name); }
py::object base_attr(const char* name) { return vkit::module_attr("vantrel.core.transmutation.base", name); }

// Python mangles a private name such as `__graph_surgeon` inside class RatioBasedPruner, but
// attr() does no mangling, so the mangled form is spelled out. The slot holds a surgeon only while
// pruner_prune runs and None otherwise.
const char* const SLOT = "_RatioBasedPruner__graph_surgeon";

// Runs `body` inside the context manager `cm`, as a `with` statement does.
template <typename F>
py::object with_context(py::object cm, F body) {
    // A `with` statement looks its special methods up on the type, not the instance, which is why
    // `cm` is passed explicitly. Fetching `__exit__` before calling `__enter__` means an object
    // lacking it fails before anything has been entered.
    py::object cm_type = py::type::of(cm);
    py::object exit = cm_type.attr("__exit__");
    cm_type.attr("__enter__")(cm);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        // An error raised without a Python frame has no traceback; `__exit__` then has to be given
        // None, not a null object.
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        // A true return from `__exit__` swallows the error, and the caller gets None because
        // `body` produced no result. Otherwise the original error goes on unchanged.
        if (!py::bool_(exit(cm, e.type(), e.value(), trace)))
            throw;
        return py::none();
    }
    // This call stays outside the try block: were it inside, an error raised by `__exit__` itself
    // would make it run a second time.
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

// A pruning ratio is the fraction of a layer's channels removed: a real number
// in [0, 1).  None leaves the layer alone.
void check_ratios(py::handle ratios) {
    // The abstract type numbers.Real admits ints and floats as well as other numeric types
    // registered with it, so the check isn't tied to Python's own float.
    py::object real = vkit::import("numbers").attr("Real");
    for (py::handle ratio : ratios) {
        if (ratio.is_none())
            continue;
        // bool is a subclass of int and would pass as Real; without the separate test False would
        // be taken for a ratio of 0.
        if (py::isinstance<py::bool_>(ratio) || !py::isinstance(ratio, real))
            vkit::raise_type_error("a pruning ratio must be a real number, got " + vkit::repr(ratio));
        double r = py::float_(py::reinterpret_borrow<py::object>(ratio)).cast<double>();
        // The condition is written as a negated range so that NaN is refused too: both comparisons
        // are false for it. 0 passes, while 1.0 fails, since it would remove all channels of a
        // layer.
        if (!(r >= 0.0 && r < 1.0))
            vkit::raise_value_error("a pruning ratio must lie in [0, 1), got " + vkit::repr(ratio));
    }
}

// --- RatioBasedPruningOperation ----------------------------------------------

void make_RatioBasedPruningOperation(py::module_& m) {
    vkit::ClassBuilder(m, "RatioBasedPruningOperation", py::make_tuple(kelvar_attr("LayerOperationFactory")))
        .doc("Prunes the fraction `ratio` of a layer's output channels, chosen by `method` (\"random\", "
             "\"l1_norm\" or \"l2_norm\"), through `graph_surgeon`.")
        .def_init(
            [](py::object self, py::object ratio, py::object method, py::object graph_surgeon) {
                self.attr("ratio") = ratio;
                self.attr("method") = method;
                self.attr("graph_surgeon") = graph_surgeon;
            },
            py::arg("ratio"), py::arg("method"), py::arg("graph_surgeon") = py::none())
        .def(
            "_make_layer_op",
            [](py::object self, py::object) {
                // The public method name becomes the registered operation name here, for example
                // "l1_norm" becomes "l1cprune". An unknown method is not noticed when the factory
                // is constructed; it raises a KeyError at this lookup, once an operation is made
                // for a layer.
                py::object name = module_attr("_KELVAR_MAP")[self.attr("method")];
                py::dict params;
                params["ratio"] = self.attr("ratio");
                // This is None when the operation is built for a query, which reads just the name
                // or the ratio and never executes it.
                params["graph_surgeon"] = self.attr("graph_surgeon");
                return py::make_tuple(name, params);
            },
            py::arg("layer"))
        .def_static(
            "make_from_args",
            [](py::object layer, py::object ratio, py::object method, py::object graph_surgeon) {
                return module_attr("RatioBasedPruningOperation")(ratio, method, graph_surgeon).attr("make_layer_op")(layer);
            },
            py::arg("layer"), py::arg("ratio"), py::arg("method"), py::arg("graph_surgeon"),
            "The pruning operation of `layer`.")
        .finish();
}

// --- module functions ---------------------------------------------------------

py::list select_pruning_param(py::object operations, py::object param) {
    py::list values = base_attr("select_operations_param")(operations, param);
    // Values of other parameters, such as "ratio", need no translation and go back as they were
    // selected.
    if (!(py::isinstance<py::str>(param) && param.cast<std::string>() == "name"))
        return values;
    py::object inverse = module_attr("_INVERSE_KELVAR_MAP");
    py::list methods;
    // Operation names are turned back into method names, so "l2cprune" reads "l2_norm". None
    // entries are kept, so the list still lines up with the operations; a name outside the map
    // raises a KeyError.
    for (py::handle v : values)
        methods.append(v.is_none() ? py::object(py::none()) : py::object(inverse[v]));
    return methods;
}

// Selecting through the module's own function makes the log show methods such as "random" and not
// operation names such as "rcprune". Both texts are built before the logger is called, so the
// selection runs whatever the log level.
void log_op(py::object operations) {
    py::object select = module_attr("_select_operations_param");
    std::string methods = "Methods " + vkit::str(select(operations, "name"));
    VKIT_DEBUG(VKIT_LOGGER, methods.c_str());
    std::string ratios = "Ratios " + vkit::str(select(operations, "ratio"));
    VKIT_DEBUG(VKIT_LOGGER, ratios.c_str());
}

py::object prune(py::object kelvar, py::object model, py::object model_args, py::object ratios, py::object methods,
                 py::object layers, py::object gleanor, py::object honel, py::object verbose) {
    // Everything that can be refused is checked before the surgeon is made and the executor is
    // run: layers present, list lengths equal, ratios in range.
    py::object executor = kelvar_attr("KelvarExecutor")(kelvar);
    // A layer getter takes precedence: when both are given, `layers` is overwritten.
    if (!gleanor.is_none())
        layers = gleanor.attr("get_from_model")(model);
    if (layers.is_none())
        vkit::raise_type_error("prune needs the layers to work on: give `layers` or a layer getter `gleanor`");
    py::ssize_t n = py::len(layers);
    // A single method serves all layers: "random" with three layers becomes three entries of
    // "random". Only a list or tuple counts as one method per layer; any other object is repeated
    // whole. Ratios get no such treatment and must already be a sequence with one entry per layer.
    if (!py::isinstance<py::list>(methods) && !py::isinstance<py::tuple>(methods)) {
        py::list repeated;
        for (py::ssize_t i = 0; i < n; ++i)
            repeated.append(methods);
        methods = repeated;
    }
    if (py::len(ratios) != static_cast<size_t>(n) || py::len(methods) != static_cast<size_t>(n))
        vkit::raise_runtime_error("Lists of layers, methods and ratios should be of equal length");
    check_ratios(ratios);
    // One surgeon is built for the model and shared by all the pruning operations below, and its
    // cache_dg() context later encloses their execution.
    py::object surgeon = kelvar.attr("framework").attr("graph_surgeon")(model, model_args);
    py::list operations;
    // Both iterators advance in step with the loop over the layers; the length check above is what
    // keeps them from running out early.
    py::iterator r = py::iter(ratios), mt = py::iter(methods);
    for (py::handle layer : layers) {
        py::object ratio = py::reinterpret_borrow<py::object>(*r);
        py::object method = py::reinterpret_borrow<py::object>(*mt);
        ++r, ++mt;
        // A None ratio still yields an operation, so there is one per layer. Ratios [0.5, None]
        // with method "random" give an "rcprune" operation of ratio 0.5 and then a NoneOperation
        // one.
        if (ratio.is_none())
            operations.append(base_attr("NoneOperation")().attr("make_layer_op")(layer));
        else
            operations.append(
                module_attr("RatioBasedPruningOperation").attr("make_from_args")(layer, ratio, method, surgeon));
    }
    if (py::bool_(verbose))
        module_attr("log_op")(operations);
    // The operations run inside the surgeon's cache_dg() context, which is also left when
    // execution raises.
    return with_context(surgeon.attr("cache_dg")(),
                        [&] { return executor.attr("execute")(model, operations, honel); });
}

// --- RatioBasedPruner -----------------------------------------------------------

py::object pruner_generator(py::object self) {
    // The surgeon is copied into the policies when the generator is built, so the slot must be
    // filled before the generator is read for a real run. In a query the slot is None and the
    // policies carry None.
    py::object surgeon = self.attr(SLOT);
    py::object op_cls = module_attr("RatioBasedPruningOperation");
    py::object a_policy = base_attr("NoneOperation")();
    py::object low_policy = op_cls(self.attr("low"), self.attr("low_method"), surgeon);
    py::object high_policy = op_cls(self.attr("high"), self.attr("high_method"), surgeon);
    // Two pivots separate three policies, so the order of the policy tuple must follow the regions
    // from lowest to highest.
    return base_attr("KelvarPolicyPivotsGenerator")(py::make_tuple(self.attr("a"), self.attr("b")),
                                                    py::make_tuple(a_policy, low_policy, high_policy),
                                                    py::arg("absolute_pivots") = self.attr("absolute_ab"),
                                                    py::arg("layer_getter") = self.attr("layer_getter"));
}

py::object pruner_prune(py::object self, py::object model, py::object model_args, py::object verbose) {
    // The ratios this run would use are checked before the model is touched.
    check_ratios(self.attr("get_ratios")(self.attr("get_layers")(model)));
    // From here until the slot is cleared, generators read from this pruner carry the surgeon;
    // `apply` is given no surgeon and depends on this.
    self.attr(SLOT) = self.attr("kelvar").attr("framework").attr("graph_surgeon")(model, model_args);
    py::object result;
    try {
        result = with_context(self.attr(SLOT).attr("cache_dg")(),
                              [&] { return self.attr("apply")(model, py::arg("verbose") = verbose); });
    } catch (py::error_already_set&) {
        // The slot is cleared on failure as well as on success, so the pruner does not keep the
        // surgeon alive or hand it to a later run on another model.
        self.attr(SLOT) = py::none();
        throw;
    }
    self.attr(SLOT) = py::none();
    return result;
}

py::object lazy_prune(py::object self, py::object model, py::object model_args, py::object ratios,
                      py::object methods, py::object gleanor, py::object honel, py::object verbose) {
    // The layers are settled first because the default methods and ratios are both computed per
    // layer from this same list.
    py::object layers = gleanor.is_none() ? self.attr("get_layers")(model) : gleanor.attr("get_from_model")(model);
    // Methods and ratios default independently: with ratios given and methods None, the pruner's
    // pivots still choose each layer's method.
    if (methods.is_none())
        methods = self.attr("get_methods_names")(layers);
    if (ratios.is_none())
        ratios = self.attr("get_ratios")(layers);
    if (honel.is_none())
        honel = self.attr("honel");
    // The module function builds its own surgeon, so the private slot is not used on this path.
    // The resolved layers are passed in place of `gleanor`, which spares a second lookup.
    return module_attr("prune")(self.attr("kelvar"), model, model_args, ratios, py::arg("methods") = methods,
                                py::arg("layers") = layers, py::arg("honel") = honel, py::arg("verbose") = verbose);
}

void make_RatioBasedPruner(py::module_& m) {
    vkit::ClassBuilder b(m, "RatioBasedPruner", py::make_tuple(base_attr("ABKelvarApplicator")));
    // The methods below capture this reference so that super() starts from this class. Starting
    // from the type of `self` would make a subclass instance call the same method again without
    // end.
    vkit::ClassRef ref = b.ref();
    b.doc("Prunes the selected layers of a model by region: none before pivot a, ratio `low` with `low_method` "
          "from a up to b, ratio `high` with `high_method` from b on.  `method` stands for either method left "
          "None.")
        .def_init(
            [ref](py::object self, py::object kelvar, py::object a, py::object b, py::object low, py::object high,
                  py::object method, py::object low_method, py::object high_method, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(kelvar, a, b, **kwargs);
                self.attr("low") = low;
                self.attr("high") = high;
                // The common method fills just the gaps: method "l1_norm" with high_method
                // "l2_norm" gives "l1_norm" for the low region and "l2_norm" for the high one.
                self.attr("low_method") = low_method.is_none() ? method : low_method;
                self.attr("high_method") = high_method.is_none() ? method : high_method;
                // The attribute must exist from construction on, since _kelvar_generator reads it
                // even if nothing has been pruned yet.
                self.attr(SLOT) = py::none();
            },
            py::arg("kelvar"), py::arg("a") = 0.0, py::arg("b") = 1.0, py::arg("low") = 0.2, py::arg("high") = 0.8,
            py::arg("method") = "random", py::arg("low_method") = py::none(), py::arg("high_method") = py::none())
        .def_property_readonly("_kelvar_generator", &pruner_generator,
                               "A new KelvarPolicyPivotsGenerator: (none, low, high) policies over the pivots.")
        .def_property_readonly(
            "_to_log", [](py::object) { return module_attr("log_op"); }, "The module's log_op.")
        .def_property_readonly(
            "_select_operations_param_func", [](py::object) { return module_attr("_select_operations_param"); },
            "The module's _select_operations_param: operation names reported as pruning methods.")
        .def(
            "_get_op_param",
            [ref](py::object self, py::object param, py::object layers) {
                self.attr(SLOT) = py::none();  // a query needs no surgeon
                return vkit::super(*ref, self).attr("_get_op_param")(param, py::arg("layers") = layers);
            },
            py::arg("param"), py::arg("layers") = py::none())
        .def(
            "get_ratios", [](py::object self, py::object layers) { return self.attr("_get_op_param")("ratio", layers); },
            py::arg("layers"), "The ratio of each layer of `layers`, None for a layer left alone.")
        .def("prune", &pruner_prune, py::arg("model"), py::arg("model_args"), py::arg("verbose") = false,
             "Prunes `model` in place and returns it; `model_args` are example inputs for its graph surgeon.")
        .def("lazy_prune", &lazy_prune, py::arg("model"), py::arg("model_args"), py::arg("ratios") = py::none(),
             py::arg("methods") = py::none(), py::arg("gleanor") = py::none(), py::arg("honel") = py::none(),
             py::arg("verbose") = false,
             "Prunes `model` in place with the given ratios and methods, the pruner's own for those left None, "
             "and returns it.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(surgery, m) {
    m.doc() = "Ratio-based channel pruning: RatioBasedPruner and prune().";
    py::object base = vkit::import("vantrel.core.transmutation.base");
    // These base names are also made available as attributes of this module.
    for (const char* name : {"ABKelvarApplicator", "NoneOperation", "KelvarPolicyPivotsGenerator",
                             "select_operations_param"})
        m.attr(name) = base.attr(name);
    vkit::install_logger(m);
    py::dict kmap;
    kmap["random"] = "rcprune";
    kmap["l1_norm"] = "l1cprune";
    kmap["l2_norm"] = "l2cprune";
    m.attr("_KELVAR_MAP") = kmap;
    // The inverse is derived from the forward map so that the two cannot drift apart. Operation
    // names must stay distinct: two methods sharing one would leave a single inverse entry, and
    // queries would report the wrong method.
    py::dict inverse;
    for (auto item : kmap)
        inverse[item.second] = item.first;
    m.attr("_INVERSE_KELVAR_MAP") = inverse;
    make_RatioBasedPruningOperation(m);
    m.def("_select_operations_param", &select_pruning_param, py::arg("operations"), py::arg("param"),
          "select_operations_param, with operation names (param \"name\") given as pruning methods.");
    m.def("log_op", &log_op, py::arg("operations"), "Logs the methods and the ratios of `operations` at debug level.");
    m.def("prune", &prune, py::arg("kelvar"), py::arg("model"), py::arg("model_args"), py::arg("ratios"),
          py::arg("methods") = "random", py::arg("layers") = py::none(), py::arg("gleanor") = py::none(),
          py::arg("honel") = py::none(), py::arg("verbose") = false,
          "Prunes `model` in place with one ratio (or None) and one method per layer, and returns it.");
    make_RatioBasedPruner(m);
}
