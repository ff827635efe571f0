import pickle

import pytest

from vantrel import vexceptions as vx

BASES = [
    ("NotSupportedError", RuntimeError),
    ("UnrecognizedInputError", ValueError),
    ("HorovodImportError", ImportError),
    ("VUserError", Exception),
    ("GraphParsingError", Exception),
]


@pytest.mark.parametrize("name,base", BASES, ids=[n for n, _ in BASES])
def test_caught_by_base_and_pickles(name, base):
    exc_type = getattr(vx, name)
    assert exc_type.__module__ == "vantrel.vexceptions"
    assert exc_type.__doc__
    with pytest.raises(base):
        raise exc_type("boom")
    back = pickle.loads(pickle.dumps(exc_type("boom")))
    assert type(back) is exc_type and str(back) == "boom"


@pytest.mark.parametrize("name", ["VUserError", "GraphParsingError"])
def test_not_caught_by_runtime_or_value_handlers(name):
    exc_type = getattr(vx, name)
    with pytest.raises(exc_type):
        try:
            raise exc_type("x")
        except (RuntimeError, ValueError):  # pragma: no cover - must not catch
            pytest.fail("caught by the wrong handler")


def test_texts():
    assert str(vx.VUserError("x")) == "x"
    assert str(vx.NotSupportedError()) == ""


def test_compiled_module():
    assert vx.__file__.endswith(".so")
