#!/bin/sh
# The desktop entry is bus-activatable: started the way the session bus starts it, the app takes its name
# and opens no window until the bus's Activate call asks for one; then it opens the main window.
# Usage: activation_test.sh <app program>   (on a display and session bus of the test environment)
set -eu
app=$1
id="dev.quenmor.vexa.activation$$"
object="/$(echo "$id" | tr . /)"
scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "activation_test: $*" >&2
  echo "--- the app's output:" >&2
  cat "$scratch/output" >&2
  exit 1
}
mkdir -m 700 "$scratch/runtime"

owned() {
  gdbus call --session --timeout 5 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$id" 2>/dev/null | grep -q true
}
windows() { xdotool search --all --onlyvisible --pid "$pid" --classname '^vexa$' 2>/dev/null || true; }

VEXA_BUNDLE_IDENTIFIER=$id XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  "$app" --gapplication-service >"$scratch/output" 2>&1 &
pid=$!
for _ in $(seq 300); do owned && break; sleep 0.1; done
owned || fail "the app did not take its name $id on the bus"
# Launch work runs after the name is taken: give a wrongly opened window time to show.
sleep 3
kill -0 "$pid" 2>/dev/null || fail "the app ended while it waited for the bus"
[ -z "$(windows)" ] || fail "a window opened before the bus asked for one"

gdbus call --session --timeout 10 --dest "$id" --object-path "$object" \
  --method org.freedesktop.Application.Activate '{}' >/dev/null || fail "Activate failed"
for _ in $(seq 300); do [ -n "$(windows)" ] && break; sleep 0.1; done
[ -n "$(windows)" ] || fail "no window after the bus's Activate"
echo "activation_test: no window until activated, then the main window"
