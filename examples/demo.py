"""Demo: a small CNN trained through the engine's own training loop.

The compression job entry (`Job(...).run()`) is not built yet.  Until it is,
this demo runs the most complete path the engine offers: it wraps a small
torch CNN with the PyTorch adapter, profiles it, fine-tunes it with the
engine's `TrainingLoop` (extensions reporting progress and writing an
encrypted checkpoint every epoch), resumes the loop from its checkpoint for
one more epoch, and compares the profiles before and after.

The data are made here: 12x12 images of four bar orientations with noise,
so nothing is downloaded.
"""
import sys

import torch
from torch import nn
from torch.nn import functional as F

from halcyra.profiler import ComputeEvalMetric
from vantrel import vlogger
from vantrel.core.loop.checkpoint import CheckpointManager
from vantrel.core.loop.grundel import EventSubscriber
from vantrel.core.loop.loop import TrainingLoop
from vantrel_torch import TorchFramework, accuracy

logger = vlogger.getLogger("demo")
EPOCHS = 3


def bars(samples, seed):
    """Images of one of four bar orientations (the label) plus noise."""
    g = torch.Generator().manual_seed(seed)
    size = 12
    templates = torch.zeros(4, size, size)
    templates[0, size // 2, :] = 1  # horizontal
    templates[1, :, size // 2] = 1  # vertical
    templates[2] = torch.eye(size)  # diagonal
    templates[3] = torch.eye(size).flip(1)  # anti-diagonal
    labels = torch.randint(0, 4, (samples,), generator=g)
    shift = torch.randint(-3, 4, (samples,), generator=g)
    images = torch.stack([torch.roll(templates[k], int(s), dims=int(k == 0)) for k, s in zip(labels, shift)])
    images = images + 0.3 * torch.randn(images.shape, generator=g)
    return torch.utils.data.TensorDataset(images.unsqueeze(1), labels)


class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 16, 3, padding=1)
        self.bn1 = nn.BatchNorm2d(16)
        self.conv2 = nn.Conv2d(16, 32, 3, padding=1)
        self.fc = nn.Linear(32, 4)

    def forward(self, x):
        x = F.relu(self.bn1(self.conv1(x)))
        x = F.relu(self.conv2(x))
        return self.fc(x.mean(dim=(2, 3)))


def cross_entropy(native_model, batch):
    inputs, labels = batch
    return F.cross_entropy(native_model(inputs), labels)


class EpochReport(EventSubscriber):
    """Reports the mean training loss and the test accuracy after each epoch."""

    def __init__(self, test_split):
        super().__init__(after_epoch=True, after_iteration=True)
        self.test_split = test_split
        self.losses = []

    def event_do(self, event):
        if event.what == "iteration":
            self.losses.append(float(self.main_loop.state.loss_dict["__loss__"]))
            return
        mean = sum(self.losses) / max(len(self.losses), 1)
        self.losses = []
        acc = accuracy(self.main_loop.model.native_model, self.test_split)
        logger.userinfo("epoch %d: mean loss %.4f, test accuracy %.1f %%", event.n, mean, 100 * acc)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("test_split")  # data stay with the caller; the fresh loop's split is used
        return state

    def __checkpoint_load__(self, fresh_loop, dump):
        self.test_split = fresh_loop.get_extension(instance_type=EpochReport).test_split


class Checkpoint(EventSubscriber):
    """Writes the running loop after every epoch."""

    def __init__(self, manager):
        super().__init__(after_epoch=True, priority=-10)
        self.manager = manager

    def event_do(self, event):
        self.manager.save(self.main_loop)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("manager")
        return state

    def __checkpoint_load__(self, fresh_loop, dump):
        self.manager = fresh_loop.get_extension(instance_type=Checkpoint).manager


class StopAfter(EventSubscriber):
    def __init__(self, last_epoch):
        super().__init__(after_epoch=True, priority=-20)
        self.last_epoch = last_epoch

    def event_do(self, event):
        if event.n >= self.last_epoch:
            self.main_loop.state.finished = True


def make_loop(framework, model, splits, last_epoch):
    optimizer = framework.tessel.native_optimizer_factory_from_dict({"name": "Adam", "lr": 0.01})
    loop_optimizer = framework.tessel.loop_optimizer_cls(optimizer.make(model.native_model))
    extensions = [EpochReport(splits["test"]), Checkpoint(CheckpointManager("demo")), StopAfter(last_epoch)]
    return TrainingLoop({"train": splits["train"]}, model, cross_entropy, loop_optimizer, extensions=extensions)


def main():
    torch.manual_seed(0)
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    loaders = {
        "train": torch.utils.data.DataLoader(bars(512, seed=1), batch_size=32, shuffle=True),
        "test": torch.utils.data.DataLoader(bars(256, seed=2), batch_size=64),
    }
    splits = framework.create_dl(loaders)
    reference = framework.parse_model(SmallCNN(), {"model_name": "SmallCNN"})
    reference.enable_profiler(splits, ComputeEvalMetric(func=framework.get_accuracy, default_split="test"))
    reference.profiler.compute_network_status(print_mode="info")

    model = reference.clone()
    logger.userinfo("Training %s for %d epochs through the engine's training loop", model.name, EPOCHS)
    make_loop(framework, model, splits, last_epoch=EPOCHS - 1).loop()

    # A fresh loop finds the checkpoint of the same model, data and optimiser
    # and carries on with the next epoch.
    fresh = make_loop(framework, model, splits, last_epoch=EPOCHS)
    manager = fresh.get_extension(instance_type=Checkpoint).manager
    resumed = manager.load(fresh)
    if resumed is None:
        logger.error("No checkpoint found at %s", manager.get_file_path(fresh))
        return 1
    logger.userinfo("Resumed from the checkpoint after epoch %d", resumed.epochs - 1)
    resumed.loop()

    model.profiler.compare(reference.profiler, print_mode="info")
    logger.userinfo("Encrypted run log: %s", vlogger.local_file_path)
    print("The compression job entry is not built yet: this demo trained, checkpointed, resumed and "
          "profiled a model through the engine's loop and adapter.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
