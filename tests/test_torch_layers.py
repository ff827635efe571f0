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
        assert native.bias is None and layer.use_bias is False
    else:
        assert layer.bias is None
    # reading gives copies: changing them leaves the layer alone
    copy = layer.weights
    copy[...] = 0
    assert not np.all(layer.weights == 0)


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
    bare = L.TorchBatchNorm2d.from_native(nn.BatchNorm2d(2, affine=False))
    assert bare.weights is None and bare.bias is None and bare.use_bias is False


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
def test_keywords_without_mapping_are_refused_naming_class_and_keyword(cls, kwargs):
    with pytest.raises(KeyError) as info:
        cls(**kwargs)
    assert cls.__name__ in str(info.value) and next(iter(kwargs)) in str(info.value)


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
