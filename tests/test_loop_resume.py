"""End to end: a small torch model trained through the training loop with the
torch adapter's loop optimiser, a checkpoint written in the middle of training,
and the loop resumed from it in a fresh process, carrying on its epoch numbers
and ending with the weights of an uninterrupted run.

The resuming phase always runs in a new interpreter that imports this module by
its plain name, since the checkpoint refers to the classes below by module
name.  The writing phase runs in the test process when this module was imported
under that same name (pytest's default), and in a new interpreter otherwise."""
import os

import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402

import resume_support  # noqa: E402
from resume_support import SaveAt, StopAfter  # noqa: E402
from vantrel.core.loop.checkpoint import CheckpointManager  # noqa: E402
from vantrel.core.loop.grundel import EventSubscriber  # noqa: E402
from vantrel.core.loop.loop import TrainingLoop  # noqa: E402
from vantrel_torch import TorchDataSplit, TorchForwardPass, TorchLoopOptimizer, TorchModel  # noqa: E402

SAMPLES, BATCH = 32, 8  # four iterations per epoch
SAVE_AFTER_EPOCH = 1
LAST_EPOCH = 3


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.hidden = nn.Linear(4, 8)
        self.out = nn.Linear(8, 2)

    def forward(self, x):
        return self.out(torch.relu(self.hidden(x)))


def mse(native_model, batch):
    x, y = batch
    return F.mse_loss(native_model(x), y)


def make_split():
    # fixed data in a fixed order: both processes see the same batches
    g = torch.Generator().manual_seed(0)
    x = torch.randn(SAMPLES, 4, generator=g)
    y = torch.stack([x[:, 0] - x[:, 1], x[:, 2] * x[:, 3]], dim=1)
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=BATCH, shuffle=False)
    return TorchDataSplit(loader, forward_pass=TorchForwardPass())


class EpochLog(EventSubscriber):
    """Records the events it sees; takes part in checkpoints to check that a
    restored extension gets the fresh loop and its own dump."""

    def __init__(self):
        super().__init__(before_training=True, after_epoch=True, at_reloading=True, priority=100)
        self.seen = []
        self.setups = 0
        self.reloaded = None

    def setup(self):
        self.setups += 1
        super().setup()

    def event_do(self, event):
        self.seen.append([event.when, event.what, event.n])

    def __checkpoint_dump__(self):
        return {"events_at_save": len(self.seen)}

    def __checkpoint_load__(self, fresh_loop, dump):
        counterpart = fresh_loop.get_extension(instance_type=EpochLog)
        self.reloaded = {"dump": dump, "counterpart_is_fresh": counterpart is not self}


def build_loop(seed):
    torch.manual_seed(seed)
    model = TorchModel(Net(), name="net")
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.native_model.parameters(), lr=0.05, momentum=0.9))
    extensions = [EpochLog(), SaveAt(CheckpointManager(), SAVE_AFTER_EPOCH), StopAfter(LAST_EPOCH)]
    return TrainingLoop({"train": make_split()}, model, mse, optimizer, extensions=extensions)


def train_main(out_dir):
    """First process: trains to the end, writing the checkpoint after epoch 1
    on the way; keeps the final weights of this uninterrupted run."""
    loop = build_loop(seed=0)
    manager = loop.get_extension(instance_type=SaveAt).manager
    path = manager.get_file_path(loop)
    loop.loop()
    torch.save(loop.model.native_model.state_dict(), os.path.join(out_dir, "uninterrupted.pt"))
    return {
        "timestamp": loop.get_timestamp(),
        "checkpoint_written": os.path.exists(path),
        "plaintext_left": os.path.exists(path + ".tmp"),
    }


def resume_main(out_dir):
    """Second process: restores the loop into a freshly built one (other
    initial weights) and trains it to the end."""
    fresh = build_loop(seed=1234)
    manager = fresh.get_extension(instance_type=SaveAt).manager
    restored = manager.load(fresh, raise_on_miss=True)
    epochs_at_load = restored.epochs
    restored.loop()
    log = restored.get_extension(instance_type=EpochLog)
    torch.save(restored.model.native_model.state_dict(), os.path.join(out_dir, "resumed.pt"))
    return {
        "reloading": restored.reloading,
        "epochs_at_load": epochs_at_load,
        "timestamp": restored.get_timestamp(),
        "seen": log.seen,
        "setups": log.setups,
        "reloaded": log.reloaded,
        "model_is_fresh": restored.model is fresh.model,
        "optimizer_is_fresh": restored.optimizer is fresh.optimizer,
        "manager_is_fresh": restored.get_extension(instance_type=SaveAt).manager is manager,
    }


def run_in_fresh_process(function, out_dir):
    """Runs `function(out_dir)` of this module in a new interpreter and returns
    what it returned."""
    status, result = resume_support.run_in_fresh_process("test_loop_resume", function, out_dir)
    assert status == 0, result
    return result

def write_checkpoint(out_dir):
    """The first phase.  It needs no interpreter of its own when the classes
    above pickle under the module name that the resuming process imports."""
    if __name__ != "test_loop_resume":
        return run_in_fresh_process("train_main", out_dir)
    with torch.random.fork_rng():  # leave the test process's generator as it was
        return train_main(out_dir)


def test_resume_in_a_fresh_process(tmp_path):
    first = write_checkpoint(tmp_path)
    assert first == {"timestamp": "e3_i15", "checkpoint_written": True, "plaintext_left": False}

    report = run_in_fresh_process("resume_main", tmp_path)

    assert report["reloading"] is True
    assert report["epochs_at_load"] == SAVE_AFTER_EPOCH + 1
    # no set-up again, "at_reloading" instead of "before_training", epochs numbered on
    assert report["seen"] == [
        ["before", "training", None],
        ["after", "epoch", 0],
        ["after", "epoch", 1],
        ["at", "reloading", None],
        ["after", "epoch", 2],
        ["after", "epoch", 3],
    ]
    assert report["setups"] == 1
    assert report["timestamp"] == "e3_i15"
    assert report["reloaded"] == {"dump": {"events_at_save": 3}, "counterpart_is_fresh": True}
    assert report["model_is_fresh"] and report["optimizer_is_fresh"] and report["manager_is_fresh"]
    # weights and momentum came back as they were after epoch 1: the resumed run
    # ends where the uninterrupted one did
    uninterrupted = torch.load(tmp_path / "uninterrupted.pt")
    resumed = torch.load(tmp_path / "resumed.pt")
    assert resumed.keys() == uninterrupted.keys()
    for key, value in uninterrupted.items():
        torch.testing.assert_close(resumed[key], value, rtol=0, atol=1e-6, msg=key)
