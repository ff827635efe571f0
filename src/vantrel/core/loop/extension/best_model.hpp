// The best model and checkpoints: `Checkpoint` writes the loop through its
// checkpoint manager, `BestModelSelector` keeps a copy of the model at each
// true flag, and `CheckpointLoadCallbacks` runs the caller's callbacks when a
// loop resumes.
#pragma once

#include "flags.hpp"

#include <utility>

namespace {

// --- Checkpoint ----------------------------------------------------------------------

// Whether a record of the loop state holds a true "loss_is_nan".
bool record_says_nan(py::handle record) {
    return contains(record.attr("keys")(), "loss_is_nan"_id) && truthy(record["loss_is_nan"_id]);
}

// Whether the loop is at a step whose training loss is not finite: the NaN
// breaker said so (globally or for the current epoch), or the last batch's
// total loss is NaN or infinite.  Such weights must never replace the last good
// checkpoint.
bool loss_not_finite(py::handle ext) {
    py::object state = ext.attr("ml_state"_id);
    if (record_says_nan(state))
        return true;
    if (truthy(state.attr("epochs")) && record_says_nan(state.attr("current_epoch")))
        return true;
    py::object losses = state.attr("loss_dict"_id);
    if (!contains(losses, "__loss__"_id))
        return false;
    py::object total = plain_number(losses["__loss__"_id]);
    if (!py::isinstance<py::float_>(total))
        return false;  // integers are finite; other values are not judged here
    return !std::isfinite(total.cast<double>());
}

// What of the loop's training state is not finite, or empty when all is: the
// model and the loop optimiser are each asked through their `all_finite()`,
// when they offer one.  A finite loss does not make finite weights: a NaN
// gradient on an epoch's last batch leaves a finite loss and NaN weights.
std::string non_finite_part(py::handle ext) {
    py::object loop = ext.attr("main_loop");
    const std::pair<const char*, const char*> parts[] = {{"model", "the model's weights are not finite"},
                                                         {"optimizer", "the optimiser's state is not finite"}};
    for (const auto& [name, what] : parts) {
        py::object check = vkit::optional_attr(loop.attr(name), "all_finite"_id);
        if (check && !truthy(check()))
            return what;
    }
    return "";
}

void make_checkpoint(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "Checkpoint", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object checkpoint_manager, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kwargs);
             self.attr("checkpoint_manager") = checkpoint_manager;
         },
         py::arg("checkpoint_manager"))
        .def(
            "event_do",
            [](py::object self, py::object event) {
                std::string reason = loss_not_finite(self) ? "the training loss is not finite" : non_finite_part(self);
                if (!reason.empty()) {
                    VKIT_WARNING(EXT_LOGGER, "Checkpoint not written at %s: %s", self.attr("get_timestamp")(), reason);
                    return;
                }
                self.attr("checkpoint_manager").attr("save")(self.attr("main_loop"));
                publish_state(self, py::str("checkpoint_done"), self.attr("get_timestamp")(), level_of(event));
            },
            py::arg("event"))
        .def("__getstate__",
             [ref](py::object self) {
                 py::object state = super_of(ref, self).attr("__getstate__")();
                 state.attr("pop")("checkpoint_manager", py::none());
                 return state;
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object) {
                py::object fresh = fresh_loop.attr("get_extension")(py::arg("instance_type") = py::type::handle_of(self));
                if (fresh.is_none())
                    vkit::raise_with(PyExc_RuntimeError, py::none());
                self.attr("checkpoint_manager") = fresh.attr("checkpoint_manager");
            },
            py::arg("fresh_loop"), py::arg("dumped_state"));
    c.finish();
}

// --- BestModelSelector -----------------------------------------------------------------

void make_best_model_selector(py::module_& m) {
    vkit::ClassBuilder c(m, "BestModelSelector", py::make_tuple(m.attr("FlagPubSub")));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self"}, {}, [ref](const py::handle* a) {
         super_of(ref, a[0]).attr("__init__")();
         a[0].attr("_best_model") = py::none();
         return py::none();
     }))
        .def("setup",
             [ref](py::object self) {
                 super_of(ref, self).attr("setup")();
                 self.attr("subscribe")(self.attr("main_loop").attr("return_value_publisher"));
             })
        .def_property_readonly("best_model",
                               [](py::object self) -> py::object {
                                   py::object best = self.attr("_best_model");
                                   if (!best.is_none())
                                       return best;
                                   return self.attr("main_loop").attr("model").attr("clone")();
                               })
        .def("__getstate__",
             [ref](py::object self) {
                 py::object state = super_of(ref, self).attr("__getstate__")();
                 state.attr("pop")("_best_model", py::none());
                 return state;
             })
        // Nothing selected dumps nothing: a resumed run that never improves then
        // returns its own final model, not the one of the checkpoint's time.
        .def("__checkpoint_dump__",
             [](py::object self) -> py::object {
                 py::object best = self.attr("_best_model");
                 if (best.is_none())
                     return py::none();
                 return best.attr("dump_native_info")();
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                if (dumped_state.is_none()) {
                    self.attr("_best_model") = py::none();
                    return;
                }
                self.attr("_best_model") =
                    fresh_loop.attr("model").attr("clone")().attr("load_native_info")(dumped_state);
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def("_update_best",
             [](py::object self) { self.attr("_best_model") = self.attr("main_loop").attr("model").attr("clone")(); })
        .def(
            "message_do",
            [](py::object self, py::object message) {
                if (py::isinstance(message, module_attr("TrainingLoopReturnValue"))) {
                    message.attr("update")(self, self.attr("best_model"));
                    module_attr("PublisherExtension").attr("publish")(self, message);
                    return;
                }
                py::object value = message.attr("value"_id);
                if (!truthy(value))
                    return;
                self.attr("_update_best")();
                publish_state(self, py::str("best_model_saved"), value, message.attr("destination"_id));
            },
            py::arg("message"));
    c.finish();
}

// --- CheckpointLoadCallbacks -----------------------------------------------------------

void make_checkpoint_load_callbacks(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "CheckpointLoadCallbacks", py::make_tuple(b.event_subscriber));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "callbacks"}, {}, [ref](const py::handle* a) {
         super_of(ref, a[0]).attr("__init__")(py::arg("at_reloading") = true);
         a[0].attr("callbacks") = module_attr("cast_tuple")(a[1]);
         return py::none();
     }))
        .def("__getstate__",
             [ref](py::object self) {
                 py::object state = super_of(ref, self).attr("__getstate__")();
                 state.attr("pop")("callbacks", py::none());
                 return state;
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object) {
                py::object fresh = fresh_loop.attr("get_extension")(
                    py::arg("instance_type") = module_attr("CheckpointLoadCallbacks"));
                // Without a counterpart the restored extension calls nothing.
                self.attr("callbacks") = fresh.is_none() ? py::object(py::tuple()) : fresh.attr("callbacks");
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def(
            "event_do",
            [](py::object self, py::object) {
                py::object loop = self.attr("main_loop");
                for (py::handle callback : py::tuple(self.attr("callbacks")))
                    callback(loop);
            },
            py::arg("event"));
    c.finish();
}

}  // namespace
