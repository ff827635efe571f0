"""Quality of the engine's compressions on a small residual CNN, against
Torch-Pruning's magnitude pruner.

scikit-learn's bundled digits (8x8 grey images, no download) train a small
residual CNN with batch norms to its best test accuracy.  Each row then
rewrites a copy of that model and fine-tunes it the same way, through the
engine's training-loop helper SimpleLoop (same epochs, optimiser, learning
rate and seed for every row):

  decompose  the Decomposer with each rank estimator, every layer after the
             stem in its Tucker region (Tucker-2 for convolutions, truncated
             SVD for the classifier); with EVBMF also from the second stage
             on (pivot a=3); and once every layer after the stem in its CP
             region
  prune      the RatioBasedPruner, L1 norm, every convolution at one ratio
  tp         Torch-Pruning's MagnitudePruner (L1) at the same ratios
  bn_fuse    batch-norm fusion alone (its output equals the trained model's)

and one table gives parameters, MACs (torch's FlopCounterMode, the same for
every row), the median CPU latency at batch 1, and the accuracy before and
after fine-tuning.

    .venv/bin/python benchmarks/compression_quality.py [--epochs 40] [--ft-epochs 8]
"""
import argparse
import copy
import os
import statistics
import time

# Idle BLAS worker threads compete with the measured thread on a shared machine.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
import torch_pruning as tp  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from torch import nn  # noqa: E402
from torch.utils.flop_counter import FlopCounterMode  # noqa: E402

import vantrel.core.kelvar  # noqa: E402,F401  (loads the primitives)
from halcyra.profiler import Device  # noqa: E402
from vantrel.core.loop.helper import SimpleLoop  # noqa: E402
from vantrel.core.gleanor import DefaultFlatGetter  # noqa: E402
from vantrel.core.kelvar.kelvar import Kelvar  # noqa: E402
from vantrel.core.transmutation.fission import Decomposer  # noqa: E402
from vantrel.core.transmutation.fusion import bn_fuse  # noqa: E402
from vantrel.core.transmutation.surgery import RatioBasedPruner  # noqa: E402
from vantrel_torch.data import TorchDataSplit, TorchForwardPass  # noqa: E402
from vantrel_torch.framework import TorchFramework  # noqa: E402
from vantrel_torch.model import TorchModel  # noqa: E402

torch.set_num_threads(1)


class Block(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)
        self.conv2, self.bn2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)

    def forward(self, x):
        return torch.relu(self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))) + x)


class ResidualCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(1, 32, 3, padding=1, bias=False), nn.BatchNorm2d(32)
        self.block1 = Block(32)
        self.down, self.down_bn = nn.Conv2d(32, 64, 3, stride=2, padding=1, bias=False), nn.BatchNorm2d(64)
        self.block2 = Block(64)
        self.head = nn.Linear(64, 10)

    def forward(self, x):
        x = self.block1(torch.relu(self.bn(self.stem(x))))
        x = self.block2(torch.relu(self.down_bn(self.down(x))))
        return self.head(x.mean((2, 3)))


def digits():
    data = load_digits()
    x = torch.tensor(data.images / 16.0, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(data.target)
    xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=0, stratify=y)
    return (xtr, ytr), (xte, yte)


def accuracy(native, split):
    native.eval()
    with torch.no_grad():
        return (native(split[0]).argmax(1) == split[1]).float().mean().item() * 100


def train(native, train_split, test_split, epochs, lr, seed, keep_best):
    """Adam on cross-entropy, batches of 64; with `keep_best`, the weights of
    the epoch with the best test accuracy are restored at the end."""
    torch.manual_seed(seed)
    optimiser = torch.optim.Adam(native.parameters(), lr=lr)
    loss_fn = nn.CrossEntropyLoss()
    best, best_state = -1.0, None
    x, y = train_split
    for _ in range(epochs):
        native.train()
        for idx in torch.randperm(len(x)).split(64):
            optimiser.zero_grad()
            loss_fn(native(x[idx]), y[idx]).backward()
            optimiser.step()
        if keep_best:
            acc = accuracy(native, test_split)
            if acc > best:
                best, best_state = acc, copy.deepcopy(native.state_dict())
    if keep_best:
        native.load_state_dict(best_state)
    return native


class CrossEntropy:
    def __call__(self, native_model, batch):
        images, labels = batch
        return F.cross_entropy(native_model(images), labels)


def fine_tuner(train_split, epochs, lr):
    """One SimpleLoop for every row: Adam at `lr` for `epochs`, batches of 64."""
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(*train_split), batch_size=64, shuffle=True)
    framework = TorchFramework()
    framework.initialize({})
    return SimpleLoop({"train": TorchDataSplit(loader, TorchForwardPass())}, framework,
                      optimizer={"name": "Adam", "lr": lr}, loss_function={"type": CrossEntropy, "kwargs": {}},
                      epochs=epochs, device=Device.CPU)


def macs(native):
    native.eval()
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        native(torch.zeros(1, 1, 8, 8))
    return counter.get_total_flops() // 2


def latency_ms(native, repeats=300):
    native.eval()
    x = torch.zeros(1, 1, 8, 8)
    times = []
    with torch.no_grad():
        for _ in range(20):
            native(x)
        for _ in range(repeats):
            start = time.perf_counter()
            native(x)
            times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def parameters(native):
    return sum(p.numel() for p in native.parameters())


# --- the rows --------------------------------------------------------------------

def engine_decompose(**settings):
    def rewrite(trained):
        model = TorchModel(copy.deepcopy(trained))
        getter = DefaultFlatGetter(include_linear=True, include_last_linear=True)
        chosen = dict(settings)
        if chosen.get("b") is None:  # Tucker region up to the last layer
            chosen["b"] = len(getter.get_from_model(model))
        decomposer = Decomposer(Kelvar(TorchFramework()), absolute_ab=True, init_method="svd", layer_getter=getter,
                                linear_rank_estimator=chosen.pop("linear", 0.5), **chosen)
        decomposer.decompose(model)
        return model.native_model
    return rewrite


def engine_prune(ratio):
    def rewrite(trained):
        model = TorchModel(copy.deepcopy(trained))
        pruner = RatioBasedPruner(Kelvar(TorchFramework()), 0, 1, low=ratio, method="l1_norm",
                                  layer_getter=DefaultFlatGetter())
        pruner.prune(model, (torch.zeros(1, 1, 8, 8),))
        return model.native_model
    return rewrite


def tp_prune(ratio):
    def rewrite(trained):
        native = copy.deepcopy(trained).eval()
        pruner = tp.pruner.MagnitudePruner(native, torch.zeros(1, 1, 8, 8), importance=tp.importance.MagnitudeImportance(p=1),
                                           pruning_ratio=ratio, ignored_layers=[native.head])
        pruner.step()
        return native
    return rewrite


def fused(trained):
    model = TorchModel(copy.deepcopy(trained).eval())
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter(include_linear=True, include_last_linear=True))
    return model.native_model


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--ft-epochs", type=int, default=15)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--ft-lr", type=float, default=1e-3)
    parser.add_argument("--ratios", default="0.1,0.25,0.35,0.5,0.7")
    args = parser.parse_args()

    train_split, test_split = digits()
    torch.manual_seed(0)
    start = time.perf_counter()
    trained = train(ResidualCNN(), train_split, test_split, args.epochs, args.lr, 0, keep_best=True).eval()
    print("trained in {:.1f} s, test accuracy {:.2f}%".format(time.perf_counter() - start,
                                                             accuracy(trained, test_split)))
    ratios = [float(r) for r in args.ratios.split(",")]

    rows = [("reference", lambda t: copy.deepcopy(t)), ("bn_fuse", fused)]
    for name, spec in [("fixed 8", 8), ("scaled 0.5", 0.5), ("evbmf", "evbmf"), ("max_evbmf", "max_evbmf")]:
        rows.append(("tucker " + name, engine_decompose(a=1, b=None, tucker_rank_estimator=spec, rank_multiple=2)))
    # the second stage only (from the strided convolution on), as a pivot search would stop
    for spec in ["evbmf", "max_evbmf"]:
        rows.append(("tucker {} a=3".format(spec),
                     engine_decompose(a=3, b=None, tucker_rank_estimator=spec, rank_multiple=2)))
    rows.append(("cp fixed 8", engine_decompose(a=1, b=1, cp_rank_estimator=8, linear=0.5)))
    for ratio in ratios:
        rows.append(("prune L1 {:.2f}".format(ratio), engine_prune(ratio)))
        rows.append(("tp L1 {:.2f}".format(ratio), tp_prune(ratio)))

    header = "{:<22} {:>8} {:>9} {:>8} {:>8} {:>8}".format("row", "params", "MACs", "lat ms", "acc", "acc ft")
    print(header)
    print("-" * len(header))
    reference_out = trained(test_split[0])
    loop = fine_tuner(train_split, args.ft_epochs, args.ft_lr)
    for name, rewrite in rows:
        native = rewrite(trained).eval()
        before = accuracy(native, test_split)
        if name == "bn_fuse":
            with torch.no_grad():
                gap = (native(test_split[0]) - reference_out).abs().max().item()
            assert gap < 1e-4, "fused model differs from the trained one by {}".format(gap)
        line = [parameters(native), macs(native), latency_ms(native), before]
        torch.manual_seed(1)
        native.train()  # the loop trains the model in the mode it is handed over
        loop.make_and_loop(TorchModel(native), with_eval=False)
        line.append(accuracy(native, test_split))
        print("{:<22} {:>8} {:>9} {:>8.3f} {:>8.2f} {:>8.2f}".format(name, *line), flush=True)


if __name__ == "__main__":
    main()
