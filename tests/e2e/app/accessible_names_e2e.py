#!/usr/bin/python3
"""The real app at 800 px of window width, read through its accessibility tree: every page of home, the
terminal page, every section of the settings, the sheets and windows they open (the pairing sheets, the
NAT diagnosis, the licences, the about window) and every popover and menu a page's drop-downs, menu
buttons and menu bar open, each checked for buttons, toggles, drop-downs and entries that a screen reader
could not name. A control is unnamed when its name is empty or is only its widget type (what the bridge
reports for a control no label names). Each page is saved as a PNG in the artifacts folder.

usage: accessible_names_e2e.py <vexa program> <artifacts folder>
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings"))
from settings_driver import App, described, until  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402

WIDTH, HEIGHT = 800, 640
CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
            "password text", "spin button", "switch", "menu button", "slider", "link", "menu item",
            "check menu item", "radio menu item"}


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

    def popups(self, page, title="VEXA"):
        """Opens each drop-down, menu button and menu of the menu bar shown now, checks what it shows and
        closes it again."""
        self.title = title
        openers = []
        for node, role, name, shown in described(self.app.root()):
            if not shown:
                continue
            try:
                first = node.get_child_at_index(0) if node.get_child_count() else None
                if role == "combo box" and first is not None and first.get_role_name() == "push button":
                    openers.append((f"drop-down {name!r}", first))
                elif role == "push button" and first is not None and first.get_role_name() == "push button":
                    # A menu button: the button inside it opens its popover.
                    openers.append((f"menu button {name!r}", first))
                elif role in ("menu", "menu item") and node.get_parent() is not None and \
                        node.get_parent().get_role_name() == "menu bar":
                    openers.append((f"menu {name!r}", node))
            except GLib.Error:
                continue
        for number, (what, opener) in enumerate(openers, start=1):
            try:
                if not opener.get_state_set().contains(Atspi.StateType.SENSITIVE):
                    continue
                if what.startswith("menu "):
                    # The menu bar's items offer no action: the pointer opens them. GTK tells where an
                    # element is within its window only.
                    box = opener.get_extents(Atspi.CoordType.WINDOW)
                    x, y = window_origin(self.title)
                    subprocess.run(["xdotool", "mousemove", "--sync", str(x + box.x + box.width // 2),
                                    str(y + box.y + box.height // 2), "click", "1"], check=False)
                else:
                    self.app.press(opener)
            except GLib.Error:
                continue
            self.settle()
            before = dict(self.missing)
            self.check(f"{page}-popup-{number}")
            if self.missing != before:
                self.missing[f"{page}-popup-{number}"].insert(0, f"(in what {what} opens)")
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=False)
            self.settle()


def window_origin(title):
    """Where the window of that title stands on the screen."""
    for window in windows(title):
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                               text=True).stdout
        values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
        return int(values.get("X", 0)), int(values.get("Y", 0))
    return 0, 0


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
walk.popups("01-home-permissions")

walk.visit("02-home-paired", "push button", "Paired computers", "push button", "Paired computers",
           "the paired computers page did not open")
walk.visit("03-home-connect", "push button", "Connect to a computer", "push button", "Connect to a computer",
           "the connect branch did not open")
walk.visit("04-home-invite", "push button", "Invite a guest", "push button", "Invite a guest",
           "the guest invitation did not open")
walk.visit("05-home-join", "push button", "Join as a guest", "push button", "Join as a guest",
           "joining as a guest did not open")
walk.visit("05-home-others", "push button", "Other computers", "push button", "Other computers",
           "the other computers did not open")
walk.popups("05-home-others")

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


def windows_shown():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
                          text=True).stdout.split()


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

# The terminal page with a local shell, its bar's popovers and the menus of the menu bar.
app.press(app.wait_for("push button", "New Tab", "the window offers no new tab"))
# The shell starts and the page shows it.
time.sleep(2)
walk.settle()
walk.check("08-terminal")
walk.popups("08-terminal")
app.press(app.wait_for("push button", "Home", "the window offers no way home"))
walk.settle()

# The about window.
if not until(lambda: action("about")):
    app.fail("no about action")
about = until(lambda: windows("About VEXA"), 10)
if not about:
    app.fail("the about window did not open")
walk.settle()
walk.check("09-about", "About VEXA")
close_sheet(app, "About VEXA")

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
    page = f"{number:02d}-settings-{section.lower().replace(' ', '-')}"
    walk.check(page)
    walk.popups(page)

# The NAT diagnosis sheet of the connection settings.
app.press(app.wait_for("push button", "Connections", "the settings show no connection section"))
before = set(windows_shown())
app.press(app.wait_for("push button", "NAT Diagnosis", "the connection settings offer no NAT diagnosis"))
opened = until(lambda: set(windows_shown()) - before, 10)
if not opened:
    app.fail("the NAT diagnosis opened no sheet")
diagnosis = sorted(opened)[0]
walk.settle()
walk.check("20-sheet-nat-diagnosis", subprocess.run(["xdotool", "getwindowname", diagnosis], capture_output=True,
                                                    text=True).stdout.strip())


def button_in(window_title, name):
    """The shown push button of that name inside the window of that title."""
    for frame, role, frame_name, _ in described(app.root()):
        if role in ("frame", "dialog", "window") and frame_name == window_title:
            for node, node_role, node_name, shown in described(frame):
                if node_role == "push button" and node_name == name and shown:
                    return node
    return None


title = subprocess.run(["xdotool", "getwindowname", diagnosis], capture_output=True, text=True).stdout.strip()
close = until(lambda: button_in(title, "Close"), 10)
if not close:
    app.fail("the NAT diagnosis shows no Close button")
app.press(close)
if not until(lambda: diagnosis not in windows_shown(), 10):
    app.fail("Close did not close the NAT diagnosis")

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
