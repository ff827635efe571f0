"""One process of a two-process Horovod run, launched by test_torch_distributed.py.

Usage: eval_job.py REPORT_PATH SCENARIO, with the rank and rendezvous settings in
the environment (see horovod/torch/__init__.py here).  The process initialises
the torch adapter with "use_horovod", then evaluates through the profiler's
evaluation metric.  It writes what it saw to REPORT_PATH as JSON before the last
evaluation; with SCENARIO "fail" that evaluation fails on the master, and the
process ends with the error it gets.  Every call of the evaluation function is
appended to the file "calls<rank>" in the working directory.
"""
import json
import sys


def main(report_path, scenario):
    import horovod.torch as hvd
    from torch import nn

    import vantrel.vlogger as vlogger
    from halcyra.profiler import ComputeEvalMetric, Device
    from vantrel_torch import TorchFramework, TorchModel

    framework = TorchFramework()
    framework.initialize({"use_horovod": True, "device": Device.CPU})
    manager = framework.horovod_manager
    rank = manager.ranks[0]
    failing = []

    def eval_func(native_model, loader, device):
        with open("calls{}".format(rank), "a") as f:
            f.write("{} {}\n".format(type(native_model).__name__, loader))
        if failing:
            raise ValueError("evaluation broke on rank {}".format(rank))
        return {"accuracy": 0.25 + rank, "loss": 1.5 + rank}

    model = TorchModel(nn.Linear(2, 1))
    metric = ComputeEvalMetric(func=eval_func)
    report = {
        "ranks": list(manager.ranks), "size": manager.size, "master": manager.is_master_node,
        "vroot_level": vlogger.vroot.level, "console_level": vlogger.console_handler.level,
        "metric": metric(model, {"test": "test-loader"}, device=Device.CPU),
    }
    report["broadcast_names"] = list(hvd.broadcast_names)
    with open(report_path, "w") as f:
        json.dump(report, f)
    if scenario == "fail":
        failing.append(True)
        metric(model, {"test": "test-loader"}, device=Device.CPU)
    hvd.shutdown()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
