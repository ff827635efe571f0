// Layer operations, the operator registry, and the executor that applies a
// list of operations to one wrapped model.
//
// A `LayerOperation` describes one pending rewrite (operation name, layer,
// keyword parameters).  `Kelvar` maps operation names to operator classes (the
// layer primitives register themselves into `Kelvar.OPERATORS` when their
// module loads) and builds a fresh operator for every call.  `KelvarExecutor`
// walks an operation list in order, hands each result to the model's
// `replace_layer` and lets a fine-tuning policy train in between.
#include <vkit/abstract.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <string>

namespace py = pybind11;

namespace {

std::string type_name(py::handle obj) { return vkit::str(py::type::handle_of(obj).attr("__name__")); }

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

// --- LayerOperation ---------------------------------------------------------

// "(<layer class>, <name>, <params>)": the layer's class, not the layer, so a
// debug line never prints a whole weight array.
std::string operation_text(py::handle op) {
    // An svd operation with rank 8 on a Linear layer reads "(Linear, svd, {'rank': 8})". A name of
    // None prints as "None", so this works for entries that the executor skips too.
    return "(" + type_name(op.attr("layer")) + ", " + vkit::str(op.attr("name")) + ", " +
           vkit::str(op.attr("params")) + ")";
}

void make_LayerOperation(py::module_& m) {
    vkit::ClassBuilder(m, "LayerOperation")
        .doc("One pending rewrite: the operation `name` (a key of Kelvar.OPERATORS, or None to leave the layer "
             "alone), the `layer` (or layer group) it applies to, and `params`, the keyword arguments of the "
             "operator.")
        // A fixed layout: nothing else can be attached to an operation.
        .attr("__slots__", py::make_tuple("layer", "name", "params"))
        .def_init(
            [](py::object self, py::object name, py::object layer, py::object params) {
                // The constructor takes name, layer, params, while __slots__ lists the layer
                // first, so positional callers must follow the constructor's order. Nothing is
                // checked here: an unknown name or a params value that is no mapping fails later,
                // in make_operator_for. params is kept by reference, so a change made to the
                // mapping before the operation runs still reaches the operator.
                self.attr("name") = name;
                self.attr("layer") = layer;
                self.attr("params") = params;
            },
            py::arg("name"), py::arg("layer"), py::arg("params"))
        .def("__repr__", [](py::object self) { return operation_text(self); })
        .finish();
}

// --- LayerOperationFactory --------------------------------------------------

void make_LayerOperationFactory(py::module_& m) {
    vkit::ClassBuilder(m, "LayerOperationFactory", py::make_tuple(vkit::import("abc").attr("ABC")), true)
        .doc("Knows which rewrite to make before it knows the layer; `make_layer_op(layer)` builds the "
             "LayerOperation once a layer is given.")
        .attr("_make_layer_op",
              vkit::raising_abstract_method("_make_layer_op",
                                            "Returns the pair (operation name, params mapping) for `layer`"))
        .def(
            "make_layer_op",
            [](py::object self, py::object layer) {
                py::object made = self.attr("_make_layer_op")(layer);
                // Exactly two values, as an unpacking assignment takes them.
                py::list values;
                for (py::handle v : made) {
                    // Tested before the append, so a third value raises at once and the rest of
                    // the iterable is not consumed.
                    if (values.size() == 2)
                        vkit::raise_value_error("too many values to unpack (expected 2)");
                    values.append(v);
                }
                // Reached with zero, one or two values; a hook that returns a single value in a
                // tuple gives "got 1".
                if (values.size() != 2)
                    vkit::raise_value_error("not enough values to unpack (expected 2, got " +
                                            std::to_string(values.size()) + ")");
                // The pair is (name, params) and the layer goes between them: ("svd", {"rank": 8})
                // becomes LayerOperation("svd", layer, {"rank": 8}).
                return module_attr("LayerOperation")(values[0], layer, values[1]);
            },
            py::arg("layer"), "A LayerOperation for `layer` from `_make_layer_op(layer)`.")
        .attr("make_from_args",
              vkit::raising_abstract_static("make_from_args",
                                            "make_from_args(layer, *args, **kwargs): builds a factory from the "
                                            "arguments and returns its make_layer_op(layer)"))
        .finish();
}

// --- Kelvar -----------------------------------------------------------------

// `params` as keyword arguments, as a call with `**params` would take them.
py::dict keyword_arguments(py::handle params) {
    // A `keys` attribute is what marks a mapping here, as in a Python call with `**`. Params of
    // None therefore end in a TypeError that names NoneType, before the operator class is called.
    if (!vkit::optional_attr(params, py::str("keys")))
        vkit::raise_type_error("operator parameters must be a mapping, not " + type_name(params));
    // A new dict for each call: the operator's constructor may add or drop keywords without
    // changing the operation's params. The values themselves are shared, not copied.
    py::dict kwargs;
    for (py::handle key : params.attr("keys")()) {
        if (!py::isinstance<py::str>(key))
            vkit::raise_type_error("operator parameter names must be strings, got " + vkit::repr(key));
        kwargs[key] = params[key];
    }
    return kwargs;
}

py::object make_operator_for(py::handle self, py::handle operation) {
    py::object name = operation.attr("name");
    // The lookup goes through `self`, so it reaches the mapping on the class that
    // register_operator fills. `get` gives None for a name that is not registered, which turns
    // into NotImplementedError below instead of a KeyError.
    py::object op_cls = self.attr("OPERATORS").attr("get")(name);
    if (!py::bool_(op_cls))
        vkit::raise_not_implemented("Unsupported kelvar operation: " + vkit::str(name));
    // Read after the name check, so an unsupported name is reported as such even when its params
    // are unusable as well.
    py::dict kwargs = keyword_arguments(operation.attr("params"));
    // The framework is the one positional argument and all params go by keyword, so their names
    // must match the operator's constructor. For "abscale" with params {"alpha": a} the call is
    // AlphaBetaScaleLayer(framework, alpha=a), which leaves beta at None and axis at 0.
    return op_cls(self.attr("framework"), **kwargs);
}

// Common path of the shortcut methods such as `tucker` and `identity`. It calls `execute` as an
// attribute, so a subclass that overrides `execute` sees these calls too. The result goes back to
// the caller and no model is updated; putting new layers into a model is the executor's work.
py::object execute_named(py::handle self, const char* name, py::handle layer, py::dict params) {
    py::object op = module_attr("LayerOperation")(name, layer, params);
    return self.attr("execute")(op);
}

void make_Kelvar(py::module_& m) {
    // No operator is registered here. The primitives' module imports Kelvar from this one, so
    // importing it back while this module loads would close a circle; until some operator is
    // registered, each name ends in NotImplementedError.
    vkit::ClassBuilder(m, "Kelvar")
        .doc("The operator registry: maps operation names to operator classes and runs operations.\n\n"
             "`OPERATORS` is one mapping for the whole process, shared by every Kelvar object.")
        .attr("OPERATORS", py::dict())
        .def_classmethod(
            "register_operator",
            [](py::object cls, py::object name, py::object op_cls) { cls.attr("OPERATORS")[name] = op_cls; },
            py::arg("name"), py::arg("op_cls"),
            "Stores `op_cls` under `name`; a later registration under the same name wins.")
        .def_static(
            "make_operator",
            [](py::object name, py::object layer, py::object params) {
                return module_attr("LayerOperation")(name, layer, params);
            },
            py::arg("name"), py::arg("layer"), py::arg("params"),
            "LayerOperation(name, layer, params); runs nothing.")
        .def_init([](py::object self, py::object framework) { self.attr("framework") = framework; },
                  py::arg("framework"))
        .def(
            "execute",
            [](py::object self, py::object operation) {
                py::object op = self.attr("_make_operator")(operation);
                // The result may be new layers, the given layer after a change in place, or None.
                // With a primitive that works in place the layer is already changed when this
                // returns, so running the same operation twice applies it twice: abscale with
                // alpha 2 ends at 4 times the first weights.
                return op.attr("transform_layer")(operation.attr("layer"));
            },
            py::arg("operation"),
            "Builds the operator for `operation` and returns what its transform_layer returns (None when it "
            "gives up).")
        .def(
            "estimate_size",
            [](py::object self, py::object operation) {
                // The operator is built in full even for an estimate, so bad params raise here
                // just as in `execute`. An operator class that keeps the Primitive base's
                // estimate_size raises NotImplementedError; identity answers 0.
                py::object op = self.attr("_make_operator")(operation);
                return op.attr("estimate_size")(operation.attr("layer"));
            },
            py::arg("operation"), "Builds the operator for `operation` and returns its size estimate.")
        .def("_make_operator", &make_operator_for, py::arg("operation"),
             "A new operator object: the registered class called with the framework and the operation's params.")
        .def(
            "tucker",
            [](py::object self, py::object layer, py::object rank, py::object init_method, py::kwargs extra) {
                py::dict params(extra);
                // The named arguments are written after the extra keywords and win over an equal
                // key there. Other extras go on unchanged to the operator's constructor, which
                // decides whether it accepts them.
                params["rank"] = rank;
                params["init_method"] = init_method;
                return execute_named(self, "tucker", layer, params);
            },
            py::arg("layer"), py::arg("rank"), py::arg("init_method") = "svd")
        .def(
            "cp",
            [](py::object self, py::object layer, py::object rank, py::object init_method, py::kwargs extra) {
                py::dict params(extra);
                params["rank"] = rank;
                params["init_method"] = init_method;
                return execute_named(self, "cp", layer, params);
            },
            py::arg("layer"), py::arg("rank"), py::arg("init_method") = "svd")
        .def(
            "svd_linear",
            [](py::object self, py::object layer, py::object rank, py::kwargs extra) {
                py::dict params(extra);
                params["rank"] = rank;
                // The registry key is "svd", not the method's name. No init_method is added here,
                // unlike in `tucker` and `cp`.
                return execute_named(self, "svd", layer, params);
            },
            py::arg("layer"), py::arg("rank"))
        .def(
            "tensor_slicing",
            [](py::object self, py::object layer, py::object rank, py::kwargs extra) {
                py::dict params(extra);
                params["rank"] = rank;
                // Registered as "slicing"; the key must match the NAME under which the operator
                // class was registered.
                return execute_named(self, "slicing", layer, params);
            },
            py::arg("layer"), py::arg("rank"))
        .def(
            "abscale",
            [](py::object self, py::object layer, py::object alpha, py::kwargs extra) {
                // beta and axis have no argument of their own and arrive through the extra
                // keywords: abscale(layer, a, beta=b) also replaces the layer's bias with b.
                py::dict params(extra);
                params["alpha"] = alpha;
                return execute_named(self, "abscale", layer, params);
            },
            py::arg("layer"), py::arg("alpha"))
        .def(
            "identity", [](py::object self, py::object layer) { return execute_named(self, "identity", layer, py::dict()); },
            py::arg("layer"))
        .finish();
}

// --- KelvarExecutor ---------------------------------------------------------

std::string position_text(const char* verb, py::ssize_t n, py::handle operations) {
    // n counts from 0 and the text from 1: n = 0 in a list of three gives "Applying 1/3
    // operators". The verb brings its own trailing space, and `operations` must have a length.
    py::ssize_t count = py::len(operations);
    return std::string(verb) + std::to_string(n + 1) + "/" + std::to_string(count) + " operators";
}

py::object execute_operations(py::object self, py::object model, py::object operations, py::object honel) {
    py::object kelvar = self.attr("kelvar");
    // Index of the current entry, used for the log text and for blanking the entry. Each path
    // through the loop has to advance it, or a later blank would land on the wrong operation.
    py::ssize_t n = 0;
    for (py::handle entry : operations) {
        py::object operation = py::reinterpret_borrow<py::object>(entry);
        // The same test as replaces_a_layer in honel.cpp, which plans the fine-tunings; the two
        // must change together, or the plan would mark steps that do not happen. The policy is not
        // asked about a skipped entry, so a true value in ft_rounds at that position trains
        // nothing.
        if (operation.is_none() || operation.attr("name").is_none()) {
            std::string text = position_text("Skipping ", n, operations);
            VKIT_DEBUG(VKIT_LOGGER, text.c_str());
            ++n;
            continue;
        }
        std::string text = position_text("Applying ", n, operations);
        VKIT_DEBUG(VKIT_LOGGER, text.c_str());
        py::object new_layers = kelvar.attr("execute")(operation);
        if (new_layers.is_none()) {
            std::string gone = "Operator " + vkit::str(operation) + " returned None, no update";
            VKIT_DEBUG(VKIT_LOGGER, gone.c_str());
            // The entry is blanked, not removed, so the iteration goes on undisturbed and later
            // operations keep their positions: [a, b, c] with b given up becomes [a, None, c], and
            // c is still found at 2 by the policy, which holds this same list. The caller can read
            // from it afterwards which rewrites did not happen. `operations` must accept item
            // assignment, so a tuple fails here.
            operations[py::int_(n)] = py::none();
            ++n;
            continue;
        }
        VKIT_DEBUG(VKIT_LOGGER, "Updating model");
        // Must come before fine_tune, so that training runs on the model with its new layers.
        // After a change in place, new_layers is the very layer being replaced, and replace_layer
        // has to cope with that.
        model.attr("replace_layer")(operation.attr("layer"), new_layers, operation);
        // operation.layer still refers to the replaced layer, and LayerSizeHonel measures
        // new_layers against it. When a layer was changed in place both sides are the same object,
        // so the ratio is 1.0 and the default threshold of 0.15 does not train. The return value,
        // whether it trained, is not used.
        honel.attr("fine_tune")(model, operation, new_layers);
        ++n;
    }
    return model;
}

// `with honel.begin_fine_tuning_round(operations) as h: return self._execute_operations(model, operations, h)`
py::object execute(py::object self, py::object model, py::object operations, py::object honel) {
    // Built without a loop helper, which is enough because its _should_fine_tune returns false and
    // the helper is not reached.
    if (honel.is_none())
        honel = vkit::module_attr("vantrel.core.kelvar.honel", "NoneHonel")();
    py::object round = honel.attr("begin_fine_tuning_round")(operations);
    py::object round_type = py::type::of(round);
    // Both special methods are taken from the type, as a `with` statement does, and `__exit__` is
    // fetched before the round is entered: a context without it fails while nothing is open yet.
    py::object exit = round_type.attr("__exit__");
    // Outside the try block, so a failure to enter does not call `exit`. A PredefinedHonel with
    // two ft_rounds for three operations raises here, before any layer has been touched.
    py::object entered = round_type.attr("__enter__")(round);
    py::object result;
    try {
        result = self.attr("_execute_operations")(model, operations, entered);
    } catch (py::error_already_set& e) {
        // An error raised from C++ code has no traceback yet.
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        // Operations applied before the error stay in the model; nothing is rolled back. The round
        // of honel.cpp returns false, so the error goes on to the caller, and its policy keeps the
        // operation list until the next round replaces it. When a policy's own context swallows
        // the error, `result` was never assigned, which is why `model` is returned instead.
        py::object suppressed = exit(round, e.type(), e.value(), trace);
        if (!py::bool_(suppressed))
            throw;
        // A round that swallows the error leaves the model as far as it got.
        return model;
    }
    // Kept out of the try block, so an error raised while closing the round is not handed to
    // `exit` a second time. Its return value has no meaning without an error and is dropped.
    exit(round, py::none(), py::none(), py::none());
    return result;
}

void make_KelvarExecutor(py::module_& m) {
    vkit::ClassBuilder(m, "KelvarExecutor")
        .doc("Applies operation lists to models through a Kelvar registry, in list order, changing the model "
             "in place; a fine-tuning policy may train between operations.")
        .def_init([](py::object self, py::object kelvar) { self.attr("kelvar") = kelvar; }, py::arg("kelvar"))
        .def("_execute_operations", &execute_operations, py::arg("model"), py::arg("operations"), py::arg("honel"),
             "The loop over `operations`; entries whose operator gives up are set to None in the list.")
        .def("execute", &execute, py::arg("model"), py::arg("operations"), py::arg("honel") = py::none(),
             "Applies `operations` to `model` in place inside one fine-tuning round of `honel` (a NoneHonel when "
             "None) and returns `model`.")
        .finish();
}

// --- KelvarGenerator --------------------------------------------------------

void make_KelvarGenerator(py::module_& m) {
    vkit::ClassBuilder(m, "KelvarGenerator", py::make_tuple(vkit::import("abc").attr("ABC")), true)
        .doc("Produces the operation list for a model over the layers that its layer getter picks.")
        .def_init(
            [](py::object self, py::object layer_getter) {
                // Imported when a generator is built, not when this module loads, so operations
                // and the executor can be used without that import.
                py::object getter_cls = vkit::module_attr("vantrel.core.gleanor", "LayersGetter");
                // A ready getter is kept as it is, shared with the caller; any other value, the
                // default None included, is left to the factory to turn into one.
                if (!py::isinstance(layer_getter, getter_cls))
                    layer_getter = getter_cls.attr("factory")(layer_getter);
                self.attr("layer_getter") = layer_getter;
            },
            py::arg("layer_getter") = py::none())
        .def(
            "get_layers", [](py::object self, py::object model) { return self.attr("layer_getter").attr("get_from_model")(model); },
            py::arg("model"), "The layers (or layer groups) that the getter picks from `model`.")
        .attr("generate", vkit::raising_abstract_method("generate", "Returns the operation list for `model`"))
        .finish();
}

}  // namespace

PYBIND11_MODULE(kelvar, m) {
    m.doc() = "Layer operations, the operator registry, the operation executor and generator.";
    vkit::install_logger(m);
    // No class here derives from another one in this module, and they look LayerOperation up when
    // a method runs, so the order of these calls is free, unlike in honel.cpp, where base classes
    // must come first.
    make_LayerOperation(m);
    make_LayerOperationFactory(m);
    make_Kelvar(m);
    make_KelvarExecutor(m);
    make_KelvarGenerator(m);
}
