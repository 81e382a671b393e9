# Every target runs inside the Debian 13 build root (made on first use by
# tools/root.sh), or natively when asked with KESTORAL_NATIVE=1.
.DEFAULT_GOAL := build
.PHONY: build test test-cpp test-sanitize test-python test-python-asan test-tsan test-fuzz test-wheel demo bench fuzz clean

BUILD := build/release
ASAN := build/asan
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release
PYTEST_FLAGS ?= -q

ifneq ($(KESTORAL_IN_ROOT),1)
ifneq ($(KESTORAL_NATIVE),1)
IN_ROOT := tools/root.sh run
endif
endif

ifdef IN_ROOT
build test test-cpp test-sanitize test-python test-python-asan test-tsan test-fuzz test-wheel demo bench fuzz:
	$(IN_ROOT) $(MAKE) --no-print-directory $@
else

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD)

test: test-cpp test-python test-sanitize test-python-asan test-tsan test-fuzz test-wheel

# --no-tests=error: a build without GoogleTest has no tests, which must not pass.
test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $$(nproc)

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 -m pytest $(PYTEST_FLAGS) tests/python

test-sanitize:
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DKESTORAL_PYTHON=OFF -DKESTORAL_SANITIZE=address,undefined
	cmake --build $(ASAN)
	ctest --test-dir $(ASAN) --output-on-failure --no-tests=error -j $$(nproc)

# The whole pytest suite against an ASan + UBSan build of the module.
test-python-asan:
	tools/test-python-asan.sh

# The C++ concurrency tests under ThreadSanitizer.
test-tsan:
	tools/test-tsan.sh

# Every fuzzer for a short, bounded time; `make fuzz FUZZ_SECONDS=600` for longer runs.
FUZZ_SECONDS ?= 300
test-fuzz:
	FUZZ_SECONDS=20 tools/fuzz.sh

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/fuzz.sh

test-wheel:
	rm -rf build/wheel
	python3 -m pip wheel --no-build-isolation --no-deps -q -w build/wheel .
	python3 tools/check-wheel.py build/wheel

# The module alone: no test programs, no GoogleTest.
demo:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target kestoral
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 examples/demo.py build/demo

bench:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKESTORAL_BENCH=ON
	cmake --build $(BUILD) --target kestoral benchmarks
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 bench/run.py $(BUILD)

endif

clean:
	rm -rf build
