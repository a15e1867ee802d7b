#!/usr/bin/python3
# NetworkManager on this host's system bus, from python3-dbusmock's template: one Wi-Fi device on the
# given interface, associated with an access point of the given network name, metered or not. The mock
# keeps running after this script returns.
# Run with the system interpreter: the module lives in its dist-packages, which an interpreter from
# another prefix (a version manager's shim first on PATH) does not see.
import subprocess
import sys
import time

import dbus

interface, ssid, metered = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
NM = "org.freedesktop.NetworkManager"
MOCK = "org.freedesktop.DBus.Mock"

subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "networkmanager"],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bus = dbus.SystemBus()
for _ in range(100):
    if bus.name_has_owner(NM):
        break
    time.sleep(0.1)
else:
    sys.exit("the NetworkManager mock did not start")

manager = dbus.Interface(bus.get_object(NM, "/org/freedesktop/NetworkManager"), MOCK)
device = manager.AddWiFiDevice("wifi0", interface, 100)  # 100: activated
ap = manager.AddAccessPoint(device, "ap0", ssid, "02:00:00:00:00:01", 2, 2437, 54000, 80, 0)


def put(path, iface, name, value):
    mock = dbus.Interface(bus.get_object(NM, path), MOCK)
    try:
        mock.AddProperty(iface, name, value)
    except dbus.exceptions.DBusException:
        dbus.Interface(bus.get_object(NM, path), dbus.PROPERTIES_IFACE).Set(iface, name, value)


put(device, NM + ".Device.Wireless", "ActiveAccessPoint", dbus.ObjectPath(ap))
put(device, NM + ".Device", "Metered", dbus.UInt32(1 if metered else 2))  # NM_METERED_YES / NO
print("nm mock: %s on %s" % (ssid, interface))
