# make run    build and start dravok with embedded defaults on loopback
# make test   install what is missing, build, run every test (SANITIZE=1 for ASan+UBSan)
# make build  build every program, test, fake and benchmark

JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-san
CMAKE_ARGS += -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
endif

.PHONY: setup configure build test run clean

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
	-$(BUILD)/bin/dravok $(ARGS)

clean:
	rm -rf build build-san
