// Layer primitives: channel pruning.
//
// A part of _primitive.cpp, which includes it once, after the module's common
// helpers (THIS, G, LOGGER, np, none) and, for the parts that define
// primitives, after the Primitive base.  Not a header to include elsewhere.
#pragma once

namespace {

// ---------------------------------------------------------------------------
// Channel pruning

// A fraction of a layer's channels to prune: a real number in [0, 1).
py::object checked_ratio(py::object ratio) {
    static py::handle real = py::object(py::module_::import("numbers").attr("Real")).release();
    if (!py::isinstance(ratio, real) || py::isinstance<py::bool_>(ratio))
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

// The number of the n channels that `ratio` removes: ceil(n * ratio), the
// product first rounded to 9 decimals (0.74 * 50 reads 37.000000000000004,
// which is 37 channels, not 38), and at most n - 1: a pruning never empties a
// layer, so a 1-channel layer keeps its channel at any ratio.
py::object how_many(py::object self, py::ssize_t n) {
    double product = static_cast<double>(n) * self.attr("ratio").cast<double>();
    py::object k = G("ceil")(py::module_::import("builtins").attr("round")(product, 9));
    py::int_ most(std::max<py::ssize_t>(n - 1, 0));
    return k > most ? py::object(most) : k;
}

// The n-norm of each output channel of `layer`.  A surgeon that knows the
// model's couplings gives it summed over every layer the channel is cut from
// (the convolutions joined by a residual addition share their channels, and
// one of them alone, such as a one-input stem, says little about the group);
// a surgeon without that knowledge leaves it to the layer.
py::object channel_norms(py::handle self, py::handle layer) {
    py::object surgeon = self.attr("graph_surgeon");
    py::object n = self.attr("N");
    if (py::object norms = vkit::optional_attr(surgeon, py::str("channel_norms")))
        return norms(layer, n);
    return layer.attr("norm")(n);
}

py::list ln_get_idxs(py::object self, py::object layer) {
    py::list idxs = self.attr("get_prunable_idxs")(layer);
    py::ssize_t k = how_many(self, static_cast<py::ssize_t>(idxs.size())).cast<py::ssize_t>();
    py::object norms = channel_norms(self, layer);
    // Weakest first; ties keep channel order.
    py::object order = np().attr("argsort")(norms, "kind"_a = "stable");
    return order[py::slice(0, std::max<py::ssize_t>(k, 0), 1)].attr("tolist")();
}

// The random choice is the host's `random.sample`, drawn from Python's
// process-wide generator, which the engine never seeds: a caller who seeds it
// (`random.seed(...)` at the top of the script) makes a rerun choose the same
// channels, so its fine-tunings find their checkpoints again.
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
             "The ceil(n * ratio) channels (at most n - 1) of smallest norm, in ascending order of norm; the "
             "norms are summed over the coupled layers when the surgeon can tell them.");
    py::object ln = lb.finish();

    vkit::ClassBuilder rb(m, "RandomChannelPruning", py::make_tuple(channel_pruning));
    rb.doc("Prunes channels drawn at random.")
        .attr("NAME", py::str("rcprune"))
        .def_init(ratio_init(rb.ref()), py::arg("framework"), py::arg("ratio"))
        .def("get_idxs", &random_get_idxs, py::arg("layer"),
             "ceil(n * ratio) distinct channels (at most n - 1) drawn by `random.sample` from Python's "
             "process-wide generator, in the order drawn: seed it with `random.seed` for a repeatable choice.");
    finish_registered(rb);

    vkit::ClassBuilder l1(m, "L1ChannelPruning", py::make_tuple(ln));
    l1.doc("Prunes the channels of smallest L1 norm.").attr("N", py::int_(1)).attr("NAME", py::str("l1cprune"));
    finish_registered(l1);
    vkit::ClassBuilder l2(m, "L2ChannelPruning", py::make_tuple(ln));
    l2.doc("Prunes the channels of smallest L2 norm.").attr("N", py::int_(2)).attr("NAME", py::str("l2cprune"));
    finish_registered(l2);
}

}  // namespace
