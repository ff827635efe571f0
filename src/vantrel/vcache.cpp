// Encrypted object cache: any object, pickled and encrypted in the AES Crypt
// file format, stored under a name derived from the object's signature.
//
// Plaintext never touches the disk: the pickle stream is built, encrypted and
// decrypted in memory, and a save publishes its file by an atomic rename, so a
// reader (or a crash) never sees a half-written cache file.  A save killed
// half-way leaves a temporary file that the next save in the directory
// removes (see vkit/files.hpp), and only regular files are ever read.
#include <vkit/files.hpp>
#include <vkit/sha256.hpp>
#include <vkit/vkit.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

// The installation secret, read once at load (see `vantrel.core.tools.get_secret`),
// in the UTF-16LE form that the key stretch hashes.
std::string& password_utf16() {
    static std::string value;
    return value;
}

py::object logger() { return vkit::module_attr(VKIT_MODULE_NAME, "logger"); }

// --- the AES Crypt (version 2) stream --------------------------------------------
//
// Cache files are AES Crypt files, readable by any tool of that format
// (pyAesCrypt among them) and the other way round:
//
//   "AES" 02 00 | extensions, each <u16 length><bytes>, ending with 00 00 |
//   IV1 (16) | AES-256-CBC(key1, IV1) of IV2 + key2 (48) | HMAC-SHA256(key1) of those 48 |
//   AES-256-CBC(key2, IV2) of the data, padded to whole blocks | data size mod 16 (1) |
//   HMAC-SHA256(key2) of the encrypted data (32)
//
// key1 is the password (UTF-16LE) stretched with IV1 as salt by 8192 rounds of
// SHA-256, done in C++ without the GIL: through hashlib the interpreter's cost
// per call is most of a stretch that every save pays, since every file gets
// fresh random IV1, IV2 and key2, as the format means them to be.

constexpr size_t AES_BLOCK = 16;
constexpr size_t HMAC_SIZE = 32;
constexpr const char* CREATOR = "vantrel.vcache";
constexpr const char* CHECKPOINTS_WHAT = "the vantrel checkpoint directory";

py::bytes random_bytes(size_t count) { return py::module_::import("os").attr("urandom")(count); }

py::bytes hmac_sha256(py::handle key, py::handle data) {
    return py::module_::import("hmac").attr("digest")(key, data, "sha256");
}

// AES-256-CBC over whole blocks, no padding of its own.
py::object aes_cbc(py::handle key, py::handle iv, bool encrypt) {
    py::module_ ciphers = py::module_::import("cryptography.hazmat.primitives.ciphers");
    py::object cipher = ciphers.attr("Cipher")(ciphers.attr("algorithms").attr("AES")(key),
                                               ciphers.attr("modes").attr("CBC")(iv));
    return encrypt ? cipher.attr("encryptor")() : cipher.attr("decryptor")();
}

py::bytes aes_cbc_whole(py::handle key, py::handle iv, py::handle data, bool encrypt) {
    py::object context = aes_cbc(key, iv, encrypt);
    py::object head = context.attr("update")(data);  // before finalize: the operands of + have no order
    return head + context.attr("finalize")();
}

constexpr int STRETCH_ROUNDS = 8192;

// digest = salt + 16 zero bytes, then digest = SHA-256(digest + password) 8192 times.
std::string stretch(const std::string& password_utf16, const std::string& salt, bool cpu_extensions = true) {
    std::string digest = salt + std::string(16, '\0');
    py::gil_scoped_release unlocked;
    vkit::Sha256 hash(cpu_extensions);
    for (int round = 0; round < STRETCH_ROUNDS; ++round) {
        vkit::Sha256::Digest next = hash.update(digest).update(password_utf16).finish();
        digest.assign(next.begin(), next.end());
    }
    return digest;
}

// key1 for `salt` under the current password.  Files read back more than once
// (a checkpoint probed, then loaded) are stretched once: a few keys are kept
// for the process, by password and salt.
std::string key_for(const std::string& salt) {
    static std::map<std::pair<std::string, std::string>, std::string> keys;
    const std::string& utf16 = password_utf16();
    auto id = std::make_pair(utf16, salt);
    auto found = keys.find(id);
    if (found != keys.end())
        return found->second;
    std::string key = stretch(utf16, salt);
    if (keys.size() >= 64)
        keys.clear();
    keys.emplace(id, key);
    return key;
}

// The whole file for `plain` (any bytes-like object).
std::vector<py::bytes> encrypt_stream(py::object plain) {
    std::string salt = random_bytes(AES_BLOCK).cast<std::string>();
    py::bytes iv1(salt), key1(key_for(salt));
    py::bytes iv2 = random_bytes(AES_BLOCK), key2 = random_bytes(32);
    py::bytes wrapped = aes_cbc_whole(key1, iv1, iv2 + key2, true);

    std::string header = std::string("AES\x02\x00", 5);
    std::string creator = std::string("CREATED_BY") + '\0' + CREATOR;
    header += std::string(1, '\0') + static_cast<char>(creator.size()) + creator;
    header += std::string("\x00\x80", 2) + std::string(128, '\0');  // the space that other tools may fill in
    header += std::string("\x00\x00", 2);
    header += salt;

    size_t size = py::len(plain);
    size_t padding = (AES_BLOCK - size % AES_BLOCK) % AES_BLOCK;
    py::object data = aes_cbc(key2, iv2, true);
    py::bytes body = data.attr("update")(plain);
    py::object padded_end = data.attr("update")(py::bytes(std::string(padding, static_cast<char>(padding))));
    py::bytes tail = padded_end + data.attr("finalize")();
    py::object mac = py::module_::import("hmac").attr("new")(key2, body, "sha256");
    mac.attr("update")(tail);
    return {py::bytes(header), wrapped, hmac_sha256(key1, wrapped), body, tail,
            py::bytes(std::string(1, static_cast<char>(size % AES_BLOCK))), mac.attr("digest")()};
}

[[noreturn]] void corrupted(const char* what = "File is corrupted.") { vkit::raise_value_error(what); }

// The data of a whole file, with the errors that the format's other readers
// give.  `other_key` is set when the file's key does not check out: written
// under another secret, or damaged right there.
py::bytes decrypt_stream(py::bytes raw, bool& other_key) {
    std::string_view file = raw;
    if (file.substr(0, 3) != "AES")
        corrupted("File is corrupted or not an AES Crypt file.");
    if (file.size() < 4)
        corrupted();
    if (file[3] != '\x02')
        corrupted("Only version 2 of the AES Crypt file format is supported.");
    size_t at = 5;
    while (true) {
        if (file.size() < at + 2)
            corrupted();
        size_t length = (static_cast<unsigned char>(file[at]) << 8) | static_cast<unsigned char>(file[at + 1]);
        at += 2;
        if (length == 0)
            break;
        at += length;
    }
    if (file.size() < at + AES_BLOCK + 48 + HMAC_SIZE)
        corrupted();
    std::string salt(file.substr(at, AES_BLOCK));
    py::bytes iv1(salt), key1(key_for(salt));
    py::bytes wrapped(std::string(file.substr(at + AES_BLOCK, 48)));
    py::bytes wrapped_mac(std::string(file.substr(at + AES_BLOCK + 48, HMAC_SIZE)));
    py::module_ hmac = py::module_::import("hmac");
    if (!hmac.attr("compare_digest")(hmac_sha256(key1, wrapped), wrapped_mac).cast<bool>()) {
        other_key = true;
        corrupted("Wrong password (or file is corrupted).");
    }
    std::string iv2_key2 = aes_cbc_whole(key1, iv1, wrapped, false).cast<std::string>();
    py::bytes iv2(iv2_key2.substr(0, AES_BLOCK)), key2(iv2_key2.substr(AES_BLOCK));

    size_t start = at + AES_BLOCK + 48 + HMAC_SIZE;
    if (file.size() < start + 1 + HMAC_SIZE || (file.size() - start - 1 - HMAC_SIZE) % AES_BLOCK != 0)
        corrupted();
    size_t end = file.size() - 1 - HMAC_SIZE;
    py::object body = py::memoryview(raw)[py::slice(start, end, 1)];
    py::bytes data_mac(std::string(file.substr(end + 1)));
    if (!hmac.attr("compare_digest")(hmac_sha256(key2, body), data_mac).cast<bool>())
        corrupted("Bad HMAC (file is corrupted).");
    py::bytes plain = aes_cbc_whole(key2, iv2, body, false);
    size_t remove = (AES_BLOCK - static_cast<unsigned char>(file[end]) % AES_BLOCK) % AES_BLOCK;
    if (remove == 0)
        return plain;
    if (remove > py::len(plain))  // the size byte is outside both digests
        corrupted();
    return plain[py::slice(0, static_cast<py::ssize_t>(py::len(plain) - remove), 1)];
}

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
    std::vector<py::bytes> pieces = encrypt_stream(plain.attr("getbuffer")());
    std::string target = vkit::files::fs_path(path);
    // The checkpoint directory is made when the module loads; one removed
    // since then is made again, private, rather than failing the job.
    std::string home = vkit::files::fs_path(vkit::module_attr(VKIT_MODULE_NAME, "CHECKPOINTS_HOME"));
    if (vkit::files::directory_of(target) == home)
        vkit::files::make_private_home_part(home, CHECKPOINTS_WHAT);
    vkit::files::write_atomically(target, [&](py::object file) {
        for (const py::bytes& piece : pieces)
            file.attr("write")(piece);
    });

    VKIT_DEBUG(logger(), (capitalized(name) + " saved " + vkit::str(path)).c_str());
}

// What a checkpoint-like class tells the user to do about a file it cannot
// load: the class's `_load_way_out`, or else to delete the file.
std::string way_out(py::handle self) {
    py::object hint = py::getattr(py::type::handle_of(self), "_load_way_out", py::none());
    return hint.is_none() ? std::string("delete it to go on without it") : vkit::str(hint);
}

// The message of `e`, without its closing full stop.
std::string reason_of(py::error_already_set& e) {
    std::string reason = vkit::str(e.value());
    if (!reason.empty() && reason.back() == '.')
        reason.pop_back();
    return reason;
}

// --- damaged files ------------------------------------------------------------------
//
// A class whose objects can be done without (a checkpoint: the loop then
// trains from its start) says so in `_damaged_outcome`, the words that end
// the user's line.  Its damaged files are set aside and count as misses,
// where the base class, whose objects may be needed, keeps them an error.
//
// A file is damaged when its bytes do not decrypt into a whole pickle stream
// under this installation's secret: cut short, a flipped byte, empty, not in
// the file format at all, written under another secret, or a stream the
// unpickler finds malformed.  An error of an object's own restoring code, or
// of a class that is gone, is not damage: the file is whole.  A file that
// another user owns or can write is never set aside either: it is not a
// file this user's writes damaged, and whoever put it there is told to look.

constexpr const char* SET_ASIDE_SUFFIX = ".unreadable";

bool is_damage(py::error_already_set& e, bool decrypted) {
    if (!decrypted)
        return e.matches(PyExc_ValueError);
    return e.matches(PyExc_EOFError) || e.matches(vkit::module_attr("pickle", "UnpicklingError"));
}

// Why a damaged file with status `st` stays where it is, or "" when it may
// be set aside.
std::string why_kept(const struct stat& st) {
    const vkit::files::NotPrivate fault = vkit::files::not_private(st);
    return fault ? "it is not set aside, as " + fault.reason : std::string();
}

// What is wrong with a damaged file, in the user's words.
std::string damage_of(py::error_already_set& e, bool other_key) {
    return other_key ? "does not open with this installation's secret (written under another "
                       "VANTREL_SECRET or secret file, or damaged)"
                     : "is damaged (" + reason_of(e) + ")";
}

// A damaged file that stays where it is stays the load's error, unchanged;
// the user is told first which file it is, why it stays and what to do.
[[noreturn]] void keep_damaged(py::handle self, py::handle path, py::error_already_set& e, bool other_key,
                               const std::string& why) {
    VKIT_USERINFO(logger(), "The %s %s %s; %s; %s", self.attr("obj_name"), path, damage_of(e, other_key).c_str(),
                  why.c_str(), way_out(self).c_str());
    throw e;
}

// Sets the damaged file at `raw_path` aside and says so to the user.  A file
// replaced or removed since it was read (another process of the same job got
// there first) is left to that process: the load is a miss all the same.  A
// file that cannot be moved (a read-only place) stays, and so does the error.
void set_aside_damaged(py::handle self, py::handle path, const std::string& raw_path, const struct stat& st,
                       py::error_already_set& e, bool other_key, py::handle outcome) {
    if (!vkit::files::same_file(raw_path, st)) {
        VKIT_DEBUG(logger(), "%s changed while it was read; not set aside", path);
        return;
    }
    py::object aside;
    try {
        aside = vkit::files::set_aside(py::str(vkit::files::display(raw_path)), SET_ASIDE_SUFFIX);
    } catch (py::error_already_set& failed) {
        if (failed.matches(PyExc_FileNotFoundError))
            return;
        if (!failed.matches(PyExc_OSError))
            throw;
        keep_damaged(self, path, e, other_key, "it could not be set aside (" + vkit::str(failed.value()) + ")");
    }
    VKIT_USERINFO(logger(), "The %s %s %s; it is set aside as %s and %s", self.attr("obj_name"), path,
                  damage_of(e, other_key).c_str(), aside, outcome);
}

py::object load(py::object self, py::object obj, py::object path, py::object raise_on_miss) {
    vkit::check(obj.is_none() != path.is_none(), "'obj' XOR 'path' should be given");
    if (path.is_none())
        path = self.attr("get_file_path")(obj);
    VKIT_DEBUG(logger(), "Looking for checkpoint at %s", path);

    std::string raw_path = vkit::files::fs_path(path);
    bool read = false;  // a file that is not a regular one is refused as it is
    bool decrypted = false, other_key = false;
    struct stat st;
    try {
        // A FIFO, directory or device in place of the file is an error, not a
        // miss, and is found without blocking.
        int fd = vkit::files::open_regular(raw_path, st);
        py::object f;
        try {
            f = py::module_::import("os").attr("fdopen")(fd, "rb");
        } catch (py::error_already_set&) {
            ::close(fd);
            throw;
        }
        py::bytes raw;
        try {
            raw = f.attr("read")();
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        read = true;
        py::bytes data = decrypt_stream(raw, other_key);
        decrypted = true;
        py::object plain = py::module_::import("io").attr("BytesIO")(data);
        py::object loaded = self.attr("get_unpickler")(plain).attr("load")();
        VKIT_DEBUG(logger(), (capitalized(self.attr("obj_name")) + " at " + vkit::str(path) + " loaded")
                                 .c_str());
        return loaded;
    } catch (py::error_already_set& e) {
        // A missing or unreadable file is a miss; anything else (a wrong
        // password, damaged content, a failing unpickle) is the load's error,
        // raised as it came, but for the damaged files of a class that can do
        // without them.  A caller that asks for errors (`raise_on_miss`) gets
        // the damage as one, and the file stays.
        if (!e.matches(PyExc_OSError)) {
            if (!read)
                throw;
            py::object outcome = py::getattr(py::type::handle_of(self), "_damaged_outcome", py::none());
            if (outcome.is_none() || !is_damage(e, decrypted) || py::bool_(raise_on_miss))
                throw;
            std::string kept = why_kept(st);
            if (!kept.empty())
                keep_damaged(self, path, e, other_key, kept);
            set_aside_damaged(self, path, raw_path, st, e, other_key, outcome);
            VKIT_DEBUG(logger(), "Cache miss at %s", path);
            return py::none();
        }
        if (py::bool_(raise_on_miss))
            throw;
    }
    VKIT_DEBUG(logger(), "Cache miss at %s", path);
    return py::none();
}

// The hash and the stretch on their own, for the tests that hold them against hashlib.
void register_key_stretch(py::module_& m) {
    m.def(
        "_sha256",
        [](py::bytes data, bool cpu_extensions) {
            vkit::Sha256::Digest digest = vkit::sha256(std::string(data), cpu_extensions);
            return py::bytes(std::string(digest.begin(), digest.end()));
        },
        py::arg("data"), py::arg("cpu_extensions") = true,
        "SHA-256 digest of `data`, computed as the key stretch computes it (`cpu_extensions`: on the processor's "
        "SHA instructions where it has them).");
    m.def(
        "_stretch",
        [](py::str password, py::bytes salt, bool cpu_extensions) {
            std::string utf16 = password.attr("encode")("utf-16-le").cast<std::string>();
            return py::bytes(stretch(utf16, salt, cpu_extensions));
        },
        py::arg("password"), py::arg("salt"), py::arg("cpu_extensions") = true,
        "The AES Crypt key of `password` with `salt` (IV1), not remembered.");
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
        // None: a damaged file is an error.  A subclass whose objects can be
        // done without gives the words that say how (see `load`).
        .attr("_damaged_outcome", py::none())
        .def("get_file_path", &get_file_path, py::arg("obj"), "Full path of the cache file of `obj`.")
        .def("save", &save, py::arg("obj"), py::arg("path") = py::none(),
             "Store `obj`, under `path` or else under the path of its signature.")
        .def("load", &load, py::arg("obj") = py::none(), py::arg("path") = py::none(),
             py::arg("raise_on_miss") = py::bool_(false),
             "The object stored for `obj`'s signature or at `path` (give exactly one), or none on a miss.  A "
             "file that cannot be decrypted or unpickled raises its error unchanged; for a class with "
             "`_damaged_outcome` a damaged file is set aside as \"<file>.unreadable\" and is a miss (unless "
             "`raise_on_miss`).")
        .finish();
}

}  // namespace

PYBIND11_MODULE(vcache, m) {
    m.doc() = "Encrypted object cache found again by signature.";
    py::module_ vlogger = py::module_::import("vantrel.vlogger");
    py::module_ tools = py::module_::import("vantrel.core.tools");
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
    vkit::files::require_private_home_part(vkit::files::fs_path(checkpoints), CHECKPOINTS_WHAT);
    password_utf16() = py::str(tools.attr("get_secret")(home)).attr("encode")("utf-16-le").cast<std::string>();
    register_key_stretch(m);
    make_VantrelCache(m);
}
