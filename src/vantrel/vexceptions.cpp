// The engine's own exception types.
#include <vkit/vkit.hpp>

namespace py = pybind11;

namespace {

// Creates Python exception classes at module load and publishes each as a module attribute. Each
// has a built-in base, so a handler for that base catches it too: `except ValueError` also catches
// UnrecognizedInputError.
void make_exception(py::module_& m, const char* name, PyObject* base, const char* doc) {
    // The C API needs a dotted name and takes the part before the last dot as the type's
    // `__module__`.
    std::string full = m.attr("__name__").cast<std::string>() + "." + name;
    PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (!type)
        throw py::error_already_set();
    // The creation call returned a new reference, so it is stolen here; borrowing it would leak
    // one count per type.
    m.attr(name) = py::reinterpret_steal<py::object>(type);
}

}  // namespace

PYBIND11_MODULE(vexceptions, m) {
    make_exception(m, "NotSupportedError", PyExc_RuntimeError,
                   "A behaviour that the system does not offer and will not offer.\n\n"
                   "Distinct from NotImplementedError, which marks an incomplete implementation "
                   "or an abstract operation that a subclass must supply.");
    make_exception(m, "UnrecognizedInputError", PyExc_ValueError,
                   "The forward pass asked for the engine's default implementation, but the "
                   "data loader's output does not follow the format it expects.");
    make_exception(m, "HorovodImportError", PyExc_ImportError,
                   "Horovod initialisation was requested, but Horovod is not installed.");
    make_exception(m, "VUserError", PyExc_Exception,
                   "An error caused by the user's input or settings; reported without a traceback.");
    make_exception(m, "GraphParsingError", PyExc_Exception, "Parsing the model into a graph failed.");
}
