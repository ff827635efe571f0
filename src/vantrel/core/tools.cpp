// Small helpers shared by the engine's modules.
#include <vkit/convert.hpp>
#include <vkit/files.hpp>
#include <vkit/recursion.hpp>
#include <vkit/rounding.hpp>
#include <vkit/vkit.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

bool env_is_one(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool is_mapping(py::handle obj) {
    static py::handle mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
    return py::isinstance(obj, mapping_abc);
}

// Deep merge of `source` into `target`, in place; `source` wins.  A nested
// mapping that `target` does not have yet is copied key by key, so that later
// merges into the target never write through into the caller's source.  A
// self-referencing or too deeply nested source is a RecursionError, as the
// same merge written in Python gives.
py::object update_dict(py::object target, py::object source) {
    vkit::RecursionGuard guard(" while merging nested mappings");
    for (py::handle key : source) {
        py::object value = source[key];
        if (is_mapping(value)) {
            bool both = target.contains(key) && is_mapping(target[key]);
            py::object into = both ? py::object(target[key]) : py::object(py::dict());
            target[key] = update_dict(into, value);
        } else {
            target[key] = value;
        }
    }
    return target;
}

py::tuple cast_tuple(py::object value) {
    if (value.is_none())
        return py::tuple();
    if (py::isinstance<py::tuple>(value))
        return value;
    if (py::isinstance<py::list>(value))
        return py::tuple(value);
    return py::make_tuple(value);
}

py::list cast_list(py::object value) {
    if (value.is_none())
        return py::list();
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))
        return py::list(value);
    py::list out;
    out.append(value);
    return out;
}

// Rounds down to a multiple of m, never below m (the result is used as a rank).
long long multiple_of_one(long long x, long long m) {
    long long r = (x / m) * m;
    return r < m ? m : r;
}

py::object multiple_of(py::object x, py::object m_obj) {
    const char* fn = "multiple_of";
    long long m = vkit::arg<long long>(m_obj, {fn, "m"});
    if (m < 1)
        vkit::raise_value_error("multiple_of: m must be a positive integer, got " + std::to_string(m));
    if (py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x)) {
        py::list out;
        py::ssize_t i = 0;
        for (py::handle v : x)
            out.append(multiple_of_one(vkit::arg<long long>(v, vkit::Param{fn, "x"}.item(i++)), m));
        if (py::isinstance<py::tuple>(x))
            return py::tuple(out);
        return out;
    }
    return py::int_(multiple_of_one(vkit::arg<long long>(x, {fn, "x"}), m));
}

// Number of parameters of a layer wrapper: its weights plus its bias, if any.
// Wrappers that carry no weights (identities, layers the engine does not know)
// count as size 0, so a size policy can still weigh what replaced them.
long long get_layer_size(py::object layer) {
    long long size = 0;
    for (const char* name : {"weights", "bias"}) {
        py::object arr;
        try {
            arr = layer.attr(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError))
                throw;
            continue;
        }
        if (!arr.is_none())
            size += py::module_::import("numpy").attr("size")(arr).cast<long long>();
    }
    return size;
}

std::string get_version(py::object distribution_obj) {
    std::string distribution = vkit::arg<std::string>(distribution_obj, {"get_version", "distribution"});
    py::module_ md = py::module_::import("importlib.metadata");
    try {
        return md.attr("version")(distribution).cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(md.attr("PackageNotFoundError")))
            throw;
        return "unknown";
    }
}


// ---------------------------------------------------------------------------
// The installation secret: the password of cache and checkpoint files and the
// key material of the run log.  It is never built in.  `VANTREL_SECRET` wins;
// otherwise it is kept in "<home>/secret" (mode 0o600), generated from the OS
// random source the first time it is needed.  Whoever can write the home or
// the secret can forge cache files that the next load unpickles, so both must
// belong to the user and be closed to group and others.

constexpr std::size_t SECRET_LENGTH = 32;

bool is_secret_text(const std::string& s) {
    if (s.size() != SECRET_LENGTH)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Reads at most `limit` bytes from `fd`, which it closes.
std::string read_and_close(int fd, std::size_t limit, const std::string& path) {
    std::string text(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        ssize_t n = ::read(fd, &text[done], limit - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            vkit::files::raise_os_error(path, err);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    return text;
}

std::string read_secret_file(int fd, const std::string& path) {
    std::string text = read_and_close(fd, SECRET_LENGTH * 4, path);
    // A trailing line end (an editor's) is tolerated, nothing else.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!is_secret_text(text))
        vkit::raise_value_error("The secret file " + vkit::files::display(path) +
                                " must hold 32 lower-case hexadecimal characters; fix it or set VANTREL_SECRET "
                                "(files written under another secret stay unreadable)");
    return text;
}

// Last resort for file systems without hard links: exclusive creation.  A
// secret that could not be written whole is removed again.
void create_secret_exclusively(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        vkit::files::raise_os_error(path, errno);
    }
    std::size_t done = 0;
    int err = 0;
    while (done < text.size() && err == 0) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        vkit::files::raise_os_error(path, err);
    }
}

// A new temporary file beside `target` under the engine's own naming, for a
// writer in Python that puts it in place itself: (descriptor, path).  The
// caller owns the descriptor.  Dead writers' files in that directory go first.
py::tuple open_temp_file(py::object target, int mode) {
    if (mode < 0 || mode > 07777)
        vkit::raise_value_error("mode must be a permission mode from 0o0 to 0o7777, got " + std::to_string(mode));
    std::string path;
    int fd = vkit::files::open_temp_file(vkit::files::fs_path(target), static_cast<mode_t>(mode), path);
    return py::make_tuple(fd, py::module_::import("os").attr("fsdecode")(py::bytes(path)));
}

// Publishes a new secret at `path` without ever overwriting one: the text is
// written to a private temporary file which is then hard-linked into place, so
// processes starting together on one home directory all end up with the same
// secret and nobody reads a half-written file.  The temporary file is removed
// whatever happens, and one left by a killed process goes with the next write.
void create_secret_file(const std::string& path) {
    std::string secret = py::module_::import("os").attr("urandom")(SECRET_LENGTH / 2).attr("hex")().cast<std::string>();
    vkit::files::TempFile tmp(path);
    tmp.write_all(secret + "\n");
    tmp.sync_and_close();
    int err = tmp.link_to_target();
    if (err != 0 && err != EEXIST)
        create_secret_exclusively(path, secret + "\n");
}

std::string get_secret(py::object home_obj) {
    const char* env = std::getenv("VANTREL_SECRET");
    if (env != nullptr && *env != '\0') {
        std::string value(env);
        if (!is_secret_text(value))
            vkit::raise_value_error("VANTREL_SECRET must be 32 lower-case hexadecimal characters (got " +
                                    std::to_string(value.size()) + " characters)");
        return value;
    }
    std::string home = vkit::files::fs_path(home_obj);
    struct stat st;
    if (::stat(home.c_str(), &st) != 0)
        vkit::files::raise_os_error(home, errno);
    vkit::files::require_private_home(st, home);
    std::string path = vkit::files::join(home, "secret");
    int fd = vkit::files::open_regular(path, st, /*missing_ok=*/true);
    bool created = fd < 0;
    if (created) {
        create_secret_file(path);
        fd = vkit::files::open_regular(path, st);
    }
    try {
        vkit::files::require_private_secret(st, path);
    } catch (py::error_already_set&) {
        ::close(fd);
        throw;
    }
    // A process killed between publishing its secret and removing the
    // temporary copy leaves that copy behind.
    if (!created)
        vkit::files::remove_dead_temp_files(home);
    return read_secret_file(fd, path);
}

// Where the engine reads the number of threads its BLAS work may use: None
// (no limit), a fixed count, or a callable giving the count at each read, so
// that a change the caller makes later (torch.set_num_threads) still holds.
// One setting for the process, as the pools it limits are.
py::object& blas_thread_source() {
    static py::object* source = new py::object(py::none());
    return *source;
}

// A count of threads as given for `what`: None passes, anything else must be
// an integer of at least 1.
py::object checked_thread_count(py::handle value, const char* what) {
    if (value.is_none())
        return py::none();
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        vkit::raise_type_error(std::string(what) + " must be None or an integer of at least 1, not " +
                               vkit::str(py::type::of(value).attr("__name__")));
    if (py::int_(py::reinterpret_borrow<py::object>(value)) < py::int_(1))
        vkit::raise_value_error(std::string(what) + " must be at least 1, got " + vkit::repr(value));
    return py::reinterpret_borrow<py::object>(value);
}

// Returns the source it replaces, so that a caller can put it back.
py::object set_blas_threads(py::object source) {
    if (!py::isinstance<py::function>(source))
        checked_thread_count(source, "set_blas_threads() argument 'source'");
    std::swap(blas_thread_source(), source);
    return source;
}

py::object blas_threads() {
    py::object source = blas_thread_source();
    if (py::isinstance<py::function>(source))
        return checked_thread_count(source(), "the BLAS thread count source's result");
    return source;
}

}  // namespace

PYBIND11_MODULE(tools, m) {
    m.doc() = "Small helpers shared by the engine's modules.";
    m.def("update_dict", &update_dict, py::arg("target"), py::arg("source"),
          "Deep-merge `source` into `target` in place (values of `source` win) and return `target`.");
    m.def("cast_tuple", &cast_tuple, py::arg("value"),
          "None -> (), tuple unchanged, list -> tuple of its items, anything else -> one-item tuple.");
    m.def("cast_list", &cast_list, py::arg("value"),
          "None -> [], list or tuple -> list of its items, anything else -> one-item list.");
    m.def("is_dev_mode", [] { return env_is_one("VANTREL_DEV_MODE"); },
          "Whether VANTREL_DEV_MODE is \"1\" (read at every call).");
    m.def("is_acceptance_tests_mode", [] { return env_is_one("VANTREL_ACCEPTANCE_TESTS"); },
          "Whether VANTREL_ACCEPTANCE_TESTS is \"1\" (read at every call).");
    m.def("get_version", &get_version, py::arg("distribution"),
          "Installed version of `distribution`, or \"unknown\" when it is not installed.");
    m.def(
        "floor", [](py::object x) { return vkit::floor(x, {"floor", "x"}); }, py::arg("x"),
        "Largest integer not greater than x, as math.floor gives it (exact; NaN and infinities fail).");
    m.def(
        "ceil", [](py::object x) { return vkit::ceil(x, {"ceil", "x"}); }, py::arg("x"),
        "Smallest integer not less than x, as math.ceil gives it (exact; NaN and infinities fail).");
    m.def("multiple_of", &multiple_of, py::arg("x"), py::arg("m"),
          "Round x (an integer or a pair of integers) down to a multiple of m, never below m.");
    m.def("get_layer_size", &get_layer_size, py::arg("layer"),
          "Number of parameters (weights and bias) of a layer wrapper.");
    m.def("set_blas_threads", &set_blas_threads, py::arg("source"),
          "Sets how many threads the engine's BLAS work (decompositions, rank estimates, replays) may use: None "
          "for no limit, an integer of at least 1, or a callable returning one of those at each use.  One "
          "setting for the whole process; returns the source it replaces.");
    m.def("blas_threads", &blas_threads,
          "The thread count that `set_blas_threads` gives now, or None for no limit.");
    m.def("get_secret", &get_secret, py::arg("home"),
          "The installation secret (32 lower-case hex characters): VANTREL_SECRET when set, otherwise the "
          "content of <home>/secret, created with mode 0o600 from the OS random source on first use.  A home "
          "or secret file that another user owns, or that group or others can write, is refused.");
    m.def("open_temp_file", &open_temp_file, py::arg("target"), py::arg("mode") = 0600,
          "Create a new temporary file beside `target`, exclusively, with `mode` narrowed by the umask, named "
          "after this process so that the next writer there removes it if the process dies first; the "
          "current user's files that dead writers left in that directory are removed now.  Returns "
          "(descriptor, path); the caller owns the descriptor and moves the file into place or removes it.");
}
