// The training-loop builder.  `SimpleLoop` turns one loop section of the
// configuration ("full_trainer", or "honel" -> "loop_params") into training
// loops with the engine's extensions, restores them from their checkpoints,
// runs them and times them.
//
// A section is checked as a whole when the builder is made, so that a
// misspelt key or a value of the wrong type fails before any training starts,
// with the key in the message.
//
// Checkpoints.  The loop checkpoint's own signature describes the model's
// structure, the data and the optimiser class, not the weights; a builder
// therefore adds to the manager's signature prefix a digest of the weights the
// loop starts from and of the settings that shape the loop, so a loop resumes
// only the run that started from the same point with the same settings.  A
// stored loop is restored only with caching on; a loop writes its
// checkpoints whatever the switch.
// Every loop stops on a non-finite training loss, and its checkpoint extension
// writes no such step, so the last good checkpoint survives.
#include <vkit/digest.hpp>
#include <vkit/names.hpp>
#include <vkit/shown.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Every setting of a loop section, in the order of the full-training section;
// "eval_target" comes from the decomposition search's duplicates.
const std::vector<std::string> SETTINGS = {
    "optimizer", "loss_function", "eval_func",   "eval_split", "eval_freq",
    "eval_skip", "eval_key",      "epochs",      "best_value", "early_stopping_patience",
    "timer",     "device",        "scheduler",   "checkpoint", "loop_test",
    "eval_target"};
const std::vector<std::string> REQUIRED = {"optimizer", "loss_function", "epochs"};
// Settings that change how a loop is watched or where it runs, not what it
// computes: they stay out of the checkpoint key, so a rerun with another timer
// still finds its checkpoint.
const std::vector<std::string> NOT_IN_CHECKPOINT_KEY = {"timer", "device", "checkpoint"};
const std::vector<std::pair<std::string, int>> VERBOSITIES = {
    {"debug", vkit::DEBUG},     {"info", vkit::INFO},   {"userinfo", vkit::USERINFO},
    {"warning", vkit::WARNING}, {"error", vkit::ERROR}, {"critical", vkit::CRITICAL}};
constexpr const char* DEFAULT_VERBOSITY = "debug";
// Checkpoints go after everything that writes into an epoch's record: the
// evaluation, its flags, the loss tracker with the NaN breaker, the scheduler
// step (all at priority 9 or more) and the loop timer (at -9 by an epoch's
// end), so a written epoch is complete and a resumed timer starts afresh; and
// before the progress logger (-10), whose line then shows the write.
constexpr double CHECKPOINT_PRIORITY = -9.5;

py::object extension(const char* name) { return vkit::module_attr("vantrel.core.loop.extension", name); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

bool is_int(py::handle v) { return py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v); }

bool is_real(py::handle v) { return py::isinstance<py::float_>(v) || is_int(v); }

bool is_mapping(py::handle v) { return py::isinstance(v, vkit::module_attr("collections.abc", "Mapping")); }

bool is_callable(py::handle v) { return py::isinstance<py::function>(v); }  // pybind11's function is any callable

bool truthy(py::handle v) { return py::bool_(py::reinterpret_borrow<py::object>(v)); }

// `item in container`, as the host tests it (by iteration when the container
// has no `__contains__`).
bool holds(py::handle container, py::handle item) {
    return truthy(vkit::module_attr("operator", "contains")(container, item));
}

// A short text form of a bad value for messages: a model or a data split could
// print for pages.
using vkit::shown;

[[noreturn]] void bad_type(const std::string& key, const std::string& expected, py::handle value) {
    vkit::raise_type_error("Loop setting '" + key + "' must be " + expected + ", got " + shown(value) + " (" +
                           vkit::str(py::type::handle_of(value).attr("__name__")) + ")");
}

[[noreturn]] void bad_value(const std::string& key, const std::string& expected, py::handle value) {
    vkit::raise_value_error("Loop setting '" + key + "' must be " + expected + ", got " + shown(value));
}

bool less_than(py::handle value, long minimum) { return py::reinterpret_borrow<py::object>(value) < py::int_(minimum); }

// The most epochs a count of epochs takes (a million runs for years).  The
// estimates multiply it by an epoch's seconds and the search's steps, and the
// loops count it in machine integers: bounded here, no later arithmetic
// overflows, and a mistyped count is refused before any work, by its name.
constexpr long MAX_EPOCHS = 1000000;

// A count of epochs: an integer from `minimum` to MAX_EPOCHS.
void check_int(const std::string& key, py::handle value, long minimum) {
    if (!is_int(value))
        bad_type(key, "an integer", value);
    if (less_than(value, minimum))
        bad_value(key, minimum == 0 ? "an integer of 0 or more" : "an integer of " + std::to_string(minimum) + " or more",
                  value);
    if (!less_than(value, MAX_EPOCHS + 1))
        bad_value(key, "an integer of at most " + std::to_string(MAX_EPOCHS), value);
}

// The value as the host converts it to a float; an integer too large for one
// counts as not finite.
double check_finite_real(const std::string& key, py::handle value) {
    if (!is_real(value))
        bad_type(key, "a number", value);
    double x = NAN;
    try {
        x = py::float_(py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError))
            throw;
    }
    if (!std::isfinite(x))
        bad_value(key, "a finite number", value);
    return x;
}

void check_keys(const std::string& key, py::handle mapping, const std::vector<std::string>& allowed) {
    for (py::handle k : mapping) {
        if (!py::isinstance<py::str>(k) || !contains(allowed, vkit::str(k)))
            vkit::raise_type_error("Loop setting '" + key + "' has the unknown key " + shown(k) + "; it takes " +
                                   joined(allowed));
    }
}

void check_optimizer(py::handle value) {
    if (py::isinstance(value, vkit::module_attr("vantrel.framework.tessel", "NativeOptimizerFactory")))
        return;
    if (!is_mapping(value))
        bad_type("optimizer", "a mapping such as {\"name\": \"SGD\", \"lr\": 0.01} or an optimiser factory", value);
    py::object name = py::reinterpret_borrow<py::object>(value).attr("get")("name");
    if (!py::isinstance<py::str>(name))
        bad_type("optimizer -> name", "the name of an optimiser", name);
    py::object lr = py::reinterpret_borrow<py::object>(value).attr("get")("lr");
    if (!lr.is_none() && !(check_finite_real("optimizer -> lr", lr) > 0))
        bad_value("optimizer -> lr", "a positive number", lr);
}

void check_loss_function(py::handle value) {
    if (!is_mapping(value))
        bad_type("loss_function", "a mapping {\"type\": loss class, \"kwargs\": its keyword arguments}", value);
    check_keys("loss_function", value, {"type", "kwargs"});
    py::object section = py::reinterpret_borrow<py::object>(value);
    py::object type = section.attr("get")("type");
    if (!is_callable(type))
        bad_type("loss_function -> type", "a loss class or function", type);
    py::object kwargs = section.attr("get")("kwargs");
    if (kwargs.is_none())
        return;
    if (!is_mapping(kwargs))
        bad_type("loss_function -> kwargs", "a mapping of keyword arguments or None", kwargs);
    for (py::handle k : kwargs)
        if (!py::isinstance<py::str>(k))
            bad_type("loss_function -> kwargs", "a mapping with text keys", kwargs);
}

void check_checkpoint(py::handle value) {
    if (value.is_none())
        return;
    if (!is_mapping(value))
        bad_type("checkpoint", "a mapping {\"manager\": CheckpointManager, \"frequency\": epochs} or None", value);
    check_keys("checkpoint", value, {"manager", "frequency"});
    py::object section = py::reinterpret_borrow<py::object>(value);
    // Without its manager the section would switch checkpoints off unnoticed.
    if (!section.contains("manager"))
        vkit::raise_type_error("Loop setting 'checkpoint' has no 'manager'; give {\"manager\": CheckpointManager(), "
                               "\"frequency\": epochs}, or None for no checkpoints");
    py::object manager = section.attr("get")("manager");
    if (!manager.is_none() &&
        !py::isinstance(manager, vkit::module_attr("vantrel.core.loop.checkpoint", "CheckpointManager")))
        bad_type("checkpoint -> manager", "a CheckpointManager or None", manager);
    py::object frequency = section.attr("get")("frequency", 1);
    check_int("checkpoint -> frequency", frequency, 1);
}

void check_one_of(const std::string& key, py::handle value, const std::vector<std::string>& choices) {
    if (!py::isinstance<py::str>(value) || !contains(choices, vkit::str(value)))
        bad_value(key, "one of " + joined(choices), value);
}

// Checks one setting of a section; raises naming the setting.
void check_setting(const std::string& key, py::handle value, py::handle data_splits) {
    if (key == "optimizer") {
        check_optimizer(value);
    } else if (key == "loss_function") {
        check_loss_function(value);
    } else if (key == "eval_func") {
        if (!is_callable(value))
            bad_type(key, "a function (native model, data split, device=...)", value);
    } else if (key == "eval_split") {
        if (!py::isinstance<py::str>(value))
            bad_type(key, "the name of a data split", value);
        if (data_splits.is_none())
            return;  // checked before the data splits exist: the name alone
        if (!holds(data_splits, value))
            vkit::raise_value_error("Loop setting 'eval_split' names the split " + shown(value) +
                                    ", which is not among the data splits " +
                                    shown(py::list(py::reinterpret_borrow<py::object>(data_splits))));
    } else if (key == "eval_freq" || key == "epochs") {
        check_int(key, value, 1);
    } else if (key == "eval_skip") {
        check_int(key, value, 0);
    } else if (key == "early_stopping_patience") {
        if (!value.is_none())
            check_int(key, value, 1);
    } else if (key == "eval_key") {
        if (!value.is_none() && !py::isinstance<py::str>(value))
            bad_type(key, "the name of the evaluation metric or None", value);
    } else if (key == "best_value") {
        check_one_of(key, value, {"greater", "lower"});
    } else if (key == "timer") {
        if (!value.is_none() && !(py::isinstance<py::bool_>(value) && !truthy(value)))
            check_one_of(key, value, {"both", "epoch", "iteration"});
    } else if (key == "scheduler") {
        if (value.is_none() ||
            py::isinstance(value, vkit::module_attr("vantrel.framework.tessel", "NativeSchedulerFactory")))
            return;
        if (!is_mapping(value))
            bad_type(key, "a scheduler description mapping, a scheduler factory or None", value);
    } else if (key == "checkpoint") {
        check_checkpoint(value);
    } else if (key == "loop_test") {
        if (!py::isinstance<py::bool_>(value))
            bad_type(key, "True or False", value);
    } else if (key == "eval_target") {
        if (!value.is_none())
            check_finite_real(key, value);
    }
    // "device" is checked by its conversion in the constructor.
}

// Runs `make()` and puts the loop setting's name in front of the message of a
// value, type or key error (an unknown optimiser name, a keyword the native
// class does not take).
template <typename Make>
py::object for_setting(const std::string& key, Make make) {
    try {
        return make();
    } catch (py::error_already_set& e) {
        for (py::handle type : {PyExc_KeyError, PyExc_TypeError, PyExc_ValueError}) {
            if (e.matches(type)) {
                std::string message = "Loop setting '" + key + "': " + vkit::str(e.value());
                py::raise_from(e, type.ptr(), message.c_str());
                throw py::error_already_set();
            }
        }
        throw;
    }
}

int verbosity_level(py::handle verbosity) {
    if (py::isinstance<py::str>(verbosity)) {
        std::string name = vkit::str(verbosity);
        for (const auto& v : VERBOSITIES)
            if (v.first == name)
                return v.second;
    }
    std::vector<std::string> names;
    for (const auto& v : VERBOSITIES)
        names.push_back(v.first);
    vkit::raise_value_error("verbosity must be one of " + joined(names) + ", got " + shown(verbosity));
}

// --- checkpoint key ------------------------------------------------------------------

// `run_key`, when the caller names the run itself, stands in for the digest of
// the starting weights (a run whose starting weights are drawn at random).
std::string checkpoint_key(py::handle params, py::handle model, bool with_eval, py::handle run_key) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (py::handle key : params) {
        std::string name = vkit::str(key);
        if (!contains(NOT_IN_CHECKPOINT_KEY, name))
            settings.emplace_back(name, vkit::canonical(py::reinterpret_borrow<py::object>(params)[key],
                                                       " while describing the loop settings"));
    }
    std::sort(settings.begin(), settings.end());
    std::string start = run_key.is_none() ? "weights=" + vkit::weights_digest(model) : "run=" + vkit::str(run_key);
    std::string text = start + "\nwith_eval=" + (with_eval ? "1" : "0");
    for (const auto& kv : settings)
        text += "\n" + kv.first + "=" + kv.second;
    return vkit::md5_hex(py::bytes(text));
}

// A copy of the section's manager whose signature prefix also holds `key`;
// the section's own manager is shared by every loop of the job and stays as
// it is.
py::object keyed_manager(py::handle manager, const std::string& key) {
    py::object copy = vkit::module_attr("copy", "copy")(manager);
    py::object prefix = manager.attr("signature_prefix");
    std::string base = truthy(prefix) ? vkit::str(prefix) + "__" : "";
    copy.attr("signature_prefix") = py::str(base + key);
    return copy;
}

// --- building loops ------------------------------------------------------------------

py::object setting(py::handle self, const char* key, py::object fallback = py::none()) {
    return self.attr("_params").attr("get")(key, fallback);
}

py::object new_loop(py::handle self, py::handle model, const py::list& extensions) {
    py::object framework = self.attr("framework");
    py::object device = self.attr("_device");
    // Before the optimiser is made: its state then lives beside the weights.
    framework.attr("tessel").attr("to_device")(model, device);
    py::object native_optimizer = self.attr("_optimizer_factory").attr("make")(model.attr("native_model"));
    py::object optimizer =
        framework.attr("tessel").attr("loop_optimizer_cls")(native_optimizer, py::arg("device") = device);
    py::object loss_section = setting(self, "loss_function");
    py::object kwargs = loss_section.attr("get")("kwargs");
    py::dict loss_kwargs = vkit::module_attr("builtins", "dict")(kwargs.is_none() ? py::dict() : kwargs);
    py::object loss = for_setting("loss_function", [&] { return loss_section["type"](**loss_kwargs); });
    return vkit::module_attr("vantrel.core.loop.loop", "TrainingLoop")(
        self.attr("data_splits"), model, loss, optimizer, py::arg("device") = device,
        py::arg("extensions") = extensions);
}

// Whether the scheduler factory makes a schedule that steps on a monitored
// value rather than at the loop's events: the adapter's factory says so.
bool steps_on_value(py::handle scheduler_factory) {
    return !scheduler_factory.is_none() &&
           truthy(vkit::attr_or(scheduler_factory, py::str("steps_on_value"), py::bool_(false)));
}

// Refuses a schedule on a monitored value for a loop that evaluates nothing.
void refuse_value_scheduler(py::handle scheduler_factory, const std::string& why) {
    if (steps_on_value(scheduler_factory))
        vkit::raise_value_error("Loop setting 'scheduler': " + shown(scheduler_factory) +
                                " steps on a monitored value, which only an evaluation gives, and " + why +
                                "; set 'eval_func' and 'eval_split', or choose a schedule that steps every epoch");
}

// --- the evaluation's result ---------------------------------------------------------

// Whether `value` can stand for a metric: a number, or anything that converts
// to one (a NumPy scalar, a one-element tensor); never None, a text or a flag.
bool is_metric(py::handle value) {
    if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        py::isinstance<py::bool_>(value))
        return false;
    try {
        py::float_ converted(py::reinterpret_borrow<py::object>(value));
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
            return false;
        throw;
    }
}

std::string function_name(py::handle func) {
    py::object name = vkit::attr_or(func, py::str("__qualname__"), py::none());
    return name.is_none() ? shown(func) : vkit::str(name);
}

std::string keys_text(py::handle mapping) {
    std::string out;
    for (py::handle key : mapping)
        out += (out.empty() ? "" : ", ") + shown(key);
    return out.empty() ? "none" : out;
}

// Checks what the evaluation function returned against what the loop
// watches: the evaluation publishes a mapping under "<split>_<key>" for each
// of its keys, so an 'eval_key' that names none of them would leave the best
// model and early stopping without a value, silently.  Known only once the
// function has run, so checked at each evaluation.
[[noreturn]] void not_a_metric(py::handle func, const std::string& where, py::handle value) {
    vkit::raise_type_error("Loop setting 'eval_func': the evaluation function " + function_name(func) + " returned " +
                           where + shown(value) + " (" + vkit::str(py::type::handle_of(value).attr("__name__")) +
                           "); it must return the metric as a number, or a mapping of numbers that holds it under "
                           "the loop setting 'eval_key'");
}

void check_evaluation_result(py::handle func, py::handle eval_key, py::handle result) {
    bool named = py::isinstance<py::str>(eval_key) && py::len(eval_key) > 0;
    if (py::isinstance<py::dict>(result)) {
        auto metrics = py::reinterpret_borrow<py::dict>(result);
        if (!named)
            vkit::raise_value_error("Loop setting 'eval_key' is not set, but the evaluation function " +
                                    function_name(func) + " returns a mapping (keys " + keys_text(result) +
                                    "); set 'eval_key' to the key that picks the best model and stops early");
        if (!metrics.contains(eval_key))
            vkit::raise_value_error("Loop setting 'eval_key' is " + shown(eval_key) +
                                    ", which is no key of what the evaluation function " + function_name(func) +
                                    " returns; its keys are " + keys_text(result));
        // Every value is tracked and averaged, not only the watched one.
        for (auto item : metrics)
            if (!is_metric(item.second))
                not_a_metric(func, "under " + shown(item.first) + " ", item.second);
        return;
    }
    if (!is_metric(result))
        not_a_metric(func, "", result);
}

// The section's evaluation function, with its result checked at every call.
py::object checked_eval_func(py::handle self) {
    py::object func = setting(self, "eval_func");
    py::object eval_key = setting(self, "eval_key");
    py::object cpu = vkit::module_attr("halcyra.profiler", "Device").attr("CPU");
    return py::cpp_function(
        [func, eval_key](py::object native_model, py::object data_split, py::object device) {
            py::object result = func(native_model, data_split, py::arg("device") = device);
            check_evaluation_result(func, eval_key, result);
            return result;
        },
        py::arg("native_model"), py::arg("data_split"), py::arg("device") = cpu);
}

// The extensions of one training loop, wired together:
// - the finisher ends the loop on the epoch budget, on a non-finite training
//   loss (the NaN breaker wires itself to the finisher and the loss tracker),
//   on exhausted patience and on a reached target;
// - the evaluation's tracker feeds the best-value flags, which the best-model
//   selector and the patience counter follow, and a schedule that steps on a
//   monitored value.
py::list loop_extensions(py::handle self, bool with_eval, bool userinfo, py::object manager) {
    py::list extensions;
    py::object finisher = extension("MainLoopFinisher")();
    py::object max_steps = extension("MaxSteps")(setting(self, "epochs"));
    finisher.attr("subscribe")(max_steps);
    extensions.append(finisher);
    extensions.append(max_steps);
    extensions.append(extension("TrainingLossMonitoring")());
    extensions.append(extension("NaNBreaker")());

    std::string monitored;
    py::object evaluation_tracker = py::none();
    if (with_eval) {
        py::object split = setting(self, "eval_split");
        py::object eval_key = setting(self, "eval_key");
        // The key SplitEval publishes a single metric under: "eval" without a
        // metric name (none or empty), "<split>_<name>" otherwise.
        std::string name = eval_key.is_none() ? std::string() : vkit::str(eval_key);
        monitored = name.empty() ? "eval" : vkit::str(split) + "_" + name;
        py::object comparison = setting(self, "best_value", py::str("greater"));
        py::object evaluation = extension("SplitEval")(
            checked_eval_func(self), split, py::arg("skip_count") = setting(self, "eval_skip", py::int_(0)),
            py::arg("eval_key") = eval_key, py::arg("after_n_epoch") = setting(self, "eval_freq", py::int_(1)));
        py::object best = extension("BestValue")(comparison, py::arg("keys") = py::make_tuple(monitored));
        best.attr("subscribe")(evaluation.attr("tracker"));
        py::object selector = extension("BestModelSelector")();
        selector.attr("subscribe")(best);
        evaluation_tracker = evaluation.attr("tracker");
        extensions.append(evaluation);
        extensions.append(best);
        extensions.append(selector);
        py::object patience = setting(self, "early_stopping_patience");
        if (!patience.is_none()) {
            py::object counter = extension("PatienceCounter")(
                patience, py::arg("keys") = py::make_tuple(py::str("best_" + monitored)));
            counter.attr("subscribe")(best);
            finisher.attr("subscribe")(counter);
            extensions.append(counter);
        }
        py::object target = setting(self, "eval_target");
        if (!target.is_none()) {
            py::object reached = extension("ComparingValue")(target, comparison, py::arg("event_key") = "target",
                                                             py::arg("keys") = py::make_tuple(monitored));
            reached.attr("subscribe")(evaluation.attr("tracker"));
            finisher.attr("subscribe")(reached);
            extensions.append(reached);
        }
    }

    py::object scheduler_factory = self.attr("_scheduler_factory");
    if (!scheduler_factory.is_none()) {
        py::object scheduler_cls = self.attr("framework").attr("tessel").attr("loop_scheduler_cls");
        if (steps_on_value(scheduler_factory)) {
            // It steps at every evaluation, on the value the best-value flags
            // judge and in their direction, when the adapter can say it.
            py::object watching = vkit::attr_or(scheduler_factory, py::str("watching"), py::none());
            if (!watching.is_none())
                scheduler_factory = watching(setting(self, "best_value", py::str("greater")).equal(py::str("greater")));
            py::object scheduler = scheduler_cls(scheduler_factory, py::arg("keys") = py::make_tuple(monitored));
            scheduler.attr("subscribe")(evaluation_tracker);
            extensions.append(scheduler);
        } else {
            extensions.append(scheduler_cls(scheduler_factory, py::arg("after_epoch") = true));
        }
    }
    py::object timer = setting(self, "timer");
    if (truthy(timer))
        extensions.append(extension("LoopTimer")(py::arg("timing_on") = timer));
    extensions.append(extension("PrettyLogging")(py::arg("userinfo") = userinfo));
    if (!manager.is_none()) {
        // After the first epoch, every `frequency` epochs from there, and after
        // the last epoch of the budget.
        py::object last_epoch = setting(self, "epochs") - py::int_(1);
        extensions.append(extension("Checkpoint")(
            manager, py::arg("after_n_epoch") = setting(self, "checkpoint").attr("get")("frequency", 1),
            py::arg("epochs") = py::make_tuple(last_epoch), py::arg("priority") = CHECKPOINT_PRIORITY));
    }
    if (truthy(setting(self, "loop_test", py::bool_(false))))
        extensions.append(extension("IterateAndBreak")());
    return extensions;
}

py::object section_manager(py::handle self) {
    // A dry run leaves no checkpoint behind and reuses none.
    if (truthy(setting(self, "loop_test", py::bool_(false))))
        return py::none();
    py::object section = setting(self, "checkpoint");
    return section.is_none() ? py::object(py::none()) : py::object(section.attr("get")("manager"));
}

// Whether a stored loop may be restored: only with caching on, read at each
// call.  The key cannot see the body of a loss or an evaluation function, nor
// the data's values, so caching off is how a user trains afresh after
// changing one; the loop still writes its checkpoints, for a later run with
// caching on.
bool caching() { return truthy(vkit::module_attr("vantrel.vcache", "VantrelCache").attr("enabled")()); }

void require_evaluation_settings(py::handle self) {
    for (const char* key : {"eval_func", "eval_split"})
        if (setting(self, key).is_none())
            vkit::raise_type_error(std::string("A loop with evaluation needs the loop setting '") + key +
                                   "'; make it with with_eval=False to train without evaluation");
}

py::object make(py::object self, py::object model, py::object verbosity, py::object ignore_checkpoint,
                py::object with_eval, py::object run_key) {
    int level = verbosity_level(verbosity);
    if (!run_key.is_none() && !py::isinstance<py::str>(run_key))
        vkit::raise_type_error("checkpoint_key must be a text or None, got " + shown(run_key));
    bool evaluate = truthy(with_eval);
    if (evaluate)
        require_evaluation_settings(self);
    else
        refuse_value_scheduler(self.attr("_scheduler_factory"), "a loop made with with_eval=False evaluates nothing");
    py::object manager = section_manager(self);
    if (!manager.is_none())  // keyed on the weights as they are before any training, or on the caller's key
        manager = keyed_manager(manager, checkpoint_key(self.attr("_params"), model, evaluate, run_key));
    py::object loop = new_loop(self, model, loop_extensions(self, evaluate, vkit::str(verbosity) == "userinfo", manager));
    if (manager.is_none() || truthy(ignore_checkpoint) || !caching())
        return loop;
    py::object restored = manager.attr("load")(loop);
    if (restored.is_none())
        return loop;
    VKIT_LOG(VKIT_LOGGER, level, "Training loop resumed from its checkpoint after %d epochs",
             restored.attr("epochs"));
    return restored;
}

// Training batches in one epoch of the main split: its length, or its
// dataset size over its batch size, rounded up.
double batches_per_epoch(py::handle loop) {
    py::object split = loop.attr("main_split");
    try {
        return static_cast<double>(py::len(split));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError))
            throw;
    }
    double size = py::cast<double>(split.attr("dataset_size"));
    double batch = py::cast<double>(split.attr("batch_size"));
    return std::ceil(size / batch);
}

// Seconds of one training epoch, from `nb_batch` timed batches after a warm-up
// one, with the loss tracking every training loop has.  Reads and writes no
// checkpoint, and trains `model` for those batches.
py::object time_loop_iteration(py::object self, py::object model, py::object nb_batch) {
    if (!is_int(nb_batch))
        vkit::raise_type_error("nb_batch must be an integer, got " + shown(nb_batch));
    if (less_than(nb_batch, 1))
        vkit::raise_value_error("nb_batch must be 1 or more, got " + shown(nb_batch));
    py::list extensions;
    extensions.append(extension("TimeBatchesAndBreak")(py::arg("nb_batch") = nb_batch));
    extensions.append(extension("TrainingLossMonitoring")());
    py::object timer = setting(self, "timer");
    if (truthy(timer))
        extensions.append(extension("LoopTimer")(py::arg("timing_on") = timer));
    py::object loop = new_loop(self, model, extensions);
    loop.attr("loop")();
    double mean = py::cast<double>(loop.attr("state")["mean_iteration_time"]);
    double seconds = mean * batches_per_epoch(loop);
    VKIT_DEBUG(VKIT_LOGGER, "Estimated epoch time %f s (%f s per batch)", seconds, mean);
    return py::float_(seconds);
}

void init_simple_loop(py::object self, py::object data_splits, py::object framework, py::kwargs section) {
    py::dict params;
    for (auto item : section)
        params[item.first] = item.second;
    for (auto item : params) {
        std::string name = vkit::str(item.first);
        if (!contains(SETTINGS, name))
            vkit::raise_type_error("Unknown loop setting '" + name + "'; the loop settings are " + joined(SETTINGS));
    }
    for (const auto& key : REQUIRED)
        if (!params.contains(key))
            vkit::raise_type_error("Missing loop setting '" + key + "'");
    for (const auto& key : SETTINGS)
        if (params.contains(key))
            check_setting(key, params[py::str(key)], data_splits);

    // Every loop trains on the "train" split.
    if (!holds(data_splits, py::str("train")))
        vkit::raise_value_error("The data splits hold no 'train' split for the loop to train on; they are " +
                                shown(py::list(data_splits)));

    self.attr("data_splits") = data_splits;
    self.attr("framework") = framework;
    self.attr("_params") = params;
    py::object tessel = framework.attr("tessel");
    py::object device = params.attr("get")("device", vkit::module_attr("halcyra.profiler", "Device").attr("CPU"));
    self.attr("_device") = for_setting("device", [&] {
        py::object member = vkit::module_attr("halcyra.profiler", "Device")(device);
        tessel.attr("check_device")(member);  // a device this machine lacks fails now, not an epoch later
        return member;
    });
    // A loss the loop cannot call as loss(native_model, batch) fails now, not at the first batch.
    for_setting("loss_function -> type",
                [&] { return tessel.attr("check_loss_class")(params["loss_function"].attr("get")("type")); });
    self.attr("_optimizer_factory") = for_setting(
        "optimizer", [&] { return tessel.attr("native_optimizer_factory_from_dict")(params["optimizer"]); });
    py::object scheduler = params.attr("get")("scheduler");
    self.attr("_scheduler_factory") =
        scheduler.is_none() ? py::object(py::none()) : for_setting("scheduler", [&] {
            return tessel.attr("native_scheduler_factory_from_dict")(scheduler);
        });
    if (setting(self, "eval_func").is_none() || setting(self, "eval_split").is_none())
        refuse_value_scheduler(self.attr("_scheduler_factory"), "the section sets no evaluation");
}

void make_simple_loop(py::module_& m) {
    vkit::ClassBuilder(m, "SimpleLoop")
        .doc("Builds and runs training loops from one loop section of the configuration: "
             "SimpleLoop(data_splits, framework, **section).")
        .def_init(&init_simple_loop, py::arg("data_splits"), py::arg("framework"))
        .def_property_readonly(
            "params",
            [](py::object self) { return vkit::module_attr("types", "MappingProxyType")(self.attr("_params")); },
            "The section's settings, as given to the constructor (read-only).")
        .def(
            "duplicate",
            [](py::object self, py::kwargs overrides) {
                py::dict params = vkit::module_attr("builtins", "dict")(self.attr("_params"));
                for (auto item : overrides)
                    params[item.first] = item.second;
                return py::type::of(self)(self.attr("data_splits"), self.attr("framework"), **params);
            },
            "A builder over the same data splits and framework whose settings are these with `overrides`.")
        .def("make", &make, py::arg("model"), py::arg("verbosity") = DEFAULT_VERBOSITY,
             py::arg("ignore_checkpoint") = false, py::arg("with_eval") = true, py::arg("checkpoint_key") = py::none(),
             "A training loop for `model`; with caching on (VANTREL_CACHE=1) and unless `ignore_checkpoint`, the "
             "loop restored from the checkpoint of the same run when the section's manager holds one (its "
             "`reloading` is then true).  A run is known by the settings and the starting weights, or by "
             "`checkpoint_key` in place of the weights.  The loop writes its checkpoints either way.")
        .def(
            "make_and_loop",
            [](py::object self, py::object model, py::object verbosity, py::object ignore_checkpoint,
               py::object with_eval) {
                return self
                    .attr("make")(model, py::arg("verbosity") = verbosity,
                                  py::arg("ignore_checkpoint") = ignore_checkpoint, py::arg("with_eval") = with_eval)
                    .attr("loop")();
            },
            py::arg("model"), py::arg("verbosity") = DEFAULT_VERBOSITY, py::arg("ignore_checkpoint") = false,
            py::arg("with_eval") = true, "Builds a loop as `make` does, runs it and returns the model it returns.")
        .def("make_and_time_loop_iteration", &time_loop_iteration, py::arg("model"), py::arg("nb_batch") = 5,
             "Estimated seconds of one training epoch, from a short timed run on `model` (pass a clone).")
        .def("__repr__", [](py::object self) {
            return "SimpleLoop(" + vkit::repr(self.attr("_params")) + ")";
        })
        .finish();
}

}  // namespace

PYBIND11_MODULE(helper, m) {
    m.doc() = "The training-loop builder: training loops made, resumed, run and timed from a loop section.";
    vkit::install_logger(m);
    // Only this module builds training loops, so it is the one that loads them.
    py::module_::import("vantrel.core.loop.loop");
    py::module_::import("vantrel.core.loop.extension");
    py::list settings;
    for (const auto& s : SETTINGS)
        settings.append(s);
    m.attr("LOOP_SETTINGS") = py::tuple(settings);
    m.def(
        "check_loop_setting",
        [](const std::string& key, py::object value, py::object data_splits) {
            check_setting(key, value, data_splits);
        },
        py::arg("key"), py::arg("value"), py::arg("data_splits") = py::none(),
        "Checks one loop setting as the builder does when it is made; with no data splits, an evaluation split "
        "is checked by its name alone.  Raises a TypeError or ValueError naming the setting.");
    make_simple_loop(m);
}
