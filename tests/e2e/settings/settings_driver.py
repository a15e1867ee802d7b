"""Drives the real app through the accessibility tree for the settings' end-to-end tests: starts it on
the test display with the accessibility bridge on, opens the settings, finds controls by role and name,
presses them, reads the stored settings and saves PNGs of the screen. System interpreter only (python3-gi).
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


class App:
    def __init__(self, program, artifacts, prefix, settings=None):
        self.artifacts, self.prefix = artifacts, prefix
        os.makedirs(artifacts, exist_ok=True)
        self.config = os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa", "dev.quenmor.vexa.json")
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w") as f:
            json.dump(dict({"mac.launch.skipShell": True}, **(settings or {})), f)
        env = dict(os.environ, GTK_A11Y="atspi")
        env.pop("NO_AT_BRIDGE", None)
        log = open(os.path.join(os.environ["HOME"], prefix + "-app.log"), "w")
        self.process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
        if not until(lambda: self.find("frame", "VEXA"), 30):
            self.fail("no main window in the accessibility tree")

    def shot(self, name):
        subprocess.run(["import", "-window", "root", f"{self.artifacts}/{self.prefix}-{name}.png"], check=False)

    def fail(self, why):
        print("FAIL:", why)
        self.shot("failure")
        self.process.kill()
        sys.exit(1)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)

    def open_settings(self):
        def opened():
            return subprocess.run(["gdbus", "call", "--session", "--dest", "dev.quenmor.vexa", "--object-path",
                                   "/dev/quenmor/vexa", "--method", "org.gtk.Actions.Activate", "settings", "[]",
                                   "{}"], capture_output=True).returncode == 0
        if not until(opened):
            self.fail("the settings action is not exported")
        self.press(self.wait_for("push button", "Connections", "the settings show no connection section"))

    def root(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_name() == "vexa":
                return child
        return None

    def find(self, role, name):
        root = self.root()
        if root is None:
            return None
        # GTK names a dialog's own buttons by their label twice over.
        names = {name, f"{name} {name}"}
        for node, node_role, node_name, shown in described(root):
            if node_role == role and node_name in names and shown:
                return node
        return None

    def wait_for(self, role, name, why, seconds=15):
        node = until(lambda: self.find(role, name), seconds)
        if not node:
            for _, seen_role, seen_name, shown in described(self.root()):
                if name.split()[0] in (seen_name or ""):
                    print("seen:", seen_role, repr(seen_name), shown)
            self.fail(why)
        return node

    def press(self, node):
        action = node.get_action_iface()
        if action is None or action.get_n_actions() == 0:
            self.fail(f"{node.get_name()} offers no action")
        action.do_action(0)

    def stored(self):
        try:
            with open(self.config) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def data(self, key):
        """A data setting holding JSON, decoded; none while absent."""
        value = self.stored().get(key)
        if not isinstance(value, dict) or "$data" not in value:
            return None
        return json.loads(base64.b64decode(value["$data"]))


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


def described(root):
    """(node, role, name, visible) for each node under `root` still there when it is read: a page the app
    rebuilds while its tree is walked drops nodes, and a dropped node is no longer on the screen."""
    for node in nodes(root):
        try:
            yield node, node.get_role_name(), node.get_name(), visible(node)
        except gi.repository.GLib.Error:
            continue


def visible(node):
    return node.get_state_set().contains(Atspi.StateType.VISIBLE)


def checked(node):
    return node is not None and node.get_state_set().contains(Atspi.StateType.CHECKED)
