"""The abstract framework adapter: abstract members, initialisation, data splits and model wrapping."""
import collections
import logging
import pickle

import pytest

from vantrel import vexceptions as vx
from vantrel.framework import framework as fwmod
from vantrel.framework.framework import Framework

ABSTRACT = {
    "create_tessel", "horovod_manager", "mdl_cls", "dl_cls", "fp_cls", "knowledge_distillation_cls",
    "conv2d_cls", "identity_layer_cls", "get_conv_forward_cls", "graph_surgeon",
}


class Manager:
    def __init__(self):
        self.calls = []

    def initialize(self, device):
        self.calls.append(device)


class Model:
    def __init__(self, native, name=None):
        self.native, self.name = native, name


class Split:
    def __init__(self, loader, forward_pass):
        self.loader, self.forward_pass = loader, forward_pass


class ForwardPass:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        ForwardPass.made.append(self)


class Adapter(Framework):
    """Implements every abstract member; records what the base asks of it."""

    def __init__(self, manager=None):
        super().__init__()
        self.manager = manager
        self.manager_reads = 0
        self.tessels = []

    def create_tessel(self, config):
        self.tessels.append(config)
        return ("tessel", len(self.tessels))

    @property
    def horovod_manager(self):
        self.manager_reads += 1
        return self.manager

    mdl_cls = Model
    dl_cls = Split
    fp_cls = ForwardPass
    knowledge_distillation_cls = None
    conv2d_cls = None
    identity_layer_cls = None

    def get_conv_forward_cls(self, convlayer):
        return type(convlayer)

    def graph_surgeon(self, model, model_args):
        return (model, model_args)


@pytest.fixture
def adapter():
    ForwardPass.made.clear()
    return Adapter(Manager())


@pytest.fixture
def debug_log(monkeypatch, caplog):
    """Routes the module's log records to caplog (the module reads its `logger` at each call)."""
    logger = logging.getLogger("test.framework")
    monkeypatch.setattr(fwmod, "logger", logger)
    caplog.set_level(logging.DEBUG, logger="test.framework")
    return caplog


# ---------------------------------------------------------------------------
# Abstract members


def test_abstract_members_and_order():
    assert set(Framework.__abstractmethods__) == ABSTRACT
    members = [k for k in vars(Framework) if not k.startswith("_") or k == "__init__"]
    assert members == [
        "__init__", "initialize", "create_tessel", "create_dl", "horovod_manager", "mdl_cls", "dl_cls", "fp_cls",
        "knowledge_distillation_cls", "conv2d_cls", "identity_layer_cls", "get_conv_forward_cls",
        "get_conv_depthwise_cls", "parse_model", "get_essential_loop_extensions", "graph_surgeon",
    ]
    assert Framework.__module__ == "vantrel.framework.framework"


@pytest.mark.parametrize("missing", sorted(ABSTRACT))
def test_subclass_missing_a_member_cannot_be_instantiated(missing):
    body = {k: v for k, v in vars(Adapter).items() if k != missing}
    partial = type("Partial", (Framework,), body)
    with pytest.raises(TypeError, match=rf"abstract method.*\b{missing}\b"):
        partial()


def test_abstract_bodies_return_none(adapter):
    assert Framework.create_tessel(adapter, {}) is None
    assert Framework.graph_surgeon(adapter, 1, 2) is None
    assert Framework.horovod_manager.fget(adapter) is None


def test_construction_and_pickling(adapter):
    assert (adapter.tessel, adapter.get_accuracy, adapter.get_loss_evaluator_cls) == (None, None, None)
    adapter.initialize({"x": 1})
    back = pickle.loads(pickle.dumps(adapter))
    assert type(back) is Adapter and back.tessel == ("tessel", 1)
    assert back.get_accuracy is NotImplemented


# ---------------------------------------------------------------------------
# initialize


def test_initialize_builds_tessel_and_resets_markers(adapter):
    adapter.get_accuracy = lambda *a: 1
    adapter.get_loss_evaluator_cls = object
    config = {"model_name": "m"}
    assert adapter.initialize(config) is None
    assert adapter.tessels == [config] and adapter.tessel == ("tessel", 1)
    assert adapter.get_accuracy is NotImplemented and adapter.get_loss_evaluator_cls is NotImplemented
    adapter.initialize({})
    assert adapter.tessel == ("tessel", 2)


HOROVOD_OFF = [("absent", {}), ("false", {"use_horovod": False}), ("zero", {"use_horovod": 0}),
               ("empty", {"use_horovod": ""})]


@pytest.mark.parametrize("config", [c for _, c in HOROVOD_OFF], ids=[i for i, _ in HOROVOD_OFF])
def test_horovod_manager_untouched_unless_requested(adapter, config):
    adapter.initialize(dict(config, device="cpu"))
    assert adapter.manager_reads == 0 and adapter.manager.calls == []


@pytest.mark.parametrize("flag", [True, "no", 1], ids=["true", "text-no", "one"])
def test_horovod_initialised_on_truthy_flag(adapter, flag):
    adapter.initialize({"use_horovod": flag, "device": "DEV"})
    assert adapter.manager.calls == ["DEV"]


def test_horovod_without_device_fails_after_markers(adapter):
    with pytest.raises(KeyError, match="device"):
        adapter.initialize({"use_horovod": True})
    assert adapter.tessel == ("tessel", 1) and adapter.get_accuracy is NotImplemented


def test_horovod_requested_of_an_adapter_without_manager_fails_on_the_missing_manager():
    adapter = Adapter(manager=None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'initialize'"):
        adapter.initialize({"use_horovod": True, "device": "cpu"})
    assert adapter.tessel == ("tessel", 1) and adapter.get_accuracy is NotImplemented
    # without the request a missing manager is fine
    adapter.initialize({"device": "cpu"})


def test_manager_errors_propagate():
    class Failing(Manager):
        def initialize(self, device):
            raise vx.HorovodImportError("Horovod was requested but cannot be imported")

    with pytest.raises(vx.HorovodImportError, match="cannot be imported"):
        Adapter(Failing()).initialize({"use_horovod": True, "device": "cpu"})


# ---------------------------------------------------------------------------
# create_dl


def test_create_dl_default_forward_pass(adapter, debug_log):
    splits = adapter.create_dl({"train": "L1", "test": "L2"})
    assert list(splits) == ["train", "test"]
    assert [r.getMessage() for r in debug_log.records] == ["Defaulting to (x,y) ForwardPass for training dataset"]
    assert debug_log.records[0].levelno == logging.DEBUG
    (fp,) = ForwardPass.made
    assert fp.kwargs == {"model_input_pattern": (0, "_"), "expecting_common_inputs": True}
    assert splits["train"].loader == "L1" and splits["train"].forward_pass is fp
    assert splits["test"].loader == "L2" and splits["test"].forward_pass is None


FP = object()
FP_B = object()
CREATE_DL_CASES = [
    ("single", {"train": 1, "test": 2}, FP, {"train": FP, "test": None}),
    ("mapping", {"train": 1, "test": 2}, {"train": FP, "test": FP_B, "extra": FP}, {"train": FP, "test": FP_B}),
    ("no-train", {"val": 1, "test": 2}, FP, {"val": None, "test": None}),
    ("order-kept", {"z": 1, "train": 2, "a": 3}, FP, {"z": None, "train": FP, "a": None}),
]


@pytest.mark.parametrize("native_ds,forward_pass,expected", [c[1:] for c in CREATE_DL_CASES],
                         ids=[c[0] for c in CREATE_DL_CASES])
def test_create_dl_forward_pass_per_split(adapter, debug_log, native_ds, forward_pass, expected):
    splits = adapter.create_dl(native_ds, forward_pass=forward_pass)
    assert list(splits) == list(native_ds)
    assert {k: s.forward_pass for k, s in splits.items()} == expected
    assert {k: s.loader for k, s in splits.items()} == native_ds
    assert debug_log.records == [] and ForwardPass.made == []


def test_create_dl_looks_each_split_up_in_the_mapping(adapter):
    per_split = collections.defaultdict(lambda: FP_B, {"train": FP})
    splits = adapter.create_dl({"train": 1, "test": 2}, per_split)
    assert {k: s.forward_pass for k, s in splits.items()} == {"train": FP, "test": FP_B}
    assert set(per_split) == {"train", "test"}  # the mapping's own lookup filled in the default


def test_create_dl_errors(adapter):
    made = []

    class Recording(Split):
        def __init__(self, loader, forward_pass):
            made.append(loader)
            super().__init__(loader, forward_pass)

    adapter.dl_cls = Recording
    with pytest.raises(KeyError) as missing:
        adapter.create_dl({"train": 1, "test": 2, "val": 3}, {"train": FP})
    assert missing.value.args == ("test",) and made == [1]
    with pytest.raises(AttributeError):
        adapter.create_dl(None, FP)


# ---------------------------------------------------------------------------
# Model wrapping and defaults


@pytest.mark.parametrize("config,name", [({"model_name": "resnet"}, "resnet"), ({}, None)], ids=["named", "unnamed"])
def test_parse_model(adapter, config, name):
    wrapped = adapter.parse_model("native", config)
    assert isinstance(wrapped, Model) and wrapped.native == "native" and wrapped.name == name


def test_defaults(adapter):
    class Conv:
        pass

    assert adapter.get_conv_depthwise_cls(Conv()) is Conv
    a, b = adapter.get_essential_loop_extensions("cpu"), adapter.get_essential_loop_extensions(device="cpu")
    assert a == [] and b == [] and a is not b


def test_compiled_module():
    assert fwmod.__file__.endswith(".so")
