import types

import pytest
import torch
from torch import nn

from halcyra.profiler import Device
from vantrel_torch import _device
from vantrel_torch.model import TorchModel


class FakeCudaModule(nn.Module):
    """A module whose parameters report a CUDA device, on a machine without one."""

    def parameters(self, recurse=True):
        yield types.SimpleNamespace(device=torch.device("cuda", 1))


class BuffersOnly(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("table", torch.zeros(3))


@pytest.mark.parametrize("make,device", [
    (lambda: nn.Linear(2, 2), Device.CPU),
    (lambda: nn.ReLU(), Device.CPU),
    (BuffersOnly, Device.CPU),
    (FakeCudaModule, Device.GPU),
], ids=["cpu-parameters", "no-tensor", "buffers-only", "cuda"])
def test_module_device_is_where_the_parameters_live(make, device):
    assert _device.module_device(make()) is device


def test_module_device_refuses_devices_the_engine_cannot_use():
    with pytest.raises(ValueError, match="torch device 'meta'"):
        _device.module_device(nn.Linear(2, 2, device="meta"))


class Seen:
    """An evaluation-metric profiler function that records the device it is given."""

    status_key = "eval_metric"

    def __init__(self):
        self.devices = []

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        self.devices.append(device)
        return 0.5


@pytest.mark.parametrize("native,device", [(nn.Linear(2, 2), Device.CPU), (FakeCudaModule(), Device.GPU)],
                         ids=["cpu", "cuda"])
def test_a_torch_models_profiler_measures_where_the_model_lives(native, device):
    metric = Seen()
    profiler = TorchModel(native, name="net").enable_profiler({}, metric)
    profiler.compute_status("eval_metric")
    assert metric.devices == [device]
