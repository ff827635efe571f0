// Flags and stopping: `FlagPubSub` and the flags built on it (`BestValue`,
// `PatienceCounter`), the value comparisons (`ComparingValue`,
// `VanishingValue`), the budgets (`MaxSteps`, `IterateAndBreak`), the NaN
// breaker, and `MainLoopFinisher`, which ends a loop at the first true flag.
#pragma once

#include "tracking.hpp"

namespace {

// Anything but a text is taken as the caller's own comparison of two values
// and handed back as it is.
py::object str_to_operator(py::object s) {
    // The constructors of BestValue and ComparingValue pass their `operator` argument through
    // here, so a callable given there is later called with two values, the incoming one first.
    if (!py::isinstance<py::str>(s))
        return s;
    std::string text = s.cast<std::string>();
    if (text == "greater")
        return module_attr("op").attr("gt");
    if (text == "lower")
        return module_attr("op").attr("lt");
    // The match is exact, so "Greater" or ">" ends here too. Since constructors make the call, a
    // misspelt operator raises a TypeError when the extension is built and not at the first
    // message.
    vkit::raise_type_error(vkit::percent("Unknown operator as string '%s'", py::make_tuple(s)));
}

// --- flags ---------------------------------------------------------------------------

void make_flag_pubsub(py::module_& m, const Bases& b) {
    // Base of the flags. A subclass computes a truth value in `message_do` and publishes it;
    // `publish` then passes it to the base class and records in the loop state only the flags that
    // are true.
    vkit::ClassBuilder c(m, "FlagPubSub", py::make_tuple(b.pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init([ref](py::object self, py::kwargs kwargs) {
         py::dict kw = kw_copy(kwargs);
         // The setting is fixed by this class, because `publish` below does its own state updates.
         // A caller who passes it gets a TypeError instead of having the value silently
         // overwritten.
         refuse_duplicate(kw, "publish_behavior");
         kw["publish_behavior"] = "only_sub";
         super_of(ref, self).attr("__init__")(**kw);
     }).def(
        "publish",
        [ref](py::object self, py::object message) {
            // The message goes to the base class before the truth test, so false flags are handed
            // on as well. PatienceCounter depends on this: it counts the false ones.
            super_of(ref, self).attr("publish")(message);
            py::object value = message.attr("value"_id);
            if (!truthy(value))
                return;
            py::object key = message.attr("key"_id);
            // The global record keeps the time of the last true flag. For the key "best_loss" the
            // entry is "latest_best_loss", and a later false flag leaves it as it was.
            vkit::call_method(self, "state_update"_id, py::str("latest_") + key, self.attr("get_timestamp")(),
                              "global"_id);
            py::object destination = message.attr("destination"_id);
            // The flag itself is stored only at a level other than global, for instance under
            // "best_loss" in the record of the message's destination. A flag sent to the global
            // level leaves just the "latest_" entry from this method.
            if (!same_text(destination, "global"_id))
                vkit::call_method(self, "state_update"_id, key, value, destination);
        },
        py::arg("message"));
    c.finish();
}

void make_best_value(py::module_& m) {
    // The base class is looked up on the module while this class is being built, so
    // `make_flag_pubsub` has to run first. The same holds for PatienceCounter and
    // BestModelSelector.
    vkit::ClassBuilder c(m, "BestValue", py::make_tuple(m.attr("FlagPubSub")));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object op, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kwargs);
             self.attr("best_value") = py::none();
             self.attr("_operator") = module_attr("str_to_operator")(op);
         },
         py::arg("operator"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                py::object value = message.attr("value"_id);
                bool flag = false;
                // NaN and infinite values never become the best. If a NaN were stored as the first
                // best, every later "lower" or "greater" comparison with it would be false and the
                // flag could not become true again.
                if (np_test(FloatTest::Finite, value)) {
                    py::object best = self.attr("best_value");
                    // The first finite value always counts as an improvement. After that the named
                    // operators are strict: with "lower", the values 0.5, 0.7, 0.5, 0.3 give true,
                    // false, false, true, so a tie does not raise the flag.
                    if (best.is_none() || truthy(self.attr("_operator")(value, best))) {
                        self.attr("best_value") = value;
                        flag = true;
                    }
                }
                // Published for every message, false results included, so that a subscriber can
                // see the lack of improvement. The key gains a prefix, "loss" becoming
                // "best_loss", and the level stays that of the incoming message.
                publish_state(self, py::str("best_") + message.attr("key"_id), py::bool_(flag),
                              message.attr("destination"_id));
            },
            py::arg("message"));
    c.finish();
}

void make_patience_counter(py::module_& m) {
    // Counts consecutive false messages, whatever their key. One instance holds a single count, so
    // messages from several publishers would all add to it or reset it.
    vkit::ClassBuilder c(m, "PatienceCounter", py::make_tuple(m.attr("FlagPubSub")));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object patience, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kwargs);
             self.attr("patience") = patience;
             self.attr("_count") = py::int_(0);
         },
         py::arg("patience"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                if (truthy(message.attr("value"_id)))
                    self.attr("_count") = py::int_(0);
                else
                    self.attr("_count") = py::object(self.attr("_count")) + py::int_(1);
                // With a patience of 3, the third false message in a row makes the flag true, and
                // it stays true on further false ones until a true message resets the count to 0.
                // A patience of 0 is exhausted at every message, even a true one.
                bool exhausted = py::object(self.attr("_count")) >= py::object(self.attr("patience"));
                publish_state(self, py::str("patience_") + message.attr("key"_id), py::bool_(exhausted),
                              message.attr("destination"_id));
            },
            py::arg("message"))
        .def("to_log", [](py::object self) {
            py::object line = py::str("{} [patience={}/{}]")
                                  .attr("format")(self.attr("name"), self.attr("_count"), self.attr("patience"));
            VKIT_DEBUG(EXT_LOGGER, "%s", line);
        });
    c.finish();
}

void make_comparing_value(py::module_& m, const Bases& b) {
    // Compares each incoming value with a fixed one and publishes the result on every message.
    // Unlike BestValue it keeps no memory of earlier values and does not filter out non-finite
    // ones.
    vkit::ClassBuilder c(m, "ComparingValue", py::make_tuple(b.pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object value, py::object op, py::object event_key, py::kwargs kwargs) {
             py::dict kw = kw_copy(kwargs);
             refuse_duplicate(kw, "publish_behavior");
             kw["publish_behavior"] = "only_sub";
             super_of(ref, self).attr("__init__")(**kw);
             self.attr("value") = value;
             self.attr("event_key") = event_key;
             self.attr("_operator") = module_attr("str_to_operator")(op);
         },
         py::arg("value"), py::arg("operator"), py::arg("event_key") = "happened")
        .def(
            "message_do",
            [](py::object self, py::object message) {
                // The one-element tuple makes the formatting treat `event_key` as a single value,
                // even if it is itself a tuple. With the default, the key "loss" becomes
                // "loss_happened".
                py::object suffix = py::str("_%s").attr("__mod__")(py::make_tuple(self.attr("event_key")));
                py::object key = py::object(message.attr("key"_id)) + suffix;
                // The incoming value is the left operand: with "lower" and a fixed value of 0.1,
                // an incoming 0.01 gives true. The operator's result is published as it is, so it
                // need not be a bool.
                py::object result = self.attr("_operator")(message.attr("value"_id), self.attr("value"));
                publish_state(self, key, result, "global"_id);
            },
            py::arg("message"));
    c.finish();

    vkit::ClassBuilder v(m, "VanishingValue", py::make_tuple(m.attr("ComparingValue")));
    vkit::ClassRef vref = v.ref();
    v.attr("__init__", vkit::fast_method("__init__", {"self", "value"}, {}, [vref](const py::handle* a) {
        // The arguments are positional and must follow the order value, operator, event_key of
        // ComparingValue's constructor. A "loss" below the given value is thus published as a true
        // "loss_vanished".
        super_of(vref, a[0]).attr("__init__")(a[1], "lower", "vanished");
        return py::none();
    }));
    v.finish();
}

// --- stopping ------------------------------------------------------------------------

void make_max_steps(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "MaxSteps", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "max_value", "epoch_based"}, {py::bool_(true)},
                                         [ref](const py::handle* a) {
                                             py::dict kw;
                                             kw["publish_behavior"] = "only_sub";
                                             // Exactly one of the two triggers is set, matching
                                             // the key that `event_do` picks from the same
                                             // argument: epochs by default, iterations when
                                             // `epoch_based` is false.
                                             kw[truthy(a[2]) ? "after_epoch" : "after_iteration"] = true;
                                             super_of(ref, a[0]).attr("__init__")(**kw);
                                             // Stored one lower so that it can be compared
                                             // directly with the event's `n`. With a maximum of 5
                                             // the stored value is 4 and the flag turns true at
                                             // the event whose `n` is 4; the `max_value` property
                                             // adds the one back.
                                             a[0].attr("_max_value"_id) = a[1] - py::int_(1);
                                             a[0].attr("is_epoch_based"_id) = a[2];
                                             return py::none();
                                         }))
        .attr("max_value", vkit::fast_property("max_value", [](py::handle self) {
                  return py::object(self.attr("_max_value"_id)) + py::int_(1);
              }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  py::str key(truthy(a[0].attr("is_epoch_based"_id)) ? "max_epochs" : "max_iterations");
                  // "At least" and not "equal" keeps the flag true for any later `n`, for instance
                  // when a loop goes on from a point already past the budget.
                  py::object used_up = compare("ge", a[1].attr("n"_id), a[0].attr("_max_value"_id));
                  publish_state(a[0], key, used_up, "global"_id);
                  return py::none();
              }));
    c.finish();
}

void make_main_loop_finisher(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "MainLoopFinisher", py::make_tuple(b.pubsub));
    c.def(
        "message_do",
        [](py::object self, py::object message) {
            // A false message changes nothing, so it cannot undo a finish that another flag has
            // already requested.
            if (!truthy(message.attr("value"_id)))
                return;
            self.attr("ml_state"_id).attr("finished"_id) = true;
            py::object key = message.attr("key"_id);
            VKIT_DEBUG(EXT_LOGGER, "Training loop finished <%s>", key);
            // Records which flag ended the loop, such as "max_epochs". Each true message passes
            // through here, so a second true flag publishes its own key as well.
            publish_state(self, py::str("finished_by"), key, "global"_id);
        },
        py::arg("message"));
    c.finish();
}

void make_iterate_and_break(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "IterateAndBreak", py::make_tuple(b.event_subscriber));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "nb_iterations"}, {py::int_(1)},
                                         [ref](const py::handle* a) {
                                             super_of(ref, a[0]).attr("__init__")(py::arg("after_iteration") = true);
                                             a[0].attr("nb_iterations"_id) = a[1];
                                             return py::none();
                                         }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  // This sets `finished` directly, without a flag or MainLoopFinisher, so no
                  // "finished_by" is published for a loop ended here.
                  if (a[0].attr("iterations"_id) >= a[0].attr("nb_iterations"_id)) {
                      VKIT_WARNING(EXT_LOGGER, "FORCE FINISHING TRAINING LOOP");
                      a[0].attr("ml_state"_id).attr("finished"_id) = true;
                  }
                  return py::none();
              }));
    c.finish();
}

// A loop that stops on a non-finite loss is counted, once per run, by the
// function the running job has set in `_divergences`, for its closing lines.
void count_divergence(py::handle self) {
    // Read with a default: a breaker restored from an older checkpoint lacks it.
    if (truthy(py::getattr(self, "_counted", py::bool_(false))))
        return;
    // Marked before the counting function is looked up and called, so the run is not counted again
    // even if that function raises or none is set.
    self.attr("_counted") = true;
    py::object count = module_attr("_divergences").attr("get")();
    if (!count.is_none())
        count();
}

void make_nan_breaker(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "NaNBreaker", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self"}, {}, [ref](const py::handle* a) {
         super_of(ref, a[0]).attr("__init__")(py::arg("before_training") = true);
         a[0].attr("_counted") = false;
         return py::none();
     }))
        .def(
            "event_do",
            [](py::object self, py::object event) {
                if (!event_is(event, "before"_id, "training"_id, "before_training"))
                    return;
                // Reset at the start of each training, before the early return below, so that an
                // instance used for a second run can count that run too.
                self.attr("_counted") = false;
                py::object loop = self.attr("main_loop");
                py::object finisher = loop.attr("get_extension")(py::arg("instance_type") = module_attr("MainLoopFinisher"));
                py::object monitor =
                    loop.attr("get_extension")(py::arg("instance_type") = module_attr("TrainingLossMonitoring"));
                // The breaker needs both: the monitor's tracker as the source of losses and the
                // finisher to end the loop. Without either one it subscribes to nothing and stays
                // idle.
                if (finisher.is_none() || monitor.is_none())
                    return;
                // The finisher listens to this breaker, and the test keeps it from being added
                // twice when training starts again with the same extensions.
                if (!contains(self.attr("subscribers"), finisher))
                    finisher.attr("subscribe")(self);
                self.attr("subscribe")(monitor.attr("tracker"));
            },
            py::arg("event"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                py::object key = message.attr("key"_id);
                py::object value = message.attr("value"_id);
                // NaN counts only under the key "__loss__", while an infinity of either sign fires
                // under any key. A NaN in another tracked value is therefore ignored.
                bool fire = (same_text(key, "__loss__"_id) && np_test(FloatTest::NaN, value)) ||
                            np_test(FloatTest::Inf, value);
                if (!fire)
                    return;
                VKIT_DEBUG(EXT_LOGGER, "Breaking loop over NaN loss");
                count_divergence(self);
                // The true value makes MainLoopFinisher end the loop. The key must stay the one
                // that Checkpoint's `record_says_nan` looks up in the global and current epoch
                // records, where it holds back the saving of a checkpoint.
                publish_state(self, py::str("loss_is_nan"), py::bool_(true), message.attr("destination"_id));
            },
            py::arg("message"));
    c.finish();
}

}  // namespace
