import contextlib
import importlib
import logging

import pytest

from conftest import load_module_copy
from halcyra.profiler import profiler as pp
from halcyra.profiler.utils import AverageAggregator, Device


@pytest.mark.parametrize(
    "module,name,owner,owner_name",
    [
        ("halcyra.profiler", "Device", "halcyra.profiler.utils", "Device"),
        ("halcyra.profiler", "ComputeEvalMetric", "halcyra.profiler.profiler", "ComputeEvalMetric"),
        ("halcyra.profiler.utils", "AverageAggregator", "halcyra.profiler", "AverageAggregator"),
    ],
    ids=["Device", "ComputeEvalMetric", "AverageAggregator"],
)
def test_both_import_paths_give_the_same_object(module, name, owner, owner_name):
    assert getattr(importlib.import_module(module), name) is getattr(importlib.import_module(owner), owner_name)


@pytest.mark.parametrize("value,member", [("cpu", Device.CPU), ("gpu", Device.GPU), (Device.GPU, Device.GPU)],
                         ids=["cpu", "gpu", "member"])
def test_device_from_text_or_member(value, member):
    assert Device(value) is member


@pytest.mark.parametrize("value", ["tpu", "", 0, "CPU"], ids=["tpu", "empty", "number", "upper-case"])
def test_device_refuses_other_values(value):
    with pytest.raises(ValueError):
        Device(value)


def test_average_aggregator_mean_sum_and_empty():
    aggregator = AverageAggregator()
    with pytest.raises(RuntimeError):
        aggregator.get()
    for value in (1.0, 2.0, 6.0):
        aggregator.update(value)
    assert aggregator.get() == pytest.approx(3.0)
    assert aggregator.get_sum() == pytest.approx(9.0)
    # reading does not start a new aggregate
    assert aggregator.get() == pytest.approx(3.0)


class FakeModel:
    def __init__(self, name="net"):
        self.name = name
        self.native_model = object()


class Counting(pp.ProfilerFunction):
    """A profiler function that returns a preset value and counts its calls."""

    def __init__(self, key, value, unit_name="", uses_device=True, uses_batch_size=True):
        self.status_key = key
        self.value = value
        self.unit_name = unit_name
        self.uses_device = uses_device
        self.uses_batch_size = uses_batch_size
        self.calls = []

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        self.calls.append((model, device, batch_size))
        return self.value


@pytest.fixture
def log_records(monkeypatch, caplog):
    """Printouts of the profiler, through a logger of the host's tree."""
    monkeypatch.setattr(pp, "logger", logging.getLogger("test.halcyra.profiler"))
    caplog.set_level(logging.DEBUG, logger="test.halcyra.profiler")
    return caplog


def make_eval(results, **kwargs):
    calls = []

    def func(native_model, split, device=Device.CPU):
        calls.append((native_model, split, device))
        return results

    kwargs.setdefault("default_split", "test")
    kwargs.setdefault("key", "accuracy")
    return pp.ComputeEvalMetric(func=func, **kwargs), calls


def test_eval_metric_reads_its_split_and_key():
    metric, calls = make_eval({"accuracy": 0.75, "loss": 2.0})
    model = FakeModel()
    assert metric(model, {"test": "split", "train": "other"}, device=Device.CPU) == 0.75
    assert calls == [(model.native_model, "split", Device.CPU)]
    scalar, _ = make_eval(0.5)
    assert scalar(model, {"test": "split"}) == 0.5


@pytest.mark.parametrize(
    "results,splits,message",
    [({"mAP": 0.3}, {"test": 1}, "no value under 'accuracy'"), (0.5, {"train": 1}, "Evaluation split 'test'")],
    ids=["missing-key", "missing-split"],
)
def test_eval_metric_errors_name_what_is_missing(results, splits, message):
    metric, _ = make_eval(results)
    with pytest.raises(KeyError, match=message):
        metric(FakeModel(), splits)


@pytest.mark.parametrize("results, shown", [
    pytest.param(None, "returned None (NoneType)", id="none"),
    pytest.param("0.9", "returned '0.9' (str)", id="text"),
    pytest.param(True, "returned True (bool)", id="flag"),
    pytest.param([0.9], "returned [0.9] (list)", id="list"),
    pytest.param({"accuracy": None}, "returned under 'accuracy' None (NoneType)", id="none-under-the-key"),
])
def test_eval_metric_that_is_no_number_is_named_with_what_is_accepted(results, shown):
    metric, _ = make_eval(results)
    with pytest.raises(TypeError) as refused:
        metric(FakeModel(), {"test": 1})
    assert str(refused.value) == ("The evaluation function make_eval.<locals>.func " + shown + "; it must return the "
                                  "metric as a number, or a mapping that holds it under 'accuracy'")


def test_eval_metric_takes_whatever_converts_to_a_number():
    np = pytest.importorskip("numpy")
    for value in (np.float32(0.5), np.array(0.5), 1, 0.5):
        metric, _ = make_eval(value)
        assert metric(FakeModel(), {"test": 1}) is value


@pytest.mark.parametrize("key,unit,shown", [("accuracy", None, "75.00 %"), ("mAP", None, "0.7500 mAP")],
                         ids=["accuracy-percent", "other-key"])
def test_eval_metric_unit_and_format(key, unit, shown):
    metric, _ = make_eval(0.75, key=key, unit_name=unit)
    assert metric.format_value(0.75) == shown


def test_eval_metric_call_can_be_replaced_class_wide(monkeypatch):
    metric, _ = make_eval(0.75)
    original = pp.ComputeEvalMetric.__call__

    def wrapped(self, *args, **kwargs):
        return original(self, *args, **kwargs) + 1

    monkeypatch.setattr(pp.ComputeEvalMetric, "__call__", wrapped)
    profiler = pp.Profiler(FakeModel(), {"test": None}, [metric])
    assert profiler.compute_status("eval_metric") == 1.75


@pytest.fixture
def profiler():
    functions = [Counting("eval_metric", 0.9), Counting("model_size", 1000), Counting("execution_time", 0.01)]
    return pp.Profiler(FakeModel(), {"test": None}, functions)


def test_status_keys_and_registration(profiler):
    assert profiler.status_keys() == ("eval_metric", "model_size", "execution_time")
    assert profiler.status_contains("model_size") and not profiler.status_contains("flops")
    flops = Counting("flops", 5)
    profiler.register_profiler_function(flops)
    assert profiler.status_keys()[-1] == "flops"
    with pytest.raises(ValueError, match="already has the profiler function"):
        profiler.register_profiler_function(Counting("flops", 6), override=False)
    replacement = Counting("model_size", 7)
    profiler.register_profiler_function(replacement, override=True)
    assert profiler.compute_status("model_size", batch_size=1, device=Device.CPU) == 7
    with pytest.raises(TypeError, match="status_key"):
        profiler.register_profiler_function(lambda *a, **k: 1)


def test_compute_status_keeps_value_and_passes_device_and_batch(profiler):
    with pytest.raises(KeyError, match="not been computed"):
        profiler.status_get("model_size")
    assert profiler.compute_status("model_size", batch_size=4, device="gpu") == 1000
    assert profiler.status_get("model_size") == 1000
    function = profiler._functions["model_size"]
    assert function.calls[-1][1:] == (Device.GPU, 4)
    with pytest.raises(KeyError, match="Unknown status key 'flops'"):
        profiler.compute_status("flops")
    with pytest.raises(KeyError, match="Unknown status key"):
        profiler.status_get("flops")


def test_network_status_recomputes_only_when_asked(profiler):
    status = profiler.compute_network_status(device=Device.CPU, print_mode=None)
    assert status == {"eval_metric": 0.9, "model_size": 1000, "execution_time": 0.01}
    calls = {key: len(fn.calls) for key, fn in profiler._functions.items()}
    profiler.compute_network_status(recompute=False, print_mode=None)
    assert {key: len(fn.calls) for key, fn in profiler._functions.items()} == calls
    profiler.compute_network_status(print_mode=None)
    assert all(len(fn.calls) == calls[key] + 1 for key, fn in profiler._functions.items())
    # the status mapping is a copy
    status["eval_metric"] = -1
    assert profiler.status_to_dict()["eval_metric"] == 0.9


def test_network_status_refuses_unknown_print_mode(profiler):
    with pytest.raises(ValueError, match="print_mode"):
        profiler.compute_network_status(print_mode="warning")


def timed_evaluation(monkeypatch, seconds):
    """An evaluation whose passes advance the profiler module's wall clock by
    the next of `seconds`; returns the metric function and its calls."""
    clock = [0.0]
    seconds = iter(seconds)
    calls = []

    def func(native_model, split, device=Device.CPU):
        calls.append(native_model)
        clock[0] += next(seconds)
        return 0.5

    monkeypatch.setattr(pp.time, "perf_counter", lambda: clock[0])
    return pp.ComputeEvalMetric(func=func, default_split="test"), calls


def test_inference_time_is_the_evaluation_that_gave_the_metric(monkeypatch):
    """Every status pass times the evaluation that gave its metric and runs
    no other: the reference's first one, a candidate (a clone) and a later
    one alike; the inference time asked on its own evaluates nothing."""
    metric, calls = timed_evaluation(monkeypatch, [7.0, 2.0, 3.0] + [6.0] * 10)
    timer = pp.ComputeInferenceTime(metric, repeats=3, warmup=2, min_time=10.0)
    reference = pp.Profiler(FakeModel(), {"test": None}, [metric, timer])
    assert reference.compute_network_status(print_mode=None)["inference_time"] == 7.0
    assert len(calls) == 1
    assert reference.compute_status("inference_time") == 7.0 and len(calls) == 1
    candidate = reference.clone(FakeModel("candidate"))
    assert candidate.compute_network_status(print_mode=None)["inference_time"] == 2.0
    assert len(calls) == 2
    assert reference.compute_network_status(print_mode=None)["inference_time"] == 3.0
    assert len(calls) == 3
    # asked on another device, the value kept no longer holds: timed afresh,
    # after the warm-up, until the passes add up to min_time
    assert reference.compute_status("inference_time", device=Device.GPU) == 6.0
    assert len(calls) == 3 + 2 + 3


# the batch size of the status pass and of the question, whether the
# evaluation runs over its split's own batches; whether the inference time
# kept is reused
INFERENCE_REUSE = [
    ("same-batch", 128, 128, False, True),
    ("other-batch-split-batches", 128, 1, False, True),
    ("other-batch-evaluation-by-batch", 128, 1, True, False),
]


@pytest.mark.parametrize("measured,asked,by_batch,reused", [row[1:] for row in INFERENCE_REUSE],
                         ids=[row[0] for row in INFERENCE_REUSE])
def test_inference_time_asked_alone_reuses_the_timed_evaluation(monkeypatch, measured, asked, by_batch, reused):
    """An estimate asks the reference's inference time at the default batch
    size after its status was measured at the evaluation's: an evaluation
    over its split's own batches is no other at another batch size, and is
    not run again to be timed."""
    metric, calls = timed_evaluation(monkeypatch, [7.0] + [6.0] * 10)
    metric.uses_batch_size = by_batch
    timer = pp.ComputeInferenceTime(metric, repeats=3, warmup=1, min_time=0.0)
    reference = pp.Profiler(FakeModel(), {"test": None}, [metric, timer])
    reference.compute_network_status(print_mode=None, batch_size=measured)
    assert reference.compute_status("inference_time", batch_size=asked) == (7.0 if reused else 6.0)
    assert len(calls) == (1 if reused else 1 + 1 + 3)


def test_a_clone_times_its_own_evaluation_before_reusing_it(monkeypatch):
    """A clone inherits its parent's status, not the timing of an evaluation
    of its own model: asked for the inference time alone, it measures."""
    metric, calls = timed_evaluation(monkeypatch, [7.0, 2.0, 3.0] + [6.0] * 10)
    timer = pp.ComputeInferenceTime(metric, repeats=1, warmup=0, min_time=0.0)
    reference = pp.Profiler(FakeModel(), {"test": None}, [metric, timer])
    reference.compute_network_status(print_mode=None)
    evaluated = len(calls)
    candidate = reference.clone(FakeModel("candidate"))
    candidate.compute_status("inference_time")
    assert len(calls) > evaluated


def test_new_eval_metric_takes_over_the_inference_timing():
    first, first_calls = make_eval(0.5)
    second, second_calls = make_eval(0.6)
    profiler = pp.Profiler(FakeModel(), {"test": None}, [first, pp.ComputeInferenceTime(first)])
    profiler.register_profiler_function(second)
    profiler.compute_status("inference_time")
    assert len(first_calls) == 0 and len(second_calls) >= 1


def test_execution_time_is_the_median_of_timed_passes(monkeypatch):
    clock = [0.0]
    durations = iter([100.0, 3.0, 1.0, 2.0, 50.0, 4.0])  # first one is the untimed warm-up
    events = []

    def prepare(model, data_splits, batch_size, device):
        class Context:
            def __enter__(self):
                events.append(("enter", batch_size, device))
                return lambda: clock.__setitem__(0, clock[0] + next(durations))

            def __exit__(self, *exc):
                events.append(("exit",))
                return False

        return Context()

    monkeypatch.setattr(pp.time, "perf_counter", lambda: clock[0])
    timer = pp.ComputeExecutionTime(prepare, repeats=5, warmup=1)
    assert timer(FakeModel(), {}, device=Device.CPU, batch_size=8) == 3.0
    assert events == [("enter", 8, Device.CPU), ("exit",)]


def fake_clock(monkeypatch, durations):
    """`time.perf_counter` of the profiler module, advanced by each call of
    the returned pass by the next of `durations`; the pass counts its calls."""
    clock = [0.0]
    durations = iter(durations)
    calls = []

    def run(*args, **kwargs):
        calls.append(args)
        clock[0] += next(durations)

    monkeypatch.setattr(pp.time, "perf_counter", lambda: clock[0])
    return run, calls


def passes(run):
    @contextlib.contextmanager
    def prepare(model, data_splits, batch_size, device):
        yield run

    return prepare


# durations of the passes, settings; median, passes made (warm-up included)
TIMINGS = [
    ([9.0] + [0.125] * 9 + [5.0] * 100, {"repeats": 3, "warmup": 1, "min_time": 0.5}, 0.125, 1 + 4),
    ([9.0] + [1.0] * 100, {"repeats": 4, "warmup": 1, "min_time": 0.5}, 1.0, 1 + 4),
    ([0.01] * 100, {"repeats": 3, "warmup": 0, "min_time": 10.0, "max_repeats": 7}, 0.01, 7),
    ([0.2, 0.2, 3.0, 0.3, 0.1, 0.2, 0.2], {"repeats": 5, "warmup": 2, "min_time": 0.0}, 0.2, 2 + 5),
]


@pytest.mark.parametrize("durations,settings,median,made", TIMINGS,
                         ids=["until-min-time", "repeats-suffice", "capped", "median-resists-a-burst"])
def test_execution_time_repeats_until_enough_time_is_timed(monkeypatch, durations, settings, median, made):
    run, calls = fake_clock(monkeypatch, durations)
    timer = pp.ComputeExecutionTime(passes(run), **settings)
    assert timer(FakeModel(), {}, batch_size=2) == pytest.approx(median)
    assert len(calls) == made


@pytest.mark.parametrize("durations,settings,median,made", TIMINGS,
                         ids=["until-min-time", "repeats-suffice", "capped", "median-resists-a-burst"])
def test_inference_time_repeats_as_the_execution_time_does(monkeypatch, durations, settings, median, made):
    run, calls = fake_clock(monkeypatch, durations)
    timer = pp.ComputeInferenceTime(run, **settings)
    assert timer(FakeModel(), {}, batch_size=2) == pytest.approx(median)
    assert len(calls) == made


BAD_TIMINGS = [{"repeats": 0}, {"warmup": -1}, {"min_time": -1.0}, {"min_time": float("nan")},
               {"min_time": float("inf")}, {"repeats": 5, "max_repeats": 4}]
BAD_TIMING_IDS = ["no-repeat", "negative-warmup", "negative-time", "nan-time", "infinite-time", "cap-below-repeats"]


@pytest.mark.parametrize("kwargs", BAD_TIMINGS, ids=BAD_TIMING_IDS)
def test_execution_time_refuses_bad_settings(kwargs):
    with pytest.raises(ValueError):
        pp.ComputeExecutionTime(lambda *a: None, **kwargs)


@pytest.mark.parametrize("kwargs", BAD_TIMINGS, ids=BAD_TIMING_IDS)
def test_inference_time_refuses_bad_settings(kwargs):
    with pytest.raises(ValueError):
        pp.ComputeInferenceTime(lambda *a: None, **kwargs)


def pass_clock(monkeypatch, durations):
    """Passes named by their model that advance the profiler module's wall
    clock by the next duration of their model; the order of the passes."""
    clock = [0.0]
    durations = {name: iter(values) for name, values in durations.items()}
    order = []

    def prepare(model, data_splits, batch_size, device):
        @contextlib.contextmanager
        def context():
            def run():
                order.append(model.name)
                clock[0] += next(durations[model.name])
            yield run
        return context()

    monkeypatch.setattr(pp.time, "perf_counter", lambda: clock[0])
    return prepare, order


def test_time_beside_runs_the_passes_in_turn_and_keeps_both_values(monkeypatch):
    # a burst of load hits the fourth round of both models alike
    prepare, order = pass_clock(monkeypatch, {"cand": [9, 1.0, 1.0, 1.0, 5.0, 1.0],
                                              "ref": [9, 2.0, 2.0, 2.0, 10.0, 2.0]})
    timer = dict(repeats=5, warmup=1, min_time=0.0)
    mine = pp.Profiler(FakeModel("cand"), {}, [pp.ComputeExecutionTime(prepare, **timer)])
    reference = pp.Profiler(FakeModel("ref"), {}, [pp.ComputeExecutionTime(prepare, **timer)])
    timing = mine.time_beside(reference, "execution_time", batch_size=4)
    assert timing == (1.0, 2.0, 0.0) and isinstance(timing, pp.InterleavedTiming)
    # a warm-up pass each, then rounds whose first model alternates
    assert order == ["cand", "ref"] + ["cand", "ref", "ref", "cand"] * 2 + ["cand", "ref"]
    assert mine.status_get("execution_time") == 1.0 and reference.status_get("execution_time") == 2.0
    # kept as measured with this batch size: a comparison there measures nothing again
    mine.compare(reference, print_mode=None, recompute=False, batch_size=4)
    assert len(order) == 12


def test_time_beside_spread_is_the_noise_of_the_ratio(monkeypatch):
    prepare, _ = pass_clock(monkeypatch, {"cand": [0, 1.0, 1.0, 1.2, 1.0], "ref": [0, 1.0, 1.0, 1.0, 1.2]})
    timer = dict(repeats=4, warmup=1, min_time=0.0)
    mine = pp.Profiler(FakeModel("cand"), {}, [pp.ComputeExecutionTime(prepare, **timer)])
    reference = pp.Profiler(FakeModel("ref"), {}, [pp.ComputeExecutionTime(prepare, **timer)])
    timing = mine.time_beside(reference)
    # per-round ratios 1, 1, 1.2 and 1/1.2: quartiles 0.958 and 1.05 around the median 1
    assert timing.mine == timing.theirs == pytest.approx(1.0)
    assert timing.spread == pytest.approx((1.05 - 0.9583) / 2, abs=1e-4)


def test_time_beside_alternates_whole_measurements_of_other_functions():
    values = {"cand": iter([3.0, 1.0, 2.0]), "ref": iter([4.0, 6.0, 5.0])}
    order = []

    class Measured(pp.ProfilerFunction):
        status_key = "execution_time"

        def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
            order.append(model.name)
            return next(values[model.name])

    mine = pp.Profiler(FakeModel("cand"), {}, [Measured()])
    reference = pp.Profiler(FakeModel("ref"), {}, [Measured()])
    assert mine.time_beside(reference) == (2.0, 5.0, pytest.approx(pp.relative_spread([3 / 4, 1 / 6, 2 / 5])))
    assert order == ["cand", "ref", "ref", "cand", "cand", "ref"]


def test_compare_logs_both_profilers_and_completes_the_other(log_records):
    mine = pp.Profiler(FakeModel("cand"), {}, [Counting("eval_metric", 0.8, "%"), Counting("model_size", 500)],
                       name="Candidate")
    reference = pp.Profiler(FakeModel("ref"), {}, [Counting("eval_metric", 0.9, "%"), Counting("model_size", 1000)],
                            name="Reference")
    result = mine.compare(reference, device=Device.CPU, print_mode="info")
    assert result == {"eval_metric": 0.8, "model_size": 500}
    assert reference.status_to_dict() == {"eval_metric": 0.9, "model_size": 1000}
    text = "\n".join(r.getMessage() for r in log_records.records)
    assert all(r.levelno == logging.INFO for r in log_records.records)
    assert "Candidate" in text and "Reference" in text
    model_size_line = next(line for line in text.splitlines() if "model_size" in line)
    assert "500" in model_size_line and "1000" in model_size_line and "x0.500" in model_size_line
    # the reference keeps its values: compare asks it only for what it lacks
    assert len(reference._functions["model_size"].calls) == 1
    mine.compare(reference, print_mode="info")
    assert len(reference._functions["model_size"].calls) == 1


def test_compare_short_print_debug_and_self(log_records, profiler):
    profiler.name = "Optimized Model"
    profiler.compare(profiler, print_mode="debug", short_print=True)
    records = log_records.records
    assert len(records) == 1 and records[0].levelno == logging.DEBUG
    assert records[0].getMessage().startswith("Optimized Model vs Optimized Model:")
    with pytest.raises(TypeError, match="another profiler"):
        profiler.compare(object())


def test_recompute_false_compare_uses_status_just_computed(profiler):
    profiler.compute_network_status(print_mode=None)
    before = {key: len(fn.calls) for key, fn in profiler._functions.items()}
    profiler.compare(profiler, recompute=False, print_mode=None)
    assert {key: len(fn.calls) for key, fn in profiler._functions.items()} == before


def test_clone_has_its_own_status_and_model(profiler):
    profiler.compute_network_status(print_mode=None)
    other_model = FakeModel("copy")
    twin = profiler.clone(other_model)
    assert twin.model is other_model and twin.status_to_dict() == profiler.status_to_dict()
    twin.register_profiler_function(Counting("model_size", 1), override=True)
    twin.compute_status("model_size")
    twin.name = "twin"
    assert profiler.status_get("model_size") == 1000 and profiler.name != "twin"
    assert profiler.status_keys() == twin.status_keys()


def test_status_printout_lists_every_key(log_records, profiler):
    profiler.compute_network_status(print_mode="info", batch_size=32)
    text = "\n".join(r.getMessage() for r in log_records.records)
    assert "batch size 32" in text
    for key in profiler.status_keys():
        assert key in text


def _load_profiler_module_with(monkeypatch, vlogger_module):
    return load_module_copy(monkeypatch, pp, vlogger_module)


def test_printouts_go_through_the_engine_logger_and_a_broken_one_is_reported(monkeypatch):
    import types
    engine_logging = types.ModuleType("vantrel.vlogger")
    engine_logging.getLogger = lambda name: ("engine logger", name)
    assert _load_profiler_module_with(monkeypatch, engine_logging).logger[0] == "engine logger"
    with pytest.raises(ImportError, match="getLogger"):
        _load_profiler_module_with(monkeypatch, types.ModuleType("vantrel.vlogger"))


# --- the device a profiler measures on by default ------------------------------------------------

class Where:
    """A model's whereabouts, as an adapter's ``device_of`` reads them."""

    def __init__(self, device):
        self.device = device
        self.asked = []

    def __call__(self, model):
        self.asked.append(model)
        return self.device


def _profiler_on(where, name="net"):
    functions = [Counting("model_size", 10), Counting("execution_time", 0.5)]
    return pp.Profiler(FakeModel(name), {}, functions, device_of=where)


def _devices(profiler, key):
    return [device for _, device, _ in profiler._functions[key].calls]


@pytest.mark.parametrize("call", [
    lambda p: p.compute_status("execution_time"),
    lambda p: p.compute_network_status(print_mode=None),
    lambda p: p.compare(_profiler_on(None, "ref"), print_mode=None),
], ids=["compute_status", "compute_network_status", "compare"])
def test_without_a_device_the_profiler_measures_where_the_model_lives(call):
    where = Where("gpu")
    profiler = _profiler_on(where)
    call(profiler)
    assert _devices(profiler, "execution_time") == [Device.GPU]
    assert where.asked and all(model is profiler.model for model in where.asked)
    # the model moves: the next call follows it
    where.device = Device.CPU
    profiler.compute_status("execution_time")
    assert _devices(profiler, "execution_time")[-1] is Device.CPU
    # a device named in the call wins
    profiler.compute_status("execution_time", device="gpu")
    assert _devices(profiler, "execution_time")[-1] is Device.GPU


def test_compare_measures_both_profilers_on_the_same_device():
    mine, reference = _profiler_on(Where(Device.GPU)), _profiler_on(Where(Device.CPU), "ref")
    mine.compare(reference, print_mode=None)
    assert _devices(mine, "execution_time") == _devices(reference, "execution_time") == [Device.GPU]


def test_without_device_of_the_default_is_the_cpu_and_device_of_is_checked():
    profiler = _profiler_on(None)
    profiler.compute_network_status(print_mode=None)
    assert _devices(profiler, "execution_time") == [Device.CPU]
    with pytest.raises(TypeError, match="device_of"):
        pp.Profiler(FakeModel(), {}, [], device_of="gpu")
    with pytest.raises(ValueError):
        _profiler_on(Where("tpu")).compute_status("model_size")


def test_clone_follows_its_own_model():
    where = Where(Device.CPU)
    profiler = _profiler_on(where)
    twin = profiler.clone(FakeModel("copy"))
    twin.compute_status("model_size")
    assert where.asked == [twin.model]


# --- compare never mixes values measured under different settings --------------------------------

class Plain:
    """A profiler function that says nothing about what its value depends on."""

    status_key = "custom"

    def __init__(self):
        self.calls = []

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        self.calls.append((model, device, batch_size))
        return 3


def _settings_profiler(name):
    return pp.Profiler(FakeModel(name), {}, [
        Counting("eval_metric", 0.9, uses_device=False, uses_batch_size=False),
        Counting("model_size", 10, uses_device=False, uses_batch_size=False),
        Counting("execution_time", 0.5),
        Counting("inference_time", 2.0, uses_batch_size=False),
        Plain(),
    ], name=name)


# id, settings of the passes before, settings of the comparison, keys measured again
SETTINGS = [
    ("same-settings", dict(device="cpu", batch_size=4), dict(device="cpu", batch_size=4), []),
    ("other-batch-size", dict(device="cpu", batch_size=1), dict(device="cpu", batch_size=8),
     ["execution_time", "custom"]),
    ("other-device", dict(device="cpu", batch_size=4), dict(device="gpu", batch_size=4),
     ["execution_time", "inference_time", "custom"]),
]


@pytest.mark.parametrize("before,comparison,again", [s[1:] for s in SETTINGS], ids=[s[0] for s in SETTINGS])
def test_compare_without_recompute_measures_again_what_other_settings_measured(before, comparison, again):
    mine, reference = _settings_profiler("Candidate"), _settings_profiler("Reference")
    for profiler in (mine, reference):
        profiler.compute_network_status(print_mode=None, **before)
    mine.compare(reference, print_mode=None, recompute=False, **comparison)
    for profiler in (mine, reference):
        counts = {key: len(function.calls) for key, function in profiler._functions.items()}
        assert counts == {key: 2 if key in again else 1 for key in counts}, profiler.name
        for key in again:
            _, device, batch_size = profiler._functions[key].calls[-1]
            assert (device, batch_size) == (Device(comparison["device"]), comparison["batch_size"])


def test_a_single_status_measured_at_another_batch_size_is_measured_again(log_records):
    mine, reference = _settings_profiler("Candidate"), _settings_profiler("Reference")
    reference.compute_network_status(print_mode=None, batch_size=1)
    reference.compute_status("execution_time", batch_size=32)
    mine.compare(reference, print_mode="info", recompute=False, batch_size=1)
    assert [call[2] for call in reference._functions["execution_time"].calls] == [1, 32, 1]
    text = "\n".join(r.getMessage() for r in log_records.records)
    assert "batch size 1" in text and "batch size 32" not in text
    # a function that formats nothing itself is shown as its value's text
    assert any(line.split()[:3] == ["custom", "3", "3"] for line in text.splitlines())
