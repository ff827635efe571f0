// Progress and timing: `PrettyLogging` prints each step's record and the
// quarters of the budget; `LoopTimer` times epochs and iterations;
// `TimeBatchesAndBreak` times a few batches and stops the loop.
//
// The loop timer keeps one aggregator for its whole life, so the iteration
// time of an epoch record is the total of every iteration timed so far.  Its
// handler runs at every iteration and is a toolkit fast method.
#pragma once

#include "flags.hpp"

#include <cstdio>
#include <vector>

namespace {

// --- progress logging ------------------------------------------------------------------

// Progress-line text of a number: "%.4g" below 1 in magnitude, "%.2f" from 1 on.
std::string format_float_text(double f) {
    if (std::isnan(f))
        return "nan";  // the host never prints a sign on NaN
    // Magnitude decides the format, so -0.5 is treated like 0.5: 0.000123456 gives "0.0001235" and
    // 12.3456 gives "12.35". An infinity is not below 1 and takes the second format.
    const char* fmt = std::fabs(f) < 1.0 ? "%.4g" : "%.2f";
    // The first call only measures: it returns the length without the terminating zero, hence the
    // extra byte in the buffer and its absence from the returned string. A fixed buffer would not
    // do, because "%.2f" of a value such as 1e300 needs over 300 characters.
    int size = std::snprintf(nullptr, 0, fmt, f);
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::snprintf(buffer.data(), buffer.size(), fmt, f);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

// The progress message of step `n` (counted from 1) out of `maximum`: "25",
// "50" or "75" at the quarters, empty elsewhere and for budgets of 5 or less.
std::string progress_text(long long n, double maximum) {
    // Both tests are written as negations so that a NaN budget also ends here. The upper bound
    // keeps the quarter within the range of `long long` for the cast below.
    if (!(maximum > 5) || !(maximum < 1e18))
        return "";
    // The quarter is rounded down, so labels can come early. A budget of 10 gives q = 2: steps 2,
    // 4 and 6 yield "25", "50" and "75", while steps 8 and 10 divide to 4 and 5 and yield nothing.
    long long q = static_cast<long long>(maximum / 4);
    // The test for q below 1 must stay first, since the remainder by zero is undefined.
    if (q < 1 || n % q != 0)
        return "";
    switch (n / q) {
        case 1: return "25";
        case 2: return "50";
        case 3: return "75";
        default: return "";
    }
}

// Anything but a Python float, integers and strings included, comes back unchanged. The report
// looks this function up on the extension instance, so a subclass can replace it.
py::object format_float(py::object f) {
    if (!py::isinstance<py::float_>(f))
        return f;
    return py::str(format_float_text(f.cast<double>()));
}

// The step budget a progress line shows for epoch or iteration steps: the
// loop's `MaxSteps` of that kind, or none (an infinite budget is no budget).
py::object step_budget(py::handle loop, bool epoch) {
    py::object max_steps =
        loop.attr("get_extension")(py::arg("instance_type") = module_attr("MaxSteps"), py::arg("unfound") = py::none());
    // The kind must match as well: a budget counted in epochs is not shown against iteration
    // steps, nor the reverse.
    if (max_steps.is_none() || truthy(max_steps.attr("is_epoch_based")) != epoch)
        return py::none();
    py::object maximum = max_steps.attr("max_value");
    // Only floats are tested for being finite; an integer budget is returned as it is, without a
    // conversion to double.
    if (py::isinstance<py::float_>(maximum) && !std::isfinite(maximum.cast<double>()))
        return py::none();
    return maximum;
}

// Reports one finished step, in three independent parts: the debug line with the record, the
// `to_log` call on the loop's extensions, and the quarter message for the user. The event's `what`
// selects the label, the counter and the record together, and anything other than "epoch" is
// handled as an iteration.
void pretty_step_report(py::handle self, py::handle event) {
    py::object loop = self.attr("main_loop");
    py::object state = self.attr("ml_state"_id);
    bool epoch = same_text(event.attr("what"_id), "epoch"_id);
    const char* label = epoch ? "EPOCH" : "ITERATION";
    py::object index = self.attr(epoch ? "current_epoch_nb" : "current_iteration_nb");
    py::object record = state.attr(epoch ? "current_epoch" : "current_iteration");
    // The loop's index is turned into a count from 1, which both the printed line and
    // `progress_text` expect: index 0 is shown as step 1.
    py::object step = index + py::int_(1);
    py::object maximum = step_budget(loop, epoch);

    // The check sits outside the debug test, so a falsy `compact` raises at the first reported
    // step whatever the log level, and not when the extension is built.
    if (!truthy(self.attr("compact")))
        vkit::raise_with(module_attr("NotSupportedError"), py::none());

    py::object logger = EXT_LOGGER;
    if (vkit::enabled_for(logger, vkit::DEBUG)) {
        std::string line = std::string(label) + " " + vkit::str(step);
        // A budget of zero is left out just like a missing one. With a budget of 10, the third
        // epoch starts its line with "EPOCH 3/10 ".
        if (!maximum.is_none() && truthy(maximum))
            line += vkit::percent("/%d", py::make_tuple(maximum));
        line += " ";
        // This is the bound `format` method of the template, called once for each entry: a `loss`
        // of 0.12345 adds a piece like "loss: 0.1235 | ".
        py::object pair = py::str("{}: {} | ").attr("format");
        py::object formatter = self.attr("format_float");
        for (py::handle entry : py::list(record.attr("items")()))
            line += vkit::str(pair(entry[py::int_(0)], formatter(entry[py::int_(1)])));
        VKIT_DEBUG(logger, "%s", line);
    }

    // This runs at every log level. The extensions are copied into a list first, so one that
    // changes the loop's collection from its `to_log` does not disturb the walk.
    for (py::handle ext : py::list(loop.attr("extensions")()))
        ext.attr("to_log")();

    // The quarters need a finite budget, so without one the user sees only the start and end
    // messages.
    if (!truthy(self.attr("userinfo")) || maximum.is_none())
        return;
    std::string text = progress_text(step.cast<long long>(), maximum.cast<double>());
    if (!text.empty())
        VKIT_USERINFO(logger, "Exploring .. [%s%%]", text);
}

void make_pretty_logging(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "PrettyLogging", py::make_tuple(b.event_subscriber));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::args args, py::object compact, py::object userinfo, py::object priority,
               py::object epoch_based) {
             bool by_epoch = truthy(epoch_based);
             bool user = truthy(userinfo);
             // The base gets exactly one of the two step triggers, chosen by `epoch_based`, and
             // the two training triggers only when `userinfo` is on. That is why `event_do` can
             // print its start and end messages without testing `userinfo` again.
             super_of(ref, self).attr("__init__")(*args, py::arg("priority") = priority,
                                                  py::arg("after_epoch") = by_epoch,
                                                  py::arg("after_iteration") = !by_epoch,
                                                  py::arg("before_training") = user,
                                                  py::arg("after_training") = user);
             self.attr("compact") = compact;
             self.attr("userinfo") = userinfo;
         },
         py::arg("compact") = true, py::arg("userinfo") = false, py::arg("priority") = -10,
         py::arg("epoch_based") = true)
        .def(
            "event_do",
            [](py::object self, py::object event) {
                if (event_is(event, "before"_id, "training"_id, "before_training")) {
                    VKIT_USERINFO(EXT_LOGGER, "Starting ... [0%]");
                } else if (event_is(event, "after"_id, "epoch"_id, "after_epoch") ||
                           event_is(event, "after"_id, "iteration"_id, "after_iteration")) {
                    pretty_step_report(self, event);
                } else if (event_is(event, "after"_id, "training"_id, "after_training")) {
                    VKIT_USERINFO(EXT_LOGGER, "Done ... [100%]");
                }
            },
            py::arg("event"))
        .def_static("format_float", &format_float, py::arg("f"));
    c.finish();
}

// --- timing ----------------------------------------------------------------------------

py::object clock_now() { return module_attr("time").attr("time")(); }

// `time.time` is a wall clock that may be set back during a run; the absolute value keeps the
// duration from being negative. A start of None makes the subtraction raise a TypeError.
py::object elapsed(py::handle now, py::handle start) { return (now - start).attr("__abs__")(); }

py::object new_aggregator() { return module_attr("AverageAggregator")(); }

// Each "before" event stores a start time and the matching "after" event consumes it, so the two
// must alternate. Iteration durations go into the aggregator, and publication waits for the end of
// the epoch.
void loop_timer_event_do(py::handle self, py::handle event) {
    py::object when = event.attr("when"_id);
    py::object what = event.attr("what"_id);
    bool before = same_text(when, "before"_id);
    bool after = !before && same_text(when, "after"_id);
    bool iteration = same_text(what, "iteration"_id);
    bool epoch = !iteration && same_text(what, "epoch"_id);
    if (before && iteration) {
        self.attr("_i_start"_id) = clock_now();
        // The priority changes during the run: -9, one above the default of `PrettyLogging`, from
        // the start of an iteration, and back to 100 once the epoch's times are published.
        self.attr("priority"_id) = -9;
    } else if (before && epoch) {
        self.attr("_e_start"_id) = clock_now();
    } else if (after && iteration) {
        py::object duration = elapsed(clock_now(), self.attr("_i_start"_id));
        vkit::call_method(self.attr("_iteration_aggregator"_id), "update"_id, duration);
        // Clearing the start makes a second "after" without a new "before" fail instead of timing
        // from a stale value.
        self.attr("_i_start"_id) = py::none();
    } else if (after && epoch) {
        py::object duration = elapsed(clock_now(), self.attr("_e_start"_id));
        self.attr("_e_start"_id) = py::none();
        py::object timing_on = self.attr("_timing_on"_id);
        // `timing_on` limits only what is published; both durations are measured in every mode.
        bool both = timing_on.equal(py::str("both"));
        if (both || timing_on.equal(py::str("epoch")))
            publish_state(self, py::str("epoch_time"), duration, "epoch"_id);
        if (both || timing_on.equal(py::str("iteration")))
            publish_state(self, py::str("iteration_time"),
                          vkit::call_method(self.attr("_iteration_aggregator"_id), "get_sum"_id), "epoch"_id);
        self.attr("priority"_id) = 100;
    }
}

void make_loop_timer(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "LoopTimer", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "timing_on"}, {py::str("both")},
                                         [ref](const py::handle* a) {
                                             // The mode is checked before the base is initialised,
                                             // so an unknown value raises an AssertionError and
                                             // leaves no half-registered timer.
                                             bool known = false;
                                             for (const char* t : {"epoch", "iteration", "both"})
                                                 known = known || a[1].equal(py::str(t));
                                             if (!known)
                                                 vkit::raise_with(PyExc_AssertionError, py::none());
                                             super_of(ref, a[0]).attr("__init__")(
                                                 py::arg("before_iteration") = true, py::arg("after_iteration") = true,
                                                 py::arg("before_epoch") = true, py::arg("after_epoch") = true,
                                                 py::arg("priority") = 100);
                                             a[0].attr("_iteration_aggregator"_id) = new_aggregator();
                                             a[0].attr("_e_start"_id) = py::none();
                                             a[0].attr("_i_start"_id) = py::none();
                                             a[0].attr("_timing_on"_id) = a[1];
                                             return py::none();
                                         }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  loop_timer_event_do(a[0], a[1]);
                  return py::none();
              }));
    c.finish();
}

void batch_timer_before_training(py::handle self) {
    // A first run times into the aggregator built with the timer; a later run
    // of the same timer times its own batches afresh.
    if (!py::int_(-1).equal(self.attr("_i"_id))) {
        self.attr("_i"_id) = -1;
        self.attr("_iteration_aggregator"_id) = new_aggregator();
        self.attr("_i_start"_id) = py::none();
    }
    py::object loop = self.attr("main_loop");
    py::object breaker = loop.attr("get_extension")(py::arg("instance_type") = module_attr("IterateAndBreak"));
    bool present = !breaker.is_none();
    self.attr("_iterate_and_break_present"_id) = present;
    if (present)
        VKIT_DEBUG(EXT_LOGGER, "%s", py::str("{} detected an IterateAndBreak, timing could be corrupted").attr("format")(self));
    VKIT_DEBUG(EXT_LOGGER, "Timing loop with %d+1 batch, will force break it afterwards", self.attr("nb_batch"_id));
    // The finisher is removed from the loop itself, and this timer does not put it back after
    // training.
    loop.attr("pop_extension")(py::arg("instance_type") = module_attr("MainLoopFinisher"));
}

// Publishes the mean duration of the timed batches. When another breaker is present, ending early
// is accepted; otherwise too few timed batches is an error.
void batch_timer_after_training(py::handle self) {
    py::object aggregator = self.attr("_iteration_aggregator"_id);
    py::object mean;
    if (truthy(self.attr("_iterate_and_break_present"_id))) {
        try {
            mean = vkit::call_method(aggregator, "get"_id);
        } catch (py::error_already_set& e) {
            // With another breaker, a RuntimeError from the aggregator is turned into a mean of 0;
            // other exceptions pass through.
            if (!e.matches(PyExc_RuntimeError))
                throw;
            mean = py::int_(0);
        }
    } else {
        py::object timed = self.attr("_i"_id);
        py::object requested = self.attr("nb_batch"_id);
        if (timed < requested)
            vkit::raise_runtime_error("Could not time the loop, " + vkit::str(requested) +
                                      " iterations were requested but only " + vkit::str(timed) + " were ran");
        mean = vkit::call_method(aggregator, "get"_id);
    }
    publish_state(self, py::str("mean_iteration_time"), mean, "global"_id);
}

// Counts iterations from -1 so that the first one is run but not timed. With `nb_batch` = 2, `_i`
// goes to 0 untimed, then to 1 and 2 timed, and the loop is told to finish after three iterations.
void batch_timer_after_iteration(py::handle self, py::handle event, const vkit::ClassRef& cls) {
    py::object count = self.attr("_i"_id);
    // The count is tested before it is raised. Skipping the base handler leaves the start time
    // set, which is harmless to the next iteration because its "before" event overwrites it.
    if (count >= py::int_(0))
        super_of(cls, self).attr("event_do")(event);
    count = count + py::int_(1);
    self.attr("_i"_id) = count;
    // At or past the budget: a count that somehow went beyond it still stops.
    if (count >= py::object(self.attr("nb_batch"_id)))
        self.attr("ml_state"_id).attr("finished"_id) = true;
}

void make_time_batches_and_break(py::module_& m) {
    vkit::ClassBuilder c(m, "TimeBatchesAndBreak", py::make_tuple(m.attr("LoopTimer")));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "nb_batch"}, {py::int_(1)},
                                         [ref](const py::handle* a) {
                                             super_of(ref, a[0]).attr("__init__")(py::arg("timing_on") = "iteration");
                                             // The base constructor registers iteration and epoch
                                             // triggers only, so the training ones are added once
                                             // it has run.
                                             a[0].attr("add_triggers_from_keywords")(py::arg("before_training") = true,
                                                                                     py::arg("after_training") = true);
                                             a[0].attr("nb_batch"_id) = a[1];
                                             a[0].attr("_i"_id) = -1;
                                             a[0].attr("_iterate_and_break_present"_id) = false;
                                             return py::none();
                                         }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [ref](const py::handle* a) {
                  py::handle self = a[0], event = a[1];
                  py::object when = event.attr("when"_id);
                  py::object what = event.attr("what"_id);
                  bool before = same_text(when, "before"_id);
                  bool after = !before && same_text(when, "after"_id);
                  // Epoch events match neither branch, so the base's epoch handling does not run
                  // here: no `epoch_time` or `iteration_time` is published, and the priority stays
                  // at -9 after the first iteration starts.
                  if (same_text(what, "iteration"_id)) {
                      if (before)
                          super_of(ref, self).attr("event_do")(event);
                      else if (after)
                          batch_timer_after_iteration(self, event, ref);
                  } else if (same_text(what, "training"_id)) {
                      if (before)
                          batch_timer_before_training(self);
                      else if (after)
                          batch_timer_after_training(self);
                  }
                  return py::none();
              }));
    c.finish();
}

}  // namespace
