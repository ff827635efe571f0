"""The wrapped torch model and the measurements its profiler makes."""
import contextlib
import copy
import hashlib

import torch
from torch import nn

from halcyra.profiler import Device
from halcyra.profiler.profiler import (ComputeExecutionTime, ComputeInferenceTime, ComputeModelSize,
                                       Profiler)

from ._modes import eval_mode

__all__ = ["TorchModel", "count_parameters", "prepare_forward"]


def count_parameters(model):
    """Number of distinct parameters of a wrapped model."""
    return sum(parameter.numel() for parameter in model.native_model.parameters())


@contextlib.contextmanager
def prepare_forward(model, data_splits, batch_size, device):
    """Random inputs made once from the "train" split's forward pass, and a
    callable that runs one pass on them in evaluation mode without gradients."""
    if "train" not in data_splits or data_splits["train"].forward_pass is None:
        raise RuntimeError("Timing a forward pass needs a 'train' data split with a forward pass")
    inputs = data_splits["train"].forward_pass.create_random_model_inputs(batch_size, device=device)
    native = model.native_model
    synchronize = torch.cuda.synchronize if Device(device) is Device.GPU else (lambda: None)

    def run():
        native(*inputs)
        synchronize()

    with torch.no_grad(), eval_mode(native):
        yield run


class TorchModel:
    """A torch module as the engine sees it."""

    def __init__(self, native_model, name=None):
        if not isinstance(native_model, nn.Module):
            raise TypeError("TorchModel wraps a torch.nn.Module, got {}".format(type(native_model).__name__))
        self.native_model = native_model
        self.name = name
        self.profiler = None

    @property
    def backend(self):
        return "torch {}".format(torch.__version__)

    def clone(self):
        """An independent copy: its own native model and its own profiler."""
        twin = type(self).__new__(type(self))
        twin.__dict__.update(self.__dict__)
        twin.native_model = copy.deepcopy(self.native_model)
        twin.profiler = self.profiler.clone(twin) if self.profiler is not None else None
        return twin

    def enable_profiler(self, data_splits, eval_metric):
        """Attaches a profiler measuring ``eval_metric``, the parameter count,
        the forward-pass time and the evaluation time."""
        functions = [ComputeModelSize(count_parameters), ComputeExecutionTime(prepare_forward)]
        if eval_metric is not None:
            functions = [eval_metric] + functions + [ComputeInferenceTime(eval_metric)]
        self.profiler = Profiler(self, data_splits, functions, name=self.name)
        return self.profiler

    def weights_digest(self):
        """MD5 of the native model's state (parameters and buffers, with their
        names, dtypes and shapes): equal for equal weights in any process."""
        digest = hashlib.md5()
        for name, tensor in self.native_model.state_dict().items():
            data = tensor.detach().cpu().contiguous().reshape(-1)
            digest.update("{}|{}|{}|".format(name, data.dtype, tuple(tensor.shape)).encode())
            digest.update(data.view(torch.uint8).numpy().tobytes())
        return digest.hexdigest()

    def dump_native_info(self):
        # a copy, so the record keeps this moment's weights while training goes on
        return {"native_model": copy.deepcopy(self.native_model), "name": self.name}

    def load_native_info(self, info):
        stored = info["native_model"]
        if _same_structure(stored, self.native_model):
            # in place, so optimisers built on this model keep their parameters
            self.native_model.load_state_dict(stored.state_dict())
        else:
            self.native_model = copy.deepcopy(stored)
        return self

    def __repr__(self):
        return "<TorchModel {!r} {}>".format(self.name, type(self.native_model).__name__)


def _same_structure(first, second):
    if type(first) is not type(second):
        return False
    a, b = first.state_dict(), second.state_dict()
    return list(a) == list(b) and all(a[k].shape == b[k].shape for k in a) and \
        [type(m) for m in first.modules()] == [type(m) for m in second.modules()]
