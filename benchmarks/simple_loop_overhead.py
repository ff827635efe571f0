"""Overhead of a training loop built by SimpleLoop, with the extensions it
installs for a full training, over a hand-written PyTorch loop.

The engine's loop evaluates after every epoch (with its tracker, best-value
flags, best-model copies and patience counter), tracks the training loss with
its NaN breaker, steps a learning-rate schedule, times epochs and iterations,
logs its progress lines (formatted into a buffer; --show prints them) and
writes an encrypted checkpoint after every epoch.  The hand-written loop does
the same model work: forward, backward and step, the loss read back as a
number, the same evaluation passes and the same schedule.  The two run in
interleaved pairs, alternating which goes first, from the same weights, on the
same pre-made batches (the data loader's cost is left out of both).

    .venv/bin/python benchmarks/simple_loop_overhead.py [--pairs 15] [--batches 200] [--epochs 5]

It prints, per pair, the loop machinery's cost per iteration (engine minus
hand-written time, divided by the iterations) and as a share of the
hand-written step, with the median and interquartile range over the pairs;
then the same with a model of negligible cost, which isolates the machinery.
The target is a machinery share of at most 3 % of a 1 ms step.
"""
import argparse
import io
import logging
import os
import statistics
import sys
import tempfile
import time

# Idle BLAS worker threads of numpy compete with the measured thread.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
# Checkpoints of the benchmark go to a home of their own, removed by the system's temporary-file cleaning.
os.environ.setdefault("VANTREL_HOME", tempfile.mkdtemp(prefix="vantrel-benchmark-home-"))

import torch  # noqa: E402
from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402

from halcyra.profiler import Device  # noqa: E402
from vantrel import vlogger  # noqa: E402
from vantrel.core.loop.checkpoint import CheckpointManager  # noqa: E402
from vantrel.core.loop.helper import SimpleLoop  # noqa: E402
from vantrel_torch import TorchForwardPass, TorchFramework, TorchModel, accuracy  # noqa: E402


# --- models and data ------------------------------------------------------------------------

def cnn():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(),
        nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 10))


def negligible():
    return nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(3, 10))


class PremadeSplit:
    """A data split over batches made in advance."""

    def __init__(self, batches):
        self.batches = batches
        self.dataset_size = sum(len(batch[1]) for batch in batches)
        self.batch_size = len(batches[0][1])
        self.forward_pass = TorchForwardPass()
        self.forward_pass.observe(batches[0])

    def __iter__(self):
        return iter(self.batches)

    def __len__(self):
        return len(self.batches)

    def dump_native_info(self):
        return {}

    def load_native_info(self, info):
        return self


def make_batches(count, batch_size, size, seed):
    gen = torch.Generator().manual_seed(seed)
    return [(torch.randn(batch_size, 3, size, size, generator=gen), torch.randint(0, 10, (batch_size,), generator=gen))
            for _ in range(count)]


class CrossEntropy:
    def __call__(self, native_model, batch):
        inputs, labels = batch
        return F.cross_entropy(native_model(inputs), labels)


OPTIMIZER = {"name": "SGD", "lr": 0.01, "momentum": 0.9}
SCHEDULER = {"name": "StepLR", "step_size": 2, "gamma": 0.5}


def section(epochs, checkpoint=True):
    """The "full_trainer" section of a classification job, with a checkpoint every epoch."""
    return {
        "optimizer": dict(OPTIMIZER),
        "loss_function": {"type": CrossEntropy, "kwargs": {}},
        "eval_func": accuracy,
        "eval_split": "test",
        "eval_freq": 1,
        "eval_skip": 0,
        "eval_key": "accuracy",
        "epochs": epochs,
        "best_value": "greater",
        "early_stopping_patience": epochs + 1,
        "timer": "both",
        "device": Device.CPU,
        "scheduler": dict(SCHEDULER),
        "checkpoint": {"manager": CheckpointManager(), "frequency": 1} if checkpoint else None,
        "loop_test": False,
    }


# --- the two runs ----------------------------------------------------------------------------

def run_engine(builder, native):
    model = TorchModel(native, name="bench")
    loop = builder.make(model, verbosity="userinfo", ignore_checkpoint=True)
    start = time.perf_counter()
    loop.loop()
    elapsed = time.perf_counter() - start
    return elapsed, loop.iterations


def run_hand(splits, native, epochs):
    optimizer = torch.optim.SGD(native.parameters(), lr=OPTIMIZER["lr"], momentum=OPTIMIZER["momentum"])
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=SCHEDULER["step_size"],
                                                gamma=SCHEDULER["gamma"])
    start = time.perf_counter()
    iterations = 0
    for _ in range(epochs):
        total = 0.0
        native.train()
        for inputs, labels in splits["train"]:
            optimizer.zero_grad()
            loss = F.cross_entropy(native(inputs), labels)
            loss.backward()
            optimizer.step()
            total += loss.item()
            iterations += 1
        accuracy(native, splits["test"])
        scheduler.step()
    return time.perf_counter() - start, iterations


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q3 - q1


def measure(label, make_native, splits, framework, args, checkpoint=True):
    builder = SimpleLoop(splits, framework, **section(args.epochs, checkpoint))
    torch.manual_seed(0)
    initial = {k: v.clone() for k, v in make_native().state_dict().items()}

    def fresh():
        native = make_native()
        native.load_state_dict(initial)
        return native

    run_hand(splits, fresh(), 1)  # warm-up of both paths (allocator, autograd, first checkpoint)
    run_engine(builder, fresh())

    hand_step, overhead_us, share = [], [], []
    for pair in range(args.pairs):
        runs = {}
        order = ("hand", "engine") if pair % 2 == 0 else ("engine", "hand")
        for kind in order:
            if kind == "hand":
                runs[kind] = run_hand(splits, fresh(), args.epochs)
            else:
                runs[kind] = run_engine(builder, fresh())
        (t_hand, n_hand), (t_engine, n_engine) = runs["hand"], runs["engine"]
        assert n_hand == n_engine, (n_hand, n_engine)
        step = t_hand / n_hand
        extra = (t_engine - t_hand) / n_engine
        hand_step.append(step * 1e3)
        overhead_us.append(extra * 1e6)
        share.append(100.0 * extra / 1e-3)
    print("{}: {} pairs of {} epochs x {} iterations, evaluation{} every epoch".format(
        label, args.pairs, args.epochs, args.batches, " and checkpoint" if checkpoint else ""))
    m, iqr = quartiles(hand_step)
    print("  hand-written step (forward, backward, step, evaluation share): median {:.3f} ms, IQR {:.3f} ms".format(
        m, iqr))
    m, iqr = quartiles(overhead_us)
    print("  loop machinery per iteration: median {:.1f} us, IQR {:.1f} us".format(m, iqr))
    m, iqr = quartiles(share)
    print("  machinery as a share of a 1 ms step: median {:.2f} %, IQR {:.2f} %".format(m, iqr))
    return overhead_us


class _NoStep:
    """A loop optimiser that only computes the loss: what remains is the loop's own work."""

    def __init__(self, native_optimizer):
        self.native_optimizer = native_optimizer

    def optimize_step(self, step):
        step.compute()

    def dump_native_info(self):
        return {}

    def load_native_info(self, info):
        return self


def _constant_loss(native_model, batch):
    return 0.5


def machinery_alone(splits, framework, args, checkpoint):
    """CPU time per iteration of a loop built by SimpleLoop whose step does no
    model work (the evaluation passes still run), minus that of a bare Python
    loop over the same batches; in pairs, alternating which goes first."""
    builder = SimpleLoop(splits, framework, **section(args.epochs, checkpoint))

    def engine():
        loop = builder.make(TorchModel(negligible(), name="bench"), verbosity="userinfo", ignore_checkpoint=True)
        loop.optimizer = _NoStep(loop.optimizer.native_optimizer)
        loop.loss_function = _constant_loss
        start = time.process_time()
        loop.loop()
        return (time.process_time() - start) / loop.iterations

    def bare():
        native = negligible()
        start = time.process_time()
        done = 0
        for _ in range(args.epochs):
            total = 0.0
            for batch in splits["train"]:
                total += _constant_loss(native, batch)
                done += 1
            accuracy(native, splits["test"])
        return (time.process_time() - start) / done

    engine()
    extra = []
    for pair in range(args.pairs):
        first, second = (engine, bare) if pair % 2 == 0 else (bare, engine)
        times = {first: first(), second: second()}
        extra.append(1e6 * (times[engine] - times[bare]))
    m, iqr = quartiles(extra)
    print("machinery alone (no model work, CPU time){}: median {:.1f} us per iteration, IQR {:.1f} us; "
          "{:.2f} % of a 1 ms step".format(", checkpoint every epoch" if checkpoint else "", m, iqr, m / 10))
    return m


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=15, help="interleaved pairs of runs")
    parser.add_argument("--batches", type=int, default=200, help="training batches per epoch")
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--image-size", type=int, default=16)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--show", action="store_true", help="print the progress lines instead of buffering them")
    args = parser.parse_args(argv)

    torch.set_num_threads(args.threads)
    progress = sys.stdout if args.show else io.StringIO()
    handler = logging.StreamHandler(progress)
    handler.setLevel(logging.DEBUG)
    handler.setFormatter(logging.Formatter("%(asctime)s - %(levelname)-s: %(message)s"))
    vlogger.getLogger("vantrel.core.loop.extension").addHandler(handler)

    framework = TorchFramework()
    framework.initialize({})
    splits = {"train": PremadeSplit(make_batches(args.batches, args.batch_size, args.image_size, 0)),
              "test": PremadeSplit(make_batches(4, 64, args.image_size, 1))}
    machinery_alone(splits, framework, args, checkpoint=False)
    machinery_alone(splits, framework, args, checkpoint=True)
    measure("small CNN", cnn, splits, framework, args)
    full = measure("negligible model (machinery alone)", negligible, splits, framework, args)
    bare = measure("negligible model, no checkpoint", negligible, splits, framework, args, checkpoint=False)
    per_write = [(a - b) * args.batches / 1e3 for a, b in zip(full, bare)]
    m, iqr = quartiles(per_write)
    print("one checkpoint write (encryption included): median {:.1f} ms, IQR {:.1f} ms; per iteration of a "
          "{}-iteration epoch: {:.1f} us".format(m, iqr, args.batches, 1e3 * m / args.batches))
    if not args.show:
        lines = progress.getvalue().splitlines()
        print("progress lines written: {}; the last of them:".format(len(lines)))
        for line in lines[-3:]:
            print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
