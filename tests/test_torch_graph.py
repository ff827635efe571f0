import pytest
import torch
from torch import nn

from vantrel.core.kelvar.kelvar import LayerOperation
from vantrel.vexceptions import GraphParsingError
from vantrel_torch.graph import GraphNode, ModelGraph, NodeSelection
from vantrel_torch.model import TorchModel


class Branchy(nn.Module):
    """stem -> (left, right) -> add -> head, with a module called twice."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 4, 1)
        self.left = nn.Conv2d(4, 4, 3, padding=1)
        self.right = nn.Conv2d(4, 4, 1)
        self.act = nn.ReLU()
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        x = self.act(self.stem(x))
        y = self.left(x) + self.act(self.right(x))
        return self.head(torch.flatten(y.mean((2, 3)), 1))


def layer_names(graph):
    return [node.name for node in graph]


@pytest.fixture
def graph():
    return TorchModel(Branchy()).parse_into_graph((torch.randn(1, 3, 4, 4),))


def test_parse_keeps_execution_order_and_edges(graph):
    assert layer_names(graph) == ["x", "stem", "act", "left", "right", "act_1", "add", "mean", "flatten", "head",
                                  "output"]
    assert [n.kind for n in graph][:2] == ["input", "layer"] and list(graph)[-1].kind == "output"
    assert ("act", "left") in graph.edges() and ("act_1", "add") in graph.edges()
    assert len(graph) == 11


def test_views_of_the_convolution_and_linear_nodes(graph):
    model_layers = graph.nodes_layer_filter(lambda layer: type(layer).__name__ in ("TorchConv2d", "TorchLinear"))
    assert isinstance(model_layers, NodeSelection) and len(model_layers) == 4
    sub = graph.subgraph(model_layers, preserve_connectivity=True)
    assert layer_names(sub) == ["stem", "left", "right", "head"]
    assert sorted(sub.edges()) == [("left", "head"), ("right", "head"), ("stem", "left"), ("stem", "right")]
    assert graph.subgraph(model_layers).edges() == []
    trimmed = sub.endpoints_trimmed_view()
    assert layer_names(trimmed) == ["left", "right"] and trimmed.edges() == []
    assert trimmed.computational_view() is trimmed
    assert [type(l).__name__ for l in trimmed.to_layers()] == ["TorchConv2d", "TorchConv2d"]


def test_computational_view_drops_inputs_outputs_and_functions(graph):
    view = graph.computational_view()
    assert layer_names(view) == ["stem", "act", "left", "right", "act_1", "head"]
    assert ("act_1", "head") in view.edges() and ("left", "head") in view.edges()
    # the ReLU module is called twice but is one layer
    layers = view.to_layers()
    assert len(layers) == 5 and len({id(l) for l in layers}) == 5


def test_graph_layers_are_the_models_wrappers():
    model = TorchModel(Branchy())
    graph = model.parse_into_graph(None)
    flat = model.flat_view()
    assert all(any(layer is w for w in flat) for layer in graph.to_layers())


class ScaledConv(nn.Conv2d):
    """A convolution subclass from user code, which fx would trace through."""


class Gain(nn.Module):
    """A layer without children from user code."""

    def __init__(self):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(1))

    def forward(self, x):
        return x * self.scale


class Custom(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 4, 1)
        self.mid = ScaledConv(4, 4, 3, padding=1)
        self.gain = Gain()
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        return self.head(self.gain(self.mid(self.stem(x))).mean((2, 3)))


def test_graph_and_flat_view_meet_the_same_layers():
    model = TorchModel(Custom())
    graph = model.parse_into_graph(None)
    assert layer_names(graph) == ["x", "stem", "mid", "gain", "mean", "head", "output"]
    assert graph.to_layers() == model.flat_view()
    convs = graph.nodes_layer_filter(lambda layer: type(layer).__name__ == "TorchConv2d")
    trimmed = graph.subgraph(convs, preserve_connectivity=True).endpoints_trimmed_view()
    assert layer_names(graph.subgraph(convs, preserve_connectivity=True)) == ["stem", "mid"]
    assert layer_names(trimmed) == []
    # a replacement by no layers leaves an empty group, which is no layer either
    model.replace_layer(model.flat_view()[1], [], LayerOperation("svd", None, {}))
    assert layer_names(model.parse_into_graph(None)) == ["x", "stem", "gain", "mean", "head", "output"]
    assert model.parse_into_graph(None).to_layers() == model.flat_view()


@pytest.mark.parametrize("native", [nn.Conv2d(3, 4, 1), ScaledConv(3, 4, 1), nn.ReLU()], ids=["conv", "subclass", "relu"])
def test_a_model_that_is_one_layer_is_one_graph_layer(native):
    model = TorchModel(native)
    graph = model.parse_into_graph(None)
    assert [node.kind for node in graph] == ["input", "layer", "output"] and len(graph.edges()) == 2
    assert graph.to_layers() == model.flat_view()


@pytest.mark.parametrize("module,reason", [
    (type("Looping", (nn.Module,), {"forward": lambda self, x: x * 2 if x.sum() > 0 else x}), "TraceError"),
], ids=["control-flow"])
def test_untraceable_model_raises_graph_parsing_error_naming_the_reason(module, reason):
    with pytest.raises(GraphParsingError, match="torch.fx cannot trace Looping: " + reason) as info:
        TorchModel(module()).parse_into_graph(None)
    assert info.value.__cause__ is not None


def test_hand_built_graph_views():
    nodes = [GraphNode(name, kind) for name, kind in [("in", "input"), ("a", "layer"), ("f", "operation"),
                                                      ("b", "layer"), ("out", "output")]]
    graph = ModelGraph(nodes, [[1], [2], [3], [4], []])
    assert layer_names(graph.endpoints_trimmed_view()) == ["a", "f", "b"]
    assert graph.computational_view().edges() == [("a", "b")]
    assert graph.subgraph([0, 4], preserve_connectivity=True).edges() == [("in", "out")]
    assert graph.to_layers() == [] and repr(graph) == "<ModelGraph of 5 nodes>"
    other = ModelGraph(nodes, [[1], [2], [3], [4], []])
    with pytest.raises(ValueError, match="another graph"):
        graph.subgraph(other.nodes_layer_filter(lambda layer: True))


def test_example_inputs_give_each_layer_node_its_output_axes():
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.Flatten(), nn.Linear(16, 5), nn.Linear(5, 2)).train()
    model = TorchModel(native)
    calls = []
    native.register_forward_hook(lambda *args: calls.append(1))
    graph = model.parse_into_graph((torch.randn(1, 3, 4, 4),))
    assert calls == []  # measured only when asked
    assert [n.output_ndim for n in graph if n.layer is not None] == [4, 2, 2, 2]
    assert calls == [1] and graph.nodes[1].output_ndim == 4 and calls == [1]
    assert native.training and all(m.training for m in native.modules())
    assert [n.output_ndim for n in model.parse_into_graph(None)] == [None] * 6
    # a pass that fails leaves the shapes unknown, not the graph
    assert [n.output_ndim for n in model.parse_into_graph((torch.randn(1, 5, 4, 4),))] == [None] * 6


# --- channels read through fixed shapes ------------------------------------------------

class Heads(nn.Module):
    """Attention written out: q and k split into two heads by a literal."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 1)
        self.q, self.k, self.proj = nn.Linear(8, 8), nn.Linear(8, 8), nn.Linear(8, 8)

    def forward(self, x):
        x = self.stem(x).flatten(2).transpose(1, 2)
        n, t = x.shape[0], x.shape[1]
        q = self.q(x).reshape(n, t, 2, 4).transpose(1, 2)
        k = self.k(x).reshape(n, t, 2, 4).transpose(1, 2)
        mixed = (q @ k.transpose(-2, -1)).softmax(-1) @ q
        return self.proj(mixed.transpose(1, 2).reshape(n, t, -1))


class Shuffle(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b, self.bn = nn.Conv2d(3, 4, 1), nn.Conv2d(3, 4, 1), nn.BatchNorm2d(8)
        self.after = nn.Conv2d(8, 8, 1)

    def forward(self, x):
        y = self.bn(torch.cat([self.a(x), self.b(x)], 1))
        n, c, h, w = y.size()
        y = y.view(n, 2, c // 2, h, w).transpose(1, 2).contiguous().view(n, -1, h, w)
        return self.after(y)


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed, self.norm = nn.Linear(4, 8), nn.LayerNorm(8)
        self.attention, self.head = nn.MultiheadAttention(8, 2, batch_first=True), nn.Linear(8, 3)

    def forward(self, x):
        x = self.norm(self.embed(x))
        return self.head(self.attention(x, x, x, need_weights=False)[0] + x)


class Flattened(nn.Module):
    """Three ways into a linear head; only the literal width is fixed."""

    def __init__(self, how):
        super().__init__()
        self.how = how
        self.conv, self.bn = nn.Conv2d(3, 4, 3, padding=1), nn.BatchNorm2d(4)
        self.head = nn.Linear(4 * 4 * 4, 2)

    def forward(self, x):
        x = torch.relu(self.bn(self.conv(x)))
        if self.how == "literal":
            x = x.view(-1, 64)
        elif self.how == "dynamic":
            x = x.view(x.size(0), -1)
        else:
            x = torch.flatten(x, 1)
        return self.head(x)


# model, its example input, the producers (by path), the readers
FIXED = {
    "written heads": (Heads, (1, 3, 2, 2), ["k", "q"], []),
    "channel shuffle": (Shuffle, (1, 3, 2, 2), ["a", "b"], []),
    "multi-head attention": (Attention, (1, 5, 4), ["attention", "embed"], ["attention"]),
    "literal flatten": (lambda: Flattened("literal"), (2, 3, 4, 4), ["conv"], []),
    "dynamic flatten": (lambda: Flattened("dynamic"), (2, 3, 4, 4), [], []),
    "flatten": (lambda: Flattened("flatten"), (2, 3, 4, 4), [], []),
    "branches": (Branchy, (1, 3, 4, 4), [], []),
}


@pytest.mark.parametrize("make, shape, producers, readers", FIXED.values(), ids=list(FIXED))
def test_layers_whose_channels_a_fixed_shape_reads(make, shape, producers, readers):
    from vantrel_torch.graph import fixed_channel_modules

    native = make().eval()
    native(torch.randn(*shape))  # the model runs as written
    fixed = fixed_channel_modules(native)
    names = {module: name for name, module in native.named_modules()}
    assert sorted(names[m] for m in fixed.producers) == producers
    assert sorted(names[m] for m in fixed.readers) == readers


def test_fixed_shapes_of_a_model_fx_cannot_trace_are_unknown():
    from vantrel_torch.graph import fixed_channel_modules

    looping = type("Looping", (nn.Module,), {"forward": lambda self, x: x * 2 if x.sum() > 0 else x})
    assert fixed_channel_modules(looping()) is None
