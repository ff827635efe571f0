"""Test session set-up: every test process gets its own product home directory."""
import os
import signal
import tempfile

import pytest

# The logging and cache modules create their directories when they load, so the
# home must be chosen before anything imports them.
_HOME = tempfile.mkdtemp(prefix="vantrel-test-home-")
os.environ["VANTREL_HOME"] = _HOME
os.environ.pop("VANTREL_DEV_MODE", None)
os.environ.pop("VANTREL_ACCEPTANCE_TESTS", None)
os.environ.pop("VANTREL_CACHE", None)


@pytest.fixture
def no_hang():
    """Turns a call that would block for ever into a failure after a few seconds."""
    def timeout(signum, frame):
        raise TimeoutError("the call blocked")

    old = signal.signal(signal.SIGALRM, timeout)
    signal.alarm(5)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture
def ctrl_c_handled():
    """Python's own Ctrl-C handler in place until the test ends, as an
    interactive launch gives it.  A launcher that ignores SIGINT (a job a
    script starts in the background, some CI runners) leaves the signal
    ignored, and then Python drops an interrupt that the engine delivers
    again through its signal machinery."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def keep_log():
    """`keep_log(name)`: the records the product's logger `name` gets from
    then on until the test ends, as (level, message) pairs."""
    import logging

    from vantrel import vlogger

    attached = []

    def keep(name):
        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.levelno, record.getMessage()))

        logger = vlogger.getLogger(name)
        handler = Keep(level=logging.DEBUG)
        logger.addHandler(handler)
        attached.append((logger, handler))
        return records

    yield keep
    for logger, handler in attached:
        logger.removeHandler(handler)


@pytest.fixture
def blas_pool():
    """The caller's BLAS pools at 2 threads and the engine's limit at 1, until
    the test ends.  Returns a reader of the pools' current thread count: 1
    inside an engine call, 2 again once the call is over."""
    from threadpoolctl import threadpool_info, threadpool_limits

    from vantrel.core import tools

    def threads():
        return {pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "blas"}

    with threadpool_limits(limits=2, user_api="blas"):
        previous = tools.set_blas_threads(lambda: 1)
        try:
            yield threads
        finally:
            tools.set_blas_threads(previous)


def global_random_states():
    """The states of the caller's global generators (Python's, NumPy's and
    PyTorch's), to check that a call leaves them as they were.  Imports
    NumPy and PyTorch only when called."""
    import random

    import numpy as np
    import torch

    return random.getstate(), np.random.get_state()[1].tolist(), torch.random.get_rng_state().tolist()


@pytest.fixture
def python_random():
    """Python's process-wide `random` module, its state put back when the test
    ends, for tests that seed it."""
    import random

    state = random.getstate()
    yield random
    random.setstate(state)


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


# Without PyTorch (the engine-only runs on other Pythons), test modules that
# import it, or the adapter built on it, at module level are left out; the
# header says how many.
import importlib.util  # noqa: E402
import re  # noqa: E402

_TORCH_IMPORT = re.compile(r"^(?:import|from)\s+(?:torch|vantrel_torch|torch_pruning|sklearn)\b", re.M)
_HAS_TORCH = importlib.util.find_spec("torch") is not None
_LEFT_OUT = []


def pytest_ignore_collect(collection_path, config):
    if _HAS_TORCH or collection_path.suffix != ".py" or not collection_path.name.startswith("test_"):
        return None
    if _TORCH_IMPORT.search(collection_path.read_text(encoding="utf-8")):
        _LEFT_OUT.append(collection_path.name)
        return True
    return None


def pytest_report_header(config):
    if not _HAS_TORCH:
        return "PyTorch not installed: test modules that need it are left out"
    return None


def pytest_terminal_summary(terminalreporter):
    if _LEFT_OUT:
        terminalreporter.write_line("left out without PyTorch: " + ", ".join(sorted(_LEFT_OUT)))


def dead_pid():
    """The id of a process that has ended."""
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def temp_name(target, pid, host=None):
    """The name of the engine's temporary file for `target` (a file name),
    as the writer `pid` on `host` (this one by default) makes it."""
    import socket

    return ".{}~{}~{}~0123456789abcdef.part".format(target, host or socket.gethostname(), pid)


def _give_away(path):
    os.chown(path, 54321, -1)
    return "it is owned by uid 54321, not by the current user"


def _open_to_group(path):
    os.chmod(path, 0o620)
    return "group or others can write it (mode 0620)"


# how a file of the user's stops being private to the user
_NOT_PRIVATE = [("of-another-user", _give_away), ("group-writable", _open_to_group)]


@pytest.fixture(params=[row[1] for row in _NOT_PRIVATE], ids=[row[0] for row in _NOT_PRIVATE])
def make_not_private(request):
    """`make_not_private(path)`: the file at `path` given to another user, or
    opened to group writes; returns the reason the product gives for it."""
    if request.param is _give_away and os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    return request.param


# what looking up an attribute of the caller's or the adapter's objects raises,
# and what leaves the engine: an ordinary error counts as the attribute's
# absence (None), a Ctrl-C stops the work
_FAILED_LOOKUPS = [("an-error", RuntimeError, None), ("an-interrupt", KeyboardInterrupt, KeyboardInterrupt)]


@pytest.fixture(params=[row[1:] for row in _FAILED_LOOKUPS], ids=[row[0] for row in _FAILED_LOOKUPS])
def failed_lookup(request):
    """(failure, raised): the error a lookup raises, and what leaves the engine."""
    failure, raised = request.param
    return failure("not today"), raised
