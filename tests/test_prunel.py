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

from vantrel.core.gleanor import DefaultFlatGetter, GraphGetter  # noqa: E402
from vantrel.plans import prunel  # noqa: E402
from vantrel.plans.plan import NetworkCapacity, Plan  # noqa: E402
from vantrel.plans.prunel import BspGlobalPlan, _Prunel  # noqa: E402
from vantrel.vexceptions import GraphParsingError  # noqa: E402


class ForwardPass:
    def create_random_model_inputs(self, batch_size):
        return ("random inputs", batch_size)


class Split(doubles.Split):
    pass


class Pruner:
    """The ratio-based pruner: prunes through the test's Script."""

    made = []

    def __init__(self, kelvar, **kwargs):
        self.kelvar, self.kwargs = kelvar, kwargs
        self.pruned = None
        Pruner.made.append(self)

    def prune(self, model, model_args, verbose=False):
        self.pruned = (model, model_args, verbose)
        return Helper.script.candidate(model, self.kwargs["low"])


@pytest.fixture(autouse=True)
def doubled(request, monkeypatch):
    monkeypatch.setattr(Pruner, "made", [])
    with doubles.doubles_in(request, monkeypatch, prunel, SimpleLoop=Helper, RatioBasedPruner=Pruner):
        yield


def bspg_plan(cfg=None, model=None, reference=None, forward_pass=True, **kwargs):
    model = Model() if model is None else model
    reference = Model(name="reference") if reference is None else reference
    ds = {"train": Split(ForwardPass() if forward_pass else None)}
    return BspGlobalPlan("framework", ds, model, config() if cfg is None else cfg, reference, **kwargs)


def ratio_grid(n, low=0.2, high=0.8):
    return np.linspace(low, high, n)[::-1]


@pytest.mark.parametrize("resolution, verdicts, sizes, threshold, trained, dropped, result",
                         [p[1:] for p in PROBES + doubles.PRUNING_THRESHOLDS],
                         ids=PROBE_IDS + [p[0] for p in doubles.PRUNING_THRESHOLDS])
def test_probe_sequences(resolution, verdicts, sizes, threshold, trained, dropped, result):
    grid = ratio_grid(resolution)
    Helper.script = script = Script(grid, verdicts, sizes)
    model, reference, tracker = Model(), Model(name="reference"), Tracker()
    plan = bspg_plan(config(ratio_resolution=resolution, compression_rate_threshold=threshold), model, reference,
                     second_best_tracker=tracker)
    best = plan.run(use_cache=True)

    assert script.trained == trained
    assert [i for i in script.made if i not in script.trained] == dropped
    assert script.verdicts == []
    if result is None:
        assert best is model
    else:
        assert best.value == grid[result] and best.trained and best.name == "Pruned Model"
    assert model.value is None and not model.trained and plan.best is model
    doubles.check_tracker_and_passes(plan, script, tracker, grid, verdicts, dropped)
    helper, = Helper.built
    assert helper.calls == [("make_and_loop", "userinfo")] * len(trained)
    # a new pruner per probe, each on a fresh clone of the plan's own model
    assert len(Pruner.made) == len(script.made) and model.clones == len(script.made)
    kelvars = {id(p.kelvar) for p in Pruner.made}
    assert len(kelvars) <= 1
    for pruner, index in zip(Pruner.made, script.made):
        assert pruner.kwargs == {"a": 0, "b": 1, "low": grid[index], "high": 0.8, "layer_getter": plan.layer_getter,
                                 "method": "random"}
        clone, model_args, verbose = pruner.pruned
        assert clone is not model and model_args == ("random inputs", 1) and verbose is False


def test_search_log(monkeypatch):
    log = doubles.capture(monkeypatch, prunel)
    Helper.script = Script(ratio_grid(31), "PPPP", {15: 96})
    bspg_plan().run()
    debug = log.lines(logging.DEBUG)
    assert debug[:4] == ["Starting BSPGlobal with 5 steps", "Step 1, Globally pruning model at 0.500000 ratio",
                         "Compression threshold not met, moving more to left",
                         "Step 1, Globally pruning model at 0.660000 ratio"]
    assert log.lines(25) == ["Step 1", "Step 1", "Step 2", "Step 3", "Step 4"]



def test_a_candidate_that_cannot_run_is_told_at_user_level(monkeypatch):
    log = doubles.capture(monkeypatch, prunel)
    Helper.script = Script(ratio_grid(3), "XP")
    best = bspg_plan(config(ratio_resolution=3)).run()
    assert best.value == pytest.approx(0.2)
    assert log.lines(25) == [
        "Step 1", "The candidate cannot run (RuntimeError: shape '[32, 128, 64]' is invalid for input of size "
        "98304): rejected", "Step 2"]


UNTRACEABLE = ("no channel of ShuffleNetV2 can be pruned: its code regroups the channels of stage2.0.branch1.2 and 18 "
               "other layers through a reshape with fixed sizes (a channel shuffle, for instance), and which channel "
               "of one layer feeds which of the next cannot be followed through it")


class FailingPruner(Pruner):
    error = None

    def prune(self, model, model_args, verbose=False):
        raise self.error


@pytest.mark.parametrize("error, skipped", [
    (GraphParsingError(UNTRACEABLE), True),
    (ValueError("a fault of the pruning itself"), False),
], ids=["graph not built: plan skipped", "other errors pass"])
def test_a_graph_the_surgeon_cannot_build_skips_the_plan(monkeypatch, error, skipped):
    log = doubles.capture(monkeypatch, prunel)
    monkeypatch.setattr(FailingPruner, "error", error)
    monkeypatch.setattr(prunel, "RatioBasedPruner", FailingPruner)
    Helper.script = Script(ratio_grid(31), "")
    model, tracker = Model(), Tracker()
    plan = bspg_plan(model=model, second_best_tracker=tracker)
    if not skipped:
        with pytest.raises(type(error), match="pruning itself"):
            plan.run()
    else:
        assert plan.run() is model
        assert log.lines(25) == ["Channel pruning is skipped: " + UNTRACEABLE]
    assert Helper.script.trained == [] and tracker.calls == []


# A step fine-tunes for "epochs" epochs, evaluating every "eval_freq" epochs
# but the first "eval_skip" times, and evaluates once more in its comparison.
# resolution, epochs, eval_freq, eval_skip, epoch time, inference time -> (steps, seconds)
ESTIMATES = [
    (31, 100, 1, 0, 2.0, 3.0, (5, 5 * (200 + 101 * 3))),
    (31, 100, 2, 0, 2.0, 3.0, (5, 5 * (200 + 51 * 3))),
    (31, 100, 1, 5, 2.0, 3.0, (5, 5 * (200 + 96 * 3))),
    (1, 10, 1, 0, 2.0, 3.0, (1, 20 + 11 * 3)),
    (11, 3, 3, 0, 1.5, 0.9, (4, 4 * (4.5 + 2 * 0.9))),
]


@pytest.mark.parametrize("resolution, epochs, eval_freq, eval_skip, epoch_time, inference_time, expected", ESTIMATES,
                         ids=["default", "eval every 2", "eval_skip 5", "resolution 1", "resolution 11"])
def test_estimate(monkeypatch, resolution, epochs, eval_freq, eval_skip, epoch_time, inference_time, expected):
    log = doubles.capture(monkeypatch, prunel)
    monkeypatch.setattr(Helper, "epoch_time", epoch_time)
    model, reference = Model(), Model(name="reference")
    reference.inference_time = inference_time
    section = full_trainer(epochs=epochs, eval_freq=eval_freq, eval_skip=eval_skip)
    plan = bspg_plan(config(ratio_resolution=resolution, full_trainer=section), model, reference)
    steps, seconds = plan.estimate_execution()
    assert steps == expected[0] and seconds == pytest.approx(expected[1])
    helper, = Helper.built
    (_, timed, nb_batch), = helper.calls
    assert nb_batch == 5 and timed is not model
    assert log.lines(logging.DEBUG) == [
        "BSPGlobal estimation: {} steps, {} epochs per step, {:f} estimated epoch time, {:f} inference time, "
        "{} eval freq".format(expected[0], epochs, epoch_time, inference_time, eval_freq),
        "Estimated step: 0 layer-wise fine-tunings of 0 epochs at most, {} epochs of {:f} s, {} evaluations of {:f} "
        "s, a 0.000000 s timing; {} steps, {:f} s".format(epochs, epoch_time, max(0, epochs // eval_freq - eval_skip)
                                                        + 1, inference_time, expected[0], expected[1])]


def test_defaults_and_attributes():
    cfg = config(honel={"loop_params": {}})
    model = Model()
    plan = bspg_plan(cfg, model)
    expected = {"high_ratio": 0.8, "low_ratio": 0.2, "method": "random", "layer_getter_pattern": "g_il",
                "capacity": 2, "compression_rate_threshold": 0.05, "ratio_resolution": 31}
    assert {k: plan.config[k] for k in expected} == expected
    assert "honel" not in plan.config and "honel" in cfg
    assert (plan.method, plan.high_ratio, plan.low_ratio, plan.device, plan.target, plan.capacity, plan.N) == (
        "random", 0.8, 0.2, "cpu", 0.5, 2, 31)
    assert (plan.eval_func, plan.eval_key, plan.eval_split) == ("eval", "accuracy", "test")
    assert plan.best is model and isinstance(plan.layer_getter, GraphGetter) and plan.name == "bspg"
    ratios, helper = plan.prepare_plan()
    assert np.allclose(ratios, 0.8 - np.arange(31) * 0.02) and ratios[15] == pytest.approx(0.5)
    assert helper.section == cfg["full_trainer"]


def test_section_and_top_level():
    cfg = config(bspg={"ratio_resolution": 11, "low_ratio": 0.3, "method": "l2_norm"}, method="l1_norm",
                 layer_getter_pattern="il")
    plan = bspg_plan(cfg)
    assert plan.N == 11 and plan.method == "l1_norm" and "bspg" not in cfg
    assert isinstance(plan.layer_getter, DefaultFlatGetter)
    assert np.allclose(plan.prepare_plan()[0], [0.8, 0.75, 0.7, 0.65, 0.6, 0.55, 0.5, 0.45, 0.4, 0.35, 0.3])


BAD_SETTINGS = [
    ("ratio_resolution", 0), ("ratio_resolution", 3.0), ("ratio_resolution", False), ("ratio_resolution", 10 ** 30),
    ("low_ratio", -0.1), ("low_ratio", math.nan), ("high_ratio", 1.0), ("high_ratio", 1.5),
    ("high_ratio", 0.1), ("compression_rate_threshold", "five"), ("eval_freq", 0), ("eval_freq", None),
    ("method", "garbage"), ("method", None), ("compression_rate_threshold", 1.0),
    ("layer_getter_pattern", "gil"), ("layer_getter_pattern", "il_sp"),
]


@pytest.mark.parametrize("key, value", BAD_SETTINGS, ids=["{}={!r}".format(k, v) for k, v in BAD_SETTINGS])
def test_bad_search_settings_are_refused_naming_the_key(key, value):
    cfg = config(full_trainer=full_trainer(eval_freq=value)) if key == "eval_freq" else config(bspg={key: value})
    with pytest.raises(ValueError, match="'{}'".format(key)):
        bspg_plan(cfg)


def test_a_threshold_of_1_is_refused_saying_what_0_and_below_do():
    with pytest.raises(ValueError) as caught:
        bspg_plan(config(bspg={"compression_rate_threshold": 1}))
    assert str(caught.value) == ("'compression_rate_threshold' must be below 1 (no candidate gains its whole size; "
                                 "0 still skips a candidate larger than the best so far, and a negative value lets "
                                 "one through that is larger by up to that share), got 1")


@pytest.mark.parametrize("capacity", [2, -1, "high", NetworkCapacity.HIGH], ids=["high", "unknown", "text",
                                                                             "enumeration-member"])
def test_no_capacity_is_refused(capacity):
    plan = bspg_plan(config(capacity=capacity))
    plan._check_settings()
    assert plan.capacity is capacity


class BrokenIndex:
    def __index__(self):
        raise RuntimeError("broken __index__")


def test_an_error_of_the_settings_own_conversion_propagates():
    with pytest.raises(RuntimeError, match="broken __index__"):
        bspg_plan(config(bspg={"ratio_resolution": BrokenIndex()}))


def test_boundary_ratios_are_accepted():
    plan = bspg_plan(config(bspg={"low_ratio": 0.0, "high_ratio": 0.0, "ratio_resolution": 1}))
    assert list(plan.prepare_plan()[0]) == [0.0]


def test_constructor_errors():
    cfg = {"full_trainer": full_trainer(), "device": "cpu", "bspg": {"low_ratio": 0.3}}
    with pytest.raises(AssertionError):
        bspg_plan(cfg)
    assert "bspg" in cfg
    with pytest.raises(KeyError, match="device"):
        bspg_plan({"full_trainer": full_trainer(), "target": 0.5})
    with pytest.raises(KeyError, match="train"):
        BspGlobalPlan("framework", {}, Model(), config(), Model())
    with pytest.raises(AssertionError, match="forward_pass' is None"):
        bspg_plan(forward_pass=False)
    with pytest.raises(TypeError):
        _Prunel("framework", {"train": Split(ForwardPass())}, Model(), config(), Model())
    assert issubclass(BspGlobalPlan, _Prunel) and issubclass(_Prunel, Plan)


@pytest.mark.parametrize("model, forward_pass, message", [
    (Model(with_profiler=False), True, "Cannot run BSP if model is not profiler enabled"),
    (Model(), False, "Cannot run BSP if the train data split is not forward pass enabled"),
], ids=["no profiler", "no forward pass"])
def test_run_checks_stop_before_the_first_probe(model, forward_pass, message):
    tracker = Tracker()
    plan = bspg_plan(config(layer_getter_pattern="il"), model, forward_pass=forward_pass, second_best_tracker=tracker)
    with pytest.raises(AssertionError, match=message):
        plan.run()
    assert Pruner.made == [] and tracker.calls == []


# --- real runs -----------------------------------------------------------------------------------

def real_search(monkeypatch, record_property, digits, framework, splits, reference, **settings):
    """Runs the search on a clone of the reference as the composer does and
    returns its result, the plan and the model it started from."""
    config = {"full_trainer": digits.full_trainer(3, lr=0.005), "device": "cpu", "honel": {"loop_params": {}}}
    config.update(settings)
    model = reference.clone()
    plan = BspGlobalPlan(framework, splits, model, config, reference, "classification")
    return doubles.timed_search(monkeypatch, record_property, prunel, plan, " Globally pruning model at "), plan, model


def test_real_run_prunes_the_digits_cnn(monkeypatch, record_property):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import digits_support as digits

    with digits.one_thread():
        framework, splits, reference = digits.setup()
        target = reference.profiler.status_get("eval_metric") - 0.03
        best, plan, model = real_search(monkeypatch, record_property, digits, framework, splits, reference,
                                        target=target, ratio_resolution=7)
        assert best is not model, "no ratio kept the digits CNN within 3 points"
        assert digits.measured_accuracy(best, splits) >= target
        assert digits.parameters(best) < digits.parameters(model) == digits.parameters(reference)
        assert plan.second_best_tracker._solution_status_dict["model_size"] == digits.parameters(best)


def test_real_run_returns_the_given_model_when_nothing_passes(monkeypatch, record_property):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import digits_support as digits

    with digits.one_thread():
        framework, splits, reference = digits.setup()
        target = reference.profiler.status_get("eval_metric") + 0.01  # above the reference
        best, plan, model = real_search(monkeypatch, record_property, digits, framework, splits, reference,
                                        target=target, ratio_resolution=1)
        assert best is model and digits.parameters(best) == digits.parameters(reference)


def acceleration_job(out_dir):
    """One acceleration job on the digits CNN, as a user writes it (the default
    channel selection, Python's random seeded first), from the model the first
    run saved: the fine-tunings that resumed from a checkpoint, the checkpoint
    files after the job and whether it returned a model."""
    import random

    random.seed(0)  # the channels drawn, so a rerun prunes the same candidates
    import torch

    import digits_support as digits
    from vantrel import vlogger
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework

    torch.set_num_threads(1)
    loaders = digits.digits_loaders(train_size=512, test_size=300)
    weights = os.path.join(out_dir, "reference.pt")
    if not os.path.exists(weights):
        torch.save(digits.trained_plainly(digits.SmallCNN, loaders, 4).state_dict(), weights)
    native = digits.SmallCNN()
    native.load_state_dict(torch.load(weights))
    resumed = []

    class Resumed(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Training loop resumed from its checkpoint"):
                resumed.append(record.getMessage())

    vlogger.getLogger("vantrel.core.loop.helper").addHandler(Resumed())
    root = os.path.join(out_dir, "exports")
    os.makedirs(root, exist_ok=True)
    config = {"delta": 0.05, "optimization": "latency", "export": {"kwargs": {"root_path": root}},
              "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1, "eval_skip": 0},
              "bspg": {"ratio_resolution": 3}}
    returned = Vantrel(TorchFramework(), loaders, native.eval(), config).run()
    checkpoints = sorted(os.listdir(os.path.join(os.environ["VANTREL_HOME"], "checkpoints")))
    return {"resumed": len(resumed), "checkpoints": checkpoints, "returned": returned is not None}


# With caching on a rerun resumes every fine-tuning; with caching off (the
# default outside developer mode) it trains them afresh, and writes their
# checkpoints all the same.
@pytest.mark.parametrize("cache", ["1", "0"], ids=["caching on", "caching off"])
def test_an_acceleration_job_run_again_resumes_every_fine_tuning_only_with_caching_on(tmp_path, cache):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import resume_support

    runs = []
    for _ in range(2):
        status, result = resume_support.run_in_fresh_process(
            "test_prunel", "acceleration_job", tmp_path, VANTREL_CACHE=cache, VANTREL_HOME=str(tmp_path))
        assert status == 0, result
        runs.append(result)
    first, second = runs
    assert first["returned"] and second["returned"]
    assert first["resumed"] == 0 and first["checkpoints"]
    assert second["checkpoints"] == first["checkpoints"]  # the same candidates, so no new file
    assert second["resumed"] == (len(first["checkpoints"]) if cache == "1" else 0)
