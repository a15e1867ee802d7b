#!/usr/bin/python3
"""The real app's connection settings, found and switched through the accessibility tree: on a fresh
install the four plain route switches are on, the same-network switch is off and the preferred section
shows; switching push off stores "connection.apns" false and hides that section at once; the same-network
switch stores "connection.allowedLANs" with the route on. PNGs of the screen go to the artifacts folder.

usage: connection_settings_e2e.py <vexa program> <artifacts folder>
"""
import base64
import json
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

app_path, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)
config = os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa", "dev.quenmor.vexa.json")
ROUTES = ["Cloud", "Push gateway", "Guest connections", "Hotspot"]
app = None


def shot(name):
    subprocess.run(["import", "-window", "root", f"{artifacts}/connection-settings-e2e-{name}.png"], check=False)


def fail(why):
    print("FAIL:", why)
    shot("failure")
    if app:
        app.kill()
    sys.exit(1)


def until(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None


def nodes(node):
    try:
        yield node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield from nodes(child)
    except gi.repository.GLib.Error:
        return


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        if child is not None and child.get_name() == "vexa":
            return child
    return None


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.VISIBLE)


def find(role, name):
    root = application()
    if root is None:
        return None
    for node in nodes(root):
        if node.get_role_name() == role and node.get_name() == name and showing(node):
            return node
    return None


def checked(node):
    return node.get_state_set().contains(Atspi.StateType.CHECKED)


def stored():
    try:
        with open(config) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def toggle(node):
    action = node.get_action_iface()
    if action is None or action.get_n_actions() == 0:
        fail(f"{node.get_name()} offers no action")
    action.do_action(0)


os.makedirs(os.path.dirname(config), exist_ok=True)
if os.path.exists(config):
    os.remove(config)
env = dict(os.environ, GTK_A11Y="atspi")
env.pop("NO_AT_BRIDGE", None)
log = open(os.path.join(os.environ["HOME"], "connection-settings-app.log"), "w")
app = subprocess.Popen([app_path], env=env, stdout=log, stderr=subprocess.STDOUT)
if not until(lambda: find("frame", "VEXA"), 30):
    fail("no main window in the accessibility tree")
opened = lambda: subprocess.run(["gdbus", "call", "--session", "--dest", "dev.quenmor.vexa", "--object-path",
                                 "/dev/quenmor/vexa", "--method", "org.gtk.Actions.Activate", "settings", "[]", "{}"],
                                capture_output=True).returncode == 0
if not until(opened):
    fail("the settings action is not exported")
if not until(lambda: find("check box", "Same network")):
    for node in nodes(application()):
        print(node.get_role_name(), repr(node.get_name()), showing(node))
    fail("the connection page shows no same-network switch")
time.sleep(0.5)
shot("01-fresh")

for title in ROUTES:
    switch = find("check box", title)
    if switch is None:
        fail(f"no {title} switch")
    if not checked(switch):
        fail(f"{title} is off on a fresh install")
if checked(find("check box", "Same network")):
    fail("the same-network route is on on a fresh install")
if not find("combo box", "Preferred signalling"):
    fail("no preferred signalling section on a fresh install")

toggle(find("check box", "Push gateway"))
if not until(lambda: stored().get("connection.apns") is False):
    fail('switching push off did not store "connection.apns" false')
if not until(lambda: find("combo box", "Preferred signalling") is None, 5):
    fail("the preferred section stayed with push off")
if checked(find("check box", "Push gateway")):
    fail("the push switch still shows on")
shot("02-push-off")


def lan_rules():
    value = stored().get("connection.allowedLANs")
    if not isinstance(value, dict) or "$data" not in value:
        return None
    return json.loads(base64.b64decode(value["$data"]))


toggle(find("check box", "Same network"))
rules = until(lambda: (lan_rules() or {}).get("isEnabled") and lan_rules())
if not rules:
    fail(f'the same-network switch did not store "connection.allowedLANs" with the route on: {lan_rules()}')
if not until(lambda: find("push button", "Recognise networks by their gateway…"), 5):
    fail("the allowed networks did not appear with the route on")
time.sleep(0.5)
shot("03-same-network-on")
app.terminate()
app.wait(10)
print("PASS")
