import contextlib
import logging

import numpy as np
import pytest
import torch
from torch import nn

import vantrel.core.kelvar  # noqa: F401  (loads the primitives)
from conftest import global_random_states
from vantrel.core.gleanor import DefaultFlatGetter, LayersGetter
from vantrel.core.kelvar.kelvar import Kelvar
from vantrel.core.transmutation import surgery
from vantrel.core.transmutation.surgery import (_INVERSE_KELVAR_MAP, _KELVAR_MAP, RatioBasedPruner,
                                                RatioBasedPruningOperation, prune)
from vantrel_torch.framework import TorchFramework
from vantrel_torch.model import TorchModel


# --- with stand-ins: what is built, asked and logged ------------------------------

class Surgeon:
    def __init__(self, journal):
        self.journal = journal

    @contextlib.contextmanager
    def cache_dg(self):
        self.journal.append("enter")
        yield
        self.journal.append("exit")


class Framework:
    def __init__(self):
        self.journal = []

    def graph_surgeon(self, model, model_args):
        self.journal.append(("surgeon", model_args))
        return Surgeon(self.journal)


class Registry:
    """Stands for Kelvar: records each operation and changes layers in place."""

    def __init__(self, fail_on=None):
        self.framework = Framework()
        self.fail_on = fail_on

    def execute(self, operation):
        if operation.layer == self.fail_on:
            raise RuntimeError("primitive failed")
        self.framework.journal.append((operation.name, operation.layer, dict(operation.params)))
        return operation.layer


class Model:
    def __init__(self, n):
        self.layers = ["L{}".format(i) for i in range(n)]

    def replace_layer(self, old, new, operation):
        pass


class ListGetter(LayersGetter):
    def __init__(self):
        super().__init__(lambda layer: True)

    def get_from_model(self, model):
        return list(model.layers)


@pytest.fixture
def log(monkeypatch, caplog):
    monkeypatch.setattr(surgery, "logger", logging.getLogger("test.surgery"))
    caplog.set_level(logging.DEBUG, logger="test.surgery")
    return caplog


def executed(registry):
    return [entry for entry in registry.framework.journal if isinstance(entry, tuple) and len(entry) == 3]


def test_method_maps_are_inverse():
    assert _KELVAR_MAP == {"random": "rcprune", "l1_norm": "l1cprune", "l2_norm": "l2cprune"}
    assert _INVERSE_KELVAR_MAP == {v: k for k, v in _KELVAR_MAP.items()}


def test_default_pruner_prunes_every_layer_at_the_low_ratio_at_random():
    registry = Registry()
    pruner = RatioBasedPruner(registry, layer_getter=ListGetter())
    model = Model(3)
    layers = pruner.get_layers(model)
    assert pruner.get_ratios(layers) == [0.2] * 3
    assert registry.framework.journal == []  # queries need no surgeon
    assert pruner._RatioBasedPruner__graph_surgeon is None
    assert pruner.prune(model, "args") is model
    journal = registry.framework.journal
    assert journal[0] == ("surgeon", "args") and journal[1] == "enter" and journal[-1] == "exit"
    surgeon_of_run = {id(p["graph_surgeon"]) for _, _, p in executed(registry)}
    assert len(surgeon_of_run) == 1 and None not in surgeon_of_run
    assert [(n, l, p["ratio"]) for n, l, p in executed(registry)] == [("rcprune", "L{}".format(i), 0.2) for i in range(3)]
    assert pruner._RatioBasedPruner__graph_surgeon is None


def test_regions_get_their_ratio_and_method():
    pruner = RatioBasedPruner(Registry(), 1, 3, low=0.3, high=0.6, method="l2_norm", low_method="l1_norm",
                              layer_getter=ListGetter(), absolute_ab=True)
    layers = pruner.get_layers(Model(5))
    assert pruner.get_ratios(layers) == [None, 0.3, 0.3, 0.6, 0.6]
    assert pruner.get_methods_names(layers) == [None, "l1_norm", "l1_norm", "l2_norm", "l2_norm"]


def test_a_failed_run_clears_the_surgeon_slot():
    pruner = RatioBasedPruner(Registry(fail_on="L1"), layer_getter=ListGetter())
    with pytest.raises(RuntimeError, match="primitive failed"):
        pruner.prune(Model(3), "args")
    assert pruner._RatioBasedPruner__graph_surgeon is None


@pytest.mark.parametrize("low, error", [(1.0, ValueError), (-0.1, ValueError), (float("nan"), ValueError),
                                        ("0.2", TypeError)], ids=["one", "negative", "nan", "text"])
def test_ratios_outside_zero_one_are_refused_before_the_model_is_touched(low, error):
    registry = Registry()
    with pytest.raises(error):
        RatioBasedPruner(registry, low=low, layer_getter=ListGetter()).prune(Model(2), "args")
    with pytest.raises(error):
        prune(registry, Model(2), "args", [0.5, low], layers=["L0", "L1"])
    assert registry.framework.journal == []
    # a ratio of a region without layers plays no part
    RatioBasedPruner(registry, 0, 1, high=5.0, layer_getter=ListGetter()).prune(Model(2), "args")


def test_module_prune_builds_the_whole_list_then_runs_it(log):
    registry = Registry()
    prune(registry, Model(3), "args", [0.1, 0.2, 0.3], methods="l2_norm", layers=["a", "b", "c"], verbose=True)
    assert [n for n, _, _ in executed(registry)] == ["l2cprune"] * 3
    assert [r.getMessage() for r in log.records] == ["Methods ['l2_norm', 'l2_norm', 'l2_norm']",
                                                     "Ratios [0.1, 0.2, 0.3]"]


def test_module_prune_never_looks_up_the_method_of_a_layer_left_alone():
    registry = Registry()
    prune(registry, Model(2), "args", [None, 0.5], methods=["nonsense", "random"], layers=["a", "b"])
    assert [(n, l, p["ratio"]) for n, l, p in executed(registry)] == [("rcprune", "b", 0.5)]
    with pytest.raises(KeyError, match="nonsense"):
        prune(registry, Model(1), "args", [0.5], methods=["nonsense"], layers=["a"])


def test_module_prune_checks_lengths_before_asking_for_a_surgeon():
    registry = Registry()
    with pytest.raises(RuntimeError, match="^Lists of layers, methods and ratios should be of equal length$"):
        prune(registry, Model(3), "args", [0.1, 0.2], layers=["a", "b", "c"])
    with pytest.raises(RuntimeError):
        prune(registry, Model(2), "args", [0.1, 0.2], methods=["random"], layers=["a", "b"])
    with pytest.raises(TypeError):
        prune(registry, Model(2), "args", [0.1, 0.2])
    assert registry.framework.journal == []


def test_lazy_prune_takes_only_the_missing_parts_from_the_pruner():
    registry = Registry()
    pruner = RatioBasedPruner(registry, 0, 1, low=0.9, method="nonsense", layer_getter=ListGetter())
    pruner.lazy_prune(Model(2), "args", ratios=[0.25, None], methods="l1_norm")
    assert [(n, l, p["ratio"]) for n, l, p in executed(registry)] == [("l1cprune", "L0", 0.25)]


def test_operation_factory():
    op = RatioBasedPruningOperation.make_from_args("L", 0.4, "l1_norm", "S")
    assert (op.name, op.layer, op.params) == ("l1cprune", "L", {"ratio": 0.4, "graph_surgeon": "S"})


# --- on a residual CNN -----------------------------------------------------------------

class Block(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(c, c, 3, padding=1, bias=False), nn.BatchNorm2d(c)
        self.conv2, self.bn2 = nn.Conv2d(c, c, 3, padding=1, bias=False), nn.BatchNorm2d(c)

    def forward(self, x):
        return torch.relu(self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))) + x)


class ResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16)
        self.blocks = nn.Sequential(Block(16), Block(16))
        self.head = nn.Linear(16, 10)

    def forward(self, x):
        return self.head(self.blocks(torch.relu(self.bn(self.stem(x)))).mean((2, 3)))


@pytest.mark.parametrize("method", ["random", "l1_norm", "l2_norm"])
def test_pruning_shrinks_a_residual_cnn_that_still_runs(method):
    torch.manual_seed(0)
    model = TorchModel(ResNet().eval())
    x = torch.randn(2, 1, 8, 8)
    before = sum(p.numel() for p in model.native_model.parameters())
    pruner = RatioBasedPruner(Kelvar(TorchFramework()), low=0.5, method=method, layer_getter=DefaultFlatGetter())
    assert pruner.prune(model, (x,)) is model
    after = sum(p.numel() for p in model.native_model.parameters())
    assert after < 0.5 * before
    assert model.native_model(x).shape == (2, 10)
    assert model.native_model.blocks[0].conv1.out_channels == 8
    assert [op.name for op in model.operations][:1] == [_KELVAR_MAP[method]]


def residual_cnn(seed):
    torch.manual_seed(seed)
    return TorchModel(ResNet().eval())


def stem_channels_kept_at_random(model, ratio):
    """The stem's output channels that a default pruning of a clone of `model` keeps."""
    original = model.native_model.stem.weight.detach()
    pruned = model.clone()
    RatioBasedPruner(Kelvar(TorchFramework()), low=ratio, layer_getter=DefaultFlatGetter()).prune(
        pruned, (torch.ones(1, 1, 8, 8),))
    rows = pruned.native_model.stem.weight.detach()
    return [next(i for i, row in enumerate(original) if torch.equal(row, kept)) for kept in rows]


def test_a_probe_seeded_alike_keeps_the_same_channels_and_moves_no_other_generator(python_random):
    model = residual_cnn(0)
    python_random.seed(7), np.random.seed(7), torch.manual_seed(7)  # NumPy's and PyTorch's stay as they are
    before = global_random_states()
    first = stem_channels_kept_at_random(model, 0.5)
    assert global_random_states()[1:] == before[1:] and len(first) == 8
    python_random.seed(7)
    assert stem_channels_kept_at_random(model, 0.5) == first


def test_two_probes_draw_apart(python_random):
    model = residual_cnn(0)
    python_random.seed(0)
    assert stem_channels_kept_at_random(model, 0.5) != stem_channels_kept_at_random(model, 0.5)


def stem_group(native):
    """The layers whose outputs the residual additions join: one channel set."""
    return [native.stem.out_channels, native.bn.num_features] + \
        [width for block in native.blocks for width in (block.conv2.out_channels, block.bn2.num_features)]


# (ratio, channels of every 16-channel layer after pruning: 16 - ceil(16 * ratio))
COUPLED_RATIOS = [pytest.param(0.1, 14, id="ratio-0.1"),
                  pytest.param(0.5, 8, id="ratio-0.5"), pytest.param(0.75, 4, id="ratio-0.75")]


@pytest.mark.parametrize("ratio,width", COUPLED_RATIOS)
def test_the_ratio_holds_for_each_layer_of_a_coupled_group(ratio, width):
    torch.manual_seed(0)
    model = TorchModel(ResNet().eval())
    x = torch.randn(2, 1, 8, 8)
    RatioBasedPruner(Kelvar(TorchFramework()), low=ratio, method="l1_norm",
                     layer_getter=DefaultFlatGetter()).prune(model, (x,))
    native = model.native_model
    assert stem_group(native) == [width] * 6
    assert [block.conv1.out_channels for block in native.blocks] == [width, width]
    assert native.head.in_features == width and native(x).shape == (2, 10)
