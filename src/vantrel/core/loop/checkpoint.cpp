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
#include <vkit/fast.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

using namespace vkit::literals;

// The pickler's set of objects already written as records (a private member of
// the Python class, hence the mangled name).
constexpr const char* VISITED = "_TrainingLoopPickler__visited";

void reset_visited(py::handle pickler) { pickler.attr(VISITED) = py::set(); }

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

// Whether this write meets `obj` for the first time; records it as met.
bool first_meeting(py::handle pickler, py::handle obj) {
    py::object visited = pickler.attr(VISITED);
    if (vkit::contains(visited, obj))
        return false;
    visited.attr("add")(obj);
    return true;
}

// The record of `obj`, or none when the pickler writes it as usual.
py::object record_of(py::handle self, py::handle obj, py::handle record_cls) {
    if (!vkit::optional_attr(obj, "__checkpoint_load__"_id))
        return py::none();
    if (py::isinstance<py::type>(obj))
        return py::none();  // classes are written by reference, hooks or not
    if (!first_meeting(self, obj))
        return py::none();  // the record's own field, or a later meeting
    py::object dump = py::none();
    if (py::object dump_hook = vkit::optional_attr(obj, "__checkpoint_dump__"_id))
        dump = dump_hook();
    return record_cls(py::type::handle_of(obj).attr("__name__"), obj, dump);
}

py::object pickler_persistent_id(py::handle self, py::handle obj, py::handle record_cls) {
    // The pickler asks about every object of the stream, and almost all fail
    // the first test: numbers, texts and the built-in containers, which can
    // have no hook, skip it.
    if (vkit::is_plain_data(obj))
        return py::none();
    // A TypeError on the way to the record, in practice the hash that the set
    // of met objects needs, is reported as a bug of the object's class.  One
    // from a dump hook is reported the same way.
    try {
        return record_of(self, obj, record_cls);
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
        // Called for every object written: a fast method.
        .attr("persistent_id", vkit::fast_method("persistent_id", {"self", "obj"}, {},
                                                 [record](const py::handle* a) {
                                                     return pickler_persistent_id(a[0], a[1], record);
                                                 }))
        .def(
            "dump",
            [ref](py::object self, py::object obj) {
                // A failed write keeps no reference to the objects it met.
                reset_visited(self);
                try {
                    vkit::super(*ref, self).attr("dump")(obj);
                } catch (py::error_already_set&) {
                    reset_visited(self);
                    throw;
                }
                reset_visited(self);
            },
            py::arg("obj"));
    return b.finish();
}

// --- TrainingLoopUnpickler --------------------------------------------------

py::object unpickler_persistent_load(py::handle self, py::handle pid, py::handle record_cls) {
    py::object unpickling_error = vkit::import("pickle").attr("UnpicklingError");
    if (!py::isinstance(pid, record_cls))
        vkit::raise(unpickling_error, "Unsupported persistent object");
    py::object obj = pid[py::int_(1)];
    py::object dump = pid[py::int_(2)];
    py::object load_hook = vkit::optional_attr(obj, "__checkpoint_load__"_id);
    if (!load_hook)
        vkit::raise(unpickling_error, "Cannot unpickle " + vkit::str(obj) + ", it has no __checkpoint_load__ method");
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
                self.attr("_fresh_loop") = training_loop;
                // A load that fails leaves the fresh loop in place until the next one.
                py::object loaded = vkit::super(*ref, self)
                                        .attr("load")(py::arg("obj") = training_loop, py::arg("path") = path,
                                                      py::arg("raise_on_miss") = raise_on_miss);
                self.attr("_fresh_loop") = py::none();
                return loaded;
            },
            py::arg("training_loop") = py::none(), py::arg("path") = py::none(), py::arg("raise_on_miss") = false)
        // A damaged checkpoint costs the training it held, not the job.
        .attr("_damaged_outcome", py::str("the loop trains from its start"))
        // What a checkpoint that cannot be loaded tells the user to do.
        .attr("_load_way_out", py::str("delete it, or make the loop with ignore_checkpoint=True to train from the "
                                       "start (VANTREL_CACHE=0 does so for a whole job)"));
    return b.finish();
}

}  // namespace

PYBIND11_MODULE(checkpoint, m) {
    m.doc() = "Training loop checkpoints: the loop checkpoint stream and the checkpoint manager.";
    py::object record = make_TLPersistentID(m);
    make_TrainingLoopPickler(m, record);
    make_TrainingLoopUnpickler(m, record);
    make_CheckpointManager(m);
}
