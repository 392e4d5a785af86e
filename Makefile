# Entry points: `make run` (the test suites against the reference fixtures)
# and `make test` (unit and integration tests).
BUILD ?= build
# at most this many tests at once: the slots of $(BUILD)/test_slots.json
# (cmake/TestSlots.cmake) bound them long before
JOBS ?= 1000
# One command at a time uses a build tree: another one says which command
# holds it and waits for it; LOCK_WAIT=no makes it fail instead.
LOCK_WAIT ?= yes

# the variables are checked before anything runs; a BUILD holds no character
# that a recipe's shell or CMake would take for its own
digitless = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst \
	6,,$(subst 7,,$(subst 8,,$(subst 9,,$(1)))))))))))
ifneq ($(words $(BUILD)),1)
$(error BUILD must be one path without blanks, not "$(BUILD)")
endif
ifneq ($(if $(findstring ',$(BUILD)),',$(shell printf '%s' '$(BUILD)' | \
	LC_ALL=C tr -d 'A-Za-z0-9/._+~,=@%:\200-\377-')),)
$(error BUILD must be a path of letters, digits and / . _ - + ~ , = @ % :, not "$(BUILD)")
endif
# the tree a link names: the build's paths, and its lock, are that tree's
override BUILD := $(or $(realpath $(BUILD)),$(BUILD))
ifneq ($(words $(JOBS))$(call digitless,$(JOBS))$(if $(subst 0,,$(JOBS)),,0),1)
$(error JOBS must be a whole number of at least 1, not "$(JOBS)")
endif
ifneq ($(words $(LOCK_WAIT))$(filter-out yes no,$(LOCK_WAIT)),1)
$(error LOCK_WAIT must be yes or no, not "$(LOCK_WAIT)")
endif

# the lock script is told make's own pid ($(shell) runs as make's child), so
# that it knows from its first instant whether make is still there; `exec`,
# so that it is make's child also where make runs the line through a shell
# (a SHELL= of the caller's, a shell character in BUILD)
LOCKED = exec python3 scripts/tree_lock.py --build $(BUILD) --wait $(LOCK_WAIT) --target $@ \
	--parent $(shell echo $$PPID) --
INNER = $(MAKE) --no-print-directory -f $(firstword $(MAKEFILE_LIST))

.PHONY: all deps namespaces configure build test run clean \
	locked-namespaces locked-configure locked-build locked-test locked-run locked-clean

all: build

deps:
	@sh scripts/install-deps.sh

# every test and run needs namespaces of its own: say so before the build
namespaces: deps
	@python3 scripts/netns_run.py --check

# each of these holds the build tree's lock for its whole run; `+` marks the
# inner make as recursive, so that it shares make's jobserver (make -jN)
configure build test run: deps
	+@$(LOCKED) $(INNER) locked-$@

clean:
	+@$(LOCKED) $(INNER) locked-$@

locked-namespaces:
	@python3 scripts/netns_run.py --check

locked-configure:
	@cmake -G Ninja -S . -B $(BUILD) >/dev/null

locked-build: locked-configure
	@ninja -C $(BUILD)

locked-test: locked-namespaces locked-build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# builds only what the runs use (not the test harnesses or ASan variants)
locked-run: locked-namespaces locked-configure
	@ninja -C $(BUILD) run_deps
	@python3 scripts/run_suites.py --build $(BUILD)

locked-clean:
	@if [ -e $(BUILD) ] && [ ! -f $(BUILD)/CMakeCache.txt ]; then \
		echo "make clean: $(BUILD) is not a build tree (no CMakeCache.txt); not removed" >&2; \
		exit 1; fi
	rm -rf $(BUILD)
