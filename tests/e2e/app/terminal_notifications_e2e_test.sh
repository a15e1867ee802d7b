#!/bin/bash
# This computer's own terminal alerts on the test display: the bell of a bash tab turned on with a click,
# a program's report printed in that tab becomes one desktop notification (python3-dbusmock's notification
# daemon on the session bus), and clicking it selects the tab again. Without a notification server the
# banner stands in. PNGs of each state go to build/test-artifacts/.
set -u
. "$(dirname "$0")/own_profile.sh"
app=$1
artifacts=$2
here=$(dirname "$0")
mkdir -p "$artifacts"
config="$XDG_CONFIG_HOME/vexa/dev.quenmor.vexa.json"
pid=
daemon=
fail() {
  echo "FAIL: $*"
  tail -20 "$HOME/app.log"
  shot "failure"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null
  exit 1
}
shot() { import -window root "$artifacts/notifications-e2e-$1.png"; }
until_true() {
  for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done
  return 1
}
shells() { pgrep -P "$pid" -x vexa-shell | wc -l; }
shell_count_is() { [ "$(shells)" = "$1" ]; }
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null; }
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
run() { xdotool type --delay 10 "$1"; xdotool key Return; }
selected_shell() {
  rm -f "$HOME/sel"
  run 'echo $PPID > ~/sel'
  until_true test -s "$HOME/sel" || return 1
  cat "$HOME/sel"
}
# The shell host of the nth tab opened, by start time: process ids wrap (at 32768 here), so a later
# tab's can be the lower one.
nth_shell() {
  for shell in $(pgrep -P "$pid" -x vexa-shell); do
    echo "$(sed 's/^.*) //' "/proc/$shell/stat" | cut -d' ' -f20) $shell"
  done | sort -n | sed -n "$1s/.* //p"
}
notifies() { "$here/notification_daemon.py" notifies 2>/dev/null; }
notify_count_is() { [ "$(notifies | wc -l)" = "$1" ]; }
server_up() {
  gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1
}

mkdir -p "$(dirname "$config")"
echo '{"mac.launch.skipShell": false}' >"$config"

/usr/bin/python3 -m dbusmock --template notification_daemon -p '{"capabilities": "body actions"}' \
  >"$HOME/daemon.log" 2>&1 &
daemon=$!
until_true server_up || fail "the stand-in notification daemon did not start"

"$app" >"$HOME/app.log" 2>&1 &
pid=$!
for _ in $(seq 300); do [ -n "$(visible "^VEXA$")" ] && break; sleep 0.1; done
[ -n "$(visible "^VEXA$")" ] || fail "no main window (app $(kill -0 $pid 2>/dev/null && echo running || echo gone))"
main=$(visible '^VEXA$' | head -1)
xdotool windowfocus --sync "$main"
until_true shell_count_is 1 || fail "no shell on start"
sleep 1

# The bell shows on the hovered tab; a click turns the tab's notifications on.
read -r wx wy < <(xdotool getwindowgeometry "$main" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
xdotool mousemove $((wx + 200)) $((wy + 18))
sleep 0.5
xdotool mousemove $((wx + 316)) $((wy + 20))
sleep 1
shot "01-bell-hovered"
xdotool mousedown 1
sleep 0.2
xdotool mouseup 1
sleep 0.5
xdotool mousemove $((wx + 600)) $((wy + 400))
sleep 0.5
shot "02-bell-on"

# A second tab, then the program in the first asks a question.
key ctrl+shift+t
until_true shell_count_is 2 || fail "Ctrl+Shift+T opened no tab"
sleep 1
key alt+1
run "printf '\\033]7770;state=blocked:kind=question\\007'"
until_true notify_count_is 1 || fail "no notification: $(notifies)"
sleep 1
notify_count_is 1 || fail "more than one notification: $(notifies)"
IFS=$'\t' read -r title body category < <(notifies)
[ "$category" = "VEXA_LOCAL_TERMINAL" ] || fail "category: $category"
[ "$body" = "Has a question for you." ] || fail "body: $body"
[ "$title" = "this computer · Terminal" ] || fail "title: $title"

# Clicking it selects the tab it came from.
selected_is() { [ "$(selected_shell)" = "$(nth_shell "$1")" ]; }
key alt+2
until_true selected_is 2 || fail "the second tab is not selected"
"$here/notification_daemon.py" click 1
until_true selected_is 1 || fail "the click did not select the tab of the notification"
shot "03-notification-opened"
# A click on a notification the app never posted changes nothing.
key alt+2
until_true selected_is 2 || fail "the second tab is not selected again"
"$here/notification_daemon.py" click 42
sleep 1
selected_is 2 || fail "an unknown notification selected a tab"
key alt+1

# No notification server: the banner in the main window stands in.
kill "$daemon"
wait "$daemon" 2>/dev/null
daemon=
until_true bash -c '! gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1' ||
  fail "the daemon did not go"
run "printf '\\033]7770;state=done\\007'"
sleep 2
shot "04-banner"
sleep 8
shot "05-banner-gone"

kill "$pid"
wait "$pid" 2>/dev/null
pid=
echo "1 passed, 0 failed"
