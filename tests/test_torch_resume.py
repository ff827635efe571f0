"""The torch adapter's part in loop checkpoints: a resumed run continues the
interrupted one (random generators, data order), the
loop keeps plain numbers as losses, and wrapped models give a digest of their
weights.

The resuming phase runs in a new interpreter, as after a real interruption; it
imports this module by its plain name, since the checkpoint refers to the
classes below by module name."""
import os
import random

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402

import resume_support  # noqa: E402
from resume_support import SaveAt, StopAfter  # noqa: E402
from vantrel.core.loop.checkpoint import CheckpointManager  # noqa: E402
from vantrel.core.loop.loop import TrainingLoop, TrainingStep  # noqa: E402
from vantrel_torch import TorchDataSplit, TorchForwardPass, TorchLoopOptimizer, TorchModel  # noqa: E402

SAMPLES, BATCH = 48, 8  # six iterations per epoch
SAVE_AFTER_EPOCH = 1
LAST_EPOCH = 3


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.hidden = nn.Linear(4, 16)
        self.drop = nn.Dropout(0.3)  # draws from the torch generator at every step
        self.out = nn.Linear(16, 2)

    def forward(self, x):
        return self.out(self.drop(torch.relu(self.hidden(x))))


def mse(native_model, batch):
    x, y = batch
    noise = float(np.random.normal(scale=1e-3)) + random.gauss(0.0, 1e-3)  # NumPy and Python generators too
    return F.mse_loss(native_model(x), y) + noise


def make_split():
    g = torch.Generator().manual_seed(0)
    x = torch.randn(SAMPLES, 4, generator=g)
    y = torch.stack([x[:, 0] - x[:, 1], x[:, 2] * x[:, 3]], dim=1)
    # shuffled from the global generator: every epoch's order depends on where the run stands
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=BATCH, shuffle=True)
    return TorchDataSplit(loader, forward_pass=TorchForwardPass())


def build_loop(seed):
    torch.manual_seed(seed)
    np.random.seed(seed)
    random.seed(seed)
    model = TorchModel(Net(), name="net")
    native = torch.optim.SGD(model.native_model.parameters(), lr=0.05, momentum=0.9)
    extensions = [SaveAt(CheckpointManager(signature_prefix="torch-resume"), SAVE_AFTER_EPOCH),
                  StopAfter(LAST_EPOCH)]
    return TrainingLoop({"train": make_split()}, model, mse, TorchLoopOptimizer(native), extensions=extensions)


def train_main(out_dir):
    loop = build_loop(seed=0)
    loop.loop()
    torch.save(loop.model.native_model.state_dict(), os.path.join(out_dir, "uninterrupted.pt"))
    return {"timestamp": loop.get_timestamp()}


def resume_main(out_dir):
    fresh = build_loop(seed=1234)  # other weights, other generator states
    restored = fresh.get_extension(instance_type=SaveAt).manager.load(fresh, raise_on_miss=True)
    restored.loop()
    torch.save(restored.model.native_model.state_dict(), os.path.join(out_dir, "resumed.pt"))
    return {"timestamp": restored.get_timestamp(), "reloading": restored.reloading}


def test_shuffled_run_resumed_in_a_fresh_process_ends_with_the_uninterrupted_weights(tmp_path):
    assert run_in_fresh_process("train_main", tmp_path) == {"timestamp": "e3_i23"}
    assert run_in_fresh_process("resume_main", tmp_path) == {"timestamp": "e3_i23", "reloading": True}
    uninterrupted = torch.load(tmp_path / "uninterrupted.pt")
    resumed = torch.load(tmp_path / "resumed.pt")
    for key, value in uninterrupted.items():
        torch.testing.assert_close(resumed[key], value, rtol=0, atol=1e-6, msg=key)


def draws():
    return (random.random(), float(np.random.rand()), float(torch.rand(())))


@pytest.mark.parametrize("own_generator", [False, True], ids=["global-generator", "loader-generator"])
def test_split_dump_keeps_the_next_epoch_order_and_the_generators(own_generator):
    x = torch.arange(20.0).reshape(20, 1)
    generator = torch.Generator().manual_seed(3) if own_generator else None
    split = TorchDataSplit(torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x), batch_size=4, shuffle=True,
                                                       generator=generator))
    info = split.dump_native_info()
    order = [batch[0].flatten().tolist() for batch in split]
    after = draws()
    for _ in range(3):  # the generators move on
        list(split)
        draws()
    assert split.load_native_info(info) is split
    assert [batch[0].flatten().tolist() for batch in split] == order
    assert draws() == after


def test_split_info_without_random_state_changes_nothing():
    split = TorchDataSplit(torch.utils.data.DataLoader(torch.utils.data.TensorDataset(torch.zeros(4, 1))))
    state = torch.random.get_rng_state()
    assert split.load_native_info({"dataset_size": 4, "batch_size": 1}) is split
    assert torch.equal(torch.random.get_rng_state(), state)


def test_optimize_step_leaves_plain_numbers_for_the_loop():
    model = nn.Linear(2, 1)
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1))

    def two_losses(native, batch):
        out = native(batch)
        return {"fit": out.pow(2).mean(), "size": native.weight.abs().sum()}

    step = TrainingStep(two_losses, model, torch.ones(3, 2))
    optimizer.optimize_step(step)
    assert set(step.loss_dict) == {"fit", "size", "__loss__"}
    assert all(type(value) is float for value in step.loss_dict.values())
    assert step.loss_dict["__loss__"] == pytest.approx(step.loss_dict["fit"] + step.loss_dict["size"])


def test_weights_digest_follows_the_weights_and_buffers():
    torch.manual_seed(0)
    model = TorchModel(nn.Sequential(nn.Linear(3, 3), nn.BatchNorm1d(3)))
    twin = model.clone()
    assert model.weights_digest() == twin.weights_digest()
    with torch.no_grad():
        twin.native_model[0].weight[0, 0] += 1e-6
    assert twin.weights_digest() != model.weights_digest()
    twin = model.clone()
    twin.native_model[1].running_mean += 1  # a buffer, not a parameter
    assert twin.weights_digest() != model.weights_digest()


def run_in_fresh_process(function, out_dir):
    status, result = resume_support.run_in_fresh_process("test_torch_resume", function, out_dir)
    assert status == 0, result
    return result
