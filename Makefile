# Entry points for building, running and testing Quelvara Stintdesk.
#
#   make run    install what is missing, build (Release), run the agent in the
#               foreground (and the desktop beside it where a display exists)
#   make fake-odoo
#               build, then serve the fake Odoo server of the tests on
#               127.0.0.1:$(FAKE_ODOO_PORT) (default 8069) to sign in against
#               without a company server; Ctrl+C stops it
#   make test   install what is missing, build, run every test inside a
#               private session (scripts/with-session)
#   make asan   the tests again in build-asan, built with -fsanitize=address,undefined
#   make tsan   the tests again in build-tsan, built with -fsanitize=thread
#
# CI=true gives quieter output; the work done is the same.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := build

NPROC      := $(shell nproc 2>/dev/null || echo 2)
# Sanitized builds and runs are heavy (TSan: several times the memory and
# time); on a shared machine they keep to a few jobs.
SAN_JOBS   ?= 3
BUILD_DIR  ?= build
BUILD_TYPE ?= Release
FAKE_ODOO_PORT ?= 8069

CTEST_FLAGS := --output-on-failure --no-tests=ignore -j$(NPROC) --timeout 600
SAN_CTEST_FLAGS := --output-on-failure --no-tests=ignore -j$(SAN_JOBS) --timeout 900

ifeq ($(CI),true)
  CMAKE_QUIET := --log-level=WARNING
  NINJA_QUIET := -- --quiet
else
  CMAKE_QUIET :=
  NINJA_QUIET :=
endif

SANITIZER_DIR := $(CURDIR)/scripts/sanitizers
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1 \
           LSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/lsan.supp \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SANITIZER_DIR)/tsan.supp
# ThreadSanitizer of g++ 12 cannot map its shadow memory when the kernel
# randomizes mmap addresses with more bits than it expects; running the tests
# without address randomization avoids that where the machine allows it.
NO_ASLR := $(shell setarch "$$(uname -m)" -R true >/dev/null 2>&1 && echo setarch "$$(uname -m)" -R)

# configure-and-build DIR BUILD_TYPE SANITIZERS JOBS
define configure-and-build
	cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) -DQV_SANITIZE=$(3) $(CMAKE_QUIET)
	cmake --build $(1) -j$(4) $(NINJA_QUIET)
endef

.PHONY: deps build run fake-odoo test asan tsan clean

deps:
	scripts/install-deps

build:
	$(call configure-and-build,$(BUILD_DIR),$(BUILD_TYPE),,$(NPROC))

run:
	$(MAKE) --no-print-directory deps
	$(MAKE) --no-print-directory build
	scripts/run-local $(BUILD_DIR)

fake-odoo:
	$(MAKE) --no-print-directory deps
	$(MAKE) --no-print-directory build
	@echo "fake-odoo: enter http://127.0.0.1:$(FAKE_ODOO_PORT) as the Odoo server in the window; Ctrl+C stops the server"
	$(BUILD_DIR)/tests/support/fake_odoo --port $(FAKE_ODOO_PORT)

test:
	$(MAKE) --no-print-directory deps
	$(MAKE) --no-print-directory build
	scripts/with-session ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

asan:
	$(MAKE) --no-print-directory deps
	$(call configure-and-build,build-asan,RelWithDebInfo,address$(,)undefined,$(SAN_JOBS))
	$(SAN_ENV) scripts/with-session ctest --test-dir build-asan $(SAN_CTEST_FLAGS)

tsan:
	$(MAKE) --no-print-directory deps
	$(call configure-and-build,build-tsan,RelWithDebInfo,thread,$(SAN_JOBS))
	$(SAN_ENV) scripts/with-session $(NO_ASLR) ctest --test-dir build-tsan $(SAN_CTEST_FLAGS)

clean:
	rm -rf -- $(BUILD_DIR) build-asan build-tsan

# A comma inside $(call ...) arguments has to come from a variable.
, := ,
