"""Whole jobs on the demo's model (examples/demo.py: a residual CNN with batch
norms trained on scikit-learn's digits), both styles, with the demo's
settings ("delta" 0.01, batch-norm fusion, 8-epoch Adam fine-tunings, the
result cache on).

    .venv/bin/python benchmarks/job.py [--repeats 3] [--latency-repeats 15]

Five figures:

(a) The engine's share of the job's wall time, in two senses side by side.
    Every job runs with timers around what is not the engine's: training
    (the loss with its forward passes, backward, the optimiser's step and
    zero_grad), evaluation (the accuracy passes), the data loaders' batches,
    the profiler's timing runs and the model files' writing (torch's ONNX
    exporter with its onnxruntime check, and the pkl).  The wider share is
    everything but training and evaluation: what the job costs beyond the
    fine-tunings and measurements any user would run, profiling and files
    included.  The narrower one is the engine's own code alone, the rest
    once every timed kind is taken out: configuration, checks, rewrites
    (decomposition, pruning, fusion), the search, the loop machinery,
    checkpoints, cache, logging.  Target for the own code: under 5 %.
(b) The design-space table's estimated exploration time beside the
    measured duration of the search plan's run, for each job.  The estimate
    is the time of the search when it makes its most steps: each step with
    the layer-wise fine-tunings its policy plans (compression), the
    candidate's fine-tuning to its full epochs with its evaluations, and its
    comparison with the reference (one more evaluation and a timing).  The
    steps the run made and the most it could make are printed beside it,
    with the fine-tuned batches.  Target: measured / estimated within 0.5-2
    when the run makes its most steps; per step otherwise.
(c) Compression style: parameters and MACs of the returned model against the
    reference, and beside them Torch-Pruning's MagnitudePruner (L1, the
    classifier kept whole) on the same trained model at a grid of ratios,
    each fine-tuned with the budget of one of the engine's candidates (the
    same epochs, optimiser and learning rate, the best epoch kept); its row
    is the most pruned ratio that still meets the engine's target.  A third
    row runs the compression job again with "deepsearch" (the second search
    phase, which re-slices the decomposed layers).
(d) Acceleration style: CPU latency of the returned model against the
    reference at batch 1 and 64, the models' passes interleaved, each
    repeat's median kept; medians and interquartile ranges over the repeats,
    and of the repeats' paired ratios (returned / reference), which a
    change of load between repeats leaves alone.  The returned model has its
    batch norms folded into the convolutions (the demo's "bn_fusion"), which
    any user can do without the engine; so the reference is timed with its
    batch norms folded too (torch.fx's fuse), beside the reference as
    trained.
(e) Acceleration style against Torch-Pruning on a VGG-style CNN without batch
    norms (nothing to fold, so the whole speed-up is the pruning's): the
    engine's acceleration job, and Torch-Pruning's MagnitudePruner (L1, one
    uniform ratio for every layer, the classifier's last layer kept whole) at
    a grid of ratios, each fine-tuned with the budget of one of the engine's
    candidates; its row is the most pruned ratio that meets the engine's
    target.  Latency as in (d), the three models interleaved in one run, with
    the layer widths each kept.

Jobs of the two styles alternate; each starts from an empty checkpoint
directory, so none resumes another's fine-tunings, and from data loaders
made afresh, whose shuffling generators start from the same seed, so every
job sees the same batches in the same order.  Everything runs on one thread.
On a shared machine every time figure moves with the load: the spread
printed beside each median says by how much.
"""
import argparse
import collections
import logging
import copy
import functools
import importlib.util
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

# Idle BLAS worker threads compete with the measured thread on a shared machine.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
# The jobs' checkpoints, cache and run logs go to a home of their own.
os.environ.setdefault("VANTREL_HOME", tempfile.mkdtemp(prefix="vantrel-benchmark-home-"))

import torch  # noqa: E402
import torch_pruning as tp  # noqa: E402
from torch import nn  # noqa: E402
from torch.fx.experimental.optimization import fuse as fold_batch_norms  # noqa: E402
from torch.nn import functional as F  # noqa: E402
from torch.utils.data import dataloader as torch_dataloader  # noqa: E402

import halcyra.profiler.profiler as profiler_module  # noqa: E402
import vantrel.plans.dichot as dichot  # noqa: E402
import vantrel.plans.prunel as prunel  # noqa: E402
import vantrel_torch.framework as torch_framework  # noqa: E402
from vantrel import vlogger  # noqa: E402
from vantrel_torch.functions import TorchKnowledgeDistillation  # noqa: E402
from vantrel_torch.model import TorchModel  # noqa: E402

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "demo.py")


def load_demo():
    spec = importlib.util.spec_from_file_location("vantrel_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # the checkpoints pickle the model's class by its module's name
    spec.loader.exec_module(module)
    return module


def quartiles(values):
    if len(values) == 1:
        return values[0], 0.0
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q3 - q1


def spread(values):
    return "median {:.3g}, range {:.3g}-{:.3g}".format(statistics.median(values), min(values), max(values))


# --- (a) the ledger of what is not the engine's -------------------------------------------

class Ledger:
    """Seconds spent in each kind of outside work.  Only the outermost timed
    call counts, so an evaluation inside a profiler measurement is counted
    once."""

    def __init__(self):
        self.seconds = collections.Counter()
        self.calls = collections.Counter()
        self.depth = 0

    def reset(self):
        self.seconds.clear()
        self.calls.clear()

    def wrap(self, kind, fn):
        ledger = self

        @functools.wraps(fn)
        def timed(*args, **kwargs):
            ledger.calls[kind] += 1
            if ledger.depth or kind.endswith("batches"):
                return fn(*args, **kwargs)
            ledger.depth += 1
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                ledger.seconds[kind] += time.perf_counter() - start
                ledger.depth -= 1
        return timed

    def patch(self, owner, name, kind):
        setattr(owner, name, self.wrap(kind, getattr(owner, name)))


class StepCounter(logging.Handler):
    """Counts the search's steps by its "Step %d" lines: a probe dropped
    before its fine-tuning (too little gain) shows the number of the step
    that follows it."""

    def __init__(self):
        super().__init__(level=1)
        self.numbers = set()

    @property
    def steps(self):
        return len(self.numbers)

    def reset(self):
        self.numbers.clear()

    def emit(self, record):
        match = re.fullmatch(r"Step (\d+)", record.getMessage())  # not the debug lines that start alike
        if match:
            self.numbers.add(int(match.group(1)))


def install_ledger(ledger):
    ledger.patch(TorchKnowledgeDistillation, "__call__", "training")
    # one call of the loss per training batch
    ledger.patch(TorchKnowledgeDistillation, "__call__", "training batches")
    ledger.patch(torch.Tensor, "backward", "training")
    for optimiser in (torch.optim.Adam, torch.optim.SGD):
        ledger.patch(optimiser, "step", "training")
    ledger.patch(torch.optim.Optimizer, "zero_grad", "training")
    ledger.patch(torch_framework, "accuracy", "evaluation")  # the job's evaluation function
    ledger.patch(profiler_module.ComputeEvalMetric, "__call__", "evaluation")
    ledger.patch(profiler_module.ComputeExecutionTime, "__call__", "profiling")
    ledger.patch(profiler_module.ComputeInferenceTime, "__call__", "profiling")
    ledger.patch(profiler_module.Profiler, "time_beside", "profiling")  # the judgement's timing in turn
    ledger.patch(torch_dataloader._BaseDataLoaderIter, "__next__", "data")
    ledger.patch(TorchModel, "save_as", "files")


# --- (b) the search plans, timed ----------------------------------------------------------

def timed_plan(cls, record):
    class Timed(cls):
        def estimate_execution(self):
            result = super().estimate_execution()
            record["estimate"] = tuple(result)
            return result

        def run(self, *args, **kwargs):
            start = time.perf_counter()
            try:
                return super().run(*args, **kwargs)
            finally:
                record["explored"] = time.perf_counter() - start

    Timed.__name__ = Timed.__qualname__ = cls.__name__
    return Timed


# --- (c) Torch-Pruning --------------------------------------------------------------------

def fine_tune(native, loaders, epochs, lr, accuracy):
    """One candidate's budget as the demo gives the engine's: Adam at `lr` for
    `epochs`, the best epoch's weights kept."""
    optimiser = torch.optim.Adam(native.parameters(), lr=lr)
    best, best_state = -1.0, None
    for _ in range(epochs):
        native.train()
        for images, labels in loaders["train"]:
            optimiser.zero_grad()
            F.cross_entropy(native(images), labels).backward()
            optimiser.step()
        score = accuracy(native, loaders["test"])
        if score > best:
            best, best_state = score, copy.deepcopy(native.state_dict())
    native.load_state_dict(best_state)
    return native.eval(), best


def torch_pruning_row(demo, reference, target, epochs, lr, ratios, ignored):
    """Torch-Pruning's MagnitudePruner (L1, one ratio for every layer, the
    layers `ignored(model)` names kept whole) at each ratio, fine-tuned on
    data loaders made afresh as every engine job's are; the most pruned
    (ratio, model, accuracy) that meets `target`, or None."""
    rows = []
    for ratio in ratios:
        native = copy.deepcopy(reference).eval()
        pruner = tp.pruner.MagnitudePruner(native, torch.zeros(1, 1, 8, 8), importance=tp.importance.MagnitudeImportance(p=1),
                                           pruning_ratio=ratio, ignored_layers=ignored(native))
        pruner.step()
        torch.manual_seed(0)
        loaders = demo.digits_loaders()
        native, score = fine_tune(native, loaders, epochs, lr, demo.test_accuracy)
        rows.append((ratio, native, score))
        print("  Torch-Pruning L1 at ratio {:.2f}: {} parameters, {} MACs, accuracy {:.2f} % ({})".format(
            ratio, demo.parameters(native), demo.macs(native), 100 * score,
            "meets the target" if score >= target else "below the target"), flush=True)
    passing = [row for row in rows if row[2] >= target]
    return max(passing, key=lambda row: row[0]) if passing else None


def without_batch_norms(native):
    return sum(p.numel() for name, m in native.named_modules() if not isinstance(m, torch.nn.BatchNorm2d)
               for p in m.parameters(recurse=False))


# --- (d) latency --------------------------------------------------------------------------

def interleaved_latency(demo, models, batch_size, repeats):
    """Per model: (median, IQR) over `repeats` of each repeat's median
    milliseconds, the models' passes interleaved within every repeat; and
    per model, (median, IQR) of the repeats' ratios of the first model's
    time to its own, which a change of load between repeats leaves alone."""
    per_repeat = [[] for _ in models]
    for _ in range(repeats):
        for kept, value in zip(per_repeat, demo.latencies_ms(models, batch_size, rounds=30)):
            kept.append(value)
    ratios = [[first / other for first, other in zip(per_repeat[0], values)] for values in per_repeat]
    return [quartiles(values) for values in per_repeat], [quartiles(values) for values in ratios]


def print_latency(demo, named, repeats):
    """The latency rows of `named` ((name, native model) pairs, the first one
    the model the others are compared with) at batch 1 and 64."""
    for batch in (1, 64):
        medians, ratios = interleaved_latency(demo, [model for _, model in named], batch, repeats)
        print("  batch {}:".format(batch))
        for index, ((name, _), (median, iqr), (ratio, ratio_iqr)) in enumerate(zip(named, medians, ratios)):
            line = "    {:<34} {:8.3f} ms (IQR {:.3f})".format(name, median, iqr)
            if index:
                verdict = "within the noise" if abs(ratio - 1) <= ratio_iqr else (
                    "{:.2f}x its time".format(ratio))
                line += "; {} / this: {:.3f} (IQR {:.3f}): {}".format(named[0][0], ratio, ratio_iqr, verdict)
            print(line)


def folded(native):
    """A copy of `native` with its batch norms folded into the convolutions
    before them, in evaluation mode."""
    return fold_batch_norms(copy.deepcopy(native).eval())


# --- (e) a VGG-style CNN without batch norms, against Torch-Pruning ---------------------

class DigitsVGG(nn.Module):
    """Stacks of 3x3 convolutions with ReLU and max pooling, no batch norms,
    and a two-layer classifier."""

    def __init__(self, width=32):
        super().__init__()

        def conv(cin, cout):
            return [nn.Conv2d(cin, cout, 3, padding=1), nn.ReLU()]

        self.features = nn.Sequential(*conv(1, width), *conv(width, width), nn.MaxPool2d(2),
                                      *conv(width, 2 * width), *conv(2 * width, 2 * width), nn.MaxPool2d(2),
                                      *conv(2 * width, 4 * width), *conv(4 * width, 4 * width))
        self.classifier = nn.Sequential(nn.Flatten(), nn.Linear(4 * width * 2 * 2, 128), nn.ReLU(),
                                        nn.Linear(128, 10))

    def forward(self, x):
        return self.classifier(self.features(x))


def widths(native):
    """Output channels of the convolutions and features of the linear layers."""
    return [m.out_channels if isinstance(m, nn.Conv2d) else m.out_features for m in native.modules()
            if isinstance(m, (nn.Conv2d, nn.Linear))]


def vgg_against_torch_pruning(demo, args, home, work):
    torch.manual_seed(0)
    reference, _ = fine_tune(DigitsVGG(), demo.digits_loaders(), args.vgg_train_epochs, 0.002, demo.test_accuracy)
    loaders = demo.digits_loaders()
    reference_accuracy = demo.test_accuracy(reference, loaders["test"])
    print("  reference: {} parameters, {} MACs, {:.2f} % test accuracy, widths {}".format(
        demo.parameters(reference), demo.macs(reference), 100 * reference_accuracy, widths(reference)), flush=True)
    empty_directories(home, ("checkpoints", "cache"))
    start = time.perf_counter()
    native, job = demo.optimise("acceleration", reference, demo.digits_loaders(), os.path.join(work, "vgg"),
                                args.epochs)
    print("  engine's acceleration job: {:.1f} s".format(time.perf_counter() - start), flush=True)
    if native is None:
        print("  the engine's job returned no model")
        return
    target = job.conductor.config["target"]
    ratios = [float(r) for r in args.vgg_ratios.split(",")]
    theirs = torch_pruning_row(demo, reference, target, args.epochs, 0.002, ratios,
                               lambda model: [model.classifier[-1]])
    if native is reference or widths(native) == widths(reference):
        print("  the engine handed the reference back: nothing it found was faster beyond the noise")
    rows = [("vantrel, acceleration style", native)]
    if theirs is not None:
        rows.append(("Torch-Pruning L1 uniform, ratio {:.2f}".format(theirs[0]), theirs[1]))
    rows.append(("reference", reference))
    print("  target {:.2f} %".format(100 * target))
    print("  {:<38} {:>8} {:>9} {:>9}  widths".format("model", "params", "MACs", "accuracy"))
    for name, model in rows:
        print("  {:<38} {:>8} {:>9} {:>8.2f}%  {}".format(name, demo.parameters(model), demo.macs(model),
                                                          100 * demo.test_accuracy(model, loaders["test"]),
                                                          widths(model)))
    if theirs is None:
        print("  Torch-Pruning met the target at none of the ratios")
    print("  CPU latency, one thread, ms (median and IQR over {} repeats of 30 passes, the three models "
          "interleaved)".format(args.latency_repeats))
    print_latency(demo, rows, args.latency_repeats)


def empty_directories(home, names):
    """Removes what the directories hold (the engine made them when it
    loaded, and writes into them without making them again)."""
    for name in names:
        directory = os.path.join(home, name)
        if os.path.isdir(directory):
            for entry in os.listdir(directory):
                path = os.path.join(directory, entry)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


# --- the run ------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3, help="jobs of each style")
    parser.add_argument("--latency-repeats", type=int, default=15)
    parser.add_argument("--epochs", type=int, default=8, help="epochs of each fine-tuning (the demo's)")
    parser.add_argument("--ratios", default="0.5,0.6,0.7,0.8,0.85,0.9")
    parser.add_argument("--no-deepsearch", dest="deepsearch", action="store_false",
                        help="leave out the compression job with the second search phase")
    parser.add_argument("--vgg-ratios", default="0.3,0.4,0.5,0.6,0.7,0.8")
    parser.add_argument("--vgg-train-epochs", type=int, default=12)
    parser.add_argument("--no-vgg", dest="vgg", action="store_false", help="leave out (e)")
    args = parser.parse_args()

    torch.set_num_threads(1)
    demo = load_demo()
    ledger = Ledger()
    install_ledger(ledger)
    counter = StepCounter()
    vlogger.getLogger("vantrel").addHandler(counter)
    plans = {"compression": {}, "acceleration": {}}
    # the composer finds each plan class in its module at each use
    dichot.Dichot = timed_plan(dichot.Dichot, plans["compression"])
    prunel.BspGlobalPlan = timed_plan(prunel.BspGlobalPlan, plans["acceleration"])

    work = tempfile.mkdtemp(prefix="vantrel-benchmark-job-")
    loaders = demo.digits_loaders()
    reference = demo.trained_reference(loaders, 15, os.path.join(work, "reference.pt"))
    reference_accuracy = demo.test_accuracy(reference, loaders["test"])
    home = os.environ["VANTREL_HOME"]
    print("Reference: {} parameters, {} MACs, {:.2f} % test accuracy; {} CPU(s), load average {:.1f}".format(
        demo.parameters(reference), demo.macs(reference), 100 * reference_accuracy, os.cpu_count(),
        os.getloadavg()[0]), flush=True)

    figures = {style: collections.defaultdict(list) for style in plans}
    returned = {}
    for repeat in range(args.repeats):
        order = demo.STYLES if repeat % 2 == 0 else demo.STYLES[::-1]
        for style in order:
            empty_directories(home, ("checkpoints", "cache"))
            ledger.reset()
            counter.reset()
            start = time.perf_counter()
            # loaders made afresh: their shuffling starts from the same seed for every job
            native, job = demo.optimise(style, reference, demo.digits_loaders(), os.path.join(work, style),
                                        args.epochs)
            wall = time.perf_counter() - start
            if native is None:
                print("{} job {} returned no model".format(style, repeat + 1))
                continue
            outside = dict(ledger.seconds)
            f = figures[style]
            f["wall"].append(wall)
            for kind in ("training", "evaluation", "data", "profiling", "files"):
                f[kind].append(outside.get(kind, 0.0))
            own = wall - sum(outside.values())
            f["own %"].append(100 * own / wall)
            f["not training or evaluation %"].append(
                100 * (wall - outside.get("training", 0.0) - outside.get("evaluation", 0.0)) / wall)
            steps, estimate = plans[style]["estimate"]
            f["steps"].append(steps)
            f["estimate"].append(estimate)
            f["explored"].append(plans[style]["explored"])
            f["ratio"].append(plans[style]["explored"] / estimate)
            f["batches"].append(ledger.calls["training batches"])
            f["steps run"].append(counter.steps)
            returned[style] = (native, job.conductor.config["target"])
            print("{} job {}: {:.1f} s; engine's share: everything but training and evaluation {:.1f} %, its own "
                  "code alone {:.1f} %; exploration estimated {:.1f} s, measured {:.1f} s in {} of at most {} "
                  "steps".format(style, repeat + 1, wall, f["not training or evaluation %"][-1], f["own %"][-1],
                                 estimate, f["explored"][-1], counter.steps, steps), flush=True)

    print()
    print("(a) time of a job, seconds (median, range over {} jobs)".format(args.repeats))
    for style, f in figures.items():
        if not f["wall"]:
            continue
        print("  {}: wall {}".format(style, spread(f["wall"])))
        for kind in ("training", "evaluation", "data", "profiling", "files"):
            print("    {:<11} {}".format(kind, spread(f[kind])))
        print("    engine's share of the wall time, %: everything but training and evaluation {} | the engine's "
              "own code alone {} (target: under 5)".format(spread(f["not training or evaluation %"]),
                                                           spread(f["own %"])))

    print()
    print("(b) exploration time, estimated and measured (target: measured / estimated within 0.5-2 when a run "
          "makes its most steps)")
    for style, f in figures.items():
        if not f["wall"]:
            continue
        print("  {}: at most {} steps, estimated {} s; explored {} s in {} steps ({} training batches); "
              "ratio {}".format(style, f["steps"][0], spread(f["estimate"]), spread(f["explored"]),
                                spread(f["steps run"]), spread(f["batches"]), spread(f["ratio"])))
        most = [ratio for ratio, run, steps in zip(f["ratio"], f["steps run"], f["steps"]) if run == steps]
        if most:
            print("    runs that made their most steps: measured / estimated {}".format(spread(most)))
        per_step = [(e / r) / (est / m) for e, r, est, m in zip(f["explored"], f["steps run"], f["estimate"],
                                                                   f["steps"]) if r]
        if per_step:
            print("    per step run: measured / estimated {}".format(spread(per_step)))

    if "compression" in returned:
        print()
        native, target = returned["compression"]
        score = demo.test_accuracy(native, loaders["test"])
        print("(c) compression at delta 0.01 (target {:.2f} %)".format(100 * target))
        ratios = [float(r) for r in args.ratios.split(",")]
        best_tp = torch_pruning_row(demo, reference, target, args.epochs, 0.002, ratios,
                                    lambda model: [model.head])
        print("  ({} ratios x {} epochs of {} batches for Torch-Pruning)".format(len(ratios), args.epochs,
                                                                                 len(loaders["train"])))
        ref_params, ref_macs = without_batch_norms(reference), demo.macs(reference)
        rows = [("reference", reference, reference_accuracy), ("vantrel, compression style", native, score)]
        if args.deepsearch:
            empty_directories(home, ("checkpoints", "cache"))
            torch.manual_seed(0)
            config = demo.job_config("compression", os.path.join(work, "deepsearch"), args.epochs)
            config["deepsearch"] = True
            os.makedirs(config["export"]["kwargs"]["root_path"], exist_ok=True)
            ledger.reset()
            start = time.perf_counter()
            deep = demo.Vantrel(demo.TorchFramework(), demo.digits_loaders(), copy.deepcopy(reference),
                                config).run()
            print("  (deepsearch job: {:.1f} s, {} training batches)".format(time.perf_counter() - start,
                                                                              ledger.calls["training batches"]))
            if deep is not None:
                rows.append(("vantrel, + \"deepsearch\"", deep, demo.test_accuracy(deep, loaders["test"])))
        if best_tp is not None:
            rows.append(("Torch-Pruning L1, ratio {:.2f}".format(best_tp[0]), best_tp[1], best_tp[2]))
        print("  {:<30} {:>8} {:>8} {:>9} {:>8} {:>9}".format("model", "params", "x ref", "MACs", "x ref",
                                                             "accuracy"))
        for name, model, accuracy in rows:
            params, macs = without_batch_norms(model), demo.macs(model)
            print("  {:<30} {:>8} {:>8.3f} {:>9} {:>8.3f} {:>8.2f}%".format(
                name, params, params / ref_params, macs, macs / ref_macs, 100 * accuracy))
        print("  (parameters without batch norms: the engine's result has them folded in)")
        if best_tp is None:
            print("  Torch-Pruning met the target at none of the ratios")
        else:
            theirs = demo.macs(best_tp[1])
            for name, model, _ in rows[1:-1]:
                ours = demo.macs(model)
                print("  MACs of {} / Torch-Pruning's = {:.2f} ({})".format(
                    name, ours / theirs, "vantrel reduces more" if ours < theirs else "Torch-Pruning reduces more"))

    if "acceleration" in returned:
        print()
        native, target = returned["acceleration"]
        print("(d) acceleration: CPU latency, one thread, ms (median and IQR over {} repeats of 30 interleaved "
              "passes)".format(args.latency_repeats))
        print("  accuracy {:.2f} % (target {:.2f} %)".format(100 * demo.test_accuracy(native, loaders["test"]),
                                                          100 * target))
        print_latency(demo, [("returned (batch norms folded)", native),
                             ("reference, batch norms folded", folded(reference)),
                             ("reference as trained", reference)], args.latency_repeats)

    if args.vgg:
        print()
        print("(e) acceleration on a VGG-style CNN without batch norms, against Torch-Pruning's uniform pruning")
        vgg_against_torch_pruning(demo, args, home, work)
    print()
    print("load average at the end: {:.1f} on {} CPU(s)".format(os.getloadavg()[0], os.cpu_count()))


if __name__ == "__main__":
    main()
