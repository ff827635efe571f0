// Low-rank decomposition of whole networks: rank estimators, the operation
// factory of one layer, the pivot-driven Decomposer and the module function
// that decomposes from explicit per-layer lists.
//
// A rank estimator turns a layer into a rank pair (axis 0, axis 1 of its
// weights): fixed, scaled by the axis lengths, estimated by EVBMF, or the
// larger of EVBMF and a scaled floor.  Layers before pivot a are left alone,
// layers from a up to b get Tucker (high ranks), layers from b on get CP (low
// ranks); Linear layers always get a truncated SVD.  A layer whose
// replacement would hold at least as many weights as itself is left alone.
#include <vkit/abstract.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }
py::object kelvar_attr(const char* name) { return vkit::module_attr("vantrel.core.kelvar.kelvar", name); }
py::object base_attr(const char* name) { return vkit::module_attr("vantrel.core.transmutation.base", name); }

[[noreturn]] void raise_bare(py::handle type) { vkit::raise_with(type, py::none()); }

// `shape[i]` as the host indexes it, so a short shape raises IndexError.
py::object axis_length(py::handle weights, int i) { return weights.attr("shape").attr("__getitem__")(i); }

// --- RankEstimator ----------------------------------------------------------

py::object factory(py::object arg, py::kwargs kwargs) {
    py::object numbers = vkit::import("numbers");
    if (py::isinstance(arg, module_attr("RankEstimator")))
        return arg;
    bool is_bool = py::isinstance<py::bool_>(arg);
    if (!is_bool && py::isinstance(arg, numbers.attr("Integral")))
        return module_attr("FixedRank")(arg, **kwargs);
    if (!is_bool && py::isinstance(arg, numbers.attr("Real")))
        return module_attr("ScaledRank")(arg, **kwargs);
    if (py::isinstance<py::str>(arg)) {
        std::string text = arg.cast<std::string>();
        if (text == "evbmf")
            return module_attr("EVBMFRank")(**kwargs);
        if (text == "max_evbmf")
            return module_attr("MaxEVBMFRank")(0.2, **kwargs);
    }
    if (arg.is_none())
        return py::none();
    raise_bare(PyExc_TypeError);
}

bool known_mixing(py::handle mixing) {
    if (mixing.is_none())
        return true;
    if (!py::isinstance<py::str>(mixing))
        return false;
    std::string m = mixing.cast<std::string>();
    return m == "mean" || m == "min" || m == "max";
}

py::object mixed(py::object ranks, py::object mixing) {
    py::list values;
    for (py::handle r : ranks)
        values.append(r);
    std::string m = py::isinstance<py::str>(mixing) ? mixing.cast<std::string>() : std::string();
    py::object r;
    if (m == "mean") {
        double total = 0.0;
        for (py::handle v : values)
            total += py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
        r = module_attr("ceil")(total / static_cast<double>(values.size()));
    } else if (m == "max") {
        r = vkit::import("builtins").attr("max")(values);
    } else if (m == "min") {
        r = vkit::import("builtins").attr("min")(values);
    } else {
        vkit::raise_value_error(vkit::percent("Unknown rank mixing %s", py::make_tuple(mixing)));
    }
    return py::make_tuple(r, r);
}

bool is_integer(py::handle x) {
    return py::isinstance(x, vkit::import("numbers").attr("Integral")) && !py::isinstance<py::bool_>(x);
}

// The estimated pair, checked before any rounding: every rank an integer of
// at least 1, else a message that names the layer and the ranks accepted.
// A rank far above the weight (a FixedRank larger than a small layer, or
// 2**63) is lowered to twice the number of weights plus the multiple: after
// rounding it is still above every axis, so the operation's clip gives the
// same ranks, and the rounding stays within machine integers.
py::object checked_estimate(py::handle ranks, py::handle self, py::handle layer, py::handle weights) {
    py::int_ size(weights.attr("size"));
    auto refuse = [&](py::handle type, const std::string& what) {
        vkit::raise(type, vkit::str(py::type::handle_of(self).attr("__name__")) + " gave " + vkit::repr(ranks) +
                              " for " + vkit::repr(layer) + ": " + what +
                              "; a rank pair holds two integers of at least 1 (a rank above a weight axis is "
                              "clipped to it)");
    };
    if (!py::isinstance<py::tuple>(ranks) && !py::isinstance<py::list>(ranks))
        refuse(PyExc_TypeError, "not a rank pair");
    if (py::len(ranks) != 2)
        refuse(PyExc_ValueError, "not a rank pair");
    py::int_ far = py::int_(size * py::int_(2) + py::int_(self.attr("rank_multiple")));
    py::list out;
    for (py::handle r : ranks) {
        if (!is_integer(r))
            refuse(PyExc_TypeError, "not an integer");
        py::int_ value = py::reinterpret_borrow<py::object>(r);
        if (value < py::int_(1))
            refuse(PyExc_ValueError, "a rank below 1");
        out.append(value > far ? far : value);
    }
    return py::isinstance<py::tuple>(ranks) ? py::object(py::tuple(out)) : py::object(out);
}

// A rank pair of `layer` clipped to its weight axes (0, 1), as the
// primitives would clip it, so that the ranks the decomposer reports are the
// ones the layers get.  `one_rank`: the operation takes one rank for both axes
// (CP, SVD), so an equal pair stays equal, at most the shorter axis.  Anything
// but a pair of integers is left to the primitive to refuse.
py::object clipped_to_axes(py::object ranks, py::handle layer, bool one_rank) {
    if (!py::isinstance<py::tuple>(ranks) && !py::isinstance<py::list>(ranks))
        return ranks;
    if (py::len(ranks) != 2 || !is_integer(ranks[py::int_(0)]) || !is_integer(ranks[py::int_(1)]))
        return ranks;
    py::tuple shape = layer.attr("weights").attr("shape");
    py::int_ a0 = shape[0], a1 = shape[1];
    py::int_ r0 = py::object(ranks[py::int_(0)]), r1 = py::object(ranks[py::int_(1)]);
    if (one_rank && r0.equal(r1))
        a0 = a1 = a0 < a1 ? a0 : a1;
    py::int_ c0 = r0 > a0 ? a0 : r0, c1 = r1 > a1 ? a1 : r1;
    if (c0.equal(r0) && c1.equal(r1))
        return ranks;
    std::string text = vkit::str(layer) + ": ranks " + vkit::str(ranks) + " clipped to (" + vkit::str(c0) + ", " +
                       vkit::str(c1) + "), the weight axes " + vkit::str(shape);
    VKIT_DEBUG(VKIT_LOGGER, text.c_str());
    return py::make_tuple(c0, c1);
}

py::object estimator_call(py::object self, py::object layer) {
    py::object weights = layer.attr("weights");
    py::object ranks = self.attr("estimate")(weights);
    ranks = checked_estimate(ranks, self, layer, weights);
    py::object mixing = self.attr("mixing");
    if (!mixing.is_none())
        ranks = mixed(ranks, mixing);
    return module_attr("multiple_of")(ranks, self.attr("rank_multiple"));
}

void make_RankEstimator(py::module_& m) {
    vkit::ClassBuilder b(m, "RankEstimator", py::make_tuple(vkit::import("abc").attr("ABC")), true);
    vkit::ClassRef ref = b.ref();
    b.doc("Turns a layer into the rank pair (weight axis 0, weight axis 1) of its low-rank decomposition.\n\n"
          "`mixing` (None, \"mean\", \"min\" or \"max\") turns the pair into one rank for both axes; the result "
          "is then adjusted to a multiple of `rank_multiple`.")
        .def_static("factory", &factory, py::arg("arg"),
                    "The estimator that a rank specification names: an estimator (itself), an integer (FixedRank), "
                    "a real number (ScaledRank), \"evbmf\" (EVBMFRank), \"max_evbmf\" (MaxEVBMFRank(0.2)) or None "
                    "(None).  Keyword settings go to the estimator's constructor.")
        .def_init(
            [ref](py::object self, py::object mixing, py::object rank_multiple) {
                if (!known_mixing(mixing))
                    raise_bare(PyExc_AssertionError);
                vkit::super(*ref, self).attr("__init__")();
                self.attr("rank_multiple") = rank_multiple;
                self.attr("mixing") = mixing;
            },
            py::arg("mixing") = py::none(), py::arg("rank_multiple") = 1)
        .def("__call__", &estimator_call, py::arg("layer"),
             "The final rank pair of `layer`: estimate(layer.weights), mixed, then made a multiple of "
             "rank_multiple.  The decomposition operation clips it to the weight axes.")
        .attr("estimate", vkit::raising_abstract_method("estimate",
                                                        "Returns the raw rank pair (axis 0, axis 1) of `weights`"));
    b.finish();
}

void make_FixedRank(py::module_& m) {
    vkit::ClassBuilder b(m, "FixedRank", py::make_tuple(m.attr("RankEstimator")));
    vkit::ClassRef ref = b.ref();
    b.doc("The same rank for both axes of every layer.")
        .def_init(
            [ref](py::object self, py::object rank, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(**kwargs);
                self.attr("rank") = rank;
            },
            py::arg("rank"))
        .def(
            "estimate", [](py::object self, py::object) { return py::make_tuple(self.attr("rank"), self.attr("rank")); },
            py::arg("weights"), "(rank, rank); the weights are not looked at.");
    b.finish();
}

// ceil(length * scale), refusing what math.ceil refuses.
py::object scaled_length(py::handle length, double scale) {
    double product = py::float_(py::reinterpret_borrow<py::object>(length)).cast<double>() * scale;
    if (std::isnan(product))
        vkit::raise_value_error("cannot convert float NaN to integer");
    if (std::isinf(product))
        vkit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return module_attr("ceil")(product);
}

py::tuple scaled_estimate(py::object self, py::object weights) {
    py::object s0 = axis_length(weights, 0);
    py::object s1 = axis_length(weights, 1);
    py::object scale_obj = self.attr("scale");
    double scale = py::float_(scale_obj).cast<double>();
    return py::make_tuple(scaled_length(s0, scale), scaled_length(s1, scale));
}

void make_ScaledRank(py::module_& m) {
    vkit::ClassBuilder b(m, "ScaledRank", py::make_tuple(m.attr("RankEstimator")));
    vkit::ClassRef ref = b.ref();
    b.doc("A fixed fraction `scale` of the lengths of weight axes 0 and 1, rounded up.")
        .def_init(
            [ref](py::object self, py::object scale, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(**kwargs);
                self.attr("scale") = scale;
            },
            py::arg("scale"))
        .def("estimate", &scaled_estimate, py::arg("weights"),
             "(ceil(shape[0] * scale), ceil(shape[1] * scale)).");
    b.finish();
}

py::object evbmf_estimate(py::object self, py::object weights) {
    py::object ranks = module_attr("evbmf_rank_estimator")(
        weights, py::arg("rank_ratio_if_EVBMF_fails") = self.attr("rank_ratio_if_EVMBF_fails"));
    std::string text = "Computed EVBMF ranks " + vkit::str(ranks);
    VKIT_DEBUG(VKIT_LOGGER, text.c_str());
    return ranks;
}

void make_EVBMFRank(py::module_& m) {
    vkit::ClassBuilder b(m, "EVBMFRank", py::make_tuple(m.attr("RankEstimator")));
    vkit::ClassRef ref = b.ref();
    b.doc("The ranks that empirical variational Bayesian matrix factorisation keeps for each weight axis; "
          "`rank_ratio_if_EVMBF_fails` of the axis length where that estimate is undefined.")
        .def_init(
            [ref](py::object self, py::object ratio, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(**kwargs);
                self.attr("rank_ratio_if_EVMBF_fails") = ratio;
            },
            py::arg("rank_ratio_if_EVMBF_fails") = 0.2)
        .def("estimate", &evbmf_estimate, py::arg("weights"), "The EVBMF rank pair of `weights`.");
    b.finish();
}

void make_MaxEVBMFRank(py::module_& m) {
    vkit::ClassBuilder b(m, "MaxEVBMFRank", py::make_tuple(m.attr("EVBMFRank")));
    vkit::ClassRef ref = b.ref();
    b.doc("Per axis, the larger of the EVBMF rank and ceil(`max_rank_ratio` * axis length).")
        .def_init(
            [ref](py::object self, py::object max_rank_ratio, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(**kwargs);
                self.attr("max_rank_estimator") = module_attr("ScaledRank")(max_rank_ratio);
            },
            py::arg("max_rank_ratio"))
        .def(
            "estimate",
            [ref](py::object self, py::object weights) {
                py::object evbmf = vkit::super(*ref, self).attr("estimate")(weights);
                py::object scaled = self.attr("max_rank_estimator").attr("estimate")(weights);
                py::list out;
                py::iterator s = py::iter(scaled);
                for (py::handle e : evbmf) {
                    if (s == py::iterator::sentinel())
                        break;
                    py::object sv = py::reinterpret_borrow<py::object>(*s);
                    // the scaled rank wins only when strictly greater
                    out.append(sv > py::reinterpret_borrow<py::object>(e) ? sv : py::reinterpret_borrow<py::object>(e));
                    ++s;
                }
                return py::tuple(out);
            },
            py::arg("weights"), "Element-wise maximum of the EVBMF and the scaled rank pairs.");
    b.finish();
}

// --- DecompositionOperation --------------------------------------------------

// --- the size of a replacement -------------------------------------------------

// Weights of the layers that replace one, as the primitives build them.  The
// layer's bias moves unchanged to the last of them, so it weighs the same on
// both sides.
//   SVD of an (m, n) weight at rank r: U (n -> r), S (r x r), V (r -> m)
long long svd_weights(long long m, long long n, long long r) { return r * (m + n) + r * r; }

//   Tucker-2 of an (O, I, kernel of K entries) weight at ranks (r1, r2): first
//   I -> r2, core r2 -> r1 over the kernel, last r1 -> O.  The primitive clips
//   each rank to its axis and to what the other rank times K can hold.
long long tucker_weights(long long O, long long I, long long K, long long r1, long long r2) {
    r1 = std::min(r1, O);
    r2 = std::min(r2, I);
    r1 = std::min(r1, r2 * K);
    r2 = std::min(r2, r1 * K);
    return I * r2 + r1 * r2 * K + r1 * O;
}

//   CP of an (O, I, k1, ..., kD) weight at rank R: pointwise I -> R, one
//   depthwise R x k_i per spatial axis (none when the kernel is pointwise: the
//   primitive folds them into the last layer), pointwise R -> O.
long long cp_weights(long long O, long long I, long long kernel_sum, long long R, bool pointwise) {
    R = std::min({R, O, I});
    return R * (I + O) + (pointwise ? 0 : R * kernel_sum);
}

// Both members of a rank pair as integers of at least 1, or false: anything
// else is the primitive's to refuse.
bool rank_pair(py::handle ranks, long long& r0, long long& r1) {
    if (!py::isinstance<py::tuple>(ranks) && !py::isinstance<py::list>(ranks))
        return false;
    if (py::len(ranks) != 2 || !is_integer(ranks[py::int_(0)]) || !is_integer(ranks[py::int_(1)]))
        return false;
    py::int_ a = py::object(ranks[py::int_(0)]), b = py::object(ranks[py::int_(1)]);
    // Ranks reach here clipped to the weight axes; a larger one is no rank to weigh.
    py::int_ top(static_cast<long long>(1) << 40);
    if (a < py::int_(1) || b < py::int_(1) || a > top || b > top)
        return false;
    r0 = a.cast<long long>();
    r1 = b.cast<long long>();
    return true;
}

// Weights of the replacement that operation `name` at `ranks` makes of
// `layer`, or -1 when the primitive will decide alone (ranks it refuses, a
// grouped convolution it leaves as it is).
long long replacement_weights(py::handle layer, const std::string& name, py::handle ranks) {
    long long r0 = 0, r1 = 0;
    if (!rank_pair(ranks, r0, r1))
        return -1;
    std::vector<long long> shape;
    for (py::handle axis : py::tuple(layer.attr("weights").attr("shape")))
        shape.push_back(axis.cast<long long>());
    if (shape.size() < 2)
        return -1;
    if (name == "svd")
        return r0 == r1 ? svd_weights(shape[0], shape[1], r0) : -1;
    if (!py::int_(1).equal(layer.attr("groups")))
        return -1;
    // A transposed convolution is decomposed with its first two axes exchanged.
    if (py::isinstance(layer, vkit::module_attr("vantrel.framework.tessel", "BaseTransposedConvolution")))
        std::swap(shape[0], shape[1]);
    long long product = 1, sum = 0;
    for (size_t i = 2; i < shape.size(); ++i) {
        product *= shape[i];
        sum += shape[i];
    }
    if (name == "tucker")
        return tucker_weights(shape[0], shape[1], product, r0, r1);
    return r0 == r1 ? cp_weights(shape[0], shape[1], sum, r0, py::bool_(layer.attr("is_fully_pointwise")())) : -1;
}

// (name, params), or the operation that leaves `layer` alone when its
// replacement would be no smaller: a decomposition is there to shrink a layer.
py::tuple unless_larger(py::handle layer, py::object name, py::dict params) {
    std::string method = vkit::str(name);
    long long replacement = replacement_weights(layer, method, params["rank"]);
    if (replacement < 0)
        return py::make_tuple(name, params);
    long long own = py::int_(layer.attr("weights").attr("size")).cast<long long>();
    if (replacement < own)
        return py::make_tuple(name, params);
    long long bias = py::bool_(layer.attr("use_bias")) ? py::int_(layer.attr("bias").attr("size")).cast<long long>() : 0;
    std::string text = vkit::str(layer) + ": left as it is, its " + method + " of rank " + vkit::str(params["rank"]) +
                       " would hold " + std::to_string(replacement + bias) + " parameters, the layer holds " +
                       std::to_string(own + bias);
    VKIT_DEBUG(VKIT_LOGGER, text.c_str());
    return py::make_tuple(py::none(), py::dict());
}

bool is_decomposition_method(py::handle method);

// The size rule, unless the factory was told to plan without it: a cooker
// asks for the methods and ranks of the decomposer's regions, and applies the
// rule to the ranks it decomposes with.
py::tuple sized(py::handle self, py::handle layer, py::object name, py::dict params) {
    if (!py::bool_(py::getattr(self, "_skip_larger", py::bool_(true))))
        return py::make_tuple(name, params);
    return unless_larger(layer, name, params);
}

// Parameters of the layers that a decomposition `operation` puts in place of
// its layer, as a size policy weighs them: the replacement's weights and the
// layer's bias, which moves to the last of them.  None for an operation that
// leaves its layer alone, or whose primitive decides alone.
py::object replacement_size(py::object operation) {
    if (operation.is_none() || !is_decomposition_method(operation.attr("name")))
        return py::none();
    py::object params = operation.attr("params");
    if (!vkit::contains(params, py::str("rank")))
        return py::none();
    py::object layer = operation.attr("layer");
    long long weights = replacement_weights(layer, vkit::str(operation.attr("name")), params["rank"]);
    if (weights < 0)
        return py::none();
    long long bias = py::bool_(layer.attr("use_bias")) ? py::int_(layer.attr("bias").attr("size")).cast<long long>() : 0;
    return py::int_(weights + bias);
}

bool is_decomposition_method(py::handle method) {
    if (!py::isinstance<py::str>(method))
        return false;
    std::string m = method.cast<std::string>();
    return m == "cp" || m == "tucker" || m == "svd";
}

py::tuple decomposition_make_layer_op(py::object self, py::object layer) {
    if (py::isinstance(layer, vkit::module_attr("vantrel.framework.tessel", "Linear"))) {
        py::object estimator = self.attr("linear_rank_estimator");
        if (estimator.is_none())
            raise_bare(PyExc_AssertionError);
        py::dict params;
        params["rank"] = clipped_to_axes(estimator(layer), layer, true);
        return sized(self, layer, py::str("svd"), params);
    }
    py::object rank = self.attr("rank_estimator")(layer);
    py::object method = self.attr("method");
    py::object name = method.equal(py::str("svd")) ? py::object(py::str("tucker")) : method;
    py::dict params;
    params["init_method"] = self.attr("init_method");
    params["rank"] = clipped_to_axes(rank, layer, name.equal(py::str("cp")));
    return sized(self, layer, name, params);
}

py::object decomposition_make_from_args(py::object layer, py::object method, py::object ranks, py::object init_method) {
    py::object estimator;
    if (py::isinstance<py::list>(ranks) || py::isinstance<py::tuple>(ranks)) {
        py::object fixed = ranks;
        estimator = py::cpp_function([fixed](py::object) { return fixed; }, py::name("constant_rank"),
                                     py::arg("layer"));
    } else {
        estimator = module_attr("RankEstimator").attr("factory")(ranks);
    }
    py::object op = module_attr("DecompositionOperation")(method, estimator, estimator, init_method);
    return op.attr("make_layer_op")(layer);
}

void make_DecompositionOperation(py::module_& m) {
    vkit::ClassBuilder(m, "DecompositionOperation", py::make_tuple(kelvar_attr("LayerOperationFactory")))
        .doc("The decomposition of one layer: `method` (\"cp\", \"tucker\" or \"svd\", which means Tucker for a "
             "convolution) with the rank from `rank_estimator`; a Linear layer gets a truncated SVD ranked by "
             "`linear_rank_estimator`.  A layer whose replacement would hold at least as many weights as itself "
             "gets the operation named None, which leaves it alone.")
        .def_init(
            [](py::object self, py::object method, py::object rank_estimator, py::object linear_rank_estimator,
               py::object init_method) {
                if (!is_decomposition_method(method))
                    raise_bare(PyExc_AssertionError);
                self.attr("method") = method;
                self.attr("rank_estimator") = rank_estimator;
                self.attr("linear_rank_estimator") = linear_rank_estimator;
                self.attr("init_method") = init_method;
            },
            py::arg("method"), py::arg("rank_estimator"), py::arg("linear_rank_estimator") = py::none(),
            py::arg("init_method") = "random")
        .def("_make_layer_op", &decomposition_make_layer_op, py::arg("layer"),
             "(operation name, params) for `layer`; (None, {}) when the decomposition would not shrink it.")
        .def_static("make_from_args", &decomposition_make_from_args, py::arg("layer"), py::arg("method"),
                    py::arg("ranks"), py::arg("init_method") = "random",
                    "The operation of `layer` from explicit settings: `ranks` as a list or tuple is the rank "
                    "itself, anything else a rank specification.")
        .finish();
}

// --- module functions ---------------------------------------------------------

void log_op(py::object operations) {
    py::object select = base_attr("select_operations_param");
    std::string methods = "Methods " + vkit::str(select(operations, "name"));
    VKIT_DEBUG(VKIT_LOGGER, methods.c_str());
    std::string ranks = "Ranks " + vkit::str(select(operations, "rank"));
    VKIT_DEBUG(VKIT_LOGGER, ranks.c_str());
}

py::object decompose(py::object kelvar, py::object model, py::object methods, py::object ranks,
                     py::object init_methods, py::object layers, py::object gleanor, py::object honel,
                     py::object verbose) {
    py::object executor = kelvar_attr("KelvarExecutor")(kelvar);
    if (!gleanor.is_none())
        layers = gleanor.attr("get_from_model")(model);
    if (layers.is_none())
        vkit::raise_type_error("decompose needs the layers to work on: give `layers` or a layer getter `gleanor`");
    py::ssize_t n = py::len(layers);
    if (py::isinstance<py::str>(init_methods)) {
        py::list repeated;
        for (py::ssize_t i = 0; i < n; ++i)
            repeated.append(init_methods);
        init_methods = repeated;
    }
    if (py::len(methods) != static_cast<size_t>(n) || py::len(ranks) != static_cast<size_t>(n) ||
        py::len(init_methods) != static_cast<size_t>(n))
        vkit::raise_runtime_error("Lists of layers, ranks, methods and init_methods should be of equal length");
    py::list operations;
    py::iterator m = py::iter(methods), r = py::iter(ranks), im = py::iter(init_methods);
    for (py::handle layer : layers) {
        py::object method = py::reinterpret_borrow<py::object>(*m);
        py::object rank = py::reinterpret_borrow<py::object>(*r);
        py::object init = py::reinterpret_borrow<py::object>(*im);
        ++m, ++r, ++im;
        if (method.is_none())
            operations.append(base_attr("NoneOperation")().attr("make_layer_op")(layer));
        else
            operations.append(module_attr("DecompositionOperation").attr("make_from_args")(layer, method, rank, init));
    }
    if (py::bool_(verbose))
        module_attr("log_op")(operations);
    return executor.attr("execute")(model, operations, honel);
}

// --- Decomposer -----------------------------------------------------------------

py::object decomposer_generator(py::object self) {
    py::tuple pivots = py::make_tuple(self.attr("a"), self.attr("b"));
    py::object op_cls = module_attr("DecompositionOperation");
    py::object none_policy = base_attr("NoneOperation")();
    py::object cp_policy = op_cls("cp", self.attr("cp_rank_estimator"),
                                  py::arg("linear_rank_estimator") = self.attr("linear_rank_estimator_high"),
                                  py::arg("init_method") = self.attr("init_method"));
    py::object tucker_policy = op_cls("tucker", self.attr("tucker_rank_estimator"),
                                      py::arg("linear_rank_estimator") = self.attr("linear_rank_estimator_low"),
                                      py::arg("init_method") = self.attr("init_method"));
    py::object skip_larger = py::getattr(self, "_skip_larger", py::bool_(true));
    cp_policy.attr("_skip_larger") = skip_larger;
    tucker_policy.attr("_skip_larger") = skip_larger;
    return base_attr("KelvarPolicyPivotsGenerator")(pivots, py::make_tuple(none_policy, tucker_policy, cp_policy),
                                                    py::arg("absolute_pivots") = self.attr("absolute_ab"),
                                                    py::arg("layer_getter") = self.attr("layer_getter"));
}

py::object lazy_decompose(py::object self, py::object model, py::object methods, py::object ranks,
                          py::object init_methods, py::object gleanor, py::object honel, py::object verbose) {
    py::object layers = gleanor.is_none() ? self.attr("get_layers")(model) : gleanor.attr("get_from_model")(model);
    if (methods.is_none())
        methods = self.attr("get_methods_names")(layers);
    if (ranks.is_none())
        ranks = self.attr("get_ranks")(layers);
    if (init_methods.is_none())
        init_methods = self.attr("init_method");
    if (honel.is_none())
        honel = self.attr("honel");
    return module_attr("decompose")(self.attr("kelvar"), model, methods, ranks,
                                    py::arg("init_methods") = init_methods, py::arg("layers") = layers,
                                    py::arg("honel") = honel, py::arg("verbose") = verbose);
}

void make_Decomposer(py::module_& m) {
    vkit::ClassBuilder b(m, "Decomposer", py::make_tuple(base_attr("ABKelvarApplicator")));
    vkit::ClassRef ref = b.ref();
    b.doc("Decomposes the selected layers of a model by region: none before pivot a, Tucker from a up to b, CP "
          "from b on; Linear layers get a truncated SVD ranked by `linear_rank_estimator` (one specification, or "
          "a tuple: Tucker region, CP region).  Estimators of the CP and Linear layers mix their ranks with "
          "`mixing`; every estimator rounds to `rank_multiple`.")
        .def_init(
            [ref](py::object self, py::object kelvar, py::object a, py::object b, py::object cp_rank_estimator,
                  py::object tucker_rank_estimator, py::object init_method, py::object linear_rank_estimator,
                  py::object rank_multiple, py::object mixing, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(kelvar, a, b, **kwargs);
                py::object factory = module_attr("RankEstimator").attr("factory");
                self.attr("init_method") = init_method;
                self.attr("cp_rank_estimator") =
                    factory(cp_rank_estimator, py::arg("mixing") = mixing, py::arg("rank_multiple") = rank_multiple);
                self.attr("tucker_rank_estimator") = factory(tucker_rank_estimator, py::arg("rank_multiple") = rank_multiple);
                if (py::isinstance<py::tuple>(linear_rank_estimator)) {
                    py::tuple pair = linear_rank_estimator;
                    if (pair.size() != 2)
                        vkit::raise_value_error("linear_rank_estimator as a tuple holds two specifications (Tucker "
                                                "region, CP region), got " + std::to_string(pair.size()));
                    self.attr("linear_rank_estimator_low") =
                        factory(pair[0], py::arg("mixing") = mixing, py::arg("rank_multiple") = rank_multiple);
                    self.attr("linear_rank_estimator_high") =
                        factory(pair[1], py::arg("mixing") = mixing, py::arg("rank_multiple") = rank_multiple);
                } else {
                    py::object shared = factory(linear_rank_estimator, py::arg("mixing") = mixing,
                                                py::arg("rank_multiple") = rank_multiple);
                    self.attr("linear_rank_estimator_low") = shared;
                    self.attr("linear_rank_estimator_high") = shared;
                }
                // A layer whose decomposition would be no smaller is left alone;
                // a cooker turns this off while it asks for its regions' methods.
                self.attr("_skip_larger") = true;
            },
            py::arg("kelvar"), py::arg("a") = 0.1, py::arg("b") = 0.5, py::arg("cp_rank_estimator") = 8,
            py::arg("tucker_rank_estimator") = "evbmf", py::arg("init_method") = "random",
            py::arg("linear_rank_estimator") = py::none(), py::arg("rank_multiple") = 1, py::arg("mixing") = "min")
        .def_property_readonly("_kelvar_generator", &decomposer_generator,
                               "A new KelvarPolicyPivotsGenerator: (none, Tucker, CP) policies over the pivots.")
        .def_property_readonly(
            "_to_log", [](py::object) { return module_attr("log_op"); }, "The module's log_op.")
        .def(
            "get_ranks", [](py::object self, py::object layers) { return self.attr("_get_op_param")("rank", layers); },
            py::arg("layers"), "The rank of each layer of `layers`, None for a layer left alone.")
        .def(
            "decompose",
            [](py::object self, py::object model, py::object verbose) {
                return self.attr("apply")(model, py::arg("verbose") = verbose);
            },
            py::arg("model"), py::arg("verbose") = false, "Decomposes `model` in place and returns it.")
        .def("lazy_decompose", &lazy_decompose, py::arg("model"), py::arg("methods") = py::none(),
             py::arg("ranks") = py::none(), py::arg("init_methods") = py::none(), py::arg("gleanor") = py::none(),
             py::arg("honel") = py::none(), py::arg("verbose") = false,
             "Decomposes `model` in place with the given methods, ranks and init methods, the Decomposer's own "
             "for those left None, and returns it.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(fission, m) {
    m.doc() = "Low-rank decomposition of networks: rank estimators, the Decomposer and decompose().";
    // Imported by name: the module does not load without them.
    py::object tools = vkit::import("vantrel.core.tools");
    m.attr("ceil") = tools.attr("ceil");
    m.attr("multiple_of") = tools.attr("multiple_of");
    m.attr("evbmf_rank_estimator") = vkit::module_attr("vantrel.core.transmutation.brest", "evbmf_rank_estimator");
    vkit::install_logger(m);
    make_RankEstimator(m);
    make_FixedRank(m);
    make_ScaledRank(m);
    make_EVBMFRank(m);
    make_MaxEVBMFRank(m);
    make_DecompositionOperation(m);
    m.def("_replacement_size", &replacement_size, py::arg("operation"),
          "Parameters (weights and bias) of the layers that a decomposition operation puts in place of its layer; "
          "None when it leaves the layer alone or its primitive decides alone.");
    m.def("log_op", &log_op, py::arg("operations"),
          "Logs the methods and the ranks of `operations` at debug level.");
    m.def("decompose", &decompose, py::arg("kelvar"), py::arg("model"), py::arg("methods"), py::arg("ranks"),
          py::arg("init_methods") = "random", py::arg("layers") = py::none(), py::arg("gleanor") = py::none(),
          py::arg("honel") = py::none(), py::arg("verbose") = false,
          "Decomposes `model` in place from per-layer lists (method \"cp\", \"tucker\", \"svd\" or None; rank "
          "pair or specification; init method) and returns it.");
    make_Decomposer(m);
}
