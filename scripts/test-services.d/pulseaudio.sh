# A sound server with one null output for the screen-audio tests and benchmark (sourced by scripts/test-env).
# Exports VEXA_TEST_PULSE_SERVER (not PULSE_SERVER: a test that plays or records names its server); the
# server's pid goes to $VEXA_TEST_SERVICES/pids. Tests with two sides start a server per side of their own.
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null; then
  _vexa_pulse="$VEXA_TEST_SERVICES/pulseaudio"
  mkdir -p "$_vexa_pulse"
  chmod 700 "$_vexa_pulse"
  # Off the session bus (and the X display that leads to it), where the servers that tests start for themselves would find its name taken.
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$_vexa_pulse" XDG_RUNTIME_DIR="$_vexa_pulse" XDG_CONFIG_HOME="$_vexa_pulse" \
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$_vexa_pulse/native" -L module-null-sink \
    >"$_vexa_pulse/server.log" 2>&1 &
  echo $! >>"$VEXA_TEST_SERVICES/pids"
  for _ in $(seq 100); do pactl --server="unix:$_vexa_pulse/native" info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl --server="unix:$_vexa_pulse/native" info >/dev/null 2>&1 && export VEXA_TEST_PULSE_SERVER="unix:$_vexa_pulse/native"
  unset _vexa_pulse
fi
