"""Overhead of the engine's training loop over a hand-written PyTorch loop.

Trains the same small CNN, from the same initial weights, for the same number
of iterations (a) through ``TrainingLoop`` with a realistic set of extensions
subscribed to every event and (b) with a plain PyTorch loop, alternating the
two several times in one process, and prints the time ratio (a) / (b) and the
loop machinery's own cost (the loop with the same extensions around no model),
each as the median and spread over the interleaved pairs of runs.

    .venv/bin/python benchmarks/loop_overhead.py [--iterations 3000] [--repeats 5]

The target is a ratio of at most 1.03 for a step of about 1 ms.
"""
import argparse
import logging
import os
import statistics
import sys
import time

# Idle BLAS worker threads of numpy compete with the measured thread.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import torch  # noqa: E402
from torch import nn

from vantrel.core.loop import grundel  # noqa: E402
from vantrel.core.loop.loop import TrainingLoop  # noqa: E402

try:  # the adapter's loop optimiser when it is installed
    from vantrel_torch.optim import TorchLoopOptimizer as LoopOptimizer
except ImportError:  # pragma: no cover - a minimal one otherwise
    from vantrel.framework.tessel import LoopOptimizer as _Base

    class LoopOptimizer(_Base):
        def optimize_step(self, step):
            self.native_optimizer.zero_grad()
            step.compute().backward()
            self.native_optimizer.step()

        def dump_native_info(self):
            return self.native_optimizer.state_dict()

        def load_native_info(self, native_state):
            self.native_optimizer.load_state_dict(native_state)
            return self


# --- the model and its data ---------------------------------------------------------

def make_model():
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(),
        nn.Conv2d(8, 16, 3, stride=2, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))


def make_batches(count, batch_size, size):
    gen = torch.Generator().manual_seed(0)
    return [(torch.randn(batch_size, 3, size, size, generator=gen), torch.randint(0, 10, (batch_size,), generator=gen))
            for _ in range(count)]


class Split:
    """A data split over pre-made batches (the loader's own cost is left out of both sides)."""

    def __init__(self, batches):
        self.batches = batches
        self.dataset_size = len(batches)

    def __iter__(self):
        return iter(self.batches)

    def dump_native_info(self):
        return None

    def load_native_info(self, info):
        return self


class Model:
    def __init__(self, native_model):
        self.native_model = native_model

    def dump_native_info(self):
        return None

    def load_native_info(self, info):
        return self


CRITERION = nn.CrossEntropyLoss()


def loss_function(native_model, batch):
    inputs, targets = batch
    return CRITERION(native_model(inputs), targets)


# --- a realistic set of extensions, all subscribed to every event ------------------

class MaxIterations(grundel.EventSubscriber):
    """Ends the run after a number of iterations."""

    def __init__(self, limit, **kwargs):
        super().__init__(after_iteration=True, priority=-10, **kwargs)
        self.limit = limit

    def event_do(self, event):
        if event.n + 1 >= self.limit:
            self.ml_state.finished = True


class LossTracker(grundel.EventSubscriber, grundel.PublisherExtension):
    """Averages the training loss over each epoch and publishes it at the epoch level."""

    def __init__(self, **kwargs):
        super().__init__(before_epoch=True, after_iteration=True, after_epoch=True, priority=100, **kwargs)
        self.total = 0.0
        self.count = 0

    def event_do(self, event):
        if event.what == "iteration":
            self.total += float(self.ml_state.loss_dict["__loss__"])  # a tensor or the number read back
            self.count += 1
        elif event.when == "before":
            self.total, self.count = 0.0, 0
        else:
            self.publish_state_message("train_loss", self.total / max(self.count, 1), "epoch")


class BestLoss(grundel.SubscriberExtension):
    """Keeps the best epoch loss that the tracker publishes."""

    def __init__(self, tracker, **kwargs):
        super().__init__(keys="train_loss", **kwargs)
        self.tracker = tracker
        self.best = float("inf")

    def setup(self):
        self.subscribe(self.tracker)

    def message_do(self, message):
        self.best = min(self.best, message.value)


class IterationTimer(grundel.EventSubscriber):
    """Times every iteration and keeps the mean."""

    def __init__(self, **kwargs):
        super().__init__(before_iteration=True, after_iteration=True, **kwargs)
        self.started = 0.0
        self.elapsed = 0.0
        self.count = 0

    def event_do(self, event):
        if event.when == "before":
            self.started = time.perf_counter()
        else:
            self.elapsed += time.perf_counter() - self.started
            self.count += 1


class Progress(grundel.EventSubscriber):
    """Logs progress every few hundred iterations and at every epoch end."""

    def __init__(self, **kwargs):
        super().__init__(after_n_iteration=500, after_epoch=True, at_reloading=True, **kwargs)
        self.logger = logging.getLogger("benchmark.progress")

    def event_do(self, event):
        self.logger.debug("%s %s", self.get_timestamp(), event)


class Checkpointer(grundel.EventSubscriber):
    """Would write a checkpoint every few epochs (a long period here, as in real runs)."""

    def __init__(self, **kwargs):
        super().__init__(after_n_epoch=1000, **kwargs)
        self.saved = 0

    def event_do(self, event):
        self.saved += 1


def make_extensions(limit):
    tracker = LossTracker()
    return [tracker, BestLoss(tracker), MaxIterations(limit), IterationTimer(), Progress(), Checkpointer()]


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    """Elapsed (wall, CPU) seconds.  CPU time is the steadier figure on a shared machine."""
    wall, cpu = clocks()
    return wall - start[0], cpu - start[1]


# --- the two runs -----------------------------------------------------------------------

def run_engine(model, batches, iterations, lr):
    optimizer = LoopOptimizer(torch.optim.SGD(model.parameters(), lr=lr, momentum=0.9))
    loop = TrainingLoop({"train": Split(batches)}, Model(model), loss_function, optimizer,
                        extensions=make_extensions(iterations))
    start = clocks()
    loop.loop()
    elapsed = since(start)
    assert loop.iterations == iterations, loop.iterations
    return elapsed


def run_hand(model, batches, iterations, lr):
    optimizer = torch.optim.SGD(model.parameters(), lr=lr, momentum=0.9)
    start = clocks()
    done = 0
    epoch_losses = []
    while done < iterations:
        total, count = 0.0, 0
        for inputs, targets in batches:
            optimizer.zero_grad()
            loss = CRITERION(model(inputs), targets)
            loss.backward()
            optimizer.step()
            total += loss.item()
            count += 1
            done += 1
            if done >= iterations:
                break
        epoch_losses.append(total / count)
    return since(start)


class _NoStep:
    """A loop optimiser that only computes the loss: what remains is the loop's own work."""

    def optimize_step(self, step):
        step.compute()


class _Scalar:
    def item(self):
        return 0.5

    def __float__(self):
        return 0.5


def run_machinery(iterations, batches):
    """CPU seconds per iteration of the loop with the same extensions and no model at all."""
    scalar = _Scalar()
    loop = TrainingLoop({"train": Split(batches)}, Model(None), lambda model, batch: scalar, _NoStep(),
                        extensions=make_extensions(iterations))
    start = time.process_time()
    loop.loop()
    return (time.process_time() - start) / iterations


def run_bare(iterations, batches):
    """CPU seconds per iteration of the bare loop a hand-written trainer runs around its step."""
    scalar = _Scalar()
    start = time.process_time()
    done, total = 0, 0.0
    while done < iterations:
        for batch in batches:
            total += scalar.item()
            done += 1
            if done >= iterations:
                break
    return (time.process_time() - start) / iterations


def machinery_overhead(iterations, batches, repeats):
    """Loop machinery cost per iteration, in seconds, one figure per interleaved pair of runs."""
    run_machinery(iterations, batches)  # warm-up
    figures = []
    for repeat in range(repeats):
        if repeat % 2 == 0:
            engine = run_machinery(iterations, batches)
            bare = run_bare(iterations, batches)
        else:
            bare = run_bare(iterations, batches)
            engine = run_machinery(iterations, batches)
        figures.append(engine - bare)
    return figures


def spread(values):
    """(median, first quartile, third quartile, minimum, maximum) of a sample."""
    ordered = sorted(values)
    if len(ordered) > 1:
        q1, _, q3 = statistics.quantiles(ordered, n=4)
    else:
        q1 = q3 = ordered[0]
    return statistics.median(ordered), q1, q3, ordered[0], ordered[-1]


def describe(values, scale, fmt):
    median, q1, q3, low, high = spread([scale * v for v in values])
    return ("{f} (median), {f}..{f} (quartiles), {f}..{f} (range)".format(f=fmt)).format(median, q1, q3, low, high)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--batches", type=int, default=100, help="batches per epoch")
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--image-size", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=15, help="pairs of runs, alternating which goes first")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--machinery-only", action="store_true", help="skip the PyTorch runs")
    args = parser.parse_args(argv)
    if args.machinery_only:
        report_machinery(args)
        return 0

    torch.manual_seed(0)
    torch.set_num_threads(args.threads)
    batches = make_batches(args.batches, args.batch_size, args.image_size)
    reference = make_model()
    initial = {k: v.clone() for k, v in reference.state_dict().items()}

    def fresh():
        model = make_model()
        model.load_state_dict(initial)
        return model

    # warm-up of both paths (allocator, autograd caches)
    run_hand(fresh(), batches, 200, 0.01)
    run_engine(fresh(), batches, 200, 0.01)

    hand, engine = [], []
    for repeat in range(args.repeats):
        order = (run_hand, run_engine) if repeat % 2 == 0 else (run_engine, run_hand)
        for run in order:
            elapsed = run(fresh(), batches, args.iterations, 0.01)
            (hand if run is run_hand else engine).append(elapsed)

    print("iterations per run: {}, pairs of runs: {}, threads: {}".format(args.iterations, args.repeats,
                                                                         args.threads))
    for index, label in ((1, "CPU time"), (0, "wall time")):
        h = [t[index] for t in hand]
        e = [t[index] for t in engine]
        print("{}: hand-written step {:.3f} ms (median)".format(label, 1000 * statistics.median(h) / args.iterations))
        print("  TrainingLoop overhead per iteration, us: " +
              describe([(a - b) / args.iterations for a, b in zip(e, h)], 1e6, "{:.1f}"))
        print("  time ratio TrainingLoop / hand-written: " + describe([a / b for a, b in zip(e, h)], 1, "{:.4f}"))
    report_machinery(args)
    return 0


def report_machinery(args):
    machinery = machinery_overhead(20 * args.batches, list(range(args.batches)), args.repeats)
    print("loop machinery alone (same extensions, no model), us per iteration: " +
          describe(machinery, 1e6, "{:.2f}"))
    print("  ratio for a 1 ms step: " + describe([1 + m / 1e-3 for m in machinery], 1, "{:.4f}"))


if __name__ == "__main__":
    sys.exit(main())
