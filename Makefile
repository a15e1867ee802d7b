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

# Every test in the normal build, then the unit labels again under AddressSanitizer and UBSan.
test: build
	@scripts/test-env ctest --preset default
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@scripts/test-env ctest --preset asan

bench: build
	@scripts/run-benchmarks

clean:
	rm -rf build build-asan
