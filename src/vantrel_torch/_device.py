"""Translation of the profiler package's device values to torch devices."""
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
