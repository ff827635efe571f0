"""The Horovod manager and master-only evaluation, in one process.

Initialising a manager changes the process for good (registration, class-wide
evaluation wrappers, logging levels), so every test that initialises one runs
under `process_state`, which puts all of that back afterwards.  The behaviour of
real worker processes is tested in test_torch_distributed.py.
"""
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import vantrel.vlogger as vlogger
from halcyra.profiler import ComputeEvalMetric
from vantrel.framework import distributed as D
from vantrel.vexceptions import HorovodImportError

CURRENT = "_HorovodManager__current_horovod_manager"
FAKE_HOROVOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_horovod")


class Recorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))

    def messages(self, level=None):
        return [m for lv, m in self.records if level is None or lv == level]


@pytest.fixture
def process_state(monkeypatch, tmp_path):
    """Horovod available, no manager registered, evaluation unwrapped, the
    logging tree as it was; the working directory is a fresh one."""
    monkeypatch.setattr(D, "CAN_HOROVOD", True)
    monkeypatch.setattr(D, "HVD_LOG_DEBUG", False)
    monkeypatch.setattr(D.HorovodManager, CURRENT, None)
    monkeypatch.setattr(D.SplitEval, "_get_variables", D.SplitEval._get_variables)
    monkeypatch.setattr(ComputeEvalMetric, "__call__", ComputeEvalMetric.__call__)
    monkeypatch.chdir(tmp_path)
    vroot = vlogger.vroot
    saved = (vroot.level, list(vroot.handlers), vlogger.console_handler.level)
    recorder = Recorder()
    vroot.addHandler(recorder)
    yield recorder
    for handler in list(vroot.handlers):
        if handler not in saved[1]:
            vroot.removeHandler(handler)
            handler.close()
    vroot.setLevel(saved[0])
    vlogger.console_handler.setLevel(saved[2])


def manager_class(ranks=(0, 0), size=2, received=None, fail=None):
    """A new concrete manager class (each class has one instance per process).
    Its broadcast records its calls and returns `received` when given, else the
    object it was handed."""

    class Manager(D.HorovodManager):
        initialize_calls = 0

        def __init__(self):
            super().__init__()
            self.broadcasts = []

        def _initialize(self):
            type(self).initialize_calls += 1
            if fail is not None:
                raise fail
            self.ranks = ranks
            self.size = size

        def broadcast_from_master(self, obj, name):
            self.broadcasts.append((obj, name))
            return obj if received is None else received

    return Manager


def is_wrapped_once(operation, original):
    return isinstance(operation, D._HvdEvalDecorator) and operation.__wrapped__ is original


# --------------------------------------------------------------------------------------------------
# One instance per class


def test_each_class_has_one_instance_and_siblings_have_their_own():
    first, sibling = manager_class(), manager_class()
    a = first()
    with pytest.raises(TypeError, match="^Instantiating HorovodManager twice unallowed$"):
        first()
    assert isinstance(sibling(), D.HorovodManager)

    class Derived(first):
        pass

    with pytest.raises(TypeError, match="Instantiating HorovodManager twice unallowed"):
        Derived()
    assert isinstance(a, first)


class Boom(Exception):
    pass


def failing_init(self):
    raise Boom("constructor failed")


def failing_extra_argument(cls):
    return cls(1)


CONSTRUCTION_FAILURES = [
    ("init-raises", failing_init, lambda cls: cls(), Boom),
    ("bad-argument", None, failing_extra_argument, TypeError),
]


@pytest.mark.parametrize("init, construct, error", [c[1:] for c in CONSTRUCTION_FAILURES],
                         ids=[c[0] for c in CONSTRUCTION_FAILURES])
def test_a_failed_construction_uses_up_the_class_instance(init, construct, error):
    cls, sibling = manager_class(), manager_class()
    if init is not None:
        cls.__init__ = init
    with pytest.raises(error):
        construct(cls)
    with pytest.raises(TypeError, match="^Instantiating HorovodManager twice unallowed$"):
        construct(cls)
    if init is not None:
        del cls.__init__
    with pytest.raises(TypeError, match="^Instantiating HorovodManager twice unallowed$"):
        cls()
    assert isinstance(sibling(), D.HorovodManager)


def test_the_abstract_base_is_refused_by_name_and_does_not_block_subclasses():
    with pytest.raises(TypeError, match="abstract.*_initialize.*broadcast_from_master"):
        D.HorovodManager()
    assert D.HorovodManager._HorovodManager__instanced is False

    class Partial(D.HorovodManager):
        def _initialize(self):
            pass

    with pytest.raises(TypeError, match="broadcast_from_master"):
        Partial()
    assert isinstance(manager_class()(), D.HorovodManager)


def test_a_new_manager_is_unused_and_unregistered():
    manager = manager_class()()
    assert (manager._use_horovod, manager.ranks, manager.device, manager.size) == (False, None, None, None)
    assert manager.using_horovod is False and manager.is_master_node is False
    assert D.HorovodManager.current_manager() is None
    assert D.HorovodManager._initialize(manager) is None
    assert D.HorovodManager.broadcast_from_master(manager, 1, "x") is None


MASTER_TEST = [("none", None, False), ("master", (0, 0), True), ("local-worker", (0, 1), False),
               ("remote-worker", (1, 0), False)]


@pytest.mark.parametrize("ranks, master", [c[1:] for c in MASTER_TEST], ids=[c[0] for c in MASTER_TEST])
def test_is_master_node(ranks, master):
    manager = manager_class()()
    manager.ranks = ranks
    assert manager.is_master_node is master


# --------------------------------------------------------------------------------------------------
# Initialisation


def test_initialize_without_horovod_refuses_and_can_be_repeated(process_state, monkeypatch):
    monkeypatch.setattr(D, "CAN_HOROVOD", False)
    cls = manager_class()
    manager = cls()
    for device in ("cpu", "gpu"):
        with pytest.raises(HorovodImportError, match="^Horovod was requested but cannot be imported$"):
            manager.initialize(device)
        assert manager.device == device and manager.using_horovod is False
    assert cls.initialize_calls == 0 and D.HorovodManager.current_manager() is None
    assert not isinstance(ComputeEvalMetric.__call__, D._HvdEvalDecorator)


def test_initialize_registers_wraps_evaluation_and_logs_on_the_master(process_state):
    split_eval, eval_metric = D.SplitEval._get_variables, ComputeEvalMetric.__call__
    cls = manager_class(ranks=(0, 0), size=4)
    manager = cls()
    assert manager.initialize(device="cpu") is None
    assert manager.using_horovod is True and manager.device == "cpu"
    assert D.HorovodManager.current_manager() is manager
    assert is_wrapped_once(D.SplitEval._get_variables, split_eval)
    assert is_wrapped_once(ComputeEvalMetric.__call__, eval_metric)
    assert process_state.messages(logging.INFO) == ["--> Initializing Horovod <--", "Initialized 4 workers"]
    assert "Hacking into SplitEval and EvalMetricEvaluator classes" in process_state.messages(logging.DEBUG)
    assert vlogger.vroot.level == logging.DEBUG and vlogger.console_handler.level != logging.ERROR

    manager.initialize("gpu")
    assert manager.device == "gpu" and cls.initialize_calls == 1
    assert process_state.messages(logging.WARNING) == [
        "Horovod is being initialized again. This could lead to errors and will not be not executed."]
    assert process_state.messages(logging.INFO).count("Initialized 4 workers") == 1
    assert is_wrapped_once(D.SplitEval._get_variables, split_eval)
    assert is_wrapped_once(ComputeEvalMetric.__call__, eval_metric)


def test_a_failed_initialize_leaves_the_manager_uninitialised_and_a_retry_retries(process_state):
    cls = manager_class(fail=RuntimeError("no network"))
    manager = cls()
    with pytest.raises(RuntimeError, match="no network"):
        manager.initialize("cpu")
    assert manager.using_horovod is False and D.HorovodManager.current_manager() is None
    assert not isinstance(ComputeEvalMetric.__call__, D._HvdEvalDecorator)
    with pytest.raises(RuntimeError, match="no network"):
        manager.initialize("cpu")
    assert cls.initialize_calls == 2


def test_a_second_manager_is_refused_after_its_own_setup_and_wraps_nothing_again(process_state):
    eval_metric = ComputeEvalMetric.__call__
    first = manager_class()()
    first.initialize("cpu")
    second_cls = manager_class()
    second = second_cls()
    with pytest.raises(RuntimeError, match="^A HVD Manager is already in use!$"):
        second.initialize("cpu")
    assert second_cls.initialize_calls == 1 and second.using_horovod is False
    assert D.HorovodManager.current_manager() is first
    assert is_wrapped_once(ComputeEvalMetric.__call__, eval_metric)


# ranks, per-rank logs on, expected file, vroot at ERROR, console at ERROR
LOGGING_CASES = [
    ("master-logs-off", (0, 0), False, None, False, False),
    ("worker-logs-off", (1, 0), False, None, True, False),
    ("master-logs-on", (0, 0), True, "log0_0", False, False),
    ("worker-logs-on", (5, 1), True, "log5_1", False, True),
]


@pytest.mark.parametrize("ranks, logs_on, file_name, vroot_error, console_error",
                         [c[1:] for c in LOGGING_CASES], ids=[c[0] for c in LOGGING_CASES])
def test_per_rank_logging(process_state, monkeypatch, tmp_path, ranks, logs_on, file_name, vroot_error,
                          console_error):
    monkeypatch.setattr(D, "HVD_LOG_DEBUG", logs_on)
    left_over = file_name is not None and ranks != (0, 0)
    if left_over:
        (tmp_path / file_name).write_text("left over from the previous run\n")
    vroot_level, console_level = vlogger.vroot.level, vlogger.console_handler.level
    manager = manager_class(ranks=ranks, size=6)()
    manager.initialize("cpu")
    vlogger.getLogger("vantrel.probe").debug("after %s", "start")

    assert vlogger.vroot.level == (logging.ERROR if vroot_error else vroot_level)
    assert vlogger.console_handler.level == (logging.ERROR if console_error else console_level)
    files = sorted(p.name for p in tmp_path.iterdir())
    assert files == ([file_name] if file_name else [])
    if file_name:
        handler = [h for h in vlogger.vroot.handlers if isinstance(h, logging.FileHandler)
                   and h.baseFilename == str(tmp_path / file_name)]
        assert len(handler) == 1 and handler[0].level == vroot_level
        assert handler[0].formatter is vlogger._log_formatter
        handler[0].flush()
        text = (tmp_path / file_name).read_text()
        assert "left over" not in text and "after start" in text
        assert ("Initialized 6 workers" in text) is (ranks == (0, 0))
        if not left_over:
            assert oct((tmp_path / file_name).stat().st_mode & 0o777) == oct(0o600)
    assert ("Initialized 6 workers" in process_state.messages()) is (ranks == (0, 0))


def test_per_rank_log_failures_come_after_registration(process_state, monkeypatch, tmp_path):
    monkeypatch.setattr(D, "HVD_LOG_DEBUG", True)
    target = tmp_path / "precious"
    target.write_text("keep me")
    os.symlink(str(target), str(tmp_path / "log0_0"))
    manager = manager_class()()
    with pytest.raises(OSError):
        manager.initialize("cpu")
    assert target.read_text() == "keep me"
    assert D.HorovodManager.current_manager() is manager and manager.using_horovod is True
    assert isinstance(ComputeEvalMetric.__call__, D._HvdEvalDecorator)
    assert "Initialized 2 workers" not in process_state.messages()


def test_per_rank_logs_without_ranks_fail_with_a_type_error(process_state, monkeypatch):
    monkeypatch.setattr(D, "HVD_LOG_DEBUG", True)
    manager = manager_class(ranks=None)()
    with pytest.raises(TypeError):
        manager.initialize("cpu")


# --------------------------------------------------------------------------------------------------
# Master-only evaluation


class Native:
    native_model = "native"


def evaluation(calls, result=None, error=None):
    def func(native_model, split, device):
        calls.append((native_model, split, device))
        if error is not None:
            raise error
        return result
    return func


def test_wrapped_metric_on_the_master_evaluates_once_and_returns_the_broadcast(process_state):
    manager = manager_class(ranks=(0, 0), received={"accuracy": "from broadcast"})()
    manager.initialize("cpu")
    calls = []
    metric = ComputeEvalMetric(func=evaluation(calls, {"accuracy": 0.75}))
    assert metric(Native(), {"test": "loader"}, device="dev") == {"accuracy": "from broadcast"}
    assert calls == [("native", "loader", "dev")]
    assert manager.broadcasts == [(0.75, "eval_results")]
    assert process_state.messages(logging.DEBUG).count("Broadcasting eval results") == 1


def test_wrapped_metric_on_a_worker_never_evaluates(process_state):
    manager = manager_class(ranks=(1, 0), received=0.5)()
    manager.initialize("cpu")
    calls = []
    metric = ComputeEvalMetric(func=evaluation(calls, 0.1))
    assert metric(Native(), {"test": "loader"}) == 0.5
    assert calls == [] and manager.broadcasts == [(None, "eval_results")]


def test_a_failure_on_the_master_is_broadcast_and_raised_there(process_state):
    manager = manager_class(ranks=(0, 0))()
    manager.initialize("cpu")
    metric = ComputeEvalMetric(func=evaluation([], error=ZeroDivisionError("division by zero")))
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        metric(Native(), {"test": "loader"})
    assert manager.broadcasts == [(D._MasterEvalFailure("ZeroDivisionError", "division by zero"), "eval_results")]


def test_a_worker_told_of_the_masters_failure_raises_naming_it(process_state):
    failure = D._MasterEvalFailure("KeyError", "'accuracy'")
    manager = manager_class(ranks=(0, 1), received=failure)()
    manager.initialize("cpu")
    with pytest.raises(RuntimeError, match=r"^Evaluation failed on the master process: KeyError: 'accuracy'$"):
        ComputeEvalMetric(func=evaluation([]))(Native(), {"test": "loader"})


# what the failure's broadcast raises; what the master raises, whether the broadcast's error is logged
FAILED_BROADCASTS = [
    (ConnectionError("peer gone"), ValueError, True),
    (KeyboardInterrupt(), KeyboardInterrupt, False),  # an interrupt is never traded for the master's error
]


@pytest.mark.parametrize("broadcast_error,raised,logged", FAILED_BROADCASTS, ids=["connection-error", "interrupt"])
def test_the_masters_error_survives_a_failing_failure_broadcast(process_state, broadcast_error, raised, logged):
    class Manager(manager_class()):
        def broadcast_from_master(self, obj, name):
            raise broadcast_error

    manager = Manager()
    manager.initialize("cpu")
    with pytest.raises(raised):
        ComputeEvalMetric(func=evaluation([], error=ValueError("bad model")))(Native(), {"test": "loader"})
    assert any("peer gone" in m for m in process_state.messages(logging.ERROR)) == logged


class Evaluator:
    def evaluate(self, *args, **kwargs):
        """Evaluates."""
        return (self, args, kwargs)


def test_hvd_eval_wrap_binds_like_a_method_and_passes_arguments_on(process_state):
    manager = manager_class()()
    manager.initialize("cpu")
    original = Evaluator.evaluate
    wrapped = D.hvd_eval_wrap(original)
    assert wrapped.__name__ == "hvd_eval_decorator" and wrapped.__wrapped__ is original
    assert wrapped.__doc__ == "Evaluates."

    class Wrapped(Evaluator):
        evaluate = wrapped

    obj = Wrapped()
    assert Wrapped.evaluate is wrapped
    kwargs = {"k": 1}
    assert obj.evaluate(1, 2, **kwargs) == (obj, (1, 2), {"k": 1})
    assert manager.broadcasts == [((obj, (1, 2), {"k": 1}), "eval_results")]


def test_without_a_manager_in_use_a_wrapped_call_fails_as_on_none(process_state):
    calls = []
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'is_master_node'$"):
        D.hvd_eval_wrap(evaluation(calls))(Native(), "loader", "cpu")
    assert calls == [] and not any("Broadcasting" in m for m in process_state.messages())


# the rank the wrapped call runs on, the host's error it raises there (None: none)
NOT_CALLABLE = [
    ((0, 0), "'int' object is not callable"),
    ((1, 0), None),  # a worker never calls it and gets the master's result
]


@pytest.mark.parametrize("ranks, error", NOT_CALLABLE, ids=["master", "worker"])
def test_a_func_that_cannot_be_called_is_wrapped_and_fails_when_the_master_calls_it(process_state, ranks, error):
    manager = manager_class(ranks=ranks, received="from the master")()
    manager.initialize("cpu")
    wrapped = D.hvd_eval_wrap(5)
    assert wrapped.__wrapped__ == 5
    if error is None:
        assert wrapped("abc") == "from the master"
        return
    with pytest.raises(TypeError, match="^%s$" % error):
        wrapped("abc")
    assert manager.broadcasts == [(D._MasterEvalFailure("TypeError", error), "eval_results")]


def test_nothing_is_wrapped_without_horovod():
    assert not isinstance(ComputeEvalMetric.__call__, D._HvdEvalDecorator)
    assert not isinstance(D.SplitEval.__dict__.get("_get_variables"), D._HvdEvalDecorator)


# --------------------------------------------------------------------------------------------------
# What the module decides when it loads


def load_in_fresh_process(tmp_path, extra_path=(), **env_updates):
    env = dict(os.environ)
    for key in ("VANTREL_DEV_MODE", "HVD_LOG_DEBUG"):
        env.pop(key, None)
    env.update(env_updates)
    env["PYTHONPATH"] = os.pathsep.join(list(extra_path) + [p for p in sys.path if p])
    code = "import vantrel.framework.distributed as d; print(d.CAN_HOROVOD, d.HVD_LOG_DEBUG)"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                          cwd=str(tmp_path))


# dev mode, HVD_LOG_DEBUG (None: unset), expected value
LOG_DEBUG_CASES = [
    ("production-one", None, "1", False),
    ("dev-unset", "1", None, True),
    ("dev-one", "1", "1", True),
    ("dev-zero", "1", "0", False),
    ("dev-true", "1", "true", False),
    ("dev-empty", "1", "", False),
]


@pytest.mark.parametrize("dev, value, expected", [c[1:] for c in LOG_DEBUG_CASES],
                         ids=[c[0] for c in LOG_DEBUG_CASES])
def test_hvd_log_debug_is_read_in_developer_mode_only(tmp_path, dev, value, expected):
    env = {}
    if dev is not None:
        env["VANTREL_DEV_MODE"] = dev
    if value is not None:
        env["HVD_LOG_DEBUG"] = value
    proc = load_in_fresh_process(tmp_path, **env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[-1] == str(expected)


def test_can_horovod_follows_the_import_of_the_horovod_package(tmp_path):
    absent = load_in_fresh_process(tmp_path)
    present = load_in_fresh_process(tmp_path, extra_path=[FAKE_HOROVOD])
    assert absent.returncode == 0 and present.returncode == 0, absent.stderr + present.stderr
    assert absent.stdout.split()[-2] == "False" and present.stdout.split()[-2] == "True"


def test_a_broken_horovod_installation_fails_the_module(tmp_path):
    broken = tmp_path / "broken" / "horovod"
    broken.mkdir(parents=True)
    (broken / "__init__.py").write_text(textwrap.dedent("""\
        raise RuntimeError("horovod was built for another torch")
    """))
    proc = load_in_fresh_process(tmp_path, extra_path=[str(tmp_path / "broken")])
    assert proc.returncode != 0 and "horovod was built for another torch" in proc.stderr
