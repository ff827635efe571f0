import pytest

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
