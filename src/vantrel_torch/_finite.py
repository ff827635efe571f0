"""Whether tensors hold NaN or infinite values where a model may not have
them, and where, said so that a user can find them.

A model that computes NaN, or overflows, cannot be evaluated or optimised;
a mask may still hold infinities.  What each kind of tensor may hold:

- ``STRICT`` (parameters, an optimiser's state, a batch's inputs): finite
  values only.
- ``NO_NAN`` (buffers): no NaN; an infinity is a mask's (a buffer of -inf
  added to the logits of classes that never occur).
- ``ROWS`` (outputs): no NaN, and an infinity only in a row whose highest
  value is finite: a masked class's -inf beside the finite scores of the
  others.  A row of -inf alone, or one that holds +inf, is no prediction.
  A row holds the values along the last axis of a tensor of two axes or
  more (a sample's class scores); in one of fewer axes, each value is a row.
"""
import collections.abc

import torch

__all__ = ["STRICT", "NO_NAN", "ROWS", "all_finite", "non_finite_text", "predictions"]

STRICT, NO_NAN, ROWS = "strict", "no NaN", "rows"


def _judged(value):
    # integer and boolean tensors cannot hold NaN or infinity
    return torch.is_tensor(value) and (value.is_floating_point() or value.is_complex())


def predictions(logits):
    """Which rows of ``logits`` (the values along its last axis) are a
    prediction: they hold no NaN and their highest value is finite.  The
    highest of a row that holds NaN is no prediction; a masked class's -inf
    beside finite scores is one."""
    return torch.isfinite(logits.amax(dim=-1)) & ~torch.isnan(logits).any(dim=-1)


def _faults(tensor, rule):
    """The values of ``tensor`` that ``rule`` refuses, as a boolean tensor."""
    if rule == NO_NAN:
        return torch.isnan(tensor)
    faults = ~torch.isfinite(tensor)
    if rule == STRICT or tensor.is_complex() or tensor.dim() < 2 or tensor.shape[-1] == 0 or \
            not bool(faults.any()):
        return faults
    return torch.isnan(tensor) | (faults & ~predictions(tensor).unsqueeze(-1))


def all_finite(values, rule=STRICT):
    """Whether the floating-point and complex tensors among `values` hold
    only what ``rule`` admits; other values are not judged."""
    return not any(bool(_faults(value, rule).any()) for value in values if _judged(value))


def _count_text(tensor, rule):
    """How many values of `tensor` ``rule`` refuses ("1 of its 10 values is
    NaN"), or None when it refuses none."""
    if not _judged(tensor):
        return None
    bad = int(_faults(tensor, rule).sum())
    if bad == 0:
        return None
    nan = int(torch.isnan(tensor).sum())
    kind = "NaN" if nan == bad else "infinite" if nan == 0 else "NaN or infinite"
    text = "{} of its {} values {} {}".format(bad, tensor.numel(), "is" if bad == 1 else "are", kind)
    return text + ", in rows whose highest value is not finite" if rule == ROWS and nan < bad else text


def _tensors(value, where, seen):
    """(where, tensor) for each tensor of `value`: a tensor, or tuples, lists
    and mappings of them, as a forward pass returns or a batch holds."""
    if torch.is_tensor(value):
        yield where, value
        return
    if id(value) in seen:
        return
    if isinstance(value, collections.abc.Mapping):
        items = [("{!r}".format(key), item) for key, item in value.items()]
    elif isinstance(value, (tuple, list)):
        items = [(str(i), item) for i, item in enumerate(value)]
    else:
        return
    seen.add(id(value))
    for key, item in items:
        yield from _tensors(item, where + [key], seen)


def non_finite_text(value, part="element", rule=STRICT):
    """Where the first tensor of `value` that holds values ``rule`` refuses
    is, and how many it holds ("element 0: 64 of its 640 values are NaN";
    the place is left out when `value` is one tensor), or None when there is
    none.  `part` names the elements of a sequence or mapping."""
    for where, tensor in _tensors(value, [], set()):
        text = _count_text(tensor, rule)
        if text is not None:
            return "{} {}: {}".format(part, " -> ".join(where), text) if where else text
    return None
