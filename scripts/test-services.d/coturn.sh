# A STUN server on loopback for the transport tests (sourced by scripts/test-env).
# Exports VEXA_TEST_STUN_URL; the server's pid goes to $VEXA_TEST_SERVICES/pids.
if command -v turnserver >/dev/null; then
  # Up once it answers a binding request; a port taken since the probe (it binds UDP and TCP there) it
  # reports and keeps trying, so that server goes and the next try takes another port.
  _vexa_stun_answers() {
    python3 - "$1" <<'PY' 2>/dev/null
import os, socket, struct, sys
s = socket.socket(type=socket.SOCK_DGRAM)
s.settimeout(0.2)
transaction = os.urandom(12)
s.sendto(struct.pack("!HHI", 1, 0, 0x2112A442) + transaction, ("127.0.0.1", int(sys.argv[1])))
answer = s.recv(2048)
sys.exit(0 if answer[:2] == b"\x01\x01" and answer[8:20] == transaction else 1)
PY
  }
  _vexa_stun_settled() {
    _vexa_stun_answers "$1" || grep -q "Cannot bind" "$VEXA_TEST_SERVICES/coturn.log" 2>/dev/null ||
      ! kill -0 "$2" 2>/dev/null
  }
  _vexa_stun_url=""
  for _ in 1 2 3 4 5; do
    _vexa_stun_port=$(vexa_free_port both)
    rm -f "$VEXA_TEST_SERVICES/coturn.log"
    turnserver -n --no-cli --stun-only --no-tls --no-dtls --listening-ip=127.0.0.1 \
      --listening-port="$_vexa_stun_port" --pidfile="$VEXA_TEST_SERVICES/coturn.pid" \
      --log-file="$VEXA_TEST_SERVICES/coturn.log" --simple-log >/dev/null 2>&1 &
    _vexa_stun_pid=$!
    vexa_poll 30 _vexa_stun_settled "$_vexa_stun_port" "$_vexa_stun_pid" || true
    if ! grep -q "Cannot bind" "$VEXA_TEST_SERVICES/coturn.log" 2>/dev/null && _vexa_stun_answers "$_vexa_stun_port"; then
      echo "$_vexa_stun_pid" >>"$VEXA_TEST_SERVICES/pids"
      _vexa_stun_url="stun:127.0.0.1:$_vexa_stun_port"
      break
    fi
    kill "$_vexa_stun_pid" 2>/dev/null || true
    grep -q "Cannot bind" "$VEXA_TEST_SERVICES/coturn.log" 2>/dev/null || break
  done
  if [ -n "$_vexa_stun_url" ]; then
    export VEXA_TEST_STUN_URL="$_vexa_stun_url"
  else
    echo "coturn.sh: turnserver did not start; see $VEXA_TEST_SERVICES/coturn.log" >&2
  fi
  unset -f _vexa_stun_answers _vexa_stun_settled
  unset _vexa_stun_port _vexa_stun_pid _vexa_stun_url
fi
