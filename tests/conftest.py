"""Test session set-up: every test process gets its own product home directory."""
import os
import tempfile

# The logging and cache modules create their directories when they load, so the
# home must be chosen before anything imports them.
_HOME = tempfile.mkdtemp(prefix="vantrel-test-home-")
os.environ["VANTREL_HOME"] = _HOME
os.environ.pop("VANTREL_DEV_MODE", None)
os.environ.pop("VANTREL_ACCEPTANCE_TESTS", None)
os.environ.pop("VANTREL_CACHE", None)


def load_module_copy(monkeypatch, module, replaced):
    """A fresh copy of `module`, executed from its file while `sys.modules`
    maps `replaced`'s module name to `replaced` (to see how a module reacts
    to another one being present, absent or broken)."""
    import importlib.util
    import sys

    monkeypatch.setitem(sys.modules, replaced.__name__, replaced)
    spec = importlib.util.spec_from_file_location(module.__name__ + "_probe", module.__file__)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    return copy
