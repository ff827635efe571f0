import logging

import numpy as np
import pytest
import torch
from torch import nn

import vantrel.core.kelvar  # noqa: F401  (loads the primitives)
from vantrel.core.gleanor import DefaultFlatGetter
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor, LayerOperation
from vantrel.core.transmutation import fission
from vantrel.core.transmutation.fission import (Decomposer, DecompositionOperation, EVBMFRank, FixedRank,
                                                MaxEVBMFRank, RankEstimator, ScaledRank, decompose)
from vantrel_torch.framework import TorchFramework
from vantrel_torch.model import TorchModel


class Weights:
    """A layer as the estimators see it: only its weights."""

    def __init__(self, *shape):
        self.weights = np.zeros(shape)
        self.reads = 0

    def __getattribute__(self, name):
        if name == "weights":
            object.__setattr__(self, "reads", object.__getattribute__(self, "reads") + 1)
        return object.__getattribute__(self, name)


@pytest.fixture
def log(monkeypatch, caplog):
    monkeypatch.setattr(fission, "logger", logging.getLogger("test.fission"))
    caplog.set_level(logging.DEBUG, logger="test.fission")
    return caplog


@pytest.fixture
def evbmf(monkeypatch):
    """Replaces the EVBMF estimate by a given pair."""
    answer = {}
    monkeypatch.setattr(fission, "evbmf_rank_estimator",
                        lambda weights, rank_ratio_if_EVBMF_fails: answer.setdefault("pair", (10, 3)))
    return answer


# --- rank estimators ------------------------------------------------------------

FACTORY = [
    (32, {}, FixedRank), (1, {}, FixedRank), (np.int64(4), {}, FixedRank),
    (1.0, {}, ScaledRank), (0.5, {"mixing": "min"}, ScaledRank),
    ("evbmf", {}, EVBMFRank), ("max_evbmf", {"mixing": "mean", "rank_multiple": 2}, MaxEVBMFRank),
]


@pytest.mark.parametrize("spec, kwargs, cls", FACTORY, ids=[repr(s) for s, _, _ in FACTORY])
def test_factory_builds_the_named_estimator(spec, kwargs, cls):
    made = RankEstimator.factory(spec, **kwargs)
    assert type(made) is cls
    assert made.mixing == kwargs.get("mixing") and made.rank_multiple == kwargs.get("rank_multiple", 1)


@pytest.mark.parametrize("spec", ["EVBMF", "tucker", (0.8, 0.1), [8, 8], True, object()],
                         ids=["upper", "text", "pair", "list", "bool", "object"])
def test_factory_refuses_other_specifications(spec):
    with pytest.raises(TypeError):
        RankEstimator.factory(spec)


def test_factory_passes_estimators_and_none_through():
    estimator = FixedRank(3)
    assert RankEstimator.factory(estimator, mixing="min") is estimator and estimator.mixing is None
    assert RankEstimator.factory(None, mixing="min") is None
    made = RankEstimator.factory("max_evbmf", mixing="mean", rank_multiple=2)
    assert made.rank_ratio_if_EVMBF_fails == 0.2
    inner = made.max_rank_estimator
    assert (type(inner), inner.scale, inner.mixing, inner.rank_multiple) == (ScaledRank, 0.2, None, 1)


# estimator, layer shape, rank pair
CALLS = [
    ("fixed-32", lambda: FixedRank(32), (5, 5), (32, 32)),
    ("fixed-1", lambda: RankEstimator.factory(1), (64, 32, 3, 3), (1, 1)),
    ("scale-1.0", lambda: RankEstimator.factory(1.0), (64, 32, 3, 3), (64, 32)),
    ("scale-0.5", lambda: ScaledRank(0.5), (64, 3, 3, 3), (32, 2)),
    ("scale-min", lambda: ScaledRank(0.8, mixing="min"), (1000, 512), (410, 410)),
    ("scale-mean", lambda: ScaledRank(0.2, mixing="mean"), (64, 32, 3, 3), (10, 10)),
    ("multiple-4", lambda: ScaledRank(0.2, rank_multiple=4), (64, 32, 3, 3), (12, 4)),
    ("evbmf", lambda: EVBMFRank(), (64, 32, 3, 3), (10, 3)),
    ("max-evbmf", lambda: MaxEVBMFRank(0.2), (64, 32, 3, 3), (13, 7)),
    ("max-evbmf-mean", lambda: MaxEVBMFRank(0.2, mixing="mean"), (64, 32, 3, 3), (10, 10)),
    ("max-evbmf-min", lambda: MaxEVBMFRank(0.2, mixing="min"), (64, 32, 3, 3), (7, 7)),
    ("max-evbmf-max", lambda: MaxEVBMFRank(0.2, mixing="max"), (64, 32, 3, 3), (13, 13)),
]


@pytest.mark.parametrize("make, shape, expected", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_estimator_calls(evbmf, make, shape, expected):
    layer = Weights(*shape)
    assert tuple(make()(layer)) == expected
    assert layer.reads == 1  # FixedRank reads the weights too


@pytest.mark.parametrize("pair, expected", [((20, 9), (20, 9)), ((13, 3), (13, 7)), ((1, 100), (13, 100))])
def test_max_evbmf_takes_the_larger_rank_per_axis(evbmf, pair, expected):
    evbmf["pair"] = pair
    assert tuple(MaxEVBMFRank(0.2).estimate(np.zeros((64, 32, 3, 3)))) == expected


def test_evbmf_passes_its_fallback_ratio_and_logs_the_ranks(monkeypatch, log):
    seen = {}
    monkeypatch.setattr(fission, "evbmf_rank_estimator",
                        lambda weights, **kw: seen.update(kw, shape=weights.shape) or [4, 2])
    assert EVBMFRank(0.3).estimate(np.zeros((8, 4, 3))) == [4, 2]
    assert seen == {"rank_ratio_if_EVBMF_fails": 0.3, "shape": (8, 4, 3)}
    assert [r.getMessage() for r in log.records] == ["Computed EVBMF ranks [4, 2]"]


def test_evbmf_on_real_planted_weights():
    rng = np.random.default_rng(0)
    weights = np.einsum("abkl,ia,jb->ijkl", rng.normal(size=(5, 2, 3, 3)), rng.normal(size=(24, 5)),
                        rng.normal(size=(16, 2))) + 1e-3 * rng.normal(size=(24, 16, 3, 3))
    holder = Weights(1)
    holder.weights = weights
    assert tuple(EVBMFRank()(holder)) == (5, 2)


def test_mixing_is_checked_at_construction_and_at_call():
    with pytest.raises(AssertionError):
        ScaledRank(0.5, mixing="median")
    with pytest.raises(AssertionError):
        RankEstimator.factory("evbmf", mixing="avg")
    estimator = FixedRank(3)
    estimator.mixing = "median"
    with pytest.raises(ValueError, match="^Unknown rank mixing median$"):
        estimator(Weights(4, 4))
    with pytest.raises(TypeError, match="estimate"):
        RankEstimator()
    with pytest.raises(TypeError):
        FixedRank(3, colour="red")


# method, layer, estimator, rank of the operation, whether the layer is
# decomposed: ranks past an axis after rounding to the multiple are clipped to
# it; CP and SVD take one rank, at most the shorter axis.  Clipped ranks that
# would grow the layer leave it alone, and the line that says so names them.
CLIPPED = [
    ("tucker-stem-multiple-2", "tucker", lambda: nn.Conv2d(1, 32, 3), lambda: ScaledRank(0.5, rank_multiple=2),
     (16, 1), False),
    ("tucker-multiple-past-both", "tucker", lambda: nn.Conv2d(4, 6, 3), lambda: FixedRank(3, rank_multiple=8),
     (6, 4), False),
    ("tucker-huge", "tucker", lambda: nn.Conv2d(4, 6, 3), lambda: FixedRank(2 ** 63, rank_multiple=4), (6, 4),
     False),
    ("tucker-within", "tucker", lambda: nn.Conv2d(4, 6, 3), lambda: FixedRank(3), (3, 3), True),
    ("cp-shorter-axis", "cp", lambda: nn.Conv2d(4, 64, 3), lambda: FixedRank(16, mixing="min"), (4, 4), True),
    ("cp-unmixed", "cp", lambda: nn.Conv2d(4, 64, 3), lambda: FixedRank(16), (4, 4), True),
    ("svd-shorter-axis", "svd", lambda: nn.Linear(16, 10), lambda: FixedRank(100), (10, 10), False),
]


@pytest.mark.parametrize("method, make, estimator, rank, kept", [c[1:] for c in CLIPPED],
                         ids=[c[0] for c in CLIPPED])
def test_operation_ranks_are_clipped_to_the_weight_axes(log, method, make, estimator, rank, kept):
    layer = TorchModel(nn.Sequential(make())).flat_view()[0]
    name, params = DecompositionOperation(method, estimator(), estimator())._make_layer_op(layer)
    messages = [r.getMessage() for r in log.records]
    if kept:
        assert tuple(params["rank"]) == rank
    else:
        assert (name, params) == (None, {})
        assert any("left as it is" in m and "of rank {}".format(rank) in m for m in messages)
    assert any("clipped" in m for m in messages) == (method != "tucker" or rank != (3, 3))


# layer, method, rank pair, parameters of the replacement (weights and the
# bias it takes over) and of the layer, whether it is decomposed: a
# replacement that holds as many parameters as the layer or more leaves it
# alone.  SVD: U, S and V; Tucker-2: two pointwise layers and the core over
# the kernel; CP: two pointwise layers and one depthwise layer per spatial
# axis, which a pointwise kernel folds away.
SIZES = [
    ("svd-smaller", lambda: nn.Linear(6, 4), "svd", (1, 1), 1 * (6 + 4) + 1 + 4, 28, True),
    ("svd-as-large", lambda: nn.Linear(6, 4), "svd", (2, 2), 2 * (6 + 4) + 4 + 4, 28, False),
    ("svd-256-to-256-at-0.8", lambda: nn.Linear(256, 256), "svd", (205, 205), 205 * 512 + 205 ** 2 + 256,
     256 * 257, False),
    ("svd-256-to-128", lambda: nn.Linear(256, 128), "svd", (102, 102), 102 * 384 + 102 ** 2 + 128, 128 * 257, False),
    ("tucker-smaller", lambda: nn.Conv2d(5, 4, 3), "tucker", (3, 4), 5 * 4 + 3 * 4 * 9 + 3 * 4 + 4, 184, True),
    ("tucker-as-large", lambda: nn.Conv2d(5, 4, 3), "tucker", (4, 4), 5 * 4 + 4 * 4 * 9 + 4 * 4 + 4, 184, False),
    ("tucker-no-bias", lambda: nn.Conv2d(5, 4, 3, bias=False), "tucker", (4, 4), 180, 180, False),
    ("cp-smaller", lambda: nn.Conv2d(4, 4, (1, 3)), "cp", (3, 3), 3 * (4 + 4) + 3 * (1 + 3) + 4, 52, True),
    ("cp-depthwise-counted", lambda: nn.Conv2d(4, 4, (1, 3)), "cp", (4, 4), 4 * (4 + 4) + 4 * (1 + 3) + 4, 52,
     False),
    ("cp-pointwise-folded", lambda: nn.Conv2d(4, 4, 1), "cp", (1, 1), 1 * (4 + 4) + 4, 20, True),
    ("cp-pointwise-as-large", lambda: nn.Conv2d(4, 4, 1), "cp", (2, 2), 2 * (4 + 4) + 4, 20, False),
]


@pytest.mark.parametrize("make, method, pair, replacement, own, kept", [c[1:] for c in SIZES],
                         ids=[c[0] for c in SIZES])
def test_a_decomposition_that_would_not_shrink_the_layer_leaves_it_alone(log, kelvar, make, method, pair,
                                                                         replacement, own, kept):
    torch.manual_seed(0)
    model = TorchModel(nn.Sequential(make()))
    layer = model.flat_view()[0]
    op = DecompositionOperation(method, Gives(pair), Gives(pair)).make_layer_op(layer)
    lines = [r.getMessage() for r in log.records if "left as it is" in r.getMessage()]
    if not kept:
        assert (op.name, op.params) == (None, {})
        assert lines == ["{}: left as it is, its {} of rank {} would hold {} parameters, the layer holds {}".format(
            layer, method, pair, replacement, own)]
        return
    assert op.params["rank"] == pair and lines == []
    KelvarExecutor(kelvar).execute(model, [op])
    assert [o.name for o in model.operations] == [method]
    assert sum(p.numel() for p in model.native_model.parameters()) == replacement < own


class Gives(RankEstimator):
    def __init__(self, pair):
        super().__init__()
        self.pair = pair

    def estimate(self, weights):
        return self.pair


@pytest.mark.parametrize("pair, error, says", [
    ((float("nan"), 2), TypeError, "not an integer"),
    ((1.5, 2), TypeError, "not an integer"),
    ((0, 2), ValueError, "a rank below 1"),
    (None, TypeError, "not a rank pair"),
    ((3,), ValueError, "not a rank pair"),
], ids=["nan", "fraction", "zero", "none", "single"])
def test_estimates_that_are_no_ranks_are_refused_naming_the_layer(pair, error, says):
    layer = TorchModel(nn.Sequential(nn.Conv2d(2, 4, 3))).flat_view()[0]
    with pytest.raises(error) as info:
        Gives(pair)(layer)
    message = str(info.value)
    assert says in message and repr(layer) in message and "two integers of at least 1" in message


class Stem(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.body = nn.Conv2d(1, 6, 3, padding=1), nn.Conv2d(6, 4, 3, padding=1)

    def forward(self, x):
        return self.body(torch.relu(self.stem(x)))


def test_full_rank_keeps_a_one_input_stem_exact_and_the_decomposer_leaves_it(kelvar):
    # ScaledRank(1.0) asks every axis whole; the multiple 2 lifts the stem's
    # single input to 2, which the layer cannot hold
    torch.manual_seed(0)
    model = TorchModel(Stem().eval())
    x = torch.randn(2, 1, 6, 6)
    with torch.no_grad():
        reference = model.native_model(x)
    decomposer = Decomposer(kelvar, 0, 2, tucker_rank_estimator=1.0, rank_multiple=2, init_method="svd",
                            layer_getter=DefaultFlatGetter(), absolute_ab=True)
    layers = decomposer.get_layers(model)
    # whole ranks give replacements larger than the layers
    assert decomposer.get_ranks(layers) == [None, None]
    assert decomposer.decompose(model).operations == []
    # the primitive itself, at the ranks clipped to the axes, stays exact
    ops = [LayerOperation("tucker", layer, {"rank": rank, "init_method": "svd"})
           for layer, rank in zip(layers, [(6, 1), (4, 6)])]
    KelvarExecutor(kelvar).execute(model, ops)
    assert [op.name for op in model.operations] == ["tucker", "tucker"]
    with torch.no_grad():
        out = model.native_model(x)
    assert torch.allclose(out, reference, atol=1e-4 * reference.abs().max().item())


@pytest.mark.parametrize("scale, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_scaled_rank_refuses_what_ceil_refuses(scale, error):
    with pytest.raises(error):
        ScaledRank(scale).estimate(np.zeros((4, 4)))
    with pytest.raises(IndexError):
        ScaledRank(0.5).estimate(np.zeros(4))


# --- decomposition on torch models ----------------------------------------------------

class Net(nn.Module):
    """Six convolutions then a Linear head."""

    def __init__(self):
        super().__init__()
        self.convs = nn.Sequential(*[nn.Conv2d(3 if i == 0 else 16, 16, 3, padding=1) for i in range(6)])
        self.head = nn.Linear(16, 10)

    def forward(self, x):
        return self.head(self.convs(x).mean((2, 3)))


X = torch.randn(2, 3, 8, 8)


@pytest.fixture
def model():
    torch.manual_seed(0)
    return TorchModel(Net().eval())


@pytest.fixture
def kelvar():
    return Kelvar(TorchFramework())


def getter():
    return DefaultFlatGetter(include_linear=True, include_last_linear=True)


# a, b, absolute, names of the 7 layers
REGION_NAMES = [
    ("default-pivots", 0.1, 0.5, False, [None, "tucker", "tucker", "tucker", "cp", "cp", "svd"]),
    ("absolute", 2, 5, True, [None, None, "tucker", "tucker", "tucker", "cp", "svd"]),
    # the head's SVD at the Tucker region's ratio 0.8 would grow it
    ("all-tucker", 0, 7, True, ["tucker"] * 6 + [None]),
    ("all-cp", 0, 0, True, ["cp"] * 6 + ["svd"]),
    ("nothing", 1.0, 1.0, False, [None] * 7),
]


@pytest.mark.parametrize("a, b, absolute, names", [r[1:] for r in REGION_NAMES], ids=[r[0] for r in REGION_NAMES])
def test_decomposer_gives_each_region_its_operation_and_the_model_runs(model, kelvar, a, b, absolute, names):
    decomposer = Decomposer(kelvar, a, b, tucker_rank_estimator=0.5, cp_rank_estimator=4,
                            linear_rank_estimator=(0.8, 0.5), layer_getter=getter(), absolute_ab=absolute)
    layers = decomposer.get_layers(model)
    assert decomposer.get_methods_names(layers) == names
    ranks = decomposer.get_ranks(layers)
    assert [r is None for r in ranks] == [n is None for n in names]
    assert decomposer.decompose(model) is model
    assert [op.name for op in model.operations] == [n for n in names if n is not None]
    assert model.native_model(X).shape == (2, 10)


@pytest.mark.parametrize("make, method, pair, replacement, own, kept", [c[1:] for c in SIZES],
                         ids=[c[0] for c in SIZES])
def test_the_size_of_a_replacement_is_known_before_the_decomposition(kelvar, make, method, pair, replacement, own,
                                                                       kept):
    """What a size policy will weigh, before anything is decomposed: the
    parameters the decomposed model then holds, or None for a layer left
    alone."""
    torch.manual_seed(0)
    model = TorchModel(nn.Sequential(make()))
    op = DecompositionOperation(method, Gives(pair), Gives(pair)).make_layer_op(model.flat_view()[0])
    size = fission._replacement_size(op)
    if not kept:
        assert size is None
        return
    KelvarExecutor(kelvar).execute(model, [op])
    assert size == sum(p.numel() for p in model.native_model.parameters()) == replacement


class CountingLoop:
    def __init__(self):
        self.trained = 0

    def make_and_loop(self, model, verbosity="debug", with_eval=True):
        self.trained += 1
        return model


@pytest.mark.parametrize("a, b, absolute, names", [r[1:] for r in REGION_NAMES], ids=[r[0] for r in REGION_NAMES])
def test_a_size_policy_plans_the_fine_tunings_its_round_makes(model, kelvar, a, b, absolute, names):
    """Planned from the operations and the sizes of their replacements, the
    fine-tunings are those the decomposition then makes: Tucker at half the
    ranks keeps about a third of a 16-channel convolution and the SVD of the
    head nearly all of it, CP at rank 4 less than a tenth."""
    from vantrel.core.kelvar.honel import LayerSizeHonel

    loop = CountingLoop()
    policy = LayerSizeHonel(loop, threshold=0.3)
    decomposer = Decomposer(kelvar, a, b, tucker_rank_estimator=0.5, cp_rank_estimator=4,
                            linear_rank_estimator=(0.8, 0.5), layer_getter=getter(), absolute_ab=absolute,
                            honel=policy)
    operations = decomposer._kelvar_generator.make_operations(decomposer.get_layers(model))
    planned = policy._planned_fine_tunings(operations, [fission._replacement_size(op) for op in operations])
    assert loop.trained == 0
    decomposer.decompose(model)
    assert loop.trained == sum(planned) == names.count("cp")


class MLP(nn.Module):
    def __init__(self):
        super().__init__()
        self.f1, self.f2, self.f3 = nn.Linear(64, 256), nn.Linear(256, 256), nn.Linear(256, 10)

    def forward(self, x):
        return self.f3(torch.relu(self.f2(torch.relu(self.f1(x)))))


def test_layers_that_would_grow_are_skipped_and_a_reload_replays_the_same_model(kelvar, log, tmp_path):
    # The plan's default Linear ranks: 0.8 in the Tucker region grows both
    # hidden layers (a 256 -> 256 layer to 1.95 times its size), 0.1 in the CP
    # region shrinks the head.
    torch.manual_seed(0)
    model = TorchModel(MLP().eval())
    before = sum(p.numel() for p in model.native_model.parameters())
    decomposer = Decomposer(kelvar, 0, 2, linear_rank_estimator=(0.8, 0.1), rank_multiple=2, layer_getter=getter(),
                            absolute_ab=True)
    layers = decomposer.get_layers(model)
    assert decomposer.get_methods_names(layers) == [None, None, "svd"]
    decomposer.decompose(model)
    assert [(op.name, op.target) for op in model.operations] == [("svd", "f3")]
    after = sum(p.numel() for p in model.native_model.parameters())
    assert after < before
    skipped = [r.getMessage() for r in log.records if "left as it is" in r.getMessage()]
    assert len(skipped) == 4  # two layers, asked for their methods, then decomposed
    assert skipped[1].startswith("<TorchLinear (256, 256)>: left as it is, its svd of rank (204, 204) would hold "
                                 "146320 parameters, the layer holds 65792")
    path = tmp_path / "model.pkl"
    model.save_as("pkl", path=str(path))
    restored = TorchModel(MLP().eval()).load_from_pkl(str(path), kelvar)
    assert [(op.name, op.target) for op in restored.operations] == [("svd", "f3")]
    x = torch.randn(4, 64)
    with torch.no_grad():
        assert torch.equal(restored.native_model(x), model.native_model(x))


def test_ranks_from_each_estimator_on_a_real_model(model, kelvar):
    """Ranks per estimator over the Tucker region (layers 1-5) and the Linear head."""
    table = {}
    for spec in [4, 0.25, "evbmf", "max_evbmf"]:
        decomposer = Decomposer(kelvar, 1, 7, tucker_rank_estimator=spec, linear_rank_estimator=spec,
                                layer_getter=getter(), absolute_ab=True, rank_multiple=2)
        table[spec] = [tuple(r) for r in decomposer.get_ranks(decomposer.get_layers(model))[1:]]
    assert table[4] == [(4, 4)] * 6
    assert table[0.25] == [(4, 4)] * 5 + [(2, 2)]  # the Linear estimator mixes by "min"
    for spec in ["evbmf", "max_evbmf"]:
        for (r0, r1), (n0, n1) in zip(table[spec][:5], [(16, 16)] * 5):
            assert 2 <= r0 <= n0 and 2 <= r1 <= n1 and r0 % 2 == 0 and r1 % 2 == 0
    assert all(m[0] >= s[0] and m[1] >= s[1] for m, s in zip(table["max_evbmf"][:5], [(4, 4)] * 5))


def test_decomposer_settings(kelvar):
    default = Decomposer(kelvar)
    assert (default.a, default.b, default.init_method, default.absolute_ab) == (0.1, 0.5, "random", False)
    assert (type(default.cp_rank_estimator), default.cp_rank_estimator.rank) == (FixedRank, 8)
    assert default.cp_rank_estimator.mixing == "min"
    assert type(default.tucker_rank_estimator) is EVBMFRank and default.tucker_rank_estimator.mixing is None
    assert default.linear_rank_estimator_low is None and default.linear_rank_estimator_high is None
    pair = Decomposer(kelvar, linear_rank_estimator=(0.8, 0.1), rank_multiple=2)
    assert (pair.linear_rank_estimator_low.scale, pair.linear_rank_estimator_high.scale) == (0.8, 0.1)
    assert pair.linear_rank_estimator_low.rank_multiple == 2
    one = Decomposer(kelvar, linear_rank_estimator=0.3)
    assert one.linear_rank_estimator_low is one.linear_rank_estimator_high
    given = ScaledRank(0.5)
    assert Decomposer(kelvar, tucker_rank_estimator=given, rank_multiple=4).tucker_rank_estimator is given
    assert given.rank_multiple == 1
    with pytest.raises(TypeError):
        Decomposer(kelvar, linear_rank_estimator=[0.8, 0.1])
    assert Decomposer(kelvar)._kelvar_generator is not Decomposer(kelvar)._kelvar_generator


def test_default_decomposer_refuses_a_linear_layer_in_a_region(model, kelvar):
    decomposer = Decomposer(kelvar, 0, 1, layer_getter=getter())
    with pytest.raises(AssertionError) as info:
        decomposer.get_methods_names(decomposer.get_layers(model))
    assert info.value.args == ()


def test_decomposition_operation_per_layer_kind(model):
    conv, linear = model.flat_view()[1], model.flat_view()[-1]
    op = DecompositionOperation.make_from_args(conv, "svd", (3, 4))
    assert (op.name, op.params) == ("tucker", {"init_method": "random", "rank": (3, 4)})
    op = DecompositionOperation.make_from_args(linear, "cp", 0.5, init_method="svd")
    assert (op.name, op.params) == ("svd", {"rank": (5, 8)})  # no mixing here
    op = DecompositionOperation.make_from_args(conv, "cp", 2)
    assert (op.name, tuple(op.params["rank"])) == ("cp", (2, 2))
    with pytest.raises(AssertionError):
        DecompositionOperation("pca", FixedRank(2))
    with pytest.raises(TypeError):
        DecompositionOperation.make_from_args(conv, "cp", None)


def test_module_decompose_with_explicit_lists(model, kelvar, log):
    layers = getter().get_from_model(model)[:3]
    decompose(kelvar, model, [None, "cp", "svd"], [None, 4, [3, 3]], "svd", layers=layers, verbose=True)
    assert [op.name for op in model.operations] == ["cp", "tucker"]
    assert model.operations[1].params == {"init_method": "svd", "rank": [3, 3]}
    assert [r.getMessage() for r in log.records] == ["Methods [None, 'cp', 'tucker']", "Ranks [None, (4, 4), [3, 3]]"]
    assert model.native_model(X).shape == (2, 10)


def test_module_decompose_checks_lengths_before_anything(model, kelvar):
    layers = getter().get_from_model(model)
    before = [tuple(p.shape) for p in model.native_model.parameters()]
    with pytest.raises(RuntimeError, match="^Lists of layers, ranks, methods and init_methods should be of equal"):
        decompose(kelvar, model, ["cp"] * 2, [4] * 3, layers=layers[:3])
    with pytest.raises(RuntimeError):
        decompose(kelvar, model, ["cp"] * 3, [4] * 3, init_methods=["svd"] * 2, layers=layers[:3])
    with pytest.raises(TypeError, match="gleanor"):
        decompose(kelvar, model, ["cp"], [4])
    assert [tuple(p.shape) for p in model.native_model.parameters()] == before
    assert model.operations == []


def test_getter_wins_over_layers_and_lazy_decompose_fills_from_the_decomposer(model, kelvar):
    other = model.clone()
    decompose(kelvar, other, [None] * 4 + ["cp"], [None] * 4 + [2], layers=["not a layer"],
              gleanor=DefaultFlatGetter(remove_first=True, include_linear=True))
    assert [(op.name, op.target) for op in other.operations] == [("cp", "convs.5")]
    decomposer = Decomposer(kelvar, 0, 2, tucker_rank_estimator=4, cp_rank_estimator=2, layer_getter=getter(),
                            absolute_ab=True)
    explicit = DefaultFlatGetter()  # convolutions only
    out = decomposer.lazy_decompose(model, methods=["tucker"] + [None] * 5, gleanor=explicit)
    assert out is model and [(op.name, op.target) for op in model.operations] == [("tucker", "convs.0")]
    assert model.operations[0].params["rank"] == (4, 3)  # the stem has 3 inputs


def test_the_modules_own_public_names_are_the_rank_estimators_and_the_four_pieces():
    own = [name for name, value in vars(fission).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == fission.__name__]
    assert own == ["RankEstimator", "FixedRank", "ScaledRank", "EVBMFRank", "MaxEVBMFRank",
                   "DecompositionOperation", "log_op", "decompose", "Decomposer"]
