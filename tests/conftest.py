"""Test session set-up: every test process gets its own product home directory."""
import os
import tempfile

# The logging and cache modules create their directories when they load, so the
# home must be chosen before anything imports them.
_HOME = tempfile.mkdtemp(prefix="vantrel-test-home-")
os.environ["VANTREL_HOME"] = _HOME
os.environ.pop("VANTREL_DEV_MODE", None)
os.environ.pop("VANTREL_ACCEPTANCE_TESTS", None)
os.environ.pop("VANTREL_CACHE", None)
