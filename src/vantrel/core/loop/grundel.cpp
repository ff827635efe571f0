// What travels inside a training loop, and the bases of everything that plugs
// into one.
//
// Records: loop events, the triggers that select them, state messages and the
// run's return value.  Extension bases: `TrainingLoopExtension` (the link back to
// the loop), `PublisherExtension` (delivery in priority order, optional state
// write), `SubscriberExtension` (key filter, handler), and the event pair
// `EventPublisher` / `EventSubscriber`.
//
// Delivery runs on every iteration of every loop, so its path is kept short:
// when a subscriber's `receive` or a trigger's `triggered` is the one defined
// here (not overridden by a subclass or patched on the instance), it is run
// directly in C++ instead of through a Python call.  Anything overridden goes
// through the ordinary attribute lookup and call.
#include <vkit/fast.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// --- interned names and the module's own objects -------------------------------

struct Names {
    PyObject* main_loop;
    PyObject* receive;
    PyObject* triggered;
    PyObject* event_do;
    PyObject* message_do;
    PyObject* muted;
    PyObject* keys;
    PyObject* key;
    PyObject* value;
    PyObject* destination;
    PyObject* priority;
    PyObject* triggers;
    PyObject* subscribers;
    PyObject* subscribers_by_priority;
    PyObject* items;
    PyObject* publish;
    PyObject* publish_behavior;
    PyObject* state_update;
    PyObject* current_epoch_nb;
    PyObject* current_iteration_nb;
    PyObject* epochs;
    PyObject* iterations;
    PyObject* data_splits;
    PyObject* state;
    PyObject* both_state_sub;
    PyObject* if_no_sub;
    PyObject* only_sub;
    PyObject* epoch;
    PyObject* iteration;
    PyObject* underscore;
};
Names N;

// Classes and the C++ functions behind the methods that have a direct path.
// Set once at module load and kept for the life of the process.
struct Objects {
    PyObject* ordered_set = nullptr;       // ordered_set.OrderedSet
    PyObject* event_cls = nullptr;         // TrainingLoopEvent
    PyObject* trigger_cls = nullptr;
    PyObject* modulo_cls = nullptr;
    PyObject* contains_cls = nullptr;
    PyObject* possible_triggers = nullptr; // POSSIBLE_TRIGGERS (list)
    PyObject* zero = nullptr;              // int 0
    PyObject* tuple_new = nullptr;         // tuple.__new__
    // The C++ functions behind the methods that have a direct path.
    PyObject* trig_base = nullptr;
    PyObject* trig_modulo = nullptr;
    PyObject* trig_contains = nullptr;
    PyObject* sub_receive_fn = nullptr;
    PyObject* evsub_receive_fn = nullptr;
    PyObject* sbp_fn = nullptr;
    PyObject* pub_publish_fn = nullptr;
    PyObject* publisher_cls = nullptr;
    PyObject* subscriber_cls = nullptr;
    PyObject* event_publisher_cls = nullptr;
};
Objects O;

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o)
        throw py::error_already_set();
    return o;
}

py::module_& grundel_module() {
    static py::module_* m = nullptr;
    if (!m)
        m = new py::module_(py::module_::import("vantrel.core.loop.grundel"));
    return *m;
}

inline py::object steal(PyObject* o) {
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object getattr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

inline bool equal(PyObject* a, PyObject* b) {
    if (a == b)
        return true;
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

inline py::object call_method(py::handle obj, PyObject* name, py::handle arg) {
    return vkit::call_method(obj, name, arg);
}

// The members of an insertion-ordered set, in order: the list that the
// `ordered-set` package keeps them in (read, never changed here), or a new list
// for any other set.
py::list set_members(py::handle s) {
    if (Py_TYPE(s.ptr()) == reinterpret_cast<PyTypeObject*>(O.ordered_set)) {
        PyObject* items = PyObject_GetAttr(s.ptr(), N.items);
        if (items && PyList_CheckExact(items))
            return py::reinterpret_steal<py::list>(items);
        Py_XDECREF(items);
        if (!items) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw py::error_already_set();
            PyErr_Clear();
        }
    }
    return steal(PySequence_List(s.ptr()));
}

// Field `idx` (named `name`) of a record: by position for a tuple of three,
// else by attribute.  `hold` keeps an attribute read alive; the result is
// borrowed.
PyObject* field_by_name(py::handle rec, const char* name, py::object& hold) {
    hold = rec.attr(name);
    return hold.ptr();
}

inline PyObject* field(py::handle rec, Py_ssize_t idx, const char* name, py::object& hold) {
    if (PyTuple_Check(rec.ptr()) && PyTuple_GET_SIZE(rec.ptr()) == 3)
        return PyTuple_GET_ITEM(rec.ptr(), idx);
    return field_by_name(rec, name, hold);
}

// --- the guard on `main_loop` --------------------------------------------------
//
// The link to the loop lives in the instance dictionary under "main_loop".
// Reading it goes through a data descriptor on `TrainingLoopExtension` that
// refuses a link that is not set yet; every other attribute read is the host's
// plain lookup, which keeps handlers written in Python at full speed.

// The instance dictionary (a new reference), made when the object has none yet.
PyObject* instance_dict(PyObject* obj) { return PyObject_GenericGetDict(obj, nullptr); }

PyObject* main_loop_get(PyObject*, PyObject* obj) {
    PyObject* dict = instance_dict(obj);
    if (!dict)
        return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, N.main_loop);
    Py_XINCREF(value);
    Py_DECREF(dict);
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'main_loop'", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (value == Py_None) {
        Py_DECREF(value);
        PyObject* text = PyObject_Str(obj);
        if (!text)
            return nullptr;
        PyErr_Format(PyExc_RuntimeError, "Did you forget to add %U to the training loop?", text);
        Py_DECREF(text);
        return nullptr;
    }
    return value;
}

PyObject* main_loop_set(PyObject*, PyObject* args) {
    PyObject *obj, *value;
    if (!PyArg_UnpackTuple(args, "main_loop", 2, 2, &obj, &value))
        return nullptr;
    PyObject* dict = instance_dict(obj);
    if (!dict)
        return nullptr;
    int failed = PyDict_SetItem(dict, N.main_loop, value);
    Py_DECREF(dict);
    if (failed)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* main_loop_del(PyObject*, PyObject* obj) {
    PyObject* dict = instance_dict(obj);
    if (!dict)
        return nullptr;
    int failed = PyDict_DelItem(dict, N.main_loop);
    Py_DECREF(dict);
    if (failed) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'main_loop'", Py_TYPE(obj)->tp_name);
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef main_loop_get_def = {"main_loop", main_loop_get, METH_O, nullptr};
PyMethodDef main_loop_set_def = {"main_loop", main_loop_set, METH_VARARGS, nullptr};
PyMethodDef main_loop_del_def = {"main_loop", main_loop_del, METH_O, nullptr};

py::object main_loop_property() {
    py::object get = steal(PyCFunction_New(&main_loop_get_def, nullptr));
    py::object set = steal(PyCFunction_New(&main_loop_set_def, nullptr));
    py::object del = steal(PyCFunction_New(&main_loop_del_def, nullptr));
    return py::module_::import("builtins")
        .attr("property")(get, set, del,
                          "The training loop this extension belongs to; reading it before the loop "
                          "has added the extension raises RuntimeError.");
}

inline py::object main_loop_of(py::handle ext) { return getattr(ext, N.main_loop); }

// --- records ------------------------------------------------------------------

// A new event record, made the way tuple subclasses make their instances.
py::object make_event(PyObject* when, PyObject* what, PyObject* n) {
    auto* tp = reinterpret_cast<PyTypeObject*>(O.event_cls);
    PyObject* ev = tp->tp_alloc(tp, 3);
    if (!ev)
        throw py::error_already_set();
    Py_INCREF(when);
    Py_INCREF(what);
    Py_INCREF(n);
    PyTuple_SET_ITEM(ev, 0, when);
    PyTuple_SET_ITEM(ev, 1, what);
    PyTuple_SET_ITEM(ev, 2, n);
    return py::reinterpret_steal<py::object>(ev);
}

// "when_what": exactly two words.
bool two_words(const std::string& text, std::string* when, std::string* what) {
    auto pos = text.find('_');
    if (pos == std::string::npos || text.find('_', pos + 1) != std::string::npos)
        return false;
    *when = text.substr(0, pos);
    *what = text.substr(pos + 1);
    return true;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (true) {
        auto pos = text.find('_', start);
        words.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos)
            break;
        start = pos + 1;
    }
    return words;
}

// Event names the loop publishes, with their two words interned.
struct EventName {
    PyObject* text;
    PyObject* when;
    PyObject* what;
};
std::vector<EventName> EVENT_NAMES;

// The known event whose interned name is `text` itself (by identity: event
// names written in code are interned), or null.
const EventName* known_event_name(PyObject* text) {
    for (const EventName& e : EVENT_NAMES)
        if (e.text == text)
            return &e;
    return nullptr;
}

py::object event_eq(py::object self, py::object other) {
    if (PyUnicode_Check(other.ptr())) {
        PyObject* when = nullptr;
        PyObject* what = nullptr;
        py::object words;
        // Event names written in code are interned: most comparisons end here.
        if (const EventName* e = known_event_name(other.ptr())) {
            when = e->when;
            what = e->what;
        }
        if (!when) {
            words = steal(PyUnicode_Split(other.ptr(), N.underscore, -1));
            if (PyList_GET_SIZE(words.ptr()) != 2)
                return py::bool_(false);
            when = PyList_GET_ITEM(words.ptr(), 0);
            what = PyList_GET_ITEM(words.ptr(), 1);
        }
        py::object h;
        return py::bool_(equal(field(self, 0, "when", h), when) && equal(field(self, 1, "what", h), what));
    }
    if (PyTuple_Check(other.ptr()))
        return steal(PyTuple_Type.tp_richcompare(self.ptr(), other.ptr(), Py_EQ));
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

py::object event_ne(py::object self, py::object other) {
    py::object eq = event_eq(self, other);
    if (eq.ptr() == Py_NotImplemented)
        return eq;
    return py::bool_(!truthy(eq));
}

// Triggers: the three tests.

bool base_test(py::handle trig, py::handle event) {
    py::object h1, h2;
    if (!equal(field(event, 0, "when", h1), field(trig, 0, "when", h2)))
        return false;
    return equal(field(event, 1, "what", h1), field(trig, 1, "what", h2));
}

bool modulo_test(py::handle trig, py::handle event) {
    if (!base_test(trig, event))
        return false;
    py::object h1, h2;
    PyObject* n = field(event, 2, "n", h1);
    PyObject* m = field(trig, 2, "n", h2);
    if (PyLong_CheckExact(n) && PyLong_CheckExact(m)) {
        int of1 = 0, of2 = 0;
        long long a = PyLong_AsLongLongAndOverflow(n, &of1);
        long long b = PyLong_AsLongLongAndOverflow(m, &of2);
        if (!of1 && !of2 && b != 0 && b != -1 && !PyErr_Occurred())
            return a % b == 0;
        if (PyErr_Occurred())
            throw py::error_already_set();
    }
    py::object rem = steal(PyNumber_Remainder(n, m));
    return equal(rem.ptr(), O.zero);
}

bool contains_test(py::handle trig, py::handle event) {
    if (!base_test(trig, event))
        return false;
    py::object h1, h2;
    int r = PySequence_Contains(field(trig, 2, "n", h2), field(event, 2, "n", h1));
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

// Whether `trig` fires for `event`: the test defined here when the trigger's
// class still uses it, else the trigger's own `triggered`.
bool fires(py::handle trig, py::handle event) {
    PyObject* impl = vkit::class_method_function(trig, N.triggered);
    if (impl == O.trig_modulo)
        return modulo_test(trig, event);
    if (impl == O.trig_contains)
        return contains_test(trig, event);
    if (impl == O.trig_base)
        return base_test(trig, event);
    return truthy(call_method(trig, N.triggered, event));
}

bool is_whole_number(PyObject* n) { return PyLong_Check(n) || (PyIndex_Check(n) && !PyFloat_Check(n)); }

py::object trigger_new(py::object cls, py::object when, py::object what, py::object n) {
    if (PyList_Check(n.ptr()))
        n = steal(PyList_AsTuple(n.ptr()));
    if (O.modulo_cls && PyType_Check(cls.ptr()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), reinterpret_cast<PyTypeObject*>(O.modulo_cls)) &&
        (is_whole_number(n.ptr()) || PyFloat_Check(n.ptr())) && equal(n.ptr(), O.zero))
        vkit::raise_value_error("A modulo trigger needs a non-zero modulus: got n=" + vkit::repr(n) + " for '" +
                                vkit::str(when) + "_" + vkit::str(what) + "'");
    // Interned texts make the per-event comparison an identity test.
    if (PyUnicode_CheckExact(when.ptr())) {
        PyObject* w = when.release().ptr();
        PyUnicode_InternInPlace(&w);
        when = py::reinterpret_steal<py::object>(w);
    }
    if (PyUnicode_CheckExact(what.ptr())) {
        PyObject* w = what.release().ptr();
        PyUnicode_InternInPlace(&w);
        what = py::reinterpret_steal<py::object>(w);
    }
    return py::reinterpret_borrow<py::object>(O.tuple_new)(cls, py::make_tuple(when, what, n));
}

py::object trigger_factory(py::object cls, py::object when, py::object what, py::object n) {
    py::handle chosen;
    if (n.is_none())
        chosen = cls;
    else if (is_whole_number(n.ptr()))
        chosen = O.modulo_cls;
    else if (PyList_Check(n.ptr()) || PyTuple_Check(n.ptr()))
        chosen = O.contains_cls;
    else
        vkit::raise_type_error("Base factory only knows how to build three types from type(n)");
    return chosen(when, what, n);
}

py::object trigger_from_keyword(py::object cls, py::object key, py::object value) {
    int known = PySequence_Contains(O.possible_triggers, key.ptr());
    if (known < 0)
        throw py::error_already_set();
    if (!known)
        vkit::raise_with(PyExc_TypeError, py::none());
    std::vector<std::string> words = split_words(key.cast<std::string>());
    py::object factory = cls.attr("factory");
    switch (words.size()) {
        case 1: {
            if (value.is_none())
                vkit::raise_with(PyExc_AssertionError, py::none());
            py::object cast_tuple = grundel_module().attr("cast_tuple");
            std::string what = words[0].substr(0, words[0].size() - 1);
            return factory("after", what, cast_tuple(value));
        }
        case 2: {
            py::object n = (words[1] == "epoch" || words[1] == "iteration") ? py::object(py::int_(1)) : py::none();
            return factory(words[0], words[1], n);
        }
        case 3:
            if (value.is_none())
                vkit::raise_with(PyExc_AssertionError, py::none());
            return factory(words[0], words[2], value);
        default:
            break;
    }
    vkit::raise_with(PyExc_TypeError, py::none());
}

// --- publishing -----------------------------------------------------------------

struct Ranked {
    double key;
    PyObject* sub;
};

// Subscribers by priority, highest first (or lowest first), ties in
// subscription order.  Numbers that a double holds exactly are sorted here; any
// other priority goes through the host's own stable sort.
std::vector<py::object> by_priority(py::handle self, bool decreasing) {
    py::list subs = set_members(getattr(self, N.subscribers));
    Py_ssize_t count = PyList_GET_SIZE(subs.ptr());
    std::vector<py::object> out;
    out.reserve(static_cast<size_t>(count));
    if (count < 2) {
        for (Py_ssize_t i = 0; i < count; ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(subs.ptr(), i)));
        return out;
    }
    std::vector<Ranked> ranked;
    ranked.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        out.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(subs.ptr(), i)));
    bool plain = true;
    for (Py_ssize_t i = 0; i < count && plain; ++i) {
        PyObject* sub = out[static_cast<size_t>(i)].ptr();
        py::object prio = getattr(sub, N.priority);
        double key = 0;
        if (PyFloat_Check(prio.ptr())) {
            key = PyFloat_AS_DOUBLE(prio.ptr());
            plain = !std::isnan(key);
        } else if (PyLong_Check(prio.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(prio.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred())
                throw py::error_already_set();
            plain = !overflow && v <= (1LL << 53) && v >= -(1LL << 53);
            key = static_cast<double>(v);
        } else {
            plain = false;
        }
        ranked.push_back({key, sub});
    }
    if (!plain) {
        py::object key = py::module_::import("operator").attr("attrgetter")("priority");
        py::list sorted = py::module_::import("builtins").attr("sorted")(subs, py::arg("key") = key,
                                                                         py::arg("reverse") = decreasing);
        out.clear();
        for (py::handle sub : sorted)
            out.push_back(py::reinterpret_borrow<py::object>(sub));
        return out;
    }
    if (decreasing)
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.key > b.key; });
    else
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.key < b.key; });
    std::vector<py::object> sorted;
    sorted.reserve(out.size());
    for (const Ranked& r : ranked)
        sorted.push_back(py::reinterpret_borrow<py::object>(r.sub));
    return sorted;
}

py::list as_list(const std::vector<py::object>& items) {
    py::list out(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items[i].inc_ref().ptr());
    return out;
}

void subscriber_receive(py::handle self, py::handle message);
void event_subscriber_receive(py::handle self, py::handle message);

// The function a class holds under `name` (inside its instance-method wrapper),
// or whatever else stands there.  Borrowed.
PyObject* class_function(PyObject* cls, PyObject* name) {
    PyObject* descr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    return (descr && PyInstanceMethod_Check(descr)) ? PyInstanceMethod_GET_FUNCTION(descr) : descr;
}

void deliver(py::handle sub, py::handle message) {
    PyObject* fn = vkit::class_method_function(sub, N.receive);
    if (fn == O.evsub_receive_fn)
        event_subscriber_receive(sub, message);
    else if (fn == O.sub_receive_fn)
        subscriber_receive(sub, message);
    else
        vkit::call_method(sub, N.receive, message);
}

void publisher_publish(py::handle self, py::handle message) {
    if (truthy(getattr(self, N.muted)))
        return;
    std::vector<py::object> order;
    if (vkit::class_method_function(self, N.subscribers_by_priority) == O.sbp_fn) {
        order = by_priority(self, true);
    } else {
        for (py::handle sub : vkit::call_method(self, N.subscribers_by_priority))
            order.push_back(py::reinterpret_borrow<py::object>(sub));
    }
    for (const py::object& sub : order)
        deliver(sub, message);
    py::object behavior = getattr(self, N.publish_behavior);
    bool write;
    if (equal(behavior.ptr(), N.both_state_sub))
        write = true;
    else if (equal(behavior.ptr(), N.if_no_sub))
        write = PyObject_Length(getattr(self, N.subscribers).ptr()) == 0;
    else
        write = false;
    if (PyErr_Occurred())
        throw py::error_already_set();
    if (write)
        steal(PyObject_CallMethodObjArgs(self.ptr(), N.state_update, getattr(message, N.key).ptr(),
                                         getattr(message, N.value).ptr(), getattr(message, N.destination).ptr(),
                                         nullptr));
}

void subscriber_receive(py::handle self, py::handle message) {
    if (truthy(getattr(self, N.muted)))
        return;
    py::object keys = getattr(self, N.keys);
    Py_ssize_t nkeys = PyObject_Length(keys.ptr());
    if (nkeys < 0)
        throw py::error_already_set();
    if (nkeys > 0) {
        py::object key = getattr(message, N.key);
        int r = PySequence_Contains(keys.ptr(), key.ptr());
        if (r < 0)
            throw py::error_already_set();
        if (!r)
            return;
    }
    call_method(self, N.message_do, message);
}

void event_subscriber_receive(py::handle self, py::handle message) {
    if (truthy(getattr(self, N.muted)))
        return;
    int is_event = Py_TYPE(message.ptr()) == reinterpret_cast<PyTypeObject*>(O.event_cls)
                       ? 1
                       : PyObject_IsInstance(message.ptr(), O.event_cls);
    if (is_event < 0)
        throw py::error_already_set();
    if (!is_event) {
        // The plain subscriber's handling, unless that class's `receive` was replaced.
        if (class_function(O.subscriber_cls, N.receive) == O.sub_receive_fn)
            subscriber_receive(self, message);
        else
            py::handle(O.subscriber_cls).attr("receive")(self, message);
        return;
    }
    // Walked by position with a reference held on each trigger, so a trigger
    // whose test changes the set cannot pull an item from under the walk.
    py::list triggers = set_members(getattr(self, N.triggers));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(triggers.ptr()); ++i) {
        py::object trig = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(triggers.ptr(), i));
        if (fires(trig, message)) {
            call_method(self, N.event_do, message);
            return;
        }
    }
}

void event_publisher_publish(py::handle self, py::handle message) {
    PyObject* when = nullptr;
    PyObject* what = nullptr;
    py::object when_own, what_own;
    if (const EventName* e = known_event_name(message.ptr())) {
        when = e->when;
        what = e->what;
    }
    if (!when) {
        py::list words = message.attr("split")("_");
        Py_ssize_t size = PyList_GET_SIZE(words.ptr());
        if (size > 2)
            vkit::raise_value_error("too many values to unpack (expected 2)");
        if (size < 2)
            vkit::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(size) + ")");
        when_own = words[0];
        what_own = words[1];
        when = when_own.ptr();
        what = what_own.ptr();
    }
    py::object n = py::none();
    if (equal(what, N.epoch))
        n = getattr(self, N.current_epoch_nb);
    else if (equal(what, N.iteration))
        n = getattr(self, N.current_iteration_nb);
    py::object event = make_event(when, what, n.ptr());
    // An event of two texts and a plain number can take part in no cycle:
    // keep it out of the collector's young generation.
    if (n.is_none() || PyLong_CheckExact(n.ptr()))
        PyObject_GC_UnTrack(event.ptr());
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(O.event_publisher_cls) &&
        class_function(O.publisher_cls, N.publish) == O.pub_publish_fn)
        publisher_publish(self, event);
    else
        vkit::super(O.event_publisher_cls, self).attr("publish")(event);
}

// --- class construction -----------------------------------------------------------

PyObject* keep(py::object o) { return o.release().ptr(); }

// The C++ function inside a class-dict instance method, kept alive for good so
// that a method patched over it later can never take its address.
PyObject* function_of(py::handle cls, const char* name) {
    py::object entry = cls.attr("__dict__")[name];
    PyObject* fn = PyInstanceMethod_GET_FUNCTION(entry.ptr());
    Py_INCREF(fn);
    return fn;
}

void make_records(py::module_& m) {
    py::object event_tuple = vkit::make_namedtuple(m, "TrainingLoopEventTuple", {"when", "what", "n"});
    event_tuple.attr("__qualname__") = "_TrainingLoopEventTuple";
    m.attr("_TrainingLoopEventTuple") = event_tuple;

    py::object tuple_hash = py::module_::import("builtins").attr("tuple").attr("__hash__");
    vkit::ClassBuilder ev(m, "TrainingLoopEvent", py::make_tuple(event_tuple));
    ev.doc("One loop event (when, what, n): for instance after + epoch + epoch number 3. "
           "Compares equal to its event name ('after_epoch') whatever its number.")
        .attr("__slots__", py::tuple())
        .attr("__eq__", vkit::fast_method("__eq__", {"self", "other"}, {},
                                          [](const py::handle* a) {
                                              return event_eq(py::reinterpret_borrow<py::object>(a[0]),
                                                              py::reinterpret_borrow<py::object>(a[1]));
                                          }))
        .attr("__ne__", vkit::fast_method("__ne__", {"self", "other"}, {},
                                          [](const py::handle* a) {
                                              return event_ne(py::reinterpret_borrow<py::object>(a[0]),
                                                              py::reinterpret_borrow<py::object>(a[1]));
                                          }))
        .attr("__hash__", tuple_hash);
    O.event_cls = keep(ev.finish());

    vkit::ClassBuilder trig(m, "Trigger", py::make_tuple(event_tuple));
    trig.doc("A condition on loop events: fires when the event's `when` and `what` match.")
        .attr("__slots__", py::tuple())
        .def_static("__new__", &trigger_new, py::arg("cls"), py::arg("when"), py::arg("what"), py::arg("n"))
        .attr("triggered", vkit::fast_method("triggered", {"self", "event"}, {},
                                             [](const py::handle* a) { return py::bool_(base_test(a[0], a[1])); }))
        .def_classmethod("factory", &trigger_factory, py::arg("when"), py::arg("what"), py::arg("n") = py::none())
        .def_classmethod("factory_from_keyword", &trigger_from_keyword, py::arg("key"), py::arg("value") = py::none());
    py::object trigger_cls = trig.finish();
    O.trigger_cls = keep(trigger_cls);

    vkit::ClassBuilder mod(m, "ModuloTrigger", py::make_tuple(trigger_cls));
    mod.doc("Fires on matching events whose number is a multiple of `n`.")
        .attr("__slots__", py::tuple())
        .attr("triggered", vkit::fast_method("triggered", {"self", "event"}, {},
                                             [](const py::handle* a) { return py::bool_(modulo_test(a[0], a[1])); }));
    O.modulo_cls = keep(mod.finish());

    vkit::ClassBuilder con(m, "ContainsTrigger", py::make_tuple(trigger_cls));
    con.doc("Fires on matching events whose number is one of the values in `n`.")
        .attr("__slots__", py::tuple())
        .attr("triggered", vkit::fast_method("triggered", {"self", "event"}, {},
                                             [](const py::handle* a) { return py::bool_(contains_test(a[0], a[1])); }));
    O.contains_cls = keep(con.finish());

    O.trig_base = function_of(O.trigger_cls, "triggered");
    O.trig_modulo = function_of(O.modulo_cls, "triggered");
    O.trig_contains = function_of(O.contains_cls, "triggered");

    py::object message_tuple = vkit::make_namedtuple(m, "StateMessageTuple", {"key", "value", "destination"});
    message_tuple.attr("__qualname__") = "_StateMessageTuple";
    m.attr("_StateMessageTuple") = message_tuple;
    vkit::ClassBuilder msg(m, "StateMessage", py::make_tuple(message_tuple));
    msg.doc("One named value sent by a publisher: key, value and the state level it belongs to "
            "('global', 'epoch' or 'iteration').")
        .attr("__slots__", py::tuple());
    msg.finish();

    vkit::ClassBuilder rv(m, "TrainingLoopReturnValue");
    rv.doc("Carrier of a run's return value; `stack` keeps every (publisher, value) update, oldest first.")
        .def_init(
            [](py::object self) {
                self.attr("rval") = py::none();
                self.attr("stack") = py::list();
            })
        .def(
            "update",
            [](py::object self, py::object publisher, py::object val, py::object make_as_rval) {
                self.attr("stack").attr("append")(py::make_tuple(publisher, val));
                if (truthy(make_as_rval))
                    self.attr("rval") = val;
                return self;
            },
            py::arg("publisher"), py::arg("val"), py::arg("make_as_rval") = true);
    rv.finish();

    py::list possible;
    for (const char* k : {"before_training", "before_epoch", "after_epoch", "after_training", "before_n_epoch",
                          "after_n_epoch", "before_n_iteration", "after_n_iteration", "epochs", "iterations",
                          "after_iteration", "before_iteration", "at_reloading"})
        possible.append(py::str(k));
    m.attr("POSSIBLE_TRIGGERS") = possible;
    O.possible_triggers = keep(possible);
}

void make_extension_bases(py::module_& m) {
    vkit::ClassBuilder ext(m, "TrainingLoopExtension");
    ext.doc("Base of every training-loop extension: the link to its loop, its name, the set-up hook "
            "and read-only views of the loop's progress.")
        .def_init(
            [](py::object self, py::object name, py::kwargs kwargs) {
                if (kwargs.size() > 0) {
                    std::string first = vkit::str(*kwargs.begin()->first);
                    vkit::raise_type_error("TrainingLoopExtension.__init__() got an unexpected keyword argument '" +
                                           first + "'");
                }
                self.attr("main_loop") = py::none();
                self.attr("_name") = name;
            },
            py::arg("name") = py::none())
        .def("__getstate__",
             [](py::object self) {
                 py::dict state = steal(PyDict_Copy(self.attr("__dict__").ptr()));
                 if (PyDict_DelItem(state.ptr(), N.main_loop) < 0)
                     PyErr_Clear();
                 return state;
             })
        .def("setup", [](py::object) {})
        .attr("name", vkit::fast_property("name", [](py::handle self) -> py::object {
                  py::object name = self.attr("_name");
                  if (truthy(name))
                      return name;
                  return py::type::handle_of(self).attr("__name__");
              }))
        .attr("epochs", vkit::fast_property("epochs", [](py::handle self) { return getattr(main_loop_of(self), N.epochs); }))
        .attr("iterations", vkit::fast_property("iterations", [](py::handle self) { return getattr(main_loop_of(self), N.iterations); }))
        .attr("current_epoch_nb", vkit::fast_property("current_epoch_nb", [](py::handle self) { return getattr(main_loop_of(self), N.current_epoch_nb); }))
        .attr("current_iteration_nb", vkit::fast_property("current_iteration_nb", [](py::handle self) { return getattr(main_loop_of(self), N.current_iteration_nb); }))
        .def("get_timestamp", [](py::object self) { return main_loop_of(self).attr("get_timestamp")(); })
        .attr("data_splits", vkit::fast_property("data_splits", [](py::handle self) { return getattr(main_loop_of(self), N.data_splits); }))
        .attr("ml_state", vkit::fast_property("ml_state", [](py::handle self) { return getattr(main_loop_of(self), N.state); }))
        .def("to_log", [](py::object) { return py::none(); })
        .attr("main_loop", main_loop_property());
    py::object ext_cls = ext.finish();

    vkit::ClassBuilder pub(m, "PublisherExtension", py::make_tuple(ext_cls));
    vkit::ClassRef pub_ref = pub.ref();
    pub.doc("An extension that sends messages to its subscribers, highest priority first, and, by its "
            "publish behaviour, also writes them into the loop state.")
        .def_init(
            [pub_ref](py::object self, py::object publish_behavior, py::kwargs kwargs) {
                py::dict rest(kwargs);
                vkit::super(*pub_ref, self).attr("__init__")(**rest);
                if (!(equal(publish_behavior.ptr(), N.both_state_sub) || equal(publish_behavior.ptr(), N.if_no_sub) ||
                      equal(publish_behavior.ptr(), N.only_sub)))
                    vkit::raise_with(PyExc_AssertionError, py::none());
                self.attr("publish_behavior") = publish_behavior;
                self.attr("subscribers") = steal(PyObject_CallNoArgs(O.ordered_set));
                self.attr("muted") = false;
            },
            py::arg("publish_behavior") = "both_state_sub")
        .def(
            "subscribers_by_priority",
            [](py::object self, py::object decreasing) {
                return py::iter(as_list(by_priority(self, truthy(decreasing))));
            },
            py::arg("decreasing") = true)
        .attr("publish", vkit::fast_method("publish", {"self", "message"}, {}, [](const py::handle* a) {
                  publisher_publish(a[0], a[1]);
                  return py::none();
              }))
        .def(
            "publish_state_message",
            [](py::object self, py::object key, py::object value, py::object destination) {
                if (PyUnicode_Check(destination.ptr()) && equal(destination.ptr(), py::str("training").ptr()))
                    destination = py::str("global");
                py::object message = grundel_module().attr("StateMessage")(key, value, destination);
                call_method(self, N.publish, message);
            },
            py::arg("key"), py::arg("value"), py::arg("destination"))
        .def(
            "state_update",
            [](py::object self, py::object key, py::object value, py::object destination) {
                self.attr("ml_state").attr("nested_update")(destination, key, value);
            },
            py::arg("key"), py::arg("value"), py::arg("destination"));
    py::object pub_cls = pub.finish();
    O.sbp_fn = function_of(pub_cls, "subscribers_by_priority");
    O.pub_publish_fn = function_of(pub_cls, "publish");
    O.publisher_cls = keep(pub_cls);

    vkit::ClassBuilder sub(m, "SubscriberExtension", py::make_tuple(ext_cls));
    vkit::ClassRef sub_ref = sub.ref();
    sub.doc("An extension that receives messages, keeps those whose key it asked for (all of them when "
            "`keys` is empty) and hands them to `message_do`.")
        .def_init(
            [sub_ref](py::object self, py::object keys, py::object priority, py::kwargs kwargs) {
                py::dict rest(kwargs);
                vkit::super(*sub_ref, self).attr("__init__")(**rest);
                self.attr("keys") = grundel_module().attr("cast_tuple")(keys);
                self.attr("priority") = priority;
                self.attr("muted") = false;
            },
            py::arg("keys") = py::none(), py::arg("priority") = 10)
        .attr("receive", vkit::fast_method("receive", {"self", "message"}, {}, [](const py::handle* a) {
                  subscriber_receive(a[0], a[1]);
                  return py::none();
              }))
        .def(
            "subscribe", [](py::object self, py::object publisher) { publisher.attr("subscribers").attr("add")(self); },
            py::arg("publisher"))
        .def(
            "unsubscribe",
            [](py::object self, py::object publisher) { publisher.attr("subscribers").attr("remove")(self); },
            py::arg("publisher"))
        .def(
            "message_do",
            [](py::object, py::object message) {
                vkit::raise_runtime_error("Lost message " + vkit::repr(message));
            },
            py::arg("message"));
    py::object sub_cls = sub.finish();
    O.sub_receive_fn = function_of(sub_cls, "receive");
    O.subscriber_cls = keep(sub_cls);

    vkit::ClassBuilder evp(m, "EventPublisher", py::make_tuple(pub_cls));
    vkit::ClassRef evp_ref = evp.ref();
    evp.doc("The loop's event publisher: turns an event name into a `TrainingLoopEvent` stamped with the "
            "current epoch or iteration number and delivers it; never writes into the state.")
        .def_init([evp_ref](py::object self) {
            vkit::super(*evp_ref, self).attr("__init__")(py::arg("publish_behavior") = "only_sub");
        })
        .attr("publish", vkit::fast_method("publish", {"self", "message"}, {}, [](const py::handle* a) {
                  event_publisher_publish(a[0], a[1]);
                  return py::none();
              }));
    O.event_publisher_cls = keep(evp.finish());

    vkit::ClassBuilder evs(m, "EventSubscriber", py::make_tuple(sub_cls));
    vkit::ClassRef evs_ref = evs.ref();
    evs.doc("Base of the extensions that react to loop events: `event_do` runs for an event when one of the "
            "triggers fires; other messages go through the key filter to `message_do`.")
        .def_init(
            [evs_ref](py::object self, py::object before_iteration, py::object after_iteration,
                      py::object before_n_iteration, py::object after_n_iteration, py::object iterations,
                      py::object before_epoch, py::object after_epoch, py::object before_n_epoch,
                      py::object after_n_epoch, py::object epochs, py::object before_training,
                      py::object after_training, py::object at_reloading, py::object custom_triggers,
                      py::kwargs kwargs) {
                py::dict keywords;
                keywords["before_training"] = before_training;
                keywords["before_epoch"] = before_epoch;
                keywords["after_epoch"] = after_epoch;
                keywords["after_training"] = after_training;
                keywords["before_n_epoch"] = before_n_epoch;
                keywords["after_n_epoch"] = after_n_epoch;
                keywords["before_n_iteration"] = before_n_iteration;
                keywords["after_n_iteration"] = after_n_iteration;
                keywords["epochs"] = epochs;
                keywords["iterations"] = iterations;
                keywords["after_iteration"] = after_iteration;
                keywords["before_iteration"] = before_iteration;
                keywords["at_reloading"] = at_reloading;
                py::dict rest(kwargs);
                vkit::super(*evs_ref, self).attr("__init__")(**rest);
                self.attr("triggers") = steal(PyObject_CallNoArgs(O.ordered_set));
                self.attr("add_triggers_from_keywords")(**keywords);
                py::object custom = grundel_module().attr("cast_tuple")(custom_triggers);
                py::object triggers = self.attr("triggers");
                self.attr("triggers") = steal(PyNumber_InPlaceOr(triggers.ptr(), custom.ptr()));
            },
            py::arg("before_iteration") = py::none(), py::arg("after_iteration") = py::none(),
            py::arg("before_n_iteration") = py::none(), py::arg("after_n_iteration") = py::none(),
            py::arg("iterations") = py::none(), py::arg("before_epoch") = py::none(),
            py::arg("after_epoch") = py::none(), py::arg("before_n_epoch") = py::none(),
            py::arg("after_n_epoch") = py::none(), py::arg("epochs") = py::none(),
            py::arg("before_training") = py::none(), py::arg("after_training") = py::none(),
            py::arg("at_reloading") = py::none(), py::arg("custom_triggers") = py::none())
        .def("add_triggers_from_keywords",
             [](py::object self, py::kwargs triggers) {
                 for (auto item : triggers) {
                     int known = PySequence_Contains(O.possible_triggers, item.first.ptr());
                     if (known < 0)
                         throw py::error_already_set();
                     if (!known)
                         vkit::raise_with(PyExc_TypeError, py::none());
                 }
                 py::object held = self.attr("triggers");
                 py::object trigger_cls = grundel_module().attr("Trigger");
                 for (auto item : triggers) {
                     if (item.second.is_none() || item.second.ptr() == Py_False)
                         continue;
                     held.attr("add")(trigger_cls.attr("factory_from_keyword")(item.first, item.second));
                 }
             })
        .def("setup",
             [](py::object self) {
                 self.attr("subscribe")(main_loop_of(self).attr("event_publisher"));
             })
        .attr("receive", vkit::fast_method("receive", {"self", "message"}, {}, [](const py::handle* a) {
                  event_subscriber_receive(a[0], a[1]);
                  return py::none();
              }))
        .def(
            "event_do",
            [](py::object, py::object event) { vkit::raise_runtime_error("Lost event " + vkit::repr(event)); },
            py::arg("event"));
    py::object evs_cls = evs.finish();
    O.evsub_receive_fn = function_of(evs_cls, "receive");
}

}  // namespace

PYBIND11_MODULE(grundel, m) {
    m.doc() = "Loop events, triggers and state messages, and the bases of training-loop extensions.";

    N.main_loop = intern("main_loop");
    N.receive = intern("receive");
    N.triggered = intern("triggered");
    N.event_do = intern("event_do");
    N.message_do = intern("message_do");
    N.muted = intern("muted");
    N.keys = intern("keys");
    N.key = intern("key");
    N.value = intern("value");
    N.destination = intern("destination");
    N.priority = intern("priority");
    N.triggers = intern("triggers");
    N.subscribers = intern("subscribers");
    N.subscribers_by_priority = intern("subscribers_by_priority");
    N.items = intern("items");
    N.publish = intern("publish");
    N.publish_behavior = intern("publish_behavior");
    N.state_update = intern("state_update");
    N.current_epoch_nb = intern("current_epoch_nb");
    N.current_iteration_nb = intern("current_iteration_nb");
    N.epochs = intern("epochs");
    N.iterations = intern("iterations");
    N.data_splits = intern("data_splits");
    N.state = intern("state");
    N.both_state_sub = intern("both_state_sub");
    N.if_no_sub = intern("if_no_sub");
    N.only_sub = intern("only_sub");
    N.epoch = intern("epoch");
    N.iteration = intern("iteration");
    N.underscore = intern("_");

    for (const char* name : {"at_reloading", "before_training", "before_epoch", "before_iteration", "after_iteration",
                             "after_epoch", "after_training"}) {
        std::string when, what;
        two_words(name, &when, &what);
        EVENT_NAMES.push_back({intern(name), intern(when.c_str()), intern(what.c_str())});
    }

    O.zero = keep(py::int_(0));
    O.tuple_new = keep(py::module_::import("builtins").attr("tuple").attr("__new__"));
    py::module_ ordered_set = py::module_::import("ordered_set");
    O.ordered_set = keep(ordered_set.attr("OrderedSet"));
    m.attr("OrderedSet") = py::handle(O.ordered_set);
    m.attr("cast_tuple") = py::module_::import("vantrel.core.tools").attr("cast_tuple");

    make_records(m);
    make_extension_bases(m);
}
