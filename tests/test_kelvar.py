import inspect
import pickle

import pytest

from vantrel.core.kelvar import kelvar as K
from vantrel.core.kelvar.kelvar import Kelvar, LayerOperation, LayerOperationFactory


class Linear:
    """Stands for a layer wrapper; only its class name is printed."""


class Recorder:
    """An operator class that records how it was built and what it was asked."""
    built = []

    def __init__(self, framework, **params):
        self.framework, self.params = framework, params
        Recorder.built.append(self)

    def transform_layer(self, layer):
        return self.params.get("result", [layer, layer])

    def estimate_size(self, layer):
        return 42


class Strict:
    def __init__(self, framework, rank):
        self.rank = rank

    def transform_layer(self, layer):
        return None


@pytest.fixture
def registry(monkeypatch):
    """An isolated registry: the class-level mapping is restored after the test."""
    monkeypatch.setattr(Kelvar, "OPERATORS", dict(Kelvar.OPERATORS))
    Recorder.built = []
    return Kelvar


# --- LayerOperation -----------------------------------------------------------

def test_operation_has_three_plain_fields_and_no_others():
    layer = Linear()
    op = LayerOperation("cp", layer, {})
    assert (op.name, op.layer, op.params) == ("cp", layer, {})
    op.name, op.params = None, None
    assert op.name is None and op.params is None
    with pytest.raises(AttributeError):
        op.extra = 1
    assert LayerOperation(name="svd", layer=1, params={"rank": 2}).params == {"rank": 2}
    with pytest.raises(TypeError):
        LayerOperation("svd", 1)


def test_operation_text_names_the_layer_class_not_the_layer():
    assert str(LayerOperation("cp", Linear(), {})) == "(Linear, cp, {})"
    assert repr(LayerOperation(None, Linear(), {"rank": (4, 8)})) == "(Linear, None, {'rank': (4, 8)})"


def test_operations_compare_by_identity_and_pickle():
    a, b = LayerOperation("cp", 1, {}), LayerOperation("cp", 1, {})
    assert a != b and a == a and len({a, b}) == 2
    copy = pickle.loads(pickle.dumps(LayerOperation("svd", 3, {"rank": 2})))
    assert (copy.name, copy.layer, copy.params) == ("svd", 3, {"rank": 2})


# --- LayerOperationFactory ----------------------------------------------------

class HalfFactory(LayerOperationFactory):
    def __init__(self, result=("tucker", {"rank": 3})):
        self.result = result

    def _make_layer_op(self, layer):
        return self.result


class Factory(HalfFactory):
    @staticmethod
    def make_from_args(layer, *args, **kwargs):
        return Factory(*args, **kwargs).make_layer_op(layer)


def test_factory_needs_both_abstract_operations():
    with pytest.raises(TypeError, match="make_from_args"):
        HalfFactory()
    with pytest.raises(TypeError):
        LayerOperationFactory()
    op = Factory.make_from_args("layer", ("cp", {"rank": 1}))
    assert (op.name, op.layer, op.params) == ("cp", "layer", {"rank": 1})


@pytest.mark.parametrize("result", [("a", {}, 1), ("a",), "abc", ()], ids=["three", "one", "text-of-three", "empty"])
def test_make_layer_op_needs_exactly_two_values(result):
    with pytest.raises(ValueError, match="unpack"):
        Factory(result).make_layer_op("layer")


def test_abstract_members_raise_not_implemented_without_message():
    class Calls(LayerOperationFactory):
        def _make_layer_op(self, layer):
            return super()._make_layer_op(layer)

        @staticmethod
        def make_from_args(layer, *args, **kwargs):
            return LayerOperationFactory.make_from_args(layer, *args, **kwargs)

    for call in (lambda: Calls().make_layer_op(1), lambda: Calls.make_from_args(1)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


# --- Kelvar -------------------------------------------------------------------

def test_registry_is_one_class_level_mapping(registry):
    framework = object()
    Kelvar.register_operator("tucker", Strict)
    Kelvar.register_operator("tucker", Recorder)
    assert Kelvar.OPERATORS["tucker"] is Recorder
    assert Kelvar(framework).OPERATORS is Kelvar.OPERATORS

    class Sub(Kelvar):
        pass

    Sub.register_operator("cp", Recorder)
    assert Kelvar.OPERATORS["cp"] is Recorder
    layer = Linear()
    result = Sub(framework).execute(LayerOperation("tucker", layer, {}))
    assert result == [layer, layer]
    assert Recorder.built[-1].framework is framework and Recorder.built[-1].params == {}


def test_execute_builds_a_fresh_operator_for_every_call(registry):
    Kelvar.register_operator("x", Recorder)
    kelvar = Kelvar("fw")
    op = LayerOperation("x", Linear(), {"result": None, "rank": 2})
    assert kelvar.execute(op) is None
    assert kelvar.estimate_size(op) == 42
    assert len(Recorder.built) == 2 and Recorder.built[0] is not Recorder.built[1]
    assert Recorder.built[0].params == {"result": None, "rank": 2}


@pytest.mark.parametrize("name", ["nope", None, "Tucker"], ids=["unknown", "none", "case"])
def test_unregistered_name_raises_before_any_operator_exists(registry, name):
    Kelvar.register_operator("tucker", Recorder)
    before = dict(Kelvar.OPERATORS)
    for call in (Kelvar("fw").execute, Kelvar("fw").estimate_size):
        with pytest.raises(NotImplementedError) as info:
            call(LayerOperation(name, Linear(), {}))
        assert str(info.value) == "Unsupported kelvar operation: {}".format(name)
    assert Recorder.built == [] and Kelvar.OPERATORS == before


def test_a_false_registry_entry_counts_as_missing(registry):
    Kelvar.register_operator("gone", None)
    with pytest.raises(NotImplementedError, match="Unsupported kelvar operation: gone"):
        Kelvar("fw").execute(LayerOperation("gone", 1, {}))


@pytest.mark.parametrize("params,message", [
    (None, "mapping"),
    ([("rank", 1)], "mapping"),
    ({1: 2}, "strings"),
    ({"size": 1}, "size"),
], ids=["none", "pairs", "non-text-key", "unknown-keyword"])
def test_bad_params_fail_with_a_type_error(registry, params, message):
    Kelvar.register_operator("strict", Strict)
    with pytest.raises(TypeError, match=message):
        Kelvar("fw").execute(LayerOperation("strict", Linear(), params))


def test_params_whose_keys_cannot_be_looked_up(registry, failed_lookup):
    """An ordinary error makes them no mapping; a Ctrl-C stops the operation."""
    failure, raised = failed_lookup

    class Params(dict):
        def __getattribute__(self, name):
            if name == "keys":
                raise failure
            return super().__getattribute__(name)

    Kelvar.register_operator("strict", Strict)
    with pytest.raises(raised or TypeError, match=None if raised else "mapping"):
        Kelvar("fw").execute(LayerOperation("strict", Linear(), Params(rank=1)))


def test_a_call_that_does_not_fit_when_its_words_cannot_be_found(monkeypatch, failed_lookup):
    """The host's words for a bad call come from binding the arguments to the
    signature; that binding failing leaves the call's own TypeError, unless it
    was the user's Ctrl-C."""
    failure, raised = failed_lookup

    def bind(self, *args, **kwargs):
        raise failure

    monkeypatch.setattr(inspect.Signature, "bind", bind)
    with pytest.raises(raised or TypeError):
        Kelvar("fw").execute(colour=1)


def test_make_operator_builds_an_operation_and_runs_nothing(registry):
    op = Kelvar.make_operator("svd", "layer", {"rank": 3})
    assert isinstance(op, LayerOperation) and (op.name, op.layer, op.params) == ("svd", "layer", {"rank": 3})
    assert Recorder.built == []


@pytest.mark.parametrize("call,name,params", [
    (lambda k, l: k.tucker(l, (4, 8)), "tucker", {"rank": (4, 8), "init_method": "svd"}),
    (lambda k, l: k.tucker(l, 3, init_method="random", raise_scipy=True), "tucker",
     {"raise_scipy": True, "rank": 3, "init_method": "random"}),
    (lambda k, l: k.cp(l, 5, tol=0.1), "cp", {"tol": 0.1, "rank": 5, "init_method": "svd"}),
    (lambda k, l: k.svd_linear(l, 2), "svd", {"rank": 2}),
    (lambda k, l: k.tensor_slicing(l, (2, 3), expansion_algorithm=3), "slicing",
     {"expansion_algorithm": 3, "rank": (2, 3)}),
    (lambda k, l: k.abscale(l, 0.5, beta=1.0), "abscale", {"beta": 1.0, "alpha": 0.5}),
    (lambda k, l: k.identity(l), "identity", {}),
], ids=["tucker", "tucker-extra", "cp", "svd", "slicing", "abscale", "identity"])
def test_convenience_operations(registry, monkeypatch, call, name, params):
    seen = []
    monkeypatch.setattr(Kelvar, "execute", lambda self, op: seen.append(op) or "done")
    layer = Linear()
    assert call(Kelvar("fw"), layer) == "done"
    (op,) = seen
    assert (op.name, op.layer, op.params) == (name, layer, params)
    assert list(op.params) == list(params)


def test_module_logger_is_named_after_the_module():
    assert K.logger.name == "vantrel.core.kelvar.kelvar"


# --- KelvarExecutor -------------------------------------------------------------

import logging  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

from vantrel.core.gleanor import DefaultFlatGetter, LayersGetter  # noqa: E402
from vantrel.core.kelvar.honel import PredefinedHonel  # noqa: E402
from vantrel.core.kelvar.kelvar import KelvarExecutor, KelvarGenerator  # noqa: E402
from vantrel.framework.tessel import BaseConvolution  # noqa: E402
from vantrel_torch import layers as L  # noqa: E402
from vantrel_torch.model import TorchModel  # noqa: E402


@pytest.fixture
def log(monkeypatch, caplog):
    monkeypatch.setattr(K, "logger", logging.getLogger("test.kelvar"))
    caplog.set_level(logging.DEBUG, logger="test.kelvar")
    return caplog


class Journal:
    """A model and a policy double writing one shared journal."""

    def __init__(self):
        self.entries = []

    def replace_layer(self, old, new, operation):
        self.entries.append(("replace", operation.name, new))

    def fine_tune(self, model, operation, new_layers):
        self.entries.append(("fine_tune", operation.name))

    def begin_fine_tuning_round(self, operations):
        journal = self

        class Round:
            def __enter__(self):
                journal.entries.append(("enter", len(operations)))
                return journal

            def __exit__(self, *exc):
                journal.entries.append(("exit", exc[0]))
                return False

        return Round()


class Answer:
    """Operator that returns the params' "result" (default: a list of one new layer)."""

    def __init__(self, framework, result="new"):
        self.result = result

    def transform_layer(self, layer):
        return self.result


def test_executor_applies_in_order_and_blanks_abandoned_operations(registry, log):
    Kelvar.register_operator("x", Answer)
    journal = Journal()
    empty = []
    operations = [LayerOperation("x", 1, {"result": "a"}), None, LayerOperation("x", 2, {"result": None}),
                  LayerOperation(None, 3, {}), LayerOperation("x", 4, {"result": empty})]
    kept = list(operations)
    assert KelvarExecutor(Kelvar("fw")).execute(journal, operations, journal) is journal
    assert journal.entries == [("enter", 5), ("replace", "x", "a"), ("fine_tune", "x"),
                               ("replace", "x", empty), ("fine_tune", "x"), ("exit", None)]
    assert operations == [kept[0], None, None, kept[3], kept[4]]
    assert [r.getMessage() for r in log.records] == [
        "Applying 1/5 operators", "Updating model", "Skipping 2/5 operators", "Applying 3/5 operators",
        "Operator (int, x, {'result': None}) returned None, no update", "Skipping 4/5 operators",
        "Applying 5/5 operators", "Updating model"]
    assert {r.levelno for r in log.records} == {logging.DEBUG}


def test_executor_without_policy_never_trains_and_empty_list_logs_nothing(registry, log):
    Kelvar.register_operator("x", Answer)
    journal = Journal()
    KelvarExecutor(Kelvar("fw")).execute(journal, [LayerOperation("x", 1, {})])
    assert journal.entries == [("replace", "x", "new")]
    log.clear()
    assert KelvarExecutor(Kelvar("fw")).execute(journal, []) is journal
    assert log.records == []


def test_an_unregistered_name_stops_the_run_after_earlier_operations(registry):
    Kelvar.register_operator("x", Answer)
    journal = Journal()
    operations = [LayerOperation("x", 1, {}), LayerOperation("nope", 2, {}), LayerOperation("x", 3, {})]
    with pytest.raises(NotImplementedError, match="Unsupported kelvar operation: nope"):
        KelvarExecutor(Kelvar("fw")).execute(journal, operations, journal)
    assert journal.entries == [("enter", 3), ("replace", "x", "new"), ("fine_tune", "x"),
                               ("exit", NotImplementedError)]


@pytest.mark.parametrize("operations,error", [
    ((op for op in [LayerOperation("x", 1, {})]), TypeError),
    ((LayerOperation("x", 1, {"result": None}),), TypeError),
], ids=["no-length", "immutable"])
def test_operation_lists_need_length_and_item_assignment(registry, operations, error):
    Kelvar.register_operator("x", Answer)
    with pytest.raises(error):
        KelvarExecutor(Kelvar("fw")).execute(Journal(), operations)


def test_a_round_that_suppresses_an_error_returns_the_model(registry):
    class Swallow(Journal):
        def begin_fine_tuning_round(self, operations):
            journal = self

            class Round:
                def __enter__(self):
                    return journal

                def __exit__(self, *exc):
                    journal.entries.append(("exit", exc[0]))
                    return True

            return Round()

    journal = Swallow()
    assert KelvarExecutor(Kelvar("fw")).execute(journal, [LayerOperation("nope", 1, {})], journal) is journal
    assert journal.entries == [("exit", NotImplementedError)]


# --- end to end on a torch model ------------------------------------------------

class SmallResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.block = nn.Conv2d(8, 8, 3, padding=1)
        self.head = nn.Linear(8, 5)

    def forward(self, x):
        x = torch.relu(self.bn(self.stem(x)))
        x = x + self.block(x)
        return self.head(x.mean((2, 3)))


class LowRank:
    """Splits a convolution into a pointwise reduction and the original kernel."""

    def __init__(self, framework, rank):
        self.rank = rank

    def transform_layer(self, layer):
        if self.rank is None:
            return None
        first = L.TorchConv2d(in_channels=layer.in_channels, out_channels=self.rank, kernel_size=1, use_bias=False)
        second = L.TorchConv2d(in_channels=self.rank, out_channels=layer.out_channels,
                               kernel_size=layer.kernel_size, padding=layer.padding, use_bias=True)
        return [first, second]


class Halve:
    def __init__(self, framework):
        pass

    def transform_layer(self, layer):
        layer.weights = layer.weights * 0.5
        return layer


def test_executor_on_a_torch_model(registry):
    Kelvar.register_operator("tucker", LowRank)
    Kelvar.register_operator("abscale", Halve)
    model = TorchModel(SmallResNet())
    x = torch.randn(2, 3, 8, 8)
    stem, bn, block, head = model.flat_view()
    head_weights = head.weights
    operations = [LayerOperation("tucker", stem, {"rank": 2}), LayerOperation("tucker", block, {"rank": None}),
                  LayerOperation("abscale", head, {}), LayerOperation("nope", bn, {}),
                  LayerOperation("tucker", bn, {"rank": 2})]
    policy = PredefinedHonel(None, [False] * 5)
    with pytest.raises(NotImplementedError, match="nope"):
        KelvarExecutor(Kelvar("fw")).execute(model, operations, policy)
    assert operations[1] is None
    assert [(o.name, o.params, o.target) for o in model.operations] == [
        ("tucker", {"rank": 2}, "stem"), ("abscale", {}, "head")]
    native = model.native_model
    assert isinstance(native.stem, nn.Sequential) and [m.out_channels for m in native.stem] == [2, 8]
    assert native.block is block.to_native() and native.head is head.to_native()
    np.testing.assert_allclose(head.weights, head_weights * 0.5)
    group = model.layer_group[0]
    assert group.meta == {"primitive": "tucker"} and [l.to_native() for l in group] == list(native.stem)
    assert model.native_model(x).shape == (2, 5)


def test_generator_holds_or_builds_its_getter():
    class Every(KelvarGenerator):
        def generate(self, model):
            return [LayerOperation("identity", layer, {}) for layer in self.get_layers(model)]

    getter = DefaultFlatGetter(include_linear=True, include_last_linear=True)
    assert Every(getter).layer_getter is getter
    made = Every()
    assert type(made.layer_getter) is DefaultFlatGetter and made.layer_getter.remove_first is False
    assert type(Every("il_rf").layer_getter) is DefaultFlatGetter and Every("il_rf").layer_getter.remove_first
    model = TorchModel(SmallResNet())
    assert [op.layer for op in Every(getter).generate(model)] == [l for l in model.flat_view()
                                                                   if not isinstance(l, L.TorchBatchNorm2d)]
    assert Every().get_layers(TorchModel(nn.Sequential(nn.ReLU()))) == []
    with pytest.raises(TypeError):
        KelvarGenerator()

    class Base(KelvarGenerator):
        def generate(self, model):
            return super().generate(model)

    with pytest.raises(NotImplementedError):
        Base().generate(model)


# --- the package initialiser ----------------------------------------------------

import importlib.abc  # noqa: E402
import importlib.util  # noqa: E402
import sys  # noqa: E402

import vantrel.core.kelvar as kelvar_package  # noqa: E402

PRIMITIVES = "vantrel.core.kelvar._primitive"


class FakePrimitives(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Stands in for the primitives module: loading it runs `body`."""

    def __init__(self, body):
        self.body = body

    def find_spec(self, fullname, path=None, target=None):
        if fullname == PRIMITIVES:
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        self.body(module)


def run_initialiser():
    spec = importlib.util.spec_from_file_location("vantrel.core.kelvar", kelvar_package.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def missing_dependency(module):
    raise ModuleNotFoundError("No module named 'tensorly'", name="tensorly")


def broken(module):
    raise ImportError("half-built module")


@pytest.mark.parametrize("body,error", [
    (lambda module: setattr(module, "loaded", True), None),
    (missing_dependency, ModuleNotFoundError),
    (broken, ImportError),
], ids=["present", "missing-dependency", "broken"])
def test_initialiser_loads_the_primitives_module(monkeypatch, body, error):
    monkeypatch.delitem(sys.modules, PRIMITIVES, raising=False)
    monkeypatch.setattr(sys, "meta_path", [FakePrimitives(body)] + sys.meta_path)
    if error is None:
        run_initialiser()
        assert sys.modules[PRIMITIVES].loaded is True
    else:
        with pytest.raises(error):
            run_initialiser()


def test_initialiser_accepts_an_absent_primitives_module(monkeypatch):
    from vantrel.core.kelvar import kelvar as machinery

    monkeypatch.setitem(sys.modules, PRIMITIVES, None)  # the import system's "no such module"
    module = run_initialiser()
    assert (module.Kelvar, module.LayerOperation, module.KelvarExecutor) == (
        machinery.Kelvar, machinery.LayerOperation, machinery.KelvarExecutor)
    assert module.__all__ == ["Kelvar", "KelvarExecutor", "LayerOperation"]
    assert sys.modules[PRIMITIVES] is None


def test_package_offers_the_machinery_and_a_full_registry():
    from vantrel.core.kelvar import kelvar as machinery

    assert (kelvar_package.Kelvar, kelvar_package.LayerOperation, kelvar_package.KelvarExecutor) == (
        machinery.Kelvar, machinery.LayerOperation, machinery.KelvarExecutor)
    assert "tucker" in kelvar_package.Kelvar.OPERATORS
