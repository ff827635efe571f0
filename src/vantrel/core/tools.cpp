// Small helpers shared by the engine's modules.
#include <vkit/vkit.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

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
    static PyObject* mapping_abc = nullptr;
    if (!mapping_abc)
        mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    int r = PyObject_IsInstance(obj.ptr(), mapping_abc);
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

// Deep merge of `source` into `target`, in place; `source` wins.  A nested
// mapping that `target` does not have yet is copied key by key, so that later
// merges into the target never write through into the caller's source.
py::object update_dict(py::object target, py::object source) {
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

long long floor_int(double x) { return static_cast<long long>(std::floor(x)); }
long long ceil_int(double x) { return static_cast<long long>(std::ceil(x)); }

// Rounds down to a multiple of m, never below m (the result is used as a rank).
long long multiple_of_one(long long x, long long m) {
    long long r = (x / m) * m;
    return r < m ? m : r;
}

py::object multiple_of(py::object x, long long m) {
    if (m < 1)
        vkit::raise_value_error("multiple_of: m must be a positive integer, got " + std::to_string(m));
    if (py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x)) {
        py::list out;
        for (py::handle v : x)
            out.append(multiple_of_one(v.cast<long long>(), m));
        if (py::isinstance<py::tuple>(x))
            return py::tuple(out);
        return out;
    }
    return py::int_(multiple_of_one(x.cast<long long>(), m));
}

// Number of parameters of a layer wrapper: its weights plus its bias, if any.
long long get_layer_size(py::object layer) {
    long long size = 0;
    for (const char* name : {"weights", "bias"}) {
        py::object arr = layer.attr(name);
        if (!arr.is_none())
            size += py::module_::import("numpy").attr("size")(arr).cast<long long>();
    }
    return size;
}

std::string get_version(const std::string& distribution) {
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
// random source the first time it is needed.

constexpr std::size_t SECRET_LENGTH = 32;

bool is_secret_text(const std::string& s) {
    if (s.size() != SECRET_LENGTH)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

[[noreturn]] void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

std::string read_secret_file(const std::string& path) {
    py::object f = py::module_::import("io").attr("open")(path, "r", py::arg("encoding") = "ascii",
                                                          py::arg("errors") = "replace");
    std::string text;
    try {
        text = f.attr("read")(SECRET_LENGTH * 4).cast<std::string>();
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    // A trailing line end (an editor's) is tolerated, nothing else.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!is_secret_text(text))
        vkit::raise_value_error("The secret file " + path + " must hold 32 lower-case hexadecimal characters; "
                                "fix it or set VANTREL_SECRET (files written under another secret stay unreadable)");
    return text;
}

void write_all(int fd, const std::string& data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            errno = err;
            raise_os_error(path);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Publishes a new secret at `path` without ever overwriting one: the text is
// written to a private temporary file which is then hard-linked into place, so
// processes starting together on one home directory all end up with the same
// secret and nobody reads a half-written file.  The temporary file has a
// unique name and is created exclusively (never through a link left in its
// place).
void create_secret_file(const std::string& path) {
    py::module_ os = py::module_::import("os");
    std::string secret = os.attr("urandom")(SECRET_LENGTH / 2).attr("hex")().cast<std::string>();
    py::tuple made = py::module_::import("tempfile")
                         .attr("mkstemp")(py::arg("prefix") = "secret.", py::arg("suffix") = ".new",
                                          py::arg("dir") = os.attr("path").attr("dirname")(path));
    int fd = made[0].cast<int>();
    std::string tmp = made[1].cast<std::string>();
    write_all(fd, secret + "\n", tmp);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        raise_os_error(tmp);
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    if (rc != 0 && err != EEXIST) {
        // File systems without hard links: exclusive creation is the next best.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            write_all(fd, secret + "\n", path);
            ::fsync(fd);
            ::close(fd);
        } else if (errno != EEXIST) {
            err = errno;
            ::unlink(tmp.c_str());
            errno = err;
            raise_os_error(path);
        }
    }
    ::unlink(tmp.c_str());
}

std::string get_secret(const std::string& home) {
    const char* env = std::getenv("VANTREL_SECRET");
    if (env != nullptr && *env != '\0') {
        std::string value(env);
        if (!is_secret_text(value))
            vkit::raise_value_error("VANTREL_SECRET must be 32 lower-case hexadecimal characters (got " +
                                    std::to_string(value.size()) + " characters)");
        return value;
    }
    std::string path = py::module_::import("os.path").attr("join")(home, "secret").cast<std::string>();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            raise_os_error(path);
        create_secret_file(path);
    }
    return read_secret_file(path);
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
    m.def("floor", &floor_int, py::arg("x"), "Largest integer not greater than x.");
    m.def("ceil", &ceil_int, py::arg("x"), "Smallest integer not less than x.");
    m.def("multiple_of", &multiple_of, py::arg("x"), py::arg("m"),
          "Round x (an integer or a pair of integers) down to a multiple of m, never below m.");
    m.def("get_layer_size", &get_layer_size, py::arg("layer"),
          "Number of parameters (weights and bias) of a layer wrapper.");
    m.def("get_secret", &get_secret, py::arg("home"),
          "The installation secret (32 lower-case hex characters): VANTREL_SECRET when set, otherwise the "
          "content of <home>/secret, created with mode 0o600 from the OS random source on first use.");
}
