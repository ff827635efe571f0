// The product's logging: a private logger tree with a user-facing level, the
// console handler, the encrypted run log with its decryptor, and the framed
// texts of the console report.
//
// Everything here is set up once, when the module loads; see `PYBIND11_MODULE`
// at the bottom for the order.
#include <vkit/vkit.hpp>

#include <pybind11/eval.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int USERINFO_LEVEL = vkit::USERINFO;
constexpr const char* USERINFO_NAME = "INFO";
constexpr const char* DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr const char* PROD_FORMAT = "%(asctime)s - %(levelname)-s: %(message)s";
constexpr const char* DETAILED_FORMAT = "%(asctime)s - %(levelname)-s: %(message)s [%(filename)s:%(lineno)d]";
constexpr int REPORT_LINE_LENGTH = 84;

py::module_ logging() { return py::module_::import("logging"); }

// ---------------------------------------------------------------------------
// Home and log directories

// The home directory: `VANTREL_HOME`, or "<user home>/.vantrel" when it is
// unset or empty.
std::string home_directory() {
    const char* env = std::getenv("VANTREL_HOME");
    if (env != nullptr && *env != '\0')
        return env;
    py::object home = py::module_::import("os.path").attr("expanduser")("~");
    return vkit::str(home) + "/.vantrel";
}

// Creates `path` and its missing parents, private to the user (0o700); an
// existing directory is accepted.  The product cannot run without its home
// directory, so a failure ends the process with status 1.
void make_private_dirs_or_exit(const std::vector<std::string>& paths) {
    py::module_ os = py::module_::import("os");
    try {
        for (const auto& p : paths)
            os.attr("makedirs")(p, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        py::print("Error writing to vantrel home directory", e.value(),
                  py::arg("file") = py::module_::import("sys").attr("stdout"), py::arg("flush") = true);
        py::module_::import("sys").attr("exit")(1);
    }
}

std::string draw_job_id() {
    std::string hex = py::module_::import("os").attr("urandom")(4).attr("hex")().cast<std::string>();
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// ---------------------------------------------------------------------------
// Exclude: a filter that drops the records of exactly one level

void make_Exclude(py::module_& m) {
    vkit::ClassBuilder(m, "Exclude")
        .doc("Record filter that drops the records of exactly one level (none keeps everything).")
        .def_init([](py::object self, py::object level) { self.attr("_level") = level; }, py::arg("level"))
        .def(
            "filter",
            [](py::object self, py::object record) -> bool {
                py::object level = self.attr("_level");
                if (level.is_none())
                    return true;
                return py::object(record.attr("levelno")).not_equal(level);
            },
            py::arg("logRecord"))
        .finish();
}

// ---------------------------------------------------------------------------
// VLogger: the host's Logger with the user-facing level

void make_VLogger(py::module_& m) {
    vkit::ClassBuilder(m, "VLogger", py::make_tuple(logging().attr("Logger")))
        .doc("Logger of the product's tree; adds `userinfo` for user-facing progress.")
        .def(
            "userinfo",
            [](py::object self, py::object message, py::args args, py::kwargs kws) {
                // Through the host's public `log`, so that one frame of the
                // logging module stands between the caller and `_log`: before
                // 3.11 the caller's file and line are found at a fixed depth.
                if (self.attr("isEnabledFor")(USERINFO_LEVEL).cast<bool>())
                    self.attr("log")(USERINFO_LEVEL, message, *args, **kws);
            },
            py::arg("message"),
            "Log `message % args` at the user-facing level (printed as \"INFO\").")
        .finish();
}

// ---------------------------------------------------------------------------
// Run log: one Fernet token per record, base64-encoded on one line

py::object fernet_key(py::object key) { return py::module_::import("base64").attr("urlsafe_b64encode")(key); }

py::object make_fernet(py::handle key) {
    return py::module_::import("cryptography.fernet").attr("Fernet")(key);
}

void make_EncryptedLogFormatter(py::module_& m) {
    vkit::ClassBuilder b(m, "EncryptedLogFormatter", py::make_tuple(logging().attr("Formatter")));
    vkit::ClassRef ref = b.ref();
    b.doc("Record formatter of the run log: the formatted record, encrypted into a Fernet token, as base64 text.")
        .def_init(
            [ref](py::object self, py::object key, py::object fmt, py::object datefmt) {
                self.attr("_key") = fernet_key(key);
                vkit::super(*ref, self).attr("__init__")(fmt, datefmt);
            },
            py::arg("key"), py::arg("fmt") = py::none(), py::arg("datefmt") = py::none())
        .def(
            "format",
            [ref](py::object self, py::object record) {
                py::object text = vkit::super(*ref, self).attr("format")(record);
                py::object token = make_fernet(self.attr("_key")).attr("encrypt")(text.attr("encode")("utf-8"));
                return py::module_::import("base64").attr("b64encode")(token).attr("decode")("latin-1");
            },
            py::arg("record"))
        .finish();
}

// The reader behind `log_decryptor`: iterates over the record texts of a run
// log, skipping blank lines.  `log_decryptor` wraps it in a generator, which
// makes it lazy (nothing is read before the first value) and ends it at the
// first error.
void make_LogDecryptor(py::module_& m) {
    vkit::ClassBuilder(m, "_LogDecryptor")
        .doc("Iterator over the record texts of a run log.")
        .def_init(
            [](py::object self, py::object key, py::object stream) {
                self.attr("_fernet_key") = fernet_key(key);
                self.attr("_lines") = py::iter(stream);
            },
            py::arg("key"), py::arg("stream"))
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](py::object self) -> py::object {
                 py::object lines = self.attr("_lines");
                 py::module_ base64 = py::module_::import("base64");
                 while (true) {
                     PyObject* raw = PyIter_Next(lines.ptr());
                     if (raw == nullptr) {
                         if (PyErr_Occurred())
                             throw py::error_already_set();
                         throw py::stop_iteration();
                     }
                     py::object line = py::reinterpret_steal<py::object>(raw);
                     if (!py::bool_(line.attr("strip")()))
                         continue;
                     // Lenient base64: line ends, blanks and carriage returns are dropped.
                     py::object token = base64.attr("b64decode")(line.attr("encode")("latin-1"));
                     py::object plain = make_fernet(self.attr("_fernet_key")).attr("decrypt")(token);
                     return plain.attr("decode")("utf-8");
                 }
             })
        .finish();
}

// ---------------------------------------------------------------------------
// Console report formatter

std::string rule(long long length) { return "+" + std::string(static_cast<std::size_t>(std::max(0LL, length)), '-') + "+"; }

// Python's floor division, for the split of a duration into days.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

std::string two_digits(long long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string format_duration(long long seconds) {
    long long days = floor_div(seconds, 86400);
    long long rest = seconds - 86400 * days;
    std::string text = std::to_string(rest / 3600) + ":" + two_digits(rest % 3600 / 60) + ":" + two_digits(rest % 60);
    if (days != 0)
        text = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ") + text;
    return text + " (d, hh:mm:ss)";
}

std::string format_time_float_seconds(py::object time) {
    // The host's round(): halves go to the even neighbour, and a value that is
    // not finite fails as it does there.
    py::object n = py::module_::import("builtins").attr("round")(time);
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (seconds == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // Days must stay within what a duration can hold (the host's limit).
    if (overflow != 0 || floor_div(seconds, 86400) > 999999999 || floor_div(seconds, 86400) < -999999999)
        vkit::raise(PyExc_OverflowError, "duration of " + vkit::str(n) + " seconds is out of range");
    return format_duration(seconds);
}

std::string header_row(py::object left, py::object right, long long width) {
    return py::str("| {:<{col0_length}}  {:>{col1_length}} |")
        .format(left, right, py::arg("col0_length") = width, py::arg("col1_length") = width);
}

std::string table_row(py::object label, py::object value, long long width) {
    return py::str("|{:>{col0_length}} | {:>{col1_length}} |")
        .format(label, value, py::arg("col0_length") = width, py::arg("col1_length") = width);
}

long long line_length_of(py::handle self) { return self.attr("line_length").cast<long long>(); }

std::string now_text(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

std::string make_header(py::object self) {
    long long width = floor_div(line_length_of(self) - 3, 2);
    std::string line = self.attr("get_line")().cast<std::string>();
    py::object version = vkit::module_attr("vantrel.core.tools", "get_version")("vantrel-engine");
    py::object left = py::str("Vantrel %s").attr("__mod__")(version);
    return "\n" + line + "\n" + header_row(left, py::str(now_text("%d/%m/%Y %H:%M:%S")), width) + "\n" + line +
           "\n";
}

std::string get_program_args() {
    py::list rest;
    bool first = true;
    for (py::handle a : py::module_::import("sys").attr("argv")) {
        if (!first)
            rest.append(a);
        first = false;
    }
    return "Args: " + py::str(", ").attr("join")(rest).cast<std::string>();
}

py::list make_data_splits_strings(py::object data_splits) {
    py::list lines;
    for (py::handle item : data_splits.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0].attr("capitalize")();
        py::int_ size(py::object(pair[1].attr("dataset_size")));
        lines.append(name.cast<std::string>() + " dataset size: " + vkit::str(size) + " instances");
    }
    lines.attr("sort")();
    return lines;
}

std::string target_text(py::object target) {
    if (py::isinstance<py::float_>(target)) {
        double v = target.cast<double>();
        return vkit::percent(std::fabs(v) > 1 ? "%.2f" : "%.3g", py::make_tuple(target));
    }
    return vkit::str(target);
}

std::string make_design_space_table(py::object self, py::object steps, py::object time, py::object target,
                                    py::object eval_key) {
    long long width = floor_div(line_length_of(self) - 4, 2);
    std::string line = self.attr("get_line")().cast<std::string>();
    py::object time_text = py::isinstance<py::float_>(time) ? self.attr("format_time_float_seconds")(time)
                                                            : py::object(py::str(time));
    py::object target_value = py::str("{} {}").format(target_text(target), eval_key);
    return "\n" + line + "\n" + table_row(py::str("Target"), target_value, width) + "\n" + line + "\n" +
           table_row(py::str("At most steps"), py::str(steps), width) + "\n" + line + "\n" +
           table_row(py::str("Estimated exploration time"), time_text, width) + "\n" + line;
}

void make_ConsoleOutFormatter(py::module_& m) {
    vkit::ClassBuilder(m, "ConsoleOutFormatter")
        .doc("Framed texts of the console report: header, arguments, data splits, durations, design space.")
        .def_init([](py::object self, py::object line_length) { self.attr("line_length") = line_length; },
                  py::arg("line_length"))
        .def("make_header", &make_header, "Framed header with the product version and the local date and time.")
        .def(
            "get_line", [](py::object self) { return rule(line_length_of(self)); }, "The horizontal rule.")
        .def_static("get_program_args", &get_program_args, "\"Args: \" and the command-line arguments.")
        .def_static("make_data_splits_strings", &make_data_splits_strings, py::arg("data_splits"),
                    "One sorted line per data split with its size.")
        .def_static("format_time_float_seconds", &format_time_float_seconds, py::arg("time"),
                    "Duration text of a number of seconds.")
        .def("make_design_space_table", &make_design_space_table, py::arg("steps"), py::arg("time"),
             py::arg("target"), py::arg("eval_key"), "Framed table of the target, steps and exploration time.")
        .finish();
}

// ---------------------------------------------------------------------------
// getLogger

py::object get_logger(py::module_ m, py::object name) {
    py::object vroot = m.attr("vroot");
    if (!py::bool_(name))
        return vroot;
    if (py::isinstance<py::str>(name) && name.equal(vroot.attr("name")))
        return vroot;
    return m.attr("vmanager").attr("getLogger")(name);
}

// ---------------------------------------------------------------------------
// Loading, step by step

// Job id, home and log directories.
std::string setup_directories(py::module_& m) {
    m.attr("JOB_ID") = draw_job_id();
    std::string home = home_directory();
    std::string logs_home = home + "/logs";
    m.attr("VANTREL_HOME") = home;
    m.attr("LOGS_HOME") = logs_home;
    // The home directory is created explicitly: makedirs would give the parent
    // of the log directory the default mode.
    make_private_dirs_or_exit({home, logs_home});
    return home;
}

void register_user_level(py::module_& m) {
    m.attr("USERINFO_LEVEL") = USERINFO_LEVEL;
    m.attr("USERINFO_NAME") = USERINFO_NAME;
    logging().attr("addLevelName")(USERINFO_LEVEL, USERINFO_NAME);
}

// The mode is decided once; acceptance tests run with the developer settings.
void setup_mode(py::module_& m) {
    py::module_ tools = py::module_::import("vantrel.core.tools");
    bool developer = tools.attr("is_dev_mode")().cast<bool>() ||
                     tools.attr("is_acceptance_tests_mode")().cast<bool>();
    py::object Exclude = m.attr("Exclude");
    py::object vroot = logging().attr("RootLogger")(vkit::DEBUG);
    m.attr("vroot") = vroot;
    py::list filters;
    if (developer) {
        vroot.attr("addFilter")(Exclude(USERINFO_LEVEL));
        m.attr("consol_level") = vkit::DEBUG;
        m.attr("LOG_FORMAT") = DETAILED_FORMAT;
        filters.append(Exclude(USERINFO_LEVEL));
    } else {
        m.attr("consol_level") = vkit::INFO;
        m.attr("LOG_FORMAT") = PROD_FORMAT;
        filters.append(Exclude(vkit::WARNING));
        filters.append(Exclude(vkit::CRITICAL));
    }
    m.attr("consol_filters") = filters;
}

void register_decryption(py::module_& m) {
    make_LogDecryptor(m);
    // A true generator, so that callers can close it, send to it and recognise it.
    py::exec(R"(
def log_decryptor(key, stream):
    """Generator of the record texts of a run log: `key` is the key material as bytes, `stream` an iterable of
    the log's lines."""
    for text in _LogDecryptor(key, stream):
        yield text
)",
             m.attr("__dict__"));
    m.def(
        "decrypt_log_to_file",
        [](py::object key, py::object inputf, py::object outputf) {
            py::object open = py::module_::import("io").attr("open");
            py::object decryptor = vkit::module_attr(VKIT_MODULE_NAME, "log_decryptor");
            py::object in = open(inputf, "r");
            try {
                py::object out = open(outputf, "w");
                try {
                    for (py::handle text : decryptor(key.attr("encode")("utf-8"), in))
                        out.attr("write")(py::str(text) + py::str("\n"));
                } catch (py::error_already_set&) {
                    out.attr("close")();
                    throw;
                }
                out.attr("close")();
            } catch (py::error_already_set&) {
                in.attr("close")();
                throw;
            }
            in.attr("close")();
        },
        py::arg("key"), py::arg("inputf"), py::arg("outputf"),
        "Write the decrypted records of the run log `inputf` to the text file `outputf`; `key` is the key "
        "material as text.");
}

void setup_console(py::module_& m) {
    py::module_ lg = logging();
    py::object console = lg.attr("StreamHandler")(py::module_::import("sys").attr("stdout"));
    py::object formatter = lg.attr("Formatter")(m.attr("LOG_FORMAT"), DATE_FORMAT);
    console.attr("setFormatter")(formatter);
    console.attr("setLevel")(m.attr("consol_level"));
    for (py::handle f : m.attr("consol_filters"))
        console.attr("addFilter")(f);
    m.attr("vroot").attr("addHandler")(console);
    m.attr("console_handler") = console;
    m.attr("_log_formatter") = formatter;
}

// The key material is the installation's secret (never built in), its 32
// characters taken as they stand.
void setup_run_log(py::module_& m, const std::string& home) {
    std::string secret = vkit::module_attr("vantrel.core.tools", "get_secret")(home).cast<std::string>();
    std::string today = now_text("%Y-%m-%d");
    std::string path = m.attr("LOGS_HOME").cast<std::string>() + "/" + m.attr("JOB_ID").cast<std::string>() + "-" +
                       today + ".elog";
    m.attr("today") = today;
    m.attr("local_file_path") = path;
    py::object fh = logging().attr("FileHandler")(path);
    fh.attr("setLevel")(vkit::DEBUG);
    fh.attr("setFormatter")(m.attr("EncryptedLogFormatter")(py::bytes(secret), DETAILED_FORMAT, DATE_FORMAT));
    m.attr("vroot").attr("addHandler")(fh);
    m.attr("fh") = fh;
}

// `vroot` answers to the private manager, so that a level change of `vroot`
// clears the level caches of this tree's loggers: the host's `setLevel` clears
// the caches of the logger's own manager, which would otherwise be the global one.
void setup_manager(py::module_& m) {
    py::object vroot = m.attr("vroot");
    py::object vmanager = logging().attr("Manager")(vroot);
    vmanager.attr("setLoggerClass")(m.attr("VLogger"));
    vroot.attr("manager") = vmanager;
    m.attr("vmanager") = vmanager;
}

void register_getLogger(py::module_& m) {
    py::options options;  // the docstring is the function's own text, with no signature line
    options.disable_function_signatures();
    m.def(
        "getLogger", [m](py::object name) { return get_logger(m, name); }, py::arg("name") = py::none(),
        "Return a logger with the specified name, creating it if necessary. If no name is specified, return the "
        "root logger.");
}

}  // namespace

PYBIND11_MODULE(vlogger, m) {
    m.doc() = "The product's logger tree, console output, encrypted run log and console report formatter.";
    py::module_::import("vantrel.core.tools");
    py::module_::import("cryptography.fernet");

    std::string home = setup_directories(m);
    make_Exclude(m);
    register_user_level(m);
    setup_mode(m);
    make_VLogger(m);
    make_EncryptedLogFormatter(m);
    register_decryption(m);
    setup_console(m);
    setup_run_log(m, home);
    setup_manager(m);
    register_getLogger(m);
    make_ConsoleOutFormatter(m);
    m.attr("console_out_formatter") = m.attr("ConsoleOutFormatter")(REPORT_LINE_LENGTH);
}
