# Xorg with the dummy video driver for the display-change tests of screen capture (sourced by
# scripts/test-env): RandR outputs DUMMY0 (primary) to DUMMY15 that xrandr can add, move and remove.
# Exports VEXA_TEST_DUMMY_DISPLAY; the server's pid goes to $VEXA_TEST_SERVICES/pids.
if command -v Xorg >/dev/null && [ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ]; then
  _vexa_xorg="$VEXA_TEST_SERVICES/xorg-dummy"
  mkdir -p "$_vexa_xorg/conf.d"
  cat >"$_vexa_xorg/xorg.conf" <<'CONF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1200
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
CONF
  # The server takes the first free display itself (its lock file is made atomically) and writes the
  # number once it accepts connections; the pipe ends empty when it could not start. The
  # time limit only keeps a server that hangs while starting from holding up the run.
  mkfifo "$_vexa_xorg/display"
  Xorg -displayfd 9 -config "$_vexa_xorg/xorg.conf" -configdir "$_vexa_xorg/conf.d" -noreset -novtswitch \
    -sharevts -nolisten tcp -logfile "$_vexa_xorg/xorg.log" 9>"$_vexa_xorg/display" >"$_vexa_xorg/out" 2>&1 &
  echo $! >>"$VEXA_TEST_SERVICES/pids"
  read -r -t 60 _vexa_display <"$_vexa_xorg/display" || true
  [ -n "$_vexa_display" ] && export VEXA_TEST_DUMMY_DISPLAY=":$_vexa_display"
  unset _vexa_xorg _vexa_display
fi
