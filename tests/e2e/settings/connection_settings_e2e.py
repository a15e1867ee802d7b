#!/usr/bin/python3
"""The real app's connection settings, found and switched through the accessibility tree: on a fresh
install with no cloud database the cloud switch is off, the other three plain route switches are on, the
same-network switch is off and the preferred section is not there (one signalling route); the cloud switch
on shows it; switching push off stores "connection.apns" false and hides that section at once; the same-network
switch stores "connection.allowedLANs" with the route on. Started again with push off (and cloud off, as
nothing stores it), home's Open Settings under the disabled add buttons opens the connection page. PNGs of
the screen go to the artifacts folder.

usage: connection_settings_e2e.py <vexa program> <artifacts folder>
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from settings_driver import App, checked, nodes, until, visible  # noqa: E402

ROUTES = ["Push gateway", "Guest connections", "Hotspot"]

app = App(sys.argv[1], sys.argv[2], "connection-settings-e2e")
app.open_settings()
app.wait_for("check box", "Same network", "the connection page shows no same-network switch")
time.sleep(0.5)
app.shot("01-fresh")
for title in ROUTES:
    if not checked(app.wait_for("check box", title, f"no {title} switch")):
        app.fail(f"{title} is off on a fresh install")
if checked(app.find("check box", "Same network")):
    app.fail("the same-network route is on on a fresh install")
if checked(app.wait_for("check box", "Cloud", "no Cloud switch")):
    app.fail("Cloud is on on a fresh install with no cloud database")
if app.find("combo box", "Preferred signalling") is not None:
    app.fail("a preferred signalling section with one signalling route")
app.press(app.find("check box", "Cloud"))
if not until(lambda: app.stored().get("connection.iCloud") is True):
    app.fail('switching cloud on did not store "connection.iCloud" true')
app.wait_for("combo box", "Preferred signalling", "no preferred signalling section with cloud and push on")

app.press(app.find("check box", "Push gateway"))
if not until(lambda: app.stored().get("connection.apns") is False):
    app.fail('switching push off did not store "connection.apns" false')
if not until(lambda: app.find("combo box", "Preferred signalling") is None, 5):
    app.fail("the preferred section stayed with push off")
if checked(app.find("check box", "Push gateway")):
    app.fail("the push switch still shows on")
app.shot("02-push-off")

app.press(app.find("check box", "Same network"))
if not until(lambda: (app.data("connection.allowedLANs") or {}).get("isEnabled")):
    app.fail(f'the same-network switch did not store "connection.allowedLANs" with the route on: '
             f'{app.data("connection.allowedLANs")}')
app.wait_for("push button", "Recognise networks by their gateway…", "the allowed networks did not appear", 5)
time.sleep(0.5)
app.shot("03-same-network-on")
app.stop()

# Both signalling routes off: the empty permissions page says why it cannot add, with its settings button.
app = App(sys.argv[1], sys.argv[2], "connection-settings-e2e-push-off", {"connection.apns": False})


def page_settings_button():
    # The sidebar's footer has one too; the page's is the one further right.
    shown = [n for n in nodes(app.root()) if n.get_role_name() == "push button" and n.get_name() == "Open Settings"
             and visible(n)]
    return max(shown, key=lambda n: n.get_extents(Atspi.CoordType.WINDOW).x, default=None)


button = until(lambda: len([1 for n in nodes(app.root()) if n.get_name() == "Open Settings"]) >= 2 and
               page_settings_button())
if not button:
    app.fail("the empty permissions page shows no named Open Settings button with push off")
time.sleep(0.5)
app.shot("04-home-push-off")
app.press(button)
if checked(app.wait_for("check box", "Cloud", "Open Settings did not open the connection settings")):
    app.fail("Cloud is on with nothing stored and no cloud database")
if checked(app.find("check box", "Push gateway")):
    app.fail("the push switch shows on although stored off")
app.shot("05-opened-from-home")
app.stop()
print("PASS")
