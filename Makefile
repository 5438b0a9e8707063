# Two commands do everything, set-up included:
#   make demo   - build the modules and run the example on a synthetic trajectory
#   make test   - build everything and run the whole test suite (C++ and pytest)
# Further targets: bench, asan (suite under ASan+UBSan), tsan (suite under TSan), clean.
# Every target runs where CPython 3.14 with NumPy 2 and pybind11 3 is present
# (tools/in-env finds or prepares such an environment first).

ifeq ($(PELGRA_IN_ENV),)

.DEFAULT_GOAL := test
%:
	@tools/in-env $(MAKE) --no-print-directory $@
.PHONY: demo test bench asan tsan build clean
demo test bench asan tsan build clean:
	@tools/in-env $(MAKE) --no-print-directory $@

else

PYTHON ?= python3.14
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PYBIND11_DIR := $(shell $(PYTHON) -c "import pybind11; print(pybind11.get_cmake_dir())" 2>/dev/null)
CMAKE_COMMON := -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -Dpybind11_DIR=$(PYBIND11_DIR) -DPELGRA_WERROR=ON -DPELGRA_TESTS=ON
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PYTEST := $(PYTHON) -m pytest -q -p no:cacheprovider

.DEFAULT_GOAL := test
.PHONY: build demo test bench asan tsan clean

define configure_and_build
	cmake -S . -B $(1) $(GENERATOR) $(CMAKE_COMMON) $(2) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

build:
	$(call configure_and_build,build/release,-DCMAKE_BUILD_TYPE=Release)

demo: build
	PYTHONPATH=build/release $(PYTHON) examples/random_walk_demo.py

test: build
	ctest --test-dir build/release --output-on-failure
	PYTHONPATH=build/release $(PYTEST)

bench: build
	for b in bench/bench_*.py; do PYTHONPATH=build/release:bench $(PYTHON) $$b || exit 1; done

# Python itself is not instrumented: the sanitizer runtime is preloaded, and
# leak detection is off because the interpreter's own allocations drown it.
asan:
	$(call configure_and_build,build/asan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELGRA_SANITIZE=address)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		build/asan/support_tests
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		PYTHONPATH=build/asan PELGRA_SANITIZED=1 $(PYTEST)

tsan:
	$(call configure_and_build,build/tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELGRA_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/support_tests
	LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0 \
		PYTHONPATH=build/tsan PELGRA_SANITIZED=1 $(PYTEST)

clean:
	rm -rf build

endif
