# Every target does all of its own set-up on a fresh Debian machine:
# system packages when missing, a .venv made from python3.13, the package
# built and installed into it (persistent build directory, ccache).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
APT_PACKAGES := g++ cmake ninja-build libeigen3-dev libboost-dev ccache
BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja
RUNTIME_DEPS := "numpy>=2.1,<2.6" "scipy>=1.14,<1.19" "sympy>=1.12" "pandas>=2.1,<4" "openpyxl>=3.1" "xlrd>=2.0" "sqlalchemy>=2.0,<2.1" "google-re2>=1.1" "pytest>=8" "mypy>=1.10"
TEST_DEPS := "pytest-xdist>=3.5" "hypothesis>=6.100" "pandas-stubs>=2.1" "statsmodels>=0.14" "xlwt>=1.3" "psycopg[binary]>=3.1"
SOURCES := $(shell find src cmake -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test build system clean bench sanitize

demo: build
	$(PY) examples/quickstart.py
	@echo; echo "More worked examples, one per area (run one with $(PY) examples/<name>.py):"
	@for f in examples/*.py; do [ "$$f" = examples/quickstart.py ] || echo "  $$f"; done

# The suite runs in one worker process per core (pytest-xdist), a test file
# at a time in each, so that a file's shared fixtures are made once.
PYTEST_PARALLEL := -n auto --dist loadfile

test: build
	$(PY) -m pytest -q $(PYTEST_PARALLEL) tests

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
	$(PIP) install -q $(BUILD_DEPS) $(RUNTIME_DEPS) $(TEST_DEPS)
	touch $@

# ccache's base directory lets clones and worktrees of the project share one
# cache (the compiler sees paths relative to the checkout).
$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	@if [ -d build ]; then echo "building the C++ extension (changed files only)"; \
	else echo "building the C++ extension, about a minute on 8 idle cores (longer when they are busy); quiet until it is done"; fi
	CCACHE_BASEDIR=$${CCACHE_BASEDIR:-$(CURDIR)} $(PIP) install -q --no-build-isolation --no-deps .
	touch $@

bench: build
	@echo "run a script under bench/ with $(PY)"

# The package built with AddressSanitizer and UBSan in its own venv and build
# directory, and the suite run under it. Python itself is not instrumented, so
# libasan is preloaded; Python's allocator is switched to malloc so that the
# sanitizer sees Python objects too. Tests that measure time are skipped.
SAN_VENV := .venv-san
SAN_PY := $(SAN_VENV)/bin/python
SAN_FLAGS := -fsanitize=address,undefined -fsanitize=float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer
SAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:handle_segv=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc QUORVEL_SANITIZE=1

sanitize: $(SAN_VENV)/.installed
	$(SAN_ENV) $(SAN_PY) -m pytest -q -p no:cacheprovider --capture=sys $(PYTEST_PARALLEL) tests

$(SAN_VENV)/.deps: pyproject.toml | system
	@if [ ! -x $(SAN_PY) ]; then py=$$(tools/find-python) || exit 1; "$$py" -m venv $(SAN_VENV); fi
	$(SAN_PY) -m pip install -q --upgrade pip
	$(SAN_PY) -m pip install -q $(BUILD_DEPS) $(RUNTIME_DEPS) $(TEST_DEPS)
	touch $@

# ccache's base directory makes the cache hold across clones of the project.
# The install step imports the built modules (type stubs), so it runs with
# the sanitizers' runtime preloaded too.
$(SAN_VENV)/.installed: $(SAN_VENV)/.deps $(SOURCES)
	CCACHE_BASEDIR=$${CCACHE_BASEDIR:-$(CURDIR)} $(SAN_ENV) $(SAN_PY) -m pip install -q --no-build-isolation --no-deps \
	  -C build-dir=build-san/{wheel_tag} -C cmake.build-type=Release \
	  -C cmake.define.CMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" .
	touch $@

clean:
	rm -rf build build-san $(VENV) $(SAN_VENV)
