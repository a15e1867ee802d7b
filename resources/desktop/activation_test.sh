#!/bin/sh
# The installed app as the desktop starts it: installed into a scratch prefix (moved from where it was
# built), on a private session bus that starts only the services of that prefix. The bus starts it by its
# name and it opens no window until the bus's Activate call asks; then its main window comes up with the
# desktop entry's class and the app's icon, which it finds in its own prefix.
# Usage: activation_test.sh <build folder>   (on a display of its own)
set -eu
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "$build/activation-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  exit 1
}
mkdir -m 700 "$scratch/runtime"
cat >"$scratch/bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$prefix/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
export XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share" XDG_CONFIG_HOME="$scratch/config"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
unset VEXA_BUNDLE_IDENTIFIER VEXA_SHARE_DIR
dbus-run-session --config-file="$scratch/bus.conf" -- sh -eu -c '
entry="$1/share/applications/dev.quenmor.vexa.desktop"
fail() {
  echo "activation_test: $*" >&2
  exit 1
}
pids() { pgrep -f "^$1/bin/vexa( |\$)" || true; }
windows() {
  for pid in $(pids "$1"); do xdotool search --all --onlyvisible --pid "$pid" --classname "^vexa\$" 2>/dev/null; done
}
stop() {
  for pid in $(pids "$1"); do
    kill "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
}
trap "stop \"$1\"" EXIT

dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.StartServiceByName string:dev.quenmor.vexa uint32:0 >/dev/null ||
  fail "the bus could not start dev.quenmor.vexa from the installed service file"
[ -n "$(pids "$1")" ] || fail "the bus started something other than $1/bin/vexa"
# Launch work runs after the name is taken: give a wrongly opened window time to show.
sleep 3
[ -z "$(windows "$1")" ] || fail "a window opened before the bus asked for one"

gdbus call --session --timeout 10 --dest dev.quenmor.vexa --object-path /dev/quenmor/vexa \
  --method org.freedesktop.Application.Activate "{}" >/dev/null || fail "Activate failed"
window=""
for _ in $(seq 300); do
  window=$(windows "$1" | head -n 1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window after the bus asked for one"
class=$(xprop -id "$window" WM_CLASS | sed "s/.*= \"\([^\"]*\)\".*/\1/")
grep -qx "StartupWMClass=$class" "$entry" || fail "the window class $class is not the entry'"'"'s StartupWMClass"
xprop -id "$window" _NET_WM_ICON | grep -q "Icon (48 x 48)" || fail "the window has no icon from $1/share/icons"
echo "activation_test: started by the bus, no window until activated, then the main window with its class and icon"
' activation "$prefix"
