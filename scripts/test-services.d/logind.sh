# A private system bus with a logind stand-in for the power tests (sourced by scripts/test-env).
# The bus carries the project's lid power policy and starts the build tree's vexa-lid-power on demand (as
# root, its journal under a root-owned 0755 folder); seat0's active session belongs to uid 1000. The socket
# is abstract, so callers of other users (setpriv) reach it through the private 0700 test folder.
# Exports DBUS_SYSTEM_BUS_ADDRESS and VEXA_TEST_SYSTEM_BUS (the same address).
if command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null; then
  _vexa_logind="$VEXA_TEST_SERVICES/logind"
  _vexa_build="${VEXA_TEST_BUILD_DIR:-$here/../build}"
  mkdir -p "$_vexa_logind/services" "$_vexa_logind/state"
  chmod 755 "$_vexa_logind/state"
  _vexa_address="unix:abstract=vexa-test-system-bus-$$-$RANDOM"
  cat >"$_vexa_logind/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$_vexa_address</listen>
  <servicedir>$_vexa_logind/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
    <allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
  </policy>
  <policy user="root"><allow own="*"/></policy>
  <include>$here/../resources/dbus-1/system.d/dev.quenmor.vexa.LidPower.conf</include>
</busconfig>
CONF
  cat >"$_vexa_logind/services/dev.quenmor.vexa.LidPower.service" <<SERVICE
[D-BUS Service]
Name=dev.quenmor.vexa.LidPower
User=root
Exec=/usr/bin/env DBUS_SYSTEM_BUS_ADDRESS=$_vexa_address STATE_DIRECTORY=$_vexa_logind/state/vexa-lid-power $_vexa_build/bin/vexa-lid-power
SERVICE
  dbus-daemon --config-file="$_vexa_logind/bus.conf" --fork --print-pid >"$_vexa_logind/bus.pid" 2>"$_vexa_logind/bus.log"
  cat "$_vexa_logind/bus.pid" >>"$VEXA_TEST_SERVICES/pids"
  DBUS_SYSTEM_BUS_ADDRESS="$_vexa_address" /usr/bin/python3 -m dbusmock --system --template logind \
    >"$_vexa_logind/logind.log" 2>&1 &
  echo $! >>"$VEXA_TEST_SERVICES/pids"
  for _ in $(seq 100); do
    gdbus call --address "$_vexa_address" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.login1 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  _vexa_user=$(getent passwd 1000 | cut -d: -f1)
  gdbus call --address "$_vexa_address" --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.freedesktop.DBus.Mock.AddSession c1 seat0 1000 "${_vexa_user:-user}" true >/dev/null
  export DBUS_SYSTEM_BUS_ADDRESS="$_vexa_address" VEXA_TEST_SYSTEM_BUS="$_vexa_address"
  unset _vexa_logind _vexa_build _vexa_address _vexa_user
fi
