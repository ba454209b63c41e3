# The two everyday commands are `make run` and `make test`; see README.md.
PRESET ?= debug
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build windows-build test test-linux test-windows format bench fuzz clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# The Qt-free Windows code, cross-built with mingw-w64 into build/windows.
windows-build: bootstrap
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

test: build windows-build
	$(MAKE) --no-print-directory test-windows test-linux

test-linux:
	ctest --preset $(PRESET) -j $(JOBS)

# Under wine, in a prefix inside build/windows made on first use.
test-windows:
	ctest --preset windows -j $(JOBS)

format:
	scripts/format

# Benchmarks, built optimised (release preset); they print their figures.
bench: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target engine_bench config_bench selection_bench connect_bench
	@# the engine's own log lines start with "["; only the figures are shown
	build/release/bench/engine_bench 2>/dev/null | grep -v '^\['
	build/release/bench/config_bench
	build/release/bench/selection_bench
	build/release/bench/connect_bench 2>/dev/null | grep -v '^\['

# Runs every libFuzzer target for FUZZ_SECONDS each, starting from fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
