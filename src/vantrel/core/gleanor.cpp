// Layer getters: which layers of a wrapped model a sequence of operations
// covers.  The flat getter filters the model's flat list of layers, the graph
// getter the nodes of its parsed computation graph (so that the network's ends
// are found by connectivity), and the primitive getter the layer groups that
// earlier rewrites made.  `LayersGetter.factory` turns a pattern of "_"-joined
// tokens into a flat or a graph getter.
#include <vkit/planerrors.hpp>
#include <vkit/recursion.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Looks the name up in this module when it is called, so `factory` can refer to getter classes
// that are registered after it, and a class replaced in the module is picked up.
py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

py::object tessel_attr(const char* name) { return vkit::module_attr("vantrel.framework.tessel", name); }

// --- predicates ------------------------------------------------------------

struct Kinds {
    // Both classes are fetched whenever a `Kinds` is built, that is, when a predicate is made and
    // not when the module loads. The predicate then keeps them, so testing a layer needs no
    // further lookup.
    py::object linear = tessel_attr("Linear");
    py::object convolution = tessel_attr("BaseConvolution");
};

// Builds the predicate that the flat and graph getters start with. The flags are fixed when it is
// made, so changing `include_linear` on a getter afterwards doesn't change its `condition`.
py::object base_condition(bool include_linear, bool include_groups) {
    Kinds kinds;
    return py::cpp_function(
        [kinds, include_linear, include_groups](py::object layer) {
            if (include_linear && py::isinstance(layer, kinds.linear))
                return true;
            // With `include_groups` off, a convolution with groups 1 passes and one with groups 32
            // doesn't; with it on, both pass. The comparison is Python's `==`, with the groups
            // attribute read in either case.
            if (py::isinstance(layer, kinds.convolution))
                return py::int_(1).equal(layer.attr("groups")) || include_groups;
            return false;
        },
        py::name("condition"), py::arg("layer"));
}

// The chain keeps the sequence itself: predicates added to it later take part.
py::object chain_conditions(py::object conditions, bool and_chain) {
    return py::cpp_function(
        [conditions, and_chain](py::object layer) {
            // The sequence is walked again for every layer, so it must be something that can be
            // iterated repeatedly, such as a list; a generator would be used up after the first
            // layer.
            for (py::handle condition : conditions) {
                // One test serves both modes: the first answer that differs from `and_chain`
                // settles the result. For answers true, false, true the "all" chain stops at the
                // second with false, and the "any" chain stops at the first with true. Later
                // conditions aren't called, so they may rely on the earlier ones.
                bool answer = py::bool_(condition(layer));
                if (answer != and_chain)
                    return answer;
            }
            // Reached when no answer settled it, which includes an empty sequence: "all" of
            // nothing accepts each layer, "any" of nothing rejects it.
            return and_chain;
        },
        py::name("chained_condition"), py::arg("layer"));
}

// Whether a layer is one that operations can rewrite at all.
py::object rewritable_condition() {
    // Wider than `base_condition`, as it ignores the include flags. `graph_get_from_model` uses it
    // to find the network's ends among all rewritable layers before the getter's own condition
    // narrows the choice.
    Kinds kinds;
    return py::cpp_function(
        [kinds](py::object layer) {
            return py::isinstance(layer, kinds.linear) || py::isinstance(layer, kinds.convolution);
        },
        py::name("rewritable"), py::arg("layer"));
}

void register_conditions(py::module_& m) {
    m.def("base_condition", &base_condition, py::arg("include_linear"), py::arg("include_groups"),
          "A layer predicate: Linear layers when `include_linear`; convolutions whose groups is 1, or any when "
          "`include_groups`.");
    m.def("chain_conditions", &chain_conditions, py::arg("conditions"), py::arg("and_chain") = true,
          "A layer predicate combining `conditions` in order: all of them (`and_chain`) or any of them.");
}

// --- LayersGetter ----------------------------------------------------------

py::object factory(py::object pattern, py::object forward_pass) {
    if (pattern.is_none())
        pattern = py::str("");
    // A set makes order and repetition irrelevant: "il_g" and "g_il_il" build the same getter as
    // "g_il". Tokens are compared whole, so "ill" doesn't imply "il".
    std::set<std::string> tokens;
    for (py::handle token : pattern.attr("split")("_"))
        tokens.insert(vkit::str(token));
    auto has = [&tokens](const char* t) { return tokens.count(t) > 0; };
    bool include_linear = has("il");
    bool include_groups = has("ig");
    if (has("g")) {
        // Only the graph getter runs inputs through the model, so only it needs a forward pass.
        // Failing here reports the problem when the getter is built, not later when layers are
        // collected.
        vkit::check(!forward_pass.is_none(), vkit::plan_errors::GRAPH_WITHOUT_FORWARD_PASS);
        // The arguments go by position, and "not" is inverted because it switches trimming off.
        // "g_il_not" gives strict parsing false, Linear true, groups false and `trim_io` false.
        return module_attr("GraphGetter")(forward_pass, has("sp"), include_linear, include_groups, !has("not"));
    }
    // Here too the order must match the constructor: "il_rf" gives Linear true, groups false,
    // `include_last_linear` false and `remove_first` true.
    return module_attr("DefaultFlatGetter")(include_linear, include_groups, has("ill"), has("rf"));
}

// The tokens the factory reads: "g", "il" and "ig" for either getter, the
// others for one kind only.  The factory skips any other token, as it skips
// those of the kind it does not build.
const std::vector<std::pair<std::string, int>> PATTERN_TOKENS = {
    {"g", 0}, {"il", 0}, {"ig", 0}, {"sp", 1}, {"not", 1}, {"ill", -1}, {"rf", -1}};

// What a pattern a user wrote would silently lose: an empty text when the
// factory reads every token of it, else what the pattern must be, naming the
// tokens it skips.  Empty tokens ("g__il") read as nothing and are no mistake.
std::string pattern_mistake(py::object pattern) {
    // A value that isn't text is answered before `split` is called on it, with the same kind of
    // phrase as below, so the caller can put either one into its message.
    if (!py::isinstance<py::str>(pattern))
        return "a text of tokens joined by \"_\" such as 'g_il' or 'il'";
    std::vector<std::string> tokens;
    for (py::handle token : pattern.attr("split")("_"))
        if (py::len(token) > 0)
            tokens.push_back(vkit::str(token));
    // The kind of getter has to be known before any token is judged, since "g" may stand last, as
    // in "ill_g".
    bool graph = std::find(tokens.begin(), tokens.end(), "g") != tokens.end();
    std::string skipped;
    for (const auto& token : tokens) {
        auto known = std::find_if(PATTERN_TOKENS.begin(), PATTERN_TOKENS.end(),
                                  [&token](const auto& t) { return t.first == token; });
        // The number in the table is 0 for both getters, positive for graph only, negative for
        // flat only. In "g_ill", "ill" has -1, so `-1 > 0` is false while `graph` is true, and the
        // token counts as skipped. In "il_rf" both sides are false, so "rf" is read. A new token
        // in `factory` needs a row in the table, or it is reported here.
        bool read = known != PATTERN_TOKENS.end() && (known->second == 0 || (known->second > 0) == graph);
        if (!read)
            skipped += (skipped.empty() ? "" : ", ") + vkit::repr(py::str(token));
    }
    if (skipped.empty())
        return std::string();
    return "tokens joined by \"_\" that the layer getter reads: 'g' (graph getter, else flat), 'il', 'ig', and "
           "with 'g' 'sp' and 'not', without it 'ill' and 'rf' (" +
           skipped + (graph ? " would be skipped by the graph getter)" : " would be skipped by the flat getter)");
}

// The subclasses share one contract: the constructor stores a `condition` that takes a layer, and
// `get_from_model` applies it. Because `condition` is a plain attribute, callers can replace it or
// wrap it with `chain_conditions` after construction.
void make_LayersGetter(py::module_& m) {
    vkit::ClassBuilder(m, "LayersGetter", py::make_tuple(vkit::import("abc").attr("ABC")), true)
        .doc("Picks the layers of a wrapped model that a sequence of operations covers.\n\n"
             "Pattern tokens for `factory`, joined by \"_\": \"g\" graph getter (else flat), \"il\" include Linear "
             "layers, \"ig\" include grouped convolutions, \"sp\" strict graph parsing, \"not\" keep the graph's "
             "input and output ends, \"ill\" keep a final Linear (flat), \"rf\" drop the first layer (flat).")
        .def_static("factory", &factory, py::arg("pattern") = py::none(), py::arg("forward_pass") = py::none(),
                    "A new GraphGetter or DefaultFlatGetter, as the pattern says.")
        .def_static("_pattern_mistake", &pattern_mistake, py::arg("pattern"),
                    "'' when `factory` reads every token of `pattern`; else what a pattern must be, naming the "
                    "tokens it would skip.")
        .def_init([](py::object self, py::object condition) { self.attr("condition") = condition; },
                  py::arg("condition"))
        .def_abstract("get_from_model", "Returns the list of layers of `model` that the operations cover")
        .finish();
}

// --- DefaultFlatGetter -----------------------------------------------------

py::list flat_get_from_model(py::object self, py::object model) {
    py::object condition = self.attr("condition");
    py::list selected;
    // The condition is applied first and the ends are dropped afterwards, so "first" and "last"
    // below mean the first and last selected layers, not those of the model.
    for (py::handle layer : model.attr("flat_view")())
        if (py::bool_(condition(layer)))
            selected.append(layer);
    // At most one Linear goes, and only from the end. With both drops active, [conv1, conv2, fc1,
    // fc2] loses `fc2` here and `conv1` below, leaving [conv2, fc1].
    if (selected.size() > 0 && !py::bool_(self.attr("include_last_linear")) &&
        py::isinstance(selected[selected.size() - 1], tessel_attr("Linear")))
        selected.attr("pop")();
    // The size is tested again because the step above may have emptied the list: a lone Linear is
    // removed there, and a second `pop` would raise.
    if (selected.size() > 0 && py::bool_(self.attr("remove_first")))
        selected.attr("pop")(0);
    return selected;
}

void make_DefaultFlatGetter(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "DefaultFlatGetter", py::make_tuple(base));
    // The constructor needs its own class to call the base constructor. The reference is taken
    // before `finish()` and dereferenced only when an instance is made.
    vkit::ClassRef ref = b.ref();
    b.doc("Filters the model's flat view with `condition`; drops a final Linear unless `include_last_linear`, "
          "and the first selected layer when `remove_first`.")
        .def_init(
            [ref](py::object self, bool include_linear, bool include_groups, py::object include_last_linear,
                  py::object remove_first) {
                vkit::super(*ref, self).attr("__init__")(base_condition(include_linear, include_groups));
                self.attr("include_last_linear") = include_last_linear;
                self.attr("remove_first") = remove_first;
            },
            py::arg("include_linear") = false, py::arg("include_groups") = false,
            py::arg("include_last_linear") = false, py::arg("remove_first") = false)
        .def("get_from_model", &flat_get_from_model, py::arg("model"), "A new list of the selected layer wrappers.");
    b.finish();
}

// --- GraphGetter -----------------------------------------------------------

py::list graph_fallback(py::object self, py::object model) {
    // Trimming is imitated on the flat list: with `trim_io` on, the first selected layer and a
    // final Linear are dropped, so [conv1, conv2, fc] gives [conv2]. With it off, both ends stay.
    bool trim_io = py::bool_(self.attr("trim_io"));
    py::object flat = module_attr("DefaultFlatGetter")(self.attr("include_linear"), self.attr("include_groups"),
                                                       !trim_io, trim_io);
    // The getter's own predicate, chained conditions included, so the fallback
    // selects what the graph path would have.
    flat.attr("condition") = self.attr("condition");
    return flat.attr("get_from_model")(model);
}

py::list graph_get_from_model(py::object self, py::object model) {
    py::object graph;
    // Making the inputs and parsing share one handler, so a `GraphParsingError` from either leads
    // to the fallback. Any other Python error is passed on unchanged, because it says nothing
    // about whether the model can be parsed.
    try {
        py::object inputs = self.attr("forward_pass").attr("create_random_model_inputs")(1);
        graph = model.attr("parse_into_graph")(inputs);
    } catch (py::error_already_set& e) {
        if (!e.matches(vkit::module_attr("vantrel.vexceptions", "GraphParsingError")))
            throw;
        // Strict parsing gives the caller the original exception. Otherwise the warning is the
        // only sign that the layers came from the flat view, where order and ends are not taken
        // from connectivity.
        if (py::bool_(self.attr("strict_parsing"))) {
            VKIT_ERROR(VKIT_LOGGER, "Error in graph parsing and 'strict_parsing' is True");
            throw;
        }
        VKIT_WARNING(VKIT_LOGGER, "Error in graph parsing and 'strict_parsing' is False, defaulting to FlatView");
        return graph_fallback(self, model);
    }
    // Reduces the graph to the rewritable layers, whatever the include flags say. Activations and
    // other nodes would otherwise be taken for the network's ends.
    py::object selection = graph.attr("nodes_layer_filter")(rewritable_condition());
    // Connectivity is preserved so that layers which were joined through a removed node stay
    // joined. Without that, a convolution followed by an activation would look like an output end.
    graph = graph.attr("subgraph")(selection, py::arg("preserve_connectivity") = true);
    // Trimming must come before the getter's condition. Take conv1, conv2, fc with Linear not
    // included: trimming removes `conv1` and `fc`, and the condition keeps `conv2`. The other way
    // round, `conv2` would have become an end and been trimmed too.
    if (py::bool_(self.attr("trim_io"))) {
        // The size is taken now because `graph` is rebound to the trimmed view on the next line.
        py::ssize_t before = py::len(graph);
        graph = graph.attr("endpoints_trimmed_view")();
        std::string text = "Trimming Graph I/O nodes: " + std::to_string(before) + " -> " + std::to_string(py::len(graph));
        VKIT_DEBUG(VKIT_LOGGER, text.c_str());
    }
    // The condition is read from the getter at this point, so predicates chained onto it since
    // construction count.
    py::object chosen = graph.attr("computational_view")().attr("nodes_layer_filter")(self.attr("condition"));
    py::list layers;
    for (py::handle layer : chosen.attr("to_layers")())
        layers.append(layer);
    return layers;
}

void make_GraphGetter(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "GraphGetter", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Selects layers through the model's computation graph; the graph's input and output ends are trimmed "
          "when `trim_io`.  A model that cannot be parsed raises (with `strict_parsing`) or falls back to the "
          "flat view.")
        .def_init(
            [ref](py::object self, py::object forward_pass, py::object strict_parsing, py::object include_linear,
                  py::object include_groups, py::object trim_io) {
                // The base constructor stores the predicate made from the two flags. The flags are
                // also kept as attributes below because `graph_fallback` passes them to the flat
                // getter.
                vkit::super(*ref, self)
                    .attr("__init__")(base_condition(py::bool_(include_linear), py::bool_(include_groups)));
                self.attr("forward_pass") = forward_pass;
                self.attr("strict_parsing") = strict_parsing;
                self.attr("include_linear") = include_linear;
                self.attr("include_groups") = include_groups;
                self.attr("trim_io") = trim_io;
            },
            py::arg("forward_pass"), py::arg("strict_parsing") = false, py::arg("include_linear") = false,
            py::arg("include_groups") = false, py::arg("trim_io") = true)
        .def("get_from_model", &graph_get_from_model, py::arg("model"),
             "A new list of the selected layer wrappers, in graph order.");
    b.finish();
}

// --- PrimitiveGetter -------------------------------------------------------

// Outermost groups tagged with one of `primitives`, depth first in model order.
void recursive_suitable_search(py::handle group, const py::tuple& primitives, py::handle group_cls, py::list& out) {
    // The search goes one C++ call deeper per nested group, so the guard is taken before anything
    // else, on every level.
    vkit::RecursionGuard guard(" while searching layer groups");
    // A group without the tag yields None, which matches only if None is itself among the
    // primitives.
    py::object tag = group.attr("meta").attr("get")("primitive", py::none());
    // The search stops at a match, so a tagged group inside another tagged one isn't listed, and
    // no layer is covered by two results. If A holds a tagged B, and C beside A is tagged too, the
    // result is A and C.
    if (primitives.contains(tag)) {
        out.append(group);
        return;
    }
    // Only children that are layer groups are entered; single layers are passed over, as they
    // can't hold further groups.
    for (py::handle child : group)
        if (py::isinstance(child, group_cls))
            recursive_suitable_search(child, primitives, group_cls, out);
}

void make_PrimitiveGetter(py::module_& m, py::object base) {
    vkit::ClassBuilder(m, "PrimitiveGetter", py::make_tuple(base))
        .doc("Finds the outermost layer groups whose meta[\"primitive\"] is one of `primitives`.")
        // Deliberately without the base constructor: a primitive getter has no condition.
        .def_init(
            [](py::object self, py::object primitives) {
                self.attr("primitives") = vkit::module_attr("vantrel.core.tools", "cast_tuple")(primitives);
            },
            py::arg("primitives"))
        .def(
            "get_from_model",
            [](py::object self, py::object model) {
                py::list out;
                py::tuple primitives = self.attr("primitives");
                // The search starts with the model's top group itself, so if that one is tagged it
                // is the only result.
                recursive_suitable_search(model.attr("layer_group"), primitives,
                                          vkit::module_attr("vantrel.framework.model", "LayerGroup"), out);
                return out;
            },
            py::arg("model"), "A new list of the matching layer groups, in model order.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(gleanor, m) {
    m.doc() = "Layer getters: pattern factory, layer predicates, flat, graph and primitive getters.";
    vkit::install_logger(m);
    // The abstract base has to be registered first, because the three getters take it as their
    // base class. `factory` comes with it and names two getters that don't exist yet, which works
    // because it looks them up only when called.
    make_LayersGetter(m);
    py::object base = m.attr("LayersGetter");
    register_conditions(m);
    make_GraphGetter(m, base);
    make_DefaultFlatGetter(m, base);
    make_PrimitiveGetter(m, base);
}
