#!/usr/bin/python3
"""The real app's connection settings, found and switched through the accessibility tree: on a fresh
install the four plain route switches are on, the same-network switch is off and the preferred section
shows; switching push off stores "connection.apns" false and hides that section at once; the same-network
switch stores "connection.allowedLANs" with the route on. PNGs of the screen go to the artifacts folder.

usage: connection_settings_e2e.py <vexa program> <artifacts folder>
"""
import sys
import time

from settings_driver import App, checked, until

ROUTES = ["Cloud", "Push gateway", "Guest connections", "Hotspot"]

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
app.wait_for("combo box", "Preferred signalling", "no preferred signalling section on a fresh install")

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
print("PASS")
