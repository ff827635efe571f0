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
