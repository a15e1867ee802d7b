# A private mDNS responder on loopback for the ICE host lookup tests (sourced by scripts/test-env).
# It runs on its own system bus in its own mount namespace (so its /run/avahi-daemon pid file meets no
# other daemon). Exports VEXA_TEST_AVAHI_BUS, the bus address the tests hand to the Avahi client.
if command -v avahi-daemon >/dev/null && command -v unshare >/dev/null; then
  _vexa_avahi="$VEXA_TEST_SERVICES/avahi"
  mkdir -p "$_vexa_avahi"
  cat >"$_vexa_avahi/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$_vexa_avahi/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_type="method_call"/><allow send_type="signal"/>
    <allow send_type="method_return"/><allow send_type="error"/>
    <allow receive_type="method_call"/><allow receive_type="signal"/>
    <allow receive_type="method_return"/><allow receive_type="error"/>
  </policy>
</busconfig>
CONF
  cat >"$_vexa_avahi/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
CONF
  dbus-daemon --config-file="$_vexa_avahi/bus.conf" --fork --print-pid >"$_vexa_avahi/bus.pid"
  cat "$_vexa_avahi/bus.pid" >>"$VEXA_TEST_SERVICES/pids"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$_vexa_avahi/system_bus_socket" unshare -m sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    sh "$_vexa_avahi/avahi.conf" >"$_vexa_avahi/avahi.log" 2>&1 &
  echo $! >>"$VEXA_TEST_SERVICES/pids"
  for _ in $(seq 100); do grep -q 'Server startup complete' "$_vexa_avahi/avahi.log" 2>/dev/null && break; sleep 0.05; done
  export VEXA_TEST_AVAHI_BUS="unix:path=$_vexa_avahi/system_bus_socket"
  unset _vexa_avahi
fi
