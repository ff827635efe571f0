// Tracking and evaluation: `Tracking` aggregates the values it receives and
// publishes their aggregates; `Monitoring` publishes what its `_get_variables`
// reads, through a tied tracker by default; `SplitEval` evaluates the model on
// a data split; `TrainingLossMonitoring` reads the step's losses.
//
// Aggregation window: a tracker publishes, for each key, the aggregate of the
// values it received since its previous publication.  It starts a new window
// once it has read one, so it never reports values that an earlier
// publication already covered.
//
// The handlers that run at every iteration are toolkit fast methods.
#pragma once

#include "common.hpp"

#include <vector>

namespace {

struct Bases {
    py::object subscriber, publisher, event_subscriber;
    py::object pubsub, event_pubsub;
};

void make_mixins(py::module_& m, Bases& b) {
    b.pubsub = vkit::ClassBuilder(m, "PubSub", py::make_tuple(b.subscriber, b.publisher)).finish();
    b.event_pubsub = vkit::ClassBuilder(m, "EventPubSub", py::make_tuple(b.event_subscriber, b.publisher)).finish();
}

// --- Tracking -----------------------------------------------------------------------

void tracking_message_do(py::handle self, py::handle message) {
    py::object tracked = self.attr("tracked_variables"_id);
    py::object key = message.attr("key"_id);
    py::object aggregator;
    if (contains(tracked, key)) {
        aggregator = tracked[key];
    } else {
        aggregator = self.attr("aggregator_cls"_id)();
        tracked[key] = aggregator;
    }
    vkit::call_method(aggregator, "update"_id, message.attr("value"_id));
}

// Publishes the aggregate of every key received since the previous firing.  The
// open window is taken out first: values that reach the tracker while it
// publishes (from one of its own subscribers) open the next window instead of
// changing the mapping being walked.
void tracking_event_do(py::handle self, py::handle event) {
    py::object window = self.attr("tracked_variables"_id);
    self.attr("tracked_variables"_id) = py::dict();
    py::list entries(window.attr("items"_id)());
    if (entries.empty())
        return;
    py::object destination = level_of(event);
    py::object split = self.attr("split"_id);
    bool prefixed = truthy(split);
    py::object prefix = prefixed ? py::object(py::str(split) + py::str("_")) : py::object(py::str(""));
    for (py::handle entry : entries) {
        py::object key = entry[py::int_(0)];
        py::object published = prefixed ? py::object(prefix + py::str(key)) : key;
        publish_state(self, published, vkit::call_method(entry[py::int_(1)], "get"_id), destination);
    }
}

void make_tracking(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "Tracking", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object split, py::object aggregator_cls, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kwargs);
             self.attr("aggregator_cls"_id) = aggregator_cls;
             self.attr("tracked_variables"_id) = py::dict();
             self.attr("split"_id) = split;
         },
         py::arg("split") = "", py::arg("aggregator_cls") = module_attr("AverageAggregator"))
        .attr("message_do", vkit::fast_method("message_do", {"self", "message"}, {}, [](const py::handle* a) {
                  tracking_message_do(a[0], a[1]);
                  return py::none();
              }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  tracking_event_do(a[0], a[1]);
                  return py::none();
              }));
    c.finish();
}

// --- Monitoring ---------------------------------------------------------------------

void monitoring_event_do(py::handle self, py::handle event) {
    py::object variables = vkit::call_method(self, "_get_variables"_id);
    py::list entries(variables.attr("items"_id)());
    if (entries.empty())
        return;
    py::object destination = level_of(event);
    for (py::handle entry : entries)
        publish_state(self, entry[py::int_(0)], entry[py::int_(1)], destination);
}

// The tracker a monitor publishes through: its own tied one for "tied", the
// given event publisher-subscriber, or none for a falsy value.
py::object monitoring_tracker(py::handle self, py::object tracker, py::handle tracker_keys) {
    if (py::isinstance<py::str>(tracker) && tracker.equal(py::str("tied"))) {
        py::object tied = module_attr("Tracking")(py::arg("keys") = tracker_keys);
        // The very same set: triggers added to either apply to both.
        tied.attr("triggers") = self.attr("triggers");
        return tied;
    }
    if (!truthy(tracker))
        return py::none();
    if (!py::isinstance(tracker, module_attr("EventPubSub")))
        vkit::raise_with(PyExc_AssertionError, py::none());
    return tracker;
}

void make_monitoring(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "Monitoring", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object tracker_keys, py::object tracker, py::object publish_behavior,
               py::kwargs kwargs) {
             py::dict kw = kw_copy(kwargs);
             kw["publish_behavior"] = publish_behavior;
             super_of(ref, self).attr("__init__")(**kw);
             tracker = monitoring_tracker(self, tracker, tracker_keys);
             if (!tracker.is_none()) {
                 tracker.attr("priority") = py::object(self.attr("priority")) - py::int_(1);
                 tracker.attr("subscribe")(self);
             }
             self.attr("tracker") = tracker;
         },
         py::arg("tracker_keys") = py::none(), py::arg("tracker") = "tied", py::arg("publish_behavior") = "if_no_sub")
        .def("setup",
             [ref](py::object self) {
                 super_of(ref, self).attr("setup")();
                 py::object tracker = self.attr("tracker");
                 if (tracker.is_none())
                     return;
                 py::object loop = self.attr("main_loop");
                 // A second run of the same loop must not list the tracker twice.
                 if (loop.attr("get_extension")(py::arg("obj") = tracker).is_none())
                     loop.attr("add_extension")(tracker);
                 tracker.attr("setup")();
             })
        .def("_get_variables", [](py::object) { vkit::raise_with(PyExc_NotImplementedError, py::none()); })
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  monitoring_event_do(a[0], a[1]);
                  return py::none();
              }));
    c.finish();
}

// --- SplitEval ----------------------------------------------------------------------

// Private counter of `SplitEval`, under the name the host gives `__skip_i`.
constexpr const char* SKIP_I = "_SplitEval__skip_i";

// The fresh loop's counterpart of a restored `SplitEval`: of the extensions of
// the same class, the one on the same split, told apart by name when several
// share it; when none shares the split, the one of the same name.
py::object split_eval_counterpart(py::handle self, py::handle fresh_loop) {
    py::handle cls = py::type::handle_of(self);
    std::vector<py::object> candidates;
    for (py::handle ext : fresh_loop.attr("extensions")())
        if (py::isinstance(ext, cls))
            candidates.push_back(py::reinterpret_borrow<py::object>(ext));
    py::object split = self.attr("split");
    py::object name = self.attr("name");
    auto matching = [](const std::vector<py::object>& pool, const char* attr, py::handle wanted) {
        std::vector<py::object> out;
        for (const py::object& ext : pool)
            if (py::object(ext.attr(attr)).equal(wanted))
                out.push_back(ext);
        return out;
    };
    std::vector<py::object> found = matching(candidates, "split", split);
    if (found.size() != 1)
        found = matching(found.empty() ? candidates : found, "name", name);
    std::string what = vkit::str(cls.attr("__name__")) + " on split " + vkit::repr(split) + " named " +
                       vkit::repr(name);
    if (found.size() > 1)
        vkit::raise_value_error("Found more than one extension of instance " + what);
    if (found.empty())
        vkit::raise_runtime_error("The fresh loop holds no extension of instance " + what +
                                  " to take the evaluation function from");
    return found.front();
}

py::object split_eval_get_variables(py::handle self) {
    py::object loop = self.attr("main_loop");
    py::object split = self.attr("split");
    py::object loader = loop.attr("data_splits")[split];
    py::object native = loop.attr("model").attr("native_model");
    py::object result = self.attr("eval_func")(native, loader, py::arg("device") = loop.attr("device"));
    py::dict out;
    py::object prefix = split + py::str("_");
    if (py::isinstance<py::dict>(result)) {
        for (auto item : py::reinterpret_borrow<py::dict>(result))
            out[prefix + item.first] = item.second;
        return out;
    }
    py::object eval_key = self.attr("eval_key");
    if (py::isinstance<py::str>(eval_key) && py::len(eval_key) > 0)
        out[prefix + eval_key] = result;
    else
        out[py::str("eval")] = result;
    return out;
}

void make_split_eval(py::module_& m) {
    vkit::ClassBuilder c(m, "SplitEval", py::make_tuple(m.attr("Monitoring")));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object eval_func, py::object split, py::object skip_count, py::object eval_key,
               py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kwargs);
             self.attr("eval_func") = eval_func;
             self.attr("eval_key") = eval_key;
             self.attr("split") = split;
             self.attr("skip_count") = skip_count;
             self.attr(SKIP_I) = py::int_(0);
         },
         py::arg("eval_func"), py::arg("split"), py::arg("skip_count") = 0, py::arg("eval_key") = py::none())
        .def("__getstate__",
             [ref](py::object self) {
                 py::object state = super_of(ref, self).attr("__getstate__")();
                 state.attr("pop")("eval_func", py::none());
                 return state;
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object) {
                self.attr("eval_func") = split_eval_counterpart(self, fresh_loop).attr("eval_func");
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def("setup",
             [ref](py::object self) {
                 super_of(ref, self).attr("setup")();
                 py::object skip_count = self.attr("skip_count");
                 if (skip_count > py::int_(0))
                     VKIT_DEBUG(EXT_LOGGER, "Evaluation will be skipped for %d epochs (w.r.t. a freq=1)", skip_count);
             })
        .def(
            "event_do",
            [ref](py::object self, py::object event) -> py::object {
                py::object skipped = self.attr(SKIP_I);
                if (skipped >= py::object(self.attr("skip_count")))
                    return super_of(ref, self).attr("event_do")(event);
                self.attr(SKIP_I) = skipped + py::int_(1);
                return py::none();
            },
            py::arg("event"))
        .def("_get_variables", [](py::object self) { return split_eval_get_variables(self); });
    c.finish();
}

// --- TrainingLossMonitoring -----------------------------------------------------------

void make_training_loss_monitoring(py::module_& m) {
    vkit::ClassBuilder c(m, "TrainingLossMonitoring", py::make_tuple(m.attr("Monitoring")));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "tracker_keys"}, {py::none()},
                                         [ref](const py::handle* a) {
                                             py::object tracker = module_attr("Tracking")(
                                                 py::arg("keys") = a[1], py::arg("after_epoch") = true);
                                             super_of(ref, a[0]).attr("__init__")(py::arg("tracker") = tracker,
                                                                                  py::arg("after_iteration") = true);
                                             return py::none();
                                         }))
        .attr("_get_variables", vkit::fast_method("_get_variables", {"self"}, {}, [](const py::handle* a) {
                  py::object losses = a[0].attr("ml_state"_id).attr("loss_dict"_id);
                  py::dict out;
                  for (py::handle entry : py::list(losses.attr("items"_id)()))
                      out[entry[py::int_(0)]] = plain_number(entry[py::int_(1)]);
                  return py::object(out);
              }));
    c.finish();
}

}  // namespace
