#!/bin/bash
# `make run` on a machine with a display server but no desktop session: the app starts without any
# keyring prompt on the Xvfb display it names, keeps its identity across runs, and a keyring it cannot open stops the start with a
# message instead of a prompt.
set -u
run_app=$1
export VEXA_APP=$2
home=$(mktemp -d "${TMPDIR:-/tmp}/vexa-run-app.XXXXXX")
trap 'rm -rf "$home"' EXIT
fail() { echo "FAIL: $*"; [ -f "$home/out" ] && cat "$home/out"; exit 1; }

# One start of the app in its own process group, stopped once `done` (a command) holds or after the given
# seconds; prints whether it was still running or its exit status.
start_app() {
  local seconds=$1 done=${2:-false}
  (cd / && exec setsid env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME \
    -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$home/h" XDG_RUNTIME_DIR="$home/run" "$run_app" \
    </dev/null >"$home/out" 2>&1) &
  local pid=$! waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((seconds * 2)) ] && ! $done; do
    sleep 0.5; waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null; sleep 2; kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo running
  else
    wait "$pid"; echo "exit $?"
  fi
}

device_secret() {
  [ -f "$home/h/.local/share/keyrings/Default_keyring.keyring" ] || return 0
  awk '/^display-name=VEXA .*deviceIdentity.v1 device$/ { found = 1; next }
       found && /secret=/ { print; exit }' "$home/h/.local/share/keyrings/Default_keyring.keyring"
}

# The app has started once it keeps its identity in the keyring.
has_identity() { [ -n "$(device_secret)" ]; }
# Started, and the display run-app says it started is there: one can look at the app on it.
shows_its_display() {
  has_identity || return 1
  local display
  display=$(sed -n 's/^run-app: the app runs on the Xvfb display :\([0-9]*\) .*/\1/p' "$home/out")
  [ -n "$display" ] && [ -S "/tmp/.X11-unix/X$display" ] && echo ":$display" >"$home/display"
}

mkdir -m 700 "$home/h" "$home/run"
status=$(start_app 90 shows_its_display)
[ "$status" = running ] || fail "first start ended early ($status)"
[ -s "$home/display" ] || fail "run-app did not say which Xvfb display it started, or no such display ran"
grep -q "SystemPrompter\|gcr-prompter" "$home/out" && fail "the keyring asked through its own window"
first=$(device_secret)
[ -n "$first" ] || fail "no device identity in the keyring after the first start"

status=$(start_app 8)
[ "$status" = running ] || fail "second start ended early ($status)"
grep -q "SystemPrompter\|gcr-prompter" "$home/out" && fail "the keyring asked on the second start"
[ "$(device_secret)" = "$first" ] || fail "the device identity changed between starts"
count=$(grep -c '^display-name=VEXA .*deviceIdentity.v1 device$' "$home/h/.local/share/keyrings/Default_keyring.keyring")
[ "$count" = 1 ] || fail "$count device identities after two starts"

# A keyring with a password and no terminal to type it: a clear stop, no prompt, no app.
rm -rf "$home/h" && mkdir -m 700 "$home/h"
(cd / && env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
  HOME="$home/h" XDG_RUNTIME_DIR="$home/run" dbus-run-session -- sh -c \
  'printf secret | gnome-keyring-daemon --unlock --components=secrets >/dev/null
   for i in $(seq 100); do [ -s "$HOME/.local/share/keyrings/login.keyring" ] && break; sleep 0.1; done' >/dev/null 2>&1)
[ -s "$home/h/.local/share/keyrings/login.keyring" ] || fail "no keyring with a password to start from"
status=$(start_app 8)
[ "$status" = "exit 1" ] || fail "a keyring with a password started as: $status"
grep -q "has a password; start the app from a terminal" "$home/out" || fail "no message for the locked keyring"
grep -q "SystemPrompter\|gcr-prompter" "$home/out" && fail "the locked keyring asked through its own window"
echo "run-app: starts without a prompt, keeps its identity, stops on a keyring it cannot open"
