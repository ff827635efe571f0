"""Real runs on scikit-learn's digits: the data loaders and splits, the small
CNNs trained on them, the loss, the "full_trainer" section and the training
the tests share, among them one small CNN with batch norms trained once per
test process through the engine's own training loop.

Only the test functions that use it import this module (the fresh processes
of the resume and reload tests too), so the tests that need no PyTorch run
without it.  Models are classes of this module, so that stored loops and
exported models find them again by name."""
import contextlib
import functools

import torch
from sklearn import datasets
from torch import nn
from torch.nn import functional as F

import vantrel.core.kelvar  # noqa: F401  (registers the layer primitives)
from halcyra.profiler import ComputeEvalMetric, Device
from vantrel.core.loop.helper import SimpleLoop
from vantrel_torch import TorchDataSplit, TorchForwardPass, TorchFramework, accuracy

# --- data ---------------------------------------------------------------------------------


def digits_loaders(train_size=None, test_size=None, train_seed=1, test_batch_size=512, size=8, channels=1):
    """Data loaders over the 8x8 grey digits in [0, 1], in one fixed shuffled
    order: the first `train_size` to train on (three quarters by default),
    the next `test_size` to test on (the rest by default).  The training
    loader shuffles in batches of 64 with its own generator seeded
    `train_seed`, or with PyTorch's global one when it is None.  Images are
    resized to `size` pixels a side and repeated over `channels` channels
    for architectures made for larger colour images."""
    digits = datasets.load_digits()
    images = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    if size != 8:
        images = F.interpolate(images, size=size, mode="bilinear", align_corners=False)
    images = images.expand(-1, channels, -1, -1).contiguous()
    labels = torch.tensor(digits.target, dtype=torch.int64)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(0))
    cut = len(order) * 3 // 4 if train_size is None else train_size
    end = len(order) if test_size is None else cut + test_size
    train, test = order[:cut], order[cut:end]
    dataset, loader = torch.utils.data.TensorDataset, torch.utils.data.DataLoader
    generator = None if train_seed is None else torch.Generator().manual_seed(train_seed)
    return {
        "train": loader(dataset(images[train], labels[train]), batch_size=64, shuffle=True, generator=generator),
        "test": loader(dataset(images[test], labels[test]), batch_size=test_batch_size),
    }


def digits_splits(**loaders):
    """The loaders of `digits_loaders(**loaders)` as the adapter's data splits."""
    return {name: TorchDataSplit(loader, TorchForwardPass()) for name, loader in digits_loaders(**loaders).items()}


# --- models -------------------------------------------------------------------------------


class SmallCNN(nn.Module):
    """The CNN the plans' and the composer's real runs compress."""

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


class DeepCNN(nn.Module):
    """A wider, deeper CNN: the decomposition search's real runs, whose
    accuracies are set for it."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16)
        self.conv2, self.bn2 = nn.Conv2d(16, 48, 3, padding=1, bias=False), nn.BatchNorm2d(48)
        self.conv3, self.bn3 = nn.Conv2d(48, 64, 3, padding=1, bias=False), nn.BatchNorm2d(64)
        self.conv4, self.bn4 = nn.Conv2d(64, 64, 3, padding=1, bias=False), nn.BatchNorm2d(64)
        self.fc = nn.Linear(64 * 2 * 2, 10)

    def forward(self, x):
        x = F.max_pool2d(F.relu(self.bn1(self.conv1(x))), 2)
        x = F.max_pool2d(F.relu(self.bn2(self.conv2(x))), 2)
        x = F.relu(self.bn3(self.conv3(x)))
        x = F.relu(self.bn4(self.conv4(x)))
        return self.fc(x.flatten(1))


class Block(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)
        self.conv2, self.bn2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)

    def forward(self, x):
        return F.relu(self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x))))) + x)


class RoundTripResNet(nn.Module):
    """A small residual CNN: the conductor's round trip through its exports."""

    def __init__(self):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16)
        self.block = Block(16)
        self.conv, self.bn_out = nn.Conv2d(16, 32, 3, padding=1, bias=False), nn.BatchNorm2d(32)
        self.head = nn.Linear(32 * 4 * 4, 10)

    def forward(self, x):
        x = self.block(F.relu(self.bn(self.stem(x))))
        x = F.max_pool2d(F.relu(self.bn_out(self.conv(x))), 2)
        return self.head(x.flatten(1))


class RowReader(nn.Module):
    """Reads the 8 rows of a digit in order with a recurrent layer (`cell`:
    "GRU", "LSTM" or "RNN") and classifies it from the last state."""

    def __init__(self, cell="GRU"):
        super().__init__()
        self.rnn = getattr(nn, cell)(8, 32, batch_first=True)
        self.head = nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 10))

    def forward(self, x):
        rows, _ = self.rnn(x.flatten(1, 2))  # (batch, 1, 8, 8) to 8 rows of 8
        return self.head(rows[:, -1])


# --- training -----------------------------------------------------------------------------


class CrossEntropy:
    """Classification loss on (images, labels) batches."""

    def __call__(self, native_model, batch):
        images, labels = batch
        return F.cross_entropy(native_model(images), labels)


def full_trainer(epochs, lr=0.002, **settings):
    """The "full_trainer" section a job gives its fine-tunings (no checkpoints
    unless `settings` give them), with `settings` added or replaced."""
    section = {"optimizer": {"name": "Adam", "lr": lr}, "loss_function": {"type": CrossEntropy, "kwargs": {}},
               "eval_func": accuracy, "eval_split": "test", "eval_freq": 1, "eval_key": "accuracy",
               "epochs": epochs, "best_value": "greater", "device": Device.CPU}
    section.update(settings)
    return section


def trained_plainly(model_class, loaders, epochs, lr=0.01):
    """A `model_class()` made from PyTorch's seed 0, after a few epochs of
    plain training outside the engine: enough for batch norms with real
    statistics."""
    torch.manual_seed(0)
    model = model_class()
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    for _ in range(epochs):
        for images, labels in loaders["train"]:
            optimizer.zero_grad()
            F.cross_entropy(model(images), labels).backward()
            optimizer.step()
    return model.eval()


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
    of the one trained SmallCNN, its status measured."""
    with one_thread():
        framework, splits, trained = _trained()
    reference = profiled(framework, splits, trained.clone())
    reference.profiler.compute_network_status(print_mode=None)
    return framework, splits, reference


def measured_accuracy(model, splits):
    """The metric measured afresh, outside the model's profiler."""
    return accuracy(model.native_model, splits["test"])


def parameters(model):
    """Parameters of a wrapped model."""
    return sum(p.numel() for p in model.native_model.parameters())
