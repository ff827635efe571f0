"""Demo: optimise a small residual CNN trained on scikit-learn's digits, once
for size (compression style) and once for speed (acceleration style).

    make demo            # or: python examples/demo.py [--output DIR] [--epochs N]

1. Trains a small residual CNN with batch norms on the 8x8 digits bundled
   with scikit-learn (nothing is downloaded), or reloads the weights a
   previous run stored in the output directory.
2. Runs the engine twice on it through its public entry, `Vantrel(...).run()`,
   with the same "delta": the returned model may lose at most that much test
   accuracy (0.01 = one point).  The engine prints its own report: the
   reference profile, the design-space table, a progress line for every
   fine-tuning, and the comparison of what it found with the reference.
3. Each run writes six files to its own directory under the output directory:
   ref_model, opt_model and second_best_model, each as .onnx and .pkl.
4. Reloads every opt_model.pkl through `Job.load_from_pickle`, measures its
   test accuracy and latency afresh, and prints a summary.

Every fine-tuning keeps an encrypted checkpoint (under ~/.vantrel or
$VANTREL_HOME): run the demo again after stopping it with Ctrl-C and the
fine-tunings already under way resume from their checkpoints.
"""
import argparse
import copy
import os
import statistics
import sys
import time

# The result cache lets a rerun resume the fine-tunings that a stopped run
# left in its checkpoints (it is off by default outside developer mode).
os.environ.setdefault("VANTREL_CACHE", "1")

import torch  # noqa: E402
from sklearn import datasets  # noqa: E402
from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402
from torch.utils.flop_counter import FlopCounterMode  # noqa: E402

from vantrel.job import Job, Vantrel  # noqa: E402
from vantrel_torch import TorchFramework  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUTPUT = os.path.join(os.path.dirname(HERE), "demo-output")
STYLES = ("compression", "acceleration")
FILES = ["ref_model.onnx", "ref_model.pkl", "opt_model.onnx", "opt_model.pkl", "second_best_model.onnx",
         "second_best_model.pkl"]


# --- the user's side: a model, its data, its training -----------------------------------

class Block(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)
        self.conv2, self.bn2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)

    def forward(self, x):
        return F.relu(self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x))))) + x)


class DigitsResNet(nn.Module):
    """Stem, a residual block at 8x8, a strided convolution to 4x4, a second
    residual block, global average pooling and a linear classifier."""

    def __init__(self, width=32):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(1, width, 3, padding=1, bias=False), nn.BatchNorm2d(width)
        self.block1 = Block(width)
        self.down = nn.Conv2d(width, 2 * width, 3, stride=2, padding=1, bias=False)
        self.down_bn = nn.BatchNorm2d(2 * width)
        self.block2 = Block(2 * width)
        self.head = nn.Linear(2 * width, 10)

    def forward(self, x):
        x = self.block1(F.relu(self.bn(self.stem(x))))
        x = self.block2(F.relu(self.down_bn(self.down(x))))
        return self.head(x.mean((2, 3)))


def digits_loaders(batch_size=64):
    """8x8 grey digits: three quarters to train on, the rest to test on."""
    digits = datasets.load_digits()
    images = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    labels = torch.tensor(digits.target, dtype=torch.int64)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(0))
    cut = len(order) * 3 // 4
    dataset = torch.utils.data.TensorDataset
    return {
        "train": torch.utils.data.DataLoader(dataset(images[order[:cut]], labels[order[:cut]]),
                                             batch_size=batch_size, shuffle=True,
                                             generator=torch.Generator().manual_seed(0)),
        "test": torch.utils.data.DataLoader(dataset(images[order[cut:]], labels[order[cut:]]), batch_size=512),
    }


def test_accuracy(native, loader):
    """Share of the split's images classified right, in [0, 1]."""
    native.eval()
    right = total = 0
    with torch.no_grad():
        for images, labels in loader:
            right += int((native(images).argmax(1) == labels).sum())
            total += len(labels)
    return right / total


def train(loaders, epochs, seed=0):
    """Plain PyTorch training: Adam, cross-entropy, the learning rate halved
    every few epochs."""
    torch.manual_seed(seed)
    native = DigitsResNet()
    optimizer = torch.optim.Adam(native.parameters(), lr=0.005)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=max(1, epochs // 3), gamma=0.5)
    for _ in range(epochs):
        native.train()
        for images, labels in loaders["train"]:
            optimizer.zero_grad()
            F.cross_entropy(native(images), labels).backward()
            optimizer.step()
        scheduler.step()
    return native.eval()


def trained_reference(loaders, epochs, path):
    """The trained model; its weights are kept in `path`, so a second run
    starts from the same model without training it again."""
    if os.path.isfile(path):
        native = DigitsResNet()
        try:
            native.load_state_dict(torch.load(path, weights_only=True))
            say("Reference weights reloaded from {}".format(path))
            return native.eval()
        except Exception as error:  # a file from another model or a cut-off write: train again
            say("Ignoring {} ({}): training again".format(path, error))
    say("Training the reference model ({} epochs)...".format(epochs))
    start = time.perf_counter()
    native = train(loaders, epochs)
    temporary = path + ".part"
    torch.save(native.state_dict(), temporary)
    os.replace(temporary, path)
    say("Trained in {:.0f} s".format(time.perf_counter() - start))
    return native


# --- measuring ---------------------------------------------------------------------------

def parameters(native):
    return sum(p.numel() for p in native.parameters())


def macs(native):
    """Multiply-accumulates of one 8x8 image (torch's FLOP counter / 2)."""
    native.eval()
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        native(torch.zeros(1, 1, 8, 8))
    return counter.get_total_flops() // 2


def latencies_ms(models, batch_size, rounds=60):
    """Median milliseconds of one forward pass of each model, their passes
    interleaved so that a change of load hits them alike."""
    inputs = torch.rand(batch_size, 1, 8, 8)
    times = [[] for _ in models]
    with torch.no_grad():
        for native in models:
            native.eval()
            native(inputs)
        for _ in range(rounds):
            for native, kept in zip(models, times):
                start = time.perf_counter()
                native(inputs)
                kept.append(time.perf_counter() - start)
    return [statistics.median(kept) * 1e3 for kept in times]


# --- the demo ----------------------------------------------------------------------------

def say(text):
    print("[demo] " + text, flush=True)


def job_config(style, root, epochs, delta=0.01):
    """What the demo asks of the engine.  "delta" is the only key a job needs;
    the others shorten the search to fit a demo."""
    return {
        "delta": delta,                       # at most one point of test accuracy lost
        "optimization": "compression" if style == "compression" else "latency",
        "bn_fusion": True,                    # fold the batch norms into the layers before them
        "export": {"kwargs": {"root_path": root}},
        # each candidate's fine-tuning: a few epochs of Adam instead of the
        # classification preset's 100 of SGD, with a checkpoint halfway and
        # at the end (one every epoch costs about a twentieth of the training)
        "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": epochs, "eval_skip": 0,
                         "early_stopping_patience": epochs,
                         "checkpoint": {"frequency": max(1, epochs // 2)}},
        "bspg": {"method": "l1_norm", "ratio_resolution": 7},
    }


def optimise(style, reference, loaders, root, epochs, delta=0.01):
    """One job: the five lines a user writes.  Returns (native model or None,
    the job)."""
    os.makedirs(root, exist_ok=True)
    torch.manual_seed(0)  # the same candidates at every run, so a rerun finds their checkpoints
    job = Vantrel(TorchFramework(), loaders, copy.deepcopy(reference), job_config(style, root, epochs, delta))
    return job.run(), job


def run_styles(reference, loaders, output, epochs, delta=0.01):
    """One job per style; {style: (returned native model, the model reloaded
    from its opt_model.pkl, the reloaded model's accuracy, the job's
    target)} for the jobs that returned a model."""
    results = {}
    for style in STYLES:
        root = os.path.join(output, style)
        say("")
        say("=== {} style: Vantrel(...).run() with delta {} (exports to {}) ===".format(style.capitalize(), delta,
                                                                                         root))
        start = time.perf_counter()
        returned, job = optimise(style, reference, loaders, root, epochs, delta)
        seconds = time.perf_counter() - start
        if returned is None:
            say("The {} job returned no model (see its report above)".format(style))
            continue
        missing = [name for name in FILES if not os.path.isfile(os.path.join(root, name))]
        if missing:
            say("Files not written: " + ", ".join(missing))
        reloaded = Job.load_from_pickle(TorchFramework(), os.path.join(root, "opt_model.pkl"), DigitsResNet())
        accuracy = test_accuracy(reloaded, loaders["test"])
        # the file must hold what the job returned, not just a model of that shape
        with torch.no_grad():
            images = next(iter(loaders["test"]))[0]
            gap = float((reloaded.eval()(images) - returned.eval()(images)).abs().max())
        target = job.conductor.config["target"]
        same = "the same outputs as the returned model" if gap <= 1e-5 else \
            "outputs up to {:.2g} away from the returned model's".format(gap)
        say("{} job: {:.0f} s; opt_model.pkl reloaded through Job.load_from_pickle: {:.2f} % test accuracy, "
            "{}; target was {:.2f} %".format(style.capitalize(), seconds, 100 * accuracy, same, 100 * target))
        results[style] = (returned, reloaded, accuracy, target)
    return results


def summary(reference, loaders, results, output):
    """Prints the reference and each reloaded result side by side; 0 when
    every style returned a model that meets its target, else 1."""
    reference_accuracy = test_accuracy(reference, loaders["test"])
    say("")
    say("Summary (test split of {} images; latency: median of interleaved CPU runs on {} thread(s))".format(
        len(loaders["test"].dataset), torch.get_num_threads()))
    rows = [("reference", reference, reference_accuracy, None)]
    rows += [(style, reloaded, accuracy, target) for style, (_, reloaded, accuracy, target) in results.items()]
    natives = [row[1] for row in rows]
    batch1, batch64 = latencies_ms(natives, 1), latencies_ms(natives, 64)
    say("{:<13} {:>9} {:>10} {:>9} {:>11} {:>12}  {}".format("model", "params", "MACs", "accuracy", "batch-1 ms",
                                                            "batch-64 ms", "against the reference"))
    failed = []
    base = (parameters(reference), macs(reference), batch1[0], batch64[0])
    for (name, model, accuracy, target), one, many in zip(rows, batch1, batch64):
        figures = (parameters(model), macs(model), one, many)
        verdict = ""
        if target is not None:
            verdict = "params x{:.2f}, MACs x{:.2f}, latency x{:.2f} / x{:.2f}; ".format(
                *(mine / theirs for mine, theirs in zip(figures, base)))
            if accuracy >= target:
                verdict += "accuracy meets the target"
            else:
                verdict += "accuracy BELOW the target {:.2f} %".format(100 * target)
                failed.append(name)
        say("{:<13} {:>9,} {:>10,} {:>8.2f}% {:>11.3f} {:>12.3f}  {}".format(name, *figures[:2], 100 * accuracy,
                                                                              *figures[2:], verdict))
    say("Exported files: {}/{{{}}}/".format(output, ",".join(results)))
    return 1 if failed or len(results) < len(STYLES) else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="where the exported files go (default: %(default)s)")
    parser.add_argument("--epochs", type=int, default=8, help="epochs of each fine-tuning (default: %(default)s)")
    parser.add_argument("--train-epochs", type=int, default=15, help="epochs of the reference training")
    parser.add_argument("--delta", type=float, default=0.01, help="accuracy the result may lose (default: 0.01)")
    args = parser.parse_args(argv)

    # A model this small runs fastest on one or two threads; more only add
    # synchronisation, the more so on a busy machine.
    torch.set_num_threads(min(2, torch.get_num_threads()))
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)
    loaders = digits_loaders()
    reference = trained_reference(loaders, args.train_epochs, os.path.join(output, "reference_weights.pt"))
    say("Reference model: {} parameters, {:.2f} % test accuracy".format(
        parameters(reference), 100 * test_accuracy(reference, loaders["test"])))
    results = run_styles(reference, loaders, output, args.epochs, args.delta)
    return summary(reference, loaders, results, output)


if __name__ == "__main__":
    sys.exit(main())
