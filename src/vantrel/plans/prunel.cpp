// The pruning plans.  `_Prunel` holds what they share (defaults, the target,
// the layer getter); `BspGlobalPlan` searches one global pruning ratio by
// binary search: every probe prunes each selected layer of a fresh clone of
// the plan's model by the same ratio, fine-tunes it once and compares it with
// the target.
#include <vkit/convert.hpp>
#include <vkit/names.hpp>
#include <vkit/plansearch.hpp>
#include <vkit/vkit.hpp>

#include <string>

namespace py = pybind11;

namespace {

// The name is looked up on this module at call time, so whatever PYBIND11_MODULE binds must be in
// place before a function that asks for it runs. make_Prunel already needs "Plan" while the module
// is being initialised.
py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

// ---------------------------------------------------------------------------
// _Prunel

py::dict pruning_defaults(py::object, py::object config) {
    // The base merge passes in the caller's whole mapping before the plan's own section is folded
    // in, so "target" has to be a top-level key. It has no default below.
    vkit::require_key(config, "target");
    // A new mapping on each call, and the lowest layer of the merge. With high_ratio 0.8 here, 0.6
    // in the plan's section and 0.7 at top level, the merged value is 0.7.
    py::dict d;
    d["high_ratio"] = 0.8;
    d["low_ratio"] = 0.2;
    d["method"] = "random";
    d["layer_getter_pattern"] = "g_il";
    // Stores the plain integer 2, not the enum member, so the default has the same form as a
    // number written in a configuration.
    d["capacity"] = module_attr("NetworkCapacity").attr("HIGH").attr("value");
    d["compression_rate_threshold"] = 0.05;
    return d;
}

// Enforces 0 <= low_ratio <= high_ratio < 1. Equal bounds pass and give a grid that repeats one
// ratio.
void check_ratios(py::handle config) {
    py::object low_value = vkit::setting(config, "low_ratio"), high_value = vkit::setting(config, "high_ratio");
    double low = vkit::real_setting(low_value, "low_ratio");
    double high = vkit::real_setting(high_value, "high_ratio");
    // The tests are written as negated comparisons so that NaN, for which every ordering
    // comparison is false, is rejected too.
    if (!(low >= 0.0))
        vkit::bad_setting("low_ratio", "at least 0", low_value);
    if (!(high < 1.0))
        vkit::bad_setting("high_ratio", "below 1", high_value);
    if (!(low <= high))
        vkit::bad_setting("high_ratio", "at least 'low_ratio' (" + vkit::repr(low_value) + ")", high_value);
}

// The pruning method names one of the pruner's channel choices; any other
// name would fail only at the first probe.
void check_method(py::handle config) {
    // The string test comes first, so a value of another type, such as a list, goes straight to
    // the setting error and is never looked up in the map.
    py::object method = vkit::setting(config, "method");
    py::object methods = module_attr("_KELVAR_MAP");
    if (py::isinstance<py::str>(method) && vkit::contains(methods, method))
        return;
    // Sorting keeps the message the same whatever order the map iterates in.
    py::list names = py::module_::import("builtins").attr("sorted")(methods);
    std::string accepted;
    for (py::handle n : names)
        accepted += (accepted.empty() ? "" : ", ") + vkit::repr(n);
    vkit::bad_setting("method", "one of " + accepted, method);
}

void init_prunel(const vkit::ClassRef& ref, py::object self, py::args args, py::kwargs kwargs) {
    // The base constructor calls prepare_config and stores the merged result, so everything read
    // from `config` below already includes defaults and section values. None of it can move above
    // this call.
    vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
    py::object config = self.attr("config");
    self.attr("method") = vkit::setting(config, "method");
    self.attr("high_ratio") = vkit::setting(config, "high_ratio");
    self.attr("low_ratio") = vkit::setting(config, "low_ratio");
    self.attr("device") = vkit::setting(config, "device");
    self.attr("eval_func") = vkit::full_trainer_setting(config, "eval_func");
    self.attr("eval_key") = vkit::full_trainer_setting(config, "eval_key");
    self.attr("eval_split") = vkit::full_trainer_setting(config, "eval_split");
    self.attr("target") = vkit::setting(config, "target");
    py::object forward_pass = self.attr("ds").attr("__getitem__")("train").attr("forward_pass");
    self.attr("layer_getter") =
        vkit::layer_getter_of(module_attr("LayersGetter"), config, forward_pass);
    // The search starts with the plan's own model as its best, which is the result when no
    // candidate is accepted.
    self.attr("best") = self.attr("model");
    self.attr("capacity") = vkit::setting(config, "capacity");
    self.attr("compression_rate_threshold") = vkit::setting(config, "compression_rate_threshold");
    // Bad settings fail at construction, before any model is cloned or trained. The last check
    // receives the plan rather than the configuration, so it follows the assignments above; a
    // subclass attribute such as `N` does not exist yet at this point.
    check_ratios(config);
    check_method(config);
    vkit::check_search_settings(self, vkit::SizeCheck::AnyThreshold);
}

void make_Prunel(py::module_& m) {
    vkit::ClassBuilder b(m, "_Prunel", py::make_tuple(module_attr("Plan")), true);
    vkit::ClassRef ref = b.ref();
    b.doc("Base of the pruning plans: the pruning defaults, the target, and the settings copied from the merged "
          "configuration.  Takes the arguments of Plan.")
        .def_init([ref](py::object self, py::args args, py::kwargs kwargs) { init_prunel(ref, self, args, kwargs); })
        .def(
            "prepare_config",
            [ref](py::object self, py::object config) {
                // The key is taken out of the merged result, so it goes whether it came from the
                // top level or from the plan's own section.
                return vkit::without_key(vkit::super(*ref, self).attr("prepare_config")(config), "honel");
            },
            py::arg("config"), "The merged configuration, without a fine-tuning-policy section (\"honel\").")
        .def("make_specific_config", &pruning_defaults, py::arg("config"),
             "The pruning defaults; the caller's configuration must hold \"target\".")
        .def(
            "_check_settings", [](py::object self) { vkit::training_helper(self); },
            "Builds the loop helper the settings describe (the constructor checked the others), touching no model.");
    b.finish();
}

// ---------------------------------------------------------------------------
// BspGlobalPlan

py::object bspg_run(py::object self, py::object prepare_rval) {
    // Both preconditions are tested before the first clone is made, so a plan that cannot run
    // stops without any pruning or training.
    vkit::check(!self.attr("model").attr("profiler").is_none(), "Cannot run BSP if model is not profiler enabled");
    py::object forward_pass = self.attr("ds").attr("__getitem__")("train").attr("forward_pass");
    vkit::check(!forward_pass.is_none(), "Cannot run BSP if the train data split is not forward pass enabled");
    auto prepared = vkit::grid_and_helper(prepare_rval);
    py::object model = self.attr("model");
    py::object kelvar = module_attr("Kelvar")(self.attr("framework"));
    py::object config = self.attr("config");
    // The logged number is the most probes the search can need, not the grid's length: a binary
    // search over the default 31 ratios takes at most 5.
    VKIT_DEBUG(VKIT_LOGGER, "Starting BSPGlobal with %d steps",
               vkit::max_probes(static_cast<long long>(py::len(prepared.first))));
    // Every probe prunes a clone of the same model, so a graph the surgeon
    // cannot build fails the first one, before any fine-tuning: the plan is
    // skipped, with the reason.
    try {
        // The callback builds the candidate for one ratio. It captures this function's locals by
        // reference, so it must not be kept after the call returns.
        return vkit::bisect_search(
            self, prepared.first, prepared.second, "Step %d, Globally pruning model at %f ratio",
            vkit::SizeCheck::AnyThreshold, [&](py::object r) {
                // Only `low` follows the probe; `high` stays at the configured high_ratio
                // throughout. The method is read from the configuration, so changing the plan's
                // `method` attribute after construction does not affect the pruning.
                py::object pruner = module_attr("RatioBasedPruner")(
                    kelvar, py::arg("a") = 0, py::arg("b") = 1, py::arg("low") = r,
                    py::arg("high") = self.attr("high_ratio"), py::arg("layer_getter") = self.attr("layer_getter"),
                    py::arg("method") = vkit::setting(config, "method"));
                // Cloning for each probe keeps ratios from compounding. Pruning by 0.5 and then by
                // 0.3 on one model would leave about 0.35 of a layer's channels, where a probe at
                // 0.3 is meant to leave 0.7.
                py::object pruned = pruner.attr("prune")(
                    py::arg("model") = model.attr("clone")(),
                    py::arg("model_args") = forward_pass.attr("create_random_model_inputs")(1),
                    py::arg("verbose") = false);
                pruned.attr("name") = "Pruned Model";
                return pruned;
            });
    } catch (py::error_already_set& e) {
        // Only a graph that cannot be parsed is turned into a skipped plan; any other Python error
        // is rethrown unchanged.
        if (!e.matches(module_attr("GraphParsingError")))
            throw;
        VKIT_USERINFO(VKIT_LOGGER, "Channel pruning is skipped: %s", e.value());
        // The caller gets the plan's own model object, not a clone, so a skipped plan still yields
        // a usable result.
        return model;
    }
}

void make_BspGlobalPlan(py::module_& m) {
    // Takes `_Prunel` from the module as its base, so make_Prunel must have run first.
    vkit::ClassBuilder b(m, "BspGlobalPlan", py::make_tuple(m.attr("_Prunel")));
    vkit::ClassRef ref = b.ref();
    b.doc("Binary search of one global pruning ratio over numpy.linspace(low_ratio, high_ratio, "
          "ratio_resolution), highest ratio first: a candidate that meets the target moves the search to more "
          "pruning, one that misses it to less.  Returns the most pruned accepted candidate, or the plan's own "
          "model.")
        .def_init(
            [ref](py::object self, py::args args, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
                py::object config = self.attr("config");
                py::object n = vkit::setting(config, "ratio_resolution");
                // The least resolution is 1, for which linspace yields low_ratio alone, so
                // high_ratio is then not probed.
                vkit::int_setting(n, "ratio_resolution", 1);
                self.attr("N") = n;
            })
        .def_property_readonly(
            "name", [](py::object) { return py::str("bspg"); }, "\"bspg\".")
        .def(
            "make_specific_config",
            [ref](py::object self, py::object config) {
                py::object d = vkit::super(*ref, self).attr("make_specific_config")(config);
                // With the default bounds, 31 points from 0.2 to 0.8 lie 0.02 apart, because
                // linspace includes both ends: 0.6 / 30. Like the other defaults, it gives way to
                // the section and to top-level keys.
                d["ratio_resolution"] = 31;
                return d;
            },
            py::arg("config"), "The pruning defaults and the ratio grid's resolution.")
        .def(
            "estimate_execution",
            [](py::object self) {
                return vkit::search_estimate(self, "BSPGlobal estimation: %d steps, %d epochs per step, %f estimated "
                                                   "epoch time, %f inference time, %d eval freq");
            },
            "(most probes, estimated seconds of every fine-tuning they can run, evaluations included).")
        .def(
            "_prepare_plan",
            [](py::object self) {
                // Reads the attributes set by the constructors, so this works only on a fully
                // constructed plan.
                py::object ratios = module_attr("np").attr("linspace")(self.attr("low_ratio"), self.attr("high_ratio"),
                                                                       self.attr("N"));
                // Reverses the grid, so by default index 0 holds 0.8 and the last index 0.2. The
                // search relies on this order to know which side means more pruning.
                ratios = ratios.attr("__getitem__")(py::slice(py::none(), py::none(), py::int_(-1)));
                // The pair's order is what bspg_run unpacks: grid first, helper second.
                // prepare_plan memoises the whole pair, so a run with `use_cache` reuses the same
                // helper.
                return py::make_tuple(ratios, vkit::training_helper(self));
            },
            "(ratios from high_ratio down to low_ratio, training-loop helper).")
        .def("_run", &bspg_run, py::arg("prepare_rval"), "The ratio search; returns the best model.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(prunel, m) {
    m.doc() = "The pruning plans: their common base and the binary search of a global pruning ratio.";
    // These bindings come before the classes are built, since the class code finds its
    // collaborators through module_attr.
    m.attr("np") = vkit::import("numpy");
    m.attr("floor") = vkit::module_attr("vantrel.core.tools", "floor");
    m.attr("SimpleLoop") = vkit::module_attr("vantrel.core.loop.helper", "SimpleLoop");
    m.attr("LayersGetter") = vkit::module_attr("vantrel.core.gleanor", "LayersGetter");
    m.attr("Kelvar") = vkit::module_attr("vantrel.core.kelvar", "Kelvar");
    m.attr("RatioBasedPruner") = vkit::module_attr("vantrel.core.transmutation.surgery", "RatioBasedPruner");
    m.attr("_KELVAR_MAP") = vkit::module_attr("vantrel.core.transmutation.surgery", "_KELVAR_MAP");
    m.attr("Plan") = vkit::module_attr("vantrel.plans.plan", "Plan");
    m.attr("NetworkCapacity") = vkit::module_attr("vantrel.plans.plan", "NetworkCapacity");
    m.attr("GraphParsingError") = vkit::module_attr("vantrel.vexceptions", "GraphParsingError");
    vkit::install_logger(m);
    // The order matters: the second call derives its class from the one the first call registers.
    make_Prunel(m);
    make_BspGlobalPlan(m);
}
