"""Real runs of the plans: a small CNN with batch norms, trained once per test
process on scikit-learn's digits through the engine's own training loop.

Only the test functions that use it import this module, so the plan tests
that need no PyTorch run without it."""
import contextlib
import functools

import torch
from sklearn import datasets
from torch import nn
from torch.nn import functional as F

import vantrel.core.kelvar  # noqa: F401  (registers the layer primitives)
from halcyra.profiler import ComputeEvalMetric, Device
from vantrel.core.loop.helper import SimpleLoop
from vantrel_torch import TorchFramework, accuracy


class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16)
        self.conv2, self.bn2 = nn.Conv2d(16, 32, 3, padding=1, bias=False), nn.BatchNorm2d(32)
        self.conv3, self.bn3 = nn.Conv2d(32, 32, 3, padding=1, bias=False), nn.BatchNorm2d(32)
        self.fc = nn.Linear(32 * 2 * 2, 10)

    def forward(self, x):
        x = F.max_pool2d(F.relu(self.bn1(self.conv1(x))), 2)
        x = F.max_pool2d(F.relu(self.bn2(self.conv2(x))), 2)
        x = F.relu(self.bn3(self.conv3(x)))
        return self.fc(x.flatten(1))


class CrossEntropy:
    def __call__(self, native_model, batch):
        images, labels = batch
        return F.cross_entropy(native_model(images), labels)


def digits_loaders():
    """8x8 grey digits, three quarters to train on, the rest to test on."""
    digits = datasets.load_digits()
    images = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    labels = torch.tensor(digits.target, dtype=torch.int64)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(0))
    cut = len(order) * 3 // 4
    dataset = torch.utils.data.TensorDataset
    return {
        "train": torch.utils.data.DataLoader(dataset(images[order[:cut]], labels[order[:cut]]), batch_size=64,
                                             shuffle=True, generator=torch.Generator().manual_seed(1)),
        "test": torch.utils.data.DataLoader(dataset(images[order[cut:]], labels[order[cut:]]), batch_size=512),
    }


def full_trainer(epochs, lr=0.002):
    """The "full_trainer" section a job gives its fine-tunings (no checkpoints)."""
    return {"optimizer": {"name": "Adam", "lr": lr}, "loss_function": {"type": CrossEntropy, "kwargs": {}},
            "eval_func": accuracy, "eval_split": "test", "eval_freq": 1, "eval_key": "accuracy",
            "epochs": epochs, "best_value": "greater", "device": Device.CPU}


@contextlib.contextmanager
def one_thread():
    """A model this small only loses time to more threads, the more so on a
    busy machine."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


@functools.lru_cache(maxsize=None)
def _trained():
    torch.manual_seed(0)
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    splits = framework.create_dl(digits_loaders())
    model = framework.parse_model(SmallCNN(), {"model_name": "SmallCNN"})
    model = SimpleLoop(splits, framework, **full_trainer(6, lr=0.01)).make_and_loop(model)
    return framework, splits, model


def profiled(framework, splits, model):
    model.enable_profiler(splits, ComputeEvalMetric(func=framework.get_accuracy, default_split="test"))
    return model


def setup():
    """(framework, splits, reference): the reference is a fresh profiled clone
    of the one trained model, its status measured."""
    with one_thread():
        framework, splits, trained = _trained()
    reference = profiled(framework, splits, trained.clone())
    reference.profiler.compute_network_status(print_mode=None)
    return framework, splits, reference


def measured_accuracy(model, splits):
    """The metric measured afresh, outside the model's profiler."""
    return accuracy(model.native_model, splits["test"])


def parameters(model):
    return sum(p.numel() for p in model.native_model.parameters())
