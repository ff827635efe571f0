// Interrupts that Python could only report as ignored.
//
// Python raises a Ctrl-C at the next instruction it runs, and that may be in a
// finaliser or a weak-reference callback, which PyTorch's caches run at any
// moment.  An error cannot leave those: the process's hook of unraisable
// errors prints it as "Exception ignored" and drops it, and the work that the
// user meant to stop goes on to its end.
#pragma once

#include <pybind11/pybind11.h>

namespace vkit {
namespace py = pybind11;

namespace detail {

// The scopes open in the process, whatever thread or module opened them, and
// what the first of them found and put in place.  The hook is the process's
// own, so scopes cannot each keep their own: two that end in the other order
// than they began would otherwise leave one scope's hook in place for good.
struct InterruptRedeliveryState {
    long open = 0;
    py::object previous;  // the process's hook before the first scope
    py::object hook;      // the one the first scope put in its place
};

// Shared by every extension module of the process (pybind11's shared data),
// not one copy per module.  Kept for good, as the modules are.
inline InterruptRedeliveryState& interrupt_redelivery_state() {
    return py::get_or_create_shared_data<InterruptRedeliveryState>("vkit.interrupt_redelivery");
}

}  // namespace detail

// For as long as one lives, an interrupt that could not propagate is delivered
// again, as a new Ctrl-C that Python raises once the finaliser is over; any
// other unraisable error goes to the hook the process had.  That hook comes
// back when the last open scope of the process ends, whatever order the
// scopes end in (unless another was set in the meantime, which stays).
// Every step runs under the GIL and calls no Python code between reading and
// writing the shared state, so scopes on other threads see it whole.
class InterruptRedelivery {
public:
    InterruptRedelivery() {
        detail::InterruptRedeliveryState& state = detail::interrupt_redelivery_state();
        if (state.open > 0) {
            ++state.open;
            return;
        }
        PyObject* current = PySys_GetObject("unraisablehook");  // borrowed; null when deleted
        py::object previous = current ? py::reinterpret_borrow<py::object>(current)
                                      : py::reinterpret_borrow<py::object>(PySys_GetObject("__unraisablehook__"));
        py::object hook = py::cpp_function(
            [previous](py::object unraisable) {
                if (is_interrupt(unraisable.attr("exc_type")))
                    PyErr_SetInterrupt();
                else if (previous)
                    previous(unraisable);
            },
            py::arg("unraisable"));
        if (PySys_SetObject("unraisablehook", hook.ptr()) != 0)
            throw py::error_already_set();
        state.open = 1;
        state.previous = std::move(previous);
        state.hook = std::move(hook);
    }
    InterruptRedelivery(const InterruptRedelivery&) = delete;
    InterruptRedelivery& operator=(const InterruptRedelivery&) = delete;

    ~InterruptRedelivery() {
        detail::InterruptRedeliveryState& state = detail::interrupt_redelivery_state();
        if (--state.open > 0)
            return;
        py::object previous = std::move(state.previous), hook = std::move(state.hook);
        if (PySys_GetObject("unraisablehook") != hook.ptr() || !previous)
            return;
        // A destructor may run while an error leaves the scope: a failed
        // restore is reported, not thrown over it.
        if (PySys_SetObject("unraisablehook", previous.ptr()) != 0)
            py::error_already_set().discard_as_unraisable("restoring the hook of unraisable errors");
    }

    // Raises here an interrupt delivered again that Python has not raised yet:
    // it would otherwise surface at whatever instruction runs next, after the
    // scope that was meant to end on it.
    static void raise_pending() {
        if (PyErr_CheckSignals() < 0)
            throw py::error_already_set();
    }

private:
    static bool is_interrupt(py::handle type) {
        return PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt) != 0;
    }
};

}  // namespace vkit
