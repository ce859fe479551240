# Thin driver over CMake. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test fuzz clean

all: build

setup:
	bash scripts/setup

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: setup build
	bash scripts/run

test: setup build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Parser fuzzers (clang + libFuzzer), seeded from the wire-format case tables.
FUZZ_SECONDS ?= 15
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DTV_FUZZ_SECONDS=$(FUZZ_SECONDS) -DQV_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS)
	cd $(BUILD_DIR)-fuzz && ctest -L fuzz -j 4 --output-on-failure

clean:
	rm -rf $(BUILD_DIR)
