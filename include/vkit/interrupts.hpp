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

// For as long as it lives, an interrupt that could not propagate is delivered
// again, as a new Ctrl-C that Python raises once the finaliser is over; any
// other unraisable error goes to the hook the process had, which comes back
// when the scope ends (unless another was set in the meantime).
class InterruptRedelivery {
public:
    InterruptRedelivery() : sys_(py::module_::import("sys")), previous_(sys_.attr("unraisablehook")) {
        py::object previous = previous_;
        hook_ = py::cpp_function(
            [previous](py::object unraisable) {
                if (is_interrupt(unraisable.attr("exc_type")))
                    PyErr_SetInterrupt();
                else
                    previous(unraisable);
            },
            py::arg("unraisable"));
        sys_.attr("unraisablehook") = hook_;
    }
    InterruptRedelivery(const InterruptRedelivery&) = delete;
    InterruptRedelivery& operator=(const InterruptRedelivery&) = delete;

    ~InterruptRedelivery() {
        // A destructor may run while an error leaves the scope: a failed
        // restore is reported, not thrown over it.
        try {
            if (py::object(sys_.attr("unraisablehook")).is(hook_))
                sys_.attr("unraisablehook") = previous_;
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the hook of unraisable errors");
        }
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
        return py::isinstance<py::type>(type) &&
               py::reinterpret_borrow<py::type>(type).attr("__mro__").contains(py::handle(PyExc_KeyboardInterrupt));
    }

    py::object sys_;
    py::object previous_;
    py::object hook_;
};

}  // namespace vkit
