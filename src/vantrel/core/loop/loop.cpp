// The engine's training loop: its three-level state, the training step of one
// batch, and `TrainingLoop` itself with its extension registry and the hooks
// that write it into a loop checkpoint and restore it.
//
// The iteration path (state update, two events, the optimiser step) is the
// hottest code of a fine-tuning run; it calls through interned names and keeps
// no Python objects beyond those the step itself needs.
#include <vkit/fast.hpp>
#include <vkit/vkit.hpp>

#include <string>

#include <structmember.h>

namespace py = pybind11;

namespace {

struct Names {
    PyObject* dict_;             // "_dict"
    PyObject* iteration_records;
    PyObject* restricted;
    PyObject* current_batch;
    PyObject* batch;
    PyObject* epochs;
    PyObject* iterations;
    PyObject* loss_dict;
    PyObject* finished;
    PyObject* loss_total;        // "__loss__"
    PyObject* new_batch;
    PyObject* new_epoch;
    PyObject* publish;
    PyObject* optimize_step;
    PyObject* native_model;
    PyObject* state;
    PyObject* model;
    PyObject* loss_function;
    PyObject* optimizer;
    PyObject* event_publisher;
    PyObject* setup;
    PyObject* extensions_;       // "_extensions"
    PyObject* main_split_;       // "_main_split"
    PyObject* main_split;
    PyObject* data_splits;
    PyObject* main_loop;
    PyObject* ev_at_reloading;
    PyObject* ev_before_training;
    PyObject* ev_before_epoch;
    PyObject* ev_before_iteration;
    PyObject* ev_after_iteration;
    PyObject* ev_after_epoch;
    PyObject* ev_after_training;
    PyObject* global;
    PyObject* epoch;
    PyObject* iteration;
};
Names N;

PyObject* EMPTY_RECORD = nullptr;  // the shared read-only iteration placeholder
PyObject* STATE_RECORD_CLS = nullptr;
PyObject* ONE = nullptr;

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o)
        throw py::error_already_set();
    return o;
}

inline py::object steal(PyObject* o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object getattr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

inline void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0)
        throw py::error_already_set();
}

inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

inline py::object call0(py::handle obj, PyObject* name) { return vkit::call_method(obj, name); }
inline py::object call1(py::handle obj, PyObject* name, py::handle a) { return vkit::call_method(obj, name, a); }

py::module_& loop_module() {
    static py::module_* m = nullptr;
    if (!m)
        m = new py::module_(py::module_::import("vantrel.core.loop.loop"));
    return *m;
}

py::module_& grundel() {
    static py::module_* m = nullptr;
    if (!m)
        m = new py::module_(py::module_::import("vantrel.core.loop.grundel"));
    return *m;
}

// --- StateRecord -------------------------------------------------------------------

constexpr const char* RESTRICTED_MESSAGE = "Restricted access, writing is prohibited from outside the class";

py::object last_of(py::handle seq) {
    if (PyList_CheckExact(seq.ptr())) {
        Py_ssize_t size = PyList_GET_SIZE(seq.ptr());
        if (size == 0)
            vkit::raise(PyExc_IndexError, "list index out of range");
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), size - 1));
    }
    return steal(PySequence_GetItem(seq.ptr(), -1));
}

py::object make_state_record(py::module_& m) {
    vkit::ClassBuilder b(m, "StateRecord");
    b.doc("A key/value record of the loop state, with its child records; a restricted record refuses writes.")
        .attr("__slots__", py::make_tuple("_dict", "iteration_records", "restricted"))
        .def_init(
            [](py::object self, py::object restrict, py::kwargs entries) {
                setattr(self, N.dict_, steal(PyDict_Copy(entries.ptr())));
                setattr(self, N.iteration_records, py::list());
                setattr(self, N.restricted, restrict);
            },
            py::arg("restrict") = false)
        .attr("current_iteration", vkit::fast_property("current_iteration", [](py::handle self) {
                  return last_of(getattr(self, N.iteration_records));
              }))
        .attr("__getitem__", vkit::fast_method("__getitem__", {"self", "key"}, {}, [](const py::handle* a) {
                  return steal(PyObject_GetItem(getattr(a[0], N.dict_).ptr(), a[1].ptr()));
              }))
        .attr("__setitem__", vkit::fast_method("__setitem__", {"self", "key", "value"}, {}, [](const py::handle* a) {
                  if (truthy(getattr(a[0], N.restricted)))
                      vkit::raise_type_error(RESTRICTED_MESSAGE);
                  if (PyObject_SetItem(getattr(a[0], N.dict_).ptr(), a[1].ptr(), a[2].ptr()) < 0)
                      throw py::error_already_set();
                  return py::none();
              }))
        .attr("__len__", vkit::fast_method("__len__", {"self"}, {}, [](const py::handle* a) {
                  Py_ssize_t n = PyObject_Length(getattr(a[0], N.dict_).ptr());
                  if (n < 0)
                      throw py::error_already_set();
                  return py::int_(n);
              }))
        .def("items", [](py::object self) { return getattr(self, N.dict_).attr("items")(); })
        .def("keys", [](py::object self) { return getattr(self, N.dict_).attr("keys")(); })
        .def("values", [](py::object self) { return getattr(self, N.dict_).attr("values")(); });
    return b.finish();
}

// --- TrainingLoopState ------------------------------------------------------------

// Where a `StateRecord` keeps its `iteration_records` slot.  Counting the
// iterations of a run walks every epoch record on each event, so records of the
// exact class are read at this offset rather than through an attribute lookup.
Py_ssize_t RECORDS_OFFSET = -1;

Py_ssize_t count_iterations(py::handle state) {
    py::object epochs = getattr(state, N.iteration_records);
    Py_ssize_t total = 0;
    if (PyList_CheckExact(epochs.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(epochs.ptr()); ++i) {
            PyObject* epoch = PyList_GET_ITEM(epochs.ptr(), i);
            if (RECORDS_OFFSET >= 0 && Py_TYPE(epoch) == reinterpret_cast<PyTypeObject*>(STATE_RECORD_CLS)) {
                PyObject* records = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(epoch) + RECORDS_OFFSET);
                if (records && PyList_CheckExact(records)) {
                    total += PyList_GET_SIZE(records);
                    continue;
                }
            }
            Py_ssize_t n = PyObject_Length(getattr(py::handle(epoch), N.iteration_records).ptr());
            if (n < 0)
                throw py::error_already_set();
            total += n;
        }
        return total;
    }
    for (py::handle epoch : epochs) {
        Py_ssize_t n = PyObject_Length(getattr(epoch, N.iteration_records).ptr());
        if (n < 0)
            throw py::error_already_set();
        total += n;
    }
    return total;
}

py::object new_record(py::handle state) {
    return steal(PyObject_Call(STATE_RECORD_CLS, py::tuple().ptr(),
                               py::dict(py::arg("restrict") = getattr(state, N.restricted)).ptr()));
}

void nested_update(py::object self, py::object level, py::object key, py::object value, Py_ssize_t n) {
    py::object records;
    if (PyUnicode_Check(level.ptr()) && PyUnicode_Compare(level.ptr(), N.global) == 0) {
        records = py::list();
        records.attr("append")(self);
    } else if (PyUnicode_Check(level.ptr()) && PyUnicode_Compare(level.ptr(), N.epoch) == 0) {
        records = getattr(self, N.iteration_records);
    } else if (PyUnicode_Check(level.ptr()) && PyUnicode_Compare(level.ptr(), N.iteration) == 0) {
        records = getattr(last_of(getattr(self, N.iteration_records)), N.iteration_records);
    } else {
        vkit::raise_value_error("Unknown update level '" + vkit::str(level) + "'");
    }
    py::object record = steal(PySequence_GetItem(records.ptr(), n));
    if (record.ptr() == EMPTY_RECORD) {
        record = new_record(self);
        if (PySequence_SetItem(records.ptr(), n, record.ptr()) < 0)
            throw py::error_already_set();
    }
    if (PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

py::object make_loop_state(py::module_& m, py::handle record_cls) {
    vkit::ClassBuilder b(m, "TrainingLoopState", py::make_tuple(record_cls));
    vkit::ClassRef ref = b.ref();
    b.doc("The state of a run: global entries, one record per epoch and, in each, one entry per iteration "
          "(the shared read-only placeholder until something is written on it).")
        .attr("__slots__", py::make_tuple("finished", "current_batch", "loss_dict"))
        .def_init([ref](py::object self, py::kwargs entries) {
            py::dict kw(entries);
            vkit::super(*ref, self).attr("__init__")(**kw);
            setattr(self, N.current_batch, py::none());
            setattr(self, N.loss_dict, py::dict());
            setattr(self, N.finished, py::bool_(false));
        })
        .attr("epoch_records", vkit::fast_property("epoch_records", [](py::handle self) {
                  return getattr(self, N.iteration_records);
              }))
        .attr("current_epoch", vkit::fast_property("current_epoch", [](py::handle self) {
                  return last_of(getattr(self, N.iteration_records));
              }))
        .attr("current_iteration", vkit::fast_property("current_iteration", [](py::handle self) {
                  return last_of(getattr(last_of(getattr(self, N.iteration_records)), N.iteration_records));
              }))
        .attr("epochs", vkit::fast_property("epochs", [](py::handle self) {
                  Py_ssize_t n = PyObject_Length(getattr(self, N.iteration_records).ptr());
                  if (n < 0)
                      throw py::error_already_set();
                  return py::int_(n);
              }))
        .attr("iterations",
              vkit::fast_property("iterations", [](py::handle self) { return py::int_(count_iterations(self)); }))
        .attr("new_epoch", vkit::fast_method("new_epoch", {"self"}, {}, [](const py::handle* a) {
                  if (PyList_Append(getattr(a[0], N.iteration_records).ptr(), new_record(a[0]).ptr()) < 0)
                      throw py::error_already_set();
                  return py::none();
              }))
        .attr("new_batch", vkit::fast_method("new_batch", {"self", "batch"}, {py::none()}, [](const py::handle* a) {
                py::handle self = a[0], batch = a[1];
                setattr(self, N.current_batch, batch);
                setattr(self, N.loss_dict, py::dict());
                py::object iterations = getattr(last_of(getattr(self, N.iteration_records)), N.iteration_records);
                if (PyList_CheckExact(iterations.ptr())) {
                    if (PyList_Append(iterations.ptr(), EMPTY_RECORD) < 0)
                        throw py::error_already_set();
                } else {
                    iterations.attr("append")(py::handle(EMPTY_RECORD));
                }
                return py::none();
            }))
        .def("nested_update", &nested_update, py::arg("level"), py::arg("key"), py::arg("value"), py::arg("n") = -1);
    return b.finish();
}

// --- TrainingStep -------------------------------------------------------------------

py::object step_compute(py::handle self) {
    py::object result = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
        getattr(self, N.loss_function).ptr(), getattr(self, N.model).ptr(), getattr(self, N.batch).ptr(), nullptr));
    if (!result)
        throw py::error_already_set();
    py::object total;
    py::object losses;
    if (PyDict_Check(result.ptr())) {
        // The sum of the named losses; a "__loss__" entry left by an earlier
        // computation is the previous total, not a loss of its own.
        total = py::int_(0);
        py::list items = steal(PyDict_Items(result.ptr()));
        for (py::handle item : items) {
            PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
            if (PyUnicode_Check(k) && PyUnicode_Compare(k, N.loss_total) == 0)
                continue;
            total = steal(PyNumber_Add(total.ptr(), PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        if (PyObject_SetItem(result.ptr(), N.loss_total, total.ptr()) < 0)
            throw py::error_already_set();
        losses = result;
    } else {
        total = result;
        losses = py::dict();
        if (PyDict_SetItem(losses.ptr(), N.loss_total, total.ptr()) < 0)
            throw py::error_already_set();
    }
    setattr(self, N.loss_dict, losses);
    return total;
}

py::object make_training_step(py::module_& m) {
    vkit::ClassBuilder b(m, "TrainingStep");
    b.doc("One batch's loss computation, handed to the loop optimiser, whose `optimize_step` calls `compute()`.")
        .attr("__slots__", py::make_tuple("loss_function", "model", "batch", "loss_dict"))
        .attr("__init__", vkit::fast_method("__init__", {"self", "loss_function", "model", "batch"}, {},
                                            [](const py::handle* a) {
                                                setattr(a[0], N.loss_function, a[1]);
                                                setattr(a[0], N.model, a[2]);
                                                setattr(a[0], N.batch, a[3]);
                                                setattr(a[0], N.loss_dict, py::none());
                                                return py::none();
                                            }))
        .attr("compute", vkit::fast_method("compute", {"self"}, {}, [](const py::handle* a) { return step_compute(a[0]); }));
    return b.finish();
}

// --- TrainingLoop -----------------------------------------------------------------

void publish(py::handle publisher, PyObject* event_name) { call1(publisher, N.publish, event_name); }

py::object get_extension(py::object self, py::object name, py::object instance_type, py::object obj,
                         py::object unfound) {
    py::object extensions = getattr(self, N.extensions_);
    py::list matches;
    std::string which;
    if (truthy(name)) {
        for (py::handle ext : extensions) {
            int eq = PyObject_RichCompareBool(ext.attr("name").ptr(), name.ptr(), Py_EQ);
            if (eq < 0)
                throw py::error_already_set();
            if (eq)
                matches.append(ext);
        }
        which = "named " + vkit::str(name);
    } else if (truthy(instance_type)) {
        for (py::handle ext : extensions) {
            int is = PyObject_IsInstance(ext.ptr(), instance_type.ptr());
            if (is < 0)
                throw py::error_already_set();
            if (is)
                matches.append(ext);
        }
        which = "of instance " + vkit::str(instance_type.attr("__name__"));
    } else if (truthy(obj)) {
        for (py::handle ext : extensions)
            if (ext.ptr() == obj.ptr())
                matches.append(ext);
        which = "identical to " + vkit::str(obj);
    } else {
        vkit::raise_with(PyExc_RuntimeError, py::none());
    }
    if (matches.size() > 1)
        vkit::raise_value_error("Found more than one extension " + which);
    if (matches.size() == 1)
        return matches[0];
    return unfound;
}

py::object loop_run(py::object self) {
    py::object logger = loop_module().attr("logger");
    py::object publisher = getattr(self, N.event_publisher);
    if (truthy(self.attr("reloading"))) {
        VKIT_DEBUG(logger, "Training loop reloading");
        publish(publisher, N.ev_at_reloading);
    } else {
        VKIT_DEBUG(logger, "Training loop starting");
        // By position over the live sequence: an extension that registers
        // another during its own set-up gets it set up in this same pass.
        for (Py_ssize_t i = 0;; ++i) {
            py::object extensions = getattr(self, N.extensions_);
            Py_ssize_t size = PyObject_Length(extensions.ptr());
            if (size < 0)
                throw py::error_already_set();
            if (i >= size)
                break;
            call0(steal(PySequence_GetItem(extensions.ptr(), i)), N.setup);
        }
        publish(publisher, N.ev_before_training);
    }

    py::object split_name = getattr(self, N.main_split_);
    int has_split = PySequence_Contains(getattr(self, N.data_splits).ptr(), split_name.ptr());
    if (has_split < 0)
        throw py::error_already_set();
    if (!has_split)
        vkit::raise_with(PyExc_KeyError,
                         py::str("'data_splits' dictionary does not contain main loop split key given as '" +
                                 vkit::str(split_name) + "'"));

    py::object step_cls = loop_module().attr("TrainingStep");
    while (true) {
        py::object state = getattr(self, N.state);
        if (truthy(getattr(state, N.finished)))
            break;
        call0(state, N.new_epoch);
        publish(publisher, N.ev_before_epoch);
        py::object batches = steal(PyObject_GetIter(getattr(self, N.main_split).ptr()));
        while (true) {
            py::object batch = py::reinterpret_steal<py::object>(PyIter_Next(batches.ptr()));
            if (!batch) {
                if (PyErr_Occurred())
                    throw py::error_already_set();
                break;
            }
            call1(state, N.new_batch, batch);
            publish(publisher, N.ev_before_iteration);
            py::object step = steal(PyObject_CallFunctionObjArgs(
                step_cls.ptr(), getattr(self, N.loss_function).ptr(),
                getattr(getattr(self, N.model), N.native_model).ptr(), getattr(state, N.current_batch).ptr(),
                nullptr));
            call1(getattr(self, N.optimizer), N.optimize_step, step);
            setattr(state, N.loss_dict, getattr(step, N.loss_dict));
            publish(publisher, N.ev_after_iteration);
            if (truthy(getattr(state, N.finished)))
                break;
        }
        publish(publisher, N.ev_after_epoch);
    }
    publish(publisher, N.ev_after_training);

    py::object rv_publisher = self.attr("return_value_publisher");
    py::object rv = grundel().attr("TrainingLoopReturnValue")();
    rv = rv.attr("update")(rv_publisher, getattr(self, N.model));
    rv_publisher.attr("publish")(rv);
    return rv.attr("rval");
}

py::object make_training_loop(py::module_& m, py::object default_device) {
    vkit::ClassBuilder b(m, "TrainingLoop");
    b.doc("Trains a wrapped model for epochs over one data split, hands every batch to the loop optimiser "
          "and announces every stage as a loop event to its extensions.")
        .def_init(
            [](py::object self, py::object data_splits, py::object model, py::object loss_function,
               py::object optimizer, py::object main_split, py::object device, py::object extensions) {
                setattr(self, N.data_splits, data_splits);
                setattr(self, N.main_split_, main_split);
                self.attr("device") = device;
                setattr(self, N.model, model);
                setattr(self, N.loss_function, loss_function);
                setattr(self, N.optimizer, optimizer);
                setattr(self, N.extensions_, py::list());
                py::object listed = py::module_::import("vantrel.core.tools").attr("cast_list")(extensions);
                for (py::handle ext : listed)
                    self.attr("add_extension")(ext);
                py::module_& g = grundel();
                py::object events = g.attr("EventPublisher")();
                setattr(events, N.main_loop, self);
                setattr(self, N.event_publisher, events);
                py::object returns = g.attr("PublisherExtension")(py::arg("publish_behavior") = "only_sub");
                setattr(returns, N.main_loop, self);
                self.attr("return_value_publisher") = returns;
                setattr(self, N.state, loop_module().attr("TrainingLoopState")());
                self.attr("reloading") = false;
            },
            py::arg("data_splits"), py::arg("model"), py::arg("loss_function"), py::arg("optimizer"),
            py::arg("main_split") = "train", py::arg("device") = default_device,
            py::arg("extensions") = py::none())
        .attr("epochs", vkit::fast_property("epochs", [](py::handle self) {
                  return getattr(getattr(self, N.state), N.epochs);
              }))
        .attr("iterations", vkit::fast_property("iterations", [](py::handle self) {
                  return getattr(getattr(self, N.state), N.iterations);
              }))
        .attr("current_epoch_nb", vkit::fast_property("current_epoch_nb", [](py::handle self) {
                  return steal(PyNumber_Subtract(getattr(self, N.epochs).ptr(), ONE));
              }))
        .attr("current_iteration_nb", vkit::fast_property("current_iteration_nb", [](py::handle self) {
                  return steal(PyNumber_Subtract(getattr(self, N.iterations).ptr(), ONE));
              }))
        .def("get_timestamp",
             [](py::object self) {
                 return py::str("e" + vkit::str(self.attr("current_epoch_nb")) + "_i" +
                                vkit::str(self.attr("current_iteration_nb")));
             })
        .attr("main_split", vkit::fast_property("main_split", [](py::handle self) {
                  return steal(PyObject_GetItem(getattr(self, N.data_splits).ptr(), getattr(self, N.main_split_).ptr()));
              }))
        .def(
            "__setstate__",
            [](py::object self, py::object state) {
                self.attr("__dict__").attr("update")(state);
                for (py::handle ext : getattr(self, N.extensions_))
                    setattr(ext, N.main_loop, self);
                setattr(getattr(self, N.event_publisher), N.main_loop, self);
                setattr(self.attr("return_value_publisher"), N.main_loop, self);
            },
            py::arg("state"))
        .def("__getstate__",
             [](py::object self) {
                 py::dict state = steal(PyDict_Copy(self.attr("__dict__").ptr()));
                 // A loop without one of its outside objects is half restored:
                 // writing it would lose that object silently.
                 for (PyObject* name : {N.data_splits, N.model, N.loss_function, N.optimizer})
                     if (PyDict_DelItem(state.ptr(), name) < 0)
                         throw py::error_already_set();
                 return state;
             })
        .def("__checkpoint_dump__",
             [](py::object self) {
                 py::dict dump;
                 dump["model"] = getattr(self, N.model).attr("dump_native_info")();
                 py::dict splits;
                 py::object data_splits = getattr(self, N.data_splits);
                 for (py::handle item : data_splits.attr("items")()) {
                     py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                     splits[pair[0]] = pair[1].attr("dump_native_info")();
                 }
                 dump["data_splits"] = splits;
                 dump["optimizer"] = getattr(self, N.optimizer).attr("dump_native_info")();
                 return dump;
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                setattr(self, N.model,
                        getattr(fresh_loop, N.model).attr("load_native_info")(dumped_state["model"]));
                py::object dumped_splits = dumped_state["data_splits"];
                py::dict splits;
                for (py::handle item : getattr(fresh_loop, N.data_splits).attr("items")()) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    splits[pair[0]] = pair[1].attr("load_native_info")(dumped_splits[pair[0]]);
                }
                setattr(self, N.data_splits, splits);
                setattr(self, N.loss_function, getattr(fresh_loop, N.loss_function));
                setattr(self, N.optimizer,
                        getattr(fresh_loop, N.optimizer).attr("load_native_info")(dumped_state["optimizer"]));
                self.attr("reloading") = true;
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def("extensions", [](py::object self) { return py::iter(getattr(self, N.extensions_)); })
        .def(
            "add_extension",
            [](py::object self, py::object extension) {
                setattr(extension, N.main_loop, self);
                getattr(self, N.extensions_).attr("append")(extension);
            },
            py::arg("extension"))
        .def(
            "pop_extension",
            [](py::object self, py::object name, py::object instance_type, py::object obj, py::object unfound) {
                py::object found = self.attr("get_extension")(name, instance_type, obj, unfound);
                if (found.ptr() == unfound.ptr())
                    return unfound;
                py::object extensions = getattr(self, N.extensions_);
                Py_ssize_t size = PyObject_Length(extensions.ptr());
                for (Py_ssize_t i = 0; i < size; ++i) {
                    if (steal(PySequence_GetItem(extensions.ptr(), i)).ptr() == found.ptr()) {
                        if (PySequence_DelItem(extensions.ptr(), i) < 0)
                            throw py::error_already_set();
                        break;
                    }
                }
                return found;
            },
            py::arg("name") = py::none(), py::arg("instance_type") = py::none(), py::arg("obj") = py::none(),
            py::arg("unfound") = py::none())
        .def("get_extension", &get_extension, py::arg("name") = py::none(), py::arg("instance_type") = py::none(),
             py::arg("obj") = py::none(), py::arg("unfound") = py::none())
        .def("loop", &loop_run);
    return b.finish();
}

}  // namespace

PYBIND11_MODULE(loop, m) {
    m.doc() = "The training loop, its state and the training step of one batch.";

    N.dict_ = intern("_dict");
    N.iteration_records = intern("iteration_records");
    N.restricted = intern("restricted");
    N.current_batch = intern("current_batch");
    N.batch = intern("batch");
    N.epochs = intern("epochs");
    N.iterations = intern("iterations");
    N.loss_dict = intern("loss_dict");
    N.finished = intern("finished");
    N.loss_total = intern("__loss__");
    N.new_batch = intern("new_batch");
    N.new_epoch = intern("new_epoch");
    N.publish = intern("publish");
    N.optimize_step = intern("optimize_step");
    N.native_model = intern("native_model");
    N.state = intern("state");
    N.model = intern("model");
    N.loss_function = intern("loss_function");
    N.optimizer = intern("optimizer");
    N.event_publisher = intern("event_publisher");
    N.setup = intern("setup");
    N.extensions_ = intern("_extensions");
    N.main_split_ = intern("_main_split");
    N.main_split = intern("main_split");
    N.data_splits = intern("data_splits");
    N.main_loop = intern("main_loop");
    N.ev_at_reloading = intern("at_reloading");
    N.ev_before_training = intern("before_training");
    N.ev_before_epoch = intern("before_epoch");
    N.ev_before_iteration = intern("before_iteration");
    N.ev_after_iteration = intern("after_iteration");
    N.ev_after_epoch = intern("after_epoch");
    N.ev_after_training = intern("after_training");
    N.global = intern("global");
    N.epoch = intern("epoch");
    N.iteration = intern("iteration");

    ONE = py::int_(1).release().ptr();
    vkit::install_logger(m);
    py::module_::import("vantrel.core.loop.grundel");
    py::object device = py::module_::import("halcyra.profiler").attr("Device");

    py::object record_cls = make_state_record(m);
    STATE_RECORD_CLS = record_cls.ptr();
    Py_INCREF(STATE_RECORD_CLS);
    py::object slot = record_cls.attr("__dict__")["iteration_records"];
    if (Py_TYPE(slot.ptr()) == &PyMemberDescr_Type) {
        PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(slot.ptr())->d_member;
        if (member->type == T_OBJECT_EX)
            RECORDS_OFFSET = member->offset;
    }
    py::object empty = record_cls(py::arg("restrict") = true);
    m.attr("_empty_record") = empty;
    EMPTY_RECORD = empty.release().ptr();
    make_loop_state(m, record_cls);
    make_training_step(m);
    make_training_loop(m, device.attr("CPU"));
}
