import math
import pickle

import numpy as np
import pytest

import vantrel.core.kelvar  # noqa: F401  (loads the primitives)
from vantrel.core.gleanor import DefaultFlatGetter
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor, LayerOperation
from vantrel.core.transmutation import cooking
from vantrel.core.transmutation.cooking import (ChannelCooking, DecompositionBased, EVBMFScale, Exponential, Linear,
                                                NoSuitableLayerFound, Same, Sigmoid, TemperatureScale,
                                                TensorSlicingBased, compute_size_temperature, scale_rank)
from vantrel.core.transmutation.fission import Decomposer, EVBMFRank
from vantrel.framework.model import LayerGroup

try:  # the scales and the size model need no deep-learning library; the cookers are tried on torch models
    import torch
    from torch import nn
    from vantrel_torch.framework import TorchFramework
    from vantrel_torch.model import TorchModel
except ImportError:
    torch = None

needs_torch = pytest.mark.skipif(torch is None, reason="needs PyTorch")


class Layer:
    """A layer as the scales and the size model see it: weights and a bias."""

    def __init__(self, *shape):
        self.weights = np.zeros(shape)
        self.bias = None


# --- temperature scales --------------------------------------------------------------

E5 = 0.75 * math.exp(-5) + 0.55
S18 = 0.9 / (1 + math.exp(8)) + 0.1

# name, n, t, values (first layer first)
SCALE_VALUES = [
    ("same", 0, 0.7, []), ("same", 1, 0.7, [0.7]), ("same", 5, 0.7, [0.7] * 5),
    ("linear", 0, 1.0, []), ("linear", 1, 2.0, [1.0]), ("linear", 2, 2.0, [3.0, 1.0]),
    ("linear", 5, 1.0, [1.5, 1.25, 1.0, 0.75, 0.5]),
    ("exp", 0, 1.0, []), ("exp", 1, 2.0, [2 * E5]), ("exp", 2, 1.0, [1.3, E5]),
    ("exp", 5, 1.0, [1.3, 0.764879, 0.611564, 0.567638, 0.555053]),
    ("sigmoid", 0, 1.0, []), ("sigmoid", 1, 2.0, [2 * S18]), ("sigmoid", 2, 1.0, [1.0, S18]),
    ("sigmoid", 5, 1.0, [1.0, 1.0, 0.999959, 0.757953, 0.100302]),
]


@pytest.mark.parametrize("name, n, t, expected", SCALE_VALUES,
                         ids=["{}-n{}-t{}".format(name, n, t) for name, n, t, _ in SCALE_VALUES])
def test_scale_values(name, n, t, expected):
    values = TemperatureScale.factory(name)([object()] * n, t)
    assert len(values) == n
    if name == "same":
        assert isinstance(values, list) and all(v is t for v in values)
    else:
        assert isinstance(values, np.ndarray) and values.dtype == np.float64 and values.ndim == 1
        assert np.allclose(values, expected, atol=5e-7, rtol=0)


@pytest.mark.parametrize("n", [1, 2, 3, 7, 20])
def test_ramps_sample_as_linspace_does_last_point_first(n):
    t = 0.8
    x = np.linspace(-5, 0, n)
    assert np.allclose(Exponential()(range(n), t), ((0.75 * np.exp(x) + 0.55) * t)[::-1], rtol=1e-13, atol=0)
    x = np.linspace(-18, 18, n)
    assert np.allclose(Sigmoid()(range(n), t), (0.9 / (1 + np.exp(-(x + 10))) + 0.1)[::-1] * t, rtol=1e-13, atol=0)
    assert np.allclose(Linear(0.3)(range(n), t), np.linspace(0.7 * t, 1.3 * t, n)[::-1], rtol=1e-13, atol=0)


def test_scales_read_their_fields_at_every_call_and_take_positional_parameters():
    scale = Linear()
    assert scale.deviation == 0.5
    scale.deviation = 0
    assert list(scale(range(3), 0.4)) == [0.4, 0.4, 0.4]
    assert list(Linear(-0.5)(range(3), 1.0)) == [0.5, 1.0, 1.5]  # a negative deviation ramps upwards
    exp = Exponential(-3, 1, 2, 0.5, 0.25)
    assert (exp.xmin, exp.xmax, exp.a, exp.b, exp.c) == (-3, 1, 2, 0.5, 0.25)
    assert vars(Exponential()) == {"xmin": -5, "xmax": 0, "a": 1, "b": 0.75, "c": 0.55}
    assert vars(Sigmoid()) == {"scale_x": 18, "scale_y": 0.9, "move_x": 10, "move_y": 0.1}
    sig = Sigmoid(move_y=0.5)
    sig.scale_y = 0
    assert list(sig(range(2), 2.0)) == [1.0, 1.0]
    assert pickle.loads(pickle.dumps(Sigmoid(scale_x=3))).scale_x == 3


FACTORY_ERRORS = [
    ("Same", {}, ValueError), ("exponential", {}, ValueError), (" same", {}, ValueError), (None, {}, ValueError),
    (3, {}, ValueError), ("linear", {"deviation": 1}, AssertionError), ("linear", {"deviation": 2.5}, AssertionError),
    ("linear", {"deviation": float("nan")}, AssertionError), ("same", {"deviation": 0.1}, TypeError),
    ("evbmf", {"x": 1}, TypeError), ("exp", {"deviation": 0.1}, TypeError), ("sigmoid", {"xmin": 0}, TypeError),
]


@pytest.mark.parametrize("name, kwargs, error", FACTORY_ERRORS,
                         ids=["{!r}-{}".format(n, "-".join(k)) for n, k, _ in FACTORY_ERRORS])
def test_factory_refusals(name, kwargs, error):
    with pytest.raises(error) as info:
        TemperatureScale.factory(name, **kwargs)
    if error is not TypeError:
        assert str(info.value) == ""


@pytest.mark.parametrize("name, cls, kwargs", [
    ("same", Same, {}), ("linear", Linear, {"deviation": 0.2}), ("exp", Exponential, {"c": 0.1}),
    ("sigmoid", Sigmoid, {"move_x": 3}), ("evbmf", EVBMFScale, {})])
def test_factory_builds_the_named_class_with_its_keywords(name, cls, kwargs):
    scale = TemperatureScale.factory(name, **kwargs)
    assert type(scale) is cls
    assert all(getattr(scale, k) == v for k, v in kwargs.items())
    assert TemperatureScale.factory(name) is not TemperatureScale.factory(name)


def test_unimplemented_scales_raise_not_implemented():
    class Bare(cooking._LengthBased):
        pass

    class Half(cooking._LengthBased):
        def _compute(self, n, t):
            return [t / 2] * n

    for scale in (TemperatureScale(), Bare()):
        with pytest.raises(NotImplementedError) as info:
            scale([1, 2], 1.0)
        assert str(info.value) == ""
    assert Half()([1, 2, 3], 1.0) == [0.5] * 3
    with pytest.raises(ValueError, match="n"):
        Linear()._compute(-1, 1.0)


def test_evbmf_scale_relates_estimated_ranks_to_the_dimensions():
    scale = EVBMFScale()
    assert type(scale._evbmf_function) is EVBMFRank and scale._evbmf_function.rank_multiple == 1
    pairs = {(64, 32): (16, 8), (10, 10): (10, 5), (8, 4): (2, 4)}
    scale._evbmf_function = lambda layer: pairs[layer.weights.shape[:2]]
    core = Layer(10, 10, 3, 3)
    values = scale([Layer(64, 32, 3, 3), Layer(10, 10), LayerGroup([Layer(10, 20), core, Layer(30, 10)]),
                    [Layer(8, 4)]], 2.0)
    assert isinstance(values, np.ndarray)
    assert list(values) == [0.5, 1.5, 1.5, 1.25]  # a group is judged by its middle member
    assert len(scale([], 1.0)) == 0
    with pytest.raises(AttributeError):
        scale([object()], 1.0)


def test_evbmf_scale_on_real_weights_stays_within_t():
    rng = np.random.default_rng(0)
    low_rank = Layer(32, 32)
    low_rank.weights = rng.standard_normal((32, 4)) @ rng.standard_normal((4, 32)) + 0.01 * rng.standard_normal((32, 32))
    values = EVBMFScale()([low_rank], 0.8)
    assert 0 < values[0] <= 0.8 and values[0] < 0.4


# --- scale_rank ---------------------------------------------------------------------

# r, t, m, limit, rank
SCALE_RANK = [
    (64, 0.3, 1, None, 19), (3, 0.2, 1, None, 1), (10, 0.15, 1, None, 1), (10, 0, 1, None, 1),
    (10, -2.0, 1, None, 1), (64, 0.5, 4, None, 32), (10, 0.35, 4, None, 4), (64, 0.49, 8, None, 24),
    (16, 1.5, 1, None, 24), (16, 1.5, 1, 16, 16), (16, 0.5, 1, 16, 8), (1, 1.0, 2, 1, 1), (3, 2.0, 1, 4, 4),
    (64, np.float64(0.25), 1, None, 16),
    # a clipped rank stays a multiple of m where the axis allows one
    (10, 2.0, 4, 10, 8), (20, 1.0, 8, 12, 8), (3, 2.0, 4, 3, 3),
]


@pytest.mark.parametrize("r, t, m, limit, expected", SCALE_RANK,
                         ids=["{}x{}-m{}-limit{}".format(*row[:4]) for row in SCALE_RANK])
def test_scale_rank(r, t, m, limit, expected):
    rank = scale_rank(r, t, m, limit=limit)
    assert rank == expected and type(rank) is int


@pytest.mark.parametrize("t, error", [(float("nan"), ValueError), (float("inf"), OverflowError), ("0.5", TypeError)])
def test_scale_rank_refusals(t, error):
    with pytest.raises(error):
        scale_rank(16, t)


def test_scale_rank_refuses_an_empty_axis_as_limit():
    with pytest.raises(ValueError, match="'limit' must be at least 1"):
        scale_rank(16, 0.5, limit=0)


# --- compute_size_temperature ------------------------------------------------------------

def sized(*sizes):
    return [Layer(size, 1) for size in sizes]


def three_group():
    return LayerGroup(sized(40, 200, 60))


SIZE_TEMPERATURES = [
    ("single-layer", [Layer(4, 2)], [1], 10, (-20 + math.sqrt(720)) / 16),
    ("three-member-group", [three_group()], [0.5], 100, 1.0),
    ("two-member-group", [LayerGroup(sized(30, 70))], [1], 50, 0.5),
    ("plain-list-group", [sized(40, 200, 60)], [0.5], 100, 1.0),
    ("one-member-group-counts-twice", [LayerGroup(sized(25))], [1], 25, 0.5),
    ("extra-layers-ignored", [LayerGroup(sized(30, 70)), Layer(4, 2)], [1], 50, 0.5),
    ("extra-scalings-ignored", [LayerGroup(sized(30, 70))], [1, 5, 7], 50, 0.5),
    ("mixed", [Layer(4, 2), three_group()], [1, 0.5], 200, (-70 + math.sqrt(70 ** 2 + 4 * 58 * 200)) / (2 * 58)),
]


@pytest.mark.parametrize("layers, scalings, size, expected", [r[1:] for r in SIZE_TEMPERATURES],
                         ids=[r[0] for r in SIZE_TEMPERATURES])
def test_compute_size_temperature(layers, scalings, size, expected):
    assert compute_size_temperature(layers, scalings, size) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("layers, scalings, size, message", [
    ([], [], 100, "no layers given"),
    ([Layer(4, 2)], [], 100, "no layers given"),
    ([Layer(4, 2)], [1], 0, "impossible to respect given size"),
    ([Layer(4, 2)], [1], -1, "impossible to respect given size"),  # negative discriminant: NaN
    ([LayerGroup(sized(30, 70))], [1], -5, "impossible to respect given size"),
], ids=["empty", "no-scalings", "zero-size", "negative-size-nan", "negative-size-linear"])
def test_compute_size_temperature_assertions(layers, scalings, size, message):
    with pytest.raises(AssertionError) as info:
        compute_size_temperature(layers, scalings, size)
    assert str(info.value) == message


def test_compute_size_temperature_needs_weights():
    with pytest.raises(AttributeError):
        compute_size_temperature([object()], [1], 10)


# --- cookers on torch models ------------------------------------------------------------

def net():
    """Three convolutions then a Linear head."""

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.convs = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.Conv2d(16, 24, 3, padding=1),
                                       nn.Conv2d(24, 16, 3, padding=1))
            self.head = nn.Linear(16, 10)

        def forward(self, x):
            return self.head(self.convs(x).mean((2, 3)))

    return Net()


X = torch.randn(2, 3, 8, 8) if torch is not None else None


@pytest.fixture
def kelvar():
    return Kelvar(TorchFramework())


@pytest.fixture
def plain():
    torch.manual_seed(0)
    return TorchModel(net().eval())


@pytest.fixture
def decomposed(plain, kelvar):
    """Tucker groups of inner widths (8, 12) and (12, 8) and an SVD group of rank 10."""
    _, c2, c3, head = plain.flat_view()
    KelvarExecutor(kelvar).execute(plain, [
        LayerOperation("tucker", c2, {"rank": (12, 8), "init_method": "svd"}),
        LayerOperation("tucker", c3, {"rank": (8, 12), "init_method": "svd"}),
        LayerOperation("svd", head, {"rank": 10})])
    return plain


def groups(model):
    return [g for g in model.layer_group if isinstance(g, LayerGroup)]


def inner_widths(model):
    return [(g[0].weights.shape[0], g[-1].weights.shape[1]) for g in groups(model)]


def state(model):
    return model.weights_digest(), [op.name for op in model.operations], inner_widths(model)


@needs_torch
def test_decomposed_fixture(decomposed):
    assert [g.meta["primitive"] for g in groups(decomposed)] == ["tucker", "tucker", "svd"]
    assert inner_widths(decomposed) == [(8, 12), (12, 8), (10, 10)]


@needs_torch
def test_two_cooks_give_distinct_clones_and_leave_the_model(decomposed, kelvar):
    before = state(decomposed)
    cooker = TensorSlicingBased(kelvar, decomposed)
    first, second = cooker.cook(0.5), cooker.cook(0.5)
    assert first is not second and decomposed not in (first, second)
    assert first.native_model is not second.native_model
    assert state(decomposed) == before
    assert inner_widths(first) == inner_widths(second) == [(4, 6), (6, 4), (5, 5)]
    assert [op.name for op in first.operations][-3:] == ["slicing"] * 3
    with torch.no_grad():
        assert first.native_model(X).shape == (2, 10)


# temperature, rank multiple, scale, inner widths after cooking
SLICING = [
    ("t1-same", 1.0, 1, "same", [(8, 12), (12, 8), (10, 10)]),
    ("near-zero", 1e-6, 1, "same", [(1, 1), (1, 1), (1, 1)]),
    ("multiple-4", 0.7, 4, "same", [(4, 8), (8, 4), (4, 4)]),
    ("linear-ramp", 1.0, 1, "linear", [(12, 18), (12, 8), (5, 5)]),
    # widths grow, but never past the group's outer widths (the ruling on clipping); the SVD group's
    # two widths are one rank, at most min(inputs 16, outputs 10)
    ("grow-clipped", 3.0, 1, "same", [(16, 24), (24, 16), (10, 10)]),
]


@pytest.mark.parametrize("t, m, scaling, widths", [r[1:] for r in SLICING], ids=[r[0] for r in SLICING])
@needs_torch
def test_slicing_cook_rescales_tucker_and_svd_groups_and_the_model_runs(decomposed, kelvar, t, m, scaling, widths):
    cooked = TensorSlicingBased(kelvar, decomposed, rank_multiple=m, scaling=scaling).cook(t)
    assert [g.meta["primitive"] for g in groups(cooked)] == ["tucker", "tucker", "svd"]
    assert inner_widths(cooked) == widths
    assert [op.params for op in cooked.operations[-3:]] == [{"rank": w} for w in widths]
    with torch.no_grad():
        out = cooked.native_model(X)
    assert out.shape == (2, 10) and torch.isfinite(out).all()


@needs_torch
def test_slicing_at_temperature_one_keeps_the_function(decomposed, kelvar):
    with torch.no_grad():
        reference = decomposed.native_model(X)
        cooked = TensorSlicingBased(kelvar, decomposed).cook(1)
        assert torch.allclose(cooked.native_model(X), reference, atol=1e-6)
        grown = TensorSlicingBased(kelvar, decomposed).cook(1.2)  # zero-padded growth
        assert torch.allclose(grown.native_model(X), reference, atol=1e-5)


@needs_torch
def test_slicing_cooker_without_decomposed_groups(plain, kelvar):
    before = state(plain)
    cooker = TensorSlicingBased(kelvar, plain)
    with pytest.raises(NoSuitableLayerFound) as info:
        cooker.cook(0.5)
    assert str(info.value) == "No suitable layers found" and isinstance(info.value, RuntimeError)
    assert state(plain) == before
    with pytest.raises(NoSuitableLayerFound):
        TensorSlicingBased.get_adjustable_layers(plain)


@needs_torch
def test_root_group_tagged_svd_is_the_only_group(kelvar):
    model = TorchModel(nn.Linear(12, 6))
    KelvarExecutor(kelvar).execute(model, [LayerOperation("svd", model.flat_view()[0], {"rank": 6})])
    adjustable = TensorSlicingBased.get_adjustable_layers(model)
    assert len(adjustable) == 1 and adjustable[0].meta["primitive"] == "svd" and len(adjustable[0]) == 3
    cooked = TensorSlicingBased(kelvar, model).cook(0.5)
    assert cooked.native_model(torch.randn(2, 12)).shape == (2, 6)
    assert (cooked.layer_group[0].weights.shape[0], cooked.layer_group[-1].weights.shape[1]) == (3, 3)


@needs_torch
def test_cooker_scaling_and_signatures(decomposed, kelvar):
    scale = Linear(0.1)
    cooker = TensorSlicingBased(kelvar, decomposed, 2, scale)
    assert (cooker.kelvar, cooker.model, cooker.rank_multiple, cooker.scaling) == (kelvar, decomposed, 2, scale)
    default = TensorSlicingBased(kelvar=kelvar, model=decomposed)
    assert type(default.scaling) is Same and default.rank_multiple == 1
    assert type(TensorSlicingBased(kelvar, decomposed, scaling="sigmoid").scaling) is Sigmoid
    for bad in (0.5, None, Same):
        with pytest.raises(ValueError) as info:
            TensorSlicingBased(kelvar, decomposed, scaling=bad)
        assert str(info.value) == "'scaling' can be a string or a TemperatureScale object"
    with pytest.raises(ValueError):
        TensorSlicingBased(kelvar, decomposed, scaling="Linear")
    with pytest.raises(TypeError, match="_cook"):
        ChannelCooking(decomposed)


def test_a_python_cooker_cooks_clones():
    class Record(ChannelCooking):
        def _cook(self, model, temperature):
            return model, temperature

    class Model:
        def clone(self):
            return Model()

    model = Model()
    cooker = Record(model, scaling=Exponential())
    (first, t), (second, _) = cooker.cook(0.3), cooker.cook(0.3)
    assert t == 0.3 and first is not second and model not in (first, second)


# --- decomposition cooker --------------------------------------------------------------

def getter():
    return DefaultFlatGetter(include_linear=True, include_last_linear=True)


class Spy:
    """Counts the calls of a decomposer's methods and records lazy_decompose's arguments."""

    def __init__(self, decomposer, monkeypatch):
        self.calls, self.lazy = [], []
        for name in ("get_methods_names", "get_ranks", "lazy_decompose"):
            method = getattr(decomposer, name)
            monkeypatch.setattr(decomposer, name, self.wrap(name, method), raising=False)

    def wrap(self, name, method):
        def call(*args, **kwargs):
            self.calls.append(name)
            if name == "lazy_decompose":
                self.lazy.append(kwargs)
            return method(*args, **kwargs)
        return call


@needs_torch
def test_decomposition_cooker_scales_only_tucker_ranks(plain, kelvar, monkeypatch):
    # layers: conv 3->16, conv 16->24, conv 24->16, head; Tucker for the first two, CP and SVD after
    decomposer = Decomposer(kelvar, 0, 2, cp_rank_estimator=3, tucker_rank_estimator=0.5,
                            linear_rank_estimator=0.5, layer_getter=getter(), absolute_ab=True, init_method="svd")
    spy = Spy(decomposer, monkeypatch)
    before = state(plain)
    cooker = DecompositionBased(decomposer, plain, scaling="same")
    assert cooker._policy == ["tucker", "tucker", "cp", "svd"]
    assert cooker._ranks == [(8, 2), (12, 8), (3, 3), (5, 5)]
    assert spy.calls == ["get_methods_names", "get_ranks"]
    ranks, names = {}, {}
    for t in (0.5, 0.25, 2.0):
        cooked = cooker.cook(t)
        ranks[t] = [op.params["rank"] for op in cooked.operations]
        names[t] = [op.name for op in cooked.operations]
        with torch.no_grad():
            assert cooked.native_model(X).shape == (2, 10)
    assert names[0.5] == names[0.25] == ["tucker", "tucker", "cp", "svd"]
    assert ranks[0.5] == [(8, 1), (12, 8), (3, 3), (5, 5)]
    assert ranks[0.25] == [(4, 1), (6, 4), (3, 3), (5, 5)]
    # clipped to the weight axes, (16, 3) and (24, 16) would make both Tucker layers larger: left alone
    assert (names[2.0], ranks[2.0]) == (["cp", "svd"], [(3, 3), (5, 5)])
    assert spy.calls == ["get_methods_names", "get_ranks"] + ["lazy_decompose"] * 3
    assert all(call["verbose"] is False and call["methods"] == cooker._policy for call in spy.lazy)
    assert cooker._ranks == [(8, 2), (12, 8), (3, 3), (5, 5)]
    assert state(plain) == before


@needs_torch
def test_decomposition_cooker_with_only_tucker_skips_the_ranks(plain, kelvar, monkeypatch):
    decomposer = Decomposer(kelvar, 1, 3, tucker_rank_estimator="evbmf", layer_getter=DefaultFlatGetter(),
                            absolute_ab=True)
    spy = Spy(decomposer, monkeypatch)
    cooker = DecompositionBased(decomposer, plain, 2, Linear())
    assert cooker._policy == [None, "tucker", "tucker"] and cooker._ranks == [None] * 3
    assert spy.calls == ["get_methods_names"]
    cooked = cooker._cook(plain.clone(), 0.5, verbose=True)
    assert spy.lazy[-1]["verbose"] is True
    # Linear ramp over two Tucker layers: 0.75 then 0.25; ranks made multiples of 2
    assert spy.lazy[-1]["ranks"] == [None, (18, 12), (4, 6)]
    assert [op.params["rank"] for op in cooked.operations] == [(18, 12), (4, 6)]


# Tucker ratio of the decomposer, the methods its own ranks give the two
# convolutions of a 55,424-parameter network: at 0.88 and 0.9 a Tucker
# decomposition would grow one or both of them
OWN_RANKS = [
    ("both-shrink", 0.5, ["tucker", "tucker"]),
    ("first-would-grow", 0.88, [None, "tucker"]),
    ("both-would-grow", 0.9, [None, None]),
]


@pytest.mark.parametrize("ratio, own", [r[1:] for r in OWN_RANKS], ids=[r[0] for r in OWN_RANKS])
@needs_torch
def test_decomposition_cooker_cooks_every_tucker_layer_whatever_the_decomposers_own_ranks(kelvar, ratio, own):
    """The cooker decomposes with ranks of its own: whether the decomposer's
    ranks would shrink a layer says nothing about the cooked model."""
    torch.manual_seed(0)
    model = TorchModel(nn.Sequential(nn.Conv2d(32, 64, 3), nn.ReLU(), nn.Conv2d(64, 64, 3)).eval())
    decomposer = Decomposer(kelvar, 0, 1, tucker_rank_estimator=ratio)
    assert decomposer.get_methods_names(decomposer.get_layers(model)) == own
    cooker = DecompositionBased(decomposer, model)
    assert (cooker._policy, cooker._ranks) == (["tucker", "tucker"], [None, None])
    # the decomposer's own rule holds again once the cooker is built
    assert decomposer.get_methods_names(decomposer.get_layers(model)) == own
    cooked = cooker.cook(0.5)
    assert [op.params["rank"] for op in cooked.operations] == [(32, 16), (32, 32)]
    assert sum(p.numel() for p in cooked.native_model.parameters()) == 20608
    # at full width a Tucker decomposition would grow both layers: left alone
    full = cooker.cook(1.0)
    assert full.operations == [] and sum(p.numel() for p in full.native_model.parameters()) == 55424


@needs_torch
def test_decomposition_cooker_leaves_a_layer_its_decomposers_rank_would_grow(kelvar):
    """The head keeps the decomposer's SVD rank at every temperature: at 58
    of 64 it would grow the layer, so no cook decomposes it."""
    torch.manual_seed(0)
    model = TorchModel(nn.Sequential(nn.Conv2d(32, 64, 3), nn.ReLU(), nn.Conv2d(64, 64, 3), nn.Flatten(),
                                     nn.Linear(64, 64)).eval())
    decomposer = Decomposer(kelvar, 0, 2, tucker_rank_estimator=0.9, linear_rank_estimator=0.9,
                            layer_getter=getter(), absolute_ab=True)
    cooker = DecompositionBased(decomposer, model)
    assert cooker._policy == ["tucker", "tucker", "svd"] and cooker._ranks[2] == (58, 58)
    cooked = cooker.cook(0.5)
    assert [op.name for op in cooked.operations] == ["tucker", "tucker"]
    assert sum(p.numel() for p in cooked.native_model.parameters()) == 20608 + 64 * 64 + 64


@pytest.mark.parametrize("a, b", [(0, 0), (4, 4)], ids=["cp-and-svd-only", "nothing-selected"])
@needs_torch
def test_decomposition_cooker_needs_a_tucker(plain, kelvar, a, b):
    decomposer = Decomposer(kelvar, a, b, linear_rank_estimator=0.5, layer_getter=getter(), absolute_ab=True)
    with pytest.raises(TypeError) as info:
        DecompositionBased(decomposer, plain)
    assert str(info.value) == "decomposer given to cooker needs to produce at least one tucker"
    nothing = DefaultFlatGetter()
    nothing.condition = lambda layer: False
    empty = Decomposer(kelvar, 0, 1, layer_getter=nothing)
    with pytest.raises(TypeError, match="at least one tucker"):
        DecompositionBased(empty, plain)


@needs_torch
def test_slicing_with_the_evbmf_scale_judges_each_group_by_its_core(decomposed, kelvar):
    cooked = TensorSlicingBased(kelvar, decomposed, scaling="evbmf").cook(1.0)
    for (w0, w1), (c0, c1) in zip(inner_widths(cooked), inner_widths(decomposed)):
        assert 1 <= w0 <= c0 and 1 <= w1 <= c1
    with torch.no_grad():
        assert cooked.native_model(X).shape == (2, 10)


def test_evbmf_scale_refuses_a_group_that_holds_itself():
    group = LayerGroup()
    group.append(group)
    with pytest.raises(RecursionError):
        EVBMFScale()([group], 1.0)
    with pytest.raises(ValueError, match="empty"):
        EVBMFScale()([LayerGroup()], 1.0)
