"""Encrypted object cache."""
import errno
import hashlib
import io
import logging
import os
import pickle
import re
import resource
import signal
import socket
import stat
import subprocess
import sys
import textwrap

import pyAesCrypt
import pytest

from conftest import dead_pid

import vantrel.core.tools as tools
import vantrel.vcache as vcache
import vantrel.vlogger as vlogger

SECRET = tools.get_secret(vlogger.VANTREL_HOME)


class SigCache(vcache.VantrelCache):
    def _get_signature(self, obj):
        return str(obj)


def digest_name(text):
    return os.path.join(vcache.CHECKPOINTS_HOME, hashlib.md5(text.encode("utf-8")).hexdigest()[:16] + ".pkl")


@pytest.fixture
def debug_lines():
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    vcache.logger.addHandler(handler)
    yield lines
    vcache.logger.removeHandler(handler)


@pytest.fixture
def cache_dir_listing():
    before = set(os.listdir(vcache.CHECKPOINTS_HOME))
    return lambda: sorted(set(os.listdir(vcache.CHECKPOINTS_HOME)) - before)


# --------------------------------------------------------------------------------------------------
# Switch and file names

@pytest.mark.parametrize("value, dev, expected", [
    pytest.param(None, "1", True, id="unset-developer"),
    pytest.param(None, None, False, id="unset-production"),
    pytest.param("1", "1", True, id="one-developer"),
    pytest.param("1", None, True, id="one-production"),
    pytest.param("0", "1", False, id="zero"),
    pytest.param("", "1", False, id="empty"),
    pytest.param("true", "1", False, id="true-word"),
    pytest.param("yes", None, False, id="yes-word"),
    pytest.param(" 1", "1", False, id="leading-blank"),
])
def test_enabled_reads_environment_at_every_call(monkeypatch, value, dev, expected):
    for name, v in (("VANTREL_CACHE", value), ("VANTREL_DEV_MODE", dev)):
        if v is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, v)
    assert vcache.VantrelCache.enabled() is expected
    assert SigCache.enabled() is expected


@pytest.mark.parametrize("prefix, signed", [
    pytest.param("", "sig", id="empty-prefix"),
    pytest.param(None, "sig", id="none-prefix"),
    pytest.param("abc", "abc__sig", id="text-prefix"),
    pytest.param(7, "7__sig", id="number-prefix"),
    pytest.param(0, "sig", id="false-number-prefix"),
])
def test_file_name_is_digest_of_prefixed_signature(prefix, signed):
    assert SigCache(prefix).get_file_path("sig") == digest_name(signed)


def test_file_name_details():
    assert SigCache("p", "one").get_file_path("x") == SigCache("p", "other").get_file_path("x")
    assert SigCache().get_file_path("x") != SigCache("p").get_file_path("x")
    assert SigCache().get_file_path("é→ü") == digest_name("é→ü")
    assert vcache.CHECKPOINTS_HOME == os.path.join(vlogger.VANTREL_HOME, "checkpoints")


def test_signature_must_be_text():
    class NumberSig(vcache.VantrelCache):
        def _get_signature(self, obj):
            return 42

    with pytest.raises(TypeError):
        NumberSig().get_file_path("x")


def test_base_class_works_by_path_only(tmp_path, cache_dir_listing, debug_lines):
    base = vcache.VantrelCache()
    with pytest.raises(NotImplementedError, match=r"<class 'vantrel.vcache.VantrelCache'> does not have a method"):
        base.save("x")
    with pytest.raises(NotImplementedError, match=r"SigLess'> does not have a method to compute the signature"):
        type("SigLess", (vcache.VantrelCache,), {})().load(obj="x")
    assert cache_dir_listing() == [] and debug_lines == []
    path = str(tmp_path / "by-path.pkl")
    base.save([1, 2], path)
    assert base.load(path=path) == [1, 2]


# --------------------------------------------------------------------------------------------------
# Save and load

def test_round_trip_keeps_format_and_leaves_no_plaintext(cache_dir_listing, debug_lines):
    cache = SigCache("rt", "myFile")
    obj = {"weights": list(range(50000)), "name": "ü"}
    cache.save(obj)
    path = cache.get_file_path(obj)
    assert cache_dir_listing() == [os.path.basename(path)]
    assert stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.startswith(b"AES") and b"weights" not in raw
    plain = io.BytesIO()
    pyAesCrypt.decryptStream(io.BytesIO(raw), plain, SECRET, 64 * 1024)
    assert pickle.loads(plain.getvalue()) == obj
    assert cache.load(obj=obj) == obj
    assert cache_dir_listing() == [os.path.basename(path)]
    assert debug_lines == [f"Saving myFile at {path}", f"Myfile saved {path}",
                           f"Looking for checkpoint at {path}", f"Myfile at {path} loaded"]


def test_debug_lines_capitalise_names_beyond_ascii(tmp_path, debug_lines):
    path = str(tmp_path / "e.pkl")
    cache = vcache.VantrelCache(obj_name="éTAT")
    cache.save(1, path)
    assert cache.load(path=path) == 1
    assert debug_lines == [f"Saving éTAT at {path}", f"État saved {path}",
                           f"Looking for checkpoint at {path}", f"État at {path} loaded"]


def test_save_replaces_existing_file():
    cache = SigCache("replace")
    path = str(cache.get_file_path("k"))
    cache.save("first", path)
    cache.save("second", path)
    assert cache.load(path=path) == "second"


def test_failed_save_keeps_previous_file(cache_dir_listing):
    cache = SigCache("failing")
    path = cache.get_file_path("k")
    cache.save("good", path)
    with pytest.raises((pickle.PicklingError, AttributeError)):
        cache.save(lambda: None, path)

    class BrokenPickler:
        def __init__(self, f):
            self.f = f

        def dump(self, obj):
            self.f.write(b"partial")
            raise RuntimeError("disk full")

    cache.get_pickler = BrokenPickler
    with pytest.raises(RuntimeError, match="disk full"):
        cache.save("bad", path)
    assert SigCache().load(path=path) == "good"
    assert cache_dir_listing() == [os.path.basename(path)]


@pytest.fixture
def file_size_limit():
    """Makes every write past a few kilobytes fail, as a full disk would (EFBIG instead of ENOSPC)."""
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    yield lambda size: resource.setrlimit(resource.RLIMIT_FSIZE, (size, old_limit[1]))
    resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
    signal.signal(signal.SIGXFSZ, old_handler)


def test_failure_while_writing_keeps_previous_file(file_size_limit, cache_dir_listing):
    cache = SigCache("interrupted")
    path = cache.get_file_path("k")
    cache.save("good", path)
    file_size_limit(4096)
    # the error names the file to make room for
    with pytest.raises(OSError, match=f"^\\[Errno 27\\] File too large: '{re.escape(path)}'$"):
        cache.save(bytes(100_000), path)
    file_size_limit(resource.RLIM_INFINITY)
    assert cache.load(path=path) == "good"
    assert cache_dir_listing() == [os.path.basename(path)]


class FullDisk:
    """The file a save writes through: every write fails as on a full disk,
    and closing it (which flushes again) meets `closing`."""

    def __init__(self, real, closing):
        self.real, self.closing = real, closing

    def write(self, data):
        raise OSError(errno.ENOSPC, "No space left on device")

    def close(self):
        self.real.close()
        raise self.closing

    def __getattr__(self, name):
        return getattr(self.real, name)


# what closing the file meets after the failed write; the error the save ends in
CLOSING_AFTER_A_FAILED_WRITE = [
    ("the-same-error", OSError(errno.ENOSPC, "No space left on device"), OSError),
    ("an-interrupt", KeyboardInterrupt(), KeyboardInterrupt),
]


@pytest.mark.parametrize("closing, raised", [row[1:] for row in CLOSING_AFTER_A_FAILED_WRITE],
                         ids=[row[0] for row in CLOSING_AFTER_A_FAILED_WRITE])
def test_a_failed_write_reports_its_own_error_unless_the_user_interrupts(monkeypatch, cache_dir_listing, closing,
                                                                        raised):
    cache = SigCache("full")
    path = cache.get_file_path(raised.__name__)
    cache.save("good", path)
    fdopen = os.fdopen
    monkeypatch.setattr(os, "fdopen", lambda *args, **kwargs: FullDisk(fdopen(*args, **kwargs), closing))
    with pytest.raises(raised) as caught:
        cache.save("bad", path)
    if raised is OSError:
        assert str(caught.value) == "[Errno 28] No space left on device: '{}'".format(path)
    monkeypatch.undo()
    assert cache.load(path=path) == "good"
    assert cache_dir_listing() == [os.path.basename(path)]


def test_failed_replace_leaves_no_temporary_file(tmp_path):
    target = tmp_path / "is-a-dir"
    (target / "inside").mkdir(parents=True)
    with pytest.raises(OSError):
        SigCache().save("x", str(target))
    assert sorted(os.listdir(tmp_path)) == ["is-a-dir"]


def test_missing_file_is_a_miss(tmp_path, debug_lines):
    path = str(tmp_path / "missing.pkl")
    assert SigCache().load(path=path) is None
    assert debug_lines == [f"Looking for checkpoint at {path}", f"Cache miss at {path}"]
    debug_lines.clear()
    for flag in (True, "yes"):  # any true value
        with pytest.raises(FileNotFoundError):
            SigCache().load(path=path, raise_on_miss=flag)
    assert debug_lines == [f"Looking for checkpoint at {path}"] * 2
    assert SigCache("never-saved").load(obj="anything") is None


def test_io_error_while_restoring_is_a_miss(tmp_path):
    path = str(tmp_path / "c.pkl")
    SigCache().save(OSErrorOnLoad(), path)
    assert SigCache().load(path=path) is None
    with pytest.raises(PermissionError):
        SigCache().load(path=path, raise_on_miss=True)


class OSErrorOnLoad:
    def __reduce__(self):
        return (_raise_permission_error, ())


def _raise_permission_error():
    raise PermissionError("restoring needs a file")


@pytest.mark.parametrize("obj, path", [
    pytest.param(None, None, id="neither"),
    pytest.param("x", "/p", id="both"),
])
def test_load_wants_object_xor_path(obj, path):
    with pytest.raises(AssertionError, match="'obj' XOR 'path' should be given"):
        SigCache().load(obj=obj, path=path)


def test_false_values_count_as_given():
    with pytest.raises(AssertionError):
        SigCache().load(obj=0, path="")
    assert SigCache().load(obj=0) is None  # "0" was never saved


def damage_truncate(raw):
    return raw[: len(raw) // 2]


def damage_flip(raw):
    return raw[:-40] + bytes([raw[-40] ^ 0xFF]) + raw[-39:]


@pytest.mark.parametrize("make_file", [
    pytest.param(lambda: encrypt_with("ffffffffffffffffffffffffffffffff"), id="other-secret"),
    pytest.param(lambda: damage_truncate(encrypt_with(SECRET)), id="truncated"),
    pytest.param(lambda: damage_flip(encrypt_with(SECRET)), id="flipped-byte"),
    pytest.param(lambda: pickle.dumps("plain pickle"), id="foreign-content"),
    pytest.param(lambda: b"", id="empty"),
])
def test_unreadable_content_is_an_error_not_a_miss(tmp_path, make_file, debug_lines):
    path = tmp_path / "bad.pkl"
    path.write_bytes(make_file())
    with pytest.raises(ValueError):
        SigCache().load(path=str(path))
    assert not any(line.startswith("Cache miss") for line in debug_lines)


class Gone:
    """A class that a later version of the caller's code no longer has."""


class FailsToRestore:
    def __reduce__(self):
        return (_raise_runtime_error, ())


def _raise_runtime_error():
    raise RuntimeError("the restoring code failed")


def _stored_then_class_removed(path, monkeypatch):
    SigCache().save(Gone(), str(path))
    monkeypatch.delitem(globals(), "Gone")


UNLOADABLE = [
    pytest.param(lambda path, mp: path.write_bytes(encrypt_with("f" * 32)), ValueError,
                 r"^Wrong password \(or file is corrupted\)\.$", id="other-secret"),
    pytest.param(lambda path, mp: path.write_bytes(damage_truncate(encrypt_with(SECRET))), ValueError,
                 r"^File is corrupted\.$", id="truncated"),
    pytest.param(_stored_then_class_removed, AttributeError, "^Can't get attribute 'Gone' on ", id="class-gone"),
    pytest.param(lambda path, mp: SigCache().save(FailsToRestore(), str(path)), RuntimeError,
                 "^the restoring code failed$", id="restoring-code-fails"),
]


@pytest.mark.parametrize("make, error, message", UNLOADABLE)
def test_a_file_that_cannot_be_loaded_raises_its_error_unchanged(tmp_path, monkeypatch, keep_log, make, error,
                                                                  message):
    path = tmp_path / "bad.pkl"
    make(path, monkeypatch)
    lines = keep_log("vantrel.vcache")
    with pytest.raises(error, match=message) as failed:
        SigCache().load(path=str(path))
    assert type(failed.value) is error and failed.value.__cause__ is None
    assert getattr(failed.value, "__notes__", None) is None
    assert lines == [(logging.DEBUG, f"Looking for checkpoint at {path}")]
    assert os.listdir(tmp_path) == ["bad.pkl"]


def encrypt_with(password, obj=("some", "object")):
    return encrypt_bytes(password, pickle.dumps(obj))


def encrypt_bytes(password, plain):
    out = io.BytesIO()
    pyAesCrypt.encryptStream(io.BytesIO(plain), out, password, 64 * 1024)
    return out.getvalue()


# --------------------------------------------------------------------------------------------------
# Damaged files of a class that can do without them

USERINFO = 25


class SpareCache(SigCache):
    """A cache whose objects can be made again, as checkpoints can."""
    _damaged_outcome = "it is made again"


DAMAGED = [
    pytest.param(lambda: damage_flip(encrypt_with(SECRET)), "is damaged (Bad HMAC (file is corrupted))",
                 id="flipped-byte"),
    pytest.param(lambda: damage_truncate(encrypt_with(SECRET)), "is damaged (File is corrupted)", id="truncated"),
    pytest.param(lambda: b"", "is damaged (File is corrupted or not an AES Crypt file)", id="empty"),
    pytest.param(lambda: pickle.dumps("plain pickle"), "is damaged (File is corrupted or not an AES Crypt file)",
                 id="not-the-file-format"),
    pytest.param(lambda: encrypt_bytes(SECRET, b""), "is damaged (Ran out of input)", id="empty-stream"),
    pytest.param(lambda: encrypt_bytes(SECRET, pickle.dumps(list(range(50)))[:-20]),
                 "is damaged (pickle data was truncated)", id="stream-cut-short"),
    pytest.param(lambda: encrypt_with("f" * 32), "does not open with this installation's secret (written under "
                 "another VANTREL_SECRET or secret file, or damaged)", id="other-secret"),
]


@pytest.mark.parametrize("make_file, what", DAMAGED)
def test_a_damaged_file_of_a_class_that_can_do_without_it_is_set_aside_as_a_miss(tmp_path, keep_log, make_file,
                                                                                  what):
    path, aside = tmp_path / "c.pkl", tmp_path / "c.pkl.unreadable"
    raw = make_file()
    path.write_bytes(raw)
    lines = keep_log("vantrel.vcache")
    assert SpareCache().load(path=str(path)) is None
    assert os.listdir(tmp_path) == [aside.name] and aside.read_bytes() == raw
    assert (USERINFO, f"The file {path} {what}; it is set aside as {aside} and it is made again") in lines
    assert lines[-1] == (logging.DEBUG, f"Cache miss at {path}")
    SpareCache().save("made again", str(path))
    assert SpareCache().load(path=str(path)) == "made again"


def test_a_set_aside_never_replaces_an_earlier_one(tmp_path):
    path = tmp_path / "c.pkl"
    damaged = [b"", damage_truncate(encrypt_with(SECRET)), damage_flip(encrypt_with(SECRET))]
    for raw in damaged:
        path.write_bytes(raw)
        assert SpareCache().load(path=str(path)) is None
    assert sorted(os.listdir(tmp_path)) == ["c.pkl.unreadable", "c.pkl.unreadable.1", "c.pkl.unreadable.2"]
    assert [(tmp_path / name).read_bytes() for name in sorted(os.listdir(tmp_path))] == damaged


# A file of another user, or one that others can write, in the user's cache
# directory is not one the user's own writes damaged: it stays, with the error.
def test_a_damaged_file_others_own_or_can_write_stays_an_error(tmp_path, make_not_private, keep_log):
    path = tmp_path / "c.pkl"
    path.write_bytes(damage_flip(encrypt_with(SECRET)))
    os.chmod(path, 0o600)
    kept = make_not_private(path)
    lines = keep_log("vantrel.vcache")
    with pytest.raises(ValueError, match=r"^Bad HMAC \(file is corrupted\)\.$"):
        SpareCache().load(path=str(path))
    assert os.listdir(tmp_path) == ["c.pkl"]
    assert lines[-1] == (USERINFO, f"The file {path} is damaged (Bad HMAC (file is corrupted)); it is not set aside, "
                                   f"as {kept}; delete it to go on without it")


def test_a_damaged_file_that_cannot_be_moved_stays_an_error_and_the_log_says_so(tmp_path, keep_log):
    path = tmp_path / "c.pkl"
    path.write_bytes(b"")
    if subprocess.run(["chattr", "+i", str(tmp_path)], capture_output=True).returncode != 0:
        pytest.skip("needs a directory made immutable (chattr +i, as root on a file system that has it)")
    lines = keep_log("vantrel.vcache")
    try:
        with pytest.raises(ValueError, match=r"^File is corrupted or not an AES Crypt file\.$"):
            SpareCache().load(path=str(path))
    finally:
        subprocess.run(["chattr", "-i", str(tmp_path)], check=True)
    assert os.listdir(tmp_path) == ["c.pkl"]
    level, line = lines[-1]
    assert level == USERINFO and line.startswith(
        f"The file {path} is damaged (File is corrupted or not an AES Crypt file); it could not be set aside "
        "([Errno 1] Operation not permitted")
    assert line.endswith("; delete it to go on without it")


# What is no damage, or what a caller asked to see as an error, stays one.
STILL_ERRORS = [
    pytest.param(SigCache, lambda path, mp: path.write_bytes(damage_flip(encrypt_with(SECRET))), False, ValueError,
                 id="class-that-needs-its-objects"),
    pytest.param(SpareCache, lambda path, mp: path.write_bytes(damage_flip(encrypt_with(SECRET))), True, ValueError,
                 id="raise-on-miss"),
    pytest.param(SpareCache, _stored_then_class_removed, False, AttributeError, id="class-gone"),
    pytest.param(SpareCache, lambda path, mp: SigCache().save(FailsToRestore(), str(path)), False, RuntimeError,
                 id="restoring-code-fails"),
]


@pytest.mark.parametrize("cls, make, raise_on_miss, error", STILL_ERRORS)
def test_what_is_no_damage_stays_an_error_and_the_file_stays(tmp_path, monkeypatch, cls, make, raise_on_miss,
                                                             error):
    path = tmp_path / "c.pkl"
    make(path, monkeypatch)
    with pytest.raises(error) as failed:
        cls().load(path=str(path), raise_on_miss=raise_on_miss)
    assert type(failed.value) is error and failed.value.__cause__ is None
    assert str(path) not in str(failed.value)
    assert os.listdir(tmp_path) == ["c.pkl"]


# The data sizes around the cipher's 16-byte blocks, and one past the 64 KiB that stream readers buffer.
PLAIN_SIZES = [pytest.param(n, id=f"{n}-bytes") for n in (0, 1, 15, 16, 17, 65536 + 3)]


@pytest.mark.parametrize("size", PLAIN_SIZES)
def test_files_are_aes_crypt_files_both_ways(tmp_path, size):
    data = os.urandom(size)
    path = str(tmp_path / "ours.pkl")
    SigCache().save(data, path)
    with open(path, "rb") as f:
        raw = f.read()
    plain = io.BytesIO()
    pyAesCrypt.decryptStream(io.BytesIO(raw), plain, SECRET, 64 * 1024)
    assert pickle.loads(plain.getvalue()) == data
    with pytest.raises(ValueError, match="Wrong password"):
        pyAesCrypt.decryptStream(io.BytesIO(raw), io.BytesIO(), "f" * 32, 64 * 1024)

    theirs = tmp_path / "theirs.pkl"
    theirs.write_bytes(encrypt_with(SECRET, data))
    assert SigCache().load(path=str(theirs)) == data


@pytest.mark.parametrize("cut", [3, 5, 40, 200, 250, -34, -33, -1], ids=lambda c: f"cut-at-{c}")
def test_own_files_cut_short_are_errors(tmp_path, cut):
    path = str(tmp_path / "cut.pkl")
    SigCache().save(list(range(100)), path)
    with open(path, "rb") as f:
        raw = f.read()
    with open(path, "wb") as f:
        f.write(raw[:cut])
    with pytest.raises(ValueError, match="corrupted"):
        SigCache().load(path=path)


def test_files_share_nothing(tmp_path):
    """Each file has its own salt, data key and IV: the same object saved twice gives unrelated ciphertexts."""
    raws = []
    for name in ("a.pkl", "b.pkl"):
        SigCache().save("same object", str(tmp_path / name))
        raws.append((tmp_path / name).read_bytes())
    at = 5
    while raws[0][at:at + 2] != b"\x00\x00":  # the extensions
        at += 2 + int.from_bytes(raws[0][at:at + 2], "big")
    salt_start, salt_end = at + 2, at + 2 + 16
    assert len(raws[0]) == len(raws[1]) and raws[0][:salt_start] == raws[1][:salt_start]
    salts = [raw[salt_start:salt_end] for raw in raws]
    wrapped_keys = [raw[salt_end:salt_end + 48] for raw in raws]
    bodies = [raw[salt_end + 80:-33] for raw in raws]
    assert salts[0] != salts[1] and wrapped_keys[0] != wrapped_keys[1] and bodies[0] != bodies[1]


# The key stretch runs in C++ over the toolkit's SHA-256; hashlib is the reference.

# Message lengths around SHA-256's 64-byte blocks and the 55/56 bytes where the length no longer fits the last block.
HASH_SIZES = [0, 1, 31, 32, 55, 56, 57, 63, 64, 65, 95, 96, 119, 120, 127, 128, 129, 1000, 65536 + 3]


# The portable compression, and the processor's SHA instructions where it has them (else portable again).
COMPRESSIONS = [pytest.param(False, id="portable"), pytest.param(True, id="cpu-extensions")]


@pytest.mark.parametrize("cpu_extensions", COMPRESSIONS)
@pytest.mark.parametrize("size", HASH_SIZES, ids=lambda n: f"{n}-bytes")
def test_sha256_matches_hashlib(size, cpu_extensions):
    for _ in range(20):
        data = os.urandom(size)
        assert vcache._sha256(data, cpu_extensions=cpu_extensions) == hashlib.sha256(data).digest()


def hashlib_stretch(password, salt):
    digest = salt + bytes(16)
    for _ in range(8192):
        digest = hashlib.sha256(digest + password.encode("utf-16-le")).digest()
    return digest


# Passwords whose UTF-16 form puts the end of a round's message on either side of a block boundary,
# the installation secret's form (32 hex characters), and characters outside the BMP (surrogate pairs).
PASSWORDS = [
    pytest.param("", id="empty"),
    pytest.param("a", id="one-char"),
    pytest.param("p" * 11, id="55-byte-message"),
    pytest.param("p" * 12, id="56-byte-message"),
    pytest.param("p" * 16, id="one-block-message"),
    pytest.param("0123456789abcdef" * 2, id="secret-like"),
    pytest.param("é€\U0001F511" * 9, id="non-ascii"),
    pytest.param("x" * 200, id="long"),
]


@pytest.mark.parametrize("cpu_extensions", COMPRESSIONS)
@pytest.mark.parametrize("password", PASSWORDS)
def test_stretched_key_matches_hashlib(password, cpu_extensions):
    for _ in range(3):
        salt = os.urandom(16)
        assert vcache._stretch(password, salt, cpu_extensions=cpu_extensions) == hashlib_stretch(password, salt)


def test_stretched_key_matches_pyaescrypt():
    salt = os.urandom(16)
    assert vcache._stretch(SECRET, salt) == pyAesCrypt.crypto.stretch(SECRET, salt)


def test_threads_saving_and_loading_at_once_get_their_own_objects(tmp_path):
    """The stretch runs without the GIL: keys remembered for one thread's files must not reach another's."""
    import threading

    errors = []

    def work(index):
        try:
            for round_ in range(3):
                obj = ("thread", index, round_, os.urandom(40))
                path = str(tmp_path / f"{index}-{round_}.pkl")
                SigCache().save(obj, path)
                assert SigCache().load(path=path) == obj
                plain = io.BytesIO()
                with open(path, "rb") as f:
                    pyAesCrypt.decryptStream(f, plain, SECRET, 64 * 1024)
                assert pickle.loads(plain.getvalue()) == obj
        except BaseException as e:  # handed to the main thread, which fails the test
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# --------------------------------------------------------------------------------------------------
# Subclass hooks

class RefPickler(pickle.Pickler):
    def persistent_id(self, obj):
        return "REF" if obj is SHARED else None


class RefUnpickler(pickle.Unpickler):
    def __init__(self, f, fresh):
        super().__init__(f)
        self.fresh = fresh

    def persistent_load(self, pid):
        assert pid == "REF"
        return self.fresh


SHARED = object()


class RefCache(vcache.VantrelCache):
    def __init__(self, signature_prefix=""):
        super().__init__(signature_prefix=signature_prefix, obj_name="checkpoint")
        self.calls = []
        self._fresh = None

    def _get_signature(self, obj):
        self.calls.append("signature")
        return "loop"

    def get_pickler(self, pklfile):
        self.calls.append("pickler")
        assert isinstance(pklfile, io.BytesIO)
        return RefPickler(pklfile)

    def get_unpickler(self, pklfile):
        self.calls.append("unpickler")
        return RefUnpickler(pklfile, self._fresh)

    def load(self, fresh=None, path=None, raise_on_miss=False):
        self._fresh = fresh
        try:
            return super().load(obj=fresh, path=path, raise_on_miss=raise_on_miss)
        finally:
            self._fresh = None


def test_subclass_hooks_run_once_each_on_memory_streams(debug_lines):
    cache = RefCache("hooks")
    cache.save({"ref": SHARED, "n": 3})
    assert cache.calls == ["signature", "pickler"]
    cache.calls.clear()
    fresh = object()
    assert cache.load(fresh) == {"ref": fresh, "n": 3}
    assert cache.calls == ["signature", "unpickler"]
    assert debug_lines[0].startswith("Saving checkpoint at ") and debug_lines[1].startswith("Checkpoint saved ")
    assert debug_lines[-1].startswith("Checkpoint at ") and debug_lines[-1].endswith(" loaded")


def test_cache_objects_pickle():
    back = pickle.loads(pickle.dumps(SigCache("p", "thing")))
    assert type(back) is SigCache and (back.signature_prefix, back.obj_name) == ("p", "thing")


# --------------------------------------------------------------------------------------------------
# Loading the module in a fresh process

def run(tmp_path, code, home, **env_updates):
    env = dict(os.environ, VANTREL_HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("VANTREL_SECRET", None)
    env.update(env_updates)
    script = tmp_path / "probe.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)


def test_checkpoint_directory_is_private_and_existing_one_accepted(tmp_path):
    home = tmp_path / "home"
    res = run(tmp_path, "import vantrel.vcache as c; print(c.CHECKPOINTS_HOME)", home)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == str(home / "checkpoints")
    assert stat.S_IMODE(os.stat(home / "checkpoints").st_mode) == 0o700
    assert run(tmp_path, "import vantrel.vcache", home).returncode == 0


def test_checkpoint_directory_in_the_way_ends_process(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "checkpoints").write_text("")
    res = run(tmp_path, "import vantrel.vcache", home)
    assert res.returncode == 1
    assert res.stdout.startswith("Error writing to vantrel home directory [Errno 17] File exists")


def _loose_checkpoints(directory):
    directory.mkdir()
    os.chmod(directory, 0o777)
    return f"group or others can write it (mode 0777); run `chmod 700 {directory}`"


def _group_writable_checkpoints(directory):
    directory.mkdir()
    os.chmod(directory, 0o770)
    return f"group or others can write it (mode 0770); run `chmod 700 {directory}`"


def _checkpoints_of_another_user(directory):
    directory.mkdir(mode=0o700)
    os.chown(directory, 54321, -1)
    return "it is owned by uid 54321, not by the current user (uid 0); remove it and it is made again, private, " \
           "at the next start"


# Whoever can write the checkpoint directory plants a file that the next load
# unpickles, running code as the user.
@pytest.mark.parametrize("plant", [_loose_checkpoints, _group_writable_checkpoints, _checkpoints_of_another_user],
                         ids=["0777", "0770", "of-another-user"])
def test_a_checkpoint_directory_others_can_change_is_refused_at_load(tmp_path, plant):
    if os.geteuid() != 0 and "another_user" in plant.__name__:
        pytest.skip("giving a file away needs root")
    home = tmp_path / "home"
    assert run(tmp_path, "import vantrel.vlogger", home).returncode == 0  # a private home with its secret
    reason = plant(home / "checkpoints")
    res = run(tmp_path, """
        try:
            import vantrel.vcache
        except PermissionError as error:
            print(error)
    """, home)
    assert res.stdout == f"Refusing the vantrel checkpoint directory {home / 'checkpoints'}: {reason}\n", res.stderr
    assert os.listdir(home / "checkpoints") == []


def _removed(directory):
    return None


def _loose_again(directory):
    directory.mkdir()
    os.chmod(directory, 0o777)
    return PermissionError, f"Refusing the vantrel checkpoint directory {directory}: group or others can write " \
                            f"it (mode 0777); run `chmod 700 {directory}`"


def _file_in_the_way(directory):
    directory.write_text("")
    return NotADirectoryError, f"[Errno 20] Not a directory: '{directory}'"


def _home_removed(directory):
    directory.parent.rmdir()
    return FileNotFoundError, f"[Errno 2] No such file or directory: '{directory}'"


# The checkpoint directory removed while a job runs: the next write makes it
# again, private, and checks what it finds there as the module's load does.
@pytest.mark.parametrize("umask", [0o022, 0o000], ids=["umask-022", "umask-000"])
@pytest.mark.parametrize("replace", [_removed, _loose_again, _file_in_the_way, _home_removed],
                         ids=["removed", "made-again-0777", "file-in-the-way", "home-removed"])
def test_a_removed_checkpoint_directory_is_made_again_at_the_next_write(tmp_path, monkeypatch, replace, umask):
    directory = tmp_path / "home" / "checkpoints"
    directory.mkdir(parents=True, mode=0o700)
    monkeypatch.setattr(vcache, "CHECKPOINTS_HOME", str(directory))
    cache = SigCache()
    cache.save({"first": 1})
    assert cache.load("{'first': 1}") == {"first": 1}
    for name in os.listdir(directory):
        os.unlink(directory / name)
    directory.rmdir()
    expected = replace(directory)
    old_umask = os.umask(umask)
    try:
        if expected is None:
            cache.save({"second": 2})
        else:
            with pytest.raises(expected[0]) as error:
                cache.save({"second": 2})
    finally:
        os.umask(old_umask)
    if expected is None:
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
        assert cache.load("{'second': 2}") == {"second": 2}
        assert os.listdir(directory) == [os.path.basename(cache.get_file_path("{'second': 2}"))]
    else:
        assert str(error.value) == expected[1]
        if directory.is_dir():
            assert os.listdir(directory) == []


def test_files_of_another_secret_do_not_load(tmp_path):
    home = tmp_path / "home"
    code = """
        import sys
        import vantrel.vcache as c
        cache, path = c.VantrelCache(), sys.argv[0] + ".pkl"
        if "{mode}" == "save":
            cache.save({{"k": 1}}, path)
        print(cache.load(path=path))
    """
    first = "0123456789abcdef0123456789abcdef"
    res = run(tmp_path, code.format(mode="save"), home, VANTREL_SECRET=first)
    assert res.stdout == "{'k': 1}\n", res.stderr
    assert run(tmp_path, code.format(mode="load"), home, VANTREL_SECRET=first).stdout == "{'k': 1}\n"
    res = run(tmp_path, code.format(mode="load"), home, VANTREL_SECRET="f" * 32)
    assert res.returncode != 0 and "ValueError: Wrong password (or file is corrupted)." in res.stderr


# --------------------------------------------------------------------------------------------------
# Only regular files are read



@pytest.mark.parametrize("kind, make", [
    pytest.param("a FIFO", lambda p: os.mkfifo(p, 0o600), id="fifo"),
    pytest.param("a directory", lambda p: os.mkdir(p, 0o700), id="directory"),
])
@pytest.mark.parametrize("raise_on_miss", [False, True], ids=["miss-is-none", "miss-raises"])
def test_load_refuses_anything_but_a_regular_file(tmp_path, no_hang, debug_lines, kind, make, raise_on_miss):
    path = tmp_path / "c.pkl"
    make(path)
    with pytest.raises(ValueError, match=f"^Not a regular file: {re.escape(str(path))} \\({kind}\\)$"):
        SigCache().load(path=str(path), raise_on_miss=raise_on_miss)
    assert not any(line.startswith("Cache miss") for line in debug_lines)


# --------------------------------------------------------------------------------------------------
# Temporary files of writers that died

def leftover(directory, host, pid, base="0123456789abcdef.pkl"):
    path = directory / f".{base}~{host}~{pid}~0123456789abcdef.part"
    path.write_bytes(b"AES partial")
    return path.name


def unrelated(directory, name):
    (directory / name).write_text("mine")
    return name


@pytest.mark.parametrize("writer, removed", [
    pytest.param(lambda d: leftover(d, socket.gethostname(), dead_pid()), True, id="dead-writer-on-this-host"),
    pytest.param(lambda d: leftover(d, socket.gethostname(), dead_pid(), base="other.pkl"), True,
                 id="dead-writer-of-another-file"),
    pytest.param(lambda d: leftover(d, socket.gethostname(), os.getpid()), False, id="this-process"),
    pytest.param(lambda d: leftover(d, socket.gethostname(), os.getppid()), False, id="live-writer"),
    pytest.param(lambda d: leftover(d, "elsewhere.example", dead_pid()), False, id="writer-on-another-host"),
    pytest.param(lambda d: unrelated(d, ".notes.part"), False, id="unrelated-file"),
    pytest.param(lambda d: unrelated(d, f".x~y~{dead_pid()}~short.part"), False, id="unrelated-tilde-name"),
])
def test_save_removes_temporary_files_of_dead_writers_only(tmp_path, writer, removed):
    name = writer(tmp_path)
    SigCache().save("x", str(tmp_path / "saved.pkl"))
    assert sorted(os.listdir(tmp_path)) == sorted(["saved.pkl"] + ([] if removed else [name]))


SLOW_SAVE = """
    import os, sys, time
    import vantrel.vcache as c

    def stalled(fd):
        print("writing", flush=True)
        time.sleep(60)

    os.fsync = stalled  # the file is written, not yet in place
    c.VantrelCache().save(list(range(1000)), sys.argv[1])
"""


def test_save_killed_half_way_leaves_nothing_after_the_next_save(tmp_path):
    script = tmp_path / "slow_save.py"
    script.write_text(textwrap.dedent(SLOW_SAVE))
    store = tmp_path / "store"
    store.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    writers = [subprocess.Popen([sys.executable, str(script), str(store / f"{n}.pkl")], env=env,
                                stdout=subprocess.PIPE, text=True) for n in ("killed", "alive")]
    try:
        for w in writers:
            assert w.stdout.readline() == "writing\n"
        killed, alive = writers
        killed.kill()  # SIGKILL: no clean-up runs
        killed.wait()
        parts = sorted(os.listdir(store))
        assert len(parts) == 2 and all(p.endswith(".part") for p in parts)
        assert any(f"~{socket.gethostname()}~{killed.pid}~" in p for p in parts)

        SigCache().save("next", str(store / "next.pkl"))
        left = sorted(os.listdir(store))
        assert "next.pkl" in left
        assert [p for p in left if p.endswith(".part")] == [p for p in parts if f"~{alive.pid}~" in p]
    finally:
        for w in writers:
            w.kill()
            w.wait()
            w.stdout.close()
