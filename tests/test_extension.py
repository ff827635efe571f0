"""Ready-made loop extensions: tracking, evaluation, flags, stopping criteria, best
model, checkpoints, scheduler base, progress logging and timing."""
import gc
import io
import logging
import pickle
import weakref

import pytest

from lookup_support import raising_property

from vantrel.core.loop import extension as X
from vantrel.core.loop.checkpoint import TrainingLoopPickler, TrainingLoopUnpickler
from vantrel.core.loop.grundel import EventSubscriber, StateMessage, SubscriberExtension, TrainingLoopEvent
from vantrel.core.loop.loop import TrainingLoop
from vantrel.vexceptions import NotSupportedError

NAN = float("nan")
INF = float("inf")


# --- fakes ----------------------------------------------------------------------------------

class FakeModel:
    """A wrapped model whose 'weights' are one number, changed by every step."""

    def __init__(self, weight=0.0):
        self.native_model = self
        self.weight = weight
        self.clones = 0

    def clone(self):
        self.clones += 1
        return FakeModel(self.weight)

    def dump_native_info(self):
        return {"weight": self.weight}

    def load_native_info(self, info):
        self.weight = info["weight"]
        return self


class FakeSplit(list):
    @property
    def dataset_size(self):
        return len(self)

    def dump_native_info(self):
        return None

    def load_native_info(self, info):
        return self


class FakeOptimizer:
    """Adds the batch's loss to the weight, so a NaN loss makes NaN weights."""

    def __init__(self):
        self.native_optimizer = {"lr": 0.1}

    def optimize_step(self, step):
        step.model.weight += step.compute()

    def dump_native_info(self):
        return dict(self.native_optimizer)

    def load_native_info(self, info):
        self.native_optimizer.update(info)
        return self


def batch_loss(native_model, batch):
    return batch


def make_loop(extensions=(), batches=(1.0, 2.0, 3.0), splits=None, loss=batch_loss, model=None):
    data = {"train": FakeSplit(batches), "test": FakeSplit([0])}
    data.update(splits or {})
    return TrainingLoop(data, model or FakeModel(), loss, FakeOptimizer(), extensions=list(extensions))


def budget(n, epoch_based=True):
    """A step budget that ends the loop: MaxSteps with a finisher subscribed to it."""
    max_steps, finisher = X.MaxSteps(n, epoch_based=epoch_based), X.MainLoopFinisher()
    finisher.subscribe(max_steps)
    return [max_steps, finisher]


def message(key, value, destination="epoch"):
    return StateMessage(key, value, destination)


def event(name, n=None):
    when, what = name.split("_")
    return TrainingLoopEvent(when, what, n)


class Collector(SubscriberExtension):
    """Keeps every state message it receives as (key, value, destination)."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.got = []

    def message_do(self, message):
        self.got.append(tuple(message))


class EventOrder(EventSubscriber):
    """Appends (its label, event name) to a shared list at the events it listens to."""

    def __init__(self, label, journal, **kwargs):
        super().__init__(**kwargs)
        self.label, self.journal = label, journal

    def event_do(self, ev):
        self.journal.append((self.label, ev.when + "_" + ev.what))


class FakeClock:
    """Stands for the time module: each reading advances by `step` seconds."""

    def __init__(self, step=1.0):
        self.now, self.step = 0.0, step

    def time(self):
        self.now += self.step
        return self.now


@pytest.fixture
def log(monkeypatch, caplog):
    """Routes the module's log records to caplog (the module reads its `logger` at each call)."""
    logger = logging.getLogger("test.vantrel.core.loop.extension")
    monkeypatch.setattr(X, "logger", logger)
    caplog.set_level(logging.DEBUG, logger=logger.name)
    return caplog


def messages_of(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelno == level]


def epoch_records(loop):
    return [dict(record.items()) for record in loop.state.epoch_records]


def pickled_and_restored(loop, fresh_loop):
    """Writes `loop` the way a checkpoint does and reads it back into `fresh_loop`."""
    buffer = io.BytesIO()
    TrainingLoopPickler(buffer).dump(loop)
    buffer.seek(0)
    return TrainingLoopUnpickler(buffer, fresh_loop).load()


# --- the module -----------------------------------------------------------------------------

ALL = ["Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring", "IterateAndBreak",
       "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue", "MaxSteps", "BestModelSelector",
       "Checkpoint", "LoopTimer", "TimeBatchesAndBreak", "NaNBreaker", "ComparingValue", "CheckpointLoadCallbacks"]


def test_public_names_and_star_import():
    assert X.__all__ == ALL
    namespace = {}
    exec("from vantrel.core.loop.extension import *", namespace)
    public = {name for name in namespace if not name.startswith("__")}
    assert public == set(ALL)
    for hidden in ("PubSub", "EventPubSub", "FlagPubSub", "AbstractLRScheduler", "str_to_operator"):
        assert hasattr(X, hidden) and hidden not in public


BASES = [
    ("PubSub", ["SubscriberExtension", "PublisherExtension"]),
    ("EventPubSub", ["EventSubscriber", "PublisherExtension"]),
    ("Tracking", ["EventPubSub"]), ("Monitoring", ["EventPubSub"]), ("SplitEval", ["Monitoring"]),
    ("TrainingLossMonitoring", ["Monitoring"]), ("FlagPubSub", ["PubSub"]), ("BestValue", ["FlagPubSub"]),
    ("PatienceCounter", ["FlagPubSub"]), ("MaxSteps", ["EventPubSub"]), ("ComparingValue", ["PubSub"]),
    ("VanishingValue", ["ComparingValue"]), ("MainLoopFinisher", ["PubSub"]), ("Checkpoint", ["EventPubSub"]),
    ("BestModelSelector", ["FlagPubSub"]), ("PrettyLogging", ["EventSubscriber"]),
    ("AbstractLRScheduler", ["EventPubSub"]), ("IterateAndBreak", ["EventSubscriber"]),
    ("LoopTimer", ["EventPubSub"]), ("TimeBatchesAndBreak", ["LoopTimer"]), ("NaNBreaker", ["EventPubSub"]),
    ("CheckpointLoadCallbacks", ["EventSubscriber"]),
]


@pytest.mark.parametrize("name, bases", BASES, ids=[row[0] for row in BASES])
def test_class_tree(name, bases):
    cls = getattr(X, name)
    assert [base.__name__ for base in cls.__bases__] == bases
    assert cls.__module__ == "vantrel.core.loop.extension" and cls.__qualname__ == name


# Built with a trigger keyword: accepted only where the chain takes further settings and holds
# EventSubscriber.
BUILD_WITH_TRIGGER = [
    ("Tracking", lambda **kw: X.Tracking(**kw), True),
    ("Monitoring", lambda **kw: X.Monitoring(**kw), True),
    ("SplitEval", lambda **kw: X.SplitEval(len, "test", **kw), True),
    ("Checkpoint", lambda **kw: X.Checkpoint(None, **kw), True),
    ("AbstractLRScheduler", lambda **kw: X.AbstractLRScheduler(None, **kw), True),
    ("MaxSteps", lambda **kw: X.MaxSteps(3, **kw), False),
    ("LoopTimer", lambda **kw: X.LoopTimer(**kw), False),
    ("NaNBreaker", lambda **kw: X.NaNBreaker(**kw), False),
    ("TrainingLossMonitoring", lambda **kw: X.TrainingLossMonitoring(**kw), False),
    ("FlagPubSub", lambda **kw: X.FlagPubSub(**kw), False),
    ("BestValue", lambda **kw: X.BestValue("greater", **kw), False),
    ("PatienceCounter", lambda **kw: X.PatienceCounter(3, **kw), False),
    ("ComparingValue", lambda **kw: X.ComparingValue(1, "lower", **kw), False),
    ("MainLoopFinisher", lambda **kw: X.MainLoopFinisher(**kw), False),
    ("BestModelSelector", lambda **kw: X.BestModelSelector(**kw), False),
]


@pytest.mark.parametrize("build, accepted", [row[1:] for row in BUILD_WITH_TRIGGER],
                         ids=[row[0] for row in BUILD_WITH_TRIGGER])
def test_trigger_keywords_reach_only_event_subscribers_that_pass_settings_on(build, accepted):
    if accepted:
        assert len(build(after_epoch=True).triggers) == 1
    else:
        with pytest.raises(TypeError):
            build(after_epoch=True)


def test_base_settings_travel_along_the_chain():
    best = X.BestValue("lower", keys="loss", priority=3, name="best-loss")
    assert (best.keys, best.priority, best.name, best.publish_behavior) == (("loss",), 3, "best-loss", "only_sub")
    for build in (lambda: X.FlagPubSub(publish_behavior="both_state_sub"),
                  lambda: X.BestValue("lower", publish_behavior="if_no_sub"),
                  lambda: X.PatienceCounter(2, publish_behavior="only_sub"),
                  lambda: X.ComparingValue(1, "lower", publish_behavior="only_sub")):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'publish_behavior'"):
            build()
    with pytest.raises(TypeError):
        X.VanishingValue(0.1, keys="x")
    assert X.MainLoopFinisher(publish_behavior="only_sub", priority=1).priority == 1


STR_TO_OPERATOR = [
    ("greater", (2, 1), True), ("greater", (1, 1), False), ("lower", (1, 2), True), ("lower", (2, 2), False),
]


@pytest.mark.parametrize("text, args, result", STR_TO_OPERATOR, ids=["gt-true", "gt-equal", "lt-true", "lt-equal"])
def test_str_to_operator(text, args, result):
    assert X.str_to_operator(text)(*args) is result


@pytest.mark.parametrize("bad", ["Greater", "lower ", ""], ids=repr)
def test_str_to_operator_refuses_unknown_operators(bad):
    with pytest.raises(TypeError, match=r"^Unknown operator as string '%s'$" % bad):
        X.str_to_operator(bad)


def closer(a, b):
    return abs(a) < abs(b)


@pytest.mark.parametrize("given", [closer, None, 5, b"greater"], ids=repr)
def test_str_to_operator_hands_back_anything_but_a_text(given):
    assert X.str_to_operator(given) is given
    assert X.BestValue(given)._operator is given
    assert X.ComparingValue(0.5, given)._operator is given


# --- tracking and monitoring -------------------------------------------------------------------

def test_tracker_publishes_what_arrived_since_its_last_publication():
    tracker = X.Tracking(split="val", after_epoch=True)
    out = Collector()
    out.subscribe(tracker)
    loop = make_loop([tracker])
    loop.state.new_epoch()
    for key, value in [("loss", 1.0), ("loss", 3.0), ("acc", 0.5)]:
        tracker.receive(message(key, value))
    tracker.event_do(event("after_epoch", 0))
    assert out.got == [("val_loss", 2.0, "epoch"), ("val_acc", 0.5, "epoch")]
    assert dict(loop.state.current_epoch.items()) == {"val_loss": 2.0, "val_acc": 0.5}

    loop.state.new_epoch()
    tracker.receive(message("loss", 5.0))
    tracker.event_do(event("after_epoch", 1))
    # the second epoch's mean, and nothing for a key that received nothing since
    assert out.got[2:] == [("val_loss", 5.0, "epoch")]
    tracker.event_do(event("after_epoch", 1))
    assert out.got[3:] == []


def test_tracker_without_split_keeps_keys_and_tracks_only_its_keys():
    tracker = X.Tracking(keys="loss", at_reloading=True)
    out = Collector()
    out.subscribe(tracker)
    make_loop([tracker])
    tracker.receive(message("loss", 1.0))
    tracker.receive(message("acc", 1.0))
    assert list(tracker.tracked_variables) == ["loss"]
    tracker.event_do(event("at_reloading"))
    assert out.got == [("loss", 1.0, "global")]  # the reloading event has no record of its own


def test_tracker_survives_values_that_arrive_while_it_publishes():
    tracker = X.Tracking(after_epoch=True)

    class Echo(SubscriberExtension):
        def message_do(self, message):
            if not message.key.startswith("echo_"):
                tracker.receive(StateMessage("echo_" + message.key, message.value, "epoch"))

    Echo().subscribe(tracker)
    loop = make_loop([tracker])
    loop.state.new_epoch()
    tracker.receive(message("a", 1))
    tracker.receive(message("b", 2))
    tracker.event_do(event("after_epoch", 0))
    assert dict(loop.state.current_epoch.items()) == {"a": 1.0, "b": 2.0}
    tracker.event_do(event("after_epoch", 0))  # the echoes are the next window
    assert dict(loop.state.current_epoch.items()) == {"a": 1.0, "b": 2.0, "echo_a": 1.0, "echo_b": 2.0}


def test_tracker_uses_its_aggregator_class():
    class Last:
        def update(self, value):
            self.value = value

        def get(self):
            return self.value

    tracker = X.Tracking("", Last)
    tracker.receive(message("x", 1))
    tracker.receive(message("x", 7))
    assert isinstance(tracker.tracked_variables["x"], Last) and tracker.tracked_variables["x"].get() == 7
    assert X.Tracking().aggregator_cls is X.AverageAggregator


def test_monitoring_ties_a_tracker_to_itself():
    monitor = X.Monitoring(tracker_keys=("a",), priority=4, after_epoch=True)
    tracker = monitor.tracker
    assert isinstance(tracker, X.Tracking) and tracker.keys == ("a",) and tracker.priority == 3
    assert tracker.triggers is monitor.triggers and tracker in monitor.subscribers
    monitor.add_triggers_from_keywords(after_iteration=True)
    assert len(tracker.triggers) == 2
    assert monitor.publish_behavior == "if_no_sub"


@pytest.mark.parametrize("tracker", [None, "", False], ids=["none", "empty", "false"])
def test_monitoring_without_tracker_writes_the_state_itself(tracker):
    class Two(X.Monitoring):
        def _get_variables(self):
            return {"x": 1, "y": 2}

    monitor = Two(tracker=tracker, after_epoch=True)
    assert monitor.tracker is None
    loop = make_loop([monitor] + budget(1))
    loop.loop()
    assert len(list(loop.extensions())) == 3
    assert epoch_records(loop) == [{"x": 1, "y": 2}]


def test_monitoring_refuses_a_tracker_that_is_not_an_event_pubsub():
    with pytest.raises(AssertionError) as info:
        X.Monitoring(tracker=Collector())
    assert info.value.args == ()
    given = X.Tracking(after_training=True)
    monitor = X.Monitoring(tracker=given, after_epoch=True)
    assert monitor.tracker is given and given.priority == 9 and len(given.triggers) == 1


def test_monitoring_base_leaves_variables_to_subclasses():
    monitor = X.Monitoring(after_epoch=True)
    make_loop([monitor])
    with pytest.raises(NotImplementedError):
        monitor.event_do(event("after_epoch", 0))


def test_monitoring_adds_its_tracker_once_even_when_the_loop_runs_again():
    monitor = X.TrainingLossMonitoring()
    loop = make_loop([monitor, X.IterateAndBreak(1)])
    loop.loop()
    loop.state.finished = False
    loop.loop()
    assert [type(e).__name__ for e in loop.extensions()] == ["TrainingLossMonitoring", "IterateAndBreak", "Tracking"]


def test_training_loss_is_aggregated_per_epoch():
    loop = make_loop([X.TrainingLossMonitoring()] + budget(2), batches=(1.0, 2.0, 6.0))
    loop.loop()
    # per-epoch means, not a running mean over the run
    assert epoch_records(loop) == [{"__loss__": 3.0}, {"__loss__": 3.0}]


def test_training_loss_components_are_tracked_as_plain_numbers():
    class Scalar:
        """A library scalar: read through item()."""

        def __init__(self, value):
            self.value = value

        def item(self):
            return self.value

        def __add__(self, other):
            return Scalar(self.value + (other.value if isinstance(other, Scalar) else other))

        __radd__ = __add__

    def two_losses(native_model, batch):
        return {"ce": Scalar(batch), "reg": Scalar(1.0)}

    class Optimizer(FakeOptimizer):
        def optimize_step(self, step):
            step.compute()

    monitor = X.TrainingLossMonitoring()
    seen = Collector()
    seen.subscribe(monitor.tracker)
    loop = TrainingLoop({"train": FakeSplit([1.0, 3.0])}, FakeModel(), two_losses, Optimizer(),
                        extensions=[monitor] + budget(1))
    loop.loop()
    assert epoch_records(loop) == [{"ce": 2.0, "reg": 1.0, "__loss__": 3.0}]
    assert all(type(value) is float for _, value, _ in seen.got)


# --- split evaluation -------------------------------------------------------------------------

SPLIT_EVAL_KEYS = [
    ("mapping", {"mAP": 0.41, "recall": 0.77}, "ignored", {"test_mAP": 0.41, "test_recall": 0.77}),
    ("single-with-key", 0.93, "accuracy", {"test_accuracy": 0.93}),
    ("single-no-key", 0.93, None, {"eval": 0.93}),
    ("single-empty-key", 0.93, "", {"eval": 0.93}),
    ("empty-mapping", {}, "accuracy", {}),
]


@pytest.mark.parametrize("result, eval_key, expected", [row[1:] for row in SPLIT_EVAL_KEYS],
                         ids=[row[0] for row in SPLIT_EVAL_KEYS])
def test_split_eval_key_naming(result, eval_key, expected):
    calls = []

    def evaluate(native_model, loader, device):
        calls.append((native_model, loader, device))
        return result

    split_eval = X.SplitEval(evaluate, "test", eval_key=eval_key, after_epoch=True)
    loop = make_loop([split_eval] + budget(1))
    loop.loop()
    assert calls == [(loop.model.native_model, loop.data_splits["test"], loop.device)]
    assert epoch_records(loop) == [expected]


def test_split_eval_treats_a_dict_subclass_as_a_mapping_and_needs_text_keys():
    class Result(dict):
        pass

    split_eval = X.SplitEval(lambda m, l, device: Result(acc=1), "test")
    make_loop([split_eval])
    assert split_eval._get_variables() == {"test_acc": 1}
    split_eval.eval_func = lambda m, l, device: {3: 1}
    with pytest.raises(TypeError):
        split_eval._get_variables()
    split_eval.split = "missing"
    with pytest.raises(KeyError):
        split_eval._get_variables()


@pytest.mark.parametrize("skip_count, evaluated_epochs", [(0, [0, 1, 2, 3]), (2, [2, 3]), (-1, [0, 1, 2, 3])],
                         ids=["none", "two", "negative"])
def test_split_eval_skips_its_first_firings(skip_count, evaluated_epochs, log):
    epochs = []
    split_eval = X.SplitEval(lambda m, l, device: epochs.append(loop.current_epoch_nb) or 0.5, "test",
                             skip_count=skip_count, eval_key="acc", after_epoch=True)
    loop = make_loop([split_eval] + budget(4))
    loop.loop()
    assert epochs == evaluated_epochs
    assert [("test_acc" in record) for record in epoch_records(loop)] == [e in evaluated_epochs for e in range(4)]
    skipped_line = "Evaluation will be skipped for %d epochs (w.r.t. a freq=1)" % skip_count
    assert (skipped_line in messages_of(log, logging.DEBUG)) is (skip_count > 0)


def test_split_eval_without_trigger_never_evaluates():
    split_eval = X.SplitEval(lambda *a, **k: pytest.fail("evaluated"), "test")
    loop = make_loop([split_eval] + budget(2))
    loop.loop()
    assert epoch_records(loop) == [{}, {}]


def test_split_eval_state_leaves_out_function_and_loop():
    split_eval = X.SplitEval(len, "test", skip_count=3)
    make_loop([split_eval])
    state = split_eval.__getstate__()
    assert "eval_func" not in state and "main_loop" not in state
    assert state["_SplitEval__skip_i"] == 0 and split_eval.eval_func is len


def two_split_loop(first, second, **extensions):
    return make_loop([first, second] + list(extensions.values()),
                     splits={"val": FakeSplit([1]), "test": FakeSplit([2])})


def test_loop_with_two_split_evaluations_resumes():
    old = two_split_loop(X.SplitEval(None, "val", skip_count=3, after_epoch=True),
                         X.SplitEval(None, "test", after_epoch=True))
    old_val, old_test = list(old.extensions())[:2]
    old_val.__dict__["_SplitEval__skip_i"] = 2

    def val_func(m, loader, device):
        return 1.0

    def test_func(m, loader, device):
        return 2.0

    fresh = two_split_loop(X.SplitEval(test_func, "test", after_epoch=True),
                           X.SplitEval(val_func, "val", skip_count=3, after_epoch=True))
    restored = pickled_and_restored(old, fresh)
    val, test = list(restored.extensions())[:2]
    assert (val.split, val.eval_func, test.split, test.eval_func) == ("val", val_func, "test", test_func)
    assert val.__dict__["_SplitEval__skip_i"] == 2


def test_split_evaluations_on_one_split_are_told_apart_by_name():
    old = two_split_loop(X.SplitEval(None, "test", name="a"), X.SplitEval(None, "test", name="b"))
    fresh = two_split_loop(X.SplitEval(len, "test", name="b"), X.SplitEval(abs, "test", name="a"))
    a, b = list(pickled_and_restored(old, fresh).extensions())[:2]
    assert (a.eval_func, b.eval_func) == (abs, len)


RESUME_FAILURES = [
    ("ambiguous", [X.SplitEval(len, "test"), X.SplitEval(abs, "test")], ValueError,
     "^Found more than one extension of instance SplitEval"),
    ("missing", [], RuntimeError, "holds no extension of instance SplitEval"),
]


@pytest.mark.parametrize("fresh_extensions, error, match", [row[1:] for row in RESUME_FAILURES],
                         ids=[row[0] for row in RESUME_FAILURES])
def test_split_evaluation_without_one_counterpart_cannot_resume(fresh_extensions, error, match):
    old = make_loop([X.SplitEval(None, "test")])
    with pytest.raises(error, match=match):
        pickled_and_restored(old, make_loop(fresh_extensions))


# --- flags ----------------------------------------------------------------------------------

BEST_VALUE = [
    ("lower", [0.5, 0.4, 0.4, NAN, 0.3], [True, True, False, False, True], 0.3),
    ("greater", [0.7, INF], [True, False], 0.7),
    ("greater", [NAN, -INF, 0.1, 0.1, 0.2], [False, False, True, False, True], 0.2),
    ("lower", [INF, 3, 2.5], [False, True, True], 2.5),
    ("greater", [NAN], [False], None),
]


@pytest.mark.parametrize("operator, values, flags, best", BEST_VALUE,
                         ids=["lower-with-nan", "greater-then-inf", "nan-and-minus-inf-first", "int-and-inf",
                              "only-nan"])
def test_best_value_flags(operator, values, flags, best):
    best_value = X.BestValue(operator)
    out = Collector()
    out.subscribe(best_value)
    loop = make_loop([best_value])
    loop.state.new_epoch()
    for value in values:
        best_value.receive(message("loss", value))
    assert out.got == [("best_loss", flag, "epoch") for flag in flags]
    assert best_value.best_value == best


def test_best_value_refuses_a_value_numpy_cannot_test():
    best_value = X.BestValue("greater")
    with pytest.raises(TypeError):
        best_value.receive(message("loss", "high"))
    assert best_value.best_value is None


def test_flag_publishing_writes_true_flags_only():
    flags = X.FlagPubSub()
    loop = make_loop([flags])
    loop.state.new_epoch()
    loop.state.new_batch()
    flags.publish_state_message("best_acc", False, "epoch")
    assert (dict(loop.state.items()), dict(loop.state.current_epoch.items())) == ({}, {})
    flags.publish_state_message("best_acc", True, "epoch")
    flags.publish_state_message("max_epochs", True, "training")
    assert dict(loop.state.items()) == {"latest_best_acc": "e0_i0", "latest_max_epochs": "e0_i0"}
    assert dict(loop.state.current_epoch.items()) == {"best_acc": True}
    with pytest.raises(RuntimeError, match="Lost message"):
        flags.receive(message("x", 1))


PATIENCE = [
    (2, [False, False, True, False, False], [False, True, False, False, True]),
    (0, [True, False, True], [True, True, True]),
    (1, [True, False, False, True], [False, True, True, False]),
    (3, [False, False, False, False, True, False], [False, False, True, True, False, False]),
]


@pytest.mark.parametrize("patience, received, published", PATIENCE, ids=["two", "zero", "one", "three"])
def test_patience_sequences(patience, received, published):
    counter = X.PatienceCounter(patience)
    out = Collector()
    out.subscribe(counter)
    loop = make_loop([counter])
    loop.state.new_epoch()
    for flag in received:
        counter.receive(message("best_acc", flag))
    assert out.got == [("patience_best_acc", flag, "epoch") for flag in published]


def test_patience_counter_logs_its_state(log):
    counter = X.PatienceCounter(31)
    counter.to_log()
    assert messages_of(log, logging.DEBUG) == ["PatienceCounter [patience=0/31]"]


def test_comparing_and_vanishing_values():
    comparing = X.ComparingValue(0.9, "greater")
    vanishing = X.VanishingValue(0.001)
    out = Collector()
    out.subscribe(comparing)
    out.subscribe(vanishing)
    loop = make_loop([comparing, vanishing])
    loop.state.new_epoch()
    comparing.receive(message("test_accuracy", 0.95))
    for value in (0.0005, 0.001, NAN):
        vanishing.receive(message("x", value))
    assert out.got == [("test_accuracy_happened", True, "global"), ("x_vanished", True, "global"),
                       ("x_vanished", False, "global"), ("x_vanished", False, "global")]
    assert dict(loop.state.items()) == {}  # subscribers only
    with pytest.raises(TypeError):
        comparing.receive(message("test_accuracy", None))


# --- stopping criteria --------------------------------------------------------------------------

MAX_STEPS = [
    # max_value, epoch_based, batches per epoch, epochs run, iterations run, finishing key
    (3, True, 2, 3, 6, "max_epochs"),
    (1, True, 2, 1, 2, "max_epochs"),
    (0, True, 2, 1, 2, "max_epochs"),
    (-4, True, 2, 1, 2, "max_epochs"),
    (5, False, 3, 2, 5, "max_iterations"),
    (3, False, 3, 1, 3, "max_iterations"),
    (1, False, 3, 1, 1, "max_iterations"),
]


@pytest.mark.parametrize("max_value, epoch_based, batches, epochs, iterations, key", MAX_STEPS,
                         ids=["3-epochs", "1-epoch", "0-epochs", "negative", "5-iterations-across-epochs",
                              "3-iterations", "1-iteration"])
def test_max_steps_budgets(max_value, epoch_based, batches, epochs, iterations, key):
    max_steps = X.MaxSteps(max_value, epoch_based=epoch_based)
    flags = Collector()
    flags.subscribe(max_steps)
    finisher = X.MainLoopFinisher()
    finisher.subscribe(max_steps)
    journal = []
    loop = make_loop([max_steps, finisher, EventOrder("log", journal, after_epoch=True)],
                     batches=[1.0] * batches)
    loop.loop()
    assert (loop.epochs, loop.iterations) == (epochs, iterations)
    assert loop.state["finished_by"] == key
    assert [value for _, value, _ in flags.got] == [False] * (len(flags.got) - 1) + [True]
    assert len(journal) == epochs  # a stop in the middle of an epoch still closes it
    assert max_steps.max_value == max_value and max_steps.publish_behavior == "only_sub"


def test_max_steps_needs_a_number():
    with pytest.raises(TypeError):
        X.MaxSteps("3")


def test_main_loop_finisher():
    finisher = X.MainLoopFinisher()
    loop = make_loop([finisher])
    finisher.receive(message("a", False))
    assert not loop.state.finished and dict(loop.state.items()) == {}
    finisher.receive(message("b", 2))
    finisher.receive(message("c", True))
    assert loop.state.finished and loop.state["finished_by"] == "c"
    with pytest.raises(RuntimeError, match="Did you forget to add"):
        X.MainLoopFinisher().receive(message("a", True))


NAN_BREAKER = [
    ("__loss__", NAN, True), ("__loss__", INF, True), ("__loss__", -INF, True), ("ce", INF, True),
    ("ce", NAN, False), ("__loss__", 1.0, False), ("__loss__", 0, False),
]


@pytest.mark.parametrize("key, value, fires", NAN_BREAKER, ids=[f"{k}={v}" for k, v, _ in NAN_BREAKER])
def test_nan_breaker_fires(key, value, fires):
    breaker = X.NaNBreaker()
    out = Collector()
    out.subscribe(breaker)
    loop = make_loop([breaker])
    loop.state.new_epoch()
    breaker.receive(message(key, value))
    assert out.got == ([("loss_is_nan", True, "epoch")] if fires else [])
    assert dict(loop.state.current_epoch.items()) == ({"loss_is_nan": True} if fires else {})


# (the messages the breaker gets in one run, how many of them fire it)
NAN_RUNS = [
    ("one-nan", [("__loss__", NAN)], 1),
    ("several-in-one-run", [("__loss__", INF), ("ce", INF), ("__loss__", NAN)], 3),
    ("finite", [("__loss__", 1.0), ("ce", NAN)], 0),
]


@pytest.mark.parametrize("received, fired", [c[1:] for c in NAN_RUNS], ids=[c[0] for c in NAN_RUNS])
def test_nan_breaker_logs_only_its_debug_line(log, received, fired):
    breaker = X.NaNBreaker()
    make_loop([breaker]).state.new_epoch()
    breaker.event_do(event("before_training"))
    for key, value in received:
        breaker.receive(message(key, value))
    assert [(r.levelno, r.getMessage()) for r in log.records] == [(logging.DEBUG, "Breaking loop over NaN loss")] * fired


@pytest.mark.parametrize("received, fired", [c[1:] for c in NAN_RUNS], ids=[c[0] for c in NAN_RUNS])
def test_nan_breaker_counts_each_diverged_run_once_in_the_tally_of_the_running_job(received, fired):
    import contextvars

    def two_runs():
        breaker = X.NaNBreaker()
        loop = make_loop([breaker])
        loop.state.new_epoch()
        for _ in range(2):
            breaker.event_do(event("before_training"))
            for key, value in received:
                breaker.receive(message(key, value))

    diverged = []

    def in_a_job():
        X._divergences.set(lambda: diverged.append("a loop"))
        two_runs()

    contextvars.copy_context().run(in_a_job)
    assert len(diverged) == (2 if fired else 0)
    assert X._divergences.get() is None
    two_runs()  # outside a job nothing is counted, and nothing fails


def test_nan_breaker_wires_itself_once_at_start():
    breaker, finisher, monitor = X.NaNBreaker(), X.MainLoopFinisher(), X.TrainingLossMonitoring()
    loop = make_loop([breaker, finisher, monitor])
    monitor.setup()
    for _ in range(2):
        breaker.event_do(event("before_training"))
    assert list(breaker.subscribers) == [finisher] and breaker in monitor.tracker.subscribers
    breaker.event_do(event("after_epoch", 0))  # other events do nothing


@pytest.mark.parametrize("missing", ["finisher", "monitoring"])
def test_nan_breaker_stays_unwired_without_finisher_or_monitoring(missing):
    extensions = [X.NaNBreaker(), X.IterateAndBreak(4)]
    if missing != "finisher":
        extensions.append(X.MainLoopFinisher())
    if missing != "monitoring":
        extensions.append(X.TrainingLossMonitoring())
    loop = make_loop(extensions, batches=(1.0, NAN))
    loop.loop()
    assert loop.epochs == 2 and "finished_by" not in dict(loop.state.items())


class FakeManager:
    """Keeps a copy of the model's weight at every save."""

    def __init__(self):
        self.saved = []

    def save(self, loop):
        self.saved.append((loop.get_timestamp(), loop.model.weight))


def test_nan_loss_stops_the_loop_before_its_checkpoint_is_written(log):
    manager = FakeManager()
    finisher = X.MainLoopFinisher()
    max_steps = X.MaxSteps(5)
    finisher.subscribe(max_steps)
    losses = iter([1.0, 1.0, 1.0, NAN, 1.0, 1.0])
    loop = make_loop([X.TrainingLossMonitoring(), X.NaNBreaker(), finisher, max_steps,
                      X.Checkpoint(manager, after_epoch=True, priority=0)],
                     batches=(1, 2), loss=lambda m, batch: next(losses))
    loop.loop()
    assert loop.epochs == 2 and loop.state["finished_by"] == "loss_is_nan"
    assert manager.saved == [("e0_i1", 2.0)]  # only the last good weights
    assert epoch_records(loop)[1]["loss_is_nan"] is True
    assert any("Checkpoint not written at e1_i3" in line for line in messages_of(log, logging.WARNING))


def test_checkpoint_ordered_before_the_breaker_still_keeps_nan_weights_out():
    manager = FakeManager()
    losses = iter([1.0, NAN])
    loop = make_loop([X.Checkpoint(manager, after_iteration=True), X.IterateAndBreak(2)],
                     batches=(1, 2), loss=lambda m, batch: next(losses))
    loop.loop()
    assert manager.saved == [("e0_i0", 1.0)]


def test_iterate_and_break(log):
    journal = []
    loop = make_loop([X.IterateAndBreak(), EventOrder("e", journal, after_epoch=True, after_training=True)])
    loop.loop()
    assert loop.iterations == 1 and journal == [("e", "after_epoch"), ("e", "after_training")]
    assert messages_of(log, logging.WARNING) == ["FORCE FINISHING TRAINING LOOP"]
    loop = make_loop([X.IterateAndBreak(0)])
    loop.loop()
    assert loop.iterations == 1
    loop = make_loop([X.IterateAndBreak(4)], batches=(1, 2, 3))
    loop.loop()
    assert (loop.epochs, loop.iterations) == (2, 4)


# --- best model -------------------------------------------------------------------------------

class EpochFlagger(X.FlagPubSub, EventSubscriber):
    """Flags "best_x" after every epoch, true after the epochs listed in `flags_at`."""

    def __init__(self, flags_at):
        super().__init__(after_epoch=True)
        self.flags_at = set(flags_at)

    def event_do(self, ev):
        self.publish_state_message("best_x", ev.n in self.flags_at, "epoch")


class StackSpy(SubscriberExtension):
    """Keeps a copy of the return value's stack (subscribe it after the selector)."""

    def __init__(self):
        super().__init__(priority=1)
        self.stacks = []

    def message_do(self, return_value):
        self.stacks.append(list(return_value.stack))


def selector_loop(flags_at_epochs, epochs=4):
    """A loop of one-batch epochs whose selector receives a true flag after each epoch listed."""
    flagger, selector = EpochFlagger(flags_at_epochs), X.BestModelSelector()
    selector.subscribe(flagger)
    return make_loop([flagger, selector] + budget(epochs), batches=(1.0,)), selector


def test_selector_returns_the_copy_of_the_last_true_flag():
    loop, selector = selector_loop({1, 2})
    result = loop.loop()
    assert result.weight == 3.0 and loop.model.weight == 4.0 and result is not loop.model
    assert [("best_model_saved" in r) for r in epoch_records(loop)] == [False, True, True, False]
    assert loop.state["latest_best_model_saved"] == "e2_i2"


def test_selector_without_true_flag_returns_a_clone_of_the_final_model():
    loop, selector = selector_loop(set())
    spy = StackSpy()
    spy.subscribe(loop.return_value_publisher)
    result = loop.loop()
    assert result is not loop.model and result.weight == loop.model.weight == 4.0
    stack = spy.stacks[0]
    assert [publisher for publisher, _ in stack] == [loop.return_value_publisher, selector]
    assert stack[0][1] is loop.model and stack[1][1] is result


def test_selector_best_model_property_and_state():
    selector = X.BestModelSelector()
    loop = make_loop([selector])
    loop.state.new_epoch()
    first, second = selector.best_model, selector.best_model
    assert first is not second and loop.model.clones == 2
    selector.receive(message("best_x", False))
    assert selector._best_model is None and loop.model.clones == 2
    selector.receive(message("best_x", True))
    held = selector._best_model
    assert selector.best_model is held and "_best_model" not in selector.__getstate__()
    with pytest.raises(RuntimeError, match="Did you forget to add"):
        X.BestModelSelector().best_model


def test_muted_selector_leaves_the_loop_returning_its_own_model():
    loop, selector = selector_loop({0})
    selector.muted = True
    assert loop.loop() is loop.model


@pytest.mark.parametrize("selected_before, improves_after, expected_weight",
                         [(False, False, "final"), (True, False, "checkpoint"), (False, True, "improved")],
                         ids=["nothing-selected", "selected-before", "improves-after"])
def test_selector_across_a_resume(selected_before, improves_after, expected_weight):
    loop, selector = selector_loop({0} if selected_before else set(), epochs=2)
    loop.loop()
    loop.state.finished = False
    loop.get_extension(instance_type=X.MaxSteps)._max_value = 3  # four epochs in all
    weight_at_write = loop.model.weight
    assert selector.__checkpoint_dump__() == ({"weight": 1.0} if selected_before else None)

    fresh, _ = selector_loop(set(), epochs=4)
    resumed = pickled_and_restored(loop, fresh)
    resumed.get_extension(instance_type=EpochFlagger).flags_at = {2} if improves_after else set()
    resumed_selector = resumed.get_extension(instance_type=X.BestModelSelector)
    result = resumed.loop()
    final = resumed.model.weight
    assert final == 4.0 and weight_at_write == 2.0
    assert result.weight == {"final": final, "checkpoint": 1.0, "improved": 3.0}[expected_weight]
    assert resumed_selector is not selector


# --- checkpoints and reload callbacks ------------------------------------------------------------

CHECKPOINT_LEVELS = [("after_epoch", "epoch"), ("after_training", "global"), ("at_reloading", "global")]


@pytest.mark.parametrize("trigger, level", CHECKPOINT_LEVELS, ids=[row[0] for row in CHECKPOINT_LEVELS])
def test_checkpoint_writes_and_reports_the_position(trigger, level):
    manager = FakeManager()
    checkpoint = X.Checkpoint(manager, **{trigger: True})
    loop = make_loop([checkpoint], batches=[1.0] * 100)
    for _ in range(3):
        loop.state.new_epoch()
        for _ in range(100):
            loop.state.new_batch()
    checkpoint.event_do(event(trigger, 2))
    record = loop.state.current_epoch if level == "epoch" else loop.state
    assert record["checkpoint_done"] == "e2_i299" and manager.saved == [("e2_i299", 0.0)]


def test_checkpoint_state_and_resume_take_the_fresh_manager():
    old_manager, new_manager = FakeManager(), FakeManager()
    checkpoint = X.Checkpoint(old_manager, after_epoch=True)
    loop = make_loop([checkpoint])
    state = checkpoint.__getstate__()
    assert "checkpoint_manager" not in state and "main_loop" not in state
    restored = pickled_and_restored(loop, make_loop([X.Checkpoint(new_manager, after_epoch=True)]))
    assert restored.get_extension(instance_type=X.Checkpoint).checkpoint_manager is new_manager
    with pytest.raises(RuntimeError):
        pickled_and_restored(loop, make_loop([]))


def test_a_resumed_loop_with_a_checkpoint_at_reloading_runs():
    manager = FakeManager()
    loop = make_loop([X.Checkpoint(manager, at_reloading=True)] + budget(1))
    loop.loop()
    fresh = make_loop([X.Checkpoint(manager, at_reloading=True)] + budget(1))
    resumed = pickled_and_restored(loop, fresh)
    resumed.loop()
    assert resumed.state["checkpoint_done"] == "e0_i2" and len(manager.saved) == 1


NON_FINITE_PARTS = [
    pytest.param(True, True, None, id="all-finite"),
    pytest.param(False, True, "the model's weights are not finite", id="model"),
    pytest.param(True, False, "the optimiser's state is not finite", id="optimizer"),
]


@pytest.mark.parametrize("model_finite, optimizer_finite, reason", NON_FINITE_PARTS)
def test_checkpoint_asks_the_model_and_the_optimizer_for_finite_values(log, model_finite, optimizer_finite, reason):
    manager = FakeManager()
    loop = make_loop([X.Checkpoint(manager, after_epoch=True)], batches=(1.0,))
    loop.model.all_finite = lambda: model_finite
    loop.optimizer.all_finite = lambda: optimizer_finite
    loop.state.new_epoch()
    loop.state.new_batch()
    loop.get_extension(instance_type=X.Checkpoint).event_do(event("after_epoch", 0))
    assert manager.saved == ([] if reason else [("e0_i0", 0.0)])
    warnings = messages_of(log, logging.WARNING)
    assert warnings == (["Checkpoint not written at e0_i0: " + reason] if reason else [])


class TorchStateManager:
    """Keeps a copy of a torch model's state at every save."""

    def __init__(self):
        self.saved = []

    def save(self, loop):
        weights = {k: v.clone() for k, v in loop.model.native_model.state_dict().items()}
        self.saved.append((loop.get_timestamp(), weights))


def test_torch_step_with_a_finite_loss_and_a_nan_gradient_keeps_the_last_good_checkpoint(log):
    torch = pytest.importorskip("torch")
    from vantrel_torch import TorchLoopOptimizer, TorchModel

    steps = iter(range(100))

    def loss(native_model, batch):
        value = native_model(batch).pow(2).mean()
        if next(steps) == 3:  # the second epoch's last batch
            # 0 * sqrt(0 * w) is 0, but its gradient is 0 * inf * 0: NaN
            value = value + 0 * torch.sqrt(native_model.weight.sum() * 0)
        return value

    torch.manual_seed(0)
    model = TorchModel(torch.nn.Linear(2, 1))
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.native_model.parameters(), lr=0.1, momentum=0.9))
    manager = TorchStateManager()
    extensions = [X.TrainingLossMonitoring(), X.NaNBreaker(), X.Checkpoint(manager, after_epoch=True, priority=0)]
    batches = [torch.ones(3, 2), -torch.ones(3, 2)]
    loop = TrainingLoop({"train": FakeSplit(batches)}, model, loss, optimizer, extensions=extensions + budget(4))
    loop.loop()
    assert [timestamp for timestamp, _ in manager.saved] == ["e0_i1"]
    assert all(torch.isfinite(value).all() for value in manager.saved[0][1].values())
    assert "Checkpoint not written at e1_i3: the model's weights are not finite" in messages_of(log, logging.WARNING)
    assert loop.state["finished_by"] == "loss_is_nan"


def test_torch_model_with_a_mask_buffer_gets_its_checkpoints_and_its_best_model(log):
    # a buffer of -inf added to the scores of a class that never occurs is a
    # mask, not a diverged training: the loop keeps what it keeps of any model
    torch = pytest.importorskip("torch")
    from vantrel_torch import TorchLoopOptimizer, TorchModel

    class Masked(torch.nn.Linear):
        def __init__(self):
            super().__init__(2, 3)
            self.register_buffer("mask", torch.tensor([0.0, 0.0, -INF]))

        def forward(self, x):
            return super().forward(x) + self.mask

    def loss(native_model, batch):
        return torch.nn.functional.cross_entropy(native_model(batch), torch.zeros(len(batch), dtype=torch.long))

    torch.manual_seed(0)
    model = TorchModel(Masked())
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.native_model.parameters(), lr=0.1, momentum=0.9))
    manager, flagger, selector = TorchStateManager(), EpochFlagger({1}), X.BestModelSelector()
    selector.subscribe(flagger)
    extensions = [X.TrainingLossMonitoring(), X.NaNBreaker(), X.Checkpoint(manager, after_epoch=True, priority=0),
                  flagger, selector]
    batches = [torch.ones(3, 2), -torch.ones(3, 2)]
    loop = TrainingLoop({"train": FakeSplit(batches)}, model, loss, optimizer, extensions=extensions + budget(3))
    best = loop.loop()
    assert [timestamp for timestamp, _ in manager.saved] == ["e0_i1", "e1_i3", "e2_i5"]
    assert messages_of(log, logging.WARNING) == []
    kept = dict(manager.saved[1][1])
    assert best is not model and all(torch.equal(best.native_model.state_dict()[k], kept[k]) for k in kept)


@pytest.mark.parametrize("given, expected", [(None, ()), ([print, len], (print, len)), (len, (len,))],
                         ids=["none", "list", "single"])
def test_reload_callbacks_are_kept_as_a_tuple(given, expected):
    callbacks = X.CheckpointLoadCallbacks(given)
    assert callbacks.callbacks == expected and len(callbacks.triggers) == 1
    assert "callbacks" not in callbacks.__getstate__()


def test_reload_callbacks_run_with_the_resumed_loop_and_come_from_the_fresh_one():
    old_calls, new_calls = [], []
    loop = make_loop([X.CheckpointLoadCallbacks(old_calls.append)] + budget(1))
    loop.loop()
    assert old_calls == []  # a fresh start never calls them
    fresh = make_loop([X.CheckpointLoadCallbacks([new_calls.append, new_calls.append])] + budget(1))
    resumed = pickled_and_restored(loop, fresh)
    resumed.loop()
    assert new_calls == [resumed, resumed] and old_calls == []
    without = pickled_and_restored(loop, make_loop(budget(1)))
    assert without.get_extension(instance_type=X.CheckpointLoadCallbacks).callbacks == ()
    without.loop()


# --- learning-rate scheduler base ----------------------------------------------------------------

class Factory:
    def __init__(self):
        self.made = []

    def make(self, native_optimizer):
        scheduler = FakeScheduler(native_optimizer)
        self.made.append(scheduler)
        return scheduler


class FakeScheduler:
    def __init__(self, optimizer):
        self.optimizer, self.steps = optimizer, 0

    def state_dict(self):
        return {"steps": self.steps}

    def load_state_dict(self, state):
        self.steps = state["steps"]


class Scheduled(X.AbstractLRScheduler):
    def __init__(self, rates, factory=None, **triggers):
        super().__init__(factory or Factory(), **triggers)
        self.rates, self.args = list(rates), []

    def _step_lr(self, *args, **kwargs):
        self.args.append(args)
        if self.native_scheduler is not None:
            self.native_scheduler.steps += 1
        return self.rates.pop(0)


def test_scheduler_publishes_only_changed_rates():
    scheduler = Scheduled([0.1, 0.1, 0.01], after_epoch=True)
    loop = make_loop([scheduler] + budget(3))
    loop.loop()
    assert [r.get("learning_rate") for r in epoch_records(loop)] == [0.1, None, 0.01]
    assert scheduler.args == [(), (), ()] and scheduler._current_lr == 0.01


def test_scheduler_step_destinations():
    scheduler = Scheduled([None, 0.5, 0.2, 0.3], after_training=True)
    loop = make_loop([scheduler])
    loop.state.new_epoch()
    scheduler.event_do(event("after_training"))
    assert dict(loop.state.items()) == {}  # none equals the initial rate
    scheduler.event_do(event("after_training"))
    assert loop.state["learning_rate"] == 0.5
    scheduler.receive(message("test_acc", 0.93, "epoch"))
    assert scheduler.args[-1] == (0.93,) and loop.state.current_epoch["learning_rate"] == 0.2
    scheduler.event_do(event("at_reloading"))
    assert loop.state["learning_rate"] == 0.3


def test_scheduler_setup_binds_the_native_optimizer():
    factory = Factory()
    scheduler = Scheduled([], factory, after_epoch=True)
    with pytest.raises(RuntimeError, match="Did you forget to add"):
        scheduler.optimizer
    loop = make_loop([scheduler])
    scheduler.setup()
    assert [s.optimizer for s in factory.made] == [loop.optimizer.native_optimizer]
    assert scheduler.native_scheduler is factory.made[0] and scheduler in loop.event_publisher.subscribers


def test_scheduler_base_leaves_the_step_and_defaults_to_the_adapter():
    base = X.AbstractLRScheduler(Factory(), after_epoch=True)
    make_loop([base])
    with pytest.raises(NotImplementedError):
        base.event_do(event("after_epoch", 0))
    for call in (lambda: X.AbstractLRScheduler.get_default_scheduler_dict("classification"),
                 lambda: X.AbstractLRScheduler.get_default_scheduler_dict()):
        with pytest.raises(NotImplementedError):
            call()


def test_resumed_scheduler_is_rebuilt_on_the_fresh_optimizer_with_its_state():
    scheduler = Scheduled([0.1, 0.1, 0.05], after_epoch=True)
    loop = make_loop([scheduler] + budget(2))
    loop.loop()
    assert "native_scheduler" not in scheduler.__getstate__()
    factory_of_fresh = Factory()
    fresh = make_loop([Scheduled([], factory_of_fresh, after_epoch=True)] + budget(3))
    resumed = pickled_and_restored(loop, fresh)
    restored = resumed.get_extension(instance_type=Scheduled)
    assert restored.native_scheduler.optimizer is fresh.optimizer.native_optimizer
    assert restored.native_scheduler.steps == 2 and restored._current_lr == 0.1
    resumed.state.finished = False
    resumed.loop()
    assert restored.native_scheduler.steps == 3 and resumed.state.current_epoch["learning_rate"] == 0.05


def test_a_native_scheduler_whose_state_cannot_be_looked_up(monkeypatch, failed_lookup):
    """An ordinary error says the scheduler keeps no state to write; a Ctrl-C stops the checkpoint."""
    failure, raised = failed_lookup
    for name in ("state_dict", "load_state_dict"):
        monkeypatch.setattr(FakeScheduler, name, raising_property(failure))
    scheduler = Scheduled([], Factory(), after_epoch=True)
    loop = make_loop([scheduler])
    scheduler.setup()
    if raised is not None:
        for call in (scheduler.__checkpoint_dump__, lambda: scheduler.__checkpoint_load__(loop, {"steps": 2})):
            with pytest.raises(raised):
                call()
        return
    assert scheduler.__checkpoint_dump__() is None
    scheduler.__checkpoint_load__(loop, {"steps": 2})
    assert scheduler.native_scheduler.steps == 0


# --- progress logging ---------------------------------------------------------------------------

FORMAT_FLOAT = [
    (0.123456, "0.1235"), (0.000123456, "0.0001235"), (1.234e-05, "1.234e-05"), (0.99996, "1"), (1.0, "1.00"),
    (123.456, "123.46"), (0.0, "0"), (NAN, "nan"), (-NAN, "nan"), (INF, "inf"), (-0.5, "-0.5"), (91.254, "91.25"),
    (-1234.5678, "-1234.57"), (1e300, "%.2f" % 1e300),
]


@pytest.mark.parametrize("value, text", FORMAT_FLOAT, ids=[repr(v) for v, _ in FORMAT_FLOAT])
def test_format_float(value, text):
    assert X.PrettyLogging.format_float(value) == text
    assert text == ("%.4g" % value if abs(value) < 1 else "%.2f" % value)


class Real(float):
    pass


@pytest.mark.parametrize("value", [7, "text", None, True, [0.5]], ids=repr)
def test_format_float_passes_other_values_through(value):
    assert X.PrettyLogging.format_float(value) is value


def test_format_float_accepts_float_subclasses():
    assert X.PrettyLogging.format_float(Real(0.5)) == "0.5"


def logged_epochs(log, maximum, userinfo=True, extra=()):
    extensions = [X.PrettyLogging(userinfo=userinfo)] + list(extra) + budget(maximum)
    loop = make_loop(extensions, batches=(1.0,))
    loop.loop()
    return loop


PROGRESS = [
    (100, {25: "25", 50: "50", 75: "75"}), (20, {5: "25", 10: "50", 15: "75"}), (12, {3: "25", 6: "50", 9: "75"}),
    (10, {2: "25", 4: "50", 6: "75"}), (9, {2: "25", 4: "50", 6: "75"}), (7, {1: "25", 2: "50", 3: "75"}),
    (6, {1: "25", 2: "50", 3: "75"}), (5, {}), (1, {}),
]


@pytest.mark.parametrize("maximum, expected", PROGRESS, ids=[str(row[0]) for row in PROGRESS])
def test_progress_percentages(maximum, expected, log):
    logged_epochs(log, maximum)
    userinfo = messages_of(log, 25)
    assert userinfo[0] == "Starting ... [0%]" and userinfo[-1] == "Done ... [100%]"
    assert userinfo[1:-1] == ["Exploring .. [%s%%]" % text for text in expected.values()]
    last_step, after_steps = None, []
    for line in messages_of(log):
        if line.startswith("EPOCH"):
            last_step = int(line.split()[1].split("/")[0])
        elif line.startswith("Exploring"):
            after_steps.append(last_step)
    assert after_steps == list(expected)


def test_progress_line_format(log):
    pretty = X.PrettyLogging()
    max_steps = X.MaxSteps(100)
    loop = make_loop([pretty, max_steps])
    for _ in range(5):
        loop.state.new_epoch()
    loop.state.nested_update("epoch", "loss", 0.12345)
    loop.state.nested_update("epoch", "accuracy", 91.254)
    loop.state.nested_update("epoch", "count", 3)
    pretty.event_do(event("after_epoch", 4))
    assert messages_of(log, logging.DEBUG) == ["EPOCH 5/100 loss: 0.1235 | accuracy: 91.25 | count: 3 | "]
    assert messages_of(log, 25) == []


def test_progress_line_without_known_maximum(log):
    pretty = X.PrettyLogging(epoch_based=False, userinfo=True)
    loop = make_loop([pretty, X.MaxSteps(10)], batches=(1.0,))
    loop.state.new_epoch()
    loop.state.new_batch()
    loop.state.nested_update("iteration", "lr", 1.0)
    pretty.event_do(event("after_iteration", 0))
    assert messages_of(log) == ["ITERATION 1 lr: 1.00 | "]


@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO], ids=["debug", "info"])
def test_infinite_budget_shows_no_maximum(log, level):
    log.set_level(level, logger="test.vantrel.core.loop.extension")
    pretty = X.PrettyLogging(userinfo=True)
    loop = make_loop([pretty, X.MaxSteps(INF)])
    for _ in range(8):
        loop.state.new_epoch()
    pretty.event_do(event("after_epoch", 7))
    assert messages_of(log) == (["EPOCH 8 "] if level == logging.DEBUG else [])


def test_progress_logger_triggers_and_hooks(log):
    assert len(X.PrettyLogging().triggers) == 1
    assert len(X.PrettyLogging(userinfo=True, epoch_based=False).triggers) == 3
    assert X.PrettyLogging(priority=3).priority == 3 and X.PrettyLogging().priority == -10
    logged = []

    class Hooked(SubscriberExtension):
        def to_log(self):
            logged.append(self.name)

    loop = logged_epochs(log, 2, userinfo=False, extra=[Hooked(name="a"), X.PatienceCounter(4)])
    assert logged == ["a", "a"] and messages_of(log, 25) == []
    assert messages_of(log, logging.DEBUG).count("PatienceCounter [patience=0/4]") == 2


def test_compact_false_is_not_supported(log):
    pretty = X.PrettyLogging(compact=False)
    make_loop([pretty]).state.new_epoch()
    with pytest.raises(NotSupportedError):
        pretty.event_do(event("after_epoch", 0))
    assert messages_of(log) == []


# --- delivery order and timing ------------------------------------------------------------------

DELIVERY = [
    ("before_epoch", ["timer", "default", "logger"]),
    ("before_iteration", ["timer", "default", "logger"]),  # first iteration of the epoch: timer still at 100
    ("after_iteration", ["default", "timer", "logger"]),
    ("after_epoch", ["default", "timer", "logger"]),
]


@pytest.mark.parametrize("name, order", DELIVERY, ids=[row[0] for row in DELIVERY])
def test_delivery_order_timer_before_logging(name, order):
    journal = []

    class JournalTimer(X.LoopTimer):
        def event_do(self, ev):
            journal.append(("timer", ev.when + "_" + ev.what))
            super().event_do(ev)

    class JournalLogger(X.PrettyLogging):
        def event_do(self, ev):
            journal.append(("logger", ev.when + "_" + ev.what))
            super().event_do(ev)

    keywords = {"before_epoch": True, "before_iteration": True, "after_iteration": True, "after_epoch": True}
    extensions = [JournalLogger(epoch_based=False), EventOrder("default", journal, **keywords), JournalTimer()]
    loop = make_loop(extensions + [X.IterateAndBreak(1)], batches=(1.0,))
    extensions[0].add_triggers_from_keywords(**keywords)
    loop.loop()
    assert [label for label, seen in journal if seen == name] == order


def test_epoch_line_shows_the_timer_values(monkeypatch, log):
    monkeypatch.setattr(X, "time", FakeClock())
    logged_epochs(log, 1, userinfo=False, extra=[X.LoopTimer()])
    line = [m for m in messages_of(log, logging.DEBUG) if m.startswith("EPOCH")][0]
    assert line == "EPOCH 1/1 epoch_time: 3.00 | iteration_time: 1.00 | "


@pytest.mark.parametrize("timing_on, keys", [("epoch", ["epoch_time"]), ("iteration", ["iteration_time"]),
                                             ("both", ["epoch_time", "iteration_time"])])
def test_loop_timer_publishes_per_epoch(monkeypatch, timing_on, keys):
    monkeypatch.setattr(X, "time", FakeClock(0.5))
    timer = X.LoopTimer(timing_on)
    aggregator = timer._iteration_aggregator
    loop = make_loop([timer] + budget(2), batches=[1.0] * 10)
    loop.loop()
    assert timer._iteration_aggregator is aggregator and len(aggregator) == 20
    # per epoch: 10 iterations of 0.5 s; the epoch spans 22 readings of 0.5 s.  The
    # iteration time is the total since the timer was built.
    expected = [{"epoch_time": 10.5, "iteration_time": 5.0}, {"epoch_time": 10.5, "iteration_time": 10.0}]
    assert epoch_records(loop) == [{key: record[key] for key in keys} for record in expected]
    assert timer.priority == 100 and timer._i_start is None and timer._e_start is None


def test_loop_timer_refuses_unknown_timing():
    with pytest.raises(AssertionError) as info:
        X.LoopTimer("epochs")
    assert info.value.args == ()


@pytest.mark.parametrize("nb_batch, batches, epochs", [(5, 100, 1), (5, 4, 2), (1, 10, 1)],
                         ids=["long-epoch", "two-epochs", "default"])
def test_time_batches_and_break(monkeypatch, log, nb_batch, batches, epochs):
    clock = FakeClock()
    monkeypatch.setattr(X, "time", clock)
    timer, finisher, breaker = X.TimeBatchesAndBreak(nb_batch), X.MainLoopFinisher(), X.NaNBreaker()
    aggregator = timer._iteration_aggregator
    loop = make_loop([timer, finisher, breaker, X.TrainingLossMonitoring()], batches=[1.0] * batches)
    loop.loop()
    assert (loop.iterations, loop.epochs) == (nb_batch + 1, epochs)
    # the timed batches stay in the aggregator built with the timer
    assert timer._iteration_aggregator is aggregator and len(aggregator) == nb_batch
    assert loop.state["mean_iteration_time"] == 1.0
    assert all("epoch_time" not in record and "iteration_time" not in record for record in epoch_records(loop))
    # the finisher is gone before the breaker looks for it
    assert finisher not in list(loop.extensions()) and len(breaker.subscribers) == 0
    assert "Timing loop with %d+1 batch, will force break it afterwards" % nb_batch in messages_of(log)


def test_time_batches_stops_every_run():
    timer = X.TimeBatchesAndBreak(2)
    loop = make_loop([timer], batches=[1.0] * 10)
    loop.loop()
    loop.state.finished = False
    loop.loop()
    assert loop.iterations == 6 and loop.state["mean_iteration_time"] >= 0


def test_time_batches_with_iterate_and_break(monkeypatch, log):
    monkeypatch.setattr(X, "time", FakeClock())
    timer = X.TimeBatchesAndBreak(5)
    loop = make_loop([timer, X.IterateAndBreak(3)], batches=[1.0] * 10)
    loop.loop()
    assert loop.iterations == 3 and loop.state["mean_iteration_time"] == 1.0
    assert "%s detected an IterateAndBreak, timing could be corrupted" % timer in messages_of(log)
    loop = make_loop([X.TimeBatchesAndBreak(5), X.IterateAndBreak(1)], batches=[1.0] * 10)
    loop.loop()
    assert loop.state["mean_iteration_time"] == 0


def test_time_batches_cut_short_fails():
    max_steps, finisher = X.MaxSteps(3, epoch_based=False), X.MainLoopFinisher()
    finisher.subscribe(max_steps)
    loop = make_loop([X.TimeBatchesAndBreak(5), max_steps, finisher], batches=[1.0] * 10)
    with pytest.raises(RuntimeError, match="^Could not time the loop, 5 iterations were requested but only 2 were ran$"):
        loop.loop()
    assert "mean_iteration_time" not in dict(loop.state.items())


def test_time_batches_with_nothing_to_time():
    loop = make_loop([X.TimeBatchesAndBreak(0)], batches=[1.0] * 10)
    with pytest.raises(RuntimeError):
        loop.loop()
    assert loop.iterations == 1


# --- lifetime -----------------------------------------------------------------------------------

def test_finished_loop_and_its_extensions_are_freed():
    max_steps, finisher, selector, best = X.MaxSteps(2), X.MainLoopFinisher(), X.BestModelSelector(), X.BestValue("lower")
    split_eval = X.SplitEval(lambda m, l, device: 0.5, "test", eval_key="acc", after_epoch=True)
    finisher.subscribe(max_steps)
    best.subscribe(split_eval.tracker)
    selector.subscribe(best)
    extensions = [split_eval, max_steps, finisher, selector, best, X.TrainingLossMonitoring(), X.NaNBreaker(),
                  X.LoopTimer(), X.PrettyLogging(), X.PatienceCounter(2)]
    loop = make_loop(extensions)
    result = loop.loop()
    refs = [weakref.ref(loop)] + [weakref.ref(e) for e in loop.extensions()]
    del loop, extensions, max_steps, finisher, selector, best, split_eval
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)
    assert isinstance(result, FakeModel)


def test_extensions_pickle_by_module_and_name():
    skipped = {"main_loop", "subscribers", "triggers", "tracker", "_iteration_aggregator"}

    def plain(ext):
        return {key: value for key, value in vars(ext).items() if key not in skipped}

    for ext in (X.MaxSteps(3), X.BestValue("lower"), X.PatienceCounter(2), X.TimeBatchesAndBreak(2),
                X.VanishingValue(0.1), X.Tracking("val"), X.TrainingLossMonitoring()):
        copy = pickle.loads(pickle.dumps(ext))
        assert type(copy) is type(ext) and plain(copy) == plain(ext)


# --- with a real deep-learning library --------------------------------------------------------

class TorchStepLR(X.AbstractLRScheduler):
    """Steps a native scheduler once per triggered event and reports the first group's rate."""

    def _step_lr(self, *args, **kwargs):
        self.native_scheduler.step()
        return self.optimizer.param_groups[0]["lr"]


class MultiStepFactory:
    def make(self, native_optimizer):
        import torch
        return torch.optim.lr_scheduler.MultiStepLR(native_optimizer, milestones=[1, 3], gamma=0.5)


class MemoryManager:
    """Writes loop checkpoints into memory, as the checkpoint manager writes them to its files."""

    def __init__(self):
        self.stream = None

    def save(self, loop):
        buffer = io.BytesIO()
        TrainingLoopPickler(buffer).dump(loop)
        self.stream = buffer.getvalue()


def test_torch_run_resumed_from_a_checkpoint_ends_like_an_uninterrupted_one():
    torch = pytest.importorskip("torch")
    from vantrel_torch import TorchDataSplit, TorchForwardPass, TorchLoopOptimizer, TorchModel

    def mse(native_model, batch):
        x, y = batch
        return torch.nn.functional.mse_loss(native_model(x), y)

    def build(seed, manager):
        torch.manual_seed(seed)
        model = TorchModel(torch.nn.Linear(4, 2), name="linear")
        optimizer = TorchLoopOptimizer(torch.optim.SGD(model.native_model.parameters(), lr=0.1, momentum=0.9))
        x = torch.randn(32, 4, generator=torch.Generator().manual_seed(0))
        loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, 2 * x[:, :2]), batch_size=8)
        extensions = [X.TrainingLossMonitoring(), TorchStepLR(MultiStepFactory(), after_epoch=True), X.NaNBreaker(),
                      X.Checkpoint(manager, epochs=(1,), priority=0)] + budget(5)
        return TrainingLoop({"train": TorchDataSplit(loader, forward_pass=TorchForwardPass())}, model, mse,
                            optimizer, extensions=extensions)

    manager = MemoryManager()
    uninterrupted = build(0, manager)
    uninterrupted.loop()
    fresh = build(1234, MemoryManager())
    buffer = io.BytesIO(manager.stream)
    resumed = TrainingLoopUnpickler(buffer, fresh).load()
    resumed.loop()

    scheduler = resumed.get_extension(instance_type=TorchStepLR)
    assert scheduler.native_scheduler.optimizer is resumed.optimizer.native_optimizer
    rates = [[record.get("learning_rate") for record in epoch_records(run)] for run in (uninterrupted, resumed)]
    assert rates[0] == rates[1] == [0.05, None, 0.025, None, None]
    assert torch.equal(uninterrupted.model.native_model.weight, resumed.model.native_model.weight)
    assert all(type(record["__loss__"]) is float for record in epoch_records(resumed))
