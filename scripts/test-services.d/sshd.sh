# A private SSH server on loopback for the file-transfer benchmark's scp comparison (sourced by
# scripts/test-env). Started only when VEXA_TEST_SSHD=1 and not already running in this environment:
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
  _vexa_sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$_vexa_sshd/sshd_config" <<CONFIG
Port $_vexa_sshd_port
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
  /usr/sbin/sshd -D -f "$_vexa_sshd/sshd_config" -E "$_vexa_sshd/sshd.log" &
  echo $! >>"$VEXA_TEST_SERVICES/pids"
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $_vexa_sshd_port), 0.2)" 2>/dev/null && break
    sleep 0.05
  done
  export VEXA_TEST_SSHD_PORT="$_vexa_sshd_port"
  export VEXA_TEST_SSH_KEY="$_vexa_sshd/client_key"
  export VEXA_TEST_SSH_USER="$(id -un)"
  unset _vexa_sshd _vexa_sshd_port
fi
