# Set-up, build and test.  Every target makes its own virtual environment,
# installs the dependencies and builds the package, so it works on a fresh
# machine.  Rebuilds are incremental (build/ keeps the CMake tree).
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
NPROC := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(NPROC)

.PHONY: all install test demo dev clean

all: install

$(STAMP): requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

install: $(STAMP)
	$(VPY) -m pip install -q --no-build-isolation --no-deps .

test: install
	$(VPY) -m pytest -q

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
