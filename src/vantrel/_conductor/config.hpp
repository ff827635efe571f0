// Completion of the user's configuration: the top-level defaults, a YAML file
// read with safe loading, the export settings, the device and the
// optimisation style, then the checks that need only the top level.
#pragma once

#include "common.hpp"

#include <cstring>

namespace conductor {

const std::vector<std::string> TASK_TYPES = {"classification", "object_detection", "segmentation", "__custom__"};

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

// Values that aliases stand for, each counted with the aliases inside it
// expanded: an alias puts the whole value it names at each place it is used,
// and a few hundred bytes of aliases of aliases stand for gigabytes once the
// configuration is merged into the defaults or printed.  Values written out
// are not counted: they cost what their bytes cost.
constexpr long CONFIG_ALIASED_LIMIT = 10000;
// A configuration nests its settings a few levels deep ("honel" ->
// "loop_params" -> "optimizer" -> "lr"); the reader composes each level by
// recursion, and a few hundred levels (800 bytes of "[") exhaust the host's
// stack of calls.
constexpr long CONFIG_DEPTH_LIMIT = 64;
// The longest decimal integer read, the host's own default limit: no setting
// takes a number of more digits, and every host then gives the same answer.
constexpr long CONFIG_INT_DIGITS = 4300;
constexpr std::size_t MAX_PATH_LENGTH = 4096;

// The text of the file at `path`.  It is opened without blocking and checked
// on the open descriptor, so a FIFO (which would block the job for ever) or
// anything else put in place of a regular file between a check and the read
// is refused; a directory fails as opening it raises.
inline std::string read_config_text(py::object path) {
    py::object os = py::module_::import("os");
    int flags = os.attr("O_RDONLY").cast<int>() | os.attr("O_NONBLOCK").cast<int>();
    py::object fd = os.attr("open")(path, flags);  // a missing file: the host's own error
    py::object mode;
    try {
        mode = os.attr("fstat")(fd).attr("st_mode");
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    if (!vkit::module_attr("stat", "S_ISREG")(mode).cast<bool>()) {
        os.attr("close")(fd);
        // A directory cannot be opened as a file: the host's own error, as
        // opening it for reading raises it.
        if (vkit::module_attr("stat", "S_ISDIR")(mode).cast<bool>())
            vkit::module_attr("builtins", "open")(path, "r").attr("close")();
        user_error("The configuration path " + vkit::repr(path) + " is not a regular file");
    }
    py::object file = os.attr("fdopen")(fd, "rb");  // owns the descriptor from here
    py::bytes data;
    try {
        data = file.attr("read")();
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return vkit::str(data.attr("decode")("utf-8"));  // text that is not UTF-8: the host's own error
}

// ---- the YAML loader --------------------------------------------------------------

// What the loader keeps while it reads one file: the values counted so far
// (aliases expanded), those that aliases stood for, the depth, the deepest
// level reached in the value being composed, the size and height of the value
// each anchor names, and the keys of the mappings it is in, for the messages.
inline py::dict loader_state(py::handle loader) {
    py::object state = vkit::optional_attr(loader, py::str("_config_state"));
    if (state && py::isinstance<py::dict>(state))
        return state;
    py::dict fresh;
    fresh["values"] = 0;
    fresh["aliased"] = 0;
    fresh["depth"] = 0;
    fresh["reach"] = 0;
    fresh["anchors"] = py::dict();
    fresh["keys"] = py::list();
    py::setattr(loader, "_config_state", fresh);
    return fresh;
}

// Keys shown of a setting's path at most: the first and the last few of a
// deeper one, which would otherwise fill the line.
constexpr std::size_t SETTING_PATH_ENDS = 3;

// The keys of the mappings the loader is in, as the setting they lead to.
inline std::string setting_path(py::handle keys) {
    std::vector<std::string> shown_keys;
    for (py::handle key : keys)
        shown_keys.push_back(vkit::shown(key));
    std::size_t n = shown_keys.size();
    bool cut = n > 2 * SETTING_PATH_ENDS + 1;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (cut && i == SETTING_PATH_ENDS) {
            out += " -> ...";
            i = n - SETTING_PATH_ENDS - 1;
            continue;
        }
        out += (out.empty() ? "" : " -> ") + shown_keys[i];
    }
    return out;
}

// A file the loader cannot or must not hold: one line naming the file, the
// place in it and, where it lies under a key, the setting.
[[noreturn]] inline void refuse_file(py::handle loader, const std::string& what, py::handle mark,
                                     const std::string& setting, const std::string& why) {
    py::object path = vkit::attr_or(loader, py::str("config_path"), py::none());
    std::string where = " at line " + std::to_string(mark.attr("line").cast<long>() + 1) + ", column " +
                        std::to_string(mark.attr("column").cast<long>() + 1);
    if (!setting.empty())
        where += ", in the setting " + setting;
    user_error("The configuration file " + (path.is_none() ? std::string("given") : vkit::repr(path)) + " holds " +
               what + where + ": " + why);
}

// The decimal digits of the longest number in an integer's text (a
// sexagesimal one, "1:30", has several), 0 for any other scalar or another
// base: the host converts a decimal integer in time quadratic in its digits
// and refuses (or, on older hosts, takes seconds over) one of thousands.
inline long decimal_digits(py::handle node) {
    if (vkit::str(node.attr("tag")) != "tag:yaml.org,2002:int")
        return 0;
    std::string text = vkit::str(node.attr("value"));
    std::size_t start = text.find_first_not_of("+-");
    if (start == std::string::npos || (text[start] == '0' && text.size() > start + 1))
        return 0;  // binary, octal or hexadecimal: read in linear time
    long longest = 0, run = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '_')
            continue;
        run = (text[i] >= '0' && text[i] <= '9') ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Counts `n` more values, the size of what an alias stands for when
// `aliased`; refuses aliases that stand for more than the limit.
inline void count_values(py::handle loader, py::dict state, long n, bool aliased, py::handle mark) {
    if (aliased) {
        long expanded = state["aliased"].cast<long>() + n;
        if (expanded > CONFIG_ALIASED_LIMIT)
            refuse_file(loader, "aliases that stand for more than " + std::to_string(CONFIG_ALIASED_LIMIT) +
                                    " values", mark, setting_path(state["keys"]),
                        "a configuration holds a few dozen settings");
        state["aliased"] = expanded;
    }
    state["values"] = state["values"].cast<long>() + n;
}

// Values nested deeper than a configuration's settings, by brackets or by
// aliases of values that are deep themselves.
[[noreturn]] inline void refuse_nesting(py::handle loader, py::handle mark, py::handle keys) {
    refuse_file(loader, "values nested more than " + std::to_string(CONFIG_DEPTH_LIMIT) + " deep", mark,
                setting_path(keys), "a configuration nests its settings a few levels deep");
}

// The host's safe YAML loader, with aliases counted at the full size and
// height of the value they name, a bounded depth, and integers of no more
// digits than every host converts.  A value the reader cannot build (a date
// that does not exist) fails with the reader's own error.
inline void make_ConfigLoader(py::module_& m) {
    py::object yaml = py::module_::import("yaml");
    vkit::ClassBuilder b(m, "_ConfigLoader", py::make_tuple(yaml.attr("SafeLoader")));
    vkit::ClassRef cls = b.ref();
    b.doc("The safe YAML loader of configuration files: what aliases stand for counts at its full size, and the "
          "levels and an integer's digits are bounded.");
    b.def(
        "compose_node",
        [cls](py::object self, py::object parent, py::object index) {
            py::object yaml = VKIT_IMPORTED("yaml");
            py::dict state = loader_state(self);
            py::object event = self.attr("peek_event")();
            py::object mark = event.attr("start_mark");
            py::list keys = state["keys"];
            // The value of a mapping comes with its key's node.
            bool keyed = py::isinstance(index, yaml.attr("ScalarNode"));
            long depth = state["depth"].cast<long>() + 1;
            if (vkit::truthy(self.attr("check_event")(yaml.attr("AliasEvent")))) {
                py::object anchor = event.attr("anchor");
                py::dict named = state["anchors"];
                // An alias of no anchor is the reader's own error, below.
                if (vkit::contains(self.attr("anchors"), anchor)) {
                    if (!named.contains(anchor))
                        refuse_file(self, "the alias *" + vkit::shown_str(anchor) + " inside the value it names",
                                    mark, setting_path(keys), "a value cannot hold itself");
                    py::tuple size_and_height = named[anchor];
                    count_values(self, state, size_and_height[0].cast<long>(), true, mark);
                    // The value it names is as deep here as where it stands:
                    // aliases of aliases nest as deep as brackets do.
                    long deepest = depth - 1 + size_and_height[1].cast<long>();
                    if (deepest > CONFIG_DEPTH_LIMIT) {
                        if (keyed)
                            keys.append(index.attr("value"));
                        refuse_nesting(self, mark, keys);
                    }
                    state["reach"] = std::max(state["reach"].cast<long>(), deepest);
                }
                return vkit::super(*cls, self).attr("compose_node")(parent, index);
            }
            if (keyed)
                keys.append(index.attr("value"));
            if (depth > CONFIG_DEPTH_LIMIT)
                refuse_nesting(self, mark, keys);
            long before = state["values"].cast<long>();
            long reach_outside = state["reach"].cast<long>();
            count_values(self, state, 1, false, mark);
            state["depth"] = depth;
            state["reach"] = depth;
            py::object node = vkit::super(*cls, self).attr("compose_node")(parent, index);
            state["depth"] = depth - 1;
            long reach = state["reach"].cast<long>();
            state["reach"] = std::max(reach_outside, reach);
            if (py::isinstance(node, yaml.attr("ScalarNode"))) {
                long digits = decimal_digits(node);
                if (digits > CONFIG_INT_DIGITS)
                    refuse_file(self, "an integer of " + std::to_string(digits) + " digits", mark, setting_path(keys),
                                "no setting takes a number that long");
            }
            if (keyed)
                keys.attr("pop")();
            py::object anchor = event.attr("anchor");
            if (!anchor.is_none()) {
                py::dict named = state["anchors"];
                // (values, levels) of what the anchor names, for its aliases.
                named[anchor] = py::make_tuple(state["values"].cast<long>() - before, reach - depth + 1);
            }
            return node;
        },
        py::arg("parent"), py::arg("index"));
    b.finish();
}

// The mapping a YAML configuration file holds.  Only plain mappings, lists and
// scalars are read: a tag that would build an object is refused.
inline py::object read_yaml_config(py::object path) {
    py::str text(read_config_text(path));
    py::object loader = vkit::module_attr(VKIT_MODULE_NAME, "_ConfigLoader")(text);
    loader.attr("config_path") = path;
    loader.attr("name") = path;  // the reader's marks name the file, not "<unicode string>"
    py::object result;
    try {
        result = loader.attr("get_single_data")();
    } catch (py::error_already_set&) {
        loader.attr("dispose")();
        throw;  // a file that is not YAML, or a tag that would build an object: the reader's own error
    }
    loader.attr("dispose")();
    return result;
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
        py::raise_from(e, PyExc_ValueError, "Only device string value 'cpu' or 'gpu' is recognized");
        throw py::error_already_set();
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
        vkit::raise_value_error(vkit::percent("Unknown 'optimization' value %s", py::make_tuple(value)));
    del_key(config, "optimization");
}

// ---- the keys of a configuration ---------------------------------------------------

// The evaluation settings, which the top level takes from "full_trainer".
const char* const EVAL_KEYS[] = {"eval_func", "eval_split", "eval_key"};

// The top-level keys the conductor reads beyond those it gives defaults: the
// drop it accepts, the target, the style and the two loop sections.
const char* const CONDUCTOR_KEYS[] = {"delta", "target", "optimization", "full_trainer", "honel"};

// The plans whose section a configuration may give, with the plan class that
// reads it.
struct PlanSection {
    const char* section;
    const char* module;
    const char* cls;
};
const PlanSection PLAN_SECTIONS[] = {{"bsd", "vantrel.plans.dichot", "Dichot"},
                                     {"bsc", "vantrel.plans.braisel", "Braisel"},
                                     {"bspg", "vantrel.plans.prunel", "BspGlobalPlan"},
                                     {"bn_fuse", "vantrel.plans.solist", "Solist"}};

// The keys a plan section is read for: the settings its plan gives defaults
// (taken from the plan, so that the two never differ), and those it reads
// without one.  "full_trainer" and "honel" -> "loop_params" refuse unknown
// keys on their own.
inline std::vector<std::string> section_keys(const std::string& section) {
    if (section == "honel")
        return {"type", "kwargs", "loop_params"};
    std::vector<std::string> keys;
    for (const PlanSection& plan : PLAN_SECTIONS) {
        if (section != plan.section)
            continue;
        // An instance that is never initialised: the defaults read nothing of
        // it, and of the configuration only whether a target is given.
        py::object plan_cls = vkit::module_attr(plan.module, plan.cls);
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

inline bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every top-level key a job reads, gathered from the readers themselves: the
// conductor's defaults and its own keys, the framework adapter's keys, and
// each plan's section and settings, which the plans also take from the top
// level.  "onnx_<option>" keys are export options and are not listed.
inline std::vector<std::string> known_keys() {
    std::vector<std::string> keys;
    auto add = [&](const std::string& key) {
        if (!listed(keys, key))
            keys.push_back(key);
    };
    for (auto item : default_config(py::str("")))
        add(vkit::str(item.first));
    for (const char* key : CONDUCTOR_KEYS)
        add(key);
    for (const char* key : EVAL_KEYS)
        add(key);
    for (py::handle key : vkit::module_attr("vantrel.framework.framework", "_CONFIG_KEYS"))
        add(vkit::str(key));
    for (const PlanSection& plan : PLAN_SECTIONS) {
        add(plan.section);
        for (const std::string& key : section_keys(plan.section))
            add(key);
    }
    return keys;
}

// The key of `candidates` closest to `name`, or an empty text when none is
// close enough to be a likely misspelling.
inline std::string closest_key(py::handle name, const std::vector<std::string>& candidates) {
    py::list pool;
    for (const auto& c : candidates)
        pool.append(c);
    py::list found = vkit::module_attr("difflib", "get_close_matches")(name, pool, 1, 0.6);
    return found.empty() ? std::string() : vkit::str(found[0]);
}

// ---- misspelt and misplaced keys ------------------------------------------------------

// The characters of a text, one per code point.
inline std::u32string code_points(py::handle text) {
    std::string units = py::bytes(text.attr("encode")("utf-32-le"));
    std::u32string out(units.size() / 4, U'\0');
    std::memcpy(&out[0], units.data(), out.size() * 4);
    return out;
}

// Whether `a` becomes `b` by one insertion, deletion, substitution or swap of
// two neighbouring characters.
inline bool one_edit_apart(const std::u32string& a, const std::u32string& b) {
    const std::u32string& shorter = a.size() <= b.size() ? a : b;
    const std::u32string& longer = a.size() <= b.size() ? b : a;
    if (longer.size() - shorter.size() > 1 || a == b)
        return false;
    std::size_t i = 0;
    while (i < shorter.size() && shorter[i] == longer[i])
        ++i;
    if (shorter.size() != longer.size())  // one character more in `longer`, at i
        return shorter.compare(i, std::u32string::npos, longer, i + 1, std::u32string::npos) == 0;
    if (shorter.compare(i + 1, std::u32string::npos, longer, i + 1, std::u32string::npos) == 0)
        return true;  // one substitution
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.compare(i + 2, std::u32string::npos, b, i + 2, std::u32string::npos) == 0;
}

// A key in lower case and American spelling: "Optimisation" and
// "optimization" are one key to a reader.
inline py::object spelling_of(py::handle key) {
    static const std::pair<const char*, const char*> AMERICAN[] = {
        {"isation", "ization"}, {"ise", "ize"}, {"yse", "yze"}, {"our", "or"},   {"tre", "ter"},
        {"ogue", "og"},         {"lled", "led"}, {"lling", "ling"}, {"ence", "ense"}};
    py::object text = key.attr("casefold")();
    for (const auto& [british, american] : AMERICAN)
        text = text.attr("replace")(british, american);
    return text;
}

// Whether the unknown key `name` is a slip for the key `known`: one edit
// apart, or the same in other letter case or spelling.
inline bool slip_of(py::handle name, const std::string& known) {
    py::str other(known);
    py::object folded = name.attr("casefold")();
    py::object known_folded = other.attr("casefold")();
    return folded.equal(known_folded) || one_edit_apart(code_points(folded), code_points(known_folded)) ||
           spelling_of(name).equal(spelling_of(other));
}

// Where a key is read: the sections above it ("export", "kwargs") and the keys read there.
struct Place {
    std::vector<std::string> sections;
    std::vector<std::string> keys;
};

// `'export' -> 'kwargs' -> 'root_path'`.
inline std::string key_path(const std::vector<std::string>& sections, const std::string& key) {
    std::string out;
    for (const auto& section : sections)
        out += vkit::repr(py::str(section)) + " -> ";
    return out + vkit::shown(py::str(key));
}

// `'export' -> 'kwargs'`: the path of a place below the top level.
inline std::string section_path(const Place& place) {
    return key_path({place.sections.begin(), place.sections.end() - 1}, place.sections.back());
}

inline std::string place_name(const Place& place) {
    if (place.sections.empty())
        return "the job";
    return "the " + section_path(place) + " section";
}

// Where the unknown key `name` read at `here` is likely meant: another place
// of `elsewhere` that reads it, or else the keys of `here` or, failing those,
// of the nearest of `near_places` that it is a slip for.
struct Meant {
    const Place* place = nullptr;
    std::vector<std::string> keys;

    bool empty() const { return place == nullptr && keys.empty(); }
};

inline Meant meant_for(py::handle name, const Place& here, const std::vector<const Place*>& elsewhere,
                       const std::vector<const Place*>& near_places) {
    Meant meant;
    std::string key = vkit::str(name);
    for (const Place* other : elsewhere)
        if (listed(other->keys, key)) {
            meant.place = other;
            return meant;
        }
    std::vector<const Place*> places = {&here};
    places.insert(places.end(), near_places.begin(), near_places.end());
    for (const Place* place : places) {
        for (const std::string& known : place->keys)
            if (slip_of(name, known))
                meant.keys.push_back(key_path(place->sections, known));
        if (!meant.keys.empty())
            break;  // the nearest place's keys only
    }
    return meant;
}

// "did you mean 'a', 'b' or 'c'?"
inline std::string did_you_mean(const std::vector<std::string>& keys) {
    std::string named;
    for (std::size_t i = 0; i < keys.size(); ++i)
        named += (i == 0 ? "" : (i + 1 == keys.size() ? " or " : ", ")) + keys[i];
    return "did you mean " + named + "?";
}

// The refusal of the key `name` read at `here`, when it is a key of another
// place or a slip for a key of `here` or of `near_places`; empty otherwise.
inline std::string misplaced_or_misspelt(py::handle name, const Place& here, const std::vector<const Place*>& elsewhere,
                                         const std::vector<const Place*>& near_places) {
    Meant meant = meant_for(name, here, elsewhere, near_places);
    if (meant.empty())
        return std::string();
    std::string key = vkit::str(name);
    std::string head = "The configuration key " + key_path(here.sections, key) + " is not a setting of " +
                       place_name(here);
    if (meant.place != nullptr)
        return head + ": it is " + (meant.place->sections.empty() ? "the top-level setting " : std::string()) +
               key_path(meant.place->sections, key) + "; give it there";
    return head + ": " + did_you_mean(meant.keys);
}

// The options the model wrapper takes for `format` in "export" -> "kwargs",
// as the wrapper class of the adapter tells them, or none when it cannot.
inline py::object wrapper_export_options(py::handle framework, py::handle format) {
    py::object wrapper = vkit::optional_attr(framework, py::str("mdl_cls"));
    if (!wrapper || wrapper.is_none())
        return py::none();
    py::object hook = vkit::optional_attr(wrapper, py::str("export_options"));
    if (!hook || hook.is_none())
        return py::none();
    return hook(format);
}

// The keys of the top level and of the user's "export" section and its
// "kwargs", checked before any work.  An unknown top-level key passes through
// with one line; when it is a key of "export" or its "kwargs" ("root_path"),
// or a slip for a known key ("optimisation"), that line says where it belongs
// or which key was meant, since the job runs without it (a compression for a
// latency job, the exports in the working directory).  In "export" and its
// "kwargs", where the writer reads its options, such a key is refused; any
// other unknown key of "export" is named once and left, and the "kwargs" the
// model wrapper does not take are its own check's to refuse.
inline void check_config_keys(py::handle user, py::handle framework, const std::vector<std::string>& top_keys) {
    py::object section = get(user, "export");
    py::object format = is_mapping(section) ? get(section, "format") : py::object(py::none());
    if (format.is_none())
        format = py::str("onnx");  // the default format's options
    py::dict defaults = default_config(py::str(""));

    Place top{{}, top_keys};
    Place in_export{{"export"}, {}};
    for (py::handle key : py::object(defaults["export"]))
        in_export.keys.push_back(vkit::str(key));
    // "root_path" is the conductor's; the rest is the writer's, as the model
    // wrapper tells, or else the defaults of the default format.
    Place in_kwargs{{"export", "kwargs"}, {"root_path"}};
    py::object options = is_text(format) ? wrapper_export_options(framework, format) : py::object(py::none());
    bool told = !options.is_none();
    if (!told && is_text(format) && vkit::str(format) == "onnx")
        options = defaults["export"]["kwargs"];
    if (!options.is_none())
        for (py::handle key : options)
            if (!listed(in_kwargs.keys, vkit::str(key)))
                in_kwargs.keys.push_back(vkit::str(key));

    for (py::handle key : user) {
        if (!is_text(key) || vkit::str(key).compare(0, 5, "onnx_") == 0 || listed(top.keys, vkit::str(key)))
            continue;
        Meant meant = meant_for(key, top, {&in_export, &in_kwargs}, {});
        std::string hint;
        if (meant.place != nullptr) {
            hint = ": " + vkit::repr(key) + " belongs in " + section_path(*meant.place);
        } else if (!meant.keys.empty()) {
            hint = ": " + did_you_mean(meant.keys);
        } else {
            std::string near = closest_key(key, top.keys);
            hint = near.empty() ? std::string() : ": " + did_you_mean({vkit::repr(py::str(near))});
        }
        // At the user's level: the console of a user's run shows no warnings.
        VKIT_USERINFO(VKIT_LOGGER, "The configuration key %s is not a setting of the job and is ignored%s",
                      vkit::repr(key), hint);
    }
    if (!is_mapping(section))
        return;  // refused once the configuration is completed
    for (py::handle key : section) {
        if (!is_text(key) || listed(in_export.keys, vkit::str(key)))
            continue;
        std::string refusal = misplaced_or_misspelt(key, in_export, {&top, &in_kwargs}, {&in_kwargs});
        if (!refusal.empty())
            user_error(refusal);
        VKIT_USERINFO(VKIT_LOGGER, "The key %s of the 'export' section is not a setting of that section and is ignored",
                      vkit::repr(key));
    }
    py::object kwargs = get(section, "kwargs");
    if (!is_mapping(kwargs))
        return;
    for (py::handle key : kwargs) {
        if (!is_text(key) || listed(in_kwargs.keys, vkit::str(key)))
            continue;
        // Another writer may take what this one's list lacks: a key of
        // another place counts as one only when the wrapper tells its options.
        std::vector<const Place*> elsewhere = {&in_export};
        if (told)
            elsewhere.push_back(&top);
        std::string refusal = misplaced_or_misspelt(key, in_kwargs, elsewhere, {});
        if (!refusal.empty())
            user_error(refusal);
    }
}

// A key of a plan section that its plan does not read is as often misspelt as
// one of the top level ("tucker_rank_estimatr"): named once, the job otherwise
// unchanged.  `top_keys` are the top-level keys, named for a key given in
// a section that belongs at the top.
inline void warn_unknown_section_keys(py::handle user, const std::vector<std::string>& top_keys) {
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
                said += ": " + did_you_mean({vkit::repr(py::str(near))});
            else if (listed(top_keys, name))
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

// What the completed top level must hold before anything is built from it.
inline void check_top_level(py::handle config) {
    // The task type is looked up now, as the presets will look it up: an
    // unknown one fails with the enumeration's own ValueError before the
    // adapter is initialised and the model wrapped.
    task_enum()(get(config, "task_type"));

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
        // A negative one is taken as given: it puts the target above the
        // reference metric, and a search that meets nothing ends "not able".
        if (!is_finite_number(value))
            user_error(std::string("'") + key + "' must be a finite number (" + what + "), got " + shown(value));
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
    // Read once: the plans' keys come from building each plan class.
    std::vector<std::string> top_keys = known_keys();
    check_config_keys(user, self.attr("framework"), top_keys);
    warn_unknown_section_keys(user, top_keys);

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
