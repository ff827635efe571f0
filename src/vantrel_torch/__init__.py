"""PyTorch adapter of the vantrel engine: the framework object a job is built
with, and the layer wrappers, model wrapper, data splits, losses and training
toolkit behind it."""
from .data import TorchDataSplit, TorchForwardPass
from .framework import TorchFramework
from .functions import TorchKnowledgeDistillation, accuracy
from .layers import (
    TorchBatchNorm1d,
    TorchBatchNorm2d,
    TorchBatchNorm3d,
    TorchConv1d,
    TorchConv2d,
    TorchConv3d,
    TorchConvTranspose1d,
    TorchConvTranspose2d,
    TorchConvTranspose3d,
    TorchIdentity,
    TorchLinear,
    wrap_native,
)
from .model import TorchModel
from .optim import TorchLoopOptimizer, TorchOptimizerFactory, TorchSchedulerFactory, TorchTessel
from .surgeon import TorchGraphSurgeon

__all__ = [
    "TorchBatchNorm1d", "TorchBatchNorm2d", "TorchBatchNorm3d",
    "TorchConv1d", "TorchConv2d", "TorchConv3d",
    "TorchConvTranspose1d", "TorchConvTranspose2d", "TorchConvTranspose3d",
    "TorchDataSplit", "TorchForwardPass", "TorchFramework", "TorchGraphSurgeon", "TorchIdentity", "TorchKnowledgeDistillation",
    "TorchLinear", "TorchLoopOptimizer", "TorchModel", "TorchOptimizerFactory", "TorchSchedulerFactory",
    "TorchTessel", "accuracy", "wrap_native",
]
