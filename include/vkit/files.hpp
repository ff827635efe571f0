// Files a user could be attacked through: the product home, its secret, run
// logs, cache and checkpoint files.
//
// - Private paths: a directory or file that another user owns, or that group
//   or others may write, is refused with the command that fixes it, as ssh
//   refuses a loose ~/.ssh.
// - Temporary files are created exclusively (never through a planted link),
//   private (0600) for the engine's own files, and named after their writer's
//   host and process id: ".<name>~<host>~<pid>~<random>.part".  A writer
//   killed before it could clean up leaves such a file behind; the next writer
//   in that directory sees that the process is gone and removes it (when it is
//   the current user's), while a live writer's file stays.
// - Only regular files are read: a FIFO, a directory or a device in place of a
//   file is an error, found without blocking.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vkit/errors.hpp"

namespace vkit {
namespace files {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Paths and errors

// A path argument (text, bytes or path-like) as the bytes the OS sees.
inline std::string fs_path(py::handle path) {
    py::module_ os = py::module_::import("os");
    return os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>();
}

// The path as text, for messages.
inline std::string display(const std::string& path) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(path)).cast<std::string>();
}

// The host's OSError subclass for `err` (FileNotFoundError for ENOENT...), with
// the path as its filename.
[[noreturn]] inline void raise_os_error(const std::string& path, int err) {
    py::str name(display(path));
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

inline std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string join(const std::string& dir, const std::string& name) {
    return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

inline std::string shell_quoted(const std::string& path) {
    return py::module_::import("shlex").attr("quote")(display(path)).cast<std::string>();
}

// ---------------------------------------------------------------------------
// Private paths

// Why the path whose status is `st` is not private to the effective user:
// "it is owned by uid <n>, not by the current user" (`by_owner`), or "group or
// others can write it (mode 0664)" when group or others hold any of the
// permission bits in `closed` ("read" when only read bits are open).  Empty
// when it is private.
struct NotPrivate {
    std::string reason;
    bool by_owner = false;

    explicit operator bool() const { return !reason.empty(); }
};

inline NotPrivate not_private(const struct stat& st, mode_t closed = S_IWGRP | S_IWOTH) {
    if (st.st_uid != ::geteuid())
        return {"it is owned by uid " + std::to_string(st.st_uid) + ", not by the current user", true};
    const mode_t open_bits = st.st_mode & closed;
    if (open_bits == 0)
        return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const char* can = (open_bits & (S_IWGRP | S_IWOTH)) != 0 ? "write" : "read";
    return {std::string("group or others can ") + can + " it (mode " + mode + ")", false};
}

// Refuses `st` (the status of `path`, `what` naming it for the user) when it is
// not private to the effective user (see `not_private`, with `closed` the
// write bits for directories, read and write for a secret).  The message ends
// with the fix: `owner_fix` for a path of another user, and
// "chmod <chmod_mode>" for one that is too open.
inline void require_private(const struct stat& st, const std::string& path, const char* what,
                            const char* chmod_mode, const char* owner_fix,
                            mode_t closed = S_IWGRP | S_IWOTH) {
    const NotPrivate fault = not_private(st, closed);
    if (!fault)
        return;
    const std::string head = std::string("Refusing ") + what + " " + display(path) + ": " + fault.reason;
    if (fault.by_owner)
        raise(PyExc_PermissionError,
              head + " (uid " + std::to_string(::geteuid()) + "); " + owner_fix);
    raise(PyExc_PermissionError, head + "; run `chmod " + chmod_mode + " " + shell_quoted(path) + "`");
}

// The product home, its secret and the directories that hold what the product
// later reads back (run logs, cache and checkpoint files), as every module that
// uses them checks them.  Whoever can write one of these directories can plant
// a cache file that the next load unpickles, so they are closed to writers; a
// secret that others can read lets them forge such a file, so it is closed to
// readers too, as ssh closes a private key.
inline void require_private_home(const struct stat& st, const std::string& path) {
    require_private(st, path, "the vantrel home directory", "700",
                    "set VANTREL_HOME to a directory of your own");
}

inline void require_private_secret(const struct stat& st, const std::string& path) {
    require_private(st, path, "the secret file", "600",
                    "remove it and a new secret is made at the next start (files written under the old one "
                    "become unreadable)",
                    S_IRWXG | S_IRWXO);
}

// `what` names the directory ("the vantrel log directory"...).
inline void require_private_home_part(const std::string& path, const char* what) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        raise_os_error(path, errno);
    require_private(st, path, what, "700", "remove it and it is made again, private, at the next start");
}

// The directory `path` (`what` naming it), made private (0700) when it is
// missing, for a home part removed while a process runs: the next write makes
// it again rather than failing.  Only the last component is made; a missing
// parent is an error, and so is anything but a directory in its place.  Made
// or found, it passes the checks of `require_private_home_part`.
inline void make_private_home_part(const std::string& path, const char* what) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        raise_os_error(path, errno);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        raise_os_error(path, errno);
    if (!S_ISDIR(st.st_mode))
        raise_os_error(path, ENOTDIR);
    require_private(st, path, what, "700", "remove it and it is made again, private, at the next start");
}

// ---------------------------------------------------------------------------
// Regular files only

inline const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a regular file";
}

// Opens `path` for reading if it is a regular file; `st` receives its status.
// An open failure raises the host's OSError (FileNotFoundError when missing,
// or -1 is returned when `missing_ok`); anything but a regular file raises
// ValueError.  Opening never blocks, even on a FIFO with no writer.
inline int open_regular(const std::string& path, struct stat& st, bool missing_ok = false) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && missing_ok && errno == ENOENT)
        return -1;
    if (fd < 0)
        raise_os_error(path, errno);
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        raise_os_error(path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        raise_value_error("Not a regular file: " + display(path) + " (" + kind_of(st.st_mode) + ")");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// ---------------------------------------------------------------------------
// Files set aside

// Whether `path` still names the file whose status is `st` (the one read).
inline bool same_file(const std::string& path, const struct stat& st) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Moves the file at `path` aside, kept for whoever wants to look at it, to
// the first free name of "<path><suffix>", "<path><suffix>.1", ".2"... (no
// count of earlier set-asides is too many) and returns that name.  A name
// that is taken, by an earlier set-aside or by anything else (a directory, a
// FIFO, a link, dangling or not), is neither replaced nor followed, whatever
// another process does meanwhile: the move is a hard link, which fails on any
// entry of that name, then the removal of `path`.  Where the file system
// makes no hard link, the name is first taken by creating it exclusively, and
// the rename then replaces only that empty file of ours.  Neither writes the
// file's data, so a full disk still allows the move.  Goes through the host's
// `os`, as the rest of a caller's file handling does.
inline py::object set_aside(py::object path, const std::string& suffix) {
    py::module_ os = py::module_::import("os");
    // The move's own error is the one to report; an interrupt is not an error
    // of the move, and goes on instead.
    auto remove_quietly = [&](const py::object& name) {
        try {
            os.attr("unlink")(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
    };
    bool linking = true;
    for (unsigned long long n = 0;;) {
        py::object aside = path + py::str(suffix + (n == 0 ? std::string() : "." + std::to_string(n)));
        try {
            if (linking) {
                os.attr("link")(path, aside, py::arg("follow_symlinks") = false);
            } else {
                int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                            os.attr("O_EXCL").cast<int>();
                os.attr("close")(os.attr("open")(aside, flags, 0600));
            }
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError)) {
                ++n;
                continue;
            }
            if (!linking || !e.matches(PyExc_OSError) || e.matches(PyExc_FileNotFoundError))
                throw;
            linking = false;  // no hard link here: the same name again, taken exclusively
            continue;
        }
        try {
            if (linking)
                os.attr("unlink")(path);
            else
                os.attr("replace")(path, aside);
        } catch (py::error_already_set&) {
            remove_quietly(aside);  // the file keeps its one name
            throw;
        }
        return aside;
    }
}

// ---------------------------------------------------------------------------
// Temporary files named after their writer

inline std::string host_name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "localhost";
    std::string host(buf);
    for (char& c : host)
        if (c == '~' || c == '/' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return host.empty() ? "localhost" : host;
}

inline std::string random_hex(std::size_t digits) {
    static const char* hex = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    while (out.size() < digits) {
        unsigned v = rd();
        for (int i = 0; i < 8 && out.size() < digits; ++i, v >>= 4)
            out.push_back(hex[v & 0xF]);
    }
    return out;
}

constexpr const char* TEMP_SUFFIX = ".part";
constexpr std::size_t TEMP_BASE_MAX = 64;  // the target's name only helps a reader of the directory

inline std::string temp_name(const std::string& target_base) {
    return "." + target_base.substr(0, TEMP_BASE_MAX) + "~" + host_name() + "~" + std::to_string(::getpid()) + "~" +
           random_hex(16) + TEMP_SUFFIX;
}

// Reads the writer's host and pid out of a temporary file's name; false for
// any other name.
inline bool parse_temp_name(const std::string& name, std::string& host, long& pid) {
    const std::string suffix = TEMP_SUFFIX;
    if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string stem = name.substr(0, name.size() - suffix.size());
    std::size_t r = stem.rfind('~');
    if (r == std::string::npos || stem.size() - r - 1 != 16)
        return false;
    std::size_t p = stem.rfind('~', r - 1);
    if (p == std::string::npos || p + 1 == r)
        return false;
    std::size_t h = stem.rfind('~', p - 1);
    if (h == std::string::npos || h + 1 == p)
        return false;
    std::string digits = stem.substr(p + 1, r - p - 1);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    host = stem.substr(h + 1, p - h - 1);
    pid = std::stol(digits);
    return pid > 0;
}

// Whether the writer of a temporary file is certainly gone: it ran on this
// host and no process has its id.  A writer on another host (a shared home
// directory) is never declared dead.
inline bool writer_is_dead(const std::string& host, long pid) {
    if (host != host_name() || pid == static_cast<long>(::getpid()))
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary files that dead writers left in `dir`.  Only regular
// files of the current user go: a directory shared with others (an export
// root) may hold their files under the same naming, and those are theirs to
// clear.  Best effort: a directory that cannot be listed, or a file that
// another writer removes first, is no error.
inline void remove_dead_temp_files(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    const uid_t me = ::geteuid();
    while (struct dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name, host;
        long pid = 0;
        struct stat st;
        if (parse_temp_name(name, host, pid) && writer_is_dead(host, pid) &&
            ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == me)
            ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

// Creates a new, empty temporary file beside `target`, exclusively and with
// `mode` (which the process umask narrows), after clearing the directory of
// dead writers' files.  Returns its open write descriptor; `path` receives
// its name.  A failure raises the host's OSError naming the temporary file.
inline int open_temp_file(const std::string& target, mode_t mode, std::string& path) {
    const std::string dir = directory_of(target);
    remove_dead_temp_files(dir);
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = join(dir, temp_name(base_of(target)));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        int err = errno;
        std::string failed = std::move(path);
        path.clear();
        raise_os_error(failed, err);
    }
    return fd;
}

// A private temporary file beside `target`, removed again unless it is
// published.  Creating one first clears the directory of dead writers' files.
class TempFile {
public:
    explicit TempFile(std::string target) : target_(std::move(target)) {
        fd_ = open_temp_file(target_, 0600, path_);
    }
    ~TempFile() {
        close_fd();
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

    // The file as a binary Python stream that owns the descriptor from now on.
    py::object open_stream() {
        py::object f = py::module_::import("os").attr("fdopen")(fd_, "wb");
        fd_ = -1;
        return f;
    }

    // Writes `data` through the descriptor.
    void write_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                raise_os_error(path_, errno);
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Flushes the content to the disk and closes the descriptor.
    void sync_and_close() {
        if (fd_ < 0)
            return;
        int fd = fd_;
        fd_ = -1;
        if (::fsync(fd) != 0) {
            int err = errno;
            ::close(fd);
            raise_os_error(path_, err);
        }
        if (::close(fd) != 0)
            raise_os_error(path_, errno);
    }

    // Puts the file in place of the target, replacing it atomically.
    void publish_replacing() {
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            raise_os_error(target_, errno);
        path_.clear();
    }

    // Links the file at the target unless something is there already (then
    // the existing one wins).  Returns 0, or the error: EEXIST, or one that
    // tells the caller the file system has no hard links.  The temporary
    // name is removed in any case when this object goes.
    int link_to_target() {
        if (::link(path_.c_str(), target_.c_str()) != 0)
            return errno;
        return 0;
    }

private:
    void close_fd() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::string target_;
    std::string path_;
    int fd_ = -1;
};

// Runs `write(stream)` on a private temporary file beside `target` and, once it
// has returned and the data is on the disk, renames the file over `target`:
// readers see the old file or the new one, never a partial one, and a failure
// leaves the target as it was.
//
// An I/O error of the writing (a full disk) names `target`: the host's file
// objects raise it without a file name, and a user told only "No space left
// on device" cannot know which file to make room for.
template <typename Write>
void write_atomically(const std::string& target, Write&& write) {
    TempFile tmp(target);
    py::object f = tmp.open_stream();
    try {
        write(f);
        f.attr("flush")();
        py::module_::import("os").attr("fsync")(f.attr("fileno")());
    } catch (py::error_already_set& e) {
        try {
            f.attr("close")();  // flushes again, and fails again on a full disk
        } catch (py::error_already_set& closing) {
            // The descriptor is closed all the same; the first error is the one
            // to report, unless this is an interrupt.
            if (!closing.matches(PyExc_OSError))
                throw;
        }
        if (e.matches(PyExc_OSError) && py::getattr(e.value(), "filename", py::none()).is_none())
            e.value().attr("filename") = py::str(display(target));
        throw;
    }
    f.attr("close")();
    tmp.publish_replacing();
}

}  // namespace files
}  // namespace vkit
