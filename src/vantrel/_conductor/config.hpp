// Completion of the user's configuration: the top-level defaults, a YAML file
// read with safe loading, the export settings, the device and the
// optimisation style, then the checks that need only the top level.
#pragma once

#include "common.hpp"

namespace conductor {

const std::vector<std::string> TASK_TYPES = {"classification", "object_detection", "segmentation", "__custom__"};

inline std::string task_types_text() {
    std::string out;
    for (size_t i = 0; i < TASK_TYPES.size(); ++i)
        out += (i == 0 ? "" : (i + 1 == TASK_TYPES.size() ? " and " : ", ")) + vkit::repr(py::str(TASK_TYPES[i]));
    return out;
}

// The working directory now, as an absolute path.
inline py::object working_directory() {
    py::object os_path = vkit::module_attr("os", "path");
    return os_path.attr("abspath")(vkit::module_attr("os", "getcwd")());
}

// Built afresh at every call: no two jobs share a default or its sections.
inline py::dict default_config(py::handle cwd) {
    py::dict kwargs;
    kwargs["root_path"] = cwd;
    kwargs["precision"] = "fp32";
    kwargs["dynamic_input"] = "bchw";
    kwargs["batch_size"] = 1;
    py::dict export_section;
    export_section["format"] = "onnx";
    export_section["kwargs"] = kwargs;
    py::dict config;
    config["export"] = export_section;
    config["delta_tol"] = 0.1;
    config["device"] = device_enum().attr("CPU");
    config["model_name"] = "Reference Model";
    config["task_type"] = "classification";
    config["compression_style"] = true;
    config["bn_fusion"] = false;
    config["deepsearch"] = false;
    config["level"] = 1;
    return config;
}

// A configuration is a few dozen settings, a few kilobytes.  The pure-Python
// YAML reader takes about 300 bytes of memory and 50 microseconds per byte, so
// a file given by mistake (a data set, a log) is refused before it is parsed.
constexpr std::size_t CONFIG_FILE_LIMIT = 64 * 1024;
constexpr long CONFIG_NODE_LIMIT = 10000;
constexpr std::size_t MAX_PATH_LENGTH = 4096;

// The text of the file at `path`.  It is opened without blocking and checked
// on the open descriptor, so a FIFO (which would block the job for ever) or
// anything else put in place of a regular file between a check and the read
// is refused.
inline std::string read_config_text(py::object path) {
    py::object os = py::module_::import("os");
    int flags = os.attr("O_RDONLY").cast<int>() | os.attr("O_NONBLOCK").cast<int>();
    py::object fd = os.attr("open")(path, flags);  // a missing file: the host's own error
    bool regular = false;
    try {
        regular = vkit::module_attr("stat", "S_ISREG")(os.attr("fstat")(fd).attr("st_mode")).cast<bool>();
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    if (!regular) {
        os.attr("close")(fd);
        user_error("The configuration path " + vkit::repr(path) + " is not a regular file");
    }
    py::object file = os.attr("fdopen")(fd, "rb");  // owns the descriptor from here
    py::bytes data;
    try {
        // Never more than one byte past the limit is read, whatever the file
        // claims its size to be.
        data = file.attr("read")(CONFIG_FILE_LIMIT + 1);
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (py::len(data) > CONFIG_FILE_LIMIT)
        user_error("The configuration file " + vkit::repr(path) + " is larger than " +
                   std::to_string(CONFIG_FILE_LIMIT / 1024) +
                   " KiB: a configuration holds a few dozen settings; is it the right file?");
    try {
        return vkit::str(data.attr("decode")("utf-8"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError))
            throw;
        user_error_from(e, "The configuration file " + vkit::repr(path) + " is not UTF-8 text: " +
                               vkit::str(e.value()));
    }
}

// The host's safe YAML loader without aliases and with a bounded number of
// nodes.  An alias puts one node at many places: a few hundred bytes of
// aliases of aliases stand for gigabytes once the configuration is merged into
// the defaults or printed.  Refused as the loader's own errors, with the line.
inline void make_ConfigLoader(py::module_& m) {
    py::object yaml = py::module_::import("yaml");
    vkit::ClassBuilder b(m, "ConfigLoader", py::make_tuple(yaml.attr("SafeLoader")));
    vkit::ClassRef cls = b.ref();
    b.doc("The safe YAML loader of configuration files: no aliases, at most a bounded number of nodes.");
    b.def(
        "compose_node",
        [cls](py::object self, py::object parent, py::object index) {
            py::object yaml = VKIT_IMPORTED("yaml");
            // The place goes into the message's first line: a one-line report
            // keeps it.
            auto refuse = [&](const std::string& what, const std::string& why) {
                py::object mark = self.attr("peek_event")().attr("start_mark");
                std::string where = " at line " + std::to_string(mark.attr("line").cast<long>() + 1) +
                                    ", column " + std::to_string(mark.attr("column").cast<long>() + 1);
                py::object error = yaml.attr("composer").attr("ComposerError");
                vkit::raise_with(error, error(py::none(), py::none(), what + where + ": " + why));
            };
            if (vkit::truthy(self.attr("check_event")(yaml.attr("AliasEvent"))))
                refuse("found the alias *" + vkit::shown_str(self.attr("peek_event")().attr("anchor")),
                       "anchors and aliases are not read in a configuration, write each setting out");
            long count = py::getattr(self, "node_count", py::int_(0)).cast<long>() + 1;
            if (count > CONFIG_NODE_LIMIT)
                refuse("more than " + std::to_string(CONFIG_NODE_LIMIT) + " values",
                       "a configuration holds a few dozen settings");
            self.attr("node_count") = count;
            return vkit::super(*cls, self).attr("compose_node")(parent, index);
        },
        py::arg("parent"), py::arg("index"));
    b.finish();
}

// The mapping a YAML configuration file holds.  Only plain mappings, lists and
// scalars are read: a tag that would build an object is refused.
inline py::object read_yaml_config(py::object path) {
    py::str text(read_config_text(path));
    py::object yaml = VKIT_IMPORTED("yaml");
    try {
        return yaml.attr("load")(text, py::arg("Loader") = vkit::module_attr(VKIT_MODULE_NAME, "ConfigLoader"));
    } catch (py::error_already_set& e) {
        if (!e.matches(yaml.attr("YAMLError")))
            throw;
        user_error_from(e, "The configuration file " + vkit::repr(path) +
                               " is not plain YAML (only mappings, lists, texts and numbers are read: aliases are "
                               "not, and tags that build objects are refused): " + vkit::str(e.value()));
    }
}

// Top-level "onnx_<option>" keys as ONNX export options (the keys stay where they are).
inline py::dict collect_onnx_options(py::handle config) {
    py::dict options;
    for (py::handle key : config) {
        if (!is_text(key))
            continue;  // only a text can name an option
        std::string name = vkit::str(key);
        if (name.compare(0, 5, "onnx_") == 0)
            options[key.attr("replace")("onnx_", "")] = py::reinterpret_borrow<py::object>(config)[key];
    }
    return options;
}

inline void resolve_device(py::object config) {
    py::object value = config["device"];
    if (is_text(value))
        value = value.attr("lower")();
    try {
        config["device"] = device_enum()(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        user_error_from(e, "Only device string value 'cpu' or 'gpu' is recognized; 'device' is " +
                               shown(config["device"]));
    }
}

inline void resolve_optimization(py::object config) {
    if (!has_key(config, "optimization"))
        return;
    py::object value = config["optimization"];
    bool text = is_text(value);
    if (text && vkit::str(value) == "latency")
        config["compression_style"] = false;
    else if (!(text && vkit::str(value) == "compression"))
        user_error("Unknown 'optimization' value " + shown(value) +
                   "; the accepted values are 'compression' (a smaller model) and 'latency' (a faster model)");
    del_key(config, "optimization");
}

// Every top-level key a job reads: the conductor's own, the sections, and the
// plan settings, which the plans also take from the top level.  "onnx_<option>"
// keys are export options and are not listed.
const std::vector<std::string> KNOWN_KEYS = {
    "export", "delta", "delta_tol", "target", "device", "model_name", "task_type", "compression_style",
    "optimization", "bn_fusion", "deepsearch", "level", "eval_func", "eval_split", "eval_key", "full_trainer",
    "honel", "bsd", "bsc", "bspg", "bn_fuse",
    // plan settings
    "ab_pattern", "layer_getter_pattern", "linear_rank_estimator", "tucker_cp_ratio", "protected_layers_ratio",
    "cp_rank_estimator", "tucker_rank_estimator", "rank_multiple", "capacity", "compression_rate_threshold",
    "recipe", "scaling", "decomposer", "temperature", "temperature_resolution", "min_temperature",
    "max_temperature", "method", "high_ratio", "low_ratio", "ratio_resolution"};

// The key of `candidates` closest to `name`, or an empty text when none is
// close enough to be a likely misspelling.
inline std::string closest_key(py::handle name, const std::vector<std::string>& candidates) {
    py::list pool;
    for (const auto& c : candidates)
        pool.append(c);
    py::list found = vkit::module_attr("difflib", "get_close_matches")(name, pool, 1, 0.6);
    return found.empty() ? std::string() : vkit::str(found[0]);
}

// A key the job does not read is most often a misspelt one ("optimisation"):
// the job runs as before, but the user hears about it once.
inline void warn_unknown_keys(py::handle user) {
    for (py::handle key : user) {
        if (!is_text(key))
            continue;
        std::string name = vkit::str(key);
        if (name.compare(0, 5, "onnx_") == 0 ||
            std::find(KNOWN_KEYS.begin(), KNOWN_KEYS.end(), name) != KNOWN_KEYS.end())
            continue;
        std::string near = closest_key(key, KNOWN_KEYS);
        // At the user's level: the console of a user's run shows no warnings.
        VKIT_USERINFO(VKIT_LOGGER, "The configuration key %s is not a setting of the job and is ignored%s",
                     vkit::repr(key), near.empty() ? std::string() : "; did you mean " + vkit::repr(py::str(near)) + "?");
    }
}

// The keys a plan section is read for: the settings its plan gives defaults
// (taken from the plan, so that the two never differ), and those it reads
// without one.  "full_trainer" and "honel" -> "loop_params" refuse unknown
// keys on their own.
inline std::vector<std::string> section_keys(const std::string& section) {
    if (section == "honel")
        return {"type", "kwargs", "loop_params"};
    const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> plans = {
        {"bsd", {"vantrel.plans.dichot", "Dichot"}},
        {"bsc", {"vantrel.plans.braisel", "Braisel"}},
        {"bspg", {"vantrel.plans.prunel", "BspGlobalPlan"}},
        {"bn_fuse", {"vantrel.plans.solist", "Solist"}}};
    std::vector<std::string> keys;
    for (const auto& [name, plan] : plans) {
        if (section != name)
            continue;
        // An instance that is never initialised: the defaults read nothing of
        // it, and of the configuration only whether a target is given.
        py::object plan_cls = vkit::module_attr(plan.first, plan.second);
        py::dict probe;
        probe["target"] = 0.0;
        py::object defaults = plan_cls.attr("__new__")(plan_cls).attr("make_specific_config")(probe);
        for (py::handle key : defaults)
            keys.push_back(vkit::str(key));
    }
    // A decomposition recipe takes its decomposer; the cooking plan its single temperature.
    if (section == "bsc")
        keys.insert(keys.end(), {"decomposer", "temperature"});
    return keys;
}

// A key of a plan section that its plan does not read is as often misspelt as
// one of the top level ("tucker_rank_estimatr"): named once, the job otherwise
// unchanged.
inline void warn_unknown_section_keys(py::handle user) {
    for (const char* section : {"bsd", "bsc", "bspg", "bn_fuse", "honel"}) {
        py::object given = get(user, section);
        if (!is_mapping(given))
            continue;  // refused once the configuration is completed
        std::vector<std::string> known = section_keys(section);
        for (py::handle key : given) {
            if (!is_text(key))
                continue;
            std::string name = vkit::str(key);
            if (std::find(known.begin(), known.end(), name) != known.end())
                continue;
            std::string near = closest_key(key, known);
            std::string said = " and is ignored";
            if (!near.empty())
                said += "; did you mean " + vkit::repr(py::str(near)) + "?";
            else if (std::find(KNOWN_KEYS.begin(), KNOWN_KEYS.end(), name) != KNOWN_KEYS.end())
                said = "; it is a top-level setting: give it there";
            VKIT_USERINFO(VKIT_LOGGER, "The key %s of the %s section is not a setting of that section%s",
                          vkit::repr(key), vkit::repr(py::str(section)), said);
        }
    }
}

// Top-level "onnx_" keys are export options only beside an "export" section
// naming "onnx"; elsewhere they are ignored, which the user hears about once.
inline void warn_stray_onnx_keys(py::handle user, py::handle format) {
    py::list keys;
    for (py::handle key : user)
        if (is_text(key) && vkit::str(key).compare(0, 5, "onnx_") == 0)
            keys.append(key);
    if (keys.empty())
        return;
    std::string named = vkit::str(py::str(", ").attr("join")(vkit::module_attr("builtins", "map")(
        vkit::module_attr("builtins", "repr"), keys)));
    VKIT_USERINFO(VKIT_LOGGER,
                  "The export options %s are ignored: top-level \"onnx_\" keys apply only with "
                  "\"export\": {\"format\": \"onnx\"}%s; or give the options in 'export' -> 'kwargs'",
                  named, format.is_none() ? std::string() : " (the format given is " + shown(format) + ")");
}

// The switches of the top level take True or False only: the text "false"
// would otherwise count as on.
inline void check_flags(py::handle config) {
    for (const char* key : {"bn_fusion", "deepsearch", "compression_style"}) {
        if (!has_key(config, key))
            continue;
        py::object value = py::reinterpret_borrow<py::object>(config)[key];
        if (!py::isinstance<py::bool_>(value))
            user_error(std::string("'") + key + "' must be True or False, got " + shown(value));
    }
}

// "delta" is what every job needs; without it, name the key given that looks like it.
inline void check_delta_given(py::handle config) {
    if (has_key(config, "delta"))
        return;
    std::vector<std::string> given;
    for (py::handle key : config)
        if (is_text(key))
            given.push_back(vkit::str(key));
    std::string near = closest_key(py::str("delta"), given);
    user_error("The configuration has no 'delta', the drop of the evaluation metric you accept (such as "
               "{'delta': 0.01} for one point of accuracy)" +
               (near.empty() ? std::string() : "; it has " + vkit::repr(py::str(near)) + ": did you mean 'delta'?"));
}

// What the completed top level must hold before anything is built from it.
inline void check_top_level(py::handle config) {
    py::object task = get(config, "task_type");
    bool known = false;
    if (is_text(task))
        known = std::find(TASK_TYPES.begin(), TASK_TYPES.end(), vkit::str(task)) != TASK_TYPES.end();
    if (!known)
        user_error("Unknown task type " + shown(task) + " in 'task_type'; the task types are " + task_types_text());

    if (has_key(config, "target") && !has_key(config, "delta"))
        user_error("The configuration sets 'target' but not 'delta': the job derives its target from the reference "
                   "model's metric minus 'delta'. Give 'delta', the drop of the metric you accept");

    // The target is the reference metric minus "delta", widened by "delta_tol":
    // anything but a finite number would only fail once the reference is measured.
    for (const char* key : {"delta", "delta_tol"}) {
        if (!has_key(config, key))
            continue;
        py::object value = py::reinterpret_borrow<py::object>(config)[key];
        std::string what = std::string(key) == "delta" ? "the drop of the evaluation metric you accept"
                                                        : "the share of 'delta' that widens the target";
        if (!is_finite_number(value))
            user_error(std::string("'") + key + "' must be a finite number (" + what + "), got " + shown(value));
        // A negative one would put the target above the reference metric,
        // which no optimised model is asked to beat.
        if (value < py::int_(0))
            user_error(std::string("'") + key + "' must be 0 or more (" + what + "), got " + shown(value));
    }
    check_flags(config);

    // A plan section that is no mapping would fail only when its plan is built,
    // after the reference model has been measured.
    for (const char* key : {"bsd", "bsc", "bspg", "bn_fuse"}) {
        py::object plan = get(config, key);
        if (!plan.is_none() && !is_mapping(plan))
            user_error(std::string("'") + key + "' must be a mapping of that plan's settings, got " + shown(plan));
    }

    py::object section = config["export"];
    py::object format = get(section, "format");
    if (!is_text(format))
        user_error("'export' -> 'format' must be a text such as 'onnx' or 'native', got " + shown(format));
    py::object kwargs = get(section, "kwargs");
    if (!is_mapping(kwargs))
        user_error("'export' -> 'kwargs' must be a mapping of export options, got " + shown(kwargs));
    if (has_key(kwargs, "root_path")) {
        py::object root = kwargs["root_path"];
        if (!is_text(root) && !isinstance_of(root, vkit::module_attr("os", "PathLike")))
            user_error("'export' -> 'kwargs' -> 'root_path' must be the path of a directory, got " + shown(root));
        // No system takes a longer path; every message naming it would repeat it.
        if (is_text(root) && py::len(root) > MAX_PATH_LENGTH)
            user_error("'export' -> 'kwargs' -> 'root_path' is " + std::to_string(py::len(root)) +
                       " characters long, longer than any path a system takes: " + shown(root));
    }
}

inline void prepare_config(py::object self) {
    py::object cwd = working_directory();
    py::dict completed = default_config(cwd);

    py::object given = self.attr("config");
    if (is_text(given))  // "~/job.yaml", as a shell would read it
        given = vkit::module_attr("os.path", "expanduser")(given);
    py::object source = given;
    if (is_text(given))
        source = read_yaml_config(given);
    if (!is_mapping(source)) {
        std::string where = is_text(given) ? "The configuration file " + vkit::repr(given) : "The configuration";
        std::string got = source.is_none() ? std::string("nothing") : "a " + type_name(source);
        if (isinstance_of(source, vkit::module_attr("os", "PathLike")))
            got += "; give the path of a YAML configuration file as a text: " +
                   vkit::repr(vkit::module_attr("os", "fspath")(source));
        user_error(where + " must hold a mapping of settings (such as {'delta': 0.02}), got " + got);
    }
    // A shallow copy: the caller's mapping keeps its own "export" section, and
    // the merge below copies nested mappings into new ones.
    py::dict user = vkit::module_attr("builtins", "dict")(source);
    warn_unknown_keys(user);
    warn_unknown_section_keys(user);

    py::object format = py::none();
    if (has_key(user, "export")) {
        py::object section = user["export"];
        if (!is_mapping(section))
            user_error("'export' must be a mapping such as {'format': 'onnx', 'kwargs': {...}}, got " +
                       shown(section));
        format = get(section, "format");
    }
    if (is_text(format) && vkit::str(format) == "onnx") {
        // The section's own options win; the top-level "onnx_" keys fill the rest.
        py::dict section = vkit::module_attr("builtins", "dict")(user["export"]);
        py::object own = get(section, "kwargs");
        if (own.is_none() || is_mapping(own)) {
            py::dict kwargs = collect_onnx_options(user);
            if (!own.is_none())
                for (py::handle key : own)
                    kwargs[key] = own[key];
            section["kwargs"] = kwargs;
        }  // anything else is refused with the completed section
        user["export"] = section;
    } else {
        warn_stray_onnx_keys(user, format);
    }
    if (!format.is_none() && !(is_text(format) && vkit::str(format) == "onnx")) {
        // The ONNX defaults mean nothing to another format's writer.
        py::dict kwargs;
        kwargs["root_path"] = cwd;
        completed["export"]["kwargs"] = kwargs;
    }

    update_dict()(completed, user);
    self.attr("config") = completed;
    resolve_device(completed);
    resolve_optimization(completed);
    check_top_level(completed);
}

}  // namespace conductor
