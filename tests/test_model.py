import pickle

import pytest

from vantrel.framework.model import LayerGroup


class Layer:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "<{}>".format(self.name)


@pytest.fixture
def nested():
    a, b, c, d = (Layer(n) for n in "abcd")
    inner = LayerGroup([b, c], meta={"primitive": "tucker"})
    return LayerGroup([a, inner, d]), (a, inner, b, c, d)


def test_group_is_an_ordered_sequence_with_meta(nested):
    group, (a, inner, b, c, d) = nested
    assert len(group) == 3 and list(group) == [a, inner, d]
    assert group[1] is inner and group[-1] is d
    assert group.meta == {} and inner.meta.get("primitive", None) == "tucker"
    assert inner in group and group.index(d) == 2
    assert group.flat_view() == [a, b, c, d]


def test_slicing_gives_a_new_group_with_a_copy_of_meta(nested):
    _, (a, inner, b, c, d) = nested
    head = inner[:1]
    assert isinstance(head, LayerGroup) and list(head) == [b]
    assert head.meta == {"primitive": "tucker"} and head.meta is not inner.meta


def test_group_is_mutable_in_place(nested):
    group, (a, inner, b, c, d) = nested
    e = Layer("e")
    group[0] = e
    group.append(a)
    group.insert(0, d)
    del group[1]
    assert list(group) == [d, inner, d, a]


def test_constructor_copies_its_arguments():
    layers, meta = [Layer("a")], {"primitive": "svd"}
    group = LayerGroup(layers, meta)
    layers.append(Layer("b"))
    meta["primitive"] = "cp"
    assert len(group) == 1 and group.meta == {"primitive": "svd"}
    assert len(LayerGroup()) == 0 and LayerGroup().meta == {}


def test_self_containing_group_raises_recursion_error():
    group = LayerGroup([Layer("a")])
    group.append(group)
    with pytest.raises(RecursionError):
        group.flat_view()
    with pytest.raises(RecursionError):
        repr(group)


def test_group_pickles_with_its_members_and_meta():
    group = LayerGroup([Layer("a"), LayerGroup([Layer("b")], {"primitive": "svd"})], {"k": 1})
    copy = pickle.loads(pickle.dumps(group))
    assert type(copy) is LayerGroup and copy.meta == {"k": 1}
    assert [l.name for l in copy.flat_view()] == ["a", "b"] and copy[1].meta == {"primitive": "svd"}
    assert repr(copy) == "LayerGroup([<a>, LayerGroup([<b>], meta={'primitive': 'svd'})], meta={'k': 1})"
