"""Network toolkit, loop optimiser and the optimiser and scheduler factories
built from configuration mappings such as {"name": "SGD", "lr": 0.01}."""
import contextlib
import copy
import inspect
from collections.abc import Mapping

import torch
from torch import nn

from halcyra.profiler import Device
from vantrel.framework.tessel import LoopOptimizer, NativeOptimizerFactory, NativeSchedulerFactory, Tessel

from . import scheduler as _scheduler
from ._device import move_to, torch_device
from ._modes import train_mode
from ._finite import all_finite

__all__ = ["TorchTessel", "TorchLoopOptimizer", "TorchOptimizerFactory", "TorchSchedulerFactory"]

_SCHEDULER_BASES = tuple(
    klass for klass in (getattr(torch.optim.lr_scheduler, "LRScheduler", None),
                        getattr(torch.optim.lr_scheduler, "_LRScheduler", None),
                        torch.optim.lr_scheduler.ReduceLROnPlateau)
    if klass is not None)


def _public_classes(module, bases):
    bases = bases if isinstance(bases, tuple) else (bases,)
    return sorted(name for name, value in vars(module).items()
                  if not name.startswith("_") and inspect.isclass(value) and issubclass(value, bases)
                  and value not in bases)


def _split_description(param_dict, what):
    if not isinstance(param_dict, Mapping):
        raise TypeError("A{} {} description must be a mapping with a 'name' key, got {!r}".format(
            "n" if what[0] in "aeiou" else "", what, param_dict))
    if "name" not in param_dict:
        raise KeyError("The {} description {!r} has no 'name'".format(what, dict(param_dict)))
    kwargs = {key: value for key, value in param_dict.items() if key != "name"}
    return param_dict["name"], kwargs


def _resolve(module, name, bases, what):
    value = getattr(module, name, None) if isinstance(name, str) else None
    if not (inspect.isclass(value) and issubclass(value, bases)) or name.startswith("_"):
        raise ValueError("Unknown {} '{}'; {} offers {}".format(
            what, name, module.__name__, ", ".join(_public_classes(module, bases))))
    return value


def _check_keywords(klass, kwargs, what):
    parameters = list(inspect.signature(klass.__init__).parameters.values())[2:]  # self and the bound object
    named = [p for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    accepted = [p.name for p in named]
    if not any(p.kind is p.VAR_KEYWORD for p in parameters):
        unknown = [key for key in kwargs if key not in accepted]
        if unknown:
            raise TypeError("The {} {} takes no keyword(s) {}; it takes {}".format(
                what, klass.__name__, unknown, ", ".join(accepted)))
    # checked here, not at the first epoch, where the class itself would say it
    missing = [p.name for p in named if p.default is p.empty and p.name not in kwargs]
    if missing:
        raise TypeError("The {} {} needs the keyword(s) {}; it takes {}".format(
            what, klass.__name__, missing, ", ".join(accepted)))


class _DescribedFactory:
    """A factory of one torch class chosen by name from a configuration
    mapping; the class's keywords are checked when the factory is made, not
    when it first builds something."""

    _module = None  # where the named class is looked up
    _bases = ()  # what the named class must derive from
    _what = ""  # how errors call the class
    _target_type = object  # what `make` builds on
    _target_what = ""

    def __init__(self, name, **kwargs):
        self.native_cls = _resolve(self._module, name, self._bases, self._what)
        _check_keywords(self.native_cls, kwargs, self._what)
        self.name = name
        self.kwargs = kwargs

    @classmethod
    def from_dict(cls, param_dict):
        name, kwargs = _split_description(param_dict, cls._what)
        return cls(name, **kwargs)

    def make(self, target):
        if not isinstance(target, self._target_type):
            raise TypeError("A {} is made for a {}, got {}".format(
                self._what, self._target_what, type(target).__name__))
        return self.native_cls(self._bind(target), **self.kwargs)

    def _bind(self, target):
        return target

    def __repr__(self):
        return "{}({!r}, {})".format(type(self).__name__, self.name, self.kwargs)


class TorchOptimizerFactory(_DescribedFactory, NativeOptimizerFactory):
    """Makes a ``torch.optim`` optimiser over the parameters of a native model."""

    _module = torch.optim
    _bases = torch.optim.Optimizer
    _what = "optimizer"
    _target_type = nn.Module
    _target_what = "torch module"

    def _bind(self, native_model):
        return native_model.parameters()


class TorchSchedulerFactory(_DescribedFactory, NativeSchedulerFactory):
    """Makes a ``torch.optim.lr_scheduler`` scheduler bound to a native optimiser."""

    _module = torch.optim.lr_scheduler
    _bases = _SCHEDULER_BASES
    _what = "scheduler"
    _target_type = torch.optim.Optimizer
    _target_what = "torch optimizer"

    @property
    def steps_on_value(self):
        """Whether the scheduler steps on a monitored value (ReduceLROnPlateau)
        instead of at the loop's events."""
        return issubclass(self.native_cls, torch.optim.lr_scheduler.ReduceLROnPlateau)

    def watching(self, greater):
        """This factory for a schedule on a value where greater (or lower) is
        better.  ReduceLROnPlateau's own default mode is "min": left so, it
        would cut the rate while an accuracy keeps improving.  A mode the
        description gives is kept."""
        if not self.steps_on_value or "mode" in self.kwargs:
            return self
        return type(self)(self.name, **dict(self.kwargs, mode="max" if greater else "min"))


class TorchLoopOptimizer(LoopOptimizer):
    """One training loop's optimiser: zero the gradients, compute the batch
    loss, back-propagate and step.

    Each step runs with the model in training mode (batch statistics, dropout)
    and gives the model back in the modes it had: a model handed over in
    evaluation mode still trains its batch statistics and dropout, while
    evaluations, copies and the caller between and after the steps see the
    modes the caller chose."""

    def optimize_step(self, step):
        native_model = step.model
        if self.device is not Device.CPU and Device(self.device) is not Device.CPU:
            # the loss sees the batch where the model is
            step.batch = move_to(step.batch, torch_device(self.device))
        modes = train_mode(native_model) if isinstance(native_model, nn.Module) else contextlib.nullcontext()
        with modes:
            self.native_optimizer.zero_grad()
            loss = step.compute()
            if not torch.is_tensor(loss) or not loss.requires_grad:
                raise TypeError("The loss function must return a tensor that requires grad (or a mapping of them), "
                                "got {!r}".format(loss))
            loss.backward()
            self.native_optimizer.step()
        # The loop hands these values to its trackers, checkpoints and progress
        # lines: plain numbers, not tensors that hold the step's autograd graph.
        losses = step.loss_dict
        for name, value in losses.items():
            if torch.is_tensor(value) and value.numel() == 1:
                losses[name] = value.item()

    def learning_rate(self):
        """The rate of the first parameter group, as a scheduler left it."""
        groups = self.native_optimizer.param_groups
        return groups[0]["lr"] if groups else None

    def all_finite(self):
        """Whether the optimiser's per-parameter state (momentum buffers, moment
        estimates) holds finite values only."""
        return all(all_finite(state.values()) for state in self.native_optimizer.state.values())

    def dump_native_info(self):
        # a copy: the record must not follow the optimiser's later steps
        state = self.native_optimizer.state_dict()
        try:
            return _snapshot(state)
        except RecursionError:
            return copy.deepcopy(state)  # a custom optimiser's state that refers to itself

    def load_native_info(self, native_state):
        self.native_optimizer.load_state_dict(native_state)
        return self


_ATOMS = (type(None), bool, int, float, complex, str, bytes)


def _snapshot(value):
    """A copy of an optimiser's state record that no later step changes: its
    tensors cloned, its containers rebuilt, its numbers and texts shared.
    (What ``copy.deepcopy`` makes, at a fraction of its cost per checkpoint;
    anything else, a tensor subclass among them, still goes through it.)"""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if kind is torch.Tensor and not value.requires_grad:
        return value.clone()
    if kind is dict:
        return {key: _snapshot(item) for key, item in value.items()}
    if kind is list:
        return [_snapshot(item) for item in value]
    if kind is tuple:
        return tuple(_snapshot(item) for item in value)
    return copy.deepcopy(value)


class TorchTessel(Tessel):
    """The torch toolkit: optimiser and scheduler factories, loop optimiser
    and learning-rate scheduler extension classes."""

    def __init__(self, config):
        super().__init__(config)

    def native_optimizer_factory_from_dict(self, param_dict):
        if isinstance(param_dict, NativeOptimizerFactory):
            return param_dict
        return TorchOptimizerFactory.from_dict(param_dict)

    def native_scheduler_factory_from_dict(self, param_dict):
        if isinstance(param_dict, NativeSchedulerFactory):
            return param_dict
        return TorchSchedulerFactory.from_dict(param_dict)

    @property
    def loop_optimizer_cls(self):
        return TorchLoopOptimizer

    def check_device(self, device):
        if Device(device) is Device.GPU and not torch.cuda.is_available():
            raise ValueError("training on Device.GPU needs a CUDA device, and torch sees none on this machine; "
                             "train on 'cpu' or on a machine with CUDA")

    def check_trainable(self, native_model):
        parameters = list(native_model.parameters())
        if parameters and not any(p.requires_grad for p in parameters):
            raise ValueError("none of its {} parameter tensors requires a gradient (requires_grad=False on every "
                             "one), so no fine-tuning can change it; give the model with requires_grad=True on the "
                             "parameters the engine may train".format(len(parameters)))

    def to_device(self, model, device):
        model.native_model.to(torch_device(device))

    def check_loss_class(self, loss_type):
        # torch's own losses compute loss(input, target); the loop calls loss(native_model, batch).
        losses = nn.modules.loss._Loss
        made = isinstance(loss_type, losses)
        if not (made or (inspect.isclass(loss_type) and issubclass(loss_type, losses))):
            return
        name = type(loss_type).__name__ if made else loss_type.__name__
        raise TypeError(
            "{0} is a torch loss computed as loss(output, target), but the training loop calls its loss as "
            "loss(native_model, batch); give a class that does both steps, such as\n"
            "    class {0}OnBatches:\n"
            "        def __init__(self, **kwargs):\n"
            "            self.criterion = torch.nn.{0}(**kwargs)\n"
            "        def __call__(self, native_model, batch):\n"
            "            inputs, targets = batch\n"
            "            return self.criterion(native_model(inputs), targets)".format(name))

    @property
    def loop_scheduler_cls(self):
        return _scheduler.get_loop_scheduler_cls()
