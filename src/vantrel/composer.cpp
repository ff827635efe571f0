// The composer: measures the reference model, derives the target every plan
// searches against, runs the plans that the optimisation style calls for and
// judges what they hand back.
//
// The plan classes, the cooking error, `update_dict` and the report formatter
// are names of this module, imported when it loads and read at each use, so a
// replacement here or on the plan's own module (a test double, a patched plan)
// takes effect for the next composition.
//
// Judgement.  A best model improves on the reference only when its metric
// meets the target, an operation changed it, and it is better on the style's
// own measure: strictly smaller in compression style; in acceleration style
// faster by more than the noise of a timing that runs its passes in turn
// with the reference's (at least 5 %): identical clones differ by a few per
// cent from one measurement to the next.  A faster model that lost more than
// the admitted drop is no improvement.  A best model that is no improvement
// is never handed over as the optimised model: the reference goes back in
// its place.  Beside an improvement, the second best is measured and handed
// over only when its metric is a finite number at or above the reference
// metric minus twice the admitted drop.  Without an improvement it goes back
// as the plans gave it: neither measured nor renamed.
#include <vkit/convert.hpp>
#include <vkit/imports.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* OPTIMIZED_NAME = "Optimized Model";
constexpr const char* SECOND_NAME = "Second Model";
constexpr const char* EVAL_METRIC = "eval_metric";
constexpr const char* MODEL_SIZE = "model_size";
constexpr const char* EXECUTION_TIME = "execution_time";
// The least speed-up that acceleration counts, whatever the measured noise.
constexpr double MIN_SPEEDUP = 0.05;

py::object logger() { return VKIT_LOGGER; }
py::object tools(const char* name) { return VKIT_IMPORTED(name); }
py::object user_error() { return VKIT_IMPORTED("VUserError"); }

[[noreturn]] void raise_user_error(const std::string& message) { vkit::raise(user_error(), message); }

bool dev_mode() { return vkit::truthy(tools("is_dev_mode")()); }

std::string fixed6(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

// A new mapping with the same keys and values: what each plan gets, so that
// the section it takes out of its mapping stays in the composer's.
py::object shallow_copy(py::handle config) { return vkit::module_attr("builtins", "dict")(config); }

// The value under `key` of a status mapping as a number, for the judgement.
double status_number(py::handle status, const char* key, const char* whose) {
    py::object value = status[py::str(key)];
    if (!vkit::is_real_number(value))
        vkit::raise_type_error(std::string("The profiler's '") + key + "' of the " + whose +
                               " must be a real number, got " + vkit::repr(value));
    return py::cast<double>(py::float_(value));
}

// A setting the target is computed from: a finite real number (not a truth
// value, which would pass for 0 or 1).
double target_setting(py::handle config, const char* key) {
    py::object value = config[py::str(key)];
    if (!vkit::is_real_number(value) || py::isinstance<py::bool_>(value))
        raise_user_error(std::string("'") + key + "' must be a number, got " + vkit::repr(value));
    double number = py::cast<double>(py::float_(value));
    if (!std::isfinite(number))
        raise_user_error(std::string("'") + key + "' must be a finite number, got " + vkit::repr(value));
    return number;
}

// `first, second = value`, with the host's messages when it holds another
// number of values.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::list items = py::list(py::iter(value));
    if (items.size() < 2)
        vkit::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    if (items.size() > 2)
        vkit::raise_value_error("too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// Whether the error being propagated is of the cooking module's
// "nothing to re-slice" kind.
bool is_no_suitable_layer(const py::error_already_set& e) {
    return e.matches(VKIT_IMPORTED("NoSuitableLayerFound"));
}

void set_name(py::handle model, const char* name) {
    model.attr("name") = name;
    model.attr("profiler").attr("name") = name;
}

// --- play -----------------------------------------------------------------------

// The status keys the style judges on.  Both styles need the metric: a result
// is judged on it in either.
py::tuple required_keys(bool compression) {
    if (compression)
        return py::make_tuple(EVAL_METRIC, MODEL_SIZE);
    return py::make_tuple(EVAL_METRIC, EXECUTION_TIME);
}

void check_status_keys(py::handle profiler, bool compression) {
    py::tuple required = required_keys(compression);
    for (auto key : required) {
        if (vkit::truthy(profiler.attr("status_contains")(key)))
            continue;
        py::tuple offered = py::tuple(profiler.attr("status_keys")());
        py::set missing;
        for (auto k : required)
            if (!vkit::contains(offered, k))
                missing.add(k);
        if (py::len(missing) == 0)  // a profiler that answers both ways: name what it denied
            missing.add(key);
        raise_user_error("Vantrel requires status key(s) '" + vkit::str(missing) +
                         "' missing from Profiler's keys '" + vkit::str(offered) + "'");
    }
}

// Writes "ref_target" (reference metric minus "delta") and "target" (the
// same, widened by "delta_tol" when the key is there); returns the target.
double set_targets(py::handle config, double ref_metric) {
    double delta = target_setting(config, "delta");
    double ref_target = ref_metric - delta;
    config[py::str("target")] = py::float_(ref_target);
    config[py::str("ref_target")] = config[py::str("target")];
    if (ref_target < 0.0)
        raise_user_error("Computed target is negative and there is therefore nothing to optimize. Please provide "
                         "a lower delta.(" + vkit::str(config[py::str("eval_split")]) + " " +
                         vkit::str(config[py::str("eval_key")]) + "=" + fixed6(ref_metric) +
                         ", delta=" + fixed6(delta) + ", target=" + fixed6(ref_target) + ")");
    if (!vkit::contains(config, py::str("delta_tol")))
        return ref_target;
    double tolerance = target_setting(config, "delta_tol");
    double target = ref_metric - (delta + delta * tolerance);
    config[py::str("target")] = py::float_(target);
    py::object text = py::str("Target changed from {} to {} with delta tolerance {}")
                          .format(config[py::str("ref_target")], config[py::str("target")],
                                  config[py::str("delta_tol")]);
    VKIT_DEBUG(logger(), "%s", text);
    return target;
}

// Whether an operation took effect on `best`.  Every operation of the engine
// changes the parameter count (a pruning removes channels, a decomposition is
// made only when it holds fewer, the fusion removes the norms' scales), so an
// equal count is a model no operation changed.  Without a count on both
// sides the timing alone decides.
bool changed_by_operations(py::handle best, py::handle reference, py::handle best_status, py::handle ref_status) {
    if (best.is(reference))
        return false;
    if (!vkit::contains(best_status, py::str(MODEL_SIZE)) || !vkit::contains(ref_status, py::str(MODEL_SIZE)))
        return true;
    return status_number(best_status, MODEL_SIZE, "optimized model") !=
           status_number(ref_status, MODEL_SIZE, "reference model");
}

// --- timing in turn -------------------------------------------------------------

// Rounds of a timing in turn through the profiler contract alone: each
// round measures both models, the one that goes first swapped every round.
constexpr int TIMING_ROUNDS = 5;

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Half the interquartile range of positive numbers over their median (the
// inclusive quartiles, interpolated between the sorted values), as the
// profiler's own timing in turn gives its noise; 0 for fewer than two.
double relative_spread(std::vector<double> values) {
    size_t n = values.size();
    if (n < 2)
        return 0.0;
    std::sort(values.begin(), values.end());
    auto quartile = [&](size_t i) {
        size_t j = i * (n - 1) / 4, delta = i * (n - 1) % 4;
        return (values[j] * static_cast<double>(4 - delta) + values[j + 1] * static_cast<double>(delta)) / 4.0;
    };
    return (quartile(3) - quartile(1)) / 2.0 / quartile(2);
}

struct InTurn {
    double mine, theirs, spread;
};

double timing_number(py::handle value, const char* whose) {
    if (!vkit::is_real_number(value))
        vkit::raise_type_error(std::string("The profiler's '") + EXECUTION_TIME + "' of the " + whose +
                               " must be a real number, got " + vkit::repr(value));
    return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value)));
}

// The execution times of `best` and the reference, timed in turn so that
// load that comes and goes hits both alike: through the profiler's own
// timing in turn where it has one, else by measuring the two models one
// after the other, the one that goes first swapped every round.  The medians
// of both, and the spread of the round-by-round ratio of best to reference.
InTurn time_in_turn(py::handle best, py::handle reference, py::handle device, py::handle batch_size) {
    py::object mine = best.attr("profiler"), theirs = reference.attr("profiler");
    if (vkit::optional_attr(mine, py::str("time_beside"))) {
        py::tuple timing = mine.attr("time_beside")(theirs, EXECUTION_TIME, py::arg("device") = device,
                                                    py::arg("batch_size") = batch_size);
        return {timing_number(timing[0], "optimized model"), timing_number(timing[1], "reference model"),
                timing_number(timing[2], "timing in turn")};
    }
    std::vector<double> times[2];
    const std::pair<py::object, const char*> sides[2] = {{mine, "optimized model"}, {theirs, "reference model"}};
    for (int round = 0; round < TIMING_ROUNDS; ++round) {
        for (int k = 0; k < 2; ++k) {
            int side = round % 2 == 0 ? k : 1 - k;
            py::object value = sides[side].first.attr("compute_status")(
                EXECUTION_TIME, py::arg("batch_size") = batch_size, py::arg("device") = device);
            times[side].push_back(timing_number(value, sides[side].second));
        }
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < times[0].size(); ++i)
        if (times[1][i] > 0.0)
            ratios.push_back(times[0][i] / times[1][i]);
    return {median_of(times[0]), median_of(times[1]), relative_spread(ratios)};
}

// Acceleration's measure: `best` and the reference timed in turn; faster
// only by more than the timing's own spread, and by at least MIN_SPEEDUP.
// The line names the batch size: it is the profiler's, not the user's.
bool faster_beyond_noise(py::handle best, py::handle reference, py::handle device, py::handle batch_size) {
    InTurn timing = time_in_turn(best, reference, device, batch_size);
    double margin = std::max(timing.spread, MIN_SPEEDUP);
    bool faster = std::isfinite(timing.mine) && timing.theirs > 0.0 && timing.mine < timing.theirs * (1.0 - margin);
    char text[320];
    std::snprintf(text, sizeof text,
                  "Execution time timed in turn with the reference's at batch %s: %.4g ms against %.4g ms "
                  "(%+.1f %%), noise %.1f %%: %s (%.1f %% faster counts)",
                  vkit::str(batch_size).c_str(), timing.mine * 1e3, timing.theirs * 1e3,
                  timing.theirs > 0.0 ? 100.0 * (timing.mine / timing.theirs - 1.0) : 0.0, 100.0 * timing.spread,
                  faster ? "faster" : "no faster beyond the noise", 100.0 * margin);
    VKIT_INFO(logger(), "%s", std::string(text));
    return faster;
}

// Names `second` and prints it beside the reference from the status it has.
void hand_over_second(py::handle second, py::handle reference, py::handle device, py::handle batch_size) {
    VKIT_INFO(logger(), "Vantrel also found a second best model");
    set_name(second, SECOND_NAME);
    second.attr("profiler").attr("compare")(reference.attr("profiler"), py::arg("device") = device,
                                            py::arg("print_mode") = "info", py::arg("recompute") = false,
                                            py::arg("short_print") = !dev_mode(), py::arg("batch_size") = batch_size);
}

py::object play(py::object self) {
    py::object config = self.attr("config");
    py::object model = self.attr("model");
    py::object ds = self.attr("ds");
    py::object style = config.attr("get")("compression_style", true);
    self.attr("style") = style;
    bool compression = vkit::truthy(style);

    py::object eval_key = config[py::str("eval_key")];
    py::object unit = eval_key.equal(py::str("accuracy")) ? py::object(py::str("%")) : eval_key;
    py::object eval_profiler_func = VKIT_IMPORTED("ComputeEvalMetric")(
        py::arg("func") = config[py::str("eval_func")], py::arg("default_split") = config[py::str("eval_split")],
        py::arg("key") = eval_key, py::arg("unit_name") = unit);
    py::object profiler = model.attr("enable_profiler")(ds, eval_profiler_func);

    for (auto pf : py::iter(self.attr("profiler_functions"))) {
        VKIT_DEBUG(logger(), "%s", "Injecting user-defined profiler function '" + vkit::str(pf) + "'");
        profiler.attr("register_profiler_function")(pf, py::arg("override") = true);
    }
    check_status_keys(profiler, compression);

    py::object profiler_batch_size = py::int_(2) * ds[py::str("train")].attr("batch_size");
    py::object device = config[py::str("device")];
    model.attr("profiler").attr("compute_network_status")(
        py::arg("device") = device, py::arg("print_mode") = "info", py::arg("recompute") = true,
        py::arg("short_print") = !dev_mode(), py::arg("batch_size") = profiler_batch_size);
    py::object ref_status = model.attr("profiler").attr("status_to_dict")();
    double ref_metric = status_number(ref_status, EVAL_METRIC, "reference model");
    if (!std::isfinite(ref_metric))
        raise_user_error("The reference model's evaluation metric is " + vkit::repr(ref_status[EVAL_METRIC]) +
                         ": a target needs a finite reference metric; check the evaluation function");
    double target = set_targets(config, ref_metric);
    double delta = target_setting(config, "delta");

    bool bn_fusion = vkit::truthy(config.attr("get")("bn_fusion", false));
    self.attr("final_touch") = bn_fusion ? py::object(py::str("bn_fuse")) : py::object(py::none());

    py::dict plan_config;
    plan_config["bsd"] = py::dict();
    plan_config["bsc"] = py::dict();
    plan_config["bsp"] = py::dict();
    auto [best_model, second_best] = unpack_pair(self.attr("compose_masterpiece")(plan_config));

    // When the plans found nothing, the best model is the reference itself:
    // it keeps its name and is not compared with itself.
    py::object best_status = ref_status;
    if (!best_model.is(model)) {
        set_name(best_model, OPTIMIZED_NAME);
        best_model.attr("profiler").attr("compare")(
            model.attr("profiler"), py::arg("device") = device, py::arg("print_mode") = "info",
            py::arg("recompute") = true, py::arg("short_print") = !dev_mode(),
            py::arg("batch_size") = profiler_batch_size);
        best_status = best_model.attr("profiler").attr("status_to_dict")();
    }

    double best_metric = status_number(best_status, EVAL_METRIC, "optimized model");
    bool meets_target = std::isfinite(best_metric) && best_metric >= target;
    bool changed = changed_by_operations(best_model, model, best_status, ref_status);
    if (!changed && !best_model.is(model))
        VKIT_INFO(logger(), "No operation changed the best model found: it is no improvement on the reference");
    bool better = false;
    if (changed && meets_target)
        better = compression ? status_number(best_status, MODEL_SIZE, "optimized model") <
                                   status_number(ref_status, MODEL_SIZE, "reference model")
                             : faster_beyond_noise(best_model, model, device, profiler_batch_size);
    bool masterpiece = meets_target && changed && better;

    if (!masterpiece && !best_model.is(model)) {
        VKIT_INFO(logger(), "The reference model is handed back unchanged");
        best_model = model;
    }
    double floor = ref_metric - 2.0 * delta;
    if (masterpiece && !second_best.is_none()) {
        // Its search measured it when it compared it with the reference; only
        // the final touch, which rewrites it in place, makes it another model
        // to evaluate (on a real validation set, minutes).
        bool rewritten = !self.attr("final_touch").is_none();
        py::object status = second_best.attr("profiler").attr("compute_network_status")(
            py::arg("device") = device, py::arg("recompute") = rewritten);
        double metric = status_number(status, EVAL_METRIC, "second best model");
        if (std::isfinite(metric) && metric >= floor)
            hand_over_second(second_best, model, device, profiler_batch_size);
        else
            second_best = py::none();
    }
    return py::make_tuple(best_model, py::bool_(masterpiece), second_best);
}

// --- compose_masterpiece ----------------------------------------------------------

py::object plan_class(const char* name) { return VKIT_IMPORTED(name); }

// Fills a plan's configuration entry with a shallow copy of the composer's
// configuration and returns the entry itself, which the plan gets.
py::object fill_plan_config(py::handle plan_config, const char* entry, py::handle config) {
    py::object target = plan_config[py::str(entry)];
    tools("update_dict")(target, shallow_copy(config));
    return target;
}

// The design-space table shows "ref_target", the reference metric minus
// "delta": the drop the user admitted, without the tolerance.
void log_design_space(py::handle config, py::handle steps, py::handle avg_time) {
    py::object formatter = VKIT_IMPORTED("vlogger").attr("console_out_formatter");
    py::object table = formatter.attr("make_design_space_table")(steps, avg_time, config[py::str("ref_target")],
                                                                 config[py::str("eval_key")]);
    VKIT_INFO(logger(), "%s", table);
}

py::object second_solution_of(py::handle plan) { return plan.attr("second_best_tracker").attr("second_solution"); }

// Compression: the decomposition search, then the cooking search on its best
// model when "deepsearch" asks for it.  Returns (best, second best), or an
// empty tuple when there is nothing to decompose.
py::tuple compress(py::handle self, py::handle plan_config, py::handle task_type) {
    py::object config = self.attr("config");
    py::object framework = self.attr("framework");
    py::object ds = self.attr("ds");
    py::object model = self.attr("model");
    VKIT_INFO(logger(), "This is a compression styled composition");
    bool activate_bsc = vkit::truthy(config.attr("get")("deepsearch", false));

    py::object bsd_config = fill_plan_config(plan_config, "bsd", config);
    py::object dichot = plan_class("Dichot")(framework, ds, model.attr("clone")(), bsd_config, model, task_type);
    if (vkit::truthy(dichot.attr("is_empty_run")())) {
        // The user's own console shows this, not only the run log: the job
        // ends without a change and should say why.
        VKIT_USERINFO(logger(), "Vantrel cannot detect anything in the model to optimize");
        return py::tuple();
    }
    VKIT_INFO(logger(), "Analyzing design space...");
    auto [steps, avg_time] = unpack_pair(dichot.attr("estimate_execution")());

    py::object braisel = py::none();
    if (activate_bsc) {
        VKIT_DEBUG(logger(), "BSC is activated");
        py::object bsc_config = fill_plan_config(plan_config, "bsc", config);
        braisel = plan_class("Braisel")(framework, ds, model, bsc_config, model, py::arg("task_type") = task_type);
        auto [bsc_steps, bsc_avg_time] = unpack_pair(braisel.attr("estimate_execution")());
        steps = steps + bsc_steps;
        avg_time = avg_time + bsc_avg_time;
    }
    log_design_space(config, steps, avg_time);

    VKIT_USERINFO(logger(), "Phase 1");
    py::object best = dichot.attr("run")(py::arg("use_cache") = true);
    py::object second_best = second_solution_of(dichot);
    if (!activate_bsc)
        return py::make_tuple(best, second_best);

    best.attr("profiler").attr("compare")(model.attr("profiler"), py::arg("device") = config[py::str("device")],
                                          py::arg("print_mode") = "debug");
    braisel.attr("model") = best;
    braisel.attr("second_best_tracker") = dichot.attr("second_best_tracker");
    try {
        VKIT_USERINFO(logger(), "Phase 2");
        py::object cooked = braisel.attr("run")(py::arg("use_cache") = true);
        best = cooked;
        second_best = second_solution_of(braisel);
    } catch (py::error_already_set& e) {
        if (!is_no_suitable_layer(e))
            throw;
        VKIT_DEBUG(logger(), "BSC could not be ran, no suitable layers found");
    }
    return py::make_tuple(best, second_best);
}

// Acceleration: the global pruning search alone.
py::tuple accelerate(py::handle self, py::handle plan_config, py::handle task_type) {
    py::object config = self.attr("config");
    py::object model = self.attr("model");
    VKIT_INFO(logger(), "This is an acceleration styled composition");
    py::object bsp_config = fill_plan_config(plan_config, "bsp", config);
    py::object bspg = plan_class("BspGlobalPlan")(
        self.attr("framework"), self.attr("ds"), model.attr("clone")(), bsp_config, model, task_type);
    VKIT_INFO(logger(), "Analyzing design space...");
    auto [steps, avg_time] = unpack_pair(bspg.attr("estimate_execution")());
    log_design_space(config, steps, avg_time);
    VKIT_USERINFO(logger(), "Phase 1");
    py::object best = bspg.attr("run")(py::arg("use_cache") = true);
    return py::make_tuple(best, second_solution_of(bspg));
}

// The single-operation plan of the final touch on one model; each run gets a
// configuration of its own, so both models are fused with the same settings.
py::object final_touch(py::handle self, py::handle kind, py::handle target) {
    py::object model = self.attr("model");
    py::object solist = plan_class("Solist")(kind, self.attr("framework"), self.attr("ds"), target,
                                             shallow_copy(self.attr("config")), model);
    return solist.attr("run")();
}

py::tuple compose_masterpiece(py::object self, py::object plan_config) {
    py::object config = self.attr("config");
    py::object task_type = config[py::str("task_type")];
    py::tuple result = vkit::truthy(self.attr("style")) ? compress(self, plan_config, task_type)
                                                        : accelerate(self, plan_config, task_type);
    if (result.empty())  // nothing to optimise: the reference itself, untouched
        return py::make_tuple(self.attr("model"), py::none());
    py::object best = result[0];
    py::object second_best = result[1];
    py::object kind = self.attr("final_touch");
    if (!kind.is_none()) {
        best = final_touch(self, kind, best);
        if (!second_best.is_none())
            second_best = final_touch(self, kind, second_best);
    }
    return py::make_tuple(best, second_best);
}

void init(py::object self, py::object framework, py::object ds, py::object model, py::object config,
          py::object profiler_functions) {
    self.attr("framework") = framework;
    self.attr("ds") = ds;
    self.attr("model") = model;
    self.attr("config") = config;
    self.attr("style") = true;
    self.attr("final_touch") = py::none();
    self.attr("profiler_functions") = tools("cast_tuple")(profiler_functions);
}

void make_Composer(py::module_& m) {
    vkit::ClassBuilder b(m, "Composer");
    b.doc("Profiles the reference model, sets the target, runs the plans of the optimisation style and "
          "judges the result.\n\n"
          "``play()`` returns (the best model when it improves on the reference, else the reference itself; "
          "whether it improves; second best or None).");
    b.def_init(&init, py::arg("framework"), py::arg("ds"), py::arg("model"), py::arg("config"),
               py::arg("profiler_functions") = py::none());
    b.def("play", &play,
          "Measures the reference, writes \"ref_target\" and \"target\" into the configuration, composes and "
          "judges: returns (best model or, when it is no improvement, the reference; masterpiece; second best or "
          "None).");
    b.def("compose_masterpiece", &compose_masterpiece, py::arg("plan_config"),
          "Runs the plans of the style (and the final touch) and returns (best model, second best or None).");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(composer, m) {
    m.doc() = "The composer: target from the reference profile, plans in sequence, judgement of the result.";
    // Loaded here so that a missing or broken plan fails when the engine
    // loads, not in the middle of a job.
    vkit::bind_import(m, "ComputeEvalMetric", "halcyra.profiler");
    vkit::bind_module(m, "vlogger", "vantrel.vlogger");
    vkit::bind_import(m, "NoSuitableLayerFound", "vantrel.core.transmutation.cooking");
    for (const char* name : {"cast_tuple", "is_dev_mode", "update_dict"})
        vkit::bind_import(m, name, "vantrel.core.tools");
    vkit::bind_import(m, "VUserError", "vantrel.vexceptions");
    vkit::bind_import(m, "Braisel", "vantrel.plans.braisel");
    vkit::bind_import(m, "Dichot", "vantrel.plans.dichot");
    vkit::bind_import(m, "BspGlobalPlan", "vantrel.plans.prunel");
    vkit::bind_import(m, "Solist", "vantrel.plans.solist");
    vkit::install_logger(m);
    make_Composer(m);
}
