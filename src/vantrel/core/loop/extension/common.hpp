// What every part of `vantrel.core.loop.extension` shares: access to the
// module's replaceable names, the reading of loop events, publication into the
// loop state, and the number helpers of the handlers.
//
// The parts of the module are headers included by extension.cpp alone, each
// one concept: tracking and evaluation, flags and stopping, best model and
// checkpoints, the scheduler base, progress and timing.
#pragma once

#include <vkit/fast.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;

namespace {

using namespace vkit::literals;
using vkit::contains;
using vkit::truthy;

// This module, held for the life of the process.  Classes and helpers that a
// caller may replace (the aggregator class, the clock, NumPy, the logger) are
// read through it at call time; callers pass literals (see vkit::static_name).
py::handle this_module;
py::object module_attr(const char* name) { return this_module.attr(vkit::static_name(name)); }

#define EXT_LOGGER (module_attr("logger"))

// Whether `obj` is the text `text` (one of the interned names of this module's
// events and levels).
bool same_text(py::handle obj, py::handle text) {
    return obj.is(text) || (py::isinstance<py::str>(obj) && obj.equal(text));
}

py::object publish_state(py::handle ext, py::handle key, py::handle value, py::handle destination) {
    return vkit::call_method(ext, "publish_state_message"_id, key, value, destination);
}

// The state level that an extension triggered by `event` publishes to: the
// event's `what`.  The reloading event has no record of its own, so what is
// published then goes to the global record ("training" becomes "global" in
// `publish_state_message`).
py::object level_of(py::handle event) {
    py::object what = event.attr("what"_id);
    if (same_text(what, "reloading"_id))
        return py::reinterpret_borrow<py::object>("global"_id);
    return what;
}

// Whether `event` is the loop event `when`_`what`.  Loop events are records
// with `when` and `what`; anything else is compared with the event's name.
bool event_is(py::handle event, py::handle when, py::handle what, const char* name) {
    py::object event_when;
    try {
        event_when = event.attr("when"_id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
        return event.equal(py::str(name));
    }
    return same_text(event_when, when) && same_text(event.attr("what"_id), what);
}

// The class `cls` of this module, for `super()` calls made from its methods.
inline py::object super_of(const vkit::ClassRef& cls, py::handle self) { return vkit::super(*cls, self); }

// A copy of a constructor's remaining keywords, to add to before passing on.
py::dict kw_copy(const py::kwargs& kwargs) { return kwargs.attr("copy")(); }

// Refuses a keyword that a constructor sets itself, as a host call
// `f(name=..., **kwargs)` would.
void refuse_duplicate(const py::dict& kwargs, const char* name) {
    if (kwargs.contains(name))
        vkit::raise_type_error(std::string("__init__() got multiple values for keyword argument '") + name + "'");
}

// `operator.<name>(a, b)` of the host: the comparison's own result, which need
// not be a bool (a NumPy comparison gives a NumPy bool).
py::object compare(const char* name, py::handle a, py::handle b) { return module_attr("op").attr(name)(a, b); }

// --- numbers -----------------------------------------------------------------------

// NumPy's finiteness tests, with the common case of a host float answered here.
enum class FloatTest { Finite, NaN, Inf };

bool np_test(FloatTest test, py::handle value) {
    if (py::isinstance<py::float_>(value)) {
        double d = value.cast<double>();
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
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value))
        return same;
    py::object item;
    try {
        item = value.attr("item"_id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
        return same;
    }
    if (!py::isinstance<py::function>(item))
        return same;
    return item();
}

}  // namespace
