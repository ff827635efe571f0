// The adapter through which the engine reaches the caller's deep-learning
// library.  The base fixes the order of initialisation and the wrapping of the
// model and the data splits; everything that touches the library is abstract.
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

// Py_NotImplemented is a borrowed pointer, so the object has to take a reference of its own;
// stealing one would unbalance the count of a shared singleton.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The configuration keys the base reads.  The conductor takes the list of a
// job's settings from here (the module's _CONFIG_KEYS), so that no key the
// adapter reads is ever called ignored.
constexpr const char* USE_HOROVOD = "use_horovod";
constexpr const char* DEVICE = "device";
constexpr const char* MODEL_NAME = "model_name";

// Gives the three attributes a value before `initialize` has run, so reading them early yields
// None and not an AttributeError. None therefore means "not initialised yet", while
// NotImplemented, set later, means "initialised, but nothing supplied".
void framework_init(py::object self) {
    self.attr("tessel") = py::none();
    self.attr("get_accuracy") = py::none();
    self.attr("get_loss_evaluator_cls") = py::none();
}

// The toolkit is built first, through the adapter's own `create_tessel`. If that raises, the two
// markers keep their earlier values and Horovod is not started. The markers are overwritten after
// it returns, so an adapter that supplies its own accuracy or loss evaluator has to assign them
// after this call, not inside `create_tessel`.
void initialize(py::object self, py::object config) {
    self.attr("tessel") = self.attr("create_tessel")(config);
    self.attr("get_accuracy") = not_implemented();
    self.attr("get_loss_evaluator_cls") = not_implemented();
    // The setting is judged by Python truthiness: a missing key, None, 0 or an empty string leaves
    // Horovod alone, while a non-empty string such as "false" starts it.
    if (!py::bool_(config.attr("get")(USE_HOROVOD, false)))
        return;
    py::object init = self.attr("horovod_manager").attr("initialize");
    // Subscripted, not fetched with `get`: the device is required here, and a plain dict without
    // it raises KeyError. Jobs without Horovod return before this and may omit the key.
    init(config[py::str(DEVICE)]);
}

// Pairs each native loader with a forward pass and wraps both in `dl_cls`. The argument is first
// brought to one form, a mapping from split to forward pass, so that the final loop needs no
// special cases.
py::dict create_dl(py::object self, py::object native_ds, py::object forward_pass) {
    if (forward_pass.is_none()) {
        VKIT_DEBUG(VKIT_LOGGER, "Defaulting to (x,y) ForwardPass for training dataset");
        forward_pass = self.attr("fp_cls")(py::arg("model_input_pattern") = py::make_tuple(0, "_"),
                                           py::arg("expecting_common_inputs") = true);
    }
    py::object fp_map = forward_pass;
    // Only a dict, subclasses included, is taken as a per-split mapping; another kind of mapping
    // would be treated as one forward pass.
    if (!py::isinstance<py::dict>(forward_pass)) {
        py::dict per_split;
        py::str train("train");
        // With loaders "train" and "valid" and a single pass f, this gives {"train": f, "valid":
        // None}. Each split needs its entry, even a None one, because the lookup below raises
        // KeyError for a key that a plain dict lacks.
        for (py::handle key : native_ds.attr("keys")())
            per_split[key] = key.equal(train) ? forward_pass : py::object(py::none());
        fp_map = per_split;
    }
    py::dict splits;
    for (py::handle item : native_ds.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object loader = item[py::int_(1)];
        // Looked up, not tested first: a mapping with a default (a
        // defaultdict) serves every split.
        py::object fp = fp_map[key];
        // The result is a new dict in the order of `native_ds`; the caller's mapping is left as it
        // was.
        splits[key] = self.attr("dl_cls")(loader, fp);
    }
    return splits;
}

py::object parse_model(py::object self, py::object model, py::object config) {
    // `get` makes the name optional: without "model_name" the wrapper is still built and receives
    // name=None.
    return self.attr("mdl_cls")(model, py::arg("name") = config.attr("get")(MODEL_NAME));
}

void register_framework(py::module_& m) {
    vkit::ClassBuilder(m, "Framework", py::make_tuple(py::module_::import("abc").attr("ABC")), true)
        .doc("The engine's single entry to the caller's deep-learning library; the adapter implements the "
             "abstract members.")
        .def_init(&framework_init)
        .def("initialize", &initialize, py::arg("config"),
             "Builds the toolkit, resets the accuracy and loss-evaluator markers and starts Horovod when "
             "\"use_horovod\" asks for it.")
        .def_abstract("create_tessel", "Returns the adapter's Tessel built from the configuration")
        .def("create_dl", &create_dl, py::arg("native_ds"), py::arg("forward_pass") = py::none(),
             "Wraps each native loader of `native_ds` with `dl_cls`; a single forward pass serves \"train\" only.")
        .def_abstract_property("horovod_manager", false, "The process's Horovod manager")
        .def_abstract_property("mdl_cls", false, "The adapter's model-wrapper class")
        .def_abstract_property("dl_cls", false, "The adapter's data-split class")
        .def_abstract_property("fp_cls", false, "The adapter's forward-pass class")
        .def_abstract_property("knowledge_distillation_cls", false, "The adapter's knowledge-distillation loss class")
        .def_abstract_property("conv2d_cls", false, "The adapter's Convolution2D wrapper class")
        .def_abstract_property("identity_layer_cls", false, "The adapter's IdentityLayer wrapper class")
        .def_abstract("get_conv_forward_cls",
                      "Returns the forward convolution class of the same dimension as `convlayer`")
        .def(
            "get_conv_depthwise_cls", [](py::object, py::object convlayer) { return py::type::of(convlayer); },
            py::arg("convlayer"), "Returns the class used for depthwise convolutions in place of `convlayer`.")
        .def("parse_model", &parse_model, py::arg("model"), py::arg("config"),
             "Wraps the native model with `mdl_cls`, named after the configuration's \"model_name\".")
        .def(
            "get_essential_loop_extensions", [](py::object, py::object) { return py::list(); },
            py::arg("device"), "Training-loop extensions the library always needs: none by default.")
        .def_abstract("graph_surgeon", "Returns a new GraphSurgeon for `model`")
        .finish();
}

}  // namespace

PYBIND11_MODULE(framework, m) {
    m.doc() = "The abstract adapter to the caller's deep-learning library.";
    vkit::install_logger(m);
    // The tuple is written by hand from the constants used in the lookups, so a key newly read by
    // the base has to be added here as well.
    m.attr("_CONFIG_KEYS") = py::make_tuple(USE_HOROVOD, DEVICE, MODEL_NAME);
    register_framework(m);
}
