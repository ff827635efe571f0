import logging

import numpy as np
import pytest

from vantrel.core import tools
from vantrel.core.kelvar import honel as H
from vantrel.core.kelvar.honel import (Honel, LastTuckerEveryCPHonel, LayerSizeHonel, NoneHonel,
                                       PredefinedHonel)
from vantrel.core.kelvar.kelvar import LayerOperation
from vantrel.framework.model import LayerGroup


class RecordingLoop:
    """Stands for the training-loop helper, with no more than a policy may
    rely on: records what it was asked to train."""

    def __init__(self):
        self.calls = []

    def make_and_loop(self, model, with_eval=False):
        self.calls.append((model, with_eval))
        return "trained"


class Sized:
    def __init__(self, size):
        self.size = size


@pytest.fixture
def sizes(monkeypatch):
    monkeypatch.setattr(tools, "get_layer_size", lambda layer: layer.size)


def ops(*names):
    return [None if n is ... else LayerOperation(n, Sized(100), {}) for n in names]


def run_round(policy, operations, model="model"):
    """What the executor does: one round, fine_tune after each applied operation."""
    answers = []
    with policy.begin_fine_tuning_round(operations) as active:
        assert active is policy and policy._operations is operations
        for op in operations:
            if op is not None and op.name is not None:
                answers.append(active.fine_tune(model, op, []))
    assert policy._operations is None
    return answers


def test_honel_is_abstract_and_none_honel_never_trains():
    with pytest.raises(TypeError):
        Honel(RecordingLoop())
    policy = NoneHonel()
    assert policy.loop_helper is None and policy._operations is None
    assert run_round(policy, ops("tucker", "cp")) == [False, False]


LAST_TUCKER = [
    (("tucker", "tucker", "cp", "tucker", "cp"), [False, True, True, False, True]),
    (("cp", "tucker", "cp"), [True, False, True]),
    (("tucker", "svd"), [False, False]),
    ((None, "cp"), [True, True]),
    ((..., "cp"), [True, True]),
    (("CP", "tucker"), [False, False]),
    ((), []),
]


@pytest.mark.parametrize("names,expected", LAST_TUCKER, ids=["mixed", "cp-first", "no-cp", "none-name",
                                                              "blank-entry", "case", "empty"])
def test_last_tucker_every_cp_table(names, expected):
    loop = RecordingLoop()
    policy = LastTuckerEveryCPHonel(loop, threshold=0.15)
    assert policy.ft_rounds is None
    operations = ops(*names)
    answers = run_round(policy, operations)
    assert policy.ft_rounds == expected
    applied = [mark for op, mark in zip(operations, expected) if op is not None and op.name is not None]
    assert answers == applied
    assert len(loop.calls) == sum(applied) and all(call == ("model", False) for call in loop.calls)


def test_predefined_honel_answers_by_position_and_identity():
    loop = RecordingLoop()
    a, b = ops("tucker", "tucker")
    policy = PredefinedHonel(loop, [1, 0, 0])
    with policy.begin_fine_tuning_round([a, b, a]) as active:
        assert active._should_fine_tune(b, []) == 0
        assert active._should_fine_tune(a, []) == 1  # the first position wins
        assert active.fine_tune("m", a, []) is True and active.fine_tune("m", b, []) is False
        with pytest.raises(ValueError):
            active.fine_tune("m", LayerOperation("tucker", a.layer, {}), [])
    assert loop.calls == [("m", False)]
    with pytest.raises(ValueError, match="open fine-tuning round"):
        policy.fine_tune("m", a, [])


def test_predefined_honel_refuses_a_round_of_another_length():
    policy = PredefinedHonel(RecordingLoop(), [True])
    earlier = ops("cp")
    with policy.begin_fine_tuning_round(earlier):
        pass
    policy._operations = earlier
    body = []
    with pytest.raises(AssertionError, match="^Number of operators do not match number of ft rounds$"):
        with policy.begin_fine_tuning_round(ops("cp", "cp")):
            body.append(1)
    assert body == [] and policy._operations is earlier
    assert run_round(PredefinedHonel(RecordingLoop(), []), []) == []


def test_a_failing_round_keeps_its_list_until_the_next_round():
    policy = LastTuckerEveryCPHonel(RecordingLoop())
    operations = ops("cp")
    with pytest.raises(KeyError):
        with policy.begin_fine_tuning_round(operations):
            raise KeyError("boom")
    assert policy._operations is operations
    run_round(policy, ops("tucker"))
    assert policy._operations is None


def test_training_errors_pass_out_of_fine_tune():
    class Broken:
        def make_and_loop(self, model, with_eval=False):
            raise RuntimeError("loop failed")

    policy = PredefinedHonel(Broken(), [True])
    (op,) = ops("cp")
    with policy.begin_fine_tuning_round([op]) as active:
        with pytest.raises(RuntimeError, match="loop failed"):
            active.fine_tune("m", op, [])


LAYER_SIZE = [
    (100, [Sized(5), Sized(9)], 0.15, True),
    (100, [Sized(15)], 0.15, False),  # exactly the threshold
    (100, [], 0.15, True),
    (100, [], 0, False),
    (100, [Sized(40)], 0.5, True),
    (100, LayerGroup([Sized(4), LayerGroup([Sized(4)])]), 0.15, True),
    (0, [Sized(0)], 0.15, False),  # no parameters to compare: no training
    (7, [Sized(1)], 0.15, True),  # real-valued quotient: 1/7 < 0.15
]


@pytest.mark.parametrize("old,new,threshold,expected", LAYER_SIZE, ids=[
    "small", "equal", "empty", "zero-threshold", "custom-threshold", "group", "zero-size",
    "real-division"])
def test_layer_size_table(sizes, old, new, threshold, expected):
    loop = RecordingLoop()
    policy = LayerSizeHonel(loop, threshold=threshold)
    op = LayerOperation("tucker", Sized(old), {})
    with policy.begin_fine_tuning_round([op]) as active:
        assert active.fine_tune("m", op, new) is expected
    assert loop.calls == ([("m", False)] if expected else [])


def test_layer_size_default_threshold_and_real_layers():
    nn = pytest.importorskip("torch").nn
    from vantrel_torch.layers import TorchLinear

    assert LayerSizeHonel(None).threshold == 0.15
    old = TorchLinear.from_native(nn.Linear(100, 100))
    small = [TorchLinear.from_native(nn.Linear(100, 5, bias=False)), TorchLinear.from_native(nn.Linear(5, 100))]
    policy = LayerSizeHonel(RecordingLoop())
    assert policy._should_fine_tune(LayerOperation("svd", old, {}), small) is True
    # a change in place returns the layer itself: same size, no training
    assert policy._should_fine_tune(LayerOperation("abscale", old, {}), old) is False


class EveryOther(Honel):
    """A user's policy: its rule reads nothing an estimate could know."""

    def __init__(self, loop):
        super().__init__(loop)
        self.asked = 0

    def _should_fine_tune(self, layer_operation, new_layers):
        self.asked += 1
        return self.asked % 2 == 1


# the policy, the operations of a round (each replacing a layer of 100
# parameters; ... a blank entry), the size of each one's new layers (None:
# not known before the round); what the policy plans; whether the round
# then trains after exactly those operations
PLANS = [
    ("layer-size", lambda loop: LayerSizeHonel(loop), ("tucker", "cp", None, "svd", "cp"), (40, 10, None, 14, 15),
     [False, True, False, True, False], True),
    ("layer-size-threshold", lambda loop: LayerSizeHonel(loop, threshold=0.5), ("tucker", "cp"), (40, 60),
     [True, False], True),
    ("layer-size-unknown-size", lambda loop: LayerSizeHonel(loop), ("cp", "cp"), (None, 1), [False, True], False),
    ("last-tucker-every-cp", lambda loop: LastTuckerEveryCPHonel(loop), ("tucker", "tucker", "cp", "tucker", "cp"),
     (1,) * 5, [False, True, True, False, True], True),
    ("last-tucker-blank-before-cp", lambda loop: LastTuckerEveryCPHonel(loop), (..., "cp"), (None, 1),
     [False, True], True),
    ("predefined", lambda loop: PredefinedHonel(loop, [1, 0, True, True]), ("tucker", "tucker", "cp", None),
     (1, 1, 1, None), [True, False, True, False], True),
    ("none", lambda loop: NoneHonel(loop), ("tucker", "cp"), (1, 1), [False, False], True),
    # the most it may train: after every operation that replaces a layer
    ("user-policy", EveryOther, ("tucker", None, "cp", "svd"), (1, None, 1, 1), [True, False, True, True], False),
]


@pytest.mark.parametrize("make, names, new_sizes, planned, as_the_round", [row[1:] for row in PLANS],
                         ids=[row[0] for row in PLANS])
def test_a_policy_plans_the_fine_tunings_of_a_round(sizes, make, names, new_sizes, planned, as_the_round):
    """An estimate asks before any round how often a policy will train; the
    plan trains nothing and leaves the policy as it was."""
    loop = RecordingLoop()
    policy = make(loop)
    operations = ops(*names)
    before = dict(vars(policy)) if hasattr(policy, "__dict__") else None
    assert policy._planned_fine_tunings(operations, list(new_sizes)) == planned
    assert loop.calls == [] and policy._operations is None
    if before is not None:
        assert vars(policy) == before
    if not as_the_round:
        return
    answers = []
    with policy.begin_fine_tuning_round(operations) as active:
        for op, size in zip(operations, new_sizes):
            if op is not None and op.name is not None:
                answers.append(active.fine_tune("model", op, [Sized(size)]))
    assert answers == [mark for op, mark in zip(operations, planned) if op is not None and op.name is not None]


def test_a_predefined_plan_of_another_length_is_refused_as_its_round_would_be():
    with pytest.raises(AssertionError, match="^Number of operators do not match number of ft rounds$"):
        PredefinedHonel(RecordingLoop(), [True])._planned_fine_tunings(ops("cp", "cp"), [1, 1])


def test_fine_tuning_is_logged(monkeypatch, caplog):
    monkeypatch.setattr(H, "logger", logging.getLogger("test.honel"))
    caplog.set_level(logging.DEBUG, logger="test.honel")
    (op,) = ops("cp")
    policy = PredefinedHonel(RecordingLoop(), [True])
    with policy.begin_fine_tuning_round([op]) as active:
        active.fine_tune("m", op, [])
    assert [r.getMessage() for r in caplog.records] == ["Fine tuning on (Sized, cp, {})"]


# (the policy's answers for a round of four operations, or None for a call
# outside any round; the debug lines, the only ones)
LOGGED = [
    ("in-a-round", [False, True, False, True],
     ["Fine tuning on (Sized, tucker, {})", "Fine tuning on (Sized, cp, {})"]),
    ("nothing-trained", [False] * 4, []),
    ("outside-a-round", None, ["Fine tuning on (Sized, svd, {})"]),
]


@pytest.mark.parametrize("rounds, lines", [c[1:] for c in LOGGED], ids=[c[0] for c in LOGGED])
def test_each_fine_tuning_is_logged_at_debug_level_only(sizes, monkeypatch, caplog, rounds, lines):
    monkeypatch.setattr(H, "logger", logging.getLogger("test.honel"))
    caplog.set_level(logging.DEBUG, logger="test.honel")
    loop = RecordingLoop()
    if rounds is None:
        op = LayerOperation("svd", Sized(100), {})
        LayerSizeHonel(loop).fine_tune("m", op, [Sized(1)])
    else:
        run_round(PredefinedHonel(loop, rounds), ops("tucker", "tucker", "cp", "cp"))
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.DEBUG, line) for line in lines]
    assert loop.calls == [("m" if rounds is None else "model", False)] * len(lines)


def test_layer_size_threshold_must_be_a_number(sizes):
    policy = LayerSizeHonel(RecordingLoop(), threshold="0.5")
    with pytest.raises(TypeError):
        policy._should_fine_tune(LayerOperation("svd", Sized(10), {}), [Sized(1)])


# each policy class's own public operations: the estimate's planning helper is private
OWN_PUBLIC_OPERATIONS = [
    (Honel, ["fine_tune", "begin_fine_tuning_round"]),
    (NoneHonel, []),
    (PredefinedHonel, []),
    (LastTuckerEveryCPHonel, []),
    (LayerSizeHonel, []),
]


@pytest.mark.parametrize("cls,public", OWN_PUBLIC_OPERATIONS, ids=[row[0].__name__ for row in OWN_PUBLIC_OPERATIONS])
def test_the_policies_public_operations(cls, public):
    assert [name for name in vars(cls) if not name.startswith("_")] == public
