"""Cost of one encrypted checkpoint write, and of its key stretch.

Every cache file gets a fresh salt, so every save stretches the password anew
(8192 rounds of SHA-256).  This times, in interleaved repeats:

- the stretch as a Python loop over hashlib (what a per-round call into
  hashlib costs) and the cache's own stretch (C++, without the GIL);
- a whole CheckpointManager save of the loop that simple_loop_overhead.py
  trains (small CNN, SGD with momentum, its extensions), pickling included;
- a save of that checkpoint's pickle stream through VantrelCache, and, with
  --old-module, through another build of the cache module, so both sides run
  in one process.  The other build is an earlier vcache.cpp compiled as the
  dev build compiles it, with its module renamed to the file's (for instance
  PYBIND11_MODULE(vcache_old, m) in vcache_old.cpython-311-x86_64-linux-gnu.so):
  the interpreter keeps one extension module per name.

    .venv/bin/python benchmarks/cache_write.py [--repeats 31] [--old-module path/to/vcache_old.so]

It prints the median and interquartile range of each, in milliseconds.
"""
import argparse
import hashlib
import importlib.util
import io
import os
import statistics
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("VANTREL_HOME", tempfile.mkdtemp(prefix="vantrel-benchmark-home-"))

import torch  # noqa: E402

import simple_loop_overhead as bench  # noqa: E402
from vantrel import vcache  # noqa: E402
from vantrel.core.loop.checkpoint import CheckpointManager  # noqa: E402
from vantrel.core.loop.helper import SimpleLoop  # noqa: E402
from vantrel_torch import TorchFramework, TorchModel  # noqa: E402


def hashlib_stretch(password, salt):
    digest = salt + bytes(16)
    suffix = password.encode("utf-16-le")
    for _ in range(8192):
        digest = hashlib.sha256(digest + suffix).digest()
    return digest


def load_other_build(path):
    """The cache module built at `path`, beside the one imported, under its own module name."""
    spec = importlib.util.spec_from_file_location(os.path.basename(path).split(".")[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def trained_loop():
    framework = TorchFramework()
    framework.initialize({})
    splits = {"train": bench.PremadeSplit(bench.make_batches(20, 16, 16, 0)),
              "test": bench.PremadeSplit(bench.make_batches(2, 64, 16, 1))}
    builder = SimpleLoop(splits, framework, **bench.section(1, checkpoint=False))
    loop = builder.make(TorchModel(bench.cnn(), name="bench"), verbosity="userinfo", ignore_checkpoint=True)
    loop.loop()
    return loop


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q3 - q1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=31)
    parser.add_argument("--old-module", help="another build of vantrel.vcache to compare with")
    args = parser.parse_args(argv)
    torch.set_num_threads(1)

    directory = tempfile.mkdtemp(prefix="vantrel-cache-write-")
    loop = trained_loop()
    manager = CheckpointManager()
    stream = io.BytesIO()
    manager.get_pickler(stream).dump(loop)
    checkpoint_bytes = stream.getvalue()

    class BytesCache(vcache.VantrelCache):
        def _get_signature(self, obj):
            return "bytes"

    password, salt = "0123456789abcdef" * 2, os.urandom(16)
    assert vcache._stretch(password, salt) == hashlib_stretch(password, salt)
    cases = {
        "stretch, Python loop over hashlib": lambda: hashlib_stretch(password, os.urandom(16)),
        "stretch, C++ (vcache)": lambda: vcache._stretch(password, os.urandom(16)),
        "CheckpointManager save of the loop": lambda: manager.save(loop, os.path.join(directory, "loop.pkl")),
        "VantrelCache save of its stream": lambda: BytesCache().save(checkpoint_bytes,
                                                                     os.path.join(directory, "new.pkl")),
    }
    if args.old_module:
        old = load_other_build(args.old_module)

        class OldBytesCache(old.VantrelCache):
            def _get_signature(self, obj):
                return "bytes"

        cases["VantrelCache save of its stream, --old-module"] = lambda: OldBytesCache().save(
            checkpoint_bytes, os.path.join(directory, "old.pkl"))

    for run in cases.values():  # warm-up
        run()
    times = {name: [] for name in cases}
    names = list(cases)
    for repeat in range(args.repeats):
        order = names if repeat % 2 == 0 else names[::-1]
        for name in order:
            start = time.perf_counter()
            cases[name]()
            times[name].append(1e3 * (time.perf_counter() - start))

    print("checkpoint stream: {} bytes; {} interleaved repeats (wall time)".format(len(checkpoint_bytes),
                                                                                  args.repeats))
    for name in names:
        m, iqr = quartiles(times[name])
        print("  {:<48} median {:6.2f} ms, IQR {:5.2f} ms".format(name, m, iqr))
    return 0


if __name__ == "__main__":
    sys.exit(main())
