// What every optimisation plan shares: the network capacity, the plan base
// with its configuration merge and its memoised preparation, and the tracker
// of the second-best solution.
//
// A plan is prepared once (the training-loop helper, the probe grid) and the
// composer asks for its estimate before it runs it, so the preparation is
// memoised.  The memo has room for one plan only, shared by every plan of the
// process: preparing another plan drops the previous entry, and with it the
// helper and grid it kept alive.
#include <vkit/abstract.hpp>
#include <vkit/convert.hpp>
#include <vkit/planerrors.hpp>
#include <vkit/plansearch.hpp>
#include <vkit/vkit.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "vantrel.plans.plan";
// Module attribute that holds the memo: none, or the pair (plan, prepared value).
constexpr const char* MEMO = "_PREPARED";

py::object module() { return py::module_::import(MODULE); }

// ---------------------------------------------------------------------------
// Network capacity

void make_NetworkCapacity(py::module_& m) {
    m.attr("NetworkCapacity") = vkit::make_enum(
        m, "NetworkCapacity", {{"HIGH", py::int_(2)}, {"LOW", py::int_(1)}, {"UNKNOWN", py::int_(-1)}});
}

// ---------------------------------------------------------------------------
// Configuration merge: plan defaults < the plan's own section < top-level keys.

// A configuration or a section that is not a mapping fails where the merge
// first uses it as one, with the host's own error.
py::object prepare_config(py::object self, py::object config) {
    py::str full_trainer("full_trainer");
    if (vkit::truthy(self.attr("_full_trainer_based")) && !vkit::contains(config, full_trainer))
        vkit::raise_with(PyExc_KeyError, py::str(vkit::plan_errors::NO_FULL_TRAINER));
    py::object update_dict = module().attr("update_dict");
    py::object specific = self.attr("make_specific_config")(config);
    py::object name = self.attr("name");
    py::object section = vkit::contains(config, name) ? py::object(config[name]) : py::object(py::none());
    // An empty section stays where it is and travels on like any other key.
    if (section.is_none() || !vkit::truthy(section))
        return update_dict(specific, config);
    specific = update_dict(specific, section);
    // The caller's mapping loses the section only once the whole merge has
    // succeeded; a merge that fails leaves the mapping as it was.
    py::dict rest;
    for (py::handle key : config)
        if (!key.equal(name))
            rest[key] = config[key];
    py::object merged = update_dict(specific, rest);
    config.attr("__delitem__")(name);
    return merged;
}

// ---------------------------------------------------------------------------
// The memo

py::object prepare_plan(py::object self) {
    py::object memo = module().attr(MEMO);
    if (!memo.is_none() && memo.attr("__getitem__")(0).is(self))
        return memo.attr("__getitem__")(1);
    py::object value = self.attr("_prepare_plan")();
    module().attr(MEMO) = py::make_tuple(self, value);
    return value;
}

py::object run(py::object self, py::object use_cache) {
    if (!py::bool_(use_cache))
        module().attr(MEMO) = py::none();
    py::object prepared = self.attr("prepare_plan")();
    return self.attr("_run")(prepared);
}

void init_plan(const vkit::ClassRef& ref, py::object self, py::object framework, py::object ds, py::object model,
               py::object config, py::object reference_model, py::object task_type, py::object tracker) {
    vkit::super(*ref, self).attr("__init__")();
    self.attr("framework") = framework;
    self.attr("ds") = ds;
    self.attr("model") = model;
    self.attr("reference_model") = reference_model;
    self.attr("task_type") = task_type;
    self.attr("config") = self.attr("prepare_config")(config);
    self.attr("second_best_tracker") =
        tracker.is_none() ? module().attr("SecondBestSolutionTracker")() : tracker;
}

py::object raising_hook(const char* name) {
    return py::cpp_function(
        [](py::args, py::kwargs) -> py::object { vkit::raise_with(PyExc_NotImplementedError, py::none()); },
        py::name(name));
}

void make_Plan(py::module_& m) {
    vkit::ClassBuilder b(m, "Plan", py::make_tuple(vkit::import("abc").attr("ABC")), true);
    vkit::ClassRef ref = b.ref();
    b.doc("One search strategy over a model.  Plan(framework, ds, model, config, reference_model, "
          "task_type=\"classification\", second_best_tracker=None): the configuration is merged once, here "
          "(`prepare_config`); `run` prepares the plan (memoised, see `prepare_plan`) and searches (`_run`).  "
          "Subclasses define `name`, `_prepare_plan`, `_run` and `estimate_execution`.")
        .attr("_full_trainer_based", py::bool_(true))
        .def_init(
            [ref](py::object self, py::object framework, py::object ds, py::object model, py::object config,
                  py::object reference_model, py::object task_type, py::object second_best_tracker) {
                init_plan(ref, self, framework, ds, model, config, reference_model, task_type,
                          second_best_tracker);
            },
            py::arg("framework"), py::arg("ds"), py::arg("model"), py::arg("config"), py::arg("reference_model"),
            py::arg("task_type") = "classification", py::arg("second_best_tracker") = py::none())
        .def("run", &run, py::arg("use_cache") = false,
             "Searches and returns the plan's result.  Without `use_cache` the memoised preparation is dropped "
             "first, whichever plan it belongs to.")
        .def_abstract_property("name", false, "The plan's name, also the key of its configuration section.")
        .def("prepare_plan", &prepare_plan,
             "What `_prepare_plan` returns, memoised: the memo holds one plan (by identity) for the whole process.")
        .attr("_prepare_plan", vkit::detail::instance_method(raising_hook("_prepare_plan")))
        .attr("_run", vkit::detail::instance_method(raising_hook("_run")))
        .attr("estimate_execution", vkit::detail::instance_method(raising_hook("estimate_execution")))
        .def("prepare_config", &prepare_config, py::arg("config"),
             "The plan's configuration: its defaults, then its own section (deleted from `config` when it is "
             "neither None nor empty), then every top-level key of `config`, each merged over the one before.")
        .def(
            "make_specific_config", [](py::object, py::object) { return py::dict(); }, py::arg("config"),
            "The plan's defaults, as a new mapping; `config` is the caller's whole mapping.");
    b.finish();
}

// ---------------------------------------------------------------------------
// The second-best tracker

// Whether a rejected candidate takes the second place from the current second
// best, both measured against the solution (all comparisons strict).
bool takes_second_place(double solution_metric, double solution_size, double current_metric, double current_size,
                        double new_metric, double new_size) {
    // A second best larger than the solution gives way to anything smaller than itself.
    if (current_size > solution_size && new_size < current_size)
        return true;
    double new_dist = std::fabs(new_metric - solution_metric);
    double current_dist = std::fabs(current_metric - solution_metric);
    return new_dist < current_dist && new_size < solution_size;
}

double status_number(py::handle status, const char* key) {
    return vkit::arg<double>(vkit::setting(status, key), {nullptr, key});
}

// The model's status, measured under `status_kwargs`.  The model is measured
// afresh unless the caller says otherwise: a clone's profiler comes with its
// parent's status.  A search that has just compared the candidate with the
// reference passes `recompute=False`, so the candidate is not evaluated twice.
py::dict measured_status(py::handle model, const py::kwargs& status_kwargs) {
    py::object profiler = model.attr("profiler");
    profiler.attr("compute_network_status")(**status_kwargs);
    // A copy of its own: the profiler's mapping changes with its next measurement.
    return py::dict(profiler.attr("status_to_dict")());
}

// A candidate whose training diverged has no metric to compare.
bool diverged(py::handle status) {
    py::str key("eval_metric");
    if (!status.attr("__contains__")(key).cast<bool>())
        return false;  // a missing metric fails later, with its key
    double metric = status_number(status, "eval_metric");
    return !std::isfinite(metric);
}

void set_solution(py::object self, py::object model, py::kwargs status_kwargs) {
    py::dict status = measured_status(model, status_kwargs);
    if (diverged(status)) {
        VKIT_DEBUG(VKIT_LOGGER, "Ignoring a solution whose metric is not finite: %s", status["eval_metric"]);
        return;
    }
    self.attr("_solution_status_dict") = status;
}

void record_second(py::object self, py::object model, py::dict status) {
    self.attr("_second_solution_status_dict") = status;
    self.attr("second_solution") = model.attr("clone")();
}

void update_2nd_best(py::object self, py::object model, py::kwargs status_kwargs) {
    py::dict status = measured_status(model, status_kwargs);
    if (diverged(status)) {
        VKIT_DEBUG(VKIT_LOGGER, "Ignoring a candidate whose metric is not finite: %s", status["eval_metric"]);
        return;
    }
    py::object solution = self.attr("_solution_status_dict");
    if (solution.is_none() || self.attr("second_solution").is_none()) {
        record_second(self, model, status);
        return;
    }
    py::object current = self.attr("_second_solution_status_dict");
    bool takes = takes_second_place(status_number(solution, "eval_metric"), status_number(solution, "model_size"),
                                    status_number(current, "eval_metric"), status_number(current, "model_size"),
                                    status_number(status, "eval_metric"), status_number(status, "model_size"));
    if (!takes)
        return;
    VKIT_DEBUG(VKIT_LOGGER, "This model is now second best solution of current plan");
    record_second(self, model, status);
}

void make_SecondBestSolutionTracker(py::module_& m) {
    vkit::ClassBuilder b(m, "SecondBestSolutionTracker");
    vkit::ClassRef ref = b.ref();
    b.doc("Keeps the status of the accepted solution and, as `second_solution`, a clone of one rejected "
          "candidate: the first ones offered until a solution exists, then one that is smaller than a second best "
          "larger than the solution, or smaller than the solution with a metric closer to the solution's.  "
          "Candidates whose metric is not finite are ignored.")
        .def_init([ref](py::object self) {
            vkit::super(*ref, self).attr("__init__")();
            self.attr("_solution_status_dict") = py::none();
            self.attr("second_solution") = py::none();
            self.attr("_second_solution_status_dict") = py::none();
        })
        .def("set_solution", &set_solution, py::arg("model"),
             "Records the status of an accepted model: its profiler's network status under `status_kwargs`, measured "
             "afresh unless they say `recompute=False`.")
        .def("update_2nd_best", &update_2nd_best, py::arg("model"),
             "Offers a rejected model as the second best; a clone of it is kept when it takes the place.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(plan, m) {
    m.doc() = "The plan base with its configuration merge and memoised preparation, the network capacity and the "
              "second-best tracker.";
    m.attr("update_dict") = vkit::import("vantrel.core.tools").attr("update_dict");
    vkit::install_logger(m);
    m.attr(MEMO) = py::none();
    // The one timing of the job's reference that every plan's estimate reads
    // (see vkit::reference_timing): none, or (weak reference to its profiler,
    // device, the value measured, seconds).
    m.attr("_TIMED_REFERENCE") = py::none();
    make_NetworkCapacity(m);
    make_Plan(m);
    make_SecondBestSolutionTracker(m);
}
