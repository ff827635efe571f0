"""Test stand-in for the ``horovod`` package: importable, so the engine sees
Horovod as available.  Only ``horovod.torch`` does anything."""
