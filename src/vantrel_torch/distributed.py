"""The process's Horovod manager for torch runs.

Horovod stays optional: nothing here imports it until a run asks for it, and
the engine's manager refuses the request with ``HorovodImportError`` when the
``horovod`` package is absent.
"""
import importlib

import torch

from halcyra.profiler import Device
from vantrel.framework.distributed import HorovodManager
from vantrel.vexceptions import HorovodImportError

__all__ = ["TorchHorovodManager", "horovod_manager"]


def _horovod_torch():
    try:
        return importlib.import_module("horovod.torch")
    except ImportError as error:
        raise HorovodImportError(
            "Horovod is installed but its torch support cannot be imported ({}); Horovod runs need a Horovod build "
            "that matches the installed torch".format(error)) from error


class TorchHorovodManager(HorovodManager):
    """Sets Horovod up for torch and moves evaluation results from the master
    to every worker."""

    def _initialize(self):
        hvd = _horovod_torch()
        hvd.init()
        self.ranks = (int(hvd.rank()), int(hvd.local_rank()))
        self.size = int(hvd.size())
        # each worker of a machine gets its own GPU
        if self.device is not None and Device(self.device) is Device.GPU and torch.cuda.is_available():
            torch.cuda.set_device(self.ranks[1])

    def broadcast_from_master(self, obj, name):
        return _horovod_torch().broadcast_object(obj, root_rank=0, name=name)


_manager = None


def horovod_manager():
    """The process's one ``TorchHorovodManager``, made on first use."""
    global _manager
    if _manager is None:
        _manager = TorchHorovodManager()
    return _manager
