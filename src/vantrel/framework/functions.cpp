// Loss functions the engine knows by their role.
//
// `KnowledgeDistillation` marks the losses that train a student against the
// reference model: an adapter's distillation loss subclasses it, and the
// conductor treats any subclass given for classification as "use the
// adapter's distillation loss", which it builds with the teacher and the
// device of the job.
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

void kd_init(py::object self, py::object teacher, py::object device) {
    self.attr("teacher") = teacher;
    self.attr("device") = vkit::module_attr("halcyra.profiler", "Device")(device);
}

void make_KnowledgeDistillation(py::module_& m) {
    py::object cpu = vkit::module_attr("halcyra.profiler", "Device").attr("CPU");
    vkit::ClassBuilder(m, "KnowledgeDistillation", py::tuple(), true)
        .doc("Base of the distillation losses: a loss called as loss(native_model, batch) that pulls the "
             "model being trained towards `teacher`, the wrapped reference model, on `device`.\n\n"
             "Subclasses implement __call__; their constructor takes the keywords \"teacher\" and \"device\".")
        .def_init(&kd_init, py::arg("teacher"), py::arg("device") = cpu)
        .def_abstract("__call__", "Returns the loss of `native_model` on `batch`")
        .finish();
}

}  // namespace

PYBIND11_MODULE(functions, m) {
    m.doc() = "Loss functions the engine knows by their role.";
    make_KnowledgeDistillation(m);
}
