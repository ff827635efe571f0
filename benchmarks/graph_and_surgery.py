"""Cost of graph parsing, layer getters and the operation executor on a
ResNet-18-shaped model (built here, about 60 layers, 224x224 inputs), and of
one channel-pruning pass on residual CNNs of growing depth beside
Torch-Pruning's.

Prints, as medians over several repeats in one process:

* a plain ``torch.fx.symbolic_trace`` of the model (the reference);
* ``parse_into_graph`` of the wrapped model;
* each getter: flat ("il"), graph ("g_il", which parses the model itself) and
  primitive ("tucker", "svd"), and all three together;
* one executor run applying a registered do-nothing operation to every
  convolution, beside one forward pass of the model at batch size 1;
* one pruning pass at ratio 0.5 by L1 norm over every layer of a residual
  CNN of 32, 64 and 128 blocks: the engine's (`RatioBasedPruner`, its graph
  surgeon tracing the model) and Torch-Pruning's `MagnitudePruner` (its
  graph built, every group ranked and cut), each on a fresh copy, the two
  interleaved; medians with the quartiles.

    .venv/bin/python benchmarks/graph_and_surgery.py [--repeats 15] [--blocks 32,64,128]

Targets: the getters together (graph parsing included) at most 1.5x the bare
trace; the executor run at most one forward pass; the engine's pruning pass
at most 1.5x Torch-Pruning's at 128 blocks.
"""
import copy
import argparse
import os
import statistics
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import torch  # noqa: E402
import torch.fx  # noqa: E402
import torch_pruning as tp  # noqa: E402
from torch import nn  # noqa: E402

from vantrel.core.gleanor import DefaultFlatGetter, LayersGetter, PrimitiveGetter  # noqa: E402
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor, LayerOperation  # noqa: E402
from vantrel.core.transmutation.surgery import RatioBasedPruner  # noqa: E402
from vantrel.framework.tessel import BaseConvolution  # noqa: E402
from vantrel_torch.framework import TorchFramework  # noqa: E402
from vantrel_torch.model import TorchModel  # noqa: E402


# --- the model ----------------------------------------------------------------------

class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.relu = nn.ReLU(inplace=True)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.downsample = None
        if stride != 1 or cin != cout:
            self.downsample = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        identity = x if self.downsample is None else self.downsample(x)
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        return self.relu(out + identity)


class ResNet18(nn.Module):
    def __init__(self, classes=1000):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        self.relu = nn.ReLU(inplace=True)
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        stages, cin = [], 64
        for cout, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
            stages.append(nn.Sequential(BasicBlock(cin, cout, stride), BasicBlock(cout, cout, 1)))
            cin = cout
        self.layer1, self.layer2, self.layer3, self.layer4 = stages
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(512, classes)

    def forward(self, x):
        x = self.maxpool(self.relu(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(torch.flatten(self.avgpool(x), 1))


class ResidualStream(nn.Module):
    """A stem and `depth` blocks of two convolutions with batch norms on one
    residual stream of `width` channels, and a linear head."""

    def __init__(self, depth, width=32):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(3, width, 3, padding=1, bias=False), nn.BatchNorm2d(width)
        self.blocks = nn.Sequential(*[BasicBlock(width, width, 1) for _ in range(depth)])
        self.head = nn.Linear(width, 10)

    def forward(self, x):
        x = self.blocks(torch.relu(self.bn(self.stem(x))))
        return self.head(x.mean((2, 3)))


class RandomInputs:
    def create_random_model_inputs(self, batch_size):
        return (torch.randn(batch_size, 3, 224, 224),)


class DoNothing:
    """A primitive that rewrites nothing: the layer comes back as it is."""

    def __init__(self, framework):
        pass

    def transform_layer(self, layer):
        return layer


# --- measuring ----------------------------------------------------------------------

def median_time(function, repeats, setup=None):
    times = []
    for _ in range(repeats):
        argument = setup() if setup is not None else None
        start = time.perf_counter()
        function(argument)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4)
    return median, q1, q3


def pruning_passes(depth, repeats):
    """Seconds of one pruning pass, (engine, Torch-Pruning), each a list over
    the repeats; the two alternate, so a change of load hits both alike."""
    torch.manual_seed(0)
    native = ResidualStream(depth).eval()
    inputs = torch.randn(1, 3, 32, 32)

    def engine(twin):
        RatioBasedPruner(Kelvar(TorchFramework()), 0, 1, low=0.5, method="l1_norm",
                         layer_getter=DefaultFlatGetter()).prune(TorchModel(twin), (inputs,))

    def torch_pruning(twin):
        tp.pruner.MagnitudePruner(twin, inputs, importance=tp.importance.MagnitudeImportance(p=1),
                                  pruning_ratio=0.5, ignored_layers=[twin.head]).step()

    times = ([], [])
    for round_ in range(repeats + 1):
        for side, kept in zip((engine, torch_pruning), times):
            twin = copy.deepcopy(native)
            start = time.perf_counter()
            side(twin)
            if round_:  # the first round warms up
                kept.append(time.perf_counter() - start)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--blocks", default="32,64,128", help="depths of the residual CNNs pruned")
    args = parser.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(1)

    native = ResNet18().eval()
    model = TorchModel(native)
    inputs = RandomInputs()
    Kelvar.register_operator("noop", DoNothing)
    print("model: {} layers in the flat view, {} convolutions".format(
        len(model.flat_view()), sum(isinstance(l, BaseConvolution) for l in model.flat_view())))

    flat, graph = LayersGetter.factory("il"), LayersGetter.factory("g_il", inputs)
    primitive = PrimitiveGetter(("tucker", "svd"))
    for _ in range(3):  # warm-up: imports, fx caches
        torch.fx.symbolic_trace(native)
        graph.get_from_model(model)

    r = args.repeats
    trace = median_time(lambda _: torch.fx.symbolic_trace(native), r)
    parse = median_time(lambda _: model.parse_into_graph(inputs.create_random_model_inputs(1)), r)
    flat_time = median_time(lambda _: flat.get_from_model(model), r)
    graph_time = median_time(lambda _: graph.get_from_model(model), r)
    primitive_time = median_time(lambda _: primitive.get_from_model(model), r)
    getters = flat_time + graph_time + primitive_time

    def fresh_run():
        twin = model.clone()
        return twin, [LayerOperation("noop", l, {}) for l in twin.flat_view() if isinstance(l, BaseConvolution)]

    executor = KelvarExecutor(Kelvar(None))
    run = median_time(lambda made: executor.execute(made[0], made[1]), max(5, r // 3), setup=fresh_run)
    x = torch.randn(1, 3, 224, 224)
    with torch.no_grad():
        native(x)
        forward = median_time(lambda _: native(x), r)

    ms = 1e3
    print("bare torch.fx.symbolic_trace  {:8.2f} ms".format(trace * ms))
    print("parse_into_graph              {:8.2f} ms  ({:.2f}x trace)".format(parse * ms, parse / trace))
    print("flat getter 'il'              {:8.2f} ms".format(flat_time * ms))
    print("graph getter 'g_il'           {:8.2f} ms  ({:.2f}x trace, parsing included)".format(
        graph_time * ms, graph_time / trace))
    print("primitive getter              {:8.2f} ms".format(primitive_time * ms))
    print("all three getters             {:8.2f} ms  ({:.2f}x trace; target <= 1.5x)".format(
        getters * ms, getters / trace))
    print("executor, noop on every conv  {:8.2f} ms".format(run * ms))
    print("forward pass, batch 1         {:8.2f} ms  (executor / forward = {:.2f}; target <= 1)".format(
        forward * ms, run / forward))

    print("one pruning pass, ratio 0.5 by L1 norm (median [quartiles], {} interleaved repeats):".format(
        max(5, r // 3)))
    for depth in (int(b) for b in args.blocks.split(",")):
        engine, theirs = pruning_passes(depth, max(5, r // 3))
        (e, e1, e3), (t, t1, t3) = quartiles(engine), quartiles(theirs)
        print("  {:3d} blocks: engine {:6.2f} s [{:.2f}-{:.2f}], Torch-Pruning {:6.2f} s [{:.2f}-{:.2f}], "
              "ratio {:.2f}{}".format(depth, e, e1, e3, t, t1, t3, e / t,
                                      "  (target <= 1.5 at 128 blocks)" if depth == 128 else ""))


if __name__ == "__main__":
    main()
