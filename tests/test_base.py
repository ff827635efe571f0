import math

import pytest

from vantrel.core.gleanor import LayersGetter
from vantrel.core.kelvar.kelvar import LayerOperation, LayerOperationFactory
from vantrel.core.transmutation import base
from vantrel.core.transmutation.base import (ABKelvarApplicator, KelvarPolicyPivotsGenerator, NoneOperation,
                                             _pivot_position, select_operations_param)


class ListGetter(LayersGetter):
    def __init__(self):
        super().__init__(lambda layer: True)

    def get_from_model(self, model):
        return [layer for layer in model.layers if self.condition(layer)]


class Model:
    def __init__(self, n):
        self.layers = ["L{}".format(i) for i in range(n)]
        self.replaced = []

    def replace_layer(self, old, new, operation):
        self.replaced.append((old, new, operation.name))


class Named(LayerOperationFactory):
    def __init__(self, name):
        self.name = name

    def _make_layer_op(self, layer):
        return self.name, {"tag": self.name + ":" + layer}

    @staticmethod
    def make_from_args(layer, name):
        return Named(name).make_layer_op(layer)


class Registry:
    """Stands for Kelvar: every operation gives a new layer named after it."""
    framework = None

    def execute(self, operation):
        return operation.name + "(" + operation.layer + ")"


class Applicator(ABKelvarApplicator):
    logged = None

    @property
    def _kelvar_generator(self):
        return KelvarPolicyPivotsGenerator((self.a, self.b), (NoneOperation(), Named("low"), Named("high")),
                                           absolute_pivots=self.absolute_ab, layer_getter=self.layer_getter)

    @property
    def _to_log(self):
        return lambda operations: setattr(Applicator, "logged", [op.name for op in operations])


# pivot, count, absolute, position
PIVOTS = [
    (0.0, 10, False, 0), (1.0, 10, False, 10), (0.25, 10, False, 3), (0.24, 10, False, 2),
    (0.5, 5, False, 3), (0.1, 5, False, 1), (0.05, 50, False, 3), (0.35, 20, False, 7),
    (0.1, 4, False, 0), (0.5, 0, False, 0),
    (3, 10, True, 3), (3.0, 10, True, 3), (12, 10, True, 10), (0, 0, True, 0),
]


@pytest.mark.parametrize("pivot, count, absolute, position", PIVOTS,
                         ids=["{}of{}{}".format(p, c, "abs" if a else "") for p, c, a, _ in PIVOTS])
def test_one_rounding_rule_for_pivots(pivot, count, absolute, position):
    assert _pivot_position(pivot, count, absolute) == position


@pytest.mark.parametrize("pivot, absolute, error", [
    pytest.param(-1, True, ValueError, id="negative"),
    pytest.param(1.5, True, ValueError, id="fractional-absolute"),
    pytest.param(1.5, False, ValueError, id="relative-above-one"),
    pytest.param(math.nan, False, ValueError, id="nan"),
    pytest.param(math.inf, True, ValueError, id="inf"),
    pytest.param("1", False, TypeError, id="text"),
    pytest.param(True, True, TypeError, id="bool"),
])
def test_bad_pivots_are_refused(pivot, absolute, error):
    with pytest.raises(error):
        _pivot_position(pivot, 10, absolute)


# a, b, absolute, names of 5 layers
REGIONS = [
    (0, 1, False, ["low"] * 5),
    (0, 5, True, ["low"] * 5),
    (2, 4, True, [None, None, "low", "low", "high"]),
    (0.2, 0.6, False, [None, "low", "low", "high", "high"]),
    (4, 2, True, [None, None, None, None, "high"]),
    (0, 0, True, ["high"] * 5),
    (5, 5, True, [None] * 5),
]


@pytest.mark.parametrize("a, b, absolute, names", REGIONS, ids=["{}-{}{}".format(a, b, "abs" if ab else "")
                                                               for a, b, ab, _ in REGIONS])
def test_regions_are_half_open_and_apply_agrees_with_the_queries(a, b, absolute, names):
    applicator = Applicator(Registry(), a, b, layer_getter=ListGetter(), absolute_ab=absolute)
    model = Model(5)
    layers = applicator.get_layers(model)
    assert applicator.get_methods_names(layers) == names
    pa, pb = applicator.make_a_b(layers)
    assert 0 <= pa <= pb <= 5
    assert names == [None] * pa + ["low"] * (pb - pa) + ["high"] * (5 - pb)
    assert applicator.apply(model) is model
    assert [name for _, _, name in model.replaced] == [n for n in names if n is not None]
    assert [old for old, _, _ in model.replaced] == [l for l, n in zip(layers, names) if n is not None]


def test_apply_logs_only_when_verbose_and_passes_its_policy():
    rounds = []

    class Policy:
        def begin_fine_tuning_round(self, operations):
            rounds.append(len(operations))
            return self

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def fine_tune(self, model, operation, new_layers):
            rounds.append(new_layers)

    Applicator.logged = None
    applicator = Applicator(Registry(), 1, 3, layer_getter=ListGetter(), absolute_ab=True, honel=Policy())
    applicator.apply(Model(3))
    assert Applicator.logged is None
    assert rounds == [3, "low(L1)", "low(L2)"]
    applicator.apply(Model(3), verbose=True)
    assert Applicator.logged == [None, "low", "low"]


def test_get_op_param_reads_params_and_names():
    applicator = Applicator(Registry(), 1, 2, layer_getter=ListGetter(), absolute_ab=True)
    layers = ["x", "y", "z"]
    assert applicator._get_op_param("tag", layers) == [None, "low:y", "high:z"]
    with pytest.raises(TypeError, match="layers"):
        applicator._get_op_param("tag")


def test_applicator_is_abstract_and_refuses_unknown_settings():
    with pytest.raises(TypeError, match="_kelvar_generator"):
        ABKelvarApplicator(Registry(), 0, 1)
    with pytest.raises(TypeError):
        Applicator(Registry(), 0, 1, colour="red")
    with pytest.raises(TypeError):
        Applicator(Registry(), "a", 1)
    made = Applicator(Registry(), 0.1, 0.5)
    assert (made.a, made.b, made.absolute_ab, made.honel) == (0.1, 0.5, False, None)
    assert isinstance(made.layer_getter, LayersGetter)
    assert made._select_operations_param_func is select_operations_param


def test_none_operation_and_parameter_selection():
    op = NoneOperation().make_layer_op("L")
    assert (op.name, op.layer, op.params) == (None, "L", {})
    assert NoneOperation.make_from_args("L").name is None
    ops = [LayerOperation("cp", "a", {"rank": (2, 2)}), op, None, LayerOperation("svd", "b", {"rank": (1, 1)})]
    assert select_operations_param(ops, "name") == ["cp", None, None, "svd"]
    assert select_operations_param(ops, "rank") == [(2, 2), None, None, (1, 1)]
    with pytest.raises(KeyError):
        select_operations_param([LayerOperation("cp", "a", {})], "rank")


def test_generator_checks_its_shape():
    with pytest.raises(ValueError, match="pair"):
        KelvarPolicyPivotsGenerator((0, 1, 2), (NoneOperation(),) * 3)
    with pytest.raises(ValueError, match="three"):
        KelvarPolicyPivotsGenerator((0, 1), (NoneOperation(),) * 2)
    assert "ABKelvarApplicator" in dir(base)
