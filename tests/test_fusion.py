import logging
import math
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from lookup_support import raising_property

import vantrel.core.kelvar  # noqa: F401  (loads the primitives)
from vantrel.core.gleanor import DefaultFlatGetter, GraphGetter
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor
from vantrel.core.transmutation import fusion
from vantrel.core.transmutation.fusion import bn_fuse, compute_alpha_beta
from vantrel_torch.data import TorchDataSplit, TorchForwardPass
from vantrel_torch.framework import TorchFramework
from vantrel_torch.model import TorchModel


@pytest.fixture
def log(monkeypatch, caplog):
    monkeypatch.setattr(fusion, "logger", logging.getLogger("test.fusion"))
    caplog.set_level(logging.DEBUG, logger="test.fusion")
    return caplog


def randomise(native):
    """Batch norms with statistics and affine parameters far from the defaults."""
    torch.manual_seed(1)
    for module in native.modules():
        if isinstance(module, nn.modules.batchnorm._BatchNorm):
            if module.running_mean is not None:
                module.running_mean.uniform_(-1, 1)
                module.running_var.uniform_(0.5, 2)
            if module.affine:
                module.weight.data.uniform_(0.5, 1.5)
                module.bias.data.uniform_(-1, 1)
    return native.eval()


def profiled(model, x):
    """``model`` with a profiler over a "train" split of ``x``, as the engine
    hands models to the fusion: its example inputs give the output shapes."""
    data = TensorDataset(x, torch.zeros(len(x)))
    model.enable_profiler({"train": TorchDataSplit(DataLoader(data, batch_size=2), TorchForwardPass())}, None)
    return model


def run_fusion(native, x, getter=None, verbose=False):
    native = randomise(native)
    model = profiled(TorchModel(native), x)
    with torch.no_grad():
        before = model.native_model(x)
    out = bn_fuse(Kelvar(TorchFramework()), model, getter or DefaultFlatGetter(include_linear=True, include_groups=True,
                                                                               include_last_linear=True), verbose)
    assert out is model
    with torch.no_grad():
        after = model.native_model(x)
    return model, before, after


def batch_norms(model):
    return [m for m in model.native_model.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm)]


class Residual(nn.Module):
    """The convolution's output feeds its batch norm and the addition."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(4, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.conv2 = nn.Conv2d(4, 4, 1)
        self.bn2 = nn.BatchNorm2d(4)

    def forward(self, x):
        y = self.conv(x)
        return self.bn2(self.conv2(self.bn(y) + y))


class Branchy(nn.Module):
    """Not traceable (data-dependent control flow): nothing is fused."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        if x.sum() > 0:
            return self.bn(self.conv(x))
        return self.bn(self.conv(-x))


class UntraceableBetween(nn.Module):
    """Not traceable, with an operation between the convolution and its batch
    norm that the layers alone do not show."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        if x.sum() > 0:
            return self.bn(torch.relu(self.conv(x)) * 2)
        return self.bn(torch.relu(self.conv(-x)) * 2)


class TiedWeights(nn.Module):
    """The second Linear layer shares its weight with the first."""

    def __init__(self):
        super().__init__()
        self.first = nn.Linear(4, 4)
        self.second = nn.Linear(4, 4)
        self.second.weight = self.first.weight
        self.bn = nn.BatchNorm1d(4)

    def forward(self, x):
        return self.bn(self.second(torch.relu(self.first(x))))


class WeightReadInForward(nn.Module):
    """The convolution's weight is also used directly by the forward pass."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 1)
        self.bn = nn.BatchNorm2d(3)

    def forward(self, x):
        return self.bn(self.conv(x)) + nn.functional.conv2d(x, self.conv.weight)


class StatisticsReadInForward(nn.Module):
    """The batch norm's running mean is also read by the forward pass."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 1)
        self.bn = nn.BatchNorm2d(3)

    def forward(self, x):
        return self.bn(self.conv(x)) + self.bn.running_mean.reshape(1, -1, 1, 1) * 2


# name, model, input, batch norms left
FUSED = {
    "conv": (lambda: nn.Sequential(nn.Conv2d(3, 5, 3, bias=False), nn.BatchNorm2d(5), nn.ReLU()),
             (2, 3, 6, 6), 0),
    "conv-with-bias": (lambda: nn.Sequential(nn.Conv2d(3, 5, 3), nn.BatchNorm2d(5)), (2, 3, 6, 6), 0),
    "linear-bn1d": (lambda: nn.Sequential(nn.Linear(6, 5), nn.BatchNorm1d(5), nn.Linear(5, 2)), (4, 6), 0),
    "conv1d": (lambda: nn.Sequential(nn.Conv1d(3, 5, 3), nn.BatchNorm1d(5)), (2, 3, 9), 0),
    "conv3d": (lambda: nn.Sequential(nn.Conv3d(2, 3, 3), nn.BatchNorm3d(3)), (1, 2, 5, 5, 5), 0),
    "grouped-conv": (lambda: nn.Sequential(nn.Conv2d(4, 6, 3, groups=2), nn.BatchNorm2d(6)), (2, 4, 6, 6), 0),
    "transposed": (lambda: nn.Sequential(nn.ConvTranspose2d(3, 5, 3, stride=2), nn.BatchNorm2d(5)),
                   (2, 3, 4, 4), 0),
    "transposed-no-bias": (lambda: nn.Sequential(nn.ConvTranspose2d(6, 2, 2, bias=False), nn.BatchNorm2d(2)),
                           (2, 6, 4, 4), 0),
    "no-affine": (lambda: nn.Sequential(nn.Conv2d(3, 5, 3), nn.BatchNorm2d(5, affine=False)), (2, 3, 6, 6), 0),
    "two-batch-norms": (lambda: nn.Sequential(nn.Conv2d(3, 5, 3), nn.BatchNorm2d(5), nn.BatchNorm2d(5)),
                        (2, 3, 6, 6), 1),
    "activation-between": (lambda: nn.Sequential(nn.Conv2d(3, 5, 3), nn.ReLU(), nn.BatchNorm2d(5)),
                           (2, 3, 6, 6), 1),
    "output-also-added": (Residual, (2, 4, 5, 5), 1),
    "no-running-stats": (lambda: nn.Sequential(nn.Conv2d(3, 5, 3), nn.BatchNorm2d(5, track_running_stats=False)),
                         (2, 3, 6, 6), 1),
    "untraceable": (Branchy, (2, 3, 6, 6), 1),
    # folding would change the weights or statistics for their other users too
    "tied-weights": (TiedWeights, (6, 4), 1),
    "weight-read-in-forward": (WeightReadInForward, (2, 3, 4, 4), 1),
    "statistics-read-in-forward": (StatisticsReadInForward, (2, 3, 4, 4), 1),
    "untraceable-op-between": (UntraceableBetween, (2, 3, 6, 6), 1),
    # the batch norm normalises axis 1 of (N, 5, 5), not the Linear's features
    "linear-on-3d-input": (lambda: nn.Sequential(nn.Linear(5, 5), nn.BatchNorm1d(5)), (2, 5, 5), 1),
    "linear-on-3d-input-reshaped": (lambda: nn.Sequential(nn.Linear(6, 5), nn.Flatten(0, 1), nn.BatchNorm1d(5)),
                                    (2, 3, 6), 1),
}


@pytest.mark.parametrize("make, shape, left", FUSED.values(), ids=list(FUSED))
def test_fused_model_computes_what_the_unfused_one_did(make, shape, left):
    torch.manual_seed(0)
    model, before, after = run_fusion(make(), torch.randn(*shape))
    assert len(batch_norms(model)) == left
    np.testing.assert_allclose(after.numpy(), before.numpy(), rtol=1e-5, atol=1e-5)


def test_the_residual_branch_keeps_its_batch_norm_and_the_other_pair_is_fused():
    model, _, _ = run_fusion(Residual(), torch.randn(2, 4, 5, 5))
    assert isinstance(model.native_model.bn, nn.BatchNorm2d)
    assert isinstance(model.native_model.bn2, nn.Identity)


def test_operations_come_in_pairs_and_are_logged(log):
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.Conv2d(4, 4, 3), nn.BatchNorm2d(4),
                           nn.Flatten(), nn.Linear(4 * 2 * 2, 3), nn.BatchNorm1d(3))
    model, before, after = run_fusion(native, torch.randn(2, 3, 6, 6), verbose=True)
    assert [op.name for op in model.operations] == ["abscale", "identity"] * 3
    assert [r.getMessage() for r in log.records] == ["Applying batch norm fusing over 3 layers"]
    np.testing.assert_allclose(after.numpy(), before.numpy(), rtol=1e-5, atol=1e-5)


def test_nothing_to_fuse_leaves_the_model_and_says_so(log, monkeypatch):
    ran = []
    monkeypatch.setattr(KelvarExecutor, "execute", lambda *args: ran.append(args))
    for native in [nn.Sequential(nn.BatchNorm2d(3), nn.Conv2d(3, 3, 1)), nn.Conv2d(3, 3, 1)]:
        model = TorchModel(native.eval())
        assert bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter(), verbose=True) is model
        assert model.operations == []
    assert ran == []
    assert [r.getMessage() for r in log.records] == ["Applying batch norm fusing over 0 layers"] * 2


def test_without_a_graph_nothing_is_fused_and_a_warning_says_so(log):
    model = TorchModel(randomise(Branchy()))
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter())
    assert model.operations == []
    [record] = log.records
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith("Batch norm fusion: the model cannot be parsed into a graph (torch.fx")
    assert record.getMessage().endswith("so nothing is fused")


def test_a_model_whose_graph_parser_cannot_be_looked_up(log, monkeypatch, failed_lookup):
    """An ordinary error says the model offers no graph, and nothing is fused; a Ctrl-C stops the fusion."""
    failure, raised = failed_lookup
    monkeypatch.setattr(TorchModel, "parse_into_graph", raising_property(failure))
    model = TorchModel(randomise(nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4))))
    if raised is not None:
        with pytest.raises(raised):
            bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter())
        return
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter())
    assert model.operations == []
    assert [r.getMessage() for r in log.records if r.levelno == logging.WARNING] == [
        "Batch norm fusion: the model offers no computation graph; no pair can be proven to be a layer and the "
        "batch norm of its features, so nothing is fused"]


def test_a_graph_node_whose_output_cannot_be_measured(log, monkeypatch, failed_lookup):
    """An ordinary error leaves the shape unknown, and the linear layer is not fused; a Ctrl-C stops the fusion."""
    from vantrel_torch.graph import GraphNode

    failure, raised = failed_lookup
    monkeypatch.setattr(GraphNode, "output_ndim", raising_property(failure))
    model = TorchModel(randomise(nn.Sequential(nn.Linear(6, 5), nn.BatchNorm1d(5))))
    getter = DefaultFlatGetter(include_linear=True, include_last_linear=True)
    if raised is not None:
        with pytest.raises(raised):
            bn_fuse(Kelvar(TorchFramework()), model, getter)
        return
    bn_fuse(Kelvar(TorchFramework()), model, getter)
    assert not isinstance(model.native_model[1], nn.Identity)


@pytest.mark.parametrize("shape, fused", [((4, 6), True), ((4, 5, 6), False), (None, False)],
                         ids=["2d-input", "3d-input", "shape-unknown"])
def test_a_linear_layer_is_fused_only_when_its_features_are_the_batch_norms_axis(log, shape, fused):
    native = randomise(nn.Sequential(nn.Linear(6, 5), nn.BatchNorm1d(5)))
    model = TorchModel(native)
    if shape is not None:
        profiled(model, torch.randn(*shape))
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter(include_linear=True, include_last_linear=True))
    assert isinstance(model.native_model[1], nn.Identity) == fused
    if not fused:
        assert log.records[0].getMessage().startswith("Not fusing TorchBatchNorm1d into TorchLinear: ")


def test_channel_mismatch_is_skipped_silently(log):
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(5)).eval()
    model = TorchModel(native)
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter())
    assert model.operations == [] and log.records == []


def test_batch_norm_without_running_statistics_is_named_in_the_debug_log(log):
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4, track_running_stats=False)).eval()
    bn_fuse(Kelvar(TorchFramework()), TorchModel(native), DefaultFlatGetter())
    assert [r.getMessage() for r in log.records] == ["Not fusing TorchBatchNorm2d into TorchConv2d: "
                                                     "it keeps no running statistics"]


def test_graph_getter_pairs_through_the_graph():
    forward_pass = SimpleNamespace(create_random_model_inputs=lambda batch: (torch.randn(batch, 4, 5, 5),))
    getter = GraphGetter(forward_pass, include_linear=True, trim_io=False)
    model, before, after = run_fusion(Residual(), torch.randn(2, 4, 5, 5), getter=getter)
    assert [type(m) for m in (model.native_model.bn, model.native_model.bn2)] == [nn.BatchNorm2d, nn.Identity]
    np.testing.assert_allclose(after.numpy(), before.numpy(), rtol=1e-5, atol=1e-5)


def test_getter_keeps_its_widened_condition():
    getter = DefaultFlatGetter()
    model = TorchModel(nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4)).eval())
    bn = model.flat_view()[1]
    assert not getter.condition(bn)
    bn_fuse(Kelvar(TorchFramework()), model, getter)
    assert getter.condition(bn)


def test_compute_alpha_beta():
    bn = SimpleNamespace(weights=np.array([2.0, 0.5]), bias=np.array([1.0, 0.0]), running_mean=np.array([3.0, 4.0]),
                         running_var=np.array([3.0, 0.0]), eps=1.0)
    alpha, beta = compute_alpha_beta(bn)
    np.testing.assert_allclose(alpha, [1.0, 0.5])
    np.testing.assert_allclose(beta, [-2.0, -2.0])
    bn.weights, bn.bias = None, None
    alpha, beta = compute_alpha_beta(bn)
    np.testing.assert_allclose(alpha, [0.5, 1.0])
    np.testing.assert_allclose(beta, [-1.5, -4.0])
    bn.running_var = None
    with pytest.raises(ValueError, match="running statistics"):
        compute_alpha_beta(bn)


def test_transposed_convolution_scaling_stays_out_of_the_registry():
    operators = dict(Kelvar.OPERATORS)
    kelvar = Kelvar(TorchFramework())
    native = randomise(nn.Sequential(nn.ConvTranspose2d(3, 5, 3), nn.BatchNorm2d(5)))
    model = TorchModel(native)
    bn_fuse(kelvar, model, DefaultFlatGetter())
    assert [op.name for op in model.operations] == ["scale_output_channels", "identity"]
    assert Kelvar.OPERATORS == operators and "OPERATORS" not in vars(kelvar)


@pytest.mark.parametrize("var, eps", [(0.0, 0.0), (-1.0, 0.5), (math.inf, 0.0)], ids=["zero", "negative", "inf"])
def test_a_batch_norm_whose_variance_cannot_be_divided_by_is_not_fused(log, var, eps):
    native = randomise(nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4, eps=eps), nn.Conv2d(4, 2, 1),
                                     nn.BatchNorm2d(2)))
    native[1].running_var[2] = var
    model = TorchModel(native)
    weights = native[0].weight.detach().clone()
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter())
    assert isinstance(model.native_model[1], nn.BatchNorm2d) and isinstance(model.native_model[3], nn.Identity)
    torch.testing.assert_close(model.native_model[0].weight.detach(), weights)
    assert all(torch.isfinite(p).all() for p in model.native_model.parameters())
    [record] = [r for r in log.records if r.levelno == logging.WARNING]
    assert record.getMessage().startswith("Not fusing TorchBatchNorm2d into TorchConv2d: running variance plus eps")
    assert "channel(s) [2]" in record.getMessage()
    with pytest.raises(ValueError, match="cannot be folded"):
        compute_alpha_beta(model.flat_view()[1])


# A BatchNorm1d takes (N, C) as well as (N, C, L): after a convolution on an
# unbatched input it normalises the length axis.  Only a measured pass tells
# the two apart; a BatchNorm2d or 3d takes batched inputs only.
@pytest.mark.parametrize("make, shape, measured, fused", [
    (lambda: nn.Sequential(nn.Conv1d(3, 5, 3), nn.BatchNorm1d(5)), (3, 7), False, False),
    (lambda: nn.Sequential(nn.Conv1d(3, 5, 3), nn.BatchNorm1d(5)), (2, 3, 7), True, True),
    (lambda: nn.Sequential(nn.Conv1d(3, 5, 3), nn.BatchNorm1d(5)), (2, 3, 7), False, False),
    (lambda: nn.Sequential(nn.Conv2d(3, 5, 3), nn.BatchNorm2d(5)), (2, 3, 6, 6), False, True),
    (lambda: nn.Sequential(nn.ConvTranspose1d(3, 5, 3), nn.BatchNorm1d(5)), (3, 3), False, False),
], ids=["conv1d-unbatched", "conv1d-measured", "conv1d-shape-unknown",
        "conv2d-shape-unknown", "transposed-conv1d-unbatched"])
def test_a_convolution_is_fused_only_when_its_channels_are_the_batch_norms_axis(make, shape, measured, fused):
    native = randomise(make())
    x = torch.randn(*shape)
    with torch.no_grad():
        before = native(x)
    model = TorchModel(native)
    if measured:
        profiled(model, x)
    bn_fuse(Kelvar(TorchFramework()), model, DefaultFlatGetter())
    assert isinstance(model.native_model[1], nn.Identity) == fused
    with torch.no_grad():
        np.testing.assert_allclose(model.native_model(x).numpy(), before.numpy(), rtol=1e-5, atol=1e-5)
