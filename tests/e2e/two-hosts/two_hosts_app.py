"""The real application in a host of the two-hosts lab, for the Python scenarios: on this process's X display
(DISPLAY, the lab's), its accessibility tree on the host's own accessibility bus, where its controls are
found and pressed by the names the tree gives them (tools/vexa/testing/accessible.py)."""
import os
import re
import signal
import subprocess
import time

from two_hosts_test import StepFailure

HERE = os.path.dirname(os.path.abspath(__file__))
ACCESSIBLE = os.path.join(HERE, "..", "..", "..", "tools", "vexa", "testing", "accessible.py")
WINDOWS = os.path.join(HERE, "two_hosts_windows.py")


def until(what, check, seconds):
    """Polls `check` (each call asks the thing waited for) until it gives something; gives that."""
    end = time.monotonic() + seconds
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > end:
            raise StepFailure("%s: not within %d s" % (what, seconds))
        time.sleep(0.2)


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True).stdout.strip()


def windows(pid):
    """The shown windows of process `pid`, each with its place, size and title."""
    found = []
    for window in xdotool("search", "--onlyvisible", "--pid", pid).split():
        shape = {}
        for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, number = line.partition("=")
            if number.isdigit():
                shape[key] = int(number)
        if "WIDTH" in shape:
            found.append(dict(shape, window=window, name=xdotool("getwindowname", window)))
    return found


class Application:
    """The application of `host`, started; `main` is its main window's id."""

    def __init__(self, lab_script, lab, build, host="a"):
        self.lab, self.script, self.host = lab, lab_script, host
        self.home = os.path.join(lab, host, "home")
        self.log_path = os.path.join(lab, host, "logs", "app.log")
        self.bus = until("%s's accessibility bus" % host, lambda: re.fullmatch(r"\('(.*)',\)", self.in_host(
            "gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
            "org.a11y.Bus.GetAddress").stdout.strip()), 30).group(1)
        # Its registry, up before the application asks for it: an application whose registration timed out is
        # never listed.
        until("%s's accessibility registry" % host, lambda: self.in_host(
            "gdbus", "call", "--address", self.bus, "--dest", "org.freedesktop.DBus", "--object-path",
            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.StartServiceByName", "org.a11y.atspi.Registry",
            "0").returncode == 0, 60)
        pid_file = os.path.join(lab, host, "app.pid")
        display = ["%s=%s" % (k, os.environ[k]) for k in ("DISPLAY", "XAUTHORITY") if k in os.environ]
        self.process = subprocess.Popen(
            [lab_script, "exec", lab, host, "sh", "-c", 'echo $$ >"$0"; exec env "$@"', pid_file, "-u", "NO_AT_BRIDGE"] +
            display + ["GDK_BACKEND=x11", "GTK_A11Y=atspi", "AT_SPI_BUS_ADDRESS=" + self.bus, "VEXA_BUILD=" + build,
                       os.path.join(build, "bin", "vexa")],
            stdin=subprocess.DEVNULL, stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        self.pid = int(until("%s's process" % host, lambda: os.path.exists(pid_file) and open(pid_file).read().strip(),
                             30))
        self.main = until("%s's window" % host, lambda: self.window("VEXA"), 90)

    def in_host(self, *command, stdin=None):
        return subprocess.run([self.script, "exec", self.lab, self.host] + list(command), capture_output=True,
                              text=True, input=stdin, timeout=60)

    def window(self, title):
        """The id of its shown window titled `title`, or None."""
        return next((w["window"] for w in windows(self.pid) if w["name"] == title), None)

    def accessible(self, *words):
        """accessible.py on its tree; whether the control was there (and took what was asked)."""
        return self.in_host("env", "-u", "DISPLAY", "AT_SPI_BUS_ADDRESS=" + self.bus, "/usr/bin/python3", ACCESSIBLE,
                            str(self.pid), *words).returncode == 0

    def press(self, role, name, seconds=30, beside=None):
        """Presses its control of that role and name once it shows; with `beside`, the one nearest a node of
        that name."""
        words = ("press", role, name) if beside is None else ("press-beside", beside, role, name)
        until("%s %r on %s" % (role, name, self.host), lambda: self.accessible(*words), seconds)

    def pick(self, picker, segment, seconds=30):
        """Presses the segment `segment` of its shown permission picker named `picker` (a segment is a toggle
        button, a push button in the tree) and waits until it shows picked."""
        self.press("push button", segment, seconds, beside=picker)
        until("%s's %s at %s" % (self.host, picker, segment),
              lambda: self.accessible("pressed-beside", picker, "push button", segment), seconds)

    def type_into(self, name, text):
        """Gives its entry named `name` the text `text`, as typing it there would."""
        until("the entry %r on %s" % (name, self.host), lambda: self.accessible("set-text", "text", name, text), 30)

    def shows(self, role, name):
        return self.accessible("find", role, name)

    def action(self, name, path="/dev/quenmor/vexa"):
        """Activates an action of the application (or of its window, by its object path) over the host's
        session bus, as its menus and buttons do."""
        called = self.in_host("gdbus", "call", "--session", "--dest", "dev.quenmor.vexa", "--object-path", path,
                              "--method", "org.gtk.Actions.Activate", name, "[]", "{}")
        if called.returncode != 0:
            raise StepFailure("no action %s on %s: %s" % (name, self.host, called.stderr))

    def invitation(self, earlier=None):
        """The code of a new Add Device sheet, once it registered with its gateway and Copy Code put it on the
        clipboard (not `earlier`, the code of a sheet before); gives the code and the sheet's window."""
        self.action("register-device", "/dev/quenmor/vexa/window/1")
        sheet = until("%s's Add Device sheet" % self.host, lambda: self.window("Add Device"), 30)

        def copied():
            self.accessible("press", "push button", "Copy Code")
            time.sleep(0.3)
            text = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout
            return text.startswith("VEXAC1.") and text != earlier and text
        return until("%s's sheet giving a code to copy" % self.host, copied, 90), sheet

    def close(self, sheet, title):
        xdotool("windowfocus", "--sync", sheet, "key", "--clearmodifiers", "Escape")
        until("%s's %s sheet closing" % (self.host, title), lambda: not self.window(title), 15)

    def registry(self):
        """The secret-tool listing of its registry, which two_hosts_windows.py reads."""
        found = self.in_host("secret-tool", "search", "--all", "account", "registeredPeers")
        return found.stdout + found.stderr

    def fingerprint(self):
        return subprocess.run(["/usr/bin/python3", WINDOWS, "fingerprint"], input=self.registry(), capture_output=True,
                              text=True).stdout.strip()

    def holds(self, fingerprint):
        return subprocess.run(["/usr/bin/python3", WINDOWS, "holds", fingerprint], input=self.registry(),
                              text=True).returncode == 0

    def stop(self):
        if self.process.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.process.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
