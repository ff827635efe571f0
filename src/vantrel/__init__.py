"""Optimises trained neural networks for deployment.

`Job` (and its alias `Vantrel`) and `__version__` are offered here, loaded on
first use: importing one of the package's modules never loads the whole
engine.
"""

_LAZY = {"Job": "vantrel.job", "Vantrel": "vantrel.job", "__version__": "vantrel.engine"}

__all__ = ["Job", "Vantrel"]


def __getattr__(name):
    source = _LAZY.get(name)
    if source is None:
        raise AttributeError("module 'vantrel' has no attribute {!r}".format(name))
    import importlib

    value = getattr(importlib.import_module(source), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
