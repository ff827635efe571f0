import logging

import pytest
import torch
from torch import nn

from vantrel.core import gleanor
from vantrel.core.gleanor import (DefaultFlatGetter, GraphGetter, LayersGetter, PrimitiveGetter, base_condition,
                                  chain_conditions)
from vantrel.framework.model import LayerGroup
from vantrel.framework.tessel import BaseBatchNorm
from vantrel.vexceptions import GraphParsingError
from vantrel_torch import layers as L
from vantrel_torch.model import TorchModel


def conv(groups=1):
    return L.TorchConv2d.from_native(nn.Conv2d(4, 4, 3, groups=groups))


def linear():
    return L.TorchLinear.from_native(nn.Linear(4, 4))


def bn():
    return L.TorchBatchNorm2d.from_native(nn.BatchNorm2d(4))


def transposed():
    return L.TorchConvTranspose2d.from_native(nn.ConvTranspose2d(4, 4, 3))


class FlatModel:
    def __init__(self, layers):
        self.layers = layers
        self.calls = 0

    def flat_view(self):
        self.calls += 1
        return list(self.layers)


class RandomInputs:
    def __init__(self, shape=(1, 3, 8, 8), error=None):
        self.shape, self.error, self.sizes = shape, error, []

    def create_random_model_inputs(self, batch_size):
        self.sizes.append(batch_size)
        if self.error is not None:
            raise self.error
        return (torch.randn((batch_size,) + self.shape[1:]),)


@pytest.fixture
def records(monkeypatch, caplog):
    monkeypatch.setattr(gleanor, "logger", logging.getLogger("test.gleanor"))
    caplog.set_level(logging.DEBUG, logger="test.gleanor")
    return caplog


# --- pattern factory ------------------------------------------------------------

FLAT = DefaultFlatGetter
GRAPH = GraphGetter
# pattern -> (kind, include_linear, include_groups, extra flags)
PATTERNS = [
    (None, FLAT, False, False, dict(include_last_linear=False, remove_first=False)),
    ("", FLAT, False, False, dict(include_last_linear=False, remove_first=False)),
    ("IL_G_x__", FLAT, False, False, dict(include_last_linear=False, remove_first=False)),
    ("il", FLAT, True, False, dict(include_last_linear=False, remove_first=False)),
    ("ill", FLAT, False, False, dict(include_last_linear=True, remove_first=False)),
    ("il_rf", FLAT, True, False, dict(include_last_linear=False, remove_first=True)),
    ("ig_sp_not", FLAT, False, True, dict(include_last_linear=False, remove_first=False)),
    ("g", GRAPH, False, False, dict(strict_parsing=False, trim_io=True)),
    ("g_il", GRAPH, True, False, dict(strict_parsing=False, trim_io=True)),
    ("__g__il_", GRAPH, True, False, dict(strict_parsing=False, trim_io=True)),
    ("g_sp_not_ig_rf", GRAPH, False, True, dict(strict_parsing=True, trim_io=False)),
    ("il_g_ill_il", GRAPH, True, False, dict(strict_parsing=False, trim_io=True)),
]


# pattern a user wrote -> the tokens the factory would skip ("" when it reads them all)
MISTAKES = [
    ("g_il", ""), ("il_ill_rf", ""), ("g_sp_not_ig", ""), ("", ""), ("__g__il_", ""),
    ("gil", "'gil' would be skipped by the flat"), ("IL_G_x__", "'IL', 'G', 'x' would be skipped by the flat"),
    ("g_il_rf", "'rf' would be skipped by the graph"), ("ig_sp_not", "'sp', 'not' would be skipped by the flat"),
]


@pytest.mark.parametrize("pattern,skipped", MISTAKES, ids=[repr(m[0]) for m in MISTAKES])
def test_pattern_mistake_names_the_tokens_the_factory_skips(pattern, skipped):
    mistake = LayersGetter._pattern_mistake(pattern)
    if not skipped:
        assert mistake == ""
    else:
        assert mistake.startswith("tokens joined by \"_\" that the layer getter reads: 'g' (graph getter, else "
                                  "flat), 'il', 'ig'") and mistake.endswith("(" + skipped + " getter)"), mistake
    assert LayersGetter._pattern_mistake(None) == "a text of tokens joined by \"_\" such as 'g_il' or 'il'"


@pytest.mark.parametrize("pattern,kind,il,ig,flags", PATTERNS, ids=[repr(p[0]) for p in PATTERNS])
def test_factory_pattern_table(pattern, kind, il, ig, flags):
    forward_pass = RandomInputs()
    getter = LayersGetter.factory(pattern, forward_pass)
    assert type(getter) is kind
    for name, value in flags.items():
        assert getattr(getter, name) is value, name
    if kind is GRAPH:
        assert getter.forward_pass is forward_pass
        assert (getter.include_linear, getter.include_groups) == (il, ig)
    # the include flags live in the predicate
    assert getter.condition(linear()) is il
    assert getter.condition(conv(groups=2)) is ig
    assert getter.condition(conv()) is True


def test_factory_refuses_a_graph_getter_without_forward_pass():
    with pytest.raises(AssertionError, match="^'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None$"):
        LayersGetter.factory("g_il")
    assert type(LayersGetter.factory("il_rf")) is DefaultFlatGetter
    with pytest.raises(AttributeError):
        LayersGetter.factory(3)


def test_layers_getter_is_abstract():
    with pytest.raises(TypeError):
        LayersGetter(lambda layer: True)


# --- predicates -------------------------------------------------------------------

@pytest.mark.parametrize("make,il,ig,expected", [
    (linear, False, False, False),
    (linear, True, False, True),
    (conv, False, False, True),
    (transposed, False, False, True),
    (lambda: conv(groups=2), False, False, False),
    (lambda: conv(groups=2), False, True, True),
    (bn, True, True, False),
    (lambda: L.TorchIdentity.from_native(nn.Identity()), True, True, False),
], ids=["linear", "linear-il", "conv", "transposed", "grouped", "grouped-ig", "batchnorm", "identity"])
def test_base_condition(make, il, ig, expected):
    assert base_condition(il, ig)(make()) is expected


def test_chain_conditions_short_circuits_and_reads_its_sequence_at_each_call():
    calls = []

    def says(value):
        return lambda layer: calls.append(value) or value

    assert chain_conditions([])(None) is True and chain_conditions([], False)(None) is False
    assert chain_conditions([says(1), says(0), says(1)])(None) is False and calls == [1, 0]
    calls.clear()
    assert chain_conditions([says(0), says("x"), says(0)], and_chain=False)(None) is True and calls == [0, "x"]
    conditions = [says(0)]
    chained = chain_conditions(conditions, False)
    assert chained(None) is False
    conditions.append(says(1))
    assert chained(None) is True


# --- flat getter --------------------------------------------------------------------

def test_flat_getter_trims_one_layer_at_each_end():
    c1, c2, fc = conv(), conv(), linear()
    model = FlatModel([c1, bn(), c2, fc])
    assert LayersGetter.factory("il_ill_rf").get_from_model(model) == [c2, fc]
    assert LayersGetter.factory("il").get_from_model(model) == [c1, c2]
    assert LayersGetter.factory("il").get_from_model(FlatModel([linear()])) == []
    assert LayersGetter.factory("rf").get_from_model(FlatModel([conv()])) == []
    assert LayersGetter.factory("il_ill").get_from_model(FlatModel([fc, c1])) == [fc, c1]
    assert model.calls == 2


@pytest.mark.parametrize("pattern", [None, "il", "ig_ill_rf"])
def test_flat_getter_without_rewritable_layers(pattern):
    assert LayersGetter.factory(pattern).get_from_model(FlatModel([bn(), bn()])) == []


def test_a_chained_batch_norm_test_selects_batch_norms_in_order():
    c1, b1, c2, b2 = conv(), bn(), conv(), bn()
    getter = DefaultFlatGetter()
    getter.condition = chain_conditions([getter.condition, lambda l: isinstance(l, BaseBatchNorm)], and_chain=False)
    result = getter.get_from_model(FlatModel([c1, b1, c2, b2]))
    assert result == [c1, b1, c2, b2]


# --- graph getter on real models ----------------------------------------------------

class Residual(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.body = nn.Sequential(nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 1))
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        x = torch.relu(self.bn(self.stem(x)))
        x = x + self.body(x)
        return self.head(self.dw(x).mean((2, 3)))


class Untraceable(Residual):
    def forward(self, x):
        if x.sum() > 0:  # data-dependent control flow: fx cannot trace it
            x = x * 2
        return super().forward(x)


def names(model, layers):
    by_id = {id(m): n for n, m in model.native_model.named_modules()}
    return [by_id[id(layer.to_native())] for layer in layers]


GRAPH_CASES = [
    ("g", ["body.0", "body.2"]),
    ("g_il", ["body.0", "body.2"]),
    ("g_ig", ["body.0", "body.2", "dw"]),
    ("g_il_not", ["stem", "body.0", "body.2", "head"]),
    ("g_il_ig_not", ["stem", "body.0", "body.2", "dw", "head"]),
]


@pytest.mark.parametrize("pattern,expected", GRAPH_CASES, ids=[c[0] for c in GRAPH_CASES])
def test_graph_getter_on_a_traceable_model(pattern, expected, records):
    model = TorchModel(Residual())
    forward_pass = RandomInputs()
    layers = LayersGetter.factory(pattern, forward_pass).get_from_model(model)
    assert names(model, layers) == expected
    assert forward_pass.sizes == [1]
    # the layers are the model's own wrappers
    assert all(any(layer is other for other in model.flat_view()) for layer in layers)
    trimming = [r.getMessage() for r in records.records]
    assert trimming == ([] if "not" in pattern else ["Trimming Graph I/O nodes: 5 -> 3"])


def test_graph_getter_reads_its_condition_at_each_call():
    model = TorchModel(Residual())
    getter = GraphGetter(RandomInputs(), trim_io=False)
    getter.condition = lambda layer: isinstance(layer, L.TorchLinear)
    assert names(model, getter.get_from_model(model)) == ["head"]


@pytest.mark.parametrize("trim_io,flat_pattern", [(True, "il_rf"), (False, "il_ill")], ids=["trim", "no-trim"])
def test_lenient_graph_getter_falls_back_to_the_flat_view(trim_io, flat_pattern, records):
    model = TorchModel(Untraceable())
    getter = GraphGetter(RandomInputs(), include_linear=True, trim_io=trim_io)
    result = getter.get_from_model(model)
    assert result == LayersGetter.factory(flat_pattern).get_from_model(model)
    assert [(r.levelno, r.getMessage()) for r in records.records] == [
        (logging.WARNING, "Error in graph parsing and 'strict_parsing' is False, defaulting to FlatView")]


def test_fallback_keeps_a_chained_condition():
    model = TorchModel(Untraceable())
    getter = GraphGetter(RandomInputs(), trim_io=False)
    getter.condition = chain_conditions([getter.condition, lambda l: isinstance(l, BaseBatchNorm)], and_chain=False)
    assert names(model, getter.get_from_model(model)) == ["stem", "bn", "body.0", "body.2"]


def test_strict_graph_getter_raises_the_parse_error_itself(records, monkeypatch):
    model = TorchModel(Untraceable())
    raised = []
    parse = model.parse_into_graph

    def spy(inputs):
        try:
            return parse(inputs)
        except GraphParsingError as error:
            raised.append(error)
            raise

    monkeypatch.setattr(model, "parse_into_graph", spy)
    with pytest.raises(GraphParsingError, match="torch.fx cannot trace Untraceable") as info:
        LayersGetter.factory("g_sp", RandomInputs()).get_from_model(model)
    assert raised == [info.value]
    assert [(r.levelno, r.getMessage()) for r in records.records] == [
        (logging.ERROR, "Error in graph parsing and 'strict_parsing' is True")]


def test_other_errors_pass_through_without_a_record(records):
    getter = GraphGetter(RandomInputs(error=KeyError("no inputs")))
    with pytest.raises(KeyError, match="no inputs"):
        getter.get_from_model(TorchModel(Residual()))
    assert records.records == []


# --- primitive getter ---------------------------------------------------------------

class GroupModel:
    def __init__(self, root):
        self.layer_group = root


def tagged(tag, *members):
    return LayerGroup(list(members), {} if tag is None else {"primitive": tag})


def test_primitive_getter_finds_outermost_tagged_groups_in_model_order():
    a, b, c = conv(), conv(), conv()
    inner_svd = tagged("svd", linear())
    tucker = tagged("tucker", a, inner_svd, b)
    deep_svd = tagged("svd", linear())
    root = tagged(None, c, tucker, tagged(None, tagged(None, deep_svd)), tagged("cp", conv()))
    model = GroupModel(root)
    assert PrimitiveGetter(("tucker", "svd")).get_from_model(model) == [tucker, deep_svd]
    assert PrimitiveGetter("svd").get_from_model(model) == [inner_svd, deep_svd]
    assert PrimitiveGetter(["cp"]).get_from_model(model)[0][0] is root[3][0]
    assert PrimitiveGetter(None).get_from_model(model) == []
    assert PrimitiveGetter((None,)).get_from_model(model) == [root]
    assert PrimitiveGetter("tucker").primitives == ("tucker",)
    with pytest.raises(AttributeError):
        PrimitiveGetter("svd").condition


def test_primitive_getter_on_a_self_containing_group_raises_recursion_error():
    root = tagged(None)
    root.append(root)
    with pytest.raises(RecursionError):
        PrimitiveGetter("svd").get_from_model(GroupModel(root))
