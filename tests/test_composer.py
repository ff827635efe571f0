"""The composer: targets, plan sequencing and the judgement of the result,
with doubles of the plans and of the profiler; and two short real runs on a
small CNN trained on scikit-learn's digits."""
import importlib
import logging

import pytest

from lookup_support import raising_property

from vantrel import vlogger
from vantrel.core.transmutation.cooking import NoSuitableLayerFound
from vantrel.vexceptions import VUserError

PLAN_MODULES = {
    "Dichot": "vantrel.plans.dichot",
    "Braisel": "vantrel.plans.braisel",
    "BspGlobalPlan": "vantrel.plans.prunel",
    "Solist": "vantrel.plans.solist",
}

from vantrel import composer  # noqa: E402

USERINFO = 25
TABLE = "<design-space table>"


# --- doubles -----------------------------------------------------------------------

class ContractProfiler:
    """The profiler of a model double, with the operations of the profiler
    contract and no other: reports its model's status and keeps a journal of
    the calls made to it.  A model double with a list of `timings` answers
    each "execution_time" asked alone with the next of them."""

    KEYS = ("eval_metric", "model_size", "execution_time", "inference_time")

    def __init__(self, model, eval_func=None, keys=KEYS):
        self.model = model
        self.eval_func = eval_func
        self.keys = tuple(keys)
        self.name = model.name
        self.calls = []
        self.registered = []

    def register_profiler_function(self, pf, override=False):
        self.registered.append((pf, override))
        key = getattr(pf, "status_key", None)
        if key and key not in self.keys:
            self.keys += (key,)

    def status_contains(self, key):
        return key in self.keys

    def status_keys(self):
        return self.keys

    def status_to_dict(self):
        return dict(self.model.status)

    def compute_status(self, key, batch_size=1, device=None):
        self.calls.append(("compute_status", key, {"batch_size": batch_size, "device": device}))
        if key == "execution_time" and self.model.timings:
            self.model.status[key] = self.model.timings.pop(0)
        return self.model.status[key]

    def status_get(self, key):
        return self.model.status[key]

    def compute_network_status(self, **kwargs):
        self.calls.append(("compute_network_status", kwargs))
        return self.status_to_dict()

    def compare(self, other, **kwargs):
        self.calls.append(("compare", other, kwargs))
        return self.status_to_dict()


class Profiler(ContractProfiler):
    """The profiler double, with the package profiler's timing in turn."""

    def time_beside(self, other, key, **kwargs):
        """The two execution times as the models' statuses hold them at the
        call, and the spread the model double sets."""
        self.calls.append(("time_beside", other, key, kwargs))
        return self.model.status[key], other.model.status[key], self.model.spread


class Model:
    """A wrapped-model double with a status of its own."""

    def __init__(self, label, metric=0.9, size=1000, time=1.0, keys=Profiler.KEYS, spread=0.01, profiler=Profiler,
                 timings=()):
        self.label = label
        self.name = label
        self.spread = spread
        self.timings = list(timings)
        self.status = {"eval_metric": metric, "model_size": size, "execution_time": time}
        self.profiler = profiler(self, keys=keys)
        self.clones = 0

    def clone(self):
        self.clones += 1
        twin = Model(self.label + "-clone")
        twin.status = dict(self.status)
        return twin

    def enable_profiler(self, ds, eval_func):
        self.profiler = type(self.profiler)(self, eval_func, keys=self.profiler.keys)
        return self.profiler


class Split:
    batch_size = 64
    forward_pass = None


class Tracker:
    def __init__(self):
        self.second_solution = None


class World:
    """What the plan doubles do, and what was done to them, in order."""

    SECTIONS = {"bsd": "bsd", "bsc": "bsc", "bsp": "bspg"}

    def __init__(self):
        self.events = []
        self.empty = False
        self.estimates = {"bsd": (5, 100.0), "bsc": (4, 20.0), "bsp": (3, 30.0)}
        self.results = {name: (Model(name + "-best"), Model(name + "-second")) for name in ("bsd", "bsc", "bsp")}
        self.errors = {}
        self.plans = {}
        self.solists = []

    def plan_class(self, name):
        world = self

        class Plan:
            def __init__(self, framework, ds, model, config, reference_model, task_type="classification",
                         second_best_tracker=None, **kwargs):
                assert not kwargs
                config.pop(world.SECTIONS[name], None)  # each plan takes its own section out
                self.args = (framework, ds, model, config, reference_model, task_type)
                self.model = model
                self.config = config
                self.second_best_tracker = second_best_tracker or Tracker()
                world.plans[name] = self
                world.events.append(("build", name))

            def is_empty_run(self):
                world.events.append(("is_empty_run", name))
                return world.empty

            def estimate_execution(self):
                world.events.append(("estimate", name))
                return world.estimates[name]

            def run(self, use_cache=False):
                world.events.append(("run", name, use_cache, self.model.label))
                if name in world.errors:
                    raise world.errors[name]
                best, second = world.results[name]
                if second is not None:
                    self.second_best_tracker.second_solution = second
                return best

        if name == "bsc":
            class Braisel(Plan):
                # everything after the reference model by keyword only
                def __init__(self, framework, ds, model, config, reference_model, **kwargs):
                    assert set(kwargs) == {"task_type"}
                    super().__init__(framework, ds, model, config, reference_model, **kwargs)
            return Braisel
        return Plan

    def solist_class(self):
        world = self

        class Solist:
            def __init__(self, solist, framework, ds, model, config, reference_model):
                config.pop("bn_fuse", None)
                self.solist, self.model, self.config = solist, model, config
                world.solists.append(self)

            def run(self, use_cache=False):
                world.events.append(("fuse", self.model.label))
                fused = Model("fused " + self.model.label)
                fused.status = dict(self.model.status)
                return fused

        return Solist


@pytest.fixture
def world(monkeypatch):
    """Doubles in place of the four plan classes, on their own modules."""
    world = World()
    for name, module in PLAN_MODULES.items():
        key = {"Dichot": "bsd", "Braisel": "bsc", "BspGlobalPlan": "bsp"}.get(name)
        double = world.solist_class() if name == "Solist" else world.plan_class(key)
        monkeypatch.setattr(importlib.import_module(module), name, double)
    return world


@pytest.fixture
def lines(keep_log):
    """The composer's own log records, as (level, text)."""
    return keep_log("vantrel.composer")


def job_config(**extra):
    config = {"task_type": "classification", "eval_key": "accuracy", "eval_func": lambda *a, **k: 0.9,
              "eval_split": "test", "device": "cpu", "delta": 0.01, "full_trainer": {"epochs": 1},
              "bsd": {"ab_pattern": "b"}, "bsc": {"x": 1}, "bspg": {"y": 2}, "bn_fuse": {"layer_getter_pattern": "g_il"}}
    config.update(extra)
    return config


def make_composer(config=None, reference=None, profiler_functions=None):
    reference = reference or Model("reference")
    config = job_config() if config is None else config
    return composer.Composer("framework", {"train": Split(), "test": Split()}, reference, config,
                             profiler_functions)


def shown(lines):
    """Log lines with the table's text replaced by a mark."""
    return [(level, TABLE if "At most steps" in text else text) for level, text in lines]


def label(model):
    return None if model is None else model.label


# --- compose_masterpiece -----------------------------------------------------------

COMPRESSION = (logging.INFO, "This is a compression styled composition")
ACCELERATION = (logging.INFO, "This is an acceleration styled composition")
ANALYZING = (logging.INFO, "Analyzing design space...")
NOTHING = (USERINFO, "Vantrel cannot detect anything in the model to optimize")
BSC_ON = (logging.DEBUG, "BSC is activated")
NO_SLICE = (logging.DEBUG, "BSC could not be ran, no suitable layers found")
PHASE1, PHASE2 = (USERINFO, "Phase 1"), (USERINFO, "Phase 2")

# style, deepsearch, nothing to decompose, error of the phase-2 run;
# then best, second best, the composer's lines, the steps and time of the table
OUTCOMES = [
    ("nothing-to-optimise", True, False, True, None,
     "reference", None, [COMPRESSION, NOTHING], None),
    ("compression", True, False, False, None,
     "bsd-best", "bsd-second", [COMPRESSION, ANALYZING, (logging.INFO, TABLE), PHASE1], ("5", "0:01:40")),
    ("compression-deepsearch", True, True, False, None,
     "bsc-best", "bsc-second", [COMPRESSION, ANALYZING, BSC_ON, (logging.INFO, TABLE), PHASE1, PHASE2],
     ("9", "0:02:00")),
    ("deepsearch-no-suitable-layer", True, True, False, NoSuitableLayerFound("No suitable layers found"),
     "bsd-best", "bsd-second", [COMPRESSION, ANALYZING, BSC_ON, (logging.INFO, TABLE), PHASE1, PHASE2, NO_SLICE],
     ("9", "0:02:00")),
    ("acceleration-ignores-deepsearch", False, True, False, None,
     "bsp-best", "bsp-second", [ACCELERATION, ANALYZING, (logging.INFO, TABLE), PHASE1], ("3", "0:00:30")),
]


@pytest.mark.parametrize("fusion", [False, True], ids=["no-fusion", "fusion"])
@pytest.mark.parametrize("case,style,deepsearch,empty,error,best,second,logged,table", OUTCOMES,
                         ids=[row[0] for row in OUTCOMES])
def test_compose_masterpiece_outcomes(world, lines, fusion, case, style, deepsearch, empty, error, best, second,
                                      logged, table):
    config = job_config(deepsearch=deepsearch, target=0.88, ref_target=0.89)
    reference = Model("reference")
    c = make_composer(config, reference)
    c.style, c.final_touch = style, ("bn_fuse" if fusion else None)
    world.empty = empty
    if error is not None:
        world.errors["bsc"] = error
    plan_config = {"bsd": {}, "bsc": {}, "bsp": {}}

    got_best, got_second = c.compose_masterpiece(plan_config)

    fused = fusion and best != "reference"
    expect = lambda name: None if name is None else ("fused " + name if fused else name)  # noqa: E731
    assert (label(got_best), label(got_second)) == (expect(best), expect(second))
    if best == "reference":
        assert got_best is reference and world.solists == []
    assert shown(lines) == logged
    if table is not None:
        text = next(text for _, text in lines if "At most steps" in text)
        assert table[0] in text.split("At most steps")[1].splitlines()[0]
        assert table[1] in text
        assert "0.89 accuracy" in text  # "ref_target", not the widened target the plans use
    # plans get a clone of the reference, except the cooking plan, which gets
    # the reference and then the phase-1 best before it runs
    for name in ("bsd", "bsp"):
        if name in world.plans:
            assert world.plans[name].args[2].label == "reference-clone"
            assert world.plans[name].args[4] is reference
    runs = [event for event in world.events if event[0] == "run"]
    if "bsc" in world.plans:
        assert world.plans["bsc"].args[2] is reference
        assert runs[-1] == ("run", "bsc", True, "bsd-best")
        assert world.plans["bsc"].second_best_tracker is world.plans["bsd"].second_best_tracker
        assert ("estimate", "bsc") in world.events[:world.events.index(("run", "bsd", True, "reference-clone"))]
        compare = world.results["bsd"][0].profiler.calls[-1]
        assert compare == ("compare", reference.profiler, {"device": "cpu", "print_mode": "debug"})
    else:
        assert plan_config["bsc"] == {}
    assert all(event[2] is True for event in runs)  # runs keep the preparation of the estimate
    if fused:
        assert [s.model.label for s in world.solists] == [best, second]
        assert all(s.solist == "bn_fuse" and s.config is not config for s in world.solists)
        assert world.solists[0].config is not world.solists[1].config
    else:
        assert world.solists == []
    # each plan took its section out of its own mapping; the composer's keeps them all
    assert {"bsd", "bsc", "bspg", "bn_fuse"} <= set(config)


COMPOSER_IMPORTS = [
    ("ComputeEvalMetric", "halcyra.profiler"), ("vlogger", None), ("NoSuitableLayerFound",
    "vantrel.core.transmutation.cooking"), ("cast_tuple", "vantrel.core.tools"), ("is_dev_mode", "vantrel.core.tools"),
    ("update_dict", "vantrel.core.tools"), ("VUserError", "vantrel.vexceptions"), ("Braisel", "vantrel.plans.braisel"),
    ("Dichot", "vantrel.plans.dichot"), ("BspGlobalPlan", "vantrel.plans.prunel"), ("Solist", "vantrel.plans.solist"),
]


def test_the_module_holds_what_it_imports():
    for name, source in COMPOSER_IMPORTS:
        expected = vlogger if source is None else getattr(importlib.import_module(source), name)
        assert getattr(composer, name) is expected, name


def test_plans_replaced_on_the_composers_own_module_are_used(monkeypatch):
    world = World()
    for name in PLAN_MODULES:
        key = {"Dichot": "bsd", "Braisel": "bsc", "BspGlobalPlan": "bsp"}.get(name)
        monkeypatch.setattr(composer, name, world.solist_class() if name == "Solist" else world.plan_class(key))
    c = make_composer(job_config(target=0.88, ref_target=0.89, deepsearch=True))
    c.final_touch = "bn_fuse"
    best, second = c.compose_masterpiece({"bsd": {}, "bsc": {}, "bsp": {}})
    assert (best.label, second.label) == ("fused bsc-best", "fused bsc-second")
    assert [event for event in world.events if event[0] == "run"] == [
        ("run", "bsd", True, "reference-clone"), ("run", "bsc", True, "bsd-best")]


def test_fusion_without_second_best_fuses_the_best_alone(world):
    world.results["bsd"] = (Model("bsd-best"), None)
    c = make_composer(job_config(target=0.88, ref_target=0.89))
    c.final_touch = "bn_fuse"
    best, second = c.compose_masterpiece({"bsd": {}, "bsc": {}, "bsp": {}})
    assert (best.label, second) == ("fused bsd-best", None)
    assert len(world.solists) == 1


def test_plan_configurations_are_the_composers_own_keys_in_separate_mappings(world):
    config = job_config(target=0.88, ref_target=0.89, deepsearch=True)
    plan_config = {"bsd": {"mine": 1}, "bsc": {}, "bsp": {}}
    make_composer(config).compose_masterpiece(plan_config=plan_config)
    bsd, bsc = world.plans["bsd"].config, world.plans["bsc"].config
    assert bsd is plan_config["bsd"] and bsc is plan_config["bsc"] and bsd is not bsc
    assert bsd["mine"] == 1 and bsd["target"] == 0.88 and bsc["full_trainer"] == config["full_trainer"]
    assert "bsd" not in bsd and "bsd" in bsc and config["bsd"] == {"ab_pattern": "b"}


@pytest.mark.parametrize("raising,error", [
    ("bsd", NoSuitableLayerFound("No suitable layers found")),
    ("bsc", RuntimeError("cooking broke")),
], ids=["no-suitable-layer-in-phase-1", "other-error-in-phase-2"])
def test_only_phase_two_forgives_no_suitable_layer(world, raising, error):
    world.errors[raising] = error
    c = make_composer(job_config(target=0.88, ref_target=0.89, deepsearch=True))
    with pytest.raises(type(error)) as caught:
        c.compose_masterpiece({"bsd": {}, "bsc": {}, "bsp": {}})
    assert caught.value is error


@pytest.mark.parametrize("estimate,message", [((1, 2.0, 3), "too many values"), ((1,), "not enough values")],
                         ids=["three", "one"])
def test_estimate_must_hold_two_values(world, estimate, message):
    world.estimates["bsp"] = estimate
    c = make_composer(job_config(target=0.88, ref_target=0.89))
    c.style = False
    with pytest.raises(ValueError, match=message):
        c.compose_masterpiece({"bsd": {}, "bsc": {}, "bsp": {}})


# --- play: profiling and target ----------------------------------------------------

class Returning(composer.Composer):
    """A composer whose composition hands back preset models."""

    result = (None, None)

    def compose_masterpiece(self, plan_config):
        assert plan_config == {"bsd": {}, "bsc": {}, "bsp": {}}
        self.seen = (self.style, self.final_touch, dict(self.config))
        best, second = self.result
        return (best or self.model), second


def play(config, reference=None, best=None, second=None, profiler_functions=None):
    reference = reference or Model("reference")
    c = Returning("framework", {"train": Split(), "test": Split()}, reference, config, profiler_functions)
    c.result = (best, second)
    return c, c.play()


# reference metric, delta, "delta_tol" (missing when None); ref_target, target
TARGETS = [
    (0.9, 0.01, None, 0.89, 0.89),
    (0.9, 0.01, 0.1, 0.89, 0.889),
    (0.9, 0.01, 0, 0.89, 0.89),
    (0.8, 0.8, None, 0.0, 0.0),
    (0.8, 0.8, 0.5, 0.0, -0.4),  # only "ref_target" must not be negative
    (0.9, -0.01, None, 0.91, 0.91),  # above the reference: taken as given
    (0.9, 0.01, -0.5, 0.89, 0.895),  # a negative tolerance narrows the target
]


@pytest.mark.parametrize("metric,delta,tol,ref_target,target", TARGETS,
                         ids=["no-tolerance", "tolerance", "zero-tolerance", "zero-target", "tolerance-below-zero",
                              "negative-delta", "negative-tolerance"])
def test_target_arithmetic(lines, metric, delta, tol, ref_target, target):
    config = job_config(delta=delta, target=123.0)  # a user's own target is replaced
    if tol is not None:
        config["delta_tol"] = tol
    c, _ = play(config, Model("reference", metric=metric))
    assert config["ref_target"] == pytest.approx(ref_target) and config["target"] == pytest.approx(target)
    assert c.seen[2]["target"] == config["target"]  # written before the composition
    changed = [text for _, text in lines if text.startswith("Target changed")]
    if tol is None:
        assert changed == []
    else:
        assert changed == ["Target changed from {} to {} with delta tolerance {}".format(
            config["ref_target"], config["target"], tol)]


def test_negative_target_is_refused_with_the_numbers():
    config = job_config(delta=0.6)
    with pytest.raises(VUserError) as caught:
        play(config, Model("reference", metric=0.5))
    message = str(caught.value)
    assert message.startswith("Computed target is negative and there is therefore nothing to optimize.")
    assert message.endswith("(test accuracy=0.500000, delta=0.600000, target=-0.100000)")
    assert config["ref_target"] == pytest.approx(-0.1)


@pytest.mark.parametrize("metric,delta,message", [
    (float("nan"), 0.01, "finite reference metric"),
    (0.9, float("inf"), "'delta' must be a finite number"),
    (0.9, "0.01", "'delta' must be a number"),
    (0.9, True, "'delta' must be a number"),
], ids=["nan-metric", "infinite-delta", "text-delta", "bool-delta"])
def test_target_needs_finite_numbers(metric, delta, message):
    with pytest.raises(VUserError, match=message):
        play(job_config(delta=delta), Model("reference", metric=metric))


def test_reference_is_profiled_with_the_metric_and_twice_the_training_batch(monkeypatch):
    def metric_func(model, split, device=None):
        return 0.9

    reference = Model("reference")
    _, result = play(job_config(eval_func=metric_func, eval_key="mAP"), reference)
    profiler = reference.profiler
    assert profiler.eval_func.func is metric_func and profiler.eval_func.unit_name == "mAP"
    assert (profiler.eval_func.default_split, profiler.eval_func.key) == ("test", "mAP")
    assert profiler.calls[0] == ("compute_network_status", {"device": "cpu", "print_mode": "info", "recompute": True,
                                                            "short_print": True, "batch_size": 128})
    monkeypatch.setenv("VANTREL_DEV_MODE", "1")
    reference = Model("reference")
    play(job_config(), reference)
    assert reference.profiler.eval_func.unit_name == "%"
    assert reference.profiler.calls[0][1]["short_print"] is False


@pytest.mark.parametrize("functions,registered", [
    (None, 0), ("one", 1), ("two", 2),
], ids=["none", "single-function", "list"])
def test_user_profiler_functions_are_registered_in_order(lines, functions, registered):
    first, second = object(), object()
    given = {None: None, "one": first, "two": [first, second]}[functions]
    reference = Model("reference")
    play(job_config(), reference, profiler_functions=given)
    assert reference.profiler.registered == [(first, True), (second, True)][:registered]
    injected = [text for level, text in lines if text.startswith("Injecting user-defined profiler function")]
    assert len(injected) == registered


@pytest.mark.parametrize("style,keys,missing", [
    (True, ("eval_metric", "execution_time"), "{'model_size'}"),
    (False, ("eval_metric", "execution_time"), None),
    (False, ("eval_metric", "model_size"), "{'execution_time'}"),
], ids=["compression-without-size", "acceleration-with-time", "acceleration-without-time"])
def test_status_keys_the_style_needs(style, keys, missing):
    reference = Model("reference", keys=keys)
    config = job_config(compression_style=style)
    if missing is None:
        play(config, reference)
        return
    with pytest.raises(VUserError) as caught:
        play(config, reference)
    assert str(caught.value) == "Vantrel requires status key(s) '{}' missing from Profiler's keys '{}'".format(
        missing, keys)
    assert reference.profiler.calls == [] and "target" not in config


def test_user_function_may_supply_a_required_key():
    class Size:
        status_key = "model_size"

    reference = Model("reference", keys=("eval_metric",))
    play(job_config(), reference, profiler_functions=Size())
    assert reference.profiler.status_contains("model_size")


@pytest.mark.parametrize("fusion,final_touch", [(True, "bn_fuse"), (False, None), ("missing", None)],
                         ids=["fusion", "no-fusion", "missing"])
def test_final_touch_follows_bn_fusion(fusion, final_touch):
    config = job_config()
    if fusion != "missing":
        config["bn_fusion"] = fusion
    c, _ = play(config)
    assert c.seen[:2] == (True, final_touch)


# --- play: judgement ---------------------------------------------------------------

# The reference: metric 0.9, 1000 parameters, 1.0 s; "delta" 0.01 gives the target 0.89.
# An equal parameter count is a model no operation changed; the spread is the
# noise of the timing in turn with the reference.
# case, style, metric, size, time, spread, masterpiece, timed beside the reference
JUDGEMENTS = [
    ("compression-smaller-at-target", True, 0.89, 500, 2.0, 0.01, True, False),
    ("compression-same-size", True, 0.95, 1000, 0.5, 0.01, False, False),
    ("compression-smaller-below-target", True, 0.80, 500, 0.5, 0.01, False, False),
    ("compression-larger", True, 0.95, 1500, 0.5, 0.01, False, False),
    ("compression-nan-metric", True, float("nan"), 500, 0.5, 0.01, False, False),
    ("compression-infinite-metric", True, float("inf"), 500, 0.5, 0.01, False, False),
    ("acceleration-faster-at-target", False, 0.89, 2000, 0.5, 0.01, True, True),
    ("acceleration-faster-below-target", False, 0.80, 500, 0.5, 0.01, False, False),
    ("acceleration-as-fast", False, 0.95, 500, 1.0, 0.01, False, True),
    ("acceleration-slower", False, 0.95, 500, 1.5, 0.01, False, True),
    ("acceleration-unchanged-but-faster", False, 0.95, 1000, 0.5, 0.01, False, False),
    ("acceleration-faster-within-5-percent", False, 0.95, 500, 0.96, 0.01, False, True),
    ("acceleration-faster-within-the-spread", False, 0.95, 500, 0.85, 0.2, False, True),
    ("acceleration-faster-beyond-the-spread", False, 0.95, 500, 0.75, 0.2, True, True),
    ("acceleration-by-none-style", None, 0.9, 500, 0.5, 0.01, True, True),
    ("acceleration-by-zero-style", 0, 0.9, 500, 1.5, 0.01, False, True),
]


@pytest.mark.parametrize("case,style,metric,size,time,spread,masterpiece,timed", JUDGEMENTS,
                         ids=[row[0] for row in JUDGEMENTS])
def test_judgement(lines, case, style, metric, size, time, spread, masterpiece, timed):
    reference = Model("reference")
    best = Model("best", metric=metric, size=size, time=time, spread=spread)
    c, (got, judged, second) = play(job_config(compression_style=style), reference, best)
    assert judged is masterpiece
    # what is no improvement is never handed over: the reference goes back,
    # and the rejected model does not come back as the second best either
    assert got is (best if masterpiece else reference)
    assert ((logging.INFO, "The reference model is handed back unchanged") in lines) is not masterpiece
    assert second is None
    assert best.name == best.profiler.name == "Optimized Model"
    assert best.profiler.calls[0] == ("compare", reference.profiler, {
        "device": "cpu", "print_mode": "info", "recompute": True, "short_print": True, "batch_size": 128})
    # only a changed acceleration result that meets the target is timed beside the reference
    assert [call for call in best.profiler.calls if call[0] == "time_beside"] == (
        [("time_beside", reference.profiler, "execution_time", {"device": "cpu", "batch_size": 128})] if timed else [])


# the execution times of the best model and of the reference, round by round,
# as a profiler with the contract's operations alone measures them; whether
# the best model is faster beyond the noise
IN_TURN = [
    ("faster", [0.5] * 5, [1.0] * 5, True),
    ("within-5-percent", [0.97] * 5, [1.0] * 5, False),
    ("slower", [1.2] * 5, [1.0] * 5, False),
    ("faster-within-its-noise", [0.5, 1.3, 0.5, 1.3, 0.6], [1.0] * 5, False),
    ("faster-beyond-its-noise", [0.78, 0.82, 0.80, 0.79, 0.81], [1.0, 0.98, 1.0, 1.02, 1.0], True),
]


@pytest.mark.parametrize("best_times,reference_times,faster", [row[1:] for row in IN_TURN],
                         ids=[row[0] for row in IN_TURN])
def test_acceleration_times_in_turn_through_the_profiler_contract(lines, best_times, reference_times, faster):
    """A profiler that offers the contract's operations alone: the two models
    are measured one after the other, the one that goes first swapped every
    round, and the noise is the spread of the round-by-round ratio, as the
    package profiler's own timing in turn gives it."""
    from halcyra.profiler.utils import relative_spread

    order = []
    reference = Model("reference", profiler=ContractProfiler, timings=reference_times)
    best = Model("best", size=500, profiler=ContractProfiler, timings=best_times)
    for model in (reference, best):
        measure = model.profiler.compute_status

        def journaled(key, batch_size=1, device=None, model=model, measure=measure):
            order.append(model.label)
            return measure(key, batch_size=batch_size, device=device)

        model.enable_profiler = lambda ds, func, model=model: model.profiler
        model.profiler.compute_status = journaled
    _, (got, judged, _) = play(job_config(compression_style=False), reference, best)
    assert judged is faster and got is (best if faster else reference)
    assert order == ["best", "reference", "reference", "best"] * 2 + ["best", "reference"]
    assert {call[2]["batch_size"] for call in best.profiler.calls if call[0] == "compute_status"} == {128}
    noise = relative_spread([mine / theirs for mine, theirs in zip(best_times, reference_times)])
    timed = [text for _, text in lines if text.startswith("Execution time timed in turn")]
    assert len(timed) == 1 and " at batch 128: " in timed[0]
    assert "noise {:.1f} %".format(100 * noise) in timed[0]


def test_a_timing_in_turn_that_cannot_be_looked_up(monkeypatch, lines, failed_lookup):
    """An ordinary error says the profiler has no timing of its own, and the
    two models are timed one after the other; a Ctrl-C stops the job."""
    failure, raised = failed_lookup
    monkeypatch.setattr(ContractProfiler, "time_beside", raising_property(failure), raising=False)
    reference = Model("reference", profiler=ContractProfiler, timings=[1.0] * 5)
    best = Model("best", size=500, profiler=ContractProfiler, timings=[0.5] * 5)
    if raised is not None:
        with pytest.raises(raised):
            play(job_config(compression_style=False), reference, best)
        return
    _, (got, judged, _) = play(job_config(compression_style=False), reference, best)
    assert judged is True and got is best
    assert [call[1] for call in best.profiler.calls if call[0] == "compute_status"].count("execution_time") == 5


def test_acceleration_judges_on_the_timing_in_turn_not_on_the_search_time():
    """The reference's time of its first profile (1.0 s) made the best model
    look faster; timed in turn with it, the reference takes 0.82 s."""
    reference = Model("reference", time=1.0)
    best = Model("best", size=500, time=0.8)
    original = reference.profiler.compute_network_status

    def profiled(**kwargs):
        status = original(**kwargs)
        reference.status["execution_time"] = 0.82  # the machine got faster meanwhile
        return status

    reference.enable_profiler = lambda ds, func: reference.profiler
    reference.profiler.compute_network_status = profiled
    _, (got, judged, second) = play(job_config(compression_style=False), reference, best)
    assert judged is False and got is reference and second is None


def test_nothing_to_optimise_names_the_reference_and_finds_no_improvement():
    reference = Model("reference")
    c, (best, judged, second) = play(job_config(), reference)
    assert best is reference and judged is False and second is None
    # the reference handed back keeps its own name and is not compared with itself
    assert reference.name != "Optimized Model"
    assert not any(call[0] == "compare" for call in reference.profiler.calls)


# masterpiece or not; the second best's metric; what becomes of it: kept
# beside an improvement, dropped below the floor, or handed back as the plans
# gave it when there is no improvement
FLOOR = 0.9 - 2 * 0.05
SECOND_BEST = [
    ("masterpiece-at-floor", True, FLOOR, "kept"),
    ("masterpiece-below-floor", True, FLOOR - 1e-9, "dropped"),
    ("masterpiece-nan", True, float("nan"), "dropped"),
    ("no-masterpiece-at-floor", False, FLOOR, "as given"),
    ("no-masterpiece-below-floor", False, 0.5, "as given"),
    ("no-masterpiece-infinite", False, float("inf"), "as given"),
]


@pytest.mark.parametrize("case,masterpiece,metric,fate", SECOND_BEST, ids=[row[0] for row in SECOND_BEST])
def test_second_best_floor(lines, case, masterpiece, metric, fate):
    reference = Model("reference")
    best = Model("best", metric=0.9, size=500 if masterpiece else 1200)
    second = Model("second", metric=metric, size=700)
    _, (got, judged, got_second) = play(job_config(delta=0.05, delta_tol=0.5), reference, best, second)
    assert judged is masterpiece
    assert got is (best if masterpiece else reference)
    found = (logging.INFO, "Vantrel also found a second best model") in lines
    assert got_second is (None if fate == "dropped" else second) and found is (fate == "kept")
    if fate == "as given":  # neither measured, nor renamed, nor compared
        assert second.profiler.calls == [] and second.name == second.profiler.name == "second"
        return
    assert second.profiler.calls[0] == ("compute_network_status", {"device": "cpu", "recompute": False})
    if fate == "dropped":
        assert second.name == "second" and len(second.profiler.calls) == 1
        return
    assert second.name == second.profiler.name == "Second Model"
    assert second.profiler.calls[-1] == ("compare", reference.profiler, {
        "device": "cpu", "print_mode": "info", "recompute": False, "short_print": True, "batch_size": 128})


@pytest.mark.parametrize("fusion", [False, True], ids=["as-its-search-measured-it", "rewritten-by-the-fusion"])
def test_the_second_best_is_evaluated_again_only_when_the_fusion_rewrote_it(fusion):
    """The search evaluated the second best when it compared it with the
    reference; on a real validation set another evaluation takes minutes."""
    second = Model("second", metric=0.9, size=700)
    play(job_config(bn_fusion=fusion), Model("reference"), Model("best", size=500), second)
    assert second.profiler.calls[0] == ("compute_network_status", {"device": "cpu", "recompute": fusion})


def test_a_rejected_best_that_nothing_changed_is_no_second_best(lines):
    reference = Model("reference")
    unchanged = Model("unchanged clone", size=1000)  # a search that changed nothing
    _, (got, judged, second) = play(job_config(), reference, unchanged)
    assert got is reference and judged is False and second is None
    assert not any("second best" in text for _, text in lines)


def test_no_second_best_is_not_measured(lines):
    _, (_, _, second) = play(job_config(), Model("reference"), Model("best", size=10))
    assert second is None
    assert not any("second best" in text for _, text in lines)


def test_play_with_the_plans_shows_ref_target_and_fuses(world, lines):
    """The table shows the reference metric minus "delta"; the plans search
    down to the target "delta_tol" widened."""
    config = job_config(delta_tol=0.1, bn_fusion=True)
    world.results["bsd"] = (Model("bsd-best", size=400), Model("bsd-second", metric=0.885, size=600))
    best, masterpiece, second = make_composer(config, Model("reference")).play()
    assert (best.label, masterpiece, second.label) == ("fused bsd-best", True, "fused bsd-second")
    table = next(text for _, text in lines if "At most steps" in text)
    assert "0.89 accuracy" in table and "0.889 accuracy" not in table
    assert world.plans["bsd"].config["target"] == pytest.approx(0.889)


# --- real runs ---------------------------------------------------------------------

@pytest.fixture
def digits(monkeypatch):
    """The digits CNN, trained once per process, on one thread (a model this
    small only loses time to more, the more so on a busy machine)."""
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    threadpoolctl = pytest.importorskip("threadpoolctl")
    import digits_support

    monkeypatch.setenv("VANTREL_CACHE", "0")
    with digits_support.one_thread(), threadpoolctl.threadpool_limits(1):
        yield digits_support


def real_config(digits, framework, **settings):
    config = {"task_type": "classification", "eval_key": "accuracy", "eval_func": framework.get_accuracy,
              "eval_split": "test", "device": "cpu", "delta": 0.03, "delta_tol": 0.0, "bn_fusion": True,
              "full_trainer": digits.full_trainer(3, lr=0.005)}
    config.update(settings)
    return config


def interleaved_latency(first, second, batch_size=128, rounds=40):
    """Median thread CPU seconds of one forward pass of each native model,
    their passes interleaved so that load changes hit both alike."""
    import time

    import torch

    inputs = torch.randn(batch_size, 1, 8, 8)
    times = ([], [])
    with torch.no_grad():
        for model in (first, second):
            model.eval()
            model(inputs)
        for _ in range(rounds):
            for model, kept in zip((first, second), times):
                start = time.thread_time()
                model(inputs)
                kept.append(time.thread_time() - start)
    return tuple(sorted(kept)[len(kept) // 2] for kept in times)


def test_real_compression_on_digits(digits, record_property):
    framework, splits, reference = digits.setup()
    # scaled Tucker ranks: EVBMF's are too low for layers this narrow
    config = real_config(digits, framework, compression_style=True,
                         bsd={"ab_pattern": "b", "layer_getter_pattern": "il", "protected_layers_ratio": 0.2,
                              "tucker_rank_estimator": 0.5, "cp_rank_estimator": 8,
                              "linear_rank_estimator": [0.5, 0.25]})
    best, masterpiece, second = composer.Composer(framework, splits, reference, config).play()
    accuracy = digits.measured_accuracy(best, splits)
    record_property("compression", {"reference_params": digits.parameters(reference),
                                    "best_params": digits.parameters(best), "accuracy": accuracy,
                                    "target": config["target"], "masterpiece": masterpiece})
    assert masterpiece, "the decomposition search found nothing within 3 points on the digits CNN"
    assert accuracy >= config["target"]
    # decomposed, not only fused: folding the batch norms alone saves 80 parameters
    assert digits.parameters(best) < 0.8 * digits.parameters(reference)
    # the final touch folded the batch norms away
    assert not any(type(m).__name__.startswith("BatchNorm") for m in best.native_model.modules())
    if second is not None:
        assert digits.measured_accuracy(second, splits) >= digits.measured_accuracy(reference, splits) - 0.1


def test_real_acceleration_on_digits(digits, record_property):
    framework, splits, reference = digits.setup()
    config = real_config(digits, framework, compression_style=False, ratio_resolution=7)
    best, masterpiece, second = composer.Composer(framework, splits, reference, config).play()
    accuracy = digits.measured_accuracy(best, splits)
    best_s, reference_s = interleaved_latency(best.native_model, reference.native_model)
    record_property("acceleration", {"reference_ms": reference_s * 1e3, "best_ms": best_s * 1e3,
                                     "accuracy": accuracy, "target": config["target"], "masterpiece": masterpiece})
    if masterpiece:
        assert accuracy >= config["target"]
        assert best_s < reference_s
    else:  # said honestly: nothing met the target faster
        assert accuracy < config["target"] or best_s >= reference_s * 0.95


# style, "bn_fusion"; the evaluations a job may make outside its reference's
# three and its loops' own (one per fine-tuning of one epoch): one per
# candidate, the final comparison, and the fused second best
WHOLE_JOBS = [
    ("compression-fused", "compression", True, 2),
    ("latency-unfused", "latency", False, 1),
]


@pytest.mark.parametrize("style,fusion,after_search", [row[1:] for row in WHOLE_JOBS],
                         ids=[row[0] for row in WHOLE_JOBS])
def test_a_whole_job_evaluates_each_model_once_outside_its_fine_tunings(digits, keep_log, tmp_path, style, fusion,
                                                                        after_search):
    """On a real validation set an evaluation takes minutes: the reference
    is evaluated by the up-front check and its status, each candidate once
    beside its fine-tuning, and the final comparison and the fusion once."""
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework, accuracy

    calls = []

    def counting(native_model, data_split, device=None):
        calls.append(native_model)
        return accuracy(native_model, data_split, device=device)

    loaders = digits.digits_loaders(train_size=512, test_size=256)
    native = digits.trained_plainly(digits.SmallCNN, loaders, 3)
    config = {"delta": 0.05, "optimization": style, "bn_fusion": fusion,
              "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1, "eval_skip": 0,
                               "early_stopping_patience": 1},
              "honel": {"loop_params": {"epochs": 1}}, "bspg": {"ratio_resolution": 3}}
    log = keep_log(None)
    assert Vantrel(TorchFramework(), loaders, native, config, eval_func=counting).run() is not None
    steps = {text for level, text in log if level == USERINFO and text.startswith("Step ")}
    reference = calls[0]  # the up-front check evaluates it first
    assert sum(model is reference for model in calls) <= 3
    assert len(steps) >= 1
    assert len(calls) - sum(model is reference for model in calls) <= 2 * len(steps) + after_search


def test_a_deep_search_cooking_by_decomposition_runs_to_its_end(digits, keep_log, tmp_path):
    """The cooking search's decomposer plans Tucker ranks that would grow
    every convolution of the reference; the cooker decomposes at ranks of its
    own, so the second phase searches and the job ends with a model."""
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework

    loaders = digits.digits_loaders(train_size=512, test_size=256)
    native = digits.trained_plainly(digits.SmallCNN, loaders, 3)
    reference = sum(p.numel() for p in native.parameters())
    config = {"delta": 0.05, "optimization": "compression", "bn_fusion": False, "deepsearch": True,
              "bsd": {"tucker_rank_estimator": 0.5},
              "bsc": {"recipe": "decomposition", "decomposer": {"tucker_rank_estimator": 0.9}},
              "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1, "eval_skip": 0,
                               "early_stopping_patience": 1},
              "honel": {"loop_params": {"epochs": 1}}}
    log = keep_log(None)
    result = Vantrel(TorchFramework(), loaders, native, config).run()
    assert result is not None and sum(p.numel() for p in result.parameters()) <= reference
    texts = [text for _, text in log]
    assert [level for level, _ in log if level >= logging.ERROR] == []
    phase2 = texts.index("Phase 2")
    assert any(text.startswith("Step ") for text in texts[phase2:])
