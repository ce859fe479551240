# Thin driver over CMake. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test sanitize fuzz bench-relay clean

all: build

setup:
	bash scripts/setup

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: setup build
	bash scripts/run

# Most tests wait on real-time peers, timers and session time-outs, not on a
# core: two per core keep the cores busy. The sanitizer suites, each test
# twice as heavy, stay at one per core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

test: setup build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# The suites that read outside input (CTest label "asan") built with
# AddressSanitizer + UBSan in a tree of their own; any finding fails the test.
SANITIZE_DIR ?= $(BUILD_DIR)-asan
sanitize: setup
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined -DQV_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target asan_suites
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp \
	  ctest -L asan --output-on-failure -j $(JOBS) --timeout 600

# Parser fuzzers (clang + libFuzzer), seeded from the wire-format case tables;
# only the fuzz targets are built. A crash, leak or sanitizer report fails.
FUZZ_SECONDS ?= 15
FUZZ_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -ge 1 ] && echo $$n || echo 1)
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DTV_FUZZ_SECONDS=$(FUZZ_SECONDS) -DQV_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target fuzz_targets
	cd $(BUILD_DIR)-fuzz && ctest -L fuzz -j $(FUZZ_JOBS) --output-on-failure

# End-to-end relay benchmark (on demand, never in CI): GStreamer's RTSP server
# and quillvista_tn relaying one source to many players; one line per run.
RELAY_READERS ?= 100,500,1000
bench-relay: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillvista_tn rtspLoad
	/usr/bin/python3 bench/rtspRelay/relayEndToEnd.py --bin $(BUILD_DIR)/bin --readers $(RELAY_READERS)

clean:
	rm -rf $(BUILD_DIR)
