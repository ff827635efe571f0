// Batch-norm fusion: folds each batch normalisation into the convolution or
// Linear layer whose output it normalises, without training.
//
// In evaluation a batch norm computes y = gamma (x - mu) / sqrt(var + eps) +
// beta, an affine map per channel: y = alpha x + beta'.  When x = W u + b is
// the output of the layer before it, the pair becomes one layer with weights
// alpha W (per output channel) and bias alpha b + beta'; the batch norm is
// then replaced by an identity layer.
//
// A pair is fused only when the model's computation graph shows the batch
// norm as the one consumer of the layer's output, the batch norm's axis 1
// holds the layer's output channels, and neither's tensors are used
// elsewhere.  A model without a graph is left as it is: the order of its
// layers proves nothing about what feeds what.
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }
py::object tessel_attr(const char* name) { return vkit::module_attr("vantrel.framework.tessel", name); }
py::object kelvar_attr(const char* name) { return vkit::module_attr("vantrel.core.kelvar.kelvar", name); }
py::object numpy() { return py::module_::import("numpy"); }

std::string type_name(py::handle obj) { return vkit::str(py::type::handle_of(obj).attr("__name__")); }

const char* const OUTPUT_SCALE = "abscale_out";

// --- alpha and beta ---------------------------------------------------------

py::object as_vector(py::handle value) {
    return numpy().attr("asarray")(value, py::arg("dtype") = "float64");
}

// Why a batch norm's running variance cannot be divided by, or "" when it
// can: var + eps must be positive and finite in every channel, or the folded
// weights would hold infinity or NaN.
std::string variance_fault(py::handle var, py::handle eps) {
    py::object np = numpy();
    py::object denominator = as_vector(var) + eps;
    py::object usable = np.attr("logical_and")(np.attr("isfinite")(denominator), np.attr("greater")(denominator, 0.0));
    py::object bad = np.attr("flatnonzero")(np.attr("logical_not")(usable));
    if (py::len(bad) == 0)
        return "";
    return "running variance plus eps is " + vkit::str(denominator.attr("__getitem__")(bad[py::int_(0)])) +
           ", not a positive finite number, in channel(s) " + vkit::str(bad.attr("tolist")());
}

// alpha = gamma / sqrt(var + eps); beta = -(gamma mu) / sqrt(var + eps) + beta_bn.
// A batch norm without scale or shift reads as gamma = 1, beta_bn = 0.
py::tuple compute_alpha_beta(py::object bn) {
    py::object np = numpy();
    py::object mean = bn.attr("running_mean");
    py::object var = bn.attr("running_var");
    if (mean.is_none() || var.is_none())
        vkit::raise_value_error("batch norm " + type_name(bn) +
                                " keeps no running statistics: its output depends on each batch");
    std::string fault = variance_fault(var, bn.attr("eps"));
    if (!fault.empty())
        vkit::raise_value_error("batch norm " + type_name(bn) + " cannot be folded: " + fault);
    mean = as_vector(mean);
    var = as_vector(var);
    py::object gamma = bn.attr("weights");
    gamma = gamma.is_none() ? np.attr("ones_like")(mean) : as_vector(gamma);
    py::object shift = bn.attr("bias");
    shift = shift.is_none() ? np.attr("zeros_like")(mean) : as_vector(shift);
    py::object eps = bn.attr("eps");
    py::object alpha = gamma / np.attr("sqrt")(var + eps);
    py::object beta = (-(gamma * mean)) / np.attr("sqrt")(var + eps) + shift;
    return py::make_tuple(alpha, beta);
}

// --- who consumes a layer's output ----------------------------------------------

// The one layer that directly consumes each layer's output, where there is
// exactly one, and the number of axes of that output where an example pass
// measured it; layers are keyed by identity.  Only the model's computation
// graph proves who consumes what: without one, no layer has a consumer.
class Consumers {
public:
    Consumers(py::object model, py::object gleanor) { graph_ = from_graph(model, gleanor); }

    // The sole direct consumer of `layer`, or None.
    py::object of(py::handle layer) const {
        auto it = sole_.find(layer.ptr());
        if (it == sole_.end())
            return py::none();
        return it->second;
    }

    // Axes of `layer`'s output, or None when unknown.
    py::object output_ndim(py::handle layer) const {
        auto it = ndim_.find(layer.ptr());
        if (it == ndim_.end())
            return py::none();
        return it->second;
    }

    // Whether `layer` or its consumer has parameters or buffers that are also
    // used elsewhere: folding would change them for those users too.
    bool shares_tensors(py::handle layer) const { return shared_.count(layer.ptr()) > 0; }

    bool from_graph() const { return graph_; }
    const std::string& why_not() const { return why_not_; }

private:
    bool from_graph(py::object model, py::object gleanor) {
        if (!vkit::optional_attr(model, py::str("parse_into_graph"))) {
            why_not_ = "the model offers no computation graph";
            return false;
        }
        py::object inputs = py::none();
        py::object graph;
        try {
            py::object forward_pass = vkit::optional_attr(gleanor, py::str("forward_pass"));
            if (forward_pass && !forward_pass.is_none())
                inputs = forward_pass.attr("create_random_model_inputs")(1);
            graph = model.attr("parse_into_graph")(inputs);
        } catch (py::error_already_set& e) {
            if (!e.matches(vkit::module_attr("vantrel.vexceptions", "GraphParsingError")))
                throw;
            why_not_ = "the model cannot be parsed into a graph (" + vkit::str(e.value()) + ")";
            return false;
        }
        // Edges between nodes are needed, not only the layer selection.
        if (!vkit::optional_attr(graph, py::str("nodes")) ||
            !vkit::optional_attr(graph, py::str("successors"))) {
            why_not_ = "the model's graph holds no edges";
            return false;
        }
        py::list nodes = py::list(graph.attr("nodes"));
        py::list successors = py::list(graph.attr("successors"));
        std::unordered_map<PyObject*, int> calls;
        for (py::handle node : nodes) {
            py::object layer = node.attr("layer");
            if (!layer.is_none())
                ++calls[layer.ptr()];
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            py::object layer = nodes[i].attr("layer");
            // a layer called more than once has several outputs
            if (layer.is_none() || calls[layer.ptr()] != 1)
                continue;
            py::list next = py::list(successors[i]);
            if (next.size() != 1)
                continue;
            py::object consumer = nodes[next[0].cast<size_t>()].attr("layer");
            if (consumer.is_none() || calls[consumer.ptr()] != 1)
                continue;
            const py::str shares_tensors("shares_tensors");
            bool shared = py::bool_(vkit::attr_or(nodes[i], shares_tensors, py::bool_(false))) ||
                          py::bool_(vkit::attr_or(nodes[next[0].cast<size_t>()], shares_tensors, py::bool_(false)));
            keep(layer, consumer, vkit::attr_or(nodes[i], py::str("output_ndim"), py::none()), shared);
        }
        return true;
    }

    void keep(py::handle layer, py::handle consumer, py::object ndim, bool shared) {
        owned_.push_back(py::reinterpret_borrow<py::object>(layer));
        sole_[layer.ptr()] = py::reinterpret_borrow<py::object>(consumer);
        ndim_[layer.ptr()] = std::move(ndim);
        if (shared)
            shared_.insert(layer.ptr());
    }

    std::vector<py::object> owned_;  // keeps the keys alive
    std::unordered_map<PyObject*, py::object> sole_;
    std::unordered_map<PyObject*, py::object> ndim_;
    std::unordered_set<PyObject*> shared_;  // layers whose pair shares tensors with the rest of the model
    bool graph_ = false;
    std::string why_not_;
};

// Why a batch norm (which normalises axis 1 of its input) does not normalise
// the features of the layer before it, or "" when it does.  A convolution's
// channels lie on axis 1 of a batched output; a Linear layer's features lie
// on its last axis, which is axis 1 only for a two-axis output, and that only
// a measured pass can prove.  Without one, a convolution is proven only by a
// batch norm of two or three spatial axes, which takes batched inputs alone: a
// one-dimensional batch norm also takes (N, C), the output of a convolution on
// an unbatched input, whose axis 1 is a spatial one.
std::string feature_axis_fault(py::handle layer, py::handle bn, py::object ndim, py::handle conv_cls) {
    if (py::isinstance(layer, conv_cls)) {
        if (ndim.is_none()) {
            if (!py::isinstance(bn, tessel_attr("BatchNorm1D")))
                return "";
            return "the shape of its output is unknown, and a one-dimensional batch norm's axis 1 holds the "
                   "channels only of a batched input";
        }
        long long expected = layer.attr("DIM").cast<long long>() + 2;
        if (ndim.cast<long long>() == expected)
            return "";
        return "its output has " + vkit::str(ndim) + " axes, not " + std::to_string(expected) +
               ": its channels are not the batch norm's axis 1";
    }
    if (ndim.is_none())
        return "the shape of its output is unknown, so the batch norm's axis 1 may not hold its features";
    if (ndim.cast<long long>() == 2)
        return "";
    return "its output has " + vkit::str(ndim) + " axes: the batch norm normalises axis 1, not its features";
}

// --- bn_fuse ----------------------------------------------------------------------

py::object registry_with_output_scale(py::object kelvar);

py::object bn_fuse(py::object kelvar, py::object model, py::object gleanor, py::object verbose) {
    py::object executor = kelvar_attr("KelvarExecutor")(kelvar);
    bool any_transposed = false;
    py::object bn_cls = tessel_attr("BaseBatchNorm");
    py::object conv_cls = tessel_attr("BaseConvolution");
    py::object transposed_cls = tessel_attr("BaseTransposedConvolution");
    py::object linear_cls = tessel_attr("Linear");
    py::object is_bn = py::cpp_function([bn_cls](py::object layer) { return py::isinstance(layer, bn_cls); },
                                        py::name("is_batch_norm"), py::arg("layer"));
    gleanor.attr("condition") = vkit::module_attr("vantrel.core.gleanor", "chain_conditions")(
        py::make_tuple(gleanor.attr("condition"), is_bn), py::arg("and_chain") = false);
    py::list layers = py::list(gleanor.attr("get_from_model")(model));

    py::list operations;
    if (layers.size() > 1) {
        Consumers consumers(model, gleanor);
        if (!consumers.from_graph()) {
            std::string text = "Batch norm fusion: " + consumers.why_not() +
                               "; no pair can be proven to be a layer and the batch norm of its features, so "
                               "nothing is fused";
            VKIT_WARNING(VKIT_LOGGER, text.c_str());
        }
        std::unordered_set<PyObject*> used;
        py::object operation_cls = kelvar_attr("LayerOperation");
        for (py::handle l : layers) {
            if (!(py::isinstance(l, conv_cls) || py::isinstance(l, linear_cls)) || used.count(l.ptr()))
                continue;
            py::object n = consumers.of(l);
            if (n.is_none() || !py::isinstance(n, bn_cls) || used.count(n.ptr()))
                continue;
            if (consumers.shares_tensors(l)) {
                std::string text = "Not fusing " + type_name(n) + " into " + type_name(l) +
                                   ": their weights or statistics are also used elsewhere in the model";
                VKIT_DEBUG(VKIT_LOGGER, text.c_str());
                continue;
            }
            std::string axis_fault = feature_axis_fault(l, n, consumers.output_ndim(l), conv_cls);
            if (!axis_fault.empty()) {
                std::string text = "Not fusing " + type_name(n) + " into " + type_name(l) + ": " + axis_fault;
                VKIT_DEBUG(VKIT_LOGGER, text.c_str());
                continue;
            }
            if (n.attr("running_mean").is_none() || n.attr("running_var").is_none()) {
                std::string text = "Not fusing " + type_name(n) + " into " + type_name(l) +
                                   ": it keeps no running statistics";
                VKIT_DEBUG(VKIT_LOGGER, text.c_str());
                continue;
            }
            std::string fault = variance_fault(n.attr("running_var"), n.attr("eps"));
            if (!fault.empty()) {
                std::string text = "Not fusing " + type_name(n) + " into " + type_name(l) + ": " + fault;
                VKIT_WARNING(VKIT_LOGGER, text.c_str());
                continue;
            }
            py::tuple ab = compute_alpha_beta(n);
            py::object alpha = ab[0], beta = ab[1];
            bool transposed = py::isinstance(l, transposed_cls);
            if (transposed && !py::int_(1).equal(l.attr("groups"))) {
                std::string text = "Not fusing " + type_name(n) + " into grouped " + type_name(l);
                VKIT_DEBUG(VKIT_LOGGER, text.c_str());
                continue;
            }
            py::object weights = l.attr("weights");
            // output channels: axis 1 of a transposed convolution, axis 0 otherwise
            py::object channels = weights.attr("shape").attr("__getitem__")(transposed ? 1 : 0);
            if (!channels.equal(alpha.attr("shape").attr("__getitem__")(0)))
                continue;
            py::object old_bias = l.attr("bias");
            if (!old_bias.is_none())
                beta = alpha * as_vector(old_bias) + beta;
            py::dict params;
            params["alpha"] = alpha;
            params["beta"] = beta;
            operations.append(operation_cls(transposed ? OUTPUT_SCALE : "abscale", l, params));
            operations.append(operation_cls("identity", n, py::dict()));
            used.insert(l.ptr());
            used.insert(n.ptr());
            any_transposed = any_transposed || transposed;
        }
    }
    if (py::bool_(verbose))
        VKIT_DEBUG(VKIT_LOGGER, "Applying batch norm fusing over %d layers", py::int_(operations.size() / 2));
    if (operations.size() == 0)
        return model;
    if (any_transposed)
        executor = kelvar_attr("KelvarExecutor")(registry_with_output_scale(kelvar));
    return executor.attr("execute")(model, operations);
}

// --- scaling along the output channels of a transposed convolution -----------
//
// The registered "abscale" scales the first weight axis, which holds a
// transposed convolution's input channels; folding a batch norm needs its
// output channels scaled instead.

// weights (in, out, k...) * alpha[None, :, None...]; bias = beta.
py::object output_scale_transform(py::object self, py::object layer) {
    py::object np = numpy();
    py::object weights = layer.attr("weights");
    py::ssize_t n = py::len(weights.attr("shape"));
    if (n < 2)
        vkit::raise_value_error("scaling output channels needs weights of at least two axes, got " +
                                vkit::str(weights.attr("shape")));
    py::list shape;
    for (py::ssize_t i = 0; i < n; ++i)
        shape.append(i == 1 ? -1 : 1);
    py::object factor = np.attr("reshape")(np.attr("asarray")(self.attr("alpha")), py::tuple(shape));
    py::object scaled = np.attr("multiply")(weights, factor).attr("astype")(weights.attr("dtype"), py::arg("copy") = false);
    layer.attr("weights") = scaled;
    py::object beta = self.attr("beta");
    if (!beta.is_none())
        layer.attr("bias") = beta;
    return layer;
}

void make_OutputAlphaBetaScale(py::module_& m) {
    py::object base = vkit::module_attr("vantrel.core.kelvar._primitive", "AlphaBetaScaleLayer");
    vkit::ClassBuilder b(m, "OutputAlphaBetaScale", py::make_tuple(base));
    b.doc("Scales a transposed convolution's weights along their output-channel axis (axis 1) by `alpha` and, "
          "when `beta` is given, makes it the bias.")
        .attr("NAME", py::str(OUTPUT_SCALE))
        .def("transform_layer", &output_scale_transform, py::arg("layer"),
             "Scales `layer` in place and returns it; each weights[:, j, ...] is multiplied by alpha[j].");
    b.finish();
}

// The registry of one fusion run that holds a transposed convolution: the
// caller's, with the output-channel scaling added for this run only, so the
// process-wide registry keeps exactly the primitives.
py::object registry_with_output_scale(py::object kelvar) {
    py::object run = vkit::import("copy").attr("copy")(kelvar);
    py::dict operators = vkit::import("builtins").attr("dict")(kelvar.attr("OPERATORS"));
    operators[OUTPUT_SCALE] = module_attr("OutputAlphaBetaScale");
    run.attr("OPERATORS") = operators;
    return run;
}

}  // namespace

PYBIND11_MODULE(fusion, m) {
    m.doc() = "Batch-norm fusion: folding batch normalisation into the layer before it.";
    vkit::install_logger(m);
    m.def("compute_alpha_beta", &compute_alpha_beta, py::arg("bn"),
          "(alpha, beta) of a batch norm: alpha = gamma / sqrt(var + eps), beta = -(gamma mu) / sqrt(var + eps) "
          "+ shift, one entry per channel.");
    m.def("bn_fuse", &bn_fuse, py::arg("kelvar"), py::arg("model"), py::arg("gleanor"), py::arg("verbose") = false,
          "Folds every batch norm that is the sole consumer of a selected convolution or Linear layer into it and "
          "replaces the batch norm by an identity layer; returns `model`, changed in place.");
    make_OutputAlphaBetaScale(m);
}
