import copy
import itertools
import math

import numpy as np
import pytest
import torch
import torch_pruning as tp
from torch import nn
from torch.nn import functional as F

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


# --- coupled channels are ranked as a group --------------------------------------

class Residual(nn.Module):
    """A one-input stem whose channels a residual addition shares with `body`."""

    def __init__(self):
        super().__init__()
        self.stem, self.body, self.side = nn.Conv2d(1, 4, 1, bias=False), nn.Conv2d(4, 4, 1), nn.Conv2d(4, 3, 1)

    def forward(self, x):
        a = self.stem(x)
        b = self.body(a) + a
        return self.side(b)


def residual(stem):
    """Channel 1 is weak in `body`, which shares the stem's channels and reads
    them; the stem alone ranks channel 0 weakest."""
    native = Residual()
    with torch.no_grad():
        native.stem.weight.copy_(torch.tensor(stem).view(4, 1, 1, 1))
        native.body.weight.copy_(torch.diag(torch.tensor([10.0, 0.1, 10.0, 10.0])).view(4, 4, 1, 1))
        native.side.weight.fill_(0.1)
    return native


def test_channel_norms_sum_every_layer_a_channel_is_cut_from():
    native = residual([1.0, 2.0, 3.0, 4.0])
    surgeon = TorchGraphSurgeon(TorchModel(native), (torch.randn(1, 1, 2, 2),))
    # stem and body rows, body and side columns (3 x 0.1)
    assert np.allclose(surgeon.channel_norms(L.wrap_native(native.stem), 1), [21.3, 2.5, 23.3, 24.3])
    side = np.sqrt(3 * 0.1 ** 2)
    assert np.allclose(surgeon.channel_norms(L.wrap_native(native.stem), 2),
                       [21 + side, 2.2 + side, 23 + side, 24 + side])
    # `side` is coupled to nothing and read by nothing: its own norms
    assert np.array_equal(surgeon.channel_norms(L.wrap_native(native.side), 2), L.wrap_native(native.side).norm(2))


def test_channel_norms_in_a_pass_read_the_weights_the_pass_began_with():
    native = residual([1.0, 2.0, 3.0, 4.0])
    surgeon = TorchGraphSurgeon(TorchModel(native), (torch.randn(1, 1, 2, 2),))
    stem = L.wrap_native(native.stem)
    with surgeon.cache_dg():
        surgeon.prune_channels(L.wrap_native(native.side), [0])
        # `side` still brings its three rows to the columns the stem's channels feed
        assert np.allclose(surgeon.channel_norms(stem, 1), [21.3, 2.5, 23.3, 24.3])
        with torch.no_grad():
            native.stem.weight[0] = 5.0  # changed in place: read as it is now
        assert np.allclose(surgeon.channel_norms(stem, 1), [25.3, 2.5, 23.3, 24.3])
    assert np.allclose(surgeon.channel_norms(stem, 1), [25.2, 2.4, 23.2, 24.2])


def test_l1_pruning_removes_the_channel_weakest_over_the_coupled_group():
    native = residual([1.0, 2.0, 3.0, 4.0])
    model = TorchModel(native)
    surgeon = TorchFramework().graph_surgeon(model, (torch.randn(1, 1, 2, 2),))
    with surgeon.cache_dg():
        KelvarExecutor(Kelvar(TorchFramework())).execute(model, [
            LayerOperation("l1cprune", layer, {"ratio": 0.25, "graph_surgeon": surgeon})
            for layer in model.flat_view()[:2]])
    assert surgeon.history == [("stem", [1])]
    assert native.stem.weight.flatten().tolist() == [1.0, 3.0, 4.0]


class Blocks(nn.Module):
    """A stem and two residual blocks, each cutting its first convolution's
    channels from that convolution alone and its second's from the residual
    stream; a linear head."""

    def __init__(self):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(1, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8)
        self.convs = nn.ModuleList(nn.Conv2d(8, 8, 3, padding=1, bias=False) for _ in range(4))
        self.bns = nn.ModuleList(nn.BatchNorm2d(8) for _ in range(4))
        self.head = nn.Linear(8, 3)

    def forward(self, x):
        x = torch.relu(self.bn(self.stem(x)))
        for i in (0, 2):
            inner = torch.relu(self.bns[i](self.convs[i](x)))
            x = torch.relu(self.bns[i + 1](self.convs[i + 1](inner)) + x)
        return self.head(x.mean((2, 3)))


class Stream(nn.Module):
    """A stem and `depth` residual blocks on one stream of channels."""

    def __init__(self, depth):
        super().__init__()
        self.stem = nn.Conv2d(1, 8, 3, padding=1, bias=False)
        self.inner = nn.ModuleList(nn.Conv2d(8, 8, 3, padding=1, bias=False) for _ in range(depth))
        self.outer = nn.ModuleList(nn.Conv2d(8, 8, 3, padding=1, bias=False) for _ in range(depth))
        self.head = nn.Linear(8, 3)

    def forward(self, x):
        x = torch.relu(self.stem(x))
        for inner, outer in zip(self.inner, self.outer):
            x = torch.relu(outer(torch.relu(inner(x))) + x)
        return self.head(x.mean((2, 3)))


@pytest.mark.parametrize("depth", [4, 16])
def test_a_pass_builds_each_coupled_group_once_and_keeps_a_cut_to_its_group(monkeypatch, depth):
    # the stream couples the stem with every block's last convolution: a pass
    # that built that group again for each of them, and saved every module
    # before each cut, grew with the square of the depth
    from vantrel.core.gleanor import DefaultFlatGetter
    from vantrel.core.transmutation.surgery import RatioBasedPruner
    from vantrel_torch import surgeon as surgeon_module

    built, saved = [], []
    get_group = tp.DependencyGraph.get_pruning_group
    monkeypatch.setattr(tp.DependencyGraph, "get_pruning_group",
                        lambda self, *args, **kwargs: built.append(len(get_group(self, *args, **kwargs))) or
                        get_group(self, *args, **kwargs))
    restored = surgeon_module._restored_on_failure
    monkeypatch.setattr(surgeon_module, "_restored_on_failure",
                        lambda modules: saved.append(len(list(modules))) or restored(modules))
    torch.manual_seed(0)
    native = Stream(depth).eval()
    RatioBasedPruner(Kelvar(TorchFramework()), 0, 1, low=0.5, method="l1_norm",
                     layer_getter=DefaultFlatGetter()).prune(TorchModel(native), (torch.randn(1, 1, 4, 4),))
    stream = max(built)
    assert stream > 2 * depth  # the stream's group: a row and a column cut per block at least
    assert built.count(stream) == 2  # ranked once, cut once
    assert len(built) == 2 * (depth + 1) and max(saved) == stream and len(saved) == depth + 1
    assert native.stem.out_channels == 4 and all(m.out_channels == 4 for m in [*native.inner, *native.outer])


def test_a_layer_cut_with_its_group_is_ranked_by_the_group_on_what_it_kept():
    native = residual([1.0, 2.0, 3.0, 4.0])
    surgeon = TorchGraphSurgeon(TorchModel(native), (torch.randn(1, 1, 2, 2),))
    with surgeon.cache_dg():
        group = surgeon.channel_norms(L.wrap_native(native.stem), 1)
        assert np.allclose(surgeon.channel_norms(L.wrap_native(native.body), 1), group)
        surgeon.prune_channels(L.wrap_native(native.stem), [1])
        assert np.allclose(surgeon.channel_norms(L.wrap_native(native.body), 1), group[[0, 2, 3]])
        assert np.allclose(surgeon.channel_norms(L.wrap_native(native.stem), 2)[0],
                           np.sqrt(1.0) + 10 + np.sqrt(3 * 0.1 ** 2) + 10)

@pytest.mark.parametrize("ratio", [0.5, 0.75])
def test_a_pruning_pass_ranks_every_layer_on_the_model_as_the_pass_began(ratio):
    # Torch-Pruning scores every group before it cuts any: a block's first
    # convolution, cut after the residual stream it reads, must be ranked by
    # its full rows, not by the rows the stream's cut left it
    from vantrel.core.gleanor import DefaultFlatGetter
    from vantrel.core.transmutation.surgery import RatioBasedPruner

    torch.manual_seed(3)
    native = Blocks().eval()
    with torch.no_grad():
        for bn in [native.bn, *native.bns]:
            bn.weight.uniform_(0.2, 1.5)
    ours, theirs = copy.deepcopy(native), copy.deepcopy(native)
    RatioBasedPruner(Kelvar(TorchFramework()), 0, 1, low=ratio, method="l1_norm",
                     layer_getter=DefaultFlatGetter()).prune(TorchModel(ours), (torch.randn(1, 1, 6, 6),))
    tp.pruner.MagnitudePruner(theirs, torch.randn(1, 1, 6, 6), importance=tp.importance.MagnitudeImportance(p=1),
                              pruning_ratio=ratio, ignored_layers=[theirs.head]).step()
    ours_params, theirs_params = dict(ours.named_parameters()), dict(theirs.named_parameters())
    assert ours_params.keys() == theirs_params.keys()
    for name, value in ours_params.items():
        assert torch.equal(value, theirs_params[name]), name
    # outside a pass each call ranks the model as it stands
    surgeon = TorchGraphSurgeon(TorchModel(ours), (torch.randn(1, 1, 6, 6),))
    stem = L.wrap_native(ours.stem)
    before = surgeon.channel_norms(stem, 1)
    surgeon.prune_channels(L.wrap_native(ours.convs[0]), [0])
    after = surgeon.channel_norms(stem, 1)
    assert len(after) == len(before) and not np.allclose(after, before)


# --- grouped convolutions ------------------------------------------------------------

class Grouped(nn.Module):
    def __init__(self):
        super().__init__()
        self.producer = nn.Conv2d(3, 8, 1)
        self.grouped = nn.Conv2d(8, 8, 3, padding=1, groups=2)
        self.tail = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        return self.tail(torch.relu(self.grouped(torch.relu(self.producer(x)))))


GX = torch.randn(2, 3, 5, 5)


def zeroed_outputs(native, module, idxs):
    """`native` with the output channels `idxs` of `module` silenced: what a
    correct pruning of them computes."""
    twin = copy.deepcopy(native)
    target = dict(twin.named_modules())[module]
    with torch.no_grad():
        target.weight[idxs] = 0
        target.bias[idxs] = 0
    with torch.no_grad():
        return twin(GX)


@pytest.mark.parametrize("idxs", [list(p) for p in itertools.combinations(range(8), 2)],
                         ids=lambda p: "-".join(map(str, p)))
def test_channels_feeding_a_grouped_convolution_are_cut_correctly_or_not_at_all(idxs):
    torch.manual_seed(0)
    native = Grouped().eval()
    with torch.no_grad():
        before = native(GX)
    expected = zeroed_outputs(native, "producer", idxs)
    surgeon = TorchGraphSurgeon(TorchModel(native), (GX,))
    surgeon.prune_channels(L.wrap_native(native.producer), idxs)
    with torch.no_grad():
        after = native(GX)
    # the same positions in both groups of 4 can be cut; anything else is left out
    if idxs[1] - idxs[0] == 4:
        assert surgeon.history == [("producer", idxs)] and native.grouped.weight.shape == (8, 3, 3, 3)
        assert torch.allclose(after, expected, atol=1e-5)
    else:
        assert surgeon.history == [] and native.producer.out_channels == 8
        assert torch.equal(after, before)


@pytest.mark.parametrize("idxs, cut", [([0, 4], True), ([1, 6], True), ([0, 1], False), ([2, 3, 5, 6], True)],
                         ids=["one-per-group", "other-positions", "one-group", "two-per-group"])
def test_outputs_of_a_grouped_convolution_leave_each_group_in_equal_numbers(idxs, cut):
    torch.manual_seed(0)
    native = Grouped().eval()
    expected = zeroed_outputs(native, "grouped", idxs)
    surgeon = TorchGraphSurgeon(TorchModel(native), (GX,))
    surgeon.prune_channels(L.wrap_native(native.grouped), idxs)
    assert (native.grouped.out_channels == 8 - len(idxs)) == cut and bool(surgeon.history) == cut
    if cut:
        with torch.no_grad():
            assert torch.allclose(native(GX), expected, atol=1e-5)


def test_a_failure_while_cutting_puts_every_layer_back(net, monkeypatch):
    def half_way(self, idxs=None, record_history=True):
        dep, dep_idxs = self[0]
        dep(dep_idxs)  # the producer is cut, its consumers are not
        raise RuntimeError("half way")

    before = channels(net)
    monkeypatch.setattr(tp.dependency.Group, "prune", half_way)
    surgeon = surgeon_for(net)
    with surgeon.cache_dg():
        with pytest.raises(RuntimeError, match="half way"):
            surgeon.prune_channels(L.wrap_native(net.stem), [1, 6])
        monkeypatch.undo()
        assert channels(net) == before and net.stem.out_channels == 8 and surgeon.history == []
        surgeon.prune_channels(L.wrap_native(net.right), [0])  # the pass goes on, on the restored model
    assert channels(net)["right"] == (5, 8, 1, 1) and net(X).shape == (2, 3)


def test_the_journal_says_what_each_call_did_and_is_handed_over_once(net):
    surgeon = surgeon_for(net)
    with surgeon.cache_dg():
        surgeon.prune_channels(L.wrap_native(net.stem), [1, 6])
        surgeon.prune_channels(L.wrap_native(net.body), [0, 1])
    assert surgeon.take_journal() == [{"layer": "stem", "idxs": [1, 6], "skipped": None, "pass": 1},
                                      {"layer": "body", "idxs": None, "skipped": "coupled", "pass": 1}]
    assert surgeon.take_journal() == []
    surgeon.prune_channels(L.wrap_native(net.body), [0])
    with surgeon.cache_dg():
        surgeon.prune_channels(L.wrap_native(net.left), [0])
    assert surgeon.take_journal() == [{"layer": "body", "idxs": [0], "skipped": None, "pass": None},
                                      {"layer": "left", "idxs": [0], "skipped": None, "pass": 2}]
    grouped = Grouped().eval()
    surgeon = TorchGraphSurgeon(TorchModel(grouped), (GX,))
    surgeon.prune_channels(L.wrap_native(grouped.producer), [0, 1])
    assert surgeon.take_journal() == [{"layer": "producer", "idxs": None, "skipped": "uneven-groups", "pass": None}]


# --- channels read through fixed shapes ----------------------------------------------

class Literal(nn.Module):
    """A flatten to a literal width before the head, and a block whose
    channels stay inside it."""

    def __init__(self):
        super().__init__()
        self.inner, self.conv = nn.Conv2d(3, 6, 1), nn.Conv2d(6, 4, 3, padding=1)
        self.head = nn.Linear(4 * 4 * 4, 2)

    def forward(self, x):
        x = torch.relu(self.conv(torch.relu(self.inner(x))))
        return self.head(x.view(-1, 64))


class Heads(nn.Module):
    """Multi-head attention over the pixels of a stem: the stream's width is
    its heads times their width."""

    def __init__(self):
        super().__init__()
        self.stem, self.norm = nn.Conv2d(3, 8, 1), nn.LayerNorm(8)
        self.attention = nn.MultiheadAttention(8, 2, batch_first=True)
        self.up, self.down, self.head = nn.Linear(8, 16), nn.Linear(16, 8), nn.Linear(8, 2)

    def forward(self, x):
        x = self.stem(x).flatten(2).transpose(1, 2)
        x = x + self.attention(self.norm(x), self.norm(x), self.norm(x), need_weights=False)[0]
        x = x + self.down(torch.relu(self.up(x)))
        return self.head(x.mean(1))


# model, layer asked for, the journal's verdict, the weight shapes afterwards
FIXED_CUTS = {
    "literal flatten": (Literal, "conv", "fixed-shape", {"conv": (4, 6, 3, 3), "head": (2, 64)}),
    "inside the block": (Literal, "inner", None, {"inner": (4, 3, 1, 1), "conv": (4, 4, 3, 3)}),
    "attention's stream": (Heads, "down", "fixed-shape", {"down": (8, 16), "stem": (8, 3, 1, 1)}),
    "stem of the stream": (Heads, "stem", "fixed-shape", {"stem": (8, 3, 1, 1)}),
    "hidden width": (Heads, "up", None, {"up": (14, 8), "down": (8, 14)}),
}


@pytest.mark.parametrize("make, name, skipped, shapes", FIXED_CUTS.values(), ids=list(FIXED_CUTS))
def test_channels_read_through_a_fixed_shape_are_left_alone(make, name, skipped, shapes):
    torch.manual_seed(0)
    native = make().eval()
    x = torch.randn(2, 3, 4, 4)
    surgeon = TorchGraphSurgeon(TorchModel(native), (x,))
    with surgeon.cache_dg():
        surgeon.prune_channels(L.wrap_native(native.get_submodule(name)), [0, 1])
    entry, = surgeon.take_journal()
    assert entry["skipped"] == skipped and (entry["idxs"] is None) == (skipped is not None)
    assert {n: tuple(native.get_submodule(n).weight.shape) for n in shapes} == shapes
    assert native(x).shape == (2, 2)  # the model still runs


def shufflenet():
    """torchvision's ShuffleNetV2 deep enough that Torch-Pruning fails on the
    views of its channel shuffles."""
    from torchvision_support import import_torchvision

    return import_torchvision().shufflenetv2.ShuffleNetV2([4, 8, 4], [8, 16, 32, 64, 128], num_classes=10)


def divide(self, model, example_inputs, **kwargs):
    return 1 // 0


# the model, whether Torch-Pruning fails in a step of its own, and what the refusal says
UNTRACEABLE = {
    "channel shuffle": (shufflenet, False, (32, 32),
                        "no channel of ShuffleNetV2 can be pruned: its code regroups the channels of "
                        "stage2.0.branch1.2 and 18 other layers through a reshape with fixed sizes (a channel "
                        "shuffle, for instance), and which channel of one layer feeds which of the next cannot be "
                        "followed through it"),
    "any other failure": (Net, True, (4, 4), "no channel of Net can be pruned: its channel dependencies cannot be "
                                             "traced (ZeroDivisionError: integer division or modulo by zero)"),
}


@pytest.mark.parametrize("make, failing, size, reason", UNTRACEABLE.values(), ids=list(UNTRACEABLE))
def test_a_model_whose_dependencies_cannot_be_traced_raises_graph_parsing_error(monkeypatch, make, failing, size,
                                                                                reason):
    from vantrel.vexceptions import GraphParsingError

    if failing:
        monkeypatch.setattr(tp.DependencyGraph, "build_dependency", divide)
    torch.manual_seed(0)
    surgeon = TorchGraphSurgeon(TorchModel(make().eval()), (torch.randn(1, 3, *size),))
    with pytest.raises(GraphParsingError) as raised:
        with surgeon.cache_dg():
            pass
    assert str(raised.value) == reason
    assert surgeon.history == [] and surgeon._graph is None


class Scaled(nn.Module):
    """A per-channel scale held by the model itself, outside any layer (a
    layer scale): Torch-Pruning cuts it with the channels it scales."""

    def __init__(self):
        super().__init__()
        self.conv, self.head = nn.Conv2d(3, 8, 1), nn.Conv2d(8, 2, 1)
        self.scale = nn.Parameter(torch.arange(8.0).view(8, 1, 1))

    def forward(self, x):
        return self.head(self.conv(x) * self.scale)


def test_a_failed_cut_puts_back_a_parameter_held_outside_the_layers(monkeypatch):
    def all_then_fail(self, idxs=None, record_history=True):
        for dep, dep_idxs in self:
            dep(dep_idxs)
        raise RuntimeError("after every cut")

    native = Scaled().eval()
    surgeon = TorchGraphSurgeon(TorchModel(native), (torch.randn(1, 3, 2, 2),))
    monkeypatch.setattr(tp.dependency.Group, "prune", all_then_fail)
    with pytest.raises(RuntimeError, match="after every cut"):
        surgeon.prune_channels(L.wrap_native(native.conv), [0, 3])
    assert native.scale.shape == (8, 1, 1) and native.conv.out_channels == 8 and native.head.in_channels == 8
    monkeypatch.undo()
    surgeon.prune_channels(L.wrap_native(native.conv), [0, 3])
    assert native.scale.flatten().tolist() == [1.0, 2.0, 4.0, 5.0, 6.0, 7.0]
    assert native(torch.randn(1, 3, 2, 2)).shape == (1, 2, 2, 2)


# --- layers holding a tensor of their own --------------------------------------------

def broadcast(weight, own):
    return weight * (own if own.dim() == weight.dim() else own.view(-1, *[1] * (weight.dim() - 1)))


class Own:
    """A layer whose forward pass multiplies its weight by a tensor of its
    own: a learned gain per channel (timm's weight-standardised
    convolutions), or a mask."""

    def hold(self, shape, buffer=False, use=broadcast):
        values = torch.linspace(0.5, 1.5, math.prod(shape)).view(shape)
        if buffer:
            self.register_buffer("own", values)
        else:
            self.own = nn.Parameter(values)
        self.use = use
        return self


class OwnConv2d(Own, nn.Conv2d):
    def forward(self, x):
        return F.conv2d(x, self.use(self.weight, self.own), self.bias, self.stride, self.padding, self.dilation,
                        self.groups)


class OwnConvTranspose2d(Own, nn.ConvTranspose2d):
    def forward(self, x):
        return F.conv_transpose2d(x, self.use(self.weight, self.own), self.bias, self.stride, self.padding,
                                  self.output_padding, self.groups, self.dilation)


class OwnLinear(Own, nn.Linear):
    def forward(self, x):
        return F.linear(x, self.use(self.weight, self.own), self.bias)


class Chain(nn.Module):
    def __init__(self, producer, consumer):
        super().__init__()
        self.producer, self.consumer = producer, consumer

    def forward(self, x):
        return self.consumer(torch.relu(self.producer(x)))


def silenced(native, idxs):
    """`native` with the output channels `idxs` of its producer silenced: what
    a correct pruning of them computes."""
    twin = copy.deepcopy(native)
    producer = twin.producer
    with torch.no_grad():
        producer.weight.index_fill_(1 if getattr(producer, "transposed", False) else 0, torch.tensor(idxs), 0)
        producer.bias[idxs] = 0
    return twin


class InScaledLinear(nn.Linear):
    """A linear layer that scales each of its inputs by a learned factor
    before its weight meets them."""

    def __init__(self, n_in, n_out):
        super().__init__(n_in, n_out)
        self.in_scale = nn.Parameter(torch.linspace(0.5, 1.5, n_in))

    def forward(self, x):
        return F.linear(x * self.in_scale, self.weight, self.bias)


# the model, its input's shape, the producer's channels cut, the own tensors'
# shapes afterwards, and the journal's reason when the pruning is left out
OWN_TENSORS = {
    "gain like the weight": (lambda: Chain(OwnConv2d(3, 8, 3, padding=1).hold((8, 1, 1, 1)), nn.Conv2d(8, 4, 1)),
                             (2, 3, 5, 5), [1, 6], {"producer.own": (6, 1, 1, 1)}, None),
    "gain vector": (lambda: Chain(OwnConv2d(3, 8, 3, padding=1).hold((8,)), nn.Conv2d(8, 4, 1)),
                    (2, 3, 5, 5), [1, 6], {"producer.own": (6,)}, None),
    "masks on both sides": (lambda: Chain(OwnConv2d(3, 8, 3, padding=1).hold((8, 3, 3, 3), buffer=True),
                                          OwnConv2d(8, 4, 1).hold((4, 8, 1, 1), buffer=True)),
                            (2, 3, 5, 5), [1, 6], {"producer.own": (6, 3, 3, 3), "consumer.own": (4, 6, 1, 1)}, None),
    "grouped reader's mask": (lambda: Chain(nn.Conv2d(3, 8, 1),
                                            OwnConv2d(8, 4, 3, padding=1, groups=2).hold((4, 4, 3, 3), buffer=True)),
                              (2, 3, 5, 5), [1, 5], {"consumer.own": (4, 3, 3, 3)}, None),
    "reader's gain stays whole": (lambda: Chain(nn.Conv2d(3, 8, 1), OwnConv2d(8, 4, 1).hold((4,))),
                                  (2, 3, 5, 5), [1, 6], {"consumer.own": (4,)}, None),
    "transposed gain": (lambda: Chain(OwnConvTranspose2d(3, 8, 2).hold((1, 8, 1, 1)), nn.Conv2d(8, 4, 1)),
                        (2, 3, 5, 5), [1, 6], {"producer.own": (1, 6, 1, 1)}, None),
    "depthwise reader's gain": (lambda: Chain(nn.Conv2d(3, 8, 1), nn.Sequential(
        OwnConv2d(8, 8, 3, padding=1, groups=8, bias=False).hold((8,)), nn.Conv2d(8, 4, 1))),
        (2, 3, 5, 5), [1, 6], {"consumer.0.own": (6,)}, None),  # its inputs are its outputs
    "linear gain": (lambda: Chain(OwnLinear(5, 8).hold((8, 1)), nn.Linear(8, 3)), (2, 5), [1, 6],
                    {"producer.own": (6, 1)}, None),
    "square layer's mask": (lambda: Chain(OwnLinear(8, 8).hold((8, 8), buffer=True), nn.Linear(8, 3)), (2, 8),
                            [1, 6], {"producer.own": (6, 8)}, None),
    "entries of no known channel": (
        lambda: Chain(OwnConv2d(3, 8, 1).hold((2, 8), use=lambda w, t: w * t.sum(0).view(-1, 1, 1, 1)),
                      nn.Conv2d(8, 4, 1)),
        (2, 3, 5, 5), [1, 6], {"producer.own": (2, 8)}, "own-tensor"),
    # a vector as long as both the inputs and the outputs of a square layer:
    # which of them it follows is not known
    "square layer's input scale, its outputs cut": (lambda: Chain(InScaledLinear(8, 8), nn.Linear(8, 3)), (2, 8),
                                                    [1, 6], {"producer.in_scale": (8,)}, "own-tensor"),
    "square layer's input scale, its inputs cut": (lambda: Chain(nn.Linear(5, 8), InScaledLinear(8, 8)), (2, 5),
                                                   [1, 6], {"consumer.in_scale": (8,)}, "own-tensor"),
    "square layer's gain vector": (lambda: Chain(OwnConv2d(3, 8, 1).hold((8,)), OwnConv2d(8, 8, 1).hold((8,))),
                                   (2, 3, 5, 5), [1, 6], {"producer.own": (8,), "consumer.own": (8,)}, "own-tensor"),
    "input scale of a layer of other widths": (lambda: Chain(nn.Linear(5, 8), InScaledLinear(8, 6)), (2, 5),
                                               [1, 6], {"consumer.in_scale": (8,)}, "own-tensor"),
}


@pytest.mark.parametrize("make, shape, idxs, owned, skipped", OWN_TENSORS.values(), ids=list(OWN_TENSORS))
def test_a_tensor_a_layer_holds_of_its_own_is_cut_with_the_channels_it_follows(make, shape, idxs, owned, skipped):
    torch.manual_seed(0)
    native = make().eval()
    x = torch.randn(*shape)
    with torch.no_grad():
        before, expected = native(x), silenced(native, idxs)(x)
    surgeon = TorchGraphSurgeon(TorchModel(native), (x,))
    surgeon.prune_channels(L.wrap_native(native.producer), idxs)
    entry, = surgeon.take_journal()
    tensors = dict(itertools.chain(native.named_parameters(), native.named_buffers()))
    assert {name: tuple(tensors[name].shape) for name in owned} == owned
    assert entry["skipped"] == skipped
    with torch.no_grad():
        after = native(x)
    if skipped is None:
        assert entry["idxs"] == idxs and surgeon.history == [("producer", idxs)]
        assert torch.allclose(after, expected, atol=1e-5)
    else:  # which channel an entry follows is not known: the layer keeps its channels
        assert entry["idxs"] is None and surgeon.history == [] and native.producer.weight.shape[0] == 8
        assert torch.equal(after, before)
