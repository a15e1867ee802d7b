#!/usr/bin/python3
"""A tray host for tests, on the session bus: it owns org.kde.StatusNotifierWatcher, takes the items that
register and, at the registration and at each change signal of an item, reads the item's properties as a
tray does before drawing it, writing them to OUTPUT as one JSON line:
  {"event": "registered" or the signal's name, "service": ..., "title": ..., "status": ...,
   "toolTip": ..., "pixmaps": [[width, height, ARGB in hex], ...]}

usage: status_notifier_host.py OUTPUT
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
SIGNALS = ("NewIcon", "NewToolTip", "NewTitle", "NewStatus", "NewAttentionIcon", "NewOverlayIcon")


def pixmaps(value):
    return [[int(w), int(h), bytes(data).hex()] for w, h, data in value]


class Watcher(dbus.service.Object):
    def __init__(self, bus, output):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.output = output
        self.items = []

    def write(self, line):
        self.output.write(json.dumps(line) + "\n")
        self.output.flush()

    def read(self, name, path, event):
        # Asynchronously: the item may answer from the loop that waits for this host's reply.
        properties = dbus.Interface(self.bus.get_object(name, path, introspect=False), dbus.PROPERTIES_IFACE)

        def got(values):
            tip = values.get("ToolTip", ("", [], "", ""))
            self.write({
                "event": event,
                "service": name,
                "title": str(values.get("Title", "")),
                "status": str(values.get("Status", "")),
                "toolTip": str(tip[2]),
                "pixmaps": pixmaps(values.get("IconPixmap", [])),
            })

        properties.GetAll(ITEM, reply_handler=got, byte_arrays=True,
                          error_handler=lambda e: self.write({"event": event, "error": str(e)}))
        return False

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A path alone is an object of the caller's connection.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(name + path)
        for signal in SIGNALS:
            self.bus.add_signal_receiver(lambda *_, s=signal: self.read(name, path, s), signal_name=signal,
                                         dbus_interface=ITEM, bus_name=name, path=path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(self.read, name, path, "registered")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def values(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    output = open(sys.argv[1], "a", encoding="utf-8")
    watcher = Watcher(bus, output)
    # The name last: a client that sees it finds the object ready.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name, watcher


main()
