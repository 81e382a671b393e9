# Every target runs natively when the host has Python >= 3.13 with NumPy 2,
# otherwise inside the Debian 13 build root (made on first use by tools/root.sh).
.DEFAULT_GOAL := build
.PHONY: build test test-cpp test-sanitize test-python test-wheel demo bench clean

BUILD := build/release
ASAN := build/asan
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release
PYTEST_FLAGS ?= -q

ifeq ($(KESTORAL_IN_ROOT),)
ifneq ($(shell tools/native-ok.sh && echo yes),yes)
IN_ROOT := tools/root.sh run
endif
endif

ifdef IN_ROOT
build test test-cpp test-sanitize test-python test-wheel demo bench:
	$(IN_ROOT) $(MAKE) --no-print-directory $@
else

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD)

test: test-cpp test-python test-sanitize test-wheel

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc)

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 -m pytest $(PYTEST_FLAGS) tests/python

test-sanitize:
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DKESTORAL_PYTHON=OFF -DKESTORAL_SANITIZE=address,undefined
	cmake --build $(ASAN)
	ctest --test-dir $(ASAN) --output-on-failure -j $$(nproc)

test-wheel:
	rm -rf build/wheel
	python3 -m pip wheel --no-build-isolation --no-deps -q -w build/wheel .
	python3 tools/check-wheel.py build/wheel

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 examples/demo.py build/demo

bench:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKESTORAL_BENCH=ON
	cmake --build $(BUILD)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python python3 bench/run.py $(BUILD)

endif

clean:
	rm -rf build
