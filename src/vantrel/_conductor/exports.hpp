// The exports of a job and the reload of a stored model.
//
// Every exported model gets its "pkl" file (what rebuilds it from the
// reference model) first and its file in the configured format second (once
// when that format is "pkl").  A file that cannot be written is one error line
// naming it; the job goes on and still hands back its model, and the closing
// line then says that not every file was written instead of announcing
// success.  Before its first export into a root, a job (its conductor) sets
// aside every file an earlier job's exports left there, and never one of its
// own, so that the export root never pairs files of two jobs.
#pragma once

#include <vkit/blas.hpp>
#include <vkit/files.hpp>

#include "common.hpp"
#include "tally.hpp"

namespace conductor {

inline bool writes_files(py::handle framework) {
    if (!vkit::truthy(framework.attr("horovod_manager").attr("using_horovod")))
        return true;
    return vkit::truthy(framework.attr("horovod_manager").attr("is_master_node"));
}

// The export settings, checked when the job starts: a root that cannot take
// the files, or a format or option the model wrapper refuses, would otherwise
// surface only when the reference is exported, or after the whole search.
// The root is checked where files are written; the format and its options by
// the wrapper's own `check_export(format, options)`, when it has one.
inline void check_export_settings(py::object self, py::object model) {
    py::object section = self.attr("config")["export"];
    py::object format = section["format"];
    py::object settings = section["kwargs"];
    if (writes_files(self.attr("framework"))) {
        py::object os = py::module_::import("os");
        bool given = has_key(settings, "root_path");
        py::object root = given ? py::object(settings["root_path"]) : os.attr("getcwd")();
        root = os.attr("path").attr("abspath")(root);
        std::string head = "The export root " + vkit::repr(root) +
                           (given ? " ('root_path' of the export options)" : " (the working directory)");
        if (!vkit::truthy(os.attr("path").attr("exists")(root)))
            user_error(head + " does not exist; create it, or set 'root_path' to an existing directory");
        if (!vkit::truthy(os.attr("path").attr("isdir")(root)))
            user_error(head + " is not a directory; set 'root_path' to a directory");
        int access = os.attr("W_OK").cast<int>() | os.attr("X_OK").cast<int>();
        if (!vkit::truthy(os.attr("access")(root, access)))
            user_error(head + " is not writable by the current user; set 'root_path' to a directory you can write");
    }
    py::object check = vkit::attr_or(model, py::str("check_export"), py::none());
    if (check.is_none())
        return;
    py::dict options;
    for (py::handle key : settings)
        if (!(is_text(key) && vkit::str(key) == "root_path"))
            options[key] = settings[key];
    try {
        check(format, options);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        bool onnx = is_text(format) && vkit::str(format) == "onnx";
        user_error_from(e, std::string("The export settings ('export' -> 'format' and 'kwargs'") +
                               (onnx ? ", with the top-level \"onnx_\" keys" : "") +
                               ") are not ones the model wrapper takes: " + vkit::str(e.value()));
    }
}

// One `save_as` call: the file it writes, for the report, and how it went.
struct Attempt {
    std::string file;         // the path, or "<name> as <format>" when the wrapper picks it
    py::object path;          // the path given, or none
    py::object result;        // what `save_as` returned
    std::string failure;      // empty when the file was written
};

// A full disk said in words: the host's text alone names no way out.
inline std::string failure_text(py::error_already_set& e, const py::object& path) {
    std::string text = type_name(e.value()) + ": " + vkit::str(e.value());
    if (!e.matches(PyExc_OSError))
        return text;
    py::object code = py::getattr(e.value(), "errno", py::none());
    py::object errno_module = py::module_::import("errno");
    if (!code.is_none() && (code.equal(errno_module.attr("ENOSPC")) || code.equal(errno_module.attr("EDQUOT")))) {
        std::string where = path.is_none() ? std::string("the export root")
                                           : vkit::str(vkit::module_attr("os.path", "dirname")(path));
        text += " (the disk is full: make room in " + where + ", or set another 'root_path')";
    }
    return text;
}

inline Attempt save_one(py::object model, py::object name, py::object format, py::dict kwargs) {
    Attempt attempt;
    attempt.path = get(kwargs, "path");
    attempt.file = attempt.path.is_none() ? vkit::str(name) + " as " + vkit::repr(format) : vkit::str(attempt.path);
    attempt.result = py::none();
    try {
        attempt.result = model.attr("save_as")(format, **kwargs);
        if (is_int(attempt.result) && !attempt.result.equal(py::int_(0)))
            attempt.failure = "the model wrapper returned the error code " + vkit::str(attempt.result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        attempt.failure = failure_text(e, attempt.path);
    }
    return attempt;
}

// The names a job exports under, and the extensions of their files.
const std::vector<std::string> EXPORT_NAMES = {"ref_model", "opt_model", "second_best_model"};
const std::vector<std::string> EXPORT_EXTENSIONS = {"pkl", "onnx", "h5"};

// The absolute, normalised path of the file `name`.`extension` under `root`.
inline py::object export_path(py::handle root, const std::string& name, const std::string& extension) {
    py::object os_path = vkit::module_attr("os", "path");
    return os_path.attr("abspath")(os_path.attr("join")(root, name + "." + extension));
}

// What became of the files an earlier job left under the export names.
struct OlderFiles {
    std::string moved;    // "<file> -> <file>.stale", ...
    std::string stuck;    // "<file> (<why>)", ... for those that could not be moved
};

// Before a job's first export into a root, every file that an earlier job's
// exports may have left there, under any of the names and in any of the
// formats, goes aside to "<file>.stale" (or "<file>.stale.<n>" when earlier
// set-asides hold that name).  Done first, an earlier job's file never stands
// beside one of this job's, even when the job stops half-way through its
// exports.  A file that cannot be moved is left as it is: it is not this
// job's to remove.  A link is moved itself, never written through.
inline OlderFiles set_aside_older_files(py::handle root) {
    py::object os_path = vkit::module_attr("os", "path");
    OlderFiles done;
    for (const std::string& name : EXPORT_NAMES)
        for (const std::string& extension : EXPORT_EXTENSIONS) {
            py::object path = export_path(root, name, extension);
            if (!vkit::truthy(os_path.attr("islink")(path)) && !vkit::truthy(os_path.attr("isfile")(path)))
                continue;
            try {
                py::object aside = vkit::files::set_aside(path, ".stale");
                done.moved += (done.moved.empty() ? "" : ", ") + vkit::str(path) + " -> " + vkit::str(aside);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError))
                    throw;
                done.stuck += (done.stuck.empty() ? "" : ", ") + vkit::str(path) + " (" + vkit::str(e.value()) + ")";
            }
        }
    return done;
}

// The older files of the export root `root` set aside, once per conductor
// and root; empty, or why this job must write nothing there.
inline std::string clear_export_root(py::handle self, py::handle root) {
    std::string key = vkit::str(root);
    std::vector<std::string>* cleared = ClearedRoots::of(self);
    if (cleared != nullptr && ClearedRoots::holds(*cleared, key))
        return std::string();
    OlderFiles older = set_aside_older_files(root);
    if (!older.moved.empty())
        VKIT_INFO(VKIT_LOGGER, "The older exported files were set aside, so that none passes for this run's: %s",
                  older.moved);
    if (!older.stuck.empty())
        return "an earlier run's file could not be set aside, and none of this run's is written beside it: " +
               older.stuck;
    if (cleared != nullptr)
        cleared->push_back(key);
    return std::string();
}

inline py::object export_model(py::object self, py::object model, py::object data_splits, py::object name,
                               py::object is_ref) {
    if (!writes_files(self.attr("framework")))
        return py::int_(0);
    RunScope run;
    py::object config = self.attr("config");
    py::object section = config["export"];
    py::object format = section["format"];
    py::object settings = section["kwargs"];
    py::object root = has_key(settings, "root_path") ? py::object(settings["root_path"])
                                                     : vkit::module_attr("os", "getcwd")();
    // Resolved now: a relative root follows the working directory of each export.
    root = vkit::module_attr("os.path", "abspath")(root);
    std::string own_name = vkit::str(name);
    auto make_path = [&](const char* extension) { return export_path(root, own_name, extension); };

    py::dict kwargs;
    for (py::handle key : settings)
        if (!(is_text(key) && vkit::str(key) == "root_path"))
            kwargs[key] = settings[key];
    std::string fmt = is_text(format) ? vkit::str(format) : std::string();
    if (fmt == "onnx") {
        kwargs["device"] = config["device"];
        kwargs["dataloader"] = data_splits["train"];
        if (vkit::truthy(is_ref))
            kwargs["precision"] = "fp32";
        kwargs["path"] = make_path("onnx");
    } else if (fmt == "native") {
        kwargs["path"] = make_path("h5");
    }

    std::vector<std::pair<py::object, py::dict>> files;
    py::dict pkl;
    pkl["path"] = make_path("pkl");
    files.emplace_back(py::str("pkl"), pkl);
    if (fmt != "pkl")  // the "pkl" file is the configured one then, written once
        files.emplace_back(format, kwargs);

    std::string blocked = clear_export_root(self, root);
    std::vector<Attempt> attempts;
    for (auto& [file_format, file_kwargs] : files) {
        if (blocked.empty()) {
            attempts.push_back(save_one(model, name, file_format, file_kwargs));
            continue;
        }
        Attempt skipped;
        skipped.path = get(file_kwargs, "path");
        skipped.file = skipped.path.is_none() ? own_name + " as " + vkit::repr(file_format) : vkit::str(skipped.path);
        skipped.result = py::none();
        skipped.failure = blocked;
        attempts.push_back(skipped);
    }

    for (const Attempt& a : attempts) {
        if (a.failure.empty())
            continue;
        run.tally().export_failures.append(a.path.is_none() ? py::object(py::str(a.file)) : a.path);
        VKIT_ERROR(VKIT_LOGGER, "Could not write %s: %s", a.file, a.failure);
    }
    const Attempt& configured = attempts.back();
    return configured.failure.empty() ? configured.result : py::none();
}

inline py::object export_best_model(py::object self, py::object best_model, py::object data_splits, py::object) {
    self.attr("export")(best_model, data_splits, "opt_model", py::arg("is_ref") = false);
    return best_model;
}

inline py::object export_second_best_model(py::object self, py::object second_best, py::object data_splits) {
    self.attr("export")(second_best, data_splits, "second_best_model", py::arg("is_ref") = false);
    return second_best;
}

// After the closing line, how many of the job's fine-tunings diverged: each
// said so when it stopped, among many lines, and a search whose fine-tunings
// diverge finds nothing within the target.
inline void report_divergences(py::handle self, long count) {
    if (count == 0)
        return;
    std::string rate;
    py::object config = self.attr("config");
    py::object trainer = is_mapping(config) ? get(config, "full_trainer") : py::none();
    py::object optimizer = is_mapping(trainer) ? get(trainer, "optimizer") : py::none();
    py::object lr = is_mapping(optimizer) ? get(optimizer, "lr") : py::none();
    if (!lr.is_none())
        rate = " (it is " + shown(lr) + ")";
    VKIT_INFO(VKIT_LOGGER,
              "%d %s of this job stopped on a non-finite loss: the training diverged. A lower learning rate, "
              "\"full_trainer\" -> \"optimizer\" -> \"lr\"%s, may keep the loss finite",
              py::int_(count), count == 1 ? "fine-tuning" : "fine-tunings", rate);
}

inline py::tuple exit_stage_pair(py::object self, py::object best_model, py::object data_splits,
                                 py::object masterpiece, py::object second_best) {
    RunScope run;  // the failures of both exports, for the closing line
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
    for (py::handle file : run.tally().export_failures)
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
