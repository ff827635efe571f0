"""Loop checkpoint stream and checkpoint manager, exercised with small stand-ins
for the loop, its extensions and its outside objects."""
import gc
import io
import os
import pickle
import pickletools
import resource
import signal
import weakref

import pytest

from vantrel.core.loop import checkpoint as ck
from vantrel.vcache import VantrelCache

# Every hook call lands here, in order: restored objects are new objects, so
# the record of what ran has to live outside them.
EVENTS = []


@pytest.fixture(autouse=True)
def clear_events():
    EVENTS.clear()
    yield
    EVENTS.clear()


class Ext:
    """Extension that takes part in checkpoints, with both hooks."""

    def __init__(self, name, payload=None):
        self.name = name
        self.payload = payload
        self.fresh = None

    def __checkpoint_dump__(self):
        EVENTS.append(("dump", self.name))
        return {"native_of": self.name}

    def __checkpoint_load__(self, fresh_loop, dump):
        EVENTS.append(("load", self.name, dump))
        self.fresh = fresh_loop


class LoadOnly:
    """Takes part without a dump hook: its record's dump is none."""

    def __init__(self):
        self.seen = "unset"

    def __checkpoint_load__(self, fresh_loop, dump):
        self.seen = dump


class DumpOnly:
    """Has a dump hook but no load hook: not part of the protocol."""

    def __checkpoint_dump__(self):
        EVENTS.append(("dump", "DumpOnly"))
        return 1


class ReturnsOther(Ext):
    def __checkpoint_load__(self, fresh_loop, dump):
        super().__checkpoint_load__(fresh_loop, dump)
        return Ext("impostor")


class HookIsClassOnly:
    """A class that defines the load hook, stored as a value."""

    def __checkpoint_load__(self, fresh_loop, dump):
        EVENTS.append(("load", "class"))


class Unhashable(Ext):
    def __eq__(self, other):
        return self is other

    __hash__ = None


class DumpRaises(Ext):
    error = TypeError

    def __checkpoint_dump__(self):
        raise self.error("dump failed")


class DumpRaisesValue(DumpRaises):
    error = ValueError


class BrokenLookup:
    """Asking for the load hook fails with an ordinary error: counts as absent."""

    @property
    def __checkpoint_load__(self):
        raise RuntimeError("no hook today")


class InterruptedLookup:
    """Asking for the load hook is interrupted: the interrupt is not hidden."""

    error = KeyboardInterrupt

    @property
    def __checkpoint_load__(self):
        raise self.error()


class ExitingLookup(InterruptedLookup):
    error = SystemExit


class FakeModel:
    def __init__(self, text="Net(conv)", weights=0):
        self.native_model = text
        self.weights = weights

    def dump_native_info(self):
        return self.weights

    def load_native_info(self, info):
        self.weights = info
        return self


class FakeForwardPass:
    def __init__(self, shapes):
        self.shapes = shapes

    def get_model_input_shapes(self):
        return self.shapes


class FakeSplit:
    def __init__(self, size=60, shapes=((1, 3, 8, 8),)):
        self.dataset_size = size
        self.forward_pass = FakeForwardPass(list(shapes))


class SGD:
    pass


class Adam:
    pass


class FakeOptimizer:
    def __init__(self, native=None):
        self.native_optimizer = native if native is not None else SGD()


class FakeLoop:
    """What the stream needs of a training loop: outside objects left out of
    its state, brought back from the fresh loop by its restore hook."""

    OUTSIDE = ("model", "data_splits", "optimizer")

    def __init__(self, extensions=(), model=None, split=None, optimizer=None, epochs=0):
        self.model = model or FakeModel()
        self.data_splits = {"train": split or FakeSplit()}
        self.optimizer = optimizer or FakeOptimizer()
        self.extensions = list(extensions)
        self.epochs = epochs
        self.reloading = False

    @property
    def main_split(self):
        return self.data_splits["train"]

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k not in self.OUTSIDE}

    def __setstate__(self, state):
        EVENTS.append(("setstate", "loop"))
        self.__dict__.update(state)

    def __checkpoint_dump__(self):
        EVENTS.append(("dump", "loop"))
        return {"model": self.model.dump_native_info()}

    def __checkpoint_load__(self, fresh_loop, dumped):
        EVENTS.append(("load", "loop", dumped))
        self.model = fresh_loop.model.load_native_info(dumped["model"])
        self.data_splits = dict(fresh_loop.data_splits)
        self.optimizer = fresh_loop.optimizer
        self.reloading = True


def write(obj):
    buf = io.BytesIO()
    ck.TrainingLoopPickler(buf).dump(obj)
    return buf.getvalue()


def read(data, fresh_loop=None):
    return ck.TrainingLoopUnpickler(io.BytesIO(data), fresh_loop).load()


def count_records(data):
    return sum(1 for op, _, _ in pickletools.genops(data) if op.name == "BINPERSID")


# --- the stream --------------------------------------------------------------


def test_record_type_is_found_by_module_path():
    rec = ck.TLPersistentID("Ext", 1, None)
    assert ck.TLPersistentID._fields == ("name", "obj", "dump")
    assert ck.TLPersistentID.__module__ == "vantrel.core.loop.checkpoint"
    assert (rec.name, rec.obj, rec.dump) == ("Ext", 1, None)
    data = write(FakeLoop())
    assert b"vantrel.core.loop.checkpoint" in data and b"TLPersistentID" in data


def test_loop_with_two_extensions_makes_three_records_and_restores_in_order():
    a, b = Ext("a"), Ext("b", payload=[1, 2])
    data = write(FakeLoop([a, b], model=FakeModel(weights=7), epochs=3))
    assert count_records(data) == 3
    # The loop is met first; each dump hook runs once, at the first meeting.
    assert EVENTS == [("dump", "loop"), ("dump", "a"), ("dump", "b")]

    EVENTS.clear()
    fresh = FakeLoop([Ext("a"), Ext("b")], model=FakeModel(weights=0))
    restored = read(data, fresh)
    # Extensions' records end inside the loop's state: their hooks run before
    # that state is applied, and the loop's own hook runs last.
    assert EVENTS == [
        ("load", "a", {"native_of": "a"}),
        ("load", "b", {"native_of": "b"}),
        ("setstate", "loop"),
        ("load", "loop", {"model": 7}),
    ]
    assert restored.epochs == 3 and restored.reloading
    assert restored.model is fresh.model and restored.model.weights == 7
    assert [e.name for e in restored.extensions] == ["a", "b"]
    assert restored.extensions[1].payload == [1, 2]
    assert all(e.fresh is fresh for e in restored.extensions)


def test_shared_object_has_one_record_and_is_restored_once():
    shared = Ext("shared")
    loop = FakeLoop([shared, Ext("other")])
    loop.also = {"again": shared}
    data = write(loop)
    assert count_records(data) == 3
    assert EVENTS.count(("dump", "shared")) == 1

    EVENTS.clear()
    restored = read(data, FakeLoop())
    assert restored.also["again"] is restored.extensions[0]
    assert [e for e in EVENTS if e[:2] == ("load", "shared")] == [("load", "shared", {"native_of": "shared"})]


@pytest.mark.parametrize(
    "member, records, events",
    [
        pytest.param(HookIsClassOnly, 1, [("dump", "loop")], id="class-with-hook-by-reference"),
        pytest.param(DumpOnly(), 1, [("dump", "loop")], id="dump-hook-alone-ignored"),
        pytest.param(BrokenLookup(), 1, [("dump", "loop")], id="failing-hook-lookup-counts-as-absent"),
        pytest.param(LoadOnly(), 2, [("dump", "loop")], id="load-hook-alone-is-a-record"),
    ],
)
def test_which_objects_become_records(member, records, events):
    loop = FakeLoop()
    loop.member = member
    data = write(loop)
    assert count_records(data) == records
    assert EVENTS == events
    restored = read(data, FakeLoop())
    if isinstance(member, type):
        assert restored.member is member
    assert ("load", "class") not in EVENTS


@pytest.mark.parametrize("member", [InterruptedLookup(), ExitingLookup()], ids=["keyboard-interrupt", "exit"])
def test_interrupt_during_hook_lookup_is_not_taken_for_absence(member):
    loop = FakeLoop()
    loop.member = member
    pickler = ck.TrainingLoopPickler(io.BytesIO())
    with pytest.raises(member.error):
        pickler.dump(loop)
    assert pickler._TrainingLoopPickler__visited == set()


def test_record_without_dump_hook_receives_none():
    loop = FakeLoop()
    loop.member = LoadOnly()
    restored = read(write(loop), FakeLoop())
    assert restored.member.seen is None


def test_result_of_load_hook_is_ignored():
    loop = FakeLoop([ReturnsOther("x")])
    restored = read(write(loop), FakeLoop())
    assert type(restored.extensions[0]) is ReturnsOther
    assert restored.extensions[0].name == "x"


def test_reader_without_fresh_loop_still_calls_every_hook():
    restored = read(write([Ext("a"), Ext("b")]), None)
    assert [e.fresh for e in restored] == [None, None]
    assert [e[:2] for e in EVENTS if e[0] == "load"] == [("load", "a"), ("load", "b")]
    # The loop's own hook needs the fresh loop and fails with its own error.
    with pytest.raises(AttributeError):
        read(write(FakeLoop()), None)


def test_object_without_hash_is_reported_as_unhashable():
    pickler = ck.TrainingLoopPickler(io.BytesIO())
    with pytest.raises(NotImplementedError, match=r"^BUG: TLPickler obj is not hashable$") as info:
        pickler.dump(FakeLoop([Unhashable("u")]))
    assert isinstance(info.value.__cause__, TypeError)
    assert pickler._TrainingLoopPickler__visited == set()


def test_a_type_error_of_a_dump_hook_is_reported_as_unhashable():
    pickler = ck.TrainingLoopPickler(io.BytesIO())
    with pytest.raises(NotImplementedError, match=r"^BUG: TLPickler obj is not hashable$") as info:
        pickler.dump(FakeLoop([DumpRaises("t")]))
    assert type(info.value.__cause__) is TypeError and str(info.value.__cause__) == "dump failed"
    assert pickler._TrainingLoopPickler__visited == set()


def test_other_errors_of_a_dump_hook_pass_unchanged():
    pickler = ck.TrainingLoopPickler(io.BytesIO())
    with pytest.raises(ValueError, match="^dump failed$") as info:
        pickler.dump(FakeLoop([DumpRaisesValue("v")]))
    assert info.value.__cause__ is None
    assert pickler._TrainingLoopPickler__visited == set()


def test_failed_write_keeps_no_reference_to_what_it_met():
    ext = Ext("held")
    loop = FakeLoop([ext])
    loop.unpicklable = lambda: None
    pickler = ck.TrainingLoopPickler(io.BytesIO())
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickler.dump(loop)
    assert pickler._TrainingLoopPickler__visited == set()
    gone = weakref.ref(ext)
    del ext, loop
    pickler.clear_memo()  # the host pickler's own memo is not ours to manage
    gc.collect()
    assert gone() is None


def test_each_write_starts_afresh():
    loop = FakeLoop([Ext("a")])
    pickler = ck.TrainingLoopPickler(file=io.BytesIO())
    pickler.dump(loop)
    assert pickler._TrainingLoopPickler__visited == set()
    first = list(EVENTS)
    EVENTS.clear()
    data = write(loop)
    assert EVENTS == first
    assert count_records(data) == 2


class ForeignPickler(pickle.Pickler):
    def persistent_id(self, obj):
        return ("foreign", 1) if isinstance(obj, Ext) else None


def test_foreign_persistent_id_is_refused():
    buf = io.BytesIO()
    ForeignPickler(buf).dump([Ext("a")])
    with pytest.raises(pickle.UnpicklingError, match=r"^Unsupported persistent object$"):
        read(buf.getvalue(), FakeLoop())


def test_record_whose_class_lost_its_load_hook(monkeypatch):
    data = write([LoadOnly()])
    monkeypatch.delattr(LoadOnly, "__checkpoint_load__")
    obj_text = str(LoadOnly.__new__(LoadOnly)).split(" at ")[0]
    with pytest.raises(pickle.UnpicklingError, match=r"^Cannot unpickle ") as info:
        read(data, FakeLoop())
    message = str(info.value)
    assert message.startswith("Cannot unpickle " + obj_text)
    assert message.endswith(", it has no __checkpoint_load__ method")


def test_error_of_a_load_hook_passes_unchanged(monkeypatch):
    data = write(FakeLoop([Ext("a")]))

    def boom(self, fresh_loop, dump):
        raise KeyError("missing split")

    monkeypatch.setattr(Ext, "__checkpoint_load__", boom)
    with pytest.raises(KeyError, match="missing split"):
        read(data, FakeLoop())


def test_classes_subclass_the_host_pickle_classes():
    assert issubclass(ck.TrainingLoopPickler, pickle.Pickler)
    assert issubclass(ck.TrainingLoopUnpickler, pickle.Unpickler)
    unpickler = ck.TrainingLoopUnpickler(file=io.BytesIO(b""), fresh_loop="fresh")
    assert unpickler.fresh_loop == "fresh"


# --- the manager -------------------------------------------------------------


@pytest.fixture
def manager():
    return ck.CheckpointManager()


def test_manager_defaults(manager):
    assert isinstance(manager, VantrelCache)
    assert manager.obj_name == "checkpoint"
    assert manager.signature_prefix == ""
    assert manager._fresh_loop is None
    assert ck.CheckpointManager(signature_prefix="job7").signature_prefix == "job7"


def test_signature_text(manager):
    loop = FakeLoop(model=FakeModel("Net(\n  conv\n)"), split=FakeSplit(60, [(1, 3, 8, 8)]))
    assert manager._get_signature(loop) == "Net(\n  conv\n)__60__[(1, 3, 8, 8)]__SGD"


@pytest.mark.parametrize(
    "other, same_file",
    [
        pytest.param(FakeLoop(model=FakeModel(weights=5), epochs=9), True, id="weights-and-epochs-ignored"),
        pytest.param(FakeLoop(optimizer=FakeOptimizer(Adam())), False, id="optimizer-class"),
        pytest.param(FakeLoop(split=FakeSplit(size=61)), False, id="split-size"),
        pytest.param(FakeLoop(split=FakeSplit(shapes=[(1, 3, 9, 9)])), False, id="input-shapes"),
        pytest.param(FakeLoop(model=FakeModel("Net(fc)")), False, id="model-text"),
    ],
)
def test_which_loops_share_a_file(manager, other, same_file):
    assert (manager.get_file_path(FakeLoop()) == manager.get_file_path(other)) is same_file


def test_save_and_load_into_fresh_loop(manager):
    running = FakeLoop([Ext("a")], model=FakeModel(weights=42), epochs=2)
    manager.save(running)
    EVENTS.clear()

    fresh = FakeLoop([Ext("a")])
    seen_by_reader = []
    original = ck.TrainingLoopUnpickler.persistent_load

    class Spy(ck.TrainingLoopUnpickler):
        def persistent_load(self, pid):
            seen_by_reader.append(self.fresh_loop)
            return original(self, pid)

    ck.TrainingLoopUnpickler, saved = Spy, ck.TrainingLoopUnpickler
    try:
        restored = manager.load(fresh)
    finally:
        ck.TrainingLoopUnpickler = saved

    assert seen_by_reader and all(f is fresh for f in seen_by_reader)
    assert manager._fresh_loop is None
    assert restored.reloading and restored.epochs == 2
    assert restored.model is fresh.model and restored.model.weights == 42
    assert restored.extensions[0].fresh is fresh


def test_load_miss(manager):
    fresh = FakeLoop(model=FakeModel("never saved"))
    assert manager.load(fresh) is None
    assert manager._fresh_loop is None
    with pytest.raises(OSError):
        manager.load(training_loop=fresh, raise_on_miss=True)
    assert manager._fresh_loop is fresh  # a miss raised as an error is a failed load


def test_failed_load_keeps_the_fresh_loop_until_the_next_load(manager, monkeypatch):
    manager.save(FakeLoop([Ext("a")]))

    def boom(self, fresh_loop, dump):
        raise RuntimeError("hook failed")

    monkeypatch.setattr(Ext, "__checkpoint_load__", boom)
    fresh = FakeLoop()
    with pytest.raises(RuntimeError, match="hook failed"):
        manager.load(fresh)
    assert manager._fresh_loop is fresh
    assert manager.load(FakeLoop(model=FakeModel("never saved"))) is None
    assert manager._fresh_loop is None


@pytest.mark.parametrize(
    "kwargs",
    [pytest.param({"path": "x.pkl"}, id="loop-and-path"), pytest.param({}, id="neither")],
)
def test_load_needs_exactly_one_of_loop_and_path(manager, kwargs):
    loop = FakeLoop() if kwargs else None
    with pytest.raises(AssertionError, match="'obj' XOR 'path' should be given"):
        manager.load(loop, **kwargs)
    assert manager._fresh_loop is loop


def test_a_checkpoint_that_cannot_be_loaded_raises_the_decryption_error(manager):
    loop = FakeLoop(model=FakeModel("damaged"))
    path = manager.get_file_path(loop)
    with open(path, "wb") as f:
        f.write(b"AES\x02\x00 not a checkpoint")
    try:
        with pytest.raises(ValueError) as failed:  # without the flag, a damaged checkpoint is set aside as a miss
            manager.load(loop, raise_on_miss=True)
    finally:
        os.remove(path)
    assert str(failed.value) == "File is corrupted." and failed.value.__cause__ is None
    assert manager._fresh_loop is loop


def test_a_checkpoint_that_does_not_fit_on_the_disk_names_its_file(manager):
    loop = FakeLoop([Ext("a", payload=bytes(200_000))], model=FakeModel("too big"))
    path = manager.get_file_path(loop)
    # A file size limit makes the write fail as a full disk would (EFBIG instead of ENOSPC).
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, old_limit[1]))
    try:
        with pytest.raises(OSError) as failed:
            manager.save(loop)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert failed.value.filename == path and str(failed.value).endswith(f": '{path}'")
    assert not os.path.exists(path)


def test_load_by_path_hands_no_fresh_loop(manager, tmp_path):
    path = str(tmp_path / "exts.pkl")
    manager.save([Ext("a"), LoadOnly()], path=path)
    restored = manager.load(path=path)
    assert restored[0].fresh is None and restored[1].seen is None
    manager.save(FakeLoop(), path=path)
    with pytest.raises(AttributeError):
        manager.load(path=path)
    assert not os.path.exists(path + ".tmp")
