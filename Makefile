# Entry points: `make test` (unit and integration tests) and `make run`
# (the test suites against the reference fixtures).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run clean

all: build

deps:
	@sh scripts/install-deps.sh

configure: deps
	@cmake -G Ninja -S . -B $(BUILD) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
