// The exports of a job and the reload of a stored model.
//
// Every exported model gets its "pkl" file (what rebuilds it from the
// reference model) first and its file in the configured format second.  A file
// that cannot be written is one error line naming it; the job goes on and
// still hands back its model, and the closing line then says that not every
// file was written instead of announcing success.
#pragma once

#include <vkit/blas.hpp>

#include "common.hpp"

namespace conductor {

inline bool writes_files(py::handle framework) {
    if (!vkit::truthy(framework.attr("horovod_manager").attr("using_horovod")))
        return true;
    return vkit::truthy(framework.attr("horovod_manager").attr("is_master_node"));
}

// One `save_as` call, reported: the path written, or one error line naming
// the file.  An error code other than 0 counts as a failure too.
inline py::object save_one(py::object self, py::object model, py::object name, py::object format,
                           py::dict kwargs) {
    py::object path = get(kwargs, "path");
    std::string file = path.is_none() ? vkit::str(name) + " as " + vkit::repr(format) : vkit::str(path);
    std::string failure;
    py::object result = py::none();
    try {
        result = model.attr("save_as")(format, **kwargs);
        if (is_int(result) && !result.equal(py::int_(0)))
            failure = "the model wrapper returned the error code " + vkit::str(result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = type_name(e.value()) + ": " + vkit::str(e.value());
    }
    if (!failure.empty()) {
        self.attr("export_failures").attr("append")(path.is_none() ? py::object(py::str(file)) : path);
        VKIT_ERROR(VKIT_LOGGER, "Could not write %s: %s", file, failure);
        return py::none();
    }
    if (path.is_none())
        VKIT_INFO(VKIT_LOGGER, "Exported %s", file);
    else
        VKIT_INFO(VKIT_LOGGER, "Exported %s to %s", name, path);
    return result;
}

inline py::object export_model(py::object self, py::object model, py::object data_splits, py::object name,
                               py::object is_ref) {
    if (!writes_files(self.attr("framework")))
        return py::int_(0);
    py::object config = self.attr("config");
    py::object section = config["export"];
    py::object format = section["format"];
    py::object settings = section["kwargs"];
    py::object root = has_key(settings, "root_path") ? py::object(settings["root_path"])
                                                     : vkit::module_attr("os", "getcwd")();
    py::object os_path = vkit::module_attr("os", "path");
    auto make_path = [&](const char* extension) {
        py::object joined = os_path.attr("join")(root, vkit::str(name) + "." + extension);
        return os_path.attr("abspath")(joined);
    };

    py::dict kwargs;
    for (py::handle key : settings)
        if (!(is_text(key) && vkit::str(key) == "root_path"))
            kwargs[key] = settings[key];
    if (is_text(format) && vkit::str(format) == "onnx") {
        kwargs["device"] = config["device"];
        kwargs["dataloader"] = data_splits["train"];
        if (vkit::truthy(is_ref))
            kwargs["precision"] = "fp32";
        kwargs["path"] = make_path("onnx");
    } else if (is_text(format) && vkit::str(format) == "native") {
        kwargs["path"] = make_path("h5");
    }

    py::dict pkl;
    pkl["path"] = make_path("pkl");
    save_one(self, model, name, py::str("pkl"), pkl);
    return save_one(self, model, name, format, kwargs);
}

inline py::object export_best_model(py::object self, py::object best_model, py::object data_splits, py::object) {
    self.attr("export")(best_model, data_splits, "opt_model", py::arg("is_ref") = false);
    return best_model;
}

inline py::object export_second_best_model(py::object self, py::object second_best, py::object data_splits) {
    self.attr("export")(second_best, data_splits, "second_best_model", py::arg("is_ref") = false);
    return second_best;
}

inline py::tuple exit_stage_pair(py::object self, py::object best_model, py::object data_splits,
                                 py::object masterpiece, py::object second_best) {
    py::object exported_best = py::none();
    py::object exported_second = py::none();
    if (!best_model.is_none())
        exported_best = self.attr("export_best_model")(py::arg("best_model") = best_model,
                                                       py::arg("data_splits") = data_splits,
                                                       py::arg("masterpiece") = masterpiece);
    if (second_best.is_none())
        second_best = best_model;
    if (!second_best.is_none())
        exported_second = self.attr("export_second_best_model")(py::arg("second_best") = second_best,
                                                                py::arg("data_splits") = data_splits);
    std::string failures;
    for (py::handle file : self.attr("export_failures"))
        failures += (failures.empty() ? "" : ", ") + vkit::str(file);
    if (!vkit::truthy(masterpiece))
        VKIT_INFO(VKIT_LOGGER, "Unfortunately Vantrel was not able to optimize the reference model");
    else if (!failures.empty())
        VKIT_INFO(VKIT_LOGGER, "The engine optimized your reference model, but not every file could be written: %s",
                  failures);
    else
        VKIT_INFO(VKIT_LOGGER, "The engine successfully optimized your reference model, enjoy!");
    return py::make_tuple(exported_best, exported_second);
}

inline py::object exit_stage(py::object self, py::object best_model, py::object data_splits, py::object masterpiece,
                             py::object second_best) {
    py::object exported = self.attr("_exit_stage")(best_model, data_splits, masterpiece, second_best);
    std::vector<py::object> pair = unpack(exported, 2);
    return pair[0].is_none() ? pair[1] : pair[0];
}

inline py::object load_from_pickle(py::object framework, py::object path, py::object native_model) {
    framework.attr("initialize")(py::dict());
    py::object model = framework.attr("parse_model")(native_model, py::dict());
    py::object kelvar = VKIT_IMPORTED("Kelvar")(framework);
    // The replay runs again every decomposition the file records.
    vkit::BlasThreadLimit blas;
    return model.attr("clone")().attr("load_from_pkl")(path, kelvar);
}

}  // namespace conductor
