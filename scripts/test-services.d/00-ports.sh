# Sourced first by scripts/test-env: ports for the services below. A port read from a probe that is then
# closed is anyone's again until the server binds it, so a service whose server finds its port taken
# starts again on a fresh one.

# A loopback port free now: TCP by default, `udp`, or `both` (free for TCP and UDP at once).
vexa_free_port() {
  python3 - "${1:-tcp}" <<'PY'
import socket, sys
kind = sys.argv[1]
while True:
    first = socket.socket(type=socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
    first.bind(("127.0.0.1", 0))
    port = first.getsockname()[1]
    if kind != "both":
        break
    other = socket.socket(type=socket.SOCK_DGRAM)
    try:
        other.bind(("127.0.0.1", port))
        break
    except OSError:
        first.close()
print(port)
PY
}

# Runs the command every 50 ms until it succeeds (true) or $1 seconds have passed (false): the limit
# only stops a server that neither comes up nor fails.
vexa_poll() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 20; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
