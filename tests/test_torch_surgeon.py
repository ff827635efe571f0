import copy

import numpy as np
import pytest
import torch
import torch_pruning as tp
from torch import nn

import vantrel.core.kelvar  # noqa: F401  (loads the primitives)
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor, LayerOperation
from vantrel_torch import layers as L
from vantrel_torch.framework import TorchFramework
from vantrel_torch.model import TorchModel
from vantrel_torch.surgeon import TorchGraphSurgeon


class Net(nn.Module):
    """A residual addition, a concatenation and a flatten into a linear head."""

    def __init__(self, affine=True):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.stem_bn = nn.BatchNorm2d(8, affine=affine)
        self.body = nn.Conv2d(8, 8, 3, padding=1)
        self.left = nn.Conv2d(8, 4, 1)
        self.right = nn.Conv2d(8, 6, 1)
        self.mix = nn.Conv2d(10, 5, 3, padding=1)
        self.head = nn.Linear(5 * 4 * 4, 3)

    def forward(self, x):
        a = torch.relu(self.stem_bn(self.stem(x)))
        b = torch.relu(self.body(a) + a)
        c = torch.cat([self.left(b), self.right(b)], 1)
        return self.head(torch.flatten(self.mix(c), 1))


X = torch.randn(2, 3, 4, 4)


@pytest.fixture
def net():
    torch.manual_seed(0)
    model = Net().eval()
    return model


def surgeon_for(native):
    return TorchGraphSurgeon(TorchModel(native), (X,))


def channels(native):
    return {name: tuple(m.weight.shape) for name, m in native.named_modules() if getattr(m, "weight", None) is not None}


def zero_inputs(module, idxs):
    with torch.no_grad():
        module.weight[:, idxs] = 0


# (layer pruned, channels, consumers whose inputs on those channels are zeroed, expected weight shapes)
CASES = {
    "residual": ("stem", [1, 6], lambda n: [(n.body, [1, 6]), (n.left, [1, 6]), (n.right, [1, 6])],
                 {"stem": (6, 3, 3, 3), "stem_bn": (6,), "body": (6, 6, 3, 3), "left": (4, 6, 1, 1),
                  "right": (6, 6, 1, 1)}),
    "concatenation": ("right", [0, 5], lambda n: [(n.mix, [4, 9])],
                      {"right": (4, 8, 1, 1), "mix": (5, 8, 3, 3), "left": (4, 8, 1, 1)}),
    "flatten": ("mix", [2], lambda n: [(n.head, list(range(32, 48)))],
                {"mix": (4, 10, 3, 3), "head": (3, 64)}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_pruning_adapts_every_consumer_and_keeps_the_function(net, case):
    name, idxs, consumers, expected = CASES[case]
    for module, inputs in consumers(net):
        zero_inputs(module, inputs)
    with torch.no_grad():
        reference = net(X)
    surgeon = surgeon_for(net)
    surgeon.prune_channels(L.wrap_native(getattr(net, name)), idxs)
    shapes = channels(net)
    assert {k: shapes[k] for k in expected} == expected
    with torch.no_grad():
        assert torch.allclose(net(X), reference, atol=1e-5)
    assert surgeon.history == [(name, idxs)]


def test_cached_graph_serves_a_run_of_prunings(net, monkeypatch):
    traces = []
    build = tp.DependencyGraph.build_dependency
    monkeypatch.setattr(tp.DependencyGraph, "build_dependency",
                        lambda self, *a, **k: traces.append(1) or build(self, *a, **k))
    surgeon = surgeon_for(net)
    with surgeon.cache_dg() as value:
        assert value is surgeon
        with surgeon.cache_dg():
            surgeon.prune_channels(L.wrap_native(net.right), [1])
        surgeon.prune_channels(L.wrap_native(net.stem), np.array([0, 2]))
        surgeon.prune_channels(L.wrap_native(net.mix), [np.int64(4)])
    assert len(traces) == 1
    assert net(X).shape == (2, 3) and channels(net)["mix"] == (4, 9, 3, 3) and channels(net)["head"] == (3, 64)
    surgeon.prune_channels(L.wrap_native(net.left), [0])
    assert len(traces) == 2
    with pytest.raises(KeyError):
        with surgeon.cache_dg():
            raise KeyError("passes through")
    assert surgeon._graph is None


def test_replaying_the_history_rebuilds_the_same_model(net):
    twin = copy.deepcopy(net)
    surgeon = surgeon_for(net)
    with surgeon.cache_dg():
        surgeon.prune_channels(L.wrap_native(net.stem), [3])
        surgeon.prune_channels(L.wrap_native(net.right), [0, 1])
    surgeon_for(twin).replay(surgeon.history)
    assert channels(twin) == channels(net)
    with pytest.raises(KeyError, match="nowhere"):
        surgeon_for(twin).replay([("nowhere", [0])])


def test_a_pass_prunes_a_coupled_group_once(net):
    surgeon = surgeon_for(net)
    with surgeon.cache_dg():
        surgeon.prune_channels(L.wrap_native(net.stem), [1, 6])
        # `body` is coupled to `stem` through the residual addition: already pruned
        surgeon.prune_channels(L.wrap_native(net.body), [0, 1])
        # `left` only consumed the pruned channels; its own outputs are pruned now
        surgeon.prune_channels(L.wrap_native(net.left), [0])
    shapes = channels(net)
    assert (shapes["stem"][0], shapes["body"], shapes["left"]) == (6, (6, 6, 3, 3), (3, 6, 1, 1))
    assert surgeon.history == [("stem", [1, 6]), ("left", [0])]
    # outside a pass each call is a pruning of its own
    surgeon.prune_channels(L.wrap_native(net.body), [0])
    assert channels(net)["stem"][0] == 5 and net(X).shape == (2, 3)


def test_replay_applies_every_recorded_pruning_of_a_coupled_group(net):
    surgeon_for(net).replay([("stem", [1, 6]), ("body", [0])])
    assert channels(net)["stem"][0] == channels(net)["body"][0] == 5


def test_pruning_keeps_training_modes_and_batch_norm_without_affine():
    torch.manual_seed(0)
    native = Net(affine=False).train()
    native.left.eval()
    surgeon_for(native).prune_channels(L.wrap_native(native.stem), [0])
    assert native.training and not native.left.training and native.body.training
    assert native.stem_bn.running_mean.shape == (7,) and native.stem_bn.weight is None
    assert native(X).shape == (2, 3)


@pytest.mark.parametrize("idxs,error,match", [
    ([0, 1, 2, 3], ValueError, "left .*no output channel"),
    ([4], ValueError, "out of range"),
    ([-1], ValueError, "out of range"),
    ([0.5], TypeError, "integers"),
    (3, TypeError, "sequence"),
], ids=["all-channels", "too-large", "negative", "float", "not-a-list"])
def test_refusals_change_nothing(net, idxs, error, match):
    before = channels(net)
    with pytest.raises(error, match=match):
        surgeon_for(net).prune_channels(L.wrap_native(net.left), idxs)
    assert channels(net) == before


def test_pruning_that_empties_a_coupled_layer_is_refused():
    class Narrow(nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = nn.Conv2d(3, 4, 1), nn.Conv2d(4, 2, 1)
            self.tail = nn.Conv2d(2, 2, 1)

        def forward(self, x):
            # `b` feeds its own output channels into `tail` and reads `a` whole
            return self.tail(self.b(self.a(x)))

    native = Narrow()
    with pytest.raises(ValueError, match="no output channel"):
        surgeon_for(native).prune_channels(L.wrap_native(native.b), [0, 1])
    with pytest.raises(ValueError, match="not a layer of the model"):
        surgeon_for(native).prune_channels(L.wrap_native(nn.Conv2d(3, 4, 1)), [0])
    surgeon_for(native).prune_channels(L.wrap_native(native.a), [])
    assert native.a.out_channels == 4
    with pytest.raises(ValueError, match="example inputs"):
        TorchGraphSurgeon(TorchModel(native), None).prune_channels(L.wrap_native(native.a), [0])


KINDS = {
    "conv1d": (lambda: nn.Sequential(nn.Conv1d(2, 6, 3), nn.ReLU(), nn.Conv1d(6, 3, 3)), (1, 2, 9), (4, 2, 3)),
    "conv3d": (lambda: nn.Sequential(nn.Conv3d(2, 6, 1), nn.Conv3d(6, 3, 1)), (1, 2, 3, 3, 3), (4, 2, 1, 1, 1)),
    "convtranspose2d": (lambda: nn.Sequential(nn.ConvTranspose2d(2, 6, 2), nn.Conv2d(6, 3, 1)), (1, 2, 3, 3),
                        (2, 4, 2, 2)),
    "depthwise": (lambda: nn.Sequential(nn.Conv2d(2, 6, 1), nn.Conv2d(6, 6, 3, groups=6), nn.Conv2d(6, 3, 1)),
                  (1, 2, 5, 5), (4, 2, 1, 1)),
    "linear": (lambda: nn.Sequential(nn.Linear(5, 6), nn.ReLU(), nn.Linear(6, 2)), (1, 5), (4, 5)),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_pruning_through_the_executor_on_layer_kinds(kind):
    make, shape, expected = KINDS[kind]
    torch.manual_seed(0)
    native = make()
    model = TorchModel(native)
    surgeon = TorchFramework().graph_surgeon(model, (torch.randn(*shape),))
    first = model.flat_view()[0]
    with surgeon.cache_dg():
        KelvarExecutor(Kelvar(TorchFramework())).execute(
            model, [LayerOperation("l1cprune", first, {"ratio": 0.3, "graph_surgeon": surgeon})])
    assert first.weights.shape == expected
    assert model.native_model(torch.randn(*shape)).shape[0] == 1
    out_name = "out_dimensions" if kind == "linear" else "out_channels"
    assert getattr(first, out_name) == 4


def test_l1_pruning_through_the_executor_removes_the_silent_channel(net):
    # channel 5 of the stem is zero, and so are the weights every consumer of
    # the residual sum puts on it: it carries nothing, and it is the weakest
    with torch.no_grad():
        net.stem.weight[5] = 0
        net.stem.bias[5] = 0
    for module in (net.body, net.left, net.right):
        zero_inputs(module, [5])
    with torch.no_grad():
        reference = net(X)
    model = TorchModel(net)
    surgeon = TorchFramework().graph_surgeon(model, (X,))
    stem = model.flat_view()[0]
    operations = [LayerOperation("l1cprune", stem, {"ratio": 0.1, "graph_surgeon": surgeon})]
    with surgeon.cache_dg():
        KelvarExecutor(Kelvar(TorchFramework())).execute(model, operations)
    assert surgeon.history == [("stem", [5])]
    assert stem.out_channels == 7 and channels(net)["body"] == (7, 7, 3, 3)
    with torch.no_grad():
        assert torch.allclose(net(X), reference, atol=1e-5)
