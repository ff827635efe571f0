// Channel cooking: one temperature sets the inner widths (ranks) of a
// network's decomposed layers.
//
// A temperature scale turns the temperature t of a probe into one temperature
// per layer, over the depth of the network (flat, linear ramp, exponential
// decay, sigmoid step, or EVBMF-informed).  `scale_rank` turns a dimension and
// its layer's temperature into a rank: about r * t, rounded down so that a
// size predicted from t is never exceeded, at least 1, a multiple of the rank
// multiple, and never more than the axis it ranks.  `compute_size_temperature`
// inverts that size model.
//
// Two cookers: `TensorSlicingBased` re-slices the groups that a Tucker or SVD
// decomposition left in a model; `DecompositionBased` decomposes a model with a
// Decomposer whose Tucker ranks follow the temperature.  Both cook a clone and
// leave their model alone.
//
// This module does not log.
#include <pybind11/numpy.h>

#include <vkit/convert.hpp>
#include <vkit/recursion.hpp>
#include <vkit/vkit.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }
py::object kelvar_attr(const char* name) { return vkit::module_attr("vantrel.core.kelvar.kelvar", name); }

[[noreturn]] void raise_bare(py::handle type) { vkit::raise_with(type, py::none()); }

// `weights.shape[i]` of a layer wrapper, as the host indexes it.
py::object axis_length(py::handle layer, int i) {
    return layer.attr("weights").attr("shape").attr("__getitem__")(i);
}

// ---------------------------------------------------------------------------
// Temperature profiles, in plain C++.  Each ramp samples its curve at n evenly
// spaced points of [lo, hi] (both ends included; a single point is lo) and
// returns the values last point first, so the first layer gets the value at hi.

// The sample points of numpy.linspace(lo, hi, n).
std::vector<double> sample_points(double lo, double hi, long long n) {
    std::vector<double> x;
    if (n <= 0)
        return x;
    x.reserve(static_cast<size_t>(n));
    double step = n > 1 ? (hi - lo) / static_cast<double>(n - 1) : 0.0;
    for (long long k = 0; k < n; ++k)
        x.push_back(static_cast<double>(k) * step + lo);
    if (n > 1)
        x.back() = hi;
    return x;
}

template <typename Curve>
std::vector<double> reversed_profile(double lo, double hi, long long n, Curve curve) {
    std::vector<double> x = sample_points(lo, hi, n);
    std::vector<double> out(x.rbegin(), x.rend());
    for (double& v : out)
        v = curve(v);
    return out;
}

std::vector<double> linear_profile(long long n, double t, double deviation) {
    return reversed_profile(t * (1.0 - deviation), t * (1.0 + deviation), n, [](double x) { return x; });
}

std::vector<double> exponential_profile(long long n, double t, double xmin, double xmax, double a, double b, double c) {
    return reversed_profile(xmin, xmax, n, [=](double x) { return (b * std::exp(a * x) + c) * t; });
}

std::vector<double> sigmoid_profile(long long n, double t, double scale_x, double scale_y, double move_x,
                                    double move_y) {
    return reversed_profile(-scale_x, scale_x, n, [=](double x) {
        return (scale_y / (1.0 + std::exp(-(x + move_x))) + move_y) * t;
    });
}

py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    auto view = out.mutable_unchecked<1>();
    for (size_t i = 0; i < values.size(); ++i)
        view(static_cast<py::ssize_t>(i)) = values[i];
    return out;
}

long long layer_count(py::handle n, const char* cls) {
    long long count = vkit::arg<long long>(n, {cls, "n"});
    if (count < 0)
        vkit::raise_value_error(std::string(cls) + "._compute() argument 'n' must not be negative, got " +
                                std::to_string(count));
    return count;
}

// A scale's parameter, read afresh at every call.
double field(py::handle self, const char* cls, const char* name) {
    return vkit::arg<double>(self.attr(name), {cls, name});
}

// ---------------------------------------------------------------------------
// The temperature scales

py::object scale_factory(py::object name, py::kwargs kwargs) {
    if (!py::isinstance<py::str>(name))
        raise_bare(PyExc_ValueError);
    std::string n = name.cast<std::string>();
    const char* cls = n == "same"      ? "Same"
                      : n == "linear"  ? "Linear"
                      : n == "exp"     ? "Exponential"
                      : n == "sigmoid" ? "Sigmoid"
                      : n == "evbmf"   ? "EVBMFScale"
                                       : nullptr;
    if (!cls)
        raise_bare(PyExc_ValueError);
    return module_attr(cls)(**kwargs);
}

void make_TemperatureScale(py::module_& m) {
    vkit::ClassBuilder(m, "TemperatureScale")
        .doc("Turns the temperature of a cook into one temperature per layer: `scale(layers, t)` returns one "
             "value per element of `layers`, in the same order.")
        .def(
            "__call__", [](py::object, py::object, py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
            py::arg("layers"), py::arg("t"), "One temperature per layer; subclasses implement it.")
        .def_static("factory", &scale_factory, py::arg("name"),
                    "A new scale by name: \"same\", \"linear\", \"exp\", \"sigmoid\" or \"evbmf\", built from the "
                    "keyword arguments.")
        .finish();
}

// Rank-to-dimension ratio of one layer by EVBMF: the mean over weight axes 0
// and 1 of estimated rank / axis length.  A layer group is judged by its
// middle member, the core whose two axes are the group's inner widths.
double evbmf_factor(py::handle estimator, py::handle element, py::handle group_cls) {
    vkit::RecursionGuard guard(" while reading a layer group");
    if (py::isinstance(element, group_cls) || py::isinstance<py::list>(element)) {
        py::ssize_t n = static_cast<py::ssize_t>(py::len(element));
        if (n == 0)
            vkit::raise_value_error("an empty layer group has no weights to estimate ranks from");
        return evbmf_factor(estimator, element.attr("__getitem__")(n / 2), group_cls);
    }
    py::object ranks = estimator(element);
    double r0 = vkit::arg<double>(ranks.attr("__getitem__")(0), {"EVBMFScale", "rank[0]"});
    double r1 = vkit::arg<double>(ranks.attr("__getitem__")(1), {"EVBMFScale", "rank[1]"});
    double s0 = vkit::arg<double>(axis_length(element, 0), {"EVBMFScale", "weights.shape[0]"});
    double s1 = vkit::arg<double>(axis_length(element, 1), {"EVBMFScale", "weights.shape[1]"});
    return (r0 / s0 + r1 / s1) / 2.0;
}

void make_EVBMFScale(py::module_& m) {
    vkit::ClassBuilder b(m, "EVBMFScale", py::make_tuple(m.attr("TemperatureScale")));
    vkit::ClassRef ref = b.ref();
    b.doc("Each layer's temperature is t times the mean of its EVBMF rank-to-dimension ratios over weight axes 0 "
          "and 1 (a layer group: those of its middle member).")
        .def_init(
            [ref](py::object self, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(**kwargs);
                self.attr("_evbmf_function") = vkit::module_attr("vantrel.core.transmutation.fission", "EVBMFRank")();
            },
            "Builds the EVBMF estimator once; every call reuses it.")
        .def(
            "__call__",
            [](py::object self, py::object layers, py::object t) {
                double temperature = vkit::arg<double>(t, {"EVBMFScale", "t"});
                py::object estimator = self.attr("_evbmf_function");
                py::object group_cls = vkit::module_attr("vantrel.framework.model", "LayerGroup");
                std::vector<double> values;
                for (py::handle layer : layers)
                    values.push_back(evbmf_factor(estimator, layer, group_cls) * temperature);
                return to_array(values);
            },
            py::arg("layers"), py::arg("t"), "An array of one temperature per layer, in layer order.");
    b.finish();
}

void make_LengthBased(py::module_& m) {
    vkit::ClassBuilder(m, "_LengthBased", py::make_tuple(m.attr("TemperatureScale")))
        .doc("A scale whose result depends only on the number of layers and on t: `_compute(n, t)`.")
        .def(
            "__call__",
            [](py::object self, py::object layers, py::object t) {
                return self.attr("_compute")(py::len(layers), t);
            },
            py::arg("layers"), py::arg("t"), "`_compute(len(layers), t)`.")
        .def(
            "_compute", [](py::object, py::object, py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
            py::arg("n"), py::arg("t"), "One temperature for each of n layers; subclasses implement it.")
        .finish();
}

// The parts of a length-based scale common to all of them; the caller adds its
// constructor, which stores each parameter in the public field of its name.
vkit::ClassBuilder length_scale(py::module_& m, const char* name, const char* doc) {
    vkit::ClassBuilder b(m, name, py::make_tuple(m.attr("_LengthBased")));
    b.doc(doc);
    return b;
}

// Keywords no parameter took go on up the MRO, where the host refuses them.
void init_base(const vkit::ClassRef& ref, py::handle self, py::kwargs& kwargs) {
    vkit::super(*ref, self).attr("__init__")(**kwargs);
}

void make_length_scales(py::module_& m) {
    length_scale(m, "Same", "The same temperature t for every layer.")
        .def(
            "_compute",
            [](py::object, py::object n, py::object t) {
                long long count = layer_count(n, "Same");
                py::list out;
                for (long long i = 0; i < count; ++i)
                    out.append(t);
                return out;
            },
            py::arg("n"), py::arg("t"), "A list of n times t itself.")
        .finish();

    vkit::ClassBuilder lin = length_scale(
        m, "Linear", "A linear ramp from t * (1 + deviation) at the first layer down to t * (1 - deviation) at the last.");
    vkit::ClassRef lin_ref = lin.ref();
    lin.def_init(
           [lin_ref](py::object self, py::object deviation, py::kwargs kwargs) {
               // A deviation of 1 or more would cook the last layers at a temperature of 0 or below.
               if (!(deviation < py::int_(1)))
                   raise_bare(PyExc_AssertionError);
               init_base(lin_ref, self, kwargs);
               self.attr("deviation") = deviation;
           },
           py::arg("deviation") = 0.5)
        .def(
            "_compute",
            [](py::object self, py::object n, py::object t) {
                long long count = layer_count(n, "Linear");
                return to_array(linear_profile(count, vkit::arg<double>(t, {"Linear", "t"}),
                                               field(self, "Linear", "deviation")));
            },
            py::arg("n"), py::arg("t"), "n temperatures, first layer first.")
        .finish();

    vkit::ClassBuilder exp = length_scale(
        m, "Exponential", "(b * exp(a * x) + c) * t for x from xmax at the first layer down to xmin at the last.");
    vkit::ClassRef exp_ref = exp.ref();
    exp.def_init(
           [exp_ref](py::object self, py::object xmin, py::object xmax, py::object a, py::object b, py::object c,
                     py::kwargs kwargs) {
               init_base(exp_ref, self, kwargs);
               self.attr("xmin") = xmin;
               self.attr("xmax") = xmax;
               self.attr("a") = a;
               self.attr("b") = b;
               self.attr("c") = c;
           },
           py::arg("xmin") = -5, py::arg("xmax") = 0, py::arg("a") = 1, py::arg("b") = 0.75, py::arg("c") = 0.55)
        .def(
            "_compute",
            [](py::object self, py::object n, py::object t) {
                const char* c = "Exponential";
                long long count = layer_count(n, c);
                return to_array(exponential_profile(count, vkit::arg<double>(t, {c, "t"}), field(self, c, "xmin"),
                                                    field(self, c, "xmax"), field(self, c, "a"), field(self, c, "b"),
                                                    field(self, c, "c")));
            },
            py::arg("n"), py::arg("t"), "n temperatures, first layer first.")
        .finish();

    vkit::ClassBuilder sig = length_scale(
        m, "Sigmoid",
        "A sigmoid step: (scale_y / (1 + exp(-(x + move_x))) + move_y) * t for x from scale_x at the first layer "
        "down to -scale_x at the last.");
    vkit::ClassRef sig_ref = sig.ref();
    sig.def_init(
           [sig_ref](py::object self, py::object scale_x, py::object scale_y, py::object move_x, py::object move_y,
                     py::kwargs kwargs) {
               init_base(sig_ref, self, kwargs);
               self.attr("scale_x") = scale_x;
               self.attr("scale_y") = scale_y;
               self.attr("move_x") = move_x;
               self.attr("move_y") = move_y;
           },
           py::arg("scale_x") = 18, py::arg("scale_y") = 0.9, py::arg("move_x") = 10, py::arg("move_y") = 0.1)
        .def(
            "_compute",
            [](py::object self, py::object n, py::object t) {
                const char* c = "Sigmoid";
                long long count = layer_count(n, c);
                return to_array(sigmoid_profile(count, vkit::arg<double>(t, {c, "t"}), field(self, c, "scale_x"),
                                                field(self, c, "scale_y"), field(self, c, "move_x"),
                                                field(self, c, "move_y")));
            },
            py::arg("n"), py::arg("t"), "n temperatures, first layer first.")
        .finish();
}

// ---------------------------------------------------------------------------
// Rank scaling and the size model

// floor(r * t), at least 1, made a multiple of m, and never above `limit`
// (the length of the axis the rank belongs to) when one is given: a rank past
// the axis would make the decomposed layer larger than the layer itself.  A
// clipped rank is the largest multiple of m within the limit, or the limit
// itself when it is shorter than m.
py::object scale_rank(py::object r, py::object t, py::object m, py::object limit) {
    py::object rank = vkit::real_number(r, {"scale_rank", "r"});
    py::object temperature = vkit::real_number(t, {"scale_rank", "t"});
    py::object f = module_attr("floor")(rank * temperature);
    if (!(f > py::int_(1)))
        f = py::int_(1);
    py::object scaled = module_attr("multiple_of")(f, m);
    if (!limit.is_none()) {
        py::object most = vkit::integer(limit, {"scale_rank", "limit"});
        if (most < py::int_(1))
            vkit::raise_value_error("scale_rank() argument 'limit' must be at least 1, got " + vkit::str(most));
        if (scaled > most) {
            py::object within = (most.attr("__floordiv__")(m)) * m;
            scaled = within >= py::int_(1) ? within : most;
        }
    }
    return scaled;
}

// The positive root t of A * t^2 + B * t = size.
double size_temperature(double A, double B, double size) {
    double t;
    if (A == 0.0) {
        vkit::check(B > 0.0, "no layers given");
        t = size / B;
    } else {
        t = (-B + std::sqrt(B * B + 4.0 * A * size)) / (2.0 * A);
    }
    vkit::check(t > 0.0, "impossible to respect given size");  // NaN fails here too
    return t;
}

// Size model of a cooked network: a layer cooked at temperature s * t costs
// A * t^2 + B * t parameters.  A decomposed group puts its inner members in A
// and its two outer members in B; a single layer of weights (w0, w1, ...)
// puts its own size in A and w0^2 + w1^2 in B.
double compute_size_temperature(py::object layers, py::object scalings, py::object size) {
    const char* fn = "compute_size_temperature";
    double requested = vkit::arg<double>(size, {fn, "size"});
    py::object layer_size = module_attr("get_layer_size");
    py::object group_cls = vkit::module_attr("vantrel.framework.model", "LayerGroup");
    auto size_of = [&](py::handle layer) { return vkit::arg<double>(layer_size(layer), {"get_layer_size", "result"}); };
    double A = 0.0, B = 0.0;
    py::iterator s_it = py::iter(scalings);
    py::ssize_t i = 0;
    for (py::handle layer : layers) {
        if (s_it == py::iterator::sentinel())
            break;
        double s = vkit::arg<double>(*s_it, vkit::Param{fn, "scalings"}.item(i++));
        ++s_it;
        if (py::isinstance(layer, group_cls) || py::isinstance<py::list>(layer)) {
            py::list members(py::module_::import("builtins").attr("list")(layer));
            size_t n = members.size();
            if (n == 0)
                vkit::raise_value_error(std::string(fn) + "() argument 'layers' holds an empty layer group");
            if (n > 2) {
                double inner = 0.0;
                for (size_t k = 1; k + 1 < n; ++k)
                    inner += size_of(members[k]);
                A += s * s * inner;
            }
            B += s * (size_of(members[0]) + size_of(members[n - 1]));
        } else {
            double w0 = vkit::arg<double>(axis_length(layer, 0), {fn, "weights.shape[0]"});
            double w1 = vkit::arg<double>(axis_length(layer, 1), {fn, "weights.shape[1]"});
            A += s * s * size_of(layer);
            B += s * (w0 * w0 + w1 * w1);
        }
    }
    return size_temperature(A, B, requested);
}

// ---------------------------------------------------------------------------
// The cookers

void make_NoSuitableLayerFound(py::module_& m) {
    vkit::ClassBuilder(m, "NoSuitableLayerFound", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)))
        .doc("The model holds no layer group made by a Tucker or SVD decomposition, so there is nothing to slice.")
        .finish();
}

py::object resolve_scaling(py::object scaling) {
    if (py::isinstance(scaling, module_attr("TemperatureScale")))
        return scaling;
    if (py::isinstance<py::str>(scaling))
        return module_attr("TemperatureScale").attr("factory")(scaling);
    vkit::raise_value_error("'scaling' can be a string or a TemperatureScale object");
}

void make_ChannelCooking(py::module_& m) {
    vkit::ClassBuilder b(m, "ChannelCooking", py::make_tuple(vkit::import("abc").attr("ABC")), true);
    vkit::ClassRef ref = b.ref();
    b.doc("Turns `model` and a temperature into a cooked clone of the model whose inner widths follow the "
          "temperature through `scaling` (a TemperatureScale or its name); every rank is a multiple of "
          "`rank_multiple`.  `model` itself is never changed.")
        .def_init(
            [ref](py::object self, py::object model, py::object rank_multiple, py::object scaling) {
                vkit::super(*ref, self).attr("__init__")();
                self.attr("model") = model;
                self.attr("rank_multiple") = rank_multiple;
                self.attr("scaling") = resolve_scaling(scaling);
            },
            py::arg("model"), py::arg("rank_multiple") = 1, py::arg("scaling") = "same")
        .def(
            "cook",
            [](py::object self, py::object temperature) {
                py::object clone = self.attr("model").attr("clone")();
                return self.attr("_cook")(clone, temperature);
            },
            py::arg("temperature"), "A new cooked clone of `model` at `temperature`.")
        .def_abstract("_cook", "_cook(model, temperature): cooks `model` (a clone) and returns the cooked model");
    b.finish();
}

py::list adjustable_layers(py::object model) {
    py::object getter = vkit::module_attr("vantrel.core.gleanor", "PrimitiveGetter")(py::make_tuple("tucker", "svd"));
    py::list groups = getter.attr("get_from_model")(model);
    if (groups.empty())
        vkit::raise_with(module_attr("NoSuitableLayerFound"), py::str("No suitable layers found"));
    return groups;
}

// One slicing operation per group: the width after the first layer and the
// width before the last, each scaled by the group's temperature and kept
// within the group's outer widths (the inputs of its first layer, the outputs
// of its last), the most a decomposition of the original layer could use; an
// SVD group's two widths are one rank, within the narrower of the two.
py::object slicing_cook(py::object self, py::object model, py::object temperature) {
    py::list groups = self.attr("get_adjustable_layers")(model);
    py::object temperatures = self.attr("scaling")(groups, temperature);
    py::object m = self.attr("rank_multiple");
    py::object operation_cls = kelvar_attr("LayerOperation");
    py::list operations;
    py::iterator t_it = py::iter(temperatures);
    for (py::handle g : groups) {
        if (t_it == py::iterator::sentinel())
            break;
        py::object t = py::reinterpret_borrow<py::object>(*t_it);
        ++t_it;
        py::object first_layer = g.attr("__getitem__")(0), last_layer = g.attr("__getitem__")(-1);
        py::object inputs = axis_length(first_layer, 1), outputs = axis_length(last_layer, 0);
        py::object first_limit = inputs, second_limit = outputs;
        if (py::str("svd").equal(g.attr("meta").attr("get")("primitive"))) {
            // Both inner widths of an SVD group count singular components: no
            // more than min(inputs, outputs) exist, and a wider group would be
            // larger than the layer it replaced.
            py::object narrower = outputs < inputs ? outputs : inputs;
            first_limit = second_limit = narrower;
        }
        py::object first = scale_rank(axis_length(first_layer, 0), t, m, first_limit);
        py::object second = scale_rank(axis_length(last_layer, 1), t, m, second_limit);
        py::dict params;
        params["rank"] = py::make_tuple(first, second);
        operations.append(operation_cls("slicing", g, params));
    }
    return kelvar_attr("KelvarExecutor")(self.attr("kelvar")).attr("execute")(model, operations);
}

void make_TensorSlicingBased(py::module_& m) {
    vkit::ClassBuilder b(m, "TensorSlicingBased", py::make_tuple(m.attr("ChannelCooking")));
    vkit::ClassRef ref = b.ref();
    b.doc("Cooks a model that a Tucker or SVD decomposition already rewrote: every group that decomposition left "
          "behind is re-sliced to its inner widths scaled by the group's temperature.\n\n"
          "TensorSlicingBased(kelvar, model, rank_multiple=1, scaling=\"same\").")
        .def_init(
            [ref](py::object self, py::object kelvar, py::args args, py::kwargs kwargs) {
                vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
                self.attr("kelvar") = kelvar;
            },
            py::arg("kelvar"))
        .def_static("get_adjustable_layers", &adjustable_layers, py::arg("model"),
                    "The outermost groups of `model` made by \"tucker\" or \"svd\", in model order; "
                    "NoSuitableLayerFound when there is none.")
        .def("_cook", &slicing_cook, py::arg("model"), py::arg("temperature"),
             "Re-slices the groups of `model` in place and returns it.");
    b.finish();
}

bool is_text(py::handle value, const char* text) { return py::isinstance<py::str>(value) && py::str(text).equal(value); }

py::list as_list(py::object values) { return py::list(vkit::import("builtins").attr("list")(values)); }

// The methods (and, where some layer is not a Tucker one, the ranks) that the
// decomposer's regions give `layers`, before its size rule: the decomposer
// would leave a layer alone that its own ranks do not shrink, while a cook
// decomposes the Tucker layers at ranks of its own.  The rule applies when
// the cook decomposes, to the ranks it uses.
std::pair<py::list, py::list> planned_methods_and_ranks(py::object decomposer, py::object layers) {
    bool has_switch = py::hasattr(decomposer, "_skip_larger");
    py::object before = has_switch ? py::getattr(decomposer, "_skip_larger") : py::object(py::none());
    auto set_switch = [&](py::object value) {
        if (has_switch)
            decomposer.attr("_skip_larger") = value;
    };
    set_switch(py::bool_(false));
    py::list policy, ranks;
    try {
        policy = as_list(decomposer.attr("get_methods_names")(layers));
        bool has_tucker = false, only_tucker = true;
        for (py::handle method : policy) {
            has_tucker = has_tucker || is_text(method, "tucker");
            only_tucker = only_tucker && (method.is_none() || is_text(method, "tucker"));
        }
        if (!has_tucker)
            vkit::raise_type_error("decomposer given to cooker needs to produce at least one tucker");
        if (only_tucker) {
            for (size_t i = 0; i < policy.size(); ++i)
                ranks.append(py::none());
        } else {
            ranks = as_list(decomposer.attr("get_ranks")(layers));
        }
    } catch (py::error_already_set&) {
        set_switch(before);
        throw;
    }
    set_switch(before);
    return {policy, ranks};
}

void decomposition_init(const vkit::ClassRef& ref, py::object self, py::object decomposer, py::args args,
                        py::kwargs kwargs) {
    vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
    self.attr("_decomposer") = decomposer;
    py::object layers = decomposer.attr("get_layers")(self.attr("model"));
    auto [policy, ranks] = planned_methods_and_ranks(decomposer, layers);
    self.attr("_policy") = policy;
    self.attr("_ranks") = ranks;
}

// Only the Tucker layers follow the temperature, relative to their own weight
// axes; every other layer keeps the decomposer's method and rank.
py::object decomposition_cook(py::object self, py::object model, py::object temperature, py::object verbose) {
    py::object decomposer = self.attr("_decomposer");
    py::list policy = self.attr("_policy");
    py::object layers = decomposer.attr("get_layers")(model);
    py::list tucker_layers;
    py::iterator p_it = py::iter(policy);
    for (py::handle layer : layers) {
        if (p_it == py::iterator::sentinel())
            break;
        if (is_text(*p_it, "tucker"))
            tucker_layers.append(layer);
        ++p_it;
    }
    py::object temperatures = self.attr("scaling")(tucker_layers, temperature);
    py::object m = self.attr("rank_multiple");
    py::list pairs;
    py::iterator t_it = py::iter(temperatures);
    for (py::handle layer : tucker_layers) {
        if (t_it == py::iterator::sentinel())
            break;
        py::object t = py::reinterpret_borrow<py::object>(*t_it);
        ++t_it;
        py::object out = axis_length(layer, 0), in = axis_length(layer, 1);
        pairs.append(py::make_tuple(scale_rank(out, t, m, out), scale_rank(in, t, m, in)));
    }
    py::list ranks = vkit::import("copy").attr("deepcopy")(self.attr("_ranks"));
    size_t j = 0;
    for (size_t i = 0; i < policy.size() && j < pairs.size(); ++i)
        if (is_text(policy[i], "tucker"))
            ranks[i] = pairs[j++];
    return decomposer.attr("lazy_decompose")(model, py::arg("methods") = py::list(policy), py::arg("ranks") = ranks,
                                             py::arg("verbose") = verbose);
}

void make_DecompositionBased(py::module_& m) {
    vkit::ClassBuilder b(m, "DecompositionBased", py::make_tuple(m.attr("ChannelCooking")));
    vkit::ClassRef ref = b.ref();
    b.doc("Cooks by decomposing: the Decomposer's Tucker layers get the rank pair of their weight axes 0 and 1 "
          "scaled by their temperature; every other layer keeps the method and rank the Decomposer chose.\n\n"
          "DecompositionBased(decomposer, model, rank_multiple=1, scaling=\"same\").")
        .def_init([ref](py::object self, py::object decomposer, py::args args,
                        py::kwargs kwargs) { decomposition_init(ref, self, decomposer, args, kwargs); },
                  py::arg("decomposer"))
        .def("_cook", &decomposition_cook, py::arg("model"), py::arg("temperature"), py::arg("verbose") = false,
             "Decomposes `model` in place with the temperature's Tucker ranks and returns it.");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(cooking, m) {
    m.doc() = "Channel cooking: temperature scales, rank scaling and the slicing and decomposition cookers.";
    // Imported by name: the module does not load without them.
    py::object tools = vkit::import("vantrel.core.tools");
    m.attr("floor") = tools.attr("floor");
    m.attr("get_layer_size") = tools.attr("get_layer_size");
    m.attr("multiple_of") = tools.attr("multiple_of");
    vkit::import("vantrel.core.transmutation.fission");
    vkit::import("vantrel.core.gleanor");
    vkit::import("vantrel.core.kelvar");  // the registry is complete once the primitives are loaded
    vkit::import("vantrel.framework.model");

    make_TemperatureScale(m);
    make_EVBMFScale(m);
    make_LengthBased(m);
    make_length_scales(m);
    m.def("scale_rank", &scale_rank, py::arg("r"), py::arg("t"), py::arg("m") = 1, py::arg("limit") = py::none(),
          "floor(r * t), at least 1, made a multiple of m by multiple_of, and at most `limit` when given.");
    m.def("compute_size_temperature", &compute_size_temperature, py::arg("layers"), py::arg("scalings"),
          py::arg("size"),
          "The temperature at which `layers` (single layers or decomposed groups), each scaled by its factor in "
          "`scalings`, hold `size` parameters.");
    make_NoSuitableLayerFound(m);
    make_ChannelCooking(m);
    make_TensorSlicingBased(m);
    make_DecompositionBased(m);
}
