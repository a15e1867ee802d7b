#!/usr/bin/python3
"""The real app at 800 px of window width, read through its accessibility tree: every page of home and of
the settings, the licences window and the sheets home opens, each checked for buttons, toggles,
drop-downs and entries that a screen reader could not name. A control is unnamed when its name is empty
or is only its widget type (what the bridge reports for a control no label names). Each page is saved
as a PNG in the artifacts folder.

usage: accessible_names_e2e.py <vexa program> <artifacts folder>
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings"))
from gi.repository import GLib  # noqa: E402
from settings_driver import App, described, until  # noqa: E402

WIDTH, HEIGHT = 800, 640
CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
            "password text", "spin button", "switch", "menu button", "slider", "link"}


def unnamed(name):
    name = (name or "").strip()
    # gtkmm's widgets report their wrapped type ("gtkmm__GtkButton", "gtkmm__CustomObject_…").
    return not name or (name.startswith(("Gtk", "gtkmm__")) and " " not in name)


def describe(node):
    """Where an unnamed control sits: the names of its nearest named ancestors."""
    trail = []
    try:
        parent = node.get_parent()
        while parent is not None and len(trail) < 3:
            if parent.get_name():
                trail.append(f"{parent.get_role_name()} {parent.get_name()!r}")
            parent = parent.get_parent()
    except GLib.Error:
        trail.append("(dropped while read)")
    return " in ".join(trail) or "at the top"


class Walk:
    def __init__(self, app):
        self.app = app
        self.missing = {}

    def check(self, page, title="VEXA"):
        seen = []
        for node, role, name, shown in described(self.app.root()):
            if role in CONTROLS and shown and unnamed(name):
                seen.append(f"{role} ({name!r}) {describe(node)}")
        if seen:
            self.missing[page] = seen
        shown = windows(title)
        if shown:
            subprocess.run(["import", "-window", shown[0], f"{self.app.artifacts}/{self.app.prefix}-{page}.png"],
                           check=False)
        else:
            self.app.shot(page)

    def visit(self, page, role, name, expect_role, expect_name, why):
        """Presses the control, waits for what it shows and checks everything visible then."""
        self.app.press(self.app.wait_for(role, name, f"{page}: no {role} {name!r}"))
        self.app.wait_for(expect_role, expect_name, f"{page}: {why}")
        self.settle()
        self.check(page)

    def settle(self):
        # The layout settles in the frame after the nodes appear; the names are read after it.
        time.sleep(0.6)


def windows(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
                           text=True).stdout.split()
    return found


def resize(title, width, height):
    for window in windows(title):
        subprocess.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)], check=False)


def close_sheet(app, title):
    sheet = until(lambda: windows(title), 10)
    if not sheet:
        app.fail(f"no {title!r} window to close")
    subprocess.run(["xdotool", "windowfocus", "--sync", sheet[0]], check=False)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=False)
    if not until(lambda: not windows(title), 10):
        app.fail(f"Escape did not close {title!r}")


def action(name, path="/dev/quenmor/vexa"):
    return subprocess.run(["gdbus", "call", "--session", "--dest", "dev.quenmor.vexa", "--object-path", path,
                           "--method", "org.gtk.Actions.Activate", name, "[]", "{}"],
                          capture_output=True).returncode == 0


app = App(sys.argv[1], sys.argv[2], "accessible-names")
walk = Walk(app)
if not until(lambda: windows("VEXA")):
    app.fail("no main window on the display")
resize("VEXA", WIDTH, HEIGHT)
app.wait_for("push button", "Permissions", "home shows no permissions row")
walk.settle()
walk.check("01-home-permissions")

walk.visit("02-home-paired", "push button", "Paired computers", "push button", "Paired computers",
           "the paired computers page did not open")
walk.visit("03-home-connect", "push button", "Connect to a computer", "push button", "Connect to a computer",
           "the connect branch did not open")
walk.visit("04-home-invite", "push button", "Invite a guest", "push button", "Invite a guest",
           "the guest invitation did not open")
walk.visit("05-home-join", "push button", "Join as a guest", "push button", "Join as a guest",
           "joining as a guest did not open")

# The sheets the window's own actions open.
for number, (name, title) in enumerate([("register-device", "Add Device"),
                                        ("connect-device", "Pair a computer")], start=6):
    if not until(lambda: action(name, "/dev/quenmor/vexa/window/1")):
        app.fail(f"no {name} action on the main window")
    if not until(lambda: windows(title)):
        app.fail(f"{name} opened no {title!r} sheet")
    walk.settle()
    walk.check(f"{number:02d}-sheet-{name}", title)
    close_sheet(app, title)


def shown_windows():
    listed = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
                            text=True).stdout.split()
    return set(listed)


def sidebar_rows(name):
    return [n for n, role, shown_name, shown in described(app.root())
            if role == "push button" and shown_name == name and shown]


# The sheets the sidebar's branches open: each row's window is checked, then closed with Escape.
for number, (name, index) in enumerate([("Show a QR code", 0), ("Show a code", 0), ("Scan a QR code", 0),
                                        ("Enter a code", 0), ("QR code", 0), ("Show a code", 1),
                                        ("Create an offer", 0)], start=50):
    rows = until(lambda: len(sidebar_rows(name)) > index and sidebar_rows(name), 10)
    if not rows:
        app.fail(f"no sidebar row {name!r} (number {index + 1})")
    before = shown_windows()
    app.press(rows[index])
    opened = until(lambda: shown_windows() - before, 10)
    page = f"{number:02d}-sidebar-{name.lower().replace(' ', '-')}-{index + 1}"
    if not opened:
        # The row showed its page in the window itself.
        walk.settle()
        walk.check(page)
        continue
    sheet = sorted(opened)[0]
    walk.settle()
    walk.check(page, subprocess.run(["xdotool", "getwindowname", sheet], capture_output=True,
                                    text=True).stdout.strip())
    subprocess.run(["xdotool", "windowfocus", "--sync", sheet], check=False)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=False)
    if not until(lambda: sheet not in shown_windows(), 10):
        app.fail(f"Escape did not close the window {name!r} opened")

# The settings, one section after the other.
if not until(lambda: action("settings")):
    app.fail("the settings action is not exported")
settings_window = until(lambda: [t for t in ("Settings", "Preferences", "VEXA Settings") if windows(t)], 15)
if settings_window:
    resize(settings_window[0], WIDTH, HEIGHT)
app.wait_for("push button", "Connections", "the settings show no connection section")
# The sections of the settings' sidebar (the licences have a window of their own, opened below).
sections = ["Connections", "Terminal", "Screen", "Agent Tools", "General", "Debug Log"]
for number, section in enumerate(sections, start=10):
    app.press(app.wait_for("push button", section, f"the settings show no {section} section"))
    walk.settle()
    walk.check(f"{number:02d}-settings-{section.lower().replace(' ', '-')}")

if not until(lambda: action("licenses")):
    app.fail("no licenses action")
if not until(lambda: windows("Open-Source Licenses")):
    app.fail("the licences window did not open")


def licence_rows():
    for frame, role, name, _ in described(app.root()):
        if role in ("frame", "dialog", "window") and name == "Open-Source Licenses":
            return [n for n, row_role, _, shown in described(frame) if row_role == "push button" and shown]
    return None


if not until(licence_rows):
    app.fail("the licences window lists no licence")
walk.settle()
walk.check("40-licenses", "Open-Source Licenses")

app.stop()
if walk.missing:
    for page, controls in walk.missing.items():
        print(f"{page}: {len(controls)} control(s) without an accessible name")
        for control in controls:
            print("   ", control)
    sys.exit(1)
print("PASS: every control on every page has an accessible name")
