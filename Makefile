# The two everyday commands are `make run` and `make test`; see README.md.
PRESET ?= debug
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build test format clean fuzz

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

format:
	scripts/format

clean:
	rm -rf build

# Runs every libFuzzer target for FUZZ_SECONDS each, starting from fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz $(FUZZ_SECONDS)
