"""Whether tensors hold NaN or infinite values, and where, said so that a user
can find them."""
import collections.abc

import torch

__all__ = ["all_finite", "non_finite_text"]


def _judged(value):
    # integer and boolean tensors cannot hold NaN or infinity
    return torch.is_tensor(value) and (value.is_floating_point() or value.is_complex())


def all_finite(values):
    """Whether the floating-point and complex tensors among `values` hold finite
    values only; other values are not judged."""
    return all(bool(torch.isfinite(value).all()) for value in values if _judged(value))


def _count_text(tensor):
    """How many values of `tensor` are not finite ("1 of its 10 values is
    NaN"), or None when none is."""
    if not _judged(tensor):
        return None
    bad = tensor.numel() - int(torch.isfinite(tensor).sum())
    if bad == 0:
        return None
    nan = int(torch.isnan(tensor).sum())
    kind = "NaN" if nan == bad else "infinite" if nan == 0 else "NaN or infinite"
    return "{} of its {} values {} {}".format(bad, tensor.numel(), "is" if bad == 1 else "are", kind)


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


def non_finite_text(value, part="element"):
    """Where the first tensor of `value` that holds NaN or infinite values is,
    and how many it holds ("element 0: 64 of its 640 values are NaN"; the
    place is left out when `value` is one tensor), or None when all are
    finite.  `part` names the elements of a sequence or mapping."""
    for where, tensor in _tensors(value, [], set()):
        text = _count_text(tensor)
        if text is not None:
            return "{} {}: {}".format(part, " -> ".join(where), text) if where else text
    return None
