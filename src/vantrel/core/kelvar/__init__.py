"""Layer operations and the layer primitives that carry them out.

Importing the package loads the primitives module, whose classes register
themselves with ``Kelvar.OPERATORS``; without that module the registry stays
empty.
"""
import importlib as _importlib

try:
    _importlib.import_module(__name__ + "._primitive")  # registers the primitives
except ModuleNotFoundError as _missing:
    if _missing.name != __name__ + "._primitive":
        raise  # a primitives module that exists but fails to load is an error, not an absence
    del _missing
