// Layer primitives: layer kinds and shapes, rank arguments, building layers.
//
// A part of _primitive.cpp, which includes it once, after the module's common
// helpers (THIS, G, LOGGER, np, none) and, for the parts that define
// primitives, after the Primitive base.  Not a header to include elsewhere.
#pragma once

namespace {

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
    return py::isinstance(x, integral) && !py::isinstance<py::bool_>(x);
}

// The ranks a decomposition of a weight may be asked for: 1 up to the number
// of its entries.  A rank above one of its axes is clipped to it; one above
// the entries can only be a slip (a NaN turned into an integer, 2**63) and is
// refused.  `most` is that number of entries.
py::int_ most_rank(py::handle weights) { return py::int_(weights.attr("size")); }

// A rank as a Python int (NumPy integers accepted, big integers exact);
// anything else, or a rank outside 1 .. `most`, is refused with a message that
// names the primitive, the layer and the ranks accepted.
py::int_ checked_rank(py::handle x, const char* what, py::handle layer, const py::int_& most) {
    std::string accepted = std::string(what) + " rank for " + vkit::repr(layer) + " must be an integer from 1 to " +
                           vkit::str(most) + " (a rank above a weight axis is clipped to it)";
    if (!is_plain_int(x))
        vkit::raise_type_error(accepted + ", got " + vkit::repr(x));
    py::int_ r(py::reinterpret_borrow<py::object>(x));
    if (r < py::int_(1))
        vkit::raise_value_error(accepted + "; it must be at least 1, got " + vkit::repr(x));
    if (r > most)
        vkit::raise_value_error(accepted + "; it cannot exceed the number of weights, got " + vkit::repr(x));
    return r;
}

// min(r, bound) on Python ints.
py::int_ at_most(const py::int_& r, py::ssize_t bound) {
    py::int_ b(bound);
    return r > b ? b : r;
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

}  // namespace
