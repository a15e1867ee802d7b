#!/bin/bash
# `vexa-push-gateway setup` on a fresh state folder: the broker and gateway it configured (started from
# its own unit files, without systemd) register a device over the authority it made, and the STUN server
# beside them answers a Binding request; the line it prints for devices sets the app's settings, and runs
# from the build tree as printed (the app named by its path there, by its name once on PATH); a second run
# changes no file; what it cannot set up is refused with the reason.
set -u
gateway=$1
work=$(mktemp -d)
pids=()
keeper_pid=
cleanup() {
    for pid in "${pids[@]}" $keeper_pid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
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
hashes() { (cd "$state" && find . -type f -print0 | sort -z | xargs -0 sha256sum; stat -c '%n %a' . ./*); }

setup --state-dir "$state" >"$work/first.out" 2>&1 || { cat "$work/first.out"; fail "first setup"; echo "$passed passed, $failed failed"; exit 1; }
ok
expect "state folder is 0700" test "$(stat -c %a "$state")" = 700
expect "authority key is private" test "$(stat -c %a "$state/authority.key")" = 600
expect "server certificate names localhost" sh -c "openssl x509 -in '$state/server.pem' -noout -ext subjectAltName | grep -q 'DNS:localhost'"
expect "server certificate is signed by the authority" openssl verify -CAfile "$state/authority.pem" "$state/server.pem"

# The services as the units start them.
for unit in vexa-push-broker vexa-push-gateway vexa-push-stun; do
    command=$(sed -n 's/^ExecStart=//p' "$state/$unit.service")
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it (no quotes in it)
    $command >"$work/$unit.log" 2>&1 &
    pids+=($!)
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
# Nothing but its configured port: a listener option in the wrong place opens the broker's default one too.
expect "the broker listens on its own port only" sh -c "ss -Hltnp | grep 'pid=${pids[0]},' | awk '{print \$4}' \
    | sed 's/.*://' | sort -u | tr '\n' ' ' | grep -qx '$broker_port '"
expect "the broker's certificate is trusted under its URL's name" sh -c "openssl s_client -connect localhost:$broker_port \
    -verify_hostname localhost -CAfile '$state/authority.pem' -verify_return_error </dev/null >/dev/null 2>&1"

# A Binding request to the STUN server, as a connection's agent sends it without any account.
binding() {
    python3 - "$1" <<'PY'
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
tid = os.urandom(12)
for _ in range(20):
    s.sendto(struct.pack("!HHI", 1, 0, 0x2112A442) + tid, ("127.0.0.1", int(sys.argv[1])))
    try:
        data, _ = s.recvfrom(2048)
    except socket.timeout:
        continue
    sys.exit(0 if data[:2] == b"\x01\x01" and data[8:20] == tid else 1)
sys.exit(1)
PY
}
expect "the STUN server answers a Binding request" binding "$stun_port"
expect "the STUN server relays nothing" grep -qx 'stun-only' "$state/stun.conf"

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
if [ "$(id -u)" = 0 ]; then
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
