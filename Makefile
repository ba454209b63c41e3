# The two everyday commands are `make run` and `make test`; see README.md.
PRESET ?= debug
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build test format clean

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
