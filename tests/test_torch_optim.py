import pickle
import sys
import types

import pytest
torch = pytest.importorskip("torch")
from torch import nn

from halcyra.profiler import Device
from vantrel_torch import optim, scheduler
from vantrel_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory, TorchSchedulerFactory, TorchTessel


class Step:
    """Stands for the loop's training step: computes an MSE loss once."""

    def __init__(self, model, value=None):
        self.model, self.value, self.loss_dict = model, value, None

    def compute(self):
        loss = self.value if self.value is not None else self.model(torch.ones(4, 2)).pow(2).mean()
        self.loss_dict = {"__loss__": loss}
        return loss


@pytest.mark.parametrize("description,cls,attrs", [
    ({"name": "SGD", "lr": 0.05, "momentum": 0.9}, torch.optim.SGD, {"lr": 0.05, "momentum": 0.9}),
    ({"name": "Adam", "lr": 0.002}, torch.optim.Adam, {"lr": 0.002}),
], ids=["sgd", "adam"])
def test_optimizer_factory_from_description(description, cls, attrs):
    model = nn.Linear(2, 1)
    factory = TorchTessel({}).native_optimizer_factory_from_dict(description)
    native = factory.make(model)
    assert type(native) is cls
    for key, value in attrs.items():
        assert native.param_groups[0][key] == value
    assert native.param_groups[0]["params"][0] is model.weight
    assert "name" in description  # the caller's mapping is left whole
    assert pickle.loads(pickle.dumps(factory)).make(model).param_groups[0]["lr"] == attrs["lr"]


@pytest.mark.parametrize("make,error,match", [
    (lambda: TorchOptimizerFactory.from_dict({"name": "Sgd", "lr": 0.1}), ValueError, "Unknown optimizer 'Sgd'.*SGD"),
    (lambda: TorchOptimizerFactory.from_dict({"name": "SGD", "learning_rate": 0.1}), TypeError,
     r"SGD takes no keyword\(s\) \['learning_rate'\]"),
    (lambda: TorchOptimizerFactory.from_dict({"lr": 0.1}), KeyError, "no 'name'"),
    (lambda: TorchOptimizerFactory.from_dict("SGD"), TypeError, "mapping with a 'name' key"),
    (lambda: TorchSchedulerFactory.from_dict({"name": "Optimizer"}), ValueError, "Unknown scheduler"),
    (lambda: TorchSchedulerFactory.from_dict({"name": "StepLR", "steps": 3}), TypeError, "StepLR takes no keyword"),
    (lambda: TorchSchedulerFactory.from_dict({"name": "StepLR", "gamma": 0.5}), TypeError,
     r"^The scheduler StepLR needs the keyword\(s\) \['step_size'\]; it takes step_size, gamma"),
    (lambda: TorchSchedulerFactory.from_dict({"name": "MultiStepLR"}), TypeError,
     r"MultiStepLR needs the keyword\(s\) \['milestones'\]"),
], ids=["wrong-case-name", "bad-keyword", "no-name", "not-a-mapping", "not-a-scheduler", "bad-scheduler-kw",
        "scheduler-without-step-size", "scheduler-without-milestones"])
def test_bad_descriptions_fail_when_the_factory_is_made(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_scheduler_factory_binds_the_optimizer():
    native = torch.optim.SGD(nn.Linear(2, 1).parameters(), lr=1.0)
    tessel = TorchTessel({})
    sched = tessel.native_scheduler_factory_from_dict({"name": "StepLR", "step_size": 1, "gamma": 0.5}).make(native)
    native.step()
    sched.step()
    assert native.param_groups[0]["lr"] == 0.5
    assert TorchLoopOptimizer(native).learning_rate() == 0.5  # the rate the scheduler left
    existing = TorchSchedulerFactory("ExponentialLR", gamma=0.9)
    assert tessel.native_scheduler_factory_from_dict(existing) is existing
    assert tessel.loop_optimizer_cls is TorchLoopOptimizer


@pytest.mark.parametrize("name, on_value", [("ReduceLROnPlateau", True), ("StepLR", False)])
def test_scheduler_factory_says_whether_it_steps_on_a_value(name, on_value):
    assert TorchSchedulerFactory(name, **({"step_size": 1} if name == "StepLR" else {})).steps_on_value is on_value


def test_loop_optimizer_steps_and_restores_its_state():
    model = nn.Linear(2, 1)
    loop_optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9))
    assert loop_optimizer.device is Device.CPU
    step = Step(model)
    before = model.weight.detach().clone()
    loop_optimizer.optimize_step(step)
    assert step.loss_dict is not None and not torch.equal(before, model.weight)
    state = loop_optimizer.dump_native_info()
    momentum = state["state"][0]["momentum_buffer"].clone()
    loop_optimizer.optimize_step(Step(model))
    # the record was a copy: the later step did not change it
    assert torch.equal(state["state"][0]["momentum_buffer"], momentum)
    fresh = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9))
    assert fresh.load_native_info(pickle.loads(pickle.dumps(state))) is fresh
    assert torch.equal(fresh.native_optimizer.state_dict()["state"][0]["momentum_buffer"], momentum)


def _same_record(a, b):
    """Equal optimiser records, tensors compared bit for bit (dtype included)."""
    if torch.is_tensor(a):
        return torch.is_tensor(b) and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, (dict, list, tuple)):
        if type(a) is not type(b) or len(a) != len(b):
            return False
        if isinstance(a, dict):
            return a.keys() == b.keys() and all(_same_record(a[k], b[k]) for k in a)
        return all(_same_record(x, y) for x, y in zip(a, b))
    return a == b


# Optimisers whose state holds tensors of several kinds: a momentum buffer, a
# step count that is a tensor, moment estimates, the amsgrad maximum and a
# learning rate given as a tensor.
@pytest.mark.parametrize("make", [
    pytest.param(lambda p: torch.optim.SGD(p, lr=0.1, momentum=0.9, nesterov=True), id="sgd-nesterov"),
    pytest.param(lambda p: torch.optim.Adam(p, lr=0.01), id="adam"),
    pytest.param(lambda p: torch.optim.AdamW(p, lr=0.01, amsgrad=True), id="adamw-amsgrad"),
    pytest.param(lambda p: torch.optim.Adam(p, lr=torch.tensor(0.01)), id="adam-tensor-lr"),
    pytest.param(lambda p: torch.optim.RMSprop(p, lr=0.01, momentum=0.5, centered=True), id="rmsprop-centered"),
])
def test_optimizer_record_is_a_snapshot_that_resumes_exactly(make):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 1))
    loop_optimizer = TorchLoopOptimizer(make(model.parameters()))
    loop_optimizer.optimize_step(Step(model))
    record = loop_optimizer.dump_native_info()
    expected = loop_optimizer.native_optimizer.state_dict()
    assert _same_record(record, expected)
    live = [t for state in expected["state"].values() for t in state.values() if torch.is_tensor(t)]
    assert all(t is not r for t in live for s in record["state"].values() for r in s.values())
    stream = pickle.dumps(record)
    weights = {k: v.clone() for k, v in model.state_dict().items()}
    for _ in range(2):
        loop_optimizer.optimize_step(Step(model))
    assert _same_record(pickle.loads(stream), record)  # the later steps left the record as it was
    after = {k: v.clone() for k, v in model.state_dict().items()}
    # a fresh optimiser on the saved weights, given the record, takes the same two steps
    model.load_state_dict(weights)
    fresh = TorchLoopOptimizer(make(model.parameters()))
    assert fresh.load_native_info(pickle.loads(stream)) is fresh
    for _ in range(2):
        fresh.optimize_step(Step(model))
    assert all(torch.equal(after[k], v) for k, v in model.state_dict().items())


def test_optimizer_state_that_refers_to_itself_is_still_recorded():
    model = nn.Linear(2, 1)
    native = torch.optim.SGD(model.parameters(), lr=0.1)
    box = {"count": 1}
    box["self"] = box
    native.state[model.weight]["box"] = box
    record = TorchLoopOptimizer(native).dump_native_info()
    box["count"] = 2
    stored = pickle.loads(pickle.dumps(record))["state"][0]["box"]
    assert stored["self"] is stored and stored["count"] == 1


def test_loop_optimizer_reports_a_non_finite_state():
    model = nn.Linear(2, 1)
    loop_optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9))
    assert loop_optimizer.all_finite()  # no state yet
    loop_optimizer.optimize_step(Step(model))
    assert loop_optimizer.all_finite()
    loop_optimizer.native_optimizer.state[model.weight]["momentum_buffer"][0, 0] = float("nan")
    assert not loop_optimizer.all_finite()


def test_loop_optimizer_refuses_a_loss_without_gradient():
    model = nn.Linear(2, 1)
    loop_optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1))
    with pytest.raises(TypeError, match="requires grad"):
        loop_optimizer.optimize_step(Step(model, value=0.5))


class NormNet(nn.Module):
    """Batch norm and dropout: the layers whose behaviour follows the mode."""

    def __init__(self):
        super().__init__()
        self.hidden = nn.Linear(2, 8)
        self.norm = nn.BatchNorm1d(8)
        self.drop = nn.Dropout(0.5)
        self.out = nn.Linear(8, 1)

    def forward(self, x):
        return self.out(self.drop(self.norm(self.hidden(x))))


class ModeRecordingStep(Step):
    def compute(self):
        self.modes_seen = {name: module.training for name, module in self.model.named_modules()}
        return super().compute()


def in_eval_mode(model):
    return model.eval()


def training_with_frozen_norm(model):
    model.train()
    model.norm.eval()
    return model


# (how the caller hands the model over, the mode of each layer during the step,
#  whether the batch statistics learn)
MODE_CASES = [
    pytest.param(in_eval_mode, {"": True, "hidden": True, "norm": True, "drop": True, "out": True}, True,
                 id="evaluation-mode-model-trains-in-training-mode"),
    pytest.param(training_with_frozen_norm, {"": True, "hidden": True, "norm": False, "drop": True, "out": True},
                 False, id="training-model-keeps-its-frozen-norm"),
]


@pytest.mark.parametrize("hand_over,modes_during_step,norm_learns", MODE_CASES)
def test_loop_optimizer_steps_in_training_mode_and_restores_the_callers_modes(hand_over, modes_during_step,
                                                                             norm_learns):
    torch.manual_seed(0)
    model = hand_over(NormNet())
    modes_before = {name: module.training for name, module in model.named_modules()}
    running_mean = model.norm.running_mean.clone()
    step = ModeRecordingStep(model)
    TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1)).optimize_step(step)
    assert step.modes_seen == modes_during_step
    assert (not torch.equal(running_mean, model.norm.running_mean)) is norm_learns
    assert {name: module.training for name, module in model.named_modules()} == modes_before


def test_a_failing_step_still_restores_the_callers_mode():
    model = NormNet().eval()
    with pytest.raises(TypeError, match="requires grad"):
        TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1)).optimize_step(Step(model, value=0.5))
    assert not any(module.training for module in model.modules())


@pytest.fixture
def fake_extension(monkeypatch):
    """A stand-in of the loop-extension module's scheduler base."""

    class AbstractLRScheduler:
        def __init__(self, native_scheduler_factory, **triggers):
            self._native_scheduler_factory = native_scheduler_factory
            self.native_scheduler = None
            self.native_optimizer = None

        @property
        def optimizer(self):
            return self.native_optimizer

    module = types.ModuleType("vantrel.core.loop.extension")
    module.AbstractLRScheduler = AbstractLRScheduler
    monkeypatch.setitem(sys.modules, "vantrel.core.loop.extension", module)
    monkeypatch.setattr(scheduler, "_CLASS", None)
    return module


def test_scheduler_extension_steps_and_gives_defaults(fake_extension):
    cls = TorchTessel({}).loop_scheduler_cls
    assert issubclass(cls, fake_extension.AbstractLRScheduler) and scheduler.TorchLRScheduler is cls
    task = types.SimpleNamespace(value="classification")
    description = cls.get_default_scheduler_dict(task)
    assert description["name"] == "MultiStepLR"
    TorchSchedulerFactory.from_dict(description)  # a valid description
    with pytest.raises(ValueError, match="No default"):
        cls.get_default_scheduler_dict(types.SimpleNamespace(value="__custom__"))
    native = torch.optim.SGD(nn.Linear(2, 1).parameters(), lr=1.0)
    extension = cls(TorchSchedulerFactory("StepLR", step_size=1, gamma=0.1))
    extension.native_optimizer = native
    extension.native_scheduler = extension._native_scheduler_factory.make(native)
    native.step()
    assert extension._step_lr() == pytest.approx(0.1)
    plateau = cls(TorchSchedulerFactory("ReduceLROnPlateau", patience=0, factor=0.5))
    plateau.native_optimizer = native
    plateau.native_scheduler = plateau._native_scheduler_factory.make(native)
    with pytest.raises(ValueError, match="monitored value"):
        plateau._step_lr()
    plateau._step_lr(1.0)
    assert plateau._step_lr(2.0) == pytest.approx(0.05)


def test_scheduler_extension_without_the_engine_module_says_so(monkeypatch):
    monkeypatch.setitem(sys.modules, "vantrel.core.loop.extension", None)
    monkeypatch.setattr(scheduler, "_CLASS", None)
    with pytest.raises(ImportError, match="vantrel.core.loop.extension"):
        TorchTessel({}).loop_scheduler_cls
    assert optim.TorchTessel is TorchTessel


class OwnLoss(nn.Module):
    """A torch module written for the loop: it takes the model and the batch."""

    def forward(self, native_model, batch):
        inputs, targets = batch
        return nn.functional.mse_loss(native_model(inputs), targets)


@pytest.mark.parametrize("loss_type, refused", [
    pytest.param(nn.CrossEntropyLoss, "CrossEntropyLoss", id="cross-entropy-class"),
    pytest.param(nn.MSELoss, "MSELoss", id="mse-class"),
    pytest.param(nn.NLLLoss(), "NLLLoss", id="made-loss"),
    pytest.param(OwnLoss, None, id="module-taking-model-and-batch"),
    pytest.param(lambda native_model, batch: 0, None, id="function"),
])
def test_torch_losses_are_refused_as_loop_losses_with_how_to_wrap_them(loss_type, refused):
    tessel = TorchTessel({})
    if refused is None:
        assert tessel.check_loss_class(loss_type) is None
        return
    with pytest.raises(TypeError) as failed:
        tessel.check_loss_class(loss_type)
    message = str(failed.value)
    assert message.startswith(f"{refused} is a torch loss computed as loss(output, target), but the training loop "
                              "calls its loss as loss(native_model, batch)")
    assert f"self.criterion = torch.nn.{refused}(**kwargs)" in message


def test_device_check_and_placement():
    tessel = TorchTessel({})
    tessel.check_device(Device.CPU)
    if not torch.cuda.is_available():
        with pytest.raises(ValueError, match="^training on Device.GPU needs a CUDA device, and torch sees none"):
            tessel.check_device(Device.GPU)
    model = nn.Linear(2, 1).double()
    wrapped = type("Wrapped", (), {"native_model": model})()
    tessel.to_device(wrapped, Device.CPU)
    assert model.weight.device.type == "cpu" and model.weight.dtype == torch.float64


class BatchStep(Step):
    """A training step that carries its batch, as the loop's does."""

    def __init__(self, model, batch):
        super().__init__(model)
        self.batch = batch

    def compute(self):
        self.seen = self.batch
        return super().compute()


@pytest.mark.parametrize("device, moved_to", [(Device.CPU, None), (Device.GPU, "cuda")], ids=["cpu", "gpu"])
def test_loop_optimizer_hands_the_loss_the_batch_on_its_device(monkeypatch, device, moved_to):
    # No CUDA here: the move itself is recorded instead of made.
    moves = []
    monkeypatch.setattr(optim, "torch_device", lambda d: {Device.GPU: "cuda", Device.CPU: "cpu"}[Device(d)])
    monkeypatch.setattr(optim, "move_to", lambda value, target: moves.append(target) or ("on", target, value))
    model = nn.Linear(2, 1)
    step = BatchStep(model, batch=(torch.ones(4, 2), torch.zeros(4)))
    TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1), device=device).optimize_step(step)
    assert moves == ([moved_to] if moved_to else [])
    assert (step.seen[:2] == ("on", "cuda")) is bool(moved_to)
