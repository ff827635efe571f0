// The public entry: a job hands the optimisation to its conductor, times the
// run and reports failures in the product's words, a short tail on the
// console and the full traceback in the run log.
//
// The conductor class is a name of this module, imported when it loads and
// read at each use, so a class replaced here or on the conductor's own module
// takes effect for the next job.  The wall clock is the module's `time`
// attribute, read at each use for the same reason.
//
// Interrupts.  A Ctrl-C ends the job with exit status 1 and logs nothing;
// the run log's handlers are flushed first, so what the job logged until then
// is in the file.  While the job runs, one that met a finaliser, where Python
// could only print it as ignored, is delivered again (vkit/interrupts.hpp), so
// that it still stops the job.
//
// The failure tail.  The engine's own modules are compiled: their frames
// never show in a traceback, so the lines after the last one that names the
// package may be none at all, or may start inside the exception's own text.
// The tail therefore always ends with the exception's own lines.
#include <vkit/imports.hpp>
#include <vkit/interrupts.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

py::object logger() { return VKIT_LOGGER; }
py::object this_module() { return py::module_::import(VKIT_MODULE_NAME); }
py::object vlogger(const char* name) { return VKIT_IMPORTED("vlogger").attr(name); }
py::object exception_type(const char* name) { return VKIT_IMPORTED(name); }
py::object conductor_class() { return VKIT_IMPORTED("Conductor"); }

bool dev_mode() { return vkit::truthy(VKIT_IMPORTED("is_dev_mode")()); }

double wall_clock() { return py::cast<double>(py::float_(this_module().attr("time").attr("time")())); }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string joined_traceback(py::object lines) { return py::str("").attr("join")(lines).cast<std::string>(); }

// The lines after the last one that names the package (all of them when none
// does), then the exception's own lines when they are not already the end,
// joined with a line break and a blank.
std::string failure_tail(const std::string& full, const std::string& exception_only) {
    std::vector<std::string> lines = split_lines(full);
    std::size_t start = lines.size();
    while (start > 0 && lines[start - 1].find("vantrel") == std::string::npos)
        --start;
    std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end());

    // The longest end of the tail that is also the end of the exception's own
    // lines gives way to all of them: a cut inside the exception's text is
    // completed, and a tail that already ends with them stays as it is.
    std::vector<std::string> own = split_lines(exception_only);
    std::size_t overlap = std::min(tail.size(), own.size());
    while (overlap > 0 && !std::equal(own.end() - static_cast<std::ptrdiff_t>(overlap), own.end(),
                                      tail.end() - static_cast<std::ptrdiff_t>(overlap)))
        --overlap;
    tail.erase(tail.end() - static_cast<std::ptrdiff_t>(overlap), tail.end());
    tail.insert(tail.end(), own.begin(), own.end());
    std::string text;
    for (std::size_t i = 0; i < tail.size(); ++i)
        text += (i ? "\n " : "") + tail[i];
    return text;
}

void report_failure(py::handle self, py::error_already_set& e) {
    py::object traceback = py::module_::import("traceback");
    // An error raised by compiled code with no Python frame between it and
    // this call carries no traceback object at all.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    std::string full = joined_traceback(traceback.attr("format_exception")(e.type(), e.value(), trace));
    std::string own = joined_traceback(traceback.attr("format_exception_only")(e.type(), e.value()));
    VKIT_ERROR(logger(), "Ooops something went wrong, job id %s", self.attr("id"));
    VKIT_ERROR(logger(), "%s", failure_tail(full, own));
    VKIT_CRITICAL(logger(), "%s", full);
}

// Every handler between the job's logger and the root of the product's tree,
// flushed: the run log is complete before the process ends.
void flush_run_log() {
    for (py::object lg = logger(); !lg.is_none(); lg = lg.attr("parent")) {
        for (auto handler : lg.attr("handlers"))
            handler.attr("flush")();
        if (!vkit::truthy(lg.attr("propagate")))
            break;
    }
}

void init(py::object self, py::object framework, py::object data, py::object model, py::object config,
          py::object vtype, py::object eval_func, py::object custom_profiler_functions, py::object loss_function_cls,
          py::object loss_function_kwargs, py::object forward_pass) {
    self.attr("id") = vlogger("JOB_ID");
    self.attr("vtype") = vtype;
    if (!vtype.equal(py::str("optimize")))
        vkit::raise(exception_type("NotSupportedError"), "Unsupported job type: " + vkit::str(vtype));
    self.attr("conductor") = conductor_class()(framework, data, model, config, eval_func, custom_profiler_functions,
                                               loss_function_cls, loss_function_kwargs, forward_pass);
}

py::object run(py::object self, py::object dryrun) {
    VKIT_INFO(logger(), "Starting job with ID: %s", self.attr("id"));
    double start = wall_clock();
    py::object result = py::none();
    try {
        vkit::InterruptRedelivery redelivery;
        try {
            result = self.attr("conductor").attr("showtime")(py::arg("dryrun") = dryrun);
        } catch (py::error_already_set&) {
            // An interrupt that a finaliser could not raise, followed by an
            // error: the user stopped the job, and the interrupt would
            // otherwise fire in the middle of the error's report.
            vkit::InterruptRedelivery::raise_pending();
            throw;
        }
        vkit::InterruptRedelivery::raise_pending();
    } catch (py::error_already_set& e) {
        if (e.matches(exception_type("VUserError"))) {
            if (dev_mode())
                throw;
            VKIT_ERROR(logger(), "%s", e.value());
        } else if (e.matches(PyExc_KeyboardInterrupt)) {
            flush_run_log();
            vkit::module_attr("sys", "exit")(1);
        } else if (e.matches(PyExc_Exception)) {
            if (dev_mode())
                throw;
            report_failure(self, e);
        } else {
            throw;
        }
    }
    VKIT_INFO(logger(), "Job with ID %s finished", self.attr("id"));
    py::object duration = py::float_(std::fabs(wall_clock() - start));
    VKIT_INFO(logger(), "Total execution time: %s",
              vlogger("console_out_formatter").attr("format_time_float_seconds")(duration));
    VKIT_INFO(logger(), "Log has been exported to: %s", vlogger("local_file_path"));
    return result.is_none() ? result : result.attr("native_model");
}

py::object load_from_pickle(py::object framework, py::object path, py::object native_model) {
    return conductor_class().attr("load_from_pickle")(framework, path, native_model).attr("native_model");
}

// What `help(Vantrel)` and editors show: every argument, what it must be, and
// what `run` hands back in each outcome.
const char* const JOB_DOC = R"(One optimisation job: a trained network made smaller or faster within a tolerance.

    job = Vantrel(framework, data, model, config)
    optimized = job.run()

Arguments:
    framework: the adapter of the network's library, e.g. ``vantrel_torch.TorchFramework()``.
    data: a mapping of split name to data loader, e.g. ``{"train": train_loader, "test": test_loader}``.
        "train" is required; the metric is measured on the split named by the configuration's
        "eval_split" ("test" by default).  The adapter reads ``(inputs, labels)`` batches; other
        batches need ``forward_pass``.
    model: the trained network of that library (a ``torch.nn.Module``).  It is never modified.
    config: a mapping of settings, or the path of a YAML file holding one.  "delta" (the drop of
        the metric you accept, in the metric's own units) is required; see the README for the rest.
    vtype: the job type; only "optimize" exists.
    eval_func: the evaluation metric, higher is better: called as
        ``eval_func(native_model, data_split, device=device)`` and returning a number, or a mapping
        holding the number under the configuration's "eval_key".  By default the adapter's
        accuracy (a fraction in [0, 1]) for "task_type" "classification"; required otherwise.
    custom_profiler_functions: extra profiler functions (``halcyra.profiler.ProfilerFunction``
        instances) whose status replaces or joins the profiler's own, or None.
    loss_function_cls: the class of the fine-tuning loss; an instance is called as
        ``loss(native_model, batch)`` and returns the loss.  Classification uses the adapter's
        distillation loss from the reference model by default.
    loss_function_kwargs: the keyword arguments the loss class is built with (a mapping), or None.
    forward_pass: how a batch becomes the model's inputs, e.g.
        ``vantrel_torch.TorchForwardPass(model_input_pattern=(0, 1, "_"))`` for batches of two
        inputs and a label; None reads ``(inputs, labels)``.

Mistakes in the arguments or the configuration are refused before any work: with the error
the engine raises for that mistake where it has one of its own (an unknown "task_type" with
the ``Task`` lookup's ``ValueError``, an unknown "bsc" -> "recipe" with an ``AssertionError``),
otherwise with a ``VUserError`` naming the setting; `run` reports it and returns None.)";

const char* const RUN_DOC = R"(Runs the job and writes its exports.

Returns:
    the optimised native model (a new one, the reference left as it was) when the search found a
    model within the target that improves on the reference;
    the reference when nothing improved on it (logged as "Unfortunately ..."): `model` itself, or a
    copy of it that went through the search;
    None when the job failed: the error is reported on the console (one line for a mistake in
    the input, a short traceback otherwise) and in the run log.  With VANTREL_DEV_MODE=1 the
    error is raised instead.

A Ctrl-C stops the job: the process ends with exit status 1.  A rerun resumes the fine-tunings
from their checkpoints only with caching on (VANTREL_CACHE=1); with caching off it starts over.

With ``dryrun=True`` the search runs with short loops (a quick check of the whole job) and
writes its exports like any run.)";

py::object make_Job(py::module_& m) {
    vkit::ClassBuilder b(m, "Job");
    b.doc(JOB_DOC);
    b.def_init(&init, py::arg("framework"), py::arg("data"), py::arg("model"), py::arg("config"),
               py::arg("vtype") = "optimize", py::arg("eval_func") = py::none(),
               py::arg("custom_profiler_functions") = py::none(), py::arg("loss_function_cls") = py::none(),
               py::arg("loss_function_kwargs") = py::none(), py::arg("forward_pass") = py::none());
    b.def("run", &run, py::arg("dryrun") = false, RUN_DOC);
    b.def_static("load_from_pickle", &load_from_pickle, py::arg("framework"), py::arg("path"),
                 py::arg("native_model"),
                 "The native model stored at `path` (a \"pkl\" export), rebuilt on a copy of `native_model`, a "
                 "fresh instance of the reference model's class, wrapped by `framework`.");
    return b.finish();
}

void make_Vantrel(py::module_& m, py::object job) {
    vkit::ClassBuilder b(m, "Vantrel", py::make_tuple(job));
    b.doc(JOB_DOC);
    b.finish();
}

}  // namespace

PYBIND11_MODULE(job, m) {
    m.doc() = "The job entry: runs a whole optimisation, times it and reports its failures.";
    vkit::bind_import(m, "Conductor", "vantrel.conductor");
    vkit::bind_module(m, "vlogger", "vantrel.vlogger");
    vkit::bind_import(m, "NotSupportedError", "vantrel.vexceptions");
    vkit::bind_import(m, "VUserError", "vantrel.vexceptions");
    vkit::bind_import(m, "is_dev_mode", "vantrel.core.tools");
    m.attr("time") = py::module_::import("time");
    vkit::install_logger(m);
    make_Vantrel(m, make_Job(m));
}
