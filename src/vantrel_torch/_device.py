"""Translation between the profiler package's device values and torch devices."""
import itertools

import torch

from halcyra.profiler import Device


def torch_device(device):
    """The torch device of a ``Device`` member (or of the texts "cpu"/"gpu")."""
    device = Device(device)
    if device is Device.GPU:
        if not torch.cuda.is_available():
            raise RuntimeError("Device.GPU was requested but torch sees no CUDA device")
        return torch.device("cuda")
    return torch.device("cpu")


def module_device(module):
    """The ``Device`` member of where a torch module lives: that of its first
    parameter (or buffer); the CPU for a module without either."""
    for tensor in itertools.chain(module.parameters(), module.buffers()):
        kind = tensor.device.type
        if kind == "cuda":
            return Device.GPU
        if kind == "cpu":
            return Device.CPU
        raise ValueError("The model lives on the torch device '{}'; it can be measured and trained on the CPU or "
                         "a CUDA device only".format(tensor.device))
    return Device.CPU


def model_device(model):
    """Where a wrapped model's native model lives (see ``module_device``)."""
    return module_device(model.native_model)


def move_to(value, device):
    """``value`` with every tensor inside tuples, lists and mappings moved to ``device``."""
    if torch.is_tensor(value):
        return value.to(device)
    if isinstance(value, (list, tuple)):
        moved = [move_to(item, device) for item in value]
        return type(value)(moved) if not hasattr(value, "_fields") else type(value)(*moved)
    if isinstance(value, dict):
        return type(value)((key, move_to(item, device)) for key, item in value.items())
    return value
