#!/bin/bash
# The receive tab of a fresh app on the test display, in the light and the dark look: with the push route
# on and no notification server on the bus, the notifications banner; with python3-dbusmock's notification
# daemon on the bus, none once the window is active again; the empty state's two add buttons open their
# sheets; with the push route off, no banner, and the disabled reason's "Open Settings" opens the settings
# at the connection page. Clicks go to the places the default window puts those controls. PNGs of each
# state go to build/test-artifacts/.
set -u
. "$(dirname "$0")/own_profile.sh"
app=$1
artifacts=$2
mkdir -p "$artifacts"
config="$XDG_CONFIG_HOME/vexa/dev.quenmor.vexa.json"
mkdir -p "$(dirname "$config")"
pid=
daemon=
look=
last=
fail() {
  echo "FAIL ($look): $*"
  [ -f "$HOME/app.log" ] && tail -n 30 "$HOME/app.log"
  shot "failure"
  stop_app
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null
  exit 1
}
shot() {
  last="$artifacts/receive-e2e-$1-$look.png"
  import -window root "$last"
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
server_up() {
  gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1
}
# Places in the main window as the app first lays it out (980 × 620), from its top-left corner.
wx=0
wy=0
click() {
  xdotool mousemove $((wx + $1)) $((wy + $2))
  sleep 0.2
  xdotool click 1
  sleep 0.5
}
# "R G B" of a point of the main window in the last PNG.
pixel() {
  convert "$last" -crop "1x1+$((wx + $1))+$((wy + $2))" -depth 8 txt:- |
    sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | head -n 1
}
# The banner's warning tint: clearly more red than blue where the page itself is grey.
banner_shown() {
  read -r r _ b < <(pixel 930 85)
  [ $((r - b)) -ge 8 ]
}
differs() {
  read -r r1 g1 b1 < <(pixel "$1" "$2")
  read -r r2 g2 b2 < <(pixel "$3" "$4")
  [ $(((r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2))) -ge 300 ]
}
start_app() {
  echo "{\"mac.launch.skipShell\": true, \"vexa.appearance.scheme\": \"$look\"$1}" >"$config"
  "$app" >"$HOME/app.log" 2>&1 &
  pid=$!
  until_true visible '^VEXA$' >/dev/null || fail "no main window"
  main=$(visible '^VEXA$' | head -n 1)
  read -r wx wy < <(xdotool getwindowgeometry "$main" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
  xdotool windowfocus --sync "$main"
  sleep 2
}
stop_app() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  pid=
}
# Opens the add-device sheet and closes it: the main window becomes active again.
reactivate() {
  window_action register-device || fail "no register-device action"
  until_true visible '^Add Device$' >/dev/null || fail "the add-device sheet did not open"
  xdotool windowfocus --sync "$(visible '^Add Device$' | head -n 1)"
  xdotool key --clearmodifiers Escape
  until_true gone '^Add Device$' || fail "Escape did not close the add-device sheet"
  sleep 1.5
}

for look in light dark; do
  # The push route on, nobody owning org.freedesktop.Notifications: the banner.
  start_app ""
  shot "01-banner"
  banner_shown || fail "no banner without a notification server"

  # The empty state's add buttons open their sheets.
  click 541 454
  until_true visible '^Add Device$' >/dev/null || fail "receive.empty.add.qr opened no sheet"
  sleep 1
  shot "02-add-qr"
  xdotool windowfocus --sync "$(visible '^Add Device$' | head -n 1)"
  xdotool key --clearmodifiers Escape
  until_true gone '^Add Device$' || fail "the QR sheet did not close"
  click 708 454
  until_true visible '^Pair a computer$' >/dev/null || fail "receive.empty.add.code opened no sheet"
  sleep 1
  shot "03-add-code"
  xdotool windowfocus --sync "$(visible '^Pair a computer$' | head -n 1)"
  xdotool key --clearmodifiers Escape
  until_true gone '^Pair a computer$' || fail "the code sheet did not close"

  # A notification server comes: read again when the person comes back to the tab, and the banner goes.
  /usr/bin/python3 -m dbusmock --template notification_daemon >"$HOME/daemon.log" 2>&1 &
  daemon=$!
  until_true server_up || fail "the stand-in notification daemon did not start"
  sleep 1
  shot "04-server-came"
  banner_shown || fail "the banner went before the tab read again"
  click 101 295
  sleep 0.5
  click 91 115
  sleep 1
  shot "05-notifications-on"
  ! banner_shown || fail "the banner stays with a notification server on the bus"
  # It goes again: read again when the window is active again.
  kill "$daemon"
  wait "$daemon" 2>/dev/null
  daemon=
  until_true bash -c '! gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1' ||
    fail "the daemon did not go"
  reactivate
  xdotool windowfocus --sync "$main"
  sleep 1
  shot "06-server-gone"
  banner_shown || fail "no banner once the window is active again without a server"
  stop_app
  /usr/bin/python3 -m dbusmock --template notification_daemon >"$HOME/daemon.log" 2>&1 &
  daemon=$!
  until_true server_up || fail "the stand-in notification daemon did not start again"

  # Started with the daemon on the bus: no banner from the start.
  start_app ""
  shot "07-started-with-daemon"
  ! banner_shown || fail "a banner with a notification server on the bus"
  stop_app
  kill "$daemon"
  wait "$daemon" 2>/dev/null
  daemon=

  # The push route off: no banner even without a server; the disabled reason opens the connection settings.
  start_app ', "connection.apns": false'
  shot "08-push-off"
  ! banner_shown || fail "a banner while the push route is off"
  # Nothing drawn yet where the settings put the push route's switch.
  ! differs 862 273 960 70 || fail "something stands where the settings' switch will be"
  # The middle of the link, under the message (the two do not fit one row of the empty state's 420 points):
  # with the cloud route off (nothing stores it) no account hint stands under it, and the centred empty state
  # sits 16 px lower than with the hint.
  click 612 438
  sleep 1
  shot "09-connection-settings"
  differs 862 273 960 70 || fail "\"Open Settings\" did not open the connection settings"
  stop_app
done
echo "1 passed, 0 failed"
