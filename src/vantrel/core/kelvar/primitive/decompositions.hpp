// Layer primitives: Tucker, CP and truncated SVD.
//
// A part of _primitive.cpp, which includes it once, after the module's common
// helpers (THIS, G, LOGGER, np, none) and, for the parts that define
// primitives, after the Primitive base.  Not a header to include elsewhere.
#pragma once

namespace {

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

// The Tucker rank pair (outputs, inputs) that `rank` names: one integer for
// both axes, or a pair.
std::pair<py::int_, py::int_> tucker_ranks(py::handle rank, py::handle layer, const py::int_& most) {
    if (is_plain_int(rank)) {
        py::int_ r = checked_rank(rank, "tucker", layer, most);
        return {r, r};
    }
    if (!py::isinstance<py::sequence>(rank) || py::isinstance<py::str>(rank) || py::isinstance<py::bytes>(rank))
        vkit::raise_type_error("tucker rank for " + vkit::repr(layer) +
                               " must be an integer or a pair (outputs, inputs) of integers from 1 to " +
                               vkit::str(most) + ", got " + vkit::repr(rank));
    py::sequence pair = py::reinterpret_borrow<py::sequence>(rank);
    if (py::len(pair) != 2)
        vkit::raise_value_error("tucker rank must be an integer or a pair (outputs, inputs), got " + vkit::repr(rank));
    return {checked_rank(pair[0], "tucker", layer, most), checked_rank(pair[1], "tucker", layer, most)};
}

// TensorLy pads a factor with extra columns when a rank exceeds what the
// weight holds on that mode, and the core it then computes no longer
// reconstructs the weight (the layer's output can double).  Each rank is
// therefore clipped to its axis and to the rank of the weight unfolded along
// it, as the decomposition iterates it: at most the other rank times the
// kernel's extent.
//   W: (O, I, k1, ..., kD), K = k1 * ... * kD -> r1 <= min(O, r2 * K), r2 <= min(I, r1 * K)
std::pair<py::int_, py::int_> clipped_tucker_ranks(const py::int_& r1, const py::int_& r2, py::handle W) {
    py::tuple shape = shape_of(W);
    long long O = shape[0].cast<long long>(), I = shape[1].cast<long long>(), K = 1;
    for (size_t i = 2; i < shape.size(); ++i)
        K *= shape[i].cast<long long>();
    // Both ranks are at most the number of weights, so they fit.
    long long c1 = std::min(r1.cast<long long>(), O), c2 = std::min(r2.cast<long long>(), I);
    c1 = std::min(c1, c2 * K);
    c2 = std::min(c2, c1 * K);
    return {py::int_(c1), py::int_(c2)};
}

py::object tucker_transform(py::object self, py::object layer) {
    if (!decomposable_conv(layer, "tucker"))
        return none();
    py::object W = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");

    py::object rank = self.attr("rank");
    auto [asked1, asked2] = tucker_ranks(rank, layer, most_rank(W));

    int dim = dim_of(layer);
    bool transposed = is_transposed(layer);
    py::tuple swap = swap_first_axes(dim);
    if (transposed)
        W = transpose(W, swap);
    auto [r1, r2] = clipped_tucker_ranks(asked1, asked2, W);
    if (!r1.equal(asked1) || !r2.equal(asked2))
        VKIT_DEBUG(LOGGER, "%s: Tucker rank (%s, %s) clipped to (%d, %d), the most a weight of shape %s holds",
                   layer, asked1, asked2, r1, r2, shape_of(W));
    VKIT_DEBUG(LOGGER, "%s Tucker rank (%d, %d)", layer, r1, r2);

    py::object result;
    bool failed = false;
    std::string failure;
    try {
        vkit::BlasThreadLimit blas;
        result = call_tucker(W, r1, r2, self.attr("init_method"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError))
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
    py::object W = layer.attr("weights");
    py::int_ asked = checked_rank(self.attr("rank"), "cp", layer, most_rank(W));
    py::object use_bias = layer.attr("use_bias");
    int dim = dim_of(layer);
    if (is_transposed(layer))
        W = transpose(W, swap_first_axes(dim));
    // As the decomposer's ranks are: one rank for both channel axes, at most
    // the shorter of them.
    py::ssize_t outputs = extent(W, 0), inputs = extent(W, 1);
    py::int_ rank = at_most(asked, std::min(outputs, inputs));
    if (!rank.equal(asked))
        VKIT_DEBUG(LOGGER, "%s: CP rank %s clipped to %d, the shorter channel axis of a (%d, %d, ...) weight", layer,
                   asked, rank, outputs, inputs);

    py::object init = self.attr("init_method");
    if (dim > 2 && !py::str("random").equal(init)) {
        VKIT_DEBUG(LOGGER, "Forcing 'random' init method for ConvND where N > 2");
        init = py::str("random");
    }
    VKIT_DEBUG(LOGGER, "%s CP rank %d", layer, rank);

    py::object result;
    try {
        vkit::BlasThreadLimit blas;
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
    py::int_ asked = checked_rank(self.attr("rank"), "svd", layer, most_rank(W));
    py::ssize_t outputs = extent(W, 0), inputs = extent(W, 1);
    // More components than singular values: keep them all, so the declared
    // and the actual shapes agree.
    py::int_ rank = at_most(asked, std::min(outputs, inputs));
    if (!rank.equal(asked))
        VKIT_DEBUG(LOGGER, "SVD rank %s clipped to %d, the most a (%d, %d) weight has", asked, rank, outputs,
                   inputs);
    VKIT_DEBUG(LOGGER, "%s SVD rank %s", layer, rank);
    py::tuple usv;
    {
        vkit::BlasThreadLimit blas;
        usv = truncated_svd(transpose(W, none()), rank);
    }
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

}  // namespace
