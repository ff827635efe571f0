// What the search plans share: the index arithmetic of a binary search over a
// grid of probe values, the checks of their settings, and their time estimate.
//
// A search plan probes a grid of N values (temperatures, pruning ratios).  An
// accepted probe sends the search to the smaller indices, a rejected one to the
// larger; every index 0 ... N-1 can be reached, and no search makes more than
// N.bit_length() probes.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "vkit/convert.hpp"
#include "vkit/errors.hpp"
#include "vkit/names.hpp"
#include "vkit/vkit.hpp"

namespace vkit {
namespace py = pybind11;

// Bounds of the part of the grid still open: [lo, hi], both included.
struct GridBisect {
    long long lo = 0;
    long long hi = -1;

    explicit GridBisect(long long n) : lo(0), hi(n - 1) {}

    bool open() const { return lo <= hi; }
    // (lo + hi) // 2, without overflow; both bounds are never negative while open.
    long long probe() const { return lo + (hi - lo) / 2; }
    // An accepted probe (or one skipped as too little gain) moves to smaller indices.
    void left_of(long long n) { hi = n - 1; }
    void right_of(long long n) { lo = n + 1; }
};

// The most probes a search over n values makes: n.bit_length().
inline long long max_probes(long long n) {
    long long bits = 0;
    for (unsigned long long v = n > 0 ? static_cast<unsigned long long>(n) : 0; v; v >>= 1)
        ++bits;
    return bits;
}

// Evaluations of a fine-tuning of `epochs` epochs that evaluates every
// `eval_freq` epochs and skips its first `eval_skip` evaluations.
inline double fine_tuning_evaluations(double epochs, double eval_freq, double eval_skip) {
    if (!(epochs > 0.0) || !(eval_freq > 0.0))
        return 0.0;
    return std::max(0.0, std::floor(epochs / eval_freq + 1e-9) - std::max(0.0, eval_skip));
}

// What one step of a search runs, as the estimate counts it: the
// fine-tunings a policy makes between layer operations (trained without
// evaluation), the candidate's own fine-tuning with its evaluations, and the
// candidate's comparison with the reference, one more evaluation and a
// timing of its execution time.
struct StepCost {
    double epochs = 0.0;           // epochs of the candidate's fine-tuning
    double epoch_time = 0.0;       // seconds of one training epoch
    double evaluations = 0.0;      // evaluations of the candidate's fine-tuning
    double inference_time = 0.0;   // seconds of one evaluation
    double timing = 0.0;           // seconds of the comparison's execution-time measurement
    double layer_trainings = 0.0;  // fine-tunings between layer operations
    double layer_epochs = 0.0;     // epochs of each of them
};

// Seconds of one step.
inline double step_time(const StepCost& c) {
    return (c.epochs + c.layer_trainings * c.layer_epochs) * c.epoch_time +
           (c.evaluations + 1.0) * c.inference_time + c.timing;
}

// Seconds of a search of `steps` steps that each cost `cost`.
inline double search_time(long long steps, const StepCost& cost) {
    return static_cast<double>(steps) * step_time(cost);
}

// --- configurations -------------------------------------------------------------

// Whether `value` is a mapping in the host's sense (dict, OrderedDict, any
// collections.abc.Mapping), as a configuration and its sections must be.
inline bool is_mapping(py::handle value) {
    return py::isinstance(value, module_attr("collections.abc", "Mapping"));
}

// A plan's contract check on the caller's configuration: an AssertionError
// without a message when `key` is missing.
inline void require_key(py::handle config, const char* key) {
    if (!contains(config, py::str(key)))
        raise_with(PyExc_AssertionError, py::none());
}

// `merged` without `key`, for plans that must never see a section (such as the
// fine-tuning policy's "honel"); the caller's own mapping keeps it.
inline py::object without_key(py::object merged, const char* key) {
    py::str k(key);
    if (merged.attr("__contains__")(k).cast<bool>())
        merged.attr("__delitem__")(k);
    return merged;
}

// --- settings of a merged configuration -------------------------------------

[[noreturn]] inline void bad_setting(const char* key, const std::string& expected, py::handle value) {
    raise_value_error(std::string("'") + key + "' must be " + expected + ", got " + vkit::repr(value));
}

// `config[key]`; a KeyError naming the key when it is missing.
inline py::object setting(py::handle config, const char* key) {
    py::str k(key);
    if (!contains(config, k))
        raise_key_error(k);
    return config.attr("__getitem__")(k);
}

// An integer setting (never a bool) of at least `least`.
inline long long int_setting(py::handle value, const char* key, long long least) {
    std::string expected = "an integer of at least " + std::to_string(least);
    if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr()))
        bad_setting(key, expected, value);
    long long v = 0;
    try {
        v = arg<long long>(value, {nullptr, key});
    } catch (const py::error_already_set& e) {
        // Too large to be a count; any other error is the value's own.
        if (!e.matches(PyExc_OverflowError))
            throw;
        bad_setting(key, expected, value);
    }
    if (v < least)
        bad_setting(key, expected, value);
    return v;
}

// A finite real number setting (never a bool).
inline double real_setting(py::handle value, const char* key) {
    if (py::isinstance<py::bool_>(value) || !is_real_number(value))
        bad_setting(key, "a finite number", value);
    double d = arg<double>(value, {nullptr, key});
    if (!std::isfinite(d))
        bad_setting(key, "a finite number", value);
    return d;
}

// `**section` in a call of `callee`, as the host unpacks it: anything with
// `keys()` gives its keys and items; anything else is the host's TypeError.
inline py::dict keyword_arguments(py::handle callee, py::handle section) {
    py::object keys = optional_attr(section, py::str("keys"));
    if (!keys) {
        std::string name = vkit::str(attr_or(callee, py::str("__qualname__"), py::str(type_name(callee))));
        py::object module = attr_or(callee, py::str("__module__"), py::none());
        if (py::isinstance<py::str>(module) && vkit::str(module) != "builtins")
            name = vkit::str(module) + "." + name;
        raise_type_error(name + "() argument after ** must be a mapping, not " + type_name(section));
    }
    py::dict kwargs;
    for (py::handle key : keys())
        kwargs[key] = section[key];
    return kwargs;
}

// `config["full_trainer"][key]`, an evaluation setting of the loop section.
inline py::object full_trainer_setting(py::handle config, const char* key) {
    return setting(config, "full_trainer")[py::str(key)];
}

// The layer getter a plan's "layer_getter_pattern" names, built on the
// forward pass of the training split.  A pattern the factory would not read
// whole is refused by name: the factory fails on one that is no text and
// skips a token it does not know ("IL", "gil"), which would search other
// layers than the user asked for.
inline py::object layer_getter_of(py::handle getter_cls, py::handle config, py::handle forward_pass) {
    py::object pattern = setting(config, "layer_getter_pattern");
    py::object reader = module_attr("vantrel.core.gleanor", "LayersGetter");
    std::string mistake = vkit::str(reader.attr("_pattern_mistake")(pattern));
    if (!mistake.empty())
        bad_setting("layer_getter_pattern", mistake, pattern);
    return getter_cls.attr("factory")(pattern, forward_pass);
}

// Runs `build`, which makes what the setting `key` describes (a rank
// estimator, a chef, a loop helper).  Its type or value error becomes a
// ValueError that names the setting, the value given and what the setting
// accepts, chained to the original one: the objects below often raise bare.
template <typename Build>
py::object from_setting(const std::string& key, py::handle value, const std::string& accepted, Build build) {
    try {
        return build();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) &&
            !e.matches(PyExc_AssertionError))
            throw;
        std::string cause = vkit::str(e.value());
        std::string text = "'" + key + "' must be " + accepted + ", got " + vkit::repr(value) +
                           (cause.empty() ? std::string() : " (" + cause + ")");
        py::raise_from(e, PyExc_ValueError, text.c_str());
        throw py::error_already_set();
    }
}

// When a search measures a candidate's size against the best so far.  The
// cooking search leaves sizes alone at a threshold of 0 or less; the pruning
// and decomposition searches measure at any threshold, so that 0 still skips
// a candidate larger than the best and a negative threshold lets one through
// that is larger by up to that share.
enum class SizeCheck { PositiveThresholdOnly, AnyThreshold };

// The settings every search checks when it is built: a finite target and size
// threshold, and evaluations every `eval_freq` >= 1 epochs.
inline void check_search_settings(py::handle plan, SizeCheck size_check) {
    py::object threshold = plan.attr("compression_rate_threshold");
    // No candidate gains its whole size: a threshold of 1 or more would drop every one.
    if (!(real_setting(threshold, "compression_rate_threshold") < 1.0))
        bad_setting("compression_rate_threshold",
                    size_check == SizeCheck::PositiveThresholdOnly
                        ? "below 1 (no candidate gains its whole size; 0 or less turns the size check off)"
                        : "below 1 (no candidate gains its whole size; 0 still skips a candidate larger than the "
                          "best so far, and a negative value lets one through that is larger by up to that share)",
                    threshold);
    real_setting(plan.attr("target"), "target");
    int_setting(setting(plan.attr("config"), "full_trainer").attr("get")("eval_freq", 1), "eval_freq", 1);
}

// --- the search ---------------------------------------------------------------

inline double model_size(py::handle model, py::handle device) {
    py::object size = model.attr("profiler").attr("compute_status")("model_size", py::arg("batch_size") = 1,
                                                                      py::arg("device") = device);
    return arg<double>(size, {nullptr, "model_size"});
}

// How much smaller `candidate` is than `best`, as a share of the best's size:
// (best - candidate) / best.  A size that is no finite positive number would
// let any candidate through the size check, or none, so it is refused.
inline double size_gain(py::handle candidate, py::handle best, py::handle device) {
    auto size_of = [&](py::handle model, const char* whose) {
        double size = model_size(model, device);
        if (!(std::isfinite(size) && size > 0))
            raise_value_error(std::string("The ") + whose + "'s 'model_size' must be a finite positive number, got " +
                              vkit::repr(py::float_(size)));
        return size;
    };
    double new_size = size_of(candidate, "candidate");
    double best_size = size_of(best, "best model");
    return (best_size - new_size) / best_size;
}

#ifdef VKIT_MODULE_NAME
// The training-loop helper of a plan: the calling module's `SimpleLoop` built
// from the data splits, the framework adapter and the keys of the merged
// "full_trainer" section.
inline py::object training_helper(py::handle plan) {
    py::object helper_cls = module_attr(VKIT_MODULE_NAME, "SimpleLoop");
    return helper_cls(plan.attr("ds"), plan.attr("framework"),
                      **keyword_arguments(helper_cls, setting(plan.attr("config"), "full_trainer")));
}

// Whether `candidate` runs: one forward pass of its native model on the first
// batch of the plan's "train" split.  A rewrite can leave a model whose own
// code no longer fits its layers (a reshape to the old width); such a
// candidate is a failed candidate, told at user level, not a failed job.  An
// interrupt or an exit request passes through.
inline bool candidate_runs(py::handle plan, py::handle candidate, py::handle device) {
    try {
        py::object train = plan.attr("ds").attr("__getitem__")("train");
        train.attr("sample_forward")(candidate.attr("native_model"), device);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        VKIT_USERINFO(VKIT_LOGGER, "The candidate cannot run (%s: %s): rejected",
                      e.type().attr("__name__"), e.value());
        return false;
    }
}

// The binary search of a search plan over `grid`, logged through the calling
// module's logger.  `make(value)` builds the untrained candidate of one grid
// value from a fresh clone of the plan's model; `probe_format` logs the probe
// with its step and value ("Step %d, ... %f ...").
//
// Reads from the plan: `model` (the start, and the result when nothing
// passes), `reference_model`, `target`, `compression_rate_threshold`,
// `second_best_tracker` and the configuration's "device".  While the search
// moves towards smaller indices, a candidate that gains less than the
// threshold in size over the current best is dropped before its fine-tuning;
// `size_check` says whether a threshold of 0 or less turns that check off.  A candidate that cannot run
// is rejected before its fine-tuning (see `candidate_runs`); a fine-tuned
// candidate passes when its metric is finite and at least the target.
template <typename Make>
py::object bisect_search(py::handle plan, py::handle grid, py::handle full_trainer, const char* probe_format,
                         SizeCheck size_check, Make make) {
    py::object device = setting(plan.attr("config"), "device");
    double threshold = real_setting(plan.attr("compression_rate_threshold"), "compression_rate_threshold");
    double target = real_setting(plan.attr("target"), "target");
    py::object reference = plan.attr("reference_model");
    py::object best = plan.attr("model");
    GridBisect bounds(static_cast<long long>(py::len(grid)));
    long long step = 1;
    bool moving_left = true;
    while (bounds.open()) {
        long long n = bounds.probe();
        py::object value = grid.attr("__getitem__")(n);
        VKIT_DEBUG(VKIT_LOGGER, probe_format, step, value);
        py::object candidate = make(value);
        VKIT_USERINFO(VKIT_LOGGER, "Step %d", step);
        if (moving_left && (size_check == SizeCheck::AnyThreshold || threshold > 0.0)) {
            if (size_gain(candidate, best, device) < threshold) {
                VKIT_DEBUG(VKIT_LOGGER, "Compression threshold not met, moving more to left");
                bounds.left_of(n);
                continue;
            }
        }
        if (!candidate_runs(plan, candidate, device)) {
            moving_left = false;
            bounds.right_of(n);
            ++step;
            continue;
        }
        candidate = full_trainer.attr("make_and_loop")(candidate, py::arg("verbosity") = "userinfo");
        // Measured afresh: the candidate's profiler came with its parent's status.
        py::object profiler = candidate.attr("profiler");
        profiler.attr("compare")(reference.attr("profiler"), py::arg("device") = device,
                                 py::arg("print_mode") = "debug", py::arg("recompute") = true);
        double metric = arg<double>(profiler.attr("status_get")("eval_metric"), {nullptr, "eval_metric"});
        moving_left = std::isfinite(metric) && metric >= target;
        // The tracker takes the status the comparison has just measured.
        py::object tracker = plan.attr("second_best_tracker");
        if (moving_left) {
            best = candidate;
            bounds.left_of(n);
            tracker.attr("set_solution")(candidate, py::arg("recompute") = false);
        } else {
            if (!std::isfinite(metric))
                VKIT_DEBUG(VKIT_LOGGER, "The candidate's metric is not finite (%f): rejected", metric);
            bounds.right_of(n);
            tracker.attr("update_2nd_best")(candidate, py::arg("recompute") = false);
        }
        ++step;
    }
    return best;
}

// The prepared value of a search plan: the pair (grid, training-loop helper).
inline std::pair<py::object, py::object> grid_and_helper(py::handle prepared) {
    py::tuple pair = py::module_::import("builtins").attr("tuple")(prepared);
    if (pair.size() != 2)
        raise_value_error("A search plan's prepared value must be the pair (grid, training-loop helper), got " +
                          std::to_string(pair.size()) + " values");
    return {pair[0], pair[1]};
}

// The seconds `call` takes, on a steady clock.
template <typename Call>
double seconds_of(Call call) {
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Evaluations of one fine-tuning of the "full_trainer" `section`, its
// "eval_skip" divided by `eval_skip_divisor` (a search that halves it for
// its loops).  The training-loop helper evaluates after every epoch unless
// told otherwise.
inline double section_evaluations(py::handle section, long long eval_skip_divisor = 1) {
    double epochs = arg<double>(setting(section, "epochs"), {nullptr, "full_trainer -> epochs"});
    py::object eval_freq = section.attr("get")("eval_freq", 1);
    double freq = arg<double>(eval_freq, {nullptr, "full_trainer -> eval_freq"});
    if (!(freq > 0))
        raise_value_error("'full_trainer' -> 'eval_freq' must be positive, got " + vkit::repr(eval_freq));
    double skip = arg<double>(section.attr("get")("eval_skip", 0), {nullptr, "full_trainer -> eval_skip"});
    return fine_tuning_evaluations(epochs, freq, std::floor(skip / static_cast<double>(eval_skip_divisor)));
}

// The batch size the candidates' comparisons time at (the profiler's
// default), and so the estimate's timing of the reference.
constexpr int COMPARISON_BATCH_SIZE = 1;

// Seconds that a measurement of the reference's execution time at `device`
// takes, as a comparison's timing of a candidate does.  Measured once per
// job: every plan of the job asks for its estimate, and each measurement
// runs the model many times over.  A later estimate takes the
// seconds kept in the plan module while the reference's profiler still holds
// the very value that measurement gave (`status_get`), so no measurement at
// another device or batch size has replaced it since.  The profiler is kept
// by a weak reference: a finished job's reference is not held alive.
inline double reference_timing(py::handle profiler, py::handle device) {
    py::module_ plans = py::module_::import("vantrel.plans.plan");
    py::str key("execution_time");
    auto kept_value = [&]() -> py::object {
        try {
            return profiler.attr("status_get")(key);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError))
                throw;
            return py::object();
        }
    };
    py::object memo = plans.attr("_TIMED_REFERENCE");
    if (!memo.is_none()) {
        py::tuple kept = memo;  // (weak reference to the profiler, device, value, seconds)
        if (kept[0]().is(profiler) && py::object(kept[1]).equal(py::reinterpret_borrow<py::object>(device))) {
            py::object value = kept_value();
            if (value && value.is(kept[2]))
                return kept[3].cast<double>();
        }
    }
    double seconds = seconds_of([&] {
        profiler.attr("compute_status")(key, py::arg("batch_size") = COMPARISON_BATCH_SIZE,
                                        py::arg("device") = device);
    });
    py::object value = kept_value();
    py::object weak;
    try {
        weak = module_attr("weakref", "ref")(profiler);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError))
            throw;  // a profiler without weak references is measured for each plan
    }
    plans.attr("_TIMED_REFERENCE") =
        value && weak ? py::object(py::make_tuple(weak, device, value, seconds)) : py::object(py::none());
    return seconds;
}

// What a step of `plan`'s search costs but for the fine-tunings between
// layer operations, which only the decomposition plan runs.  Times 5
// training batches on a clone of the plan's model; reads the reference's
// inference time (the evaluation its status pass timed) and times its
// execution time at the batch size the candidates' comparisons use, once
// per job: that measurement is one the first comparison makes anyway, and
// it keeps it.
inline StepCost step_cost(py::handle plan, py::handle full_trainer_helper) {
    StepCost cost;
    py::object section = setting(plan.attr("config"), "full_trainer");
    cost.epochs = arg<double>(setting(section, "epochs"), {nullptr, "full_trainer -> epochs"});
    cost.evaluations = section_evaluations(section);
    py::object epoch = full_trainer_helper.attr("make_and_time_loop_iteration")(plan.attr("model").attr("clone")(),
                                                                                py::arg("nb_batch") = 5);
    cost.epoch_time = arg<double>(epoch, {"make_and_time_loop_iteration", "result"});
    py::object profiler = plan.attr("reference_model").attr("profiler");
    cost.inference_time = arg<double>(profiler.attr("compute_status")("inference_time"), {nullptr, "inference_time"});
    if (truthy(profiler.attr("status_contains")("execution_time")))
        cost.timing = reference_timing(profiler, setting(plan.attr("config"), "device"));
    return cost;
}

// The estimate's line of what one step runs, after the plan's own line.
inline void log_step_cost(long long steps, const StepCost& cost, double seconds) {
    VKIT_DEBUG(VKIT_LOGGER,
               "Estimated step: %g layer-wise fine-tunings of %g epochs at most, %g epochs of %f s, %g evaluations "
               "of %f s, a %f s timing; %d steps, %f s",
               cost.layer_trainings, cost.layer_epochs, cost.epochs, cost.epoch_time, cost.evaluations + 1.0,
               cost.inference_time, cost.timing, steps, seconds);
}

// (most probes, estimated seconds) of a search plan: every probe the search
// can make, each with all that a step runs.  `log_format` takes the steps,
// the epochs per step, the epoch time, the inference time and the evaluation
// frequency.
inline py::tuple search_estimate(py::handle plan, const char* log_format) {
    auto prepared = grid_and_helper(plan.attr("prepare_plan")());
    long long steps = max_probes(static_cast<long long>(py::len(prepared.first)));
    StepCost cost = step_cost(plan, prepared.second);
    double seconds = search_time(steps, cost);
    py::object section = setting(plan.attr("config"), "full_trainer");
    VKIT_DEBUG(VKIT_LOGGER, log_format, steps, setting(section, "epochs"), cost.epoch_time, cost.inference_time,
               section.attr("get")("eval_freq", 1));
    log_step_cost(steps, cost, seconds);
    return py::make_tuple(steps, seconds);
}
#endif

}  // namespace vkit
