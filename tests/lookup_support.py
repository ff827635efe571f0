"""Doubles of the caller's objects whose attribute lookups fail.

Kept apart from conftest.py: the modules that run phases in a new interpreter
import this by its plain name, and conftest.py gives each process a home of
its own."""


def raising_property(error):
    """A property whose every read raises `error`."""
    def read(self):
        raise error

    return property(read)
