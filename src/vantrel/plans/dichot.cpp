// The binary-search decomposition plan: how far into the network Tucker
// reaches (pivot a) and where CP takes over (pivot b), searched one pivot at
// a time.  Each probe decomposes a clone of the plan's model at the probe's
// pivots, fine-tunes it and compares its metric with the target; the plan
// keeps the most decomposed candidate that still meets the target.
//
// The probe point is not the middle of the open range: a capacity-dependent
// ratio places it, so that a network thought to have room to spare is probed
// far to the compressed side first.  The arithmetic of that search, and the
// most fine-tunings any sequence of answers can cost, are plain functions
// below; the class only asks the models and the loop helper.
//
// A probe's fine-tuning loop is stored under a key made of the plan model's
// weights, the pivots, the rank settings and the target: the decomposition
// starts from random factors, so the weights the loop starts from can name no
// run.  A rerun with the cache on resumes the stored loop after one
// decomposition; with the cache off a probe trains afresh, and its loop still
// writes its checkpoints under that key, for a later run with the cache on.
#include <vkit/convert.hpp>
#include <vkit/digest.hpp>
#include <vkit/names.hpp>
#include <vkit/planerrors.hpp>
#include <vkit/plansearch.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }
py::object logger() { return VKIT_LOGGER; }

const char* const PATTERN_MESSAGE = vkit::plan_errors::AB_PATTERN;
const char* const PROFILER_MESSAGE = "Cannot run BSD if model is not profiler enabled";

// --- pivot arithmetic -----------------------------------------------------------------

enum class Capacity { High, Low, Other };

// The ratio that places a probe inside the open range, by searched letter
// ('a', 'b', or 's' for the forced single probe) and capacity.
double pivot_ratio(char letter, Capacity capacity) {
    if (letter == 'b')
        return capacity == Capacity::High ? 0.75 : capacity == Capacity::Low ? 5.0 / 6.0 : 0.5;
    if (letter == 'a')
        return capacity == Capacity::High ? 1.0 / 6.0 : capacity == Capacity::Low ? 2.0 / 3.0 : 0.5;
    return 0.5;
}

// i + trunc((j - i) * ratio): inside [i, j] for 0 <= ratio < 1 and i <= j.
long long probe_point(long long i, long long j, double ratio) {
    return i + static_cast<long long>(std::trunc(static_cast<double>(j - i) * ratio));
}

// The worst case of a search: its most fine-tunings, and the most seconds a
// run that makes that many can take.  Compared by steps first: the estimate
// is the time of a search when it makes its most steps.
struct Worst {
    long long steps = 0;
    double seconds = 0.0;
};

Worst worse(const Worst& x, const Worst& y) {
    bool y_worse = y.steps > x.steps || (y.steps == x.steps && y.seconds > x.seconds);
    return y_worse ? y : x;
}

// The seconds of a probe of the search of `letter` ('a', 'b' or 's' for the
// forced single probe) at pivots (a, b).
using ProbeCost = std::function<double(char letter, long long a, long long b)>;

// The worst case of a search of `letter` over [i0, j0] that starts from the
// value `start`, followed by `after(value the search returns)`.  Every probe
// is fine-tuned and then passes (the range shrinks to its left part) or
// fails (to its right part).  The search returns its last passing probe, or
// `start` when none passed; after a pass the passing value is always the one
// just right of the open range.  `fixed` is the other pivot, which the
// search leaves as it is.
class ThenWorst {
public:
    ThenWorst(char letter, double ratio, long long start, long long fixed, const ProbeCost& cost,
              std::function<Worst(long long)> after)
        : letter_(letter), ratio_(ratio), start_(start), fixed_(fixed), cost_(cost), after_(std::move(after)) {}

    Worst operator()(long long i, long long j, bool passed) {
        if (i > j)
            return after_(passed ? j + 1 : start_);
        auto key = std::make_tuple(i, j, passed);
        auto found = memo_.find(key);
        if (found != memo_.end())
            return found->second;
        long long p = probe_point(i, j, ratio_);
        Worst worst = worse((*this)(i, p - 1, true), (*this)(p + 1, j, passed));
        worst.steps += 1;
        worst.seconds += letter_ == 'a' ? cost_('a', p, fixed_) : cost_(letter_, fixed_, p);
        memo_[key] = worst;
        return worst;
    }

private:
    char letter_;
    double ratio_;
    long long start_;
    long long fixed_;
    const ProbeCost& cost_;
    std::function<Worst(long long)> after_;
    std::map<std::tuple<long long, long long, bool>, Worst> memo_;
};

Worst nothing_after(long long) { return Worst(); }

// The upper bound of an a search: never a = N, which decomposes nothing.
long long a_search_top(long long b, long long n) { return std::min(b, n - 1); }

// The upper bound of a b search.
long long b_search_top(long long n, bool skip_last_b) { return skip_last_b ? n - 1 : n; }

// An a search below pivot b: the a = 0 probe, then the range [1, min(b, N -
// 1)] when it fails.
Worst a_search_worst(long long n, long long b, Capacity capacity, const ProbeCost& cost) {
    if (n <= 0)
        return Worst();
    ThenWorst range('a', pivot_ratio('a', capacity), 0, b, cost, nothing_after);
    Worst worst = range(1, a_search_top(b, n), false);
    return {worst.steps + 1, worst.seconds + cost('a', 0, b)};
}

// A b search from pivot a; no probe when a leaves nothing to decompose.
Worst b_search_worst(long long n, long long a, bool skip_last_b, Capacity capacity, const ProbeCost& cost) {
    if (a >= n)
        return Worst();
    ThenWorst range('b', pivot_ratio('b', capacity), a, a, cost, nothing_after);
    return range(a, b_search_top(n, skip_last_b), false);
}

// The worst case of a whole run of `pattern` over N layers from the
// prepared pivots (a, b), over every pass/fail sequence, the a = 0 probe of
// an a search included.
Worst worst_case(long long n, long long a, long long b, const std::string& pattern, Capacity capacity,
                 bool skip_last_b, const ProbeCost& cost) {
    if (n <= 0)
        return Worst();
    if (pattern.empty())
        return a < n ? Worst{1, cost('s', a, b)} : Worst();
    if (pattern == "a")
        return a_search_worst(n, b, capacity, cost);
    if (pattern == "b")
        return b_search_worst(n, a, skip_last_b, capacity, cost);
    if (pattern == "ab") {
        auto then_b = [&](long long found_a) { return b_search_worst(n, found_a, skip_last_b, capacity, cost); };
        ThenWorst a_search('a', pivot_ratio('a', capacity), a, b, cost, then_b);
        // the a = 0 probe: a pass ends the a search at 0, a fail opens [1, top]
        Worst worst = worse(then_b(0), a_search(1, a_search_top(b, n), false));
        return {worst.steps + 1, worst.seconds + cost('a', 0, b)};
    }
    // "ba"
    auto then_a = [&](long long found_b) { return a_search_worst(n, found_b, capacity, cost); };
    if (a >= n)
        return then_a(b);
    ThenWorst b_search('b', pivot_ratio('b', capacity), b, a, cost, then_a);
    return b_search(a, b_search_top(n, skip_last_b), false);
}

// The most fine-tunings a whole run of `pattern` can make.
long long worst_case_steps(long long n, long long a, long long b, const std::string& pattern, Capacity capacity,
                           bool skip_last_b) {
    ProbeCost free = [](char, long long, long long) { return 0.0; };
    return worst_case(n, a, b, pattern, capacity, skip_last_b, free).steps;
}

bool accepted_pattern(const std::string& p) { return p.empty() || p == "a" || p == "b" || p == "ab" || p == "ba"; }

// --- reading settings -----------------------------------------------------------------

using vkit::truthy;

py::object item(py::handle mapping, const char* key) { return py::reinterpret_borrow<py::object>(mapping)[key]; }

bool has_key(py::handle mapping, const char* key) { return vkit::contains(mapping, py::str(key)); }

// The pattern as a text; none counts as the empty pattern.
std::string pattern_of(py::handle self) {
    py::object p = self.attr("ab_pattern");
    return p.is_none() ? std::string() : vkit::str(p);
}

// The capacity class of a plain value, compared for equality with the values
// of NetworkCapacity.HIGH and LOW as the host compares them.
Capacity capacity_of(py::handle value) {
    py::object capacity_cls = module_attr("NetworkCapacity");
    if (py::reinterpret_borrow<py::object>(value).equal(capacity_cls.attr("HIGH").attr("value")))
        return Capacity::High;
    if (py::reinterpret_borrow<py::object>(value).equal(capacity_cls.attr("LOW").attr("value")))
        return Capacity::Low;
    return Capacity::Other;
}

// The fine-tuning section, or none when the configuration holds none.
py::object honel_section(py::handle config) {
    if (!has_key(config, "honel"))
        return py::none();
    py::object section = item(config, "honel");
    if (!vkit::is_mapping(section))
        vkit::raise_type_error("'honel' must be a mapping (the fine-tuning section), not " +
                               vkit::type_name(section));
    return section;
}

long long pivot_of(py::handle value, const char* name) { return vkit::arg<long long>(value, {"binary_search", name}); }

// --- probe keys -----------------------------------------------------------------------

// What names a probe's fine-tuning: the plan model, the pivots, everything
// that shapes the decomposition and the target the loop may stop at.
std::string probe_key(py::handle self, py::handle ab) {
    const char* what = " while describing the decomposition settings";
    auto canonical = [what](py::handle value) { return vkit::canonical(value, what); };
    py::object config = self.attr("config");
    std::string text = "bsd\nmodel=" + vkit::weights_digest(self.attr("model"));
    text += "\na=" + canonical(item(ab, "a")) + "\nb=" + canonical(item(ab, "b"));
    for (const char* key : {"tucker_rank_estimator", "linear_rank_estimator", "cp_rank_estimator", "rank_multiple",
                            "layer_getter_pattern"})
        text += std::string("\n") + key + "=" + canonical(item(config, key));
    if (has_key(config, "honel"))
        text += "\nhonel=" + canonical(item(config, "honel"));
    text += "\ntarget=" + canonical(self.attr("target"));
    return vkit::md5_hex(py::bytes(text));
}

// --- Dichot: set-up --------------------------------------------------------------------

void init_dichot(const vkit::ClassRef& ref, py::object self, py::args args, py::kwargs kwargs) {
    vkit::super(*ref, self).attr("__init__")(*args, **kwargs);
    py::object config = self.attr("config");
    self.attr("tucker_cp_ratio") = item(config, "tucker_cp_ratio");
    self.attr("protected_layers_ratio") = item(config, "protected_layers_ratio");
    self.attr("device") = item(config, "device");
    for (const char* key : {"eval_func", "eval_key", "eval_split"})
        self.attr(key) = vkit::full_trainer_setting(config, key);
    self.attr("target") = item(config, "target");
    self.attr("ab_pattern") = item(config, "ab_pattern");
    py::object pattern = self.attr("ab_pattern");
    if (!pattern.is_none() && (!py::isinstance<py::str>(pattern) || !accepted_pattern(vkit::str(pattern))))
        vkit::raise_value_error(PATTERN_MESSAGE);
    py::object forward_pass = self.attr("ds")[py::str("train")].attr("forward_pass");
    self.attr("layer_getter") = vkit::layer_getter_of(module_attr("LayersGetter"), config, forward_pass);
    self.attr("best") = self.attr("model");
    self.attr("capacity") = item(config, "capacity");
    self.attr("_skip_last_b_hack") = false;
    self.attr("compression_rate_threshold") = item(config, "compression_rate_threshold");
    // A target or threshold that is no finite number would accept or refuse
    // every candidate without saying why.
    vkit::check_search_settings(self, vkit::SizeCheck::AnyThreshold);
}

py::dict make_specific_config(py::object self, py::object config) {
    vkit::require_key(config, "target");
    py::dict defaults;
    defaults["ab_pattern"] = "b";
    defaults["layer_getter_pattern"] = "g_il";
    defaults["linear_rank_estimator"] = py::make_tuple(0.8, 0.1);
    defaults["tucker_cp_ratio"] = 1;
    defaults["protected_layers_ratio"] = 0.1;
    defaults["cp_rank_estimator"] = 32;
    defaults["tucker_rank_estimator"] = "max_evbmf";
    defaults["rank_multiple"] = 2;
    defaults["capacity"] = module_attr("NetworkCapacity").attr("HIGH").attr("value");
    defaults["compression_rate_threshold"] = 0.05;
    return defaults;
}

// A pair of Linear rank specifications may come from a YAML file as a list.
py::object linear_ranks(py::handle config) {
    py::object value = item(config, "linear_rank_estimator");
    if (py::isinstance<py::list>(value))
        return py::tuple(value);
    return value;
}

py::object new_decomposer(py::object self, py::object kelvar, py::object a, py::object b, py::object honel,
                          bool absolute) {
    py::object config = self.attr("config");
    py::dict kw;
    kw["layer_getter"] = self.attr("layer_getter");
    kw["a"] = a;
    kw["tucker_rank_estimator"] = item(config, "tucker_rank_estimator");
    kw["b"] = b;
    kw["cp_rank_estimator"] = item(config, "cp_rank_estimator");
    kw["linear_rank_estimator"] = linear_ranks(config);
    if (absolute) {
        kw["honel"] = honel;
        kw["absolute_ab"] = true;
    }
    kw["rank_multiple"] = item(config, "rank_multiple");
    return module_attr("Decomposer")(kelvar, **kw);
}

py::tuple prepare_plan(py::object self) {
    py::object kelvar = module_attr("Kelvar")(self.attr("framework"));
    py::object decomposer = new_decomposer(self, kelvar, self.attr("protected_layers_ratio"),
                                           self.attr("tucker_cp_ratio"), py::none(), false);
    py::object layers = decomposer.attr("get_layers")(self.attr("model"));
    py::object pivots = decomposer.attr("make_a_b")(layers);
    py::dict ab;
    ab["a"] = pivots[py::int_(0)];
    ab["b"] = pivots[py::int_(1)];
    return py::make_tuple(py::int_(py::len(layers)), ab, vkit::training_helper(self));
}

bool is_empty_run(py::object self) {
    py::object prepared = self.attr("prepare_plan")();
    return vkit::arg<long long>(prepared[py::int_(0)], {"is_empty_run", "N"}) == 0;
}

bool skips_last_b(py::handle self, const std::string& pattern, long long b, long long n) {
    return truthy(self.attr("_skip_last_b_hack")) || (pattern == "ab" && b == n);
}

py::object new_policy(py::object self);
py::object new_decomposer(py::object self, py::object kelvar, py::object a, py::object b, py::object honel,
                          bool absolute);

// Per decomposable layer, in the plan's order, whether the fine-tuning
// policy trains after decomposing it: the first list for its Tucker
// decomposition, the second for its CP one.  The operations are those a
// probe makes, ranks included, with the sizes of the layers that would
// replace each layer; nothing is decomposed or trained.
std::pair<std::vector<int>, std::vector<int>> policy_marks(py::object self, py::object policy, long long n) {
    // A policy of another kind than the package's may train after any layer;
    // its marks need no operations, whose ranks are estimated over every layer.
    py::object planned = vkit::optional_attr(policy, py::str("_planned_fine_tunings"));
    if (!planned) {
        std::vector<int> every(static_cast<size_t>(n), 1);
        return {every, every};
    }
    std::vector<int> marks[2];
    py::object kelvar = module_attr("Kelvar")(self.attr("framework"));
    py::object layers = py::none();
    const long long cp_from[2] = {n, 0};  // all Tucker, then all CP
    for (int kind = 0; kind < 2; ++kind) {
        py::object decomposer = new_decomposer(self, kelvar, py::int_(0), py::int_(cp_from[kind]), py::none(), true);
        if (layers.is_none())
            layers = decomposer.attr("get_layers")(self.attr("model"));
        py::object operations = decomposer.attr("_kelvar_generator").attr("make_operations")(layers);
        std::vector<int>& kept = marks[kind];
        py::list sizes;
        for (py::handle op : operations)
            sizes.append(module_attr("_replacement_size")(op));
        for (py::handle mark : planned(operations, sizes))
            kept.push_back(truthy(mark) ? 1 : 0);
        if (kept.size() != static_cast<size_t>(n))
            vkit::raise_value_error("The fine-tuning policy planned " + std::to_string(kept.size()) +
                                    " fine-tunings for a round of " + std::to_string(n) + " operations");
    }
    return {marks[0], marks[1]};
}

// (most fine-tunings, estimated seconds of the search when it makes that
// many).  A probe at pivots (a, b) decomposes the layers from a on, Tucker up
// to b and CP from there, trains after each layer the fine-tuning policy
// marks, then fine-tunes the candidate with its evaluations and compares it
// with the reference; the search of a halves its loops' "eval_skip".
py::tuple estimate_execution(py::object self) {
    py::object prepared = self.attr("prepare_plan")();
    long long n_layers = vkit::arg<long long>(prepared[py::int_(0)], {"estimate_execution", "N"});
    py::object ab = prepared[py::int_(1)];
    py::object full_trainer = prepared[py::int_(2)];
    py::object config = self.attr("config");
    py::object section = item(config, "full_trainer");
    vkit::StepCost cost = vkit::step_cost(self, full_trainer);
    double evaluations_of_a = vkit::section_evaluations(section, 2);

    // Prefix sums of the policy's marks: trained[kind][i] is the number of
    // fine-tunings after the first i layers.
    std::vector<double> trained[2] = {std::vector<double>(static_cast<size_t>(n_layers) + 1, 0.0),
                                      std::vector<double>(static_cast<size_t>(n_layers) + 1, 0.0)};
    py::object honel = honel_section(config);
    py::object ft_epochs = py::none();
    if (!honel.is_none()) {
        ft_epochs = honel["loop_params"]["epochs"];
        cost.layer_epochs = vkit::arg<double>(ft_epochs, {"estimate_execution", "honel -> loop_params -> epochs"});
        auto marks = policy_marks(self, new_policy(self), n_layers);
        const std::vector<int>* kinds[2] = {&marks.first, &marks.second};
        for (int kind = 0; kind < 2; ++kind)
            for (long long i = 0; i < n_layers; ++i)
                trained[kind][i + 1] = trained[kind][i] + (*kinds[kind])[static_cast<size_t>(i)];
    }
    auto clamp = [n_layers](long long i) { return std::max(0LL, std::min(i, n_layers)); };
    ProbeCost probe_cost = [&](char letter, long long a, long long b) {
        a = clamp(a);
        b = clamp(std::max(a, b));
        vkit::StepCost probe = cost;
        probe.layer_trainings = (trained[0][b] - trained[0][a]) + (trained[1][n_layers] - trained[1][b]);
        if (letter == 'a')
            probe.evaluations = evaluations_of_a;
        return vkit::step_time(probe);
    };

    std::string pattern = pattern_of(self);
    long long a = pivot_of(item(ab, "a"), "a");
    long long b = pivot_of(item(ab, "b"), "b");
    Worst worst = worst_case(n_layers, a, b, pattern, capacity_of(self.attr("capacity")),
                             skips_last_b(self, pattern, b, n_layers), probe_cost);
    VKIT_DEBUG(logger(),
               "BSD estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time, %d eval freq",
               worst.steps, section["epochs"], cost.epoch_time, cost.inference_time,
               section.attr("get")("eval_freq", 1));
    if (!honel.is_none()) {
        // The classic bound, n floor(log2(n)) layer-wise trainings over the
        // layers the search reaches; the counts after it are what the
        // estimate takes, from the policy's own plan.
        long long reached = n_layers - (pattern.find('a') == std::string::npos ? a : 0);
        long long nlogn = reached <= 0 ? 1 : reached * static_cast<long long>(std::floor(std::log2(double(reached))));
        VKIT_DEBUG(logger(), "%s", "BSD estimation adding fine tuning: " + vkit::str(py::int_(ft_epochs)) +
                                       " fine tuning epochs, " + std::to_string(nlogn) + " nfloor(log2(n))");
        VKIT_DEBUG(logger(),
                   "BSD estimation: %d of %d layers trained after their Tucker decomposition, %d after their CP one",
                   py::int_(static_cast<long long>(trained[0][n_layers])), py::int_(n_layers),
                   py::int_(static_cast<long long>(trained[1][n_layers])));
    }
    cost.layer_trainings = std::max(trained[0][n_layers], trained[1][n_layers]);
    vkit::log_step_cost(worst.steps, cost, worst.seconds);
    return py::make_tuple(py::int_(worst.steps), py::float_(worst.seconds));
}

// --- Dichot: the search -------------------------------------------------------------

py::object run_search(py::object self, py::object prepare_rval) {
    py::object model = self.attr("model");
    vkit::check(!model.attr("profiler").is_none(), PROFILER_MESSAGE);
    py::object n = prepare_rval[py::int_(0)];
    py::object ab = prepare_rval[py::int_(1)];
    py::object full_trainer = prepare_rval[py::int_(2)];
    VKIT_DEBUG(logger(), "Starting BSD with pattern %s", py::str("{}").attr("format")(self.attr("ab_pattern")));
    std::string pattern = pattern_of(self);
    auto search = [&](const char* letter) {
        py::tuple found = self.attr("binary_search")(item(ab, "a"), item(ab, "b"), n, letter, full_trainer);
        self.attr("best") = found[0];
        return found;
    };
    if (!pattern.empty()) {
        if (pattern == "ab" && item(ab, "b").equal(n)) {
            self.attr("_skip_last_b_hack") = true;
            VKIT_DEBUG(logger(), "_skip_last_b_hack enabled");
        }
        for (char c : pattern) {
            std::string letter(1, c);
            py::tuple found = search(letter.c_str());
            ab[py::str(letter)] = found[1];
        }
    } else {
        search("skip");
    }
    VKIT_DEBUG(logger(), "Dichot finished, returning decomposed model with a=%r and b=%r", item(ab, "a"),
               item(ab, "b"));
    return self.attr("best");
}

// A fresh fine-tuning policy for one search, from the "honel" section.
py::object new_policy(py::object self) {
    py::object section = honel_section(self.attr("config"));
    if (section.is_none())
        return py::none();
    py::object loop_params = section["loop_params"];
    py::object kwargs = section["kwargs"];
    for (auto part : {std::make_pair("loop_params", loop_params), std::make_pair("kwargs", kwargs)})
        if (!vkit::is_mapping(part.second))
            vkit::raise_type_error(std::string("'honel' -> '") + part.first + "' must be a mapping, not " +
                                   vkit::type_name(part.second));
    py::object policy_cls = section["type"];
    if (!vkit::truthy(vkit::module_attr("builtins", "callable")(policy_cls)))
        vkit::raise_type_error("'honel' -> 'type' must be a fine-tuning policy class such as LayerSizeHonel, got " +
                               vkit::repr(policy_cls));
    py::dict params = vkit::module_attr("builtins", "dict")(loop_params);
    py::object loop = module_attr("SimpleLoop")(self.attr("ds"), self.attr("framework"), **params);
    return vkit::from_setting("honel' -> 'kwargs", kwargs,
                              "the keyword arguments of " + vkit::str(policy_cls.attr("__name__")),
                              [&] { return policy_cls(loop, **kwargs); });
}

const char* const RANK_SPECIFICATION =
    "a rank specification: an integer rank, a float ratio of the layer's widths, 'evbmf', 'max_evbmf', a "
    "RankEstimator or None";

// The numbers of a rank specification, which the estimators take as they
// are: a fixed rank of at least 1, a ratio of the widths above 0 and at most 1.
void check_rank_numbers(const char* key, py::handle spec) {
    py::object numbers = vkit::import("numbers");
    if (py::isinstance<py::bool_>(spec))
        return;  // the estimator factory refuses it by its type
    if (py::isinstance(spec, numbers.attr("Integral"))) {
        if (spec < py::int_(1))
            vkit::bad_setting(key, "a fixed rank of at least 1", spec);
    } else if (py::isinstance(spec, numbers.attr("Real"))) {
        double ratio = py::float_(py::reinterpret_borrow<py::object>(spec)).cast<double>();
        if (!(std::isfinite(ratio) && ratio > 0.0 && ratio <= 1.0))
            vkit::bad_setting(key, "a ratio of the layer's widths above 0 and at most 1", spec);
    }
}

// A share of the decomposable layers, from 0 to 1.
void check_share(py::handle config, const char* key) {
    py::object value = item(config, key);
    double share = vkit::real_setting(value, key);
    if (!(share >= 0.0 && share <= 1.0))
        vkit::bad_setting(key, "a share of the decomposable layers from 0 to 1", value);
}

// Builds, without touching any model, what the search builds from its
// settings: a decomposer per rank setting (so that the message names the one
// refused), the decomposer of the search, the fine-tuning policy and the
// training-loop helper.  Lets a job refuse a wrong setting before it
// measures or exports anything.
void check_settings(py::object self) {
    py::object config = self.attr("config");
    vkit::int_setting(item(config, "rank_multiple"), "rank_multiple", 1);
    check_share(config, "tucker_cp_ratio");
    check_share(config, "protected_layers_ratio");
    check_rank_numbers("tucker_rank_estimator", item(config, "tucker_rank_estimator"));
    check_rank_numbers("cp_rank_estimator", item(config, "cp_rank_estimator"));
    py::object linear = linear_ranks(config);
    if (py::isinstance<py::tuple>(linear))
        for (py::handle spec : linear)
            check_rank_numbers("linear_rank_estimator", spec);
    else
        check_rank_numbers("linear_rank_estimator", linear);
    py::object kelvar = module_attr("Kelvar")(self.attr("framework"));
    const std::pair<const char*, const char*> settings[] = {
        {"tucker_rank_estimator", RANK_SPECIFICATION},
        {"cp_rank_estimator", RANK_SPECIFICATION},
        {"linear_rank_estimator", "a rank specification, or a pair of them (Tucker region, CP region)"},
        {"rank_multiple", "a positive integer"}};
    for (const auto& setting : settings) {
        const char* key = setting.first;  // a named copy: lambdas capture no structured binding before C++20
        const char* accepted = setting.second;
        py::object value = key == std::string("linear_rank_estimator") ? linear_ranks(config) : item(config, key);
        vkit::from_setting(key, item(config, key), accepted, [&] {
            py::dict kw;
            kw[key] = value;
            return module_attr("Decomposer")(kelvar, **kw);
        });
    }
    new_decomposer(self, kelvar, self.attr("protected_layers_ratio"), self.attr("tucker_cp_ratio"), py::none(), false);
    new_policy(self);
    vkit::training_helper(self);
}

void log_step(long long step, py::handle ab, py::handle n) {
    VKIT_DEBUG(logger(), "BSD step %r, Decomposing model with a=%r, b=%r, N=%r", step, item(ab, "a"), item(ab, "b"), n);
    VKIT_USERINFO(logger(), "Step %d", step);
}

// A new mapping: py::dict of a dict would share it.
py::dict copy_of(py::handle ab) { return ab.attr("copy")(); }

py::tuple binary_search(py::object self, py::object a, py::object b, py::object n_obj, py::object a_or_b,
                        py::object full_trainer) {
    std::string letter = vkit::arg<std::string>(a_or_b, {"binary_search", "a_or_b"});
    vkit::check(letter == "a" || letter == "b" || letter == "skip",
                "binary_search searches 'a', 'b' or 'skip', not " + vkit::repr(a_or_b));
    long long n = pivot_of(n_obj, "N");
    long long a_value = pivot_of(a, "a");
    long long b_value = pivot_of(b, "b");
    py::object target = self.attr("target");
    py::object tracker = self.attr("second_best_tracker");

    long long step = 1;
    py::dict ab;
    ab["a"] = a;
    ab["b"] = b;
    ab["skip"] = py::make_tuple(a, b);
    py::dict best_ab = copy_of(ab);
    py::object best = self.attr("best");
    double target_value = vkit::arg<double>(target, {"binary_search", "target"});
    py::object policy = new_policy(self);
    py::object trainer = full_trainer;
    Capacity capacity = capacity_of(self.attr("capacity"));
    double ratio = pivot_ratio(letter == "skip" ? 's' : letter[0], capacity);
    py::str key(letter);

    // One probe at the pivots `ab` holds; true when it met the target.  Every
    // probe is size-checked against `best`, the plan's own model until a
    // candidate is accepted: with a threshold of 0 or more, a candidate larger
    // than the model the plan was given is never fine-tuned.  A size
    // rejection is told by the debug line alone.
    auto probe = [&](long long at, bool& rejected) {
        ab[key] = py::int_(at);
        log_step(step, ab, n_obj);
        py::tuple result = self.attr("_decompose_and_compare")(ab, policy, trainer, best, py::bool_(true));
        py::object metric = result[0], candidate = result[1];
        rejected = metric.is_none();
        if (rejected) {
            VKIT_DEBUG(logger(), "Compression threshold not met, moving more to left");
            return false;
        }
        if (candidate.is_none()) {
            ++step;
            return false;
        }
        // A diverged fine-tuning (NaN or an infinite metric) fails.
        double value = vkit::arg<double>(metric, {nullptr, "eval_metric"});
        bool passed = std::isfinite(value) && value >= target_value;
        // The tracker takes the status the probe's comparison has just measured.
        if (passed) {
            best = candidate;
            best_ab = copy_of(ab);
            tracker.attr("set_solution")(candidate, py::arg("recompute") = false);
        } else {
            if (!std::isfinite(value))
                VKIT_DEBUG(logger(), "The candidate's metric is not finite (%f): rejected", value);
            tracker.attr("update_2nd_best")(candidate, py::arg("recompute") = false);
        }
        ++step;
        return passed;
    };

    long long i = 0, j = 0;
    if (letter == "skip") {
        VKIT_DEBUG(logger(), "Force running BSD with one step");
        if (a_value >= n)
            j = -1;  // nothing from a on: a probe would decompose nothing
    } else {
        VKIT_DEBUG(logger(), "Running BSD, looking for the best %s value", a_or_b);
    }
    if (letter == "b") {
        i = a_value;
        j = a_value >= n ? a_value - 1 : b_search_top(n, truthy(self.attr("_skip_last_b_hack")));
    }
    if (letter == "a") {
        py::object params = full_trainer.attr("params");
        py::object eval_skip = params.attr("get")("eval_skip", 0);
        py::object halved = vkit::module_attr("operator", "floordiv")(eval_skip, 2);
        trainer = full_trainer.attr("duplicate")(py::arg("eval_target") = target, py::arg("eval_skip") = halved);
        i = 1;
        j = a_search_top(b_value, n);
        if (n <= 0) {
            j = -1;
        } else {
            bool rejected = false;
            if (probe(0, rejected)) {
                VKIT_DEBUG(logger(), "Best value for %s value is %r", "a", 0);
                return py::make_tuple(best, 0);
            }
            if (rejected)
                j = -1;  // no smaller a than 0 to move to
        }
    }
    while (i <= j) {
        long long p = probe_point(i, j, ratio);
        bool rejected = false;
        if (letter == "skip") {
            probe(p, rejected);
            break;
        }
        if (probe(p, rejected) || rejected)
            j = p - 1;
        else
            i = p + 1;
    }
    if (letter != "skip")
        VKIT_DEBUG(logger(), "Best value for %s value is %r", a_or_b, best_ab[key]);
    return py::make_tuple(best, best_ab[key]);
}

// --- Dichot: one probe ---------------------------------------------------------------

py::tuple decompose_and_compare(py::object self, py::object ab, py::object honel, py::object full_trainer,
                                py::object best, py::object moving_left) {
    py::object config = self.attr("config");
    py::object device = item(config, "device");
    py::object kelvar = module_attr("Kelvar")(self.attr("framework"));
    py::object decomposer = new_decomposer(self, kelvar, item(ab, "a"), item(ab, "b"), honel, true);
    bool cache = truthy(module_attr("VantrelCache").attr("enabled")());

    // One decomposition whatever follows: a stored loop is found by the
    // decomposed structure, and a miss fine-tunes this very decomposition.
    py::object decomposed = decomposer.attr("decompose")(self.attr("model").attr("clone")(), py::arg("verbose") = true);
    decomposed.attr("name") = "Decomposed Model";

    if (truthy(moving_left)) {
        double rate = vkit::size_gain(decomposed, best, device);
        double threshold = vkit::arg<double>(self.attr("compression_rate_threshold"),
                                             {"_decompose_and_compare", "compression_rate_threshold"});
        // A negative threshold lets through a candidate larger than the best
        // by up to that share.
        if (rate < threshold)
            return py::make_tuple(py::none(), decomposed);
    }
    // A decomposition the model's own code no longer fits fails its probe,
    // with no candidate: its status is still its parent's, which no tracker
    // may take for its own.
    if (!vkit::candidate_runs(self, decomposed, device))
        return py::make_tuple(py::float_(std::nan("")), py::none());

    // With the cache off the stored loop is not read, but the loop writes
    // under the same key as with the cache on, so a later run with the cache
    // on can resume it.
    py::object loop =
        full_trainer.attr("make")(decomposed, py::arg("verbosity") = "userinfo", py::arg("ignore_checkpoint") = !cache,
                                  py::arg("checkpoint_key") = probe_key(self, ab));
    if (truthy(loop.attr("reloading")))
        VKIT_DEBUG(logger(), "Fine-tuning of a=%r, b=%r resumed from its stored loop", item(ab, "a"), item(ab, "b"));
    py::object candidate = loop.attr("loop")();
    candidate.attr("name") = "Decomposed Model";
    py::object profiler = candidate.attr("profiler");
    // Measured afresh: the candidate's profiler came with its parent's status.
    profiler.attr("compare")(self.attr("reference_model").attr("profiler"), py::arg("device") = device,
                             py::arg("print_mode") = "debug", py::arg("recompute") = true);
    py::object metric = profiler.attr("status_get")("eval_metric");
    // None stands for a candidate too little smaller to fine-tune; a trained
    // one without a metric is an evaluation that gave nothing.
    if (metric.is_none())
        vkit::raise_type_error("The fine-tuned candidate's 'eval_metric' is None: the evaluation must give a number");
    return py::make_tuple(metric, candidate);
}

void make_Dichot(py::module_& m) {
    vkit::ClassBuilder b(m, "Dichot", py::make_tuple(m.attr("Plan")));
    vkit::ClassRef ref = b.ref();
    b.doc("The binary-search decomposition plan (\"bsd\"): searches the pivots a (where Tucker starts) and b "
          "(where CP starts) of the decomposable layers for the most decomposed candidate that, fine-tuned, "
          "still meets the target.")
        .def_init([ref](py::object self, py::args args, py::kwargs kwargs) { init_dichot(ref, self, args, kwargs); })
        .def_property_readonly(
            "name", [](py::object) { return py::str("bsd"); }, "\"bsd\", also the name of the plan's section.")
        .def("make_specific_config", &make_specific_config, py::arg("config"),
             "The plan's defaults; `config` must hold \"target\".")
        .def("is_empty_run", &is_empty_run, "Whether the layer getter finds no layer to decompose.")
        .def("_check_settings", &check_settings,
             "Builds the decomposers, the fine-tuning policy and the loop helper the settings describe, touching no "
             "model; raises a TypeError or ValueError naming a setting they refuse.")
        .def("estimate_execution", &estimate_execution,
             "(most fine-tunings of the search, estimated seconds of the search).")
        .def("_prepare_plan", &prepare_plan, "(N decomposable layers, {\"a\": a, \"b\": b}, full-training loop helper).")
        .def("_run", &run_search, py::arg("prepare_rval"),
             "Searches the pivots of the pattern in order and returns the best model.")
        .def("binary_search", &binary_search, py::arg("a"), py::arg("b"), py::arg("N"), py::arg("a_or_b"),
             py::arg("full_trainer"), "One search of pivot `a_or_b` (\"a\", \"b\" or \"skip\"): (best model, its value).")
        .def("_decompose_and_compare", &decompose_and_compare, py::arg("ab"), py::arg("honel"),
             py::arg("full_trainer"), py::arg("best"), py::arg("moving_left") = false,
             "One probe: (metric, candidate), metric None when the candidate was not smaller enough to fine-tune.")
        .finish();
}

// probe_point for a caller's values: a range of positions a double holds
// exactly, and a ratio that places the probe inside it.
long long checked_probe_point(long long i, long long j, double ratio) {
    const long long exact = 1LL << 53;
    if (!(i >= 0 && i <= j && j <= exact))
        vkit::raise_value_error("_probe_point() needs 0 <= i <= j <= 2**53, got i=" + std::to_string(i) +
                                ", j=" + std::to_string(j));
    if (!(ratio >= 0.0 && ratio <= 1.0))
        vkit::raise_value_error("_probe_point() argument 'ratio' must be from 0 to 1, got " +
                                vkit::repr(py::float_(ratio)));
    return probe_point(i, j, ratio);
}

std::string pattern_arg(py::handle pattern) {
    return pattern.is_none() ? std::string() : vkit::arg<std::string>(pattern, {"_worst_case_steps", "pattern"});
}

}  // namespace

PYBIND11_MODULE(dichot, m) {
    m.doc() = "The binary-search decomposition plan Dichot.";
    vkit::install_logger(m);
    py::object plan = vkit::import("vantrel.plans.plan");
    m.attr("Plan") = plan.attr("Plan");
    m.attr("NetworkCapacity") = plan.attr("NetworkCapacity");
    // Looked up here at every use, so a test or a caller may replace them.
    m.attr("Kelvar") = vkit::module_attr("vantrel.core.kelvar", "Kelvar");
    m.attr("Decomposer") = vkit::module_attr("vantrel.core.transmutation.fission", "Decomposer");
    m.attr("_replacement_size") = vkit::module_attr("vantrel.core.transmutation.fission", "_replacement_size");
    m.attr("LayersGetter") = vkit::module_attr("vantrel.core.gleanor", "LayersGetter");
    m.attr("SimpleLoop") = vkit::module_attr("vantrel.core.loop.helper", "SimpleLoop");
    m.attr("VantrelCache") = vkit::module_attr("vantrel.vcache", "VantrelCache");
    m.def(
        "_probe_point",
        [](py::object i, py::object j, py::object ratio) {
            return checked_probe_point(vkit::arg<long long>(i, {"_probe_point", "i"}),
                                       vkit::arg<long long>(j, {"_probe_point", "j"}),
                                       vkit::arg<double>(ratio, {"_probe_point", "ratio"}));
        },
        py::arg("i"), py::arg("j"), py::arg("ratio"), "i + trunc((j - i) * ratio): where a search probes [i, j].");
    m.def(
        "_worst_case_steps",
        [](py::object n, py::object a, py::object b, py::object pattern, py::object capacity, py::object skip_last_b) {
            std::string p = pattern_arg(pattern);
            if (!accepted_pattern(p))
                vkit::raise_value_error(PATTERN_MESSAGE);
            return worst_case_steps(vkit::arg<long long>(n, {"_worst_case_steps", "N"}),
                                    vkit::arg<long long>(a, {"_worst_case_steps", "a"}),
                                    vkit::arg<long long>(b, {"_worst_case_steps", "b"}), p, capacity_of(capacity),
                                    truthy(skip_last_b));
        },
        py::arg("N"), py::arg("a"), py::arg("b"), py::arg("pattern"), py::arg("capacity"),
        py::arg("skip_last_b") = false,
        "The most fine-tunings a search of `pattern` over N layers from pivots (a, b) can make, over every "
        "pass/fail sequence, the a = 0 probe included.");
    make_Dichot(m);
}
