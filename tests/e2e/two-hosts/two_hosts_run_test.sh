#!/bin/bash
# The person's road on one machine: "scripts/two-hosts run" starts the application in "a" and in "b" on
# this X display (through its socket file, which crosses network namespaces); each shows its window
# with a shell, keeping its own buses. Saves a PNG of each window into VEXA_TWO_HOSTS_PNG (default: the
# lab folder, removed at the end). Root only; exit 77 otherwise.
#   two_hosts_run_test.sh <scripts/two-hosts> <build folder>
set -u
lab_script=$1
build=$2
if [ "$(id -u)" != 0 ]; then
    echo "skipped: the two-hosts lab needs root (network namespaces)"
    exit 77
fi
[ -n "${DISPLAY:-}" ] || { echo "skipped: no X display"; exit 77; }
command -v xdotool >/dev/null && command -v import >/dev/null || { echo "skipped: xdotool or import missing"; exit 77; }

lab=$(mktemp -d "${TMPDIR:-/tmp}/vexa-two-hosts-run.XXXXXX")
pngs=${VEXA_TWO_HOSTS_PNG:-$lab}
mkdir -p "$pngs"
run_pid=
finish() {
    [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null
    "$lab_script" down "$lab" >/dev/null 2>&1
    [ "$pngs" = "$lab" ] || rm -rf "$lab"
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() {
    echo "FAILED: $*"
    for host in a b; do
        for log in "$lab/$host"/logs/*; do
            [ -f "$log" ] || continue
            echo "===== host $host: $(basename "$log")"
            tail -n 60 "$log"
        done
    done
    "$lab_script" logs "$lab" 2>/dev/null | tail -n 80
    exit 1
}

# Whether process $1 is $2 or one of its descendants.
descends() {
    local pid=$1
    while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
        [ "$pid" = "$2" ] && return 0
        pid=$(ps -o ppid= -p "$pid" | tr -d ' ')
    done
    return 1
}

VEXA_BUILD=$build "$lab_script" run "$lab" >"$lab.run.log" 2>&1 &
run_pid=$!
for host in a b; do
    for _ in $(seq 600); do
        [ -s "$lab/$host/app.pid" ] && break
        kill -0 "$run_pid" 2>/dev/null || fail "the lab ended: $(cat "$lab.run.log")"
        sleep 0.1
    done
    [ -s "$lab/$host/app.pid" ] || fail "the application of $host did not start: $(cat "$lab.run.log")"
done
# Both main windows on the one display; each is told apart by its process (the namespaces share the
# process ids).
windows=
for _ in $(seq 900); do
    windows=$(xdotool search --onlyvisible --name '^VEXA$' 2>/dev/null)
    [ "$(echo "$windows" | grep -c .)" = 2 ] && break
    sleep 0.1
done
[ "$(echo "$windows" | grep -c .)" = 2 ] || fail "not two application windows: $windows"
for window in $windows; do
    owner=$(xdotool getwindowpid "$window" 2>/dev/null)
    host=
    for h in a b; do descends "$owner" "$(cat "$lab/$h/app.pid")" && host=$h; done
    [ -n "$host" ] || fail "window $window belongs to neither application (process $owner)"
    # Keys typed into the window reach its shell, which runs in its own host.
    xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowactivate --sync "$window"
    rm -f "$lab/$host/home/seen"
    # Until the page takes keys: at most a minute.
    end=$((SECONDS + 60))
    while [ ! -s "$lab/$host/home/seen" ] && [ "$SECONDS" -lt "$end" ]; do
        xdotool type --window "$window" --delay 20 'hostname > ~/seen'
        xdotool key --window "$window" Return
        for _ in $(seq 20); do [ -s "$lab/$host/home/seen" ] && break; sleep 0.1; done
    done
    [ "$(cat "$lab/$host/home/seen" 2>/dev/null)" = "vexa-lab-$host" ] ||
        fail "the shell of $host's window did not run in $host: $(cat "$lab/$host/home/seen" 2>/dev/null)"
    import -window "$window" "$pngs/two-hosts-$host.png" || fail "no picture of $host's window"
    echo "window of $host -> $pngs/two-hosts-$host.png"
done
rm -f "$lab.run.log"
echo "both applications run in their namespaces on one display"
