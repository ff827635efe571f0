"""One process of a two-process Horovod run, launched by test_torch_distributed.py.

Usage: eval_job.py REPORT_PATH SCENARIO, with the rank and rendezvous settings in
the environment (see horovod/torch/__init__.py here).  The process initialises
the torch adapter with "use_horovod", trains a small model for one epoch in a
training loop that evaluates it on the "test" split after the epoch, then
evaluates it through the profiler's evaluation metric.  It writes what it saw
to REPORT_PATH as JSON before a last evaluation; with SCENARIO "fail" that evaluation fails on the master, and the
process ends with the error it gets.  Every call of the evaluation function is
appended to the file "calls<rank>" in the working directory.
"""
import json
import sys


def squared_error(native_model, batch):
    import torch.nn.functional as F

    inputs, targets = batch
    return F.mse_loss(native_model(inputs), targets)


def train_one_epoch(framework, model, splits, split_eval):
    from vantrel.core.loop.grundel import EventSubscriber
    from vantrel.core.loop.loop import TrainingLoop

    class StopAfterFirstEpoch(EventSubscriber):
        def __init__(self):
            super().__init__(after_epoch=True, priority=-20)

        def event_do(self, event):
            self.main_loop.state.finished = True

    factory = framework.tessel.native_optimizer_factory_from_dict({"name": "SGD", "lr": 0.01})
    optimizer = framework.tessel.loop_optimizer_cls(factory.make(model.native_model))
    loop = TrainingLoop(splits, model, squared_error, optimizer, extensions=[split_eval, StopAfterFirstEpoch()])
    loop.loop()
    return dict(loop.state.epoch_records[0].items())


def main(report_path, scenario):
    import horovod.torch as hvd
    import torch
    from torch import nn

    import vantrel.vlogger as vlogger
    from halcyra.profiler import ComputeEvalMetric, Device
    from vantrel.core.loop.extension import SplitEval
    from vantrel_torch import TorchFramework

    framework = TorchFramework()
    framework.initialize({"use_horovod": True, "device": Device.CPU})
    manager = framework.horovod_manager
    rank = manager.ranks[0]
    failing = []

    def eval_func(native_model, loader, device):
        with open("calls{}".format(rank), "a") as f:
            f.write("{} {}\n".format(type(native_model).__name__, type(loader).__name__))
        if failing:
            raise ValueError("evaluation broke on rank {}".format(rank))
        return {"accuracy": 0.25 + rank, "loss": 1.5 + rank}

    data = torch.utils.data.TensorDataset(torch.randn(8, 2), torch.randn(8, 1))
    loaders = {name: torch.utils.data.DataLoader(data, batch_size=4) for name in ("train", "test")}
    splits = framework.create_dl(loaders)
    model = framework.parse_model(nn.Linear(2, 1), {})
    metric = ComputeEvalMetric(func=eval_func)
    report = {
        "ranks": list(manager.ranks), "size": manager.size, "master": manager.is_master_node,
        "vroot_level": vlogger.vroot.level, "console_level": vlogger.console_handler.level,
        "split_eval": train_one_epoch(framework, model, splits, SplitEval(eval_func, "test", after_epoch=True)),
        "metric": metric(model, splits, device=Device.CPU),
    }
    report["broadcast_names"] = list(hvd.broadcast_names)
    with open(report_path, "w") as f:
        json.dump(report, f)
    if scenario == "fail":
        failing.append(True)
        metric(model, splits, device=Device.CPU)


def record_threads_left(path):
    """Names of the threads other than the interpreter's own, one a line."""
    import os

    tasks = "/proc/self/task"
    names = (open(os.path.join(tasks, task, "comm")).read().strip() for task in os.listdir(tasks))
    with open(path, "w") as f:
        f.write("".join(name + "\n" for name in sorted(names) if name != "python"))


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2])
    finally:
        # A process ending on an error closes its group as one ending well
        # does: both sides meet at the barrier first, so neither tears its
        # connections down while the other still has a collective open.
        import horovod.torch as hvd
        import torch.distributed as dist

        rank = dist.get_rank() if dist.is_initialized() else None
        hvd.shutdown()
        if rank is not None:
            record_threads_left("threads{}".format(rank))
