# A STUN server on loopback for the transport tests (sourced by scripts/test-env).
# Exports VEXA_TEST_STUN_URL; the server's pid goes to $VEXA_TEST_SERVICES/pids.
if command -v turnserver >/dev/null; then
  _vexa_stun_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  turnserver -n --no-cli --stun-only --no-tls --no-dtls --listening-ip=127.0.0.1 \
    --listening-port="$_vexa_stun_port" --pidfile="$VEXA_TEST_SERVICES/coturn.pid" \
    --log-file="$VEXA_TEST_SERVICES/coturn.log" --simple-log >/dev/null 2>&1 &
  echo $! >>"$VEXA_TEST_SERVICES/pids"
  export VEXA_TEST_STUN_URL="stun:127.0.0.1:$_vexa_stun_port"
  for _ in $(seq 50); do grep -q 'IPv4. UDP listener opened' "$VEXA_TEST_SERVICES/coturn.log" 2>/dev/null && break; sleep 0.05; done
  unset _vexa_stun_port
fi
