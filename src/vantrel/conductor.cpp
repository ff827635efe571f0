// The conductor: one optimisation job from the user's arguments to the
// composed and exported result.  `showtime` opens the report, prepares the
// configuration, the model and the data through the adapter, checks them,
// exports the reference model, hands everything to the composer and exports
// what it returns.
//
// The stages live in their own headers: the checks of the job's arguments
// (_conductor/arguments.hpp), configuration completion
// (_conductor/config.hpp), task presets and loop sections (presets.hpp), the
// sanity check (sanity.hpp), the checks before the reference export
// (upfront.hpp), the exports and the reload (exports.hpp).
#include <vkit/vkit.hpp>

#include <memory>

#include "_conductor/arguments.hpp"
#include "_conductor/common.hpp"
#include "_conductor/config.hpp"
#include "_conductor/exports.hpp"
#include "_conductor/presets.hpp"
#include "_conductor/sanity.hpp"
#include "_conductor/tally.hpp"
#include "_conductor/upfront.hpp"

namespace py = pybind11;

namespace conductor {
namespace {

void conductor_init(py::object self, py::object framework, py::object data, py::object model, py::object config,
                    py::object eval_func, py::object custom_profiler_functions, py::object loss_function_cls,
                    py::object loss_function_kwargs, py::object forward_pass) {
    // The constructor stores its arguments without checking them; `come_on_stage` runs the checks
    // once a job starts. `native_data` and `native_model` keep what the user passed, while the
    // wrapped model and the data splits are handed from stage to stage as arguments instead of
    // being stored here.
    self.attr("native_data") = data;
    self.attr("native_model") = model;
    self.attr("config") = config;
    self.attr("framework") = framework;
    self.attr("eval_func") = eval_func;
    self.attr("loss_function_cls") = loss_function_cls;
    // Without keyword arguments each job gets a new dict of its own, so code that unpacks or fills
    // it needs no None case and two jobs don't share one. A mapping that was passed in is kept as
    // the same object.
    self.attr("loss_function_kwargs") = loss_function_kwargs.is_none() ? py::dict() : loss_function_kwargs;
    self.attr("forward_pass") = forward_pass;
    self.attr("task_type") = py::none();
    // The enum's plain value is stored here, not the member, so a comparison must also be made
    // against `.value`.
    self.attr("capacity") = network_capacity().attr("UNKNOWN").attr("value");
    self.attr("custom_profiler_functions") = custom_profiler_functions;
}

// The order of the steps carries the dependencies: the framework is checked before anything is
// called on it, the configuration is completed before the adapter is initialised with it, and the
// model is wrapped before the presets, which take it as an argument. The data comes last, after
// the presets have been applied.
py::tuple come_on_stage(py::object self, py::object dryrun) {
    if (vkit::truthy(dryrun))
        VKIT_INFO(VKIT_LOGGER, "--***-- THIS IS A DRYRUN --***--");
    py::object framework = self.attr("framework");
    check_framework_argument(framework);
    check_data_argument(self.attr("native_data"));
    // `config` is read from the object again after this call instead of being held in a local,
    // since completing the configuration may put another object in the attribute, for instance
    // when the user gave a YAML path.
    self.attr("prepare_config")();
    framework.attr("initialize")(self.attr("config"));
    py::object model = parse_model_argument(framework, self.attr("native_model"), self.attr("config"));
    // This needs both the completed configuration and the wrapped model, so it can't move above
    // the two steps before it. A refusal here costs little, as no data has been wrapped and
    // nothing exported.
    check_export_settings(self, model);
    VKIT_INFO(VKIT_LOGGER, "Backend: %s", model.attr("backend"));
    // The flag is passed on as it came. In `showtime` a dry run goes through the same stages as a
    // full one, so whatever makes it shorter has to come from the settings applied here.
    self.attr("parse_task_type")(py::arg("model") = model, py::arg("dryrun") = dryrun);
    py::object data_splits = create_data_splits(framework, self.attr("native_data"), self.attr("forward_pass"));
    return py::make_tuple(model, data_splits);
}

// The composer is built anew for each call from the object's current configuration, so changes
// that the earlier stages made to `config` reach it. Model and data splits come from the caller,
// which must pass the wrapped forms that `come_on_stage` returned.
py::tuple conduct(py::object self, py::object model, py::object data_splits) {
    py::object composer = VKIT_IMPORTED("Composer")(
        self.attr("framework"), data_splits, model, self.attr("config"), self.attr("custom_profiler_functions"));
    // The composer must answer with exactly three values: the best model, whether it improves on
    // the reference, and the second best or None. `showtime` relies on these positions when it
    // passes them to `exit_stage`.
    std::vector<py::object> result = unpack(composer.attr("play")(), 3);
    return py::make_tuple(result[0], result[1], result[2]);
}

// The tally of one run of the job, for as long as it lives: the training
// loops that diverge are counted in it, from 0 for each run and in no other
// job's tally (the loop extensions count through the function in the context
// variable `_divergences`), and the exports of the run record there what they
// could not write.
class JobRun {
public:
    // The tally that was current is remembered before this one replaces it, so a job started
    // inside another one counts for itself and the outer job carries on with its own count
    // afterwards.
    JobRun()
        : outer_(current_tally()),
          var_(vkit::module_attr("vantrel.core.loop.extension", "_divergences")),
          token_(start()) {
        // This happens only after all members are built. If the import or the setting of the
        // context variable throws, the destructor doesn't run, and the current tally still points
        // at the outer one instead of at a dead object.
        current_tally() = &tally_;
    }
    // A copy would restore the outer tally and reset the same token a second time, and
    // `current_tally()` points at the member of this very object, so the run has to stay in one
    // place.
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

    ~JobRun() {
        // The pointer is restored first and outside the try block, so it never outlives `tally_`,
        // even when the reset below fails.
        current_tally() = outer_;
        try {
            // A token can be used once and only in the context where it was made; otherwise Python
            // raises. The error is reported as unraisable because an exception leaving a
            // destructor, perhaps while another one is already unwinding the job, would end the
            // process.
            var_.attr("reset")(token_);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("ending the count of the job's diverged training loops");
        }
    }

    long divergences() const { return *tally_.divergences; }

private:
    py::object start() {
        // The callback holds its own share of the counter, not a pointer to this object. A loop
        // that kept the function past the end of the run would still increment live memory.
        std::shared_ptr<long> count = tally_.divergences;
        // `set` returns the token that the destructor needs to bring back the previous function.
        // With nested jobs this restores the outer job's counter, not an empty variable.
        return var_.attr("set")(py::cpp_function([count]() { ++*count; }));
    }

    // The declaration order matters, because members are initialised in this order: `start()`
    // reads `tally_.divergences` and calls `var_`, so both must stand above `token_`.
    RunTally tally_;
    RunTally* outer_;
    py::object var_;
    py::object token_;
};

// The stages are called through the Python object and not as C++ functions, so a subclass that
// overrides one of them takes part. Any exception ends the job at that stage, and the later ones
// don't run.
py::object showtime(py::object self, py::object dryrun) {
    py::object formatter = VKIT_IMPORTED("vlogger").attr("console_out_formatter");
    VKIT_INFO(VKIT_LOGGER, "%s", formatter.attr("get_program_args")());
    VKIT_DEBUG(VKIT_LOGGER, "Configuration: %s", self.attr("config"));
    VKIT_INFO(VKIT_LOGGER, "%s", formatter.attr("make_header")());
    bool caching = vkit::truthy(VKIT_IMPORTED("VantrelCache").attr("enabled")());
    VKIT_INFO(VKIT_LOGGER, caching ? "Vantrel Caching enabled" : "Vantrel Caching disabled");

    std::vector<py::object> stage = unpack(self.attr("come_on_stage")(py::arg("dryrun") = dryrun), 2);
    py::object model = stage[0];
    py::object data_splits = stage[1];
    // The checks run before the reference export, with the sanity check in front: the plan and
    // metric checks use the same model and splits, and their messages would mislead if the data or
    // the forward pass were already broken.
    self.attr("sanity_check")(model, data_splits);
    // Every mistake that can be known before the export is refused before it.
    self.attr("_check_plan_settings")(model, data_splits);
    // This one evaluates the model, so it follows the settings check, which touches no model. As
    // an example, a reference metric of 0.70 with a delta of 0.75 would put the target at -0.05
    // and is refused.
    self.attr("_check_reference_metric")(model, data_splits);
    formatter = VKIT_IMPORTED("vlogger").attr("console_out_formatter");
    for (py::handle line : formatter.attr("make_data_splits_strings")(data_splits))
        VKIT_INFO(VKIT_LOGGER, "%s", line);
    // The reference is written before `conduct`, so it holds the model as it was prepared, and it
    // is already on disk if the composition fails later.
    self.attr("export")(model, data_splits, "ref_model", py::arg("is_ref") = true);
    std::vector<py::object> result = unpack(self.attr("conduct")(model, data_splits), 3);
    // The results change places here: the composer's second value, the improvement flag, becomes
    // the third argument, and the second best goes by keyword. The job's return value is whatever
    // `exit_stage` chooses from them.
    return self.attr("exit_stage")(result[0], data_splits, result[1], py::arg("second_best") = result[2]);
}

// The job, with the training loops that diverge during it counted and, after
// the closing line, how many did.
py::object counted_showtime(py::object self, py::object dryrun) {
    // The run must be opened before the first stage and stay alive until the report has read its
    // count. On an exception its destructor still restores the outer tally, but no report is made.
    JobRun run;
    py::object result = showtime(self, dryrun);
    report_divergences(self, run.divergences());
    return result;
}

void make_Conductor(py::module_& m) {
    py::object none = py::none();
    // Python's `showtime` is bound to `counted_showtime`, so a job started from Python has its
    // tally. The stages are bound by name as well, which is what lets `showtime` reach them
    // through the object.
    vkit::ClassBuilder(m, "Conductor")
        .doc("Drives one optimisation job: configuration, preparation through the adapter, checks, composition "
             "and exports.")
        .def_init(&conductor_init, py::arg("framework"), py::arg("data"), py::arg("model"), py::arg("config"),
                  py::arg("eval_func") = none, py::arg("custom_profiler_functions") = none,
                  py::arg("loss_function_cls") = none, py::arg("loss_function_kwargs") = none,
                  py::arg("forward_pass") = none)
        .def_static("load_from_pickle", &load_from_pickle, py::arg("framework"), py::arg("path"),
                    py::arg("native_model"),
                    "Rebuilds the model stored at `path` (a \"pkl\" export) on a clone of `native_model` wrapped "
                    "by `framework`.")
        .def("come_on_stage", &come_on_stage, py::arg("dryrun") = false,
             "Completes the configuration, initialises the adapter, wraps the model, applies the task presets and "
             "wraps the data; returns (wrapped model, data splits).")
        .def("conduct", &conduct, py::arg("model"), py::arg("data_splits"),
             "Runs the composer; returns (best model, whether it improves on the reference, second best or None).")
        .def("exit_stage", &exit_stage, py::arg("best_model"), py::arg("data_splits"), py::arg("masterpiece"),
             py::arg("second_best") = none,
             "Exports the results and returns the best model, or the second best when there is no best one.")
        .def("_exit_stage", &exit_stage_pair, py::arg("best_model"), py::arg("data_splits"), py::arg("masterpiece"),
             py::arg("second_best") = none,
             "Exports the best and the second best model and logs the closing line; returns both.")
        .def("export_best_model", &export_best_model, py::arg("best_model"), py::arg("data_splits"),
             py::arg("masterpiece"), "Exports `best_model` as \"opt_model\" and returns it.")
        .def("export_second_best_model", &export_second_best_model, py::arg("second_best"), py::arg("data_splits"),
             "Exports `second_best` as \"second_best_model\" and returns it.")
        .def("showtime", &counted_showtime, py::arg("dryrun") = false,
             "This is the entry point of Job and user-level script")
        .def("export", &export_model, py::arg("model"), py::arg("data_splits"), py::arg("name"),
             py::arg("is_ref") = false,
             "Writes `model` under the export root as `name`: its \"pkl\" file, then the configured format. "
             "Only the master process writes.")
        .def("prepare_config", &prepare_config,
             "Completes the configuration (a mapping or a YAML path) with the defaults, the export settings, the "
             "device and the optimisation style.")
        .def("parse_task_type", &parse_task_type, py::arg("model") = none, py::arg("dryrun") = false,
             "Applies the task and level presets and the loop sections; checks what the job needs.")
        .def("sanity_check", &sanity_check, py::arg("model"), py::arg("data_splits"),
             "Checks the data splits and one real and one random forward pass on a clone of `model`.")
        .def("_check_plan_settings", &check_plan_settings, py::arg("model"), py::arg("data_splits"),
             "Builds the loop sections and the plans the job will run (with a stand-in target) as they will be "
             "built, touching no model; refuses a setting they refuse with a VUserError naming it.")
        .def("_check_reference_metric", &check_reference_metric, py::arg("model"), py::arg("data_splits"),
             "Evaluates `model` once and refuses a 'delta' above its metric, which puts the target below zero.")
        .def("make_loop_config", &make_loop_config, py::arg("dryrun") = false,
             "The configuration merged over the loop sections \"honel\" and \"full_trainer\".")
        .def("get_config_level", &get_config_level, py::arg("level"),
             "The search preset of level 1 or 2 for the \"bsd\" section.")
        .finish();
}

}  // namespace
}  // namespace conductor

PYBIND11_MODULE(conductor, m) {
    m.doc() = "The conductor: one optimisation job from the user's arguments to the exported result.";
    // What the stages reach at call time, imported once here.
    vkit::bind_import(m, "Enum", "enum");
    vkit::bind_module(m, "os", "os");
    vkit::bind_module(m, "yaml", "yaml");
    conductor::make_ConfigLoader(m);
    vkit::bind_import(m, "Device", "halcyra.profiler");
    vkit::bind_import(m, "ComputeEvalMetric", "halcyra.profiler");
    vkit::bind_module(m, "vlogger", "vantrel.vlogger");
    vkit::bind_import(m, "Composer", "vantrel.composer");
    vkit::bind_import(m, "CheckpointManager", "vantrel.core.loop.checkpoint");
    vkit::bind_import(m, "update_dict", "vantrel.core.tools");
    vkit::bind_import(m, "Kelvar", "vantrel.core.kelvar");
    vkit::bind_import(m, "LayerSizeHonel", "vantrel.core.kelvar.honel");
    vkit::bind_import(m, "KnowledgeDistillation", "vantrel.framework.functions");
    vkit::bind_import(m, "VantrelCache", "vantrel.vcache");
    vkit::bind_import(m, "NetworkCapacity", "vantrel.plans.plan");
    vkit::install_logger(m);
    std::vector<std::pair<std::string, py::object>> tasks;
    // Names and values are paired by index: the first name takes `TASK_TYPES[0]`, the last one
    // `TASK_TYPES[3]`. The loop runs to the size of `TASK_TYPES`, so a new task type needs its
    // name added here at the same position.
    const char* members[] = {"CLS", "OD", "SEG", "CUSTOM"};
    for (size_t i = 0; i < conductor::TASK_TYPES.size(); ++i)
        tasks.emplace_back(members[i], py::str(conductor::TASK_TYPES[i]));
    m.attr("Task") = vkit::make_enum(m, "Task", tasks);
    conductor::make_Conductor(m);
}
