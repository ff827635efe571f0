"""Channel surgery on torch models.

Removing output channels from one layer must shrink every layer that reads
them: the next convolutions and linear layers, batch norms, the other branch
of a residual addition, the right slice of a concatenation, the features a
flatten hands to a linear head.  Torch-Pruning's dependency graph traces the
model once and knows all of these couplings; the surgeon asks it for the
group of one pruning and applies it.
"""
import contextlib
import numbers

import numpy as np
import torch
import torch_pruning as tp
from torch import nn

from vantrel.framework.graph.surgeon import GraphSurgeon
from vantrel.vexceptions import GraphParsingError
from vantrel.vlogger import getLogger

from .graph import FIXED_MODULES, FixedChannels, fixed_channel_modules
from .layers import _row_norms, wrap_native

__all__ = ["TorchGraphSurgeon"]

logger = getLogger(__name__)

# layers whose weights hold one row (or column block) per output channel
_WEIGHTED = (nn.modules.conv._ConvNd, nn.Linear)


def _output_channels(native):
    for name in ("out_channels", "out_features", "num_features"):
        value = getattr(native, name, None)
        if isinstance(value, int):
            return value
    raise TypeError("cannot prune output channels of a {} layer".format(type(native).__name__))


def _checked_idxs(native, idxs):
    """The indices as sorted distinct ints, each a channel of `native`."""
    if isinstance(idxs, (str, bytes)) or not hasattr(idxs, "__iter__"):
        raise TypeError("channel indices must be a sequence of integers, got {!r}".format(idxs))
    count = _output_channels(native)
    chosen = set()
    for idx in idxs:
        # plain ints, as the primitives hand them over, skip the abstract-class check
        if type(idx) is not int and (not isinstance(idx, numbers.Integral) or isinstance(idx, bool)):
            raise TypeError("channel indices must be integers, got {!r}".format(idx))
        if not 0 <= idx < count:
            raise ValueError("channel index {} is out of range for {} output channels".format(idx, count))
        chosen.add(int(idx))
    return sorted(chosen)


def _grouped(module):
    """A convolution split into groups that is not depthwise (one input and
    one output per group): its channels cannot be removed one by one."""
    return (isinstance(module, nn.modules.conv._ConvNd) and module.groups > 1
            and not module.groups == module.in_channels == module.out_channels)


def _per_group(idxs, count, groups):
    """The removed positions inside each group, group by group."""
    size = count // groups
    local = [[] for _ in range(groups)]
    for idx in sorted(idxs):
        local[idx // size].append(idx % size)
    return local


def _uneven_grouped_change(graph, group):
    """The first grouped convolution that `group` would corrupt, or None.

    Torch keeps a grouped convolution's `groups`, so its channels must leave
    every group alike: outputs in equal numbers per group, and inputs at the
    same positions in every group (the weight holds one group's inputs, and
    Torch-Pruning cuts those positions from all of them).  A transposed
    grouped convolution stores a group's outputs only and is never cut."""
    for dep, idxs in group:
        module = dep.target.module
        if not _grouped(module):
            continue
        if graph.is_out_channel_pruning_fn(dep.handler):
            if module.transposed:
                return module
            if len({len(p) for p in _per_group(idxs, module.out_channels, module.groups)}) > 1:
                return module
        elif graph.is_in_channel_pruning_fn(dep.handler):
            if module.transposed:
                return module
            if len({tuple(p) for p in _per_group(idxs, module.in_channels, module.groups)}) > 1:
                return module
    return None


def _fixed_shape_change(graph, group, fixed):
    """The first layer of `group` whose channels the model's code reads
    through a fixed shape (see `fixed_channel_modules`), or None: the cut
    would leave a reshape or an attention's heads with sizes that no longer
    match what they are given."""
    if fixed is None:
        return None
    for dep, _ in group:
        module = dep.target.module
        if module in fixed.readers:
            return module
        if module in fixed.producers and graph.is_out_channel_pruning_fn(dep.handler):
            return module
    return None


# the operations Torch-Pruning sees where a model may fix a shape
_SHAPING = {tp.ops.OPTYPE.RESHAPE, tp.ops.OPTYPE.SPLIT, tp.ops.OPTYPE.UNBIND, tp.ops.OPTYPE.EXPAND,
            tp.ops.OPTYPE.MHA}


def _fixed_channels(native, graph):
    """The FixedChannels of `native`, whose dependency graph is `graph`.  A
    model without a reshape, a split or a module that fixes its channels
    needs no walk of its fx trace: a fully convolutional one.  A flatten
    before a classifier counts as a reshape in the dependency graph, so most
    classifiers are walked."""
    if not any(node.type in _SHAPING for node in graph.module2node.values()) and not any(
            isinstance(module, FIXED_MODULES) for module in native.modules()):
        return FixedChannels(frozenset(), frozenset())
    return fixed_channel_modules(native)


def _own_tensors(module):
    """The tensors of more than one value that `module` holds beside its
    weight and bias when it is a convolution or a linear layer: the learned
    gain per output channel of a subclass (a weight-standardised
    convolution), a mask.  Torch-Pruning cuts a layer's weight and bias
    only, and a tensor left whole no longer matches the weight it meets in
    the forward pass."""
    if not isinstance(module, _WEIGHTED):
        return []
    held = list(module._parameters.items()) + list(module._buffers.items())
    return [(name, tensor) for name, tensor in held
            if name not in ("weight", "bias") and tensor is not None and tensor.numel() > 1]


def _weight_cut(module, out, idxs):
    """(axis, positions): where a cut of the channels `idxs` of `module`, its
    outputs when `out` else its inputs, takes entries from its weight.  A
    grouped convolution's weight holds one group's inputs, and every group
    loses the same positions (see `_uneven_grouped_change`)."""
    transposed = getattr(module, "transposed", False)
    if out:
        return (1 if transposed else 0), sorted(idxs)
    axis = 0 if transposed else 1
    size = module.weight.shape[axis]
    return axis, sorted({idx % size for idx in idxs})


def _counts_inputs_too(module, tensor):
    """Whether the first axis of `tensor`, of the length of `module`'s output
    channels, may as well count its inputs: a square layer (8 to 8) may hold
    a gain per output or a scale per input, as `x * scale` before its
    weight, and the shape alone does not tell which.  A depthwise
    convolution's input and output channels are one and the same."""
    inputs = getattr(module, "in_channels", getattr(module, "in_features", None))
    if tensor.shape[0] != inputs:
        return False
    groups = getattr(module, "groups", 1)
    return not groups == inputs == _output_channels(module) > 1


def _own_tensor_cuts(graph, group):
    """(cuts, module): how a cut of `group` takes the layers' own tensors (see
    `_own_tensors`) along, as [(module, name, axis, positions kept)], or the
    first layer holding one that no rule places, with its name.

    A tensor laid out like the weight (as many axes, each of the weight's
    extent or 1, as a gain of shape (out, 1, 1, 1) is) loses the entries
    the weight loses, on the same axis.  Any other tensor whose first axis
    counts the output channels (a gain vector) loses the cut output
    channels there and stays whole when the layer's inputs are cut, unless
    that axis may as well count the inputs (see `_counts_inputs_too`).  Of
    any other tensor, which of its entries follow which channel is not
    known."""
    cuts = []
    for dep, idxs in group:
        module = dep.target.module
        own = _own_tensors(module)
        out = graph.is_out_channel_pruning_fn(dep.handler)
        if not own or not (out or graph.is_in_channel_pruning_fn(dep.handler)):
            continue
        axis, removed = _weight_cut(module, out, idxs)
        shape = module.weight.shape
        for name, tensor in own:
            if tensor.dim() == len(shape) and all(t in (1, w) for t, w in zip(tensor.shape, shape)):
                if tensor.shape[axis] == 1:  # one value for every channel of that axis
                    continue
                at, gone = axis, removed
            elif tensor.shape[0] == _output_channels(module) and not _counts_inputs_too(module, tensor):
                if not out:
                    continue
                at, gone = 0, sorted(idxs)
            else:
                return [], (module, name)
            gone = set(gone)
            cuts.append((module, name, at, [i for i in range(tensor.shape[at]) if i not in gone]))
    return cuts, None


def _cut_own_tensor(module, name, axis, kept):
    """Keeps the entries `kept` of `module`'s tensor `name` along `axis`, as
    Torch-Pruning keeps a weight's: a parameter stays a parameter, with its
    gradient cut alike."""
    tensor = getattr(module, name)
    index = torch.tensor(kept, dtype=torch.long, device=tensor.device)
    with torch.no_grad():
        values = torch.index_select(tensor, axis, index)
    if name in module._buffers:
        module._buffers[name] = values
        return
    parameter = nn.Parameter(values, requires_grad=tensor.requires_grad)
    if tensor.grad is not None:
        parameter.grad = torch.index_select(tensor.grad, axis, index)
    module._parameters[name] = parameter


def _pass_start_weights(native):
    """The weight of every layer of `native` whose channels a pruning ranks
    by their norms, as it is now, with the tensor's version.  A cut gives a
    layer new weight tensors and leaves these alone, so they keep telling the
    channels' norms as a pass began; no copy is made."""
    kept = {}
    for module in native.modules():
        if isinstance(module, _WEIGHTED + (nn.modules.batchnorm._BatchNorm,)):
            weight = getattr(module, "weight", None)
            if isinstance(weight, torch.Tensor):
                kept[module] = (weight, weight._version)
    return kept


def _weight_of(module, at_start, axis, count):
    """The weight of `module` as the pass began, when `at_start` holds it
    unchanged in place and with `count` entries along `axis` (the channels it
    is ranked by are still all there, at the same positions); else as it is
    now."""
    weight = module.weight
    kept = at_start.get(module) if at_start is not None else None
    if kept is not None and kept[0]._version == kept[1] and kept[0].shape[axis] == count:
        weight = kept[0]
    return weight.detach().cpu().numpy()


def _cut_norms(graph, dep, n, at_start=None):
    """The n-norm of each channel that `dep` cuts from its layer, by the
    layer's own channel index, or None when the layer holds no weights of its
    channels (activations, additions) or shares them across groups.  With
    `at_start` (see `_pass_start_weights`) the weights are read as they were
    before the cuts made since, where the channel positions still agree: a
    layer already cut on its outputs is ranked by its full rows."""
    module = dep.target.module
    if isinstance(module, nn.modules.batchnorm._BatchNorm):
        if not module.affine or not graph.is_out_channel_pruning_fn(dep.handler):
            return None
        return np.abs(_weight_of(module, at_start, 0, module.weight.shape[0]).astype(np.float64))
    if not isinstance(module, _WEIGHTED):
        return None
    transposed = getattr(module, "transposed", False)
    if graph.is_out_channel_pruning_fn(dep.handler):
        layer = wrap_native(module)
        if at_start is None:
            return np.asarray(layer.norm(n), dtype=np.float64)
        axis = 1 if transposed else 0
        weight = _weight_of(module, at_start, axis, module.weight.shape[axis])
        return np.asarray(_row_norms(layer._rows_per_output(weight), n), dtype=np.float64)
    if not graph.is_in_channel_pruning_fn(dep.handler) or getattr(module, "groups", 1) > 1:
        return None
    # the columns of one input: axis 1 of a forward weight, axis 0 of a transposed one
    axis = 0 if transposed else 1
    weight = _weight_of(module, at_start, axis, module.weight.shape[axis])
    by_input = weight if transposed else np.swapaxes(weight, 0, 1)
    return np.linalg.norm(by_input.reshape(by_input.shape[0], -1).astype(np.float64), ord=n, axis=1)


def _member_norms(graph, group, total):
    """The group's `total` (by its root layer's channels) for each other layer
    whose output channels the group cuts one for one with the root's, by
    that layer's own channel index: {module: norms}."""
    count = len(total)
    members = {}
    for item in group:
        dep = item.dep
        if not graph.is_out_channel_pruning_fn(dep.handler) or not isinstance(dep.target.module, _WEIGHTED):
            continue
        if len(item.idxs) != count or any(root is None for root in item.root_idxs):
            continue
        if sorted(item.idxs) != list(range(count)) or sorted(item.root_idxs) != list(range(count)):
            continue
        norms = np.empty(count, dtype=np.float64)
        norms[list(item.idxs)] = total[list(item.root_idxs)]
        members[dep.target.module] = norms
    return members


# Torch-Pruning's steps that follow channels through an operation, and the
# operation they follow them through
_FOLLOWING = {"update_reshape_index_mapping": "a reshape", "update_split_index_mapping": "a split",
              "update_unbind_index_mapping": "an unbind", "update_expand_index_mapping": "an expand",
              "update_concat_index_mapping": "a concatenation", "update_slice_index_mapping": "a slice"}
# of those, the operations a model's code may give fixed sizes (see `fixed_channel_modules`)
_SIZED = {"a reshape", "a split", "an unbind", "an expand"}


def _failed_step(error):
    """The function of Torch-Pruning, the innermost one, that `error` went
    through, or None."""
    step, frame = None, error.__traceback__
    while frame is not None:
        if frame.tb_frame.f_globals.get("__name__", "").startswith("torch_pruning."):
            step = frame.tb_frame.f_code.co_name
        frame = frame.tb_next
    return step


def _named_layers(native, modules):
    names = sorted(name for name, module in native.named_modules() if module in modules)
    if not names:
        return None
    return names[0] if len(names) == 1 else "{} and {} other layer{}".format(
        names[0], len(names) - 1, "" if len(names) == 2 else "s")


def _untraceable(native, error):
    """Why no channel of `native` can be pruned, in words, when Torch-Pruning
    fails to build its dependency graph with `error`.  Where it failed to
    follow channels through an operation, the words name the operation and,
    for one with sizes fixed in the model's code (a channel shuffle's view),
    the layers whose channels it regroups."""
    head = "no channel of {} can be pruned: ".format(type(native).__name__)
    operation = _FOLLOWING.get(_failed_step(error))
    if operation is None:
        return head + "its channel dependencies cannot be traced ({}: {})".format(type(error).__name__, error)
    fixed = fixed_channel_modules(native) if operation in _SIZED else None
    layers = _named_layers(native, fixed.producers | fixed.readers) if fixed is not None else None
    if layers is not None:
        return head + ("its code regroups the channels of {} through {} with fixed sizes (a channel shuffle, for "
                       "instance), and which channel of one layer feeds which of the next cannot be followed "
                       "through it".format(layers, operation))
    return head + "which channel of one layer feeds which of the next cannot be followed through {}".format(operation)


@contextlib.contextmanager
def _restored_on_failure(modules):
    """Puts `modules` (those a cut changes) back as they were when the body
    raises: Torch-Pruning cuts a group one layer after the other, and a
    failure half way would leave the producer cut and its consumers not."""
    saved = [(m, dict(m.__dict__), dict(m._parameters), dict(m._buffers)) for m in modules]
    try:
        yield
    except BaseException:
        for module, attributes, parameters, buffers in saved:
            module.__dict__.clear()
            module.__dict__.update(attributes)
            module._parameters.clear()
            module._parameters.update(parameters)
            module._buffers.clear()
            module._buffers.update(buffers)
        raise


class TorchGraphSurgeon(GraphSurgeon):
    """Prunes channels of one wrapped torch model and adapts every layer that
    consumes them.

    `model_args` are example inputs of the model (a tensor, or a sequence or
    mapping of them), used to trace it.  Inside `cache_dg()` one traced graph
    serves every pruning; outside it each pruning traces the model anew.
    `history` keeps (module name, pruned indices) of every pruning, in order,
    and `replay` applies such a history to this surgeon's model.  A pruning
    left out (see `prune_channels`) is not in it.  `journal` keeps every call
    that reached the graph, as plain data: the pruned layer's module name, the
    indices removed (none for a call left alone, with the reason: "coupled"
    for a layer already pruned in this pass with one it is coupled to,
    "uneven-groups", "fixed-shape" or "own-tensor" for a cut left out) and
    the pass it belongs to;
    `take_journal()` hands over the entries not yet taken, so that each
    operation's record says what that operation did.

    A `cache_dg()` pass is one pruning run over the model, and in it each
    layer's output channels are pruned once.  Pruning a layer also prunes the
    layers coupled to it (the convolutions whose outputs a residual addition
    joins): they share one channel set.  When the run later reaches one of
    those layers, the call leaves it as it is; pruning it again would take the
    share off the already narrowed group, and a group of m coupled layers
    would keep (1 - ratio)^m of its channels instead of 1 - ratio.
    """

    def __init__(self, model, model_args):
        super().__init__(model, model_args)
        self._graph = None
        self._fixed = None  # the pass's FixedChannels
        self._pruned_outputs = None  # modules whose output channels this pass has pruned
        self._pass_weights = None  # the layers' weights as this pass began
        # the pass's group norms, by member layer, and the channels each cut
        # layer kept: a layer coupled to one already cut is ranked from them
        self._group_norms = None
        self._kept = None
        self.history = []
        self.journal = []
        self._taken = 0  # journal entries already handed over
        self._passes = 0

    def _trace(self):
        """Torch-Pruning's dependency graph of the model; a model it cannot
        build one for raises GraphParsingError naming the reason."""
        if self.model_args is None:
            raise ValueError("tracing the model for channel surgery needs example inputs; the surgeon has none")
        native = self.model.native_model
        # tracing switches the model to evaluation mode; keep each module's own mode
        modes = [(module, module.training) for module in native.modules()]
        try:
            with torch.enable_grad():
                return tp.DependencyGraph().build_dependency(native, example_inputs=self.model_args, verbose=False)
        except Exception as error:  # the build fails in any way on what it does not know (a channel shuffle)
            logger.debug("Torch-Pruning's dependency graph of %s failed: %s: %s", type(native).__name__,
                         type(error).__name__, error)
            raise GraphParsingError(_untraceable(native, error)) from error
        finally:
            for module, training in modes:
                module.training = training

    @contextlib.contextmanager
    def cache_dg(self):
        if self._graph is not None:  # already inside a caching pass
            yield self
            return
        self._graph = self._trace()
        self._fixed = _fixed_channels(self.model.native_model, self._graph)
        self._pruned_outputs = set()
        self._pass_weights = _pass_start_weights(self.model.native_model)
        self._group_norms, self._kept = {}, {}
        self._passes += 1
        try:
            yield self
        finally:
            self._graph = self._fixed = None
            self._pruned_outputs = None
            self._pass_weights = None
            self._group_norms = self._kept = None

    def _graph_of(self, native, layer):
        graph = self._graph if self._graph is not None else self._trace()
        if native not in graph.module2node:
            raise ValueError("{!r} is not a layer of the model being pruned".format(layer))
        return graph

    def channel_norms(self, layer, n):
        """The n-norm of each output channel of the wrapped `layer`, summed
        over every layer that a pruning of the channel cuts it from: the
        output rows of the convolutions and linear layers that produce it (the
        layers a residual addition joins share their channels), the scale of
        the batch norms that normalise it, and the input columns of the layers
        that read it.  A coupled group is so ranked as a whole, not by the
        first layer of it that a pruning run reaches (a stem with one input
        says little about the channels the whole residual stream carries).

        Inside a `cache_dg()` pass the weights are those the pass began with:
        every layer is ranked on the model as it was before the pass cut
        anything, not as the cuts made so far left its neighbours (a reader
        already cut on its outputs would bring fewer rows to the sum).  A
        group's norms are computed once in a pass: a layer cut with a group
        whose norms were asked for before the cut gets them on the channels it
        kept (the pass leaves it alone: its group is cut)."""
        native = layer.to_native() if hasattr(layer, "to_native") else layer
        count = _output_channels(native)
        graph = self._graph_of(native, layer)
        known = self._known_norms(native, n, count)
        if known is not None:
            return known
        pruner = graph.get_pruner_of_module(native)
        group = graph.get_pruning_group(native, pruner.prune_out_channels, list(range(count)))
        total = np.zeros(count, dtype=np.float64)
        for item in group:
            norms = _cut_norms(graph, item.dep, n, self._pass_weights)
            if norms is None:
                continue
            for idx, root in zip(item.idxs, item.root_idxs):
                if root is not None:
                    total[root] += norms[idx]
        if self._group_norms is not None:
            for member, norms in _member_norms(graph, group, total).items():
                self._group_norms[member, n] = norms
        return total

    def _known_norms(self, native, n, count):
        """The norms of a layer this pass has cut with its group, from the
        group's norms as they were computed before the cut; None when they
        were not."""
        if self._group_norms is None or not self._pruned_outputs or native not in self._pruned_outputs:
            return None
        if native not in self._kept:
            return None
        norms = self._group_norms.get((native, n))
        kept = self._kept[native]
        if norms is None or len(kept) != count or (len(kept) and kept[-1] >= len(norms)):
            return None
        return norms[kept]

    def prune_channels(self, layer, idxs):
        """Removes the output channels `idxs` of the wrapped `layer` and the
        matching inputs of every layer that consumes them.  Refuses, before
        changing anything, a pruning that would leave any layer without a
        channel.  A pruning that would take the channels of a grouped
        convolution unevenly from its groups is left out, with a debug line;
        a pruning that would change the channels of a layer that the model's
        code reads through a fixed shape (attention heads, a channel shuffle,
        a reshape with literal sizes) is left out likewise.  A tensor that a
        convolution or linear layer holds beside its weight and bias (a gain
        per output channel) is cut with the channels it follows; a cut that
        would reach one whose entries follow no known channel is left out.
        A failure while cutting puts every layer back as it was."""
        native = layer.to_native() if hasattr(layer, "to_native") else layer
        idxs = _checked_idxs(native, idxs)
        if not idxs:
            return
        graph = self._graph_of(native, layer)
        name = graph._module2name.get(native, "")
        this_pass = self._passes if self._graph is not None else None
        if self._pruned_outputs is not None and native in self._pruned_outputs:
            # pruned earlier in this pass, with the group it is coupled to
            self.journal.append({"layer": name, "idxs": None, "skipped": "coupled", "pass": this_pass})
            return
        pruner = graph.get_pruner_of_module(native)
        group = graph.get_pruning_group(native, pruner.prune_out_channels, idxs)
        # read through a fixed shape, the group's channels are not known to
        # map one to one (a shuffle): it is left out before it is judged
        fixed = self._fixed if self._graph is not None else _fixed_channels(self.model.native_model, graph)
        held = _fixed_shape_change(graph, group, fixed)
        if held is not None:
            logger.debug("channel pruning of %s left out: the model reads the channels of %s through a fixed shape",
                         name or type(native).__name__, graph._module2name.get(held, "a layer"))
            self.journal.append({"layer": name, "idxs": None, "skipped": "fixed-shape", "pass": this_pass})
            return
        self._refuse_emptying(graph, group)
        grouped = _uneven_grouped_change(graph, group)
        if grouped is not None:
            logger.debug("channel pruning of %s left out: it would take channels unevenly from the groups of %s (%s)",
                         name or type(native).__name__, graph._module2name.get(grouped, "a layer"), grouped)
            self.journal.append({"layer": name, "idxs": None, "skipped": "uneven-groups", "pass": this_pass})
            return
        own_cuts, unplaced = _own_tensor_cuts(graph, group)
        if unplaced is not None:
            holder, tensor = unplaced
            logger.debug("channel pruning of %s left out: %s holds its own %r of shape %s, whose entries follow no "
                         "channel of its weight that can be told", name or type(native).__name__,
                         graph._module2name.get(holder, "a layer"), tensor, tuple(getattr(holder, tensor).shape))
            self.journal.append({"layer": name, "idxs": None, "skipped": "own-tensor", "pass": this_pass})
            return
        try:
            touched = self._touched_modules(group)
            cut = {}
            if self._kept is not None:
                cut = {dep.target.module: (_output_channels(dep.target.module), dep_idxs) for dep, dep_idxs in group
                       if graph.is_out_channel_pruning_fn(dep.handler) and isinstance(dep.target.module, _WEIGHTED)}
            with _restored_on_failure(touched):
                group.prune(record_history=False)
                for cut_tensor in own_cuts:
                    _cut_own_tensor(*cut_tensor)
        except BaseException:
            if self._graph is not None:  # its nodes may point at the layers as they were cut
                self._graph = self._trace()
            raise
        self.history.append((name, list(idxs)))
        self.journal.append({"layer": name, "idxs": list(idxs), "skipped": None, "pass": this_pass})
        if self._pruned_outputs is not None:
            self._pruned_outputs.update(
                dep.target.module for dep, _ in group if graph.is_out_channel_pruning_fn(dep.handler))
        for module, (before, removed) in cut.items():
            removed = set(removed)
            self._kept[module] = np.array([i for i in range(before) if i not in removed], dtype=np.int64)

    def _touched_modules(self, group):
        """The modules a cut of `group` changes: its layers, and for a
        parameter the model holds outside any layer, the modules that hold it
        (Torch-Pruning replaces it there)."""
        touched = {}
        for dep, _ in group:
            target = dep.target.module
            if isinstance(target, nn.Module):
                touched[id(target)] = target
                continue
            for module in self.model.native_model.modules():
                if any(value is target for value in module._parameters.values()):
                    touched[id(module)] = module
        return list(touched.values())

    @staticmethod
    def _refuse_emptying(graph, group):
        for dep, dep_idxs in group:
            module = dep.target.module
            if graph.is_out_channel_pruning_fn(dep.handler):
                count, what = graph.get_out_channels(module), "output"
            elif graph.is_in_channel_pruning_fn(dep.handler):
                count, what = graph.get_in_channels(module), "input"
            else:
                continue
            if count is not None and len(set(dep_idxs)) >= count:
                raise ValueError("pruning these channels would leave {} ({}) with no {} channel".format(
                    graph._module2name.get(module, "a layer"), type(module).__name__, what))

    def take_journal(self):
        """The journal entries added since the last call (copies)."""
        entries, self._taken = self.journal[self._taken:], len(self.journal)
        return [dict(entry, idxs=None if entry["idxs"] is None else list(entry["idxs"])) for entry in entries]

    def replay(self, history):
        """Applies a history of prunings, (module name, indices) each, to this
        surgeon's model."""
        native = self.model.native_model
        modules = dict(native.named_modules())
        with self.cache_dg():
            # a history holds the prunings as they happened: replay each one
            pruned_outputs, self._pruned_outputs = self._pruned_outputs, None
            try:
                for name, idxs in history:
                    if name not in modules:
                        raise KeyError("the model has no layer named {!r}".format(name))
                    self.prune_channels(modules[name], idxs)
            finally:
                self._pruned_outputs = pruned_outputs
