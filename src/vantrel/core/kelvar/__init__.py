"""Layer operations and the layer primitives that carry them out.

Importing the package loads the primitives module, whose classes register
themselves with ``Kelvar.OPERATORS``; without that module the registry stays
empty.
"""
import importlib as _importlib

from .kelvar import Kelvar, KelvarExecutor, LayerOperation

__all__ = ["Kelvar", "KelvarExecutor", "LayerOperation"]

# After the operation machinery: the primitives register into its registry.
try:
    _importlib.import_module(__name__ + "._primitive")  # registers the primitives
except ModuleNotFoundError as _missing:
    if _missing.name != __name__ + "._primitive":
        raise  # a primitives module that exists but fails to load is an error, not an absence
    del _missing
