// Layer primitives: the single-layer rewrites that the operator registry runs.
//
// Each numerical rewrite is split in two: a plain function that does the
// TensorLy / NumPy work on arrays (shapes in the comment above it), and the
// primitive class that reads the layer wrapper, calls that function and builds
// the replacement layers through the framework adapter.  Every class enters the
// registry through `register` as soon as it is defined, so loading this module
// completes `Kelvar.OPERATORS`.
//
// The decomposition functions, NumPy, the host's `random` and the logger are
// read from this module at call time, so a replaced attribute takes effect.
//
// This source holds the module's common helpers, the Primitive base and the
// two small rewrites (identity, abscale); the parts under primitive/ hold the
// layer helpers, the decompositions, slicing and widening, and channel pruning.
#include <vkit/blas.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// This module, set once while it loads; it lives as long as the process.
py::handle THIS;

// A module-level name, looked up when it is used.
py::object G(const char* name) { return THIS.attr(name); }

#define LOGGER G("logger")
py::object np() { return G("np"); }

py::object none() { return py::none(); }

[[noreturn]] void raise_not_implemented_bare() { vkit::raise_with(PyExc_NotImplementedError, py::none()); }

}  // namespace

#include "primitive/layers.hpp"

namespace {

// ---------------------------------------------------------------------------
// Primitive

py::object primitive_estimate_size(py::object, py::object) { raise_not_implemented_bare(); }

py::object make_primitive(py::module_& m) {
    return vkit::ClassBuilder(m, "Primitive", py::make_tuple(py::module_::import("abc").attr("ABC")), true)
        .doc("A rewrite of one layer (or one layer group) into its replacement, built with the framework adapter.")
        .attr("NAME", none())
        .def_init([](py::object self, py::object framework) { self.attr("framework") = framework; },
                  py::arg("framework"))
        .def("estimate_size", &primitive_estimate_size, py::arg("layer"),
             "Size of the replacement of `layer`, without rewriting it; not available for most primitives.")
        .def_abstract("transform_layer",
                      "Returns the replacement of `layer`: new layers in model order, the layer itself after a "
                      "change in place, or None to leave it as it is")
        .finish();
}

py::object register_cls(py::object cls) {
    G("Kelvar").attr("register_operator")(cls.attr("NAME"), cls);
    return cls;
}

// Defines a registered class: builds it, sets it on the module and registers it.
py::object finish_registered(vkit::ClassBuilder& b) { return G("register")(b.finish()); }

// Constructor that first hands the adapter to the parent class.
void init_parent(const vkit::ClassRef& cls, py::handle self, py::handle framework, py::kwargs kw = py::kwargs()) {
    vkit::super(*cls, self).attr("__init__")(framework, **kw);
}

// ---------------------------------------------------------------------------
// IdentityReplace, AlphaBetaScaleLayer

py::object identity_transform(py::object self, py::object) { return self.attr("framework").attr("identity_layer_cls")(); }

// Every slice along the first weight axis, whatever the layer's kind (that of
// a transposed convolution, grouped or not, holds one input channel).
py::object abscale_transform(py::object self, py::object layer) {
    py::object weights = layer.attr("weights");
    int n = py::len(shape_of(weights));
    py::object factor = expand_dims(self.attr("alpha"), int_range(1, n));
    // In place on a copy, as the wrapper's arrays may be read-only: the weights
    // keep their type and shape, and an alpha that would broadcast them to
    // another shape is refused by NumPy before anything is written.
    py::object scaled = np().attr("array")(weights);
    np().attr("multiply")(scaled, factor, "out"_a = scaled);
    layer.attr("weights") = scaled;
    py::object beta = self.attr("beta");
    if (!beta.is_none())
        layer.attr("bias") = beta;
    return layer;
}

void register_identity(py::module_& m, py::object base) {
    {
        vkit::ClassBuilder b(m, "IdentityReplace", py::make_tuple(base));
        b.doc("Puts the adapter's identity layer in the place of a layer.")
            .attr("NAME", py::str("identity"))
            .def("estimate_size", [](py::object, py::object) { return 0; }, py::arg("layer"),
                 "An identity layer has no weights: 0.")
            .def("transform_layer", &identity_transform, py::arg("layer"), "A new identity layer.");
        finish_registered(b);
    }
}

void register_abscale(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "AlphaBetaScaleLayer", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Scales a layer's weights along their first axis by `alpha` and, when `beta` is given, makes it the bias.")
        .attr("NAME", py::str("abscale"))
        .def_init(
            [ref](py::object self, py::object framework, py::object alpha, py::object beta, py::object axis) {
                init_parent(ref, self, framework);
                self.attr("alpha") = alpha;
                self.attr("beta") = beta;
                self.attr("axis") = axis;
            },
            py::arg("framework"), py::arg("alpha"), py::arg("beta") = none(), py::arg("axis") = 0)
        .def("transform_layer", &abscale_transform, py::arg("layer"),
             "Scales `layer` in place and returns it; each weights[i, ...] is multiplied by alpha[i].");
    finish_registered(b);
}

}  // namespace

#include "primitive/decompositions.hpp"
#include "primitive/slicing.hpp"
#include "primitive/pruning.hpp"

PYBIND11_MODULE(_primitive, m) {
    m.doc() = "The registered layer primitives.";
    THIS = m;
    // Every import before the first class: a missing dependency registers nothing.
    py::module_ abc = py::module_::import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("random") = py::module_::import("random");
    m.attr("truncated_svd") = py::module_::import("tensorly.tenalg.svd").attr("truncated_svd");
    py::module_ decomposition = py::module_::import("tensorly.decomposition");
    m.attr("parafac") = decomposition.attr("parafac");
    m.attr("partial_tucker") = decomposition.attr("partial_tucker");
    m.attr("np") = py::module_::import("numpy");
    m.attr("vlogger") = py::module_::import("vantrel.vlogger");
    py::module_ tools = py::module_::import("vantrel.core.tools");
    m.attr("ceil") = tools.attr("ceil");
    m.attr("is_dev_mode") = tools.attr("is_dev_mode");
    py::module_ tessel = py::module_::import("vantrel.framework.tessel");
    m.attr("Linear") = tessel.attr("Linear");
    m.attr("BaseConvolution") = tessel.attr("BaseConvolution");
    m.attr("BaseTransposedConvolution") = tessel.attr("BaseTransposedConvolution");
    m.attr("NotSupportedError") = py::module_::import("vantrel.vexceptions").attr("NotSupportedError");
    m.attr("Kelvar") = py::module_::import("vantrel.core.kelvar.kelvar").attr("Kelvar");

    vkit::install_logger(m);
    m.def("register", &register_cls, py::arg("cls"),
          "Class decorator: enters `cls` in the operator registry under its NAME and returns it.");

    py::object base = make_primitive(m);
    register_identity(m, base);
    register_tucker(m, base, py::bool_(m.attr("is_dev_mode")()));
    register_cp(m, base);
    register_svd(m, base);
    register_slicing(m, base);
    register_abscale(m, base);
    register_pruning(m, base);
}
