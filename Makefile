# Entry points: `make run` (the test suites against the reference fixtures)
# and `make test` (unit and integration tests).
BUILD ?= build
# at most this many tests at once: the slots of $(BUILD)/test_slots.json
# (cmake/TestSlots.cmake) bound them long before
JOBS ?= 1000

.PHONY: all deps namespaces configure build test run clean

all: build

deps:
	@sh scripts/install-deps.sh

# every test and run needs namespaces of its own: say so before the build
namespaces: deps
	@python3 scripts/netns_run.py --check

configure: deps
	@cmake -G Ninja -S . -B $(BUILD) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: namespaces build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# builds only what the runs use (not the test harnesses or ASan variants)
run: namespaces configure
	@ninja -C $(BUILD) run_deps
	@python3 scripts/run_suites.py --build $(BUILD)

clean:
	rm -rf $(BUILD)
