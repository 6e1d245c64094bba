# make run    build velmor and run it (it prints its page address); `make run ARGS="..."`
#             passes arguments, for example ARGS="-no-browser -listen 127.0.0.1:18650 -data DIR"
# make controller  build dravok and start a controller on 127.0.0.1:18000 with its catalog and
#             state in $XDG_DATA_HOME/dravok/run (scripts/run.sh); `make controller ARGS="..."`
#             adds controller flags, for example ARGS="-listen 127.0.0.1:PORT"
# make test   install what is missing, build all but the benchmarks, run every test (a failed
#             test gets one more run before it counts, and every test that passed only on that
#             run is listed at the end under its own heading: scripts/test.sh); SANITIZE=1 for ASan+UBSan in
#             build-san, SANITIZE=thread for ThreadSanitizer in build-tsan (labels net, relay,
#             velmor_local and velmor_app unless CTEST_ARGS="-L ..." names others)
# make build  build every program, test, fake and benchmark
# make bench  install the benchmark tools, build, run every benchmark
# make check-includes  compile every production source file on its own (no unity batches)
#             in $(BUILD)-alone, so that a missing include is caught (scripts/check_includes.sh)
# make fuzz   install clang, build the fuzz targets with libFuzzer into build-fuzz and run
#             each for FUZZ_SECONDS seconds (default 60); FUZZ_TARGETS="json time" picks some

JOBS ?= $(shell nproc)
# The real llama.cpp programs beside the clone, found as .ci/run finds them, so that a
# developer's make test runs the same tests as CI.
ifeq ($(DV_LLAMA_DIR),)
DV_LLAMA_DIR := $(if $(wildcard $(CURDIR)/../shared/engines/llama.cpp/bin),$(abspath $(CURDIR)/../shared/engines/llama.cpp))
endif
ifneq ($(DV_LLAMA_DIR),)
export DV_LLAMA_DIR
endif
ifeq ($(SANITIZE),1)
BUILD ?= build-san
CMAKE_ARGS += -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
CMAKE_ARGS += -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
# The labels whose threads the sanitizer is run over unless CTEST_ARGS names others.
CTEST_ARGS ?= -L "net|relay|velmor_local|velmor_app"
else
BUILD ?= build
endif

.PHONY: setup setup-test setup-bench configure build build-tests test run controller bench fuzz clean check-includes

setup:
	@scripts/setup.sh build

setup-test:
	@scripts/setup.sh test

setup-bench:
	@scripts/setup.sh bench

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target all benches

# The tests need every program, test and fake, not the benchmarks.
build-tests: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: setup-test build-tests
	@scripts/test.sh $(BUILD) $(JOBS) $(CTEST_ARGS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velmor
	@$(BUILD)/bin/velmor $(ARGS)

controller: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dravok
	@scripts/run.sh $(BUILD)/bin/dravok $(ARGS)

bench: setup-bench build
	@set -e; for b in $(BUILD)/bench/*_bench $(BUILD)/bench/http_idle_memory; do \
	  echo "== $$(basename $$b)"; $$b; done
	@echo "== http_bench.sh"; BUILD=$(abspath $(BUILD)) bench/http_bench.sh
	@echo "== pow_bench.mjs"; node bench/pow_bench.mjs

check-includes: setup
	@scripts/check_includes.sh $(BUILD)-alone $(JOBS) $(CMAKE_ARGS)

FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS ?=

fuzz:
	@scripts/setup.sh fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DDV_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TARGETS)

clean:
	rm -rf build build-san build-tsan build-fuzz build-alone
