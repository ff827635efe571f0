# Set-up, build and test.  Every target makes its own virtual environment,
# installs the dependencies and builds the package, so it works on a fresh
# machine.  Rebuilds are incremental (build/ keeps the CMake tree).
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
NPROC := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(NPROC)

# Users' scripts run on 3.8; the engine is also checked on the newest Python.
# These interpreters get the engine without PyTorch and run the tests that
# need no PyTorch (the others skip themselves).
EXTRA_PYTHONS ?= 3.8 3.13
PYENV_ROOT ?= $(HOME)/.pyenv
python_for = $(firstword $(wildcard $(PYENV_ROOT)/versions/$(1).*/bin/python) $(shell command -v python$(1)))

.PHONY: all install test test-main demo dev clean $(addprefix test-python,$(EXTRA_PYTHONS))

all: install

$(STAMP): requirements-dev.txt requirements-engine.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

install: $(STAMP)
	$(VPY) -m pip install -q --no-build-isolation --no-deps .

# The interpreters build and test side by side, each one's output kept together;
# the full suite on the default Python takes longest, so its summary closes the run.
test:
	$(MAKE) --no-print-directory -j3 -O $(addprefix test-python,$(EXTRA_PYTHONS)) test-main

test-main: install
	$(VPY) -m pytest -q

# A machine without one of these interpreters skips its leg with one line;
# under CI (CI=true) a missing interpreter fails, so both legs stay checked.
define extra_python
PY_$(1) := $$(call python_for,$(1))
ifeq ($$(PY_$(1)),)
test-python$(1):
	@case "$$(CI)" in \
	  ""|false|0) echo "Skipping the Python $(1) tests: no Python $(1) found (looked in $(PYENV_ROOT)/versions and PATH)";; \
	  *) echo "Python $(1) not found (looked in $(PYENV_ROOT)/versions and PATH); CI=$$(CI) needs every interpreter"; exit 1;; \
	esac
else
.venv-$(1)/.deps-stamp: requirements-engine.txt
	$$(PY_$(1)) -m venv .venv-$(1)
	.venv-$(1)/bin/python -m pip install -q --upgrade pip
	.venv-$(1)/bin/python -m pip install -q -r requirements-engine.txt
	touch $$@

# Unoptimised: these builds check that the engine compiles and behaves on
# other interpreters, and an optimising compile costs twice the time.
test-python$(1): .venv-$(1)/.deps-stamp
	.venv-$(1)/bin/python -m pip install -q --no-build-isolation --no-deps -Ccmake.build-type=None .
	.venv-$(1)/bin/python -m pytest -q -p no:cacheprovider
endif
endef
$(foreach v,$(EXTRA_PYTHONS),$(eval $(call extra_python,$(v))))

demo: install
	$(VPY) examples/demo.py

# In-place developer build: modules land next to their sources under src/,
# so `PYTHONPATH=src .venv/bin/python -m pytest` runs without an install.
dev: $(STAMP)
	$(VPY) -m cmake -S . -B build/dev -G Ninja -DVANTREL_INPLACE=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	$(VPY) -m cmake --build build/dev

clean:
	rm -rf build
	find src -name '*.so' -delete
