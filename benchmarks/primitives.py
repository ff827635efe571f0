"""Cost of the engine's layer primitives over the same work done by hand.

On the layer shapes of a ResNet-18 (3x3 convolutions of 64 to 512 channels and
the 512 x 1000 linear classifier), with random weights, times each rewrite

  engine:  operation -> registry -> primitive -> replace_layer on a wrapped model
  direct:  the same decomposition called in TensorLy / NumPy, the same torch
           layers built by hand and put in the model's place (for pruning:
           Torch-Pruning's own group pruning on the same dependency graph)
  decomp:  the decomposition call alone (no layers built)

and prints per-shape times with the ratios engine / direct and engine / decomp.

    .venv/bin/python benchmarks/primitives.py [--repeats 5] [--shapes 64,128,256,512]

Each round times engine, direct and decomp once each, interleaved, so load
changes hit all three alike, in the thread's CPU time unless --clock wall; a row shows the median of --repeats rounds, and
the spread of the per-round ratio engine / direct (its quartiles).  Target:
engine / direct <= 1.10 on every row.  The direct pruning ranks channels by
L1 norms summed in float64, as the engine does, so both choose the same
channels even where two norms differ in the last float32 digits.  The convolution weights are random with
a low-rank structure plus noise (rank a quarter of the channels), as trained
weights have, so that the iterative decompositions converge as they do on real
layers instead of running to their iteration limit on white noise.
"""
import argparse
import os
import sys
import time

# Idle BLAS worker threads compete with the measured thread on a shared machine.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import warnings  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch_pruning as tp  # noqa: E402
from tensorly.decomposition import parafac, partial_tucker  # noqa: E402
from tensorly.tenalg.svd import truncated_svd  # noqa: E402
from torch import nn  # noqa: E402

import vantrel.core.kelvar  # noqa: E402,F401
from vantrel.core.kelvar.kelvar import Kelvar, LayerOperation  # noqa: E402
from vantrel_torch import TorchFramework, TorchModel  # noqa: E402

warnings.filterwarnings("ignore", category=UserWarning)
torch.set_num_threads(1)
FW = TorchFramework()
KELVAR = Kelvar(FW)


def low_rank_conv(channels, rng):
    """A 3x3 convolution whose weight has Tucker rank channels / 4 plus 1 % noise."""
    r = max(1, channels // 4)
    core = rng.standard_normal((r, r, 3, 3))
    a, b = rng.standard_normal((channels, r)), rng.standard_normal((channels, r))
    w = np.einsum("pqhw,op,iq->oihw", core, a, b, optimize=True)
    w += 0.01 * w.std() * rng.standard_normal(w.shape)
    conv = nn.Conv2d(channels, channels, 3, padding=1)
    with torch.no_grad():
        conv.weight.copy_(torch.from_numpy(w / np.abs(w).max()))
    return conv


def pointwise(in_ch, out_ch, weight, bias=None):
    conv = nn.Conv2d(in_ch, out_ch, 1, bias=bias is not None)
    with torch.no_grad():
        conv.weight.copy_(torch.as_tensor(np.ascontiguousarray(weight)))
        if bias is not None:
            conv.bias.copy_(bias)
    return conv


# On a shared machine the wall clock also counts the time other processes hold
# the core; the thread's own CPU time does not (everything runs on one thread).
CLOCKS = {"cpu": time.thread_time, "wall": time.perf_counter}
clock = CLOCKS["cpu"]


def timed(fn, setup):
    state = setup()
    start = clock()
    fn(state)
    return clock() - start


# --- one row per primitive and shape --------------------------------------------------------

def tucker_row(channels, rng):
    conv = low_rank_conv(channels, rng)
    rank = channels // 4

    def setup():
        model = TorchModel(nn.Sequential(copy_of(conv)))
        return model, model.flat_view()[0]

    def engine(state):
        model, layer = state
        op = LayerOperation("tucker", layer, {"rank": rank, "init_method": "svd"})
        model.replace_layer(layer, KELVAR.execute(op), op)

    def decomp(state):
        w = state[0].native_model[0].weight.detach().numpy()
        partial_tucker(w, rank=(rank, rank), modes=[0, 1], init="svd")

    def direct(state):
        native = state[0].native_model
        old = native[0]
        (core, (last, first)), _ = partial_tucker(old.weight.detach().numpy(), rank=(rank, rank), modes=[0, 1],
                                                  init="svd")
        core_conv = nn.Conv2d(rank, rank, 3, padding=1, bias=False)
        with torch.no_grad():
            core_conv.weight.copy_(torch.as_tensor(core))
        native[0] = nn.Sequential(pointwise(channels, rank, first.T[:, :, None, None]), core_conv,
                                  pointwise(rank, channels, last[:, :, None, None], old.bias))
    return setup, engine, direct, decomp


def cp_row(channels, rng, rank=16):
    conv = low_rank_conv(channels, rng)

    def setup():
        model = TorchModel(nn.Sequential(copy_of(conv)))
        return model, model.flat_view()[0]

    def engine(state):
        model, layer = state
        op = LayerOperation("cp", layer, {"rank": rank, "init_method": "svd"})
        model.replace_layer(layer, KELVAR.execute(op), op)

    def decomp(state):
        parafac(state[0].native_model[0].weight.detach().numpy(), rank=rank, init="svd", n_iter_max=200, tol=1e-6)

    def direct(state):
        native = state[0].native_model
        old = native[0]
        _, (last, first, kh, kw) = parafac(old.weight.detach().numpy(), rank=rank, init="svd", n_iter_max=200,
                                           tol=1e-6)
        dh = nn.Conv2d(rank, rank, (3, 1), padding=(1, 0), groups=rank, bias=False)
        dw = nn.Conv2d(rank, rank, (1, 3), padding=(0, 1), groups=rank, bias=False)
        with torch.no_grad():
            dh.weight.copy_(torch.as_tensor(kh.T[:, None, :, None]))
            dw.weight.copy_(torch.as_tensor(kw.T[:, None, None, :]))
        native[0] = nn.Sequential(pointwise(channels, rank, first.T[:, :, None, None]), dh, dw,
                                  pointwise(rank, channels, last[:, :, None, None], old.bias))
    return setup, engine, direct, decomp


def svd_row(rng, inputs=512, outputs=1000, rank=128):
    linear = nn.Linear(inputs, outputs)

    def setup():
        model = TorchModel(nn.Sequential(copy_of(linear)))
        return model, model.flat_view()[0]

    def engine(state):
        model, layer = state
        op = LayerOperation("svd", layer, {"rank": rank})
        model.replace_layer(layer, KELVAR.execute(op), op)

    def decomp(state):
        truncated_svd(state[0].native_model[0].weight.detach().numpy().T, n_eigenvecs=rank)

    def direct(state):
        native = state[0].native_model
        old = native[0]
        u, s, v = truncated_svd(old.weight.detach().numpy().T, n_eigenvecs=rank)
        layers = [nn.Linear(inputs, rank, bias=False), nn.Linear(rank, rank, bias=False), nn.Linear(rank, outputs)]
        with torch.no_grad():
            layers[0].weight.copy_(torch.as_tensor(u.T))
            layers[1].weight.copy_(torch.as_tensor(np.diag(s)))
            layers[2].weight.copy_(torch.as_tensor(v.T))
            layers[2].bias.copy_(old.bias)
        native[0] = nn.Sequential(*layers)
    return setup, engine, direct, decomp


def slicing_row(channels, rng):
    """Halves both inner ranks of a Tucker group of rank channels / 2."""
    rank = channels // 2
    model = TorchModel(nn.Sequential(nn.Conv2d(channels, channels, 3, padding=1)))
    layer = model.flat_view()[0]
    # a Tucker-tagged group with random factors: slicing only reads its layers
    triple = [FW.conv2d_cls(in_channels=channels, out_channels=rank, kernel_size=1, stride=1, padding=0,
                            dilation=1, use_bias=False),
              FW.conv2d_cls(in_channels=rank, out_channels=rank, kernel_size=3, stride=1, padding=1, dilation=1,
                            use_bias=False),
              FW.conv2d_cls(in_channels=rank, out_channels=channels, kernel_size=1, stride=1, padding=0,
                            dilation=1, use_bias=True)]
    model.replace_layer(layer, triple, LayerOperation("tucker", layer, {"rank": rank}))
    new = rank // 2

    def setup():
        twin = model.clone()
        return twin, twin.layer_group[0]

    def engine(state):
        twin, group = state
        op = LayerOperation("slicing", group, {"rank": new})
        twin.replace_layer(group, KELVAR.execute(op), op)

    def decomp(state):
        first, core, last = (m.weight.detach().numpy() for m in state[0].native_model[0])
        first[:new].copy(), core[:new, :new].copy(), last[:, :new].copy()

    def direct(state):
        native = state[0].native_model
        first, core, last = native[0]
        core_conv = nn.Conv2d(new, new, 3, padding=1, bias=False)
        with torch.no_grad():
            core_conv.weight.copy_(core.weight[:new, :new])
        native[0] = nn.Sequential(pointwise(channels, new, first.weight.detach()[:new].numpy()), core_conv,
                                  pointwise(new, channels, last.weight.detach()[:, :new].numpy(), last.bias))
    return setup, engine, direct, decomp


def prune_row(make, example, ratio=0.25):
    """L1 pruning of the first layer of `make()`, the dependency graph built beforehand for both."""
    def setup():
        model = TorchModel(make())
        surgeon = FW.graph_surgeon(model, (example,))
        context = surgeon.cache_dg()
        context.__enter__()  # left open: the state keeps the context, and with it the cached graph
        graph = tp.DependencyGraph().build_dependency(model.native_model, example_inputs=(example,), verbose=False)
        return model, model.flat_view()[0], surgeon, graph, context

    def engine(state):
        model, layer, surgeon = state[:3]
        op = LayerOperation("l1cprune", layer, {"ratio": ratio, "graph_surgeon": surgeon})
        model.replace_layer(layer, KELVAR.execute(op), op)

    def decomp(state):
        module = state[0].native_model[0]
        norms = module.weight.detach().abs().flatten(1).sum(1, dtype=torch.float64)
        idxs = torch.argsort(norms)[: int(np.ceil(ratio * norms.numel()))].tolist()
        state[3].get_pruning_group(module, tp.prune_conv_out_channels if isinstance(module, nn.Conv2d)
                                   else tp.prune_linear_out_channels, idxs)

    def direct(state):
        module = state[0].native_model[0]
        norms = module.weight.detach().abs().flatten(1).sum(1, dtype=torch.float64)
        idxs = torch.argsort(norms)[: int(np.ceil(ratio * norms.numel()))].tolist()
        fn = tp.prune_conv_out_channels if isinstance(module, nn.Conv2d) else tp.prune_linear_out_channels
        state[3].get_pruning_group(module, fn, idxs).prune()
    return setup, engine, direct, decomp


def copy_of(module):
    import copy
    return copy.deepcopy(module)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--shapes", default="64,128,256,512")
    parser.add_argument("--only", default="", help="comma-separated primitives to time (default: all)")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="cpu: the thread's CPU time (default); wall: elapsed time")
    args = parser.parse_args(argv)
    global clock
    clock = CLOCKS[args.clock]
    channels = [int(c) for c in args.shapes.split(",")]
    rng = np.random.default_rng(0)

    rows = []
    for c in channels:
        rows.append(("tucker", "conv3x3 {0}->{0}".format(c), tucker_row(c, rng)))
    for c in channels:
        rows.append(("cp", "conv3x3 {0}->{0}".format(c), cp_row(c, rng)))
    rows.append(("svd", "linear 512->1000", svd_row(rng)))
    for c in channels:
        rows.append(("slicing", "tucker {0}: {1}->{2}".format(c, c // 2, c // 4), slicing_row(c, rng)))
    for c in channels:
        rows.append(("l1cprune", "conv3x3 {0}->{0}".format(c),
                     prune_row(lambda c=c: nn.Sequential(nn.Conv2d(c, c, 3, padding=1), nn.Conv2d(c, c, 3, padding=1)),
                               torch.randn(1, c, 8, 8))))
    rows.append(("l1cprune", "linear 512->1000", prune_row(lambda: nn.Sequential(nn.Linear(512, 1000)),
                                                           torch.randn(1, 512))))

    if args.only:
        rows = [row for row in rows if row[0] in args.only.split(",")]
    print("{:<9} {:<22} {:>10} {:>10} {:>10} {:>8} {:>13} {:>8}".format(
        "primitive", "layer", "engine s", "direct s", "decomp s", "e/dir", "e/dir q25-q75", "e/dec"))
    ratios = []
    for name, label, (setup, engine, direct, decomp) in rows:
        engine_t, direct_t, decomp_t = [], [], []
        for _ in range(args.repeats):  # interleaved, so load changes hit all three alike
            engine_t.append(timed(engine, setup))
            direct_t.append(timed(direct, setup))
            decomp_t.append(timed(decomp, setup))
        per_round = np.array(engine_t) / np.array(direct_t)
        q25, q75 = np.percentile(per_round, [25, 75])
        e, d, c = np.median(engine_t), np.median(direct_t), np.median(decomp_t)
        ratios.append((name, label, e / d, q25, q75))
        print("{:<9} {:<22} {:>10.4f} {:>10.4f} {:>10.4f} {:>8.2f} {:>13} {:>8.2f}".format(
            name, label, e, d, c, e / d, "{:.2f}-{:.2f}".format(q25, q75), e / c), flush=True)
    worst = max(ratios, key=lambda r: r[2])
    print("rows: {}  median within 1.10: {}  1.10 inside the quartiles: {}  worst engine/direct: {:.2f} ({} {})".format(
        len(ratios), sum(r[2] <= 1.10 for r in ratios), sum(r[3] <= 1.10 <= r[4] for r in ratios), worst[2],
        worst[0], worst[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
