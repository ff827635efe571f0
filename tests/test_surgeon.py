"""The abstract graph surgeon."""
import pickle

import pytest

from vantrel.framework.graph import surgeon as sg
from vantrel.framework.graph.surgeon import GraphSurgeon


class Surgeon(GraphSurgeon):
    def prune_channels(self, layer, idxs):
        self.model.append((layer, list(idxs)))


def test_prune_channels_is_abstract():
    assert set(GraphSurgeon.__abstractmethods__) == {"prune_channels"}
    assert [k for k in vars(GraphSurgeon) if k in ("__init__", "prune_channels", "cache_dg")] == [
        "__init__", "prune_channels", "cache_dg"]

    class Lazy(GraphSurgeon):
        pass

    with pytest.raises(TypeError, match="prune_channels"):
        Lazy([], None)
    assert GraphSurgeon.prune_channels(Surgeon([], None), "layer", [1]) is None


@pytest.mark.parametrize("model,args", [([], (1, 2)), (None, None), ("m", {"x": 1})], ids=["list", "none", "any"])
def test_constructor_keeps_model_and_args(model, args):
    s = Surgeon(model, args)
    assert s.model is model and s.model_args is args
    assert Surgeon(model_args=args, model=model).model_args is args


def test_cache_dg_gives_the_surgeon_and_changes_nothing():
    s = Surgeon([], "inputs")
    before = dict(vars(s))
    with s.cache_dg() as inside:
        assert inside is s
        s.prune_channels("conv", (0, 2))
    assert s.model == [("conv", [0, 2])]
    assert vars(s).keys() == before.keys()


def test_cache_dg_lets_errors_through():
    err = ValueError("boom")
    with pytest.raises(ValueError) as info:
        with Surgeon([], None).cache_dg():
            raise err
    assert info.value is err


def test_subclass_pickles():
    back = pickle.loads(pickle.dumps(Surgeon([1], (2,))))
    assert type(back) is Surgeon and back.model == [1] and back.model_args == (2,)


def test_compiled_module():
    assert sg.__file__.endswith(".so")


def test_channel_norms_default_to_the_layer_own():
    class Layer:
        def norm(self, n):
            return ("norm", n)

    assert Surgeon([], None).channel_norms(Layer(), 2) == ("norm", 2)
