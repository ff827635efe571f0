"""Layer wrappers, their mapping onto native layers, the toolkit and the loop optimiser.

Native layers are tiny Python fakes, so nothing here needs a deep-learning library.
"""
import pickle

import numpy as np
import pytest

from halcyra.profiler.utils import Device
from vantrel.framework import tessel as ts

# ---------------------------------------------------------------------------
# Fakes of native layers and concrete wrappers (module level, so they pickle)


class FakeConv:
    """A native convolution with its own attribute names."""

    calls = []

    def __init__(self, in_ch=1, out_ch=1, kernel_size=1, stride=1, padding=0, dilation=1, groups=1, bias=True):
        FakeConv.calls.append(dict(in_ch=in_ch, out_ch=out_ch, kernel_size=kernel_size, bias=bias))
        self.in_ch, self.out_ch = in_ch, out_ch
        self.kernel_size, self.stride, self.padding = kernel_size, stride, padding
        self.dilation, self.groups = dilation, groups
        self.weight = np.zeros((out_ch, in_ch // groups, 3, 3))
        self.b = np.zeros(out_ch) if bias else None


CONV_MAP = {
    "in_channels": "in_ch",
    "out_channels": "out_ch",
    "kernel_size": "kernel_size",
    "stride": "stride",
    "padding": "padding",
    "dilation": "dilation",
    "groups": "groups",
    "use_bias": "bias",
}


class ConvMembers:
    """What a concrete convolution defines itself: arrays and operations."""

    native_layer_cls = FakeConv
    native_map = CONV_MAP

    def to_cpu(self):
        return self

    @property
    def weights(self):
        return self._native_layer.weight

    @weights.setter
    def weights(self, value):
        self._native_layer.weight = value

    @property
    def bias(self):
        return self._native_layer.b

    @bias.setter
    def bias(self, value):
        self._native_layer.b = value

    def norm(self, n):
        w = self.weights
        return np.linalg.norm(w.reshape(w.shape[0], -1), ord=n, axis=1)


class Conv2DW(ConvMembers, ts.Convolution2D):
    pass


class Conv3DW(ConvMembers, ts.Convolution3D):
    pass


class ConvT1DW(ConvMembers, ts.ConvolutionTranspose1D):
    pass


for _cls in (Conv2DW, Conv3DW, ConvT1DW):
    _cls._define_all_mapped_properties()


class FakeLinear:
    def __init__(self, fan_in=1, fan_out=1, bias=True):
        self.fan_in, self.fan_out = fan_in, fan_out
        self.weight = np.ones((fan_out, fan_in))
        self.b = np.zeros(fan_out) if bias else None


class FakeBN:
    def __init__(self, num=1):
        self.num, self.var, self.mean, self.epsilon = num, np.ones(num), np.zeros(num), 1e-5
        self.gamma, self.beta = np.ones(num), np.zeros(num)


class FakeIdentity:
    def __init__(self):
        pass


def _plain_weights_bias(weight_attr, bias_attr):
    """Class-body members shared by the fakes: weights and bias read straight through."""

    def get_w(self):
        return getattr(self._native_layer, weight_attr)

    def set_w(self, v):
        setattr(self._native_layer, weight_attr, v)

    def get_b(self):
        return getattr(self._native_layer, bias_attr)

    def set_b(self, v):
        setattr(self._native_layer, bias_attr, v)

    return {"weights": property(get_w, set_w), "bias": property(get_b, set_b), "to_cpu": lambda self: self}


class LinearW(ts.Linear):
    native_layer_cls = FakeLinear
    native_map = {"in_dimensions": "fan_in", "out_dimensions": "fan_out", "use_bias": "bias"}
    locals().update(_plain_weights_bias("weight", "b"))

    def norm(self, n):
        return np.linalg.norm(self.weights, ord=n, axis=1)


LinearW._define_all_mapped_properties()


class BN2DW(ts.BatchNorm2D):
    native_layer_cls = FakeBN
    native_map = {
        "dimensions": "num",
        "running_var": "var",
        "running_mean": "mean",
        "eps": "epsilon",
        "weights": "gamma",
        "bias": "beta",
    }

    def to_cpu(self):
        return self


BN2DW._define_all_mapped_properties()


class IdentityW(ts.IdentityLayer):
    native_layer_cls = FakeIdentity


@pytest.fixture(autouse=True)
def _clear_calls():
    FakeConv.calls.clear()


# ---------------------------------------------------------------------------
# Class tree and abstract members

CONV_ABSTRACT = {"to_cpu", "weights", "bias", "norm", "in_channels", "out_channels", "kernel_size", "stride",
                 "padding", "dilation", "groups"}
BN_ABSTRACT = {"to_cpu", "weights", "bias", "dimensions", "running_var", "running_mean", "eps"}

TREE = [
    ("BaseLayer", "ABC", set(), None),
    ("UnknownLayer", "BaseLayer", set(), None),
    ("IdentityLayer", "BaseLayer", set(), None),
    ("BaseWeightsBiasLayer", "BaseLayer", {"to_cpu", "weights", "bias", "norm"}, None),
    ("BaseConvolution", "BaseWeightsBiasLayer", CONV_ABSTRACT, 0),
    ("BaseForwardConvolution", "BaseConvolution", CONV_ABSTRACT, 0),
    ("Convolution1D", "BaseForwardConvolution", CONV_ABSTRACT, 1),
    ("Convolution2D", "BaseForwardConvolution", CONV_ABSTRACT, 2),
    ("Convolution3D", "BaseForwardConvolution", CONV_ABSTRACT, 3),
    ("BaseTransposedConvolution", "BaseConvolution", CONV_ABSTRACT, 0),
    ("ConvolutionTranspose1D", "BaseTransposedConvolution", CONV_ABSTRACT, 1),
    ("ConvolutionTranspose2D", "BaseTransposedConvolution", CONV_ABSTRACT, 2),
    ("ConvolutionTranspose3D", "BaseTransposedConvolution", CONV_ABSTRACT, 3),
    ("BaseBatchNorm", "BaseWeightsBiasLayer", BN_ABSTRACT, 0),
    ("BatchNorm1D", "BaseBatchNorm", BN_ABSTRACT, 1),
    ("BatchNorm2D", "BaseBatchNorm", BN_ABSTRACT, 2),
    ("BatchNorm3D", "BaseBatchNorm", BN_ABSTRACT, 3),
    ("Linear", "BaseWeightsBiasLayer", {"to_cpu", "weights", "bias", "norm", "in_dimensions", "out_dimensions"}, None),
]


@pytest.mark.parametrize("name,base,abstract,dim", TREE, ids=[t[0] for t in TREE])
def test_class_tree(name, base, abstract, dim):
    cls = getattr(ts, name)
    assert cls.__module__ == "vantrel.framework.tessel" and cls.__qualname__ == name
    assert cls.__bases__[0].__name__ == base
    assert set(cls.__abstractmethods__) == abstract
    if dim is None:
        assert not hasattr(cls, "DIM")
    else:
        assert cls.DIM == dim


LEAVES_WITH_ONE_MISSING = [(cls, m) for cls in ("Convolution2D", "ConvolutionTranspose1D", "BatchNorm3D", "Linear")
                           for m in sorted(getattr(ts, cls).__abstractmethods__)]


@pytest.mark.parametrize("cls_name,missing", LEAVES_WITH_ONE_MISSING,
                         ids=[f"{c}-{m}" for c, m in LEAVES_WITH_ONE_MISSING])
def test_subclass_missing_one_member_is_refused_by_name(cls_name, missing):
    base = getattr(ts, cls_name)
    body = {m: property(lambda self: 1, lambda self, v: None) for m in base.__abstractmethods__ if m != missing}
    sub = type("Partial", (base,), body)
    with pytest.raises(TypeError, match=rf"abstract method.*\b{missing}\b"):
        sub()
    with pytest.raises(TypeError, match=rf"\b{missing}\b"):
        sub.from_native(object())
    complete = type("Complete", (sub,), {missing: property(lambda self: 1, lambda self, v: None)})
    layer = complete.from_native(object())
    assert isinstance(layer, base)


def test_abstract_member_docstrings():
    w = ts.BaseWeightsBiasLayer
    assert w.weights.fget.__doc__ == "Returns a numpy array that represents the weights of the layer"
    assert w.weights.fset.__doc__ == "Accepts a numpy array as the new weights of the layer"
    assert w.to_cpu.__doc__ == "Move layer data to cpu"
    assert ts.BaseConvolution.kernel_size.fset.__doc__ == "Accepts a tupe or an int."
    assert ts.Linear.in_dimensions.fset.__doc__ == "Sets input dimentions"
    assert ts.IdentityLayer.__doc__ == "Layer that does nothing and let the input pass through"
    assert ts.BaseLayer._define_abstract_property.__doc__.splitlines() == [
        "Default concrete implementation of an abstract layer property:",
        "Just use the native map provided by the concrete class to get/set",
        "matching attribute in the native layer.",
    ]


def test_abstract_bodies_do_nothing():
    for name in ("to_cpu", "norm"):
        assert getattr(ts.BaseWeightsBiasLayer, name)(object(), 2) is None
    assert ts.BaseConvolution.kernel_size.fget(object()) is None
    assert ts.BaseConvolution.kernel_size.fset(object(), 3) is None


# ---------------------------------------------------------------------------
# Mapping: construction, binding, access


def test_construction_translates_keywords_and_reads_through():
    conv = Conv2DW(in_channels=4, out_channels=8, kernel_size=(3, 3), use_bias=False)
    assert FakeConv.calls == [dict(in_ch=4, out_ch=8, kernel_size=(3, 3), bias=False)]
    native = conv.to_native()
    assert isinstance(native, FakeConv) and conv.to_native() is native
    assert (conv.in_channels, conv.out_channels, conv.kernel_size) == (4, 8, (3, 3))
    assert conv.use_bias is False and conv.meta == {} and conv.model is None
    conv.out_channels = 16
    assert native.out_ch == 16
    # use_bias is the family's own property, not a mapped one
    assert type(conv).use_bias is ts.BaseWeightsBiasLayer.use_bias


def test_constructor_without_keywords_and_identity():
    Conv2DW()
    assert FakeConv.calls == [dict(in_ch=1, out_ch=1, kernel_size=1, bias=True)]
    ident = IdentityW()
    assert isinstance(ident.to_native(), FakeIdentity)
    assert repr(ident) == "<IdentityW>"


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given$"):
        Conv2DW(4)
    assert FakeConv.calls == []


def test_later_keyword_wins_for_same_native_name():
    class Twice(Conv2DW):
        native_map = dict(CONV_MAP, out_dimensions="out_ch")

    Twice(out_channels=2, out_dimensions=5)
    assert FakeConv.calls[-1]["out_ch"] == 5


def test_from_native_shares_the_native_layer():
    native = FakeConv(in_ch=2)
    a, b = Conv2DW.from_native(native), Conv2DW.from_native(native)
    assert FakeConv.calls == [dict(in_ch=2, out_ch=1, kernel_size=1, bias=True)]  # only the line above
    a.in_channels = 7
    assert b.in_channels == 7 and native.in_ch == 7
    assert a.meta is not b.meta
    assert a.flat_view() == [a] and a.flat_view() is not a.flat_view()


def test_from_native_needs_no_native_class():
    class NoNative(Conv2DW):
        native_layer_cls = NotImplemented

    layer = NoNative.from_native(FakeConv())
    assert layer.in_channels == 1
    with pytest.raises(TypeError, match="'NotImplementedType' object is not callable"):
        NoNative()


def test_init_helper_override_sees_constructor_keywords_only():
    seen = []

    class Helper(Conv2DW):
        @staticmethod
        def _init_helper(obj, native_layer, **kwargs):
            seen.append(kwargs)
            return ts.BaseLayer._init_helper(obj, native_layer, **kwargs)

    Helper(in_channels=3)
    Helper.from_native(FakeConv())
    assert seen == [{"in_channels": 3}, {}]


def test_init_helper_that_skips_native_leaves_none():
    class Lazy(Conv2DW):
        @staticmethod
        def _init_helper(obj, native_layer, **kwargs):
            return obj

    assert Lazy(in_channels=3).to_native() is None


def test_binding_rules():
    class Half(ts.Convolution2D):
        native_layer_cls = FakeConv
        # `norm` is an abstract plain operation: the mapping turns it into a property too.
        native_map = {"in_channels": "in_ch", "use_bias": "bias", "norm": "groups", "nothing": "x"}

    Half._define_all_mapped_properties()
    assert "in_channels" not in Half.__abstractmethods__ and "norm" not in Half.__abstractmethods__
    assert isinstance(Half.__dict__["norm"], property)
    assert "nothing" not in Half.__dict__
    assert Half.use_bias is ts.BaseWeightsBiasLayer.use_bias
    prop = Half.__dict__["in_channels"]
    assert prop.fget and prop.fset and prop.fdel is None and prop.__doc__ is None
    left = set(Half.__abstractmethods__)
    assert left == CONV_ABSTRACT - {"in_channels", "norm"}
    with pytest.raises(TypeError, match="out_channels"):
        Half(in_channels=3)
    Half._define_all_mapped_properties()
    assert Half.__dict__["in_channels"] is prop and set(Half.__abstractmethods__) == left


def test_accessor_override_converts_all_mapped_properties():
    class Tupled(Conv2DW):
        def _get_native_x(self, name):
            return ts._int_to_tuple(super()._get_native_x(name), n=self.DIM)

    layer = Tupled(kernel_size=3, stride=(1, 2))
    assert (layer.kernel_size, layer.stride) == ((3, 3), (1, 2))


# ---------------------------------------------------------------------------
# Mapping errors: the host's and the native library's own


def test_unmapped_keyword_is_refused_before_building():
    with pytest.raises(KeyError) as refused:
        Conv2DW(in_channels=3, channels=4)
    assert refused.value.args == ("channels",)
    assert FakeConv.calls == []


def test_mapped_keyword_the_native_class_rejects_is_its_own_error():
    class Wrong(Conv2DW):
        native_map = dict(CONV_MAP, groups="n_groups")

    with pytest.raises(TypeError, match="unexpected keyword argument 'n_groups'"):
        Wrong(groups=2)
    assert FakeConv.calls == []


def test_native_class_with_var_keywords_is_not_second_guessed():
    def factory(**kw):
        return FakeConv(**{k: v for k, v in kw.items() if k != "extra"})

    class Loose(Conv2DW):
        native_layer_cls = staticmethod(factory)
        native_map = dict(CONV_MAP, meta_kw="extra")

    assert Loose(meta_kw=1, in_channels=2).in_channels == 2


def test_native_class_errors_propagate():
    with pytest.raises(ValueError, match="bad"):
        class Boom(Conv2DW):
            native_layer_cls = staticmethod(lambda **kw: (_ for _ in ()).throw(ValueError("bad")))

        Boom()


def test_unset_native_map():
    class NoMap(ts.Convolution2D):
        native_layer_cls = FakeConv

    with pytest.raises(TypeError, match="'NotImplementedType' object is not iterable"):
        NoMap._define_all_mapped_properties()
    assert set(NoMap.__abstractmethods__) == CONV_ABSTRACT

    class NoMapIdentity(ts.IdentityLayer):
        native_layer_cls = FakeIdentity

    assert isinstance(NoMapIdentity().to_native(), FakeIdentity)
    with pytest.raises(TypeError, match="'NotImplementedType' object is not subscriptable"):
        NoMapIdentity(in_channels=1)


def test_native_layer_lacking_a_mapped_attribute():
    class Missing(Conv2DW):
        native_map = dict(CONV_MAP, dilation="dil")

    layer = Missing.from_native(FakeConv())
    with pytest.raises(AttributeError, match="'FakeConv' object has no attribute 'dil'"):
        layer.dilation
    # writing creates the attribute, as the host's assignment does
    layer.dilation = 2
    assert layer.to_native().dil == 2 and layer.dilation == 2


def test_accessor_with_unmapped_name():
    layer = Conv2DW()
    with pytest.raises(KeyError) as missing:
        layer._get_native_x("weights")
    assert missing.value.args == ("weights",)
    with pytest.raises(KeyError):
        layer._set_native_x("weights", 1)


def test_unknown_layer():
    bare = ts.UnknownLayer(anything=1, at_all=2)
    with pytest.raises(AttributeError):
        bare.to_native()
    thing = object()
    wrapped = ts.UnknownLayer.from_native(thing)
    assert wrapped.to_native() is thing and wrapped.meta == {} and wrapped.model is None


# ---------------------------------------------------------------------------
# Concrete behaviour of the family

POINTWISE = [
    ("k1-int", Conv2DW, dict(kernel_size=1, stride=(1, 1), padding=0), True),
    ("3d-ints", Conv3DW, dict(kernel_size=1, stride=1, padding=0), True),
    ("transposed-1d", ConvT1DW, dict(kernel_size=1, stride=(1,), padding=0), True),
    ("transposed-1d-k2", ConvT1DW, dict(kernel_size=2, stride=1, padding=0), False),
    ("float-one", Conv2DW, dict(kernel_size=(1.0, 1), stride=1, padding=(0, 0.0)), True),
    ("k1x3", Conv2DW, dict(kernel_size=(1, 3), stride=1, padding=0), False),
    ("stride2", Conv2DW, dict(kernel_size=1, stride=2, padding=0), False),
    ("pad01", Conv2DW, dict(kernel_size=1, stride=1, padding=(0, 1)), False),
    ("dilation-groups-ignored", Conv2DW, dict(kernel_size=1, stride=1, padding=0, dilation=2, groups=2), True),
    ("numpy-int", Conv2DW, dict(kernel_size=np.int64(1), stride=1, padding=0), True),
]


@pytest.mark.parametrize("cls,kw,expected", [p[1:] for p in POINTWISE], ids=[p[0] for p in POINTWISE])
def test_is_fully_pointwise(cls, kw, expected):
    assert cls(**kw).is_fully_pointwise() is expected


def test_is_fully_pointwise_dim_zero_and_bad_values():
    class Dim0(Conv2DW):
        DIM = 0

    assert Dim0(kernel_size=5, stride=3, padding=2).is_fully_pointwise() is True
    with pytest.raises(TypeError):
        Conv2DW(kernel_size=None).is_fully_pointwise()


INT_TO_TUPLE = [
    ("int", (3,), {}, (3, 3)),
    ("n3", (3,), {"n": 3}, (3, 3, 3)),
    ("n0", (3,), {"n": 0}, ()),
    ("bool", (True,), {}, (True, True)),
]


@pytest.mark.parametrize("args,kw,expected", [c[1:] for c in INT_TO_TUPLE], ids=[c[0] for c in INT_TO_TUPLE])
def test_int_to_tuple(args, kw, expected):
    assert ts._int_to_tuple(*args, **kw) == expected


@pytest.mark.parametrize("value", [(1, 2), [1, 2], "ab", None], ids=["tuple", "list", "text", "none"])
def test_int_to_tuple_passes_other_values_through(value):
    assert ts._int_to_tuple(value) is value


def test_use_bias_and_text_forms():
    conv = Conv2DW.from_native(FakeConv(in_ch=3, out_ch=64))
    assert repr(conv) == "<Conv2DW (64, 3, 3, 3)>"
    conv.bias = np.zeros(64)
    assert conv.use_bias is True  # an all-zero bias is still a bias
    conv.bias = None
    assert conv.use_bias is False
    conv.weights = None
    with pytest.raises(AttributeError):
        repr(conv)
    assert repr(ts.UnknownLayer.from_native(1)) == "<UnknownLayer>"


def test_batch_norm_wrapper():
    bn = BN2DW(dimensions=4)
    assert isinstance(bn, ts.BaseWeightsBiasLayer) and bn.use_bias
    assert repr(bn) == "<BN2DW (4,)>"
    bn.eps = 1e-3
    assert bn.to_native().epsilon == 1e-3
    with pytest.raises(RuntimeError, match="^'norm' has no meaning for batch normalization layer$"):
        bn.norm(2)


def test_linear_wrapper():
    lin = LinearW(in_dimensions=3, out_dimensions=2, use_bias=False)
    assert (lin.in_dimensions, lin.out_dimensions, lin.use_bias) == (3, 2, False)
    np.testing.assert_allclose(lin.norm(2), np.sqrt([3.0, 3.0]))


@pytest.mark.parametrize("make", [
    lambda: Conv2DW(in_channels=2, out_channels=4),
    lambda: Conv2DW.from_native(FakeConv(in_ch=2, out_ch=4)),
], ids=["constructed", "from_native"])
def test_wrapper_pickles(make):
    layer = make()
    layer.meta["primitive"] = "tucker"
    back = pickle.loads(pickle.dumps(layer))
    assert type(back) is Conv2DW and back.meta == {"primitive": "tucker"} and back.model is None
    assert (back.in_channels, back.out_channels) == (2, 4)
    back.in_channels = 9
    assert back.to_native().in_ch == 9 and layer.in_channels == 2


# ---------------------------------------------------------------------------
# Toolkit, loop optimiser and factories


class MyOptimizer(ts.LoopOptimizer):
    def optimize_step(self, step):
        return step.compute()

    def dump_native_info(self):
        return {"state": self.native_optimizer}

    def load_native_info(self, native_state):
        self.native_optimizer = native_state["state"]
        return self


class MyTessel(ts.Tessel):
    def __init__(self, config):
        super().__init__(config)
        self.config = config

    def native_optimizer_factory_from_dict(self, param_dict):
        return param_dict

    def native_scheduler_factory_from_dict(self, param_dict):
        return param_dict

    loop_optimizer_cls = MyOptimizer
    loop_scheduler_cls = None


def test_tessel_constructor_is_abstract():
    assert set(ts.Tessel.__abstractmethods__) == {
        "__init__", "native_optimizer_factory_from_dict", "native_scheduler_factory_from_dict",
        "loop_optimizer_cls", "loop_scheduler_cls"}
    no_init = type("NoInit", (ts.Tessel,), {k: v for k, v in vars(MyTessel).items() if k != "__init__"})
    with pytest.raises(TypeError, match=r"abstract method.*__init__"):
        no_init({})
    tessel = MyTessel({"a": 1})
    assert tessel.config == {"a": 1} and tessel.loop_optimizer_cls is MyOptimizer
    back = pickle.loads(pickle.dumps(tessel))
    assert type(back) is MyTessel and back.config == {"a": 1}


def test_tessel_loop_hooks_accept_everything_unless_the_adapter_can_tell():
    tessel = MyTessel({})
    model = object()
    assert tessel.check_device(ts.Device.GPU) is None and tessel.check_loss_class(object) is None
    assert tessel.to_device(model, ts.Device.GPU) is None

    class Strict(MyTessel):
        def check_device(self, device):
            raise ValueError("no " + device.value)

    with pytest.raises(ValueError, match="no gpu"):
        Strict({}).check_device(ts.Device.GPU)


@pytest.mark.parametrize("cls,members", [
    (ts.LoopOptimizer, {"optimize_step", "dump_native_info", "load_native_info"}),
    (ts.NativeOptimizerFactory, {"make"}),
    (ts.NativeSchedulerFactory, {"make"}),
], ids=["LoopOptimizer", "NativeOptimizerFactory", "NativeSchedulerFactory"])
def test_toolkit_abstract_members(cls, members):
    assert set(cls.__abstractmethods__) == members
    missing = sorted(members)[0]
    partial = type("Partial", (cls,), {m: (lambda self, *a: None) for m in members - {missing}})
    with pytest.raises(TypeError, match=missing):
        partial(object()) if cls is ts.LoopOptimizer else partial()


def test_loop_optimizer_construction_and_round_trip():
    opt = MyOptimizer("native")
    assert opt.native_optimizer == "native" and opt.device is Device.CPU
    assert MyOptimizer("native", device="anything").device == "anything"
    assert MyOptimizer(native_optimizer=1, device=Device.GPU).device is Device.GPU
    state = pickle.loads(pickle.dumps(opt.dump_native_info()))
    fresh = MyOptimizer(None)
    assert fresh.load_native_info(state) is fresh and fresh.native_optimizer == "native"
    back = pickle.loads(pickle.dumps(opt))
    assert type(back) is MyOptimizer and back.device is Device.CPU


def test_device_comes_from_the_profiler_package():
    assert ts.Device is Device


def test_compiled_module():
    assert ts.__file__.endswith(".so")
