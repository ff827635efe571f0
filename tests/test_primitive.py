import logging
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import tensorly as tl
import torch
from torch import nn

from lookup_support import raising_property

import vantrel.core.kelvar  # noqa: F401  (loads the primitives)
from conftest import global_random_states
from vantrel.core.kelvar import _primitive as P
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor, LayerOperation
from vantrel.framework.model import LayerGroup
from vantrel.vexceptions import NotSupportedError
from vantrel_torch import layers as L
from vantrel_torch.framework import TorchFramework
from vantrel_torch.model import TorchModel

FW = TorchFramework()

NAMES = ["identity", "tucker", "cp", "svd", "slicing", "abscale", "rcprune", "l1cprune", "l2cprune"]
CLASSES = [P.IdentityReplace, P.Tucker, P.CP, P.SVDLinear, P.TensorSlicing, P.AlphaBetaScaleLayer,
           P.RandomChannelPruning, P.L1ChannelPruning, P.L2ChannelPruning]


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)
    np.random.seed(0)


@pytest.fixture
def log(monkeypatch, caplog):
    monkeypatch.setattr(P, "logger", logging.getLogger("test.primitive"))
    caplog.set_level(logging.DEBUG, logger="test.primitive")
    return caplog


def wrap(native):
    return L.wrap_native(native)


def chain(layers):
    return nn.Sequential(*[layer.to_native() for layer in layers])


def close(a, b, tol=1e-4):
    return torch.allclose(a, b, atol=tol * max(1.0, b.abs().max().item()), rtol=0)


# --- registration ------------------------------------------------------------

def test_registry_holds_the_nine_primitives_in_order():
    assert list(Kelvar.OPERATORS) == NAMES
    assert [Kelvar.OPERATORS[n] for n in NAMES] == CLASSES
    assert [c.NAME for c in CLASSES] == NAMES
    registered = set(Kelvar.OPERATORS.values())
    assert not {P.Primitive, P.ChannelPruning, P._LnChannelPruning} & registered
    assert P._LnChannelPruning.N is NotImplemented and (P.L1ChannelPruning.N, P.L2ChannelPruning.N) == (1, 2)


def test_register_returns_the_class_it_registers(monkeypatch):
    monkeypatch.setattr(Kelvar, "OPERATORS", dict(Kelvar.OPERATORS))

    class Other(P.IdentityReplace):
        NAME = "tucker"

    assert P.register(Other) is Other and Kelvar.OPERATORS["tucker"] is Other


def test_abstract_classes_and_size_estimates():
    for abstract in (P.Primitive, P.ChannelPruning):
        with pytest.raises(TypeError, match="abstract"):
            abstract(FW) if abstract is P.Primitive else abstract(FW, graph_surgeon=None)
    assert P.IdentityReplace(FW).estimate_size(None) == 0
    others = [P.Tucker(FW, 2), P.CP(FW, 2), P.SVDLinear(FW, 2), P.TensorSlicing(FW, 2),
              P.AlphaBetaScaleLayer(FW, [1.0]), P.RandomChannelPruning(FW, 0.1, graph_surgeon=None),
              P.L1ChannelPruning(FW, 0.1, graph_surgeon=None)]
    for primitive in others:
        with pytest.raises(NotImplementedError) as info:
            primitive.estimate_size(None)
        assert str(info.value) == ""


def test_operation_parameters_reach_the_constructor():
    kelvar = Kelvar(FW)
    layer = wrap(nn.Linear(3, 2))
    scaled = kelvar.execute(LayerOperation("abscale", layer, {"alpha": np.ones(2), "beta": None, "axis": 1}))
    assert scaled is layer
    with pytest.raises(TypeError):
        kelvar.execute(LayerOperation("abscale", layer, {"alpha": np.ones(2), "gamma": 1}))
    with pytest.raises(TypeError):
        kelvar.execute(LayerOperation("l1cprune", layer, {"ratio": 0.5}))


def test_tucker_raise_scipy_default_is_the_developer_mode_at_load():
    code = ("import os, vantrel.core.kelvar; from vantrel.core.kelvar._primitive import Tucker; "
            "from vantrel.core.kelvar.kelvar import Kelvar; os.environ.pop('VANTREL_DEV_MODE'); "
            "print(Tucker(None, 2).raise_scipy, Tucker(None, 2, raise_scipy=False).raise_scipy, "
            "','.join(Kelvar.OPERATORS))")
    env = dict(os.environ, VANTREL_DEV_MODE="1", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "False", ",".join(NAMES)]
    assert P.Tucker(None, 2).raise_scipy is False


# --- identity and alpha-beta scaling -----------------------------------------

def test_identity_gives_a_new_identity_layer_each_time():
    layer = wrap(nn.Linear(3, 2))
    weights = layer.weights
    first, second = P.IdentityReplace(FW).transform_layer(layer), P.IdentityReplace(FW).transform_layer(layer)
    assert isinstance(first, L.TorchIdentity) and first is not second
    assert np.array_equal(layer.weights, weights)


def test_abscale_scales_rows_keeps_dtype_and_replaces_bias():
    native = nn.Linear(2, 3, bias=False)
    layer = wrap(native)
    before = layer.weights
    assert P.AlphaBetaScaleLayer(FW, np.array([2.0, 3.0, 4.0]), axis=1).transform_layer(layer) is layer
    assert np.allclose(layer.weights, before * np.array([[2.0], [3.0], [4.0]]))
    assert layer.weights.dtype == np.float32
    assert layer.bias is None
    P.AlphaBetaScaleLayer(FW, np.ones(3), beta=np.array([1.0, 2.0, 3.0])).transform_layer(layer)
    assert np.array_equal(layer.bias, [1.0, 2.0, 3.0])
    P.AlphaBetaScaleLayer(FW, np.ones(3)).transform_layer(layer)
    assert np.array_equal(layer.bias, [1.0, 2.0, 3.0])


def test_abscale_on_transposed_convolution_scales_input_channels():
    layer = wrap(nn.ConvTranspose2d(3, 5, 2))
    before = layer.weights
    P.AlphaBetaScaleLayer(FW, np.array([1.0, 0.0, 2.0])).transform_layer(layer)
    assert np.allclose(layer.weights, before * np.array([1.0, 0.0, 2.0])[:, None, None, None])


# layer, alpha that fits neither the first weight axis nor a single factor,
# the shape of its input, NumPy's refusal
NOT_BROADCAST = "non-broadcastable output operand"
ALPHA_MISFITS = [
    ("scalar", lambda: nn.Linear(2, 3), 2.0, (1, 2), "axis 1 is out of bounds"),
    ("linear-one-output", lambda: nn.Linear(2, 1), np.ones(3), (1, 2), NOT_BROADCAST),
    ("conv-one-output", lambda: nn.Conv2d(4, 1, 3), np.ones(2), (1, 4, 5, 5), NOT_BROADCAST),
]


@pytest.mark.parametrize("make, alpha, inputs, refusal", [c[1:] for c in ALPHA_MISFITS],
                         ids=[c[0] for c in ALPHA_MISFITS])
def test_abscale_with_an_alpha_that_does_not_fit_fails_and_leaves_the_layer(monkeypatch, make, alpha, inputs,
                                                                           refusal):
    """Broadcast out of place, an alpha of length 3 would give a layer of one
    output three rows of weights."""
    native = make()
    layer = wrap(native)
    weights, bias = layer.weights, layer.bias
    x = torch.randn(*inputs)
    with torch.no_grad():
        before = native(x)
    written = []
    setter = type(layer).weights

    def record(self, value):
        written.append(value)
        setter.fset(self, value)

    monkeypatch.setattr(type(layer), "weights", property(setter.fget, record))
    with pytest.raises(ValueError, match=refusal):
        P.AlphaBetaScaleLayer(FW, alpha, beta=np.zeros(bias.shape)).transform_layer(layer)
    assert written == []
    assert np.array_equal(layer.weights, weights) and np.array_equal(layer.bias, bias)
    with torch.no_grad():
        assert torch.equal(native(x), before)


def test_abscale_with_one_factor_scales_the_whole_layer():
    layer = wrap(nn.Conv2d(4, 2, 3))
    before = layer.weights
    P.AlphaBetaScaleLayer(FW, np.array([3.0])).transform_layer(layer)
    assert np.allclose(layer.weights, before * 3.0) and layer.weights.dtype == np.float32


# --- Tucker ------------------------------------------------------------------

CONVS = {
    "conv1d": (lambda: nn.Conv1d(6, 10, 3, stride=2, padding=1), (2, 6, 11)),
    "conv2d": (lambda: nn.Conv2d(6, 10, 3, stride=2, padding=1, dilation=1), (2, 6, 9, 9)),
    "conv2d-dilated": (lambda: nn.Conv2d(6, 10, 3, padding=2, dilation=2, bias=False), (2, 6, 9, 9)),
    "conv3d": (lambda: nn.Conv3d(4, 6, 3, padding=1), (2, 4, 5, 5, 5)),
    "convtranspose2d": (lambda: nn.ConvTranspose2d(6, 10, 3, stride=2, padding=1), (2, 6, 5, 5)),
}


def forward_weight(native):
    weight = native.weight.detach()
    return weight.transpose(0, 1) if isinstance(native, nn.ConvTranspose2d) else weight


def set_forward_weight(native, weight):
    with torch.no_grad():
        native.weight.copy_(weight.transpose(0, 1) if isinstance(native, nn.ConvTranspose2d) else weight)


@pytest.mark.parametrize("kind", list(CONVS))
def test_tucker_at_full_rank_reproduces_the_layer(kind):
    make, shape = CONVS[kind]
    native = make()
    out_ch, in_ch = forward_weight(native).shape[:2]
    new = P.Tucker(FW, (out_ch, in_ch)).transform_layer(wrap(native))
    x = torch.randn(*shape)
    assert type(new[1].to_native()) is type(native)
    assert all(type(n) is FW.get_conv_forward_cls(wrap(native)) for n in (new[0], new[2]))
    assert new[0].bias is None and new[1].bias is None
    assert (new[2].bias is None) == (native.bias is None)
    with torch.no_grad():
        assert close(chain(new)(x), native(x))


@pytest.mark.parametrize("kind", list(CONVS))
def test_tucker_at_reduced_rank_matches_a_layer_of_that_rank(kind):
    make, shape = CONVS[kind]
    native = make()
    weight = forward_weight(native)
    out_ch, in_ch = weight.shape[:2]
    core = torch.randn(3, 2, *weight.shape[2:])
    low = torch.einsum("ab...,oa,ib->oi...", core, torch.randn(out_ch, 3), torch.randn(in_ch, 2))
    set_forward_weight(native, low)
    new = P.Tucker(FW, (3, 2)).transform_layer(wrap(native))
    assert [n.weights.shape[:2] for n in new][0] == (2, in_ch)
    x = torch.randn(*shape)
    with torch.no_grad():
        assert close(chain(new)(x), native(x))


def test_tucker_shapes_of_the_three_layers():
    layer = wrap(nn.Conv2d(64, 128, 3, stride=2, padding=1))
    first, core, last = P.Tucker(FW, np.int64(8)).transform_layer(layer)
    assert (first.weights.shape, core.weights.shape, last.weights.shape) == \
        ((8, 64, 1, 1), (8, 8, 3, 3), (128, 8, 1, 1))
    assert (core.stride, core.padding, first.stride, first.padding) == ((2, 2), (1, 1), (1, 1), (0, 0))
    first, core, last = P.Tucker(FW, (16, 4)).transform_layer(layer)
    assert (first.out_channels, core.weights.shape, last.in_channels) == (4, (16, 4, 3, 3), 16)
    assert np.array_equal(last.bias, layer.bias)
    with pytest.raises(ValueError):
        P.Tucker(FW, (1, 2, 3)).transform_layer(layer)


# layer, asked rank, the ranks it gets (outputs, inputs): a rank past an axis,
# or past the rank of the weight unfolded along it, is clipped, so the
# decomposition stays exact and the layer computes what it did
TUCKER_CLIPS = {
    "stem-one-input": (lambda: nn.Conv2d(1, 32, 3, padding=1), (40, 2), (9, 1), (2, 1, 6, 6)),
    "ranks-above-both-axes": (lambda: nn.Conv2d(4, 6, 3, padding=1), (10, 10), (6, 4), (2, 4, 5, 5)),
    "pointwise-unfolding": (lambda: nn.Conv1d(2, 16, 1), 8, (2, 2), (2, 2, 7)),
    "transposed": (lambda: nn.ConvTranspose2d(6, 4, 3), (10, 10), (4, 6), (2, 6, 4, 4)),
}


@pytest.mark.parametrize("kind", list(TUCKER_CLIPS))
def test_tucker_clips_ranks_past_the_weight_and_keeps_the_function(kind, log):
    make, rank, (r1, r2), shape = TUCKER_CLIPS[kind]
    native = make()
    first, core, last = P.Tucker(FW, rank).transform_layer(wrap(native))
    assert (first.out_channels, core.in_channels, core.out_channels, last.in_channels) == (r2, r2, r1, r1)
    x = torch.randn(*shape)
    with torch.no_grad():
        assert close(chain([first, core, last])(x), native(x))
    assert any("clipped to ({}, {})".format(r1, r2) in m for m in log.messages)


def test_tucker_within_the_weight_logs_no_clip(log):
    P.Tucker(FW, (4, 3)).transform_layer(wrap(nn.Conv2d(6, 8, 3)))
    assert not any("clipped" in m for m in log.messages)


# primitive, rank, error, what the message says
BAD_RANKS = [
    ("tucker", float("nan"), TypeError, "integer or a pair"),
    ("tucker", None, TypeError, "integer or a pair"),
    ("tucker", 1.5, TypeError, "integer or a pair"),
    ("tucker", "8", TypeError, "integer or a pair"),
    ("tucker", (4, float("nan")), TypeError, "integer from 1 to 216"),
    ("tucker", (4, 1.5), TypeError, "integer from 1 to 216"),
    ("tucker", 2 ** 63, ValueError, "cannot exceed the number of weights"),
    ("tucker", (0, 4), ValueError, "at least 1"),
    ("tucker", -3, ValueError, "at least 1"),
    ("cp", float("nan"), TypeError, "integer from 1 to 216"),
    ("cp", 2 ** 63, ValueError, "cannot exceed the number of weights"),
    ("svd", 2 ** 63, ValueError, "cannot exceed the number of weights"),
]


@pytest.mark.parametrize("name, rank, error, says", BAD_RANKS,
                         ids=["{}-{!r}".format(c[0], c[1]) for c in BAD_RANKS])
def test_bad_ranks_are_refused_naming_the_layer_and_the_ranks_accepted(name, rank, error, says):
    layer = wrap(nn.Linear(24, 9) if name == "svd" else nn.Conv2d(4, 6, 3))
    primitive = Kelvar.OPERATORS[name](FW, rank)
    with pytest.raises(error) as info:
        primitive.transform_layer(layer)
    message = str(info.value)
    assert says in message and repr(layer) in message and "from 1 to 216" in message


def test_cp_rank_is_clipped_to_the_shorter_channel_axis(log):
    new = P.CP(FW, 50, n_iter_max=5).transform_layer(wrap(nn.Conv2d(3, 8, 3)))
    assert new[0].weights.shape == (3, 3, 1, 1) and new[-1].weights.shape == (8, 3, 1, 1)
    assert any("CP rank 50 clipped to 3" in m for m in log.messages)


def failing_tucker(fail_for):
    calls = []

    def decompose(W, rank, modes, init):
        calls.append(tuple(rank))
        if tuple(rank) in fail_for:
            raise ValueError("no convergence")
        return tl.decomposition.partial_tucker(W, rank=rank, modes=modes, init=init)
    return decompose, calls


def test_tucker_retries_once_with_the_smaller_rank(monkeypatch, log):
    decompose, calls = failing_tucker({(16, 8)})
    monkeypatch.setattr(P, "partial_tucker", decompose)
    tucker = P.Tucker(FW, (16, 8), raise_scipy=True)
    new = tucker.transform_layer(wrap(nn.Conv2d(32, 32, 3)))
    assert calls == [(16, 8), (8, 8)] and tucker.rank == 8
    assert [n.weights.shape[:2] for n in new] == [(8, 32), (8, 8), (32, 8)]
    assert "ValueError in 'partial_tucker', trying to fix..." in log.messages


@pytest.mark.parametrize("raise_scipy", [False, True], ids=["gives-up", "raises"])
def test_tucker_without_a_fix(monkeypatch, log, raise_scipy):
    decompose, calls = failing_tucker({(16, 8), (8, 8)})
    monkeypatch.setattr(P, "partial_tucker", decompose)
    layer = wrap(nn.Conv2d(32, 32, 3))
    tucker = P.Tucker(FW, (16, 8), raise_scipy=raise_scipy)
    if raise_scipy:
        with pytest.raises(ValueError, match="no convergence"):
            tucker.transform_layer(layer)
    else:
        assert tucker.transform_layer(layer) is None
        assert log.messages[-1] == "'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\n" \
                                   "no convergence"
    assert calls == [(16, 8), (8, 8)]
    assert log.messages.count("ValueError in 'partial_tucker', trying to fix...") == 2


# --- BLAS thread limit -----------------------------------------------------------

class SlicingThatRecords(P.TensorSlicing):
    def _slice(self, layer, new_ranks, axis_type, init_type="zeroes"):
        self.seen.append(self.threads())
        return super()._slice(layer, new_ranks, axis_type, init_type)


def run_slicing(threads):
    slicing = SlicingThatRecords(FW, (8, 12))
    slicing.seen, slicing.threads = [], threads
    slicing.transform_layer(tucker_triple())
    return slicing.seen


# (the library call the primitive makes, the primitive at work)
BLAS_LIMITED = [
    ("tucker", "partial_tucker", lambda: P.Tucker(FW, 8).transform_layer(wrap(nn.Conv2d(32, 32, 3)))),
    ("cp", "parafac", lambda: P.CP(FW, 4, n_iter_max=5).transform_layer(wrap(nn.Conv2d(16, 16, 3)))),
    ("svd", "truncated_svd", lambda: P.SVDLinear(FW, 8).transform_layer(wrap(nn.Linear(64, 32)))),
]


@pytest.mark.parametrize("name, run", [c[1:] for c in BLAS_LIMITED], ids=[c[0] for c in BLAS_LIMITED])
def test_decompositions_hold_blas_to_the_engine_thread_count(monkeypatch, blas_pool, name, run):
    seen, library = [], getattr(P, name)

    def recording(*args, **kwargs):
        seen.append(blas_pool())
        return library(*args, **kwargs)

    monkeypatch.setattr(P, name, recording)
    assert run() is not None
    assert seen == [{1}] and blas_pool() == {2}


def test_slicing_holds_blas_to_the_engine_thread_count(blas_pool):
    seen = run_slicing(blas_pool)
    assert seen and all(threads == {1} for threads in seen) and blas_pool() == {2}


def test_a_failed_decomposition_gives_the_pools_back(monkeypatch, blas_pool):
    def failing(*args, **kwargs):
        raise RuntimeError("no convergence")

    monkeypatch.setattr(P, "truncated_svd", failing)
    with pytest.raises(RuntimeError, match="no convergence"):
        P.SVDLinear(FW, 8).transform_layer(wrap(nn.Linear(64, 32)))
    assert blas_pool() == {2}


# --- SVD -----------------------------------------------------------------------

def test_svd_shapes_and_bias():
    layer = wrap(nn.Linear(512, 100))
    u, s, v = P.SVDLinear(FW, (64, 64)).transform_layer(layer)
    assert (u.weights.shape, s.weights.shape, v.weights.shape) == ((64, 512), (64, 64), (100, 64))
    assert u.bias is None and s.bias is None and np.array_equal(v.bias, layer.bias)
    assert np.count_nonzero(s.weights - np.diag(np.diag(s.weights))) == 0
    with pytest.raises(AssertionError, match="Only a tuple of equal ints is allowed"):
        P.SVDLinear(FW, (32, 16))
    assert all(n.bias is None for n in P.SVDLinear(FW, 4).transform_layer(wrap(nn.Linear(8, 6, bias=False))))


@pytest.mark.parametrize("rank", [3, np.int32(5), 100], ids=["3", "numpy-5", "clipped"])
def test_svd_matches_the_truncation(rank, log):
    native = nn.Linear(20, 12)
    new = P.SVDLinear(FW, rank).transform_layer(wrap(native))
    r = min(int(rank), 12)
    assert [n.weights.shape for n in new] == [(r, 20), (r, r), (12, r)]
    u, s, vt = np.linalg.svd(native.weight.detach().numpy().astype(np.float64), full_matrices=False)
    truncated = (u[:, :r] * s[:r]) @ vt[:r]
    x = torch.randn(4, 20)
    with torch.no_grad():
        expected = x.double() @ torch.from_numpy(truncated).T + native.bias.double()
        assert close(chain(new)(x).double(), expected)
    assert any("clipped" in m for m in log.messages) == (rank == 100)


def test_svd_refuses_bad_ranks_and_layers():
    with pytest.raises(ValueError, match="at least 1"):
        P.SVDLinear(FW, 0).transform_layer(wrap(nn.Linear(3, 3)))
    with pytest.raises(TypeError, match="integer"):
        P.SVDLinear(FW, 2.5).transform_layer(wrap(nn.Linear(3, 3)))
    with pytest.raises(TypeError, match="Linear"):
        P.SVDLinear(FW, 2).transform_layer(wrap(nn.Conv2d(3, 3, 1)))


# --- CP --------------------------------------------------------------------------

CP_CONVS = {
    "conv1d": (lambda: nn.Conv1d(6, 8, 3, stride=2, padding=1), (2, 6, 11)),
    "conv2d": (lambda: nn.Conv2d(6, 8, 3, stride=2, padding=1), (2, 6, 9, 9)),
    "conv3d": (lambda: nn.Conv3d(4, 5, 3, padding=1), (2, 4, 5, 5, 5)),
    "convtranspose2d": (lambda: nn.ConvTranspose2d(6, 8, 3, stride=2, padding=1), (2, 6, 5, 5)),
    "pointwise": (lambda: nn.Conv2d(6, 8, 1), (2, 6, 4, 4)),
}


@pytest.mark.parametrize("kind", list(CP_CONVS))
def test_cp_approximates_a_layer_of_low_cp_rank(kind):
    make, shape = CP_CONVS[kind]
    native = make()
    weight = forward_weight(native)
    rank = 3
    factors = [torch.randn(n, rank) for n in weight.shape]
    low = torch.zeros_like(weight)
    for r in range(rank):
        term = torch.einsum("o,i->oi", factors[0][:, r], factors[1][:, r])
        for factor in factors[2:]:
            term = term.unsqueeze(-1) * factor[:, r]
        low += term
    set_forward_weight(native, low)
    new = P.CP(FW, rank, n_iter_max=500, tol=1e-10).transform_layer(wrap(native))
    spatial = weight.dim() - 2
    assert len(new) == (2 if kind == "pointwise" else 2 + spatial)
    x = torch.randn(*shape)
    with torch.no_grad():
        out, ref = chain(new)(x), native(x)
    assert (out - ref).norm() / ref.norm() < 2e-2


def test_cp_layer_settings():
    layer = wrap(nn.Conv2d(64, 128, 3, stride=2, padding=1))
    new = P.CP(FW, (16, 16), n_iter_max=2).transform_layer(layer)
    assert [n.weights.shape for n in new] == [(16, 64, 1, 1), (16, 1, 3, 1), (16, 1, 1, 3), (128, 16, 1, 1)]
    assert [(n.kernel_size, n.stride, n.padding, n.groups) for n in new[1:3]] == \
        [((3, 1), (2, 1), (1, 0), 16), ((1, 3), (1, 2), (0, 1), 16)]
    assert new[0].bias is None and np.array_equal(new[3].bias, layer.bias)
    with pytest.raises(AssertionError, match="Only a tuple of equal ints is allowed"):
        P.CP(FW, (8, 4))


def test_cp_keeps_depthwise_stage_when_asked_or_when_strided(log):
    pointwise = wrap(nn.Conv2d(6, 8, 1))
    assert len(P.CP(FW, 4, remove_pointwise=False).transform_layer(pointwise)) == 4
    strided = P.CP(FW, 4).transform_layer(wrap(nn.Conv2d(6, 8, 1, stride=2)))
    assert len(strided) == 4 and strided[1].stride == (2, 1)
    transposed = P.CP(FW, 4).transform_layer(wrap(nn.ConvTranspose2d(6, 8, 3)))
    assert [type(n) for n in transposed] == [L.TorchConv2d, L.TorchConvTranspose2d, L.TorchConvTranspose2d,
                                             L.TorchConv2d]
    P.CP(FW, 2).transform_layer(wrap(nn.Conv3d(3, 3, 3)))
    assert "Forcing 'random' init method for ConvND where N > 2" in log.messages


def test_cp_singular_matrix_cancels(monkeypatch, log):
    def singular(*args, **kwargs):
        raise np.linalg.LinAlgError("singular")
    monkeypatch.setattr(P, "parafac", singular)
    assert P.CP(FW, 4).transform_layer(wrap(nn.Conv2d(3, 3, 3))) is None
    assert [r.levelname for r in log.records if "SingularMatrix" in r.getMessage()] == ["WARNING"]


GROUPED = {
    "grouped-transposed": lambda: nn.ConvTranspose2d(4, 4, 3, groups=2),
    "depthwise": lambda: nn.Conv2d(4, 4, 3, groups=4),
}


@pytest.mark.parametrize("kind", list(GROUPED))
def test_decompositions_leave_grouped_convolutions(kind):
    layer = wrap(GROUPED[kind]())
    assert P.Tucker(FW, 2).transform_layer(layer) is None
    assert P.CP(FW, 2).transform_layer(layer) is None


def test_grouped_transposed_convolution_is_left_by_the_primitives_that_read_its_channels():
    layer = wrap(nn.ConvTranspose2d(4, 6, 3, groups=2))
    weights = layer.weights
    assert P.L1ChannelPruning(FW, 0.5, graph_surgeon=None).transform_layer(layer) is None
    assert P.TensorSlicing(FW, 2).transform_layer(LayerGroup([layer])) is None
    assert np.array_equal(layer.weights, weights)


def test_abscale_scales_a_grouped_transposed_convolution_along_its_first_axis():
    layer = wrap(nn.ConvTranspose2d(4, 6, 3, groups=2))
    before = layer.weights
    alpha = np.array([1.0, 0.0, 2.0, 3.0])
    assert P.AlphaBetaScaleLayer(FW, alpha, beta=np.ones(6)).transform_layer(layer) is layer
    assert layer.weights.shape == (4, 3, 3, 3)
    assert np.allclose(layer.weights, before * alpha[:, None, None, None])
    assert np.array_equal(layer.bias, np.ones(6))


# --- slicing ------------------------------------------------------------------

def tucker_triple(rank=16, channels=64):
    layers = P.Tucker(FW, rank).transform_layer(wrap(nn.Conv2d(channels, channels, 3, padding=1)))
    return LayerGroup(layers, meta={"primitive": "tucker"})


def weights_of(group):
    return [layer.weights for layer in group]


def test_slicing_stores_rank_pairs():
    assert P.TensorSlicing(FW, 8).new_ranks == (8, 8)
    assert P.TensorSlicing(FW, (6, 10)).new_ranks == (6, 10)
    assert P.TensorSlicing(FW, 8).expansion_algorithm == 1
    assert P.TensorSlicing.get_sin_sout(wrap(nn.Linear(1, 1))) == ("in_dimensions", "out_dimensions")
    assert P.TensorSlicing.get_sin_sout(wrap(nn.Conv1d(1, 1, 1))) == ("in_channels", "out_channels")


def test_slicing_crops_a_tucker_triple_and_leaves_the_group():
    group = tucker_triple()
    before = weights_of(group)
    first, core, last = P.TensorSlicing(FW, (8, 12)).transform_layer(group)
    assert [l.weights.shape for l in (first, core, last)] == [(8, 64, 1, 1), (12, 8, 3, 3), (64, 12, 1, 1)]
    assert (first.out_channels, core.in_channels, core.out_channels, last.in_channels) == (8, 8, 12, 12)
    assert np.array_equal(first.weights, before[0][:8]) and np.array_equal(core.weights, before[1][:12, :8])
    assert all(np.array_equal(a, b) for a, b in zip(weights_of(group), before))
    assert [l.weights.shape[:2] for l in group] == [(16, 64), (16, 16), (64, 16)]


def test_slicing_grows_with_zeros_and_same_ranks_change_nothing():
    group = tucker_triple()
    before = weights_of(group)
    grown = P.TensorSlicing(FW, 20).transform_layer(group)
    assert np.array_equal(grown[1].weights[:16, :16], before[1]) and not grown[1].weights[16:].any()
    same = P.TensorSlicing(FW, 16).transform_layer(group)
    assert all(np.array_equal(a.weights, b) for a, b in zip(same, before))
    assert all(a is not b for a, b in zip(same, group))
    x = torch.randn(2, 64, 6, 6)
    with torch.no_grad():
        reference = chain(list(group))(x)
        assert close(chain(same)(x), reference) and close(chain(grown)(x), reference)


def test_slicing_algorithm_4_widens_one_side_and_crops_the_other(monkeypatch):
    group = tucker_triple()
    drawn = []
    monkeypatch.setattr(np.random, "normal", lambda *a, **k: drawn.append(k.get("size")) or 0.0)
    first, core, last = P.TensorSlicing(FW, (20, 12), expansion_algorithm=4).transform_layer(group)
    assert [l.weights.shape for l in (first, core, last)] == [(20, 64, 1, 1), (12, 20, 3, 3), (64, 12, 1, 1)]
    assert drawn == [None, None]  # two noise offsets, no fill


def test_slicing_svd_group_grows_with_samples():
    layers = P.SVDLinear(FW, 4).transform_layer(wrap(nn.Linear(10, 8)))
    group = LayerGroup(layers, meta={"primitive": "svd"})
    before = weights_of(group)
    u, s, v = P.TensorSlicing(FW, 6, expansion_algorithm=4).transform_layer(group)
    assert [l.weights.shape for l in (u, s, v)] == [(6, 10), (6, 6), (8, 6)]
    assert np.array_equal(s.weights[:4, :4], before[1]) and np.all(s.weights[4:] != 0)
    assert abs(u.weights[4:].std() - before[0].std() / 10) < before[0].std() / 10


@pytest.mark.parametrize("ranks,first_outputs,expected", [
    ((4, 6), 5, [(6, 3), (2, 6)]),
    ((6, 6), 8, [(6, 3), (2, 6)]),
], ids=["widened", "cropped"])
def test_slicing_two_layer_group_algorithm_3(ranks, first_outputs, expected):
    group = LayerGroup([wrap(nn.Linear(3, first_outputs, bias=False)), wrap(nn.Linear(first_outputs, 2))])
    new = P.TensorSlicing(FW, ranks, expansion_algorithm=3).transform_layer(group)
    assert [l.weights.shape for l in new] == expected
    if first_outputs < 6:
        x = torch.randn(4, 3)
        with torch.no_grad():
            assert close(chain(new)(x), chain(list(group))(x))


def test_slicing_other_algorithms_grow_with_samples():
    group = tucker_triple(rank=4, channels=8)
    new = P.TensorSlicing(FW, 6, expansion_algorithm=2).transform_layer(group)
    assert [l.weights.shape[:2] for l in new] == [(6, 8), (6, 6), (8, 6)]
    assert np.all(new[1].weights[4:] != 0)


def test_slicing_depthwise_middle_and_transposed_first_layer():
    depthwise = LayerGroup([wrap(nn.Conv2d(3, 8, 1, bias=False)), wrap(nn.Conv2d(8, 8, 3, groups=8, bias=False)),
                            wrap(nn.Conv2d(8, 5, 1))])
    first, middle, last = P.TensorSlicing(FW, 6).transform_layer(depthwise)
    assert middle.weights.shape == (6, 1, 3, 3)
    assert (middle.groups, middle.in_channels, middle.out_channels) == (6, 6, 6)
    chain([first, middle, last])(torch.randn(1, 3, 5, 5))
    transposed = LayerGroup([wrap(nn.ConvTranspose2d(3, 8, 2, bias=False)), wrap(nn.Conv2d(8, 5, 1))])
    first, last = P.TensorSlicing(FW, 6).transform_layer(transposed)
    assert first.weights.shape == (3, 6, 2, 2) and first.out_channels == 6
    chain([first, last])(torch.randn(1, 3, 4, 4))


class CountingSlicing(P.TensorSlicing):
    """Slices through an overriding `_slice`, which sees copies of the members."""

    def _slice(self, layer, new_ranks, axis_type, init_type="zeroes"):
        self.calls.append(axis_type)
        super()._slice(layer, new_ranks, axis_type, init_type)


def layer_state(layer):
    counts = ("in_dimensions", "out_dimensions") if isinstance(layer, L.TorchLinear) else \
        ("in_channels", "out_channels", "groups")
    return (type(layer), layer.weights.dtype, layer.weights.tolist(),
            None if not layer.use_bias else layer.bias.tolist(), [getattr(layer, c) for c in counts])


SLICING_CASES = [
    ("tucker-crop", lambda: tucker_triple(rank=6, channels=12), (3, 5), 1),
    ("tucker-grow-zeros", lambda: tucker_triple(rank=6, channels=12), (8, 7), 1),
    ("tucker-grow-samples", lambda: tucker_triple(rank=6, channels=12), (8, 4), 2),
    ("tucker-algorithm-4-crop", lambda: tucker_triple(rank=6, channels=12), (4, 5), 4),
    ("transposed-samples", lambda: LayerGroup([wrap(nn.ConvTranspose2d(3, 8, 2, bias=False)),
                                               wrap(nn.Conv2d(8, 5, 1))]), (10, 10), 2),
    ("depthwise-middle", lambda: LayerGroup([wrap(nn.Conv2d(3, 8, 1, bias=False)),
                                             wrap(nn.Conv2d(8, 8, 3, groups=8, bias=False)),
                                             wrap(nn.Conv2d(8, 5, 1))]), 6, 1),
    ("double-samples", lambda: LayerGroup([wrap(nn.Linear(5, 7, bias=False).double()),
                                           wrap(nn.Linear(7, 4).double())]), (9, 9), 2),
    ("single-layer", lambda: LayerGroup([wrap(nn.Linear(5, 7, bias=False))]), (3, 2), 2),
]


@pytest.mark.parametrize("make,ranks,algorithm", [c[1:] for c in SLICING_CASES], ids=[c[0] for c in SLICING_CASES])
def test_slicing_gives_what_slicing_copies_gives(make, ranks, algorithm):
    group = make()
    np.random.seed(3)
    built = P.TensorSlicing(FW, ranks, expansion_algorithm=algorithm).transform_layer(group)
    counting = CountingSlicing(FW, ranks, expansion_algorithm=algorithm)
    counting.calls = []
    np.random.seed(3)
    copied = counting.transform_layer(group)
    assert counting.calls  # an overriding _slice is still the one that slices
    assert [layer_state(a) for a in built] == [layer_state(b) for b in copied]


def test_slicing_refuses_other_members_and_bad_arguments():
    group = LayerGroup([wrap(nn.Linear(2, 2)), LayerGroup([wrap(nn.Linear(2, 2))])])
    with pytest.raises(RuntimeError, match="slicing only implemented for Linear or Convolution"):
        P.TensorSlicing(FW, 2).transform_layer(group)
    slicing = P.TensorSlicing(FW, 2)
    with pytest.raises(ValueError, match="axis can be 0, 1 or 2"):
        slicing._slice(wrap(nn.Linear(2, 2)), (1, 1), 3)
    with pytest.raises(ValueError, match="Invalid init_type"):
        slicing._slice(wrap(nn.Linear(2, 2)), (1, 1), 0, "ones")


# --- widening --------------------------------------------------------------------

def test_widening_replicates_units_and_splits_their_weights(monkeypatch):
    monkeypatch.setattr(np.random, "randint", lambda low, high, size: np.array([2, 2]))
    first, second = wrap(nn.Linear(10, 4, bias=False)), wrap(nn.Linear(4, 3))
    w1, w2 = first.weights, second.weights
    P.TensorSlicing(FW, 6)._widen_layers(first, second, 6, noise=False)
    assert first.weights.shape == (6, 10) and second.weights.shape == (3, 6)
    assert (first.out_dimensions, first.in_dimensions, second.in_dimensions, second.out_dimensions) == (6, 10, 6, 3)
    assert np.array_equal(first.weights[4], w1[2]) and np.array_equal(first.weights[5], w1[2])
    for column in (2, 4, 5):
        assert np.allclose(second.weights[:, column], w2[:, 2] / 3)
    assert np.array_equal(second.weights[:, [0, 1, 3]], w2[:, [0, 1, 3]])


PAIRS = {
    "linear": (lambda: (nn.Linear(5, 4, bias=False), nn.Linear(4, 3)), (2, 5)),
    "conv1d": (lambda: (nn.Conv1d(3, 4, 1, bias=False), nn.Conv1d(4, 2, 3)), (2, 3, 7)),
    "conv2d": (lambda: (nn.Conv2d(3, 4, 1, bias=False), nn.Conv2d(4, 2, 3)), (2, 3, 6, 6)),
    "conv3d": (lambda: (nn.Conv3d(3, 4, 1, bias=False), nn.Conv3d(4, 2, 3)), (2, 3, 4, 4, 4)),
}


@pytest.mark.parametrize("kind", list(PAIRS))
def test_widening_without_noise_computes_the_same_function(kind):
    make, shape = PAIRS[kind]
    natives = make()
    x = torch.randn(*shape)
    with torch.no_grad():
        reference = nn.Sequential(*natives)(x)
    first, second = (wrap(n) for n in natives)
    P.TensorSlicing(FW, 9)._widen_layers(first, second, 9, noise=False)
    assert first.weights.shape[0] == 9 and second.weights.shape[1] == 9
    with torch.no_grad():
        assert close(nn.Sequential(*natives)(x), reference)


def test_widening_noise_is_one_offset_per_array(monkeypatch):
    monkeypatch.setattr(np.random, "randint", lambda low, high, size: np.array([0, 3]))
    first, second = wrap(nn.Linear(10, 4, bias=False)), wrap(nn.Linear(4, 3))
    clean1, clean2 = wrap(nn.Linear(10, 4, bias=False)), wrap(nn.Linear(4, 3))
    clean1.weights, clean2.weights = first.weights, second.weights
    P.TensorSlicing(FW, 6)._widen_layers(clean1, clean2, 6, noise=False)
    P.TensorSlicing(FW, 6)._widen_layers(first, second, 6)
    for noisy, clean in ((first, clean1), (second, clean2)):
        offset = noisy.weights.astype(np.float64) - clean.weights
        assert np.allclose(offset, offset.flat[0], atol=1e-6) and 0 < abs(offset.flat[0]) < 1e-3


def test_widening_refuses_transposed_convolutions_and_shrinking():
    first, second = wrap(nn.ConvTranspose2d(3, 4, 1)), wrap(nn.Conv2d(4, 2, 1))
    w1 = first.weights
    with pytest.raises(NotSupportedError, match="widening layers is not supported for ConvTranspose"):
        P.TensorSlicing(FW, 6)._widen_layers(first, second, 6)
    assert np.array_equal(first.weights, w1)
    with pytest.raises(AssertionError):
        P.TensorSlicing(FW, 6)._widen_layers(wrap(nn.Linear(2, 4)), wrap(nn.Linear(4, 2)), 4)


# --- channel pruning ------------------------------------------------------------

class FakeSurgeon:
    """Records the calls and removes the channels from the layer alone."""

    def __init__(self):
        self.calls = []

    def prune_channels(self, layer, idxs):
        self.calls.append(list(idxs))
        axis = 1 if isinstance(layer, L.TorchConvTranspose2d) else 0
        layer.weights = np.delete(layer.weights, idxs, axis=axis)


def linear_with_norms(norms):
    layer = wrap(nn.Linear(2, len(norms), bias=False))
    layer.weights = np.array([[n / 2, -n / 2] for n in norms], dtype=np.float32)
    return layer


@pytest.mark.parametrize("cls,ratio,expected", [
    (P.L1ChannelPruning, 0.5, [0, 2]),
    (P.L1ChannelPruning, 0.75, [0, 2, 1]),
    (P.L2ChannelPruning, 0.5, [0, 2]),
    (P.L1ChannelPruning, 0.0, []),
], ids=["l1-half", "l1-three-quarters", "l2-half", "none"])
def test_norm_pruning_removes_the_weakest_channels(cls, ratio, expected):
    layer = linear_with_norms([0.5, 2.0, 1.0, 3.0])
    surgeon = FakeSurgeon()
    assert cls(FW, ratio, graph_surgeon=surgeon).transform_layer(layer) is layer
    assert surgeon.calls == [expected]
    assert layer.out_dimensions == 4 - len(expected)


class CouplingSurgeon(FakeSurgeon):
    """Knows that the layer shares its channels with another one."""

    def channel_norms(self, layer, n):
        return layer.norm(n) + np.array([10.0, 0.0, 10.0, 10.0])


def test_norm_pruning_ranks_by_the_norms_the_surgeon_sums_over_coupled_layers():
    layer = linear_with_norms([0.5, 2.0, 1.0, 3.0])
    surgeon = CouplingSurgeon()
    P.L1ChannelPruning(FW, 0.25, graph_surgeon=surgeon).transform_layer(layer)
    assert surgeon.calls == [[1]]


def test_norm_pruning_with_a_surgeon_whose_norms_cannot_be_looked_up(monkeypatch, failed_lookup):
    """An ordinary error says the surgeon knows no couplings, and the layer's
    own norms rank the channels; a Ctrl-C stops the pruning."""
    failure, raised = failed_lookup
    monkeypatch.setattr(FakeSurgeon, "channel_norms", raising_property(failure), raising=False)
    layer = linear_with_norms([0.5, 2.0, 1.0, 3.0])
    surgeon = FakeSurgeon()
    pruning = P.L1ChannelPruning(FW, 0.25, graph_surgeon=surgeon)
    if raised is not None:
        with pytest.raises(raised):
            pruning.transform_layer(layer)
        return
    pruning.transform_layer(layer)
    assert surgeon.calls == [[0]]


def test_random_pruning_draws_distinct_channels():
    layer = wrap(nn.Conv2d(2, 8, 1))
    pruner = P.RandomChannelPruning(FW, 0.5, graph_surgeon=FakeSurgeon())
    draws = [pruner.get_idxs(layer) for _ in range(5)]
    assert all(len(set(d)) == 4 and set(d) <= set(range(8)) for d in draws)
    assert len({tuple(d) for d in draws}) > 1  # two calls generally differ
    assert P.RandomChannelPruning(FW, 0.25, graph_surgeon=None).get_idxs(wrap(nn.Conv2d(1, 10, 1))).__len__() == 3


def random_choice(native, ratio=0.5):
    return P.RandomChannelPruning(FW, ratio, graph_surgeon=None).get_idxs(wrap(native))


def conv(seed, out_channels=32):
    torch.manual_seed(seed)
    return nn.Conv2d(8, out_channels, 3)


# The choice is Python's random.sample from its process-wide generator: a
# caller who seeds it gets the same channels again, whatever the layer's
# weights, and a rerun of a job seeded so finds its fine-tunings' checkpoints.
def test_random_pruning_is_pythons_sample_and_seeding_repeats_it(python_random):
    python_random.seed(3)
    expected = python_random.sample(list(range(32)), k=16)
    following = python_random.random()
    for native in (conv(0), conv(0), conv(1)):
        python_random.seed(3)
        assert random_choice(native) == expected
        assert python_random.random() == following  # the draw moved the generator as the sample did


def test_random_pruning_moves_only_pythons_generator(python_random):
    layer = wrap(conv(0))
    python_random.seed(5), np.random.seed(5), torch.manual_seed(5)
    before = global_random_states()
    surgeon = FakeSurgeon()
    P.RandomChannelPruning(FW, 0.5, graph_surgeon=surgeon).transform_layer(layer)
    after = global_random_states()
    assert after[1:] == before[1:] and after[0] != before[0] and len(surgeon.calls[0]) == 16


def test_random_pruning_chooses_every_channel_alike():
    counts = np.zeros(8, dtype=int)
    for seed in range(400):
        counts[random_choice(conv(seed, out_channels=8))] += 1
    assert counts.sum() == 1600 and counts.min() > 150 and counts.max() < 250  # 200 expected each


# channels of the layer, ratio, channels pruned: ceil(n * ratio) read at nine decimals, never the last channel
PRUNED_COUNTS = [
    (10, 0.25, 3), (50, 0.74, 37), (50, np.linspace(0.2, 0.8, 31)[27], 37), (8, 0.9, 7), (4, 0.75, 3),
    (1, 0.5, 0), (2, 0.5, 1), (2, 0.99, 1), (3, 0.0, 0), (7, 0.0, 0),
]


@pytest.mark.parametrize("n, ratio, count", PRUNED_COUNTS,
                         ids=["{}-at-{!r}".format(n, float(r)) for n, r, _ in PRUNED_COUNTS])
@pytest.mark.parametrize("cls", [P.L1ChannelPruning, P.RandomChannelPruning], ids=["l1", "random"])
def test_pruning_never_empties_a_layer(cls, n, ratio, count):
    layer = linear_with_norms([float(i + 1) for i in range(n)])
    surgeon = FakeSurgeon()
    cls(FW, ratio, graph_surgeon=surgeon).transform_layer(layer)
    assert len(surgeon.calls[0]) == count and layer.out_dimensions == n - count


def test_pruning_counts_channels_of_transposed_convolutions_on_axis_1():
    layer = wrap(nn.ConvTranspose2d(16, 32, 3))
    assert P.L2ChannelPruning(FW, 0.25, graph_surgeon=FakeSurgeon()).transform_layer(layer) is layer
    assert layer.weights.shape == (16, 24, 3, 3) and layer.out_channels == 24


@pytest.mark.parametrize("ratio,error", [
    (1.0, ValueError), (-0.1, ValueError), (float("nan"), ValueError), ("0.5", TypeError), (True, TypeError),
], ids=["one", "negative", "nan", "text", "bool"])
def test_pruning_ratio_outside_zero_one_is_refused(ratio, error):
    for cls in (P.RandomChannelPruning, P.L1ChannelPruning):
        with pytest.raises(error, match="ratio"):
            cls(FW, ratio, graph_surgeon=FakeSurgeon())
    assert P.L1ChannelPruning(FW, np.float32(0.5), graph_surgeon=None).ratio == 0.5


# --- through the executor -----------------------------------------------------------

class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 16, 3, padding=1)
        self.body = nn.Conv2d(16, 16, 3, padding=1)
        self.head = nn.Linear(16 * 4 * 4, 10)

    def forward(self, x):
        return self.head(torch.flatten(torch.relu(self.body(torch.relu(self.conv(x)))), 1))


def test_executor_decomposes_and_reslices_a_model():
    model = TorchModel(Net())
    x = torch.randn(2, 3, 4, 4)
    with torch.no_grad():
        reference = model.native_model(x)
    conv, body, head = model.flat_view()
    operations = [LayerOperation("tucker", body, {"rank": 16, "init_method": "svd"}),
                  LayerOperation("svd", head, {"rank": 10}),
                  LayerOperation("abscale", conv, {"alpha": np.ones(16), "beta": None}),
                  LayerOperation("cp", conv, {"rank": 2, "init_method": "svd"})]
    executor = KelvarExecutor(Kelvar(FW))
    executor.execute(model, operations[:3])
    groups = [g for g in model.layer_group if isinstance(g, LayerGroup)]
    assert [g.meta["primitive"] for g in groups] == ["tucker", "svd"]
    with torch.no_grad():
        assert close(model.native_model(x), reference, tol=1e-3)
    tucker_group = groups[0]
    executor.execute(model, [LayerOperation("slicing", tucker_group, {"rank": 20})])
    with torch.no_grad():
        assert close(model.native_model(x), reference, tol=1e-3)
    assert [g.meta["primitive"] for g in model.layer_group if isinstance(g, LayerGroup)] == ["tucker", "svd"]
    executor.execute(model, operations[3:])
    assert [g.meta["primitive"] for g in model.layer_group if isinstance(g, LayerGroup)] == ["cp", "tucker", "svd"]
    assert model.native_model(x).shape == (2, 10)
