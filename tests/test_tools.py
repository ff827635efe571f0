import errno
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import dead_pid, temp_name
from vantrel.core import tools


def test_update_dict_deep_merges_in_place():
    target = {"a": {"b": 1, "c": {"d": 1}}, "x": 1}
    source = {"a": {"c": {"e": 2}, "b": 5}, "y": {"z": 3}}
    out = tools.update_dict(target, source)
    assert out is target
    assert target == {"a": {"b": 5, "c": {"d": 1, "e": 2}}, "x": 1, "y": {"z": 3}}
    # a section taken over from the source is a copy: merging into it later
    # must not write through into the source
    tools.update_dict(target, {"y": {"w": 4}})
    assert source["y"] == {"z": 3}


def test_update_dict_source_value_replaces_mapping_and_keeps_live_objects():
    marker = object()
    target = {"a": {"b": 1}}
    tools.update_dict(target, {"a": 7, "obj": marker})
    assert target["a"] == 7 and target["obj"] is marker


@pytest.mark.parametrize(
    "value,expected",
    [(None, ()), ((1, 2), (1, 2)), ([1, 2], (1, 2)), ("ab", ("ab",)), (5, (5,))],
    ids=["none", "tuple", "list", "text", "scalar"],
)
def test_cast_tuple(value, expected):
    assert tools.cast_tuple(value) == expected


def test_cast_tuple_returns_tuple_unchanged():
    t = (1, 2)
    assert tools.cast_tuple(t) is t


@pytest.mark.parametrize(
    "value,expected", [(None, []), ([1, 2], [1, 2]), ((1,), [1]), ("e", ["e"])], ids=["none", "list", "tuple", "single"]
)
def test_cast_list(value, expected):
    assert tools.cast_list(value) == expected


@pytest.mark.parametrize(
    "x,m,expected",
    [(33, 8, 32), (7, 8, 8), (1, 2, 2), (32, 1, 32), ((32, 32), 1, (32, 32)), ((33, 9), 4, (32, 8)), ([5, 17], 4, [4, 16])],
)
def test_multiple_of(x, m, expected):
    out = tools.multiple_of(x, m)
    assert out == expected and type(out) is type(expected)


def test_multiple_of_rejects_non_positive_multiple():
    with pytest.raises(ValueError, match="m must be a positive integer"):
        tools.multiple_of(4, 0)


@pytest.mark.parametrize("fn,x,expected", [("ceil", 12.8, 13), ("ceil", 10.0, 10), ("floor", 6.4, 6), ("floor", -0.5, -1)])
def test_rounding(fn, x, expected):
    out = getattr(tools, fn)(x)
    assert out == expected and isinstance(out, int)


def test_modes_follow_environment(monkeypatch):
    monkeypatch.delenv("VANTREL_DEV_MODE", raising=False)
    assert tools.is_dev_mode() is False
    monkeypatch.setenv("VANTREL_DEV_MODE", "1")
    assert tools.is_dev_mode() is True
    monkeypatch.setenv("VANTREL_DEV_MODE", "yes")
    assert tools.is_dev_mode() is False
    monkeypatch.setenv("VANTREL_ACCEPTANCE_TESTS", "1")
    assert tools.is_acceptance_tests_mode() is True


def test_get_version():
    assert tools.get_version("numpy")[0].isdigit()
    assert tools.get_version("no-such-distribution-here") == "unknown"


class _Layer:
    def __init__(self, weights, bias):
        self.weights, self.bias = weights, bias


def test_get_layer_size_counts_weights_and_bias():
    np = pytest.importorskip("numpy")
    assert tools.get_layer_size(_Layer(np.zeros((4, 3, 3, 3)), np.zeros(4))) == 112
    assert tools.get_layer_size(_Layer(np.zeros((4, 3)), None)) == 12
    assert tools.get_layer_size(object()) == 0  # a wrapper without weights, e.g. an identity


def test_get_layer_size_passes_other_errors_on():
    class Broken:
        @property
        def weights(self):
            raise RuntimeError("unreadable")

    with pytest.raises(RuntimeError, match="unreadable"):
        tools.get_layer_size(Broken())


# --- installation secret ----------------------------------------------------------------------

_SECRET = "00112233445566778899aabbccddeeff"


def test_get_secret_prefers_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("VANTREL_SECRET", _SECRET)
    assert tools.get_secret(str(tmp_path)) == _SECRET
    assert not (tmp_path / "secret").exists()


def test_get_secret_generates_a_private_file_once(monkeypatch, tmp_path):
    import os
    import re
    import stat

    monkeypatch.delenv("VANTREL_SECRET", raising=False)
    first = tools.get_secret(str(tmp_path))
    assert re.fullmatch(r"[0-9a-f]{32}", first)
    assert stat.S_IMODE(os.stat(tmp_path / "secret").st_mode) == 0o600
    assert tools.get_secret(str(tmp_path)) == first
    assert os.listdir(tmp_path) == ["secret"]
    monkeypatch.setenv("VANTREL_SECRET", "")  # empty counts as unset
    assert tools.get_secret(str(tmp_path)) == first
    (tmp_path / "other").mkdir()
    assert tools.get_secret(str(tmp_path / "other")) != first


@pytest.mark.parametrize("value", [
    pytest.param("00112233445566778899AABBCCDDEEFF", id="upper-case"),
    pytest.param("0011223344", id="short"),
    pytest.param(_SECRET + "0", id="long"),
    pytest.param("zz112233445566778899aabbccddeeff", id="not-hex"),
])
def test_get_secret_refuses_malformed_values(monkeypatch, tmp_path, value):
    monkeypatch.setenv("VANTREL_SECRET", value)
    with pytest.raises(ValueError, match="VANTREL_SECRET must be 32 lower-case hexadecimal characters"):
        tools.get_secret(str(tmp_path))
    monkeypatch.delenv("VANTREL_SECRET")
    (tmp_path / "secret").write_text(value + "\n")
    os.chmod(tmp_path / "secret", 0o600)
    with pytest.raises(ValueError, match="must hold 32 lower-case hexadecimal characters"):
        tools.get_secret(str(tmp_path))


def test_get_secret_needs_an_existing_home(monkeypatch, tmp_path):
    monkeypatch.delenv("VANTREL_SECRET", raising=False)
    with pytest.raises(FileNotFoundError):
        tools.get_secret(str(tmp_path / "missing"))


def test_get_secret_never_writes_through_a_planted_link(monkeypatch, tmp_path):
    import os

    monkeypatch.delenv("VANTREL_SECRET", raising=False)
    home, outside = tmp_path / "home", tmp_path / "outside"
    home.mkdir()
    outside.write_text("")
    (home / f"secret.{os.getpid()}.new").symlink_to(outside)
    secret = tools.get_secret(str(home))
    assert outside.read_text() == ""
    assert not (home / "secret").is_symlink() and (home / "secret").read_text().strip() == secret


# --- merging self-referencing or very deep mappings -------------------------------------------

def _self_referencing():
    looped = {"lr": 1}
    looped["again"] = looped
    return {}, looped


def _merged_into_itself():
    looped = {"a": {}}
    looped["a"]["b"] = looped
    return looped, looped


def _yaml_alias_into_itself():
    yaml = pytest.importorskip("yaml")
    return {"base": {"lr": 0}}, yaml.safe_load("base: &b\n  lr: 1\n  again: *b\n")


def _very_deep():
    deep = current = {}
    for _ in range(100_000):
        current["k"] = {}
        current = current["k"]
    return {"k": {}}, deep


@pytest.mark.parametrize("make", [_self_referencing, _merged_into_itself, _yaml_alias_into_itself, _very_deep],
                         ids=["self-referencing", "merged-into-itself", "yaml-alias", "very-deep"])
def test_update_dict_on_endless_nesting_raises_recursion_error(make):
    target, source = make()
    with pytest.raises(RecursionError):
        tools.update_dict(target, source)
    # the interpreter is intact and merging still works
    assert tools.update_dict({"a": {"b": 1}}, {"a": {"c": 2}}) == {"a": {"b": 1, "c": 2}}


# --- ceil and floor as the host's math module gives them ---------------------------------------

_ROUNDED = [
    pytest.param(12.8, id="float"),
    pytest.param(-0.5, id="negative-float"),
    pytest.param(10.0, id="integral-float"),
    pytest.param(7, id="int"),
    pytest.param(True, id="bool"),
    pytest.param(10**20, id="int-beyond-64-bits"),
    pytest.param(-(2**100) - 1, id="big-negative-int"),
    pytest.param(1e20, id="float-beyond-64-bits"),
    pytest.param(2.0**80 + 2.0**30, id="huge-float-exact"),
    pytest.param(1e308, id="largest-floats"),
    pytest.param("fraction", id="fraction"),
    pytest.param("decimal", id="decimal"),
    pytest.param("numpy-float32", id="numpy-float32"),
]


def _number(value):
    import decimal
    import fractions

    np = pytest.importorskip("numpy")
    made = {"fraction": fractions.Fraction(-7, 2), "decimal": decimal.Decimal("2.5"),
            "numpy-float32": np.float32(1.5)}
    return made.get(value, value) if isinstance(value, str) else value


@pytest.mark.parametrize("name", ["ceil", "floor"])
@pytest.mark.parametrize("value", _ROUNDED)
def test_ceil_and_floor_match_math(name, value):
    import math

    value = _number(value)
    out, expected = getattr(tools, name)(value), getattr(math, name)(value)
    assert out == expected and type(out) is type(expected) is int


def test_ceil_and_floor_keep_numpy_integers_exact():
    np = pytest.importorskip("numpy")
    big = np.int64(2**62 + 1)  # a float would round it
    assert tools.ceil(big) == tools.floor(big) == 2**62 + 1


@pytest.mark.parametrize("name", ["ceil", "floor"])
@pytest.mark.parametrize("value, error, message", [
    pytest.param(float("nan"), ValueError, "cannot convert float NaN to integer", id="nan"),
    pytest.param(float("inf"), OverflowError, "cannot convert float infinity to integer", id="inf"),
    pytest.param(float("-inf"), OverflowError, "cannot convert float infinity to integer", id="-inf"),
    pytest.param("3", TypeError, r"\(\) argument 'x' must be a real number, not str", id="text"),
    pytest.param(None, TypeError, r"\(\) argument 'x' must be a real number, not NoneType", id="none"),
    pytest.param(1j, TypeError, r"\(\) argument 'x' must be a real number, not complex", id="complex"),
])
def test_ceil_and_floor_refuse_what_math_refuses(name, value, error, message):
    with pytest.raises(error, match=message):
        getattr(tools, name)(value)


# --- wrong types name the parameter ---------------------------------------------------------------

@pytest.mark.parametrize("x, m, error, message", [
    pytest.param(7.0, 2, TypeError, r"multiple_of\(\) argument 'x' must be an integer, not float", id="float-x"),
    pytest.param(7, 2.0, TypeError, r"multiple_of\(\) argument 'm' must be an integer, not float", id="float-m"),
    pytest.param("7", 2, TypeError, r"multiple_of\(\) argument 'x' must be an integer, not str", id="text-x"),
    pytest.param(7, None, TypeError, r"multiple_of\(\) argument 'm' must be an integer, not NoneType", id="none-m"),
    pytest.param([8, 2.5], 2, TypeError, r"multiple_of\(\) argument 'x\[1\]' must be an integer, not float",
                 id="float-in-pair"),
    pytest.param(10**30, 2, OverflowError, r"multiple_of\(\) argument 'x' is out of range", id="too-large"),
])
def test_multiple_of_names_the_bad_argument(x, m, error, message):
    with pytest.raises(error, match=message):
        tools.multiple_of(x, m)


def test_get_version_names_a_distribution_that_is_not_text():
    with pytest.raises(TypeError, match=r"get_version\(\) argument 'distribution' must be str, not int"):
        tools.get_version(5)


def test_multiple_of_takes_integers_of_any_integer_type():
    np = pytest.importorskip("numpy")
    assert tools.multiple_of(np.int64(33), np.int32(8)) == 32
    assert tools.multiple_of((np.int64(33), True), 4) == (32, 4)


# --- a home or secret that others can change is refused ------------------------------------------

_OTHER_UID = 54321


def _loose_home(home):
    os.chmod(home, 0o777)
    return home, "group or others can write it (mode 0777); run `chmod 700 " + str(home) + "`"


def _home_of_another_user(home):
    os.chown(home, _OTHER_UID, -1)
    return home, f"it is owned by uid {_OTHER_UID}, not by the current user (uid 0); set VANTREL_HOME to a " \
                 "directory of your own"


def _group_writable_secret(home):
    (home / "secret").write_text(_SECRET + "\n")
    os.chmod(home / "secret", 0o620)
    return home / "secret", "group or others can write it (mode 0620); run `chmod 600 " + str(home / "secret") + "`"


def _group_readable_secret(home):
    (home / "secret").write_text(_SECRET + "\n")
    os.chmod(home / "secret", 0o640)
    return home / "secret", "group or others can read it (mode 0640); run `chmod 600 " + str(home / "secret") + "`"


def _world_readable_secret(home):
    (home / "secret").write_text(_SECRET + "\n")
    os.chmod(home / "secret", 0o604)
    return home / "secret", "group or others can read it (mode 0604); run `chmod 600 " + str(home / "secret") + "`"


def _secret_of_another_user(home):
    (home / "secret").write_text(_SECRET + "\n")
    os.chmod(home / "secret", 0o600)
    os.chown(home / "secret", _OTHER_UID, -1)
    return home / "secret", f"it is owned by uid {_OTHER_UID}, not by the current user (uid 0); remove it and " \
                            "a new secret is made at the next start"


# A secret that others can read is as good as theirs: with it they forge a
# cache file that the next load unpickles.
@pytest.mark.parametrize("plant", [_loose_home, _home_of_another_user, _group_writable_secret,
                                   _group_readable_secret, _world_readable_secret, _secret_of_another_user],
                         ids=["home-0777", "home-of-another-user", "secret-group-writable",
                              "secret-group-readable", "secret-world-readable", "secret-of-another-user"])
def test_get_secret_refuses_what_another_user_could_have_planted(monkeypatch, tmp_path, plant):
    if os.geteuid() != 0 and "another_user" in plant.__name__:
        pytest.skip("giving a file away needs root")
    monkeypatch.delenv("VANTREL_SECRET", raising=False)
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    path, reason = plant(home)
    before = sorted(os.listdir(home))
    with pytest.raises(PermissionError) as refused:
        tools.get_secret(str(home))
    assert str(refused.value).startswith(f"Refusing the {'secret file' if path.name == 'secret' else 'vantrel home directory'} {path}: ")
    assert reason in str(refused.value)
    assert sorted(os.listdir(home)) == before


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_get_secret_reads_only_a_regular_file(monkeypatch, tmp_path, kind, no_hang):
    monkeypatch.delenv("VANTREL_SECRET", raising=False)
    if kind == "fifo":
        os.mkfifo(tmp_path / "secret", 0o600)
    else:
        (tmp_path / "secret").mkdir(mode=0o700)
    with pytest.raises(ValueError, match=f"Not a regular file: {tmp_path / 'secret'} \\(a {kind.upper() if kind == 'fifo' else kind}\\)"):
        tools.get_secret(str(tmp_path))


def test_failed_first_write_of_the_secret_leaves_nothing(tmp_path):
    # A file size limit makes the write fail half-way, as a full disk would.
    code = textwrap.dedent("""
        import resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))
        from vantrel.core import tools
        try:
            tools.get_secret(sys.argv[1])
        except OSError as e:
            print("refused:", e.errno)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("VANTREL_SECRET", None)
    res = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert res.stdout == f"refused: {errno.EFBIG}\n", res.stderr
    assert os.listdir(tmp_path) == []


# ---- temporary files for writers in Python ---------------------------------------------

def test_open_temp_file_takes_the_mode_and_clears_only_the_current_users_dead_files(tmp_path):
    import stat

    mine, theirs = temp_name("m.pkl", dead_pid()), temp_name("m.pkl", dead_pid())
    for name in (mine, theirs):
        (tmp_path / name).write_bytes(b"half")
    if os.geteuid() == 0:
        os.chown(str(tmp_path / theirs), 4321, -1)
    else:
        os.unlink(str(tmp_path / theirs))
    old = os.umask(0o027)
    try:
        fd, path = tools.open_temp_file(str(tmp_path / "m.pkl"), 0o666)
    finally:
        os.umask(old)
    os.close(fd)
    assert os.path.dirname(path) == str(tmp_path) and os.path.basename(path).startswith(".m.pkl~")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    left = set(os.listdir(str(tmp_path))) - {os.path.basename(path)}
    assert left == ({theirs} if os.geteuid() == 0 else set())
    with pytest.raises(ValueError, match="mode must be a permission mode"):
        tools.open_temp_file(str(tmp_path / "m.pkl"), 0o10000)


def test_get_secret_removes_copies_left_by_a_killed_writer(monkeypatch, tmp_path):
    monkeypatch.delenv("VANTREL_SECRET", raising=False)
    tools.get_secret(str(tmp_path))
    left = tmp_path / temp_name("secret", dead_pid())
    left.write_text(_SECRET + "\n")
    tools.get_secret(str(tmp_path))
    assert os.listdir(tmp_path) == ["secret"]


BLAS_SOURCES = [
    ("none", None, None),
    ("count", 3, 3),
    ("callable", lambda: 2, 2),
    ("callable-none", lambda: None, None),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in BLAS_SOURCES], ids=[c[0] for c in BLAS_SOURCES])
def test_blas_threads_reads_the_source_at_each_call(source, expected):
    previous = tools.set_blas_threads(source)
    try:
        assert tools.blas_threads() == expected
    finally:
        assert tools.set_blas_threads(previous) is source


def test_blas_threads_follows_a_count_that_changes_later():
    counts = [4]
    previous = tools.set_blas_threads(lambda: counts[0])
    try:
        assert tools.blas_threads() == 4
        counts[0] = 1
        assert tools.blas_threads() == 1
    finally:
        tools.set_blas_threads(previous)


BAD_BLAS_SOURCES = [
    ("zero", 0, None, ValueError, "at least 1, got 0"),
    ("bool", True, None, TypeError, "not bool"),
    ("float", 2.0, None, TypeError, "not float"),
    ("callable-zero", lambda: 0, "call", ValueError, "result must be at least 1"),
    ("callable-text", lambda: "2", "call", TypeError, "result must be None or an integer"),
]


@pytest.mark.parametrize("source, when, error, match", [c[1:] for c in BAD_BLAS_SOURCES],
                         ids=[c[0] for c in BAD_BLAS_SOURCES])
def test_blas_threads_refuses_what_is_not_a_thread_count(source, when, error, match):
    previous = tools.set_blas_threads(None)
    try:
        if when is None:
            with pytest.raises(error, match=match):
                tools.set_blas_threads(source)
            assert tools.blas_threads() is None
        else:
            tools.set_blas_threads(source)
            with pytest.raises(error, match=match):
                tools.blas_threads()
    finally:
        tools.set_blas_threads(previous)
