"""The job entry: construction, the run with its timing and failure ladder,
the reload, and the version; with a double of the conductor."""
import functools
import importlib.metadata
import logging
import os
import subprocess
import sys
import textwrap
import types

import pytest

import vantrel
from vantrel import engine, job, vlogger
from vantrel.vexceptions import NotSupportedError, VUserError

# where the engine under test was loaded from (the sources, or an installed copy)
ENGINE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))


class Wrapped:
    def __init__(self, native):
        self.native_model = native


class Conductor:
    """Stands in for the conductor: keeps its arguments and does at
    `showtime` what the test tells it."""

    made = []
    showtime_does = staticmethod(lambda dryrun: Wrapped("native"))
    reloaded = []

    def __init__(self, *args, **kwargs):
        assert not kwargs
        self.args = args
        self.dryruns = []
        Conductor.made.append(self)

    def showtime(self, dryrun=False):
        self.dryruns.append(dryrun)
        return Conductor.showtime_does(dryrun)

    @staticmethod
    def load_from_pickle(framework, path, native_model):
        Conductor.reloaded.append((framework, path, native_model))
        return Wrapped("reloaded " + path)


@pytest.fixture(autouse=True)
def conductor(monkeypatch):
    module = types.ModuleType("vantrel.conductor")
    module.Conductor = Conductor
    monkeypatch.setitem(sys.modules, "vantrel.conductor", module)
    monkeypatch.setattr(Conductor, "made", [])
    monkeypatch.setattr(Conductor, "reloaded", [])
    return Conductor


@pytest.fixture
def lines(keep_log):
    """The job's own log records, as (level, text)."""
    return keep_log("vantrel.job")


def make_job(cls=None, **kwargs):
    return (cls or job.Job)("framework", {"train": "loader"}, "model", {"delta": 0.01}, **kwargs)


# --- construction ------------------------------------------------------------------

def test_the_conductor_gets_nine_arguments_in_order(conductor):
    j = job.Job("fw", "data", "model", "config", "optimize", "eval", "profilers", "loss", "loss kwargs", "fp")
    assert conductor.made[0].args == ("fw", "data", "model", "config", "eval", "profilers", "loss", "loss kwargs",
                                      "fp")
    assert (j.id, j.vtype, j.conductor) == (vlogger.JOB_ID, "optimize", conductor.made[0])
    make_job()
    assert conductor.made[1].args == ("framework", {"train": "loader"}, "model", {"delta": 0.01}) + (None,) * 5


@pytest.mark.parametrize("vtype,shown", [("Optimize", "Optimize"), (None, "None"), (1, "1"), ("", "")],
                         ids=["capitalised", "none", "number", "empty"])
def test_only_the_optimize_job_type_is_supported(conductor, vtype, shown):
    with pytest.raises(NotSupportedError) as caught:
        make_job(vtype=vtype)
    assert str(caught.value) == "Unsupported job type: " + shown
    assert conductor.made == []


def test_vantrel_is_an_alias_of_job(conductor):
    alias = make_job(job.Vantrel)
    assert isinstance(alias, job.Job) and type(alias).__mro__[1] is job.Job
    assert job.Vantrel.__doc__ == job.Job.__doc__
    assert alias.run() == "native" and alias.id == make_job().id == vlogger.JOB_ID


JOB_PARAMETERS = [("framework", None), ("data", None), ("model", None), ("config", None), ("vtype", "optimize"),
                  ("eval_func", None), ("custom_profiler_functions", None), ("loss_function_cls", None),
                  ("loss_function_kwargs", None), ("forward_pass", None)]


@pytest.mark.parametrize("cls", ["Job", "Vantrel"])
def test_the_job_shows_its_named_parameters_and_documents_each(cls):
    import inspect

    cls = getattr(job, cls)
    parameters = inspect.signature(cls).parameters
    assert [(p.name, None if p.default is p.empty else p.default) for p in parameters.values()] == JOB_PARAMETERS
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters.values())
    assert [p.name for p in parameters.values() if p.default is p.empty] == ["framework", "data", "model", "config"]
    assert all(name + ":" in cls.__doc__ for name, _ in JOB_PARAMETERS)
    assert str(inspect.signature(cls.run)) == "(self, dryrun=False)"
    assert str(inspect.signature(cls.load_from_pickle)) == "(framework, path, native_model)"
    assert "None" in cls.run.__doc__ and "dryrun" in cls.run.__doc__


# A call that does not fit the parameters fails as a Python function's would,
# naming the argument, before anything is built.
BAD_CALLS = [
    ("unknown-keyword", (), dict(framework=1, data=2, model=3, config={}, dat=4),
     r"^Job\.__init__\(\) got an unexpected keyword argument 'dat'$"),
    ("missing", (1, 2, 3), {}, r"^Job\.__init__\(\) missing a required argument: 'config'$"),
    ("too-many", tuple(range(11)), {}, r"^Job\.__init__\(\) too many positional arguments$"),
    ("twice", (1, 2, 3, 4), dict(model=5), r"^Job\.__init__\(\) multiple values for argument 'model'$"),
]


@pytest.mark.parametrize("case,args,kwargs,message", BAD_CALLS, ids=[row[0] for row in BAD_CALLS])
def test_a_call_that_does_not_fit_fails_as_pythons_does(conductor, case, args, kwargs, message):
    for cls in (job.Job, job.Vantrel):
        with pytest.raises(TypeError, match=message):
            cls(*args, **kwargs)
    with pytest.raises(TypeError, match=r"^Job\.run\(\) got an unexpected keyword argument 'dry_run'$"):
        make_job().run(dry_run=True)
    assert len(conductor.made) == 1


def test_a_type_error_from_the_body_is_not_rewritten(conductor, monkeypatch):
    def refuse(self, *args):
        raise TypeError("the conductor's own complaint")

    monkeypatch.setattr(conductor, "__init__", refuse)
    with pytest.raises(TypeError, match="^the conductor's own complaint$"):
        make_job()


def test_version_is_that_of_the_installed_distribution():
    try:
        expected = importlib.metadata.version("vantrel-engine")
    except importlib.metadata.PackageNotFoundError:
        expected = "unknown"
    assert engine.__version__ == expected and isinstance(engine.__version__, str)


# --- the run -----------------------------------------------------------------------

@pytest.mark.parametrize("args,kwargs,dryrun", [((), {}, False), ((True,), {}, True), ((), {"dryrun": True}, True)],
                         ids=["default", "positional", "keyword"])
def test_dryrun_reaches_showtime_as_a_keyword(conductor, args, kwargs, dryrun):
    j = make_job()
    j.run(*args, **kwargs)
    assert j.conductor.dryruns == [dryrun]


class UserCodeError(ValueError):
    pass


def closing(job_id, seconds="0:00:00"):
    return [(logging.INFO, "Job with ID {} finished".format(job_id)),
            (logging.INFO, "Total execution time: {} (d, hh:mm:ss)".format(seconds)),
            (logging.INFO, "Log has been exported to: {}".format(vlogger.local_file_path))]


def raising(error):
    def showtime(dryrun):
        raise error
    showtime.error = error
    return showtime


# what showtime does, developer mode; what run gives, the lines after the start
LADDER = [
    ("model", lambda d: Wrapped("native"), False, "native", "closing"),
    ("none", lambda d: None, False, None, "closing"),
    ("user-error", raising(VUserError("Please provide a delta")), False, None, "user"),
    ("user-error-dev", raising(VUserError("Please provide a delta")), True, VUserError, []),
    ("other-error", raising(UserCodeError("bad batch")), False, None, "ooops"),
    ("other-error-dev", raising(UserCodeError("bad batch")), True, UserCodeError, []),
    ("keyboard-interrupt", raising(KeyboardInterrupt()), False, SystemExit, []),
    ("keyboard-interrupt-dev", raising(KeyboardInterrupt()), True, SystemExit, []),
    ("outside-exception-family", raising(GeneratorExit()), False, GeneratorExit, []),
]


@pytest.mark.parametrize("case,showtime,dev,outcome,after", LADDER, ids=[row[0] for row in LADDER])
def test_failure_ladder(monkeypatch, conductor, lines, case, showtime, dev, outcome, after):
    monkeypatch.setattr(conductor, "showtime_does", staticmethod(showtime))
    if dev:
        monkeypatch.setenv("VANTREL_DEV_MODE", "1")
    hook_before = sys.unraisablehook
    j = make_job()
    if isinstance(outcome, type):
        with pytest.raises(outcome) as caught:
            j.run()
        if outcome is SystemExit:
            assert caught.value.code == 1
        else:
            assert caught.value is showtime.error  # the same object, unchanged
    else:
        assert j.run() == outcome
    assert lines[0] == (logging.INFO, "Starting job with ID: " + j.id)
    rest = lines[1:]
    if after == "closing":
        assert rest == closing(j.id)
    elif after == "user":
        assert rest == [(logging.ERROR, "Please provide a delta")] + closing(j.id)
    elif after == "ooops":
        assert rest[0] == (logging.ERROR, "Ooops something went wrong, job id " + j.id)
        assert rest[1][0] == logging.ERROR and rest[1][1].endswith("UserCodeError: bad batch\n ")
        assert rest[2][0] == logging.CRITICAL and rest[2][1].startswith("Traceback (most recent call last):")
        assert rest[3:] == closing(j.id)
    else:
        assert rest == after
    assert sys.unraisablehook is hook_before  # the job's own hook is gone, whatever the outcome


@pytest.mark.parametrize("cache", ["1", "0"], ids=["cache-on", "cache-off"])
def test_an_interrupted_job_logs_nothing_whatever_the_cache(monkeypatch, conductor, lines, cache):
    monkeypatch.setenv("VANTREL_CACHE", cache)
    monkeypatch.setattr(conductor, "showtime_does", staticmethod(raising(KeyboardInterrupt())))
    j = make_job()
    with pytest.raises(SystemExit) as caught:
        j.run()
    assert caught.value.code == 1
    assert lines == [(logging.INFO, "Starting job with ID: " + j.id)]


class InterruptedFinaliser:
    def __del__(self):
        raise KeyboardInterrupt


def interrupted_in_a_finaliser(dryrun):
    InterruptedFinaliser()  # collected at once: the interrupt meets it in its __del__
    return Wrapped("native")


def interrupted_in_a_weakref_callback(dryrun):
    import weakref

    class Cache:
        pass

    def forget(reference):
        raise KeyboardInterrupt

    kept = Cache()
    reference = weakref.ref(kept, forget)  # noqa: F841  (the callback runs only while the reference lives)
    del kept
    return Wrapped("native")


def interrupted_in_a_finaliser_then_failing(error):
    def showtime(dryrun):
        InterruptedFinaliser()
        raise error  # before Python has raised the interrupt delivered again
    return showtime


# where the interrupt meets Python code that cannot let it propagate, and what
# the job does after it
SWALLOWED = [
    ("finaliser", interrupted_in_a_finaliser),
    ("weakref-callback", interrupted_in_a_weakref_callback),
    ("finaliser-then-an-error", interrupted_in_a_finaliser_then_failing(UserCodeError("bad batch"))),
    ("finaliser-then-a-user-error", interrupted_in_a_finaliser_then_failing(VUserError("Please provide a delta"))),
]


@pytest.mark.usefixtures("ctrl_c_handled")  # the interrupt is delivered again as a Ctrl-C
@pytest.mark.parametrize("case,showtime", SWALLOWED, ids=[row[0] for row in SWALLOWED])
def test_an_interrupt_a_finaliser_could_not_raise_still_stops_the_job(monkeypatch, conductor, lines, capfd, case,
                                                                      showtime):
    monkeypatch.setattr(conductor, "showtime_does", staticmethod(showtime))
    hook_before = sys.unraisablehook
    j = make_job()
    with pytest.raises(SystemExit) as caught:
        j.run()
    assert caught.value.code == 1
    assert lines == [(logging.INFO, "Starting job with ID: " + j.id)]
    assert "Exception ignored" not in capfd.readouterr().err
    assert sys.unraisablehook is hook_before


# which of two jobs on two threads, the second begun while the first runs, ends first
OVERLAPPING = [("the-second", ("second", "first")), ("the-first", ("first", "second"))]


@pytest.mark.parametrize("order", [row[1] for row in OVERLAPPING], ids=[row[0] for row in OVERLAPPING])
def test_jobs_on_two_threads_give_the_process_its_own_hook_back_whichever_ends_first(conductor, order):
    import threading

    hook_before = sys.unraisablehook
    begun = {name: threading.Event() for name in ("first", "second")}
    may_end = {name: threading.Event() for name in ("first", "second")}
    outcome = {}

    def showtime(name):
        def run(dryrun):
            begun[name].set()
            assert may_end[name].wait(60)
            # the redelivery stays in force for the job still running
            outcome[name + " in force"] = sys.unraisablehook is not hook_before
            return Wrapped(name)
        return run

    def run_job(name):
        j = make_job()
        j.conductor.showtime = showtime(name)
        outcome[name] = j.run()

    threads = {name: threading.Thread(target=run_job, args=(name,)) for name in ("first", "second")}
    threads["first"].start()
    assert begun["first"].wait(60)
    threads["second"].start()
    assert begun["second"].wait(60)
    for name in order:
        may_end[name].set()
        threads[name].join(60)
    assert outcome == {"first": "first", "second": "second", "first in force": True, "second in force": True}
    assert sys.unraisablehook is hook_before


def test_an_unraisable_error_other_than_an_interrupt_goes_to_the_processs_hook(monkeypatch, conductor):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: seen.append(unraisable.exc_type))

    class Failing:
        def __del__(self):
            raise ValueError("a finaliser's own error")

    def showtime(dryrun):
        Failing()
        return Wrapped("native")

    monkeypatch.setattr(conductor, "showtime_does", staticmethod(showtime))
    assert make_job().run() == "native"
    assert seen == [ValueError]


def test_keyboard_interrupt_exits_with_status_1_after_the_run_log_is_written(tmp_path):
    secret = "0123456789abcdef0123456789abcdef"
    script = textwrap.dedent("""
        import sys, types
        conductor = types.ModuleType("vantrel.conductor")

        class Conductor:
            def __init__(self, *args):
                pass

            def showtime(self, dryrun=False):
                raise KeyboardInterrupt

        conductor.Conductor = Conductor
        sys.modules["vantrel.conductor"] = conductor
        from vantrel import job, vlogger
        print(vlogger.local_file_path, flush=True)
        job.Job("fw", {}, "model", {}).run()
        print("returned")
    """)
    env = dict(os.environ, VANTREL_HOME=str(tmp_path), VANTREL_SECRET=secret)
    env["PYTHONPATH"] = os.pathsep.join([ENGINE_ROOT, env.get("PYTHONPATH", "")])
    env.pop("VANTREL_DEV_MODE", None)
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "returned" not in proc.stdout and "Traceback" not in proc.stderr
    log_path = proc.stdout.splitlines()[0]
    out = tmp_path / "run.txt"
    vlogger.decrypt_log_to_file(secret, log_path, str(out))
    text = out.read_text()
    assert "Starting job with ID" in text and "finished" not in text and "interrupted" not in text


# A whole job on the digits in a new interpreter, with a real SIGINT at one
# moment: `os.kill` of the process itself where the moment is a call of the
# user's code, the test's own signal where it is a line of the job's report.
INTERRUPTED_JOB = textwrap.dedent("""
    import os, signal, sys, traceback, weakref
    # a launcher that ignores SIGINT passes that on to its children: the
    # signal this job is sent must raise here as a Ctrl-C does
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import torch
    from torch import nn
    from torch.nn import functional as F
    from digits_support import digits_loaders, trained_plainly
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework, accuracy

    moment, out = sys.argv[1], sys.argv[2]

    def interrupt():
        os.kill(os.getpid(), signal.SIGINT)

    def exporting():
        return any(frame.name == "save_pkl" for frame in traceback.extract_stack())

    class Forgotten:
        pass

    class PlainCNN(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1, self.conv2 = nn.Conv2d(1, 8, 3, padding=1), nn.Conv2d(8, 16, 3, padding=1)
            self.fc = nn.Linear(16 * 2 * 2, 10)

        def forward(self, x):
            x = F.max_pool2d(F.relu(self.conv1(x)), 2)
            return self.fc(F.max_pool2d(F.relu(self.conv2(x)), 2).flatten(1))

        def state_dict(self, *args, **kwargs):
            if exporting() and moment == "export-raises":
                raise KeyboardInterrupt
            if exporting() and moment == "export-finaliser":
                # as PyTorch's weak caches do: a callback that runs when the
                # signal comes, where Python cannot raise it
                kept = Forgotten()
                self._reference = weakref.ref(kept, lambda reference: interrupt())
                del kept
            return super().state_dict(*args, **kwargs)

    def evaluate(native_model, data_split, device=None):
        if moment == "reference-evaluation":
            interrupt()
        return accuracy(native_model, data_split, device=device)

    loaders = digits_loaders(train_size=512, test_size=256)
    model = trained_plainly(PlainCNN, loaders, epochs=2)
    config = {"delta": 0.05, "export": {"format": "pkl", "kwargs": {"root_path": out}},
              "full_trainer": {"epochs": 5},
              "honel": {"loop_params": {"epochs": 5}}}
    print("ready", flush=True)
    Vantrel(TorchFramework(), loaders, model, config, eval_func=evaluate).run()
    print("the job went on to its end", flush=True)
""")

# the moment, the line of the report the test sends its own signal after (None: the job sends it)
INTERRUPT_MOMENTS = [
    ("reference-evaluation", None),
    ("export-raises", None),
    ("export-finaliser", None),
    ("fine-tuning", "Starting ... [0%]"),
]


@pytest.mark.parametrize("moment,after_line", INTERRUPT_MOMENTS, ids=[row[0] for row in INTERRUPT_MOMENTS])
def test_a_real_interrupt_stops_a_real_job_and_logs_nothing(tmp_path, moment, after_line):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import signal

    env = dict(os.environ, VANTREL_HOME=str(tmp_path / "home"), VANTREL_CACHE="0", PYTHONUNBUFFERED="1")
    env.pop("VANTREL_DEV_MODE", None)
    env["PYTHONPATH"] = os.pathsep.join([ENGINE_ROOT, os.path.dirname(os.path.abspath(__file__)),
                                         env.get("PYTHONPATH", "")])
    (tmp_path / "out").mkdir()
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_JOB, moment, str(tmp_path / "out")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in child.stdout:
            lines.append(line)
            if after_line is not None and after_line in line:
                child.send_signal(signal.SIGINT)
                lines.extend(child.stdout)
                break
        err = child.stderr.read()
        status = child.wait(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
    out = "".join(lines)
    assert status == 1, out[-3000:] + err[-3000:]
    assert "Starting job with ID" in out and "interrupted" not in out, out[-3000:]
    assert "the job went on to its end" not in out and "finished" not in out
    assert "Exception ignored" not in err and "Traceback" not in err, err[-3000:]


# how a job a script starts in the background, or some CI runners, start the
# suite: with SIGINT ignored, which the test process and its children inherit
IGNORING_LAUNCHER = textwrap.dedent("""
    import signal, subprocess, sys
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(subprocess.call(sys.argv[1:]))
""")


def test_the_interrupt_tests_hold_under_a_launcher_that_ignores_ctrl_c(tmp_path):
    # the tests in this process; the real jobs above take too long to run twice
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ENGINE_ROOT, env.get("PYTHONPATH", "")])
    tests = os.path.abspath(__file__) + "::test_an_interrupt_a_finaliser_could_not_raise_still_stops_the_job"
    proc = subprocess.run([sys.executable, "-c", IGNORING_LAUNCHER, sys.executable, "-m", "pytest", "-q",
                           "-p", "no:cacheprovider", tests], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0 and "{} passed".format(len(SWALLOWED)) in proc.stdout, \
        proc.stdout[-3000:] + proc.stderr[-3000:]


@pytest.mark.parametrize("elapsed,shown", [(3725.4, "1:02:05"), (86407.0, "1 day, 0:00:07"), (-12.0, "0:00:12")],
                         ids=["hours", "a-day", "clock-set-back"])
def test_total_execution_time(monkeypatch, lines, elapsed, shown):
    readings = iter([1000.0, 1000.0 + elapsed])
    monkeypatch.setattr(job, "time", types.SimpleNamespace(time=lambda: next(readings)))
    make_job().run()
    assert (logging.INFO, "Total execution time: {} (d, hh:mm:ss)".format(shown)) in lines


def test_load_from_pickle_goes_through_the_conductor(conductor):
    assert job.Job.load_from_pickle("fw", "opt_model.pkl", "native") == "reloaded opt_model.pkl"
    assert job.Vantrel.load_from_pickle(framework="fw", path="p", native_model="n") == "reloaded p"
    assert conductor.reloaded == [("fw", "opt_model.pkl", "native"), ("fw", "p", "n")]


# --- the failure tail --------------------------------------------------------------

def engine_frame(call):
    """`call()` from a frame whose file lies in a "vantrel" directory, as an
    engine module written in Python would show."""
    namespace = {"call": call}
    exec(compile("def stage():\n    return call()\n", "/opt/site/vantrel/stage.py", "exec"), namespace)
    return namespace["stage"]()


def users_forward():
    raise UserCodeError("shapes differ")


def package_named_error():
    raise RuntimeError("vantrel.core could not rewrite the layer")


def multi_line_error():
    raise RuntimeError("vantrel.core could not rewrite the layer\nsecond line")


def chained():
    try:
        users_forward()
    except UserCodeError as error:
        raise RuntimeError("vantrel wrapped it") from error


# what the engine calls; the tail's lines (each after the first begins with a blank)
TAILS = [
    ("user-frames-after-the-engine", lambda: engine_frame(users_forward),
     lambda lines: lines[0].startswith('  File "') and "users_forward" in lines[0]
     and lines[-2:] == ["test_job.UserCodeError: shapes differ", ""]),
    ("exception-line-names-the-package", lambda: engine_frame(package_named_error),
     lambda lines: lines == ["RuntimeError: vantrel.core could not rewrite the layer", ""]),
    ("multi-line-exception", lambda: engine_frame(multi_line_error),
     lambda lines: lines == ["RuntimeError: vantrel.core could not rewrite the layer", "second line", ""]),
    ("no-line-names-the-package", users_forward,
     lambda lines: lines[0] == "Traceback (most recent call last):"
     and lines[-2:] == ["test_job.UserCodeError: shapes differ", ""]),
    ("chained", chained,
     lambda lines: lines[-2:] == ["RuntimeError: vantrel wrapped it", ""]),
]


@pytest.mark.parametrize("case,call,check", TAILS, ids=[row[0] for row in TAILS])
def test_failure_tail_ends_with_the_exceptions_own_lines(monkeypatch, conductor, lines, case, call, check):
    monkeypatch.setattr(conductor, "showtime_does", staticmethod(lambda dryrun: call()))
    assert make_job().run() is None
    tail = lines[2][1]
    parts = tail.split("\n")
    assert all(part.startswith(" ") for part in parts[1:])
    assert check([parts[0]] + [part[1:] for part in parts[1:]]), tail
    assert lines[3][0] == logging.CRITICAL


def test_the_module_holds_what_it_imports(monkeypatch):
    import importlib

    monkeypatch.undo()  # the real conductor module
    for name, source in [("Conductor", "vantrel.conductor"), ("NotSupportedError", "vantrel.vexceptions"),
                         ("VUserError", "vantrel.vexceptions"), ("is_dev_mode", "vantrel.core.tools")]:
        assert getattr(job, name) is getattr(importlib.import_module(source), name), name
    assert job.vlogger is vlogger


def test_a_conductor_replaced_on_the_jobs_own_module_is_used(monkeypatch):
    class Other(Conductor):
        pass

    monkeypatch.setattr(job, "Conductor", Other)
    assert type(make_job().conductor) is Other
    assert job.Job.load_from_pickle("fw", "m.pkl", "native") == "reloaded m.pkl"


def test_an_error_raised_without_any_python_frame_is_reported(conductor, lines):
    # compiled code between the job and the error leaves no traceback object
    j = make_job()
    j.conductor.showtime = functools.partial(int, "x")  # int() refuses the keyword dryrun
    assert j.run() is None
    assert lines[1] == (logging.ERROR, "Ooops something went wrong, job id " + j.id)
    assert lines[2][1].startswith("TypeError: ") and "dryrun" in lines[2][1]
    assert lines[3][0] == logging.CRITICAL and lines[3][1].startswith("TypeError: ")
    assert lines[4:] == closing(j.id)
