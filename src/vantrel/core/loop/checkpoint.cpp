// Training loop checkpoints: a loop, with all its extensions, written through
// the host's pickle by reference, and the encrypted cache that keeps such
// streams under a signature of the loop.
//
// An object takes part in the protocol when it is not a class and has a
// `__checkpoint_load__` attribute.  The writer puts a `TLPersistentID` record
// (class name, the object, its `__checkpoint_dump__()`) in place of the object
// the first time it meets it; the record's own `obj` field is then written by
// value, and every later meeting becomes a memo reference.  The reader resolves
// a record at its end, after the object has been rebuilt, by handing the fresh
// loop and the dump to the object's `__checkpoint_load__`.
//
// The module does not log.
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

// Attribute names looked up for every object the pickler meets: interned once.
PyObject* NAME_CHECKPOINT_LOAD = nullptr;
PyObject* NAME_CHECKPOINT_DUMP = nullptr;
PyObject* NAME_VISITED = nullptr;
PyObject* NAME_FRESH_LOOP = nullptr;

constexpr const char* VISITED_ATTR = "_TrainingLoopPickler__visited";

// `obj.<name>`, or a null object when the lookup fails.  A lookup that raises an
// ordinary error (a property that fails, a `__getattr__` that raises anything)
// counts as "no such attribute"; an interrupt or an exit request is not hidden.
py::object lookup_optional(py::handle obj, PyObject* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name, &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name, &value);
#endif
    if (found > 0)
        return py::reinterpret_steal<py::object>(value);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw py::error_already_set();
        PyErr_Clear();
    }
    return py::object();
}

// `obj.<name> = make()` on the way out of a call, by return or by error:
// `make` returns a new reference (or null on failure).  The error in flight, if
// any, is kept as it is, and a failing assignment is reported as unraisable
// rather than replacing it.
template <typename Make>
void set_attr_on_exit(py::handle obj, PyObject* name, Make make) {
    PyObject *type, *error, *trace;
    PyErr_Fetch(&type, &error, &trace);
    PyObject* value = make();
    if (!value || PyObject_SetAttr(obj.ptr(), name, value) < 0)
        PyErr_WriteUnraisable(obj.ptr());
    Py_XDECREF(value);
    PyErr_Restore(type, error, trace);
}

// Empties the pickler's record set when a write ends, by return or by error, so
// a failed write keeps no reference to the objects it met.
class VisitedReset {
public:
    explicit VisitedReset(py::handle pickler) : pickler_(pickler) {}
    VisitedReset(const VisitedReset&) = delete;
    VisitedReset& operator=(const VisitedReset&) = delete;
    ~VisitedReset() {
        set_attr_on_exit(pickler_, NAME_VISITED, [] { return PySet_New(nullptr); });
    }

private:
    py::handle pickler_;
};

void reset_visited(py::handle pickler) { pickler.attr(py::handle(NAME_VISITED)) = py::set(); }

// --- TLPersistentID ---------------------------------------------------------

py::object make_TLPersistentID(py::module_& m) {
    py::object cls = vkit::make_namedtuple(m, "TLPersistentID", {"name", "obj", "dump"});
    cls.attr("__doc__") =
        "Reference record of a checkpointed object: its class name, the object itself "
        "and what its __checkpoint_dump__() returned (None without that hook).";
    m.attr("TLPersistentID") = cls;
    return cls;
}

// --- TrainingLoopPickler ----------------------------------------------------

// The record of `obj`, or none when the pickler writes it as usual.
py::object pickler_persistent_id(py::handle self, py::handle obj, py::handle record_cls) {
    // Almost every object in a stream fails this first test; keep it cheap.
    py::object load_hook = lookup_optional(obj, NAME_CHECKPOINT_LOAD);
    if (!load_hook)
        return py::none();
    if (PyType_Check(obj.ptr()))
        return py::none();  // classes are written by reference, hooks or not
    try {
        py::object visited = self.attr(py::handle(NAME_VISITED));
        int seen = PySet_Contains(visited.ptr(), obj.ptr());
        if (seen < 0)
            throw py::error_already_set();
        if (seen)
            return py::none();  // the record's own field, or a later meeting
        if (PySet_Add(visited.ptr(), obj.ptr()) < 0)
            throw py::error_already_set();
        py::object dump = py::none();
        if (py::object dump_hook = lookup_optional(obj, NAME_CHECKPOINT_DUMP))
            dump = dump_hook();
        py::object name = py::type::handle_of(obj).attr("__name__");
        return record_cls(name, obj, dump);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        py::raise_from(e, PyExc_NotImplementedError, "BUG: TLPickler obj is not hashable");
        throw py::error_already_set();
    }
}

py::object make_TrainingLoopPickler(py::module_& m, py::handle record_cls) {
    py::object pickle_base = vkit::import("pickle").attr("Pickler");
    vkit::ClassBuilder b(m, "TrainingLoopPickler", py::make_tuple(pickle_base));
    vkit::ClassRef ref = b.ref();
    py::object record = py::reinterpret_borrow<py::object>(record_cls);
    b.doc("Pickler that writes checkpoint-aware objects (those with __checkpoint_load__) "
          "as TLPersistentID records, each once per stream.")
        .def_init(
            [ref](py::object self, py::object file) {
                vkit::super(*ref, self).attr("__init__")(file);
                reset_visited(self);
            },
            py::arg("file"))
        .def(
            "persistent_id",
            [record](py::object self, py::object obj) { return pickler_persistent_id(self, obj, record); },
            py::arg("obj"))
        .def(
            "dump",
            [ref](py::object self, py::object obj) {
                reset_visited(self);
                VisitedReset guard(self);
                vkit::super(*ref, self).attr("dump")(obj);
            },
            py::arg("obj"));
    return b.finish();
}

// --- TrainingLoopUnpickler --------------------------------------------------

py::object unpickler_persistent_load(py::handle self, py::handle pid, py::handle record_cls) {
    auto unpickling_error = [] { return vkit::import("pickle").attr("UnpicklingError"); };
    int is_record = PyObject_IsInstance(pid.ptr(), record_cls.ptr());
    if (is_record < 0)
        throw py::error_already_set();
    if (!is_record)
        vkit::raise(unpickling_error(), "Unsupported persistent object");
    py::tuple fields = py::reinterpret_borrow<py::tuple>(pid);
    py::object obj = fields[1];
    py::object dump = fields[2];
    py::object load_hook = lookup_optional(obj, NAME_CHECKPOINT_LOAD);
    if (!load_hook)
        vkit::raise(unpickling_error(), "Cannot unpickle " + vkit::str(obj) + ", it has no __checkpoint_load__ method");
    load_hook(self.attr("fresh_loop"), dump);
    // The rebuilt object itself stands for its record, so the record's place and
    // every memo reference to the object hold one and the same object.
    return obj;
}

py::object make_TrainingLoopUnpickler(py::module_& m, py::handle record_cls) {
    py::object pickle_base = vkit::import("pickle").attr("Unpickler");
    vkit::ClassBuilder b(m, "TrainingLoopUnpickler", py::make_tuple(pickle_base));
    vkit::ClassRef ref = b.ref();
    py::object record = py::reinterpret_borrow<py::object>(record_cls);
    b.doc("Unpickler that completes every TLPersistentID record by calling its object's "
          "__checkpoint_load__(fresh_loop, dump).")
        .def_init(
            [ref](py::object self, py::object file, py::object fresh_loop) {
                vkit::super(*ref, self).attr("__init__")(file);
                self.attr("fresh_loop") = fresh_loop;
            },
            py::arg("file"), py::arg("fresh_loop"))
        .def(
            "persistent_load",
            [record](py::object self, py::object pid) { return unpickler_persistent_load(self, pid, record); },
            py::arg("pid"));
    return b.finish();
}

// --- CheckpointManager ------------------------------------------------------

// The text that names a loop's checkpoint file: the printed native model, the
// size and input shapes of the main split and the native optimiser's class name.
py::str loop_signature(py::handle training_loop) {
    py::object native_model = training_loop.attr("model").attr("native_model");
    py::str model_text(native_model);
    py::object split = training_loop.attr("main_split");
    py::str size_text(split.attr("dataset_size"));
    py::str shapes_text(split.attr("forward_pass").attr("get_model_input_shapes")());
    py::object native_optimizer = training_loop.attr("optimizer").attr("native_optimizer");
    py::str optimizer_text(py::type::handle_of(native_optimizer).attr("__name__"));
    return py::str("__").attr("join")(py::make_tuple(model_text, size_text, shapes_text, optimizer_text));
}

py::object make_CheckpointManager(py::module_& m) {
    py::object cache_base = vkit::module_attr("vantrel.vcache", "VantrelCache");
    vkit::ClassBuilder b(m, "CheckpointManager", py::make_tuple(cache_base));
    vkit::ClassRef ref = b.ref();
    b.doc("Encrypted cache of whole training loops, keyed by a signature of the loop's model, "
          "main split and optimiser; restores a stored loop into a freshly built one.")
        .def_init(
            [ref](py::object self, py::object signature_prefix) {
                vkit::super(*ref, self)
                    .attr("__init__")(py::arg("signature_prefix") = signature_prefix,
                                      py::arg("obj_name") = "checkpoint");
                self.attr("_fresh_loop") = py::none();
            },
            py::arg("signature_prefix") = "")
        .def(
            "get_pickler",
            [](py::object self, py::object pklfile) {
                return vkit::module_attr(VKIT_MODULE_NAME, "TrainingLoopPickler")(pklfile);
            },
            py::arg("pklfile"))
        .def(
            "get_unpickler",
            [](py::object self, py::object pklfile) {
                return vkit::module_attr(VKIT_MODULE_NAME, "TrainingLoopUnpickler")(pklfile,
                                                                                    self.attr("_fresh_loop"));
            },
            py::arg("pklfile"))
        .def(
            "_get_signature", [](py::object self, py::object training_loop) { return loop_signature(training_loop); },
            py::arg("training_loop"))
        .def(
            "load",
            [ref](py::object self, py::object training_loop, py::object path, py::object raise_on_miss) {
                self.attr(py::handle(NAME_FRESH_LOOP)) = training_loop;
                // The manager must not keep the fresh loop alive after this call,
                // whatever the outcome.
                struct FreshLoopReset {
                    py::handle manager;
                    ~FreshLoopReset() {
                        set_attr_on_exit(manager, NAME_FRESH_LOOP, [] {
                            Py_INCREF(Py_None);
                            return Py_None;
                        });
                    }
                } reset{self};
                return vkit::super(*ref, self)
                    .attr("load")(py::arg("obj") = training_loop, py::arg("path") = path,
                                  py::arg("raise_on_miss") = raise_on_miss);
            },
            py::arg("training_loop") = py::none(), py::arg("path") = py::none(), py::arg("raise_on_miss") = false);
    return b.finish();
}

}  // namespace

PYBIND11_MODULE(checkpoint, m) {
    NAME_CHECKPOINT_LOAD = PyUnicode_InternFromString("__checkpoint_load__");
    NAME_CHECKPOINT_DUMP = PyUnicode_InternFromString("__checkpoint_dump__");
    NAME_VISITED = PyUnicode_InternFromString(VISITED_ATTR);
    NAME_FRESH_LOOP = PyUnicode_InternFromString("_fresh_loop");
    if (!NAME_CHECKPOINT_LOAD || !NAME_CHECKPOINT_DUMP || !NAME_VISITED || !NAME_FRESH_LOOP)
        throw py::error_already_set();

    m.doc() = "Training loop checkpoints: the loop checkpoint stream and the checkpoint manager.";
    py::object record = make_TLPersistentID(m);
    make_TrainingLoopPickler(m, record);
    make_TrainingLoopUnpickler(m, record);
    make_CheckpointManager(m);
}
