"""Instructions per iteration of the machinery of a loop built by SimpleLoop,
with the extensions it installs for a full training (evaluation, flags, best
model, patience, loss tracking and NaN breaker, schedule, timer, progress lines,
a checkpoint every epoch), around a step that does no model work.

Run it under callgrind with two batch counts; the difference of the two totals
over the difference of the iterations is the machinery's cost per iteration
(the imports, the set-up and the evaluations cancel out):

    for n in 100 300; do
      PYTHONPATH=src valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.$n \\
          python benchmarks/simple_loop_instructions.py --batches $n
    done
    # per iteration: (total of 300 - total of 100) / (2 * 200)

With --collect-atstart=no --toggle-collect='*TrainingLoop*' or similar the
imports are left out of both totals, which makes the runs no shorter.
"""
import argparse
import io
import logging
import os
import sys
import tempfile

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("VANTREL_HOME", tempfile.mkdtemp(prefix="vantrel-benchmark-home-"))

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simple_loop_overhead import (PremadeSplit, _constant_loss, _NoStep, make_batches, negligible,  # noqa: E402
                                  section)
from vantrel import vlogger  # noqa: E402
from vantrel.core.loop.helper import SimpleLoop  # noqa: E402
from vantrel_torch import TorchFramework, TorchModel  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=100, help="training batches per epoch")
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--no-checkpoint", action="store_true")
    args = parser.parse_args(argv)
    torch.set_num_threads(1)
    handler = logging.StreamHandler(io.StringIO())
    handler.setLevel(logging.DEBUG)
    vlogger.getLogger("vantrel.core.loop.extension").addHandler(handler)
    framework = TorchFramework()
    framework.initialize({})
    splits = {"train": PremadeSplit(make_batches(args.batches, 2, 4, 0)),
              "test": PremadeSplit(make_batches(1, 2, 4, 1))}
    builder = SimpleLoop(splits, framework, **section(args.epochs, checkpoint=not args.no_checkpoint))
    loop = builder.make(TorchModel(negligible(), name="bench"), verbosity="userinfo", ignore_checkpoint=True)
    loop.optimizer = _NoStep(loop.optimizer.native_optimizer)
    loop.loss_function = _constant_loss
    loop.loop()
    print("iterations", loop.iterations)
    return 0


if __name__ == "__main__":
    sys.exit(main())
