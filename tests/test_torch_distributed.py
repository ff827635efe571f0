"""The torch adapter's Horovod manager, and real two-process runs.

Horovod itself is not installed here: the two-process tests put the stand-in
package of tests/fake_horovod on the path, which carries out the manager's calls
with torch.distributed (gloo, loopback address, a free port).
"""
import json
import os
import socket
import subprocess
import sys
import time
import types

import pytest

from halcyra.profiler import Device
from vantrel.framework import distributed as D
from vantrel.vexceptions import HorovodImportError
from vantrel_torch.distributed import TorchHorovodManager, horovod_manager

FAKE_HOROVOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_horovod")
JOB = os.path.join(FAKE_HOROVOD, "eval_job.py")
RUN_TIMEOUT = 90  # seconds for both processes together; a hang fails the test instead of blocking it


# --------------------------------------------------------------------------------------------------
# In this process


def test_the_process_manager_is_one_torch_manager():
    manager = horovod_manager()
    assert isinstance(manager, TorchHorovodManager) and horovod_manager() is manager
    with pytest.raises(TypeError, match="twice unallowed"):
        TorchHorovodManager()


@pytest.fixture
def fake_hvd(monkeypatch):
    """A recording horovod.torch, seen as rank 3 of 8, local rank 1."""
    calls = []
    module = types.SimpleNamespace(
        init=lambda: calls.append("init"), rank=lambda: 3, local_rank=lambda: 1, size=lambda: 8,
        broadcast_object=lambda obj, root_rank=0, name=None: calls.append((obj, root_rank, name)) or "received")
    monkeypatch.setitem(sys.modules, "horovod", types.ModuleType("horovod"))
    monkeypatch.setitem(sys.modules, "horovod.torch", module)
    manager = horovod_manager()
    for name in ("ranks", "size", "device"):
        monkeypatch.setattr(manager, name, getattr(manager, name))
    return manager, calls


def test_initialize_and_broadcast_go_through_horovod_torch(fake_hvd):
    manager, calls = fake_hvd
    manager._initialize()
    assert (manager.ranks, manager.size, calls) == ((3, 1), 8, ["init"])
    assert manager.broadcast_from_master({"a": 1}, "eval_results") == "received"
    assert calls[1:] == [({"a": 1}, 0, "eval_results")]


def test_horovod_without_its_torch_support_is_an_import_error(monkeypatch):
    monkeypatch.setattr(D, "CAN_HOROVOD", True)
    monkeypatch.setitem(sys.modules, "horovod.torch", None)
    manager = horovod_manager()
    with pytest.raises(HorovodImportError, match="Horovod build that matches the installed torch"):
        manager.initialize(Device.CPU)
    assert manager.using_horovod is False and D.HorovodManager.current_manager() is None


# --------------------------------------------------------------------------------------------------
# Two real processes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_two_ranks(tmp_path, scenario, **env_updates):
    """Runs eval_job.py as ranks 0 and 1 and returns, per rank, (exit status,
    output, error output, report or None, evaluation calls)."""
    port = free_port()
    procs = []
    for rank in (0, 1):
        env = dict(os.environ)
        for key in ("VANTREL_DEV_MODE", "VANTREL_ACCEPTANCE_TESTS", "HVD_LOG_DEBUG"):
            env.pop(key, None)
        env.update(env_updates)
        env.update(RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE="2", MASTER_ADDR="127.0.0.1",
                   MASTER_PORT=str(port), FAKE_HVD_TIMEOUT="20",
                   PYTHONPATH=os.pathsep.join([FAKE_HOROVOD] + [p for p in sys.path if p]))
        out, err = (open(str(tmp_path / "{}{}.txt".format(kind, rank)), "w") for kind in ("out", "err"))
        procs.append(subprocess.Popen([sys.executable, JOB, str(tmp_path / "report{}.json".format(rank)), scenario],
                                      env=env, cwd=str(tmp_path), stdout=out, stderr=err))
        out.close()
        err.close()
    deadline = time.monotonic() + RUN_TIMEOUT
    try:
        for proc in procs:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        pytest.fail("the two processes did not finish within {} s".format(RUN_TIMEOUT))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    results = []
    for rank, proc in enumerate(procs):
        report = tmp_path / "report{}.json".format(rank)
        calls = tmp_path / "calls{}".format(rank)
        results.append((proc.returncode, (tmp_path / "out{}.txt".format(rank)).read_text(),
                        (tmp_path / "err{}.txt".format(rank)).read_text(),
                        json.loads(report.read_text()) if report.exists() else None,
                        calls.read_text().splitlines() if calls.exists() else []))
    # Whichever way a run ends, its group is gone before the interpreter exits:
    # gloo threads still running then abort a process whose peer closes first.
    for rank in (0, 1):
        threads = tmp_path / "threads{}".format(rank)
        assert threads.exists(), results[rank][2][-3000:]
        assert [name for name in threads.read_text().splitlines() if "gloo" in name] == [], rank
    return results


MASTER_RESULT = {"accuracy": 0.25, "loss": 1.5}


def test_two_processes_evaluate_on_the_master_only_and_end_together_on_its_failure(tmp_path):
    started = time.monotonic()
    (status0, out0, err0, master, calls0), (status1, out1, err1, worker, calls1) = run_two_ranks(tmp_path, "fail")
    assert master is not None and worker is not None, err0[-3000:] + err1[-3000:]
    assert (master["ranks"], master["size"], master["master"]) == ([0, 0], 2, True)
    assert (worker["ranks"], worker["size"], worker["master"]) == ([1, 1], 2, False)
    # the loop's split evaluation and the profiler's metric: run by the master alone, its result received everywhere
    assert master["split_eval"] == worker["split_eval"] == {"test_accuracy": 0.25, "test_loss": 1.5}
    assert master["metric"] == worker["metric"] == 0.25
    assert master["broadcast_names"] == worker["broadcast_names"] == ["eval_results"] * 2
    # production mode, no per-rank logs: the worker's logger tree keeps to errors
    assert master["vroot_level"] == 10 and worker["vroot_level"] == 40
    assert "--> Initializing Horovod <--" in out0 and "--> Initializing Horovod <--" in out1
    assert "Initialized 2 workers" in out0 and "Initialized 2 workers" not in out1
    assert not [name for name in os.listdir(str(tmp_path)) if name.startswith("log")]
    # the last evaluation fails on the master: both processes end with that error, promptly
    assert calls0 == ["Linear TorchDataSplit"] * 3 and calls1 == []
    assert status0 != 0 and status1 != 0
    assert err0.splitlines()[-1].endswith("ValueError: evaluation broke on rank 0")
    assert err1.splitlines()[-1].endswith(
        "RuntimeError: Evaluation failed on the master process: ValueError: evaluation broke on rank 0")
    assert time.monotonic() - started < 60


def test_two_processes_with_per_rank_logs(tmp_path):
    (status0, out0, err0, master, calls0), (status1, out1, err1, worker, calls1) = run_two_ranks(
        tmp_path, "ok", VANTREL_DEV_MODE="1")
    assert status0 == 0 and status1 == 0, err0[-3000:] + err1[-3000:]
    assert master["split_eval"] == worker["split_eval"] == {"test_accuracy": 0.25, "test_loss": 1.5}
    assert master["metric"] == worker["metric"] == 0.25 and len(calls0) == 2 and calls1 == []
    assert master["vroot_level"] == worker["vroot_level"] == 10
    assert worker["console_level"] == 40 and master["console_level"] == 10
    log0, log1 = (tmp_path / "log0_0").read_text(), (tmp_path / "log1_1").read_text()
    assert "Initialized 2 workers" in log0 and "Initialized 2 workers" not in log1
    assert "Broadcasting eval results" in log0 and "Broadcasting eval results" in log1
    assert "Broadcasting eval results" in out0 and "Broadcasting eval results" not in out1
