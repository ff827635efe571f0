// The BLAS thread pool held to the engine's thread count.
//
// NumPy's and SciPy's BLAS start as many threads as the machine has cores,
// whatever the deep-learning library was told: on a loaded machine a small
// SVD then spends its time waiting for threads that cannot run.  The count
// comes from `vantrel.core.tools.blas_threads()`, which the adapter feeds
// with its own library's thread count; None leaves the pool alone.
#pragma once

#include <pybind11/pybind11.h>

namespace vkit {
namespace py = pybind11;

// For as long as it lives, the process's BLAS pools use at most the engine's
// thread count; the counts they had come back when it ends, also when an
// error leaves the scope.  The limit is process-wide (threadpoolctl sets the
// libraries' own counts), so nested scopes restore in the order they end.
class BlasThreadLimit {
public:
    BlasThreadLimit() {
        py::object threads = py::module_::import("vantrel.core.tools").attr("blas_threads")();
        if (threads.is_none())
            return;
        limiter_ = py::module_::import("threadpoolctl")
                       .attr("threadpool_limits")(py::arg("limits") = threads, py::arg("user_api") = "blas");
    }
    BlasThreadLimit(const BlasThreadLimit&) = delete;
    BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;

    ~BlasThreadLimit() {
        if (!limiter_)
            return;
        // A destructor may run while an error leaves the scope: a failed
        // restore is reported, not thrown over it.
        try {
            limiter_.attr("restore_original_limits")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the BLAS thread counts");
        }
    }

private:
    py::object limiter_;
};

}  // namespace vkit
