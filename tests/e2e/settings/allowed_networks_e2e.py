#!/usr/bin/python3
"""The allowed networks of the real app on a network whose Wi-Fi name comes from a NetworkManager stand-in
and whose router is in the neighbour table: the current name is offered and added, the gateway is offered
only after consent and then added; the page is shown in the light and the dark look.

usage: allowed_networks_e2e.py <vexa program> <artifacts folder> <Wi-Fi name> <router> <router hardware address>
"""
import sys
import time

from settings_driver import App, until

program, artifacts, ssid, router, hardware = sys.argv[1:6]
gateway = f"{router} \u00b7 {hardware}"


def rules(app):
    return app.data("connection.allowedLANs") or {}


app = App(program, artifacts, "allowed-networks-e2e", {"vexa.appearance.scheme": "light"})
app.open_settings()
app.press(app.wait_for("check box", "Same network", "no same-network switch"))
app.wait_for("label", f"{ssid} is not an allowed network", "the status line does not name the unlisted network")
offer = app.wait_for("push button", f"Allow {ssid}", "the current Wi-Fi name is not offered")
time.sleep(0.5)
app.shot("01-offered")
app.press(offer)
if not until(lambda: rules(app).get("ssids") == [ssid]):
    app.fail(f"the offered name was not added: {rules(app)}")
app.wait_for("label", f"On the allowed network {ssid}", "the status line does not show the match")
if app.find("push button", f"Allow the gateway {gateway}"):
    app.fail("a gateway is offered before consent")

app.press(app.wait_for("push button", "Recognise networks by their gateway…", "no gateway access button"))
app.press(app.wait_for("push button", "Allow", "the gateway consent alert did not open"))
if not until(lambda: rules(app).get("gatewayAccessGranted") is True):
    app.fail(f"allowing gateway access stored nothing: {rules(app)}")
offer = app.wait_for("push button", f"Allow the gateway {gateway}", "the current gateway is not offered after consent")
app.press(offer)
# Stored as they always were: full gateways under "gatewayIdentities", legacy addresses under "gateways".
if not until(lambda: rules(app).get("gatewayIdentities")):
    app.fail(f"the offered gateway was not added: {rules(app)}")
listed = rules(app)["gatewayIdentities"][0]
if (listed.get("ip"), listed.get("mac")) != (router, hardware):
    app.fail(f"the gateway stored is {listed}")
time.sleep(0.5)
app.shot("02-added-light")
app.stop()

dark = App(program, artifacts, "allowed-networks-e2e", dict(app.stored(), **{"vexa.appearance.scheme": "dark"}))
dark.open_settings()
dark.wait_for("label", f"On the allowed network {ssid}", "the stored rules do not match after a restart")
time.sleep(1)
dark.shot("03-added-dark")
dark.stop()
print("PASS")
