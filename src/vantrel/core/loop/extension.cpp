// The ready-made training-loop extensions: evaluation and tracking, flags and
// stopping criteria, best-model selection, checkpoints and reload callbacks,
// the learning-rate scheduler base, progress logging and timing.
//
// Every class here is an ordinary Python class built on the bases of
// `vantrel.core.loop.grundel`; constructors hand their remaining keywords along
// the MRO, so a setting that no class on the chain takes is refused by
// `TrainingLoopExtension`.  Handlers that run at every iteration (monitoring,
// tracking, the timers) are bound with `vkit::fast_method`; the rest with
// `ClassBuilder::def`.  Classes and helpers that a caller may replace (the
// aggregator class, the clock, NumPy, the logger) are read from this module at
// call time.
//
// Aggregation window: a tracker publishes, for each key, the aggregate of the
// values it received since its previous publication, and the loop timer reports
// the iteration times of the epoch that just ended.  Both start a new aggregator
// once they have read one, so neither ever reports values that an earlier
// publication already covered.
#include <vkit/fast.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// --- names and module access --------------------------------------------------------

struct Names {
    PyObject* key;
    PyObject* value;
    PyObject* destination;
    PyObject* when;
    PyObject* what;
    PyObject* n;
    PyObject* publish_state_message;
    PyObject* state_update;
    PyObject* tracked_variables;
    PyObject* aggregator_cls;
    PyObject* update;
    PyObject* get;
    PyObject* get_sum;
    PyObject* split;
    PyObject* get_variables;
    PyObject* ml_state;
    PyObject* loss_dict;
    PyObject* items;
    PyObject* item;
    PyObject* priority;
    PyObject* iteration_aggregator;
    PyObject* i_start;
    PyObject* e_start;
    PyObject* timing_on;
    PyObject* finished;
    PyObject* max_value_;
    PyObject* is_epoch_based;
    PyObject* iterations;
    PyObject* nb_iterations;
    PyObject* nb_batch;
    PyObject* i_count;
    PyObject* iterate_and_break_present;
    // texts compared with event fields and levels
    PyObject* before;
    PyObject* after;
    PyObject* iteration;
    PyObject* epoch;
    PyObject* training;
    PyObject* reloading;
    PyObject* global;
    PyObject* loss_total;
    PyObject* loss_is_nan;
};
Names N;

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o)
        throw py::error_already_set();
    return o;
}

// The module itself, kept for the life of the process.  Module-level names are
// read through it at call time so that a replaced one takes effect.
py::module_* THIS = nullptr;

// Callers pass literals only (see vkit::static_name).
py::object module_attr(const char* name) { return THIS->attr(vkit::static_name(name)); }

#define EXT_LOGGER (module_attr("logger"))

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

// Whether `obj` is a text equal to the interned `text`.
inline bool is_text(PyObject* obj, PyObject* text) {
    if (obj == text)
        return true;
    if (!PyUnicode_Check(obj))
        return false;
    int r = PyUnicode_Compare(obj, text);
    if (r == -1 && PyErr_Occurred())
        throw py::error_already_set();
    return r == 0;
}

inline bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

inline bool py_compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

// `a + b` as the host computes it (text concatenation, with its type error).
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

inline py::object publish_state(py::handle ext, py::handle key, py::handle value, py::handle destination) {
    return vkit::call_method(ext, N.publish_state_message, key, value, destination);
}

// The state level that an extension triggered by `event` publishes to: the
// event's `what`.  The reloading event has no record of its own, so what is
// published then goes to the global record ("training" becomes "global" in
// `publish_state_message`).
py::object level_of(py::handle event) {
    py::object what = getattr(event, N.what);
    if (is_text(what.ptr(), N.reloading))
        return py::reinterpret_borrow<py::object>(N.global);
    return what;
}

// Whether `event` is the loop event `when`_`what`.  Loop events are records
// with `when` and `what`; anything else is compared with the event's name.
bool event_is(py::handle event, PyObject* when, PyObject* what, const char* name) {
    PyObject* w = PyObject_GetAttr(event.ptr(), N.when);
    if (!w) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear();
        return py_equal(event, py::str(name));
    }
    py::object when_obj = steal(w);
    if (!is_text(when_obj.ptr(), when))
        return false;
    return is_text(getattr(event, N.what).ptr(), what);
}

// The class `cls` of this module, for `super()` calls made from its methods.
inline py::object super_of(const vkit::ClassRef& cls, py::handle self) { return vkit::super(*cls, self); }

// Refuses a keyword that a constructor sets itself, as a host call
// `f(name=..., **kwargs)` would.
void refuse_duplicate(const py::dict& kwargs, const char* name) {
    if (kwargs.contains(name))
        vkit::raise_type_error(std::string("__init__() got multiple values for keyword argument '") + name + "'");
}

py::dict kw_copy(const py::kwargs& kwargs) { return steal(PyDict_Copy(kwargs.ptr())); }

// --- numbers -----------------------------------------------------------------------

// NumPy's finiteness tests, with the common case of a host float answered here.
enum class FloatTest { Finite, NaN, Inf };

bool np_test(FloatTest test, py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        switch (test) {
            case FloatTest::Finite: return std::isfinite(d);
            case FloatTest::NaN: return std::isnan(d);
            case FloatTest::Inf: return std::isinf(d);
        }
    }
    const char* name = test == FloatTest::Finite ? "isfinite" : test == FloatTest::NaN ? "isnan" : "isinf";
    return truthy(module_attr("np").attr(name)(value));
}

// A loss value as a plain number: host numbers stay as they are, values that
// offer `item()` (scalars of array and tensor libraries) are read through it,
// anything else is kept.  Tracking plain numbers keeps the aggregates free of
// the library's objects (and of the computation history they may carry).
py::object plain_number(py::handle value) {
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    PyObject* item = PyObject_GetAttr(value.ptr(), N.item);
    if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object method = steal(item);
    if (!PyCallable_Check(method.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    return method();
}

// Progress-line text of a number: "%.4g" below 1 in magnitude, "%.2f" from 1 on.
std::string format_float_text(double f) {
    if (std::isnan(f))
        return "nan";  // the host never prints a sign on NaN
    const char* fmt = std::fabs(f) < 1.0 ? "%.4g" : "%.2f";
    int size = std::snprintf(nullptr, 0, fmt, f);
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::snprintf(buffer.data(), buffer.size(), fmt, f);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

// The progress message of step `n` (counted from 1) out of `maximum`: "25",
// "50" or "75" at the quarters, empty elsewhere and for budgets of 5 or less.
std::string progress_text(long long n, double maximum) {
    if (!(maximum > 5) || !(maximum < 1e18))
        return "";
    long long q = static_cast<long long>(maximum / 4);
    if (q < 1 || n % q != 0)
        return "";
    switch (n / q) {
        case 1: return "25";
        case 2: return "50";
        case 3: return "75";
        default: return "";
    }
}

// --- str_to_operator ---------------------------------------------------------------

py::object str_to_operator(py::object s) {
    if (PyUnicode_Check(s.ptr())) {
        std::string text = s.cast<std::string>();
        if (text == "greater")
            return module_attr("op").attr("gt");
        if (text == "lower")
            return module_attr("op").attr("lt");
    } else if (PyCallable_Check(s.ptr())) {
        return s;  // a caller's own comparison of two values
    }
    vkit::raise_type_error(vkit::percent("Unknown operator as string '%s'", py::make_tuple(s)));
}

// --- bases of this module ----------------------------------------------------------

struct Bases {
    py::object subscriber, publisher, event_subscriber;
    py::object pubsub, event_pubsub;
};

void make_mixins(py::module_& m, Bases& b) {
    b.pubsub = vkit::ClassBuilder(m, "PubSub", py::make_tuple(b.subscriber, b.publisher)).finish();
    b.event_pubsub = vkit::ClassBuilder(m, "EventPubSub", py::make_tuple(b.event_subscriber, b.publisher)).finish();
}

// --- evaluation and tracking ---------------------------------------------------------

void tracking_message_do(py::handle self, py::handle message) {
    py::object tracked = getattr(self, N.tracked_variables);
    py::object key = getattr(message, N.key);
    py::object aggregator;
    if (PyDict_Check(tracked.ptr())) {
        PyObject* found = PyDict_GetItemWithError(tracked.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            throw py::error_already_set();
        if (found)
            aggregator = py::reinterpret_borrow<py::object>(found);
    } else {
        int has = PySequence_Contains(tracked.ptr(), key.ptr());
        if (has < 0)
            throw py::error_already_set();
        if (has)
            aggregator = steal(PyObject_GetItem(tracked.ptr(), key.ptr()));
    }
    if (!aggregator) {
        aggregator = getattr(self, N.aggregator_cls)();
        if (PyObject_SetItem(tracked.ptr(), key.ptr(), aggregator.ptr()) < 0)
            throw py::error_already_set();
    }
    vkit::call_method(aggregator, N.update, getattr(message, N.value));
}

// Publishes the aggregate of every key received since the previous firing.  The
// open window is taken out first: values that reach the tracker while it
// publishes (from one of its own subscribers) open the next window instead of
// changing the mapping being walked.
void tracking_event_do(py::handle self, py::handle event) {
    py::object window = getattr(self, N.tracked_variables);
    setattr(self, N.tracked_variables, py::dict());
    py::list entries = steal(PySequence_List(window.attr("items")().ptr()));
    if (entries.empty())
        return;
    py::object destination = level_of(event);
    py::object split = getattr(self, N.split);
    bool prefixed = truthy(split);
    py::object prefix = prefixed ? add(py::str(split), py::str("_")) : py::object(py::str(""));
    for (py::handle entry : entries) {
        py::object key = entry[py::int_(0)];
        py::object aggregator = entry[py::int_(1)];
        py::object published = prefixed ? add(prefix, py::str(key)) : key;
        py::object aggregate = vkit::call_method(aggregator, N.get);
        publish_state(self, published, aggregate, destination);
    }
}

void make_tracking(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "Tracking", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object split, py::object aggregator_cls, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kw_copy(kwargs));
             setattr(self, N.aggregator_cls, aggregator_cls);
             setattr(self, N.tracked_variables, py::dict());
             setattr(self, N.split, split);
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

void monitoring_event_do(py::handle self, py::handle event) {
    py::object variables = vkit::call_method(self, N.get_variables);
    py::list entries = steal(PySequence_List(getattr(variables, N.items)().ptr()));
    if (entries.empty())
        return;
    py::object destination = level_of(event);
    for (py::handle entry : entries)
        publish_state(self, entry[py::int_(0)], entry[py::int_(1)], destination);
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
             if (PyUnicode_Check(tracker.ptr()) && tracker.cast<std::string>() == "tied") {
                 tracker = module_attr("Tracking")(py::arg("keys") = tracker_keys);
                 // The very same set: triggers added to either apply to both.
                 tracker.attr("triggers") = self.attr("triggers");
             } else if (truthy(tracker)) {
                 if (!py::isinstance(tracker, module_attr("EventPubSub")))
                     vkit::raise_with(PyExc_AssertionError, py::none());
             } else {
                 tracker = py::none();
             }
             if (!tracker.is_none()) {
                 tracker.attr("priority") = steal(PyNumber_Subtract(self.attr("priority").ptr(), py::int_(1).ptr()));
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
            if (py_equal(ext.attr(attr), wanted))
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
    py::object loader = steal(PyObject_GetItem(loop.attr("data_splits").ptr(), split.ptr()));
    py::object native = loop.attr("model").attr("native_model");
    py::object result = self.attr("eval_func")(native, loader, py::arg("device") = loop.attr("device"));
    py::dict out;
    py::object prefix = add(split, py::str("_"));
    if (PyDict_Check(result.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(result))
            out[add(prefix, item.first)] = item.second;
        return out;
    }
    py::object eval_key = self.attr("eval_key");
    if (PyUnicode_Check(eval_key.ptr()) && PyUnicode_GetLength(eval_key.ptr()) > 0)
        out[add(prefix, eval_key)] = result;
    else
        out[py::str("eval")] = result;
    return out;
}

void make_split_eval(py::module_& m) {
    py::object monitoring = m.attr("Monitoring");
    vkit::ClassBuilder c(m, "SplitEval", py::make_tuple(monitoring));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object eval_func, py::object split, py::object skip_count, py::object eval_key,
               py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kw_copy(kwargs));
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
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                self.attr("eval_func") = split_eval_counterpart(self, fresh_loop).attr("eval_func");
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def("setup",
             [ref](py::object self) {
                 super_of(ref, self).attr("setup")();
                 py::object skip_count = self.attr("skip_count");
                 if (py_compare(skip_count, py::int_(0), Py_GT))
                     VKIT_DEBUG(EXT_LOGGER, "Evaluation will be skipped for %d epochs (w.r.t. a freq=1)", skip_count);
             })
        .def(
            "event_do",
            [ref](py::object self, py::object event) -> py::object {
                py::object skipped = self.attr(SKIP_I);
                if (py_compare(skipped, self.attr("skip_count"), Py_GE))
                    return super_of(ref, self).attr("event_do")(event);
                self.attr(SKIP_I) = add(skipped, py::int_(1));
                return py::none();
            },
            py::arg("event"))
        .def("_get_variables", [](py::object self) { return split_eval_get_variables(self); });
    c.finish();
}

void make_training_loss_monitoring(py::module_& m) {
    py::object monitoring = m.attr("Monitoring");
    vkit::ClassBuilder c(m, "TrainingLossMonitoring", py::make_tuple(monitoring));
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
                  py::object losses = getattr(getattr(a[0], N.ml_state), N.loss_dict);
                  py::dict out;
                  for (py::handle entry : steal(PySequence_List(getattr(losses, N.items)().ptr())))
                      out[entry[py::int_(0)]] = plain_number(entry[py::int_(1)]);
                  return py::object(out);
              }));
    c.finish();
}

// --- flags and stopping criteria -------------------------------------------------------

void make_flag_pubsub(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "FlagPubSub", py::make_tuple(b.pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init([ref](py::object self, py::kwargs kwargs) {
         py::dict kw = kw_copy(kwargs);
         refuse_duplicate(kw, "publish_behavior");
         kw["publish_behavior"] = "only_sub";
         super_of(ref, self).attr("__init__")(**kw);
     }).def(
        "publish",
        [ref](py::object self, py::object message) {
            super_of(ref, self).attr("publish")(message);
            py::object value = getattr(message, N.value);
            if (!truthy(value))
                return;
            py::object key = getattr(message, N.key);
            vkit::call_method(self, N.state_update, add(py::str("latest_"), key), self.attr("get_timestamp")(),
                              py::handle(N.global));
            py::object destination = getattr(message, N.destination);
            if (!is_text(destination.ptr(), N.global))
                vkit::call_method(self, N.state_update, key, value, destination);
        },
        py::arg("message"));
    c.finish();
}

void make_best_value(py::module_& m) {
    vkit::ClassBuilder c(m, "BestValue", py::make_tuple(m.attr("FlagPubSub")));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object op, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kw_copy(kwargs));
             self.attr("best_value") = py::none();
             self.attr("_operator") = module_attr("str_to_operator")(op);
         },
         py::arg("operator"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                py::object value = getattr(message, N.value);
                bool flag = false;
                if (np_test(FloatTest::Finite, value)) {
                    py::object best = self.attr("best_value");
                    if (best.is_none() || truthy(self.attr("_operator")(value, best))) {
                        self.attr("best_value") = value;
                        flag = true;
                    }
                }
                publish_state(self, add(py::str("best_"), getattr(message, N.key)), py::bool_(flag),
                              getattr(message, N.destination));
            },
            py::arg("message"));
    c.finish();
}

void make_patience_counter(py::module_& m) {
    vkit::ClassBuilder c(m, "PatienceCounter", py::make_tuple(m.attr("FlagPubSub")));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object patience, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kw_copy(kwargs));
             self.attr("patience") = patience;
             self.attr("_count") = py::int_(0);
         },
         py::arg("patience"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                if (truthy(getattr(message, N.value)))
                    self.attr("_count") = py::int_(0);
                else
                    self.attr("_count") = add(self.attr("_count"), py::int_(1));
                bool exhausted = py_compare(self.attr("_count"), self.attr("patience"), Py_GE);
                publish_state(self, add(py::str("patience_"), getattr(message, N.key)), py::bool_(exhausted),
                              getattr(message, N.destination));
            },
            py::arg("message"))
        .def("to_log", [](py::object self) {
            py::object line = py::str("{} [patience={}/{}]")
                                  .attr("format")(self.attr("name"), self.attr("_count"), self.attr("patience"));
            VKIT_DEBUG(EXT_LOGGER, "%s", line);
        });
    c.finish();
}

void make_max_steps(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "MaxSteps", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "max_value", "epoch_based"}, {py::bool_(true)},
                                         [ref](const py::handle* a) {
                                             py::dict kw;
                                             kw["publish_behavior"] = "only_sub";
                                             kw[truthy(a[2]) ? "after_epoch" : "after_iteration"] = true;
                                             super_of(ref, a[0]).attr("__init__")(**kw);
                                             setattr(a[0], N.max_value_,
                                                     steal(PyNumber_Subtract(a[1].ptr(), py::int_(1).ptr())));
                                             setattr(a[0], N.is_epoch_based, a[2]);
                                             return py::none();
                                         }))
        .attr("max_value", vkit::fast_property("max_value", [](py::handle self) {
                  return steal(PyNumber_Add(getattr(self, N.max_value_).ptr(), py::int_(1).ptr()));
              }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  py::str key(truthy(getattr(a[0], N.is_epoch_based)) ? "max_epochs" : "max_iterations");
                  py::object used_up =
                      steal(PyObject_RichCompare(getattr(a[1], N.n).ptr(), getattr(a[0], N.max_value_).ptr(), Py_GE));
                  publish_state(a[0], key, used_up, py::handle(N.global));
                  return py::none();
              }));
    c.finish();
}

void make_comparing_value(py::module_& m, const Bases& b) {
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
                py::object suffix = py::str("_%s").attr("__mod__")(py::make_tuple(self.attr("event_key")));
                py::object key = add(getattr(message, N.key), suffix);
                py::object result = self.attr("_operator")(getattr(message, N.value), self.attr("value"));
                publish_state(self, key, result, py::handle(N.global));
            },
            py::arg("message"));
    c.finish();

    vkit::ClassBuilder v(m, "VanishingValue", py::make_tuple(m.attr("ComparingValue")));
    vkit::ClassRef vref = v.ref();
    v.attr("__init__", vkit::fast_method("__init__", {"self", "value"}, {}, [vref](const py::handle* a) {
        super_of(vref, a[0]).attr("__init__")(a[1], "lower", "vanished");
        return py::none();
    }));
    v.finish();
}

void make_main_loop_finisher(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "MainLoopFinisher", py::make_tuple(b.pubsub));
    c.def(
        "message_do",
        [](py::object self, py::object message) {
            if (!truthy(getattr(message, N.value)))
                return;
            setattr(getattr(self, N.ml_state), N.finished, py::bool_(true));
            py::object key = getattr(message, N.key);
            VKIT_DEBUG(EXT_LOGGER, "Training loop finished <%s>", key);
            publish_state(self, py::str("finished_by"), key, py::handle(N.global));
        },
        py::arg("message"));
    c.finish();
}

// --- checkpoints and the best model ----------------------------------------------------

// Whether a record of the loop state holds a true "loss_is_nan".
bool record_says_nan(py::handle record) {
    int has = PySequence_Contains(record.attr("keys")().ptr(), N.loss_is_nan);
    if (has < 0)
        throw py::error_already_set();
    return has && truthy(steal(PyObject_GetItem(record.ptr(), N.loss_is_nan)));
}

// Whether the loop is at a step whose training loss is not finite: the NaN
// breaker said so (globally or for the current epoch), or the last batch's
// total loss is NaN or infinite.  Such weights must never replace the last good
// checkpoint.
bool loss_not_finite(py::handle ext) {
    py::object state = getattr(ext, N.ml_state);
    if (record_says_nan(state))
        return true;
    if (truthy(state.attr("epochs")) && record_says_nan(state.attr("current_epoch")))
        return true;
    py::object losses = getattr(state, N.loss_dict);
    int has = PySequence_Contains(losses.ptr(), N.loss_total);
    if (has < 0)
        throw py::error_already_set();
    if (!has)
        return false;
    py::object total = plain_number(steal(PyObject_GetItem(losses.ptr(), N.loss_total)));
    if (!PyFloat_Check(total.ptr()))
        return false;  // integers are finite; other values are not judged here
    return !std::isfinite(PyFloat_AsDouble(total.ptr()));
}

void make_checkpoint(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "Checkpoint", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object checkpoint_manager, py::kwargs kwargs) {
             super_of(ref, self).attr("__init__")(**kw_copy(kwargs));
             self.attr("checkpoint_manager") = checkpoint_manager;
         },
         py::arg("checkpoint_manager"))
        .def(
            "event_do",
            [](py::object self, py::object event) {
                if (loss_not_finite(self)) {
                    VKIT_WARNING(EXT_LOGGER, "Checkpoint not written at %s: the training loss is not finite",
                                 self.attr("get_timestamp")());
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
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                py::object fresh = fresh_loop.attr("get_extension")(py::arg("instance_type") = py::type::handle_of(self));
                if (fresh.is_none())
                    vkit::raise_with(PyExc_RuntimeError, py::none());
                self.attr("checkpoint_manager") = fresh.attr("checkpoint_manager");
            },
            py::arg("fresh_loop"), py::arg("dumped_state"));
    c.finish();
}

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
                py::object value = getattr(message, N.value);
                if (!truthy(value))
                    return;
                self.attr("_update_best")();
                publish_state(self, py::str("best_model_saved"), value, getattr(message, N.destination));
            },
            py::arg("message"));
    c.finish();
}

// --- progress logging ------------------------------------------------------------------

py::object format_float(py::object f) {
    if (!PyFloat_Check(f.ptr()))
        return f;
    return py::str(format_float_text(PyFloat_AsDouble(f.ptr())));
}

void pretty_step_report(py::handle self, py::handle event) {
    py::object loop = self.attr("main_loop");
    py::object state = getattr(self, N.ml_state);
    bool epoch = is_text(getattr(event, N.what).ptr(), N.epoch);
    const char* label = epoch ? "EPOCH" : "ITERATION";
    py::object index = self.attr(epoch ? "current_epoch_nb" : "current_iteration_nb");
    py::object record = state.attr(epoch ? "current_epoch" : "current_iteration");
    py::object step = add(index, py::int_(1));

    py::object maximum = py::none();
    py::object max_steps =
        loop.attr("get_extension")(py::arg("instance_type") = module_attr("MaxSteps"), py::arg("unfound") = py::none());
    if (!max_steps.is_none() && truthy(max_steps.attr("is_epoch_based")) == epoch)
        maximum = max_steps.attr("max_value");
    // An infinite budget is no budget: nothing to show a step out of.
    if (PyFloat_Check(maximum.ptr()) && !std::isfinite(PyFloat_AsDouble(maximum.ptr())))
        maximum = py::none();

    if (!truthy(self.attr("compact")))
        vkit::raise_with(module_attr("NotSupportedError"), py::none());

    py::object logger = EXT_LOGGER;
    if (vkit::enabled_for(logger, vkit::DEBUG)) {
        std::string line = std::string(label) + " " + vkit::str(step);
        if (!maximum.is_none() && truthy(maximum))
            line += vkit::percent("/%d", py::make_tuple(maximum));
        line += " ";
        py::object pair = py::str("{}: {} | ").attr("format");
        py::object formatter = self.attr("format_float");
        for (py::handle entry : steal(PySequence_List(record.attr("items")().ptr())))
            line += vkit::str(pair(entry[py::int_(0)], formatter(entry[py::int_(1)])));
        VKIT_DEBUG(logger, "%s", line);
    }

    for (py::handle ext : steal(PySequence_List(loop.attr("extensions")().ptr())))
        ext.attr("to_log")();

    if (!truthy(self.attr("userinfo")) || maximum.is_none())
        return;
    std::string text = progress_text(step.cast<long long>(), maximum.cast<double>());
    if (!text.empty())
        VKIT_USERINFO(logger, "Exploring .. [%s%%]", text);
}

void make_pretty_logging(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "PrettyLogging", py::make_tuple(b.event_subscriber));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::args args, py::object compact, py::object userinfo, py::object priority,
               py::object epoch_based) {
             bool by_epoch = truthy(epoch_based);
             bool user = truthy(userinfo);
             super_of(ref, self).attr("__init__")(*args, py::arg("priority") = priority,
                                                  py::arg("after_epoch") = by_epoch,
                                                  py::arg("after_iteration") = !by_epoch,
                                                  py::arg("before_training") = user,
                                                  py::arg("after_training") = user);
             self.attr("compact") = compact;
             self.attr("userinfo") = userinfo;
         },
         py::arg("compact") = true, py::arg("userinfo") = false, py::arg("priority") = -10,
         py::arg("epoch_based") = true)
        .def(
            "event_do",
            [](py::object self, py::object event) {
                if (event_is(event, N.before, N.training, "before_training")) {
                    VKIT_USERINFO(EXT_LOGGER, "Starting ... [0%]");
                } else if (event_is(event, N.after, N.epoch, "after_epoch") ||
                           event_is(event, N.after, N.iteration, "after_iteration")) {
                    pretty_step_report(self, event);
                } else if (event_is(event, N.after, N.training, "after_training")) {
                    VKIT_USERINFO(EXT_LOGGER, "Done ... [100%]");
                }
            },
            py::arg("event"))
        .def_static("format_float", &format_float, py::arg("f"));
    c.finish();
}

// --- learning-rate scheduler base ------------------------------------------------------

void make_lr_scheduler(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "AbstractLRScheduler", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.def_init(
         [ref](py::object self, py::object native_scheduler_factory, py::kwargs triggers) {
             super_of(ref, self).attr("__init__")(**kw_copy(triggers));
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
                py::object rate = self.attr("_step_lr")(*args, **kw_copy(kwargs));
                if (!truthy(steal(PyObject_RichCompare(rate.ptr(), self.attr("_current_lr").ptr(), Py_NE))))
                    return;
                self.attr("_current_lr") = rate;
                if (is_text(destination.ptr(), N.reloading))
                    destination = py::reinterpret_borrow<py::object>(N.global);
                publish_state(self, py::str("learning_rate"), rate, destination);
            },
            py::arg("destination"))
        .def("_step_lr",
             [](py::object, py::args, py::kwargs) { vkit::raise_with(PyExc_NotImplementedError, py::none()); })
        .def(
            "event_do", [](py::object self, py::object event) { self.attr("step_lr")(getattr(event, N.what)); },
            py::arg("event"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                self.attr("step_lr")(getattr(message, N.destination), getattr(message, N.value));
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
                 if (!py::hasattr(scheduler, "state_dict"))
                     return py::none();
                 return scheduler.attr("state_dict")();
             })
        .def(
            "_load_native_scheduler_state",
            [](py::object self, py::object state) {
                py::object scheduler = self.attr("native_scheduler");
                if (py::hasattr(scheduler, "load_state_dict"))
                    scheduler.attr("load_state_dict")(state);
            },
            py::arg("state"));
    c.finish();
}

// --- direct stop and timing ------------------------------------------------------------

void make_iterate_and_break(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "IterateAndBreak", py::make_tuple(b.event_subscriber));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "nb_iterations"}, {py::int_(1)},
                                         [ref](const py::handle* a) {
                                             super_of(ref, a[0]).attr("__init__")(py::arg("after_iteration") = true);
                                             setattr(a[0], N.nb_iterations, a[1]);
                                             return py::none();
                                         }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  if (py_compare(getattr(a[0], N.iterations), getattr(a[0], N.nb_iterations), Py_GE)) {
                      VKIT_WARNING(EXT_LOGGER, "FORCE FINISHING TRAINING LOOP");
                      setattr(getattr(a[0], N.ml_state), N.finished, py::bool_(true));
                  }
                  return py::none();
              }));
    c.finish();
}

inline py::object clock_now() { return module_attr("time").attr("time")(); }

inline py::object elapsed(py::handle now, py::handle start) {
    return steal(PyNumber_Absolute(steal(PyNumber_Subtract(now.ptr(), start.ptr())).ptr()));
}

inline py::object new_aggregator() { return module_attr("AverageAggregator")(); }

void loop_timer_event_do(py::handle self, py::handle event) {
    py::object when = getattr(event, N.when);
    py::object what = getattr(event, N.what);
    bool before = is_text(when.ptr(), N.before);
    bool after = !before && is_text(when.ptr(), N.after);
    bool iteration = is_text(what.ptr(), N.iteration);
    bool epoch = !iteration && is_text(what.ptr(), N.epoch);
    if (before && iteration) {
        setattr(self, N.i_start, clock_now());
        setattr(self, N.priority, py::int_(-9));
    } else if (before && epoch) {
        setattr(self, N.e_start, clock_now());
    } else if (after && iteration) {
        py::object duration = elapsed(clock_now(), getattr(self, N.i_start));
        vkit::call_method(getattr(self, N.iteration_aggregator), N.update, duration);
        setattr(self, N.i_start, py::none());
    } else if (after && epoch) {
        py::object duration = elapsed(clock_now(), getattr(self, N.e_start));
        setattr(self, N.e_start, py::none());
        py::object timing_on = getattr(self, N.timing_on);
        bool on_epoch = py_equal(timing_on, py::str("epoch"));
        bool on_iteration = py_equal(timing_on, py::str("iteration"));
        bool both = py_equal(timing_on, py::str("both"));
        if (on_epoch || both)
            publish_state(self, py::str("epoch_time"), duration, py::handle(N.epoch));
        if (on_iteration || both)
            publish_state(self, py::str("iteration_time"),
                          vkit::call_method(getattr(self, N.iteration_aggregator), N.get_sum), py::handle(N.epoch));
        setattr(self, N.iteration_aggregator, new_aggregator());
        setattr(self, N.priority, py::int_(100));
    }
}

void make_loop_timer(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "LoopTimer", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "timing_on"}, {py::str("both")},
                                         [ref](const py::handle* a) {
                                             bool known = false;
                                             for (const char* t : {"epoch", "iteration", "both"})
                                                 known = known || py_equal(a[1], py::str(t));
                                             if (!known)
                                                 vkit::raise_with(PyExc_AssertionError, py::none());
                                             super_of(ref, a[0]).attr("__init__")(
                                                 py::arg("before_iteration") = true, py::arg("after_iteration") = true,
                                                 py::arg("before_epoch") = true, py::arg("after_epoch") = true,
                                                 py::arg("priority") = 100);
                                             setattr(a[0], N.iteration_aggregator, new_aggregator());
                                             setattr(a[0], N.e_start, py::none());
                                             setattr(a[0], N.i_start, py::none());
                                             setattr(a[0], N.timing_on, a[1]);
                                             return py::none();
                                         }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [](const py::handle* a) {
                  loop_timer_event_do(a[0], a[1]);
                  return py::none();
              }));
    c.finish();
}

void batch_timer_before_training(py::handle self) {
    // Every run times its own batches.
    setattr(self, N.i_count, py::int_(-1));
    setattr(self, N.iteration_aggregator, new_aggregator());
    setattr(self, N.i_start, py::none());
    py::object loop = self.attr("main_loop");
    py::object breaker = loop.attr("get_extension")(py::arg("instance_type") = module_attr("IterateAndBreak"));
    bool present = !breaker.is_none();
    setattr(self, N.iterate_and_break_present, py::bool_(present));
    if (present)
        VKIT_DEBUG(EXT_LOGGER, "%s", py::str("{} detected an IterateAndBreak, timing could be corrupted").attr("format")(self));
    VKIT_DEBUG(EXT_LOGGER, "Timing loop with %d+1 batch, will force break it afterwards", getattr(self, N.nb_batch));
    loop.attr("pop_extension")(py::arg("instance_type") = module_attr("MainLoopFinisher"));
}

void batch_timer_after_training(py::handle self) {
    py::object aggregator = getattr(self, N.iteration_aggregator);
    py::object mean;
    if (truthy(getattr(self, N.iterate_and_break_present))) {
        PyObject* got = PyObject_CallMethodObjArgs(aggregator.ptr(), N.get, nullptr);
        if (got) {
            mean = steal(got);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError))
                throw py::error_already_set();
            PyErr_Clear();
            mean = py::int_(0);
        }
    } else {
        py::object timed = getattr(self, N.i_count);
        py::object requested = getattr(self, N.nb_batch);
        if (py_compare(timed, requested, Py_LT))
            vkit::raise_runtime_error("Could not time the loop, " + vkit::str(requested) +
                                      " iterations were requested but only " + vkit::str(timed) + " were ran");
        mean = vkit::call_method(aggregator, N.get);
    }
    setattr(self, N.iteration_aggregator, new_aggregator());
    publish_state(self, py::str("mean_iteration_time"), mean, py::handle(N.global));
}

void make_time_batches_and_break(py::module_& m) {
    vkit::ClassBuilder c(m, "TimeBatchesAndBreak", py::make_tuple(m.attr("LoopTimer")));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self", "nb_batch"}, {py::int_(1)},
                                         [ref](const py::handle* a) {
                                             super_of(ref, a[0]).attr("__init__")(py::arg("timing_on") = "iteration");
                                             a[0].attr("add_triggers_from_keywords")(py::arg("before_training") = true,
                                                                                     py::arg("after_training") = true);
                                             setattr(a[0], N.nb_batch, a[1]);
                                             setattr(a[0], N.i_count, py::int_(-1));
                                             setattr(a[0], N.iterate_and_break_present, py::bool_(false));
                                             return py::none();
                                         }))
        .attr("event_do", vkit::fast_method("event_do", {"self", "event"}, {}, [ref](const py::handle* a) {
                  py::handle self = a[0], event = a[1];
                  py::object when = getattr(event, N.when);
                  py::object what = getattr(event, N.what);
                  bool before = is_text(when.ptr(), N.before);
                  bool after = !before && is_text(when.ptr(), N.after);
                  if (is_text(what.ptr(), N.iteration)) {
                      if (before) {
                          super_of(ref, self).attr("event_do")(event);
                      } else if (after) {
                          py::object count = getattr(self, N.i_count);
                          if (py_compare(count, py::int_(0), Py_GE))
                              super_of(ref, self).attr("event_do")(event);
                          count = add(count, py::int_(1));
                          setattr(self, N.i_count, count);
                          // At or past the budget: a count that somehow went beyond it still stops.
                          if (py_compare(count, getattr(self, N.nb_batch), Py_GE))
                              setattr(getattr(self, N.ml_state), N.finished, py::bool_(true));
                      }
                  } else if (is_text(what.ptr(), N.training)) {
                      if (before)
                          batch_timer_before_training(self);
                      else if (after)
                          batch_timer_after_training(self);
                  }
                  return py::none();
              }));
    c.finish();
}

// --- NaN breaker and reload callbacks --------------------------------------------------

void make_nan_breaker(py::module_& m, const Bases& b) {
    vkit::ClassBuilder c(m, "NaNBreaker", py::make_tuple(b.event_pubsub));
    vkit::ClassRef ref = c.ref();
    c.attr("__init__", vkit::fast_method("__init__", {"self"}, {}, [ref](const py::handle* a) {
         super_of(ref, a[0]).attr("__init__")(py::arg("before_training") = true);
         return py::none();
     }))
        .def(
            "event_do",
            [](py::object self, py::object event) {
                if (!event_is(event, N.before, N.training, "before_training"))
                    return;
                py::object loop = self.attr("main_loop");
                py::object finisher = loop.attr("get_extension")(py::arg("instance_type") = module_attr("MainLoopFinisher"));
                py::object monitor =
                    loop.attr("get_extension")(py::arg("instance_type") = module_attr("TrainingLossMonitoring"));
                if (finisher.is_none() || monitor.is_none())
                    return;
                int subscribed = PySequence_Contains(self.attr("subscribers").ptr(), finisher.ptr());
                if (subscribed < 0)
                    throw py::error_already_set();
                if (!subscribed)
                    finisher.attr("subscribe")(self);
                self.attr("subscribe")(monitor.attr("tracker"));
            },
            py::arg("event"))
        .def(
            "message_do",
            [](py::object self, py::object message) {
                py::object key = getattr(message, N.key);
                py::object value = getattr(message, N.value);
                bool fire = (is_text(key.ptr(), N.loss_total) && np_test(FloatTest::NaN, value)) || np_test(FloatTest::Inf, value);
                if (!fire)
                    return;
                VKIT_DEBUG(EXT_LOGGER, "Breaking loop over NaN loss");
                publish_state(self, py::str("loss_is_nan"), py::bool_(true), getattr(message, N.destination));
            },
            py::arg("message"));
    c.finish();
}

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
            [](py::object self, py::object fresh_loop, py::object dumped_state) {
                py::object fresh = fresh_loop.attr("get_extension")(
                    py::arg("instance_type") = module_attr("CheckpointLoadCallbacks"));
                // Without a counterpart the restored extension calls nothing.
                self.attr("callbacks") = fresh.is_none() ? py::object(py::tuple()) : fresh.attr("callbacks");
            },
            py::arg("fresh_loop"), py::arg("dumped_state"))
        .def(
            "event_do",
            [](py::object self, py::object event) {
                py::object loop = self.attr("main_loop");
                for (py::handle callback : steal(PySequence_List(self.attr("callbacks").ptr())))
                    callback(loop);
            },
            py::arg("event"));
    c.finish();
}

}  // namespace

PYBIND11_MODULE(extension, m) {
    THIS = new py::module_(m);

    N.key = intern("key");
    N.value = intern("value");
    N.destination = intern("destination");
    N.when = intern("when");
    N.what = intern("what");
    N.n = intern("n");
    N.publish_state_message = intern("publish_state_message");
    N.state_update = intern("state_update");
    N.tracked_variables = intern("tracked_variables");
    N.aggregator_cls = intern("aggregator_cls");
    N.update = intern("update");
    N.get = intern("get");
    N.get_sum = intern("get_sum");
    N.split = intern("split");
    N.get_variables = intern("_get_variables");
    N.ml_state = intern("ml_state");
    N.loss_dict = intern("loss_dict");
    N.items = intern("items");
    N.item = intern("item");
    N.priority = intern("priority");
    N.iteration_aggregator = intern("_iteration_aggregator");
    N.i_start = intern("_i_start");
    N.e_start = intern("_e_start");
    N.timing_on = intern("_timing_on");
    N.finished = intern("finished");
    N.max_value_ = intern("_max_value");
    N.is_epoch_based = intern("is_epoch_based");
    N.iterations = intern("iterations");
    N.nb_iterations = intern("nb_iterations");
    N.nb_batch = intern("nb_batch");
    N.i_count = intern("_i");
    N.iterate_and_break_present = intern("_iterate_and_break_present");
    N.before = intern("before");
    N.after = intern("after");
    N.iteration = intern("iteration");
    N.epoch = intern("epoch");
    N.training = intern("training");
    N.reloading = intern("reloading");
    N.global = intern("global");
    N.loss_total = intern("__loss__");
    N.loss_is_nan = intern("loss_is_nan");

    m.attr("op") = py::module_::import("operator");
    m.attr("time") = py::module_::import("time");
    m.attr("np") = py::module_::import("numpy");
    m.attr("AverageAggregator") = py::module_::import("halcyra.profiler.utils").attr("AverageAggregator");
    m.attr("vlogger") = py::module_::import("vantrel.vlogger");
    m.attr("cast_tuple") = py::module_::import("vantrel.core.tools").attr("cast_tuple");
    m.attr("NotSupportedError") = py::module_::import("vantrel.vexceptions").attr("NotSupportedError");
    py::module_ grundel = py::module_::import("vantrel.core.loop.grundel");
    Bases bases;
    for (const char* name : {"SubscriberExtension", "PublisherExtension", "EventSubscriber", "TrainingLoopReturnValue"})
        m.attr(name) = grundel.attr(name);
    bases.subscriber = m.attr("SubscriberExtension");
    bases.publisher = m.attr("PublisherExtension");
    bases.event_subscriber = m.attr("EventSubscriber");
    m.attr("logger") = m.attr("vlogger").attr("getLogger")("vantrel.core.loop.extension");

    py::list all;
    for (const char* name : {"Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring",
                             "IterateAndBreak", "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue",
                             "MaxSteps", "BestModelSelector", "Checkpoint", "LoopTimer", "TimeBatchesAndBreak",
                             "NaNBreaker", "ComparingValue", "CheckpointLoadCallbacks"})
        all.append(py::str(name));
    m.attr("__all__") = all;
    m.def("str_to_operator", &str_to_operator, py::arg("s"));

    make_mixins(m, bases);
    make_tracking(m, bases);
    make_monitoring(m, bases);
    make_split_eval(m);
    make_training_loss_monitoring(m);
    make_flag_pubsub(m, bases);
    make_best_value(m);
    make_patience_counter(m);
    make_max_steps(m, bases);
    make_comparing_value(m, bases);
    make_main_loop_finisher(m, bases);
    make_checkpoint(m, bases);
    make_best_model_selector(m);
    make_pretty_logging(m, bases);
    make_lr_scheduler(m, bases);
    make_iterate_and_break(m, bases);
    make_loop_timer(m, bases);
    make_time_batches_and_break(m);
    make_nan_breaker(m, bases);
    make_checkpoint_load_callbacks(m, bases);
}
