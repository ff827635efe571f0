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
from vantrel_torch.model import TorchModel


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


def test_backend_and_bad_model():
    assert TorchModel(nn.Linear(1, 1)).backend == "torch " + torch.__version__
    with pytest.raises(TypeError, match="torch.nn.Module"):
        TorchModel(object())
