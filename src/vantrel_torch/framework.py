"""The torch adapter object that a job is built with."""
import torch

from vantrel.core import tools
from vantrel.framework.framework import Framework
from vantrel.framework.tessel import BaseConvolution

from .data import TorchDataSplit, TorchForwardPass
from .distributed import horovod_manager
from .functions import TorchKnowledgeDistillation, accuracy
from .layers import TorchConv1d, TorchConv2d, TorchConv3d, TorchIdentity
from .model import TorchModel
from .optim import TorchTessel
from .surgeon import TorchGraphSurgeon

__all__ = ["TorchFramework"]

_FORWARD_CONVOLUTIONS = {1: TorchConv1d, 2: TorchConv2d, 3: TorchConv3d}


class TorchFramework(Framework):
    """Reaches PyTorch for the engine: models, data, layers, losses and the
    training toolkit."""

    def __init__(self):
        super().__init__()
        # The engine's NumPy work then uses no more threads than torch is
        # told to, read at each decomposition so a later set_num_threads holds.
        tools.set_blas_threads(torch.get_num_threads)

    def initialize(self, config):
        super().initialize(config)
        self.get_accuracy = accuracy

    def create_tessel(self, config):
        return TorchTessel(config)

    @property
    def horovod_manager(self):
        # one manager per process, whichever framework object asks
        return horovod_manager()

    @property
    def mdl_cls(self):
        return TorchModel

    @property
    def dl_cls(self):
        return TorchDataSplit

    @property
    def fp_cls(self):
        return TorchForwardPass

    @property
    def knowledge_distillation_cls(self):
        return TorchKnowledgeDistillation

    @property
    def conv2d_cls(self):
        return TorchConv2d

    @property
    def identity_layer_cls(self):
        return TorchIdentity

    def get_conv_forward_cls(self, convlayer):
        if not isinstance(convlayer, BaseConvolution) or convlayer.DIM not in _FORWARD_CONVOLUTIONS:
            raise TypeError("get_conv_forward_cls needs a convolution wrapper of 1 to 3 spatial axes, got {!r}".format(
                convlayer))
        return _FORWARD_CONVOLUTIONS[convlayer.DIM]

    def graph_surgeon(self, model, model_args):
        return TorchGraphSurgeon(model, model_args)
