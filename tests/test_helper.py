"""The training-loop builder SimpleLoop: loop sections checked before any
training, loops built with evaluation, early stopping, best-model selection,
a learning-rate schedule, progress lines, timing and checkpoints, and a
fine-tuning on scikit-learn's digits interrupted and resumed in fresh
processes that ends with the weights of an uninterrupted run.

The phases that run in a new interpreter import this module by its plain
name."""
import json
import logging
import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
datasets = pytest.importorskip("sklearn.datasets")
from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402

import vantrel  # noqa: E402
import vantrel_torch  # noqa: E402
from halcyra.profiler import Device  # noqa: E402
from vantrel import vcache, vlogger  # noqa: E402
from vantrel.core.loop.checkpoint import CheckpointManager  # noqa: E402
from vantrel.core.loop.helper import SimpleLoop  # noqa: E402
from vantrel_torch import TorchDataSplit, TorchForwardPass, TorchFramework, TorchModel, accuracy  # noqa: E402

EPOCHS = 10
PATIENCE = 2
INTERRUPT_AT_EVALUATION = "VANTREL_TEST_INTERRUPT_AT_EVALUATION"


# --- the digits fine-tuning ---------------------------------------------------------------

class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
            nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten())
        self.drop = nn.Dropout(0.2)
        self.classifier = nn.Linear(32 * 2 * 2, 10)

    def forward(self, x):
        return self.classifier(self.drop(self.features(x)))


class CrossEntropy:
    """Classification loss on (images, labels) batches."""

    def __call__(self, native_model, batch):
        images, labels = batch
        return F.cross_entropy(native_model(images), labels)


_evaluations = []


def digits_accuracy(native_model, data_split, device=Device.CPU):
    """The adapter's accuracy; ends the process abruptly at the evaluation the
    environment names, as an interruption would."""
    _evaluations.append(None)
    if os.environ.get(INTERRUPT_AT_EVALUATION) == str(len(_evaluations)):
        sys.stdout.flush()
        os._exit(17)
    return accuracy(native_model, data_split, device=device)


def digits_splits(train_size=768, test_size=400):
    digits = datasets.load_digits()
    images = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    labels = torch.tensor(digits.target, dtype=torch.int64)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(0))
    train, test = order[:train_size], order[train_size:train_size + test_size]
    train_loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(images[train], labels[train]),
                                               batch_size=64, shuffle=True)
    test_loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(images[test], labels[test]),
                                              batch_size=200)
    return {"train": TorchDataSplit(train_loader, TorchForwardPass()),
            "test": TorchDataSplit(test_loader, TorchForwardPass())}


def full_trainer(manager, **overrides):
    """A "full_trainer" section as the engine's configuration makes it."""
    section = {
        "optimizer": {"name": "Adam", "lr": 0.005},
        "loss_function": {"type": CrossEntropy, "kwargs": {}},
        "eval_func": digits_accuracy,
        "eval_split": "test",
        "eval_freq": 1,
        "eval_skip": 0,
        "eval_key": "accuracy",
        "epochs": EPOCHS,
        "best_value": "greater",
        "early_stopping_patience": PATIENCE,
        "timer": "both",
        "device": Device.CPU,
        "scheduler": {"name": "StepLR", "step_size": 3, "gamma": 0.5},
        "checkpoint": {"manager": manager, "frequency": 1},
        "loop_test": False,
    }
    section.update(overrides)
    return section


def initialized_framework():
    framework = TorchFramework()
    framework.initialize({})
    return framework


def records(loop):
    return [dict(record.items()) for record in loop.state.epoch_records]


def fine_tune_digits(out_dir, ignore_checkpoint=False):
    """One fine-tuning of the digits CNN from fixed starting weights; returns
    what the run reports and keeps the weights of the returned model."""
    torch.set_num_threads(1)
    torch.manual_seed(0)
    np.random.seed(0)
    random.seed(0)
    builder = SimpleLoop(digits_splits(), initialized_framework(), **full_trainer(CheckpointManager()))
    model = TorchModel(SmallCNN(), name="digits-cnn")
    loop = builder.make(model, verbosity="userinfo", ignore_checkpoint=ignore_checkpoint)
    reloading, epochs_at_start = loop.reloading, loop.epochs
    returned = loop.loop()
    torch.save(returned.native_model.state_dict(), os.path.join(str(out_dir), "returned.pt"))
    torch.save(loop.model.native_model.state_dict(), os.path.join(str(out_dir), "final.pt"))
    return {
        "reloading": reloading,
        "epochs_at_start": epochs_at_start,
        "epochs": loop.epochs,
        "finished_by": dict(loop.state.items()).get("finished_by"),
        "records": records(loop),
        "returned_is_loop_model": returned is loop.model,
        "returned_accuracy": accuracy(returned.native_model, loop.data_splits["test"]),
    }


def run_in_fresh_process(function, out_dir, home, **env_vars):
    """Runs `function(out_dir)` of this module in a new interpreter with its
    own product home; returns (exit status, its result or none)."""
    roots = {os.path.dirname(os.path.abspath(__file__))}
    for package in (vantrel, vantrel_torch):
        roots.add(os.path.dirname(os.path.dirname(os.path.abspath(package.__file__))))
    env = dict(os.environ, VANTREL_HOME=str(home), **env_vars)
    env["PYTHONPATH"] = os.pathsep.join(sorted(roots) + [env.get("PYTHONPATH", "")])
    result = os.path.join(str(out_dir), function + ".json")
    code = ("import json, sys, test_helper as t\n"
            "with open(sys.argv[3], 'w') as f: json.dump(getattr(t, sys.argv[1])(sys.argv[2]), f, default=str)")
    proc = subprocess.run([sys.executable, "-c", code, function, str(out_dir), result], env=env,
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        return proc.returncode, proc.stdout + proc.stderr
    with open(result) as f:
        return 0, json.load(f)


@pytest.fixture
def extension_log():
    """Records of the extension module's logger (progress lines), as text."""
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append((record.levelno, record.getMessage()))

    logger = vlogger.getLogger("vantrel.core.loop.extension")
    handler = Keep(level=logging.DEBUG)
    logger.addHandler(handler)
    try:
        yield lines
    finally:
        logger.removeHandler(handler)


def assert_same_weights(first, second):
    assert first.keys() == second.keys()
    for key, value in first.items():
        torch.testing.assert_close(second[key], value, rtol=0, atol=0, msg=key)


def fine_tune_digits_afresh(out_dir):
    return fine_tune_digits(out_dir, ignore_checkpoint=True)


def fine_tune_in_this_process(out_dir, ignore_checkpoint):
    threads = torch.get_num_threads()
    state = torch.random.get_rng_state(), np.random.get_state(), random.getstate()
    try:
        return fine_tune_digits(out_dir, ignore_checkpoint=ignore_checkpoint)
    finally:
        torch.set_num_threads(threads)
        torch.random.set_rng_state(state[0])
        np.random.set_state(state[1])
        random.setstate(state[2])


def test_digits_fine_tuning_interrupted_and_resumed_ends_like_an_uninterrupted_run(tmp_path, extension_log):
    whole, interrupted = tmp_path / "whole", tmp_path / "interrupted"
    whole.mkdir()
    interrupted.mkdir()
    report = fine_tune_in_this_process(whole, ignore_checkpoint=True)
    epochs = report["records"]

    # evaluation each epoch, early stopping on patience before the epoch budget
    assert all("test_accuracy" in record for record in epochs)
    assert report["finished_by"] == "patience_best_test_accuracy"
    assert PATIENCE + 1 <= report["epochs"] < EPOCHS
    accuracies = [record["test_accuracy"] for record in epochs]
    best_epoch = max(range(len(accuracies)), key=lambda n: (accuracies[n], -n))
    assert best_epoch == len(accuracies) - 1 - PATIENCE
    assert epochs[best_epoch]["best_model_saved"] is True
    # best-model selection: the returned model is the copy taken at the best epoch
    assert not report["returned_is_loop_model"]
    assert report["returned_accuracy"] == pytest.approx(accuracies[best_epoch])
    assert accuracies[best_epoch] > 0.8
    # the learning-rate schedule (StepLR, halved every 3 epochs), published when it changes
    assert [(n, record["learning_rate"]) for n, record in enumerate(epochs) if "learning_rate" in record][:2] == [
        (0, pytest.approx(0.005)), (2, pytest.approx(0.0025))]
    # timing figures and a checkpoint written each epoch
    assert all(record["epoch_time"] > 0 and record["iteration_time"] > 0 for record in epochs)
    assert all(record["epoch_time"] >= record["iteration_time"] for record in epochs)
    assert [record["checkpoint_done"] for record in epochs] == ["e{}_i{}".format(n, 12 * n + 11)
                                                                for n in range(len(epochs))]
    # progress lines in the product's format
    debug = [text for level, text in extension_log if level == logging.DEBUG and text.startswith("EPOCH")]
    assert len(debug) == len(epochs)
    assert debug[0].startswith("EPOCH 1/{} ".format(EPOCHS)) and "test_accuracy: " in debug[0] and " | " in debug[0]
    user = [text for level, text in extension_log if level == vlogger.USERINFO_LEVEL]
    assert user[0] == "Starting ... [0%]" and user[-1] == "Done ... [100%]"
    assert "Exploring .. [25%]" in user

    # The same fine-tuning started afresh in another process, which dies in its
    # fourth evaluation, after the checkpoint of its third epoch; then resumed
    # here, from generators in another state.
    status, output = run_in_fresh_process("fine_tune_digits_afresh", interrupted, os.environ["VANTREL_HOME"],
                                          **{INTERRUPT_AT_EVALUATION: "4"})
    assert status == 17, output
    resumed = fine_tune_in_this_process(interrupted, ignore_checkpoint=False)
    assert resumed["reloading"] is True and resumed["epochs_at_start"] == 3
    assert resumed["epochs"] == report["epochs"] and resumed["finished_by"] == report["finished_by"]
    assert [record["test_accuracy"] for record in resumed["records"]] == accuracies
    assert_same_weights(torch.load(whole / "final.pt"), torch.load(interrupted / "final.pt"))
    assert_same_weights(torch.load(whole / "returned.pt"), torch.load(interrupted / "returned.pt"))
