import pytest
torch = pytest.importorskip("torch")
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halcyra.profiler import Device
from vantrel.vexceptions import HorovodImportError, NotSupportedError
from vantrel_torch import layers as L
from vantrel_torch.data import TorchDataSplit, TorchForwardPass
from vantrel_torch.distributed import TorchHorovodManager
from vantrel_torch.framework import TorchFramework
from vantrel_torch.functions import TorchKnowledgeDistillation, accuracy
from vantrel_torch.model import TorchModel
from vantrel_torch.optim import TorchTessel
from vantrel_torch.surgeon import TorchGraphSurgeon


def test_initialize_builds_the_toolkit_then_sets_the_accuracy():
    framework = TorchFramework()
    assert framework.tessel is None and framework.get_accuracy is None
    framework.initialize({})
    assert isinstance(framework.tessel, TorchTessel)
    assert framework.get_accuracy is accuracy
    assert framework.get_loss_evaluator_cls is NotImplemented

def test_every_framework_object_hands_out_the_one_process_manager():
    manager = TorchFramework().horovod_manager
    assert isinstance(manager, TorchHorovodManager)
    assert TorchFramework().horovod_manager is manager
    with pytest.raises(TypeError, match="twice unallowed"):
        TorchHorovodManager()


@pytest.mark.parametrize("flag", [True, "no", 1], ids=["true", "text", "one"])
def test_horovod_requested_without_horovod_is_refused(flag):
    framework = TorchFramework()
    with pytest.raises(HorovodImportError, match="^Horovod was requested but cannot be imported$"):
        framework.initialize({"use_horovod": flag, "device": Device.CPU})
    assert framework.horovod_manager.device is Device.CPU and not framework.horovod_manager.using_horovod


def test_model_and_data_are_wrapped_with_the_adapter_classes():
    framework = TorchFramework()
    framework.initialize({})
    model = framework.parse_model(nn.Linear(3, 2), {"model_name": "net"})
    assert isinstance(model, TorchModel) and model.name == "net"
    loader = DataLoader(TensorDataset(torch.randn(6, 3), torch.zeros(6)), batch_size=3)
    splits = framework.create_dl({"train": loader, "test": loader})
    assert list(splits) == ["train", "test"]
    assert all(isinstance(split, TorchDataSplit) for split in splits.values())
    assert isinstance(splits["train"].forward_pass, TorchForwardPass) and splits["test"].forward_pass is None
    assert splits["train"].sample_forward(model.native_model, Device.CPU).shape == (3, 2)


@pytest.mark.parametrize("layer,expected", [
    (L.TorchConv1d.from_native(nn.Conv1d(1, 1, 1)), L.TorchConv1d),
    (L.TorchConvTranspose2d.from_native(nn.ConvTranspose2d(1, 1, 1)), L.TorchConv2d),
    (L.TorchConv3d.from_native(nn.Conv3d(1, 1, 1)), L.TorchConv3d),
], ids=["conv1d", "convT2d", "conv3d"])
def test_forward_convolution_class_of_the_same_dimension(layer, expected):
    framework = TorchFramework()
    assert framework.get_conv_forward_cls(layer) is expected
    assert framework.get_conv_depthwise_cls(layer) is type(layer)


def test_adapter_classes_and_refusals():
    framework = TorchFramework()
    assert framework.conv2d_cls is L.TorchConv2d and framework.identity_layer_cls is L.TorchIdentity
    assert framework.mdl_cls is TorchModel and framework.fp_cls is TorchForwardPass
    assert framework.knowledge_distillation_cls is TorchKnowledgeDistillation
    assert isinstance(framework.identity_layer_cls().to_native(), nn.Identity)
    with pytest.raises(TypeError, match="convolution wrapper"):
        framework.get_conv_forward_cls(L.TorchLinear.from_native(nn.Linear(1, 1)))
    model = TorchModel(nn.Linear(2, 2))
    surgeon = framework.graph_surgeon(model, (torch.zeros(1, 2),))
    assert isinstance(surgeon, TorchGraphSurgeon)
    assert surgeon.model is model and framework.graph_surgeon(model, None) is not surgeon



def test_the_engine_blas_work_follows_torch_thread_count():
    from vantrel.core import tools

    previous, threads = tools.set_blas_threads(None), torch.get_num_threads()
    try:
        TorchFramework()
        torch.set_num_threads(3)
        assert tools.blas_threads() == 3
        torch.set_num_threads(1)
        assert tools.blas_threads() == 1
    finally:
        torch.set_num_threads(threads)
        tools.set_blas_threads(previous)
