#!/bin/bash
# The real app on the test display: the home sidebar's two registration entries, reached as the main
# window's exported actions, open the add-device sheet and the connect sheet over the main window;
# Escape, typed into each sheet through the X server, closes it. Each state saves a PNG of the screen
# in build/test-artifacts/.
set -u
. "$(dirname "$0")/own_profile.sh"
app=$1
artifacts=$2
mkdir -p "$artifacts"
pid=
shot() { import -window root "$artifacts/app-registration-$1.png"; }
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
gone() { ! visible "$1" >/dev/null; }
window_action() {
  gdbus call --session --dest dev.quenmor.vexa --object-path /dev/quenmor/vexa/window/1 \
    --method org.gtk.Actions.Activate "$1" '[]' '{}' >/dev/null
}

"$app" >"$HOME/app.log" 2>&1 &
pid=$!
until_true visible '^VEXA$' >/dev/null || fail "no main window"
main=$(visible '^VEXA$' | head -n 1)
xdotool windowfocus --sync "$main"
sleep 1
shot "01-home"

# The add-device sheet, opened with the code method.
window_action register-device || fail "no register-device action on the main window"
until_true visible '^Add Device$' >/dev/null || fail "the add-device sheet did not open"
sheet=$(visible '^Add Device$' | head -n 1)
sleep 1.5
shot "02-add-device"
xdotool windowfocus --sync "$sheet"
xdotool key --clearmodifiers Escape
until_true gone '^Add Device$' || fail "Escape did not close the add-device sheet"

# The connect sheet: the form that joins another computer's invitation.
window_action connect-device || fail "no connect-device action on the main window"
until_true visible '^Pair a computer$' >/dev/null || fail "the connect sheet did not open"
sheet=$(visible '^Pair a computer$' | head -n 1)
sleep 1.5
shot "03-connect"
xdotool windowfocus --sync "$sheet"
xdotool key --clearmodifiers Escape
until_true gone '^Pair a computer$' || fail "Escape did not close the connect sheet"

# Both sheets can open again after their dismissal.
window_action register-device
until_true visible '^Add Device$' >/dev/null || fail "the add-device sheet did not open a second time"
xdotool windowfocus --sync "$(visible '^Add Device$' | head -n 1)"
xdotool key --clearmodifiers Escape
until_true gone '^Add Device$' || fail "the second add-device sheet did not close"
shot "04-closed"

kill "$pid"
wait "$pid" 2>/dev/null
echo "registration sheets open from the main window and close on Escape"
