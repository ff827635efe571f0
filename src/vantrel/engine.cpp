// The package version.
#include <vkit/vkit.hpp>

namespace py = pybind11;

PYBIND11_MODULE(engine, m) {
    m.doc() = "The version of the installed engine.";
    // Unguarded on purpose: an engine that cannot name its version does not load.
    m.attr("__version__") = vkit::module_attr("vantrel.core.tools", "get_version")("vantrel-engine");
}
