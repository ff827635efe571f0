// The learning-rate scheduler base, `AbstractLRScheduler`: the adapter's
// subclass advances a native scheduler in `_step_lr`; the base builds it on
// the loop's native optimiser and publishes the rate whenever it changes.
#pragma once

#include "flags.hpp"

namespace {

void make_lr_scheduler(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "AbstractLRScheduler", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object native_scheduler_factory, py::kwargs triggers) {
             super_of(ref, self).attr("__init__")(**triggers);
             self.attr("native_scheduler") = py::none();
             self.attr("_native_scheduler_factory") = native_scheduler_factory;
             self.attr("_current_lr") = py::none();
         },
         py::arg("native_scheduler_factory"))
        .def_property_readonly(
            "optimizer", [](py::object self) { return self.attr("main_loop").attr("optimizer").attr("native_optimizer"); })
        .def(
            "step_lr",
            [](py::object self, py::object destination, py::args args, py::kwargs kwargs) {
                py::object rate = self.attr("_step_lr")(*args, **kwargs);
                if (!truthy(compare("ne", rate, self.attr("_current_lr"))))
                    return;
                self.attr("_current_lr") = rate;
                if (same_text(destination, "reloading"_id))
                    destination = py::reinterpret_borrow<py::object>("global"_id);
                publish_state(self, py::str("learning_rate"), rate, destination);
            },
            py::arg("destination"))
        .def("_step_lr",
             [](py::object, py::args, py::kwargs) { vkit::raise_with(PyExc_NotImplementedError, py::none()); })
        .def(
            "event_do", [](py::object self, py::object event) { self.attr("step_lr")(event.attr("what"_id)); },
            py::arg("event"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                self.attr("step_lr")(message.attr("destination"_id), message.attr("value"_id));
            },
            py::arg("message"))
        .def("setup",
             [ref](py::object self) {
                 super_of(ref, self).attr("setup")();
                 self.attr("native_scheduler") = self.attr("_native_scheduler_factory").attr("make")(self.attr("optimizer"));
             })
        .def_classmethod(
            "get_default_scheduler_dict",
            [](py::object, py::object) { vkit::raise_with(PyExc_NotImplementedError, py::none()); },
            py::arg("task_type") = py::none())
        // A native scheduler is bound to the optimiser it was built on, and a
        // resumed loop trains with the optimiser of the freshly built loop.  So
        // the scheduler is not written with the checkpoint: its state is, and
        // the restored extension builds a new scheduler on the fresh loop's
        // optimiser and loads that state into it.
        .def("__getstate__",
             [ref](py::object self) {
                 py::object state = super_of(ref, self).attr("__getstate__")();
                 state.attr("pop")("native_scheduler", py::none());
                 return state;
             })
        .def("__checkpoint_dump__",
             [](py::object self) -> py::object {
                 if (self.attr("native_scheduler").is_none())
                     return py::none();
                 return self.attr("_native_scheduler_state")();
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                py::object optimizer = fresh_loop.attr("optimizer").attr("native_optimizer");
                self.attr("native_scheduler") = self.attr("_native_scheduler_factory").attr("make")(optimizer);
                if (!dumped_state.is_none())
                    self.attr("_load_native_scheduler_state")(dumped_state);
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        // The native scheduler's own state, through the `state_dict()` /
        // `load_state_dict(state)` pair when it offers one; an adapter whose
        // scheduler keeps its state otherwise overrides both.
        .def("_native_scheduler_state",
             [](py::object self) -> py::object {
                 py::object scheduler = self.attr("native_scheduler");
                 py::object state_dict = vkit::optional_attr(scheduler, py::str("state_dict"));
                 if (!state_dict)
                     return py::none();
                 return state_dict();
             })
        .def(
            "_load_native_scheduler_state",
            [](py::object self, py::object state) {
                py::object scheduler = self.attr("native_scheduler");
                if (py::object load_state_dict = vkit::optional_attr(scheduler, py::str("load_state_dict")))
                    load_state_dict(state);
            },
            py::arg("state"));
    c.finish();
}

}  // namespace
