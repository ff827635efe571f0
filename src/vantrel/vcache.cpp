// Encrypted object cache: any object, pickled and encrypted in the AES Crypt
// file format, stored under a name derived from the object's signature.
//
// Plaintext never touches the disk: the pickle stream is built, encrypted and
// decrypted in memory, and a save publishes its file by an atomic rename, so a
// reader (or a crash) never sees a half-written cache file.  A save killed
// half-way leaves a temporary file that the next save in the directory
// removes (see vkit/files.hpp), and only regular files are ever read.
#include <vkit/files.hpp>
#include <vkit/vkit.hpp>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

constexpr int BUFFER_SIZE = 64 * 1024;

// The installation secret, read once at load (see `vantrel.core.tools.get_secret`).
std::string& password() {
    static std::string value;
    return value;
}

py::object logger() { return vkit::module_attr(VKIT_MODULE_NAME, "logger"); }

// The name with its first character upper case and the rest lower case, by
// the host's rules for every script, not just ASCII.
std::string capitalized(py::handle name) { return py::str(name).attr("capitalize")().cast<std::string>(); }

std::string get_file_path(py::object self, py::object obj) {
    std::string prefix;
    py::object signature_prefix = self.attr("signature_prefix");
    if (py::bool_(signature_prefix))
        prefix = vkit::str(signature_prefix) + "__";
    py::object signature = self.attr("_get_signature")(obj);
    if (!py::isinstance<py::str>(signature))
        vkit::raise_type_error("the signature of a cached object must be a str, not " +
                               vkit::str(py::type::of(signature).attr("__name__")));
    py::bytes full = py::str(py::str(prefix) + signature).attr("encode")("utf-8");
    std::string digest = py::module_::import("hashlib").attr("md5")(full).attr("hexdigest")().cast<std::string>();
    py::object home = vkit::module_attr(VKIT_MODULE_NAME, "CHECKPOINTS_HOME");
    return py::module_::import("os.path").attr("join")(home, digest.substr(0, 16) + ".pkl").cast<std::string>();
}

void save(py::object self, py::object obj, py::object path) {
    if (path.is_none())
        path = self.attr("get_file_path")(obj);
    py::object name = self.attr("obj_name");
    VKIT_DEBUG(logger(), ("Saving " + vkit::str(name) + " at " + vkit::str(path)).c_str());

    // The pickle stream stays in memory; only its encryption reaches the disk.
    py::object plain = py::module_::import("io").attr("BytesIO")();
    self.attr("get_pickler")(plain).attr("dump")(obj);
    plain.attr("seek")(0);
    py::object encrypt = py::module_::import("pyAesCrypt").attr("encryptStream");
    vkit::files::write_atomically(vkit::files::fs_path(path),
                                  [&](py::object file) { encrypt(plain, file, password(), BUFFER_SIZE); });

    VKIT_DEBUG(logger(), (capitalized(name) + " saved " + vkit::str(path)).c_str());
}

py::object load(py::object self, py::object obj, py::object path, py::object raise_on_miss) {
    vkit::check(obj.is_none() != path.is_none(), "'obj' XOR 'path' should be given");
    if (path.is_none())
        path = self.attr("get_file_path")(obj);
    VKIT_DEBUG(logger(), "Looking for checkpoint at %s", path);

    py::module_ io = py::module_::import("io");
    std::string raw_path = vkit::files::fs_path(path);
    try {
        py::object plain = io.attr("BytesIO")();
        // A FIFO, directory or device in place of the file is an error, not a
        // miss, and is found without blocking.
        struct stat st;
        int fd = vkit::files::open_regular(raw_path, st);
        py::object f;
        try {
            f = py::module_::import("os").attr("fdopen")(fd, "rb");
        } catch (py::error_already_set&) {
            ::close(fd);
            throw;
        }
        try {
            py::module_::import("pyAesCrypt").attr("decryptStream")(f, plain, password(), BUFFER_SIZE);
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        plain.attr("seek")(0);
        py::object loaded = self.attr("get_unpickler")(plain).attr("load")();
        VKIT_DEBUG(logger(), (capitalized(self.attr("obj_name")) + " at " + vkit::str(path) + " loaded")
                                 .c_str());
        return loaded;
    } catch (py::error_already_set& e) {
        // A missing or unreadable file is a miss; anything else (a wrong
        // password, damaged content, a failing unpickle) is an error.
        if (!e.matches(PyExc_OSError) || py::bool_(raise_on_miss))
            throw;
    }
    VKIT_DEBUG(logger(), "Cache miss at %s", path);
    return py::none();
}

void make_VantrelCache(py::module_& m) {
    vkit::ClassBuilder(m, "VantrelCache")
        .doc("Encrypted on-disk cache of objects, found again by a signature that subclasses define.")
        .def_init(
            [](py::object self, py::object signature_prefix, py::object obj_name) {
                self.attr("signature_prefix") = signature_prefix;
                self.attr("obj_name") = obj_name;
            },
            py::arg("signature_prefix") = "", py::arg("obj_name") = "file")
        .def_classmethod(
            "enabled",
            [](py::object cls) {
                py::object environ = py::module_::import("os").attr("environ");
                if (environ.contains("VANTREL_CACHE"))
                    return py::object(environ["VANTREL_CACHE"]).equal(py::str("1"));
                return vkit::module_attr("vantrel.core.tools", "is_dev_mode")().cast<bool>();
            },
            "Whether caching is switched on: VANTREL_CACHE is \"1\" (default: on in developer mode only).")
        .def(
            "get_pickler",
            [](py::object self, py::object pklfile) { return py::module_::import("pickle").attr("Pickler")(pklfile); },
            py::arg("pklfile"), "The pickler that writes an object to the binary stream `pklfile`.")
        .def(
            "get_unpickler",
            [](py::object self, py::object pklfile) {
                return py::module_::import("pickle").attr("Unpickler")(pklfile);
            },
            py::arg("pklfile"), "The unpickler that reads an object back from the binary stream `pklfile`.")
        .def(
            "_get_signature",
            [](py::object self, py::object obj) -> py::object {
                vkit::raise_not_implemented(vkit::str(py::type::of(self)) +
                                            " does not have a method to compute the signature");
            },
            py::arg("obj"), "The text that identifies `obj` in the cache; subclasses supply it.")
        .def("get_file_path", &get_file_path, py::arg("obj"), "Full path of the cache file of `obj`.")
        .def("save", &save, py::arg("obj"), py::arg("path") = py::none(),
             "Store `obj`, under `path` or else under the path of its signature.")
        .def("load", &load, py::arg("obj") = py::none(), py::arg("path") = py::none(),
             py::arg("raise_on_miss") = py::bool_(false),
             "The object stored for `obj`'s signature or at `path` (give exactly one), or none on a miss.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(vcache, m) {
    m.doc() = "Encrypted object cache found again by signature.";
    py::module_ vlogger = py::module_::import("vantrel.vlogger");
    py::module_ tools = py::module_::import("vantrel.core.tools");
    py::module_::import("pyAesCrypt");
    vkit::install_logger(m);
    py::object home = vlogger.attr("VANTREL_HOME");
    py::object checkpoints = py::module_::import("os.path").attr("join")(home, "checkpoints");
    m.attr("CHECKPOINTS_HOME") = checkpoints;
    try {
        py::module_::import("os").attr("makedirs")(checkpoints, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        py::print("Error writing to vantrel home directory", e.value(),
                  py::arg("file") = py::module_::import("sys").attr("stdout"), py::arg("flush") = true);
        py::module_::import("sys").attr("exit")(1);
    }
    password() = tools.attr("get_secret")(home).cast<std::string>();
    make_VantrelCache(m);
}
