// Task presets and the two training-loop sections: the task type, the level
// preset of the decomposition search, the classification defaults, the
// checks, and "full_trainer" / "honel" built under the user's values.
#pragma once

#include "common.hpp"
#include "config.hpp"

#include <cmath>
#include <utility>

namespace conductor {

// ---- loss classes ---------------------------------------------------------------------

// A loss following the library's own (output, target) convention cannot be
// called with (native_model, batch): the adapter's toolkit knows its library,
// and the training loop asks it the same question when it is built.
inline void ask_toolkit(py::handle framework, py::handle cls, const std::string& what) {
    py::object tessel = vkit::optional_attr(framework, py::str("tessel"));
    if (!tessel || tessel.is_none())
        return;
    py::object check = vkit::optional_attr(tessel, py::str("check_loss_class"));
    if (!check || check.is_none())
        return;
    try {
        check(cls);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        user_error_from(e, what + ": " + vkit::str(e.value()));
    }
}

// A device that the adapter's library cannot reach here (a GPU on a machine
// without one) would only fail at the first forward pass or training step.
inline void check_device_available(py::handle framework, py::handle device) {
    py::object tessel = vkit::optional_attr(framework, py::str("tessel"));
    if (!tessel || tessel.is_none())
        return;
    py::object check = vkit::optional_attr(tessel, py::str("check_device"));
    if (!check || check.is_none())
        return;
    try {
        check(device);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        user_error_from(e, "'device' is " + vkit::str(device) + ", which this machine cannot use: " +
                               vkit::str(e.value()));
    }
}

// The adapter's toolkit hook `name`, or none when the toolkit or the hook is
// missing (an adapter that cannot tell accepts everything).
inline py::object toolkit_hook(py::handle framework, const char* name) {
    py::object tessel = vkit::optional_attr(framework, py::str("tessel"));
    if (!tessel || tessel.is_none())
        return py::none();
    py::object hook = vkit::optional_attr(tessel, py::str(name));
    return hook ? hook : py::object(py::none());
}

// A model with nothing to train would go through every fine-tuning unchanged,
// or fail at its first backward pass.
inline void check_trainable(py::handle framework, py::handle model) {
    py::object check = toolkit_hook(framework, "check_trainable");
    if (check.is_none() || model.is_none())
        return;
    try {
        check(model.attr("native_model"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        user_error_from(e, "The model cannot be fine-tuned: " + vkit::str(e.value()));
    }
}

// The optimiser and scheduler a loop section names, built as the training loop
// will build them, so that a name the adapter's library lacks ("adam") fails
// now and not at the first fine-tuning.
inline void check_factories(py::handle framework, py::handle section, const std::string& what) {
    const std::pair<const char*, const char*> factories[] = {
        {"optimizer", "native_optimizer_factory_from_dict"}, {"scheduler", "native_scheduler_factory_from_dict"}};
    for (const auto& [key, hook_name] : factories) {
        py::object value = get(section, key);
        py::object hook = toolkit_hook(framework, hook_name);
        if (!is_mapping(value) || hook.is_none())
            continue;  // factories and absent settings: nothing to build
        try {
            hook(value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_KeyError))
                throw;
            user_error_from(e, what + " -> '" + key + "': " + vkit::str(e.value()));
        }
    }
}

// The evaluation function is called as eval_func(native_model, data_split,
// device=device): one that cannot be called so would fail only once the
// reference model is exported and profiled.
inline void check_eval_signature(py::handle eval_func) {
    if (eval_func.is_none() || !vkit::truthy(vkit::module_attr("builtins", "callable")(eval_func)))
        return;  // the loop settings' own checks name a value that is no function
    py::object signature;
    try {
        signature = vkit::module_attr("inspect", "signature")(eval_func);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        return;  // no signature to read (some built-in functions): the call will tell
    }
    try {
        signature.attr("bind")(py::none(), py::none(), py::arg("device") = py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        user_error_from(e, "'eval_func' " + callable_name(eval_func) + vkit::str(signature) +
                               " cannot be called as the job calls it, eval_func(native_model, data_split, "
                               "device=device), to return a number (higher is better) or a mapping of them: " +
                               vkit::str(e.value()));
    }
}

// The training loop builds its loss as `cls(**kwargs)` and calls it as
// `loss(native_model, batch)`: anything but such a class fails only once
// training starts, so it is refused here with what to give instead.
inline void check_loss_class(py::handle framework, py::handle cls, const std::string& what) {
    ask_toolkit(framework, cls, what);  // first: a library's loss object gets the advice on its convention
    if (is_class(cls))
        return;
    std::string got;
    if (vkit::truthy(vkit::module_attr("inspect", "isroutine")(cls)))
        got = "the function " + shown(cls) +
              "; wrap it in a class whose __call__(native_model, batch) returns the loss";
    else
        got = "an instance of " + type_name(cls) + "; give the class " + type_name(cls) +
              " itself and its keyword arguments as the loss keyword arguments";
    user_error(what + " must be a loss class, which the training loop builds with the loss keyword arguments; got " +
               got);
}

// ---- level preset ---------------------------------------------------------------------

inline py::dict get_config_level(py::object self, py::object level) {
    const char* pattern = nullptr;
    if (level.equal(py::int_(1)))
        pattern = "a";
    else if (level.equal(py::int_(2)))
        pattern = "ab";
    if (!pattern) {
        // An integer shows as itself, a huge one (which "%d" would spell out
        // digit by digit) by its size.
        bool number = is_float(level) && std::isfinite(level.cast<double>());
        vkit::raise_value_error(number ? vkit::percent("Invalid level value %d should be 1 or 2", py::make_tuple(level))
                                       : "Invalid level value " + shown(level) + " should be 1 or 2");
    }
    VKIT_DEBUG(VKIT_LOGGER, "Parsed level=%d in config", level);
    py::dict bsd;
    bsd["ab_pattern"] = pattern;
    bsd["tucker_cp_ratio"] = 1;
    bsd["capacity"] = self.attr("capacity");
    py::dict preset;
    preset["bsd"] = bsd;
    return preset;
}

// ---- loop sections --------------------------------------------------------------------

struct TaskDefaults {
    py::object optimizer, epochs, eval_freq, eval_skip, eval_key, patience, scheduler, checkpoint_frequency,
        finetune_epochs, finetune_optimizer;
};

inline py::dict optimizer(const char* name, double lr) {
    py::dict d;
    d["name"] = name;
    d["lr"] = lr;
    return d;
}

inline TaskDefaults task_defaults(py::object self, py::object task) {
    py::object Task = task_enum();
    py::object none = py::none();
    if (task.is(Task.attr("CUSTOM")))
        return {none, none, none, none, none, none, none, py::int_(5), none, none};
    py::object scheduler = self.attr("framework")
                               .attr("tessel")
                               .attr("loop_scheduler_cls")
                               .attr("get_default_scheduler_dict")(task);
    if (task.is(Task.attr("CLS")))
        return {optimizer("SGD", 0.1), py::int_(100), py::int_(1), py::int_(5), py::str("accuracy"),
                py::int_(31), scheduler, py::int_(5), py::int_(2), optimizer("SGD", 0.01)};
    return {optimizer("SGD", 0.001), py::int_(100), py::int_(2), py::int_(10), py::str("mAP"),
            py::int_(15), scheduler, py::int_(2), py::int_(1), optimizer("SGD", 0.001)};
}

// The user's section `key` of `config`, or none; a section that is there must
// be a mapping, else the merge would silently drop every default under it.
inline py::object user_section(py::handle config, const char* key, const std::string& what) {
    py::object section = get(config, key);
    if (!has_key(config, key))
        return py::none();
    if (!is_mapping(section))
        user_error(what + " must be a mapping of loop settings, got " + shown(section));
    return section;
}

// The fine-tuning optimizer derived from the user's full-training one, when
// the user gave that one and no fine-tuning optimizer: half its learning
// rate, not below 0.001 and never above the user's own.
inline py::object derived_finetune_optimizer(py::handle config, py::object fallback) {
    py::object trainer = user_section(config, "full_trainer", "'full_trainer'");
    py::object honel = user_section(config, "honel", "'honel'");
    py::object params = honel.is_none() ? py::object(py::none())
                                        : user_section(honel, "loop_params", "'honel' -> 'loop_params'");
    py::object theirs = trainer.is_none() ? py::object(py::none()) : get(trainer, "optimizer");
    py::object own = params.is_none() ? py::object(py::none()) : get(params, "optimizer");
    if (theirs.is_none() || !own.is_none())
        return fallback;
    if (!is_mapping(theirs))
        return theirs;
    if (!has_key(theirs, "lr"))
        vkit::raise_key_error(py::str("lr"));  // as reading the rate from the mapping would fail
    py::object lr = theirs["lr"];
    bool positive = false;
    if (is_int(lr) || is_float(lr)) {
        double x = lr.cast<double>();
        positive = std::isfinite(x) && x > 0;
    }
    if (!positive)
        user_error("'full_trainer' -> 'optimizer' -> 'lr' must be a positive number, got " + shown(lr));
    py::dict copy = vkit::module_attr("builtins", "dict")(theirs);
    py::object builtins = py::module_::import("builtins");
    copy["lr"] = builtins.attr("min")(lr, builtins.attr("max")(lr * py::float_(0.5), py::float_(0.001)));
    return copy;
}

inline py::dict loss_section(py::object self) {
    py::dict loss;
    loss["type"] = self.attr("loss_function_cls");
    // each section merges the user's kwargs into a mapping of its own, never into the caller's
    loss["kwargs"] = vkit::module_attr("builtins", "dict")(self.attr("loss_function_kwargs"));
    return loss;
}

// Keys of `section` whose value is none, in the section's own entries only.
inline std::vector<std::string> undefined_keys(py::handle section) {
    std::vector<std::string> keys;
    for (py::handle key : section)
        if (py::reinterpret_borrow<py::object>(section)[key].is_none())
            keys.push_back(vkit::str(key));
    return keys;
}

inline std::string set_text(const std::vector<std::string>& keys) { return "{" + quoted_list(keys) + "}"; }

// Settings that the training-loop helper does not take, named with those it does.
inline void check_known_settings(py::handle section, const std::string& what) {
    py::object accepted = vkit::module_attr("vantrel.core.loop.helper", "LOOP_SETTINGS");
    std::vector<std::string> unknown;
    for (py::handle key : section)
        if (!is_text(key) || !vkit::contains(accepted, key))
            unknown.push_back(vkit::str(key));
    if (unknown.empty())
        return;
    std::string names;
    for (py::handle a : accepted)
        names += (names.empty() ? "" : ", ") + vkit::str(a);
    user_error("Unknown " + what + " setting" + (unknown.size() > 1 ? "s " : " ") + quoted_list(unknown) +
               "; the training loop accepts " + names);
}

inline void check_loop_values(py::handle framework, py::handle section, const std::string& what) {
    if (has_key(section, "eval_freq")) {
        py::object freq = py::reinterpret_borrow<py::object>(section)["eval_freq"];
        if (!is_int(freq) || freq < py::int_(1))
            user_error(what + " -> 'eval_freq' must be a whole number of epochs, 1 or more, got " + shown(freq));
    }
    // Then every setting as the loop builder will check it, so that a value it
    // refuses stops the job now and not when a plan first trains.
    py::object check = vkit::module_attr("vantrel.core.loop.helper", "check_loop_setting");
    for (py::handle key : section) {
        try {
            check(key, py::reinterpret_borrow<py::object>(section)[key]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
                throw;
            user_error_from(e, what + ": " + vkit::str(e.value()));
        }
    }
    py::object loss = get(section, "loss_function");
    if (!is_mapping(loss))
        user_error(what + " -> 'loss_function' must be a mapping {'type': loss class, 'kwargs': its keyword "
                          "arguments}, got " + shown(loss));
    check_loss_class(framework, get(loss, "type"), what + " -> 'loss_function' -> 'type'");
    check_factories(framework, section, what);
}

inline py::dict make_loop_config(py::object self, py::object dryrun) {
    py::object config = self.attr("config");
    py::object task = self.attr("task_type");
    if (task.is_none())
        vkit::raise_runtime_error("make_loop_config needs the task type that parse_task_type sets");
    py::object manager = VKIT_IMPORTED("CheckpointManager")();
    TaskDefaults d = task_defaults(self, task);
    py::object finetune_optimizer = derived_finetune_optimizer(config, d.finetune_optimizer);
    py::object device = config["device"];
    py::bool_ loop_test(vkit::truthy(dryrun));

    py::dict params;
    params["optimizer"] = finetune_optimizer;
    params["loss_function"] = loss_section(self);
    params["timer"] = "both";
    params["device"] = device;
    params["epochs"] = d.finetune_epochs;
    params["loop_test"] = loop_test;
    py::dict threshold;
    threshold["threshold"] = 0.15;
    py::dict honel;
    honel["type"] = VKIT_IMPORTED("LayerSizeHonel");
    honel["kwargs"] = threshold;
    honel["loop_params"] = params;

    py::dict checkpoint;
    checkpoint["manager"] = manager;
    checkpoint["frequency"] = d.checkpoint_frequency;
    py::dict trainer;
    trainer["optimizer"] = d.optimizer;
    trainer["loss_function"] = loss_section(self);
    trainer["eval_func"] = self.attr("eval_func");
    trainer["eval_split"] = "test";
    trainer["eval_freq"] = d.eval_freq;
    trainer["eval_skip"] = d.eval_skip;
    trainer["eval_key"] = d.eval_key;
    trainer["epochs"] = d.epochs;
    trainer["best_value"] = "greater";
    trainer["early_stopping_patience"] = d.patience;
    trainer["timer"] = "both";
    trainer["device"] = device;
    trainer["scheduler"] = d.scheduler;
    trainer["checkpoint"] = checkpoint;
    trainer["loop_test"] = loop_test;

    py::dict loop;
    loop["honel"] = honel;
    loop["full_trainer"] = trainer;
    update_dict()(loop, config);

    py::object merged_trainer = loop["full_trainer"];
    py::object merged_params = loop["honel"]["loop_params"];
    std::vector<std::string> missing = undefined_keys(merged_trainer);
    if (!missing.empty())
        vkit::raise_key_error(
            py::str("Keys from 'full_trainer' in set '" + set_text(missing) + "' are undefined and need values"));
    missing = undefined_keys(merged_params);
    if (!missing.empty())
        vkit::raise_key_error(py::str("Keys from {'honel': 'loop_params'} in set '" + set_text(missing) +
                                      "' are undefined and need values"));
    // Then what the loops would refuse of the settings they were given.
    check_known_settings(merged_trainer, "'full_trainer'");
    check_known_settings(merged_params, "'honel' -> 'loop_params'");
    py::object framework = self.attr("framework");
    check_loop_values(framework, merged_trainer, "'full_trainer'");
    check_loop_values(framework, merged_params, "'honel' -> 'loop_params'");
    // A threshold that is no number would silently switch fine-tuning off.
    py::object policy_kwargs = get(loop["honel"], "kwargs");
    if (is_mapping(policy_kwargs) && has_key(policy_kwargs, "threshold") &&
        !is_finite_number(policy_kwargs["threshold"]))
        user_error("'honel' -> 'kwargs' -> 'threshold' must be a finite number, got " +
                   shown(policy_kwargs["threshold"]));
    return loop;
}

// ---- the task type --------------------------------------------------------------------

inline void log_preset_over_bsd(py::handle config, py::handle preset, py::handle task) {
    py::object user = get(config, "bsd");
    if (!is_mapping(user))
        return;
    py::object values = py::reinterpret_borrow<py::object>(preset)["bsd"];
    for (py::handle key : values) {
        if (!vkit::contains(user, key))
            continue;
        py::object theirs = user[key];
        py::object ours = values[key];
        if (!theirs.equal(ours))
            VKIT_INFO(VKIT_LOGGER, "The %s preset sets 'bsd' -> '%s' to %r in place of the configured %r",
                      task.attr("value"), key, ours, theirs);
    }
}

inline void apply_distillation_default(py::object self, py::object model) {
    py::object given = self.attr("loss_function_cls");
    py::object kd = VKIT_IMPORTED("KnowledgeDistillation");
    if (!given.is_none() && !vkit::truthy(vkit::module_attr("builtins", "issubclass")(given, kd)))
        return;
    if (model.is_none())
        vkit::raise_with(PyExc_AssertionError, py::none());  // the teacher of the default loss
    py::object config = self.attr("config");
    py::object adapter_cls = self.attr("framework").attr("knowledge_distillation_cls");
    if (!given.is_none() && !given.is(adapter_cls))
        VKIT_INFO(VKIT_LOGGER, "The classification preset uses the distillation loss %s in place of %s",
                  adapter_cls.attr("__qualname__"), given.attr("__qualname__"));
    py::object theirs = self.attr("loss_function_kwargs");
    if (vkit::truthy(theirs)) {
        std::vector<std::string> names;
        for (py::handle key : theirs)
            names.push_back(vkit::str(key));
        VKIT_INFO(VKIT_LOGGER,
                  "The classification preset builds the distillation loss with the teacher and the device only; "
                  "the loss keyword arguments %s are not used",
                  quoted_list(names));
    }
    py::dict kwargs;
    kwargs["teacher"] = model;
    kwargs["device"] = config["device"];
    self.attr("loss_function_cls") = adapter_cls;
    self.attr("loss_function_kwargs") = kwargs;
}

inline void parse_task_type(py::object self, py::object model, py::object dryrun) {
    py::object config = self.attr("config");
    py::object Task = task_enum();
    py::object task = Task(config["task_type"]);
    self.attr("task_type") = task;

    py::object given_loss = self.attr("loss_function_cls");
    py::object framework = self.attr("framework");
    check_device_available(framework, config["device"]);
    if (!given_loss.is_none())
        check_loss_class(framework, given_loss, "loss_function_cls");
    if (!is_mapping(self.attr("loss_function_kwargs")))
        user_error("loss_function_kwargs must be a mapping of the loss class's keyword arguments, got " +
                   shown(self.attr("loss_function_kwargs")));
    check_trainable(framework, model);
    // The argument alone is the job's evaluation function: one configured
    // under "full_trainer" replaces it in the loops once the checks below
    // found it, but does not stand in for a missing one.
    py::object own_eval_func = self.attr("eval_func");

    py::object level = py::none();
    bool own_level = has_key(config, "level") && !has_key(config, "bsd");
    if (task.is(Task.attr("CLS"))) {
        self.attr("capacity") = network_capacity().attr("HIGH").attr("value");
        if (own_level)
            level = config["level"];
        if (self.attr("eval_func").is_none())
            self.attr("eval_func") = framework.attr("get_accuracy");
        apply_distillation_default(self, model);
    } else if (task.is(Task.attr("OD")) || task.is(Task.attr("SEG"))) {
        level = py::int_(1);
        py::object theirs = get(config, "level");
        if (!theirs.is_none() && !theirs.equal(py::int_(1)))
            VKIT_INFO(VKIT_LOGGER, "The %s preset searches at level 1; the configured level %r is not used",
                      task.attr("value"), theirs);
    } else if (own_level) {
        level = config["level"];
    }

    if (!level.is_none()) {
        py::object preset = self.attr("get_config_level")(level);
        log_preset_over_bsd(config, preset, task);
        update_dict()(config, preset);
        if (has_key(config, "level"))
            del_key(config, "level");
    }

    vkit::check(!self.attr("eval_func").is_none(), "Missing eval_func");
    vkit::check(!self.attr("loss_function_cls").is_none(), "Missing loss_function_cls");
    vkit::check(has_key(config, "delta") || has_key(config, "target"), "No delta or target value found");

    py::object final_config = self.attr("make_loop_config")(py::arg("dryrun") = dryrun);
    self.attr("config") = final_config;

    py::object trainer = final_config["full_trainer"];
    py::object configured = get(trainer, "eval_func");
    if (!own_eval_func.is_none() && !configured.is(own_eval_func))
        VKIT_USERINFO(VKIT_LOGGER, "The job evaluates with 'full_trainer' -> 'eval_func' %s; the eval_func argument %s "
                                   "is not used",
                      callable_name(configured), callable_name(own_eval_func));
    check_eval_signature(configured);
    // The loops and the profiler evaluate alike: the top level takes the
    // loops' settings, and a user's own top-level value gives way.
    py::dict eval_keys;
    for (const char* key : EVAL_KEYS) {
        py::object ours = get(trainer, key);
        if (has_key(final_config, key)) {
            py::object theirs = final_config[key];
            bool same = theirs.is(ours) || (is_text(theirs) && is_text(ours) && theirs.equal(ours));
            if (!same) {
                std::string shown_ours = std::string(key) == "eval_func" ? callable_name(ours) : shown(ours);
                std::string shown_theirs = std::string(key) == "eval_func" ? callable_name(theirs) : shown(theirs);
                VKIT_USERINFO(VKIT_LOGGER,
                              "The top-level '%s' %s is replaced by 'full_trainer' -> '%s' %s: give it under "
                              "'full_trainer'",
                              key, shown_theirs, key, shown_ours);
            }
        }
        eval_keys[key] = ours;
    }
    update_dict()(final_config, eval_keys);
    VKIT_INFO(VKIT_LOGGER, "Parsed task type %s", vkit::repr(task));
}

}  // namespace conductor
