// The sanity check: the data splits that the later stages need are there, and
// the forward pass pushes real and random data through a clone of the model,
// whose weights and output on real data are finite (but for a mask's -inf)
// and, under the classification preset, class scores its loss can train.
#pragma once

#include "common.hpp"

#include <string>
#include <utility>
#include <vector>

namespace conductor {

// Runs `pass()` and returns its result; an ordinary error becomes the runtime
// error `message` followed by the error's text, chained to it so that a
// traceback shows both.
template <typename Pass>
py::object forward_pass_or_fail(const char* message, Pass pass) {
    try {
        return pass();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception))
            throw;  // an interrupt or an exit request passes through
        std::string text = std::string(message) + vkit::str(e.value());
        py::raise_from(e, PyExc_RuntimeError, text.c_str());
        throw py::error_already_set();
    }
}

// `obj.name(args...)`, or none when the adapter object offers no such
// operation: an adapter that cannot tell lets the check pass.
template <typename... Args>
py::object ask_if_offered(py::handle obj, const char* name, Args&&... args) {
    py::object operation = vkit::optional_attr(obj, py::str(name));
    if (!operation || operation.is_none())
        return py::none();
    return operation(std::forward<Args>(args)...);
}

const char* const NOT_FINITE_ADVICE = ": a model that computes NaN or infinity cannot be evaluated or optimised";

// A NaN in a weight makes every output NaN, which an argmax takes for the
// first class: a metric of a guess, and files that cannot be loaded back.
// Found before the forward passes, it is named where it sits.  The adapter
// judges what its tensors may hold: a buffer may be a mask of -inf.
inline void check_finite_weights(py::handle clone) {
    py::object where = ask_if_offered(clone, "non_finite_tensor");
    if (!where.is_none())
        user_error("The reference model holds values that are not finite, in its " + vkit::str(where) +
                   NOT_FINITE_ADVICE + "; give a model whose parameters are all finite and whose buffers hold no "
                   "NaN");
}

// The output of the real pass, with finite weights: NaN or infinity there
// (beyond what the adapter takes for a mask) comes from the data, or from
// what the model computes on it.
inline void check_finite_output(py::handle train, py::handle output) {
    py::object found = ask_if_offered(train, "non_finite_sample", output);
    if (found.is_none())
        return;
    std::vector<py::object> parts = unpack(found, 2);
    std::string message =
        "The output of the forward pass on a training batch is not finite (" + vkit::str(parts[0]) + ")";
    if (parts[1].is_none())
        user_error(message + ", though the batch's inputs are finite" + NOT_FINITE_ADVICE);
    user_error(message + ", and neither are the batch's inputs (" + vkit::str(parts[1]) +
               "): give data whose inputs are finite");
}

// Under the classification preset, the fine-tunings train with the adapter's
// distillation loss over class scores; a model that gives none (a regression
// with one output column) would go through every fine-tuning unchanged, and
// the job would call that a success.  A loss of the user's own is theirs to
// judge.
inline void check_preset_can_train(py::handle self, py::handle output) {
    py::object task = self.attr("task_type");
    if (task.is_none() || !task.is(task_enum().attr("CLS")))
        return;
    py::object preset_loss = vkit::optional_attr(self.attr("framework"), py::str("knowledge_distillation_cls"));
    if (!preset_loss || preset_loss.is_none())
        return;
    py::object config = self.attr("config");
    py::object honel = get(config, "honel");
    bool in_use = false;
    for (py::object section : {get(config, "full_trainer"), is_mapping(honel) ? get(honel, "loop_params") : honel}) {
        py::object loss = is_mapping(section) ? get(section, "loss_function") : py::none();
        in_use = in_use || (is_mapping(loss) && get(loss, "type").is(preset_loss));
    }
    if (!in_use)
        return;
    py::object why = ask_if_offered(preset_loss, "unsuited_output", output);
    if (!why.is_none())
        user_error("The task type 'classification' (the default) trains the model with a distillation loss over "
                   "class scores, and the model's output on a training batch " + vkit::str(why) +
                   ". For a model that is no classifier, such as a regression, set \"task_type\": \"__custom__\" "
                   "and give a loss (loss_function_cls=) and an eval_func=, with the \"full_trainer\" and \"honel\" "
                   "-> \"loop_params\" settings");
}

inline void sanity_check(py::object self, py::object model, py::object data_splits) {
    py::object clone = model.attr("clone")();
    py::object config = self.attr("config");
    vkit::check(vkit::contains(data_splits, py::str("train")), "'train' keyword in data_split dict should be present");
    if (!vkit::contains(data_splits, config["full_trainer"]["eval_split"]))
        vkit::check(false, vkit::percent("Specified 'eval_split' %s keyword should be present in data_split",
                                         py::make_tuple(config["eval_split"])));
    check_finite_weights(clone);
    VKIT_INFO(VKIT_LOGGER, "Trying forward passes on training data...");
    py::object train = data_splits["train"];
    py::object output = forward_pass_or_fail(
        "Ill defined ForwardPass object, unable to perform a pass. An Exception was raised:\n",
        [&] { return train.attr("sample_forward")(clone.attr("native_model"), config["device"]); });
    // A split may run the pass and hand back nothing: there is then no output to judge.
    if (!output.is_none()) {
        check_finite_output(train, output);
        check_preset_can_train(self, output);
    }
    // Random inputs are no data: a model may compute NaN on them (a logarithm
    // of a negative pixel), so only the pass itself is checked.
    forward_pass_or_fail(
        "Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\n", [&] {
            return train.attr("sample_random_forward")(py::arg("model") = clone.attr("native_model"),
                                                       py::arg("batch_size") = py::none(),
                                                       py::arg("device") = config["device"]);
        });
    VKIT_INFO(VKIT_LOGGER, "...Success");
}

}  // namespace conductor
