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

import torch
import torch_pruning as tp

from vantrel.framework.graph.surgeon import GraphSurgeon

__all__ = ["TorchGraphSurgeon"]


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


class TorchGraphSurgeon(GraphSurgeon):
    """Prunes channels of one wrapped torch model and adapts every layer that
    consumes them.

    `model_args` are example inputs of the model (a tensor, or a sequence or
    mapping of them), used to trace it.  Inside `cache_dg()` one traced graph
    serves every pruning; outside it each pruning traces the model anew.
    `history` keeps (module name, pruned indices) of every pruning, in order,
    and `replay` applies such a history to this surgeon's model.  `journal`
    keeps every call that reached the graph, as plain data: the pruned layer's
    module name, the indices removed (none for a call left alone because its
    layer was already pruned with a coupled one) and the pass it belongs to;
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
        self._pruned_outputs = None  # modules whose output channels this pass has pruned
        self.history = []
        self.journal = []
        self._taken = 0  # journal entries already handed over
        self._passes = 0

    def _trace(self):
        if self.model_args is None:
            raise ValueError("tracing the model for channel surgery needs example inputs; the surgeon has none")
        native = self.model.native_model
        # tracing switches the model to evaluation mode; keep each module's own mode
        modes = [(module, module.training) for module in native.modules()]
        try:
            with torch.enable_grad():
                return tp.DependencyGraph().build_dependency(native, example_inputs=self.model_args, verbose=False)
        finally:
            for module, training in modes:
                module.training = training

    @contextlib.contextmanager
    def cache_dg(self):
        if self._graph is not None:  # already inside a caching pass
            yield self
            return
        self._graph = self._trace()
        self._pruned_outputs = set()
        self._passes += 1
        try:
            yield self
        finally:
            self._graph = None
            self._pruned_outputs = None

    def prune_channels(self, layer, idxs):
        """Removes the output channels `idxs` of the wrapped `layer` and the
        matching inputs of every layer that consumes them.  Refuses, before
        changing anything, a pruning that would leave any layer without a
        channel."""
        native = layer.to_native() if hasattr(layer, "to_native") else layer
        idxs = _checked_idxs(native, idxs)
        if not idxs:
            return
        graph = self._graph if self._graph is not None else self._trace()
        if native not in graph.module2node:
            raise ValueError("{!r} is not a layer of the model being pruned".format(layer))
        name = graph._module2name.get(native, "")
        if self._pruned_outputs is not None and native in self._pruned_outputs:
            # pruned earlier in this pass, with the group it is coupled to
            self.journal.append({"layer": name, "idxs": None, "skipped": "coupled", "pass": self._passes})
            return
        pruner = graph.get_pruner_of_module(native)
        group = graph.get_pruning_group(native, pruner.prune_out_channels, idxs)
        self._refuse_emptying(graph, group)
        group.prune(record_history=False)
        self.history.append((name, list(idxs)))
        self.journal.append({"layer": name, "idxs": list(idxs), "skipped": None,
                             "pass": self._passes if self._graph is not None else None})
        if self._pruned_outputs is not None:
            self._pruned_outputs.update(
                dep.target.module for dep, _ in group if graph.is_out_channel_pruning_fn(dep.handler))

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
