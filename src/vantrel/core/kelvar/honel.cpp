// Fine-tuning policies: after each operation that the executor applies, a
// policy decides whether the partly rewritten model is trained before the
// next one, and trains it through its training-loop helper.
//
// A policy works in rounds, one per executor run: entering the round hands it
// the run's operation list (the caller's list itself, so entries the executor
// blanks are blank here too), leaving it normally forgets the list.
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

// --- the round context -----------------------------------------------------

void make_FineTuningRound(py::module_& m) {
    vkit::ClassBuilder(m, "_FineTuningRound")
        .doc("Context of one fine-tuning round: entering it prepares the policy for `operations` and gives the "
             "policy; a normal exit closes the round, an exception passes through unchanged.")
        .def_init(
            [](py::object self, py::object honel, py::object operations) {
                self.attr("honel") = honel;
                self.attr("operations") = operations;
            },
            py::arg("honel"), py::arg("operations"))
        .def("__enter__",
             [](py::object self) {
                 py::object honel = self.attr("honel");
                 honel.attr("_set_operations")(self.attr("operations"));
                 return honel;
             })
        .def(
            "__exit__",
            [](py::object self, py::object exc_type, py::object, py::object) {
                if (exc_type.is_none())
                    self.attr("honel").attr("_operations") = py::none();
                return false;
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .finish();
}

// --- Honel -----------------------------------------------------------------

// Position (from 0) of `operation` in the open round's list, by identity; -1
// outside a round or when the list does not hold it.
py::ssize_t round_index(py::handle self, py::handle operation) {
    py::object operations = self.attr("_operations");
    if (operations.is_none())
        return -1;
    py::ssize_t n = 0;
    for (py::handle entry : operations) {
        if (entry.is(operation))
            return n;
        ++n;
    }
    return -1;
}

// Whether the executor will ask about `operation` at all: it skips a blank
// entry and an operation named None, which leave their layer alone.
bool replaces_a_layer(py::handle operation) { return !operation.is_none() && !operation.attr("name").is_none(); }

// The plan of a round: one truth value per entry of `operations`, true where
// the entry replaces a layer and `rule(i, operation)` trains after the i-th.
template <typename Rule>
py::list planned_marks(py::handle operations, Rule rule) {
    py::list marks;
    py::size_t i = 0;
    for (py::handle op : operations) {
        marks.append(py::bool_(replaces_a_layer(op) && rule(i, op)));
        ++i;
    }
    return marks;
}

// The helper is called as any training-loop helper can take it: the model
// and no evaluation, with the helper's own settings for everything else.
bool fine_tune(py::object self, py::object model, py::object layer_operation, py::object new_layers) {
    if (!py::bool_(self.attr("_should_fine_tune")(layer_operation, new_layers)))
        return false;
    std::string text = "Fine tuning on " + vkit::str(layer_operation);
    VKIT_DEBUG(VKIT_LOGGER, text.c_str());
    self.attr("loop_helper").attr("make_and_loop")(model, py::arg("with_eval") = false);
    return true;
}

void make_Honel(py::module_& m) {
    vkit::ClassBuilder(m, "Honel", py::make_tuple(vkit::import("abc").attr("ABC")), true)
        .doc("A fine-tuning policy: after each applied operation, `_should_fine_tune` decides and `fine_tune` "
             "trains the model through `loop_helper.make_and_loop(model, with_eval=False)`.")
        .def_init(
            [](py::object self, py::object loop_helper) {
                self.attr("loop_helper") = loop_helper;
                self.attr("_operations") = py::none();
            },
            py::arg("loop_helper"))
        .def_abstract("_should_fine_tune", "Whether to train after `layer_operation` gave `new_layers`")
        .def("fine_tune", &fine_tune, py::arg("model"), py::arg("layer_operation"), py::arg("new_layers"),
             "Trains `model` when the policy says so; returns whether it trained.")
        .def(
            "_set_operations", [](py::object self, py::object operations) { self.attr("_operations") = operations; },
            py::arg("operations"), "Prepares the policy for a round over `operations`.")
        .def(
            "begin_fine_tuning_round",
            [](py::object self, py::object operations) { return module_attr("_FineTuningRound")(self, operations); },
            py::arg("operations"), "The context of one round over `operations`; entering it gives the policy.")
        .def(
            "_planned_fine_tunings",
            // A policy that cannot read its rule before the round may train
            // after every operation that replaces a layer.
            [](py::object, py::object operations, py::object) {
                return planned_marks(operations, [](py::size_t, py::handle) { return true; });
            },
            py::arg("operations"), py::arg("new_sizes"),
            "Before a round over `operations`, one truth value per operation: whether the policy will train after "
            "it, operation i replacing its layer with layers of new_sizes[i] parameters in all (None when not "
            "known).  Opens no round and trains nothing.  A policy whose rule needs the new layers themselves "
            "counts every operation that replaces a layer.")
        .finish();
}

void make_NoneHonel(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "NoneHonel", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Never trains.")
        .def_init([ref](py::object self, py::object loop_helper) { vkit::super(*ref, self).attr("__init__")(loop_helper); },
                  py::arg("loop_helper") = py::none())
        .def(
            "_should_fine_tune", [](py::object, py::object, py::object) { return false; }, py::arg("layer_operation"),
            py::arg("new_layers"))
        .def(
            "_planned_fine_tunings",
            [](py::object, py::object operations, py::object) {
                return planned_marks(operations, [](py::size_t, py::handle) { return false; });
            },
            py::arg("operations"), py::arg("new_sizes"), "All false: the policy never trains.")
        .finish();
}

// Position of `operation` in the open round's list, by identity.
py::ssize_t position_in_round(py::handle self, py::handle operation) {
    py::ssize_t n = round_index(self, operation);
    if (n < 0)
        vkit::raise_value_error(vkit::str(operation) + " is not in the operations of the open fine-tuning round");
    return n;
}

void make_PredefinedHonel(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "PredefinedHonel", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Trains after the operations whose entry in `ft_rounds` (one truth value per operation of a round) "
          "is true.")
        .def_init(
            [ref](py::object self, py::object loop_helper, py::object ft_rounds) {
                vkit::super(*ref, self).attr("__init__")(loop_helper);
                self.attr("ft_rounds") = ft_rounds;
            },
            py::arg("loop_helper"), py::arg("ft_rounds"))
        .def(
            "_set_operations",
            [ref](py::object self, py::object operations) {
                vkit::check(py::len(self.attr("ft_rounds")) == py::len(operations),
                            "Number of operators do not match number of ft rounds");
                vkit::super(*ref, self).attr("_set_operations")(operations);
            },
            py::arg("operations"))
        .def(
            "_should_fine_tune",
            [](py::object self, py::object layer_operation, py::object) {
                py::ssize_t n = position_in_round(self, layer_operation);
                return py::object(self.attr("ft_rounds")[py::int_(n)]);
            },
            py::arg("layer_operation"), py::arg("new_layers"))
        .def(
            "_planned_fine_tunings",
            [](py::object self, py::object operations, py::object) {
                py::object rounds = self.attr("ft_rounds");
                // The round itself would refuse the list first.
                vkit::check(py::len(rounds) == py::len(operations),
                            "Number of operators do not match number of ft rounds");
                return planned_marks(operations, [&rounds](py::size_t i, py::handle) {
                    return vkit::truthy(py::object(rounds[py::int_(i)]));
                });
            },
            py::arg("operations"), py::arg("new_sizes"),
            "The entries of `ft_rounds` for the operations that replace a layer.")
        .finish();
}

// One truth value per entry: "cp" operations, and the entry just before the
// first of them.  A blank entry is no operation and counts as false.
std::vector<bool> last_tucker_every_cp(py::handle operations) {
    py::str cp("cp");
    std::vector<bool> marks;
    for (py::handle entry : operations)
        marks.push_back(!entry.is_none() && py::object(entry.attr("name")).equal(cp));
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!marks[i])
            continue;
        if (i > 0)
            marks[i - 1] = true;
        break;
    }
    return marks;
}

void make_LastTuckerEveryCPHonel(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "LastTuckerEveryCPHonel", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Trains after every \"cp\" operation and after the operation just before the first one.")
        .def_init(
            // Further arguments (settings meant for another policy) are accepted and dropped.
            [ref](py::object self, py::object loop_helper, py::args, py::kwargs) {
                vkit::super(*ref, self).attr("__init__")(loop_helper, py::none());
            },
            py::arg("loop_helper"))
        .def(
            "_set_operations",
            [ref](py::object self, py::object operations) {
                py::list rounds;
                for (bool mark : last_tucker_every_cp(operations))
                    rounds.append(py::bool_(mark));
                self.attr("ft_rounds") = rounds;
                vkit::super(*ref, self).attr("_set_operations")(operations);
            },
            py::arg("operations"))
        .def(
            "_planned_fine_tunings",
            [](py::object, py::object operations, py::object) {
                std::vector<bool> rule = last_tucker_every_cp(operations);
                return planned_marks(operations, [&rule](py::size_t i, py::handle) { return bool(rule[i]); });
            },
            py::arg("operations"), py::arg("new_sizes"),
            "The round's rule for the operations that replace a layer; leaves `ft_rounds` as it is.")
        .finish();
}

// Layer sizes for LayerSizeHonel, measured alike on both sides: a layer group
// counts as the layers it holds, a single layer wrapper (a change in place,
// an identity) as itself, and a list of layers as their sum.
struct SizeMeter {
    py::object size_of = vkit::module_attr("vantrel.core.tools", "get_layer_size");
    py::object base_layer = vkit::module_attr("vantrel.framework.tessel", "BaseLayer");
    py::object group_cls = vkit::module_attr("vantrel.framework.model", "LayerGroup");

    double sum(py::handle layers) const {
        py::object total = py::int_(0);
        for (py::handle layer : layers)
            total = total + py::object(layer_size(layer));
        return py::float_(total);
    }
    py::object layer_size(py::handle layer) const {
        if (py::isinstance(layer, group_cls))
            return py::float_(sum(layer.attr("flat_view")()));
        return size_of(layer);
    }
    double result_size(py::handle new_layers) const {
        if (py::isinstance(new_layers, base_layer) || py::isinstance(new_layers, group_cls))
            return py::float_(layer_size(new_layers));
        return sum(new_layers);
    }
};

// The rule of LayerSizeHonel: whether `new_size` is below `threshold` times
// the size of the replaced `layer`.  A layer without parameters has no ratio
// to compare.  The quotient is compared as the host compares, so a threshold
// that is no number fails.
bool below_threshold(py::handle self, const SizeMeter& meter, double new_size, py::handle layer) {
    double old_size = py::float_(meter.layer_size(layer));
    if (old_size == 0.0)
        return false;
    return py::float_(new_size / old_size) < self.attr("threshold");
}

void make_LayerSizeHonel(py::module_& m, py::object base) {
    vkit::ClassBuilder b(m, "LayerSizeHonel", py::make_tuple(base));
    vkit::ClassRef ref = b.ref();
    b.doc("Trains when the replacement layers together are smaller than `threshold` times the layer they "
          "replaced.")
        .def_init(
            [ref](py::object self, py::object loop_helper, py::object threshold) {
                vkit::super(*ref, self).attr("__init__")(loop_helper);
                self.attr("threshold") = threshold;
            },
            py::arg("loop_helper"), py::arg("threshold") = 0.15)
        .def(
            "_should_fine_tune",
            [](py::object self, py::object layer_operation, py::object new_layers) {
                SizeMeter meter;
                return below_threshold(self, meter, meter.result_size(new_layers), layer_operation.attr("layer"));
            },
            py::arg("layer_operation"), py::arg("new_layers"))
        .def(
            "_planned_fine_tunings",
            [](py::object self, py::object operations, py::object new_sizes) {
                vkit::check(py::len(new_sizes) == py::len(operations),
                            "_planned_fine_tunings needs one new size per operation");
                SizeMeter meter;
                return planned_marks(operations, [&](py::size_t i, py::handle op) {
                    py::object size = new_sizes[py::int_(i)];
                    // Without a size the operation's primitive decides alone, and
                    // may leave the layer as it is.
                    return !size.is_none() &&
                           below_threshold(self, meter, py::float_(size).cast<double>(), op.attr("layer"));
                });
            },
            py::arg("operations"), py::arg("new_sizes"),
            "For each operation that replaces a layer and whose new size is known, whether that size is below "
            "`threshold` times the layer's.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(honel, m) {
    m.doc() = "Fine-tuning policies that decide when to train between layer operations.";
    vkit::install_logger(m);
    make_FineTuningRound(m);
    make_Honel(m);
    py::object base = m.attr("Honel");
    make_NoneHonel(m, base);
    make_PredefinedHonel(m, base);
    make_LastTuckerEveryCPHonel(m, m.attr("PredefinedHonel"));
    make_LayerSizeHonel(m, base);
}
