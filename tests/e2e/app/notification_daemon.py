#!/usr/bin/python3
"""What the stand-in notification daemon (python3-dbusmock's template) was asked, and its clicks.

usage: notification_daemon.py notifies        one line per Notify call: title, body and category, tab-separated
       notification_daemon.py click ID        the daemon reports the notification's default action clicked
"""
import sys

import dbus

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def mock():
    return dbus.Interface(dbus.SessionBus().get_object(NAME, PATH), "org.freedesktop.DBus.Mock")


def main():
    if sys.argv[1:2] == ["notifies"]:
        for _, method, args in mock().GetCalls():
            if method != "Notify":
                continue
            hints = args[6]
            print("\t".join([str(args[3]), str(args[4]), str(hints.get("category", ""))]))
    elif sys.argv[1:2] == ["click"] and len(sys.argv) == 3:
        mock().EmitSignal(NAME, "ActionInvoked", "us", [dbus.UInt32(int(sys.argv[2])), "default"])
    else:
        sys.exit(__doc__)


main()
