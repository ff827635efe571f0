// The checks made once the model and the data are wrapped, before the
// reference model is exported: the loop sections and the settings of every
// plan the job will run, built as the plans build them, then the target
// against the reference model's metric, measured once.
//
// A mistake found here costs the user a second; found by the plans, it would
// come after the export and the profiling, or after a whole phase of
// fine-tunings whose result it throws away.
#pragma once

#include "common.hpp"

#include <vkit/planerrors.hpp>

#include <cmath>
#include <cstdio>
#include <utility>

namespace conductor {

// The directories of the code that is no one's own: the standard library and
// the installed packages, of the environment and of the interpreter it was
// made from, and the user's site directory.
inline std::vector<std::string> library_directories() {
    py::object sys = py::module_::import("sys");
    py::object sysconfig = py::module_::import("sysconfig");
    py::object realpath = vkit::module_attr("os.path", "realpath");
    py::dict base;
    base["base"] = sys.attr("base_prefix");
    base["platbase"] = sys.attr("base_exec_prefix");
    std::vector<py::object> found;
    for (py::object paths : {sysconfig.attr("get_paths")(), sysconfig.attr("get_paths")(py::arg("vars") = base)})
        for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"})
            found.push_back(get(paths, key));
    py::module_ site = py::module_::import("site");
    py::object site_packages = vkit::optional_attr(site, py::str("getsitepackages"));
    if (site_packages)  // a virtual environment's old site module lacks it
        for (py::handle dir : site_packages())
            found.push_back(py::reinterpret_borrow<py::object>(dir));
    found.push_back(site.attr("getusersitepackages")());
    std::vector<std::string> dirs;
    for (const py::object& dir : found)
        if (is_text(dir))
            dirs.push_back(vkit::str(realpath(dir)));
    return dirs;
}

// Whether the error was raised by the user's own code: the innermost frame of
// its traceback that is not a library's (the user's code calls PyTorch, NumPy
// or the standard library, which may raise for it) is neither the engine's nor
// the profiler's.  An error with no such frame was raised by the engine's
// compiled code or by a library the engine called: a setting caused it.
inline bool raised_in_user_code(py::error_already_set& e) {
    std::vector<py::object> frames;
    for (py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
         !tb.is_none(); tb = tb.attr("tb_next"))
        frames.push_back(tb.attr("tb_frame"));
    if (frames.empty())
        return false;
    std::vector<std::string> libraries = library_directories();
    py::object realpath = vkit::module_attr("os.path", "realpath");
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        py::object module = frame->attr("f_globals").attr("get")("__name__");
        if (is_text(module)) {
            std::string package = vkit::str(module);
            package = package.substr(0, package.find('.'));
            if (package == "vantrel" || package == "vantrel_torch" || package == "halcyra")
                return false;
        }
        std::string file = vkit::str(frame->attr("f_code").attr("co_filename"));
        if (file.rfind("<frozen ", 0) == 0)
            continue;  // the import machinery
        file = vkit::str(realpath(file));
        bool library = false;
        for (const std::string& dir : libraries)
            library = library || (file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0 &&
                                  (file[dir.size()] == '/' || file[dir.size()] == '\\'));
        if (!library)
            return true;
    }
    return false;
}

inline bool no_error_of_its_own(py::error_already_set&) { return false; }

// Runs `check`; an error of a setting it raises becomes the user's error,
// prefixed with where the setting lives.  An error raised in the user's own
// code (a bug in the evaluation function, the model's forward pass or the
// loss) is not a setting's: it keeps its type and its frames, so that the
// job's report shows the user's file and line.  Neither is one for which
// `own_error` answers true: the error the checked object itself raises for
// that setting, which the user meets as it is raised.
template <typename Check, typename OwnError = bool (*)(py::error_already_set&)>
void refuse_setting_errors(const std::string& where, Check check, OwnError own_error = no_error_of_its_own) {
    try {
        check();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) &&
            !e.matches(PyExc_AssertionError))
            throw;
        if (own_error(e) || raised_in_user_code(e))
            throw;
        std::string cause = vkit::str(e.value());
        if (cause.empty())
            cause = type_name(e.value()) + " with no message";
        user_error_from(e, where + ": " + cause);
    }
}

// The loop sections built into training-loop helpers with the data splits,
// as every fine-tuning builds them: optimiser and scheduler names, the
// evaluation split and every other loop setting.
inline void check_loop_sections(py::handle self, py::handle data_splits) {
    py::object config = self.attr("config");
    py::object framework = self.attr("framework");
    py::object simple_loop = vkit::module_attr("vantrel.core.loop.helper", "SimpleLoop");
    refuse_setting_errors("'full_trainer'", [&] {
        simple_loop(data_splits, framework, **py::dict(config["full_trainer"]));
    });
    py::object honel = get(config, "honel");
    if (is_mapping(honel) && is_mapping(get(honel, "loop_params")))
        refuse_setting_errors("'honel' -> 'loop_params'", [&] {
            simple_loop(data_splits, framework, **py::dict(honel["loop_params"]));
        });
}

// A plan of the job built on the reference model, with a target that only has
// to be a number: the real one is known once the reference is measured.
//
// The errors a plan raises with a type and a text of its own (a recipe or a
// temperature of None, an unknown pivot pattern, a decomposition recipe
// without a decomposer) reach the user as the plan raises them, here as they
// would once the plan is built or run; every other error of a setting is
// worded with the plan's section.  They are told apart by exact type and
// exact text, which the plans raise from the same constants, never by a
// pattern: an error of another text keeps the section's wording.  The
// constructors' AssertionError with no message (an unknown recipe) has no
// text to tell it by, so it is taken only from the constructor, whose every
// message-less assertion is one of its own, and not from the checks of the
// built plan, where the objects they build (a decomposer, a loop) may raise
// one too.
inline void check_plan(py::handle self, const char* section, py::object plan_cls, py::handle model,
                       py::handle data_splits, py::object solist = py::object()) {
    py::object config = self.attr("config");
    py::dict copy = vkit::module_attr("builtins", "dict")(config);
    copy["target"] = 0.0;
    py::object task = config["task_type"];
    std::string where = std::string("'") + section + "'";
    py::object plan;
    refuse_setting_errors(
        where,
        [&] {
            py::object framework = self.attr("framework");
            plan = solist ? plan_cls(solist, framework, data_splits, model, copy, model, py::arg("task_type") = task)
                          : plan_cls(framework, data_splits, model, copy, model, py::arg("task_type") = task);
        },
        [](py::error_already_set& e) { return vkit::plan_errors::raised_by_a_plan(e, true); });
    py::object check = vkit::optional_attr(plan, py::str("_check_settings"));
    if (check && !check.is_none())
        refuse_setting_errors(where, [&] { check(); },
                              [](py::error_already_set& e) { return vkit::plan_errors::raised_by_a_plan(e, false); });
}

inline void check_plan_settings(py::object self, py::object model, py::object data_splits) {
    check_loop_sections(self, data_splits);
    py::object config = self.attr("config");
    bool compression = vkit::truthy(get(config, "compression_style", py::bool_(true)));
    // The plans this job runs, and those whose section the user gave: a wrong
    // value in a section is a mistake even when this run does not read it.
    // The decomposition search is always built: it also carries the
    // fine-tuning policy ("honel"), which the completed configuration always
    // holds.
    check_plan(self, "bsd", vkit::module_attr("vantrel.plans.dichot", "Dichot"), model, data_splits);
    if ((compression && vkit::truthy(get(config, "deepsearch", py::bool_(false)))) || has_key(config, "bsc"))
        check_plan(self, "bsc", vkit::module_attr("vantrel.plans.braisel", "Braisel"), model, data_splits);
    if (!compression || has_key(config, "bspg"))
        check_plan(self, "bspg", vkit::module_attr("vantrel.plans.prunel", "BspGlobalPlan"), model, data_splits);
    if (vkit::truthy(get(config, "bn_fusion", py::bool_(false))) || has_key(config, "bn_fuse"))
        check_plan(self, "bn_fuse", vkit::module_attr("vantrel.plans.solist", "Solist"), model, data_splits,
                   py::str("bn_fuse"));
}

inline std::string number_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// The reference model's metric, evaluated once as the profiler will evaluate
// it, and the target it gives: "delta" must leave the target, the metric
// minus "delta", at zero or above.  A "delta" in percent against an accuracy
// given as a fraction is the usual cause.  A target of exactly zero is one
// (every model meets it), and "delta_tol" may widen the target below zero:
// only the target before the tolerance must not be negative.
inline void check_reference_metric(py::object self, py::object model, py::object data_splits) {
    py::object config = self.attr("config");
    py::object eval_key = config["eval_key"];
    py::object metric_fn = VKIT_IMPORTED("ComputeEvalMetric")(
        py::arg("func") = config["eval_func"], py::arg("default_split") = config["eval_split"],
        py::arg("key") = eval_key);
    VKIT_INFO(VKIT_LOGGER, "Evaluating the reference model on the %r split...", config["eval_split"]);
    py::object value;
    refuse_setting_errors("The evaluation of the reference model failed", [&] {
        value = metric_fn(model, data_splits, py::arg("device") = config["device"]);
    });
    double metric = vkit::arg<double>(value, {nullptr, "eval_metric"});
    std::string what = "the reference model's metric " + number_text(metric) + " (" + shown(eval_key) + " on the " +
                       shown(config["eval_split"]) + " split)";
    if (!std::isfinite(metric))
        user_error("The evaluation function gives " + what + ": a target needs a finite metric");
    double delta = py::float_(config["delta"]).cast<double>();
    if (metric - delta < 0.0)
        user_error("Computed target is negative and there is therefore nothing to optimize. Please provide a lower "
                   "delta.(" + vkit::str(config["eval_split"]) + " " + vkit::str(eval_key) + "=" +
                   vkit::str(py::str("{:.6f}").format(metric)) + ", delta=" +
                   vkit::str(py::str("{:.6f}").format(delta)) + ", target=" +
                   vkit::str(py::str("{:.6f}").format(metric - delta)) + ")");
}

}  // namespace conductor
