"""The learning-rate scheduler extension of torch training loops.

Its base class lives in the engine's loop-extension module, which is loaded
only when the class is first asked for.
"""
import torch

__all__ = ["get_loop_scheduler_cls", "DEFAULT_SCHEDULERS"]

# scheduler descriptions by task type, for the default 100 training epochs
DEFAULT_SCHEDULERS = {
    "classification": {"name": "MultiStepLR", "milestones": [50, 75], "gamma": 0.1},
    "object_detection": {"name": "MultiStepLR", "milestones": [67, 90], "gamma": 0.1},
    "segmentation": {"name": "MultiStepLR", "milestones": [67, 90], "gamma": 0.1},
}

_CLASS = None


def _make_class():
    try:
        from vantrel.core.loop.extension import AbstractLRScheduler
    except ImportError as error:
        raise ImportError("The torch learning-rate scheduler extension needs vantrel.core.loop.extension, "
                          "which cannot be imported: {}".format(error)) from error

    class TorchLRScheduler(AbstractLRScheduler):
        """Steps a ``torch.optim.lr_scheduler`` scheduler on the loop's events
        (or, for ReduceLROnPlateau, on the value of the messages it receives)."""

        def _step_lr(self, *args, **kwargs):
            plateau = isinstance(self.native_scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau)
            if plateau:
                if not args:
                    raise ValueError("ReduceLROnPlateau steps on a monitored value: subscribe it to a state message")
                self.native_scheduler.step(args[0])
            else:
                self.native_scheduler.step()
            return self.optimizer.param_groups[0]["lr"]

        # Loop checkpoints.  The native scheduler holds the native optimiser it
        # steps, and a resumed loop continues with the optimiser of the loop
        # built to resume it: the checkpoint keeps the schedule's position only,
        # and the scheduler is made again on the resumed loop's optimiser.

        def __getstate__(self):
            state = dict(super().__getstate__())
            state["native_scheduler"] = None
            return state

        def __checkpoint_dump__(self):
            scheduler = self.native_scheduler
            return None if scheduler is None else scheduler.state_dict()

        def __checkpoint_load__(self, fresh_loop, dumped_state):
            if dumped_state is None:
                return  # written before the loop started: its set-up has not made one yet
            self.native_scheduler = self._native_scheduler_factory.make(fresh_loop.optimizer.native_optimizer)
            self.native_scheduler.load_state_dict(dumped_state)

        @classmethod
        def get_default_scheduler_dict(cls, task_type):
            key = getattr(task_type, "value", task_type)
            if key not in DEFAULT_SCHEDULERS:
                raise ValueError("No default learning-rate scheduler for the task type {!r}".format(task_type))
            description = DEFAULT_SCHEDULERS[key]
            return {name: list(value) if isinstance(value, list) else value
                    for name, value in description.items()}

    TorchLRScheduler.__module__ = __name__
    return TorchLRScheduler


def get_loop_scheduler_cls():
    """The scheduler extension class, made once per process."""
    global _CLASS
    if _CLASS is None:
        _CLASS = _make_class()
    return _CLASS


def __getattr__(name):
    # lets pickle find the class by its module and name
    if name == "TorchLRScheduler":
        return get_loop_scheduler_cls()
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
