# Every target does all of its own set-up on a fresh Debian machine:
# system packages when missing, a .venv made from python3.13, the package
# built and installed into it (persistent build directory, ccache).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
APT_PACKAGES := g++ cmake ninja-build libeigen3-dev libboost-dev ccache
BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja
RUNTIME_DEPS := "numpy>=2.1,<2.6" "scipy>=1.14,<1.19" "sympy>=1.12" "pandas>=2.1" "openpyxl>=3.1" "xlrd>=2.0" "pytest>=8" "mypy>=1.10"
SOURCES := $(shell find src cmake -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test build system clean bench

demo: build
	$(PY) examples/quickstart.py

test: build
	$(PY) -m pytest -q tests

build: $(VENV)/.installed

system:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing system packages:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(VENV)/.deps: pyproject.toml | system
	@if [ ! -x $(PY) ]; then py=$$(tools/find-python) || exit 1; "$$py" -m venv $(VENV); fi
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(BUILD_DEPS) $(RUNTIME_DEPS)
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PIP) install -q --no-build-isolation --no-deps .
	touch $@

bench: build
	@echo "run a script under bench/ with $(PY)"

clean:
	rm -rf build $(VENV)
