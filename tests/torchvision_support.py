"""torchvision's architectures without its compiled operators.

The torchvision wheel on PyPI carries operators built for a CUDA build of
PyTorch; beside the CPU build the tests run on they fail to load, and the
package's import then fails while it registers their shapes.  The
architectures themselves are plain modules and need none of them, so the
import skips those registrations."""
import importlib
import importlib.util
import sys

import pytest


def import_torchvision():
    """torchvision's `models` package, or a skip when torchvision is absent."""
    if "torchvision" not in sys.modules:
        pytest.importorskip("PIL")
        if importlib.util.find_spec("torchvision") is None:
            pytest.skip("torchvision is not installed")
        import torch.library

        register_fake = torch.library.register_fake
        torch.library.register_fake = lambda *args, **kwargs: (lambda fn: fn)
        try:
            importlib.import_module("torchvision")
        finally:
            torch.library.register_fake = register_fake
    return importlib.import_module("torchvision.models")
