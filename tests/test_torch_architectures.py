"""Whole jobs on torchvision's architectures, both styles: each ends in an
improved model or in "not able to optimize", never in a failure, and its
exported model file rebuilds the model the job handed back.

The models are small (narrow where the constructor lets them be, few
blocks), with random weights, on 32x32 digits in three channels: a few
batches and one-epoch fine-tunings, so that the table takes a few minutes.
The jobs export natively; the ONNX files have tests of their own."""
import importlib
import os
import sys

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn")

sys.path.insert(0, os.path.dirname(__file__))
from torchvision_support import import_torchvision  # noqa: E402

pytestmark = pytest.mark.slow


def _module(name):
    import_torchvision()
    return importlib.import_module("torchvision.models." + name)


def shufflenet(repeats):
    return _module("shufflenetv2").ShuffleNetV2(repeats, [8, 16, 32, 64, 128], num_classes=10)


def mobilenet_v2():
    # width 0.25 and the first four of the seven stages
    setting = [[1, 16, 1, 1], [6, 24, 2, 2], [6, 32, 2, 2], [6, 64, 1, 2]]
    return _module("mobilenetv2").MobileNetV2(num_classes=10, width_mult=0.25, inverted_residual_setting=setting)


def googlenet(shrink=8):
    """Every width an eighth of torchvision's, through the constructor's
    `blocks`."""
    module = _module("googlenet")

    def conv(cin, cout, **kwargs):
        return module.BasicConv2d(cin if cin == 3 else cin // shrink, cout // shrink, **kwargs)

    def inception(*channels):
        return module.Inception(*[c // shrink for c in channels])

    native = module.GoogLeNet(num_classes=10, aux_logits=False, init_weights=True, blocks=[conv, inception, None])
    native.fc = torch.nn.Linear(1024 // shrink, 10)
    return native


def vit():
    return _module("vision_transformer").VisionTransformer(image_size=32, patch_size=8, num_layers=2, num_heads=2,
                                                           hidden_dim=32, mlp_dim=64, num_classes=10)


def convnext():
    module = _module("convnext")
    return module.ConvNeXt([module.CNBlockConfig(16, 32, 1), module.CNBlockConfig(32, None, 1)], num_classes=10)


def mnasnet():
    """A quarter of the width, the first two of the six stacks and a head of
    64 channels.  It refuses to load without its state-dict version."""
    native = _module("mnasnet").MNASNet(0.25, num_classes=10)
    width = native.layers[9][-1].layers[-1].num_features  # what the second stack gives
    native.layers = torch.nn.Sequential(*native.layers[:10], torch.nn.Conv2d(width, 64, 1, bias=False),
                                        torch.nn.BatchNorm2d(64), torch.nn.ReLU(inplace=True))
    native.classifier[1] = torch.nn.Linear(64, 10)
    return native


def resnet():
    module = _module("resnet")
    return module.ResNet(module.BasicBlock, [1, 1, 1, 1], num_classes=10)


# name: (the model, settings added to the job's configuration)
ARCHITECTURES = {
    # torchvision's depth: Torch-Pruning cannot build the graph of its channel shuffles
    "shufflenet_v2": (lambda: shufflenet([4, 8, 4]), {}),
    # shallow enough for the graph: the shuffled channels are left out of pruning
    "shufflenet_v2-shallow": (lambda: shufflenet([2, 2, 2]), {}),
    "mobilenet_v2": (mobilenet_v2, {}),
    "googlenet": (googlenet, {}),
    "vit": (vit, {}),
    "convnext": (convnext, {}),
    "mnasnet": (mnasnet, {}),
    # the default search probes CP decompositions of 512-channel convolutions,
    # minutes each: the Tucker-only pattern keeps the row short
    "resnet": (resnet, {"bsd": {"ab_pattern": "a"}}),
}
STYLES = ["compression", "latency"]
# (architecture, style): a user-level line the job must print
EXPECTED_LINES = {
    ("shufflenet_v2", "latency"): "Channel pruning is skipped: no channel of ShuffleNetV2 can be pruned: its code "
                                  "regroups the channels of stage2.0.branch1.2 and 18 other layers through a reshape "
                                  "with fixed sizes (a channel shuffle, for instance)",
}


@pytest.fixture(scope="module")
def loaders():
    from digits_support import digits_loaders

    return digits_loaders(192, 128, train_seed=0, test_batch_size=128, size=32, channels=3)


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("name", list(ARCHITECTURES))
def test_a_job_ends_in_an_improved_model_or_not_able(name, style, loaders, keep_log, tmp_path):
    import threadpoolctl
    from digits_support import one_thread
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework

    torch.manual_seed(0)
    make, settings = ARCHITECTURES[name]
    native = make().eval()
    config = {"delta": 0.05, "optimization": style, "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1, "eval_skip": 0,
                               "early_stopping_patience": 1},
              "bspg": {"ratio_resolution": 3}, **settings}
    log = keep_log(None)  # the whole product tree
    with one_thread(), threadpoolctl.threadpool_limits(1):
        returned = Vantrel(TorchFramework(), loaders, native, config).run()
    lines = [message for _, message in log]
    assert not [line for line in lines if "Ooops" in line], lines[-5:]
    verdicts = [line for line in lines
                if line in ("The engine successfully optimized your reference model, enjoy!",
                            "Unfortunately Vantrel was not able to optimize the reference model")]
    assert len(verdicts) == 1, lines[-5:]
    assert isinstance(returned, torch.nn.Module)
    images = next(iter(loaders["test"]))[0][:4]
    with torch.no_grad():
        assert returned.eval()(images).shape == (4, 10)
    expected = EXPECTED_LINES.get((name, style))
    if expected is not None:
        assert [line for line in lines if line.startswith(expected)], expected
    # the file of the model handed back: "opt_model", or "second_best_model" when the search kept no best one
    exported = tmp_path / "opt_model.pkl"
    exported = exported if exported.exists() else tmp_path / "second_best_model.pkl"
    reloaded = Vantrel.load_from_pickle(TorchFramework(), str(exported), make())
    with torch.no_grad():
        torch.testing.assert_close(reloaded.eval()(images), returned(images), rtol=1e-4, atol=1e-5)
