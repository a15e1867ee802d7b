#!/bin/bash
# The person's road on one machine: "scripts/two-hosts run" starts the application in "a" and in "b" on
# one X display (an Xvfb of this test's, through its socket file, which crosses network namespaces); each shows its window
# with a shell, keeping its own buses. Saves a PNG of each window into VEXA_TWO_HOSTS_PNG (default: the
# test's folder, removed at the end unless VEXA_TWO_HOSTS_KEEP=1). Root only; exit 77 otherwise.
#   two_hosts_run_test.sh <scripts/two-hosts> <build folder> [walk]
# With "walk", the two then pair in their own windows as a person does, with clicks and keys through the
# X server: A's home → Add Device shows a code, its Copy Code button puts it on the display's clipboard,
# B's home → Pair a computer → Code → Paste; both sheets show the same comparison code (PNGs), both
# confirm, and each host's keyring registry then holds the other. B then opens A's page from its home
# sidebar and connects; both sidebars show the connection (PNGs). A lets B type into its terminals, B opens
# A's terminal from A's page, and what B types there runs in A's shell (PNGs). B's link then goes down for 5 s,
# and again past the silence limit: each time B's tab of A comes back by itself to the same shell (PNGs). A
# failure names its step, saves a PNG of the screen and prints both applications' logs and the lab's.
set -u
lab_script=$1
build=$2
mode=${3:-run}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "skipped: the two-hosts lab needs root (network namespaces)"
    exit 77
fi
command -v Xvfb >/dev/null && command -v setpriv >/dev/null || { echo "skipped: Xvfb or setpriv missing"; exit 77; }
command -v xdotool >/dev/null && command -v import >/dev/null || { echo "skipped: xdotool or import missing"; exit 77; }
if [ "$mode" = walk ]; then
    command -v xclip >/dev/null && command -v secret-tool >/dev/null ||
        { echo "skipped: xclip or secret-tool missing"; exit 77; }
fi

# The test's folder: the lab's and this script's logs beside it. Killed before finish() runs, the test
# leaves it to the lab's watchdog (VEXA_LAB_DISPOSABLE).
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-two-hosts-run.XXXXXX")
# The gateway's services run as a user of their own, which reaches their folder in the lab through this one.
chmod 711 "$work"
lab=$work/lab
mkdir "$lab"
[ "${VEXA_TWO_HOSTS_KEEP:-}" = 1 ] || export VEXA_LAB_DISPOSABLE=$work
pngs=${VEXA_TWO_HOSTS_PNG:-$work}
mkdir -p "$pngs"
run_pid=
xvfb_pid=
step="start"
finish() {
    [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null
    "$lab_script" down "$lab" >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    if [ "${VEXA_TWO_HOSTS_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() {
    echo "FAILED at step \"$step\": $*"
    import -window root "$pngs/two-hosts-failure.png" 2>/dev/null && echo "the screen -> $pngs/two-hosts-failure.png"
    for host in a b; do
        for log in "$lab/$host"/logs/*; do
            [ -f "$log" ] || continue
            echo "===== host $host: $(basename "$log")"
            # Whole, beside the pictures, for a failure seen only where the lab is gone.
            cp "$log" "$pngs/two-hosts-$host-$(basename "$log")" 2>/dev/null || true
            # The layout's complaints repeat every second; they say nothing of the failure.
            grep -v -e 'Expect overlapping widgets' -e '^$' "$log" | tail -n 60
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

# The host whose application owns window $1, or nothing.
owner_of() {
    local owner h
    owner=$(xdotool getwindowpid "$1" 2>/dev/null) || return 0
    for h in a b; do descends "$owner" "$(cat "$lab/$h/app.pid")" && echo "$h"; done
}

# The visible window of host $1 whose title is exactly $2, or nothing.
window_of() {
    local window
    for window in $(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null); do
        [ "$(owner_of "$window")" = "$1" ] && echo "$window" && return 0
    done
    return 0
}

# Whether host $1 shows a window titled $2.
shown() { [ -n "$(window_of "$1" "$2")" ]; }
hidden() { ! shown "$1" "$2"; }

# Runs "$@" every 0.2 s until it succeeds or $1 seconds have passed.
until_true() {
    local end=$((SECONDS + $1))
    shift
    while ! "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.2
    done
}

# The display of this test alone: the walk clicks, types and uses the clipboard beside other tests. Its
# server dies with this script however the script ends (--pdeathsig), and writes its number once it takes
# clients.
mkfifo "$work/display"
setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" </dev/null \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r number <"$work/display" || true
[ -n "${number:-}" ] || fail "no X server: $(cat "$work/xvfb.log")"
export DISPLAY=:$number
unset XAUTHORITY

VEXA_BUILD=$build "$lab_script" run "$lab" >"$work/run.log" 2>&1 &
run_pid=$!
for host in a b; do
    for _ in $(seq 600); do
        [ -s "$lab/$host/app.pid" ] && break
        kill -0 "$run_pid" 2>/dev/null || fail "the lab ended: $(cat "$work/run.log")"
        sleep 0.1
    done
    [ -s "$lab/$host/app.pid" ] || fail "the application of $host did not start: $(cat "$work/run.log")"
done
# Both main windows on the one display; each is told apart by its process (the namespaces share the
# process ids).
windows=
for _ in $(seq 900); do
    windows=$(xdotool search --onlyvisible --name '^VEXA$' 2>/dev/null)
    [ "$(echo "$windows" | grep -c .)" = 2 ] && break
    for host in a b; do
        kill -0 "$(cat "$lab/$host/app.pid")" 2>/dev/null && continue
        # An application that could not reach the display: what its socket looked like from both sides.
        echo "== the display :$number: its socket folder here, the listeners on it, and in $host"
        ls -la --time-style=full-iso /tmp/.X11-unix/ 2>&1
        ss -xlpn 2>/dev/null | grep -E "X11-unix/X$number " || echo "(no listener named X$number)"
        "$lab_script" exec "$lab" "$host" ls -la --time-style=full-iso /tmp/.X11-unix/ 2>&1
        fail "the application of $host ended before its window showed"
    done
    sleep 0.1
done
[ "$(echo "$windows" | grep -c .)" = 2 ] || fail "not two application windows: $windows"
declare -A main
for window in $windows; do
    host=$(owner_of "$window")
    [ -n "$host" ] || fail "window $window belongs to neither application"
    main[$host]=$window
    step="the shell of $host"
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
rm -f "$work/run.log"
echo "both applications run in their namespaces on one display"
[ "$mode" = walk ] || exit 0

# --- the walk: pairing by typed code in the windows ------------------------------------------------------
# Without a window manager the windows keep where they are put: A on the left, B on the right, each wide
# enough for the home page's sidebar. Positions below are inside a window, from its layout (the walk clicks
# as a person does, and "scripts/two-hosts run" starts the applications without their accessibility
# trees, so nothing here is found by name): the home button is the mark at the left of the workspace bar. The home sidebar's entries "Show a code" and
# "Enter a code" are the window's actions register-device and connect-device, reached over the host's
# session bus as the sidebar reaches them (the sidebar's rows move as its groups open and close).
windows_py=$here/two_hosts_windows.py
xdotool windowsize "${main[a]}" 790 640 windowmove "${main[a]}" 0 0
xdotool windowsize "${main[b]}" 790 640 windowmove "${main[b]}" 800 0
HOME_BUTTON="97 20"

click() { xdotool mousemove --window "$1" $2 click 1; }
shot() { sleep 0.3; import -window "$1" "$pngs/$2.png" || fail "no picture $2"; echo "$2 -> $pngs/$2.png"; }
window_action() {
    "$lab_script" exec "$lab" "$1" gdbus call --session --dest dev.quenmor.vexa --object-path /dev/quenmor/vexa/window/1 \
        --method org.gtk.Actions.Activate "$2" "${3:-[]}" '{}' >/dev/null
}

# Opens host $1's home page and its action $2 until the sheet titled $3 shows.
open_sheet() {
    local host=$1 action=$2 title=$3
    click "${main[$host]}" "$HOME_BUTTON"
    sleep 0.5
    shot "${main[$host]}" "two-hosts-$host-home"
    window_action "$host" "$action" || fail "no action $action on $host's main window"
    until_true 30 shown "$host" "$title" || fail "the sheet \"$title\" did not open"
    window_of "$host" "$title" >"$lab/$host.sheet"
}

step="A: home, Add Device"
open_sheet a register-device "Add Device"
share=$(cat "$lab/a.sheet")
# The code comes once the sheet has registered with the lab's push gateway; Copy Code puts it on the
# clipboard of the display both applications share.
step="A: Copy Code"
before=$(xclip -o -selection clipboard 2>/dev/null | head -c 200)
copied() {
    click "$share" "253 184"
    sleep 0.3
    local now
    now=$(xclip -o -selection clipboard 2>/dev/null)
    [[ "$now" == VEXAC1.* ]] && [ "${now:0:200}" != "$before" ]
}
until_true 45 copied || fail "A's sheet gave no code to copy"
code=$(xclip -o -selection clipboard)
shot "$share" two-hosts-a-code

step="B: home, Pair a computer"
open_sheet b connect-device "Pair a computer"
connect=$(cat "$lab/b.sheet")
# Below A's sheet, which sits at the top left.
xdotool windowmove "$connect" 800 300
step="B: Code, Paste"
click "$connect" "329 92"
sleep 0.5
shot "$connect" two-hosts-b-paste
click "$connect" "223 295"

# Both sheets show the comparison code: six tiles of four characters each, the same glyphs on both.
step="the comparison code on both"
same_code() {
    import -window "$share" "$lab/a-compare.png" 2>/dev/null && import -window "$connect" "$lab/b-compare.png" 2>/dev/null &&
        /usr/bin/python3 "$windows_py" same-code "$lab/a-compare.png" "$lab/b-compare.png"
}
until_true 45 same_code || fail "the two sheets do not show one comparison code"
shot "$share" two-hosts-a-comparison
shot "$connect" two-hosts-b-comparison

# "Codes Match, Pair" at the bottom right of each sheet.
step="confirm on both"
read -r width height < <(xdotool getwindowgeometry "$share" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
click "$share" "$((width - 105)) $((height - 41))"
read -r width height < <(xdotool getwindowgeometry "$connect" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
click "$connect" "$((width - 105)) $((height - 32))"

# Each registry is the keyring item "registeredPeers" of the host's trust store, named after its own
# fingerprint; a registration's fingerprint is that of its keys.
# secret-tool prints the secret on standard output and the attributes on standard error.
registry() { "$lab_script" exec "$lab" "$1" secret-tool search --all account registeredPeers 2>&1; }
fingerprint() { registry "$1" | /usr/bin/python3 "$windows_py" fingerprint; }
holds() { registry "$1" | /usr/bin/python3 "$windows_py" holds "$2"; }
# The item is written with the first registration.
both_stored() { fa=$(fingerprint a) && fb=$(fingerprint b); }
step="both registries hold the other"
until_true 45 both_stored || fail "no registry in a keyring: A \"${fa:-}\", B \"${fb:-}\""
until_true 45 holds a "$fb" || fail "A's registry does not hold B ($fb)"
until_true 45 holds b "$fa" || fail "B's registry does not hold A ($fa)"
# A's sheet names the device it added; B's sheet closes on its success.
step="both sheets complete"
until_true 30 hidden b "Pair a computer" || fail "B's connect sheet stayed open after the pairing"
shot "$share" two-hosts-a-paired
shot "${main[b]}" two-hosts-b-paired
echo "paired in the windows: A $fa, B $fb, code ${code:0:16}..."

# --- B opens A from its home sidebar and connects ------------------------------------------------------
step="A: the sheet closes"
xdotool windowfocus --sync "$share" key --clearmodifiers Escape
until_true 15 hidden a "Add Device" || fail "Escape did not close A's sheet"
# B's home page (still shown behind its closed sheet) lists A under "Paired computers": the first row
# below that title while B's own "Add a device" group stays open (B has no device of its own).
PAIRED_ROW="91 329"
CONNECTED_DOT="31 168 85"
SIDEBAR="0 60 270 640"
# Right of the sidebar: the page.
PAGE="270 60 790 640"
picture() { import -window "${main[$1]}" "$lab/$1-now.png" 2>/dev/null; }
# The primary button of A's page: a green bar across the page, found by its fill wherever the page lays
# it out (it is that green only while it can be pressed). The home page shown before it has a glyph and a
# button of that green too, narrower: a picture taken before A's page is drawn must not place the click.
CONNECT_BAR="13 113 55 $PAGE 300"
page_shown() {
    picture b && /usr/bin/python3 "$windows_py" bar "$lab/b-now.png" $CONNECT_BAR >/dev/null
}
page_connect() { /usr/bin/python3 "$windows_py" bar "$lab/b-now.png" $CONNECT_BAR; }
# A connected device has a green dot at the end of its sidebar row, on both sides.
connected() {
    picture a && picture b && /usr/bin/python3 "$windows_py" colour "$lab/a-now.png" $CONNECTED_DOT $SIDEBAR &&
        /usr/bin/python3 "$windows_py" colour "$lab/b-now.png" $CONNECTED_DOT $SIDEBAR
}
step="B: A's page from the home sidebar"
picture b && ! /usr/bin/python3 "$windows_py" colour "$lab/b-now.png" $CONNECTED_DOT $SIDEBAR ||
    fail "B's sidebar shows a connection before any"
click "${main[b]}" "$PAIRED_ROW"
# Then off the row, to the page's bottom right corner where no control lies: while the pointer rests on the
# row its tooltip comes up, and the next click (on Connect) was then at times not taken.
xdotool mousemove --sync --window "${main[b]}" 780 630
until_true 15 page_shown || fail "B's sidebar did not open A's page"
shot "${main[b]}" two-hosts-b-page
step="B: Connect"
read -r x y < <(page_connect) || fail "A's page on B shows no Connect bar"
# The pointer arrives over the bar, and is there, before it clicks: GTK takes a button's click once the
# pointer is on it.
xdotool mousemove --sync --window "${main[b]}" $((x - 8)) "$y" mousemove --sync --window "${main[b]}" "$x" "$y"
click "${main[b]}" "$x $y"
until_true 60 connected || fail "the two did not connect"
shot "${main[a]}" two-hosts-a-connected
shot "${main[b]}" two-hosts-b-connected
echo "B connected to A from A's page"

# --- A lets B use its terminal; B opens it ------------------------------------------------------------
# A's home shows its permissions page (under the notifications-off banner: the lab runs no notification
# server) with B's row: its terminal level stays Off until A picks Type. The
# grant reaches B over the live connection, and B's page of A offers A's terminal: a tile below the
# page's summary, its terminal glyph green on the tile's dark preview.
step="A: B may use A's terminal"
TERMINAL_TYPE="354 377"
tile_shown() {
    picture b && /usr/bin/python3 "$windows_py" colour "$lab/b-now.png" 114 236 122 320 350 400 410
}
picture b && ! tile_shown || fail "B's page of A offers A's terminal before A allowed it"
click "${main[a]}" "$TERMINAL_TYPE"
until_true 30 tile_shown || fail "B's page of A offers no terminal after A's grant"
shot "${main[a]}" two-hosts-a-granted
shot "${main[b]}" two-hosts-b-granted

# B opens A's terminal from the tile: B's window turns to its terminal page with a tab of A's shell, and
# what B types there runs in A.
step="B: A's terminal from the tile"
click "${main[b]}" "355 415"
# The terminal page: the terminal's dark background where the home page was, over all of the rectangle
# (the tile's dark preview covers a corner of it). Keys typed before it shows would go to the home page
# (a Return there opens its focused row), so the walk waits for it and clicks into the terminal, as a
# person would before typing.
terminal_page_shown() {
    picture b && /usr/bin/python3 "$windows_py" fills "$lab/b-now.png" 16 20 22 300 400 700 600
}
until_true 30 terminal_page_shown || fail "B's window did not turn to its terminal page"
click "${main[b]}" "400 450"
xdotool windowfocus --sync "${main[b]}" 2>/dev/null || true
rm -f "$lab/a/home/walk-shell"
# Types into B's window a command that writes to file $1 in A's home; true once the file names A. Each try
# takes B's window and its terminal first: keys sent to a window without the focus are dropped.
ran_in_a() {
    xdotool windowfocus --sync "${main[b]}" 2>/dev/null || true
    click "${main[b]}" "400 450"
    # A line left half typed by an earlier try goes first.
    xdotool key --window "${main[b]}" ctrl+u
    xdotool type --window "${main[b]}" --delay 20 "{ echo \$((6*7)); tty; hostname; } | tee ~/$1"
    xdotool key --window "${main[b]}" Return
    local _
    for _ in $(seq 20); do
        [ "$(sed -n 3p "$lab/a/home/$1" 2>/dev/null)" = vexa-lab-a ] && return 0
        sleep 0.1
    done
    return 1
}
until_true 60 ran_in_a walk-shell || fail "what B typed in A's terminal did not run in A: $(cat "$lab/a/home/walk-shell" 2>/dev/null)"
[ "$(sed -n 1p "$lab/a/home/walk-shell")" = 42 ] || fail "A's shell printed \"$(sed -n 1p "$lab/a/home/walk-shell")\", not 42"
tty=$(sed -n 2p "$lab/a/home/walk-shell")
[[ "$tty" == /dev/pts/* ]] || fail "A's shell runs on \"$tty\", not a pseudo-terminal"
shot "${main[b]}" two-hosts-b-remote-shell
shot "${main[a]}" two-hosts-a-remote-shell
echo "B's remote tab of A ran: 42 on $tty"
if [ -n "${VEXA_LAB_TYPING_BENCH:-}" ]; then
    # bench/typing/remote-tab: the typing figures of B's remote tab beside a local tab's, then no more walk.
    step="the typing bench"
    TYPING_BENCH_REMOTE_WINDOW=${main[b]} TYPING_BENCH_REMOTE_TRACE=$lab/b/stage.trace \
        TYPING_BENCH_REMOTE_HOST_TRACE=$lab/a/stage.trace "$VEXA_LAB_TYPING_BENCH" ||
        fail "the typing bench failed"
    exit 0
fi

# --- B's link drops: B's tab of A comes back by itself ------------------------------------------------
# B's network link goes down, for 5 s and then past the 30 s a silent peer is given; when it is up again
# nobody does anything but click into B's terminal and type: B's remote tab reconnects to A's same shell by
# itself, and a
# command typed into it runs in A again.
for outage in 5 40; do
    step="B's link down for $outage s"
    "$lab_script" link "$lab" b down || fail "B's link did not go down"
    sleep "$outage"
    "$lab_script" link "$lab" b up || fail "B's link did not come up"
    shot "${main[b]}" "two-hosts-b-link-up-after-$outage"
    step="B's tab of A back after $outage s"
    rm -f "$lab/a/home/walk-back-$outage"
    until_true 120 ran_in_a "walk-back-$outage" ||
        fail "B's tab of A did not come back: $(cat "$lab/a/home/walk-back-$outage" 2>/dev/null)"
    [ "$(sed -n 2p "$lab/a/home/walk-back-$outage")" = "$tty" ] ||
        fail "B's tab came back to \"$(sed -n 2p "$lab/a/home/walk-back-$outage")\", not A's shell on $tty"
    shot "${main[b]}" "two-hosts-b-back-after-$outage"
    echo "B's tab of A came back by itself after $outage s without a link, to the shell on $tty"
done
