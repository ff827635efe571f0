import logging
import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import plan_doubles as doubles  # noqa: E402
from plan_doubles import PROBE_IDS, PROBES, Helper, Model, Script, Tracker, full_trainer  # noqa: E402
from plan_doubles import search_config as config  # noqa: E402

from vantrel.plans import braisel  # noqa: E402
from vantrel.plans.braisel import Braisel, CookingPlan  # noqa: E402


class Chef:
    """The slicing chef: cooks through the test's Script."""

    made = []

    def __init__(self, model, kelvar=None, scaling="same", rank_multiple=1, decomposer=None):
        self.model, self.kelvar, self.scaling, self.rank_multiple = model, kelvar, scaling, rank_multiple
        self.decomposer = decomposer
        Chef.made.append(self)

    def cook(self, temperature):
        return Helper.script.candidate(self.model, temperature)


class DecompositionChef(Chef):
    def __init__(self, decomposer, model, scaling="same", rank_multiple=1):
        super().__init__(model, None, scaling, rank_multiple, decomposer)


class FakeDecomposer:
    def __init__(self, kelvar, **kwargs):
        self.kelvar, self.kwargs = kelvar, kwargs


@pytest.fixture(autouse=True)
def doubled(request, monkeypatch):
    monkeypatch.setattr(Chef, "made", [])
    with doubles.doubles_in(request, monkeypatch, braisel, SimpleLoop=Helper, TensorSlicingBased=Chef,
                            DecompositionBased=DecompositionChef, Decomposer=FakeDecomposer):
        yield


def braisel_plan(cfg=None, model=None, reference=None, **kwargs):
    model = Model() if model is None else model
    reference = Model(name="reference") if reference is None else reference
    return Braisel("framework", {"train": doubles.Split()}, model, config() if cfg is None else cfg, reference, **kwargs)


@pytest.mark.parametrize("resolution, verdicts, sizes, threshold, trained, dropped, result",
                         [p[1:] for p in PROBES + doubles.COOKING_THRESHOLDS],
                         ids=PROBE_IDS + [p[0] for p in doubles.COOKING_THRESHOLDS])
def test_probe_sequences(resolution, verdicts, sizes, threshold, trained, dropped, result):
    grid = np.linspace(0.05, 0.95, resolution)
    Helper.script = script = Script(grid, verdicts, sizes)
    model, reference, tracker = Model(), Model(name="reference"), Tracker()
    plan = braisel_plan(config(temperature_resolution=resolution, compression_rate_threshold=threshold),
                        model, reference, second_best_tracker=tracker)
    best = plan.run(use_cache=True)

    assert script.trained == trained
    assert [i for i in script.made if i not in script.trained] == dropped
    assert script.verdicts == []  # every scripted fine-tuning happened
    if result is None:
        assert best is model
    else:
        assert best.value == grid[result] and best.trained and best.name == "Cooked Model"
    assert model.value is None and not model.trained
    doubles.check_tracker_and_passes(plan, script, tracker, grid, verdicts, dropped)
    helper, = Helper.built
    assert helper.calls == [("make_and_loop", "userinfo")] * len(trained)
    assert len(Chef.made) == 1 and Chef.made[0].model is model


# whose size is bad, the size: a size the check cannot compare would let any candidate through, or none
BAD_SIZES = [("candidate", math.nan), ("candidate", math.inf), ("candidate", 0.0),
             ("best model", math.nan), ("best model", -math.inf), ("best model", 0.0), ("best model", -100.0)]


@pytest.mark.parametrize("whose, size", BAD_SIZES, ids=["{} {}".format(w, s) for w, s in BAD_SIZES])
def test_a_size_the_check_cannot_compare_is_refused_before_fine_tuning(whose, size):
    grid = np.linspace(0.05, 0.95, 31)
    Helper.script = script = Script(grid, "P", {15: size} if whose == "candidate" else {})
    model = Model(size=size) if whose == "best model" else Model()
    plan = braisel_plan(config(temperature_resolution=31, compression_rate_threshold=0.05), model)
    with pytest.raises(ValueError, match="^The {}'s 'model_size' must be a finite positive number".format(whose)):
        plan.run()
    assert script.made == [15] and script.trained == []


def test_each_candidate_is_compared_with_the_reference_on_the_configured_device():
    grid = np.linspace(0.05, 0.95, 3)
    Helper.script = Script(grid, "PF")
    reference = Model(name="reference")
    trained = []
    original = Script.train

    def train(self, model):
        trained.append(original(self, model))
        return trained[-1]

    Helper.script.train = train.__get__(Helper.script)
    braisel_plan(config(temperature_resolution=3, device="gpu"), reference=reference).run()
    for candidate in trained:
        compares = [c for c in candidate.profiler.calls if c[0] == "compare"]
        assert compares == [("compare", reference.profiler, "gpu", "debug", True)]


def test_search_log(monkeypatch):
    log = doubles.capture(monkeypatch, braisel)
    Helper.script = Script(np.linspace(0.05, 0.95, 31), "PPPP", {15: 96})
    braisel_plan().run()
    debug = log.lines(logging.DEBUG)
    assert debug[:3] == ["Starting BSC with 5 steps", "Step 1, Cooking model at 0.500000 temperature",
                         "Compression threshold not met, moving more to left"]
    assert debug[3] == "Step 1, Cooking model at 0.260000 temperature"
    assert log.lines(25) == ["Step 1", "Step 1", "Step 2", "Step 3", "Step 4"]


def test_resolution_one_logs_one_step(monkeypatch):
    log = doubles.capture(monkeypatch, braisel)
    Helper.script = Script([0.05], "P")
    braisel_plan(config(temperature_resolution=1)).run()
    assert log.lines(logging.DEBUG)[0] == "Starting BSC with 1 steps"


# A step fine-tunes for "epochs" epochs, evaluating every "eval_freq" epochs
# but the first "eval_skip" times, and evaluates once more in its comparison.
# resolution, epochs, eval_freq, eval_skip, epoch time, inference time -> (steps, seconds)
ESTIMATES = [
    (31, 100, 1, 0, 2.0, 3.0, (5, 5 * (200 + 101 * 3))),
    (31, 100, 2, 0, 2.0, 3.0, (5, 5 * (200 + 51 * 3))),
    (31, 100, 1, 5, 2.0, 3.0, (5, 5 * (200 + 96 * 3))),
    (1, 10, 1, 0, 2.0, 3.0, (1, 20 + 11 * 3)),
    (2, 10, 1, 0, 2.0, 3.0, (2, 2 * (20 + 11 * 3))),
    (32, 1, 4, 0, 1.0, 2.0, (6, 6 * (1 + 1 * 2))),
]


@pytest.mark.parametrize("resolution, epochs, eval_freq, eval_skip, epoch_time, inference_time, expected", ESTIMATES,
                         ids=["default", "eval every 2", "eval_skip 5", "resolution 1", "resolution 2",
                              "resolution 32"])
def test_estimate(monkeypatch, resolution, epochs, eval_freq, eval_skip, epoch_time, inference_time, expected):
    log = doubles.capture(monkeypatch, braisel)
    monkeypatch.setattr(Helper, "epoch_time", epoch_time)
    model, reference = Model(), Model(name="reference")
    reference.inference_time = inference_time
    section = full_trainer(epochs=epochs, eval_freq=eval_freq, eval_skip=eval_skip)
    plan = braisel_plan(config(temperature_resolution=resolution, full_trainer=section), model, reference)
    steps, seconds = plan.estimate_execution()
    assert steps == expected[0] and seconds == pytest.approx(expected[1])
    helper, = Helper.built
    (_, timed, nb_batch), = helper.calls
    assert nb_batch == 5 and timed is not model and model.clones == 1
    assert ("compute_status", "inference_time", 1, None) in reference.profiler.calls
    assert log.lines(logging.DEBUG)[0] == (
        "BSC estimation: {} steps, {} epochs per step, {:f} estimated epoch time, {:f} inference time, {} eval freq"
        .format(expected[0], epochs, epoch_time, inference_time, eval_freq))


def test_estimate_then_cached_run_share_one_preparation():
    Helper.script = Script(np.linspace(0.05, 0.95, 31), "P" * 10)
    plan = braisel_plan()
    plan.estimate_execution()
    plan.run(use_cache=True)
    assert len(Helper.built) == 1
    plan.run()
    assert len(Helper.built) == 2


def test_defaults_and_temperature_placeholder():
    cfg = config(honel={"loop_params": {}})
    plan = braisel_plan(cfg)
    expected = {"recipe": "slicing", "scaling": "same", "rank_multiple": 2, "compression_rate_threshold": 0.05,
                "temperature_resolution": 31, "min_temperature": 0.05, "max_temperature": 0.95, "temperature": -1}
    assert {k: plan.config[k] for k in expected} == expected
    assert "honel" not in plan.config and "honel" in cfg and cfg["temperature"] == -1
    assert (plan.N, plan.target, plan.min_temp, plan.max_temp, plan.temperature) == (31, 0.5, 0.05, 0.95, -1)
    assert (plan.eval_func, plan.eval_key, plan.eval_split, plan.device) == ("eval", "accuracy", "test", "cpu")
    temperatures, helper = plan.prepare_plan()
    assert np.allclose(temperatures, np.arange(31) * 0.03 + 0.05) and temperatures[15] == pytest.approx(0.5)
    assert helper.section == cfg["full_trainer"] and helper.ds is plan.ds and helper.framework == "framework"


def test_top_level_temperature():
    cfg = config(temperature=0.7)
    assert braisel_plan(cfg).temperature == 0.7 and cfg["temperature"] == 0.7


def test_a_temperature_of_none_is_kept_and_refused():
    """The placeholder only fills a missing key: a None the caller set is
    theirs, and the cooking plan has no temperature to take."""
    cfg = config(temperature=None)
    with pytest.raises(TypeError, match="^Cooking Plan cannot be init without a temperature$"):
        braisel_plan(cfg)
    assert cfg["temperature"] is None


def test_section_grid():
    cfg = config(bsc={"temperature_resolution": 11, "min_temperature": 0.1, "max_temperature": 0.6,
                      "temperature": 0.3})
    plan = braisel_plan(cfg)
    assert plan.N == 11 and "bsc" not in cfg
    assert np.allclose(plan.prepare_plan()[0], np.linspace(0.1, 0.6, 11))
    assert plan.temperature == -1  # the top level (placeholder) wins over the section


# setting (in the "bsc" section unless it is a "full_trainer" key), value
BAD_SETTINGS = [
    ("temperature_resolution", 0), ("temperature_resolution", -3), ("temperature_resolution", 2.0),
    ("temperature_resolution", True), ("temperature_resolution", "31"),
    ("min_temperature", 0), ("min_temperature", -0.1), ("min_temperature", math.nan),
    ("max_temperature", math.inf), ("max_temperature", 0.01), ("max_temperature", "hot"), ("max_temperature", 1.5),
    ("compression_rate_threshold", math.nan), ("eval_freq", 0), ("eval_freq", 1.5),
]


@pytest.mark.parametrize("key, value", BAD_SETTINGS, ids=["{}={!r}".format(k, v) for k, v in BAD_SETTINGS])
def test_bad_search_settings_are_refused_naming_the_key(key, value):
    cfg = config(full_trainer=full_trainer(eval_freq=value)) if key == "eval_freq" else config(bsc={key: value})
    with pytest.raises(ValueError, match="'{}'".format(key)):
        braisel_plan(cfg)


def test_a_threshold_of_1_is_refused_saying_what_0_and_below_do():
    with pytest.raises(ValueError) as caught:
        braisel_plan(config(bsc={"compression_rate_threshold": 1}))
    assert str(caught.value) == ("'compression_rate_threshold' must be below 1 (no candidate gains its whole size; "
                                 "0 or less turns the size check off), got 1")


def test_boundary_settings_are_accepted():
    plan = braisel_plan(config(bsc={"min_temperature": 0.4, "max_temperature": 0.4, "temperature_resolution": 1,
                                    "compression_rate_threshold": -1}))
    assert list(plan.prepare_plan()[0]) == [0.4]
    # a ramp lowers the temperature over the depth: above 1 it still cuts the last layers
    plan = braisel_plan(config(bsc={"scaling": "linear", "min_temperature": 1.5, "max_temperature": 1.5,
                                    "temperature_resolution": 1}))
    assert list(plan.prepare_plan()[0]) == [1.5]


def test_constructor_errors():
    cfg = {"full_trainer": full_trainer(), "device": "cpu", "bsc": {"rank_multiple": 4}}
    with pytest.raises(AssertionError):
        braisel_plan(cfg)
    assert cfg["temperature"] == -1 and "bsc" in cfg
    with pytest.raises(TypeError, match="Braisel cannot be init without a 'target'"):
        braisel_plan(config(target=None))
    with pytest.raises(TypeError, match="Braisel cannot be init without a 'temperature_resolution$"):
        braisel_plan(config(temperature_resolution=None))
    with pytest.raises(TypeError):
        Braisel("framework", {}, Model(), config(), Model(), "classification")
    with pytest.raises(KeyError, match="device"):
        braisel_plan({"full_trainer": full_trainer(), "target": 0.5})
    with pytest.raises(KeyError, match="eval_key"):
        braisel_plan(config(full_trainer={k: v for k, v in full_trainer().items() if k != "eval_key"}))
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        braisel_plan(config(full_trainer=None))


def test_model_without_profiler_stops_before_the_chef():
    tracker = Tracker()
    plan = braisel_plan(model=Model(with_profiler=False), second_best_tracker=tracker)
    with pytest.raises(AssertionError, match="Cannot run BSC if model is not profiler enabled"):
        plan.run()
    assert Chef.made == [] and tracker.calls == []


def test_the_model_current_at_run_is_cooked():
    Helper.script = Script(np.linspace(0.05, 0.95, 31), "FFFFF")
    plan = braisel_plan()
    later = Model(size=80)
    plan.model = later
    assert plan.run() is later and Chef.made[0].model is later


# --- CookingPlan --------------------------------------------------------------------------------

def cooking_plan(cfg):
    return CookingPlan("framework", {"train": None}, Model(), cfg, Model(name="reference"))


def test_cooking_plan_cooks_once_and_trains_once():
    Helper.script = Script([0.4], "P")
    cfg = {"full_trainer": full_trainer(), "temperature": 0.4, "bsc": {"temperature": 0.3}, "honel": {}}
    plan = cooking_plan(cfg)
    assert {k: plan.config[k] for k in ("recipe", "scaling", "rank_multiple", "compression_rate_threshold")} == {
        "recipe": "slicing", "scaling": "same", "rank_multiple": 2, "compression_rate_threshold": 0.05}
    assert "honel" not in plan.config and "honel" in cfg
    result = plan.run()
    assert result.value == 0.4 and result.trained and plan.model.value is None
    chef, = Chef.made
    assert (chef.scaling, chef.rank_multiple, type(chef.kelvar).__name__) == ("same", 2, "Kelvar")
    helper, = Helper.built
    assert helper.calls == [("make_and_loop", "debug")]


def test_cooking_plan_estimate():
    plan = cooking_plan({"full_trainer": full_trainer(epochs=100), "temperature": 0.4})
    assert plan.estimate_execution() == (1, 200.0)


@pytest.mark.parametrize("decomposer, kelvar", [
    ({"a": 0.2}, "made"), ({"kelvar": "given", "a": 0.2}, "given"),
], ids=["settings without kelvar", "settings with kelvar"])
def test_decomposer_from_settings(decomposer, kelvar):
    Helper.script = Script([0.4], "P")
    cooking_plan({"full_trainer": full_trainer(), "temperature": 0.4, "recipe": "decomposition",
                  "decomposer": decomposer}).run()
    made = Chef.made[0].decomposer
    assert isinstance(made, FakeDecomposer) and made.kwargs == {"a": 0.2}
    assert made.kelvar == "given" if kelvar == "given" else type(made.kelvar).__name__ == "Kelvar"


def test_checking_the_settings_makes_the_decomposer_but_cooks_nothing():
    """A decomposition-based chef estimates every layer's ranks as it is
    made: checking the settings before the work must not make one."""
    Chef.made.clear()
    plan = cooking_plan({"full_trainer": full_trainer(), "temperature": 0.4, "recipe": "decomposition",
                         "decomposer": {"a": 0.2}})
    plan._check_settings()
    assert [chef for chef in Chef.made if chef.model is not None] == []  # the scaling's check cooks no model
    plan.config["decomposer"] = "tucker"
    with pytest.raises(TypeError, match="needs a decomposer or kwargs for a decomposer"):
        plan._check_settings()


def test_decomposer_object_is_used_and_anything_else_refused():
    Helper.script = Script([0.4], "P")
    given = FakeDecomposer("k")
    cooking_plan({"full_trainer": full_trainer(), "temperature": 0.4, "recipe": "decomposition",
                  "decomposer": given}).run()
    assert Chef.made[0].decomposer is given
    for bad in (None, "tucker"):
        plan = cooking_plan({"full_trainer": full_trainer(), "temperature": 0.4, "recipe": "decomposition",
                             "decomposer": bad})
        with pytest.raises(TypeError, match="needs a decomposer or kwargs for a decomposer"):
            plan.run()


@pytest.mark.parametrize("cfg, error, message", [
    ({"temperature": 0.4, "recipe": None}, TypeError, "Cooking Plan cannot be init without a recipe"),
    ({}, TypeError, "Cooking Plan cannot be init without a temperature"),
    ({"temperature": None}, TypeError, "Cooking Plan cannot be init without a temperature"),
    ({"temperature": 0.4, "recipe": "stew"}, AssertionError, None),
], ids=["no recipe", "no temperature", "none temperature", "unknown recipe"])
def test_cooking_plan_constructor_errors(cfg, error, message):
    cfg["full_trainer"] = full_trainer()
    with pytest.raises(error) as caught:
        cooking_plan(cfg)
    if message is None:  # a bare assertion
        assert caught.value.args == ()
    else:
        assert str(caught.value) == message


def test_a_loop_section_that_is_not_a_mapping_fails_as_the_host_does():
    plan = cooking_plan({"full_trainer": None, "temperature": 0.4})
    with pytest.raises(TypeError, match=r"Helper\(\) argument after \*\* must be a mapping, not NoneType$"):
        plan.run()


# --- real runs -----------------------------------------------------------------------------------

def decomposed_copy(digits, framework, reference):
    """A copy of the reference whose convolutions after the first are
    Tucker-2 decomposed at half their ranks, not fine-tuned."""
    from vantrel.core.gleanor import DefaultFlatGetter
    from vantrel.core.kelvar import Kelvar
    from vantrel.core.transmutation.fission import Decomposer

    model = reference.clone()
    getter = DefaultFlatGetter()
    Decomposer(Kelvar(framework), a=1, b=len(getter.get_from_model(model)), absolute_ab=True,
               tucker_rank_estimator=0.5, init_method="svd", rank_multiple=2, layer_getter=getter).decompose(model)
    return model


def real_search(monkeypatch, record_property, digits, framework, splits, reference, model, **settings):
    """Runs the search on `model` as the composer does and returns its result and the plan."""
    config = {"full_trainer": digits.full_trainer(3, lr=0.005), "device": "cpu", "min_temperature": 0.1,
              "max_temperature": 0.9, "honel": {"loop_params": {}}}
    config.update(settings)
    plan = Braisel(framework, splits, reference.clone(), config, reference)
    return doubles.timed_search(monkeypatch, record_property, braisel, plan, " Cooking model at ", model), plan


def test_real_run_cooks_a_tucker_decomposed_copy(monkeypatch, record_property):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import digits_support as digits
    from vantrel.core.gleanor import PrimitiveGetter

    with digits.one_thread():
        framework, splits, reference = digits.setup()
        model = decomposed_copy(digits, framework, reference)
        target = reference.profiler.status_get("eval_metric") - 0.03
        best, plan = real_search(monkeypatch, record_property, digits, framework, splits, reference, model,
                                 target=target, temperature_resolution=7)
        assert best is not model, "no temperature kept the digits CNN within 3 points"
        assert digits.measured_accuracy(best, splits) >= target
        assert digits.parameters(best) < digits.parameters(model)
        assert len(PrimitiveGetter(("tucker",)).get_from_model(best)) == 2
        assert plan.second_best_tracker._solution_status_dict["model_size"] == digits.parameters(best)


def test_real_run_returns_the_given_model_when_nothing_passes(monkeypatch, record_property):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import digits_support as digits

    with digits.one_thread():
        framework, splits, reference = digits.setup()
        model = decomposed_copy(digits, framework, reference)
        target = reference.profiler.status_get("eval_metric") + 0.01  # above the reference
        best, plan = real_search(monkeypatch, record_property, digits, framework, splits, reference, model,
                                 target=target, temperature_resolution=1)
        assert best is model
        assert plan.second_best_tracker.second_solution is not None
