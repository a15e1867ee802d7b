#!/bin/sh
# The real app in a network namespace of its own: a Wi-Fi link (as NetworkManager's stand-in reports it)
# whose default router has a fixed neighbour entry, and its own system bus for the stand-in; the display,
# the session bus and the accessibility bus are the test environment's. Needs root; skipped without it.
set -u
APP="$1"
ARTIFACTS="$2"
HERE=$(dirname "$0")
if [ "$(id -u)" != 0 ]; then
    echo "skipped: network namespaces need root"
    exit 77
fi
for tool in ip unshare dbus-daemon import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done
/usr/bin/python3 -c "import dbusmock, dbus, gi" 2>/dev/null || { echo "skipped: python3-dbusmock or python3-gi is missing"; exit 77; }

TAG="vs$$"
NS="vexa-settings-$$"
ROUTER_NS="vexa-settings-$$-r"
WORK=$(mktemp -d)
cleanup() {
    for ns in "$NS" "$ROUTER_NS"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    done
    sleep 0.2
    for ns in "$NS" "$ROUTER_NS"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$WORK"
}
# Killed (a time-out, Ctrl+C), the run ends through its exit, which cleans up; a signal trapped by cleanup
# alone would go on with the rest of the script.
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# What runs killed outright left behind: namespaces are named by the pid of their run, which is gone or, given
# anew, this run's own. A live run's namespaces are never touched.
for ns in $(ip netns list | cut -d' ' -f1); do
    case $ns in vexa-settings-*) ;; *) continue ;; esac
    pid=${ns#vexa-settings-}; pid=${pid%-r}
    case $pid in '' | *[!0-9]*) continue ;; esac
    [ "$pid" = $$ ] || ! kill -0 "$pid" 2>/dev/null || continue
    for leftover in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$leftover" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
done

ip netns add "$NS" && ip netns add "$ROUTER_NS" || { echo "skipped: cannot create network namespaces"; exit 77; }
# A link of this pid is one a run killed before it moved it left.
ip link del "${TAG}w" 2>/dev/null
ip link add "${TAG}w" type veth peer name "${TAG}r" || { echo "skipped: cannot create a veth pair"; exit 77; }
ip link set "${TAG}w" netns "$NS"
ip link set "${TAG}r" netns "$ROUTER_NS"
ip -n "$NS" addr add 10.252.0.2/24 dev "${TAG}w"
ip -n "$ROUTER_NS" addr add 10.252.0.1/24 dev "${TAG}r"
for ns in "$NS" "$ROUTER_NS"; do ip -n "$ns" link set lo up; done
ip -n "$NS" link set "${TAG}w" up
ip -n "$ROUTER_NS" link set "${TAG}r" up
ip -n "$NS" route add default via 10.252.0.1
ip -n "$NS" neigh replace 10.252.0.1 lladdr aa:bb:cc:dd:ee:01 dev "${TAG}w" nud permanent


# Only /run/dbus is the namespace's own: the test environment's runtime folders stay reachable.
ip netns exec "$NS" unshare --mount --propagation private sh -c '
    mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus &&
    dbus-daemon --config-file="$0" --fork --nopidfile >/dev/null 2>&1 &&
    /usr/bin/python3 "$1" "$2" "Lab Net" 0 &&
    exec /usr/bin/python3 "$3" "$4" "$5" "Lab Net" 10.252.0.1 aa:bb:cc:dd:ee:01' \
    "$HERE/../common/open-system-bus.conf" "$HERE/../routes/nm_mock.py" "${TAG}w" "$HERE/allowed_networks_e2e.py" "$APP" "$ARTIFACTS"
