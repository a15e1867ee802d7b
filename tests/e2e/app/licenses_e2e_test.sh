#!/bin/bash
# The real app on the test display: its "licenses" action (what the About menu's entry and the settings
# footer run) opens one licences window, which lists the shipped licences with xterm's shown; a second
# activation keeps that one window. The window is saved as a PNG in build/test-artifacts/.
set -u
. "$(dirname "$0")/own_profile.sh"
app=$1
artifacts=$2
mkdir -p "$artifacts"
pid=
shot() { import -window root "$artifacts/app-licenses-$1.png" 2>/dev/null; }
fail() {
  echo "FAIL: $*"
  shot "failure"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -f "$HOME/app.log" ] && tail -n 40 "$HOME/app.log"
  exit 1
}
until_true() {
  for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done
  return 1
}
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null; }
app_action() {
  gdbus call --session --dest dev.quenmor.vexa --object-path /dev/quenmor/vexa \
    --method org.gtk.Actions.Activate "$1" '[]' '{}' >/dev/null
}

"$app" >"$HOME/app.log" 2>&1 &
pid=$!
until_true visible '^VEXA$' >/dev/null || fail "no main window"

app_action licenses || fail "no licenses action"
until_true visible '^Open-Source Licenses$' >/dev/null || fail "the licences window did not open"
first=$(visible '^Open-Source Licenses$')
sleep 1.5
shot "01-xterm"
app_action licenses || fail "the second activation failed"
sleep 1
# The same X window, not a second one in its place.
[ "$(visible '^Open-Source Licenses$')" = "$first" ] || fail "a second licences window opened"

kill "$pid"
wait "$pid" 2>/dev/null
echo "the licences window opens once through the app's action"
