"""Temporary training or evaluation mode for torch modules.

Both contexts put back the flag of every submodule as it was, not just the
root's: a caller who keeps some batch norms frozen (in evaluation mode) inside
a model that trains gets them back frozen after a measurement."""


class _mode:
    """Switches a module to one mode and restores each submodule's own flag."""

    _training = None

    def __init__(self, module):
        self.module = module
        self._saved = None

    def _switch(self):
        self.module.train(self._training)

    def __enter__(self):
        self._saved = [(module, module.training) for module in self.module.modules()]
        self._switch()
        return self.module

    def __exit__(self, *exc):
        saved, self._saved = self._saved, None
        for module, training in saved:
            module.training = training
        return False


class eval_mode(_mode):
    """Puts a module in evaluation mode and restores its former modes."""

    _training = False


class train_mode(_mode):
    """Puts a module in training mode and restores its former modes.

    A module that is already training is left exactly as it is, so
    submodules its owner froze in evaluation mode stay frozen."""

    _training = True

    def __enter__(self):
        # The common case, every training step of a loop: nothing to switch and
        # nothing to put back, so no walk over the submodules either.
        if self.module.training:
            self._saved = ()
            return self.module
        return super().__enter__()
