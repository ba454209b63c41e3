# The two everyday commands are `make run` and `make test`; see README.md.
PRESET ?= debug
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build run screenshots windows-build test test-linux test-windows test-windows-app screenshots-windows format bench fuzz package clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# The client against the development backend and the core stand-in, its
# files in build/dev (see scripts/run).
run: build
	scripts/run

# Every view state there is, rendered offscreen to build/screenshots/<name>.png.
screenshots: build
	build/$(PRESET)/tests/ui/screenshots build/screenshots

# The Qt-free Windows code, cross-built with mingw-w64 into build/windows.
windows-build: bootstrap
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

# The three suites one after another, also under make -j: they share the
# engine's controller ports and the machine's cores. Each runs even when one
# before it failed, and the target fails if any did.
test: build windows-build
	@status=0; \
	for suite in test-windows test-windows-app test-linux; do \
	    $(MAKE) --no-print-directory $$suite || status=1; \
	done; \
	exit $$status

# The whole Windows program, cross-built and run under wine (see
# scripts/windows-app-test); skipped with a line when no toolchain is here.
# It talks to the Linux development backend, which the Linux build makes.
test-windows-app: build
	JOBS=$(JOBS) scripts/windows-app-test

# The Windows program's screens as wine draws them (home signed out and
# signed in and connected, sign-in) in build/windows-app/suite/screenshots/.
screenshots-windows: build
	JOBS=$(JOBS) scripts/windows-app-test WindowsProgram.test_starts_where_it_should_and_closes_cleanly WindowsProgram.test_connecting_points_wininet_at_the_core_and_disconnecting_puts_it_back

test-linux:
	ctest --preset $(PRESET) -j $(JOBS)

# Under wine, in a prefix inside build/windows made on first use. One wine
# server serves the whole run, started away from the test runner's pipes:
# the Windows services it starts for a test would otherwise hold the
# runner's output open, and the test would never end.
WINEPREFIX_DIR := $(CURDIR)/build/windows/wineprefix
test-windows:
	scripts/wine-run $(WINEPREFIX_DIR) cmd /c exit </dev/null >/dev/null 2>&1
	WINEPREFIX=$(WINEPREFIX_DIR) wineserver -w
	WINEPREFIX=$(WINEPREFIX_DIR) wineserver -p </dev/null >/dev/null 2>&1
	scripts/wine-run $(WINEPREFIX_DIR) cmd /c exit </dev/null >/dev/null 2>&1
	ctest --preset windows -j $(JOBS); status=$$?; \
	    WINEPREFIX=$(WINEPREFIX_DIR) wineserver -k; exit $$status

format:
	scripts/format

# Benchmarks, built optimised (release preset); they print their figures,
# then one table of every figure next to its floor and its goal.
BENCH_TABLE := $(CURDIR)/build/release/bench/table.tsv
bench: export LUMORA_BENCH_TABLE := $(BENCH_TABLE)
# A bench that fails fails the target, also behind the output filters.
bench: SHELL := /bin/bash
bench: .SHELLFLAGS := -o pipefail -ec
bench: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target engine_bench config_bench selection_bench connect_bench startup_bench home_cpu_bench network_bench
	rm -f $(BENCH_TABLE)
	@# the engine's own log lines start with "["; only the figures are shown
	build/release/bench/engine_bench 2>/dev/null | grep -v '^\['
	build/release/bench/config_bench
	build/release/bench/selection_bench
	build/release/bench/connect_bench 2>/dev/null | grep -v '^\['
	build/release/bench/startup_bench build/release/lumora/lumora build/release/bench/floor_window
	build/release/bench/home_cpu_bench 2>/dev/null | grep '^home page'
	@# and the development backend's request lines start with the method
	build/release/bench/network_bench 2>/dev/null | grep -v -E '^\[|^(GET|POST) '
	scripts/bench-table $(BENCH_TABLE)

# A long connection through the release program on a private desktop (about
# 40 minutes; SOAK_MINUTES and SOAK_RECONNECTS shorten it). Not in make test.
SOAK_BUILD := $(CURDIR)/build/release
soak: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target lumora app backendsim coresim real_core
	LUMORA_PATH=$(SOAK_BUILD)/lumora/lumora \
	    BACKENDSIM_PATH=$(SOAK_BUILD)/tools/backendsim/backendsim \
	    CORESIM_PATH=$(SOAK_BUILD)/tools/coresim/coresim \
	    REAL_CORE_PATH=$${REAL_CORE_PATH-$$(scripts/real-core --dir)/mihomo-linux-amd64} \
	    /usr/bin/python3 -W ignore tests/soak/soak.py

# Runs the libFuzzer targets (FUZZ_TARGETS, or every one) for FUZZ_SECONDS
# each, starting from fuzz/corpus.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The Linux package, built optimised: build/release/lumora_<version>_amd64.deb,
# installing to /opt/lumora (see README).
package: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target lumora app
	cd build/release && cpack -G DEB

clean:
	rm -rf build
