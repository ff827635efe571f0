// The engine's training loop: its three-level state, the training step of one
// batch, and `TrainingLoop` itself with its extension registry and the hooks
// that write it into a loop checkpoint and restore it.
//
// The few methods and properties that run on every iteration (the state's
// counters and `new_batch`, the training step) are toolkit fast methods; the
// rest are ordinary bound methods.
#include <vkit/fast.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <functional>
#include <string>

namespace py = pybind11;

namespace {

// This module, held for the life of the process.  Its names are read through
// it at call time, so that a replaced one takes effect; callers pass literals
// (see vkit::static_name).
py::handle this_module;
py::object module_attr(const char* name) { return this_module.attr(vkit::static_name(name)); }

using namespace vkit::literals;
using vkit::contains;
using vkit::truthy;

// `a == b` as the host answers it.
bool equals(py::handle a, py::handle b) { return a.equal(b); }

// Indexes from the end as Python does, so an empty sequence raises IndexError. The `current_...`
// properties and `new_batch` therefore raise when no epoch has been opened yet.
py::object last_of(py::handle sequence) { return sequence[py::int_(-1)]; }

// --- StateRecord -------------------------------------------------------------------

constexpr const char* RESTRICTED_MESSAGE = "Restricted access, writing is prohibited from outside the class";

// A record's state as pickling stores it: (None, {slot: value}), with the
// child records under "_iteration_runs", where a run of untouched iterations
// (the shared placeholder) is its length.  A checkpoint then grows with the
// iterations that hold values, not with every iteration of the run.
py::object record_state(py::handle self) {
    // Each class lists only its own slots, so the walk over the whole `__mro__` is what brings in
    // the inherited ones. For a loop state it gathers `finished` and its companions first, then
    // `_dict`, `iteration_records` and `restricted` from the base. A name met twice just
    // overwrites itself.
    py::dict slots;
    for (py::handle cls : py::type::handle_of(self).attr("__mro__"_id)) {
        py::object names = vkit::optional_attr(cls, "__slots__"_id);
        if (!names)
            continue;
        // Python lets `__slots__` be one plain string naming a single slot. Iterating over that
        // string would yield its characters, so it is wrapped in a tuple first.
        if (py::isinstance<py::str>(names))
            names = py::make_tuple(names);
        // A slot that was never assigned is left out rather than stored as None.
        // `_earlier_iterations` is such a slot until the iterations are first counted, and it
        // comes back unassigned after a restore.
        for (py::handle name : names)
            if (py::object value = vkit::optional_attr(self, name))
                slots[name] = value;
    }
    if (slots.contains("iteration_records"_id)) {
        // With P for the placeholder and A for a written record, the children [P, P, A, P] are
        // stored as [2, A, 1]. The test is by identity, so an ordinary record that happens to be
        // empty is still stored as a record.
        py::handle placeholder = module_attr("_empty_record");
        py::list runs;
        long long untouched = 0;
        for (py::handle record : py::reinterpret_borrow<py::object>(slots["iteration_records"_id])) {
            if (record.is(placeholder)) {
                ++untouched;
                continue;
            }
            if (untouched)
                runs.append(untouched);
            untouched = 0;
            runs.append(record);
        }
        // Closes a run that reaches the end of the list. The loop only writes a count when a real
        // record follows it, so without this step trailing untouched iterations would vanish and
        // the iteration count would shrink on restore.
        if (untouched)
            runs.append(untouched);
        // Only the collected dictionary loses the entry; the live record keeps its list, so
        // training can go on after a checkpoint is written.
        slots.attr("pop"_id)("iteration_records"_id);
        slots["_iteration_runs"_id] = runs;
    }
    // A subclass without slots of its own also has a dictionary.
    py::object attributes = vkit::optional_attr(self, "__dict__"_id);
    // The pair has a fixed order that `restore_record` relies on: instance dictionary or None
    // first, slot values second. An empty dictionary is stored as None too.
    return py::make_tuple(attributes && truthy(attributes) ? attributes : py::object(py::none()), slots);
}

// Whether `record` is what pickling made of the shared placeholder before runs
// were counted: a read-only record without entries or children of its own.
bool former_placeholder(py::handle record) {
    if (!py::isinstance(record, module_attr("StateRecord")))
        return false;
    py::object entries = vkit::optional_attr(record, "_dict"_id);
    py::object children = vkit::optional_attr(record, "iteration_records"_id);
    py::object restricted = vkit::optional_attr(record, "restricted"_id);
    // The three null checks must come first, because an unassigned slot gives a null object that
    // cannot be measured or tested for truth. A record lacking any of the three slots is not taken
    // for a placeholder.
    return entries && children && restricted && truthy(restricted) && py::len(entries) == 0 && py::len(children) == 0;
}

// The iterations of an epoch record stored slot by slot: its untouched
// iterations were stored as copies of the placeholder, which refuse the first
// write that the placeholder itself hands on to a fresh record.  They become
// the placeholder again.  (Only an epoch's children: the loop state's own
// children are the epochs, which take children themselves.)
py::object restored_iterations(py::handle self, py::handle records) {
    // Having `new_epoch` on its type is what marks `self` as a loop state rather than an epoch
    // record. In that case, or when the value is not a list, the children are handed back
    // untouched.
    if (vkit::optional_attr(py::type::handle_of(self), "new_epoch"_id) || !py::isinstance<py::list>(records))
        return py::reinterpret_borrow<py::object>(records);
    py::object placeholder = module_attr("_empty_record");
    // Builds a new list with the same length and order, because the position of a record is its
    // iteration index.
    py::list restored;
    for (py::handle record : records)
        restored.append(former_placeholder(record) ? placeholder : py::reinterpret_borrow<py::object>(record));
    return restored;
}

// Inverse of `record_state`, which also accepts states that hold `iteration_records` directly.
// Attributes are set one by one and `__init__` is not involved, so a slot absent from the stored
// state stays unassigned.
void restore_record(py::handle self, py::handle state) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(state);
    if (!parts[0].is_none())
        self.attr("__dict__"_id).attr("update"_id)(parts[0]);
    for (auto item : py::reinterpret_borrow<py::dict>(parts[1])) {
        // The older layout, with every child stored as a record of its own. `record_state` removes
        // this key whenever it writes `_iteration_runs`, so a state it produced holds the children
        // in one form only.
        if (item.first.equal("iteration_records"_id)) {
            py::setattr(self, item.first, restored_iterations(self, item.second));
            continue;
        }
        // `_iteration_runs` is a storage key and not a slot, so it must be turned into
        // `iteration_records` instead of being assigned like the others.
        if (!item.first.equal("_iteration_runs"_id)) {
            py::setattr(self, item.first, item.second);
            continue;
        }
        py::object placeholder = module_attr("_empty_record");
        py::list records;
        for (py::handle run : item.second) {
            // An integer is a run length and anything else is a record, which is the whole
            // encoding: [2, A, 1] becomes [P, P, A, P] again.
            if (!py::isinstance<py::int_>(run)) {
                records.append(run);
                continue;
            }
            // The same object is appended each time, not a copy. `nested_update` and
            // `record_state` recognise an untouched iteration by identity, so copies would be
            // stored one by one and would refuse their first write.
            for (long long i = run.cast<long long>(); i > 0; --i)
                records.append(placeholder);
        }
        self.attr("iteration_records"_id) = records;
    }
}

py::object make_state_record(py::module_& m) {
    return vkit::ClassBuilder(m, "StateRecord")
        .doc("A key/value record of the loop state, with its child records; a restricted record refuses writes.")
        .attr("__slots__", py::make_tuple("_dict", "iteration_records", "restricted"))
        .def_init(
            [](py::object self, py::object restrict, py::kwargs entries) {
                // The keywords become a fresh dictionary, written straight into the slot and not
                // through `__setitem__`. A restricted record can thus be created with entries,
                // though it accepts none later. An entry named `restrict` cannot be given this
                // way, since the argument takes it.
                self.attr("_dict"_id) = py::dict(**entries);
                self.attr("iteration_records"_id) = py::list();
                self.attr("restricted"_id) = restrict;
            },
            py::arg("restrict") = false)
        .def_property_readonly("current_iteration",
                               [](py::object self) { return last_of(self.attr("iteration_records"_id)); })
        .def(
            "__getitem__", [](py::object self, py::object key) -> py::object { return self.attr("_dict"_id)[key]; },
            py::arg("key"))
        .def(
            "__setitem__",
            [](py::object self, py::object key, py::object value) {
                // Checked before the dictionary is touched, so a refused write leaves the entries
                // as they were. Reading does not look at the flag.
                if (truthy(self.attr("restricted"_id)))
                    vkit::raise_type_error(RESTRICTED_MESSAGE);
                self.attr("_dict"_id)[key] = value;
            },
            py::arg("key"), py::arg("value"))
        .def("__len__", [](py::object self) { return py::len(self.attr("_dict"_id)); })
        .def("items", [](py::object self) { return self.attr("_dict"_id).attr("items"_id)(); })
        .def("keys", [](py::object self) { return self.attr("_dict"_id).attr("keys"_id)(); })
        .def("values", [](py::object self) { return self.attr("_dict"_id).attr("values"_id)(); })
        .def("__getstate__", [](py::object self) { return record_state(self); })
        .def("__setstate__", [](py::object self, py::object state) { restore_record(self, state); }, py::arg("state"))
        .finish();
}

// --- TrainingLoopState ------------------------------------------------------------

// The iterations of every epoch.  Every event reads this, and only the current
// epoch still grows: the count of the earlier ones is kept with the number of
// epochs it covers, and made again only when that number has changed (a new
// epoch, a state restored from a checkpoint).
size_t count_iterations(py::handle state) {
    // An attribute that is already a list is shared here, not copied, so taking it costs the same
    // however many epochs there are.
    py::list epochs = state.attr("iteration_records"_id);
    size_t count = epochs.size();
    if (count == 0)
        return 0;
    size_t earlier = 0;
    py::object kept = vkit::optional_attr(state, "_earlier_iterations"_id);
    // A missing or unexpected value becomes an empty tuple, which fails the size test below and
    // leads to a full recount.
    py::tuple pair = kept && py::isinstance<py::tuple>(kept) ? py::reinterpret_borrow<py::tuple>(kept) : py::tuple();
    // With epochs of 100, 100 and 37 iterations, `count` is 3 and the kept pair is (2, 200), so
    // the answer is 200 + 37 = 237 without visiting the first two. Code that changes the length of
    // an earlier epoch must also drop the kept pair, because the number of epochs alone would not
    // reveal the change.
    if (pair.size() == 2 && pair[0].cast<size_t>() == count - 1) {
        earlier = pair[1].cast<size_t>();
    } else {
        // Written as `i + 1 < count` so that the last epoch is left out; it is measured on every
        // call because it still grows.
        for (size_t i = 0; i + 1 < count; ++i)
            earlier += py::len(epochs[i].attr("iteration_records"_id));
        // Kept even for the first epoch, as (0, 0), so the recount happens once per epoch rather
        // than once per event.
        state.attr("_earlier_iterations"_id) = py::make_tuple(count - 1, earlier);
    }
    return earlier + py::len(epochs[count - 1].attr("iteration_records"_id));
}

// A child takes over the `restricted` flag of the state that creates it, so the records of a
// default state are writable, unlike the placeholder. The class is looked up in the module at each
// call.
py::object new_record(py::handle state) {
    return module_attr("StateRecord")(py::arg("restrict") = state.attr("restricted"_id));
}

// Picks the list that `level` names, then the record at index `n` in it, then assigns the entry.
// Under "iteration", `n` counts within the latest epoch only, not over the whole run. The
// one-element tuple for "global" lets the same indexing work there, with 0 or -1 as its valid
// indexes.
void nested_update(py::handle self, py::handle placeholder, py::object level, py::object key, py::object value,
                   py::int_ n) {
    py::object records;
    if (level.equal(py::str("global")))
        records = py::make_tuple(self);
    else if (level.equal(py::str("epoch")))
        records = self.attr("iteration_records"_id);
    else if (level.equal(py::str("iteration")))
        records = last_of(self.attr("iteration_records"_id)).attr("iteration_records"_id);
    else
        vkit::raise_value_error("Unknown update level '" + vkit::str(level) + "'");
    // Python indexing rules apply: the default -1 is the latest record, and an index out of range
    // raises IndexError.
    py::object record = records[n];
    // The first write on an iteration replaces the shared placeholder.
    if (record.is(placeholder)) {
        // The placeholder stands for every untouched iteration at once, so the entry must go to a
        // record that belongs to this position alone. The length of the list does not change,
        // which keeps the kept iteration count valid.
        record = new_record(self);
        records[n] = record;
    }
    // Goes through the record's own `__setitem__`, so a restricted record raises TypeError here.
    record[key] = value;
}

// The closures below hold `placeholder` itself, while `record_state` and `restore_record` read
// `_empty_record` from the module. Both must be the same object, or untouched iterations would no
// longer be recognised when the state is pickled.
py::object make_loop_state(py::module_& m, py::handle record_cls, py::object placeholder) {
    vkit::ClassBuilder b(m, "TrainingLoopState", py::make_tuple(record_cls));
    vkit::ClassRef cls = b.ref();
    return b
        .doc("The state of a run: global entries, one record per epoch and, in each, one entry per iteration "
             "(the shared read-only placeholder until something is written on it).")
        .attr("__slots__", py::make_tuple("finished", "current_batch", "loss_dict", "_earlier_iterations"))
        .def_init([cls](py::object self, py::kwargs entries) {
            // The base initialiser must run because it creates `_dict`, `iteration_records` and
            // `restricted`, which the methods here use. A `restrict` keyword reaches it among the
            // entries.
            vkit::super(*cls, self).attr("__init__"_id)(**entries);
            self.attr("current_batch"_id) = py::none();
            self.attr("loss_dict"_id) = py::dict();
            self.attr("finished"_id) = false;
        })
        .def_property_readonly("epoch_records", [](py::object self) { return self.attr("iteration_records"_id); })
        .def_property_readonly("current_epoch",
                               [](py::object self) { return last_of(self.attr("iteration_records"_id)); })
        .def_property_readonly("current_iteration",
                               [](py::object self) {
                                   // Goes two levels down, to the last iteration of the last
                                   // epoch, where the inherited property would return the last
                                   // epoch record.
                                   return last_of(last_of(self.attr("iteration_records"_id)).attr("iteration_records"_id));
                               })
        .def_property_readonly("epochs", [](py::object self) { return py::len(self.attr("iteration_records"_id)); })
        .attr("iterations", vkit::fast_property("iterations",
                                                [](py::handle self) { return py::int_(count_iterations(self)); }))
        .def("new_epoch", [](py::object self) { self.attr("iteration_records"_id).attr("append"_id)(new_record(self)); })
        .attr("new_batch", vkit::fast_method("new_batch", {"self", "batch"}, {py::none()},
                                             [placeholder](const py::handle* a) {
                                                 py::handle self = a[0], batch = a[1];
                                                 self.attr("current_batch"_id) = batch;
                                                 // A new dictionary instead of clearing the old one,
                                                 // so whoever still holds the previous iteration's
                                                 // losses keeps them.
                                                 self.attr("loss_dict"_id) = py::dict();
                                                 // Needs an open epoch, so `new_epoch` must have been
                                                 // called first. Only a reference to the shared
                                                 // placeholder is added; a record is made when
                                                 // `nested_update` first writes to this iteration.
                                                 last_of(self.attr("iteration_records"_id))
                                                     .attr("iteration_records"_id)
                                                     .attr("append"_id)(placeholder);
                                                 return py::none();
                                             }))
        .def(
            "nested_update",
            [placeholder](py::object self, py::object level, py::object key, py::object value, py::int_ n) {
                nested_update(self, placeholder, level, key, value, n);
            },
            py::arg("level"), py::arg("key"), py::arg("value"), py::arg("n") = -1)
        .finish();
}

// --- TrainingStep -------------------------------------------------------------------

py::object compute_step(py::handle self) {
    // The loss function may return a single value or a dictionary of named losses. A single value
    // becomes the total as it stands and is stored as the only entry of a new dictionary.
    py::object result = self.attr("loss_function"_id)(self.attr("model"_id), self.attr("batch"_id));
    py::object total = result;
    py::object losses = py::dict();
    if (py::isinstance<py::dict>(result)) {
        // The sum of the named losses; a "__loss__" entry left by an earlier
        // computation is the previous total, not a loss of its own.
        losses = result;
        // Starting from integer 0 lets the addition of the loss type itself decide the result, and
        // an empty dictionary totals 0. For {"a": 2, "b": 3, "__loss__": 9} the total is 5, and
        // the 9 is then overwritten.
        total = py::int_(0);
        for (auto item : py::reinterpret_borrow<py::dict>(result))
            if (!equals(item.first, "__loss__"_id))
                total = total + item.second;
    }
    // Done after the loop above, since adding a key while iterating could upset the iteration. For
    // a dictionary result this writes into the very object that the loss function returned.
    losses["__loss__"_id] = total;  // the mapping's own item assignment, for a subclass too
    // `run` copies this attribute to the loop state once the optimiser is done, which is how the
    // losses reach the event handlers.
    self.attr("loss_dict"_id) = losses;
    return total;
}

py::object make_training_step(py::module_& m) {
    return vkit::ClassBuilder(m, "TrainingStep")
        .doc("One batch's loss computation, handed to the loop optimiser, whose `optimize_step` calls `compute()`.")
        .attr("__slots__", py::make_tuple("loss_function", "model", "batch", "loss_dict"))
        .attr("__init__", vkit::fast_method("__init__", {"self", "loss_function", "model", "batch"}, {},
                                            [](const py::handle* a) {
                                                py::handle self = a[0];
                                                self.attr("loss_function"_id) = a[1];
                                                self.attr("model"_id) = a[2];
                                                self.attr("batch"_id) = a[3];
                                                // Stays None until `compute` has run. An optimiser
                                                // that never calls it leaves the loop state with
                                                // None in place of a loss dictionary for that
                                                // iteration.
                                                self.attr("loss_dict"_id) = py::none();
                                                return py::none();
                                            }))
        .attr("compute", vkit::fast_method("compute", {"self"}, {}, [](const py::handle* a) { return compute_step(a[0]); }))
        .finish();
}

// --- TrainingLoop -----------------------------------------------------------------

// How a selector of `get_extension` names itself in its error.
std::string class_names(py::handle instance_type) {
    // `isinstance` accepts nested tuples of types, so this recurses to match: (A, (B, C)) reads as
    // "(A, (B, C))".
    if (py::isinstance<py::tuple>(instance_type)) {
        std::string names;
        for (py::handle item : instance_type)
            names += (names.empty() ? "" : ", ") + class_names(item);
        return "(" + names + ")";
    }
    return vkit::str(py::getattr(instance_type, "__name__", py::str(instance_type)));
}

// Only the first truthy selector counts, in the order name, type, object; the others are then
// ignored. The test is for truth and not for None, so an empty name falls through to the next
// selector. The lambdas capture the arguments by reference, which is fine because they do not
// outlive this call.
py::object get_extension(py::object self, py::object name, py::object instance_type, py::object obj,
                         py::object unfound) {
    std::function<bool(py::handle)> matches;
    std::function<std::string()> which;  // only when the lookup fails: it may be costly, or raise
    if (truthy(name)) {
        matches = [&](py::handle ext) { return equals(ext.attr("name"_id), name); };
        which = [&] { return "named " + vkit::str(name); };
    } else if (truthy(instance_type)) {
        matches = [&](py::handle ext) { return py::isinstance(ext, instance_type); };
        which = [&] { return "of instance " + class_names(instance_type); };
    } else if (truthy(obj)) {
        matches = [&](py::handle ext) { return ext.is(obj); };
        which = [&] { return "identical to " + vkit::str(py::module_::import("builtins").attr("object"_id).attr("__repr__"_id)(obj)); };
    } else {
        // Giving no selector is an error in the call, not a failed search, so it raises even when
        // `unfound` was supplied.
        vkit::raise_with(PyExc_RuntimeError, py::none());
    }
    // All matches are collected instead of stopping at the first, because an ambiguous request
    // must raise and not quietly pick one.
    py::list found;
    for (py::handle ext : self.attr("_extensions"_id))
        if (matches(ext))
            found.append(ext);
    if (found.size() > 1)
        vkit::raise_value_error("Found more than one extension " + which());
    return found.size() == 1 ? py::object(found[0]) : unfound;
}

py::object pop_extension(py::object self, py::object name, py::object instance_type, py::object obj,
                         py::object unfound) {
    // A private marker for "none found", so that `unfound` may be any object,
    // even the extension asked for.
    py::object missing = py::module_::import("builtins").attr("object"_id)();
    // Called through the object, so a subclass's own lookup is respected. An ambiguous or empty
    // request raises here, before anything has been removed.
    py::object found = self.attr("get_extension"_id)(name, instance_type, obj, missing);
    if (found.is(missing))
        return unfound;
    py::object extensions = self.attr("_extensions"_id);
    for (size_t i = 0; i < py::len(extensions); ++i) {
        // Compares by identity, because the list's own `remove` would use equality and could take
        // out a different extension that compares equal.
        if (py::object(extensions[py::int_(i)]).is(found)) {
            extensions.attr("pop"_id)(i);
            break;
        }
    }
    return found;
}

// Runs set-up or reloading, then epochs until the state says `finished`, then builds the return
// value. Nothing in this method sets `finished`: an extension or other outside code has to, or the
// epochs never end.
py::object run(py::object self) {
    py::object logger = module_attr("logger");
    py::object events = self.attr("event_publisher"_id);
    // Set by `__checkpoint_load__`. A restored loop gets `at_reloading` in place of the `setup`
    // calls and `before_training`, so an extension must redo there whatever its stored state does
    // not carry.
    if (truthy(self.attr("reloading"_id))) {
        VKIT_DEBUG(logger, "Training loop reloading");
        events.attr("publish"_id)("at_reloading"_id);
    } else {
        VKIT_DEBUG(logger, "Training loop starting");
        // By position over the live sequence: an extension that registers
        // another during its own set-up gets it set up in this same pass.
        for (size_t i = 0; i < py::len(self.attr("_extensions"_id)); ++i)
            self.attr("_extensions"_id)[py::int_(i)].attr("setup"_id)();
        events.attr("publish"_id)("before_training"_id);
    }

    // Checked only after set-up and the opening event, so a split that an extension adds at that
    // stage still counts. Checking before the first epoch keeps an epoch record from being opened
    // for a missing split.
    py::object split_name = self.attr("_main_split"_id);
    if (!contains(self.attr("data_splits"_id), split_name))
        vkit::raise_with(PyExc_KeyError,
                         py::str("'data_splits' dictionary does not contain main loop split key given as '" +
                                 vkit::str(split_name) + "'"));

    // Method calls below go through vkit::call_method: the same lookup, without
    // a bound method made at every iteration.
    py::object step_cls = module_attr("TrainingStep");
    while (true) {
        // Read again for each epoch. The `finished` test comes before `new_epoch`, so a state that
        // is already finished gains no empty epoch and goes straight to `after_training`.
        py::object state = self.attr("state"_id);
        if (truthy(state.attr("finished"_id)))
            break;
        // Opened before the event, so handlers of `before_epoch` already see the new record as
        // `current_epoch`. This also holds after a reload: training goes on with a new epoch, not
        // in the middle of the stored one.
        vkit::call_method(state, "new_epoch"_id);
        vkit::call_method(events, "publish"_id, "before_epoch"_id);
        // The split is fetched and iterated afresh in every epoch, so it has to support repeated
        // iteration; a one-shot iterator would give batches in the first epoch only.
        for (py::handle batch : self.attr("main_split"_id)) {
            vkit::call_method(state, "new_batch"_id, batch);
            vkit::call_method(events, "publish"_id, "before_iteration"_id);
            // The batch is read back from the state and not taken from the loop variable, so a
            // handler of `before_iteration` may replace `current_batch` and have the step use it.
            // The loss function receives the wrapper's `native_model`.
            py::object step = step_cls(self.attr("loss_function"_id), self.attr("model"_id).attr("native_model"_id),
                                       state.attr("current_batch"_id));
            vkit::call_method(self.attr("optimizer"_id), "optimize_step"_id, step);
            // Must precede `after_iteration`, whose handlers would otherwise find the empty
            // dictionary that `new_batch` put there.
            state.attr("loss_dict"_id) = step.attr("loss_dict"_id);
            vkit::call_method(events, "publish"_id, "after_iteration"_id);
            // Leaves the epoch early once a handler has set `finished`. `after_epoch` is still
            // published for the shortened epoch, and the outer loop then ends at its own test.
            if (truthy(state.attr("finished"_id)))
                break;
        }
        vkit::call_method(events, "publish"_id, "after_epoch"_id);
    }
    events.attr("publish"_id)("after_training"_id);

    py::object returns = self.attr("return_value_publisher"_id);
    py::object rv = vkit::module_attr("vantrel.core.loop.grundel", "TrainingLoopReturnValue")();
    // The result of `update` replaces `rv`, so that method has to return the object to go on with.
    rv = rv.attr("update"_id)(returns, self.attr("model"_id));
    returns.attr("publish"_id)(rv);
    // Read after the publishing above, so a subscriber can still change `rval` on the object
    // before the caller receives it.
    return rv.attr("rval"_id);
}

py::object make_training_loop(py::module_& m, py::object default_device) {
    return vkit::ClassBuilder(m, "TrainingLoop")
        .doc("Trains a wrapped model for epochs over one data split, hands every batch to the loop optimiser "
             "and announces every stage as a loop event to its extensions.")
        .def_init(
            [](py::object self, py::object data_splits, py::object model, py::object loss_function,
               py::object optimizer, py::object main_split, py::object device, py::object extensions) {
                self.attr("data_splits"_id) = data_splits;
                self.attr("_main_split"_id) = main_split;
                self.attr("device"_id) = device;
                self.attr("model"_id) = model;
                self.attr("loss_function"_id) = loss_function;
                self.attr("optimizer"_id) = optimizer;
                // The list must exist before the extensions are added. The publishers and the
                // state are created later, so an `add_extension` override cannot use them during
                // construction.
                self.attr("_extensions"_id) = py::list();
                for (py::handle ext : vkit::module_attr("vantrel.core.tools", "cast_list")(extensions))
                    self.attr("add_extension"_id)(ext);
                py::module_ grundel = py::module_::import("vantrel.core.loop.grundel");
                py::object events = grundel.attr("EventPublisher"_id)();
                events.attr("main_loop"_id) = self;
                self.attr("event_publisher"_id) = events;
                py::object returns = grundel.attr("PublisherExtension"_id)(py::arg("publish_behavior") = "only_sub");
                returns.attr("main_loop"_id) = self;
                self.attr("return_value_publisher"_id) = returns;
                self.attr("state"_id) = module_attr("TrainingLoopState")();
                self.attr("reloading"_id) = false;
            },
            py::arg("data_splits"), py::arg("model"), py::arg("loss_function"), py::arg("optimizer"),
            py::arg("main_split") = "train", py::arg("device") = default_device, py::arg("extensions") = py::none())
        .attr("epochs", vkit::fast_property("epochs", [](py::handle self) { return self.attr("state"_id).attr("epochs"_id); }))
        .attr("iterations",
              vkit::fast_property("iterations", [](py::handle self) { return self.attr("state"_id).attr("iterations"_id); }))
        .attr("current_epoch_nb", vkit::fast_property("current_epoch_nb", [](py::handle self) {
                  // Turns a count into a zero-based index, which gives -1 before the first epoch
                  // has started.
                  return py::object(self.attr("epochs"_id)) - py::int_(1);
              }))
        .attr("current_iteration_nb", vkit::fast_property("current_iteration_nb", [](py::handle self) {
                  return py::object(self.attr("iterations"_id)) - py::int_(1);
              }))
        .def("get_timestamp",
             [](py::object self) {
                 // Iterations are numbered over the whole run, not per epoch. In the third epoch,
                 // with 237 iterations begun in total, this gives "e2_i236"; before training it
                 // gives "e-1_i-1".
                 return py::str("e" + vkit::str(self.attr("current_epoch_nb"_id)) + "_i" +
                                vkit::str(self.attr("current_iteration_nb"_id)));
             })
        .def_property_readonly("main_split",
                               [](py::object self) -> py::object {
                                   return self.attr("data_splits"_id)[self.attr("_main_split"_id)];
                               })
        .def(
            "__setstate__",
            [](py::object self, py::object state) {
                // The stored dictionary lacks the four outside objects that `__getstate__` takes
                // out, so the loop cannot run until `__checkpoint_load__` has supplied them.
                self.attr("__dict__"_id).attr("update"_id)(state);
                // Points each extension at this new object, whatever its own stored state held;
                // the two publishers need the same because they are not in the list.
                for (py::handle ext : self.attr("_extensions"_id))
                    ext.attr("main_loop"_id) = self;
                self.attr("event_publisher"_id).attr("main_loop"_id) = self;
                self.attr("return_value_publisher"_id).attr("main_loop"_id) = self;
            },
            py::arg("state"))
        .def("__getstate__",
             [](py::object self) {
                 // A shallow copy, so removing entries below does not take them from the live
                 // loop.
                 py::dict state = self.attr("__dict__"_id).attr("copy"_id)();
                 // A loop without one of its outside objects is half restored:
                 // writing it would lose that object silently, so this fails.
                 for (const char* outside : {"data_splits", "model", "loss_function", "optimizer"})
                     state.attr("pop"_id)(outside);
                 return state;
             })
        .def("__checkpoint_dump__",
             [](py::object self) {
                 // Together with `__getstate__` this covers the loop: the pickled part leaves out
                 // the outside objects, and here three of them give their own native information.
                 // The loss function is not dumped, so loading takes it from the fresh loop.
                 py::dict splits;
                 for (py::handle item : self.attr("data_splits"_id).attr("items"_id)())
                     splits[item[py::int_(0)]] = item[py::int_(1)].attr("dump_native_info"_id)();
                 py::dict dump;
                 dump["model"] = self.attr("model"_id).attr("dump_native_info"_id)();
                 dump["data_splits"] = splits;
                 dump["optimizer"] = self.attr("optimizer"_id).attr("dump_native_info"_id)();
                 return dump;
             })
        .def(
            "__checkpoint_load__",
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                // What `load_native_info` returns is what gets stored, so each wrapper must return
                // the restored object even if it restores itself in place.
                self.attr("model"_id) = fresh_loop.attr("model"_id).attr("load_native_info"_id)(dumped_state["model"]);
                py::object dumped_splits = dumped_state["data_splits"];
                py::dict splits;
                // The fresh loop decides which splits exist. One that has no dumped counterpart
                // raises KeyError, while a dumped split that the fresh loop lacks is ignored.
                for (py::handle item : fresh_loop.attr("data_splits"_id).attr("items"_id)()) {
                    py::object name = item[py::int_(0)];
                    splits[name] = item[py::int_(1)].attr("load_native_info"_id)(dumped_splits[name]);
                }
                self.attr("data_splits"_id) = splits;
                self.attr("loss_function"_id) = fresh_loop.attr("loss_function"_id);
                self.attr("optimizer"_id) =
                    fresh_loop.attr("optimizer"_id).attr("load_native_info"_id)(dumped_state["optimizer"]);
                // Set last, and over the value restored from the pickled state, so that the next
                // `loop()` call takes the reloading branch.
                self.attr("reloading"_id) = true;
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def("extensions", [](py::object self) { return py::iter(self.attr("_extensions"_id)); })
        .def(
            "add_extension",
            [](py::object self, py::object extension) {
                // The back reference is set before the extension joins the list, so any extension
                // found there can already reach its loop. This does not call `setup`; that happens
                // only in the pass at the start of `run`.
                extension.attr("main_loop"_id) = self;
                self.attr("_extensions"_id).attr("append"_id)(extension);
            },
            py::arg("extension"))
        .def("pop_extension", &pop_extension, py::arg("name") = py::none(), py::arg("instance_type") = py::none(),
             py::arg("obj") = py::none(), py::arg("unfound") = py::none())
        .def("get_extension", &get_extension, py::arg("name") = py::none(), py::arg("instance_type") = py::none(),
             py::arg("obj") = py::none(), py::arg("unfound") = py::none())
        .def("loop", &run)
        .finish();
}

}  // namespace

PYBIND11_MODULE(loop, m) {
    // The extra reference is never given back, which keeps the bare handle valid. It has to be set
    // before `module_attr` is first used.
    this_module = m.inc_ref();
    m.doc() = "The training loop, its state and the training step of one batch.";
    vkit::install_logger(m);
    // Loaded here so that a failure to import it shows when this module is imported, not when the
    // first loop is built.
    py::module_::import("vantrel.core.loop.grundel");
    py::object device = py::module_::import("halcyra.profiler").attr("Device");

    // The order matters: the placeholder is an instance of this class, and the loop state needs
    // both, the class as its base and the placeholder for its closures.
    py::object record_cls = make_state_record(m);
    // The one read-only placeholder that every new iteration starts as.
    py::object placeholder = record_cls(py::arg("restrict") = true);
    m.attr("_empty_record") = placeholder;
    make_loop_state(m, record_cls, placeholder);
    make_training_step(m);
    // The default device is looked up once at import and the same object then serves every loop
    // created without a `device` argument.
    make_training_loop(m, device.attr("CPU"));
}
