#!/bin/bash
# `vexa-push-gateway setup` on a fresh state folder: the broker and gateway it configured (started from its
# own unit files as systemd would start them: their condition, user, descriptors and sandbox) register a
# device over the authority it made, the device's MQTT session gets through the gateway to the broker while
# one address holds a flood of idle connections, and a connection that sends no CONNECT is closed within
# seconds; the STUN server beside them answers a Binding request with the mapped address alone and refuses
# an Allocate, also when its configuration is gone; the line it prints for devices sets the app's settings,
# and runs from the build tree as printed (the app named by its path there, by its name once on PATH); a
# second run changes no file; what it cannot set up is refused with the reason.
set -u
gateway=$1
# As root, setup makes the services' system user: the test sees a /etc of its own, so that this machine's
# accounts stay as they were.
if [ "$(id -u)" = 0 ] && [ -z "${VEXA_SETUP_TEST_ETC:-}" ]; then
    layer=$(mktemp -d)
    unshare --mount --propagation private -- bash -c '
        set -e
        mount -t tmpfs setup-test-etc "$1"
        mkdir "$1/upper" "$1/work"
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
        shift
        VEXA_SETUP_TEST_ETC=1 exec "$@"' setup-test "$layer" "$0" "$@"
    status=$?
    rmdir "$layer"
    exit $status
fi
# Not in /tmp: the services' private /tmp would hide it. Under the build tree when others may pass through
# every folder above it, else under /var/lib.
parent=$PWD
d=$PWD
while [ "$d" != / ]; do
    [ $((0$(stat -c %a "$d") & 1)) -eq 1 ] || { parent=/var/lib; break; }
    d=$(dirname "$d")
done
work=$(mktemp -d -p "$parent" vexa-push-setup.XXXXXX)
# The services' user reaches the state folder through it.
chmod 711 "$work"
# It also loads the gateway and its libraries from the build tree: a folder above it that lets no one else
# through (a clone in a folder of mktemp's is 0700) lets others pass, not list, while the test runs.
let_through=()
d=$(dirname "$(readlink -f "$gateway")")
while [ "$d" != / ]; do
    mode=$(stat -c %a "$d")
    if [ $((0$mode & 1)) -eq 0 ]; then
        let_through+=("$mode:$d")
        chmod o+x "$d"
    fi
    d=$(dirname "$d")
done
pids=()
keeper_pid=
cleanup() {
    for pid in "${pids[@]}" $keeper_pid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
    for entry in "${let_through[@]}"; do chmod "${entry%%:*}" "${entry#*:}"; done
}
trap cleanup EXIT

passed=0
failed=0
ok() {
    passed=$((passed + 1))
}
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}
expect() {
    local what=$1
    shift
    if "$@"; then ok; else fail "$what"; fi
}

# Two TCP ports kept for this test while it runs and a UDP port free now (keep_ports.py says how).
coproc keeper { "$(dirname "$0")/keep_ports.py" --udp; }
# shellcheck disable=SC2154 # set by coproc
keeper_pid=$keeper_PID
read -r port broker_port stun_port <&"${keeper[0]}"
state=$work/state
setup() {
    "$gateway" setup --host localhost --port "$port" --broker-port "$broker_port" --stun-port "$stun_port" \
        --listen 127.0.0.1 "$@"
}
hashes() { (cd "$state" && find . -type f -print0 | sort -z | xargs -0 sha256sum; stat -c '%n %a %U %G' . ./*); }
setting() { sed -n "s/^$2=//p" "$1"; }

# A unit's service started as systemd starts it, in the background (its pid in $started): nothing when its
# condition fails; as root, as its user with its descriptors, without new privileges or capabilities beyond
# its ambient ones, the system read-only but for its writable paths, and its own /tmp and no homes as it asks.
start_unit() {
    local unit=$1 log=$2 condition command
    started=
    condition=$(setting "$unit" ConditionPathExists)
    [ -z "$condition" ] || [ -e "$condition" ] || return 1
    command=$(setting "$unit" ExecStart)
    if [ "$(id -u)" != 0 ]; then
        # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it (no quotes in it)
        $command >"$log" 2>&1 &
        started=$!
        return 0
    fi
    local user caps limit
    user=$(setting "$unit" User)
    user=${user:-root}
    limit=$(setting "$unit" LimitNOFILE)
    caps=$(setting "$unit" AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g')
    # shellcheck disable=SC2086 # as above
    unshare --mount --propagation private -- bash -c '
        set -e
        system=$1 writable=$2 private=$3 home=$4 nnp=$5 user=$6 limit=$7 caps=$8
        shift 8
        if [ "$system" = strict ]; then
            [ -z "$writable" ] || mount --bind "$writable" "$writable"
            for mount in $(awk "{ print \$2 }" /proc/self/mounts | sort -u); do
                case $mount in /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | "$writable") continue ;; esac
                mount -o remount,bind,ro "$mount" 2>/dev/null || true
            done
        fi
        if [ "$private" = yes ]; then mount -t tmpfs private-tmp /tmp; mount -t tmpfs private-tmp /var/tmp; fi
        for dir in /home /root /run/user; do
            [ -d "$dir" ] || continue
            case $home in
            yes) mount -t tmpfs -o ro,mode=0755 no-home "$dir" ;;
            read-only) mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" ;;
            esac
        done
        ulimit -n "${limit:-1024}"
        privileges=()
        [ "$nnp" != yes ] || privileges+=(--no-new-privs)
        if [ "$user" != root ]; then
            privileges+=(--reuid="$user" --regid="$(id -g "$user")" --init-groups)
            if [ -n "$caps" ]; then
                privileges+=(--inh-caps=-all,+"$caps" --ambient-caps=+"$caps" --bounding-set=-all,+"$caps")
            else
                privileges+=(--inh-caps=-all --bounding-set=-all)
            fi
        fi
        exec setpriv "${privileges[@]}" -- "$@"' start-unit "$(setting "$unit" ProtectSystem)" \
        "$(setting "$unit" ReadWritePaths)" "$(setting "$unit" PrivateTmp)" "$(setting "$unit" ProtectHome)" \
        "$(setting "$unit" NoNewPrivileges)" "$user" "$limit" "$caps" $command >"$log" 2>&1 &
    started=$!
}

setup --state-dir "$state" >"$work/first.out" 2>&1 || { cat "$work/first.out"; fail "first setup"; echo "$passed passed, $failed failed"; exit 1; }
ok
expect "authority key is private" test "$(stat -c %a "$state/authority.key")" = 600
expect "server certificate names localhost" sh -c "openssl x509 -in '$state/server.pem' -noout -ext subjectAltName | grep -q 'DNS:localhost'"
expect "server certificate is signed by the authority" openssl verify -CAfile "$state/authority.pem" "$state/server.pem"

# Who the services run as, and what they may do: a system user of their own (as root), no new privileges,
# the system read-only, no homes, a /tmp of their own, nothing written but the state folder, and no
# capability (their ports are above 1024 here).
if [ "$(id -u)" = 0 ]; then
    services_user=vexa-push
    expect "the services' user exists, without a home or a shell" sh -c "getent passwd vexa-push | grep -q ':/nonexistent:/usr/sbin/nologin$'"
    expect "the state folder is root's, shared with the services' group" test "$(stat -c '%U %G %a' "$state")" = "root vexa-push 1770"
    expect "the services cannot read the authority's key" sh -c "! runuser -u vexa-push -- cat '$state/authority.key' >/dev/null 2>&1"
    expect "the broker's accounts are the services' to rewrite" test "$(stat -c %U "$state/dynamic-security.json")" = vexa-push
else
    services_user=$(id -un)
    expect "state folder is 0700" test "$(stat -c %a "$state")" = 700
fi
expect "the broker does not run as root" grep -qx "user $services_user" "$state/mosquitto.conf"
for unit in vexa-push-broker vexa-push-gateway vexa-push-stun; do
    for line in "User=$services_user" NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
        "ReadWritePaths=$state" CapabilityBoundingSet=; do
        expect "$unit has $line" grep -qxF "$line" "$state/$unit.service"
    done
    expect "$unit has no ambient capability" sh -c "! grep -q '^AmbientCapabilities=' '$state/$unit.service'"
    if command -v systemd-analyze >/dev/null; then
        expect "$unit is a unit systemd takes" sh -c "systemd-analyze verify '$state/$unit.service' 2>&1 | { ! grep .; }"
    fi
done
expect "the broker gets more descriptors than connections" test "$(setting "$state/vexa-push-broker.service" LimitNOFILE)" -gt \
    "$(sed -n 's/^max_connections //p' "$state/mosquitto.conf")"

# The services as the units start them.
for unit in vexa-push-broker vexa-push-gateway vexa-push-stun; do
    start_unit "$state/$unit.service" "$work/$unit.log" || fail "$unit did not start"
    pids+=($started)
done

token=$(openssl rand -hex 32)
secret=$(openssl rand -hex 32)
register() {
    curl -s -o "$work/answer" -w '%{http_code}' --cacert "$1" -H 'Content-Type: application/json' \
        --data "{\"token\":\"$token\",\"environment\":\"sandbox\",\"secret\":\"$secret\"}" \
        "https://localhost:$port/device/register"
}
# The gateway answers 503 until its broker connection is up.
status=000
for _ in $(seq 100); do
    status=$(register "$state/authority.pem")
    [ "$status" = 200 ] && break
    sleep 0.1
done
if [ "$status" = 200 ] && grep -qx "{\"broker\":\"mqtts://localhost:$broker_port\"}" "$work/answer"; then
    ok
else
    fail "registration answered $status $(cat "$work/answer" 2>/dev/null)"
    cat "$work/vexa-push-broker.log" "$work/vexa-push-gateway.log"
fi
for pid in "${pids[@]}"; do
    expect "service $pid runs as $services_user" test "$(ps -o user= -p "$pid")" = "$services_user"
done
# The broker has no port of its own: the gateway keeps its listener, on the broker's port alone.
expect "the broker listens on no port" sh -c "! ss -Hltnp | grep -q 'pid=${pids[0]},'"
expect "the gateway listens on its port and the broker's" sh -c "ss -Hltnp | grep 'pid=${pids[1]},' | awk '{print \$4}' \
    | sed 's/.*://' | sort -un | tr '\n' ' ' | grep -qx '$(printf '%s\n' "$port" "$broker_port" | sort -n | tr '\n' ' ')'"
expect "the broker's certificate is trusted under its URL's name" sh -c "openssl s_client -connect localhost:$broker_port \
    -verify_hostname localhost -CAfile '$state/authority.pem' -verify_return_error </dev/null >/dev/null 2>&1"

# The device's MQTT session: CONNECT with its token and secret, answered with success. Prints the reason
# code, or "none".
mqtt_connect() {
    python3 - "$broker_port" "$state/authority.pem" "$token" "$secret" <<'PY'
import socket, ssl, struct, sys
port, authority, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def string(text):
    return struct.pack("!H", len(text)) + text.encode()
def length(n):
    out = b""
    while True:
        byte, n = n % 128, n // 128
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out
try:
    context = ssl.create_default_context(cafile=authority)
    s = context.wrap_socket(socket.create_connection(("localhost", port), timeout=10), server_hostname="localhost")
    # MQTT 5, user name, password and a clean start; no properties.
    body = string("MQTT") + bytes([5, 0xC2]) + struct.pack("!H", 30) + b"\x00" + string(user) + string(user) + string(password)
    s.sendall(b"\x10" + length(len(body)) + body)
    answer = b""
    while len(answer) < 4:
        more = s.recv(4 - len(answer))
        if not more:
            break
        answer += more
    print(answer[3] if len(answer) == 4 and answer[0] == 0x20 else "none")
except OSError as error:
    print("none", error)
PY
}
# A connection that never sends its CONNECT is closed within seconds (a broker alone waits 90).
silent_closed() {
    python3 - "$broker_port" <<'PY'
import select, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
ready, _, _ = select.select([s], [], [], 20)
sys.exit(0 if ready and s.recv(1) == b"" else 1)
PY
}
expect "a connection that sends no CONNECT is closed within seconds" silent_closed
# Idle TCP connections from one address, more than the broker's 1,024 descriptors under systemd held.
mkfifo "$work/flood.in" "$work/flood.out"
"$(dirname "$0")/idle_flood.py" "$broker_port" 127.0.0.2 1100 <"$work/flood.in" >"$work/flood.out" &
pids+=($!)
exec {ask}>"$work/flood.in" {answer}<"$work/flood.out"
read -r opened <&"$answer"
expect "the flood is open" test "$opened" = open
expect "a device's session reaches the broker through a flood from elsewhere" test "$(mqtt_connect)" = 0
echo ask >&"$ask"
read -r ended <&"$answer"
expect "the flooding address holds no more than its share ($ended of 1100 ended)" test "$ended" -ge 1068

# STUN, as a connection's agent asks it without any account: a Binding request, answered with the mapped
# address alone (32 bytes), and an Allocate, which gets no relay. Prints what the answer was.
stun() { # <address> <port> binding|allocate
    python3 - "$@" <<'PY'
import os, socket, struct, sys
host, port, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
tid = os.urandom(12)
if kind == "binding":
    request = struct.pack("!HHI", 1, 0, 0x2112A442) + tid
else:
    # REQUESTED-TRANSPORT: UDP.
    request = struct.pack("!HHI", 3, 8, 0x2112A442) + tid + struct.pack("!HHI", 0x0019, 4, 17 << 24)
for _ in range(8 if kind == "binding" else 4):
    s.sendto(request, (host, port))
    try:
        data, _ = s.recvfrom(2048)
    except socket.timeout:
        continue
    if data[8:20] != tid:
        continue
    if data[:2] == b"\x01\x01":
        print("binding", len(data))
    elif data[:2] == b"\x01\x03":
        print("relay")
    else:
        print("refused")
    sys.exit(0)
print("no answer")
PY
}
expect "the STUN server answers a Binding request with the mapped address alone" test "$(stun 127.0.0.1 "$stun_port" binding)" = "binding 32"
allocate=$(stun 127.0.0.1 "$stun_port" allocate)
expect "the STUN server refuses an Allocate ($allocate)" test "$allocate" != relay
expect "the STUN server relays nothing" grep -qx 'stun-only' "$state/stun.conf"
# Its configuration gone (as after a purge): the unit does not start, and its command alone, in a network of
# its own (it takes coturn's own port then), still relays nothing.
mv "$state/stun.conf" "$work/stun.conf"
if start_unit "$state/vexa-push-stun.service" "$work/unconfigured-stun.log"; then
    pids+=($started)
    fail "without its configuration the STUN unit started"
else
    ok
fi
if [ "$(id -u)" = 0 ]; then
    # With coturn's defaults it needs an address beside loopback, and what it writes goes to folders of its own.
    command=$(setting "$state/vexa-push-stun.service" ExecStart)
    answers=$(unshare --net --mount --propagation private -- bash -c "
        ip link set lo up
        ip link add bare0 type veth peer name bare1
        ip addr add 10.254.0.1/24 dev bare0
        ip link set bare0 up
        ip link set bare1 up
        for dir in /var/log /var/tmp /var/lib/turn /run; do [ -d \$dir ] && mount -t tmpfs bare-stun \$dir; done
        $command >'$work/bare-stun.log' 2>&1 &
        server=\$!
        $(declare -f stun)
        for _ in \$(seq 50); do ss -Hlun | grep -q '10.254.0.1:3478 ' && break; sleep 0.1; done
        stun 10.254.0.1 3478 binding
        stun 10.254.0.1 3478 allocate
        kill \$server")
    expect "the STUN command alone answers a Binding request ($answers)" test "${answers%% *}" = binding
    expect "the STUN command alone refuses an Allocate ($answers)" test "${answers#*$'\n'}" != relay
fi
mv "$work/stun.conf" "$state/stun.conf"

# The device's line, run on a device whose settings already hold something else, with the build tree not
# on PATH: the app's own command (beside the gateway in the build) takes the gateway and its STUN server
# and keeps its own copy of the authority.
line=$(sed -n 's/^  \(printf .*\)$/\1/p' "$work/first.out")
case $line in
*"| $(dirname "$gateway")/vexa --set-push-gateway 'https://localhost:$port' --stun 'stun:localhost:$stun_port' --trust -") ok ;;
*) fail "the device line does not name the build's app by its path: $line" ;;
esac
device=$work/device
mkdir -p "$device/vexa"
echo '{"keep.this": 1}' >"$device/vexa/dev.quenmor.vexa.json"
if XDG_CONFIG_HOME=$device XDG_DATA_HOME=$device/data bash -c "$line" >/dev/null; then
    python3 - "$device/vexa/dev.quenmor.vexa.json" "https://localhost:$port" "$state/authority.pem" "$device/data" \
        "$stun_port" <<'PY' || fail "device settings"
import json, os, stat, sys
settings = json.load(open(sys.argv[1]))
assert settings["keep.this"] == 1, settings
assert settings["push.gateway.production"] == sys.argv[2], settings
assert settings["push.gateway.development"] == sys.argv[2], settings
assert settings["stun.primaryHost"] == "localhost", settings
assert settings["stun.primaryPort"] == int(sys.argv[5]), settings
copy = settings["push.gateway.trustedAuthorities"]
assert copy.startswith(sys.argv[4] + "/vexa/"), settings
assert stat.S_IMODE(os.stat(os.path.dirname(copy)).st_mode) == 0o700, copy
assert open(copy).read() == open(sys.argv[3]).read(), settings
PY
    [ "$(register "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["push.gateway.trustedAuthorities"])' \
        "$device/vexa/dev.quenmor.vexa.json")")" = 200 ] && ok || fail "registration over the device's copy of the authority"
else
    fail "the device line failed: $line"
fi
# Again, with the services running on its ports and the build tree on PATH: nothing changes, and the
# line names the app as an install does.
before=$(hashes)
if PATH="$(dirname "$gateway"):$PATH" setup --state-dir "$state" >"$work/second.out" 2>&1 &&
    grep -q '^Nothing changed' "$work/second.out"; then ok; else
    fail "second setup: $(cat "$work/second.out")"
fi
expect "second setup changed no file" test "$before" = "$(hashes)"
expect "the line names the app on PATH by its name" grep -q "^  printf .* | vexa --set-push-gateway " "$work/second.out"

# Refusals, each with its reason and before anything is written.
refused() {
    local what=$1 reason=$2 dir=$3
    shift 3
    if "$gateway" setup "$@" --state-dir "$dir" >"$work/refused.out" 2>&1; then
        fail "$what was not refused"
    elif ! grep -qF "$reason" "$work/refused.out"; then
        fail "$what: wrong reason: $(cat "$work/refused.out")"
    else
        ok
    fi
}
for host in bad_host '*.example.org' 'a..b' '-x.example.org' 'x-.example.org' 'two words' '999.1.1.1' \
    "$(printf 'a%.0s' $(seq 64)).example.org"; do
    refused "host $host" "cannot go in a certificate" "$work/bad-host" --host "$host" --port "$port" \
        --broker-port "$broker_port" --stun-port "$stun_port"
done
expect "a refused host name wrote nothing" test ! -e "$work/bad-host"
refused "the running gateway's port" "port $port (the gateway) is already in use" "$work/busy" \
    --host localhost --port "$port" --broker-port 1 --stun-port 1 --listen 127.0.0.1
refused "the running broker's port" "port $broker_port (the broker) is already in use" "$work/busy-broker" \
    --host localhost --port 1 --broker-port "$broker_port" --stun-port 1 --listen 127.0.0.1
refused "the running STUN server's port" "port $stun_port (the STUN server) is already in use" "$work/busy-stun" \
    --host localhost --port 1 --broker-port 2 --stun-port "$stun_port" --listen 127.0.0.1
expect "a refused port wrote nothing" test ! -e "$work/busy" -a ! -e "$work/busy-broker" -a ! -e "$work/busy-stun"
long=$work/$(printf 'l%.0s' $(seq 100))
refused "a state folder too long for the broker's socket" "too long for the broker's socket" "$long" \
    --host localhost --port "$port" --broker-port "$broker_port" --stun-port "$stun_port"
expect "a refused state folder was not made" test ! -e "$long"
if [ "$(id -u)" = 0 ]; then
    mkdir -m 700 "$work/closed"
    refused "a state folder the services cannot reach" "cannot reach the state folder through $work/closed" \
        "$work/closed/state" --host localhost --port 1 --broker-port 2 --stun-port 3 --listen 127.0.0.1
    expect "a state folder the services cannot reach was not made" test ! -e "$work/closed/state"
    mkdir -m 700 "$work/theirs"
    chown 65534 "$work/theirs"
    refused "another user's folder" "is owned by" "$work/theirs" --host localhost --port "$port" \
        --broker-port "$broker_port" --stun-port "$stun_port"
    expect "another user's folder is left alone" test -z "$(ls -A "$work/theirs")"
else
    echo "not root: the other user's folder is not tried"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
