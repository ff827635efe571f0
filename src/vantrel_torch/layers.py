"""Layer wrappers over torch.nn layers.

Every wrapper presents one native layer under the engine's names.  Weights
and biases travel as NumPy arrays in these layouts:

* Linear: (out_features, in_features); bias (out_features,)
* forward convolution: (out_channels, in_channels / groups, *kernel)
* transposed convolution: (in_channels, out_channels / groups, *kernel); the
  output channels lie on the second axis (all of them when groups is 1)
* batch normalisation: scale (C,) as ``weights``, shift (C,) as ``bias``

Getters return copies; setters replace the native parameter, keeping its
dtype, device and ``requires_grad``.
"""
import inspect

import numpy as np
import torch
from torch import nn

from vantrel.framework import tessel as _tessel
from vantrel.framework.tessel import _int_to_tuple

__all__ = [
    "TorchConv1d", "TorchConv2d", "TorchConv3d",
    "TorchConvTranspose1d", "TorchConvTranspose2d", "TorchConvTranspose3d",
    "TorchLinear", "TorchBatchNorm1d", "TorchBatchNorm2d", "TorchBatchNorm3d",
    "TorchIdentity", "NATIVE_WRAPPERS", "wrapper_class_for", "wrap_native", "bind_layer_class",
]

_SPATIAL = ("kernel_size", "stride", "padding", "dilation")


def _to_numpy(tensor):
    if tensor is None:
        return None
    return tensor.detach().cpu().numpy().copy()


def _native_name(cls):
    native = cls.native_layer_cls
    return getattr(native, "__qualname__", repr(native))


class _TorchLayer:
    """What every torch wrapper shares: it refuses to wrap a native layer of
    another kind."""

    @staticmethod
    def _init_helper(obj, native_layer, **kwargs):
        cls = type(obj)
        if not isinstance(native_layer, cls.native_layer_cls):
            raise TypeError("{} wraps torch.nn.{} layers, not {}".format(
                cls.__name__, _native_name(cls), type(native_layer).__name__))
        return _tessel.BaseLayer._init_helper(obj, native_layer, **kwargs)


class _TorchWeightsBias(_TorchLayer):
    """``weights`` and ``bias`` as NumPy arrays over ``weight`` and ``bias``."""

    _optional_weights = False

    def _weight_ndim(self):
        raise NotImplementedError

    def _parameter(self, value, current, what, ndim):
        array = np.asarray(value)
        if array.dtype == object or not (np.issubdtype(array.dtype, np.number) or array.dtype == bool):
            raise TypeError("{}: {} must be a numeric array, got {!r}".format(type(self).__name__, what, value))
        if array.ndim != ndim:
            raise ValueError("{}: {} must have {} axes, got shape {}".format(
                type(self).__name__, what, ndim, array.shape))
        if current is None:
            # no parameter to take dtype and device from: follow the other one
            current = self._native_layer.weight if what == "bias" else self._native_layer.bias
        dtype = current.dtype if current is not None else torch.get_default_dtype()
        device = current.device if current is not None else torch.device("cpu")
        requires_grad = current.requires_grad if current is not None else True
        tensor = torch.as_tensor(array, dtype=dtype, device=device).clone()
        return nn.Parameter(tensor, requires_grad=requires_grad)

    def to_cpu(self):
        self._native_layer.cpu()

    @property
    def weights(self):
        return _to_numpy(self._native_layer.weight)

    @weights.setter
    def weights(self, value):
        if value is None:
            if not self._optional_weights:
                raise TypeError("{}: weights cannot be None".format(type(self).__name__))
            self._native_layer.weight = None
            return
        self._native_layer.weight = self._parameter(value, self._native_layer.weight, "weights",
                                                    self._weight_ndim())

    @property
    def bias(self):
        return _to_numpy(self._native_layer.bias)

    @bias.setter
    def bias(self, value):
        if value is None:
            self._native_layer.bias = None
            return
        self._native_layer.bias = self._parameter(value, self._native_layer.bias, "bias", 1)


class _ChannelNorm:
    """``norm(n)``: the n-norm of each output channel's weights."""

    def _rows_per_output(self, weights):
        return weights.reshape(weights.shape[0], -1)

    def norm(self, n):
        weights = self.weights
        return np.linalg.norm(self._rows_per_output(weights).astype(np.float64), ord=n, axis=1)


class _TorchConvolution(_ChannelNorm, _TorchWeightsBias):
    def _weight_ndim(self):
        return self.DIM + 2

    def _set_native_x(self, name, value):
        # torch keeps the spatial settings as tuples; an integer means the same on every axis
        if name in _SPATIAL:
            value = _int_to_tuple(value, n=self.DIM)
        super()._set_native_x(name, value)


class _TorchTransposedConvolution(_TorchConvolution):
    def _rows_per_output(self, weights):
        # (in, out/groups, *k): output channel o of group g reads the inputs of g only
        groups = int(self._native_layer.groups)
        in_channels, out_per_group = weights.shape[0], weights.shape[1]
        blocks = weights.reshape(groups, in_channels // groups, out_per_group, -1)
        return blocks.transpose(0, 2, 1, 3).reshape(groups * out_per_group, -1)


_CONV_MAP = {
    "in_channels": "in_channels",
    "out_channels": "out_channels",
    "kernel_size": "kernel_size",
    "stride": "stride",
    "padding": "padding",
    "dilation": "dilation",
    "groups": "groups",
    "use_bias": "bias",
}


class TorchConv1d(_TorchConvolution, _tessel.Convolution1D):
    native_layer_cls = nn.Conv1d
    native_map = dict(_CONV_MAP)


class TorchConv2d(_TorchConvolution, _tessel.Convolution2D):
    native_layer_cls = nn.Conv2d
    native_map = dict(_CONV_MAP)


class TorchConv3d(_TorchConvolution, _tessel.Convolution3D):
    native_layer_cls = nn.Conv3d
    native_map = dict(_CONV_MAP)


class TorchConvTranspose1d(_TorchTransposedConvolution, _tessel.ConvolutionTranspose1D):
    native_layer_cls = nn.ConvTranspose1d
    native_map = dict(_CONV_MAP)


class TorchConvTranspose2d(_TorchTransposedConvolution, _tessel.ConvolutionTranspose2D):
    native_layer_cls = nn.ConvTranspose2d
    native_map = dict(_CONV_MAP)


class TorchConvTranspose3d(_TorchTransposedConvolution, _tessel.ConvolutionTranspose3D):
    native_layer_cls = nn.ConvTranspose3d
    native_map = dict(_CONV_MAP)


class TorchLinear(_ChannelNorm, _TorchWeightsBias, _tessel.Linear):
    native_layer_cls = nn.Linear
    native_map = {"in_dimensions": "in_features", "out_dimensions": "out_features", "use_bias": "bias"}

    def _weight_ndim(self):
        return 2


class _TorchBatchNorm(_TorchWeightsBias):
    # a batch norm built with affine=False has neither scale nor shift
    _optional_weights = True

    def _weight_ndim(self):
        return 1

    def _statistic(self, name):
        return _to_numpy(getattr(self._native_layer, name))

    def _set_statistic(self, name, value):
        if value is None:
            setattr(self._native_layer, name, None)
            return
        array = np.asarray(value)
        if array.ndim != 1 or not np.issubdtype(array.dtype, np.number):
            raise ValueError("{}: {} must be a one-dimensional numeric array, got {!r}".format(
                type(self).__name__, name, value))
        current = getattr(self._native_layer, name)
        dtype = current.dtype if current is not None else torch.get_default_dtype()
        device = current.device if current is not None else torch.device("cpu")
        setattr(self._native_layer, name, torch.as_tensor(array, dtype=dtype, device=device).clone())

    @property
    def running_mean(self):
        return self._statistic("running_mean")

    @running_mean.setter
    def running_mean(self, value):
        self._set_statistic("running_mean", value)

    @property
    def running_var(self):
        return self._statistic("running_var")

    @running_var.setter
    def running_var(self, value):
        self._set_statistic("running_var", value)


_BN_MAP = {"dimensions": "num_features", "eps": "eps"}


class TorchBatchNorm1d(_TorchBatchNorm, _tessel.BatchNorm1D):
    native_layer_cls = nn.BatchNorm1d
    native_map = dict(_BN_MAP)


class TorchBatchNorm2d(_TorchBatchNorm, _tessel.BatchNorm2D):
    native_layer_cls = nn.BatchNorm2d
    native_map = dict(_BN_MAP)


class TorchBatchNorm3d(_TorchBatchNorm, _tessel.BatchNorm3D):
    native_layer_cls = nn.BatchNorm3d
    native_map = dict(_BN_MAP)


class TorchIdentity(_TorchLayer, _tessel.IdentityLayer):
    native_layer_cls = nn.Identity
    native_map = {}


def bind_layer_class(cls):
    """Checks a wrapper class's declaration against its native class and binds
    its mapped properties; refuses a class that is left abstract."""
    try:
        parameters = inspect.signature(cls.native_layer_cls.__init__).parameters
    except (TypeError, ValueError):
        parameters = None
    if parameters is not None and not any(p.kind is p.VAR_KEYWORD for p in parameters.values()):
        for name, native_name in cls.native_map.items():
            if native_name not in parameters:
                raise TypeError("{}: torch.nn.{} takes no keyword '{}' for the property '{}'".format(
                    cls.__name__, _native_name(cls), native_name, name))
    cls._define_all_mapped_properties()
    missing = sorted(getattr(cls, "__abstractmethods__", ()))
    if missing:
        raise TypeError("{} leaves {} unimplemented: neither defined nor mapped onto torch.nn.{}".format(
            cls.__name__, missing, _native_name(cls)))
    return cls


NATIVE_WRAPPERS = {}
for _cls in (TorchConv1d, TorchConv2d, TorchConv3d, TorchConvTranspose1d, TorchConvTranspose2d,
             TorchConvTranspose3d, TorchLinear, TorchBatchNorm1d, TorchBatchNorm2d, TorchBatchNorm3d,
             TorchIdentity):
    NATIVE_WRAPPERS[_cls.native_layer_cls] = bind_layer_class(_cls)
del _cls


def wrapper_class_for(native_layer):
    """The wrapper class of a native layer's kind, or none for other kinds."""
    for klass in type(native_layer).__mro__:
        if klass in NATIVE_WRAPPERS:
            return NATIVE_WRAPPERS[klass]
    return None


def wrap_native(native_layer):
    """A wrapper around an existing native layer; layers of kinds the engine
    does not rewrite become ``UnknownLayer`` wrappers."""
    cls = wrapper_class_for(native_layer)
    if cls is None:
        return _tessel.UnknownLayer.from_native(native_layer)
    return cls.from_native(native_layer)
