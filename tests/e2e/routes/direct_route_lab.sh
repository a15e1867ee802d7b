#!/bin/sh
# Two hosts in two network namespaces on a veth pair, each with its own /run, system bus, Avahi
# responder and session bus with a keyring holding its registry of paired devices, find each other's direct-route service and run one exchange. Everything made here is
# removed on every exit. Needs root (network namespaces); without it the test is skipped.
set -u
PEER="$1"
if [ "$(id -u)" != 0 ]; then
    echo "skipped: network namespaces need root"
    exit 77
fi
for tool in ip unshare dbus-daemon dbus-run-session avahi-daemon gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done

TAG="vx$$"
NS_A="vexa-lab-$$-a"
NS_B="vexa-lab-$$-b"
# The run's folder is named by its pid too, so that the next run can tell a killed run's from a live one's.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-direct-route-lab-$$.XXXXXX")
stop_hosts() {
    for ns in "$NS_A" "$NS_B"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    done
    sleep 0.2
    for ns in "$NS_A" "$NS_B"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    done
}
cleanup() {
    stop_hosts
    for ns in "$NS_A" "$NS_B"; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$WORK"
}
# Killed (a time-out, Ctrl+C), the run ends through its exit, which cleans up; a signal trapped by cleanup
# alone would go on with the rest of the script.
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# What runs killed outright left behind: namespaces are named by the pid of their run, which is gone or, given
# anew, this run's own. A live run's namespaces are never touched.
for ns in $(ip netns list | cut -d' ' -f1); do
    case $ns in vexa-lab-*-[ab]) ;; *) continue ;; esac
    pid=${ns#vexa-lab-}; pid=${pid%-?}
    case $pid in '' | *[!0-9]*) continue ;; esac
    [ "$pid" = $$ ] || ! kill -0 "$pid" 2>/dev/null || continue
    for leftover in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$leftover" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
done
for folder in "${TMPDIR:-/tmp}"/vexa-direct-route-lab-*; do
    [ -d "$folder" ] || continue
    pid=${folder##*/vexa-direct-route-lab-}; pid=${pid%%.*}
    case $pid in '' | *[!0-9]*) continue ;; esac
    [ "$pid" = $$ ] || ! kill -0 "$pid" 2>/dev/null || continue
    [ "$folder" = "$WORK" ] || rm -rf "$folder"
done

ip netns add "$NS_A" && ip netns add "$NS_B" || { echo "skipped: cannot create network namespaces"; exit 77; }
# A link of this pid is one a run killed before it moved it left.
ip link del "${TAG}a" 2>/dev/null
ip link add "${TAG}a" type veth peer name "${TAG}b" || { echo "skipped: cannot create a veth pair"; exit 77; }
ip link set "${TAG}a" netns "$NS_A"
ip link set "${TAG}b" netns "$NS_B"
ip -n "$NS_A" addr add 10.251.0.1/24 dev "${TAG}a"
ip -n "$NS_B" addr add 10.251.0.2/24 dev "${TAG}b"
for ns in "$NS_A" "$NS_B"; do ip -n "$ns" link set lo up; done
ip -n "$NS_A" link set "${TAG}a" up
ip -n "$NS_B" link set "${TAG}b" up

FINGERPRINT=ABCDEF0123456789ABCDEF0123456789

# NetworkManager on each host is python3-dbusmock's template, read by the peers through libnm. The
# system interpreter: a version manager's python3 first on PATH does not see the Debian module.
NM_MOCK=""
if /usr/bin/python3 -c "import dbusmock, dbus" 2>/dev/null; then
    NM_MOCK="$(dirname "$0")/nm_mock.py"
else
    echo "note: python3-dbusmock does not import; the hosts take their interface for Wi-Fi without NetworkManager"
fi
export NM_MOCK
# Each host's system bus lets any of its processes own a name: the responder and the mock need theirs.
SYSTEM_BUS_CONFIG="$(cd "$(dirname "$0")/../common" && pwd)/open-system-bus.conf"
export SYSTEM_BUS_CONFIG

# Inside a host's own session bus: its login keyring, created and unlocked by a non-empty password
# (an empty one makes the keyring ask on a display), and for the session modes the registry that
# pairs the two devices, written there before the peer reads it.
HOST_SESSION="$WORK/host-session.sh"
cat >"$HOST_SESSION" <<'SESSION'
#!/bin/sh
printf lab | gnome-keyring-daemon --unlock --components=secrets >/dev/null || { echo "the keyring did not start"; exit 70; }
peer="$1"; shift
case "$1" in session-*) "$peer" pair "$2" || exit 71;; esac
exec "$peer" "$@"
SESSION
chmod +x "$HOST_SESSION"
export HOST_SESSION

# One host: its own /run (so its system bus and responder are its own), HOME, data folder (where its
# keyring lives) and runtime folder; no display, so nothing on the way can wait on a prompt.
run_host() {
    ns="$1"; name="$2"; shift 2
    mkdir -p "$WORK/$name/home" "$WORK/$name/runtime" "$WORK/$name/data"
    chmod 700 "$WORK/$name/runtime" "$WORK/$name/data"
    # Its own host name too: two responders with one name would fight over it.
    ip netns exec "$ns" unshare --mount --uts --propagation private sh -c '
        hostname "vexa-lab-$6" &&
        mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon &&
        dbus-daemon --config-file="$SYSTEM_BUS_CONFIG" --fork --nopidfile >/dev/null 2>&1 &&
        { [ -z "$NM_MOCK" ] || /usr/bin/python3 "$NM_MOCK" "$5" Lab 0; } &&
        avahi-daemon --daemonize --no-drop-root --no-chroot --no-rlimits >/dev/null 2>&1 && avahi-daemon --check &&
        sleep 1 &&
        unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS &&
        HOME="$0" XDG_RUNTIME_DIR="$1" XDG_DATA_HOME="$0/../data" VEXA_LAB_FACTS="${NM_MOCK:+system}" \
            exec dbus-run-session -- "$HOST_SESSION" "$2" "$3" "$4" "$5" $7' \
        "$WORK/$name/home" "$WORK/$name/runtime" "$PEER" "$1" "$2" "$3" "$name" "${4:-}"
}

# A keyring that was never unlocked, with no display for its prompt: the peer reports that it cannot
# read its registry and ends, rather than aborting.
mkdir -p "$WORK/locked/home" "$WORK/locked/runtime" "$WORK/locked/data"
chmod 700 "$WORK/locked/runtime" "$WORK/locked/data"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$WORK/locked/home" \
    XDG_RUNTIME_DIR="$WORK/locked/runtime" XDG_DATA_HOME="$WORK/locked/data" \
    timeout 60 dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; exec "$0" pair a' \
    "$PEER" >"$WORK/locked.log" 2>&1
LOCKED=$?
if [ "$LOCKED" != 70 ] || ! grep -q "^failed: pairing.keychain.error" "$WORK/locked.log"; then
    cat "$WORK/locked.log"
    echo "a locked keyring ended the peer with $LOCKED"
    exit 1
fi

run_host "$NS_A" a host "$FINGERPRINT" "${TAG}a" >"$WORK/host.log" 2>&1 &
HOST=$!
run_host "$NS_B" b client "$FINGERPRINT" "${TAG}b" >"$WORK/client.log" 2>&1
CLIENT=$?
wait "$HOST"
HOST_STATUS=$?
cat "$WORK/host.log" "$WORK/client.log"
if [ "$CLIENT" != 0 ] || [ "$HOST_STATUS" != 0 ]; then
    echo "failed: client $CLIENT, host $HOST_STATUS"
    exit 1
fi
grep -q "answer ANSWER:OFFER from 10.251.0.1" "$WORK/client.log" || exit 1
if [ -n "$NM_MOCK" ]; then
    grep -q "facts ${TAG}b kind=wifi ssid=Lab metered=0" "$WORK/client.log" || { echo "libnm did not read the mock"; exit 1; }
fi
grep -q "offer OFFER from 10.251.0.2 to 10.251.0.1 route sameNetwork" "$WORK/host.log" || exit 1
echo "direct exchange between the two hosts"

# Then two paired Macs: the viewer's session model connects to the host's over the real engine, and
# shows the connection's status (with a display, its details page as PNGs in the build's artifacts).
stop_hosts
export VEXA_LAB_DISPLAY="${DISPLAY:-}"
VEXA_LAB_ARTIFACTS="$(cd "$(dirname "$PEER")/.." && pwd)/test-artifacts"
mkdir -p "$VEXA_LAB_ARTIFACTS"
export VEXA_LAB_ARTIFACTS
run_host "$NS_A" a session-host a "${TAG}a" 10.251.0.1 >"$WORK/session-host.log" 2>&1 &
HOST=$!
run_host "$NS_B" b session-client b "${TAG}b" 10.251.0.2 >"$WORK/session-client.log" 2>&1
CLIENT=$?
wait "$HOST"
HOST_STATUS=$?
cat "$WORK/session-host.log" "$WORK/session-client.log"
if [ "$CLIENT" != 0 ] || [ "$HOST_STATUS" != 0 ]; then
    echo "failed: session client $CLIENT, session host $HOST_STATUS"
    exit 1
fi
for name in host client; do
    grep -q "^paired .* in the keyring" "$WORK/session-$name.log" || { echo "the $name's registry is not in its keyring"; exit 1; }
done
for name in a b; do
    [ -f "$WORK/$name/data/keyrings/login.keyring" ] || { echo "host $name has no keyring of its own"; exit 1; }
done
grep -q "direct.attempt route=sameNetwork" "$WORK/session-client.log" || exit 1
grep -q "frame=permission received" "$WORK/session-client.log" || exit 1
grep -q "viewer ended the link" "$WORK/session-host.log" || exit 1
grep -q "^status chip=Same network · UDP$" "$WORK/session-client.log" || { echo "no same-network chip"; exit 1; }
grep -q "^status diagram=connection.lan.diagram$" "$WORK/session-client.log" || { echo "no LAN diagram"; exit 1; }
grep -q "^status local=10.251.0.2 peer=10.251.0.1$" "$WORK/session-client.log" || { echo "addresses missing"; exit 1; }
echo "the viewer's outgoing link connected over the direct route and a terminal frame crossed"
