"""Loop events, triggers, state messages and the extension bases."""
import inspect
import pickle
import weakref
from fractions import Fraction
from types import SimpleNamespace

import pytest
from ordered_set import OrderedSet

from lookup_support import raising_property

from vantrel.core.loop import grundel
from vantrel.core.loop.grundel import (
    POSSIBLE_TRIGGERS, ContainsTrigger, EventPublisher, EventSubscriber, ModuloTrigger, PublisherExtension,
    StateMessage, SubscriberExtension, TrainingLoopEvent, TrainingLoopExtension, TrainingLoopReturnValue, Trigger)


# --- fakes -----------------------------------------------------------------------------

class FakeState:
    def __init__(self):
        self.writes = []

    def nested_update(self, level, key, value):
        self.writes.append((level, key, value))


class FakeLoop:
    """Just what the extension bases read from their loop."""

    def __init__(self, epochs=0, iterations=0):
        self.state = FakeState()
        self.epochs = epochs
        self.iterations = iterations
        self.data_splits = {"train": [1, 2]}
        self.event_publisher = EventPublisher()
        self.event_publisher.main_loop = self

    @property
    def current_epoch_nb(self):
        return self.epochs - 1

    @property
    def current_iteration_nb(self):
        return self.iterations - 1

    def get_timestamp(self):
        return "e{}_i{}".format(self.current_epoch_nb, self.current_iteration_nb)


def attach(*extensions, loop=None):
    loop = loop or FakeLoop()
    for ext in extensions:
        ext.main_loop = loop
    return loop


class Recorder(SubscriberExtension):
    def __init__(self, log, tag=None, **kwargs):
        super().__init__(**kwargs)
        self.log = log
        self.tag = tag

    def message_do(self, message):
        self.log.append((self.tag, message))


class EventRecorder(EventSubscriber):
    def __init__(self, log=None, tag=None, **kwargs):
        super().__init__(**kwargs)
        self.log = [] if log is None else log
        self.tag = tag
        self.messages = []

    def event_do(self, event):
        self.log.append((self.tag, tuple(event)) if self.tag is not None else tuple(event))

    def message_do(self, message):
        self.messages.append(message)


class PubSub(SubscriberExtension, PublisherExtension):
    pass


class EventPubSub(EventSubscriber, PublisherExtension):
    pass


def msg(key="loss", value=1.0, destination="epoch"):
    return StateMessage(key, value, destination)


# --- events ----------------------------------------------------------------------------

EVENT = TrainingLoopEvent("after", "epoch", 7)

EQUALITY_CASES = [
    ("after_epoch", True),
    (("after", "epoch", 7), True),
    (Trigger("after", "epoch", 7), True),
    (TrainingLoopEvent("after", "epoch", 7), True),
    ("after_n_epoch", False),
    ("after", False),
    ("before_epoch", False),
    (("after", "epoch", 8), False),
    (("after", "epoch"), False),
    (["after", "epoch", 7], False),
    (7, False),
]


@pytest.mark.parametrize("other, expected", EQUALITY_CASES, ids=[repr(c[0]) for c in EQUALITY_CASES])
def test_event_equality_and_inequality_agree(other, expected):
    assert (EVENT == other) is expected
    assert (EVENT != other) is (not expected)


def test_event_text_form_and_fields():
    assert repr(EVENT) == "TrainingLoopEvent(when='after', what='epoch', n=7)"
    when, what, n = EVENT
    assert (when, what, n) == (EVENT.when, EVENT.what, EVENT.n) == ("after", "epoch", 7)
    with pytest.raises(AttributeError):
        EVENT.n = 3
    assert hash(EVENT) == hash(("after", "epoch", 7))
    assert pickle.loads(pickle.dumps(EVENT)) == EVENT


def test_state_message_is_a_plain_record():
    m = StateMessage(key="acc", value=0.5, destination="global")
    assert repr(m) == "StateMessage(key='acc', value=0.5, destination='global')"
    assert m == ("acc", 0.5, "global")
    assert type(pickle.loads(pickle.dumps(m))) is StateMessage


# --- triggers --------------------------------------------------------------------------

KEYWORD_TABLE = [
    # keyword, value, class, when, what, n
    ("before_training", True, Trigger, "before", "training", None),
    ("before_epoch", True, ModuloTrigger, "before", "epoch", 1),
    ("after_epoch", True, ModuloTrigger, "after", "epoch", 1),
    ("after_training", True, Trigger, "after", "training", None),
    ("before_n_epoch", 3, ModuloTrigger, "before", "epoch", 3),
    ("after_n_epoch", (0, 3), ContainsTrigger, "after", "epoch", (0, 3)),
    ("before_n_iteration", [2, 5], ContainsTrigger, "before", "iteration", (2, 5)),
    ("after_n_iteration", 4, ModuloTrigger, "after", "iteration", 4),
    ("epochs", 5, ContainsTrigger, "after", "epoch", (5,)),
    ("iterations", [10, 20], ContainsTrigger, "after", "iteration", (10, 20)),
    ("after_iteration", True, ModuloTrigger, "after", "iteration", 1),
    ("before_iteration", True, ModuloTrigger, "before", "iteration", 1),
    ("at_reloading", True, Trigger, "at", "reloading", None),
]


def test_possible_triggers_are_the_thirteen_keywords_in_order():
    assert POSSIBLE_TRIGGERS == [row[0] for row in KEYWORD_TABLE]


@pytest.mark.parametrize("key, value, cls, when, what, n", KEYWORD_TABLE, ids=[row[0] for row in KEYWORD_TABLE])
def test_trigger_keyword_table(key, value, cls, when, what, n):
    trigger = Trigger.factory_from_keyword(key, value)
    assert type(trigger) is cls
    assert tuple(trigger) == (when, what, n)


def test_two_word_keyword_ignores_its_value():
    assert Trigger.factory_from_keyword("after_epoch", 5) == Trigger.factory_from_keyword("after_epoch")
    assert Trigger.factory_from_keyword("after_epoch", 5).n == 1


@pytest.mark.parametrize("key", ["custom_triggers", "after_n_epochs", "epoch"])
def test_unknown_keyword_is_a_type_error_without_message(key):
    with pytest.raises(TypeError) as info:
        Trigger.factory_from_keyword(key, 1)
    assert info.value.args == ()


@pytest.mark.parametrize("key", ["epochs", "iterations", "before_n_epoch", "after_n_iteration"])
def test_keyword_that_needs_a_value_refuses_none(key):
    with pytest.raises(AssertionError) as info:
        Trigger.factory_from_keyword(key)
    assert info.value.args == ()


@pytest.mark.parametrize("n", [2.5, "3", {"a": 1}, {1, 2}], ids=["float", "text", "mapping", "set"])
def test_factory_refuses_other_kinds_of_n(n):
    with pytest.raises(TypeError, match=r"Base factory only knows how to build three types from type\(n\)"):
        Trigger.factory("after", "epoch", n)
    with pytest.raises(TypeError, match=r"Base factory only knows"):
        Trigger.factory_from_keyword("before_n_iteration", n)


def test_factory_chooses_class_by_n():
    assert type(Trigger.factory("at", "reloading")) is Trigger
    assert type(ModuloTrigger.factory("at", "reloading")) is ModuloTrigger  # the class it is called on
    assert type(Trigger.factory("after", "epoch", True)) is ModuloTrigger
    assert type(Trigger.factory("after", "epoch", [1])) is ContainsTrigger


def ev(when, what, n):
    return TrainingLoopEvent(when, what, n)


def fired(trigger, when, what, numbers):
    return [n for n in numbers if trigger.triggered(ev(when, what, n))]


def test_modulo_and_contains_triggers_fire_on_their_numbers():
    every3 = Trigger.factory_from_keyword("after_n_epoch", 3)
    assert fired(every3, "after", "epoch", range(10)) == [0, 3, 6, 9]
    assert fired(every3, "before", "epoch", range(10)) == []
    listed = Trigger.factory_from_keyword("after_n_epoch", (0, 3))
    assert fired(listed, "after", "epoch", range(10)) == [0, 3]
    assert fired(Trigger.factory_from_keyword("after_n_epoch", [0, 3]), "after", "epoch", range(10)) == [0, 3]
    assert fired(Trigger.factory_from_keyword("epochs", 5), "after", "epoch", range(10)) == [5]
    assert fired(Trigger.factory_from_keyword("epochs", 5), "before", "epoch", range(10)) == []
    assert fired(Trigger.factory_from_keyword("before_n_iteration", True), "before", "iteration", range(4)) == [
        0, 1, 2, 3]
    reloading = Trigger.factory_from_keyword("at_reloading", True)
    assert reloading.triggered(ev("at", "reloading", None))
    assert not reloading.triggered(ev("before", "training", None))


def test_modulo_trigger_does_not_look_at_n_of_other_events():
    # n None on a before-epoch event would fail the remainder: it is never asked
    assert not ModuloTrigger("after", "epoch", 5).triggered(ev("before", "epoch", None))
    assert not ModuloTrigger("after", "epoch", 5).triggered(ev("after", "iteration", None))


def test_trigger_built_from_a_list_equals_and_hashes_the_tuple_built_one():
    from_list = ContainsTrigger("after", "epoch", [1, 4])
    from_tuple = ContainsTrigger("after", "epoch", (1, 4))
    assert from_list.n == (1, 4)
    assert from_list == from_tuple and hash(from_list) == hash(from_tuple)
    assert len(OrderedSet([from_list, from_tuple])) == 1


@pytest.mark.parametrize("build", [
    lambda: ModuloTrigger("after", "epoch", 0),
    lambda: ModuloTrigger("after", "epoch", False),
    lambda: Trigger.factory("after", "epoch", 0),
    lambda: Trigger.factory_from_keyword("before_n_epoch", 0),
], ids=["direct", "false", "factory", "keyword"])
def test_modulo_trigger_with_modulus_zero_fails_on_its_first_matching_event(build):
    trigger = build()  # built without complaint
    assert type(trigger) is ModuloTrigger
    assert not trigger.triggered(ev("after", "iteration", 3))  # the remainder is not asked
    with pytest.raises(ZeroDivisionError):
        trigger.triggered(ev(trigger.when, "epoch", 3))


def test_a_subscriber_with_modulus_zero_fails_the_publication():
    loop = FakeLoop(epochs=1, iterations=1)
    sub = EventRecorder(after_n_iteration=0)
    attach(sub, loop=loop)
    sub.setup()
    loop.event_publisher.publish("after_epoch")
    with pytest.raises(ZeroDivisionError):
        loop.event_publisher.publish("after_iteration")
    assert sub.log == []


def test_triggers_are_values_across_classes():
    plain, modulo = Trigger("after", "epoch", 1), ModuloTrigger("after", "epoch", 1)
    assert plain == modulo and hash(plain) == hash(modulo)
    held = OrderedSet([plain, modulo])
    assert list(held) == [plain] and type(list(held)[0]) is Trigger


@pytest.mark.parametrize("trigger", [row[2](row[3], row[4], row[5]) for row in KEYWORD_TABLE],
                         ids=[row[0] for row in KEYWORD_TABLE])
def test_trigger_survives_pickling(trigger):
    restored = pickle.loads(pickle.dumps(trigger))
    assert restored == trigger and type(restored) is type(trigger)


FOREIGN_CALLS = [
    ("base-trigger", lambda: Trigger.triggered(object(), ev("after", "epoch", 1)), AttributeError),
    ("modulo-pair", lambda: ModuloTrigger.triggered(("after", "epoch"), ev("after", "epoch", 1)), AttributeError),
    ("contains-pair", lambda: ContainsTrigger.triggered(("after", "epoch"), ev("after", "epoch", 1)),
     AttributeError),
    ("event-eq", lambda: TrainingLoopEvent.__eq__(object(), "after_epoch"), AttributeError),
    ("new-not-a-tuple", lambda: Trigger.__new__(int, "after", "epoch", 1), TypeError),
    ("new-not-a-class", lambda: Trigger.__new__(5, "after", "epoch", 1), TypeError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in FOREIGN_CALLS], ids=[c[0] for c in FOREIGN_CALLS])
def test_record_methods_called_on_foreign_objects_raise(call, error):
    with pytest.raises(error):
        call()


def test_trigger_test_patched_on_the_class_is_used(monkeypatch):
    sub = EventRecorder(after_epoch=True)
    sub.receive(ev("after", "epoch", 1))
    monkeypatch.setattr(ModuloTrigger, "triggered", lambda self, event: event.n == 3)
    for n in range(5):
        sub.receive(ev("after", "epoch", n))
    assert sub.log == [("after", "epoch", 1), ("after", "epoch", 3)]


# --- return value ----------------------------------------------------------------------

def test_return_value_updates_keep_a_stack():
    rv = TrainingLoopReturnValue()
    assert rv.rval is None and rv.stack == []
    p, q = object(), object()
    assert rv.update(p, "model") is rv
    assert rv.update(q, "other", make_as_rval=False) is rv
    assert rv.stack == [(p, "model"), (q, "other")]
    assert rv.rval == "model"
    rv.update(q, "best")
    assert rv.rval == "best"
    rv.update(q, "ignored", make_as_rval=[])  # any truth value, as the host reads it
    rv.update(q, "taken", make_as_rval="yes")
    assert rv.rval == "taken"


# --- extension base ---------------------------------------------------------------------

LOOP_VIEWS = ["epochs", "iterations", "current_epoch_nb", "current_iteration_nb", "data_splits", "ml_state"]


@pytest.mark.parametrize("view", LOOP_VIEWS + ["main_loop"])
def test_loop_views_refuse_an_extension_not_added_to_a_loop(view):
    ext = TrainingLoopExtension()
    with pytest.raises(RuntimeError, match=r"Did you forget to add <.*TrainingLoopExtension object at .*> to the "
                                           r"training loop\?"):
        getattr(ext, view)
    with pytest.raises(RuntimeError, match="Did you forget"):
        ext.get_timestamp()


def test_loop_views_read_the_loop_once_added():
    ext = TrainingLoopExtension()
    loop = attach(ext, loop=FakeLoop(epochs=3, iterations=201))
    assert (ext.epochs, ext.iterations, ext.current_epoch_nb, ext.current_iteration_nb) == (3, 201, 2, 200)
    assert ext.data_splits is loop.data_splits and ext.ml_state is loop.state
    assert ext.get_timestamp() == "e2_i200"
    assert ext.to_log() is None and ext.setup() is None


@pytest.mark.parametrize("name, expected", [(None, "TrainingLoopExtension"), ("", "TrainingLoopExtension"),
                                            ("tracker", "tracker")])
def test_name_defaults_to_the_class_name(name, expected):
    assert TrainingLoopExtension(name=name).name == expected


def test_getstate_leaves_the_loop_out_and_keeps_the_extension_intact():
    ext = PubSub(keys="loss", name="x")
    loop = attach(ext)
    state = ext.__getstate__()
    assert "main_loop" not in state and state["_name"] == "x" and state["keys"] == ("loss",)
    assert ext.main_loop is loop
    restored = pickle.loads(pickle.dumps(ext))
    with pytest.raises(AttributeError):
        restored.main_loop
    assert restored.keys == ("loss",) and restored.name == "x"


def test_cooperative_constructors_share_one_keyword_set():
    ext = PubSub(keys=["a", "b"], priority=3, publish_behavior="if_no_sub", name="both")
    assert (ext.keys, ext.priority, ext.publish_behavior, ext.name) == (("a", "b"), 3, "if_no_sub", "both")
    assert ext.muted is False and list(ext.subscribers) == []
    events = EventPubSub(after_epoch=True, keys="k", publish_behavior="only_sub", name="ep")
    assert list(events.triggers) == [ModuloTrigger("after", "epoch", 1)] and events.name == "ep"
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        PubSub(colour="red")
    with pytest.raises(TypeError):
        EventSubscriber(after_epochs=True)


def test_publish_behaviour_must_be_known():
    with pytest.raises(AssertionError):
        PublisherExtension(publish_behavior="always")


# --- publishing and receiving -------------------------------------------------------------

def test_delivery_order_by_priority_with_ties_in_subscription_order():
    log = []
    pub = PublisherExtension(publish_behavior="only_sub")
    subs = [Recorder(log, tag, priority=p) for tag, p in (("A", 10), ("B", -10), ("C", 100), ("D", 10))]
    for s in subs:
        s.subscribe(pub)
    subs[0].subscribe(pub)  # subscribing again changes nothing
    pub.publish(msg())
    assert [tag for tag, _ in log] == ["C", "A", "D", "B"]
    assert [s.tag for s in pub.subscribers_by_priority()] == ["C", "A", "D", "B"]
    assert [s.tag for s in pub.subscribers_by_priority(decreasing=False)] == ["B", "A", "D", "C"]


def test_priorities_that_are_not_plain_numbers_sort_the_same_way():
    log = []
    pub = PublisherExtension(publish_behavior="only_sub")
    for tag, p in (("A", Fraction(1, 3)), ("B", 2**80), ("C", Fraction(1, 3)), ("D", -1.5)):
        Recorder(log, tag, priority=p).subscribe(pub)
    pub.publish(msg())
    assert [tag for tag, _ in log] == ["B", "A", "C", "D"]


PUBLISH_CASES = [
    # behaviour, subscribers, delivered, written
    ("both_state_sub", 0, False, True),
    ("both_state_sub", 1, True, True),
    ("if_no_sub", 0, False, True),
    ("if_no_sub", 1, True, False),
    ("only_sub", 0, False, False),
    ("only_sub", 1, True, False),
]


@pytest.mark.parametrize("behavior, count, delivered, written", PUBLISH_CASES,
                         ids=["{}-{}sub".format(c[0], c[1]) for c in PUBLISH_CASES])
def test_publish_behaviours(behavior, count, delivered, written):
    log = []
    pub = PublisherExtension(publish_behavior=behavior)
    loop = attach(pub)
    if count:
        Recorder(log).subscribe(pub)
    message = msg("acc", 0.9, "epoch")
    pub.publish(message)
    assert bool(log) is delivered
    assert loop.state.writes == ([("epoch", "acc", 0.9)] if written else [])


def test_state_is_written_after_delivery():
    order = []

    class Watching(SubscriberExtension):
        def message_do(self, message):
            order.append("delivered")

    pub = PublisherExtension()
    loop = attach(pub)
    loop.state.nested_update = lambda *args: order.append("written")
    Watching().subscribe(pub)
    pub.publish(msg())
    assert order == ["delivered", "written"]


def test_publish_state_message_maps_training_to_global():
    pub = PublisherExtension()
    loop = attach(pub)
    log = []
    Recorder(log).subscribe(pub)
    pub.publish_state_message("best", 5, "training")
    assert log == [(None, StateMessage("best", 5, "global"))]
    assert loop.state.writes == [("global", "best", 5)]


def test_state_update_goes_to_the_loop_state_level_first():
    pub = PublisherExtension()
    loop = attach(pub)
    pub.state_update("lr", 0.1, "epoch")
    assert loop.state.writes == [("epoch", "lr", 0.1)]


def test_muting():
    log = []
    pub = PublisherExtension()
    loop = attach(pub)
    sub = Recorder(log)
    sub.subscribe(pub)
    pub.muted = True
    pub.publish(msg())
    assert log == [] and loop.state.writes == []
    pub.muted, sub.muted = False, True
    pub.publish(msg())
    assert log == [] and len(loop.state.writes) == 1
    # one flag silences both sides of a combined extension
    both = PubSub(publish_behavior="only_sub")
    Recorder(log).subscribe(both)
    both.subscribe(pub)
    sub.muted, both.muted = False, True
    pub.publish(msg())
    both.publish(msg())
    assert [m for _, m in log] == [msg()]  # only the plain subscriber got the first message


@pytest.mark.parametrize("keys, accepted", [(None, ["loss", "acc"]), ((), ["loss", "acc"]), ("loss", ["loss"]),
                                            (["acc", "x"], ["acc"])], ids=["none", "empty", "text", "list"])
def test_key_filter(keys, accepted):
    log = []
    sub = Recorder(log, keys=keys)
    for key in ("loss", "acc"):
        sub.receive(msg(key))
    assert [m.key for _, m in log] == accepted


def test_subscriber_without_handler_loses_the_message():
    pub = PublisherExtension(publish_behavior="only_sub")
    SubscriberExtension().subscribe(pub)
    with pytest.raises(RuntimeError, match=r"^Lost message StateMessage\(key='loss', value=1.0, "
                                           r"destination='epoch'\)$"):
        pub.publish(msg())


def test_failing_subscriber_stops_delivery_and_state_write():
    log = []

    class Failing(SubscriberExtension):
        def message_do(self, message):
            raise KeyError("boom")

    pub = PublisherExtension()
    loop = attach(pub)
    Failing(priority=5).subscribe(pub)
    Recorder(log, priority=1).subscribe(pub)
    with pytest.raises(KeyError, match="boom"):
        pub.publish(msg())
    assert log == [] and loop.state.writes == []


def test_unsubscribe_during_delivery_and_missing_unsubscribe():
    log = []
    pub = PublisherExtension(publish_behavior="if_no_sub")
    loop = attach(pub)

    class Leaving(SubscriberExtension):
        def message_do(self, message):
            log.append("leaving")
            self.unsubscribe(pub)

    Leaving(priority=5).subscribe(pub)
    Recorder(log, "stays", priority=1).subscribe(pub)
    pub.publish(msg())
    assert log == ["leaving", ("stays", msg())]
    stays = next(iter(pub.subscribers))
    stays.unsubscribe(pub)
    log.clear()
    pub.publish(msg())  # the set is empty now: the message is written
    assert log == [] and loop.state.writes == [("epoch", "loss", 1.0)]
    with pytest.raises(KeyError):
        stays.unsubscribe(pub)


def test_nested_publication_completes_before_the_outer_one_goes_on():
    log = []
    outer = PublisherExtension(publish_behavior="only_sub")
    inner = PublisherExtension(publish_behavior="only_sub")

    class Relay(SubscriberExtension):
        def message_do(self, message):
            log.append("relay")
            inner.publish(msg("inner"))

    Relay(priority=10).subscribe(outer)
    Recorder(log, "late", priority=1).subscribe(outer)
    Recorder(log, "inner").subscribe(inner)
    outer.publish(msg("outer"))
    assert [entry if isinstance(entry, str) else entry[0] for entry in log] == ["relay", "inner", "late"]


def test_overridden_and_patched_receive_are_honoured():
    log = []

    class Own(SubscriberExtension):
        def receive(self, message):
            log.append(("own", message.key))

    pub = PublisherExtension(publish_behavior="only_sub")
    Own(priority=3).subscribe(pub)
    patched = Recorder(log, "patched", priority=2)
    patched.receive = lambda message: log.append(("instance", message.key))
    patched.subscribe(pub)
    pub.publish(msg("k"))
    assert log == [("own", "k"), ("instance", "k")]


def test_overridden_and_patched_delivery_order_is_honoured():
    log = []

    class LowestFirst(PublisherExtension):
        def subscribers_by_priority(self, decreasing=True):
            return super().subscribers_by_priority(decreasing=not decreasing)

    overridden = LowestFirst(publish_behavior="only_sub")
    patched = PublisherExtension(publish_behavior="only_sub")
    patched.subscribers_by_priority = lambda decreasing=True: iter([])
    for pub in (overridden, patched):
        for tag, p in (("A", 1), ("B", 5)):
            Recorder(log, tag, priority=p).subscribe(pub)
    overridden.publish(msg())
    patched.publish(msg())
    assert [tag for tag, _ in log] == ["A", "B"]


# --- event publisher and subscribers -------------------------------------------------------

def _add_epoch_trigger(pub, subs):
    subs["epochly"].add_triggers_from_keywords(before_iteration=True)


def _drop_iteration_trigger(pub, subs):
    subs["stepper"].triggers.discard(ModuloTrigger("before", "iteration", 1))


def _replace_triggers(pub, subs):
    subs["epochly"].triggers = OrderedSet([Trigger.factory("before", "iteration", 1)])


def _patch_receive(pub, subs):
    subs["epochly"].receive = lambda message: subs["epochly"].log.append(("patched", tuple(message)))


def _raise_priority(pub, subs):
    subs["late"].priority = 50


def _subscribe(pub, subs):
    EventRecorder(subs["stepper"].log, "new", before_iteration=True, priority=7).subscribe(pub)


def _unsubscribe(pub, subs):
    subs["stepper"].unsubscribe(pub)


def _mute(pub, subs):
    subs["late"].muted = True


def _patch_modulo_trigger(pub, subs):
    ModuloTrigger.triggered = lambda self, event: True  # at every event


CHANGES_BETWEEN_EVENTS = [
    (_add_epoch_trigger, ["stepper", "epochly", "late"]),
    (_drop_iteration_trigger, ["late"]),
    (_replace_triggers, ["stepper", "epochly", "late"]),
    (_patch_receive, ["stepper", ("patched", ("before", "iteration", 1)), "late"]),
    (_raise_priority, ["late", "stepper"]),
    (_subscribe, ["stepper", "new", "late"]),
    (_unsubscribe, ["late"]),
    (_mute, ["stepper"]),
    (_patch_modulo_trigger, ["stepper", "epochly", "late"]),
]


@pytest.mark.parametrize("change, served", CHANGES_BETWEEN_EVENTS, ids=[c[0].__name__[1:] for c in CHANGES_BETWEEN_EVENTS])
def test_a_change_between_two_events_applies_to_the_next_one(monkeypatch, change, served):
    monkeypatch.setattr(ModuloTrigger, "triggered", ModuloTrigger.triggered)
    loop = FakeLoop(epochs=1, iterations=1)
    pub = loop.event_publisher
    log = []
    subs = {"stepper": EventRecorder(log, "stepper", before_iteration=True, priority=10),
            "epochly": EventRecorder(log, "epochly", after_epoch=True, priority=8),
            "late": EventRecorder(log, "late", before_iteration=True, priority=5)}
    for sub in subs.values():
        sub.subscribe(pub)
    pub.publish("before_iteration")  # the publisher has served this kind of event once
    assert [tag for tag, _ in log] == ["stepper", "late"]
    log.clear()
    loop.iterations = 2
    change(pub, subs)
    pub.publish("before_iteration")
    assert [entry if entry[0] == "patched" else entry[0] for entry in log] == served


class CountedPriority(EventRecorder):
    """Counts the reads of its priority."""

    reads = 0

    @property
    def priority(self):
        type(self).reads += 1
        return self._priority

    @priority.setter
    def priority(self, value):
        self._priority = value


def test_iteration_events_leave_subscribers_that_act_per_epoch_alone():
    loop = FakeLoop(epochs=1)
    stepper = EventRecorder(before_iteration=True, after_iteration=True)
    epochly = [CountedPriority(after_epoch=True, before_training=True) for _ in range(8)]
    for sub in [stepper] + epochly:
        sub.subscribe(loop.event_publisher)
    CountedPriority.reads = 0
    for n in range(1, 101):
        loop.iterations = n
        loop.event_publisher.publish("before_iteration")
        loop.event_publisher.publish("after_iteration")
    assert len(stepper.log) == 200 and CountedPriority.reads == 0
    loop.event_publisher.publish("after_epoch")
    assert all(sub.log == [("after", "epoch", 0)] for sub in epochly) and CountedPriority.reads == 8


def _swap_trigger(sub, kind):
    """Drops the subscriber's only trigger, then gives it one of `kind`: the
    new trigger usually lands where the freed one was."""
    old = sub.triggers[0]
    sub.triggers.discard(old)
    del old
    sub.triggers.add(ModuloTrigger(*kind.split("_"), 1))


def _swap_subscriber(pub, sub, kind, log):
    """Unsubscribes and drops `sub`, then subscribes a fresh one with a
    trigger of `kind`: it usually lands where the dropped one was."""
    pub.subscribers.discard(sub)
    del sub
    fresh = EventRecorder(log, "fresh", **{kind: True})
    fresh.subscribe(pub)
    return fresh


def test_swapped_triggers_and_subscribers_act_on_the_next_event():
    loop = FakeLoop(epochs=1, iterations=1)
    pub = loop.event_publisher
    log = []
    sub = EventRecorder(log, "sub", after_epoch=True)
    sub.subscribe(pub)
    for _ in range(20):
        pub.publish("before_iteration")
        assert log == []
        _swap_trigger(sub, "before_iteration")
        pub.publish("before_iteration")
        assert log == [("sub", ("before", "iteration", 0))]
        log.clear()
        _swap_trigger(sub, "after_epoch")
    for _ in range(20):
        pub.publish("before_iteration")
        sub = _swap_subscriber(pub, sub, "before_iteration", log)
        pub.publish("before_iteration")
        assert log == [("fresh", ("before", "iteration", 0))]
        log.clear()
        sub = _swap_subscriber(pub, sub, "after_epoch", log)


class DescribedRecorder(EventRecorder):
    """Keeps its settings in its dictionary under their own names, behind
    properties that answer something else."""

    @property
    def priority(self):
        return -self.__dict__["priority"]

    @priority.setter
    def priority(self, value):
        self.__dict__["priority"] = value

    @property
    def triggers(self):
        return OrderedSet([Trigger.factory("before", "iteration", 1)])

    @triggers.setter
    def triggers(self, value):
        self.__dict__["triggers"] = value

    @property
    def muted(self):
        return self.__dict__["muted"] == "yes"

    @muted.setter
    def muted(self, value):
        self.__dict__["muted"] = value


def test_properties_come_before_the_instance_dictionary():
    loop = FakeLoop(epochs=1, iterations=1)
    log = []
    for tag, priority in [("p5", 5), ("p1", 1)]:
        DescribedRecorder(log, tag, priority=priority, after_epoch=True).subscribe(loop.event_publisher)
    EventRecorder(log, "r0", priority=0, before_iteration=True).subscribe(loop.event_publisher)
    loop.event_publisher.publish("before_iteration")
    assert [tag for tag, _ in log] == ["r0", "p1", "p5"]
    log.clear()
    loop.event_publisher.publish("after_epoch")
    assert log == []


class InterceptingRecorder(EventRecorder):
    """Answers `receive` from its own attribute lookup."""

    def __getattribute__(self, name):
        if name == "receive":
            log = super().__getattribute__("log")
            return lambda message: log.append(("intercepted", tuple(message)))
        return super().__getattribute__(name)


def test_a_subscribers_own_attribute_lookup_answers_for_its_receive():
    loop = FakeLoop(epochs=1, iterations=1)
    sub = InterceptingRecorder(after_epoch=True)
    sub.subscribe(loop.event_publisher)
    loop.event_publisher.publish("before_iteration")
    loop.event_publisher.publish("after_epoch")
    assert sub.log == [("intercepted", ("before", "iteration", 0)), ("intercepted", ("after", "epoch", 0))]


def _gain_trigger(target):
    target.triggers.add(Trigger.factory("before", "iteration", 1))


def _gain_receive(target):
    target.receive = lambda message: target.log.append(("own receive", tuple(message)))


@pytest.mark.parametrize("gain", [_gain_trigger, _gain_receive], ids=["trigger", "receive"])
def test_a_subscriber_able_to_act_only_from_within_a_delivery_acts_from_the_next_event(gain):
    loop = FakeLoop(epochs=1, iterations=1)
    log = []
    target = EventRecorder(log, "target", after_epoch=True, priority=1)
    changer = EventRecorder(log, "changer", before_iteration=True, priority=10)
    changer.event_do = lambda event: (log.append(("changer", tuple(event))), gain(target))
    for sub in (changer, target):
        sub.subscribe(loop.event_publisher)
    loop.event_publisher.publish("before_iteration")
    assert [tag for tag, _ in log] == ["changer"]
    loop.event_publisher.publish("before_iteration")
    assert [tag for tag, _ in log[1:]] == ["changer", "target" if gain is _gain_trigger else "own receive"]


def test_event_publisher_stamps_events():
    loop = FakeLoop(epochs=3, iterations=7)
    sub = EventRecorder(after_epoch=True, before_iteration=True, before_training=True)
    attach(sub, loop=loop)
    sub.setup()
    assert loop.event_publisher.name == "EventPublisher"
    assert loop.event_publisher.publish_behavior == "only_sub"
    for name in ("after_epoch", "before_iteration", "before_training"):
        loop.event_publisher.publish(name)
    assert sub.log == [("after", "epoch", 2), ("before", "iteration", 6), ("before", "training", None)]
    assert loop.state.writes == []


def test_event_publisher_without_loop():
    pub = EventPublisher()
    sub = EventRecorder(before_training=True, after_epoch=True)
    sub.subscribe(pub)
    pub.publish("before_training")
    assert sub.log == [("before", "training", None)]
    with pytest.raises(RuntimeError, match="Did you forget to add <.*EventPublisher object"):
        pub.publish("after_epoch")


@pytest.mark.parametrize("name", ["after_n_epoch", "after", "before__epoch"])
def test_event_publisher_refuses_names_that_are_not_two_words(name):
    pub = EventPublisher()
    sub = EventRecorder(before_training=True)
    sub.subscribe(pub)
    with pytest.raises(ValueError):
        pub.publish(name)
    assert sub.log == []


def test_event_publisher_splits_a_name_that_is_not_a_text_as_the_host_does():
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        EventPublisher().publish(3)

    class Name:
        def __init__(self, words):
            self.words = words

        def split(self, sep):
            assert sep == "_"
            return self.words

    pub = EventPublisher()
    sub = EventRecorder(before_training=True)
    sub.subscribe(pub)
    pub.publish(Name(["before", "training"]))
    assert sub.log == [("before", "training", None)]
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        pub.publish(Name(["a", "b", "c"]))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        pub.publish(Name(["a"]))


def test_event_do_runs_once_when_several_triggers_fire():
    sub = EventRecorder(after_epoch=True, epochs=(2,))
    sub.receive(ev("after", "epoch", 2))
    assert sub.log == [("after", "epoch", 2)]


@pytest.mark.parametrize("value, on", [(0, True), ("", True), ((), True), (False, False), (None, False)],
                         ids=["zero", "empty-text", "empty-tuple", "false", "none"])
def test_only_none_and_false_switch_a_keyword_off(value, on):
    sub = EventRecorder(after_epoch=value)
    assert (len(sub.triggers) == 1) is on


def test_subscriber_without_triggers_still_handles_messages():
    sub = EventRecorder(keys="loss")
    sub.receive(ev("after", "epoch", 0))
    sub.receive(msg("acc"))
    sub.receive(msg("loss"))
    assert sub.log == [] and sub.messages == [msg("loss")]


def test_keys_do_not_filter_events():
    sub = EventRecorder(keys="loss", after_epoch=True)
    sub.receive(ev("after", "epoch", 4))
    assert sub.log == [("after", "epoch", 4)]


def test_muted_event_subscriber_ignores_events_and_messages():
    sub = EventRecorder(after_epoch=True)
    sub.muted = True
    sub.receive(ev("after", "epoch", 4))
    sub.receive(msg())
    assert sub.log == [] and sub.messages == []


def test_trigger_order_keywords_then_custom_then_added():
    custom = [ContainsTrigger("before", "iteration", (3,)), ModuloTrigger("after", "epoch", 1)]
    sub = EventRecorder(at_reloading=True, after_epoch=True, before_training=True, custom_triggers=custom)
    sub.add_triggers_from_keywords(iterations=[1, 2])
    assert list(sub.triggers) == [
        Trigger("before", "training", None), ModuloTrigger("after", "epoch", 1), Trigger("at", "reloading", None),
        ContainsTrigger("before", "iteration", (3,)), ContainsTrigger("after", "iteration", (1, 2))]


def test_bad_keyword_adds_no_trigger():
    sub = EventRecorder()
    with pytest.raises(TypeError) as info:
        sub.add_triggers_from_keywords(after_epoch=True, every_epoch=True)
    assert info.value.args == () and len(sub.triggers) == 0


def test_positional_parameters_start_with_before_iteration():
    sub = EventSubscriber(True)
    assert list(sub.triggers) == [ModuloTrigger("before", "iteration", 1)]
    sub = EventSubscriber(None, None, None, None, None, None, None, None, None, None, None, None, True)
    assert list(sub.triggers) == [Trigger("at", "reloading", None)]


def test_event_subscriber_without_handler_loses_the_event():
    sub = EventSubscriber(after_epoch=True)
    with pytest.raises(RuntimeError, match=r"^Lost event TrainingLoopEvent\(when='after', what='epoch', n=0\)$"):
        sub.receive(ev("after", "epoch", 0))


def test_setup_subscribes_to_the_loop_event_publisher():
    with pytest.raises(RuntimeError, match="Did you forget"):
        EventRecorder().setup()
    sub = EventRecorder(after_epoch=True)
    loop = attach(sub)
    sub.setup()
    sub.setup()
    assert list(loop.event_publisher.subscribers) == [sub]


def test_custom_trigger_objects_and_trigger_subclasses_are_asked():
    calls = []

    class Every(Trigger):
        __slots__ = ()

        def triggered(self, event):
            calls.append(event.n)
            return event.n == 2

    class Duck:
        def triggered(self, event):
            calls.append("duck")
            return False

    sub = EventRecorder(custom_triggers=[Duck(), Every("x", "y", None)])
    for n in range(3):
        sub.receive(ev("after", "epoch", n))
    assert calls == ["duck", 0, "duck", 1, "duck", 2]
    assert sub.log == [("after", "epoch", 2)]


def test_base_operations_replaced_on_their_class_are_used(monkeypatch):
    seen = []
    original_publish, original_receive = PublisherExtension.publish, SubscriberExtension.receive

    def spy_publish(self, message):
        seen.append(("published", tuple(message)))
        original_publish(self, message)

    def spy_receive(self, message):
        seen.append(("received", message.key))
        original_receive(self, message)

    monkeypatch.setattr(PublisherExtension, "publish", spy_publish)
    monkeypatch.setattr(SubscriberExtension, "receive", spy_receive)
    pub = EventPublisher()
    sub = EventRecorder(before_training=True)
    sub.subscribe(pub)
    pub.publish("before_training")
    sub.receive(msg("loss"))
    assert seen == [("published", ("before", "training", None)), ("received", "loss")]
    assert sub.log == [("before", "training", None)] and sub.messages == [msg("loss")]


def _patch_event_receive(monkeypatch, sub, seen):
    original = EventSubscriber.receive

    def spy(self, message):
        seen.append("class")
        original(self, message)

    monkeypatch.setattr(EventSubscriber, "receive", spy)


def _patch_instance_receive(monkeypatch, sub, seen):
    sub.receive = lambda message: seen.append("instance")


def _patch_modulo_trigger(monkeypatch, sub, seen):
    monkeypatch.setattr(grundel.ModuloTrigger, "triggered", lambda self, event: seen.append("trigger") or True)


def _subclass_receive(monkeypatch, sub, seen):
    class Own(EventRecorder):
        def receive(self, message):
            seen.append("subclass")
    sub.__class__ = Own


@pytest.mark.parametrize("patch, expected", [
    pytest.param(_patch_event_receive, ["class"], id="receive-patched-on-class"),
    pytest.param(_patch_instance_receive, ["instance"], id="receive-set-on-instance"),
    pytest.param(_subclass_receive, ["subclass"], id="receive-overridden-by-subclass"),
    pytest.param(_patch_modulo_trigger, ["trigger"], id="trigger-patched-on-class"),
])
def test_published_events_reach_replaced_receive_and_trigger_methods(monkeypatch, patch, expected):
    loop = FakeLoop(epochs=1, iterations=4)
    sub = EventRecorder(after_n_iteration=2)  # does not fire on iteration number 3 by itself
    attach(sub, loop=loop)
    sub.subscribe(loop.event_publisher)
    seen = []
    patch(monkeypatch, sub, seen)
    loop.event_publisher.publish("after_iteration")
    assert seen == expected


def test_events_of_kinds_no_trigger_asks_for_reach_no_handler():
    loop = FakeLoop(epochs=2, iterations=6)
    subs = [EventRecorder(tag=t, **{t: True}) for t in ("after_epoch", "before_iteration")]
    subs.append(EventRecorder(tag="every_2", after_n_iteration=2))
    for sub in subs:
        attach(sub, loop=loop)
        sub.subscribe(loop.event_publisher)
    log = []
    for sub in subs:
        sub.log = log
    for name in ("before_epoch", "after_iteration", "before_iteration", "after_epoch"):
        loop.event_publisher.publish(name)
    assert log == [("before_iteration", ("before", "iteration", 5)), ("after_epoch", ("after", "epoch", 1))]


def test_failing_trigger_leaves_the_publication():
    class Broken:
        def triggered(self, event):
            raise ZeroDivisionError("bad trigger")

    pub = EventPublisher()
    EventRecorder(custom_triggers=[Broken()]).subscribe(pub)
    with pytest.raises(ZeroDivisionError, match="bad trigger"):
        pub.publish("before_training")


def test_subscriptions_survive_pickling_of_the_publisher():
    loop = FakeLoop()
    subs = [EventRecorder(after_epoch=True, tag=i, priority=i) for i in range(3)]
    attach(*subs, loop=loop)
    for sub in subs:
        sub.setup()
    publisher = pickle.loads(pickle.dumps(loop.event_publisher))
    assert [s.tag for s in publisher.subscribers] == [0, 1, 2]
    assert [list(s.triggers) for s in publisher.subscribers] == [[ModuloTrigger("after", "epoch", 1)]] * 3
    publisher.main_loop = SimpleNamespace(current_epoch_nb=4)
    publisher.publish("after_epoch")
    assert [s.log for s in publisher.subscribers] == [[(i, ("after", "epoch", 4))] for i in range(3)]


def test_delivery_methods_take_named_arguments():
    sub = EventRecorder(after_epoch=True)
    sub.receive(message=ev("after", "epoch", 1))
    assert ModuloTrigger("after", "epoch", 1).triggered(event=ev("after", "epoch", 3))
    assert sub.log == [("after", "epoch", 1)]
    with pytest.raises(TypeError, match="receive"):
        sub.receive()


# --- methods of the classes built in C++ behave as functions ---------------------------------

def test_methods_read_from_their_class_can_be_put_back(monkeypatch):
    for cls, name in [(SubscriberExtension, "subscribe"), (SubscriberExtension, "receive"),
                      (PublisherExtension, "publish"), (PublisherExtension, "__init__"),
                      (EventSubscriber, "__init__"), (EventSubscriber, "receive"),
                      (TrainingLoopExtension, "__init__"), (ModuloTrigger, "triggered")]:
        monkeypatch.setattr(cls, name, getattr(cls, name))
    log = []
    pub = PublisherExtension(publish_behavior="only_sub")
    Recorder(log, "plain").subscribe(pub)
    events = EventRecorder(after_epoch=True)
    events.subscribe(pub)
    pub.publish(msg("k"))
    events.receive(ev("after", "epoch", 3))
    assert [(tag, m.key) for tag, m in log] == [("plain", "k")]
    assert events.log == [("after", "epoch", 3)] and events.messages == [msg("k")]


def test_a_method_is_itself_on_the_class_and_binds_on_an_instance():
    method = SubscriberExtension.subscribe
    assert method is SubscriberExtension.subscribe is SubscriberExtension.__dict__["subscribe"]
    sub = SubscriberExtension()
    bound = sub.subscribe
    assert bound.__self__ is sub and bound.__func__ is method
    assert (method.__name__, method.__qualname__, method.__module__) == (
        "subscribe", "SubscriberExtension.subscribe", "vantrel.core.loop.grundel")
    assert TrainingLoopExtension.__init__.__name__ == "__init__"
    assert inspect.isroutine(method) and "publisher" in inspect.getdoc(method)
    assert weakref.WeakMethod(bound)() == bound


def test_methods_pickle_by_reference_and_bound_methods_with_their_object():
    method = PublisherExtension.publish
    assert pickle.loads(pickle.dumps(method)) is method
    restored = pickle.loads(pickle.dumps(EventRecorder(after_epoch=True, tag="t").receive))
    restored(ev("after", "epoch", 1))
    assert restored.__self__.log == [("t", ("after", "epoch", 1))]


def test_methods_serve_in_staticmethod_classmethod_and_super():
    class Helper:
        attach = staticmethod(SubscriberExtension.subscribe)

    class MyTrigger(Trigger):
        __slots__ = ()
        factory = classmethod(Trigger.__dict__["factory"].__func__)

    class Counting(SubscriberExtension):
        def subscribe(self, publisher):
            super().subscribe(publisher)
            self.count = getattr(self, "count", 0) + 1

    pub = PublisherExtension()
    sub = Counting()
    Helper.attach(sub, pub)
    sub.subscribe(pub)
    assert list(pub.subscribers) == [sub] and sub.count == 1
    assert type(MyTrigger.factory("before", "training")) is MyTrigger


def test_custom_triggers_that_cannot_be_asked_whether_they_are_one(failed_lookup):
    """An ordinary error makes the object a collection of one trigger; a Ctrl-C stops the construction."""
    failure, raised = failed_lookup

    class Unaskable:
        triggered = raising_property(failure)

    custom = Unaskable()
    if raised is not None:
        with pytest.raises(raised):
            EventRecorder(custom_triggers=custom)
        return
    assert list(EventRecorder(custom_triggers=custom).triggers) == [custom]


@pytest.mark.parametrize("custom", [ModuloTrigger("after", "epoch", 2), ContainsTrigger("after", "epoch", (0, 2))],
                         ids=["modulo", "contains"])
def test_a_single_custom_trigger_is_one_trigger(custom):
    sub = EventRecorder(custom_triggers=custom)
    assert list(sub.triggers) == [custom]
    for n in range(4):
        sub.receive(ev("after", "epoch", n))
    assert sub.log == [("after", "epoch", 0), ("after", "epoch", 2)]
