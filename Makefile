# The two commands of README.md. Everything else is CMake (presets in CMakePresets.json).
.PHONY: all deps build run test bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	@scripts/run-app

test: build
	@scripts/test-env ctest --preset default

bench: build
	@scripts/run-benchmarks

clean:
	rm -rf build
