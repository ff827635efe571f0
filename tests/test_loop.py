"""Loop state, training step and the training loop."""
import gc
import io
import pickle
import types
import weakref

import pytest

from vantrel.core.loop import grundel
from vantrel.core.loop import loop as loop_module
from vantrel.core.loop.grundel import EventSubscriber, SubscriberExtension, TrainingLoopExtension
from vantrel.core.loop.loop import StateRecord, TrainingLoop, TrainingLoopState, TrainingStep

RESTRICTED = "Restricted access, writing is prohibited from outside the class"


# --- fakes ----------------------------------------------------------------------------------

class FakeModel:
    def __init__(self, tag="model"):
        self.native_model = "native-" + tag
        self.tag = tag
        self.loaded = None

    def dump_native_info(self):
        return {"weights": self.tag}

    def load_native_info(self, info):
        self.loaded = info
        return self


class FakeSplit:
    def __init__(self, batches, tag="split"):
        self.batches = list(batches)
        self.tag = tag
        self.loaded = None
        self.dataset_size = len(self.batches)

    def __iter__(self):
        return iter(self.batches)

    def dump_native_info(self):
        return {"split": self.tag}

    def load_native_info(self, info):
        self.loaded = info
        return self


class FakeOptimizer:
    def __init__(self):
        self.steps = []
        self.loaded = None

    def optimize_step(self, step):
        step.compute()
        self.steps.append(step.batch)

    def dump_native_info(self):
        return {"steps": len(self.steps)}

    def load_native_info(self, info):
        self.loaded = info
        return self


def loss(native_model, batch):
    return float(batch)


EVENT_KEYWORDS = dict(before_training=True, before_epoch=True, before_iteration=True, after_iteration=True,
                      after_epoch=True, after_training=True, at_reloading=True)


class EventLog(EventSubscriber):
    """Records every loop event as (name, n)."""

    def __init__(self, **kwargs):
        super().__init__(**EVENT_KEYWORDS, **kwargs)
        self.events = []
        self.setups = 0

    def setup(self):
        super().setup()
        self.setups += 1

    def event_do(self, event):
        self.events.append((event.when + "_" + event.what, event.n))


class FinishAt(EventSubscriber):
    """Sets the finished flag at one event."""

    def __init__(self, event, n=None, **kwargs):
        super().__init__(**{event: True}, **kwargs)
        self.event = event
        self.n = n

    def event_do(self, event):
        if self.n is None or event.n == self.n:
            self.ml_state.finished = True


def make_loop(batches=(1, 2, 3), extensions=None, splits=None, **kwargs):
    splits = {"train": FakeSplit(batches)} if splits is None else splits
    return TrainingLoop(splits, FakeModel(), loss, FakeOptimizer(), extensions=extensions, **kwargs)


def names(events):
    return [name for name, _ in events]


# --- StateRecord and TrainingLoopState ---------------------------------------------------------

def test_state_record_is_a_small_ordered_mapping():
    record = StateRecord(b=2, a=1)
    record["c"] = 3
    record["b"] = 20
    assert list(record.keys()) == ["b", "a", "c"] and list(record.values()) == [20, 1, 3]
    assert list(record.items()) == [("b", 20), ("a", 1), ("c", 3)] and len(record) == 3
    with pytest.raises(KeyError):
        record["missing"]
    with pytest.raises(IndexError):
        record.current_iteration
    with pytest.raises(AttributeError):
        record.other = 1  # exactly three attributes
    locked = StateRecord(restrict=True, x=1)
    with pytest.raises(TypeError, match=RESTRICTED):
        locked["x"] = 2
    assert locked["x"] == 1


@pytest.mark.parametrize("record", [StateRecord(a=1), TrainingLoopState(a=1)], ids=["record", "state"])
def test_state_records_have_no_membership_test_or_iteration_of_their_own(record):
    assert not {"__contains__", "__iter__"} & set(dir(type(record)))
    # the host falls back on record[0], record[1], ... which a record keyed by names does not hold
    with pytest.raises(KeyError) as missing:
        "a" in record
    assert missing.value.args == (0,)
    with pytest.raises(KeyError):
        list(record)
    assert "a" in record.keys()


def test_fresh_state():
    state = TrainingLoopState()
    assert (state.epochs, state.iterations, state.finished, state.loss_dict, state.current_batch) == (
        0, 0, False, {}, None)
    for view in ("current_epoch", "current_iteration"):
        with pytest.raises(IndexError):
            getattr(state, view)
    with pytest.raises(IndexError):
        state.new_batch("b0")
    assert state.current_batch == "b0"  # replaced before the failure, as documented


def test_iterations_share_the_read_only_placeholder_until_written():
    state = TrainingLoopState()
    state.new_epoch()
    state.new_batch("b1")
    state.new_batch("b2")
    state.new_epoch()
    state.new_batch("b3")
    assert (state.epochs, state.iterations, state.current_batch) == (2, 3, "b3")
    entries = [it for epoch in state.epoch_records for it in epoch.iteration_records]
    assert all(entry is loop_module._empty_record for entry in entries)
    assert state.current_iteration is loop_module._empty_record
    with pytest.raises(TypeError, match=RESTRICTED):
        state.current_iteration["x"] = 1
    assert len(loop_module._empty_record) == 0

    state.nested_update("iteration", "x", 1)
    newest = state.current_iteration
    assert newest is not loop_module._empty_record and newest["x"] == 1
    state.nested_update("iteration", "y", 2)
    assert state.current_iteration is newest and list(newest.items()) == [("x", 1), ("y", 2)]
    assert state.epoch_records[0].iteration_records[0] is loop_module._empty_record


def test_nested_update_levels():
    state = TrainingLoopState()
    state.new_epoch()
    state.nested_update("epoch", "lr", 0.1)
    state.nested_update("global", "best", 5)
    assert state.current_epoch["lr"] == 0.1 and state["best"] == 5
    state.new_epoch()
    state.nested_update("epoch", "lr", 0.2, n=0)
    assert state.epoch_records[0]["lr"] == 0.2
    with pytest.raises(IndexError):
        state.nested_update("global", "k", 1, n=1)
    with pytest.raises(ValueError, match="^Unknown update level 'training'$"):
        state.nested_update("training", "k", 1)


@pytest.mark.parametrize("level", ["global", "epoch", "iteration"])
def test_restricted_state_refuses_every_level(level):
    state = TrainingLoopState(restrict=True)
    state.new_epoch()
    state.new_batch()
    with pytest.raises(TypeError, match=RESTRICTED):
        state.nested_update(level, "k", 1)


def test_state_initial_entries_and_pickling():
    state = TrainingLoopState(seed=3)
    state.new_epoch()
    state.new_batch("b")
    state.nested_update("iteration", "x", 1)
    state.finished = True
    restored = pickle.loads(pickle.dumps(state))
    assert restored["seed"] == 3 and restored.finished and restored.current_batch == "b"
    assert restored.current_iteration["x"] == 1 and restored.iterations == 1


def test_iteration_count_follows_epochs_and_restores():
    state = TrainingLoopState()
    counts = []
    for batches in (3, 0, 2, 4):
        state.new_epoch()
        for b in range(batches):
            state.new_batch(b)
            counts.append(state.iterations)
    assert counts == list(range(1, 10))
    restored = pickle.loads(pickle.dumps(state))
    assert restored.iterations == 9
    restored.new_batch("more")
    restored.new_epoch()
    restored.new_batch("next")
    assert (restored.iterations, state.iterations) == (11, 9)


def test_pickled_state_grows_with_written_iterations_only():
    def pickled(batches, written=()):
        state = TrainingLoopState()
        for epoch_batches in batches:
            state.new_epoch()
            for b in range(epoch_batches):
                state.new_batch()
                if (state.epochs - 1, b) in written:
                    state.nested_update("iteration", "x", b)
        return state, pickle.dumps(state)

    _, few = pickled([10, 10])
    state, many = pickled([10_000, 10_000], written={(0, 0), (0, 5000), (1, 9999)})
    assert len(many) - len(few) < 500  # three written iterations, not 20,000 references
    restored = pickle.loads(many)
    assert restored.iterations == 20_000 and restored.epochs == 2
    placeholders = [loop_module._empty_record] * 2
    for epoch, n in ((0, 0), (0, 5000), (1, 9999)):
        assert restored.epoch_records[epoch].iteration_records[n]["x"] == n
    kept = [record for epoch in restored.epoch_records for record in epoch.iteration_records
            if record is loop_module._empty_record]
    assert len(kept) == 20_000 - 3 and restored.epoch_records[0].iteration_records[1:3] == placeholders
    restored.new_batch()
    restored.nested_update("iteration", "y", 1)  # a write after a resume replaces the shared placeholder
    assert restored.current_iteration["y"] == 1 and len(loop_module._empty_record) == 0


def test_a_record_pickled_slot_by_slot_still_restores():
    # what pickling stored before the runs of untouched iterations were counted
    written = StateRecord(x=1)
    record = StateRecord.__new__(StateRecord)
    record.__setstate__((None, {"_dict": {"lr": 0.1}, "iteration_records": [written, written], "restricted": False}))
    assert record["lr"] == 0.1 and record.iteration_records == [written, written] and record.restricted is False


# A state of one epoch of three iterations, the first written, as pickling
# stored it before the runs of untouched iterations were counted: each untouched
# iteration is then a copy of the read-only placeholder.
SLOT_BY_SLOT_STATE = (
    b'\x80\x04\x95\xf9\x00\x00\x00\x00\x00\x00\x00\x8c\x16vantrel.core.lo'
    b'op.loop\x94\x8c\x11TrainingLoopState\x94'
    b'\x93\x94)\x81\x94N}\x94(\x8c\x08finished\x94\x89\x8c\rcurre'
    b'nt_batch\x94K\x02\x8c\tloss_dict\x94}\x94\x8c\x05_'
    b'dict\x94}\x94\x8c\x11iteration_records\x94]'
    b'\x94h\x00\x8c\x0bStateRecord\x94\x93\x94)\x81\x94N}\x94(h\t'
    b'}\x94h\x0b]\x94(h\x0e)\x81\x94N}\x94(h\t}\x94\x8c\x01x\x94K\x01sh'
    b'\x0b]\x94\x8c\nrestricted\x94\x89u\x86\x94bh\x0e)\x81\x94N}'
    b'\x94(h\t}\x94h\x0b]\x94h\x18\x88u\x86\x94bh\x1aeh\x18\x89u\x86\x94ba'
    b'h\x18\x89u\x86\x94b.')


def test_a_state_pickled_slot_by_slot_takes_writes_on_its_untouched_iterations():
    state = pickle.loads(SLOT_BY_SLOT_STATE)
    assert state.iterations == 3 and state.epoch_records[0].iteration_records[0]["x"] == 1
    assert all(record is loop_module._empty_record for record in state.epoch_records[0].iteration_records[1:])
    state.nested_update("iteration", "y", 2)
    state.nested_update("iteration", "z", 3, n=1)
    assert [dict(record.items()) for record in state.epoch_records[0].iteration_records] == [{"x": 1}, {"z": 3},
                                                                                               {"y": 2}]
    assert len(loop_module._empty_record) == 0


# --- TrainingStep ---------------------------------------------------------------------------

def test_step_with_a_plain_loss():
    step = TrainingStep(lambda model, batch: 0.5, "native", "batch")
    assert step.loss_dict is None
    assert step.compute() == 0.5
    assert step.loss_dict == {"__loss__": 0.5}


@pytest.mark.parametrize("losses, total", [({"a": 1, "b": 2}, 3), ({}, 0)], ids=["two-losses", "empty"])
def test_step_with_a_mapping_updates_it_in_place(losses, total):
    step = TrainingStep(lambda model, batch: losses, "native", "batch")
    assert step.compute() == total
    assert step.loss_dict is losses and losses["__loss__"] == total


def test_step_does_not_count_the_previous_total_again():
    losses = {"a": 1, "b": 2}
    step = TrainingStep(lambda model, batch: losses, "native", "batch")
    assert step.compute() == 3
    assert step.compute() == 3  # the same mapping comes back with "__loss__" already in it
    assert losses == {"a": 1, "b": 2, "__loss__": 3}


def test_step_passes_model_and_batch_and_keeps_losses_on_error():
    seen = []

    def failing(model, batch):
        seen.append((model, batch))
        raise ArithmeticError("nan loss")

    step = TrainingStep(lambda model, batch: 1.0, "native", "batch")
    step.compute()
    step.loss_function = failing
    with pytest.raises(ArithmeticError):
        step.compute()
    assert seen == [("native", "batch")] and step.loss_dict == {"__loss__": 1.0}


# --- TrainingLoop: construction and views --------------------------------------------------------

def test_construction():
    ext = TrainingLoopExtension()
    loop = make_loop(extensions=ext)
    assert list(loop.extensions()) == [ext] and ext.main_loop is loop
    assert loop._main_split == "train" and loop.reloading is False
    assert loop.event_publisher.main_loop is loop and loop.return_value_publisher.main_loop is loop
    assert loop.return_value_publisher.publish_behavior == "only_sub"
    assert loop.event_publisher not in list(loop.extensions())
    from halcyra.profiler import Device
    assert loop.device is Device.CPU
    assert loop.state.epochs == 0 and loop.main_split is loop.data_splits["train"]
    assert (loop.current_epoch_nb, loop.current_iteration_nb, loop.get_timestamp()) == (-1, -1, "e-1_i-1")
    assert set(loop.__getstate__()) == {"_main_split", "device", "_extensions", "event_publisher",
                                        "return_value_publisher", "state", "reloading"}
    with pytest.raises(KeyError):
        make_loop(main_split="val").main_split


def test_state_of_a_half_restored_loop_is_refused_and_any_mapping_restores():
    loop = make_loop(extensions=TrainingLoopExtension())
    state = loop.__getstate__()
    del loop.optimizer
    with pytest.raises(KeyError):
        loop.__getstate__()
    twin = TrainingLoop.__new__(TrainingLoop)
    twin.__setstate__(types.MappingProxyType(state))
    assert twin.state is loop.state and next(twin.extensions()).main_loop is twin


def test_timestamp_counts_iterations_across_epochs():
    loop = make_loop(batches=range(100), extensions=FinishAt("after_iteration", n=200))
    loop.loop()
    assert loop.get_timestamp() == "e2_i200" and (loop.epochs, loop.iterations) == (3, 201)


# --- TrainingLoop: running ------------------------------------------------------------------

def test_event_order_of_a_run():
    log = EventLog()
    loop = make_loop(batches=(10, 20), extensions=[log, FinishAt("after_epoch", n=1)])
    assert loop.loop() is loop.model
    assert log.events == [
        ("before_training", None),
        ("before_epoch", 0),
        ("before_iteration", 0), ("after_iteration", 0),
        ("before_iteration", 1), ("after_iteration", 1),
        ("after_epoch", 0),
        ("before_epoch", 1),
        ("before_iteration", 2), ("after_iteration", 2),
        ("before_iteration", 3), ("after_iteration", 3),
        ("after_epoch", 1),
        ("after_training", None),
    ]
    assert loop.optimizer.steps == [10, 20, 10, 20]
    assert loop.state.loss_dict == {"__loss__": 20.0} and loop.state.current_batch == 20


FINISHED_CASES = [
    # event, n, events of the run
    ("before_training", None, ["before_training", "after_training"]),
    ("before_epoch", 0, ["before_training", "before_epoch", "before_iteration", "after_iteration", "after_epoch",
                         "after_training"]),
    ("before_iteration", 1, ["before_training", "before_epoch", "before_iteration", "after_iteration",
                             "before_iteration", "after_iteration", "after_epoch", "after_training"]),
    ("after_iteration", 0, ["before_training", "before_epoch", "before_iteration", "after_iteration", "after_epoch",
                            "after_training"]),
    ("after_epoch", 0, ["before_training", "before_epoch"] + ["before_iteration", "after_iteration"] * 3
     + ["after_epoch", "after_training"]),
]


@pytest.mark.parametrize("event, n, expected", FINISHED_CASES, ids=[c[0] for c in FINISHED_CASES])
def test_finished_set_at_different_events(event, n, expected):
    log = EventLog()
    loop = make_loop(batches=(1, 2, 3), extensions=[log, FinishAt(event, n=n)])
    loop.loop()
    assert names(log.events) == expected


def test_finished_after_iteration_three_ends_the_epoch():
    log = EventLog()
    loop = make_loop(batches=range(10), extensions=[log, FinishAt("after_iteration", n=3)])
    loop.loop()
    assert log.events[-4:] == [("before_iteration", 3), ("after_iteration", 3), ("after_epoch", 0),
                               ("after_training", None)]
    assert loop.state.loss_dict == {"__loss__": 3.0}


def test_empty_split_runs_epochs_without_iterations():
    log = EventLog()
    loop = make_loop(batches=(), extensions=[log, FinishAt("after_epoch", n=2)])
    loop.loop()
    assert names(log.events) == ["before_training"] + ["before_epoch", "after_epoch"] * 3 + ["after_training"]


def test_missing_main_split_fails_after_setup_and_first_event():
    log = EventLog()
    loop = make_loop(extensions=log, splits={"test": FakeSplit([1])})
    with pytest.raises(KeyError, match="'data_splits' dictionary does not contain main loop split key given as "
                                       "'train'"):
        loop.loop()
    assert log.setups == 1 and log.events == [("before_training", None)]


def test_extension_registered_during_setup_is_set_up_in_the_same_pass():
    order = []

    class Named(TrainingLoopExtension):
        def setup(self):
            order.append(self.name)

    class Registering(TrainingLoopExtension):
        def setup(self):
            order.append(self.name)
            self.main_loop.add_extension(Named(name="late"))

    loop = make_loop(extensions=[Registering(), Named(name="second")])
    loop.state.finished = True
    loop.loop()
    assert order == ["Registering", "second", "late"]


def test_error_in_an_extension_stops_the_run_where_it_is():
    class Exploding(EventSubscriber):
        def __init__(self):
            super().__init__(after_n_iteration=[4])

        def event_do(self, event):
            raise RuntimeError("diverged")

    log = EventLog()
    loop = make_loop(batches=range(3), extensions=[log, Exploding()])
    with pytest.raises(RuntimeError, match="diverged"):
        loop.loop()
    assert log.events[-1] == ("after_iteration", 4) and loop.iterations == 5 and loop.epochs == 2


def test_return_value_subscribers_may_replace_the_result():
    class Best(SubscriberExtension):
        def setup(self):
            self.subscribe(self.main_loop.return_value_publisher)

        def message_do(self, rv):
            self.stack = list(rv.stack)
            rv.update(self, "best-model")

    best = Best()
    loop = make_loop(extensions=[best, FinishAt("before_training")])
    assert loop.loop() == "best-model"
    assert best.stack == [(loop.return_value_publisher, loop.model)]


def test_running_a_finished_loop_again_sets_up_and_returns_at_once():
    log = EventLog()
    loop = make_loop(extensions=[log, FinishAt("after_epoch")])
    loop.loop()
    log.events.clear()
    assert loop.loop() is loop.model
    assert log.events == [("before_training", None), ("after_training", None)] and log.setups == 2


def test_patched_publisher_and_state_methods_are_used():
    seen = []
    loop = make_loop(extensions=FinishAt("after_epoch"))
    original = loop.event_publisher.publish
    loop.event_publisher.publish = lambda name: (seen.append(name), original(name))
    loop.loop()
    assert seen[:3] == ["before_training", "before_epoch", "before_iteration"] and seen[-1] == "after_training"


# --- extension lookup ---------------------------------------------------------------------------

class Other(TrainingLoopExtension):
    pass


def test_get_extension_selectors():
    a, b, c = TrainingLoopExtension(name="x"), Other(name="y"), Other()
    loop = make_loop(extensions=[a, b, c])
    assert loop.get_extension(name="x") is a
    assert loop.get_extension(name="Other") is c
    assert loop.get_extension(name="", obj=b) is b  # an empty name falls through
    assert loop.get_extension(instance_type=grundel.PublisherExtension, unfound="none") == "none"
    assert loop.get_extension(name="zz", instance_type=Other) is None  # the name decides alone
    with pytest.raises(ValueError, match="^Found more than one extension of instance Other$"):
        loop.get_extension(instance_type=Other)
    with pytest.raises(RuntimeError) as info:
        loop.get_extension()
    assert info.value.args == ()


def test_get_extension_with_duplicates():
    a = TrainingLoopExtension(name="x")
    loop = make_loop(extensions=[a, TrainingLoopExtension(name="x")])
    with pytest.raises(ValueError, match="^Found more than one extension named x$"):
        loop.get_extension(name="x")
    loop.add_extension(a)
    with pytest.raises(ValueError, match="^Found more than one extension identical to <.*TrainingLoopExtension "):
        loop.get_extension(obj=a)


def test_pop_extension():
    a, b = TrainingLoopExtension(), Other()
    loop = make_loop(extensions=[a, b])
    assert loop.pop_extension(instance_type=Other) is b
    assert list(loop.extensions()) == [a]
    assert loop.pop_extension(instance_type=Other, unfound=0) == 0
    assert list(loop.extensions()) == [a]
    with pytest.raises(RuntimeError):
        loop.pop_extension()


class Unprintable(TrainingLoopExtension):
    def __repr__(self):
        raise RuntimeError("cannot print")

    __str__ = __repr__


LOOKUPS_WITH_ONE_MATCH = [
    ("object-that-cannot-print", dict(obj="u"), "u"),
    ("tuple-of-classes", dict(instance_type=(Other, grundel.PublisherExtension)), "b"),
]


@pytest.mark.parametrize("selector, expected", [c[1:] for c in LOOKUPS_WITH_ONE_MATCH],
                         ids=[c[0] for c in LOOKUPS_WITH_ONE_MATCH])
def test_a_lookup_with_one_match_builds_no_error_text(selector, expected):
    extensions = {"a": TrainingLoopExtension(), "b": Other(), "u": Unprintable()}
    loop = make_loop(extensions=list(extensions.values()))
    selector = {key: extensions.get(value, value) if isinstance(value, str) else value
                for key, value in selector.items()}
    assert loop.get_extension(**selector) is extensions[expected]


def test_lookup_errors_name_a_tuple_of_classes_and_an_object_that_cannot_print():
    u = Unprintable()
    loop = make_loop(extensions=[Other(), Unprintable(), u, u])
    with pytest.raises(ValueError, match=r"^Found more than one extension of instance \(Other, Unprintable\)$"):
        loop.get_extension(instance_type=(Other, Unprintable))
    with pytest.raises(ValueError, match="^Found more than one extension identical to <.*Unprintable object at "):
        loop.get_extension(obj=u)


def test_pop_extension_removes_the_extension_also_when_it_is_the_unfound_value():
    a, b = TrainingLoopExtension(), Other()
    loop = make_loop(extensions=[a, b])
    assert loop.pop_extension(obj=a, unfound=a) is a
    assert list(loop.extensions()) == [b]
    assert loop.pop_extension(obj=a, unfound=a) is a and list(loop.extensions()) == [b]


def test_pop_extension_goes_through_get_extension():
    class Latest(TrainingLoop):
        def get_extension(self, name=None, instance_type=None, obj=None, unfound=None):
            found = [ext for ext in self.extensions() if ext.name == name]
            return found[-1] if found else unfound

    a, b = TrainingLoopExtension(name="x"), TrainingLoopExtension(name="x")
    loop = Latest({"train": FakeSplit([1])}, FakeModel(), loss, FakeOptimizer(), extensions=[a, b])
    assert loop.pop_extension(name="x") is b
    assert loop.pop_extension(name="zz", unfound="none") == "none"
    assert list(loop.extensions()) == [a]


# --- checkpoints ----------------------------------------------------------------------------

def checkpoint_dump(loop):
    """What the loop checkpoint stream keeps of a loop: its state and its dump."""
    return pickle.dumps(loop), loop.__checkpoint_dump__()


def restore(blob, fresh):
    stream, dump = blob
    loop = pickle.loads(stream)
    loop.__checkpoint_load__(fresh, dump)
    return loop


def test_checkpoint_dump_holds_native_information():
    loop = make_loop(splits={"train": FakeSplit([1], "tr"), "test": FakeSplit([2], "te")})
    assert loop.__checkpoint_dump__() == {"model": {"weights": "model"},
                                          "data_splits": {"train": {"split": "tr"}, "test": {"split": "te"}},
                                          "optimizer": {"steps": 0}}
    assert list(loop.__checkpoint_dump__()) == ["model", "data_splits", "optimizer"]


def test_restored_loop_reloads_without_setup_and_continues_numbering():
    log = EventLog()
    stop = FinishAt("after_epoch", n=1)
    loop = make_loop(batches=(1, 2), extensions=[log, stop])
    loop.loop()
    loop.state.finished = False  # as written mid-run
    blob = checkpoint_dump(loop)

    fresh = make_loop(batches=(5, 6, 7), extensions=[EventLog(), FinishAt("after_epoch", n=1)])
    restored = restore(blob, fresh)
    assert restored.reloading is True
    assert restored.model is fresh.model and restored.model.loaded == {"weights": "model"}
    assert restored.optimizer is fresh.optimizer and restored.optimizer.loaded == {"steps": 4}
    assert restored.loss_function is fresh.loss_function
    assert restored.data_splits["train"] is fresh.data_splits["train"]
    assert all(ext.main_loop is restored for ext in restored.extensions())
    assert restored.event_publisher.main_loop is restored

    rlog = restored.get_extension(instance_type=EventLog)
    restored.get_extension(instance_type=FinishAt).n = 2
    rlog.events.clear()
    restored.loop()
    assert rlog.setups == 1  # the count from the first run: no set-up again
    assert rlog.events == [("at_reloading", None), ("before_epoch", 2), ("before_iteration", 4),
                           ("after_iteration", 4), ("before_iteration", 5), ("after_iteration", 5),
                           ("before_iteration", 6), ("after_iteration", 6), ("after_epoch", 2),
                           ("after_training", None)]


def test_checkpoint_load_takes_splits_from_the_fresh_loop():
    loop = make_loop(splits={"train": FakeSplit([1]), "old": FakeSplit([2])})
    fresh = make_loop(splits={"train": FakeSplit([3])})
    restored = restore(checkpoint_dump(loop), fresh)
    assert list(restored.data_splits) == ["train"]

    bigger = make_loop(splits={"train": FakeSplit([3]), "test": FakeSplit([4])})
    with pytest.raises(KeyError, match="test"):
        restore(checkpoint_dump(make_loop()), bigger)


RESTORE_ORDER = []


class Hooked(EventSubscriber):
    def __init__(self, **kwargs):
        super().__init__(after_epoch=True, **kwargs)

    def event_do(self, event):
        pass

    def __checkpoint_dump__(self):
        return {"ext": self.name}

    def __checkpoint_load__(self, fresh_loop, dumped):
        RESTORE_ORDER.append(("extension", dumped["ext"], fresh_loop.get_extension(instance_type=Hooked).name))


class HookedLoop(TrainingLoop):
    def __checkpoint_load__(self, fresh_loop, dumped_state):
        RESTORE_ORDER.append(("loop",))
        super().__checkpoint_load__(fresh_loop, dumped_state)


def test_restore_hooks_run_for_extensions_before_the_loop():
    checkpoint = pytest.importorskip("vantrel.core.loop.checkpoint")
    RESTORE_ORDER.clear()

    def build(name):
        return HookedLoop({"train": FakeSplit([1])}, FakeModel(), loss, FakeOptimizer(),
                          extensions=[Hooked(name=name), FinishAt("after_epoch")])

    loop = build("saved")
    loop.loop()
    buffer = io.BytesIO()
    checkpoint.TrainingLoopPickler(buffer).dump(loop)
    buffer.seek(0)
    restored = checkpoint.TrainingLoopUnpickler(buffer, build("fresh")).load()
    assert RESTORE_ORDER == [("extension", "saved", "fresh"), ("loop",)]
    assert restored.reloading and restored.epochs == 1
    assert restored.get_extension(instance_type=Hooked).main_loop is restored


def test_finished_loop_and_its_extensions_are_freed():
    extensions = [EventLog(), FinishAt("after_epoch", n=1)]
    loop = make_loop(extensions=extensions)
    loop.loop()
    refs = [weakref.ref(obj) for obj in [loop, loop.event_publisher, loop.return_value_publisher] + extensions]
    del loop, extensions
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


def test_start_and_reload_are_logged_at_debug_level(monkeypatch):
    import logging

    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("test.vantrel.core.loop.loop")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(Collect())
    monkeypatch.setattr(loop_module, "logger", logger)
    loop = make_loop(extensions=FinishAt("after_epoch"))
    loop.loop()
    restore(checkpoint_dump(loop), make_loop()).loop()
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.DEBUG, "Training loop starting"), (logging.DEBUG, "Training loop reloading")]
    assert records[0].filename == "loop.cpp"


def test_hot_path_methods_take_named_arguments():
    step = TrainingStep(batch=2, model="native", loss_function=lambda model, batch: batch * 2)
    assert step.compute() == 4 and step.model == "native"
    with pytest.raises(TypeError, match="missing required argument: 'batch'"):
        TrainingStep(lambda model, batch: 0, "native")
    with pytest.raises(TypeError, match="unexpected keyword argument 'batches'"):
        TrainingStep(lambda model, batch: 0, "native", batches=1)
    state = TrainingLoopState()
    state.new_epoch()
    state.new_batch(batch="b")
    assert state.current_batch == "b"
    record = StateRecord()
    record.__setitem__(key="k", value=1)
    assert record["k"] == 1
