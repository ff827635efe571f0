// Layer primitives: tensor slicing and layer widening.
//
// A part of _primitive.cpp, which includes it once, after the module's common
// helpers (THIS, G, LOGGER, np, none) and, for the parts that define
// primitives, after the Primitive base.  Not a header to include elsewhere.
#pragma once

namespace {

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
    vkit::BlasThreadLimit blas;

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

}  // namespace
