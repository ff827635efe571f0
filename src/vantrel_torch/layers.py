"""Layer wrappers over torch.nn layers.

Every wrapper presents one native layer under the engine's names.  Weights
and biases travel as NumPy arrays in these layouts:

* Linear: (out_features, in_features); bias (out_features,)
* forward convolution: (out_channels, in_channels / groups, *kernel)
* transposed convolution: (in_channels, out_channels / groups, *kernel); the
  output channels lie on the second axis (all of them when groups is 1)
* batch normalisation: scale (C,) as ``weights``, shift (C,) as ``bias``

Getters return read-only views of the native tensors (a copy only when the
tensor is not on the CPU), so reading a large layer costs nothing and a
value read cannot be changed behind the layer's back.  Setters take any real
numeric array and store a contiguous copy of it in the native tensor's dtype
and device.  A value of the shape already there goes into the existing
parameter, so optimisers built on the model keep training it.

A convolution whose settings the engine's keywords cannot express (a
``padding_mode`` other than zeros, an ``output_padding``, a "same" padding
that is not the same on both sides of an axis) is not given a convolution
wrapper: ``wrap_native`` wraps it as an ``UnknownLayer``, which no operation
rebuilds.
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

# bool, signed and unsigned integers, floats: what a weight array may hold
_REAL_KINDS = "biuf"


def _read_only(tensor):
    """A read-only NumPy view of ``tensor`` (a copy when it is off the CPU)."""
    if tensor is None:
        return None
    tensor = tensor.detach()
    if tensor.device.type != "cpu":
        tensor = tensor.cpu()
    try:
        array = tensor.numpy()
    except TypeError:  # dtypes NumPy lacks, such as bfloat16
        array = tensor.float().numpy()
    array.flags.writeable = False
    return array


def _native_name(cls):
    native = cls.native_layer_cls
    return getattr(native, "__qualname__", repr(native))


class _TorchLayer:
    """What every torch wrapper shares: it refuses to wrap a native layer of
    another kind, or one whose settings it cannot present faithfully."""

    @staticmethod
    def _init_helper(obj, native_layer, **kwargs):
        cls = type(obj)
        if not isinstance(native_layer, cls.native_layer_cls):
            raise TypeError("{} wraps torch.nn.{} layers, not {}".format(
                cls.__name__, _native_name(cls), type(native_layer).__name__))
        problem = cls._settings_problem(native_layer)
        if problem is not None:
            raise ValueError("{} cannot present this torch.nn.{}: {}; wrap_native wraps such a layer as "
                             "UnknownLayer".format(cls.__name__, type(native_layer).__name__, problem))
        return _tessel.BaseLayer._init_helper(obj, native_layer, **kwargs)

    @classmethod
    def _settings_problem(cls, native_layer):
        """Why the engine's keywords cannot describe ``native_layer``, or none."""
        return None


class _TorchWeightsBias(_TorchLayer):
    """``weights`` and ``bias`` as NumPy arrays over ``weight`` and ``bias``."""

    _optional_weights = False

    def _weight_ndim(self):
        raise NotImplementedError

    def _weight_lengths(self):
        """Lengths the weights may have along their first axis; none for any."""
        return None

    def _bias_lengths(self):
        """Lengths a bias may have."""
        raise NotImplementedError

    def _real_array(self, value, what):
        if torch.is_tensor(value):
            value = _read_only(value)
        try:
            array = np.asarray(value)
        except (TypeError, ValueError) as error:
            raise TypeError("{}: {} must be a real numeric array, got a {} ({})".format(
                type(self).__name__, what, type(value).__name__, error)) from None
        if array.dtype.kind not in _REAL_KINDS:
            raise TypeError("{}: {} must be a real numeric array, got an array of {}".format(
                type(self).__name__, what, array.dtype))
        return array

    def _checked(self, value, what, ndim, lengths):
        """``value`` as a real array of ``ndim`` axes whose first extent is
        one of ``lengths`` (any when none)."""
        array = self._real_array(value, what)
        if array.ndim != ndim:
            raise ValueError("{}: {} must have {} axes, got shape {}".format(
                type(self).__name__, what, ndim, array.shape))
        if lengths is not None and array.shape[0] not in lengths:
            raise ValueError("{}: {} must have {} entries, one per {}, got shape {}".format(
                type(self).__name__, what, " or ".join(str(n) for n in sorted(lengths)),
                "channel" if ndim == 1 else "output", array.shape))
        return array

    def _reference_tensor(self):
        """A tensor of the layer to take dtype and device from when the one
        being set does not exist yet."""
        native = self._native_layer
        for name in ("weight", "bias", "running_mean"):
            tensor = getattr(native, name, None)
            if tensor is not None:
                return tensor
        return None

    def _store(self, name, array, parameter):
        """Puts ``array`` into the native tensor ``name``, in that tensor's
        dtype and device; the tensor object stays when the shape does."""
        native = self._native_layer
        current = getattr(native, name)
        model = current if current is not None else self._reference_tensor()
        dtype = model.dtype if model is not None else torch.get_default_dtype()
        device = model.device if model is not None else torch.device("cpu")
        # a private, writable, C-ordered copy in native byte order: the caller's
        # array may be a view with any strides, read-only, or about to change
        own = array.astype(array.dtype.newbyteorder("="), order="C", copy=True)
        tensor = torch.from_numpy(own).to(device=device, dtype=dtype)
        if current is not None and tuple(current.shape) == tuple(tensor.shape):
            # new data in the same tensor object: an optimiser holding it keeps
            # training it, and arrays read before keep the values they showed
            current.data = tensor
            return
        if parameter:
            # a frozen layer stays frozen; a statistic says nothing about training
            frozen = isinstance(model, nn.Parameter) and not model.requires_grad
            tensor = nn.Parameter(tensor, requires_grad=not frozen)
        setattr(native, name, tensor)

    def to_cpu(self):
        self._native_layer.cpu()

    @property
    def weights(self):
        return _read_only(self._native_layer.weight)

    @weights.setter
    def weights(self, value):
        if value is None:
            if not self._optional_weights:
                raise TypeError("{}: weights cannot be None".format(type(self).__name__))
            self._native_layer.weight = None
            return
        array = self._checked(value, "weights", self._weight_ndim(), self._weight_lengths())
        self._store("weight", array, parameter=True)

    @property
    def bias(self):
        return _read_only(self._native_layer.bias)

    @bias.setter
    def bias(self, value):
        if value is None:
            self._native_layer.bias = None
            return
        self._store("bias", self._checked(value, "bias", 1, self._bias_lengths()), parameter=True)


class _ChannelNorm:
    """``norm(n)``: the n-norm of each output channel's weights."""

    def _rows_per_output(self, weights):
        return weights.reshape(weights.shape[0], -1)

    def norm(self, n):
        return _row_norms(self._rows_per_output(self.weights), n)


# float64 entries converted at a time by ``_row_norms``: a block stays in the
# cache, where a float64 copy of a whole large layer would not
_NORM_BLOCK = 1 << 15


def _row_norms(rows, n):
    """The n-norm of each row of ``rows``, summed in float64: per row exactly
    ``np.linalg.norm(row.astype(np.float64), ord=n)``, converted a block of
    rows at a time."""
    rows = np.asarray(rows)
    step = max(1, _NORM_BLOCK // max(1, rows.shape[1]))
    if rows.shape[0] <= step:
        return np.linalg.norm(rows.astype(np.float64), ord=n, axis=1)
    out = np.empty(rows.shape[0], dtype=np.float64)
    for start in range(0, rows.shape[0], step):
        block = rows[start:start + step]
        out[start:start + len(block)] = np.linalg.norm(block.astype(np.float64), ord=n, axis=1)
    return out


def _is_index(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _padding_tuple(native, dim):
    """The padding of a native convolution as one non-negative integer per
    spatial axis, applied on both sides; none when it is not of that form."""
    padding = native.padding
    if isinstance(padding, str):
        if padding == "valid":
            return (0,) * dim
        if padding != "same":
            return None
        # torch pads "same" by dilation * (kernel - 1) per axis, the odd unit on the far side
        totals = [int(d) * (int(k) - 1) for d, k in zip(native.dilation, native.kernel_size)]
        if len(totals) != dim or any(total % 2 for total in totals):
            return None
        return tuple(total // 2 for total in totals)
    padding = _int_to_tuple(padding, n=dim)
    if not isinstance(padding, (tuple, list)) or len(padding) != dim:
        return None
    if not all(_is_index(p) and p >= 0 for p in padding):
        return None
    return tuple(int(p) for p in padding)


class _TorchConvolution(_ChannelNorm, _TorchWeightsBias):
    def _weight_ndim(self):
        return self.DIM + 2

    def _bias_lengths(self):
        # the declared count, or the count of the weights: the engine may set
        # either of them before the other when it resizes a layer
        lengths = {int(self._native_layer.out_channels)}
        weight = self._native_layer.weight
        if weight is not None and weight.dim() >= 2:
            lengths.add(self._outputs_of(weight))
        return lengths

    def _outputs_of(self, weight):
        return int(weight.shape[0])

    @classmethod
    def _settings_problem(cls, native_layer):
        mode = getattr(native_layer, "padding_mode", "zeros")
        if mode != "zeros":
            return "padding_mode={!r} (only zero padding can be rebuilt)".format(mode)
        if _padding_tuple(native_layer, cls.DIM) is None:
            return ("padding={!r} with kernel_size={} and dilation={} is not the same on both sides of "
                    "each axis".format(native_layer.padding, native_layer.kernel_size, native_layer.dilation))
        return None

    def _get_native_x(self, name):
        if name == "padding":
            padding = _padding_tuple(self._native_layer, self.DIM)
            if padding is None:
                raise ValueError("{}: padding={!r} cannot be written as one value per axis".format(
                    type(self).__name__, self._native_layer.padding))
            return padding
        return super()._get_native_x(name)

    def _set_native_x(self, name, value):
        # torch keeps the spatial settings as tuples; an integer means the same on every axis
        if name in _SPATIAL:
            value = _int_to_tuple(value, n=self.DIM)
        super()._set_native_x(name, value)


class _TorchTransposedConvolution(_TorchConvolution):
    def _outputs_of(self, weight):
        return int(weight.shape[1]) * int(self._native_layer.groups)

    @classmethod
    def _settings_problem(cls, native_layer):
        output_padding = tuple(getattr(native_layer, "output_padding", ()))
        if any(p != 0 for p in output_padding):
            return "output_padding={} (new layers are built without one)".format(output_padding)
        return super()._settings_problem(native_layer)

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

    def _bias_lengths(self):
        # the declared count, or the count of the weights (see the convolutions)
        lengths = {int(self._native_layer.out_features)}
        weight = self._native_layer.weight
        if weight is not None and weight.dim() == 2:
            lengths.add(int(weight.shape[0]))
        return lengths


class _TorchBatchNorm(_TorchWeightsBias):
    """A batch norm built with ``affine=False`` has neither scale nor shift: it
    reads as scale 1 and shift 0, which is what it computes.  One built with
    ``track_running_stats=False`` normalises by the statistics of each batch
    even when evaluating: its ``running_mean`` and ``running_var`` are none."""

    _optional_weights = True

    def _weight_ndim(self):
        return 1

    def _channels(self):
        return {int(self._native_layer.num_features)}

    _weight_lengths = _channels
    _bias_lengths = _channels

    def _constant(self, fill):
        model = self._reference_tensor()
        dtype = model.dtype if model is not None else torch.get_default_dtype()
        return _read_only(torch.full((int(self._native_layer.num_features),), fill, dtype=dtype))

    @property
    def weights(self):
        if self._native_layer.weight is None:
            return self._constant(1.0)
        return _read_only(self._native_layer.weight)

    @weights.setter
    def weights(self, value):
        _TorchWeightsBias.weights.fset(self, value)

    @property
    def bias(self):
        if self._native_layer.bias is None:
            return self._constant(0.0)
        return _read_only(self._native_layer.bias)

    @bias.setter
    def bias(self, value):
        _TorchWeightsBias.bias.fset(self, value)

    def _set_statistic(self, name, value):
        if value is None:
            setattr(self._native_layer, name, None)
            return
        self._store(name, self._checked(value, name, 1, self._channels()), parameter=False)

    @property
    def running_mean(self):
        return _read_only(self._native_layer.running_mean)

    @running_mean.setter
    def running_mean(self, value):
        self._set_statistic("running_mean", value)

    @property
    def running_var(self):
        return _read_only(self._native_layer.running_var)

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
    """The wrapper class of a native layer's kind, or none for other kinds and
    for layers whose settings that class cannot present faithfully."""
    for klass in type(native_layer).__mro__:
        if klass in NATIVE_WRAPPERS:
            cls = NATIVE_WRAPPERS[klass]
            return cls if cls._settings_problem(native_layer) is None else None
    return None


def wrap_native(native_layer):
    """A wrapper around an existing native layer; layers of kinds the engine
    does not rewrite, and layers it could not rebuild faithfully, become
    ``UnknownLayer`` wrappers."""
    cls = wrapper_class_for(native_layer)
    if cls is None:
        return _tessel.UnknownLayer.from_native(native_layer)
    return cls.from_native(native_layer)
