// The sanity check: the data splits that the later stages need are there, and
// the forward pass pushes real and random data through a clone of the model.
#pragma once

#include "common.hpp"

namespace conductor {

// Runs `pass()`; an ordinary error becomes the runtime error `message` followed
// by the error's text, chained to it so that a traceback shows both.
template <typename Pass>
void forward_pass_or_fail(const char* message, Pass pass) {
    try {
        pass();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception))
            throw;  // an interrupt or an exit request passes through
        std::string text = std::string(message) + vkit::str(e.value());
        py::raise_from(e, PyExc_RuntimeError, text.c_str());
        throw py::error_already_set();
    }
}

inline void sanity_check(py::object self, py::object model, py::object data_splits) {
    py::object clone = model.attr("clone")();
    py::object config = self.attr("config");
    std::vector<std::string> given;
    for (py::handle name : data_splits)
        given.push_back(vkit::str(name));
    std::string splits = given.empty() ? std::string("none") : quoted_list(given);
    if (!vkit::contains(data_splits, py::str("train")))
        user_error("The data hold no 'train' split, which every fine-tuning trains on; the splits given are " +
                   splits);
    py::object eval_split = config["full_trainer"]["eval_split"];
    if (!vkit::contains(data_splits, eval_split))
        user_error("The data hold no " + shown(eval_split) + " split, which the job evaluates on; the splits given "
                   "are " + splits + ". Name the split to evaluate on with the setting 'eval_split' (such as "
                   "{'eval_split': 'val'})");
    VKIT_INFO(VKIT_LOGGER, "Trying forward passes on training data...");
    py::object train = data_splits["train"];
    forward_pass_or_fail("Ill defined ForwardPass object, unable to perform a pass. An Exception was raised:\n",
                         [&] { train.attr("sample_forward")(clone.attr("native_model"), config["device"]); });
    forward_pass_or_fail(
        "Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\n", [&] {
            train.attr("sample_random_forward")(py::arg("model") = clone.attr("native_model"),
                                                py::arg("batch_size") = py::none(),
                                                py::arg("device") = config["device"]);
        });
    VKIT_INFO(VKIT_LOGGER, "...Success");
}

}  // namespace conductor
