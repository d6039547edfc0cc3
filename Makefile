# SPDX-License-Identifier: GPL-3.0-or-later
# Front door. `make run` and `make test` install what is missing, build and go.
# `make run` builds only the `kadro` command, quietly (the errors show when it fails);
# `make test` builds everything. Both show the configure step's summary.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESET ?= default
BUILD_DIR = $(if $(filter default,$(PRESET)),build,build-$(PRESET))

.PHONY: all deps configure build run host test asan tsan bench format clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@./scripts/quietly.sh $(BUILD_DIR)/configure.log cmake --preset $(PRESET)
	@grep -E '^-- (FFT backend|Kadro)' $(BUILD_DIR)/configure.log || true

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	@echo "make run: building kadro (output in $(BUILD_DIR)/build.log)"
	@./scripts/quietly.sh $(BUILD_DIR)/build.log cmake --build $(BUILD_DIR) -j $(JOBS) --target kadro
	@./$(BUILD_DIR)/cli/kadro $(ARGS)

host: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kadro-host
	@./$(BUILD_DIR)/host/kadro-host $(ARGS)

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp $$TSAN_OPTIONS" $(MAKE) --no-print-directory test PRESET=tsan

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done
	@bench/compare_peer.sh $(BUILD_DIR)/cli/kadro

format:
	@find engine cli bench fuzz host plugin examples tests include -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan
