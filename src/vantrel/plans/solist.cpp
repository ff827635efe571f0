// Single-operation plans: one rewrite of the whole model, without any
// training.  The one such operation is batch-norm fusion, which folds each
// batch normalisation into the layer before it; the composer runs it on the
// models the searches found.  Unlike the searches, this plan rewrites the model
// it is given, in place.
#include <vkit/plansearch.hpp>
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

// Builds a plan class whose constructor prepares what its run step needs, and whose run step hands
// the model to the fusion function. The constructor turns its operation argument into an enum
// member, lets the base plan initialise itself, then derives a layer getter from the configuration
// and the training split's forward pass. Collaborators are looked up as module attributes at call
// time, so the ones the module initialiser copies in must be present before a plan is constructed
// or run.
py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

void make_UnitaryPlanType(py::module_& m) {
    m.attr("UnitaryPlanType") = vkit::make_enum(m, "UnitaryPlanType", {{"BNFUSE", py::str("bn_fuse")}});
}

py::object run(py::object self, py::object /*use_cache*/) {
    py::object kelvar = module_attr("Kelvar")(self.attr("framework"));
    py::object kind = self.attr("_solist");
    // Identity is enough here, because the constructor stores the result of calling the enum,
    // which yields the member itself for a member or for its value.
    if (kind.is(module_attr("UnitaryPlanType").attr("BNFUSE")))
        return module_attr("bn_fuse")(kelvar, self.attr("model"), self.attr("layer_getter"), py::arg("verbose") = true);
    vkit::raise_runtime_error("Unknown UnitaryPlanType");
}

void make_Solist(py::module_& m) {
    vkit::ClassBuilder b(m, "Solist", py::make_tuple(vkit::module_attr("vantrel.plans.plan", "Plan")));
    // The constructor's super call names its class through this reference; going by the instance's
    // own type would make a subclass call this constructor again without end.
    vkit::ClassRef ref = b.ref();
    b.doc("Applies one operation to the whole model, in place, without training: Solist(solist, framework, ds, "
          "model, config, reference_model, ...), `solist` a UnitaryPlanType or its value (\"bn_fuse\").")
        .attr("_full_trainer_based", py::bool_(false))
        .def_init(
            [ref](py::object self, py::object solist, py::args args, py::kwargs kwargs) {
                // First: the configuration merge reads `name`.
                self.attr("_solist") = module_attr("UnitaryPlanType")(solist);
                vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
                // Has to follow the base constructor: this one reads `ds` and `config` from the
                // instance but never sets them itself.
                py::object forward_pass = self.attr("ds").attr("__getitem__")("train").attr("forward_pass");
                self.attr("layer_getter") =
                    vkit::layer_getter_of(module_attr("LayersGetter"), self.attr("config"), forward_pass);
            },
            py::arg("solist"))
        .def(
            "estimate_execution", [](py::object) { return py::int_(0); },
            "0: the plan searches nothing and trains nothing.")
        .def("run", &run, py::arg("use_cache") = false,
             "Applies the operation to the plan's current `model` with a new Kelvar and returns the model "
             "(`use_cache` is ignored; the preparation memo is left alone).")
        .def_property_readonly(
            "name", [](py::object self) { return self.attr("_solist").attr("value"); },
            "The operation's value, e.g. \"bn_fuse\".")
        .def(
            "make_specific_config",
            [](py::object, py::object) {
                // A new dict on each call, so a caller can change its result without affecting
                // later ones.
                py::dict defaults;
                defaults["layer_getter_pattern"] = "il";
                return defaults;
            },
            py::arg("config"), "{\"layer_getter_pattern\": \"il\"}.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(solist, m) {
    m.doc() = "Single-operation plans: batch-norm fusion over the whole model, without training.";
    vkit::import("vantrel.plans.plan");
    m.attr("bn_fuse") = vkit::module_attr("vantrel.core.transmutation.fusion", "bn_fuse");
    m.attr("LayersGetter") = vkit::module_attr("vantrel.core.gleanor", "LayersGetter");
    m.attr("Kelvar") = vkit::module_attr("vantrel.core.kelvar", "Kelvar");
    vkit::install_logger(m);
    make_UnitaryPlanType(m);
    make_Solist(m);
}
