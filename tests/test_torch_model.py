import collections
import logging
import pickle

import pytest
torch = pytest.importorskip("torch")
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halcyra.profiler import ComputeEvalMetric, Device
from halcyra.profiler import profiler as pp
from vantrel_torch.data import TorchDataSplit, TorchForwardPass
from vantrel_torch.functions import accuracy
from vantrel_torch.model import TorchModel, prepare_forward


def tiny_net():
    return nn.Sequential(nn.Linear(4, 8), nn.BatchNorm1d(8), nn.ReLU(), nn.Linear(8, 3))


@pytest.fixture
def splits():
    torch.manual_seed(0)
    data = TensorDataset(torch.randn(24, 4), torch.randint(0, 3, (24,)))
    return {"train": TorchDataSplit(DataLoader(data, batch_size=8), TorchForwardPass()),
            "test": TorchDataSplit(DataLoader(data, batch_size=8))}


def eval_metric():
    return ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy", unit_name="%")


@pytest.fixture
def log_records(monkeypatch, caplog):
    monkeypatch.setattr(pp, "logger", logging.getLogger("test.torch.profiler"))
    caplog.set_level(logging.DEBUG, logger="test.torch.profiler")
    return caplog


def test_profiler_measures_a_torch_model_on_cpu(splits, log_records):
    model = TorchModel(tiny_net(), name="ref")
    assert model.profiler is None
    profiler = model.enable_profiler(splits, eval_metric())
    assert model.profiler is profiler and profiler.name == "ref"
    status = profiler.compute_network_status(device=Device.CPU, print_mode="info", recompute=True,
                                             short_print=False, batch_size=16)
    assert status["model_size"] == 4 * 8 + 8 + 8 + 8 + 8 * 3 + 3
    assert status["eval_metric"] == pytest.approx(accuracy(model.native_model, splits["test"]))
    assert 0 < status["execution_time"] < 5 and 0 < status["inference_time"] < 5
    assert profiler.compute_status("model_size", batch_size=1, device=Device.CPU) == status["model_size"]
    assert profiler.compute_status("inference_time") > 0
    # measuring leaves the model as it was: training mode, batch-norm statistics
    assert model.native_model.training
    assert torch.equal(model.native_model[1].running_mean, torch.zeros(8))

    smaller = TorchModel(nn.Sequential(nn.Linear(4, 3)), name="small")
    smaller.enable_profiler(splits, eval_metric())
    smaller.profiler.name = "Optimized Model"
    smaller.profiler.compare(profiler, device=Device.CPU, print_mode="info")
    text = "\n".join(record.getMessage() for record in log_records.records)
    assert "Optimized Model" in text and "'ref'" in text
    assert smaller.profiler.status_get("model_size") == 15
    size_line = [line for line in text.splitlines() if "model_size" in line][-1]
    assert "15 params" in size_line and "83 params" in size_line


def test_execution_time_needs_a_train_forward_pass(splits):
    splits["train"].forward_pass = None
    profiler = TorchModel(tiny_net()).enable_profiler(splits, None)
    assert profiler.status_keys() == ("model_size", "execution_time")
    with pytest.raises(RuntimeError, match="'train' data split with a forward pass"):
        profiler.compute_status("execution_time")


def test_forward_passes_are_timed_on_one_thread_and_the_setting_restored(splits):
    seen = []

    class Probe(nn.Module):
        def forward(self, x):
            seen.append(torch.get_num_threads())
            return x

    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        timer = pp.ComputeExecutionTime(prepare_forward, repeats=2, warmup=1, min_time=0.0)
        timer(TorchModel(Probe()), splits, batch_size=4)
        assert seen == [1, 1, 1] and torch.get_num_threads() == 2
        splits["train"].forward_pass = None
        with pytest.raises(RuntimeError):
            timer(TorchModel(Probe()), splits, batch_size=4)
        assert torch.get_num_threads() == 2
    finally:
        torch.set_num_threads(threads)


def test_clone_is_independent(splits):
    model = TorchModel(tiny_net(), name="ref")
    model.enable_profiler(splits, eval_metric())
    model.profiler.compute_network_status(print_mode=None)
    twin = model.clone()
    assert twin.native_model is not model.native_model and twin.name == "ref"
    assert twin.profiler is not model.profiler and twin.profiler.model is twin
    with torch.no_grad():
        twin.native_model[0].weight.zero_()
    assert not torch.all(model.native_model[0].weight == 0)
    twin.name = twin.profiler.name = "copy"
    twin.native_model[3] = nn.Linear(8, 3, bias=False)
    assert twin.profiler.compute_status("model_size") == 83 - 3
    assert model.profiler.status_get("model_size") == 83 and model.profiler.name == "ref"
    assert TorchModel(tiny_net()).clone().profiler is None


def test_name_and_the_profilers_name_stay_in_step(splits):
    model = TorchModel(tiny_net(), name="ref")
    model.name = "before profiling"
    model.enable_profiler(splits, eval_metric())
    assert model.profiler.name == "before profiling"
    model.name = "Optimized Model"
    assert model.profiler.name == "Optimized Model"
    model.profiler.name = "Second Model"
    assert model.name == "Second Model"
    twin = model.clone()
    twin.name = "copy"
    assert (twin.name, twin.profiler.name) == ("copy", "copy")
    assert (model.name, model.profiler.name) == ("Second Model", "Second Model")


def test_native_info_restores_weights_in_place_or_replaces_the_structure():
    model = TorchModel(tiny_net())
    first_layer = model.native_model[0]
    record = pickle.loads(pickle.dumps(model.dump_native_info()))
    saved = first_layer.weight.detach().clone()
    with torch.no_grad():
        first_layer.weight.add_(1.0)
    assert model.load_native_info(record) is model
    # same structure: loaded into the same parameters, which optimisers hold
    assert model.native_model[0] is first_layer and torch.equal(first_layer.weight, saved)
    other = TorchModel(nn.Sequential(nn.Linear(4, 3)))
    restored = other.load_native_info(record)
    assert restored is other and len(other.native_model) == 4
    assert other.native_model is not record["native_model"]


def _spoil_bias(net):
    net[0].bias.data[:2] = torch.tensor([float("nan"), float("-inf")])


def _masked(net):
    """A buffer of -inf added to the scores of a class that never occurs."""
    net.register_buffer("mask", torch.tensor([0.0, 0.0, float("-inf")]))


# (spoil the model, whether it is all finite, the first tensor that is not):
# a parameter holds finite values only, a buffer no NaN (it may be a mask)
NON_FINITE = [
    pytest.param(lambda net: None, True, None, id="finite"),
    pytest.param(lambda net: net[0].weight.data.__setitem__((0, 0), float("nan")), False,
                 "parameter '0.weight' (1 of its 9 values is NaN)", id="nan-weight"),
    pytest.param(lambda net: net[0].weight.data.__setitem__((0, 0), float("inf")), False,
                 "parameter '0.weight' (1 of its 9 values is infinite)", id="inf-weight"),
    pytest.param(lambda net: net[1].running_var.__setitem__(0, float("nan")), False,
                 "buffer '1.running_var' (1 of its 3 values is NaN)", id="nan-buffer"),
    pytest.param(lambda net: net[1].running_var.__setitem__(0, float("inf")), True, None, id="inf-buffer"),
    pytest.param(_masked, True, None, id="mask-buffer"),
    pytest.param(lambda net: net[1].running_mean.copy_(torch.tensor([float("nan"), float("-inf"), 0.0])), False,
                 "buffer '1.running_mean' (1 of its 3 values is NaN)", id="nan-and-inf-buffer"),
    pytest.param(lambda net: net[1].num_batches_tracked.fill_(-1), True, None, id="integer-buffer"),
    pytest.param(_spoil_bias, False, "parameter '0.bias' (2 of its 3 values are NaN or infinite)", id="nan-and-inf"),
]


@pytest.mark.parametrize("spoil, finite, named", NON_FINITE)
def test_all_finite_judges_floating_parameters_and_buffers(spoil, finite, named):
    net = nn.Sequential(nn.Linear(3, 3), nn.BatchNorm1d(3))
    spoil(net)
    assert TorchModel(net).all_finite() is finite
    assert TorchModel(net).non_finite_tensor() == named


class _Wrapper:
    native_model = nn.Linear(1, 1)


# (what is given instead of a module, what the refusal says of it)
NOT_MODULES = [
    pytest.param(collections.OrderedDict(nn.Linear(1, 1).state_dict()),
                 r"got a mapping \(OrderedDict\), such as a state dict, which holds only the weights: load it into "
                 r"the network \(network\.load_state_dict\(state_dict\)\) and give the network$", id="state-dict"),
    pytest.param(collections.OrderedDict(fc=nn.Linear(1, 1)),
                 r"got a mapping of modules \(OrderedDict\): build the network of them, such as "
                 r"torch\.nn\.Sequential\(mapping\), and give the network$", id="mapping-of-layers"),
    pytest.param(_Wrapper(), r"got a _Wrapper, a wrapper of the network: give the network itself, its "
                             r"native_model$", id="wrapped-model"),
    pytest.param(None, r"got None$", id="none"),
    pytest.param(object(), r"got an object$", id="object"),
]


def test_backend_and_bad_model():
    assert TorchModel(nn.Linear(1, 1)).backend == "torch " + torch.__version__
    with pytest.raises(TypeError, match="torch.nn.Module"):
        TorchModel(object())


@pytest.mark.parametrize("given, said", NOT_MODULES)
def test_what_is_not_a_module_is_refused_with_what_to_give(given, said):
    with pytest.raises(TypeError, match=r"^TorchModel wraps a torch\.nn\.Module, the trained network itself; " + said):
        TorchModel(given)


# --- the engine's views and surgery ------------------------------------------------

import numpy as np  # noqa: E402

from vantrel.core.kelvar.kelvar import LayerOperation  # noqa: E402
from vantrel.framework.model import LayerGroup  # noqa: E402
from vantrel_torch import layers as L  # noqa: E402


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(4, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return x + torch.relu(self.bn(self.conv(x)))


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 4, 1)
        self.blocks = nn.Sequential(Block(), Block())
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        return self.head(self.blocks(self.stem(x)).mean((2, 3)))


def conv(cin, cout, k=1, **kw):
    return L.TorchConv2d(in_channels=cin, out_channels=cout, kernel_size=k, **kw)


def paths(model, layers):
    by_id = {id(m): n for n, m in model.native_model.named_modules()}
    return [by_id[id(layer.to_native())] for layer in layers]


def op(name, layer, **params):
    return LayerOperation(name, layer, params)


def test_flat_view_is_model_order_with_stable_wrappers():
    model = TorchModel(Net())
    flat = model.flat_view()
    assert paths(model, flat) == ["stem", "blocks.0.conv", "blocks.0.bn", "blocks.1.conv", "blocks.1.bn", "head"]
    assert all(a is b for a, b in zip(flat, model.flat_view()))
    assert model.flat_view(lambda l: isinstance(l, L.TorchLinear)) == [flat[-1]]
    twin = model.clone()
    assert all(a is not b for a, b in zip(flat, twin.flat_view()))
    assert TorchModel(nn.Linear(2, 2)).flat_view()[0].to_native().in_features == 2
    assert [type(l).__name__ for l in TorchModel(nn.Sequential(nn.ReLU(), nn.ReLU())).flat_view()] == \
        ["UnknownLayer", "UnknownLayer"]


@pytest.mark.parametrize("name", ["tucker", "svd", "cp"])
def test_a_list_becomes_a_tagged_group_and_the_model_still_runs(name):
    model = TorchModel(Net())
    x = torch.randn(2, 3, 5, 5)
    target = model.flat_view()[1]
    new = [conv(4, 2), conv(2, 2, 3, padding=1), conv(2, 4)]
    model.replace_layer(target, new, op(name, target, rank=2))
    native = model.native_model.blocks[0].conv
    assert isinstance(native, nn.Sequential) and list(native) == [l.to_native() for l in new]
    group = model.layer_group[1]
    assert isinstance(group, LayerGroup) and group.meta["primitive"] == name and list(group) == new
    assert model.flat_view()[1:4] == new
    assert model.native_model(x).shape == (2, 2)
    assert model.operations == [(name, {"rank": 2}, "blocks.0.conv")]


def test_single_layer_in_place_and_root_replacements():
    model = TorchModel(Net())
    stem, _, bn, _, _, head = model.flat_view()
    identity = L.TorchIdentity()
    model.replace_layer(bn, identity, op("identity", bn))
    assert model.native_model.blocks[0].bn is identity.to_native() and model.flat_view()[2] is identity
    head.weights = head.weights * 0
    model.replace_layer(head, head, op("abscale", head, alpha=0.0))
    assert model.native_model.head is head.to_native()
    assert [o.name for o in model.operations] == ["identity", "abscale"]
    single = TorchModel(nn.Linear(4, 4))
    layer = single.flat_view()[0]
    new = [L.TorchLinear(in_dimensions=4, out_dimensions=2), L.TorchLinear(in_dimensions=2, out_dimensions=4)]
    single.replace_layer(layer, new, op("svd", layer, rank=2))
    assert isinstance(single.native_model, nn.Sequential) and single.layer_group.meta == {"primitive": "svd"}
    assert single.native_model(torch.randn(3, 4)).shape == (3, 4)


def test_a_resliced_group_keeps_its_tag_and_nested_groups_nest():
    model = TorchModel(Net())
    target = model.flat_view()[1]
    model.replace_layer(target, [conv(4, 3), conv(3, 3, 3, padding=1), conv(3, 4)], op("tucker", target))
    group = model.layer_group[1]
    again = [conv(4, 2), conv(2, 2, 3, padding=1), conv(2, 4)]
    model.replace_layer(group, again, op("slicing", group, rank=(2, 2)))
    regrouped = model.layer_group[1]
    assert regrouped.meta == {"primitive": "tucker"} and list(regrouped) == again
    with pytest.raises(ValueError, match="not one of this model's groups"):
        model.replace_layer(group, again, op("slicing", group))
    core = again[1]
    model.replace_layer(core, [conv(2, 1), conv(1, 2, 3, padding=1)], op("svd", core))
    outer = model.layer_group[1]
    assert outer.meta == {"primitive": "tucker"} and outer[1].meta == {"primitive": "svd"}
    assert model.native_model(torch.randn(1, 3, 5, 5)).shape == (1, 2)
    assert [o.target for o in model.operations] == ["blocks.0.conv", "blocks.0.conv", "blocks.0.conv.1"]


def test_new_layers_follow_the_old_layers_dtype_and_mode():
    model = TorchModel(Net().double().eval())
    target = model.flat_view()[0]
    new = [conv(3, 2), conv(2, 4)]
    model.replace_layer(target, new, op("tucker", target))
    assert all(l.to_native().weight.dtype == torch.float64 and not l.to_native().training for l in new)
    assert model.native_model(torch.randn(1, 3, 4, 4, dtype=torch.float64)).dtype == torch.float64


@pytest.mark.parametrize("old,new,error", [
    (lambda m: L.TorchLinear(in_dimensions=2, out_dimensions=2), lambda m: [], ValueError),
    (lambda m: "stem", lambda m: [], TypeError),
    (lambda m: m.flat_view()[0], lambda m: [conv(3, 2), "not a layer"], TypeError),
    (lambda m: m.flat_view()[0], lambda m: 3, TypeError),
], ids=["foreign-layer", "not-a-layer", "bad-member", "bad-result"])
def test_bad_replacements_change_nothing(old, new, error):
    model = TorchModel(Net())
    before = [id(m) for m in model.native_model.modules()]
    target = old(model)
    with pytest.raises(error):
        model.replace_layer(target, new(model), op("tucker", target))
    assert [id(m) for m in model.native_model.modules()] == before and model.operations == []


def test_clone_keeps_groups_and_the_record_apart():
    model = TorchModel(Net())
    target = model.flat_view()[0]
    model.replace_layer(target, [conv(3, 2), conv(2, 4)], op("tucker", target, rank=2))
    twin = model.clone()
    assert twin.layer_group[0].meta == {"primitive": "tucker"} and twin.layer_group[0] is not model.layer_group[0]
    assert twin.operations == model.operations
    head = twin.flat_view()[-1]
    twin.replace_layer(head, head, op("abscale", head))
    assert len(model.operations) == 1 and len(twin.operations) == 2
    np.testing.assert_array_equal(twin.flat_view()[0].weights, model.flat_view()[0].weights)


def test_a_shared_module_is_replaced_everywhere():
    shared = nn.Linear(3, 3)
    model = TorchModel(nn.Sequential(shared, nn.ReLU(), shared))
    layer = model.flat_view()[0]
    assert len(model.flat_view()) == 2
    new = L.TorchLinear(in_dimensions=3, out_dimensions=3)
    model.replace_layer(layer, new, op("identity", layer))
    assert model.native_model[0] is new.to_native() and model.native_model[2] is new.to_native()


def test_a_group_over_a_shared_module_is_resliced_everywhere():
    torch.manual_seed(0)
    shared = nn.Linear(3, 3)
    model = TorchModel(nn.Sequential(shared, nn.ReLU(), shared))
    layer = model.flat_view()[0]
    lin = lambda i, o: L.TorchLinear(in_dimensions=i, out_dimensions=o)  # noqa: E731
    model.replace_layer(layer, [lin(3, 2), lin(2, 3)], op("svd", layer, rank=2))
    native = model.native_model
    assert native[0] is native[2]
    group = model.layer_group[0]
    again = [lin(3, 1), lin(1, 3)]
    model.replace_layer(group, again, op("slicing", group, rank=1))
    native = model.native_model
    assert native[0] is native[2] and list(native[0]) == [l.to_native() for l in again]
    assert sum(p.numel() for p in native.parameters()) == 4 + 6
    x = torch.randn(5, 3)
    step = nn.Sequential(*[l.to_native() for l in again])
    torch.testing.assert_close(native(x), step(torch.relu(step(x))))
    assert model.layer_group[0].meta == {"primitive": "svd"}
