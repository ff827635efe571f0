// The cooking plans.  `CookingPlan` cooks a clone of its model at one
// temperature with the configured chef and fine-tunes it once; `Braisel`
// searches the lowest temperature whose fine-tuned candidate still meets the
// target.  With the default slicing chef, a lower temperature re-slices the
// groups a Tucker or SVD decomposition left in the model to smaller ranks.
#include <vkit/convert.hpp>
#include <vkit/planerrors.hpp>
#include <vkit/plansearch.hpp>
#include <vkit/vkit.hpp>

#include <string>

namespace py = pybind11;

namespace {

// Looks the name up on the module at each call instead of keeping the object, so an attribute
// replaced there takes effect at the next use. The names read this way are bound by the module
// initialiser at the end of the file.
py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

// The type test comes first, so None, a number or a scale object simply does not match, and such a
// value's own equality is not run.
bool is_text(py::handle value, const char* text) {
    return py::isinstance<py::str>(value) && py::str(text).equal(value);
}

// The default stands in for an absent key only, as with `dict.get`: a key stored with None comes
// back as None. That is why callers with a required setting test the result for None, which covers
// both cases.
py::object get(py::handle config, const char* key, py::object dflt = py::none()) {
    return config.attr("get")(key, dflt);
}

// Reads the base from its defining module, not from the `Plan` attribute bound on this one, so
// replacing that attribute does not change what CookingPlan derives from.
py::object plan_base() { return vkit::module_attr("vantrel.plans.plan", "Plan"); }

// ---------------------------------------------------------------------------
// CookingPlan

py::dict cooking_defaults() {
    // A new dict for each call, because `braisel_defaults` adds its grid keys to the result; a
    // shared one would carry them into the cooking plan's defaults.
    py::dict d;
    d["recipe"] = "slicing";
    d["scaling"] = "same";
    d["rank_multiple"] = 2;
    d["compression_rate_threshold"] = 0.05;
    return d;
}

// The base constructor has to run first: the settings are then read back from `self.config`, not
// from the arguments. A missing recipe or temperature is a TypeError, tested before the recipe's
// value is looked at.
void init_cooking_plan(const vkit::ClassRef& ref, py::object self, py::args args, py::kwargs kwargs) {
    vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
    py::object config = self.attr("config");
    py::object recipe = get(config, "recipe");
    if (recipe.is_none())
        vkit::raise_type_error(vkit::plan_errors::NO_RECIPE);
    py::object temperature = get(config, "temperature");
    if (temperature.is_none())
        vkit::raise_type_error(vkit::plan_errors::NO_TEMPERATURE);
    // A recipe such as "roast", or one that is not a string, stops here with an AssertionError.
    // The ValueError in `recipe_decomposer` is for a `recipe` attribute that was changed after
    // construction.
    if (!is_text(recipe, "slicing") && !is_text(recipe, "decomposition"))
        vkit::raise_with(PyExc_AssertionError, py::none());
    self.attr("recipe") = recipe;
    self.attr("temperature") = temperature;
    self.attr("compression_rate_threshold") = vkit::setting(config, "compression_rate_threshold");
}

// A decomposer given as settings (from a YAML file, say) gets a Kelvar of the
// plan's framework unless the settings bring their own.
py::object decomposer_of(py::handle self, py::object decomposer) {
    py::object decomposer_cls = module_attr("Decomposer");
    if (vkit::is_mapping(decomposer)) {
        // Copied into a plain dict so that a mapping of another type can be unpacked as keyword
        // arguments too.
        py::dict kwargs(vkit::module_attr("builtins", "dict")(decomposer));
        // Presence alone decides: a "kelvar" stored as None still counts as the settings' own, and
        // is passed on unchanged.
        if (kwargs.contains("kelvar"))
            return decomposer_cls(**kwargs);
        return decomposer_cls(module_attr("Kelvar")(self.attr("framework")), **kwargs);
    }
    // An absent "decomposer" arrives here as None, which is neither a mapping nor an instance, and
    // so gets the same TypeError as an object of the wrong class.
    if (!py::isinstance(decomposer, decomposer_cls))
        vkit::raise_type_error(vkit::plan_errors::NO_DECOMPOSER);
    return decomposer;
}

// The decomposer the configured recipe cooks with: None for "slicing"; an
// unknown recipe or a decomposer that is none is refused.  Builds nothing on
// the model, so the settings can be checked before any work.
py::object recipe_decomposer(py::object self) {
    py::object recipe = self.attr("recipe");
    if (is_text(recipe, "slicing"))
        return py::none();
    if (is_text(recipe, "decomposition"))
        return decomposer_of(self, get(self.attr("config"), "decomposer"));
    vkit::raise_value_error(vkit::plan_errors::UNKNOWN_RECIPE);
}

// Builds a new chef on each call, from the model the plan holds at that moment. CookingPlan cooks
// with it once, while Braisel keeps one chef and cooks with it at each temperature it probes.
py::object make_chef(py::object self) {
    py::object model = self.attr("model");
    // The slicing chef can be constructed without a model, as `_check_settings` does on purpose,
    // so a missing model has to be refused here and not left to the chef's constructor.
    vkit::check(!model.is_none(), "Cannot make chef out of None model");
    py::object config = self.attr("config");
    py::object scaling = get(config, "scaling", py::str("same"));
    py::object rank_multiple = get(config, "rank_multiple", py::int_(2));
    py::object decomposer = recipe_decomposer(self);
    // None is the signal for the slicing recipe, not an error: a missing or wrong decomposer has
    // already raised inside `recipe_decomposer`.
    if (decomposer.is_none())
        return module_attr("TensorSlicingBased")(
            py::arg("model") = model, py::arg("kelvar") = module_attr("Kelvar")(self.attr("framework")),
            py::arg("scaling") = scaling, py::arg("rank_multiple") = rank_multiple);
    // A decomposition-based chef estimates every layer's ranks as it is made.
    return module_attr("DecompositionBased")(decomposer, model, py::arg("scaling") = scaling,
                                             py::arg("rank_multiple") = rank_multiple);
}

void make_CookingPlan(py::module_& m) {
    vkit::ClassBuilder b(m, "CookingPlan", py::make_tuple(plan_base()));
    // The lambdas below capture this reference so that `super` starts from CookingPlan even when
    // `self` is a Braisel. Starting from the type of `self` would find the same method again and
    // recurse without end.
    vkit::ClassRef ref = b.ref();
    b.doc("Cooks a clone of the model at the configured \"temperature\" with the chef of the configured "
          "\"recipe\" (\"slicing\" or \"decomposition\") and fine-tunes it once.  Takes the arguments of Plan.")
        .def_init([ref](py::object self, py::args args,
                        py::kwargs kwargs) { init_cooking_plan(ref, self, args, kwargs); })
        .def_property_readonly(
            "name", [](py::object) { return py::str("bsc"); }, "\"bsc\".")
        .def(
            "make_specific_config", [](py::object, py::object) { return cooking_defaults(); }, py::arg("config"),
            "The cooking defaults: recipe, scaling, rank multiple and compression-rate threshold.")
        .def(
            "prepare_config", [ref](py::object self, py::object config) {
                // The section is removed after the base class has prepared the configuration, so
                // it is gone from the result whichever side brought it in.
                return vkit::without_key(vkit::super(*ref, self).attr("prepare_config")(config), "honel");
            },
            py::arg("config"), "The merged configuration, without a fine-tuning-policy section (\"honel\").")
        .def(
            "estimate_execution",
            [](py::object self) {
                py::object helper = self.attr("prepare_plan")();
                // Times a clone over 5 batches, so the trial training leaves the plan's own model
                // alone. With 10 epochs and an epoch estimate of 30 the result is (1, 300).
                // Braisel's `_prepare_plan` returns a pair instead of a bare helper, and it has
                // its own estimate.
                py::object epoch = helper.attr("make_and_time_loop_iteration")(self.attr("model").attr("clone")(),
                                                                                py::arg("nb_batch") = 5);
                py::object epochs = vkit::full_trainer_setting(self.attr("config"), "epochs");
                return py::make_tuple(1, epochs * epoch);
            },
            "(1, epochs x estimated epoch time): one cooking, one fine-tuning.")
        .def("_make_chef", &make_chef, "A new chef of the configured recipe for the plan's current model.")
        .def(
            "_check_settings",
            [](py::object self) {
                vkit::int_setting(get(self.attr("config"), "rank_multiple", py::int_(2)), "rank_multiple", 1);
                // The scaling alone first, on a chef of no model, so that the message names it.
                py::object scaling = get(self.attr("config"), "scaling", py::str("same"));
                // This runs for the decomposition recipe as well. Trying the scaling on a slicing
                // chef avoids making a decomposition chef, which would estimate the ranks of the
                // layers just to check a setting.
                vkit::from_setting("scaling", scaling,
                                   "a temperature scale: 'same', 'linear', 'exp', 'sigmoid', 'evbmf' or a "
                                   "TemperatureScale",
                                   [&] {
                                       return module_attr("TensorSlicingBased")(
                                           py::arg("model") = py::none(),
                                           py::arg("kelvar") = module_attr("Kelvar")(self.attr("framework")),
                                           py::arg("scaling") = scaling);
                                   });
                // Called for its errors; the result is dropped. A decomposer given as settings is
                // therefore built here once and again when `_make_chef` runs.
                recipe_decomposer(self);
                vkit::training_helper(self);
            },
            "Builds the recipe's decomposer and the loop helper the settings describe, touching no model; raises a "
            "TypeError or ValueError naming a setting they refuse.")
        .def(
            "_prepare_plan", [](py::object self) { return vkit::training_helper(self); },
            "The training-loop helper of the \"full_trainer\" section.")
        .def(
            "_run",
            [](py::object self, py::object prepare_rval) {
                // The chef is obtained through the attribute, so an override of `_make_chef` in a
                // subclass is honoured. `prepare_rval` is the loop helper that `_prepare_plan`
                // returned.
                py::object roasted = self.attr("_make_chef")().attr("cook")(self.attr("temperature"));
                return prepare_rval.attr("make_and_loop")(roasted);
            },
            py::arg("prepare_rval"), "The model cooked at the plan's temperature, fine-tuned.");
    b.finish();
}

// ---------------------------------------------------------------------------
// Braisel

void check_temperatures(py::handle config) {
    // The original objects are kept beside their converted values so that a refusal can show what
    // the caller wrote.
    py::object low_value = vkit::setting(config, "min_temperature");
    py::object high_value = vkit::setting(config, "max_temperature");
    double low = vkit::real_setting(low_value, "min_temperature");
    double high = vkit::real_setting(high_value, "max_temperature");
    // Both bounds are tested as a negated comparison, so a NaN fails them; `low <= 0.0` would be
    // false for NaN and let it through. Equal bounds are accepted: 0.5 and 0.5 give a grid that
    // holds just 0.5.
    if (!(low > 0.0))
        vkit::bad_setting("min_temperature", "above 0", low_value);
    if (!(high >= low))
        vkit::bad_setting("max_temperature", "at least 'min_temperature' (" + vkit::repr(low_value) + ")", high_value);
    // Under the scale "same" every layer keeps the share t of its rank: above 1
    // each rank is clipped to its whole axis, and the probes there cook models
    // no smaller than the one they start from.  The other scales lower t over
    // the depth, where a higher one still cuts the last layers.
    py::object scaling = config.attr("get")("scaling", "same");
    // A maximum of 1.2 is refused with "same" but passes with "linear". A scale given as an object
    // is not text, so this limit does not apply to it.
    if (!(high <= 1.0) && is_text(scaling, "same"))
        vkit::bad_setting("max_temperature",
                          "at most 1 with the scaling 'same', under which it is the share of each layer's rank a "
                          "cook keeps",
                          high_value);
}

void init_braisel(const vkit::ClassRef& ref, py::object self, py::object framework, py::object ds, py::object model,
                  py::object config, py::object reference_model, py::kwargs kwargs) {
    // The single temperature of the cooking plan plays no part in the search;
    // it only has to exist.  One the caller set, None included, is theirs.
    py::str key("temperature");
    // This must precede the base constructor, which refuses a configuration whose temperature is
    // None. The -1 serves to pass that test; `braisel_run` cooks at the grid's temperatures
    // instead.
    if (!vkit::contains(config, key))
        config[key] = -1;
    vkit::super(*ref, self).attr("__init__")(framework, ds, model, config, reference_model, **kwargs);
    py::object merged = self.attr("config");
    py::object n = get(merged, "temperature_resolution");
    // Tested for None before the integer check, so that a missing resolution gets its own message.
    if (n.is_none())
        vkit::raise_type_error(vkit::plan_errors::NO_TEMPERATURE_RESOLUTION);
    vkit::int_setting(n, "temperature_resolution", 1);
    py::object target = get(merged, "target");
    if (target.is_none())
        vkit::raise_type_error(vkit::plan_errors::NO_TARGET);
    // The grid is later built from `N`, `min_temp` and `max_temp` on the plan, so changing the
    // configuration after construction does not move it.
    self.attr("N") = n;
    self.attr("target") = target;
    self.attr("eval_func") = vkit::full_trainer_setting(merged, "eval_func");
    self.attr("eval_key") = vkit::full_trainer_setting(merged, "eval_key");
    self.attr("eval_split") = vkit::full_trainer_setting(merged, "eval_split");
    self.attr("device") = vkit::setting(merged, "device");
    self.attr("max_temp") = vkit::setting(merged, "max_temperature");
    self.attr("min_temp") = vkit::setting(merged, "min_temperature");
    // Checks the merged configuration, not the caller's, so a bound given alone is compared with
    // the default of the other: a minimum of 0.97 without a maximum is refused against 0.95.
    check_temperatures(merged);
    // Comes after the attributes are set, since it is handed the plan itself. The size check named
    // here is the one `braisel_run` passes to the search; keep the two the same.
    vkit::check_search_settings(self, vkit::SizeCheck::PositiveThresholdOnly);
}

py::object braisel_defaults(py::object, py::object config) {
    vkit::require_key(config, "target");
    py::dict d = cooking_defaults();
    // With these defaults the grid step is (0.95 - 0.05) / 30 = 0.03, giving 0.05, 0.08, 0.11 and
    // so on. A binary search over 31 points needs at most 5 probes.
    d["temperature_resolution"] = 31;
    d["min_temperature"] = 0.05;
    d["max_temperature"] = 0.95;
    return d;
}

py::object braisel_run(py::object self, py::object prepare_rval) {
    vkit::check(!self.attr("model").attr("profiler").is_none(), "Cannot run BSC if model is not profiler enabled");
    // One chef serves the whole search, so a decomposition chef estimates its ranks once and not
    // at each probe. Each candidate is cooked by this chef from the model it was given, not from
    // the candidate before.
    py::object chef = self.attr("_make_chef")();
    auto prepared = vkit::grid_and_helper(prepare_rval);
    VKIT_DEBUG(VKIT_LOGGER, "Starting BSC with %d steps",
               vkit::max_probes(static_cast<long long>(py::len(prepared.first))));
    // The callback only turns a temperature into a candidate; the fine-tuning, the comparison with
    // the target and the choice of the next temperature are left to `bisect_search`, which
    // receives the grid and the loop helper.
    return vkit::bisect_search(self, prepared.first, prepared.second, "Step %d, Cooking model at %f temperature",
                               vkit::SizeCheck::PositiveThresholdOnly, [&](py::object t) {
                                   py::object roasted = chef.attr("cook")(t);
                                   roasted.attr("name") = "Cooked Model";
                                   return roasted;
                               });
}

void make_Braisel(py::module_& m) {
    // The base is read from the module, so `make_CookingPlan` must have run before this.
    vkit::ClassBuilder b(m, "Braisel", py::make_tuple(m.attr("CookingPlan")));
    vkit::ClassRef ref = b.ref();
    b.doc("Binary search of the cooking temperature over numpy.linspace(min_temperature, max_temperature, "
          "temperature_resolution): a candidate that meets the target moves the search to lower temperatures, "
          "one that misses it to higher ones.  Returns the accepted candidate of the lowest temperature probed, or "
          "the plan's own model.")
        .def_init(
            [ref](py::object self, py::object framework, py::object ds, py::object model, py::object config,
                  py::object reference_model, py::kwargs kwargs) {
                init_braisel(ref, self, framework, ds, model, config, reference_model, kwargs);
            },
            py::arg("framework"), py::arg("ds"), py::arg("model"), py::arg("config"), py::arg("reference_model"))
        .def("make_specific_config", &braisel_defaults, py::arg("config"),
             "The cooking defaults and the temperature grid's; the caller's configuration must hold \"target\".")
        .def(
            "estimate_execution",
            [](py::object self) {
                return vkit::search_estimate(self, "BSC estimation: %d steps, %d epochs per step, %f estimated epoch "
                                                   "time, %f inference time, %d eval freq");
            },
            "(most probes, estimated seconds of every fine-tuning they can run, evaluations included).")
        .def(
            "_prepare_plan",
            [](py::object self) {
                // `linspace` includes both ends and rises from the first: 0.2 to 0.8 with `N` = 4
                // gives 0.2, 0.4, 0.6, 0.8, and `N` = 1 gives the minimum alone. The ascending
                // order lets the search treat an earlier position as a lower temperature.
                py::object temperatures = vkit::module_attr(VKIT_MODULE_NAME, "np").attr("linspace")(
                    self.attr("min_temp"), self.attr("max_temp"), self.attr("N"));
                return py::make_tuple(temperatures, vkit::training_helper(self));
            },
            "(temperatures, training-loop helper).")
        .def("_run", &braisel_run, py::arg("prepare_rval"), "The temperature search; returns the best model.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(braisel, m) {
    m.doc() = "The cooking plans: one cooking and its fine-tuning, and the binary search of the temperature.";
    // `_prepare_plan` reaches numpy through this attribute, so it has to keep the name `np`.
    m.attr("np") = vkit::import("numpy");
    py::object tools = vkit::import("vantrel.core.tools");
    m.attr("floor") = tools.attr("floor");
    m.attr("SimpleLoop") = vkit::module_attr("vantrel.core.loop.helper", "SimpleLoop");
    m.attr("Kelvar") = vkit::module_attr("vantrel.core.kelvar", "Kelvar");
    m.attr("Decomposer") = vkit::module_attr("vantrel.core.transmutation.fission", "Decomposer");
    py::object cooking = vkit::import("vantrel.core.transmutation.cooking");
    // `make_chef` looks up both chef classes by these names, and `_check_settings` the slicing
    // one; renaming an attribute here breaks those lookups when a plan is used, not when the
    // module loads.
    m.attr("TensorSlicingBased") = cooking.attr("TensorSlicingBased");
    m.attr("DecompositionBased") = cooking.attr("DecompositionBased");
    m.attr("Plan") = vkit::module_attr("vantrel.plans.plan", "Plan");
    vkit::install_logger(m);
    // The order matters: Braisel takes its base class from the attribute this call leaves on the
    // module.
    make_CookingPlan(m);
    make_Braisel(m);
}
