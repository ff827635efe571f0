"""Agreement of the profiler's latency figures on two identical models.

Two clones of one small residual CNN (the demo's, on scikit-learn's bundled digits)
are measured in turn, in alternating order, by the profiler that the PyTorch
adapter attaches: "execution_time" at the composer's batch size (twice the
training batch) and "inference_time" (one evaluation pass of the test split).
For each round the spread is |a - b| / min(a, b); the acceleration style
judges on "execution_time", so its spread must stay well inside 5 %.

    .venv/bin/python benchmarks/profiler_latency.py [--rounds 10] [--batch-size 128]
"""
import argparse
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from demo import DigitsResNet, digits_loaders  # noqa: E402

from halcyra.profiler import ComputeEvalMetric  # noqa: E402
from vantrel_torch import TorchFramework  # noqa: E402


def counting(function, counter):
    """`function`, counting its calls in `counter[0]`."""
    def wrapped(*args, **kwargs):
        counter[0] += 1
        return function(*args, **kwargs)
    return wrapped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--batch-size", type=int, default=128)
    args = parser.parse_args()
    torch.manual_seed(0)
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    splits = framework.create_dl(digits_loaders())
    model = framework.parse_model(DigitsResNet(), {"model_name": "reference"})
    model.enable_profiler(splits, ComputeEvalMetric(func=framework.get_accuracy, default_split="test"))
    clones = [model.clone(), model.clone()]
    passes = [0]
    for clone in clones:  # count the forward passes the timing makes
        clone.native_model.forward = counting(clone.native_model.forward, passes)

    print("threads: {}, batch size: {}, rounds: {}".format(torch.get_num_threads(), args.batch_size, args.rounds))
    for key in ("execution_time", "inference_time"):
        spreads, seconds, counts = [], [], []
        for round_ in range(args.rounds):
            order = clones if round_ % 2 == 0 else clones[::-1]
            values = {}
            for clone in order:
                passes[0] = 0
                start = time.perf_counter()
                values[id(clone)] = clone.profiler.compute_status(key, batch_size=args.batch_size)
                seconds.append(time.perf_counter() - start)
                counts.append(passes[0])
            a, b = (values[id(c)] for c in clones)
            spreads.append(abs(a - b) / min(a, b))
        print("{:15s} passes per measurement {}-{} ({:.2f} s), spread median {:.1f} %, max {:.1f} %".format(
            key, min(counts), max(counts), statistics.median(seconds), 100 * statistics.median(spreads),
            100 * max(spreads)))


if __name__ == "__main__":
    main()
