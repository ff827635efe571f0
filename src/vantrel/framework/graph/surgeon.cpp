// The abstract graph surgeon: whole-model edits, such as shrinking every layer
// that consumes the channels pruned from one layer, which only the caller's
// library can work out.  This module does not log.
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

void register_graph_surgeon(py::module_& m) {
    vkit::ClassBuilder(m, "GraphSurgeon", py::make_tuple(py::module_::import("abc").attr("ABC")), true)
        .doc("Edits one model as a whole; the caller's adapter implements it.")
        .def_init(
            [](py::object self, py::object model, py::object model_args) {
                self.attr("model") = model;
                self.attr("model_args") = model_args;
            },
            py::arg("model"), py::arg("model_args"))
        .def_abstract("prune_channels",
                      "Prunes the channels at the indices `idxs` of the layer wrapper `layer` and propagates the "
                      "change through the model")
        .def(
            "channel_norms",
            // Without knowledge of the couplings, the layer's own norms.
            [](py::object, py::object layer, py::object n) { return layer.attr("norm")(n); }, py::arg("layer"),
            py::arg("n"),
            "The n-norm of each output channel of `layer`, summed over every layer a pruning of that channel cuts "
            "it from; the base knows no couplings and gives the layer's own `norm(n)`")
        .def(
            "cache_dg",
            // Nothing to cache in the base: the context gives the surgeon itself and
            // lets any exception of its body pass unchanged.
            [](py::object self) { return py::module_::import("contextlib").attr("nullcontext")(self); },
            "Context manager that caches intermediate steps of a pruning pass, if the library needs that")
        .finish();
}

}  // namespace

PYBIND11_MODULE(surgeon, m) {
    m.doc() = "The abstract graph surgeon that the caller's adapter implements.";
    register_graph_surgeon(m);
}
