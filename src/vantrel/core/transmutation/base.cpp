// The pivot-driven applicator base shared by the decomposer, the pruner and
// the cookers.
//
// Two pivots a and b cut the selected layers into three regions by 0-based
// position i: i < a, a <= i < b, i >= b.  Each region has a policy (an
// operation factory) that makes the operation of every layer in it.  Pivots
// count layers when absolute, and are fractions of the layer count otherwise;
// `pivot_position` is the one rule that turns either kind into a position.
#include <vkit/vkit.hpp>

#include <cmath>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// Looks an attribute up by name in this extension module when called, which is how the lambdas
// below reach NoneOperation and select_operations_param: both exist as Python objects only once
// the module's initialisation has put them there.
py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }
py::object kelvar_attr(const char* name) { return vkit::module_attr("vantrel.core.kelvar.kelvar", name); }

std::string type_name(py::handle obj) { return vkit::str(py::type::handle_of(obj).attr("__name__")); }

// --- pivots -----------------------------------------------------------------

// A pivot as a real number; refuses what is not one (truth values included).
double pivot_value(py::handle pivot, const char* which) {
    // The separate bool test is needed because Python's bool is a subclass of int and so passes as
    // a numbers.Real; without it True would be taken for the pivot 1. Testing against the abstract
    // class lets integers, floats and fractions.Fraction through alike.
    if (py::isinstance<py::bool_>(pivot) || !py::isinstance(pivot, vkit::import("numbers").attr("Real")))
        vkit::raise_type_error(std::string("pivot ") + which + " must be a real number, got " + type_name(pivot));
    // Converts through Python's own float conversion, so an integer too large for a double raises
    // OverflowError here instead of becoming infinity.
    double v = py::float_(py::reinterpret_borrow<py::object>(pivot)).cast<double>();
    // NaN has to stop here: it compares false with everything, so as a relative pivot it would
    // pass both range checks in pivot_position and reach the cast to long long, which is undefined
    // for it.
    if (std::isnan(v))
        vkit::raise_value_error(std::string("pivot ") + which + " is NaN");
    return v;
}

// Position in a list of `count` layers at which the region that starts at
// `pivot` begins.  An absolute pivot is a whole number of layers, a relative
// one a fraction of `count` in [0, 1], rounded to the nearest position with
// halves rounded up (0.5 of 5 layers is position 3).  Positions past the list
// are its end.
long long pivot_position(double pivot, long long count, bool absolute, const char* which) {
    if (pivot < 0)
        vkit::raise_value_error(std::string("pivot ") + which + " must not be negative, got " + std::to_string(pivot));
    if (absolute) {
        // Infinity equals its own floor, so the whole-number test alone would let it through. 2.0
        // is accepted as two layers, 2.5 is refused.
        if (std::isinf(pivot) || pivot != std::floor(pivot))
            vkit::raise_value_error(std::string("absolute pivot ") + which + " must be a whole number of layers, got " +
                                    std::to_string(pivot));
        // The comparison is made in double, before the cast, because a pivot such as 1e300 does
        // not fit a long long. Pivot 7 of 5 layers gives 5, which leaves the region starting there
        // empty.
        return pivot >= static_cast<double>(count) ? count : static_cast<long long>(pivot);
    }
    // Together with the check for negatives this bounds the product below by 0 and `count`, so its
    // cast to an integer stays in range.
    if (pivot > 1.0)
        vkit::raise_value_error(std::string("relative pivot ") + which + " must lie in [0, 1], got " +
                                std::to_string(pivot));
    // A product that should be a half (0.05 of 50) may land just below it.
    long long p = static_cast<long long>(std::floor(pivot * static_cast<double>(count) + 0.5 + 1e-9));
    // Pivot 1.0 of 5 layers floors 5.500000001 to 5, so ordinary counts never need this cap. It
    // holds the result to `count` when the count is so large that adding the half rounds up in
    // double.
    return p > count ? count : p;
}

// The integer pivots (a, b) of a list of `count` layers, a <= b.
std::pair<long long, long long> pivot_pair(py::handle a, py::handle b, long long count, bool absolute) {
    // Each pivot is checked and resolved on its own before the two are put in order, so a bad b is
    // reported even when a would have hidden it. With 10 layers, 0.2 and 0.5 give (2, 5):
    // positions 0-1, 2-4 and 5-9. With 4 layers, 0.75 and 0.25 resolve to 3 and 1 and become (3,
    // 3).
    long long pa = pivot_position(pivot_value(a, "a"), count, absolute, "a");
    long long pb = pivot_position(pivot_value(b, "b"), count, absolute, "b");
    // A b before a leaves the middle region empty.
    return {pa, pb < pa ? pa : pb};
}

py::tuple make_a_b_of(py::handle a, py::handle b, py::handle layers, py::handle absolute) {
    // `absolute` is taken by Python truthiness, so an attribute holding 1 or None works as well as
    // a real bool.
    auto [pa, pb] = pivot_pair(a, b, static_cast<long long>(py::len(layers)), py::bool_(py::reinterpret_borrow<py::object>(absolute)).cast<bool>());
    return py::make_tuple(pa, pb);
}

// --- select_operations_param --------------------------------------------------

py::list select_operations_param(py::object operations, py::object param) {
    py::list values;
    // The string "name" is reserved for the operation's attribute, so an entry called "name"
    // inside `params` cannot be reached this way. Any other value, string or not, is used as the
    // key.
    bool by_name = py::isinstance<py::str>(param) && param.cast<std::string>() == "name";
    for (py::handle op : operations) {
        // The entry itself is tested first because None has no `name` to read. Skipping unnamed
        // operations also matters for the lookup below: those of NoneOperation carry an empty
        // dict, in which a parameter would not be found. The None appended keeps the result
        // aligned with the input.
        if (op.is_none() || op.attr("name").is_none()) {
            values.append(py::none());
            continue;
        }
        // A named operation without `param` is not turned into None: the failed lookup propagates
        // to the caller. Both branches are made py::object because the two accessors have
        // different C++ types.
        values.append(by_name ? py::object(op.attr("name")) : py::object(op.attr("params")[param]));
    }
    return values;
}

// --- NoneOperation ------------------------------------------------------------

void make_NoneOperation(py::module_& m) {
    // Only the `_make_layer_op` hook is supplied here, returning the name None and no parameters;
    // `make_layer_op`, which callers use, is inherited from LayerOperationFactory.
    vkit::ClassBuilder(m, "NoneOperation", py::make_tuple(kelvar_attr("LayerOperationFactory")))
        .doc("Leaves every layer alone: its operations are named None, which the executor skips.")
        .def(
            "_make_layer_op", [](py::object, py::object) { return py::make_tuple(py::none(), py::dict()); },
            py::arg("layer"))
        .def_static(
            "make_from_args", [](py::object layer) { return module_attr("NoneOperation")().attr("make_layer_op")(layer); },
            py::arg("layer"), "The operation that leaves `layer` alone.")
        .finish();
}

// --- KelvarPolicyPivotsGenerator --------------------------------------------

py::list make_operations(py::object self, py::object layers) {
    py::tuple pivots = self.attr("pivots");
    py::tuple policies = self.attr("policies");
    // Pivots are resolved against the length of the list given at this call, so one generator can
    // serve lists of different lengths. `layers` must therefore have a length as well as be
    // iterable.
    auto [pa, pb] = pivot_pair(pivots[0], pivots[1], static_cast<long long>(py::len(layers)),
                               py::bool_(self.attr("absolute_pivots")));
    py::list operations;
    long long i = 0;
    for (py::handle layer : layers) {
        // With positions (2, 5), layers 0 and 1 take policy 0, layers 2 to 4 policy 1 and the rest
        // policy 2. When both positions are equal the middle policy is never asked.
        py::object policy = policies[i < pa ? 0 : (i < pb ? 1 : 2)];
        operations.append(policy.attr("make_layer_op")(layer));
        ++i;
    }
    return operations;
}

void make_KelvarPolicyPivotsGenerator(py::module_& m) {
    vkit::ClassBuilder b(m, "KelvarPolicyPivotsGenerator", py::make_tuple(kelvar_attr("KelvarGenerator")));
    vkit::ClassRef ref = b.ref();
    b.doc("Makes one operation per selected layer from the policy of its region: before pivot a, from a up to b, "
          "from b on.  Pivots count layers when `absolute_pivots`, and are fractions of the layer count "
          "otherwise; a fraction of the count is rounded to the nearest position, halves up.")
        .def_init(
            [ref](py::object self, py::object pivots, py::object policies, py::object absolute_pivots,
                  py::object layer_getter) {
                // Copying into tuples accepts any iterable and detaches the generator from a list
                // the caller may change later.
                py::tuple pv = py::tuple(pivots);
                py::tuple pl = py::tuple(policies);
                if (pv.size() != 2)
                    vkit::raise_value_error("pivots must be a pair (a, b), got " + std::to_string(pv.size()) +
                                            " values");
                if (pl.size() != 3)
                    vkit::raise_value_error("policies must be three operation factories (before a, from a to b, "
                                            "from b on), got " + std::to_string(pl.size()));
                // Called only for its checks; the result is dropped and the caller's own objects
                // are stored. Range and whole-number rules wait for make_operations, so a relative
                // pivot of 1.5 is accepted here and refused there.
                pivot_value(pv[0], "a");
                pivot_value(pv[1], "b");
                // The parent is found from this class, not from the type of `self`, which for a
                // subclass instance would lead back into this same __init__.
                vkit::super(*ref, self).attr("__init__")(py::arg("layer_getter") = layer_getter);
                self.attr("pivots") = pv;
                self.attr("policies") = pl;
                self.attr("absolute_pivots") = absolute_pivots;
            },
            py::arg("pivots"), py::arg("policies"), py::arg("absolute_pivots") = false,
            py::arg("layer_getter") = py::none())
        .def("make_operations", &make_operations, py::arg("layers"),
             "One operation per layer of `layers`, in order, from its region's policy.")
        .def(
            "generate",
            [](py::object self, py::object model) {
                // Both steps go through attributes of `self`, so a subclass that overrides either
                // one changes what is generated.
                return self.attr("make_operations")(self.attr("get_layers")(model));
            },
            py::arg("model"), "The operations for the layers that the getter selects in `model`.");
    b.finish();
}

// --- ABKelvarApplicator -------------------------------------------------------

py::object applicator_apply(py::object self, py::object model, py::object verbose) {
    py::object operations = self.attr("_kelvar_generator").attr("generate")(model);
    // Logging sits between generation and execution, so the list is recorded even if the executor
    // then fails.
    if (py::bool_(verbose))
        self.attr("_to_log")(operations);
    py::object executor = kelvar_attr("KelvarExecutor")(self.attr("kelvar"));
    return executor.attr("execute")(model, operations, self.attr("honel"));
}

py::object applicator_get_op_param(py::object self, py::object param, py::object layers) {
    if (layers.is_none())
        vkit::raise_type_error("_get_op_param needs the list of layers (see get_layers)");
    // Generates the operations afresh but never runs them, so the answer reflects the settings at
    // this call. It uses make_operations, not generate, because the layers are already selected.
    py::object operations = self.attr("_kelvar_generator").attr("make_operations")(layers);
    return self.attr("_select_operations_param_func")(operations, param);
}

void make_ABKelvarApplicator(py::module_& m) {
    vkit::ClassBuilder b(m, "ABKelvarApplicator", py::make_tuple(vkit::import("abc").attr("ABC")), true);
    vkit::ClassRef ref = b.ref();
    b.doc("Applies operations to a model's selected layers by region: pivots a and b cut the layers selected by "
          "`layer_getter` into three regions, each with its own operation policy (given by the subclass's "
          "`_kelvar_generator`).  `absolute_ab`: a and b count layers; otherwise they are fractions of the "
          "number of selected layers.  `honel` is the fine-tuning policy used between operations.")
        .def_init(
            [ref](py::object self, py::object kelvar, py::object a, py::object b, py::object layer_getter,
                  py::object honel, py::object absolute_ab, py::kwargs kwargs) {
                // Rejects a non-number or NaN at construction, before anything is stored; the
                // checks that depend on the layer count come when the pivots are resolved.
                pivot_value(a, "a");
                pivot_value(b, "b");
                // Leftover keywords travel up the inheritance chain, which lets the class be
                // combined with other bases. If none takes them, Python's object raises TypeError.
                vkit::super(*ref, self).attr("__init__")(**kwargs);
                py::object getter_cls = vkit::module_attr("vantrel.core.gleanor", "LayersGetter");
                // A ready getter is kept as it is; anything else, the default None included, is
                // handed to the factory.
                if (!py::isinstance(layer_getter, getter_cls))
                    layer_getter = getter_cls.attr("factory")(layer_getter);
                self.attr("kelvar") = kelvar;
                self.attr("a") = a;
                self.attr("b") = b;
                self.attr("absolute_ab") = absolute_ab;
                self.attr("layer_getter") = layer_getter;
                self.attr("honel") = honel;
            },
            py::arg("kelvar"), py::arg("a"), py::arg("b"), py::kw_only(), py::arg("layer_getter") = py::none(),
            py::arg("honel") = py::none(), py::arg("absolute_ab") = false)
        .def_abstract_property("_kelvar_generator", false,
                               "A new KelvarPolicyPivotsGenerator for the current settings, at every read")
        .def_abstract_property("_to_log", false, "The function that logs an operation list")
        .def_property_readonly(
            "_select_operations_param_func", [](py::object) { return module_attr("select_operations_param"); },
            "The function that picks one parameter per operation; select_operations_param here.")
        .def("apply", &applicator_apply, py::arg("model"), py::arg("verbose") = false,
             "Runs the operations generated for `model` through a KelvarExecutor with `honel`; changes `model` in "
             "place and returns it.  With `verbose`, the operation list is logged first.")
        .def(
            "get_layers", [](py::object self, py::object model) { return self.attr("layer_getter").attr("get_from_model")(model); },
            py::arg("model"), "The layers that `layer_getter` selects in `model`, in model order.")
        .def("_get_op_param", &applicator_get_op_param, py::arg("param"), py::arg("layers") = py::none(),
             "One value of the operation parameter `param` per layer of `layers` (\"name\" for the operation "
             "names), None for a layer left alone.")
        .def(
            "get_methods_names", [](py::object self, py::object layers) { return self.attr("_get_op_param")("name", layers); },
            py::arg("layers"), "The operation name of each layer of `layers`, None for a layer left alone.")
        .def(
            "make_a_b",
            [](py::object self, py::object layers) {
                // Reads the settings at each call, so a later change to `a` or `b` takes effect.
                // The result matches the regions actually used as long as the subclass builds its
                // generator from these same three attributes.
                return make_a_b_of(self.attr("a"), self.attr("b"), layers, self.attr("absolute_ab"));
            },
            py::arg("layers"), "The pivots (a, b) as positions in `layers`: 0 <= a <= b <= len(layers).");
    b.finish();
}

}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() = "The pivot-driven applicator base: regions of selected layers, each with its operation policy.";
    m.def("select_operations_param", &select_operations_param, py::arg("operations"), py::arg("param"),
          "Per operation, in order: its name for \"name\", else params[param]; None for an operation (or entry) "
          "named None.");
    m.def(
        "_pivot_position",
        [](py::object pivot, long long count, bool absolute) {
            // A list length cannot be negative but a number passed from Python can, and the cap
            // would then return it as a position: absolute pivot 3 with count -1 would give -1.
            if (count < 0)
                vkit::raise_value_error("count must not be negative, got " + std::to_string(count));
            return pivot_position(pivot_value(pivot, "pivot"), count, absolute, "pivot");
        },
        py::arg("pivot"), py::arg("count"), py::arg("absolute") = false,
        "Where the region starting at `pivot` begins in a list of `count` layers: an absolute pivot is a whole "
        "number of layers (capped at `count`); a relative one, a fraction in [0, 1], is rounded to the nearest "
        "position, halves up.");
    // Base classes are fetched while these builders run, so the kelvar module must be importable
    // when this one loads. KelvarExecutor and LayersGetter are looked up only on use.
    make_NoneOperation(m);
    make_KelvarPolicyPivotsGenerator(m);
    make_ABKelvarApplicator(m);
}
