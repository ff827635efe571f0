"""Computation graphs of wrapped torch models, traced with torch.fx.

A :class:`ModelGraph` holds the traced nodes in execution order: the model's
inputs, its outputs, one node per call of a submodule (carrying that module's
layer wrapper) and one per other operation (additions, activations written as
functions, reshapes...).  Given example inputs, a layer node also knows how
many axes its output has.  Graph views return new graphs; the model is never
touched.
"""
import collections
import itertools

import torch
import torch.fx
from torch import nn

from vantrel import vlogger
from vantrel.vexceptions import GraphParsingError

from ._device import move_to
from ._modes import eval_mode
from .layers import wrapper_class_for

logger = vlogger.getLogger(__name__)

__all__ = ["FIXED_MODULES", "FixedChannels", "GraphNode", "ModelGraph", "NodeSelection", "fixed_channel_modules",
           "parse_model"]

INPUT, OUTPUT, LAYER, OPERATION = "input", "output", "layer", "operation"

_KINDS = {"placeholder": INPUT, "output": OUTPUT, "call_module": LAYER}


class GraphNode:
    """One traced node: its fx name, its kind and, for a module call, the
    layer wrapper of that module, the number of axes of its output (None
    when no example pass measured it) and whether its tensors are shared."""

    __slots__ = ("name", "kind", "layer", "shares_tensors", "_ndim", "_shapes", "_path")

    def __init__(self, name, kind, layer=None, output_ndim=None, shapes=None, path=None, shares_tensors=False):
        self.name, self.kind, self.layer = name, kind, layer
        # whether the module's parameters or buffers are also used outside its
        # calls (tied to another module, or read by the forward pass itself)
        self.shares_tensors = shares_tensors
        # `shapes` measures the output of the module at `path` when first asked
        self._ndim, self._shapes, self._path = output_ndim, shapes, path

    @property
    def output_ndim(self):
        # measured on first use: most graphs are only walked for their edges
        if self._shapes is not None:
            shapes, self._shapes = self._shapes, None
            self._ndim = shapes.ndim_of(self._path)
        return self._ndim

    def __repr__(self):
        return "<GraphNode {} {}{}>".format(self.name, self.kind,
                                            "" if self.layer is None else " " + type(self.layer).__name__)


class NodeSelection:
    """Some nodes of one graph, in graph order."""

    def __init__(self, graph, indices):
        self.graph = graph
        self.indices = list(indices)

    def __len__(self):
        return len(self.indices)

    def __iter__(self):
        return (self.graph.nodes[i] for i in self.indices)

    def to_layers(self):
        """The selected nodes' layer wrappers in graph order; a module called
        twice gives its layer once."""
        return _unique_layers(self)

    def __repr__(self):
        return "<NodeSelection of {} nodes>".format(len(self.indices))


def _unique_layers(nodes):
    seen, layers = set(), []
    for node in nodes:
        if node.layer is not None and id(node.layer) not in seen:
            seen.add(id(node.layer))
            layers.append(node.layer)
    return layers


class ModelGraph:
    """Nodes in execution order and the edges between them (producer to
    consumer), as lists of node positions."""

    def __init__(self, nodes, successors):
        self.nodes = list(nodes)
        self.successors = [list(s) for s in successors]
        self.predecessors = [[] for _ in self.nodes]
        for source, targets in enumerate(self.successors):
            for target in targets:
                self.predecessors[target].append(source)

    def __len__(self):
        return len(self.nodes)

    def __iter__(self):
        return iter(self.nodes)

    def __repr__(self):
        return "<ModelGraph of {} nodes>".format(len(self.nodes))

    def edges(self):
        """(producer name, consumer name) pairs."""
        return [(self.nodes[s].name, self.nodes[t].name) for s, targets in enumerate(self.successors)
                for t in targets]

    def nodes_layer_filter(self, condition):
        """The nodes that call a layer for which ``condition(layer)`` is true."""
        return NodeSelection(self, [i for i, node in enumerate(self.nodes)
                                    if node.layer is not None and condition(node.layer)])

    def subgraph(self, selection, preserve_connectivity=False):
        """A graph of the selected nodes.  With ``preserve_connectivity`` a
        node is linked to every selected node that it reaches through
        unselected ones only; without, only direct edges are kept."""
        if isinstance(selection, NodeSelection):
            if selection.graph is not self:
                raise ValueError("subgraph: the selection was made on another graph")
            indices = selection.indices
        else:
            indices = list(selection)
        keep = sorted(set(indices))
        if preserve_connectivity:
            return self._contracted(keep)
        position = {old: new for new, old in enumerate(keep)}
        successors = [[position[t] for t in self.successors[old] if t in position] for old in keep]
        return ModelGraph([self.nodes[i] for i in keep], successors)

    def _contracted(self, keep):
        kept = set(keep)
        # first kept nodes reachable from each node through unkept ones, filled
        # in reverse execution order so every successor is known already
        reach = [None] * len(self.nodes)
        for i in range(len(self.nodes) - 1, -1, -1):
            found = set()
            for t in self.successors[i]:
                if t in kept:
                    found.add(t)
                else:
                    found |= reach[t]
            reach[i] = found
        position = {old: new for new, old in enumerate(keep)}
        successors = [sorted(position[t] for t in reach[old]) for old in keep]
        return ModelGraph([self.nodes[i] for i in keep], successors)

    def endpoints_trimmed_view(self):
        """The graph without its end nodes: those that no node feeds (the
        input side) and those that feed no node (the output side)."""
        inner = [i for i in range(len(self.nodes)) if self.predecessors[i] and self.successors[i]]
        return self.subgraph(inner)

    def computational_view(self):
        """The graph of the nodes that call a layer, linked through the
        operations between them."""
        layers = [i for i, node in enumerate(self.nodes) if node.kind == LAYER]
        if len(layers) == len(self.nodes):
            return self
        return self.subgraph(layers, preserve_connectivity=True)

    def to_layers(self):
        """The layer wrappers of the graph's nodes, in graph order, each once."""
        return _unique_layers(self.nodes)


class _LayerTracer(torch.fx.Tracer):
    """Stops at the modules that the model's flat view counts as layers, so
    that both views meet the same layers: besides fx's own leaves (the
    modules of torch.nn), a module of a kind the engine wraps, a subclass
    of nn.Conv2d defined in the user's code included, and any module without
    children other than a container (an empty group made by a replacement
    holds no layer)."""

    def __init__(self):
        super().__init__()
        # ids of the parameters and buffers the forward pass reads itself,
        # outside the calls of the modules that hold them
        self.fetched = set()

    def is_leaf_module(self, module, qualname):
        if super().is_leaf_module(module, qualname) or wrapper_class_for(module) is not None:
            return True
        return not isinstance(module, nn.Sequential) and next(module.children(), None) is None

    def getattr(self, attr, attr_val, parameter_proxy_cache):
        if torch.is_tensor(attr_val):
            self.fetched.add(id(attr_val))
        return super().getattr(attr, attr_val, parameter_proxy_cache)


def _output_ndims(model, targets, inputs):
    """Number of axes of each called module's output in one pass over
    ``inputs`` (evaluation mode, no gradient), by module path; None for a
    module whose calls disagree or give no tensor.  An empty mapping when the
    pass fails: the shapes are then unknown, and nothing is guessed."""
    seen, handles = {}, []

    def hook_for(path):
        def hook(module, args, output):
            seen.setdefault(path, set()).add(output.dim() if torch.is_tensor(output) else None)
        return hook

    try:
        for path in set(targets):
            handles.append(model.get_submodule(path).register_forward_hook(hook_for(path)))
        reference = next(iter(model.parameters()), None)
        if reference is not None:
            inputs = move_to(inputs, reference.device)
        with torch.no_grad(), eval_mode(model):
            if isinstance(inputs, dict):
                model(**inputs)
            elif isinstance(inputs, (list, tuple)):
                model(*inputs)
            else:
                model(inputs)
    except Exception as error:  # a pass on random inputs may fail in any way; the shapes stay unknown
        logger.debug("The example pass over %s failed (%s: %s): output shapes are unknown",
                     type(model).__name__, type(error).__name__, error)
        return {}
    finally:
        for handle in handles:
            handle.remove()
    return {path: next(iter(ndims)) if len(ndims) == 1 else None for path, ndims in seen.items()}


class _LazyShapes:
    """The output axes of a graph's module calls, measured by one example
    pass the first time any node asks."""

    def __init__(self, model, targets, inputs):
        self.model, self.targets, self.inputs = model, targets, inputs
        self._ndims = None

    def ndim_of(self, path):
        if self._ndims is None:
            self._ndims = _output_ndims(self.model, self.targets, self.inputs)
            self.model = self.inputs = None
        return self._ndims.get(path)


def _shared_tensor_paths(model, graph, fetched):
    """Module paths of the called modules whose parameters or buffers are also
    used elsewhere: held by another module as well (tied weights), or read
    directly by the traced forward pass (``fetched``, ids of the tensors it
    read, and the graph's own attribute reads)."""
    owners = {}
    for module in model.modules():  # each module once, however many names it has
        for tensor in itertools.chain(module.parameters(recurse=False), module.buffers(recurse=False)):
            owners.setdefault(id(tensor), set()).add(id(module))
    read = set(fetched)
    for fx_node in graph.nodes:
        if fx_node.op == "get_attr":
            value = model
            for part in fx_node.target.split("."):
                value = getattr(value, part, None)
            if torch.is_tensor(value):
                read.add(id(value))
    shared = set()
    for fx_node in graph.nodes:
        if fx_node.op != "call_module":
            continue
        module = model.get_submodule(fx_node.target)
        for tensor in itertools.chain(module.parameters(), module.buffers()):
            if id(tensor) in read or len(owners.get(id(tensor), ())) > 1:
                shared.add(fx_node.target)
                break
    return shared


def parse_model(model, wrapper_for, inputs=None):
    """The graph of ``model`` (a torch module) traced by torch.fx.
    ``wrapper_for(path, module)`` gives the layer wrapper of a called module.
    With example ``inputs`` (a tensor, or a tuple or mapping of them) one
    pass over them gives each layer node the number of axes of its output.
    A model that fx cannot trace raises :class:`GraphParsingError` naming the
    reason."""
    tracer = _LayerTracer()
    if wrapper_class_for(model) is not None or torch.fx.Tracer.is_leaf_module(tracer, model, ""):
        # fx traces the root's own forward even when it is a layer of torch.nn
        # or of a kind the engine wraps; the flat view sees that one layer, and
        # so does the graph
        shapes = _LazyShapes(model, [""], inputs) if inputs is not None else None
        nodes = [GraphNode("x", INPUT), GraphNode("root", LAYER, wrapper_for("", model), shapes=shapes, path=""),
                 GraphNode("output", OUTPUT)]
        return ModelGraph(nodes, [[1], [2], []])
    try:
        graph = tracer.trace(model)
    except Exception as error:
        raise GraphParsingError("torch.fx cannot trace {}: {}: {}".format(
            type(model).__name__, type(error).__name__, error)) from error
    shapes = None
    if inputs is not None:
        shapes = _LazyShapes(model, [n.target for n in graph.nodes if n.op == "call_module"], inputs)
    shared = _shared_tensor_paths(model, graph, tracer.fetched)
    nodes, index = [], {}
    for fx_node in graph.nodes:
        kind = _KINDS.get(fx_node.op, OPERATION)
        layer = None
        if kind == LAYER:
            layer = wrapper_for(fx_node.target, model.get_submodule(fx_node.target))
        index[fx_node] = len(nodes)
        if kind == LAYER:
            nodes.append(GraphNode(fx_node.name, kind, layer, shapes=shapes, path=fx_node.target,
                                   shares_tensors=fx_node.target in shared))
        else:
            nodes.append(GraphNode(fx_node.name, kind))
    successors = [[] for _ in nodes]
    for fx_node, position in index.items():
        for source in fx_node.all_input_nodes:
            successors[index[source]].append(position)
    return ModelGraph(nodes, successors)


# --- channels read through fixed shapes -------------------------------------------------

FixedChannels = collections.namedtuple("FixedChannels", "producers readers")
FixedChannels.__doc__ = """Modules whose channel counts the model's own code fixes: `producers`,
those whose output channels reach a fixed reshape through operations alone
(no layer in between), and `readers`, modules that split their channels
along a fixed shape themselves (attention heads, pixel or channel
shuffles).  Pruning either would leave a shape that the forward pass no
longer meets."""

# Reshapes of a tensor, and where their sizes are among the arguments (a
# slice of the positional arguments, the keyword names): a literal size there
# stays what it was when the model was written, whatever a pruning removes.
_SIZE_ARGUMENTS = {
    "view": (slice(1, None), ("size",)),
    "reshape": (slice(1, None), ("shape",)),
    "expand": (slice(1, None), ("size",)),
    "unflatten": (slice(2, 3), ("sizes",)),
    "split": (slice(1, 2), ("split_size", "split_size_or_sections")),
    "chunk": (slice(1, 2), ("chunks",)),
    "tensor_split": (slice(1, 2), ("indices_or_sections", "sections", "indices")),
}
_SIZED_FUNCTIONS = {getattr(torch, name): name for name in ("reshape", "unflatten", "split", "chunk", "tensor_split")}

# shape queries: what they give is a size, not a tensor carrying channels
_SHAPE_METHODS = {"size", "dim", "ndimension", "numel", "nelement"}
_SHAPE_ATTRIBUTES = {"shape", "ndim", "dtype", "device"}

# modules that cut their channels into a fixed number of parts
FIXED_MODULES = (nn.MultiheadAttention, nn.ChannelShuffle, nn.PixelShuffle, nn.PixelUnshuffle, nn.Unflatten)
# modules that map input channels to output channels of their own: a walk
# along a tensor's channels stops at them
_CHANNEL_MAPPING = (nn.modules.conv._ConvNd, nn.Linear, nn.Bilinear, nn.Embedding, nn.RNNBase) + FIXED_MODULES


def _literal_size(value):
    """Whether `value` (a reshape's size argument) holds a literal size other
    than -1 (inferred) or 1 (a new axis)."""
    if isinstance(value, (tuple, list)):
        return any(_literal_size(item) for item in value)
    return isinstance(value, int) and not isinstance(value, bool) and value not in (-1, 1)


def _fixed_reshape(fx_node):
    if fx_node.op == "call_method":
        name = fx_node.target
    elif fx_node.op == "call_function":
        name = _SIZED_FUNCTIONS.get(fx_node.target)
    else:
        return False
    if name not in _SIZE_ARGUMENTS:
        return False
    positions, keywords = _SIZE_ARGUMENTS[name]
    sizes = list(fx_node.args[positions]) + [fx_node.kwargs[k] for k in keywords if k in fx_node.kwargs]
    return _literal_size(sizes)


def _shape_values(graph):
    """The nodes that give sizes or other plain values rather than tensors:
    shape queries and whatever is computed from them alone."""
    values = set()
    for fx_node in graph.nodes:
        if fx_node.op == "call_method" and fx_node.target in _SHAPE_METHODS:
            values.add(fx_node)
        elif (fx_node.op == "call_function" and fx_node.target is getattr
              and fx_node.args[1] in _SHAPE_ATTRIBUTES):
            values.add(fx_node)
        elif fx_node.op in ("call_function", "call_method") and fx_node.all_input_nodes and all(
                source in values for source in fx_node.all_input_nodes):
            values.add(fx_node)
    return values


def fixed_channel_modules(model):
    """The :class:`FixedChannels` of ``model`` (a torch module), found on its
    fx trace: from every fixed reshape (a literal size among its arguments,
    as ``x.reshape(n, 768, -1)`` or a channel shuffle's ``view(n, 2, c // 2,
    h, w)``) and every module of `FixedChannels.readers`, the walk follows
    the tensors in both directions through operations and channel-keeping
    modules (norms, activations, pooling); a layer met on its output side is
    a producer.  None when fx cannot trace the model: nothing is known."""
    tracer = _LayerTracer()
    try:
        graph = tracer.trace(model)
    except Exception as error:  # the caller's other checks still hold; say why this one cannot
        logger.debug("torch.fx cannot trace %s (%s: %s): channels read through fixed shapes are unknown",
                     type(model).__name__, type(error).__name__, error)
        return None
    values = _shape_values(graph)

    def module_of(fx_node):
        return model.get_submodule(fx_node.target) if fx_node.op == "call_module" else None

    def fixed_module(module):
        return module is not None and any(isinstance(m, FIXED_MODULES) for m in module.modules())

    def maps_channels(module):
        return module is not None and any(isinstance(m, _CHANNEL_MAPPING) for m in module.modules())

    producers, readers, seen, todo = set(), set(), set(), []
    for fx_node in graph.nodes:
        module = module_of(fx_node)
        if fixed_module(module):
            readers.add(module)
            producers.add(module)
            todo.append(fx_node)
        elif _fixed_reshape(fx_node) and fx_node not in values:
            todo.append(fx_node)
    seen.update(todo)
    while todo:
        fx_node = todo.pop()
        # a reader's inputs and outputs are both fixed; an operation's tensors
        # carry the channels on to both sides
        neighbours = [(source, True) for source in fx_node.all_input_nodes]
        neighbours += [(user, False) for user in fx_node.users]
        for neighbour, upstream in neighbours:
            if neighbour in values or neighbour.op == "output":
                continue
            module = module_of(neighbour)
            if maps_channels(module):
                # met on its output side it produces the channels; on its
                # input side it only reads them, and its own outputs are free
                # (the readers walk from themselves)
                if upstream:
                    producers.add(module)
                continue
            if neighbour not in seen:
                seen.add(neighbour)
                todo.append(neighbour)
    return FixedChannels(frozenset(producers), frozenset(readers))
