"""The binary-search decomposition plan Dichot: its configuration, the pivot
searches as scripted tables (one per pattern and capacity), the most
fine-tunings a search can cost and the estimate built on it, one probe with
and without the cache (a rerun in a fresh process resumes the stored loop
after one decomposition), and a real search on a small CNN trained on
scikit-learn's digits.

The phases that run in a new interpreter import this module by its plain
name."""
import copy
import logging
import os
import time

import pytest

from lookup_support import raising_property

from vantrel.core.kelvar.honel import LayerSizeHonel
from vantrel.plans import dichot
from vantrel.plans import plan as plan_module
from vantrel.plans.plan import NetworkCapacity

HIGH, LOW, UNKNOWN = 2, 1, -1
TARGET = 0.5


@pytest.fixture(autouse=True)
def empty_memo():
    plan_module._PREPARED = None
    yield
    plan_module._PREPARED = None


@pytest.fixture
def log(monkeypatch):
    """The plan's log records as (level, message) pairs."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelno, record.getMessage()))

    logger = logging.Logger("dichot-test", logging.DEBUG)
    logger.addHandler(Keep())
    monkeypatch.setattr(dichot, "logger", logger)
    return records


# --- doubles -----------------------------------------------------------------------------

class FakeProfiler:
    """Reads a fake model's size and metric as a profiler measures them."""

    def __init__(self, model):
        self.model = model
        self.status = {}
        self.calls = []

    def _measure(self):
        self.status.update(eval_metric=self.model.metric, model_size=self.model.size)

    def compute_status(self, key, batch_size=1, device=None):
        self.calls.append(("compute_status", key, batch_size, device))
        value = {"model_size": self.model.size, "eval_metric": self.model.metric,
                 "inference_time": self.model.inference_time}[key]
        self.status[key] = value
        return value

    def compute_network_status(self, device=None, print_mode="debug", recompute=True, batch_size=1):
        self.calls.append(("compute_network_status", recompute))
        self._measure()
        return dict(self.status)

    def compare(self, other, device=None, print_mode="info", recompute=False, short_print=False, batch_size=1):
        self.calls.append(("compare", other, device, print_mode, recompute))
        self._measure()
        return dict(self.status)

    def status_get(self, key):
        return self.status[key]

    def status_contains(self, key):
        return key in ("model_size", "eval_metric", "inference_time")

    def status_to_dict(self):
        return dict(self.status)

    def clone(self, model):
        twin = FakeProfiler(model)
        twin.status = dict(self.status)
        return twin


class FakeModel:
    runs = True  # whether its forward pass runs

    def __init__(self, tag="input", size=1000.0, metric=0.9, inference_time=5.0, weights=b"w0"):
        self.tag, self.size, self.metric, self.inference_time = tag, size, metric, inference_time
        self.weights = weights
        self.name = tag
        self.profiler = FakeProfiler(self)

    def clone(self):
        twin = copy.copy(self)
        twin.profiler = self.profiler.clone(twin)
        return twin

    @property
    def native_model(self):
        return self

    def weights_digest(self):
        return self.weights.hex()

    def __repr__(self):
        return "<FakeModel {}>".format(self.tag)


class FakeSplit:
    forward_pass = "forward pass"

    def sample_forward(self, native_model, device=None):
        if not native_model.runs:
            raise RuntimeError("shape '[32, 128, 64]' is invalid for input of size 98304")


class RecordingTracker:
    """Records what the search hands it, and the keywords it is called with."""

    def __init__(self):
        self.calls = []
        self.keywords = []

    def set_solution(self, model, **kwargs):
        self.calls.append(("set", model.tag))
        self.keywords.append(kwargs)

    def update_2nd_best(self, model, **kwargs):
        self.calls.append(("2nd", model.tag))
        self.keywords.append(kwargs)


class FakeTrainer:
    """The loop helper as the search uses it: settings, duplicates and loops."""

    def __init__(self, params=None, epoch_time=30.0, log=None):
        self.params = dict({"epochs": 100, "eval_skip": 5, "eval_freq": 1}, **(params or {}))
        self.epoch_time = epoch_time
        self.log = [] if log is None else log
        self.timed = 0

    def duplicate(self, **overrides):
        twin = FakeTrainer(dict(self.params, **overrides), self.epoch_time, self.log)
        self.log.append(("duplicate", overrides))
        return twin

    def make(self, model, verbosity="debug", ignore_checkpoint=False, with_eval=True, checkpoint_key=None):
        self.log.append(("make", dict(verbosity=verbosity, ignore_checkpoint=ignore_checkpoint,
                                      checkpoint_key=checkpoint_key, params=dict(self.params))))
        return FakeLoop(model, reloading=self.params.get("stored", False))

    def make_and_time_loop_iteration(self, model, nb_batch=5):
        self.timed += 1
        self.log.append(("timed", model, nb_batch))
        return self.epoch_time


class FakeLoop:
    def __init__(self, model, reloading):
        self.model, self.reloading = model, reloading

    def loop(self):
        trained = self.model.clone()  # like the best-model selector: another object
        trained.tag = self.model.tag + "+trained"
        return trained


def section(**overrides):
    ft = {"eval_func": len, "eval_key": "accuracy", "eval_split": "test", "epochs": 100, "eval_freq": 1}
    ft.update(overrides)
    return ft


def config_for(**top):
    config = {"full_trainer": section(), "target": TARGET, "device": "cpu"}
    config.update(top)
    return config


def make_plan(cls=dichot.Dichot, config=None, model=None, tracker=None, **top):
    model = FakeModel() if model is None else model
    config = config_for(**top) if config is None else config
    reference = FakeModel("reference")
    return cls("framework", {"train": FakeSplit(), "test": FakeSplit()}, model, config, reference,
               second_best_tracker=RecordingTracker() if tracker is None else tracker)


# --- configuration -----------------------------------------------------------------------

DEFAULTS = {
    "ab_pattern": "b", "layer_getter_pattern": "g_il", "linear_rank_estimator": (0.8, 0.1), "tucker_cp_ratio": 1,
    "protected_layers_ratio": 0.1, "cp_rank_estimator": 32, "tucker_rank_estimator": "max_evbmf",
    "rank_multiple": 2, "capacity": 2, "compression_rate_threshold": 0.05,
}


def test_defaults_fields_and_name():
    config = config_for()
    plan = make_plan(config=config)
    assert plan.name == "bsd"
    assert list(plan.make_specific_config({"target": 0})) == list(DEFAULTS)
    assert plan.config == dict(DEFAULTS, **config_for())
    assert type(plan.config["capacity"]) is int
    fields = {k: getattr(plan, k) for k in ("tucker_cp_ratio", "protected_layers_ratio", "device", "eval_key",
                                             "eval_split", "target", "ab_pattern", "capacity",
                                             "compression_rate_threshold", "_skip_last_b_hack")}
    assert fields == {"tucker_cp_ratio": 1, "protected_layers_ratio": 0.1, "device": "cpu", "eval_key": "accuracy",
                      "eval_split": "test", "target": TARGET, "ab_pattern": "b", "capacity": 2,
                      "compression_rate_threshold": 0.05, "_skip_last_b_hack": False}
    assert plan.best is plan.model and plan.eval_func is len
    assert type(plan.layer_getter).__name__ == "GraphGetter"


def test_section_and_top_level_merge():
    config = config_for(bsd={"capacity": 1, "rank_multiple": 4}, capacity=-1)
    plan = make_plan(config=config)
    assert (plan.capacity, plan.config["rank_multiple"]) == (-1, 4)
    assert "bsd" not in config


@pytest.mark.parametrize("pattern", ["", None, "a", "b", "ab", "ba"])
def test_accepted_patterns(pattern):
    assert make_plan(ab_pattern=pattern).ab_pattern == pattern


@pytest.mark.parametrize("pattern", ["A", "aa", "abc", "bb", 1, b"ab"])
def test_refused_patterns(pattern):
    with pytest.raises(ValueError, match=r"^Only '', a', 'b', 'ab', 'ba' are accepted values for ab_pattern$"):
        make_plan(ab_pattern=pattern)


@pytest.mark.parametrize("config, error, message", [
    ({"full_trainer": section(), "device": "cpu"}, AssertionError, "^$"),
    ({"target": 0.5, "device": "cpu"}, KeyError, "Expected some 'full_trainer' in config"),
    ({"full_trainer": section(), "target": 0.5}, KeyError, "device"),
    ({"full_trainer": {"eval_func": len}, "target": 0.5, "device": "cpu"}, KeyError, "eval_key"),
    (config_for(target=float("nan")), ValueError, "'target' must be a finite number"),
    (config_for(compression_rate_threshold="5%"), ValueError, "'compression_rate_threshold' must be a finite"),
    (config_for(compression_rate_threshold=1), ValueError,
     r"^'compression_rate_threshold' must be below 1 \(no candidate gains its whole size; 0 still skips a candidate "
     r"larger than the best so far, and a negative value lets one through that is larger by up to that share\), "
     r"got 1$"),
    (config_for(full_trainer=section(eval_freq=0)), ValueError, "'eval_freq' must be an integer of at least 1"),
    (config_for(layer_getter_pattern="g_IL"), ValueError,
     r"^'layer_getter_pattern' must be tokens .*\('IL' would be skipped by the graph getter\), got 'g_IL'$"),
], ids=["no target", "no full_trainer", "no device", "no eval_key", "NaN target", "threshold text", "threshold 1",
        "eval_freq 0", "getter token"])
def test_bad_configurations(config, error, message):
    with pytest.raises(error, match=message):
        make_plan(config=config)


def policy(type, kwargs):
    return {"honel": {"type": type, "kwargs": kwargs, "loop_params": {}}}


CHECKED_SETTINGS = [
    ({"tucker_rank_estimator": [1, 2]}, ValueError,
     r"^'tucker_rank_estimator' must be a rank specification: .* got \[1, 2\]$"),
    ({"cp_rank_estimator": "garbage"}, ValueError,
     r"^'cp_rank_estimator' must be a rank specification: .* got 'garbage'$"),
    ({"linear_rank_estimator": (0.5, 0.1, 0.2)}, ValueError,
     r"^'linear_rank_estimator' must be a rank specification, or a pair of them .* got \(0\.5, 0\.1, 0\.2\) "
     r"\(linear_rank_estimator as a tuple holds two specifications"),
    (policy("garbage", {}), TypeError,
     r"^'honel' -> 'type' must be a fine-tuning policy class such as LayerSizeHonel, got 'garbage'$"),
    (policy(LayerSizeHonel, {"x": 1}), ValueError,
     r"^'honel' -> 'kwargs' must be the keyword arguments of LayerSizeHonel, got \{'x': 1\}"),
    ({"tucker_rank_estimator": -1}, ValueError, r"^'tucker_rank_estimator' must be a fixed rank of at least 1, got -1$"),
    ({"cp_rank_estimator": float("nan")}, ValueError,
     r"^'cp_rank_estimator' must be a ratio of the layer's widths above 0 and at most 1, got nan$"),
    ({"linear_rank_estimator": [0.5, 1.5]}, ValueError, r"^'linear_rank_estimator' must be a ratio .* got 1\.5$"),
    ({"rank_multiple": 0}, ValueError, r"^'rank_multiple' must be an integer of at least 1, got 0$"),
    ({"tucker_cp_ratio": 1.5}, ValueError,
     r"^'tucker_cp_ratio' must be a share of the decomposable layers from 0 to 1, got 1\.5$"),
]


@pytest.mark.parametrize("top, error, message", CHECKED_SETTINGS,
                         ids=["tucker-estimator", "cp-estimator", "linear-triple", "honel-type", "honel-kwargs",
                              "tucker-rank-negative", "cp-ratio-nan", "linear-ratio-above-1", "rank-multiple-0",
                              "tucker-cp-ratio"])
def test_check_settings_names_the_setting_it_refuses(monkeypatch, top, error, message):
    monkeypatch.setattr(dichot, "Kelvar", lambda framework: "kelvar")
    monkeypatch.setattr(dichot, "SimpleLoop", lambda ds, framework, **section: "loop")
    plan = make_plan(**top)
    with pytest.raises(error, match=message):
        plan._check_settings()


@pytest.mark.parametrize("capacity", [2, 1, -1, 0, "high", None, NetworkCapacity.HIGH],
                         ids=["high", "low", "unknown", "zero", "text", "none", "enumeration-member"])
def test_no_capacity_is_refused(monkeypatch, capacity):
    """A value other than HIGH's and LOW's selects the neutral pivots (see
    the search tables); none is a mistake to refuse."""
    monkeypatch.setattr(dichot, "Kelvar", lambda framework: "kelvar")
    monkeypatch.setattr(dichot, "SimpleLoop", lambda ds, framework, **section: "loop")
    plan = make_plan(capacity=capacity)
    plan._check_settings()
    assert plan.capacity is capacity


def test_check_settings_builds_what_the_search_builds(monkeypatch):
    built = []
    monkeypatch.setattr(dichot, "Kelvar", lambda framework: "kelvar")
    monkeypatch.setattr(dichot, "SimpleLoop", lambda ds, framework, **section: built.append(section) or "loop")
    make_plan(honel={"type": lambda loop, **kwargs: built.append(("policy", loop, kwargs)), "kwargs": {"t": 1},
                     "loop_params": {"epochs": 1}})._check_settings()
    assert built == [{"epochs": 1}, ("policy", "loop", {"t": 1}), section()]


def test_no_forward_pass_for_a_graph_getter():
    class NoForward:
        forward_pass = None

    with pytest.raises(AssertionError, match="'forward_pass' is None"):
        dichot.Dichot("fw", {"train": NoForward()}, FakeModel(), config_for(), FakeModel())


# --- the search, scripted ----------------------------------------------------------------

class NeedAnswer(Exception):
    pass


class Scripted(dichot.Dichot):
    """Answers probes from a script: "P" passes, "F" fails, "I" and "N"
    diverged (an infinite and a NaN metric), "S" is too little smaller than
    the best to be fine-tuned."""

    def __init__(self, *args, answers="", **kwargs):
        super().__init__(*args, **kwargs)
        self.answers = list(answers)
        self.probes = []

    def _decompose_and_compare(self, ab, honel, full_trainer, best, moving_left=False):
        if not self.answers:
            raise NeedAnswer()
        answer = self.answers.pop(0)
        self.probes.append(dict(a=ab["a"], b=ab["b"], moving_left=moving_left, best=best.tag,
                                trainer=full_trainer, honel=honel))
        candidate = FakeModel("a{}b{}".format(ab["a"], ab["b"]))
        if answer == "S":
            return None, candidate
        return {"P": 0.9, "F": 0.1, "I": float("inf"), "N": float("nan")}[answer], candidate


def prepared(plan, n, a, b, trainer=None):
    return (n, {"a": a, "b": b}, FakeTrainer() if trainer is None else trainer)


def steps_of(log):
    return [int(m.split()[1]) for level, m in log if level == 25 and m.startswith("Step ")]


# id, pattern, capacity, N, prepared a, prepared b, answers,
# probes as (a, b, step, size-checked), final (a, b), best's tag, tracker calls
SEARCHES = [
    ("b high all pass", "b", HIGH, 12, 2, 12, "PPPP",
     [(2, 9, 1, True), (2, 6, 2, True), (2, 4, 3, True), (2, 2, 4, True)], (2, 2), "a2b2",
     ["set"] * 4),
    ("b high all fail", "b", HIGH, 12, 2, 12, "FFF",
     [(2, 9, 1, True), (2, 11, 2, True), (2, 12, 3, True)], (2, 12), "input", ["2nd"] * 3),
    ("b high alternating", "b", HIGH, 12, 2, 12, "PFP",
     [(2, 9, 1, True), (2, 6, 2, True), (2, 7, 3, True)], (2, 7), "a2b7", ["set", "2nd", "set"]),
    ("b high threshold skips keep the step", "b", HIGH, 12, 2, 12, "PSSP",
     [(2, 9, 1, True), (2, 6, 2, True), (2, 4, 2, True), (2, 2, 2, True)], (2, 2), "a2b2",
     ["set", "set"]),
    ("b low", "b", LOW, 12, 2, 12, "FFF",
     [(2, 10, 1, True), (2, 11, 2, True), (2, 12, 3, True)], (2, 12), "input", ["2nd"] * 3),
    ("b unknown capacity", "b", UNKNOWN, 12, 2, 12, "PPP",
     [(2, 7, 1, True), (2, 4, 2, True), (2, 2, 3, True)], (2, 2), "a2b2", ["set"] * 3),
    ("b capacity given as the enumeration member", "b", NetworkCapacity.HIGH, 12, 2, 12, "PPP",
     [(2, 7, 1, True), (2, 4, 2, True), (2, 2, 3, True)], (2, 2), "a2b2", ["set"] * 3),
    ("b from a = N probes nothing", "b", HIGH, 4, 4, 4, "", [], (4, 4), "input", []),
    ("a = 0 passes: one probe, recorded", "a", HIGH, 14, 1, 13, "P",
     [(0, 13, 1, True)], (0, 13), "a0b13", ["set"]),
    ("a high: after a = 0 the search starts at 1", "a", HIGH, 14, 1, 13, "FFFFFFFFFF",
     [(0, 13, 1, True), (3, 13, 2, True), (5, 13, 3, True), (7, 13, 4, True), (8, 13, 5, True),
      (9, 13, 6, True), (10, 13, 7, True), (11, 13, 8, True), (12, 13, 9, True), (13, 13, 10, True)],
     (1, 13), "input", ["2nd"] * 10),
    ("a low: a = 0 not repeated", "a", LOW, 14, 1, 13, "FPPPP",
     [(0, 13, 1, True), (9, 13, 2, True), (5, 13, 3, True), (3, 13, 4, True), (1, 13, 5, True)], (1, 13),
     "a1b13", ["2nd", "set", "set", "set", "set"]),
    ("a unknown capacity", "a", UNKNOWN, 14, 1, 13, "FPPP",
     [(0, 13, 1, True), (7, 13, 2, True), (3, 13, 3, True), (1, 13, 4, True)], (1, 13), "a1b13",
     ["2nd"] + ["set"] * 3),
    ("a never reaches a = b = N", "a", HIGH, 6, 1, 6, "FFFFFF",
     [(0, 6, 1, True), (1, 6, 2, True), (2, 6, 3, True), (3, 6, 4, True), (4, 6, 5, True),
      (5, 6, 6, True)], (1, 6), "input", ["2nd"] * 6),
    ("a with b = 0: only a = 0", "a", HIGH, 6, 0, 0, "F", [(0, 0, 1, True)], (0, 0), "input", ["2nd"]),
    ("ab with b = N skips the last b", "ab", HIGH, 6, 1, 6, "FPPPP",
     [(0, 6, 1, True), (1, 6, 2, True), (1, 4, 1, True), (1, 2, 2, True), (1, 1, 3, True)], (1, 1),
     "a1b1", ["2nd", "set", "set", "set", "set"]),
    ("ba with b = N searches b up to N", "ba", HIGH, 6, 1, 6, "FFF" + "F" + "FFFFF",
     [(1, 4, 1, True), (1, 5, 2, True), (1, 6, 3, True), (0, 6, 1, True), (1, 6, 2, True),
      (2, 6, 3, True), (3, 6, 4, True), (4, 6, 5, True), (5, 6, 6, True)], (1, 6), "input", ["2nd"] * 9),
    ("ba: no larger model after the b search", "ba", HIGH, 6, 1, 6, "PFF" + "S",
     [(1, 4, 1, True), (1, 2, 2, True), (1, 3, 3, True), (0, 4, 1, True)], (1, 4), "a1b4",
     ["set", "2nd", "2nd"]),
    ("forced single probe passes", "", HIGH, 6, 1, 6, "P", [(1, 6, 1, True)], (1, 6), "a1b6", ["set"]),
    ("forced single probe fails", None, HIGH, 6, 1, 6, "F", [(1, 6, 1, True)], (1, 6), "input", ["2nd"]),
    ("a = 0 no smaller than the model: nothing is fine-tuned", "a", HIGH, 14, 1, 13, "S",
     [(0, 13, 1, True)], (1, 13), "input", []),
    ("b first probe no smaller than the model: the search moves left", "b", HIGH, 12, 2, 12, "SPPP",
     [(2, 9, 1, True), (2, 6, 1, True), (2, 4, 2, True), (2, 2, 3, True)], (2, 2), "a2b2", ["set"] * 3),
    ("forced single probe no smaller than the model", "", HIGH, 6, 1, 6, "S", [(1, 6, 1, True)], (1, 6), "input",
     []),
    ("b an infinite metric fails", "b", HIGH, 12, 2, 12, "IPF",
     [(2, 9, 1, True), (2, 11, 2, True), (2, 10, 3, True)], (2, 11), "a2b11", ["2nd", "set", "2nd"]),
    ("forced single probe with a NaN metric fails", "", HIGH, 6, 1, 6, "N", [(1, 6, 1, True)], (1, 6), "input",
     ["2nd"]),
    ("forced single probe with an infinite metric fails", "", HIGH, 6, 1, 6, "I", [(1, 6, 1, True)], (1, 6),
     "input", ["2nd"]),
]


@pytest.mark.parametrize("pattern, capacity, n, a, b, answers, probes, final, best, tracked",
                         [row[1:] for row in SEARCHES], ids=[row[0] for row in SEARCHES])
def test_search_table(log, pattern, capacity, n, a, b, answers, probes, final, best, tracked):
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers=answers, **kw), ab_pattern=pattern,
                     capacity=capacity)
    steps = []
    original = plan._decompose_and_compare

    def probe(*args, **kwargs):
        steps.append(steps_of(log)[-1])
        return original(*args, **kwargs)

    plan._decompose_and_compare = probe
    rval = prepared(plan, n, a, b)
    result = plan._run(rval)
    got = [(p["a"], p["b"], s, p["moving_left"]) for p, s in zip(plan.probes, steps)]
    assert got == probes
    assert plan.answers == []
    assert (rval[1]["a"], rval[1]["b"]) == final and set(rval[1]) == {"a", "b"}
    assert result is plan.best and plan.best.tag == best
    assert [kind for kind, _ in plan.second_best_tracker.calls] == tracked
    # the tracker takes the status the probe's comparison measured
    assert plan.second_best_tracker.keywords == [{"recompute": False}] * len(tracked)
    assert plan._skip_last_b_hack == (pattern == "ab" and b == n)
    messages = [m for _, m in log]
    assert ("Force running BSD with one step" in messages) == (not pattern)
    assert any(m.startswith("Best value for") for m in messages) == bool(pattern)


def test_the_a_search_fine_tunes_with_a_duplicate_and_the_b_search_with_the_plan_helper(log):
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="FP" + "PPP", **kw), ab_pattern="ab")
    trainer = FakeTrainer({"eval_skip": 5})
    plan._run((6, {"a": 1, "b": 6}, trainer))
    a_trainer = plan.probes[0]["trainer"]
    assert a_trainer is plan.probes[1]["trainer"] and a_trainer is not trainer
    assert (a_trainer.params["eval_target"], a_trainer.params["eval_skip"]) == (TARGET, 2)
    assert plan.probes[2]["trainer"] is trainer and "eval_target" not in trainer.params


@pytest.mark.parametrize("eval_skip, halved", [(5.0, 2.0), (True, 0), (None, TypeError), ("4", TypeError)],
                         ids=["float", "bool", "None", "text"])
def test_the_a_search_halves_eval_skip_as_the_host_does(log, eval_skip, halved):
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="P", **kw), ab_pattern="a")
    rval = (6, {"a": 1, "b": 6}, FakeTrainer({"eval_skip": eval_skip}))
    if halved is TypeError:
        with pytest.raises(TypeError, match="//"):
            plan._run(rval)
        return
    plan._run(rval)
    got = plan.probes[0]["trainer"].params["eval_skip"]
    assert (got, type(got)) == (halved, type(halved))


# The policy's loops keep their checkpoint section whatever the cache: the
# loop helper restores nothing with the cache off, and writes either way.
@pytest.mark.parametrize("cache", ["0", "1"], ids=["cache off", "cache on"])
def test_a_fresh_policy_per_search(log, monkeypatch, cache):
    built = []

    class Policy:
        def __init__(self, loop, threshold):
            built.append((loop, threshold))

    monkeypatch.setenv("VANTREL_CACHE", cache)
    monkeypatch.setattr(dichot, "SimpleLoop", lambda ds, fw, **params: (params["epochs"], params["checkpoint"]))
    honel = {"type": Policy, "kwargs": {"threshold": 0.15},
             "loop_params": {"epochs": 2, "checkpoint": {"manager": "manager"}}}
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="FPP", **kw), ab_pattern="ba", honel=honel)
    plan._run(prepared(plan, 6, 1, 6))
    assert built == [((2, {"manager": "manager"}), 0.15)] * 2
    assert plan.config["honel"]["loop_params"]["checkpoint"] == {"manager": "manager"}
    assert plan.probes[0]["honel"] is not plan.probes[-1]["honel"]
    honel["loop_params"] = None
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="P", **kw), honel=honel)
    with pytest.raises(TypeError, match="loop_params"):
        plan._run(prepared(plan, 6, 1, 6))


def test_a_second_run_checks_sizes_from_its_first_probe_against_the_first_runs_best(log):
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="P", **kw), ab_pattern="")
    plan.prepare_plan = lambda: (12, {"a": 2, "b": 12}, FakeTrainer())
    plan.run(use_cache=True)
    plan.answers = list("F")
    plan.run(use_cache=True)
    assert [(p["moving_left"], p["best"]) for p in plan.probes] == [(True, "input"), (True, "a2b12")]


def test_a_plan_model_without_profiler(log):
    model = FakeModel()
    model.profiler = None
    plan = make_plan(model=model)
    with pytest.raises(AssertionError, match="^Cannot run BSD if model is not profiler enabled$"):
        plan._run(prepared(plan, 6, 1, 6))


def test_a_failing_search_keeps_the_best_of_the_one_before(log):
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="FP", **kw), ab_pattern="ba")
    with pytest.raises(NeedAnswer):
        plan._run(prepared(plan, 6, 1, 6))
    assert plan.best.tag == "a1b5"


# --- the most fine-tunings ---------------------------------------------------------------

def most_fine_tunings(pattern, capacity, n, a, b):
    """Runs the search under every pass/fail sequence and returns the most
    fine-tunings any of them makes."""
    worst = 0
    pending = [""]
    while pending:
        answers = pending.pop()
        plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers=answers, **kw), ab_pattern=pattern,
                         capacity=capacity)
        try:
            plan._run(prepared(plan, n, a, b))
        except NeedAnswer:
            pending += [answers + "P", answers + "F"]
            continue
        worst = max(worst, len(answers))
    return worst


WORST_CASES = [(pattern, capacity, n, a, b)
               for pattern in ("", "a", "b", "ab", "ba")
               for capacity in (HIGH, LOW, UNKNOWN)
               for n, a, b in ((1, 0, 1), (3, 0, 3), (5, 1, 5), (6, 2, 4), (7, 0, 7))]


@pytest.mark.parametrize("pattern, capacity, n, a, b", WORST_CASES,
                         ids=["{!r}-{}-N{}-a{}-b{}".format(*case) for case in WORST_CASES])
def test_worst_case_steps_is_the_longest_run(monkeypatch, pattern, capacity, n, a, b):
    monkeypatch.setattr(dichot, "logger", logging.Logger("quiet", logging.CRITICAL))
    assert dichot._worst_case_steps(n, a, b, pattern, capacity, skip_last_b=(pattern == "ab" and b == n)) == \
        most_fine_tunings(pattern, capacity, n, a, b)


@pytest.mark.parametrize("args, steps", [
    ((12, 1, 12, "a", HIGH), 9),  # the defaults of a classification run can make about a dozen
    ((20, 2, 20, "b", HIGH), 6),
    ((12, 2, 12, "b", LOW), 5),
    ((0, 0, 0, "ab", HIGH), 0),
    ((9, 9, 9, "", HIGH), 0),
])
def test_worst_case_steps_values(args, steps):
    assert dichot._worst_case_steps(*args) == steps


def test_probe_point():
    assert [dichot._probe_point(2, 12, r) for r in (0.75, 5 / 6, 0.5)] == [9, 10, 7]
    assert dichot._probe_point(1, 13, 1 / 6) == 3


@pytest.mark.parametrize("i, j, ratio", [
    (0, 10, float("nan")), (0, 10, float("inf")), (0, 10, -0.5), (0, 10, 1.5), (0, 2 ** 62, 3.0), (5, 4, 0.5),
], ids=["NaN ratio", "infinite ratio", "negative ratio", "ratio above 1", "overflow", "empty range"])
def test_probe_point_outside_the_range(i, j, ratio):
    with pytest.raises(ValueError, match="probe_point"):
        dichot._probe_point(i, j, ratio)


# --- the estimate --------------------------------------------------------------------------

class FakeOperation:
    def __init__(self, name, index):
        self.name, self.index = name, index


class FakeDecomposer:
    """Stands for the Decomposer: `LAYERS` layers and the pivots `PIVOTS`;
    the operations of its pivots (absolute ones) name each layer's region."""

    LAYERS, PIVOTS = 20, (2, 20)
    made = []

    def __init__(self, kelvar, **kwargs):
        self.kwargs = kwargs
        type(self).made.append(self)

    def get_layers(self, model):
        return ["layer"] * self.LAYERS

    def make_a_b(self, layers):
        return self.PIVOTS

    @property
    def _kelvar_generator(self):
        a, b = self.kwargs["a"], self.kwargs["b"]
        decomposer = self

        class Generator:
            def make_operations(self, layers):
                assert self is not None and layers == decomposer.get_layers(None)
                return [FakeOperation(None if i < a else "tucker" if i < b else "cp", i) for i in range(len(layers))]

        return Generator()


class Marking:
    """A fine-tuning policy that plans to train after decomposing the layers
    `TUCKER` (by Tucker) and `CP` (by CP) name by position."""

    TUCKER, CP = (), ()

    def __init__(self, loop):
        self.loop = loop

    def _planned_fine_tunings(self, operations, new_sizes):
        assert new_sizes == ["size of {}".format(op.index) for op in operations]
        return [(op.name == "tucker" and op.index in self.TUCKER) or (op.name == "cp" and op.index in self.CP)
                for op in operations]


class Unplanned:
    """A fine-tuning policy that cannot say before a round where it trains."""

    def __init__(self, loop):
        self.loop = loop


@pytest.fixture
def fake_preparation(monkeypatch):
    trainers = []

    def simple_loop(ds, framework, **section):
        trainers.append(FakeTrainer(section))
        return trainers[-1]

    monkeypatch.setattr(dichot, "Kelvar", lambda framework: ("kelvar", framework))
    monkeypatch.setattr(dichot, "Decomposer", FakeDecomposer)
    monkeypatch.setattr(dichot, "SimpleLoop", simple_loop)
    monkeypatch.setattr(dichot, "_replacement_size", lambda op: "size of {}".format(op.index))
    FakeDecomposer.made = []
    return trainers


ALL4 = (0, 1, 2, 3)
# A step fine-tunes for 100 epochs of 30 s and evaluates 100 times (every
# epoch), then once more in the comparison, 5 s each: 3505 s; an a search
# halves "eval_skip".  A layer-wise fine-tuning is 2 epochs: 60 s.
# pattern, N, (a, b), capacity, the policy (None: no "honel" section), the
# layers it trains after by Tucker and by CP, "eval_skip", steps, seconds
ESTIMATES = [
    ("b N20 worked", "b", 20, (2, 20), HIGH, None, (), (), 0, 6, 6 * 3505),
    # b probes 3, 1, then 0 or 2; CP from b on: 1 + 3 + 4 layers trained at most
    ("b N4 CP trains", "b", 4, (0, 4), HIGH, Marking, (), ALL4, 0, 3, 3 * 3505 + 8 * 60),
    # Tucker up to b: probes 3, 1, 2 train 6 times; 3 then 4 would train 7 times, in fewer steps
    ("b N4 Tucker trains", "b", 4, (0, 4), HIGH, Marking, ALL4, (), 0, 3, 3 * 3505 + 6 * 60),
    ("b N4 unplanned policy", "b", 4, (0, 4), HIGH, Unplanned, (), (), 0, 3, 3 * (3505 + 4 * 60)),
    # a probes 0, 1, 2, 3, Tucker from a on, 95 evaluations each
    ("a N4 halved eval_skip", "a", 4, (0, 4), HIGH, Marking, ALL4, (), 10, 4, 4 * (3000 + 96 * 5) + 10 * 60),
    # the longest run of an ab search over 8 layers (most_fine_tunings finds the same)
    ("ab N8", "ab", 8, (0, 8), HIGH, None, (), (), 0, 11, 11 * 3505),
    ("a N1", "a", 1, (0, 1), HIGH, Marking, (0,), (), 0, 1, 3505 + 60),
    ("empty N=a", "", 4, (4, 4), HIGH, Marking, ALL4, ALL4, 0, 0, 0.0),
    ("empty forced probe", "", 4, (1, 4), HIGH, Marking, ALL4, (), 0, 1, 3505 + 3 * 60),
]


@pytest.mark.parametrize("pattern, n, pivots, capacity, policy, tucker, cp, eval_skip, steps, seconds",
                         [row[1:] for row in ESTIMATES], ids=[row[0] for row in ESTIMATES])
def test_estimate(log, fake_preparation, monkeypatch, pattern, n, pivots, capacity, policy, tucker, cp, eval_skip,
                  steps, seconds):
    """The time of the search when it makes its most steps, each step with
    the layer-wise fine-tunings its policy plans at the step's pivots."""
    monkeypatch.setattr(FakeDecomposer, "LAYERS", n)
    monkeypatch.setattr(FakeDecomposer, "PIVOTS", pivots)
    monkeypatch.setattr(Marking, "TUCKER", tucker)
    monkeypatch.setattr(Marking, "CP", cp)
    top = {} if policy is None else {"honel": {"type": policy, "kwargs": {}, "loop_params": {"epochs": 2}}}
    plan = make_plan(ab_pattern=pattern, capacity=capacity, full_trainer=section(eval_skip=eval_skip), **top)
    got_steps, got_seconds = plan.estimate_execution()
    assert got_steps == steps and type(got_steps) is int
    assert got_seconds == pytest.approx(seconds)
    trainer = fake_preparation[0]
    timed = [entry for entry in trainer.log if entry[0] == "timed"]
    assert timed[0][1] is not plan.model and timed[0][2] == 5


def test_a_policy_that_cannot_plan_needs_no_operations(log, fake_preparation):
    """A policy without `_planned_fine_tunings` may train after every layer:
    the estimate builds no operations for it, whose ranks it would estimate
    over every layer."""
    plan = make_plan(honel={"type": Unplanned, "kwargs": {}, "loop_params": {"epochs": 2}})
    plan.estimate_execution()
    assert len(FakeDecomposer.made) == 1  # the preparation's own


def test_the_estimate_log_lines(log, fake_preparation, monkeypatch):
    monkeypatch.setattr(Marking, "TUCKER", (3, 4))
    monkeypatch.setattr(Marking, "CP", tuple(range(20)))
    honel = {"type": Marking, "kwargs": {}, "loop_params": {"epochs": 2}}
    _, seconds = make_plan(honel=honel).estimate_execution()
    assert [m for _, m in log if m.startswith(("BSD estimation", "Estimated step"))] == [
        "BSD estimation: 6 steps, 100 epochs per step, 30.000000 estimated epoch time, 5.000000 inference time, "
        "1 eval freq",
        "BSD estimation adding fine tuning: 2 fine tuning epochs, 72 nfloor(log2(n))",
        "BSD estimation: 2 of 20 layers trained after their Tucker decomposition, 20 after their CP one",
        "Estimated step: 20 layer-wise fine-tunings of 2 epochs at most, 100 epochs of 30.000000 s, 101 evaluations "
        "of 5.000000 s, a 0.000000 s timing; 6 steps, {:f} s".format(seconds),
    ]


# pattern, N, (a, b); the layers the search reaches, n (N - a unless "a" is searched), give n floor(log2(n)), 1
# when n is 0
NLOGN = [("b", 20, (2, 20), 72), ("a", 1, (0, 1), 0), ("", 4, (4, 4), 1), ("ab", 8, (3, 8), 24), ("b", 5, (1, 5), 8)]


@pytest.mark.parametrize("pattern, n, pivots, nlogn", NLOGN, ids=["b N20", "a N1", "empty N=a", "ab N8", "b N5"])
def test_the_estimate_names_n_floor_log2_n_after_its_steps(log, fake_preparation, monkeypatch, pattern, n, pivots,
                                                           nlogn):
    monkeypatch.setattr(FakeDecomposer, "LAYERS", n)
    monkeypatch.setattr(FakeDecomposer, "PIVOTS", pivots)
    honel = {"type": Marking, "kwargs": {}, "loop_params": {"epochs": 3}}
    make_plan(ab_pattern=pattern, honel=honel).estimate_execution()
    lines = [m for _, m in log if m.startswith("BSD estimation")]
    assert lines[0].startswith("BSD estimation: ") and " steps, " in lines[0]
    assert lines[1] == "BSD estimation adding fine tuning: 3 fine tuning epochs, {} nfloor(log2(n))".format(nlogn)


class Timed(FakeProfiler):
    """A profiler of the contract's operations that also times the execution,
    for 0.05 s, and keeps a value of its own for each measurement."""

    def status_contains(self, key):
        return True

    def compute_status(self, key, batch_size=1, device=None):
        if key != "execution_time":
            return super().compute_status(key, batch_size=batch_size, device=device)
        self.calls.append(("compute_status", key, batch_size, device))
        time.sleep(0.05)
        self.status[key] = float(batch_size) / 1000
        return self.status[key]


def test_the_estimate_times_the_reference_at_the_comparisons_batch_size(log, fake_preparation):
    """The comparison of every candidate times its execution time at batch 1
    on the job's device; the estimate's measurement of the reference there is
    one the first comparison keeps."""
    plan = make_plan()
    plan.reference_model.profiler = Timed(plan.reference_model)
    steps, seconds = plan.estimate_execution()
    assert ("compute_status", "execution_time", 1, "cpu") in plan.reference_model.profiler.calls
    assert seconds >= steps * (3505 + 0.05)


# What comes between the estimates of two plans, and how many times the
# reference's execution time is measured in all: the plans of one job share
# one measurement, as long as the profiler still holds its value.
BETWEEN_ESTIMATES = [
    ("plans of one job", lambda first, second: None, 1),
    ("measured at another batch size", lambda first, second: first.compute_status("execution_time", batch_size=8), 3),
    ("another device", lambda first, second: second.config.update(device="gpu"), 2),
    ("another job's reference", lambda first, second: setattr(second, "reference_model", FakeModel("other")), 2),
]


@pytest.mark.parametrize("between, measured", [row[1:] for row in BETWEEN_ESTIMATES],
                         ids=[row[0] for row in BETWEEN_ESTIMATES])
def test_the_plans_of_a_job_time_the_reference_once(log, fake_preparation, between, measured):
    first, second = make_plan(), make_plan()
    second.reference_model = first.reference_model
    first.reference_model.profiler = Timed(first.reference_model)
    _, seconds = first.estimate_execution()
    between(first.reference_model.profiler, second)
    if second.reference_model is not first.reference_model:
        second.reference_model.profiler = Timed(second.reference_model)
    _, again = second.estimate_execution()
    timings = [call for model in {first.reference_model, second.reference_model}
               for call in model.profiler.calls if call[:2] == ("compute_status", "execution_time")]
    assert len(timings) == measured
    if measured == 1:  # the second estimate counts the first one's timing in every step
        assert again == seconds


def test_the_estimate_without_eval_freq_evaluates_every_epoch(log, fake_preparation):
    # The loop helper evaluates after every epoch unless told otherwise, so the
    # estimate must not need the key either.
    ft = section()
    del ft["eval_freq"]
    assert make_plan(full_trainer=ft).estimate_execution() == make_plan().estimate_execution()


def test_a_policy_whose_plan_cannot_be_looked_up(log, fake_preparation, monkeypatch, failed_lookup):
    """An ordinary error says the policy cannot tell where it trains; a Ctrl-C stops the estimate."""
    failure, raised = failed_lookup
    monkeypatch.setattr(Unplanned, "_planned_fine_tunings", raising_property(failure), raising=False)
    monkeypatch.setattr(FakeDecomposer, "LAYERS", 4)
    monkeypatch.setattr(FakeDecomposer, "PIVOTS", (0, 4))
    policies = {"honel": {"type": Unplanned, "kwargs": {}, "loop_params": {"epochs": 2}}}
    plan = make_plan(ab_pattern="b", capacity=HIGH, full_trainer=section(eval_skip=0), **policies)
    if raised is not None:
        with pytest.raises(raised):
            plan.estimate_execution()
        return
    assert plan.estimate_execution() == (3, pytest.approx(3 * (3505 + 4 * 60)))


@pytest.mark.parametrize("honel", [None, ["loop_params"]], ids=["None", "list"])
def test_a_fine_tuning_section_that_is_no_mapping(log, fake_preparation, honel):
    plan = make_plan(cls=lambda *args, **kw: Scripted(*args, answers="P", **kw), honel=honel)
    for call in (plan.estimate_execution, lambda: plan._run(prepared(plan, 6, 1, 6))):
        with pytest.raises(TypeError, match="^'honel' must be a mapping"):
            call()


def test_preparation_is_shared_and_timing_is_not(log, fake_preparation):
    plan = make_plan()
    assert plan.estimate_execution() == plan.estimate_execution()
    assert not plan.is_empty_run()
    assert len(fake_preparation) == 1 and fake_preparation[0].timed == 2
    decomposer = FakeDecomposer.made[0]
    assert decomposer.kwargs == {"layer_getter": plan.layer_getter, "a": 0.1, "tucker_rank_estimator": "max_evbmf",
                                 "b": 1, "cp_rank_estimator": 32, "linear_rank_estimator": (0.8, 0.1),
                                 "rank_multiple": 2}
    n, ab, trainer = plan.prepare_plan()
    assert (n, ab) == (20, {"a": 2, "b": 20}) and trainer.params["eval_key"] == "accuracy"


def test_empty_run(log, fake_preparation, monkeypatch):
    monkeypatch.setattr(FakeDecomposer, "LAYERS", 0)
    monkeypatch.setattr(FakeDecomposer, "PIVOTS", (0, 0))
    assert make_plan(protected_layers_ratio=0.9).is_empty_run()


# --- one probe -------------------------------------------------------------------------------

class ProbeDecomposer(FakeDecomposer):
    """Decomposes a fake model: the size shrinks with the pivots."""

    def decompose(self, model, verbose=False):
        self.verbose = verbose
        model.size = 100.0 * self.kwargs["a"] + 10.0 * self.kwargs["b"]
        model.tag = "a{}b{}".format(self.kwargs["a"], self.kwargs["b"])
        return model


@pytest.fixture
def probe_plan(log, monkeypatch):
    monkeypatch.setattr(dichot, "Kelvar", lambda framework: ("kelvar", framework))
    monkeypatch.setattr(dichot, "Decomposer", ProbeDecomposer)
    ProbeDecomposer.made = []
    return make_plan()


# With the cache off the probe tells the helper to ignore a stored loop; the
# plan's own helper, with its checkpoint section, writes under the probe's key
# either way, so a later run with the cache on finds what this one stored.
@pytest.mark.parametrize("cache, stored, reads", [
    ("0", False, False), ("1", False, True), ("1", True, True),
], ids=["cache off", "cache miss", "cache hit"])
def test_a_probe_decomposes_once(probe_plan, monkeypatch, cache, stored, reads):
    monkeypatch.setenv("VANTREL_CACHE", cache)
    trainer = FakeTrainer({"checkpoint": {"manager": "manager"}, "stored": stored})
    metric, candidate = probe_plan._decompose_and_compare({"a": 1, "b": 4}, "policy", trainer, probe_plan.model)
    assert len(ProbeDecomposer.made) == 1 and ProbeDecomposer.made[0].verbose is True
    kwargs = ProbeDecomposer.made[0].kwargs
    assert (kwargs["a"], kwargs["b"], kwargs["honel"], kwargs["absolute_ab"]) == (1, 4, "policy", True)
    make = [entry[1] for entry in trainer.log if entry[0] == "make"]
    assert len(make) == 1 and make[0]["verbosity"] == "userinfo"
    assert make[0]["checkpoint_key"] == probe_key(probe_plan, {"a": 1, "b": 4})
    assert make[0]["params"]["checkpoint"] == {"manager": "manager"}
    assert [entry for entry in trainer.log if entry[0] == "duplicate"] == []
    assert make[0]["ignore_checkpoint"] == (not reads)
    assert candidate.tag == "a1b4+trained" and candidate.name == "Decomposed Model"
    assert metric == 0.9 and candidate.profiler.calls[-1] == ("compare", probe_plan.reference_model.profiler,
                                                              "cpu", "debug", True)


def probe_key(plan, ab):
    trainer = FakeTrainer({"checkpoint": {"manager": "manager"}})
    plan._decompose_and_compare(ab, None, trainer, plan.model)
    return [entry[1]["checkpoint_key"] for entry in trainer.log if entry[0] == "make"][0]


def test_the_stored_loop_is_named_by_model_pivots_ranks_and_target(probe_plan, monkeypatch):
    monkeypatch.setenv("VANTREL_CACHE", "1")
    key = probe_key(probe_plan, {"a": 1, "b": 4})
    assert probe_key(probe_plan, {"a": 1, "b": 4}) == key
    assert probe_key(make_plan(), {"a": 1, "b": 4}) == key  # another process builds the same plan
    others = [
        probe_key(probe_plan, {"a": 1, "b": 5}),
        probe_key(probe_plan, {"a": 0, "b": 4}),
        probe_key(make_plan(target=0.6), {"a": 1, "b": 4}),
        probe_key(make_plan(rank_multiple=4), {"a": 1, "b": 4}),
        probe_key(make_plan(tucker_rank_estimator="evbmf"), {"a": 1, "b": 4}),
        probe_key(make_plan(model=FakeModel(weights=b"w1")), {"a": 1, "b": 4}),
    ]
    assert len(set(others + [key])) == len(others) + 1


class NativeDigest(FakeModel):
    """A model whose native state is its weights."""

    def dump_native_info(self):
        return self.weights


def test_a_loop_named_by_a_model_whose_digest_cannot_be_looked_up(probe_plan, monkeypatch, failed_lookup):
    """An ordinary error names the loop by the digest of the native state; a Ctrl-C stops the probe."""
    failure, raised = failed_lookup
    monkeypatch.setenv("VANTREL_CACHE", "1")
    monkeypatch.setattr(NativeDigest, "weights_digest", raising_property(failure))
    plan = make_plan(model=NativeDigest())
    if raised is not None:
        with pytest.raises(raised):
            probe_key(plan, {"a": 1, "b": 4})
        return
    key = probe_key(plan, {"a": 1, "b": 4})
    assert key == probe_key(make_plan(model=NativeDigest()), {"a": 1, "b": 4})
    assert key != probe_key(make_plan(model=NativeDigest(weights=b"w1")), {"a": 1, "b": 4})


# best size, candidate size (a, b), threshold, fine-tuned
SIZE_CHECKS = [
    (1000.0, (9, 0), 0.05, True),   # 900: rate 0.1
    (1000.0, (9, 5), 0.05, True),   # 950: rate exactly the threshold
    (1000.0, (9, 6), 0.05, False),  # 960: rate 0.04
    (1000.0, (10, 5), 0.05, False),  # larger than the best
    (1000.0, (10, 5), 0.0, False),
    (1000.0, (10, 0), 0.0, True),
    (1000.0, (10, 5), -0.1, True),  # 1050: larger by less than a negative threshold lets through
    (1000.0, (12, 0), -0.1, False),  # 1200: larger by more
]


@pytest.mark.parametrize("best_size, pivots, threshold, tuned", SIZE_CHECKS)
def test_size_check(probe_plan, monkeypatch, best_size, pivots, threshold, tuned):
    monkeypatch.setenv("VANTREL_CACHE", "0")
    probe_plan.compression_rate_threshold = threshold
    best = FakeModel("best", size=best_size)
    trainer = FakeTrainer()
    metric, candidate = probe_plan._decompose_and_compare({"a": pivots[0], "b": pivots[1]}, None, trainer, best,
                                                          moving_left=True)
    made = [entry for entry in trainer.log if entry[0] == "make"]
    assert (metric is not None, len(made)) == ((True, 1) if tuned else (False, 0))
    assert ("compute_status", "model_size", 1, "cpu") in best.profiler.calls
    # without the size check no size is asked for
    best = FakeModel("best", size=best_size)
    probe_plan._decompose_and_compare({"a": pivots[0], "b": pivots[1]}, None, FakeTrainer(), best)
    assert best.profiler.calls == []


class GrowingDecomposer(ProbeDecomposer):
    """Every candidate larger than the plan's model (1000)."""

    def decompose(self, model, verbose=False):
        super().decompose(model, verbose)
        model.size = 1200.0
        return model


@pytest.mark.parametrize("pattern", ["", "a", "b", "ab", "ba"])
def test_no_candidate_larger_than_the_plan_model_is_fine_tuned(log, monkeypatch, pattern):
    monkeypatch.setenv("VANTREL_CACHE", "0")
    monkeypatch.setattr(dichot, "Kelvar", lambda framework: ("kelvar", framework))
    monkeypatch.setattr(dichot, "Decomposer", GrowingDecomposer)
    GrowingDecomposer.made = []
    plan = make_plan(ab_pattern=pattern)
    trainer = FakeTrainer()
    rval = prepared(plan, 6, 1, 6, trainer)
    assert plan._run(rval) is plan.model
    assert GrowingDecomposer.made, "no probe was made"
    assert [entry for entry in trainer.log if entry[0] == "make"] == []
    assert plan.second_best_tracker.calls == [] and rval[1] == {"a": 1, "b": 6}
    # a size rejection is told by the debug line alone: the user sees the steps
    from vantrel.vlogger import USERINFO_LEVEL
    rejections = [m for level, m in log if level == logging.DEBUG and m == "Compression threshold not met, moving more "
                  "to left"]
    assert len(rejections) == len(GrowingDecomposer.made)
    assert all(m.startswith("Step ") for level, m in log if level == USERINFO_LEVEL)


class MetricByB(ProbeDecomposer):
    """Candidates from b = 4 on meet the target, those below miss it, or
    every one diverges when `METRIC` says so; with `METRIC` "X" no candidate
    runs, though each still holds a metric that would pass."""

    METRIC = None

    def decompose(self, model, verbose=False):
        super().decompose(model, verbose)
        if self.METRIC == "X":
            model.runs, model.metric = False, 0.9
        else:
            model.metric = self.METRIC if self.METRIC is not None else (0.9 if self.kwargs["b"] >= 4 else 0.1)
        return model


# metric of every candidate (None: by b), the b of each fine-tuned candidate, best's tag, whether the
# tracker holds a solution and a second best
EVALUATED_ONCE = [
    ("a pass then two fails", None, [4, 2, 3], "a1b4+trained", True, True),
    ("every candidate diverged", float("inf"), [4, 5, 6], "input", False, False),
    ("no candidate runs", "X", [], "input", False, False),
]


@pytest.mark.parametrize("metric, tuned, best, solution, second", [row[1:] for row in EVALUATED_ONCE],
                         ids=[row[0] for row in EVALUATED_ONCE])
def test_each_fine_tuned_candidate_is_evaluated_once(log, monkeypatch, metric, tuned, best, solution, second):
    monkeypatch.setenv("VANTREL_CACHE", "0")
    monkeypatch.setattr(dichot, "Kelvar", lambda framework: ("kelvar", framework))
    monkeypatch.setattr(dichot, "Decomposer", MetricByB)
    monkeypatch.setattr(MetricByB, "METRIC", metric)
    trained = []
    loop = FakeLoop.loop
    monkeypatch.setattr(FakeLoop, "loop", lambda self: trained.append(loop(self)) or trained[-1])
    plan = make_plan(ab_pattern="b", tracker=plan_module.SecondBestSolutionTracker())
    result = plan._run(prepared(plan, 6, 1, 6))
    assert result.tag == best
    assert [c.tag for c in trained] == ["a1b{}+trained".format(b) for b in tuned]
    for candidate in trained:
        evaluations = [c for c in candidate.profiler.calls if c[0] in ("compare", "compute_network_status")
                       and c[-1] is True]
        assert len(evaluations) == 1, candidate.profiler.calls
    tracker = plan.second_best_tracker
    assert (tracker._solution_status_dict is not None, tracker.second_solution is not None) == (solution, second)


def test_a_fine_tuned_candidate_without_metric_is_no_size_rejection(probe_plan, monkeypatch):
    monkeypatch.setenv("VANTREL_CACHE", "0")
    probe_plan.model.metric = None  # an evaluation function that returns nothing
    with pytest.raises(TypeError, match="'eval_metric'.*None"):
        probe_plan._decompose_and_compare({"a": 1, "b": 4}, None, FakeTrainer(), probe_plan.model)


@pytest.mark.parametrize("which", ["candidate", "best"])
@pytest.mark.parametrize("size", [float("nan"), float("inf"), 0.0, -1000.0], ids=["NaN", "inf", "zero", "negative"])
def test_sizes_that_compare_nothing(probe_plan, monkeypatch, which, size):
    monkeypatch.setenv("VANTREL_CACHE", "0")
    best = FakeModel("best", size=size if which == "best" else 1000.0)
    if which == "candidate":
        monkeypatch.setattr(ProbeDecomposer, "decompose", lambda self, model, verbose=False: (
            setattr(model, "size", size), model)[1])
    trainer = FakeTrainer()
    with pytest.raises(ValueError, match="model_size"):
        probe_plan._decompose_and_compare({"a": 1, "b": 4}, None, trainer, best, moving_left=True)
    assert [entry for entry in trainer.log if entry[0] == "make"] == []


# --- with PyTorch: the cache across processes and a real search ----------------------------

def digits_setup(train_size=1024, test_size=400, seed=0):
    """The digits splits, the framework, the CNN class and the adapter's
    model class, from fixed seeds."""
    import numpy as np
    import torch

    import digits_support as digits
    from vantrel_torch import TorchFramework, TorchModel

    torch.set_num_threads(1)
    torch.manual_seed(seed)
    np.random.seed(seed)  # the decompositions' random starting factors
    splits = digits.digits_splits(train_size=train_size, test_size=test_size, train_seed=None, test_batch_size=200)
    framework = TorchFramework()
    framework.initialize({})
    return digits.DeepCNN, splits, framework, TorchModel


def loop_section(epochs, manager=None, lr=0.003):
    import digits_support as digits

    return digits.full_trainer(epochs, lr=lr, eval_skip=0, early_stopping_patience=3, timer="both", scheduler=None,
                               checkpoint=None if manager is None else {"manager": manager, "frequency": 1},
                               loop_test=False)


def one_probe_with_the_cache(out_dir):
    """One forced probe of a fixed model: how many decompositions it made and
    whether its loop was restored."""
    import digits_support as digits
    from vantrel.core.loop.checkpoint import CheckpointManager

    cnn, splits, framework, torch_model = digits_setup(train_size=256, test_size=200)
    model = digits.profiled(framework, splits, torch_model(cnn(), name="cnn"))  # weights from the fixed seed
    reference = model.clone()
    decompositions, restored = [], []

    class Counting(dichot.Decomposer):
        def decompose(self, model, verbose=False):
            decompositions.append(verbose)
            return super().decompose(model, verbose=verbose)

    class Watched(dichot.SimpleLoop):
        def make(self, model, **kwargs):
            loop = super().make(model, **kwargs)
            restored.append(loop.reloading)
            return loop

    dichot.Decomposer, dichot.SimpleLoop = Counting, Watched
    config = {"full_trainer": loop_section(2, CheckpointManager()), "target": 0.0, "device": "cpu",
              "ab_pattern": "", "layer_getter_pattern": "il", "tucker_rank_estimator": "evbmf"}
    plan = dichot.Dichot(framework, splits, model, config, reference)
    best = plan.run()
    home = os.environ["VANTREL_HOME"]
    return {"decompositions": decompositions, "restored": restored,
            "accuracy": best.profiler.status_get("eval_metric"),
            "checkpoints": len(os.listdir(os.path.join(home, "checkpoints")))}


@pytest.mark.parametrize("cache", ["1", "0"], ids=["cache on", "cache off"])
def test_a_rerun_in_a_fresh_process(tmp_path, cache):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    import resume_support

    runs = []
    for _ in range(2):
        status, result = resume_support.run_in_fresh_process(
            "test_dichot", "one_probe_with_the_cache", tmp_path, VANTREL_CACHE=cache, VANTREL_HOME=str(tmp_path),
            OPENBLAS_NUM_THREADS="1")  # the decomposition's small SVDs only lose time to threads
        assert status == 0, result
        runs.append(result)
    first, second = runs
    assert first["decompositions"] == second["decompositions"] == [True]
    if cache == "1":
        assert (first["restored"], second["restored"]) == ([False], [True])
        assert first["checkpoints"] == second["checkpoints"] == 1
        assert second["accuracy"] == first["accuracy"]
    else:  # trained afresh each time, the probe's checkpoint written all the same
        assert (first["restored"], second["restored"]) == ([False], [False])
        assert first["checkpoints"] == second["checkpoints"] == 1


@pytest.fixture
def one_blas_thread():
    """The decomposition's small SVDs only lose time to threads on a busy machine."""
    with pytest.importorskip("threadpoolctl").threadpool_limits(1):
        yield


def test_a_real_search_on_digits(monkeypatch, one_blas_thread):
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    monkeypatch.setenv("VANTREL_CACHE", "0")
    import digits_support as digits
    from vantrel.core.loop.helper import SimpleLoop

    cnn, splits, framework, torch_model = digits_setup()
    reference = SimpleLoop(splits, framework, **loop_section(6, lr=0.005)).make_and_loop(
        torch_model(cnn(), name="reference"))
    digits.profiled(framework, splits, reference)
    reference_accuracy = reference.profiler.compute_status("eval_metric")
    assert reference_accuracy > 0.9
    target = reference_accuracy - 0.05
    config = {"full_trainer": loop_section(3), "target": target, "device": "cpu",
              "bsd": {"ab_pattern": "b", "capacity": 2, "layer_getter_pattern": "g_il",
                      "protected_layers_ratio": 0.2, "tucker_rank_estimator": "evbmf", "cp_rank_estimator": 8}}
    plan = dichot.Dichot(framework, splits, reference.clone(), config, reference)
    assert not plan.is_empty_run()
    steps, estimated = plan.estimate_execution()
    start = time.perf_counter()
    best = plan.run(use_cache=True)
    measured = time.perf_counter() - start
    assert best is not plan.model
    assert digits.measured_accuracy(best, splits) >= target
    assert digits.parameters(best) < digits.parameters(reference)
    assert 0 < measured < 120 and steps >= 1 and estimated > 0
