// The product's logging: a private logger tree with a user-facing level, the
// console handler, the encrypted run log with its decryptor, and the framed
// texts of the console report.
//
// Everything here is set up once, when the module loads; see `PYBIND11_MODULE`
// at the bottom for the order.
#include <vkit/convert.hpp>
#include <vkit/files.hpp>
#include <vkit/names.hpp>
#include <vkit/vkit.hpp>

#include <pybind11/eval.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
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
// unset or empty.  "~" is expanded and a relative path made absolute now, so
// that a later change of the working directory never moves the run log and
// the checkpoints; an absolute path is kept as it is written.
std::string home_directory() {
    py::object os_path = py::module_::import("os.path");
    const char* env = std::getenv("VANTREL_HOME");
    if (env == nullptr || *env == '\0')
        return vkit::str(os_path.attr("expanduser")("~")) + "/.vantrel";
    py::object home = os_path.attr("expanduser")(py::str(env));
    if (!os_path.attr("isabs")(home).cast<bool>())
        home = os_path.attr("abspath")(home);
    return vkit::str(home);
}

// Creates `path` and its missing parents, private to the user (0o700); an
// existing directory is accepted.  The product cannot run without its home
// directory, so a failure ends the process with status 1.
void make_private_dir_or_exit(const std::string& path) {
    py::module_ os = py::module_::import("os");
    try {
        os.attr("makedirs")(path, py::arg("mode") = 0700, py::arg("exist_ok") = true);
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

constexpr std::size_t KEY_MATERIAL_LENGTH = 32;
// Binds the derived key to its one use, so the same secret never yields the
// same key anywhere else.
constexpr const char* RUN_LOG_KEY_INFO = "vantrel run log";

// The Fernet key of the run log, derived from the key material (the 32 ASCII
// bytes of the installation secret) with HKDF-SHA256: the whole secret backs
// both the signing and the encryption half of the key.  The writer and the
// reader both get their key here.
py::object run_log_key(py::handle material) {
    if (py::isinstance<py::str>(material))
        vkit::raise_type_error("the run-log key material must be bytes, not str");
    if (py::len(material) != KEY_MATERIAL_LENGTH)
        vkit::raise_value_error("the run-log key material must be " + std::to_string(KEY_MATERIAL_LENGTH) +
                                " bytes (the installation secret), not " + std::to_string(py::len(material)));
    py::module_ hashes = py::module_::import("cryptography.hazmat.primitives.hashes");
    py::object hkdf = py::module_::import("cryptography.hazmat.primitives.kdf.hkdf")
                          .attr("HKDF")(py::arg("algorithm") = hashes.attr("SHA256")(), py::arg("length") = 32,
                                        py::arg("salt") = py::none(), py::arg("info") = py::bytes(RUN_LOG_KEY_INFO));
    return py::module_::import("base64").attr("urlsafe_b64encode")(hkdf.attr("derive")(material));
}

py::object make_fernet(py::handle key) {
    return py::module_::import("cryptography.fernet").attr("Fernet")(key);
}

// The formatter's Fernet object, built on its first record and kept while
// `_key` stays the same object: building one per record costs more than the
// encryption itself.  A replaced `_key` gets a new one at the next record.
py::object formatter_fernet(py::handle self) {
    py::object key = self.attr("_key");
    py::object cached = py::getattr(self, "_fernet", py::none());
    if (!cached.is_none()) {
        py::tuple pair(cached);
        if (py::object(pair[0]).is(key))
            return pair[1];
    }
    py::object fernet = make_fernet(key);
    self.attr("_fernet") = py::make_tuple(key, fernet);
    return fernet;
}

py::object b64encode(py::handle data) {
    static py::handle encode = py::object(py::module_::import("base64").attr("b64encode")).release();
    return encode(data);
}

void make_EncryptedLogFormatter(py::module_& m) {
    vkit::ClassBuilder b(m, "EncryptedLogFormatter", py::make_tuple(logging().attr("Formatter")));
    vkit::ClassRef ref = b.ref();
    b.doc("Record formatter of the run log: the formatted record, encrypted into a Fernet token, as base64 text.")
        .def_init(
            [ref](py::object self, py::object key, py::object fmt, py::object datefmt) {
                self.attr("_key") = run_log_key(key);
                vkit::super(*ref, self).attr("__init__")(fmt, datefmt);
            },
            py::arg("key"), py::arg("fmt") = py::none(), py::arg("datefmt") = py::none())
        .def(
            "format",
            [ref](py::object self, py::object record) {
                py::object text = vkit::super(*ref, self).attr("format")(record);
                py::object token = formatter_fernet(self).attr("encrypt")(text.attr("encode")("utf-8"));
                return b64encode(token).attr("decode")("latin-1");
            },
            py::arg("record"))
        .finish();
}

// What the reader says of a line it cannot read as text: binary content, an
// over-long line, a plaintext that is no UTF-8.  Before any record, it cannot
// tell another key, a damaged line and a file that is no run log at all
// apart, and says so.  Once a record has been read the key is right: the line
// is damaged (a log cut when its process died ends in one), and the message
// names it, as a line number of the file.  Malformed base64 and a token that
// fails authentication raise their own errors, unchanged.
std::string unreadable_line(py::handle self) {
    std::string source = vkit::str(self.attr("_source"));
    long records = self.attr("_records").cast<long>();
    if (records == 0)
        return "wrong key, or not a run log: " + source;
    return "damaged run log: " + source + ", line " + vkit::str(self.attr("_line_number")) +
           " cannot be read, after " + std::to_string(records) + (records == 1 ? " record" : " records");
}

// The underlying error stays attached as the cause.
[[noreturn]] void raise_not_a_run_log(py::error_already_set& cause, py::handle self) {
    std::string message = unreadable_line(self);
    py::raise_from(cause, PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

py::object invalid_token() { return py::module_::import("cryptography.fernet").attr("InvalidToken"); }

// The longest line a run log may hold, in characters.  A record is about
// 16/9 of its text in the log (a Fernet token, base64-encoded twice), so this
// leaves room for records of several megabytes, while a file that is no run
// log (a device, a file without line ends) cannot grow a line without end.
constexpr Py_ssize_t MAX_LOG_LINE = Py_ssize_t(1) << 24;

// The next line of a log stream, or none at its end.  A stream with
// `readline` (a file) is read one bounded line at a time; any other iterable
// of lines is already in memory and is iterated.
py::object next_log_line(py::handle self) {
    py::object readline = self.attr("_readline");
    if (!readline.is_none()) {
        py::object line = readline(MAX_LOG_LINE + 1);
        if (py::len(line) == 0)
            return py::none();
        self.attr("_line_number") = self.attr("_line_number").cast<long>() + 1;
        if (static_cast<Py_ssize_t>(py::len(line)) > MAX_LOG_LINE)
            vkit::raise_value_error(unreadable_line(self) + " (a line longer than " + std::to_string(MAX_LOG_LINE) +
                                    " characters)");
        return line;
    }
    try {
        py::object line = self.attr("_lines").attr("__next__")();
        self.attr("_line_number") = self.attr("_line_number").cast<long>() + 1;
        return line;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopIteration))
            throw;
        return py::none();
    }
}

// The reader behind `log_decryptor`: iterates over the record texts of a run
// log, skipping blank lines.  `log_decryptor` wraps it in a generator, which
// makes it lazy (nothing is read before the first value) and ends it at the
// first error.  The key is derived at the first line that holds a record.
void make_LogDecryptor(py::module_& m) {
    vkit::ClassBuilder(m, "_LogDecryptor")
        .doc("Iterator over the record texts of a run log.")
        .def_init(
            [](py::object self, py::object key, py::object stream) {
                self.attr("_material") = key;
                self.attr("_fernet_key") = py::none();
                py::object name = vkit::attr_or(stream, py::str("name"), py::none());
                self.attr("_source") = name.is_none() ? py::str("the given stream") : py::str(name);
                self.attr("_readline") = vkit::attr_or(stream, py::str("readline"), py::none());
                self.attr("_lines") = py::iter(stream);
                self.attr("_line_number") = 0;
                self.attr("_records") = 0;
            },
            py::arg("key"), py::arg("stream"))
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](py::object self) -> py::object {
                 py::module_ base64 = py::module_::import("base64");
                 while (true) {
                     py::object line;
                     try {
                         line = next_log_line(self);
                     } catch (py::error_already_set& e) {
                         // Binary content in a file read as text.
                         if (e.matches(PyExc_UnicodeError)) {
                             // The reading stopped on the way to the next line.
                             self.attr("_line_number") = self.attr("_line_number").cast<long>() + 1;
                             raise_not_a_run_log(e, self);
                         }
                         throw;
                     }
                     if (line.is_none())
                         throw py::stop_iteration();
                     if (!py::bool_(line.attr("strip")()))
                         continue;
                     if (self.attr("_fernet_key").is_none())
                         self.attr("_fernet_key") = run_log_key(self.attr("_material"));
                     // A text conversion that fails means the file holds no run log here.
                     auto converted = [&](py::handle value, const char* method, const char* encoding) {
                         try {
                             return value.attr(method)(encoding);
                         } catch (py::error_already_set& e) {
                             if (e.matches(PyExc_UnicodeError))
                                 raise_not_a_run_log(e, self);
                             throw;
                         }
                     };
                     // Lenient base64: line ends, blanks and carriage returns are dropped.
                     py::object token = base64.attr("b64decode")(converted(line, "encode", "latin-1"));
                     py::object plain = make_fernet(self.attr("_fernet_key")).attr("decrypt")(token);
                     py::object text = converted(plain, "decode", "utf-8");
                     self.attr("_records") = self.attr("_records").cast<long>() + 1;
                     return text;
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
    vkit::real_number(time, {"format_time_float_seconds", "time"});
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

const vkit::Param LINE_LENGTH{"ConsoleOutFormatter", "line_length"};

long long line_length_of(py::handle self) { return vkit::arg<long long>(self.attr("line_length"), LINE_LENGTH); }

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
        .def_init(
            [](py::object self, py::object line_length) {
                vkit::integer(line_length, LINE_LENGTH);
                self.attr("line_length") = line_length;
            },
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

// Job id, home and log directories; returns the installation secret.
std::string setup_directories(py::module_& m) {
    m.attr("JOB_ID") = draw_job_id();
    std::string home = home_directory();
    std::string logs_home = home + "/logs";
    m.attr("VANTREL_HOME") = home;
    m.attr("LOGS_HOME") = logs_home;
    // The home directory is created explicitly: makedirs would give the parent
    // of the log directory the default mode.  It is checked before anything is
    // written into it: a home that another user can write lets that user
    // plant the secret or cache files.
    make_private_dir_or_exit(home);
    std::string raw = vkit::files::fs_path(py::str(home));
    struct stat st;
    if (::stat(raw.c_str(), &st) != 0)
        vkit::files::raise_os_error(raw, errno);
    vkit::files::require_private_home(st, raw);
    // The secret is checked (or made) before anything else is written.
    std::string secret = vkit::module_attr("vantrel.core.tools", "get_secret")(home).cast<std::string>();
    make_private_dir_or_exit(logs_home);
    vkit::files::require_private_home_part(vkit::files::fs_path(py::str(logs_home)), "the vantrel log directory");
    return secret;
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
            py::module_ io = py::module_::import("io");
            py::object decryptor = vkit::module_attr(VKIT_MODULE_NAME, "log_decryptor");
            py::object material = key.attr("encode")("utf-8");
            // Only a regular file is read: a FIFO would block and a device
            // never end.
            struct stat st;
            int fd = vkit::files::open_regular(vkit::files::fs_path(inputf), st);
            py::object in;
            try {
                // Binary junk decodes to stand-in characters instead of failing
                // the whole buffered block, so the records read before it stay.
                in = io.attr("open")(fd, "r", py::arg("errors") = "surrogateescape");
            } catch (py::error_already_set&) {
                ::close(fd);
                throw;
            }
            // Messages name the path given, not the descriptor.
            in.attr("buffer").attr("raw").attr("name") = inputf;
            // A log whose first record cannot be read leaves `outputf` as it
            // was.  A damaged line after readable records (the end of a log cut
            // when its process died) ends the reading: the records before it
            // are written, then the damage is reported: the reader's own error
            // with the records written, the decoding and authentication
            // errors as they came.
            long written = 0;
            std::optional<py::error_already_set> damage;
            try {
                // The output appears only once the records have been read.
                vkit::files::write_atomically(vkit::files::fs_path(outputf), [&](py::object file) {
                    py::object out = io.attr("TextIOWrapper")(file);
                    try {
                        for (py::handle text : decryptor(material, in)) {
                            out.attr("write")(py::str(text) + py::str("\n"));
                            ++written;
                        }
                    } catch (py::error_already_set& e) {
                        if (!(e.matches(PyExc_ValueError) || e.matches(invalid_token())) || written == 0)
                            throw;
                        damage = e;
                    }
                    out.attr("flush")();
                    out.attr("detach")();
                });
            } catch (py::error_already_set&) {
                in.attr("close")();
                throw;
            }
            in.attr("close")();
            if (damage && (damage->matches(invalid_token()) ||
                           damage->matches(py::module_::import("binascii").attr("Error"))))
                throw *damage;
            if (damage) {
                std::string message = vkit::str(damage->value()) +
                                      (written == 1 ? "; the record before it is written to "
                                                    : "; the " + std::to_string(written) +
                                                          " records before it are written to ") +
                                      vkit::str(vkit::module_attr("os", "fspath")(outputf));
                py::raise_from(*damage, PyExc_ValueError, message.c_str());
                throw py::error_already_set();
            }
        },
        py::arg("key"), py::arg("inputf"), py::arg("outputf"),
        "Write the decrypted records of the run log `inputf` to the text file `outputf` (mode 0o600, in place "
        "only once they are decrypted); `key` is the key material as text.  A line that cannot be read after "
        "readable records (a log cut short) ends the copy: the records before it are written, then the line's "
        "error is raised.");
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

// Creates the run log private to the user (0o600) before the handler opens it
// for appending; an existing file is kept as it is.  Never follows a link and
// never blocks on a FIFO in the way.
void create_private_file(const std::string& path) {
    std::string raw = vkit::files::fs_path(py::str(path));
    int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        vkit::files::raise_os_error(raw, errno);
    struct stat st{};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        vkit::raise_value_error("Not a regular file: " + path + " (" + vkit::files::kind_of(st.st_mode) + ")");
}

// The key material is the installation's secret (never built in), its 32
// characters taken as they stand.
void setup_run_log(py::module_& m, const std::string& secret) {
    std::string today = now_text("%Y-%m-%d");
    std::string path = m.attr("LOGS_HOME").cast<std::string>() + "/" + m.attr("JOB_ID").cast<std::string>() + "-" +
                       today + ".elog";
    m.attr("today") = today;
    m.attr("local_file_path") = path;
    create_private_file(path);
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

    std::string secret = setup_directories(m);
    make_Exclude(m);
    register_user_level(m);
    setup_mode(m);
    make_VLogger(m);
    make_EncryptedLogFormatter(m);
    register_decryption(m);
    setup_console(m);
    setup_run_log(m, secret);
    setup_manager(m);
    register_getLogger(m);
    make_ConsoleOutFormatter(m);
    m.attr("console_out_formatter") = m.attr("ConsoleOutFormatter")(REPORT_LINE_LENGTH);
}
