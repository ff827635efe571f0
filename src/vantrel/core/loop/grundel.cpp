// What travels inside a training loop, and the bases of everything that plugs
// into one.
//
// Records: loop events, the triggers that select them, state messages and the
// run's return value.  Extension bases: `TrainingLoopExtension` (the link back to
// the loop), `PublisherExtension` (delivery in priority order, optional state
// write), `SubscriberExtension` (key filter, handler), and the event pair
// `EventPublisher` / `EventSubscriber`.
//
// Every method call between extensions goes through attribute lookup, so a
// method overridden by a subclass, patched on the class or set on the instance
// is the one that runs.
#include <vkit/fast.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The classes and methods defined here that the per-event path recognises.
// When an extension's method is still the one defined here (see
// vkit::own_method), that path runs its body directly; anything overridden,
// patched or unknown is called through attribute lookup as usual.
struct Originals {
    py::object ordered_set;  // ordered_set.OrderedSet itself
    py::object tuple_new;    // tuple.__new__
    py::object event_cls;
    py::object message_cls;
    py::object event_receive;  // EventSubscriber.receive
    py::object receive;        // SubscriberExtension.receive
    py::object by_priority;    // PublisherExtension.subscribers_by_priority
    py::object publisher_cls, publish_method;  // PublisherExtension and its `publish`
    py::object event_publisher_cls;
    py::object trigger_cls, modulo_cls, contains_cls;
    py::object trigger_method, modulo_method, contains_method;  // their `triggered`
};

// Filled in as the classes are built; kept for the life of the process.
Originals& originals() {
    static Originals* held = new Originals();
    return *held;
}

// The members of a set in order.  The ordered set's own iterator is a Python
// frame at every use; for the library's set itself its item list is that same
// sequence, read directly.  Any other container is iterated as it is.
py::object members(py::handle set) {
    if (py::type::handle_of(set).is(originals().ordered_set))
        return set.attr("items"_id);
    return py::reinterpret_borrow<py::object>(set);
}

// --- the guard on `main_loop` --------------------------------------------------
//
// The link to the loop lives in the instance dictionary under "main_loop".
// Reading it goes through a data descriptor on `TrainingLoopExtension` that
// refuses a link that is not set yet; every other attribute read is the host's
// plain lookup, which keeps handlers written in Python at full speed.

[[noreturn]] void raise_no_main_loop(py::handle self) {
    vkit::raise(PyExc_AttributeError,
                "'" + vkit::str(py::type::handle_of(self).attr("__name__"_id)) + "' object has no attribute 'main_loop'");
}

py::object get_main_loop(py::handle self) {
    py::dict attributes = self.attr("__dict__"_id);
    if (!attributes.contains("main_loop"_id))
        raise_no_main_loop(self);
    py::object loop = attributes["main_loop"_id];
    if (loop.is_none())
        vkit::raise_runtime_error("Did you forget to add " + vkit::str(self) + " to the training loop?");
    return loop;
}

void set_main_loop(py::handle self, py::handle loop) {
    py::dict attributes = self.attr("__dict__"_id);
    attributes["main_loop"_id] = loop;
}

void delete_main_loop(py::handle self) {
    py::dict attributes = self.attr("__dict__"_id);
    if (!attributes.contains("main_loop"_id))
        raise_no_main_loop(self);
    attributes.attr("pop"_id)("main_loop"_id);
}

// Every loop view reads `main_loop`: its accessors are fast functions.
py::object main_loop_property() {
    py::object get = vkit::fast_function("main_loop", {"self"}, {},
                                         [](const py::handle* a) { return get_main_loop(a[0]); });
    py::object set = vkit::fast_function("main_loop", {"self", "value"}, {}, [](const py::handle* a) {
        set_main_loop(a[0], a[1]);
        return py::none();
    });
    py::object del = vkit::fast_function("main_loop", {"self"}, {}, [](const py::handle* a) {
        delete_main_loop(a[0]);
        return py::none();
    });
    return py::module_::import("builtins")
        .attr("property")(get, set, del,
                          "The training loop this extension belongs to; reading it before the loop has added the "
                          "extension raises RuntimeError.");
}

// --- events -----------------------------------------------------------------------

// An event equals its name ("after_epoch", whatever its number) and any tuple of
// the same three fields.
py::object event_eq(py::handle self, py::handle other) {
    if (py::isinstance<py::str>(other)) {
        py::list words = other.attr("split"_id)("_");
        return py::bool_(words.size() == 2 && equals(self.attr("when"_id), words[0]) && equals(self.attr("what"_id), words[1]));
    }
    if (py::isinstance<py::tuple>(other))
        return py::module_::import("builtins").attr("tuple"_id).attr("__eq__"_id)(self, other);
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

py::object event_ne(py::handle self, py::handle other) {
    py::object eq = event_eq(self, other);
    if (eq.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)))
        return eq;
    return py::bool_(!truthy(eq));
}

using EventWords = std::pair<py::object, py::object>;

// Fails as unpacking `count` words into two would.
void check_two_words(size_t count) {
    if (count > 2)
        vkit::raise_value_error("too many values to unpack (expected 2)");
    if (count < 2)
        vkit::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
}

// A name that is no text: split by its own `split`, and unpacked into two.
EventWords split_other(py::handle name) {
    py::list words(name.attr("split")("_"));
    check_two_words(words.size());
    return {words[0], words[1]};
}

// "when_what" split into its two words, failing as the unpacking of a split
// would.  A loop publishes a handful of names many times: each is split once,
// into interned words, which later comparisons find identical at once.
EventWords event_words(py::handle name) {
    if (!py::isinstance<py::str>(name))
        return split_other(name);
    static auto* known = new std::map<std::string, EventWords>();
    std::string text = py::str(name);
    auto found = known->find(text);
    if (found != known->end())
        return found->second;
    size_t first = text.find('_');
    check_two_words(1 + static_cast<size_t>(std::count(text.begin(), text.end(), '_')));
    if (known->size() >= 256)  // names made up on the fly: no unbounded growth
        known->clear();
    EventWords words{vkit::interned(text.substr(0, first)), vkit::interned(text.substr(first + 1))};
    return known->emplace(text, std::move(words)).first->second;
}

// --- triggers ---------------------------------------------------------------------

bool is_whole_number(py::handle n) {
    return py::isinstance<py::int_>(n) ||
           (!py::isinstance<py::float_>(n) && py::hasattr(py::type::handle_of(n), "__index__"));
}

// The fields of an event, read once for all the triggers that test it.
struct EventView {
    py::handle event;
    py::object when, what, n;
};

EventView view_of(py::handle event, bool with_n = true) {
    return {event, event.attr("when"_id), event.attr("what"_id), with_n ? py::object(event.attr("n"_id)) : py::object(py::none())};
}

bool same_text(py::handle a, py::handle b) { return a.is(b) || equals(a, b); }

bool same_when_and_what(py::handle trigger, const EventView& event) {
    return same_text(event.when, trigger.attr("when"_id)) && same_text(event.what, trigger.attr("what"_id));
}

// The same test for a trigger of a kind defined here, whose fields (when, what,
// n) are its items: read by position, without the field descriptors.
bool same_when_and_what(const py::tuple& trigger, const EventView& event) {
    return same_text(event.what, py::object(trigger[1])) && same_text(event.when, py::object(trigger[0]));
}

// The value of a Python integer that a `long long` holds, or nothing (for a
// number that is no integer, or too large).
std::optional<long long> small_integer(py::handle n) {
    if (!py::isinstance<py::int_>(n))
        return std::nullopt;
    try {
        return n.cast<long long>();
    } catch (py::cast_error&) {
        return std::nullopt;
    }
}

// Event numbers and moduli are small integers: tested in C++.  Anything else
// (a fraction, a huge number, a modulus of -1 at the edge of the range, a
// modulus of 0, which fails there) gets the host's own remainder.
std::optional<bool> small_multiple_of(py::handle n, py::handle modulus) {
    std::optional<long long> a = small_integer(n), b = small_integer(modulus);
    if (!a || !b || *b == 0 || *b == -1)
        return std::nullopt;
    return *a % *b == 0;
}

bool is_multiple(const EventView& event, py::handle modulus);

bool modulo_fires(py::handle trigger, const EventView& event) {
    if (!same_when_and_what(trigger, event))
        return false;
    return is_multiple(event, trigger.attr("n"_id));
}

bool is_multiple(const EventView& event, py::handle modulus) {
    if (std::optional<bool> multiple = small_multiple_of(event.n, modulus))
        return *multiple;
    return py::module_::import("operator").attr("mod"_id)(event.n, modulus).equal(py::int_(0));
}

bool contains_fires(py::handle trigger, const EventView& event) {
    return same_when_and_what(trigger, event) && contains(trigger.attr("n"_id), event.n);
}

// Whether `trigger` fires on the event.  The three kinds defined here are
// tested in place, as long as their class still has its own `triggered` (they
// have no instance dictionary); any other trigger is asked.
bool fires(py::handle trigger, const EventView& event) {
    const Originals& o = originals();
    py::handle type = py::type::handle_of(trigger);
    if (type.is(o.trigger_cls) || type.is(o.modulo_cls) || type.is(o.contains_cls)) {
        py::object method = type.attr("triggered"_id);
        auto fields = py::reinterpret_borrow<py::tuple>(trigger);
        if (method.is(o.trigger_method))
            return same_when_and_what(fields, event);
        if (method.is(o.modulo_method))
            return same_when_and_what(fields, event) && is_multiple(event, py::object(fields[2]));
        if (method.is(o.contains_method))
            return same_when_and_what(fields, event) && contains(py::object(fields[2]), event.n);
    }
    return truthy(vkit::call_method(trigger, "triggered"_id, event.event));
}

py::object trigger_new(py::object cls, py::object when, py::object what, py::object n) {
    if (py::isinstance<py::list>(n))
        n = py::tuple(n);
    return py::module_::import("builtins").attr("tuple"_id).attr("__new__"_id)(cls, py::make_tuple(when, what, n));
}

py::object trigger_factory(py::object cls, py::object when, py::object what, py::object n) {
    if (n.is_none())
        return cls(when, what, n);
    if (is_whole_number(n))
        return module_attr("ModuloTrigger")(when, what, n);
    if (py::isinstance<py::list>(n) || py::isinstance<py::tuple>(n))
        return module_attr("ContainsTrigger")(when, what, n);
    vkit::raise_type_error("Base factory only knows how to build three types from type(n)");
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (true) {
        auto pos = text.find('_', start);
        words.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos)
            return words;
        start = pos + 1;
    }
}

void check_trigger_keyword(py::handle key) {
    if (!contains(module_attr("POSSIBLE_TRIGGERS"), key))
        vkit::raise_with(PyExc_TypeError, py::none());
}

py::object trigger_from_keyword(py::object cls, py::object key, py::object value) {
    check_trigger_keyword(key);
    std::vector<std::string> words = split_words(key.cast<std::string>());
    py::object factory = cls.attr("factory"_id);
    switch (words.size()) {
        case 1: {  // "epochs", "iterations": after the listed ones
            if (value.is_none())
                vkit::raise_with(PyExc_AssertionError, py::none());
            std::string what = words[0].substr(0, words[0].size() - 1);
            return factory("after", what, module_attr("cast_tuple")(value));
        }
        case 2: {
            bool counted = words[1] == "epoch" || words[1] == "iteration";
            return factory(words[0], words[1], counted ? py::object(py::int_(1)) : py::object(py::none()));
        }
        case 3:  // "<when>_n_<what>"
            if (value.is_none())
                vkit::raise_with(PyExc_AssertionError, py::none());
            return factory(words[0], words[2], value);
        default:
            vkit::raise_with(PyExc_TypeError, py::none());
    }
}

// A trigger is any object with `triggered(event)`; one given alone is one
// trigger, even when it is a tuple like the built-in ones.
py::tuple custom_trigger_tuple(py::object custom_triggers) {
    if (vkit::optional_attr(custom_triggers, "triggered"_id))
        return py::make_tuple(custom_triggers);
    return module_attr("cast_tuple")(custom_triggers);
}

// --- publishing and receiving ----------------------------------------------------

// A priority that a double holds exactly, or nothing.
std::optional<double> plain_priority(py::handle priority) {
    if (py::isinstance<py::float_>(priority)) {
        double value = priority.cast<double>();
        return value == value ? std::optional<double>(value) : std::nullopt;
    }
    std::optional<long long> value = small_integer(priority);
    if (!value || *value > (1LL << 53) || *value < -(1LL << 53))
        return std::nullopt;
    return static_cast<double>(*value);
}

// Subscribers by priority, highest first (or lowest first), ties in
// subscription order.  Plain numbers are ranked here; any other kind of
// priority goes through the host's own stable sort.
py::list by_priority(py::handle publisher, bool decreasing) {
    py::list subscribers(members(publisher.attr("subscribers"_id)));
    std::vector<std::pair<double, py::handle>> ranked;
    ranked.reserve(subscribers.size());
    for (py::handle sub : subscribers) {
        std::optional<double> priority = plain_priority(sub.attr("priority"_id));
        if (!priority)
            return py::module_::import("builtins")
                .attr("sorted"_id)(subscribers, py::arg("key") = py::module_::import("operator").attr("attrgetter"_id)("priority"),
                                py::arg("reverse") = decreasing);
        ranked.emplace_back(*priority, sub);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [decreasing](const auto& a, const auto& b) {
        return decreasing ? a.first > b.first : a.first < b.first;
    });
    py::list ordered(ranked.size());
    for (size_t i = 0; i < ranked.size(); ++i)
        ordered[i] = ranked[i].second;
    return ordered;
}

void receive_event(py::handle self, const EventView& event);

#include "grundel/delivery.hpp"

void serve(py::handle sub, py::handle message, const std::optional<EventView>& event) {
    // An event subscriber's own `receive` runs in place: its trigger test is
    // cheap here.
    if (event && vkit::own_method(sub, "receive"_id, originals().event_receive))
        receive_event(sub, *event);
    else
        vkit::call_method(sub, "receive"_id, message);
}

// How many subscribers `self` has: the length of the ordered set's item list
// (its `__len__` is a Python frame), or of any other container.
size_t subscriber_count(py::handle self) {
    py::object set = self.attr("subscribers"_id);
    if (std::optional<py::list> items = item_list(set))
        return items->size();
    return py::len(set);
}

void publish(py::handle self, py::handle message) {
    if (truthy(self.attr("muted"_id)))
        return;
    const Originals& o = originals();
    std::optional<EventView> event;
    if (py::isinstance(message, o.event_cls))
        event = view_of(message);
    // The order is fixed before the first delivery: subscriptions changed by a
    // handler apply to later publications.
    bool own_order = vkit::own_method(self, "subscribers_by_priority"_id, o.by_priority);
    std::optional<std::vector<py::object>> planned;
    if (own_order && event)
        planned = planned_order(self, *event);
    if (planned) {
        for (const py::object& sub : *planned)
            serve(sub, message, event);
    } else {
        py::object order = own_order ? by_priority(self, true) : self.attr("subscribers_by_priority"_id)();
        for (py::handle sub : order)
            serve(sub, message, event);
    }
    py::object behavior = self.attr("publish_behavior"_id);
    bool write = same_text(behavior, "both_state_sub"_id) ||
                 (same_text(behavior, "if_no_sub"_id) && subscriber_count(self) == 0);
    if (write)
        self.attr("state_update"_id)(message.attr("key"_id), message.attr("value"_id), message.attr("destination"_id));
}

void receive(py::handle self, py::handle message) {
    if (truthy(self.attr("muted"_id)))
        return;
    py::object keys = self.attr("keys"_id);
    if (py::len(keys) > 0 && !contains(keys, message.attr("key"_id)))
        return;
    vkit::call_method(self, "message_do"_id, message);
}

void receive_event(py::handle self, const EventView& event) {
    if (truthy(self.attr("muted"_id)))
        return;
    for (py::handle trigger : members(self.attr("triggers"_id))) {
        if (fires(trigger, event)) {
            vkit::call_method(self, "event_do"_id, event.event);
            return;
        }
    }
}

void publish_state_message(py::handle self, py::handle key, py::handle value, py::handle destination) {
    py::object level = py::reinterpret_borrow<py::object>(destination);
    if (py::isinstance<py::str>(level) && same_text(level, "training"_id))
        level = py::reinterpret_borrow<py::object>("global"_id);
    const Originals& o = originals();
    py::object message_cls = module_attr("StateMessage");
    // The record class's own constructor, without its Python frame, unless
    // the module's class has been replaced.
    py::object message = message_cls.is(o.message_cls) ? o.tuple_new(message_cls, py::make_tuple(key, value, level))
                                                       : message_cls(key, value, level);
    vkit::call_method(self, "publish"_id, message);
}

void publish_event(py::handle self, py::handle name, py::handle event_publisher_cls) {
    const auto [when, what] = event_words(name);
    py::object n = py::none();
    if (same_text(what, "epoch"_id))
        n = self.attr("current_epoch_nb"_id);
    else if (same_text(what, "iteration"_id))
        n = self.attr("current_iteration_nb"_id);
    // What the event class's own constructor does, without its Python frame.
    const Originals& o = originals();
    py::object event = o.tuple_new(o.event_cls, py::make_tuple(when, what, n));
    // The loop's own publisher, of this very class, with the base's `publish`
    // in place: that `publish` runs directly, without a `super()` object.
    if (py::type::handle_of(self).is(o.event_publisher_cls) &&
        py::object(o.publisher_cls.attr("publish"_id)).is(o.publish_method))
        publish(self, event);
    else
        vkit::super(event_publisher_cls, self).attr("publish"_id)(event);
}

// --- class construction -----------------------------------------------------------

// A method on the per-event path, its body taking the instance and one argument
// as handles: a toolkit fast method, which saves some 40 % of the loop
// machinery's cost over a bound method of the usual kind
// (benchmarks/loop_overhead.py).
template <typename Body>
py::object hot_method(const char* name, const char* arg, Body body) {
    return vkit::fast_method(name, {"self", arg}, {}, [body](const py::handle* a) { return body(a[0], a[1]); });
}

py::object make_event_records(py::module_& m) {
    py::object event_tuple = vkit::make_namedtuple(m, "TrainingLoopEventTuple", {"when", "what", "n"});
    event_tuple.attr("__qualname__"_id) = "_TrainingLoopEventTuple";
    m.attr("_TrainingLoopEventTuple"_id) = event_tuple;

    vkit::ClassBuilder(m, "TrainingLoopEvent", py::make_tuple(event_tuple))
        .doc("One loop event (when, what, n): for instance after + epoch + epoch number 3. "
             "Compares equal to its event name ('after_epoch') whatever its number.")
        .attr("__slots__", py::tuple())
        .def("__eq__", &event_eq, py::arg("other"))
        .def("__ne__", &event_ne, py::arg("other"))
        .attr("__hash__", py::module_::import("builtins").attr("tuple"_id).attr("__hash__"_id))
        .finish();
    return event_tuple;
}

void make_triggers(py::module_& m, py::handle event_tuple) {
    py::object trigger_cls =
        vkit::ClassBuilder(m, "Trigger", py::make_tuple(event_tuple))
            .doc("A condition on loop events: fires when the event's `when` and `what` match.")
            .attr("__slots__", py::tuple())
            .def_static("__new__", &trigger_new, py::arg("cls"), py::arg("when"), py::arg("what"), py::arg("n"))
            .attr("triggered", hot_method("triggered", "event",
                                       [](py::handle self, py::handle event) {
                                           return py::bool_(same_when_and_what(self, view_of(event, false)));
                                       }))
            .def_classmethod("factory", &trigger_factory, py::arg("when"), py::arg("what"), py::arg("n") = py::none())
            .def_classmethod("factory_from_keyword", &trigger_from_keyword, py::arg("key"),
                             py::arg("value") = py::none())
            .finish();

    vkit::ClassBuilder(m, "ModuloTrigger", py::make_tuple(trigger_cls))
        .doc("Fires on matching events whose number is a multiple of `n`.")
        .attr("__slots__", py::tuple())
        .attr("triggered", hot_method("triggered", "event",
                                   [](py::handle self, py::handle event) {
                                       return py::bool_(modulo_fires(self, view_of(event)));
                                   }))
        .finish();

    vkit::ClassBuilder(m, "ContainsTrigger", py::make_tuple(trigger_cls))
        .doc("Fires on matching events whose number is one of the values in `n`.")
        .attr("__slots__", py::tuple())
        .attr("triggered", hot_method("triggered", "event",
                                   [](py::handle self, py::handle event) {
                                       return py::bool_(contains_fires(self, view_of(event)));
                                   }))
        .finish();

    py::list possible;
    for (const char* k : {"before_training", "before_epoch", "after_epoch", "after_training", "before_n_epoch",
                          "after_n_epoch", "before_n_iteration", "after_n_iteration", "epochs", "iterations",
                          "after_iteration", "before_iteration", "at_reloading"})
        possible.append(k);
    m.attr("POSSIBLE_TRIGGERS"_id) = possible;
}

void make_messages(py::module_& m) {
    py::object message_tuple = vkit::make_namedtuple(m, "StateMessageTuple", {"key", "value", "destination"});
    message_tuple.attr("__qualname__"_id) = "_StateMessageTuple";
    m.attr("_StateMessageTuple"_id) = message_tuple;
    vkit::ClassBuilder(m, "StateMessage", py::make_tuple(message_tuple))
        .doc("One named value sent by a publisher: key, value and the state level it belongs to "
             "('global', 'epoch' or 'iteration').")
        .attr("__slots__", py::tuple())
        .finish();

    vkit::ClassBuilder(m, "TrainingLoopReturnValue")
        .doc("Carrier of a run's return value; `stack` keeps every (publisher, value) update, oldest first.")
        .def_init([](py::object self) {
            self.attr("rval"_id) = py::none();
            self.attr("stack"_id) = py::list();
        })
        .def(
            "update",
            [](py::object self, py::object publisher, py::object val, py::object make_as_rval) {
                self.attr("stack"_id).attr("append"_id)(py::make_tuple(publisher, val));
                if (truthy(make_as_rval))
                    self.attr("rval"_id) = val;
                return self;
            },
            py::arg("publisher"), py::arg("val"), py::arg("make_as_rval") = true)
        .finish();
}

// A read-only view of the loop's attribute `name`.
py::object loop_view(const char* name) {
    py::object attribute = vkit::interned(name);
    return vkit::fast_property(name, [attribute](py::handle self) {
        return self.attr("main_loop"_id).attr(attribute);
    });
}

py::object make_extension(py::module_& m) {
    return vkit::ClassBuilder(m, "TrainingLoopExtension")
        .doc("Base of every training-loop extension: the link to its loop, its name, the set-up hook "
             "and read-only views of the loop's progress.")
        .def_init(
            [](py::object self, py::object name, py::kwargs kwargs) {
                if (kwargs.size() > 0)
                    vkit::raise_type_error("TrainingLoopExtension.__init__() got an unexpected keyword argument '" +
                                           vkit::str(kwargs.begin()->first) + "'");
                self.attr("main_loop"_id) = py::none();
                self.attr("_name"_id) = name;
            },
            py::arg("name") = py::none())
        .def("__getstate__",
             [](py::object self) {
                 py::dict state = self.attr("__dict__"_id).attr("copy"_id)();
                 state.attr("pop"_id)("main_loop", py::none());
                 return state;
             })
        .def("setup", [](py::object) {})
        .def_property_readonly("name",
                               [](py::object self) -> py::object {
                                   py::object name = self.attr("_name"_id);
                                   if (truthy(name))
                                       return name;
                                   return py::type::handle_of(self).attr("__name__"_id);
                               })
        .attr("epochs", loop_view("epochs"))
        .attr("iterations", loop_view("iterations"))
        .attr("current_epoch_nb", loop_view("current_epoch_nb"))
        .attr("current_iteration_nb", loop_view("current_iteration_nb"))
        .def("get_timestamp", [](py::object self) { return self.attr("main_loop"_id).attr("get_timestamp"_id)(); })
        .attr("data_splits", loop_view("data_splits"))
        .attr("ml_state", loop_view("state"))
        .def("to_log", [](py::object) { return py::none(); })
        .attr("main_loop", main_loop_property())
        .finish();
}

py::object make_publisher(py::module_& m, py::handle extension_cls) {
    vkit::ClassBuilder pub(m, "PublisherExtension", py::make_tuple(extension_cls));
    vkit::ClassRef cls = pub.ref();
    return pub
        .doc("An extension that sends messages to its subscribers, highest priority first, and, by its "
             "publish behaviour, also writes them into the loop state.")
        .def_init(
            [cls](py::object self, py::object publish_behavior, py::kwargs kwargs) {
                vkit::super(*cls, self).attr("__init__"_id)(**kwargs);
                bool known = false;
                for (const char* behavior : {"both_state_sub", "if_no_sub", "only_sub"})
                    known = known || publish_behavior.equal(py::str(behavior));
                if (!known)
                    vkit::raise_with(PyExc_AssertionError, py::none());
                self.attr("publish_behavior"_id) = publish_behavior;
                self.attr("subscribers"_id) = module_attr("OrderedSet")();
                self.attr("muted"_id) = false;
            },
            py::arg("publish_behavior") = "both_state_sub")
        .attr("subscribers_by_priority",
              vkit::fast_method("subscribers_by_priority", {"self", "decreasing"}, {py::bool_(true)},
                                [](const py::handle* a) -> py::object {
                                    return py::iter(by_priority(a[0], truthy(a[1])));
                                }))
        .attr("publish", hot_method("publish", "message",
                                 [](py::handle self, py::handle message) {
                                     publish(self, message);
                                     return py::none();
                                 }))
        // Trackers and monitors send through this at every iteration.
        .attr("publish_state_message",
              vkit::fast_method("publish_state_message", {"self", "key", "value", "destination"}, {},
                                [](const py::handle* a) {
                                    publish_state_message(a[0], a[1], a[2], a[3]);
                                    return py::none();
                                }))
        .def(
            "state_update",
            [](py::object self, py::object key, py::object value, py::object destination) {
                self.attr("ml_state"_id).attr("nested_update"_id)(destination, key, value);
            },
            py::arg("key"), py::arg("value"), py::arg("destination"))
        .finish();
}

py::object make_subscriber(py::module_& m, py::handle extension_cls) {
    vkit::ClassBuilder sub(m, "SubscriberExtension", py::make_tuple(extension_cls));
    vkit::ClassRef cls = sub.ref();
    return sub
        .doc("An extension that receives messages, keeps those whose key it asked for (all of them when "
             "`keys` is empty) and hands them to `message_do`.")
        .def_init(
            [cls](py::object self, py::object keys, py::object priority, py::kwargs kwargs) {
                vkit::super(*cls, self).attr("__init__"_id)(**kwargs);
                self.attr("keys"_id) = module_attr("cast_tuple")(keys);
                self.attr("priority"_id) = priority;
                self.attr("muted"_id) = false;
            },
            py::arg("keys") = py::none(), py::arg("priority") = 10)
        .attr("receive", hot_method("receive", "message",
                                 [](py::handle self, py::handle message) {
                                     receive(self, message);
                                     return py::none();
                                 }))
        .def(
            "subscribe", [](py::object self, py::object publisher) { publisher.attr("subscribers"_id).attr("add"_id)(self); },
            py::arg("publisher"))
        .def(
            "unsubscribe",
            [](py::object self, py::object publisher) { publisher.attr("subscribers"_id).attr("remove"_id)(self); },
            py::arg("publisher"))
        .def(
            "message_do",
            [](py::object, py::object message) { vkit::raise_runtime_error("Lost message " + vkit::repr(message)); },
            py::arg("message"))
        .finish();
}

void make_event_publisher(py::module_& m, py::handle publisher_cls) {
    py::object event_cls = m.attr("TrainingLoopEvent"_id);
    vkit::ClassBuilder evp(m, "EventPublisher", py::make_tuple(publisher_cls));
    vkit::ClassRef cls = evp.ref();
    evp.doc("The loop's event publisher: turns an event name into a `TrainingLoopEvent` stamped with the "
            "current epoch or iteration number and delivers it; never writes into the state.")
        .def_init([cls](py::object self) {
            vkit::super(*cls, self).attr("__init__"_id)(py::arg("publish_behavior") = "only_sub");
        })
        .attr("publish", hot_method("publish", "message",
                                 [cls](py::handle self, py::handle name) {
                                     publish_event(self, name, *cls);
                                     return py::none();
                                 }))
        .finish();
}

void make_event_subscriber(py::module_& m, py::handle subscriber_cls) {
    py::object event_cls = m.attr("TrainingLoopEvent"_id);
    py::object plain_subscriber = py::reinterpret_borrow<py::object>(subscriber_cls);
    vkit::ClassBuilder evs(m, "EventSubscriber", py::make_tuple(subscriber_cls));
    vkit::ClassRef cls = evs.ref();
    evs.doc("Base of the extensions that react to loop events: `event_do` runs for an event when one of the "
            "triggers fires; other messages go through the key filter to `message_do`.")
        .def_init(
            [cls](py::object self, py::object before_iteration, py::object after_iteration,
                  py::object before_n_iteration, py::object after_n_iteration, py::object iterations,
                  py::object before_epoch, py::object after_epoch, py::object before_n_epoch, py::object after_n_epoch,
                  py::object epochs, py::object before_training, py::object after_training, py::object at_reloading,
                  py::object custom_triggers, py::kwargs kwargs) {
                // In the order of POSSIBLE_TRIGGERS, which is the order the triggers are added in.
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
                vkit::super(*cls, self).attr("__init__"_id)(**kwargs);
                self.attr("triggers"_id) = module_attr("OrderedSet")();
                self.attr("add_triggers_from_keywords"_id)(**keywords);
                py::object triggers = self.attr("triggers"_id);
                for (py::handle trigger : custom_trigger_tuple(custom_triggers))
                    triggers.attr("add"_id)(trigger);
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
                 // Every keyword is checked before the first trigger is added.
                 for (auto item : triggers)
                     check_trigger_keyword(item.first);
                 py::object held = self.attr("triggers"_id);
                 py::object trigger_cls = module_attr("Trigger");
                 for (auto item : triggers) {
                     if (item.second.is_none() || item.second.is(py::bool_(false)))
                         continue;
                     held.attr("add"_id)(trigger_cls.attr("factory_from_keyword"_id)(item.first, item.second));
                 }
             })
        .def("setup", [](py::object self) { self.attr("subscribe"_id)(self.attr("main_loop"_id).attr("event_publisher"_id)); })
        .attr("receive", hot_method("receive", "message",
                                 [event_cls, plain_subscriber](py::handle self, py::handle message) {
                                     if (py::isinstance(message, event_cls))
                                         receive_event(self, view_of(message));
                                     else if (py::object(plain_subscriber.attr("receive"_id)).is(originals().receive))
                                         receive(self, message);
                                     else
                                         plain_subscriber.attr("receive"_id)(self, message);
                                     return py::none();
                                 }))
        .def(
            "event_do", [](py::object, py::object event) { vkit::raise_runtime_error("Lost event " + vkit::repr(event)); },
            py::arg("event"))
        .finish();
}

// What the per-event path recognises, read from the finished classes (a
// method read on its class is the method itself).
void record_originals(py::module_& m) {
    Originals& o = originals();
    o.ordered_set = py::module_::import("ordered_set").attr("OrderedSet"_id);
    o.tuple_new = py::module_::import("builtins").attr("tuple"_id).attr("__new__"_id);
    o.event_cls = m.attr("TrainingLoopEvent"_id);
    o.message_cls = m.attr("StateMessage"_id);
    o.event_receive = m.attr("EventSubscriber"_id).attr("receive"_id);
    o.receive = m.attr("SubscriberExtension"_id).attr("receive"_id);
    o.by_priority = m.attr("PublisherExtension"_id).attr("subscribers_by_priority"_id);
    o.publisher_cls = m.attr("PublisherExtension"_id);
    o.publish_method = o.publisher_cls.attr("publish"_id);
    o.event_publisher_cls = m.attr("EventPublisher"_id);
    o.trigger_cls = m.attr("Trigger"_id);
    o.modulo_cls = m.attr("ModuloTrigger"_id);
    o.contains_cls = m.attr("ContainsTrigger"_id);
    o.trigger_method = o.trigger_cls.attr("triggered"_id);
    o.modulo_method = o.modulo_cls.attr("triggered"_id);
    o.contains_method = o.contains_cls.attr("triggered"_id);
}

}  // namespace

PYBIND11_MODULE(grundel, m) {
    this_module = m.inc_ref();
    m.doc() = "Loop events, triggers and state messages, and the bases of training-loop extensions.";
    m.attr("OrderedSet"_id) = py::module_::import("ordered_set").attr("OrderedSet"_id);
    m.attr("cast_tuple"_id) = py::module_::import("vantrel.core.tools").attr("cast_tuple"_id);

    py::object event_tuple = make_event_records(m);
    make_triggers(m, event_tuple);
    make_messages(m);
    py::object extension_cls = make_extension(m);
    py::object publisher_cls = make_publisher(m, extension_cls);
    py::object subscriber_cls = make_subscriber(m, extension_cls);
    make_event_publisher(m, publisher_cls);
    make_event_subscriber(m, subscriber_cls);
    record_originals(m);
}
