import pytest

from vantrel.core.gleanor import DefaultFlatGetter, GraphGetter
from vantrel.plans import plan as plan_module
from vantrel.plans import solist
from vantrel.plans.solist import Solist, UnitaryPlanType


class Split:
    def __init__(self, forward_pass=None):
        self.forward_pass = forward_pass


class Fuse:
    """Stands in for bn_fuse: records its calls and returns the model."""

    def __init__(self):
        self.calls = []

    def __call__(self, kelvar, model, gleanor, verbose=False):
        self.calls.append((kelvar, model, gleanor, verbose))
        return model


@pytest.fixture
def fuse(monkeypatch):
    recorder = Fuse()
    monkeypatch.setattr(solist, "bn_fuse", recorder)
    return recorder


def build(kind="bn_fuse", config=None, model="model", ds=None):
    config = {} if config is None else config
    return Solist(kind, "framework", {"train": Split()} if ds is None else ds, model, config, "reference")


def test_member_and_value_build_the_same_plan():
    assert [(m.name, m.value) for m in UnitaryPlanType] == [("BNFUSE", "bn_fuse")]
    a, b = build("bn_fuse"), build(UnitaryPlanType.BNFUSE)
    assert a._solist is b._solist is UnitaryPlanType.BNFUSE
    assert a.name == b.name == "bn_fuse"
    assert a.estimate_execution() == 0 and Solist._full_trainer_based is False


def test_unknown_operation_fails_before_the_merge():
    config = {"bn_fuse": {"layer_getter_pattern": "g_il"}}
    with pytest.raises(ValueError):
        build("bn_unfuse", config)
    assert config == {"bn_fuse": {"layer_getter_pattern": "g_il"}}


# configuration -> the pattern the layer getter was made from
PATTERNS = [
    ({}, "il"),
    ({"bn_fuse": {"layer_getter_pattern": "g_il"}}, "g_il"),
    ({"bn_fuse": {"layer_getter_pattern": "g_il"}, "layer_getter_pattern": "il_rf"}, "il_rf"),
]


@pytest.mark.parametrize("config, pattern", PATTERNS, ids=["default", "section", "top level"])
def test_layer_getter_pattern(monkeypatch, config, pattern):
    made = []
    monkeypatch.setattr(solist, "LayersGetter", type("Getter", (), {
        "factory": staticmethod(lambda p, fp: made.append((p, fp)) or "getter")}))
    forward_pass = object()
    plan = build(config=config, ds={"train": Split(forward_pass)})
    assert made == [(pattern, forward_pass)] and plan.layer_getter == "getter"
    assert plan.config["layer_getter_pattern"] == pattern and "bn_fuse" not in config


def test_constructor_errors():
    config = {"bn_fuse": {"layer_getter_pattern": "g_il"}}
    with pytest.raises(KeyError, match="train"):
        build(config=config, ds={})
    assert "bn_fuse" not in config  # the merge had run
    with pytest.raises(AssertionError, match="forward_pass' is None"):
        build(config={"layer_getter_pattern": "g_il"})
    assert isinstance(build(config={"layer_getter_pattern": "g_il"}, ds={"train": Split(object())}).layer_getter,
                      GraphGetter)
    assert isinstance(build().layer_getter, DefaultFlatGetter)


def test_run_fuses_the_current_model_in_place_with_a_new_kelvar_and_leaves_the_memo(fuse):
    plan = build()
    plan.model = "later model"
    memo = plan_module._PREPARED = ("some plan", "its helper")
    try:
        assert plan.run() == "later model"
        assert plan.run(use_cache=True) == "later model"
        assert plan_module._PREPARED is memo
    finally:
        plan_module._PREPARED = None
    (k1, model, getter, verbose), (k2, *_) = fuse.calls
    assert model == "later model" and getter is plan.layer_getter and verbose is True
    assert k1 is not k2 and k1.framework == "framework"


def test_an_operation_without_a_rewrite_is_refused(fuse):
    plan = build()
    plan._solist = "something else"
    with pytest.raises(RuntimeError, match="Unknown UnitaryPlanType"):
        plan.run()
    assert fuse.calls == []


def test_real_run_folds_every_batch_norm():
    torch = pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import digits_support as digits

    with digits.one_thread():
        real_run(torch, digits)


def real_run(torch, digits):
    framework, splits, reference = digits.setup()
    model = reference.clone()
    config = {"bn_fusion": True, "full_trainer": digits.full_trainer(1), "target": 0.9}
    images = next(iter(splits["test"]))[0]
    with torch.no_grad():
        before = reference.native_model.eval()(images)
    fused = Solist("bn_fuse", framework, splits, model, config, reference).run()
    assert fused is model
    native = fused.native_model.eval()
    assert not any(isinstance(m, torch.nn.modules.batchnorm._BatchNorm) for m in native.modules())
    with torch.no_grad():
        assert torch.allclose(native(images), before, atol=1e-4, rtol=0)
    assert digits.measured_accuracy(fused, splits) == digits.measured_accuracy(reference, splits)
    assert digits.parameters(fused) < digits.parameters(reference)
