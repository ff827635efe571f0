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

std::string type_name(py::handle obj) { return vkit::str(py::type::handle_of(obj).attr("__name__")); }

// ---------------------------------------------------------------------------
// Layer kinds and shapes

bool is_linear(py::handle layer) { return py::isinstance(layer, G("Linear")); }
bool is_conv(py::handle layer) { return py::isinstance(layer, G("BaseConvolution")); }
bool is_transposed(py::handle layer) { return py::isinstance(layer, G("BaseTransposedConvolution")); }

int dim_of(py::handle layer) { return layer.attr("DIM").cast<int>(); }

bool has_groups(py::handle layer) { return !py::int_(1).equal(layer.attr("groups")); }

// A transposed convolution split into groups stores (in, out / groups, ...): its
// second axis is not the layer's outputs, so no primitive can read its channels
// the way the others do.  Such a layer is left alone.
bool grouped_transposed(py::handle layer, const char* what) {
    if (!is_conv(layer) || !is_transposed(layer) || !has_groups(layer))
        return false;
    VKIT_DEBUG(LOGGER, "%s: %s leaves a grouped transposed convolution untouched", what, layer);
    return true;
}

py::tuple shape_of(py::handle array) { return array.attr("shape"); }
py::ssize_t extent(py::handle array, py::ssize_t axis) { return shape_of(array)[axis].cast<py::ssize_t>(); }

// (1, 0, 2, ..., dim + 1): the first two axes exchanged, the spatial axes kept.
py::tuple swap_first_axes(int dim) {
    py::tuple axes(dim + 2);
    axes[0] = 1;
    axes[1] = 0;
    for (int i = 2; i < dim + 2; ++i)
        axes[i] = i;
    return axes;
}

py::tuple int_range(int from, int to) {
    py::tuple out(std::max(0, to - from));
    for (int i = from; i < to; ++i)
        out[i - from] = i;
    return out;
}

py::object transpose(py::handle a, py::handle axes) { return np().attr("transpose")(a, axes); }

py::object expand_dims(py::handle a, py::handle axes) { return np().attr("expand_dims")(a, "axis"_a = axes); }

// Outputs and inputs of a layer, read from its weights as they are now.
py::ssize_t out_count(py::handle layer) { return extent(layer.attr("weights"), is_transposed(layer) ? 1 : 0); }
py::ssize_t in_count(py::handle layer) { return extent(layer.attr("weights"), is_transposed(layer) ? 0 : 1); }

// ---------------------------------------------------------------------------
// Ranks

bool is_plain_int(py::handle x) {
    static py::handle integral = py::object(py::module_::import("numbers").attr("Integral")).release();
    return py::isinstance(x, integral) && !PyBool_Check(x.ptr());
}

// A rank as a Python int (NumPy integers accepted); anything else is refused
// with `what` in the message.
py::int_ rank_int(py::handle x, const char* what) {
    if (!is_plain_int(x))
        vkit::raise_type_error(std::string(what) + " rank must be an integer, got " + vkit::repr(x));
    py::int_ r(py::reinterpret_borrow<py::object>(x));
    if (r.cast<long long>() < 1)
        vkit::raise_value_error(std::string(what) + " rank must be at least 1, got " + vkit::repr(x));
    return r;
}

// A tuple rank of the single-rank primitives: both members equal, the first kept.
py::object single_rank(py::object rank) {
    if (py::isinstance<py::tuple>(rank)) {
        py::tuple t = rank;
        vkit::check(t.size() >= 2 && t[0].equal(t[1]), "Only a tuple of equal ints is allowed");
        return t[0];
    }
    return rank;
}

// ---------------------------------------------------------------------------
// Numerical functions

// Tucker-2 of a convolution weight over its two channel axes.
//   W: (O, I, k1, ..., kD) -> core (r1, r2, k1, ..., kD), last (O, r1), first (I, r2)
// `call_tucker` is the decomposition call alone, so that its caller can guard it
// without guarding anything else; `unpack_tucker` reads the library's result.
py::object call_tucker(py::handle W, py::handle r1, py::handle r2, py::handle init) {
    return G("partial_tucker")(W, "rank"_a = py::make_tuple(r1, r2), "modes"_a = py::make_tuple(0, 1), "init"_a = init);
}

struct TuckerFactors {
    py::object core, last, first;
};

// The current TensorLy answers ((core, factors), errors).
TuckerFactors unpack_tucker(py::handle result) {
    py::tuple outer = py::tuple(py::reinterpret_borrow<py::object>(result));
    py::tuple decomposition = py::tuple(outer[0]);
    py::object core = decomposition[0];
    py::tuple factors = py::tuple(decomposition[1]);
    return {core, factors[0], factors[1]};
}

// CP (PARAFAC) of a convolution weight.
//   W: (O, I, k1, ..., kD) -> component weights (R,), factors [(O, R), (I, R), (k1, R), ..., (kD, R)]
py::object call_parafac(py::handle W, py::handle rank, py::handle init, py::handle n_iter_max, py::handle tol) {
    return G("parafac")(W, "rank"_a = rank, "init"_a = init, "n_iter_max"_a = n_iter_max, "tol"_a = tol);
}

// Truncated SVD of a matrix.
//   M: (I, O) -> U (I, r), S (r,), V (r, O)
py::tuple truncated_svd(py::handle M, py::handle rank) {
    return py::tuple(G("truncated_svd")(M, "n_eigenvecs"_a = rank));
}

// ---------------------------------------------------------------------------
// Building layers through the adapter

py::object build_conv(py::handle cls, py::object in_ch, py::object out_ch, py::object kernel, py::object stride,
                      py::object padding, py::object dilation, py::object use_bias,
                      py::object groups = py::object()) {
    py::dict kw;
    kw["in_channels"] = in_ch;
    kw["out_channels"] = out_ch;
    kw["kernel_size"] = kernel;
    kw["stride"] = stride;
    kw["padding"] = padding;
    kw["dilation"] = dilation;
    if (groups)
        kw["groups"] = groups;
    kw["use_bias"] = use_bias;
    return cls(**kw);
}

py::object build_linear(py::handle cls, py::object in_dim, py::object out_dim, py::object use_bias) {
    return cls("in_dimensions"_a = in_dim, "out_dimensions"_a = out_dim, "use_bias"_a = use_bias);
}

py::int_ ext(py::handle array, py::ssize_t axis) { return py::int_(extent(array, axis)); }

void require_conv(py::handle layer, const char* what) {
    if (!is_conv(layer))
        vkit::raise_type_error(std::string(what) + " rewrites convolution layers, got " + vkit::repr(layer));
}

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

py::object abscale_transform(py::object self, py::object layer) {
    if (grouped_transposed(layer, "abscale"))
        return none();
    py::object weights = layer.attr("weights");
    int n = py::len(shape_of(weights));
    py::object factor = expand_dims(self.attr("alpha"), int_range(1, n));
    // A new array of the weights' own type; the wrapper's arrays may be read-only.
    py::object scaled = np().attr("multiply")(weights, factor).attr("astype")(weights.attr("dtype"), "copy"_a = false);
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

// ---------------------------------------------------------------------------
// Tucker

// Tucker and CP read axis 1 of the weights as all of the layer's inputs; that
// of a grouped weight holds the inputs of one group only, so those layers are
// left as they are.
bool decomposable_conv(py::handle layer, const char* name) {
    require_conv(layer, name);
    if (grouped_transposed(layer, name))
        return false;
    if (has_groups(layer)) {
        VKIT_DEBUG(LOGGER, "%s: %s is a grouped convolution, left untouched", name, layer);
        return false;
    }
    return true;
}

py::object tucker_transform(py::object self, py::object layer) {
    if (!decomposable_conv(layer, "tucker"))
        return none();
    py::object W = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");

    py::object rank = self.attr("rank");
    py::object r1, r2;
    if (is_plain_int(rank)) {
        r1 = r2 = py::int_(rank);
    } else {
        py::tuple pair = py::tuple(rank);
        if (pair.size() != 2)
            vkit::raise_value_error("tucker rank must be an integer or a pair (outputs, inputs), got " +
                                    vkit::repr(rank));
        r1 = is_plain_int(pair[0]) ? py::object(py::int_(pair[0])) : py::object(pair[0]);
        r2 = is_plain_int(pair[1]) ? py::object(py::int_(pair[1])) : py::object(pair[1]);
    }
    for (const py::object& r : {r1, r2})
        if (is_plain_int(r) && r.cast<long long>() < 1)
            vkit::raise_value_error("tucker ranks must be at least 1, got " + vkit::repr(rank));

    int dim = dim_of(layer);
    bool transposed = is_transposed(layer);
    py::tuple swap = swap_first_axes(dim);
    if (transposed)
        W = transpose(W, swap);
    VKIT_DEBUG(LOGGER, "%s Tucker rank (%d, %d)", layer, r1, r2);

    py::object result;
    bool failed = false;
    std::string failure;
    try {
        result = call_tucker(W, r1, r2, self.attr("init_method"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) || !is_plain_int(r1) || !is_plain_int(r2))
            throw;
        VKIT_DEBUG(LOGGER, "ValueError in 'partial_tucker', trying to fix...");
        if (r1.equal(r2) && py::bool_(self.attr("raise_scipy")))
            throw;
        failed = true;
        failure = vkit::str(e.value());
    }
    if (failed) {
        if (r1.equal(r2)) {
            VKIT_DEBUG(LOGGER, "'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\n%s",
                       failure);
            return none();
        }
        self.attr("rank") = r1 < r2 ? r1 : r2;
        return self.attr("transform_layer")(layer);
    }

    TuckerFactors f = unpack_tucker(result);
    py::object fwd = self.attr("framework").attr("get_conv_forward_cls")(layer);
    py::object dilation = layer.attr("dilation");
    py::object first = build_conv(fwd, ext(f.first, 0), ext(f.first, 1), py::int_(1), py::int_(1), py::int_(0),
                                  dilation, py::bool_(false));
    py::object core = build_conv(py::type::of(layer), ext(f.core, 1), ext(f.core, 0), layer.attr("kernel_size"),
                                 layer.attr("stride"), layer.attr("padding"), dilation, py::bool_(false));
    py::object last = build_conv(fwd, ext(f.last, 1), ext(f.last, 0), py::int_(1), py::int_(1), py::int_(0),
                                 dilation, use_bias);
    if (py::bool_(use_bias))
        last.attr("bias") = layer.attr("bias");
    py::tuple spatial = int_range(2, dim + 2);
    first.attr("weights") = expand_dims(transpose(f.first, py::make_tuple(1, 0)), spatial);
    last.attr("weights") = expand_dims(f.last, spatial);
    core.attr("weights") = transposed ? transpose(f.core, swap) : f.core;
    py::list out;
    out.append(first);
    out.append(core);
    out.append(last);
    return out;
}

void register_tucker(py::module_& m, py::object base, bool raise_scipy_default) {
    vkit::ClassBuilder b(m, "Tucker", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Replaces a convolution by the Tucker-2 triple: pointwise projection, core convolution, pointwise "
          "expansion. `rank` is r or (outputs rank, inputs rank).")
        .attr("NAME", py::str("tucker"))
        .def_init(
            [ref](py::object self, py::object framework, py::object rank, py::object init_method,
                  py::object raise_scipy) {
                init_parent(ref, self, framework);
                self.attr("rank") = rank;
                self.attr("init_method") = init_method;
                self.attr("raise_scipy") = raise_scipy;
            },
            py::arg("framework"), py::arg("rank"), py::arg("init_method") = "svd",
            py::arg("raise_scipy") = py::bool_(raise_scipy_default))
        .def("estimate_size", &primitive_estimate_size, py::arg("layer"))
        .def("transform_layer", &tucker_transform, py::arg("layer"),
             "[first, core, last]: the three new layers, or None when the decomposition cannot be done.");
    finish_registered(b);
}

// ---------------------------------------------------------------------------
// CP

py::object cp_transform(py::object self, py::object layer) {
    if (!decomposable_conv(layer, "cp"))
        return none();
    py::int_ rank = rank_int(self.attr("rank"), "cp");
    py::object W = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");
    int dim = dim_of(layer);
    if (is_transposed(layer))
        W = transpose(W, swap_first_axes(dim));

    py::object init = self.attr("init_method");
    if (dim > 2 && !py::str("random").equal(init)) {
        VKIT_DEBUG(LOGGER, "Forcing 'random' init method for ConvND where N > 2");
        init = py::str("random");
    }
    VKIT_DEBUG(LOGGER, "%s CP rank %d", layer, rank);

    py::object result;
    try {
        result = call_parafac(W, rank, init, self.attr("n_iter_max"), self.attr("tol"));
    } catch (py::error_already_set& e) {
        if (!e.matches(np().attr("linalg").attr("LinAlgError")))
            throw;
        result = py::object();
    }
    if (!result) {
        VKIT_WARNING(LOGGER, "SingularMatrix error, cancelling CP on layer");
        return none();
    }

    py::object component_weights = result[py::int_(0)];
    py::list rval = py::list(result[py::int_(1)]);
    py::object w_last = rval[0];
    py::object w_first = rval[1];
    vkit::check(static_cast<int>(rval.size()) - 2 == dim, "");
    // Unit component weights unless the library normalised the factors.
    if (!component_weights.is_none())
        w_last = w_last * expand_dims(component_weights, py::make_tuple(0));

    py::object fwd = self.attr("framework").attr("get_conv_forward_cls")(layer);
    py::object dilation = layer.attr("dilation");
    py::object s_to_r = build_conv(fwd, ext(w_first, 0), ext(w_first, 1), py::int_(1), py::int_(1), py::int_(0),
                                   dilation, py::bool_(false));
    py::object r_to_t = build_conv(fwd, ext(w_last, 1), ext(w_last, 0), py::int_(1), py::int_(1), py::int_(0),
                                   dilation, use_bias);

    py::list depthwise;
    bool drop_depthwise = py::bool_(layer.attr("is_fully_pointwise")()) && py::bool_(self.attr("remove_pointwise"));
    if (drop_depthwise) {
        // Every spatial factor is a (1, R) row: fold their product into the last
        // pointwise layer, so the two layers still compute the decomposition.
        for (int i = 0; i < dim; ++i)
            w_last = w_last * py::object(py::object(rval[2 + i])[py::int_(0)]);
    } else {
        py::object stride = layer.attr("stride");
        py::object padding = layer.attr("padding");
        for (int i = 0; i < dim; ++i) {
            py::object depthwise_w = rval[2 + i];
            py::tuple kernel(dim), st(dim), pad(dim);
            for (int j = 0; j < dim; ++j) {
                kernel[j] = j == i ? py::object(ext(depthwise_w, 0)) : py::object(py::int_(1));
                st[j] = j == i ? py::object(stride[py::int_(i)]) : py::object(py::int_(1));
                pad[j] = j == i ? py::object(padding[py::int_(i)]) : py::object(py::int_(0));
            }
            py::object r = ext(depthwise_w, 1);
            py::object cls = self.attr("framework").attr("get_conv_depthwise_cls")(layer);
            py::object dw = build_conv(cls, r, r, kernel, st, pad, dilation, py::bool_(false), r);
            depthwise.append(dw);
            py::list expand_axis;
            for (int a = 1; a <= dim + 1; ++a)
                if (a != i + 2)
                    expand_axis.append(a);
            dw.attr("weights") = expand_dims(transpose(depthwise_w, py::make_tuple(1, 0)), py::tuple(expand_axis));
        }
    }
    if (py::bool_(use_bias))
        r_to_t.attr("bias") = layer.attr("bias");
    py::tuple spatial = int_range(2, dim + 2);
    s_to_r.attr("weights") = expand_dims(transpose(w_first, py::make_tuple(1, 0)), spatial);
    r_to_t.attr("weights") = expand_dims(w_last, spatial);

    py::list out;
    out.append(s_to_r);
    for (py::handle d : depthwise)
        out.append(d);
    out.append(r_to_t);
    return out;
}

void register_cp(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "CP", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Replaces a convolution by a pointwise convolution, one depthwise convolution per spatial axis and a "
          "second pointwise convolution, from a CP decomposition of rank `rank`.")
        .attr("NAME", py::str("cp"))
        .def_init(
            [ref](py::object self, py::object framework, py::object rank, py::object init_method,
                  py::object n_iter_max, py::object tol, py::object remove_pointwise) {
                init_parent(ref, self, framework);
                self.attr("rank") = single_rank(rank);
                self.attr("init_method") = init_method;
                self.attr("n_iter_max") = n_iter_max;
                self.attr("tol") = tol;
                self.attr("remove_pointwise") = remove_pointwise;
            },
            py::arg("framework"), py::arg("rank"), py::arg("init_method") = "svd", py::arg("n_iter_max") = 200,
            py::arg("tol") = 1e-6, py::arg("remove_pointwise") = true)
        .def("estimate_size", &primitive_estimate_size, py::arg("layer"))
        .def("transform_layer", &cp_transform, py::arg("layer"),
             "[pointwise, depthwise per axis..., pointwise], or None when the decomposition hits a singular matrix.");
    finish_registered(b);
}

// ---------------------------------------------------------------------------
// SVDLinear

py::object svd_transform(py::object self, py::object layer) {
    if (!is_linear(layer))
        vkit::raise_type_error("svd rewrites Linear layers, got " + vkit::repr(layer));
    py::object W = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");
    py::int_ rank = rank_int(self.attr("rank"), "svd");
    py::ssize_t outputs = extent(W, 0), inputs = extent(W, 1);
    py::ssize_t most = std::min(outputs, inputs);
    if (rank.cast<long long>() > most) {
        // More components than singular values: keep them all, so the declared
        // and the actual shapes agree.
        VKIT_DEBUG(LOGGER, "SVD rank %s clipped to %d, the most a (%d, %d) weight has", rank, most, outputs,
                   inputs);
        rank = py::int_(most);
    }
    VKIT_DEBUG(LOGGER, "%s SVD rank %s", layer, rank);
    py::tuple usv = truncated_svd(transpose(W, none()), rank);
    py::object U = usv[0], S = usv[1], V = usv[2];

    py::object cls = py::type::of(layer);
    py::object layer_u = build_linear(cls, ext(U, 0), rank, py::bool_(false));
    py::object layer_s = build_linear(cls, rank, rank, py::bool_(false));
    py::object layer_v = build_linear(cls, rank, ext(V, 1), use_bias);
    layer_u.attr("weights") = transpose(U, none());
    layer_s.attr("weights") = np().attr("diag")(S);
    layer_v.attr("weights") = transpose(V, none());
    if (py::bool_(use_bias))
        layer_v.attr("bias") = layer.attr("bias");
    py::list out;
    out.append(layer_u);
    out.append(layer_s);
    out.append(layer_v);
    return out;
}

void register_svd(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "SVDLinear", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Replaces a Linear layer by three: projection on `rank` singular components, their scaling, and the map "
          "to the outputs.")
        .attr("NAME", py::str("svd"))
        .def_init(
            [ref](py::object self, py::object framework, py::object rank) {
                init_parent(ref, self, framework);
                self.attr("rank") = single_rank(rank);
            },
            py::arg("framework"), py::arg("rank"))
        .def("estimate_size", &primitive_estimate_size, py::arg("layer"))
        .def("transform_layer", &svd_transform, py::arg("layer"), "[U, S, V]: three new Linear layers.");
    finish_registered(b);
}

// ---------------------------------------------------------------------------
// TensorSlicing and widening

py::tuple get_sin_sout(py::object layer) {
    if (is_linear(layer))
        return py::make_tuple("in_dimensions", "out_dimensions");
    return py::make_tuple("in_channels", "out_channels");
}

// A new layer of the member's class and settings, holding its weights and bias.
py::object copy_layer(py::handle member) {
    py::object copy;
    if (is_conv(member)) {
        copy = build_conv(py::type::of(member), member.attr("in_channels"), member.attr("out_channels"),
                          member.attr("kernel_size"), member.attr("stride"), member.attr("padding"),
                          member.attr("dilation"), member.attr("use_bias"), member.attr("groups"));
    } else if (is_linear(member)) {
        copy = build_linear(py::type::of(member), member.attr("in_dimensions"), member.attr("out_dimensions"),
                            member.attr("use_bias"));
    } else {
        vkit::raise_runtime_error("slicing only implemented for Linear or Convolution");
    }
    copy.attr("weights") = member.attr("weights");
    if (py::bool_(member.attr("use_bias")))
        copy.attr("bias") = member.attr("bias");
    return copy;
}

// New extents of the (outputs, inputs) axes of a weight array of shape `shp`
// (in that reading) sliced to `new_ranks` as layer kind `axis_type`
// (0: first layer of a group, 1: last layer, 2: middle layer).
std::pair<py::object, py::object> slice_extents(const py::tuple& shp, const py::object& new_ranks, int axis_type) {
    switch (axis_type) {
    case 0: return {new_ranks[py::int_(0)], shp[1]};
    case 1: return {shp[0], new_ranks[py::int_(1)]};
    case 2: return {new_ranks[py::int_(1)], new_ranks[py::int_(0)]};
    default: vkit::raise_value_error("axis can be 0, 1 or 2");
    }
}

py::tuple with_extents(const py::tuple& shp, const py::object& s0, const py::object& s1) {
    py::tuple out(shp.size());
    out[0] = s0;
    out[1] = s1;
    for (size_t i = 2; i < shp.size(); ++i)
        out[i] = shp[i];
    return out;
}

// A new array of shape `new_shape` holding the leading block of `W`, the rest
// filled with zeros or with normal draws around W's mean and deviation / 10.
//   W: (out, in, *kernel) -> new_shape (s0, s1, *kernel)
py::object resized_weights(const py::object& W, const py::tuple& new_shape, const std::string& init_type) {
    py::object numpy = np();
    py::object dtype = W.attr("dtype");
    py::object new_W;
    if (init_type == "zeroes") {
        new_W = numpy.attr("zeros")(new_shape, "dtype"_a = dtype);
    } else if (init_type == "sample") {
        py::object draw = numpy.attr("random").attr("normal")(numpy.attr("mean")(W), numpy.attr("std")(W),
                                                              "size"_a = new_shape);
        new_W = (draw / py::float_(10.0)).attr("astype")(dtype);
    } else {
        vkit::raise_value_error("Invalid init_type");
    }
    py::tuple shp = shape_of(W);
    py::ssize_t k0 = std::min(new_shape[0].cast<py::ssize_t>(), shp[0].cast<py::ssize_t>());
    py::ssize_t k1 = std::min(new_shape[1].cast<py::ssize_t>(), shp[1].cast<py::ssize_t>());
    py::tuple block = py::make_tuple(py::slice(0, k0, 1), py::slice(0, k1, 1));
    new_W[block] = py::object(W[block]);
    return new_W;
}

// Crops or grows one layer's weights to new output and input extents.
//   W: (out, in, *kernel) -> (s0, s1, *kernel), the leading block kept
// `axis_type` 0: first layer of a group, 1: last layer, 2: middle layer.
void slice_layer(py::object layer, py::object new_ranks, int axis_type, const std::string& init_type) {
    py::object W = layer.attr("weights");
    bool transposed = is_transposed(layer);
    py::tuple swap;
    if (transposed) {
        swap = swap_first_axes(dim_of(layer));
        W = transpose(W, swap);
    }
    auto [s0, s1] = slice_extents(shape_of(W), new_ranks, axis_type);
    bool grouped = is_conv(layer) && has_groups(layer);
    if (grouped) {
        // Handled as depthwise: one input per group, one group per output.
        s1 = py::int_(1);
        layer.attr("groups") = s0;
    }
    py::tuple new_shape = with_extents(shape_of(W), s0, s1);
    py::object new_W = resized_weights(W, new_shape, init_type);
    if (transposed)
        new_W = transpose(new_W, swap);

    py::tuple names = get_sin_sout(layer);
    layer.attr("weights") = new_W;
    py::object in_name = names[0], out_name = names[1];
    py::setattr(layer, in_name, grouped ? s0 : py::object(new_shape[1]));
    py::setattr(layer, out_name, py::object(new_shape[0]));
}

// Raises the units between two consecutive layers to `new_dim` by replicating
// units; without noise the pair computes the same function.
//   W1: (s, *rest1) -> (new_dim, *rest1); W2: (o, s, *k) -> (o, new_dim, *k)
void widen_layers(py::object self, py::object layer1, py::object layer2, py::object new_dim_obj, bool noise) {
    if (is_transposed(layer1) || is_transposed(layer2))
        vkit::raise(G("NotSupportedError"), "widening layers is not supported for ConvTranspose");
    py::ssize_t new_dim = new_dim_obj.cast<py::ssize_t>();
    py::object numpy = np();
    auto layer_wise_op = [&](py::object layer, int axis) {
        py::object W = layer.attr("weights");
        py::list shp = py::list(shape_of(W));
        vkit::check(shp[axis].cast<py::ssize_t>() < new_dim, "");
        py::list grown;
        for (size_t i = 0; i < py::len(shp); ++i)
            grown.append(static_cast<int>(i) == axis ? py::object(py::int_(new_dim)) : py::object(shp[i]));
        py::object new_W = numpy.attr("zeros")(py::tuple(grown), "dtype"_a = W.attr("dtype"));
        py::tuple lead(py::len(shp));
        for (size_t i = 0; i < py::len(shp); ++i)
            lead[i] = py::slice(0, shp[i].cast<py::ssize_t>(), 1);
        new_W[lead] = W;
        return std::make_tuple(W, new_W, shp);
    };
    auto [W1, new_W1, shp1] = layer_wise_op(layer1, 0);
    auto [W2, new_W2, shp2] = layer_wise_op(layer2, 1);
    vkit::check(shp1[0].equal(shp2[1]), "");
    py::ssize_t s = shp1[0].cast<py::ssize_t>();
    py::ssize_t n = new_dim - s;

    py::object idx = numpy.attr("random").attr("randint")(0, s, "size"_a = n);
    py::slice tail(s, new_dim, 1);
    py::slice all(0, PY_SSIZE_T_MAX, 1);
    new_W1[tail] = py::object(W1[idx]);

    // c(j) + 1 copies of unit j share its outgoing weights evenly.
    py::object copies = numpy.attr("bincount")(idx, "minlength"_a = s) + py::int_(1);
    py::object factor = py::float_(1.0) / py::object(copies[idx]);
    py::list fshape;
    fshape.append(1);
    fshape.append(n);
    for (size_t i = 2; i < py::len(shp2); ++i)
        fshape.append(1);
    factor = factor.attr("reshape")(py::tuple(fshape));
    new_W2[py::make_tuple(all, tail)] = py::object(W2[py::make_tuple(all, idx)]) * factor;
    py::list cshape;
    cshape.append(1);
    cshape.append(s);
    for (size_t i = 2; i < py::len(shp2); ++i)
        cshape.append(1);
    py::tuple head = py::make_tuple(all, py::slice(0, s, 1));
    new_W2[head] = py::object(new_W2[head]) / copies.attr("reshape")(py::tuple(cshape));

    if (noise) {
        py::object normal = numpy.attr("random").attr("normal");
        new_W1 = new_W1 + py::float_(1e-4) * normal();
        new_W2 = new_W2 + py::float_(1e-4) * normal();
        new_W1 = new_W1.attr("astype")(W1.attr("dtype"), "copy"_a = false);
        new_W2 = new_W2.attr("astype")(W2.attr("dtype"), "copy"_a = false);
    }
    py::tuple names = self.attr("get_sin_sout")(layer1);
    py::object in_name = names[0], out_name = names[1];
    layer1.attr("weights") = new_W1;
    py::setattr(layer1, out_name, py::int_(extent(new_W1, 0)));
    layer2.attr("weights") = new_W2;
    py::setattr(layer2, in_name, py::int_(extent(new_W2, 1)));
}

// One slice of one group member: as which kind of layer (`_slice`'s axis
// type), to which rank pair, with which fill.
struct SliceStep {
    size_t index;
    int axis_type;
    py::object ranks;
    std::string init_type;
};

// A group member as its slices leave it, worked out from shapes alone: its
// weights' shape read as (outputs, inputs, *kernel), and the counts and groups
// of the layer that replaces it.
struct SlicedMember {
    py::object member;
    bool conv = false, transposed = false;
    py::tuple swap;
    py::tuple shape;
    py::object groups, in_count, out_count;
};

// Applies one slice to a member's shape and settings, as `_slice` does to a
// layer; returns the new shape, or none when this route cannot stand for
// `_slice` (an extent that is not a positive integer).
py::object plan_step(SlicedMember& m, const SliceStep& step) {
    auto [s0, s1] = slice_extents(m.shape, step.ranks, step.axis_type);
    bool grouped = m.conv && !py::int_(1).equal(m.groups);
    if (grouped)
        s1 = py::int_(1);
    for (const py::object& s : {s0, s1})
        if (!is_plain_int(s) || s.cast<long long>() < 1)
            return none();
    if (grouped)
        m.groups = s0;
    m.shape = with_extents(m.shape, s0, s1);
    m.in_count = grouped ? s0 : py::object(m.shape[1]);
    m.out_count = m.shape[0];
    return m.shape;
}

// The slices the group takes under the primitive's algorithm, planned in order
// on `members`, with the shape each gives; false when the algorithm widens a
// pair instead or a slice cannot be planned.
bool plan_slices(py::handle self, std::vector<SlicedMember>& members, bool from_tucker,
                 std::vector<SliceStep>& steps, std::vector<py::tuple>& shapes) {
    py::object new_ranks = self.attr("new_ranks");
    py::object algorithm = self.attr("expansion_algorithm");
    size_t count = members.size();
    auto add = [&](size_t index, int axis_type, py::object ranks, const std::string& init) {
        steps.push_back({index, axis_type, std::move(ranks), init});
        py::object shape = plan_step(members[index], steps.back());
        if (shape.is_none())
            return false;
        shapes.push_back(shape);
        return true;
    };
    std::string init_type;
    bool algo3 = algorithm.equal(py::int_(3)), algo4 = algorithm.equal(py::int_(4));
    if (algo3 || algo4) {
        init_type = algo3 ? "zeroes" : "sample";
        py::object r0 = new_ranks[py::int_(0)], r1 = new_ranks[py::int_(1)];
        if (count == 2) {
            py::object w = r0 < r1 ? r1 : r0;
            if (w.cast<py::ssize_t>() > members[0].shape[0].cast<py::ssize_t>())
                return false;
        } else if (count == 3 && from_tucker) {
            if (r0.cast<py::ssize_t>() > members[0].shape[0].cast<py::ssize_t>() ||
                r1.cast<py::ssize_t>() > members[2].shape[1].cast<py::ssize_t>())
                return false;
            // The core takes the input side's rank first, then the output side's.
            return add(0, 0, new_ranks, "zeroes") &&
                   add(1, 2, py::make_tuple(r0, members[1].shape[0]), "zeroes") &&
                   add(2, 1, new_ranks, "zeroes") &&
                   add(1, 2, py::make_tuple(members[1].shape[1], r1), "zeroes");
        }
    } else {
        init_type = algorithm.equal(py::int_(1)) ? "zeroes" : "sample";
    }
    // First layer, middle layers, last layer; a single layer as first, then last.
    for (size_t i = 0; i < count; ++i) {
        if (i == 0 && !add(i, 0, new_ranks, init_type))
            return false;
        if (i + 1 == count && !add(i, 1, new_ranks, init_type))
            return false;
        if (i != 0 && i + 1 != count && !add(i, 2, new_ranks, init_type))
            return false;
    }
    return true;
}

// A new layer of the member's class and settings, with the counts its slices
// leave it.
py::object build_sliced(const SlicedMember& m) {
    py::handle member = m.member;
    py::object use_bias = member.attr("use_bias");
    if (!m.conv)
        return build_linear(py::type::of(member), m.in_count, m.out_count, use_bias);
    return build_conv(py::type::of(member), m.in_count, m.out_count, member.attr("kernel_size"),
                      member.attr("stride"), member.attr("padding"), member.attr("dilation"), use_bias, m.groups);
}

// Slices the group into new layers built once, at their final shapes, rather
// than into full copies of the members that are then cut down: the same
// layers and weights as `_slice` leaves on copies, fills drawn in the same
// order.  None when the algorithm widens a pair, a slice cannot be planned,
// or a bias would not fit its new layer: the caller then slices copies.
py::object slice_planned(py::handle self, std::vector<SlicedMember> members, bool from_tucker) {
    std::vector<SliceStep> steps;
    std::vector<py::tuple> shapes;
    if (!plan_slices(self, members, from_tucker, steps, shapes))
        return none();
    for (const SlicedMember& m : members)
        if (py::bool_(m.member.attr("use_bias")) && !m.out_count.equal(py::int_(py::len(m.member.attr("bias")))))
            return none();

    py::list layers;
    std::vector<py::object> weights;
    for (const SlicedMember& m : members) {
        py::object layer = build_sliced(m);
        layers.append(layer);
        // The member's weights as a copy of it would hold them: C-ordered, in
        // the dtype of a new layer.
        weights.push_back(m.member.attr("weights").attr("astype")(layer.attr("weights").attr("dtype"),
                                                                    "order"_a = "C", "copy"_a = false));
    }
    for (size_t k = 0; k < steps.size(); ++k) {
        const SlicedMember& m = members[steps[k].index];
        py::object& W = weights[steps[k].index];
        py::object new_W = resized_weights(m.transposed ? transpose(W, m.swap) : W, shapes[k], steps[k].init_type);
        // Stored C-ordered between slices, as a layer would hold them.
        W = m.transposed ? np().attr("ascontiguousarray")(transpose(new_W, m.swap)) : new_W;
    }
    for (size_t i = 0; i < members.size(); ++i) {
        py::object layer = layers[i];
        layer.attr("weights") = weights[i];
        if (py::bool_(members[i].member.attr("use_bias")))
            layer.attr("bias") = members[i].member.attr("bias");
    }
    return layers;
}

// Slices copies of the members through `_slice` and `_widen_layers`.
py::list slice_copies(py::object self, const std::vector<SlicedMember>& members, bool from_tucker) {
    py::object new_ranks = self.attr("new_ranks");
    py::list copies;
    for (const SlicedMember& m : members)
        copies.append(copy_layer(m.member));

    py::object algorithm = self.attr("expansion_algorithm");
    std::string init_type;
    auto slice_one = [&](py::handle layer, py::object ranks, int axis_type, const std::string& init) {
        self.attr("_slice")(layer, ranks, axis_type, init);
    };
    size_t count = copies.size();
    bool algo3 = algorithm.equal(py::int_(3)), algo4 = algorithm.equal(py::int_(4));
    if (algo3 || algo4) {
        bool noise = algo4;
        init_type = algo3 ? "zeroes" : "sample";
        py::object r0 = new_ranks[py::int_(0)], r1 = new_ranks[py::int_(1)];
        if (count == 2) {
            py::object w = r0 < r1 ? r1 : r0;
            py::object first = copies[0], second = copies[1];
            if (w.cast<py::ssize_t>() > out_count(first)) {
                self.attr("_widen_layers")(first, second, w, noise);
                return copies;
            }
        } else if (count == 3 && from_tucker) {
            py::object first = copies[0], core = copies[1], last = copies[2];
            if (r0.cast<py::ssize_t>() > out_count(first)) {
                self.attr("_widen_layers")(first, core, r0, noise);
            } else {
                slice_one(first, new_ranks, 0, "zeroes");
                slice_one(core, py::make_tuple(r0, out_count(core)), 2, "zeroes");
            }
            if (r1.cast<py::ssize_t>() > in_count(last)) {
                self.attr("_widen_layers")(core, last, r1, noise);
            } else {
                slice_one(last, new_ranks, 1, "zeroes");
                slice_one(core, py::make_tuple(in_count(core), r1), 2, "zeroes");
            }
            return copies;
        }
    } else {
        init_type = algorithm.equal(py::int_(1)) ? "zeroes" : "sample";
    }
    for (size_t i = 0; i < count; ++i) {
        if (i == 0)
            slice_one(copies[i], new_ranks, 0, init_type);
        if (i + 1 == count)
            slice_one(copies[i], new_ranks, 1, init_type);
        if (i != 0 && i + 1 != count)
            slice_one(copies[i], new_ranks, 2, init_type);
    }
    return copies;
}

// `_slice` as this class defines it; a subclass or a patch that replaces it
// gets the copies to slice.
py::handle OWN_SLICE;

bool slices_as_defined(py::handle self) { return py::object(py::type::of(self).attr("_slice")).is(OWN_SLICE); }

py::object slicing_transform(py::object self, py::object group) {
    std::vector<SlicedMember> members;
    py::list shapes;
    for (py::handle member : group) {
        if (is_conv(member) && grouped_transposed(member, "slicing"))
            return none();
        SlicedMember m;
        m.member = py::reinterpret_borrow<py::object>(member);
        m.conv = is_conv(member);
        if (!m.conv && !is_linear(member))
            vkit::raise_runtime_error("slicing only implemented for Linear or Convolution");
        m.transposed = m.conv && is_transposed(member);
        py::object W = member.attr("weights");
        shapes.append(shape_of(W));
        if (m.transposed) {
            m.swap = swap_first_axes(dim_of(member));
            W = transpose(W, m.swap);
        }
        m.shape = shape_of(W);
        if (m.conv)
            m.groups = member.attr("groups");
        members.push_back(std::move(m));
    }
    py::object primitive = group.attr("meta").attr("get")("primitive", none());
    bool from_tucker = py::str("tucker").equal(primitive);
    VKIT_DEBUG(LOGGER, "layers shapes %s slicing %s", py::tuple(shapes), self.attr("new_ranks"));

    if (slices_as_defined(self)) {
        py::object layers = slice_planned(self, members, from_tucker);
        if (!layers.is_none())
            return layers;
    }
    return slice_copies(self, members, from_tucker);
}

void register_slicing(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "TensorSlicing", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Changes the inner ranks of a layer group made by a decomposition: crops, grows or widens copies of its "
          "layers. `rank` is r or (outputs of the first layer, inputs of the last layer).")
        .attr("NAME", py::str("slicing"))
        .def_init(
            [ref](py::object self, py::object framework, py::object rank, py::object expansion_algorithm) {
                init_parent(ref, self, framework);
                self.attr("expansion_algorithm") = expansion_algorithm;
                self.attr("new_ranks") = is_plain_int(rank) ? py::object(py::make_tuple(rank, rank)) : rank;
            },
            py::arg("framework"), py::arg("rank"), py::arg("expansion_algorithm") = 1)
        .def("estimate_size", &primitive_estimate_size, py::arg("layer"))
        .def("transform_layer", &slicing_transform, py::arg("layer"),
             "New copies of the group's layers with the new inner ranks, in the group's order.")
        .def_static("get_sin_sout", &get_sin_sout, py::arg("layer"),
                    "Names of the properties holding the layer's input and output counts.")
        .def(
            "_slice",
            [](py::object, py::object layer, py::object new_ranks, int axis_type, const std::string& init_type) {
                slice_layer(layer, new_ranks, axis_type, init_type);
            },
            py::arg("layer"), py::arg("new_ranks"), py::arg("axis_type"), py::arg("init_type") = "zeroes",
            "Crops or grows `layer` in place; `init_type` \"zeroes\" or \"sample\" fills new entries.")
        .def("_widen_layers", &widen_layers, py::arg("layer1"), py::arg("layer2"), py::arg("new_dim"),
             py::arg("noise") = true,
             "Widens the outputs of `layer1` and the inputs of `layer2` to `new_dim` by replicating units.");
    OWN_SLICE = py::object(finish_registered(b).attr("_slice")).release();
}

// ---------------------------------------------------------------------------
// Channel pruning

// A fraction of a layer's channels to prune: a real number in [0, 1).
py::object checked_ratio(py::object ratio) {
    static py::handle real = py::object(py::module_::import("numbers").attr("Real")).release();
    if (!py::isinstance(ratio, real) || PyBool_Check(ratio.ptr()))
        vkit::raise_type_error("pruning ratio must be a real number, got " + vkit::repr(ratio));
    double r = ratio.cast<double>();
    if (!(r >= 0.0 && r < 1.0))
        vkit::raise_value_error("pruning ratio must be in [0, 1), got " + vkit::repr(ratio));
    return ratio;
}

int output_axis(py::handle layer) { return is_transposed(layer) ? 1 : 0; }

py::list prunable_idxs(py::object, py::object layer) {
    py::ssize_t n = extent(layer.attr("weights"), output_axis(layer));
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i)
        out.append(i);
    return out;
}

py::object prune_transform(py::object self, py::object layer) {
    if (grouped_transposed(layer, "channel pruning"))
        return none();
    py::object names = G("TensorSlicing").attr("get_sin_sout")(layer);
    py::object s_out = names[py::int_(1)];
    py::object idxs = self.attr("get_idxs")(layer);
    self.attr("graph_surgeon").attr("prune_channels")(layer, idxs);
    py::setattr(layer, s_out, py::int_(extent(layer.attr("weights"), output_axis(layer))));
    return layer;
}

// ceil(n * ratio), read at nine decimals so that a ratio such as
// 0.7400000000000002 takes 37 of 50 channels and not 38; and never the last
// channel, which would leave the layer without an output.
py::object how_many(py::object self, py::ssize_t n) {
    py::object product = py::float_(static_cast<double>(n) * self.attr("ratio").cast<double>());
    py::object count = G("ceil")(py::module_::import("builtins").attr("round")(product, 9));
    return py::int_(std::max<py::ssize_t>(std::min<py::ssize_t>(count.cast<py::ssize_t>(), n - 1), 0));
}

py::list ln_get_idxs(py::object self, py::object layer) {
    py::list idxs = self.attr("get_prunable_idxs")(layer);
    py::ssize_t k = how_many(self, static_cast<py::ssize_t>(idxs.size())).cast<py::ssize_t>();
    py::object norms = layer.attr("norm")(self.attr("N"));
    // Weakest first; ties keep channel order.
    py::object order = np().attr("argsort")(norms, "kind"_a = "stable");
    return order[py::slice(0, std::max<py::ssize_t>(k, 0), 1)].attr("tolist")();
}

py::object random_get_idxs(py::object self, py::object layer) {
    py::list idxs = self.attr("get_prunable_idxs")(layer);
    py::object k = how_many(self, static_cast<py::ssize_t>(idxs.size()));
    return G("random").attr("sample")(idxs, "k"_a = k);
}

void register_pruning(py::module_& m, py::object base) {
    vkit::ClassBuilder cb(m, "ChannelPruning", py::make_tuple(base), true);
    vkit::ClassRef cref = cb.ref();
    cb.doc("Prunes output channels of a layer through the model's graph surgeon, which also adapts the layers "
           "that consume them.")
        .def_init(
            [cref](py::object self, py::object framework, py::object graph_surgeon) {
                init_parent(cref, self, framework);
                self.attr("graph_surgeon") = graph_surgeon;
            },
            py::arg("framework"), py::arg("graph_surgeon"))
        .def("estimate_size", &primitive_estimate_size, py::arg("layer"))
        .def_abstract("get_idxs", "Return list of indexes of output channels to prune")
        .def("get_prunable_idxs", &prunable_idxs, py::arg("layer"), "Every output channel index, ascending.")
        .def("transform_layer", &prune_transform, py::arg("layer"),
             "Prunes the channels `get_idxs` names and returns the layer itself.");
    py::object channel_pruning = cb.finish();

    auto ratio_init = [](const vkit::ClassRef& ref) {
        return [ref](py::object self, py::object framework, py::object ratio, py::kwargs kw) {
            checked_ratio(ratio);
            init_parent(ref, self, framework, kw);
            self.attr("ratio") = ratio;
        };
    };

    vkit::ClassBuilder lb(m, "_LnChannelPruning", py::make_tuple(channel_pruning));
    lb.doc("Prunes the channels of smallest n-norm (n = `N`).")
        .attr("N", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .def_init(ratio_init(lb.ref()), py::arg("framework"), py::arg("ratio"))
        .def("get_idxs", &ln_get_idxs, py::arg("layer"),
             "The ceil(n * ratio) channels of smallest norm (never all of them), in ascending order of norm.");
    py::object ln = lb.finish();

    vkit::ClassBuilder rb(m, "RandomChannelPruning", py::make_tuple(channel_pruning));
    rb.doc("Prunes channels drawn at random.")
        .attr("NAME", py::str("rcprune"))
        .def_init(ratio_init(rb.ref()), py::arg("framework"), py::arg("ratio"))
        .def("get_idxs", &random_get_idxs, py::arg("layer"), "ceil(n * ratio) distinct channels (never all of them) drawn at random.");
    finish_registered(rb);

    vkit::ClassBuilder l1(m, "L1ChannelPruning", py::make_tuple(ln));
    l1.doc("Prunes the channels of smallest L1 norm.").attr("N", py::int_(1)).attr("NAME", py::str("l1cprune"));
    finish_registered(l1);
    vkit::ClassBuilder l2(m, "L2ChannelPruning", py::make_tuple(ln));
    l2.doc("Prunes the channels of smallest L2 norm.").attr("N", py::int_(2)).attr("NAME", py::str("l2cprune"));
    finish_registered(l2);
}

}  // namespace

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
