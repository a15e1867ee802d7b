# A private SSH server on loopback for the benchmarks' ssh anchors (scp, sftp, xterm+ssh), sourced by
# scripts/test-env after 00-ports.sh, whose helpers it uses (base/testing/private_sshd sources both for a
# benchmark run without it). Started only when VEXA_TEST_SSHD=1 and not already running in this environment:
# key login for the current account, nothing else. Exports VEXA_TEST_SSHD_PORT, VEXA_TEST_SSH_KEY and
# VEXA_TEST_SSH_USER; the server's pid goes to $VEXA_TEST_SERVICES/pids.
if [ "${VEXA_TEST_SSHD:-}" = 1 ] && [ -z "${VEXA_TEST_SSHD_PORT:-}" ] && [ -x /usr/sbin/sshd ] && command -v ssh-keygen >/dev/null; then
  _vexa_sshd="$VEXA_TEST_SERVICES/sshd"
  mkdir -p "$_vexa_sshd" && chmod 700 "$_vexa_sshd"
  [ -d /run/sshd ] || mkdir -p /run/sshd 2>/dev/null || true
  ssh-keygen -q -t ed25519 -N '' -f "$_vexa_sshd/host_key" </dev/null >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$_vexa_sshd/client_key" </dev/null >/dev/null
  cp "$_vexa_sshd/client_key.pub" "$_vexa_sshd/authorized_keys"
  chmod 600 "$_vexa_sshd/authorized_keys"
  # Up once it says it listens; a port taken since the probe ends it at once, and the next try takes another.
  _vexa_sshd_up() { grep -q "Server listening on" "$_vexa_sshd/sshd.log" 2>/dev/null || ! kill -0 "$1" 2>/dev/null; }
  _vexa_sshd_port=""
  for _ in 1 2 3 4 5; do
    _vexa_sshd_try=$(vexa_free_port)
    cat >"$_vexa_sshd/sshd_config" <<CONFIG
Port $_vexa_sshd_try
ListenAddress 127.0.0.1
HostKey $_vexa_sshd/host_key
AuthorizedKeysFile $_vexa_sshd/authorized_keys
PidFile $_vexa_sshd/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $(id -un)
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
CONFIG
    : >"$_vexa_sshd/sshd.log"
    /usr/sbin/sshd -D -f "$_vexa_sshd/sshd_config" -E "$_vexa_sshd/sshd.log" &
    _vexa_sshd_pid=$!
    vexa_poll 30 _vexa_sshd_up "$_vexa_sshd_pid" || true
    if grep -q "Server listening on" "$_vexa_sshd/sshd.log"; then
      echo "$_vexa_sshd_pid" >>"$VEXA_TEST_SERVICES/pids"
      _vexa_sshd_port=$_vexa_sshd_try
      break
    fi
    kill "$_vexa_sshd_pid" 2>/dev/null || true
    grep -q "Address already in use" "$_vexa_sshd/sshd.log" || break
  done
  if [ -n "$_vexa_sshd_port" ]; then
    export VEXA_TEST_SSHD_PORT="$_vexa_sshd_port"
    export VEXA_TEST_SSH_KEY="$_vexa_sshd/client_key"
    export VEXA_TEST_SSH_USER="$(id -un)"
  else
    echo "sshd.sh: sshd did not start:" >&2
    cat "$_vexa_sshd/sshd.log" >&2
  fi
  unset -f _vexa_sshd_up
  unset _vexa_sshd _vexa_sshd_port _vexa_sshd_try _vexa_sshd_pid
fi
