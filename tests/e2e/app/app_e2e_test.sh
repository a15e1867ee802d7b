#!/bin/bash
# The real app on the test display, driven by keys through the X server: tabs, the close and quit
# alerts, a second window, the saved frames, and quitting at the end of the session. Each state saves a
# PNG of the screen in build/test-artifacts/ for a person to look at.
set -u
. "$(dirname "$0")/own_profile.sh"
app=$1
artifacts=$2
mkdir -p "$artifacts"
config="$XDG_CONFIG_HOME/vexa/dev.quenmor.vexa.json"
pid=
fail() {
  echo "FAIL: $*"
  shot "failure"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  exit 1
}
shot() { import -window root "$artifacts/app-e2e-$1.png"; }
# Waits up to 15 s for a command to succeed.
until_true() {
  for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done
  return 1
}
shells() { pgrep -P "$pid" -x vexa-shell | wc -l; }
shell_count_is() { [ "$(shells)" = "$1" ]; }
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null; }
visible_count_is() { [ "$(visible "$1" | wc -l)" = "$2" ]; }
gone() { ! visible "$1" >/dev/null; }
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
focus() { xdotool windowfocus --sync "$1"; sleep 0.3; }
# Types a command into the focused terminal.
run() { xdotool type --delay 10 "$1"; xdotool key Return; }
# The shell host of the tab that takes the keys: it writes its parent's id.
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
start_app() {
  "$app" >"$HOME/app.log" 2>&1 &
  pid=$!
  until_true visible_count_is '^VEXA$' 1 || fail "no main window"
  main=$(visible '^VEXA$')
  until_true laid_out "$main" || fail "the main window was never laid out"
  focus "$main"
}
stop_app() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}
frame() { python3 -c "import json,sys; print(json.load(open('$config')).get(sys.argv[1]))" "$1"; }
geometry() { xdotool getwindowgeometry "$1" | awk '/Position/ {print $2} /Geometry/ {print $2}' | tr '\n' ' '; }
# GTK maps a new window as a 1x1 placeholder off the screen and gives it its place and size after: a
# window is laid out once it has a size of its own.
laid_out() { ! geometry "$1" | grep -q ' 1x1 $'; }

mkdir -p "$(dirname "$config")"
echo '{"mac.launch.skipShell": false}' >"$config"

# A bash tab on start.
start_app
until_true shell_count_is 1 || fail "no shell on start"
sleep 1
shot "01-start"

# Ctrl+Shift+T opens another and selects it; Alt+1 and Alt+2 select by number; Ctrl+Tab cycles.
# What is typed at once, while the new tab's page still loads, is kept for its shell: the answer is waited
# for, not the page.
key ctrl+shift+t
new_tab=$(selected_shell)
until_true shell_count_is 2 || fail "Ctrl+Shift+T opened no tab"
[ "$new_tab" = "$(nth_shell 2)" ] || fail "the new tab is not the selected one"
key alt+1
[ "$(selected_shell)" = "$(nth_shell 1)" ] || fail "Alt+1 did not select the first tab"
key alt+2
[ "$(selected_shell)" = "$(nth_shell 2)" ] || fail "Alt+2 did not select the second tab"
shot "02-second-tab"
key ctrl+Tab
[ "$(selected_shell)" = "$(nth_shell 1)" ] || fail "Ctrl+Tab did not cycle to the first tab"
key ctrl+shift+Tab
[ "$(selected_shell)" = "$(nth_shell 2)" ] || fail "Ctrl+Shift+Tab did not go back"
# Plain Ctrl keys reach the shell: Ctrl+W erases the last word of the line.
xdotool type 'echo first second'; key ctrl+w; run ' > ~/ctrlw'
until_true test -s "$HOME/ctrlw" || fail "the line never ran"
[ "$(cat "$HOME/ctrlw")" = "first" ] || fail "Ctrl+W did not reach the shell: $(cat "$HOME/ctrlw")"

# Ctrl+Shift+F opens the find bar: what is typed goes to its field, not to the shell; Escape closes it
# and the keys reach the shell again.
run 'echo find-target-line'
sleep 0.5
key ctrl+shift+f
xdotool type --delay 20 'find-target'
sleep 1
shot "02b-find-bar"
xdotool type --delay 20 ' absent'
sleep 1
shot "02c-find-bar-no-match"
key Escape
run 'echo typed-after-find > ~/find'
until_true test -s "$HOME/find" || fail "after the find bar closed the keys did not reach the shell"
[ "$(cat "$HOME/find")" = "typed-after-find" ] || fail "the find text reached the shell: $(cat "$HOME/find")"

# A loop printing in tab 1 goes on while the settings and then the home page are shown.
key alt+1
run 'for i in $(seq 1 200000); do echo line-$i; sleep 0.01; done | tee ~/seq.out'
until_true test -s "$HOME/seq.out" || fail "the loop does not print"
key ctrl+comma
sleep 0.5
shot "03-settings-page"
before=$(wc -l <"$HOME/seq.out")
sleep 2
after=$(wc -l <"$HOME/seq.out")
[ "$after" -gt "$before" ] || fail "the loop stopped while the settings page was shown ($before, $after)"
gdbus call --session --dest dev.quenmor.vexa --object-path /dev/quenmor/vexa --method org.gtk.Actions.Activate \
  home '[]' '{}' >/dev/null || fail "no home action"
sleep 0.5
shot "04-home-page"
before=$(wc -l <"$HOME/seq.out")
sleep 2
after=$(wc -l <"$HOME/seq.out")
[ "$after" -gt "$before" ] || fail "the loop stopped while the home page was shown ($before, $after)"
key alt+1
sleep 1
shot "05-back-to-the-loop"

# Ctrl+Shift+W on the busy tab asks; Escape and Return cancel, the destructive button closes.
key ctrl+shift+w
until_true visible '^Close Tab$' >/dev/null || fail "closing a busy tab did not ask"
sleep 0.5
shot "06-close-alert"
key Escape
until_true gone '^Close Tab$' || fail "Escape left the alert up"
shell_count_is 2 || fail "Escape closed the tab"
focus "$main"
key ctrl+shift+w
until_true visible '^Close Tab$' >/dev/null || fail "the second close did not ask"
key Return
until_true gone '^Close Tab$' || fail "Return left the alert up"
shell_count_is 2 || fail "Return closed the tab"
focus "$main"
key ctrl+shift+w
until_true visible '^Close Tab$' >/dev/null || fail "the third close did not ask"
key Tab
key Return
until_true shell_count_is 1 || fail "the destructive button did not close the tab"
focus "$main"
shot "07-one-tab-left"

# The last tab closed shows home.
key ctrl+shift+w
until_true visible '^Close Tab$' >/dev/null || fail "closing the last tab did not ask"
key Tab
key Return
until_true shell_count_is 0 || fail "the last tab did not close"
sleep 0.5
shot "08-home-after-the-last-tab"

# A second window opens with a shell; closing it moves its tab to the main window.
focus "$main"
key ctrl+shift+n
until_true visible_count_is '^VEXA$' 2 || fail "Ctrl+Shift+N opened no window"
until_true shell_count_is 1 || fail "the second window has no shell"
second=$(visible '^VEXA$' | grep -v "^$main\$")
sleep 1
shot "09-second-window"
focus "$second"
key ctrl+shift+alt+w
until_true visible_count_is '^VEXA$' 1 || fail "the second window did not close"
sleep 1
shell_count_is 1 || fail "closing the second window ended its shell"
focus "$main"
key alt+1
[ "$(selected_shell)" = "$(nth_shell 1)" ] || fail "the moved tab is not in the main window"
shot "10-tab-moved-to-the-main-window"

# A tab pulled out of the bar follows the pointer as a panel; dropped on the desktop it gets a window of its
# own there, a little left of and above the drop point.
key ctrl+shift+t
until_true shell_count_is 2 || fail "Ctrl+Shift+T opened no tab for the drag"
sleep 1
read -r wx wy < <(xdotool getwindowgeometry "$main" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
xdotool mousemove $((wx + 430)) $((wy + 18)) mousedown 1
for step in $(seq 1 12); do xdotool mousemove $((wx + 430)) $((wy + 18 + step * 10)); sleep 0.05; done
drop_x=$((wx + 430))
drop_y=$((wy + 720))
for step in $(seq 1 10); do xdotool mousemove $drop_x $((wy + 140 + step * 58)); sleep 0.05; done
sleep 0.5
shot "10b-tab-drag-panel"
xdotool mouseup 1
until_true visible_count_is '^VEXA$' 2 || fail "a tab dropped on the desktop opened no window: $(for w in $(visible '^VEXA$'); do geometry $w; done)"
sleep 1
shell_count_is 2 || fail "the dropped tab's shell did not survive"
dropped=$(visible '^VEXA$' | grep -v "^$main\$")
until_true laid_out "$dropped" || fail "the dropped tab's window was never laid out"
[ "$(geometry "$dropped" | cut -d' ' -f1)" = "$((drop_x - 90)),$((drop_y - 16))" ] ||
  fail "the new window is not at the drop point: $(geometry "$dropped"), dropped at $drop_x,$drop_y"
shot "10c-tab-dropped-on-the-desktop"
focus "$dropped"
key ctrl+shift+alt+w
until_true visible_count_is '^VEXA$' 1 || fail "the dropped tab's window did not close"
shell_count_is 2 || fail "closing the dropped tab's window ended its shell"
focus "$main"
key alt+2
key ctrl+shift+w
until_true visible '^Close Tab$' >/dev/null || fail "closing the moved-back tab did not ask"
key Tab
key Return
until_true shell_count_is 1 || fail "the moved-back tab did not close"
focus "$main"

# Quit with a busy shell asks; Escape and Return cancel.
run 'sleep 1000'
sleep 1
key ctrl+shift+q
until_true visible '^Quit VEXA\?$' >/dev/null || fail "quitting with a busy shell did not ask"
sleep 0.5
shot "11-quit-alert"
key Escape
until_true gone '^Quit VEXA\?$' || fail "Escape left the quit alert up"
kill -0 "$pid" || fail "Escape quit"
focus "$main"
key ctrl+shift+q
until_true visible '^Quit VEXA\?$' >/dev/null || fail "the second quit did not ask"
key Return
until_true gone '^Quit VEXA\?$' || fail "Return left the quit alert up"
kill -0 "$pid" || fail "Return quit"

# The end of the session quits without asking.
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the session end did not quit"
wait "$pid"
pid=
[ "$(frame VEXA.MainWindow.2.v2)" != None ] || fail "the second window saved no frame as VEXA.MainWindow.2"

# The session manager's query-end and logind's PrepareForShutdown quit a busy app without asking too:
# python3-dbusmock stands in for both (Debian's python, which sees the Debian package).
mock_pid=
bus_pid=
stop_mocks() {
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  mock_pid=
  bus_pid=
}
trap stop_mocks EXIT
owned() { gdbus call "$1" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner "$2" 2>/dev/null | grep -q true; }
# Starts the app with a shell that runs a command, so that quitting would ask.
start_busy_app() {
  echo '{"mac.launch.skipShell": false}' >"$config"
  start_app
  until_true shell_count_is 1 || fail "no shell on start"
  sleep 1
  run 'sleep 1000'
  sleep 1
}
quits_without_asking() {
  for _ in $(seq 100); do
    visible '^Quit VEXA\?$' >/dev/null && fail "$1 asked before quitting"
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "$1 did not quit"
  wait "$pid"
  pid=
}

/usr/bin/python3 -m dbusmock --session org.gnome.SessionManager /org/gnome/SessionManager \
  org.gnome.SessionManager >"$HOME/session-manager.log" 2>&1 &
mock_pid=$!
until_true owned --session org.gnome.SessionManager || fail "no session manager stand-in"
manager=(gdbus call --session --dest org.gnome.SessionManager)
"${manager[@]}" --object-path /org/gnome/SessionManager --method org.freedesktop.DBus.Mock.AddMethod \
  '' RegisterClient ss o "ret = '/org/gnome/SessionManager/Client1'" >/dev/null || fail "no RegisterClient"
"${manager[@]}" --object-path /org/gnome/SessionManager --method org.freedesktop.DBus.Mock.AddObject \
  /org/gnome/SessionManager/Client1 org.gnome.SessionManager.ClientPrivate '@a{sv} {}' \
  "[('EndSessionResponse', 'bs', '', '')]" >/dev/null || fail "no client object"
start_busy_app
grep -q RegisterClient "$HOME/session-manager.log" || fail "the app did not register with the session manager"
"${manager[@]}" --object-path /org/gnome/SessionManager/Client1 --method org.freedesktop.DBus.Mock.EmitSignal \
  org.gnome.SessionManager.ClientPrivate QueryEndSession u '[<uint32 0>]' >/dev/null || fail "no QueryEndSession"
quits_without_asking "query-end"
grep -q EndSessionResponse "$HOME/session-manager.log" || fail "the app did not answer the session manager"
stop_mocks

# logind lives on the system bus: a private one here, with the stand-in on it.
system_bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$HOME/system-bus.pid")
bus_pid=$(cat "$HOME/system-bus.pid")
export DBUS_SYSTEM_BUS_ADDRESS=$system_bus
/usr/bin/python3 -m dbusmock --template logind --system >"$HOME/logind.log" 2>&1 &
mock_pid=$!
until_true owned --system org.freedesktop.login1 || fail "no logind stand-in"
start_busy_app
gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
  --method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForShutdown b '[<true>]' \
  >/dev/null || fail "no PrepareForShutdown"
quits_without_asking "PrepareForShutdown"
stop_mocks
unset DBUS_SYSTEM_BUS_ADDRESS

# Frames on X11: a legacy 540 x 380 frame resets to 980 x 620, the same frame saved as ".v2" is kept.
echo '{"mac.launch.skipShell": true, "VEXA.MainWindow": {"x": 100, "y": 80, "width": 540, "height": 380}}' >"$config"
start_app
[ "$(geometry "$main")" = "310,190 980x620 " ] || fail "a legacy frame was kept: $(geometry "$main")"
shot "12-legacy-frame-reset"
stop_app
echo '{"mac.launch.skipShell": true, "VEXA.MainWindow.v2": {"x": 100, "y": 80, "width": 540, "height": 380}}' >"$config"
start_app
[ "$(geometry "$main")" = "100,80 540x380 " ] || fail "a .v2 frame was not kept: $(geometry "$main")"
shot "13-v2-frame-kept"
stop_app

# Started at log-in, the app opens no window until it is opened again.
"$app" --autostart >"$HOME/app.log" 2>&1 &
pid=$!
sleep 4
kill -0 "$pid" || fail "the autostarted app ended"
visible '^VEXA$' >/dev/null && fail "the autostarted app opened a window"
"$app" >/dev/null 2>&1
until_true visible_count_is '^VEXA$' 1 || fail "opening the running app showed no window"
stop_app
echo "app-e2e: tabs, alerts, windows, frames and quitting behave"
