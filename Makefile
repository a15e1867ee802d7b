# The two commands of README.md. Everything else is CMake (presets in CMakePresets.json).
.PHONY: all deps build run test bench clean install uninstall install-lid-daemon uninstall-lid-daemon package package-test

all: build

deps:
	@scripts/install-deps

build: deps
	@scripts/build default

run: build
	@scripts/run-app

# Every test in the normal build, then the unit labels again under AddressSanitizer and UBSan. A test
# that fails is run once more alone and named in the output (scripts/run-tests). Each phase is timed and
# the budget printed at the end (scripts/budget). The sanitizer tree builds while the normal tests run, at
# the lowest priority and in the memory they leave, on the cores they leave idle, and with every job the
# memory carries once they have ended; its output goes to build/sanitizer-build-output.txt, and its end is
# printed after the tests.
test:
	@scripts/budget start
	@scripts/budget phase packages scripts/install-deps
	@scripts/budget phase build scripts/build default
	@rm -f build/tests-finished; \
	  VEXA_BUILD_BESIDE_UNTIL=build/tests-finished VEXA_BUILD_RESERVE_MIB=4000 nice -n 19 \
	  scripts/budget phase sanitizer-build scripts/build asan >build/sanitizer-build-output.txt 2>&1 & \
	  sanitizer_build=$$!; \
	  scripts/budget phase tests scripts/test-env scripts/run-tests default; tests=$$?; \
	  touch build/tests-finished; \
	  wait $$sanitizer_build; built=$$?; \
	  echo "== The sanitizer build, beside the tests (build/sanitizer-build-output.txt):"; \
	  tail -n 30 build/sanitizer-build-output.txt; \
	  [ $$tests -eq 0 ] && [ $$built -eq 0 ]
	@scripts/budget phase sanitizer-tests scripts/test-env scripts/run-tests asan
	@scripts/budget report

bench: build
	@scripts/run-benchmarks

clean:
	rm -rf build build-asan

# Installs the built tree (stripped) under PREFIX: the app, its helpers and resources, the desktop entry,
# icons and metadata, and the lid daemon's unit, bus policy and activation file; then systemd and the bus
# read them. After `make build`: sudo make install [PREFIX=/usr/local] [DESTDIR=…]
PREFIX ?= /usr/local

install:
	@test -x build/bin/vexa || { echo "build first: make build"; exit 1; }
	cmake --install build --prefix $(PREFIX) --strip
	sed 's|^|$(DESTDIR)|' build/install_manifest.txt >build/installed-files.txt
	@if [ -z "$(DESTDIR)" ]; then $(RELOAD_SYSTEM); fi

# Removes what the last `make install` installed (build/installed-files.txt: cmake's own manifest is
# rewritten by every install, the tests' too).
uninstall:
	@test -f build/installed-files.txt || { echo "nothing installed from this tree"; exit 1; }
	-systemctl stop vexa-lid-power.service 2>/dev/null
	xargs -d '\n' rm -f <build/installed-files.txt
	rm -f build/installed-files.txt
	@if [ -z "$(DESTDIR)" ]; then $(RELOAD_SYSTEM); fi

# The closed-lid keep-awake daemon alone, for an app run from the build tree (the command the settings copy).
install-lid-daemon:
	@test -x build/bin/vexa-lid-power || { echo "build first: make build"; exit 1; }
	cmake --install build --prefix $(PREFIX) --component lid-power --strip
	sed 's|^|$(DESTDIR)|' build/install_manifest_lid-power.txt >build/installed-lid-daemon.txt
	@if [ -z "$(DESTDIR)" ]; then $(RELOAD_SYSTEM); fi

uninstall-lid-daemon:
	@test -f build/installed-lid-daemon.txt || { echo "the lid daemon was not installed from this tree"; exit 1; }
	-systemctl stop vexa-lid-power.service 2>/dev/null
	xargs -d '\n' rm -f <build/installed-lid-daemon.txt
	rm -f build/installed-lid-daemon.txt
	@if [ -z "$(DESTDIR)" ]; then $(RELOAD_SYSTEM); fi

RELOAD_SYSTEM = systemctl daemon-reload 2>/dev/null || true; \
  dbus-send --system --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig 2>/dev/null || true

# The Debian package (build/package/vexa_*.deb), stripped, its dependencies from dpkg-shlibdeps.
package: build
	cd build && cpack --config CPackConfig.cmake

# The package in a fresh Debian 12 root: installed with apt-get, started under Xvfb, a shell tab typed
# into, removed. Needs root and the Debian archive; not part of `make test`.
package-test: package
	scripts/package-test
