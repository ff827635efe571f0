// The ready-made training-loop extensions: evaluation and tracking, flags and
// stopping criteria, best-model selection, checkpoints and reload callbacks,
// the learning-rate scheduler base, progress logging and timing.
//
// Every class here is an ordinary Python class built on the bases of
// `vantrel.core.loop.grundel`; constructors hand their remaining keywords along
// the MRO, so a setting that no class on the chain takes is refused by
// `TrainingLoopExtension`.  The classes live in one part per concept, under
// extension/.
#include "extension/common.hpp"
#include "extension/tracking.hpp"
#include "extension/flags.hpp"
#include "extension/best_model.hpp"
#include "extension/scheduler.hpp"
#include "extension/progress.hpp"

namespace {

// The names other modules provide, read through this module at call time.
void import_names(py::module_& m) {
    m.attr("op") = py::module_::import("operator");
    m.attr("time") = py::module_::import("time");
    m.attr("np") = py::module_::import("numpy");
    m.attr("AverageAggregator") = py::module_::import("halcyra.profiler.utils").attr("AverageAggregator");
    m.attr("vlogger") = py::module_::import("vantrel.vlogger");
    m.attr("cast_tuple") = py::module_::import("vantrel.core.tools").attr("cast_tuple");
    m.attr("NotSupportedError") = py::module_::import("vantrel.vexceptions").attr("NotSupportedError");
    py::module_ grundel = py::module_::import("vantrel.core.loop.grundel");
    for (const char* name : {"SubscriberExtension", "PublisherExtension", "EventSubscriber", "TrainingLoopReturnValue"})
        m.attr(name) = grundel.attr(name);
    m.attr("logger") = m.attr("vlogger").attr("getLogger")("vantrel.core.loop.extension");
    // What counts a loop of the running job that stops on a non-finite loss,
    // a function called once for each, or None outside a job: a job sets its
    // own for as long as it runs, so neither jobs run one after the other nor
    // jobs on other threads count each other's loops.
    m.attr("_divergences") =
        py::module_::import("contextvars").attr("ContextVar")("vantrel_divergences", py::arg("default") = py::none());
}

}  // namespace

PYBIND11_MODULE(extension, m) {
    this_module = m.inc_ref();
    import_names(m);

    py::list all;
    for (const char* name : {"Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring",
                             "IterateAndBreak", "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue",
                             "MaxSteps", "BestModelSelector", "Checkpoint", "LoopTimer", "TimeBatchesAndBreak",
                             "NaNBreaker", "ComparingValue", "CheckpointLoadCallbacks"})
        all.append(py::str(name));
    m.attr("__all__") = all;
    m.def("str_to_operator", &str_to_operator, py::arg("s"));

    Bases bases;
    bases.subscriber = m.attr("SubscriberExtension");
    bases.publisher = m.attr("PublisherExtension");
    bases.event_subscriber = m.attr("EventSubscriber");
    make_mixins(m, bases);
    make_tracking(m, bases);
    make_monitoring(m, bases);
    make_split_eval(m);
    make_training_loss_monitoring(m);
    make_flag_pubsub(m, bases);
    make_best_value(m);
    make_patience_counter(m);
    make_max_steps(m, bases);
    make_comparing_value(m, bases);
    make_main_loop_finisher(m, bases);
    make_checkpoint(m, bases);
    make_best_model_selector(m);
    make_pretty_logging(m, bases);
    make_lr_scheduler(m, bases);
    make_iterate_and_break(m, bases);
    make_loop_timer(m, bases);
    make_time_batches_and_break(m);
    make_nan_breaker(m, bases);
    make_checkpoint_load_callbacks(m, bases);
}
