"""The training-loop builder SimpleLoop: loop sections checked before any
training, loops built with evaluation, early stopping, best-model selection,
a learning-rate schedule, progress lines, timing and checkpoints, and a
fine-tuning on scikit-learn's digits interrupted and resumed in fresh
processes that ends with the weights of an uninterrupted run.

The phases that run in a new interpreter import this module by its plain
name."""
import logging
import math
import os
import random
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn.datasets")
from torch import nn  # noqa: E402

import digits_support  # noqa: E402
import resume_support  # noqa: E402
from digits_support import CrossEntropy  # noqa: E402
from halcyra.profiler import Device  # noqa: E402
from lookup_support import raising_property  # noqa: E402
from vantrel import vcache, vlogger  # noqa: E402
from vantrel.core.loop.checkpoint import CheckpointManager  # noqa: E402
from vantrel.core.loop import extension  # noqa: E402
from vantrel.core.loop.helper import SimpleLoop  # noqa: E402
from vantrel_torch import TorchFramework, TorchModel, accuracy  # noqa: E402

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
    return digits_support.digits_splits(train_size=train_size, test_size=test_size, train_seed=None,
                                        test_batch_size=200)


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
    own product home; returns (exit status, its result or its output)."""
    return resume_support.run_in_fresh_process("test_helper", function, out_dir, VANTREL_HOME=str(home), **env_vars)


@pytest.fixture
def caching(monkeypatch):
    """Caching switched on, as a rerun that means to resume its loops has it."""
    monkeypatch.setenv("VANTREL_CACHE", "1")


@pytest.fixture
def extension_log(keep_log):
    """Records of the extension module's logger (progress lines), as (level, text)."""
    return keep_log("vantrel.core.loop.extension")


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


def test_digits_fine_tuning_interrupted_and_resumed_ends_like_an_uninterrupted_run(tmp_path, extension_log, caching):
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
    # the iteration time is the total since the timer was built: it grows, within the epochs' times
    iteration_times = [record["iteration_time"] for record in epochs]
    assert all(earlier < later for earlier, later in zip(iteration_times, iteration_times[1:]))
    assert all(sum(record["epoch_time"] for record in epochs[:n + 1]) >= iteration_times[n] for n in range(len(epochs)))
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


# --- the builder's contract -----------------------------------------------------------------

@pytest.fixture(autouse=True, scope="module")
def one_thread():
    # small models train faster on one thread than on threads that wait for each other
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(scope="module")
def framework():
    return initialized_framework()


@pytest.fixture(scope="module")
def splits():
    return digits_splits(train_size=256, test_size=100)  # four training batches per epoch


def small_model(seed=0):
    torch.manual_seed(seed)
    return TorchModel(SmallCNN(), name="digits-cnn")


def weights_of(model):
    return {key: value.clone() for key, value in model.native_model.state_dict().items()}


def checkpoint_files():
    return sorted(os.listdir(vcache.CHECKPOINTS_HOME))


class Missing:
    pass


BAD_SECTIONS = [
    ("unknown-key", {"epoch": 3}, TypeError, "Unknown loop setting 'epoch'"),
    ("missing-epochs", {"epochs": Missing}, TypeError, "Missing loop setting 'epochs'"),
    ("missing-optimizer", {"optimizer": Missing}, TypeError, "Missing loop setting 'optimizer'"),
    ("epochs-zero", {"epochs": 0}, ValueError, "'epochs'"),
    ("epochs-float", {"epochs": 2.0}, TypeError, "'epochs'"),
    ("epochs-bool", {"epochs": True}, TypeError, "'epochs'"),
    ("optimizer-text", {"optimizer": "SGD"}, TypeError, "'optimizer'"),
    ("optimizer-unknown", {"optimizer": {"name": "Nope", "lr": 0.1}}, ValueError, "'optimizer'.*Nope"),
    ("optimizer-keyword", {"optimizer": {"name": "SGD", "lr": 0.1, "speed": 2}}, TypeError, "'optimizer'.*speed"),
    ("optimizer-lr-nan", {"optimizer": {"name": "SGD", "lr": float("nan")}}, ValueError, "'optimizer -> lr'"),
    ("optimizer-lr-negative", {"optimizer": {"name": "SGD", "lr": -1}}, ValueError, "'optimizer -> lr'"),
    ("loss-not-mapping", {"loss_function": CrossEntropy}, TypeError, "'loss_function'"),
    ("loss-extra-key", {"loss_function": {"type": CrossEntropy, "args": ()}}, TypeError, "'loss_function'.*args"),
    ("loss-kwargs-list", {"loss_function": {"type": CrossEntropy, "kwargs": [1]}}, TypeError,
     "'loss_function -> kwargs'"),
    ("loss-type-number", {"loss_function": {"type": 3}}, TypeError, "'loss_function -> type'"),
    ("eval-func-number", {"eval_func": 3}, TypeError, "'eval_func'"),
    ("eval-split-absent", {"eval_split": "val"}, ValueError, "'eval_split'.*'val'"),
    ("eval-freq-zero", {"eval_freq": 0}, ValueError, "'eval_freq'"),
    ("eval-skip-negative", {"eval_skip": -1}, ValueError, "'eval_skip'"),
    ("eval-key-number", {"eval_key": 1}, TypeError, "'eval_key'"),
    ("best-value-max", {"best_value": "max"}, ValueError, "'best_value'"),
    ("patience-zero", {"early_stopping_patience": 0}, ValueError, "'early_stopping_patience'"),
    ("timer-sometimes", {"timer": "sometimes"}, ValueError, "'timer'"),
    ("device-tpu", {"device": "tpu"}, ValueError, "'device'"),
    ("scheduler-unknown", {"scheduler": {"name": "Nope"}}, ValueError, "'scheduler'.*Nope"),
    ("scheduler-text", {"scheduler": "StepLR"}, TypeError, "'scheduler'"),
    ("checkpoint-manager-text", {"checkpoint": {"manager": "here", "frequency": 1}}, TypeError,
     "'checkpoint -> manager'"),
    ("checkpoint-frequency-zero", {"checkpoint": {"manager": None, "frequency": 0}}, ValueError,
     "'checkpoint -> frequency'"),
    ("checkpoint-extra-key", {"checkpoint": {"manager": None, "every": 2}}, TypeError, "'checkpoint'.*every"),
    ("loop-test-text", {"loop_test": "yes"}, TypeError, "'loop_test'"),
    ("eval-target-infinite", {"eval_target": float("inf")}, ValueError, "'eval_target'"),
    ("eval-target-beyond-float", {"eval_target": 10 ** 400}, ValueError, "'eval_target'"),
    ("epochs-beyond-any-float", {"epochs": -10 ** 400}, ValueError, "'epochs'"),
    ("epochs-beyond-any-run", {"epochs": 10 ** 20}, ValueError,
     "^Loop setting 'epochs' must be an integer of at most 1000000, got 100000000000000000000$"),
    ("patience-beyond-any-run", {"early_stopping_patience": 2 ** 63}, ValueError,
     "^Loop setting 'early_stopping_patience' must be an integer of at most 1000000"),
    ("checkpoint-frequency-beyond-any-run", {"checkpoint": {"manager": None, "frequency": 10 ** 7}}, ValueError,
     "^Loop setting 'checkpoint -> frequency' must be an integer of at most 1000000"),
    ("checkpoint-without-manager", {"checkpoint": {"frequency": 2}}, TypeError,
     "^Loop setting 'checkpoint' has no 'manager'; give"),
    ("scheduler-missing-argument", {"scheduler": {"name": "StepLR", "gamma": 0.5}}, TypeError,
     r"^Loop setting 'scheduler': The scheduler StepLR needs the keyword\(s\) \['step_size'\]"),
    ("loss-torch-class", {"loss_function": {"type": nn.CrossEntropyLoss, "kwargs": {}}}, TypeError,
     r"^Loop setting 'loss_function -> type': CrossEntropyLoss is a torch loss computed as loss\(output, target\), "
     r"but the training loop calls its loss as loss\(native_model, batch\); give a class"),
    ("loss-torch-object", {"loss_function": {"type": nn.MSELoss(), "kwargs": None}}, TypeError,
     "^Loop setting 'loss_function -> type': MSELoss is a torch loss"),
]
if not torch.cuda.is_available():
    BAD_SECTIONS.append(("device-gpu-without-cuda", {"device": "gpu"}, ValueError,
                         "^Loop setting 'device': training on Device.GPU needs a CUDA device, and torch sees none"))


@pytest.mark.parametrize("overrides, error, message", [case[1:] for case in BAD_SECTIONS],
                         ids=[case[0] for case in BAD_SECTIONS])
def test_a_bad_section_fails_before_any_training_naming_the_setting(framework, splits, overrides, error, message):
    section = full_trainer(None, **overrides)
    section = {key: value for key, value in section.items() if value is not Missing}
    with pytest.raises(error, match=message):
        SimpleLoop(splits, framework, **section)


def test_bad_call_arguments_fail_before_any_training(framework, splits):
    model = small_model()
    before = weights_of(model)
    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=1))
    with pytest.raises(ValueError, match="verbosity"):
        builder.make_and_loop(model, verbosity="loud")
    with pytest.raises(ValueError, match="nb_batch"):
        builder.make_and_time_loop_iteration(model, nb_batch=0)
    without_eval = SimpleLoop(splits, framework, optimizer={"name": "SGD", "lr": 0.1}, epochs=1,
                              loss_function={"type": CrossEntropy, "kwargs": None})
    with pytest.raises(TypeError, match="'eval_func'.*with_eval=False"):
        without_eval.make_and_loop(model)
    assert_same_weights(before, weights_of(model))


def test_params_and_duplicate(framework, splits):
    builder = SimpleLoop(splits, framework, **full_trainer(None, eval_skip=5))
    twin = builder.duplicate(eval_target=0.9, eval_skip=builder.params.get("eval_skip", 0) // 2)
    assert type(twin) is SimpleLoop and twin.data_splits is splits and twin.framework is framework
    assert (twin.params["eval_skip"], twin.params["eval_target"]) == (2, 0.9)
    assert builder.params["eval_skip"] == 5 and "eval_target" not in builder.params
    with pytest.raises(TypeError):
        builder.params["epochs"] = 0  # settings change only through duplicate, which checks them
    with pytest.raises(ValueError, match="'epochs'"):
        builder.duplicate(epochs=-1)


def test_checkpoints_are_found_only_from_the_same_weights_and_settings(framework, splits, caching):
    manager = CheckpointManager(signature_prefix="job")
    builder = SimpleLoop(splits, framework, **full_trainer(manager, epochs=1))
    model = small_model(seed=0)
    start = model.clone()
    before = checkpoint_files()
    builder.make_and_loop(model)
    written = [name for name in checkpoint_files() if name not in before]
    assert len(written) == 1 and manager.signature_prefix == "job"

    assert builder.make(start.clone()).reloading is True
    assert builder.make(start.clone(), ignore_checkpoint=True).reloading is False
    assert builder.make(small_model(seed=1)).reloading is False  # same structure, other weights
    assert builder.duplicate(eval_skip=1).make(start.clone()).reloading is False
    assert builder.make(start.clone(), with_eval=False).reloading is False
    other_job = SimpleLoop(splits, framework, **full_trainer(CheckpointManager(signature_prefix="other"), epochs=1))
    assert other_job.make(start.clone()).reloading is False
    # a timer is not part of what the loop computes
    assert builder.duplicate(timer=None).make(start.clone()).reloading is True

    # timing reads and writes no checkpoint
    seconds = builder.make_and_time_loop_iteration(start.clone(), nb_batch=2)
    assert 0 < seconds < 60
    assert sorted(set(checkpoint_files()) - set(before)) == written


def test_a_run_named_by_its_caller_is_found_from_any_starting_weights(framework, splits, caching):
    builder = SimpleLoop(splits, framework, **full_trainer(CheckpointManager(signature_prefix="named"), epochs=1))
    builder.make(small_model(seed=0), checkpoint_key="probe-1").loop()
    assert builder.make(small_model(seed=1), checkpoint_key="probe-1").reloading is True
    assert builder.make(small_model(seed=0), checkpoint_key="probe-2").reloading is False
    assert builder.make(small_model(seed=0)).reloading is False  # named by its weights: another run
    with pytest.raises(TypeError, match="checkpoint_key"):
        builder.make(small_model(seed=0), checkpoint_key=7)


# VANTREL_CACHE as the environment holds it (None: unset), whether a stored loop is restored
CACHE_SWITCH = [
    pytest.param(None, False, id="unset"),
    pytest.param("0", False, id="0"),
    pytest.param("", False, id="empty"),
    pytest.param("true", False, id="true"),
    pytest.param("1", True, id="1"),
]


@pytest.mark.parametrize("entry", ["make", "make_and_loop"])
@pytest.mark.parametrize("switch, restores", CACHE_SWITCH)
def test_a_stored_loop_is_restored_only_with_caching_on_and_written_either_way(framework, splits, keep_log,
                                                                                monkeypatch, request, switch,
                                                                                restores, entry):
    if switch is None:
        monkeypatch.delenv("VANTREL_CACHE", raising=False)
    else:
        monkeypatch.setenv("VANTREL_CACHE", switch)
    builder = SimpleLoop(splits, framework,
                         **full_trainer(CheckpointManager(signature_prefix=request.node.name), epochs=2))
    start = small_model()
    before = checkpoint_files()
    builder.make_and_loop(start.clone())
    assert len(set(checkpoint_files()) - set(before)) == 1
    lines = keep_log("vantrel.core.loop.helper")
    epochs = keep_log("vantrel.core.loop.extension")
    if entry == "make":
        loop = builder.make(start.clone())
        assert (loop.reloading, loop.epochs) == ((True, 2) if restores else (False, 0))
        loop.loop()
    else:
        builder.make_and_loop(start.clone())
    resumed = [text for level, text in lines if text.startswith("Training loop resumed")]
    assert resumed == (["Training loop resumed from its checkpoint after 2 epochs"] if restores else [])
    # a fresh loop trains its two epochs; a restored one has none left
    trained = [text for level, text in epochs if text.startswith("EPOCH ")]
    assert len(trained) == (0 if restores else 2)


def _flip_a_byte(raw):
    middle = len(raw) // 2
    return raw[:middle] + bytes([raw[middle] ^ 1]) + raw[middle + 1:]


DAMAGES = [
    pytest.param(_flip_a_byte, "Bad HMAC (file is corrupted)", id="flipped-byte"),
    pytest.param(lambda raw: raw[:len(raw) // 2], "File is corrupted", id="truncated"),
    pytest.param(lambda raw: b"", "File is corrupted or not an AES Crypt file", id="empty"),
]


def damaged_checkpoint(framework, splits, name, damage):
    """(builder, starting model, path): a one-epoch loop's checkpoint, damaged."""
    builder = SimpleLoop(splits, framework, **full_trainer(CheckpointManager(signature_prefix=name), epochs=2))
    start = small_model()
    before = checkpoint_files()
    builder.make_and_loop(start.clone())
    [written] = [file for file in checkpoint_files() if file not in before]
    path = os.path.join(vcache.CHECKPOINTS_HOME, written)
    with open(path, "rb") as f:
        raw = f.read()
    with open(path, "wb") as f:
        f.write(damage(raw))
    return builder, start, path


@pytest.mark.parametrize("damage, reason", DAMAGES)
def test_a_damaged_checkpoint_is_set_aside_and_the_loop_trains_from_its_start(framework, splits, keep_log, damage,
                                                                              reason, request, caching):
    builder, start, path = damaged_checkpoint(framework, splits, request.node.name, damage)
    with open(path, "rb") as f:
        damaged = f.read()
    lines = keep_log("vantrel.vcache")
    loop = builder.make(start.clone(), verbosity="userinfo")
    assert (loop.reloading, loop.epochs) == (False, 0)
    loop.loop()
    assert loop.epochs == 2
    with open(path + ".unreadable", "rb") as f:
        assert f.read() == damaged
    assert [message for level, message in lines if level > logging.INFO] == [
        f"The checkpoint {path} is damaged ({reason}); it is set aside as {path}.unreadable and the loop trains "
        "from its start"]
    assert builder.make(start.clone()).reloading is True  # the new checkpoint in its place


def test_a_damaged_checkpoint_others_own_or_can_write_stays_refused(framework, splits, make_not_private, keep_log,
                                                                    request, caching):
    builder, start, path = damaged_checkpoint(framework, splits, request.node.name, _flip_a_byte)
    try:
        kept = make_not_private(path)
        lines = keep_log("vantrel.vcache")
        with pytest.raises(ValueError, match="^Bad HMAC \\(file is corrupted\\)\\.$"):
            builder.make(start.clone())
        assert not os.path.exists(path + ".unreadable")
        assert [message for level, message in lines if level > logging.INFO] == [
            f"The checkpoint {path} is damaged (Bad HMAC (file is corrupted)); it is not set aside, as {kept}; delete "
            "it, or make the loop with ignore_checkpoint=True to train from the start (VANTREL_CACHE=0 does so for a "
            "whole job)"]
    finally:
        os.remove(path)


def test_self_referencing_settings_fail_cleanly(framework, splits):
    kwargs = {}
    kwargs["again"] = kwargs
    builder = SimpleLoop(splits, framework,
                         **full_trainer(CheckpointManager(), loss_function={"type": CrossEntropy, "kwargs": kwargs}))
    with pytest.raises(RecursionError):
        builder.make(small_model())


class NaNAfter:
    """Cross-entropy for a number of batches, then a NaN loss."""

    def __init__(self, good_batches):
        self.good_batches = good_batches
        self.calls = 0

    def __call__(self, native_model, batch):
        self.calls += 1
        loss = CrossEntropy()(native_model, batch)
        return loss * float("nan") if self.calls > self.good_batches else loss


def test_a_non_finite_loss_stops_the_loop_and_never_reaches_a_checkpoint(framework, splits, caching):
    # A patience that outlasts the loop: the model NaN leaves scores no
    # accuracy, so a short patience would stop the loop in the same epoch.
    section = full_trainer(CheckpointManager(), epochs=5, scheduler=None, early_stopping_patience=5,
                           loss_function={"type": NaNAfter, "kwargs": {"good_batches": 4 * 2 + 1}})
    builder = SimpleLoop(splits, framework, **section)
    model = small_model()
    start = model.clone()
    loop = builder.make(model)
    loop.loop()
    epochs = records(loop)
    assert loop.epochs == 3 and dict(loop.state.items())["finished_by"] == "loss_is_nan"
    assert [record.get("checkpoint_done") for record in epochs] == ["e0_i3", "e1_i7", None]
    assert epochs[2]["loss_is_nan"] is True and math.isnan(epochs[2]["__loss__"])
    # the checkpoint left is the last good one
    restored = builder.make(start)
    assert restored.reloading is True and restored.epochs == 2
    assert all(torch.isfinite(value).all() for value in restored.model.native_model.state_dict().values())


def test_a_diverging_loop_says_so_at_debug_level_only(framework, splits, extension_log):
    section = full_trainer(None, epochs=5, scheduler=None, early_stopping_patience=5,
                           loss_function={"type": NaNAfter, "kwargs": {"good_batches": 4 * 2 + 1}})
    loop = SimpleLoop(splits, framework, **section).make(small_model(), verbosity="userinfo")
    loop.loop()
    assert dict(loop.state.items())["finished_by"] == "loss_is_nan"
    assert [text for level, text in extension_log if level == 25] == ["Starting ... [0%]", "Done ... [100%]"]
    assert ("Breaking loop over NaN loss" in
            [text for level, text in extension_log if level == logging.DEBUG])


def test_a_resumed_loop_still_stops_on_a_non_finite_loss_and_is_counted(framework, splits, caching):
    """The breaker's wiring is part of the stored loop: a resumed loop, which
    starts with "at_reloading" and not "before_training", keeps it."""
    import contextvars

    evaluations = []

    def evaluate(native_model, data_split, device=Device.CPU):
        evaluations.append(None)
        if len(evaluations) == 2:  # dies at the end of the second epoch, after the first one's checkpoint
            raise KeyboardInterrupt
        return accuracy(native_model, data_split, device=device)

    # Each loop counts its batches afresh: the resumed one diverges in its third epoch.
    section = full_trainer(CheckpointManager(), epochs=5, scheduler=None, early_stopping_patience=5,
                           eval_func=evaluate, loss_function={"type": NaNAfter, "kwargs": {"good_batches": 4 * 2 + 1}})
    builder = SimpleLoop(splits, framework, **section)
    start = small_model()
    with pytest.raises(KeyboardInterrupt):
        builder.make(start.clone(), ignore_checkpoint=True).loop()
    resumed = builder.make(start.clone())
    assert resumed.reloading is True and resumed.epochs == 1
    breaker = resumed.get_extension(instance_type=extension.NaNBreaker)
    monitor = resumed.get_extension(instance_type=extension.TrainingLossMonitoring)
    assert resumed.get_extension(instance_type=extension.MainLoopFinisher) in breaker.subscribers
    assert breaker in monitor.tracker.subscribers
    diverged = []

    def in_a_job():
        extension._divergences.set(lambda: diverged.append(None))
        resumed.loop()

    contextvars.copy_context().run(in_a_job)
    assert resumed.epochs == 4 and dict(resumed.state.items())["finished_by"] == "loss_is_nan"
    assert records(resumed)[-1]["loss_is_nan"] is True and len(diverged) == 1


class FakeClock:
    """Stands for the time module of the extensions: each reading is one second later."""

    def __init__(self):
        self.now = 0.0

    def time(self):
        self.now += 1.0
        return self.now


def test_every_epoch_record_has_its_timings_resumed_or_not(framework, splits, caching, monkeypatch):
    # Four batches an epoch, one clock reading at each start and end: an epoch
    # lasts 2 * 4 + 1 seconds, its iterations 4.
    monkeypatch.setattr(extension, "time", FakeClock())
    evaluations = []

    def evaluate(native_model, data_split, device=Device.CPU):
        evaluations.append(None)
        if len(evaluations) == 3:  # dies in the third epoch, after the second one's checkpoint
            raise KeyboardInterrupt
        return accuracy(native_model, data_split, device=device)

    builder = SimpleLoop(splits, framework, **full_trainer(CheckpointManager(), epochs=3, eval_func=evaluate,
                                                           scheduler=None, early_stopping_patience=None))
    start = small_model()
    with pytest.raises(KeyboardInterrupt):
        builder.make(start.clone(), ignore_checkpoint=True).loop()
    resumed = builder.make(start.clone())
    assert resumed.reloading is True and resumed.epochs == 2
    resumed.loop()
    # the timer, stored with the loop, goes on adding up the iteration times
    assert [(record.get("epoch_time"), record.get("iteration_time")) for record in records(resumed)] == \
        [(9.0, 4.0), (9.0, 8.0), (9.0, 12.0)]


PLATEAU = {"name": "ReduceLROnPlateau", "mode": "max", "patience": 0, "factor": 0.5}


def test_a_plateau_schedule_steps_on_every_evaluation(framework, splits):
    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=3, eval_freq=1, scheduler=dict(PLATEAU),
                                                           early_stopping_patience=None))
    loop = builder.make(small_model(), verbosity="error")
    loop.loop()
    native = loop.get_extension(instance_type=framework.tessel.loop_scheduler_cls).native_scheduler
    accuracies = [record["test_accuracy"] for record in records(loop)]
    assert native.last_epoch == 3 and native.best == max(accuracies)


@pytest.mark.parametrize("best_value, given, mode", [
    pytest.param("greater", None, "max", id="greater-is-better"),
    pytest.param("lower", None, "min", id="lower-is-better"),
    pytest.param("greater", "min", "min", id="the-description-wins"),
])
def test_a_plateau_schedule_watches_in_the_direction_of_the_best_value(framework, splits, best_value, given, mode):
    plateau = {key: value for key, value in PLATEAU.items() if key != "mode"}
    if given is not None:
        plateau["mode"] = given
    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=1, eval_freq=1, scheduler=plateau,
                                                           best_value=best_value, early_stopping_patience=None))
    loop = builder.make(small_model(), verbosity="error")
    loop.loop()
    assert loop.get_extension(instance_type=framework.tessel.loop_scheduler_cls).native_scheduler.mode == mode


@pytest.mark.parametrize("name", ["steps_on_value", "watching"], ids=["whether-it-steps-on-a-value", "its-direction"])
def test_a_schedule_whose_answers_cannot_be_looked_up(framework, splits, monkeypatch, failed_lookup, name):
    """An ordinary error counts as no answer; a Ctrl-C stops the making of the loop."""
    from vantrel_torch.optim import TorchSchedulerFactory

    failure, raised = failed_lookup
    monkeypatch.setattr(TorchSchedulerFactory, name, raising_property(failure))
    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=1, scheduler=dict(PLATEAU)))
    if raised is not None:
        with pytest.raises(raised):
            builder.make(small_model(), verbosity="error")
        return
    assert builder.make(small_model(), verbosity="error") is not None


PLATEAU_WITHOUT_EVALUATION = [
    pytest.param({"eval_func": Missing}, {}, id="no-eval-func"),
    pytest.param({"eval_split": Missing}, {}, id="no-eval-split"),
    pytest.param({}, {"with_eval": False}, id="made-without-evaluation"),
]


@pytest.mark.parametrize("removed, make_kwargs", PLATEAU_WITHOUT_EVALUATION)
def test_a_plateau_schedule_without_evaluation_is_refused_before_training(framework, splits, removed, make_kwargs):
    section = full_trainer(None, scheduler=dict(PLATEAU))
    section = {key: value for key, value in section.items() if removed.get(key) is not Missing}
    model = small_model()
    before = weights_of(model)
    with pytest.raises(ValueError, match="'scheduler'.*ReduceLROnPlateau.*steps on a monitored value"):
        SimpleLoop(splits, framework, **section).make(model, **make_kwargs)
    assert all(torch.equal(before[key], value) for key, value in weights_of(model).items())


def test_a_loop_without_evaluation_trains_the_given_model(framework, splits):
    loop_params = {"optimizer": {"name": "SGD", "lr": 0.05}, "loss_function": {"type": CrossEntropy, "kwargs": {}},
                   "timer": "both", "device": Device.CPU, "epochs": 2, "loop_test": False}
    model = small_model()
    before = weights_of(model)
    returned = SimpleLoop(splits, framework, **loop_params).make_and_loop(model, with_eval=False)
    assert returned is model
    assert any(not torch.equal(before[key], value) for key, value in weights_of(model).items())


def test_a_dry_run_trains_one_batch_and_keeps_no_checkpoint(framework, splits):
    before = checkpoint_files()
    loop = SimpleLoop(splits, framework, **full_trainer(CheckpointManager(), loop_test=True)).make(small_model())
    loop.loop()
    assert (loop.epochs, loop.iterations) == (1, 1)
    assert checkpoint_files() == before


def test_reaching_the_target_ends_the_loop(framework, splits):
    builder = SimpleLoop(splits, framework, **full_trainer(None, eval_target=0.5, epochs=30))
    loop = builder.make(small_model())
    loop.loop()
    accuracies = [record["test_accuracy"] for record in records(loop)]
    assert dict(loop.state.items())["finished_by"] == "test_accuracy_target"
    assert accuracies[-1] > 0.5 and all(value <= 0.5 for value in accuracies[:-1])


class NormCNN(SmallCNN):
    """The digits CNN with a batch norm; records the mode of every forward."""

    def __init__(self):
        super().__init__()
        self.norm = nn.BatchNorm2d(1)
        self.modes = []

    def forward(self, x):
        self.modes.append((self.training, self.norm.training, self.drop.training))
        return super().forward(self.norm(x))


def test_a_model_handed_over_in_evaluation_mode_trains_in_training_mode(framework, splits):
    torch.manual_seed(0)
    native = NormCNN().eval()
    running_mean = native.norm.running_mean.clone()
    loop = SimpleLoop(splits, framework, **full_trainer(None, epochs=1)).make(TorchModel(native))
    evaluations = len(_evaluations)
    returned = loop.loop()
    assert len(_evaluations) == evaluations + 1
    train_batches = len(splits["train"])
    # the training batches, then the evaluation's batches
    assert native.modes[:train_batches] == [(True, True, True)] * train_batches
    assert set(native.modes[train_batches:]) == {(False, False, False)}
    assert not torch.equal(running_mean, native.norm.running_mean)
    for model in (native, returned.native_model):
        assert not any(module.training for module in model.modules())


@pytest.mark.parametrize("eval_key, monitored", [("accuracy", "test_accuracy"), ("", "eval"), (None, "eval")],
                         ids=["named", "empty", "none"])
def test_best_value_and_patience_follow_the_key_evaluation_publishes(framework, splits, eval_key, monitored):
    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=2, eval_key=eval_key, scheduler=None))
    loop = builder.make(small_model(), verbosity="error")
    loop.loop()
    last = dict(loop.state.epoch_records[-1].items())
    best = loop.get_extension(instance_type=extension.BestValue)
    assert monitored in last and best.best_value == max(dict(r.items())[monitored] for r in loop.state.epoch_records)


def test_data_splits_without_train_fail_naming_the_splits(framework, splits):
    with pytest.raises(ValueError, match=r"^The data splits hold no 'train' split for the loop to train on; they are "
                                         r"\['test'\]$"):
        SimpleLoop({"test": splits["test"]}, framework, **full_trainer(None))


def _returning(result):
    calls = []

    def evaluate(native_model, data_split, device=Device.CPU):
        calls.append(device)
        return result

    return evaluate, calls


BAD_EVALUATIONS = [
    pytest.param({"acc": 0.5, "loss": 1.0}, "accuracy", ValueError,
                 "^Loop setting 'eval_key' is 'accuracy', which is no key of what the evaluation function "
                 "_returning.<locals>.evaluate returns; its keys are 'acc', 'loss'$", id="eval-key-not-a-key"),
    pytest.param({"acc": 0.5}, None, ValueError,
                 "^Loop setting 'eval_key' is not set, but the evaluation function _returning.<locals>.evaluate "
                 "returns a mapping \\(keys 'acc'\\); set 'eval_key'", id="mapping-without-eval-key"),
    pytest.param(None, "accuracy", TypeError,
                 "^Loop setting 'eval_func': the evaluation function _returning.<locals>.evaluate returned None "
                 "\\(NoneType\\); it must return the metric as a number, or a mapping", id="none"),
    pytest.param({"accuracy": "high"}, "accuracy", TypeError,
                 "returned under 'accuracy' 'high' \\(str\\)", id="text-under-the-key"),
    pytest.param({"accuracy": 0.5, "confusion": [[1, 0], [0, 1]]}, "accuracy", TypeError,
                 "returned under 'confusion' \\[\\[1, 0\\], \\[0, 1\\]\\] \\(list\\)", id="list-beside-the-key"),
]


@pytest.mark.parametrize("result, eval_key, error, message", BAD_EVALUATIONS)
def test_an_evaluation_the_loop_cannot_watch_fails_at_the_first_evaluation(framework, splits, result, eval_key,
                                                                             error, message):
    evaluate, calls = _returning(result)
    builder = SimpleLoop(splits, framework,
                         **full_trainer(None, epochs=3, eval_func=evaluate, eval_key=eval_key, scheduler=None))
    loop = builder.make(small_model(), verbosity="error")
    with pytest.raises(error, match=message):
        loop.loop()
    assert calls == [Device.CPU]


def test_an_evaluation_whose_name_cannot_be_looked_up(framework, splits, failed_lookup):
    """The error about what it returned names it by its text instead; a Ctrl-C is the user's."""
    failure, raised = failed_lookup

    class Unnamed:
        def __call__(self, native_model, data_split, device=Device.CPU):
            return None

        def __getattr__(self, name):
            if name == "__qualname__":
                raise failure
            raise AttributeError(name)

    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=1, eval_func=Unnamed(), scheduler=None))
    loop = builder.make(small_model(), verbosity="error")
    with pytest.raises(raised or TypeError, match=None if raised else "the evaluation function <test_helper"):
        loop.loop()


def test_an_evaluation_mapping_with_the_eval_key_is_watched(framework, splits):
    evaluate, calls = _returning({"accuracy": 0.5, "loss": np.float32(0.25)})
    builder = SimpleLoop(splits, framework, **full_trainer(None, epochs=2, eval_func=evaluate, scheduler=None))
    loop = builder.make(small_model(), verbosity="error")
    loop.loop()
    assert len(calls) == 2 and loop.get_extension(instance_type=extension.BestValue).best_value == 0.5
    assert dict(loop.state.epoch_records[0].items())["best_test_accuracy"] is True


def test_the_model_is_put_on_the_loops_device_before_its_optimiser_is_made(framework, splits, monkeypatch):
    # Without CUDA here, the adapter is made to see it and to record the placement instead of making it.
    placed = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(type(framework.tessel), "to_device", lambda self, model, device: placed.append((model, device)))
    builder = SimpleLoop(splits, framework, **full_trainer(None, device="gpu"))
    model = small_model()
    loop = builder.make(model)
    assert placed == [(model, Device.GPU)]
    assert loop.device is Device.GPU and loop.optimizer.device is Device.GPU


def test_one_setting_is_checked_as_the_builder_checks_it():
    from vantrel.core.loop.helper import check_loop_setting

    check_loop_setting("eval_split", "valid")  # no data splits yet: the name alone
    with pytest.raises(ValueError, match="names the split 'valid', which is not among the data splits"):
        check_loop_setting("eval_split", "valid", {"train": None, "test": None})
    with pytest.raises(TypeError, match="Loop setting 'epochs' must be an integer"):
        check_loop_setting("epochs", float("nan"))
