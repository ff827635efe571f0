"""Temporary evaluation mode for torch modules."""


class eval_mode:
    """Puts a module in evaluation mode and restores its former mode."""

    def __init__(self, module):
        self.module = module
        self.was_training = None

    def __enter__(self):
        self.was_training = self.module.training
        self.module.eval()
        return self.module

    def __exit__(self, *exc):
        self.module.train(self.was_training)
        return False
