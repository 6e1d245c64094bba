# make run    build dravok and run it: with no ARGS it prints its usage text (its commands
#             are not built yet); `make run ARGS="..."` passes arguments
# make test   install what is missing, build, run every test (SANITIZE=1 for ASan+UBSan)
# make build  build every program, test, fake and benchmark
# make bench  install the benchmark tools, build, run every benchmark

JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-san
CMAKE_ARGS += -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
endif

.PHONY: setup setup-test setup-bench configure build test run bench clean

setup:
	@scripts/setup.sh build

setup-test:
	@scripts/setup.sh test

setup-bench:
	@scripts/setup.sh bench

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: setup-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# dravok without arguments prints its usage and exits with status 2; that is what `make run`
# is for until its commands exist, so only then is 2 taken as success.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dravok
	@$(BUILD)/bin/dravok $(ARGS); s=$$?; if [ -z '$(ARGS)' ] && [ $$s -eq 2 ]; then s=0; fi; exit $$s

bench: setup-bench build
	@set -e; for b in $(BUILD)/bench/*_bench $(BUILD)/bench/http_idle_memory; do \
	  echo "== $$(basename $$b)"; $$b; done
	@echo "== http_bench.sh"; BUILD=$(abspath $(BUILD)) bench/http_bench.sh

clean:
	rm -rf build build-san
