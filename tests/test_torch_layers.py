import numpy as np
import pytest
torch = pytest.importorskip("torch")
from torch import nn

from vantrel.framework import tessel
from vantrel_torch import layers as L

# kind id, wrapper class, native layer factory, expected weights shape
KINDS = [
    ("conv1d", L.TorchConv1d, lambda: nn.Conv1d(4, 6, 3), (6, 4, 3)),
    ("conv2d-groups-nobias", L.TorchConv2d, lambda: nn.Conv2d(4, 6, 3, groups=2, bias=False), (6, 2, 3, 3)),
    ("conv3d", L.TorchConv3d, lambda: nn.Conv3d(2, 3, (1, 2, 3)), (3, 2, 1, 2, 3)),
    ("convT1d", L.TorchConvTranspose1d, lambda: nn.ConvTranspose1d(4, 6, 3), (4, 6, 3)),
    ("convT2d-nobias", L.TorchConvTranspose2d, lambda: nn.ConvTranspose2d(4, 6, (2, 3), bias=False), (4, 6, 2, 3)),
    ("convT3d-groups", L.TorchConvTranspose3d, lambda: nn.ConvTranspose3d(4, 6, 1, groups=2), (4, 3, 1, 1, 1)),
    ("linear", L.TorchLinear, lambda: nn.Linear(5, 3), (3, 5)),
    ("linear-nobias", L.TorchLinear, lambda: nn.Linear(5, 3, bias=False), (3, 5)),
    ("bn1d", L.TorchBatchNorm1d, lambda: nn.BatchNorm1d(4), (4,)),
    ("bn2d", L.TorchBatchNorm2d, lambda: nn.BatchNorm2d(5), (5,)),
    ("bn3d", L.TorchBatchNorm3d, lambda: nn.BatchNorm3d(6), (6,)),
]


@pytest.mark.parametrize("cls,make,shape", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
def test_weights_and_bias_round_trip_through_numpy(cls, make, shape):
    native = make()
    layer = cls.from_native(native)
    assert layer.weights.shape == shape
    has_bias = native.bias is not None
    assert layer.use_bias is has_bias
    rng = np.random.default_rng(0)
    new_weights = rng.standard_normal(shape).astype(np.float32)
    layer.weights = new_weights
    np.testing.assert_array_equal(layer.weights, new_weights)
    np.testing.assert_array_equal(native.weight.detach().numpy(), new_weights)
    assert isinstance(native.weight, nn.Parameter) and native.weight.requires_grad
    if has_bias:
        channels = shape[1] * native.groups if cls.__name__.startswith("TorchConvTranspose") else shape[0]
        new_bias = rng.standard_normal(channels).astype(np.float32)
        layer.bias = new_bias
        np.testing.assert_array_equal(native.bias.detach().numpy(), new_bias)
        np.testing.assert_array_equal(layer.bias, new_bias)
        layer.bias = None
        assert native.bias is None
        # a batch norm without a shift shifts by zero
        assert layer.use_bias is isinstance(layer, tessel.BaseBatchNorm)
    elif not isinstance(layer, tessel.BaseBatchNorm):
        assert layer.bias is None


def test_linear_layout_is_outputs_by_inputs():
    layer = L.TorchLinear(in_dimensions=3, out_dimensions=2)
    weights = np.arange(6, dtype=np.float32).reshape(2, 3)
    layer.weights, layer.bias = weights, np.array([1.0, -1.0], dtype=np.float32)
    x = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    out = layer.to_native()(torch.from_numpy(x)).detach().numpy()
    np.testing.assert_allclose(out, weights @ x + layer.bias)


@pytest.mark.parametrize("cls,native_cls,transposed", [
    (L.TorchConv2d, nn.Conv2d, False),
    (L.TorchConvTranspose2d, nn.ConvTranspose2d, True),
], ids=["forward", "transposed"])
def test_output_channel_axis_of_convolutions(cls, native_cls, transposed):
    # only output channel 2 gets weights: only that channel of the output may be non-zero
    layer = cls.from_native(native_cls(3, 4, 1, bias=False))
    weights = np.zeros_like(layer.weights)
    if transposed:
        weights[:, 2] = 1.0
    else:
        weights[2] = 1.0
    layer.weights = weights
    out = layer.to_native()(torch.ones(1, 3, 2, 2)).detach().numpy()
    nonzero = [c for c in range(4) if np.any(out[0, c] != 0)]
    assert nonzero == [2]


def brute_force_norm(native, n):
    weight = native.weight.detach().numpy()
    if isinstance(native, nn.Linear) or not native.transposed:
        rows = [weight[o].ravel() for o in range(weight.shape[0])]
    else:
        groups = native.groups
        in_per_group, out_per_group = weight.shape[0] // groups, weight.shape[1]
        rows = [weight[(o // out_per_group) * in_per_group:(o // out_per_group + 1) * in_per_group,
                       o % out_per_group].ravel() for o in range(groups * out_per_group)]
    return np.array([np.sum(np.abs(r) ** n) ** (1.0 / n) for r in rows])


@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("cls,make", [
    (L.TorchConv2d, lambda: nn.Conv2d(4, 6, 3, groups=2)),
    (L.TorchConvTranspose2d, lambda: nn.ConvTranspose2d(4, 6, 3, groups=2)),
    (L.TorchConvTranspose1d, lambda: nn.ConvTranspose1d(3, 5, 2)),
    (L.TorchLinear, lambda: nn.Linear(5, 3)),
], ids=["conv-groups", "convT-groups", "convT", "linear"])
def test_norm_has_one_entry_per_output_channel(cls, make, n):
    native = make()
    norms = cls.from_native(native).norm(n)
    np.testing.assert_allclose(norms, brute_force_norm(native, n), rtol=1e-5)


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("shape", [(7, 5), (50, 3, 2), (3, 40000)], ids=["one-block", "many-blocks", "long-rows"])
def test_norm_in_blocks_is_the_whole_array_norm(monkeypatch, shape, n):
    monkeypatch.setattr(L, "_NORM_BLOCK", 16)
    rows = np.random.default_rng(0).standard_normal(shape).astype(np.float32).reshape(shape[0], -1)
    expected = np.linalg.norm(rows.astype(np.float64), ord=n, axis=1)
    norms = L._row_norms(rows, n)
    assert norms.dtype == np.float64 and np.array_equal(norms, expected)


BUILDS = [
    ("conv2d", L.TorchConv2d,
     dict(in_channels=4, out_channels=8, kernel_size=3, stride=2, padding=1, dilation=1, groups=2, use_bias=False),
     nn.Conv2d, dict(in_channels=4, out_channels=8, kernel_size=(3, 3), stride=(2, 2), padding=(1, 1), groups=2,
                     bias=None)),
    ("conv1d-tuples", L.TorchConv1d, dict(in_channels=2, out_channels=3, kernel_size=(5,), stride=(1,)),
     nn.Conv1d, dict(kernel_size=(5,), stride=(1,))),
    ("convT3d", L.TorchConvTranspose3d, dict(in_channels=2, out_channels=4, kernel_size=2, use_bias=True),
     nn.ConvTranspose3d, dict(in_channels=2, out_channels=4, kernel_size=(2, 2, 2))),
    ("linear", L.TorchLinear, dict(in_dimensions=5, out_dimensions=2, use_bias=False),
     nn.Linear, dict(in_features=5, out_features=2, bias=None)),
    ("bn2d", L.TorchBatchNorm2d, dict(dimensions=7, eps=1e-3), nn.BatchNorm2d, dict(num_features=7, eps=1e-3)),
    ("identity", L.TorchIdentity, {}, nn.Identity, {}),
]


@pytest.mark.parametrize("cls,kwargs,native_cls,expected", [b[1:] for b in BUILDS], ids=[b[0] for b in BUILDS])
def test_layers_are_built_from_engine_keywords(cls, kwargs, native_cls, expected):
    layer = cls(**kwargs)
    native = layer.to_native()
    assert type(native) is native_cls
    for name, value in expected.items():
        assert getattr(native, name) == value, name
    assert layer.meta == {} and layer.model is None


def test_mapped_properties_read_and_write_the_native_layer():
    native = nn.Conv2d(4, 8, 3, padding=1)
    layer = L.TorchConv2d.from_native(native)
    assert (layer.in_channels, layer.out_channels, layer.groups) == (4, 8, 1)
    assert (layer.kernel_size, layer.padding, layer.dilation) == ((3, 3), (1, 1), (1, 1))
    layer.stride = 2  # an integer means the same step on every axis
    assert native.stride == (2, 2)
    layer.out_channels = 5
    assert native.out_channels == 5
    linear = L.TorchLinear.from_native(nn.Linear(6, 2))
    assert (linear.in_dimensions, linear.out_dimensions) == (6, 2)


def test_batch_norm_statistics_and_affine_free_layers():
    native = nn.BatchNorm1d(3, eps=1e-4)
    layer = L.TorchBatchNorm1d.from_native(native)
    assert (layer.dimensions, layer.eps) == (3, 1e-4)
    layer.running_mean = np.array([1.0, 2.0, 3.0])
    layer.running_var = np.array([4.0, 5.0, 6.0])
    assert native.running_mean.dtype == torch.float32 and not isinstance(native.running_mean, nn.Parameter)
    np.testing.assert_array_equal(layer.running_mean, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(native.running_var.numpy(), [4.0, 5.0, 6.0])
    with pytest.raises(RuntimeError, match="'norm' has no meaning for batch normalization layer"):
        layer.norm(2)


def test_setters_keep_dtype_and_device_and_the_model_sees_them():
    model = nn.Sequential(nn.Linear(2, 2)).double()
    layer = L.TorchLinear.from_native(model[0])
    layer.weights = np.eye(2)
    layer.bias = np.zeros(2)
    assert model[0].weight.dtype == torch.float64
    out = model(torch.tensor([[3.0, 4.0]], dtype=torch.float64))
    np.testing.assert_array_equal(out.detach().numpy(), [[3.0, 4.0]])
    frozen = nn.Linear(2, 2)
    frozen.weight.requires_grad_(False)
    L.TorchLinear.from_native(frozen).weights = np.ones((2, 2))
    assert frozen.weight.requires_grad is False


@pytest.mark.parametrize("value,error,match", [
    (np.ones((2, 2)), ValueError, "must have 4 axes"),
    (np.array([["a"]]), TypeError, "numeric array"),
], ids=["wrong-axes", "text"])
def test_weights_setter_refuses_arrays_that_do_not_fit(value, error, match):
    layer = L.TorchConv2d.from_native(nn.Conv2d(2, 2, 1))
    with pytest.raises(error, match=match):
        layer.weights = value


@pytest.mark.parametrize("cls,kwargs", [
    (L.TorchLinear, {"in_channels": 3}),
    (L.TorchBatchNorm2d, {"use_bias": True}),
    (L.TorchIdentity, {"groups": 1}),
], ids=["linear-in_channels", "bn-use_bias", "identity-groups"])
def test_keywords_without_mapping_are_the_mappings_key_error(cls, kwargs):
    with pytest.raises(KeyError) as info:
        cls(**kwargs)
    assert info.value.args == (next(iter(kwargs)),)


def test_from_native_shares_the_layer_and_refuses_other_kinds():
    native = nn.Conv2d(2, 3, 1)
    first, second = L.TorchConv2d.from_native(native), L.TorchConv2d.from_native(native)
    first.weights = np.full((3, 2, 1, 1), 0.5, dtype=np.float32)
    np.testing.assert_array_equal(second.weights, first.weights)
    assert first.to_native() is native and first.meta is not second.meta
    with pytest.raises(TypeError, match="TorchConv2d wraps torch.nn.Conv2d layers, not Linear"):
        L.TorchConv2d.from_native(nn.Linear(2, 2))

    class MyConv(nn.Conv2d):
        pass

    assert L.TorchConv2d.from_native(MyConv(1, 1, 1)).in_channels == 1


@pytest.mark.parametrize("native,expected", [
    (nn.Conv1d(1, 1, 1), L.TorchConv1d), (nn.ConvTranspose2d(1, 1, 1), L.TorchConvTranspose2d),
    (nn.Linear(1, 1), L.TorchLinear), (nn.BatchNorm3d(1), L.TorchBatchNorm3d), (nn.Identity(), L.TorchIdentity),
    (nn.ReLU(), tessel.UnknownLayer),
], ids=["conv1d", "convT2d", "linear", "bn3d", "identity", "relu"])
def test_wrap_native_picks_the_wrapper_of_the_kind(native, expected):
    wrapper = L.wrap_native(native)
    assert type(wrapper) is expected and wrapper.to_native() is native


def test_wrappers_are_the_engine_kinds():
    assert issubclass(L.TorchConvTranspose1d, tessel.BaseTransposedConvolution)
    assert issubclass(L.TorchConv3d, tessel.BaseConvolution) and L.TorchConv3d.DIM == 3
    assert issubclass(L.TorchBatchNorm2d, tessel.BaseBatchNorm) and L.TorchBatchNorm2d.DIM == 2
    assert issubclass(L.TorchLinear, tessel.Linear) and issubclass(L.TorchIdentity, tessel.IdentityLayer)
    assert L.TorchConv2d(in_channels=3, out_channels=4, kernel_size=1).is_fully_pointwise()
    assert not L.TorchConv2d(in_channels=3, out_channels=4, kernel_size=3).is_fully_pointwise()


def test_bind_layer_class_refuses_a_mapping_the_native_class_cannot_take():
    class Broken(L.TorchLinear):
        native_map = {"in_dimensions": "in_features", "out_dimensions": "width", "use_bias": "bias"}

    with pytest.raises(TypeError, match="Broken: torch.nn.Linear takes no keyword 'width' for the property"):
        L.bind_layer_class(Broken)


# --- padding and settings the engine's keywords cannot carry ---------------------------------

def _rebuilt(layer):
    """A new layer of the wrapper's class built from the keywords the engine reads off it."""
    settings = {name: getattr(layer, name) for name in
                ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups")}
    twin = type(layer)(use_bias=layer.use_bias, **settings)
    twin.weights = layer.weights
    if layer.use_bias:
        twin.bias = layer.bias
    return twin


# id, native layer factory, padding the wrapper reads, whether it is fully pointwise
PADDINGS = [
    ("valid", lambda: nn.Conv2d(2, 3, 3, padding="valid"), (0, 0), False),
    ("same-odd-kernel", lambda: nn.Conv2d(2, 3, (3, 5), padding="same"), (1, 2), False),
    ("same-dilated", lambda: nn.Conv2d(2, 3, 3, padding="same", dilation=(1, 2)), (1, 2), False),
    ("same-even-kernel-dilated-2", lambda: nn.Conv3d(2, 3, 2, padding="same", dilation=2), (1, 1, 1), False),
    ("same-1x1", lambda: nn.Conv2d(2, 3, 1, padding="same"), (0, 0), True),
    ("valid-1d-pointwise", lambda: nn.Conv1d(2, 3, 1, padding="valid"), (0,), True),
    ("integer", lambda: nn.Conv2d(2, 3, 3, padding=1), (1, 1), False),
    ("transposed", lambda: nn.ConvTranspose2d(2, 3, 3, stride=2, padding=1), (1, 1), False),
]


@pytest.mark.parametrize("make,padding,pointwise", [p[1:] for p in PADDINGS], ids=[p[0] for p in PADDINGS])
def test_padding_reads_as_one_integer_per_axis_and_rebuilds_the_layer(make, padding, pointwise):
    native = make()
    layer = L.wrap_native(native)
    assert isinstance(layer, tessel.BaseConvolution)
    assert layer.padding == padding and all(type(p) is int for p in layer.padding)
    assert layer.is_fully_pointwise() is pointwise
    x = torch.randn(2, 2, *([7] * layer.DIM))
    with torch.no_grad():
        np.testing.assert_allclose(_rebuilt(layer).to_native()(x).numpy(), native(x).numpy(), rtol=1e-5, atol=1e-6)


# id, native layer factory, words of the reason
UNCARRIED = [
    ("same-even-kernel", lambda: nn.Conv2d(2, 3, (1, 4), padding="same"), "padding='same'"),
    ("same-even-kernel-1d", lambda: nn.Conv1d(2, 3, 2, padding="same"), "padding='same'"),
    ("reflect", lambda: nn.Conv2d(2, 3, 3, padding=1, padding_mode="reflect"), "padding_mode='reflect'"),
    ("circular", lambda: nn.Conv1d(2, 3, 3, padding=1, padding_mode="circular"), "padding_mode='circular'"),
    ("output-padding", lambda: nn.ConvTranspose2d(2, 3, 3, stride=2, output_padding=1), "output_padding=(1, 1)"),
    ("output-padding-one-axis", lambda: nn.ConvTranspose3d(2, 3, 3, stride=2, output_padding=(0, 1, 0)),
     "output_padding=(0, 1, 0)"),
    ("transposed-same-text", lambda: nn.ConvTranspose1d(2, 3, 3, padding="same"), "padding="),
]


@pytest.mark.parametrize("make,reason", [u[1:] for u in UNCARRIED], ids=[u[0] for u in UNCARRIED])
def test_layers_the_engine_cannot_rebuild_are_wrapped_as_unknown(make, reason):
    native = make()
    wrapper = L.wrap_native(native)
    assert type(wrapper) is tessel.UnknownLayer and wrapper.to_native() is native
    assert L.wrapper_class_for(native) is None
    cls = {1: L.TorchConv1d, 2: L.TorchConv2d, 3: L.TorchConv3d}[native.weight.dim() - 2]
    if native.transposed:
        cls = {1: L.TorchConvTranspose1d, 2: L.TorchConvTranspose2d, 3: L.TorchConvTranspose3d}[cls.DIM]
    with pytest.raises(ValueError, match="UnknownLayer") as info:
        cls.from_native(native)
    assert reason in str(info.value)


def test_an_even_same_kernel_cannot_be_built_either():
    with pytest.raises(ValueError, match="padding='same'"):
        L.TorchConv2d(in_channels=1, out_channels=1, kernel_size=2, padding="same")


# --- setters: any real array in, a contiguous parameter of the layer's dtype out -------------

def _base():
    return np.arange(24, dtype=np.float32).reshape(4, 6) / 10


def _read_only_copy():
    array = _base().copy()
    array.flags.writeable = False
    return array


# id, value given for the weights of a Linear(6, 4)
WEIGHT_VALUES = [
    ("negative-strides", lambda: _base()[::-1, ::-1].copy()[::-1, ::-1]),
    ("strided-view", lambda: np.repeat(_base(), 2, axis=1)[:, ::2]),
    ("transposed-view", lambda: np.ascontiguousarray(_base().T).T),
    ("read-only", _read_only_copy),
    ("float64", lambda: _base().astype(np.float64)),
    ("big-endian", lambda: _base().astype(">f8")),
    ("integers", lambda: (_base() * 10).astype(np.int64)),
    ("nested-list", lambda: _base().tolist()),
    ("tensor-with-grad", lambda: torch.tensor(_base(), requires_grad=True)),
]


@pytest.mark.parametrize("make_value", [w[1] for w in WEIGHT_VALUES], ids=[w[0] for w in WEIGHT_VALUES])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=["f32", "f64", "f16"])
def test_weights_setter_takes_any_real_array(make_value, dtype):
    native = nn.Linear(6, 4).to(dtype)
    value = make_value()
    expected = np.array(value.detach().numpy() if torch.is_tensor(value) else value, dtype=np.float64)
    layer = L.TorchLinear.from_native(native)
    layer.weights = value
    assert native.weight.dtype == dtype and native.weight.is_contiguous()
    np.testing.assert_allclose(native.weight.detach().double().numpy(), expected, rtol=1e-3)
    np.testing.assert_allclose(layer.weights.astype(np.float64), expected, rtol=1e-3)


def test_setters_copy_the_value_so_later_changes_to_it_do_not_reach_the_layer():
    layer = L.TorchLinear.from_native(nn.Linear(6, 4))
    value = _base()
    layer.weights = value
    value[...] = -1
    np.testing.assert_allclose(layer.weights, _base())


def test_same_shape_goes_into_the_existing_parameter_so_a_prior_optimiser_trains_it():
    native = nn.Linear(3, 2)
    weight, bias = native.weight, native.bias
    optimizer = torch.optim.SGD(native.parameters(), lr=1.0)
    layer = L.TorchLinear.from_native(native)
    layer.weights = np.ones((2, 3))
    layer.bias = np.zeros(2)
    assert native.weight is weight and native.bias is bias
    native(torch.ones(1, 3)).sum().backward()
    optimizer.step()
    # d(sum)/dW is the input, all ones: one step at lr 1 takes every weight from 1 to 0
    np.testing.assert_allclose(layer.weights, np.zeros((2, 3)))
    np.testing.assert_allclose(layer.bias, -np.ones(2))


def test_a_value_read_before_a_setter_keeps_what_it_showed():
    # keeping the old weights aside and putting them back must restore them
    first, second = L.TorchLinear.from_native(nn.Linear(3, 2)), L.TorchLinear.from_native(nn.Linear(3, 2))
    kept_first, kept_second = first.weights, second.weights
    expected_first, expected_second = kept_first.copy(), kept_second.copy()
    first.weights, second.weights = kept_second, kept_first
    np.testing.assert_array_equal(first.weights, expected_second)
    np.testing.assert_array_equal(second.weights, expected_first)


def test_a_new_shape_makes_a_new_parameter_like_the_old_one():
    native = nn.Conv2d(2, 3, 1).double()
    native.weight.requires_grad_(False)
    layer = L.TorchConv2d.from_native(native)
    layer.weights = np.ones((5, 2, 1, 1), dtype=np.float32)
    layer.bias = np.zeros(5)  # matches the weights before out_channels is set
    layer.out_channels = 5
    assert isinstance(native.weight, nn.Parameter) and native.weight.shape == (5, 2, 1, 1)
    assert native.weight.dtype == torch.float64 and native.weight.requires_grad is False
    assert native(torch.ones(1, 2, 1, 1, dtype=torch.float64)).shape == (1, 5, 1, 1)


def _declared_first(layer, bias):
    layer.out_channels = 8
    layer.bias = -np.ones(8)  # the declared count, while the weights still give 6
    layer.weights = np.zeros((4, 4, 1, 1))
    layer.bias = bias  # both counts agree now


def _weights_first(layer, bias):
    layer.weights = np.zeros((4, 4, 1, 1))
    layer.bias = bias  # the count the weights give, 4 per group in 2 groups, while 6 are declared
    layer.out_channels = 8


@pytest.mark.parametrize("resize", [_declared_first, _weights_first], ids=["declared-first", "weights-first"])
def test_bias_may_follow_either_the_declared_count_or_the_weights(resize):
    native = nn.ConvTranspose2d(4, 6, 1, groups=2)
    layer = L.TorchConvTranspose2d.from_native(native)
    bias = np.arange(8.0)
    resize(layer, bias)
    np.testing.assert_array_equal(layer.bias, bias)
    assert isinstance(native.bias, nn.Parameter) and native.bias.shape == (8,)
    # zero weights: every output channel shows its own bias
    out = native(torch.ones(1, 4, 1, 1)).detach()
    np.testing.assert_array_equal(out.numpy().reshape(8), bias)


# id, wrapper factory, property, value, error, words of the message
REFUSED = [
    ("complex-weights", lambda: L.TorchLinear.from_native(nn.Linear(3, 2)), "weights",
     np.ones((2, 3), dtype=np.complex64), TypeError, "real numeric array, got an array of complex64"),
    ("complex-bias", lambda: L.TorchConv1d.from_native(nn.Conv1d(2, 3, 1)), "bias",
     np.ones(3) + 1j, TypeError, "real numeric"),
    ("text", lambda: L.TorchConv2d.from_native(nn.Conv2d(2, 2, 1)), "weights",
     np.array([["a"]]), TypeError, "real numeric"),
    ("timedelta", lambda: L.TorchConv1d.from_native(nn.Conv1d(2, 3, 1)), "bias",
     np.array([1, 2, 3], dtype="m8[s]"), TypeError, "real numeric"),
    ("ragged", lambda: L.TorchLinear.from_native(nn.Linear(3, 2)), "weights",
     [[1.0, 2.0, 3.0], [1.0]], TypeError, "real numeric"),
    ("objects", lambda: L.TorchLinear.from_native(nn.Linear(3, 2)), "bias",
     np.array([object(), object()]), TypeError, "real numeric"),
    ("wrong-axes", lambda: L.TorchConv2d.from_native(nn.Conv2d(2, 2, 1)), "weights",
     np.ones((2, 2)), ValueError, "must have 4 axes"),
    ("conv-bias-length", lambda: L.TorchConv2d.from_native(nn.Conv2d(2, 4, 1)), "bias",
     np.ones(3), ValueError, "bias must have 4 entries"),
    ("convT-bias-length", lambda: L.TorchConvTranspose1d.from_native(nn.ConvTranspose1d(4, 6, 1, groups=2)), "bias",
     np.ones(3), ValueError, "bias must have 6 entries"),
    ("linear-bias-length", lambda: L.TorchLinear.from_native(nn.Linear(3, 2)), "bias",
     np.ones(3), ValueError, "bias must have 2 entries"),
    ("bias-two-axes", lambda: L.TorchLinear.from_native(nn.Linear(3, 2)), "bias",
     np.ones((2, 1)), ValueError, "must have 1 axes"),
    ("bn-weights-length", lambda: L.TorchBatchNorm2d.from_native(nn.BatchNorm2d(4)), "weights",
     np.ones(3), ValueError, "weights must have 4 entries"),
    ("bn-bias-length", lambda: L.TorchBatchNorm1d.from_native(nn.BatchNorm1d(4, affine=False)), "bias",
     np.ones(5), ValueError, "bias must have 4 entries"),
    ("bn-mean-length", lambda: L.TorchBatchNorm2d.from_native(nn.BatchNorm2d(4)), "running_mean",
     np.ones(2), ValueError, "running_mean must have 4 entries"),
    ("bn-var-complex", lambda: L.TorchBatchNorm3d.from_native(nn.BatchNorm3d(2)), "running_var",
     np.ones(2, dtype=complex), TypeError, "running_var must be a real numeric array"),
    ("bn-var-two-axes", lambda: L.TorchBatchNorm3d.from_native(nn.BatchNorm3d(2)), "running_var",
     np.ones((2, 2)), ValueError, "must have 1 axes"),
]


@pytest.mark.parametrize("make,name,value,error,match", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_setters_refuse_what_the_layer_cannot_hold_and_change_nothing(make, name, value, error, match):
    layer = make()
    native = layer.to_native()
    before = {key: tensor.detach().clone() for key, tensor in native.state_dict().items()}
    with pytest.raises(error, match=match):
        setattr(layer, name, value)
    after = native.state_dict()
    assert list(after) == list(before)
    assert all(torch.equal(after[key], before[key]) for key in before)


# --- getters: read-only views ---------------------------------------------------------------

@pytest.mark.parametrize("cls,make,name,native_name", [
    (L.TorchLinear, lambda: nn.Linear(5, 3), "weights", "weight"),
    (L.TorchConvTranspose2d, lambda: nn.ConvTranspose2d(4, 6, 2), "bias", "bias"),
    (L.TorchBatchNorm2d, lambda: nn.BatchNorm2d(3), "running_var", "running_var"),
    (L.TorchBatchNorm1d, lambda: nn.BatchNorm1d(3), "weights", "weight"),
], ids=["linear-weights", "convT-bias", "bn-running_var", "bn-weights"])
def test_getters_are_read_only_views_of_the_native_tensors(cls, make, name, native_name):
    native = make()
    array = getattr(cls.from_native(native), name)
    tensor = getattr(native, native_name)
    assert array.__array_interface__["data"][0] == tensor.data_ptr()
    assert not array.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        array[0] = 1


def test_repr_of_a_large_linear_layer_copies_no_weights():
    import tracemalloc
    layer = L.TorchLinear.from_native(nn.Linear(1024, 2048, bias=False))  # 8 MiB of weights
    tracemalloc.start()
    try:
        text = repr(layer)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert text == "<TorchLinear (2048, 1024)>"
    assert peak < 1 << 20


# --- batch norms without affine parameters or running statistics -----------------------------

def test_batch_norm_without_affine_parameters_reads_as_scale_one_shift_zero():
    native = nn.BatchNorm2d(3, affine=False).double()
    native.running_mean.copy_(torch.tensor([0.5, -1.0, 2.0]))
    native.running_var.copy_(torch.tensor([4.0, 0.25, 1.0]))
    layer = L.TorchBatchNorm2d.from_native(native)
    np.testing.assert_array_equal(layer.weights, np.ones(3))
    np.testing.assert_array_equal(layer.bias, np.zeros(3))
    assert layer.weights.dtype == np.float64 and not layer.bias.flags.writeable
    assert repr(layer) == "<TorchBatchNorm2d (3,)>" and layer.use_bias is True
    # folding those values reproduces the layer
    x = torch.randn(2, 3, 4, 4, dtype=torch.float64)
    scale = layer.weights / np.sqrt(layer.running_var + layer.eps)
    shift = layer.bias - layer.running_mean * scale
    folded = x.numpy() * scale[None, :, None, None] + shift[None, :, None, None]
    with torch.no_grad():
        np.testing.assert_allclose(native.eval()(x).numpy(), folded, rtol=1e-10)


def test_a_batch_norm_given_a_scale_trains_it():
    native = nn.BatchNorm1d(2, affine=False)
    layer = L.TorchBatchNorm1d.from_native(native)
    layer.weights = np.array([2.0, 3.0])
    assert isinstance(native.weight, nn.Parameter) and native.weight.requires_grad
    assert native.weight.dtype == native.running_mean.dtype
    np.testing.assert_array_equal(layer.weights, [2.0, 3.0])
    np.testing.assert_array_equal(layer.bias, [0.0, 0.0])


def test_batch_norm_without_running_statistics_can_be_told_apart():
    layer = L.TorchBatchNorm1d.from_native(nn.BatchNorm1d(4, track_running_stats=False))
    assert layer.running_mean is None and layer.running_var is None
    assert layer.weights.shape == (4,) and repr(layer) == "<TorchBatchNorm1d (4,)>"
    tracked = L.TorchBatchNorm1d.from_native(nn.BatchNorm1d(4))
    assert tracked.running_mean is not None
