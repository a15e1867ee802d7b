# The two commands of README.md. Everything else is CMake (presets in CMakePresets.json).
.PHONY: all deps build run test bench clean install-lid-daemon uninstall-lid-daemon

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	@scripts/run-app

# Every test in the normal build, then the unit labels again under AddressSanitizer and UBSan. A test
# that fails is run once more alone and named in the output (scripts/run-tests). Each phase is timed and
# the budget printed at the end (scripts/budget).
test:
	@scripts/budget start
	@scripts/budget phase packages scripts/install-deps
	@scripts/budget phase build sh -c 'cmake --preset default >/dev/null && cmake --build --preset default'
	@scripts/budget phase tests scripts/test-env scripts/run-tests default
	@scripts/budget phase sanitizer-build sh -c 'cmake --preset asan >/dev/null && cmake --build --preset asan'
	@scripts/budget phase sanitizer-tests scripts/test-env scripts/run-tests asan
	@scripts/budget report

bench: build
	@scripts/run-benchmarks

clean:
	rm -rf build build-asan

# The closed-lid keep-awake daemon, run by an administrator after `make build`: sudo make install-lid-daemon
PREFIX ?= /usr/local
LID_LIBEXEC = $(PREFIX)/libexec/vexa
LID_FILES = $(LID_LIBEXEC)/vexa-lid-power /etc/systemd/system/vexa-lid-power.service \
  /etc/dbus-1/system.d/dev.quenmor.vexa.LidPower.conf \
  $(PREFIX)/share/dbus-1/system-services/dev.quenmor.vexa.LidPower.service

install-lid-daemon:
	@test -x build/bin/vexa-lid-power || { echo "build first: make build"; exit 1; }
	install -D -m 0755 build/bin/vexa-lid-power $(LID_LIBEXEC)/vexa-lid-power
	sed 's|@LIBEXECDIR@|$(LID_LIBEXEC)|' resources/systemd/vexa-lid-power.service >vexa-lid-power.service.tmp
	install -D -m 0644 vexa-lid-power.service.tmp /etc/systemd/system/vexa-lid-power.service
	rm -f vexa-lid-power.service.tmp
	install -D -m 0644 resources/dbus-1/system.d/dev.quenmor.vexa.LidPower.conf /etc/dbus-1/system.d/dev.quenmor.vexa.LidPower.conf
	install -D -m 0644 resources/dbus-1/system-services/dev.quenmor.vexa.LidPower.service \
	  $(PREFIX)/share/dbus-1/system-services/dev.quenmor.vexa.LidPower.service
	-systemctl daemon-reload
	-systemctl reload dbus

uninstall-lid-daemon:
	-systemctl stop vexa-lid-power.service
	rm -f $(LID_FILES)
	-systemctl daemon-reload
	-systemctl reload dbus
