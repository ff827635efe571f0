// The errors a plan raises for one of its settings with a type and a text of
// its own: the plans raise them from here, and a caller that builds a plan only
// to check the user's settings before any work recognises them by the same
// type and text, so that the user meets each of them as the plan raises it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace vkit {
namespace plan_errors {
namespace py = pybind11;

// Cooking plans: the recipe and the temperature, which the constructor checks
// in this order before it asserts, with no message, that the recipe is known.
constexpr const char* NO_RECIPE = "Cooking Plan cannot be init without a recipe";
constexpr const char* NO_TEMPERATURE = "Cooking Plan cannot be init without a temperature";
constexpr const char* UNKNOWN_RECIPE = "Unknown recipe";
constexpr const char* NO_DECOMPOSER = "A decomposition based cooking plan needs a decomposer or kwargs for a decomposer";
// The cooking search's own settings.
constexpr const char* NO_TEMPERATURE_RESOLUTION = "Braisel cannot be init without a 'temperature_resolution";
constexpr const char* NO_TARGET = "Braisel cannot be init without a 'target'";
// The decomposition search's pivot pattern.
constexpr const char* AB_PATTERN = "Only '', a', 'b', 'ab', 'ba' are accepted values for ab_pattern";
// The layer getter every search builds from its pattern and the training split.
constexpr const char* GRAPH_WITHOUT_FORWARD_PASS =
    "'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None";
// The merge of a plan's configuration.
constexpr const char* NO_FULL_TRAINER = "Expected some 'full_trainer' in config";

struct Named {
    PyObject* type;
    const char* text;  // none: an error raised without a message
};

namespace detail {

inline bool is_raised(py::error_already_set& e, const Named& named) {
    if (!e.type().is(py::handle(named.type)))  // that type itself, not a subclass
        return false;
    py::tuple args = e.value().attr("args");
    if (!named.text)
        return args.empty();
    return args.size() == 1 && py::isinstance<py::str>(args[0]) && py::str(named.text).equal(args[0]);
}

}  // namespace detail

// Whether `e` is one of the errors above, as a plan raises it.  `bare_too`
// also takes an AssertionError with no message: the one the plans'
// constructors raise for an unknown recipe or a configuration without
// "target".  Only a caller that knows the error came from a plan's
// constructor should pass it, since other code raises such an assertion too.
inline bool raised_by_a_plan(py::error_already_set& e, bool bare_too) {
    for (const Named& named : std::initializer_list<Named>{
             {PyExc_TypeError, NO_RECIPE},
             {PyExc_TypeError, NO_TEMPERATURE},
             {PyExc_ValueError, UNKNOWN_RECIPE},
             {PyExc_TypeError, NO_DECOMPOSER},
             {PyExc_TypeError, NO_TEMPERATURE_RESOLUTION},
             {PyExc_TypeError, NO_TARGET},
             {PyExc_ValueError, AB_PATTERN},
             {PyExc_AssertionError, GRAPH_WITHOUT_FORWARD_PASS},
             {PyExc_KeyError, NO_FULL_TRAINER},
         })
        if (detail::is_raised(e, named))
            return true;
    return bare_too && detail::is_raised(e, {PyExc_AssertionError, nullptr});
}

}  // namespace plan_errors
}  // namespace vkit
