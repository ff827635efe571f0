import copy
import logging
import math
import operator
import pickle

import pytest

from halcyra.profiler import ComputeEvalMetric, ComputeModelSize
from halcyra.profiler.profiler import Profiler
from vantrel.plans import plan as plan_module
from vantrel.plans.plan import NetworkCapacity, Plan, SecondBestSolutionTracker


class Recorded(Plan):
    """A plan that counts its preparations."""

    name = "bsc"

    def __init__(self, *args, **kwargs):
        self.prepared = 0
        super().__init__(*args, **kwargs)

    def make_specific_config(self, config):
        return {"rank_multiple": 2, "scaling": "same", "nested": {"a": 1, "b": 2}}

    def _prepare_plan(self):
        self.prepared += 1
        return ("prepared", self.prepared)

    def _run(self, prepare_rval):
        return prepare_rval


def build(config=None, cls=Recorded, **kwargs):
    config = {"full_trainer": {"epochs": 1}} if config is None else config
    return cls("framework", {"train": None}, "model", config, "reference", **kwargs)


@pytest.fixture(autouse=True)
def empty_memo():
    plan_module._PREPARED = None
    yield
    plan_module._PREPARED = None


def test_network_capacity_members_in_order():
    assert [(m.name, m.value) for m in NetworkCapacity] == [("HIGH", 2), ("LOW", 1), ("UNKNOWN", -1)]
    assert NetworkCapacity(2) is NetworkCapacity.HIGH
    assert pickle.loads(pickle.dumps(NetworkCapacity.LOW)) is NetworkCapacity.LOW


# --- configuration merge ------------------------------------------------------------------

# config given, merged keys expected (subset), what the caller's mapping holds afterwards
MERGES = [
    ("defaults survive",
     {"full_trainer": {}},
     {"rank_multiple": 2, "scaling": "same", "nested": {"a": 1, "b": 2}, "full_trainer": {}},
     {"full_trainer": {}}),
    ("section over default",
     {"full_trainer": {}, "bsc": {"rank_multiple": 4}},
     {"rank_multiple": 4},
     {"full_trainer": {}}),
    ("top level over section",
     {"full_trainer": {}, "bsc": {"rank_multiple": 4}, "rank_multiple": 8},
     {"rank_multiple": 8},
     {"full_trainer": {}, "rank_multiple": 8}),
    ("nested mappings merge key by key",
     {"full_trainer": {}, "bsc": {"nested": {"b": 3}}, "nested": {"c": 4}},
     {"nested": {"a": 1, "b": 3, "c": 4}},
     {"full_trainer": {}, "nested": {"c": 4}}),
    ("empty section stays and travels on",
     {"full_trainer": {}, "bsc": {}},
     {"bsc": {}, "rank_multiple": 2},
     {"full_trainer": {}, "bsc": {}}),
    ("none section stays and travels on",
     {"full_trainer": {}, "bsc": None},
     {"bsc": None},
     {"full_trainer": {}, "bsc": None}),
    ("other sections reach the plan",
     {"full_trainer": {"epochs": 3}, "bspg": {"low_ratio": 0.3}, "target": 0.9},
     {"bspg": {"low_ratio": 0.3}, "target": 0.9, "full_trainer": {"epochs": 3}},
     {"full_trainer": {"epochs": 3}, "bspg": {"low_ratio": 0.3}, "target": 0.9}),
]


@pytest.mark.parametrize("config, merged, left", [m[1:] for m in MERGES], ids=[m[0] for m in MERGES])
def test_merge_precedence_and_section_deletion(config, merged, left):
    plan = build(config)
    for key, value in merged.items():
        assert plan.config[key] == value
    assert config == left


def test_merged_configuration_is_not_the_callers_nested_mapping():
    section = {"epochs": 1}
    plan = build({"full_trainer": section})
    plan.config["full_trainer"]["epochs"] = 7
    assert section == {"epochs": 1}


def test_missing_full_trainer_leaves_the_mapping_intact():
    config = {"bsc": {"rank_multiple": 4}}
    with pytest.raises(KeyError, match="Expected some 'full_trainer' in config"):
        build(config)
    assert config == {"bsc": {"rank_multiple": 4}}

    class Untrained(Recorded):
        _full_trainer_based = False

    assert build(config, cls=Untrained).config["rank_multiple"] == 4
    assert config == {}


def test_a_failed_merge_leaves_the_callers_section():
    config = {"full_trainer": {}, "bsc": {"rank_multiple": 4}}
    config["loop"] = config  # self-referencing: the merge cannot finish
    with pytest.raises(RecursionError):
        build(config)
    assert config["bsc"] == {"rank_multiple": 4}


def host_error(expression):
    """The error the host raises for `expression`."""
    with pytest.raises(Exception) as caught:
        expression()
    return type(caught.value), str(caught.value)


# a configuration, or a section, that is not a mapping; the expression where
# the merge first uses it as one
NOT_MAPPINGS = [
    ("none", None, lambda: operator.contains(None, "full_trainer")),
    ("number", 3, lambda: operator.contains(3, "full_trainer")),
    ("list", ["full_trainer"], lambda: operator.getitem(["full_trainer"], "full_trainer")),
    ("section-text", {"full_trainer": {}, "bsc": "fast"}, lambda: operator.getitem("fast", "f")),
    ("section-list", {"full_trainer": {}, "bsc": ["x"]}, lambda: operator.getitem(["x"], "x")),
]


@pytest.mark.parametrize("config, expression", [row[1:] for row in NOT_MAPPINGS], ids=[row[0] for row in NOT_MAPPINGS])
def test_a_configuration_that_is_not_a_mapping_fails_as_the_host_does(config, expression):
    kept = copy.deepcopy(config)
    with pytest.raises(Exception) as caught:
        Recorded("framework", {}, "model", config, "reference")
    assert (type(caught.value), str(caught.value)) == host_error(expression)
    assert config == kept


def test_constructor_arguments_and_tracker():
    tracker = SecondBestSolutionTracker()
    plan = Recorded(framework="f", ds="d", model="m", config={"full_trainer": {}}, reference_model="r",
                    task_type="segmentation", second_best_tracker=tracker)
    assert (plan.framework, plan.ds, plan.model, plan.reference_model, plan.task_type) == ("f", "d", "m", "r",
                                                                                          "segmentation")
    assert plan.second_best_tracker is tracker
    a, b = build(), build()
    assert a.task_type == "classification"
    assert isinstance(a.second_best_tracker, SecondBestSolutionTracker)
    assert a.second_best_tracker is not b.second_best_tracker


def test_name_is_the_one_abstract_member_and_hooks_raise_bare_not_implemented():
    assert Plan.__abstractmethods__ == frozenset({"name"})
    with pytest.raises(TypeError):
        build(cls=Plan)

    class Bare(Plan):
        name = "bare"

    plan = build(cls=Bare)
    for call in (lambda: plan._prepare_plan(), lambda: plan._run(None), lambda: plan.estimate_execution(),
                 lambda: plan.run()):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()
    assert plan.make_specific_config({}) == {} and plan.make_specific_config({}) is not plan.make_specific_config({})


# --- the memo -------------------------------------------------------------------------------

# steps on plans "A" and "B", then how often each was prepared
MEMO_CASES = [
    ("estimate then cached run prepares once", [("A", "prepare"), ("A", "cached")], {"A": 1, "B": 0}),
    ("another plan evicts", [("A", "prepare"), ("B", "prepare"), ("A", "cached")], {"A": 2, "B": 1}),
    ("a run without the cache prepares again", [("A", "prepare"), ("A", "fresh")], {"A": 2, "B": 0}),
    ("a fresh run of B drops A", [("A", "prepare"), ("B", "fresh"), ("A", "cached")], {"A": 2, "B": 1}),
    ("cached runs reuse the first preparation", [("A", "cached"), ("A", "cached"), ("A", "cached")],
     {"A": 1, "B": 0}),
]


@pytest.mark.parametrize("steps, prepared", [c[1:] for c in MEMO_CASES], ids=[c[0] for c in MEMO_CASES])
def test_memo_eviction(steps, prepared):
    plans = {"A": build(), "B": build()}
    for which, action in steps:
        p = plans[which]
        if action == "prepare":
            p.prepare_plan()
        else:
            assert p.run(use_cache=action == "cached") == ("prepared", p.prepared)
    assert {k: p.prepared for k, p in plans.items()} == prepared


def test_memo_holds_one_plan_and_a_failed_preparation_leaves_it():
    a = build()
    first = a.prepare_plan()
    assert plan_module._PREPARED[0] is a and a.prepare_plan() is first

    class Failing(Recorded):
        def _prepare_plan(self):
            raise RuntimeError("no helper")

    failing = build(cls=Failing)
    with pytest.raises(RuntimeError, match="no helper"):
        failing.run(use_cache=True)
    assert plan_module._PREPARED[0] is a
    with pytest.raises(RuntimeError, match="no helper"):
        failing.run()
    assert plan_module._PREPARED is None


def test_model_and_tracker_are_read_when_the_plan_runs():
    class Reading(Recorded):
        def _run(self, prepare_rval):
            return self.model, self.second_best_tracker

    plan = build(cls=Reading)
    tracker = SecondBestSolutionTracker()
    plan.model, plan.second_best_tracker = "best so far", tracker
    assert plan.run() == ("best so far", tracker)


# --- the second-best tracker ---------------------------------------------------------------

class Model:
    """A wrapped model with a real profiler over scripted measurements."""

    def __init__(self, metric, size, evaluations=None):
        self.metric, self.size = metric, size
        self.native_model = self
        self.evaluations = [] if evaluations is None else evaluations
        self.profiler = Profiler(self, {"test": "split"}, [
            ComputeEvalMetric(func=self._evaluate), ComputeModelSize(lambda model: model.size)], name="m")

    def _evaluate(self, native, split, device):
        self.evaluations.append(self)
        return native.metric

    def clone(self):
        twin = copy.copy(self)
        twin.native_model = twin
        twin.profiler = self.profiler.clone(twin)
        return twin


def tracker_with(solution=None, second=None):
    tracker = SecondBestSolutionTracker()
    if second is not None:
        tracker.update_2nd_best(Model(*second))
    if solution is not None:
        tracker.set_solution(Model(*solution))
    return tracker


# solution (metric, size), second best, candidate, recorded?
TRACKER_CASES = [
    ("no solution yet: any candidate", None, (0.1, 100), (0.9, 200), True),
    ("no second best yet", (0.5, 10), None, (0.0, 50), True),
    ("(a) second best larger than solution, candidate smaller", (0.5, 10), (0.25, 12), (0.125, 11), True),
    ("(a) candidate larger than solution still smaller than second", (0.5, 10), (0.25, 14), (0.125, 12), True),
    ("(a) candidate as large as the second best", (0.5, 10), (0.25, 12), (0.125, 12), False),
    ("(b) closer and smaller than solution", (0.5, 10), (0.25, 8), (0.375, 9), True),
    ("(b) size equal to solution", (0.5, 10), (0.25, 8), (0.375, 10), False),
    ("(b) equal distance", (0.5, 10), (0.25, 8), (0.75, 9), False),
    ("(b) above the solution counts by distance", (0.5, 10), (0.25, 8), (0.625, 9), True),
    ("(b) farther", (0.5, 10), (0.25, 8), (0.125, 9), False),
    ("diverged candidate: nan", None, None, (math.nan, 1), False),
    ("diverged candidate: inf", (0.5, 10), (0.25, 12), (math.inf, 1), False),
    ("diverged candidate: -inf", (0.5, 10), None, (-math.inf, 1), False),
]


@pytest.mark.parametrize("solution, second, candidate, recorded", [c[1:] for c in TRACKER_CASES],
                         ids=[c[0] for c in TRACKER_CASES])
def test_tracker_conditions(solution, second, candidate, recorded):
    tracker = tracker_with(solution, second)
    before = tracker.second_solution
    model = Model(*candidate)
    tracker.update_2nd_best(model)
    if recorded:
        assert tracker.second_solution is not model and tracker.second_solution.metric == candidate[0]
        assert tracker._second_solution_status_dict == {"eval_metric": candidate[0], "model_size": candidate[1]}
    else:
        assert tracker.second_solution is before


@pytest.fixture
def log(monkeypatch, caplog):
    monkeypatch.setattr(plan_module, "logger", logging.getLogger("test.plan"))
    caplog.set_level(logging.DEBUG, logger="test.plan")
    return caplog


def test_tracker_logs_only_a_compared_recording(log):
    tracker = tracker_with((0.5, 10))
    tracker.update_2nd_best(Model(0.25, 8))  # no second best yet: no comparison
    tracker.update_2nd_best(Model(0.375, 9))
    assert [r.getMessage() for r in log.records] == ["This model is now second best solution of current plan"]


def test_new_tracker_is_empty_and_a_diverged_solution_is_ignored():
    tracker = SecondBestSolutionTracker()
    assert (tracker._solution_status_dict, tracker.second_solution, tracker._second_solution_status_dict) == (
        None, None, None)
    tracker.set_solution(Model(0.5, 10))
    tracker.set_solution(Model(math.nan, 5))
    assert tracker._solution_status_dict == {"eval_metric": 0.5, "model_size": 10}


def test_tracker_keeps_its_own_copies():
    tracker = SecondBestSolutionTracker()
    model = Model(0.4, 20)
    tracker.update_2nd_best(model)
    model.metric, model.size = 0.9, 1
    model.profiler.compute_network_status()
    assert tracker.second_solution.metric == 0.4
    assert tracker._second_solution_status_dict == {"eval_metric": 0.4, "model_size": 20}
    solution = Model(0.5, 10)
    tracker.set_solution(solution)
    solution.profiler.compute_network_status()
    solution.profiler._status["eval_metric"] = 0.0
    assert tracker._solution_status_dict["eval_metric"] == 0.5


def test_tracker_reuses_what_the_comparison_just_measured():
    reference, evaluations = Model(0.6, 30), []
    candidate = Model(0.55, 10, evaluations)
    candidate.profiler.compare(reference.profiler, print_mode=None)
    tracker = SecondBestSolutionTracker()
    tracker.set_solution(candidate, recompute=False)  # as a search does right after its comparison
    tracker.update_2nd_best(candidate, recompute=False)
    assert evaluations == [candidate]
    tracker.update_2nd_best(candidate)  # offered on its own, a model is measured
    assert len(evaluations) == 2


def test_tracker_measures_a_clone_afresh():
    parent = Model(0.5, 10)
    parent.profiler.compute_network_status()
    child = parent.clone()  # its profiler comes with the parent's status
    child.metric, child.size = 0.9, 4
    tracker = SecondBestSolutionTracker()
    tracker.set_solution(child)
    tracker.update_2nd_best(child)
    assert tracker._solution_status_dict == tracker._second_solution_status_dict == {"eval_metric": 0.9,
                                                                                      "model_size": 4}


def test_tracker_errors_propagate():
    tracker = tracker_with((0.5, 10), (0.25, 12))

    class Sizeless(Model):
        def __init__(self):
            super().__init__(0.3, 1)
            self.profiler = Profiler(self, {"test": "split"}, [ComputeEvalMetric(func=self._evaluate)])

    with pytest.raises(KeyError, match="model_size"):
        tracker.update_2nd_best(Sizeless())
