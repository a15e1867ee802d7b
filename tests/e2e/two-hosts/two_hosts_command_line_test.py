#!/usr/bin/python3
"""The `vexa` command in the application's own terminal tab, with a second computer of the two-hosts lab.

The real application runs in "a" on an X display of the lab's; "b" is one process of the application's models
(two_hosts_peer). A's agent enters the code B shows and the person at A confirms on A's sheet: the two
are paired once, and B shares one writable folder with A. Keys typed into A's terminal tab run `vexa list`
(B listed, seven columns) and `vexa send`: with no link a send needs --to; from a bash started outside
the application A asks to connect, then to send (PNGs of its panel in VEXA_TWO_HOSTS_PNG). Once connected,
a send typed into the tab, also two shells down, is not asked: the tab vouches for what runs in it, and
B's folder receives the file whole. `--folder` takes the folder's id in lower case or its exact name, not
a name differing in case. From outside, Escape declines; a folder unshared while A asks, two folders
without --folder and a read-only folder are each refused. Then B joins a code of A's agent and connects,
viewing A: `vexa list` shows the link both ways, `vexa open` offers a file at the preview limit to B and
refuses one byte more unasked, `vexa browser` is refused while B has no browser access, and `vexa notify`
is queued unasked. Once A lets B type into its terminals, what B types into A's tab is asked on A's panel
(its PNG, with the row saying the tab took outside input), and Escape declines it. A failure names its step
and prints the logs.
Root only (exit 77 otherwise); needs xdotool and ImageMagick's import.
"""
import argparse
import base64
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import two_hosts_app  # noqa: E402
from two_hosts_test import Host, StepFailure, value  # noqa: E402

PANEL_WIDTH = 490
DECLINED = "The request was declined on this computer."
CHOOSE = "Choose one shared folder with --folder NAME_OR_ID."
WRITABLE = "The remote computer must share a writable folder."
# A's agent may pair either way and list peers; everything else stays off.
AGENT_CONFIGURATION = {"enabled": True, "allowViewerBrowser": False, "allowViewerFile": False,
                       "common": ["peers", "joinPairing", "pairingCode"], "devices": {}, "enabledDevices": []}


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


def panels(pid):
    return [shown for shown in windows(pid) if shown["WIDTH"] == PANEL_WIDTH]


def click(x, y):
    # GTK takes a click only after the pointer moved over the button: it arrives from beside.
    xdotool("mousemove", "--sync", x - 8, y)
    xdotool("mousemove", "--sync", x, y)
    xdotool("click", "1")


def answer(pid, panel, allow):
    """Allow (the last button, bottom right) or Cancel (left of it), until the panel goes."""
    def gone():
        click(panel["X"] + panel["WIDTH"] - (50 if allow else 130), panel["Y"] + panel["HEIGHT"] - 35)
        for _ in range(10):
            if not any(p["window"] == panel["window"] for p in panels(pid)):
                return True
            time.sleep(0.1)
        return False
    until("the panel taking the click", gone, 30)


def press_escape(pid, panel):
    def gone():
        xdotool("windowfocus", "--sync", panel["window"])
        xdotool("key", "Escape")
        for _ in range(10):
            if not any(p["window"] == panel["window"] for p in panels(pid)):
                return True
            time.sleep(0.1)
        return False
    until("the panel taking Escape", gone, 30)


def until(what, check, seconds):
    end = time.monotonic() + seconds
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > end:
            raise StepFailure("%s: not within %d s" % (what, seconds))
        time.sleep(0.2)


class Agent:
    """`vexa mcp` in host "a", spoken to in JSON-RPC lines."""

    def __init__(self, lab_script, lab, tool):
        self.process = subprocess.Popen([lab_script, "exec", lab, "a", tool, "mcp"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "lab-agent", "version": "1"}})
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def start(self, method, params):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                             "params": params}) + "\n")
        self.process.stdin.flush()
        return self.next_id

    def reply(self, wanted, seconds=120):
        # Replies come in order; notifications between them are passed over.
        end = time.monotonic() + seconds
        while True:
            try:
                message = self.lines.get(timeout=max(end - time.monotonic(), 0.01))
            except queue.Empty:
                raise StepFailure("no answer to the agent's call within %d s" % seconds)
            if message is None:
                raise StepFailure("the agent's tool ended")
            if message.get("id") == wanted:
                if "error" in message:
                    raise StepFailure("the agent's call failed: %s" % message["error"])
                return message["result"]

    def request(self, method, params):
        return self.reply(self.start(method, params))

    def call_text(self, wanted):
        result = self.reply(wanted)
        text = "".join(item.get("text", "") for item in result.get("content", []))
        if result.get("isError"):
            raise StepFailure("the agent's tool call failed: " + text)
        return text

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Application(two_hosts_app.Application):
    """The real application in host "a" on this display, its main window at the top left."""

    def __init__(self, args, lab):
        super().__init__(args.lab, lab, args.build)
        xdotool("windowsize", self.main, 900, 640)
        xdotool("windowmove", self.main, 0, 0)

    def type_line(self, text):
        # Keys go to the window with the focus; a click into the terminal gives the page its own (the
        # terminal is a web view: no object of the accessibility tree inside it to press).
        xdotool("windowfocus", "--sync", self.main)
        click(450, 400)
        xdotool("key", "ctrl+u")
        xdotool("type", "--delay", "20", text)
        xdotool("key", "Return")

    def wait_for_shell(self):
        """Until a line typed into the window runs in A's shell (the page may take a while to take keys)."""
        seen = os.path.join(self.home, "seen")

        def ran():
            self.type_line("hostname > ~/seen")
            for _ in range(20):
                if os.path.exists(seen) and open(seen).read().strip():
                    return True
                time.sleep(0.1)
            return False
        until("a line typed into A's terminal", ran, 90)
        if open(seen).read().strip() != "vexa-lab-a":
            raise StepFailure("A's tab runs in %s" % open(seen).read().strip())

    def in_tab(self, name, command, seconds=120, shown=0):
        """Types `command` into A's tab; its output and status once it ended. It may ask nothing: no more than
        the `shown` panels already up may show meanwhile."""
        out = os.path.join(self.home, name)
        self.type_line('{ %s; } >~/%s 2>&1; echo "status $?" >>~/%s' % (command, name, name))

        def ended():
            if len(panels(self.pid)) > shown:
                raise StepFailure("A asked about %r from its trusted tab" % command)
            text = open(out).read() if os.path.exists(out) else ""
            found = re.search(r"^status ([0-9]+)\n\Z", text, re.M)
            return found and (text[:found.start()], int(found.group(1)))
        return until("the end of %r in A's tab" % command, ended, seconds)

def device_row(listed, status, device):
    """The cells of `vexa list`'s one row, which must be `device`'s: seven columns, the first six each
    padded to its widest cell and followed by two spaces, the name last."""
    lines = listed.rstrip("\n").split("\n")
    if status != 0 or len(lines) != 2:
        raise StepFailure("vexa list printed (%d):\n%s" % (status, listed))
    header, row = lines
    starts = [0] + [m.start() for m in re.finditer(r"(?<=  )\S", header)]
    if len(starts) != 7 or any(row[s - 2:s] != "  " or row[s] == " " for s in starts[1:]):
        raise StepFailure("the columns do not line up:\n" + listed)
    cut = lambda line: [line[a:z].strip() for a, z in zip(starts, starts[1:] + [len(line)])]
    if cut(header) != ["STATUS", "LINK", "SEND", "NOTIFY", "DELIVERY", "PEER ID", "NAME"] or cut(row)[5] != device:
        raise StepFailure("vexa list printed:\n" + listed)
    return cut(row)


def compare(b, app, pngs, picture):
    """Both confirm the comparison of a pairing between B and A, once B shows it; A's sheet, confirmed."""
    b.expect(r"^comparison ", 60)
    sheet = until("A's comparison sheet", lambda: next(
        (w for w in windows(app.pid) if w["name"] != "VEXA" and w["WIDTH"] != PANEL_WIDTH), None), 60)
    xdotool("windowmove", sheet["window"], 920, 0)
    sheet = until("A's sheet in place", lambda: next(
        (w for w in windows(app.pid) if w["window"] == sheet["window"] and w["X"] == 920), None), 15)
    time.sleep(1)
    subprocess.run(["import", "-window", sheet["window"], os.path.join(pngs, picture + ".png")])
    b.ask("confirm", r"^confirmed$")
    app.press("push button", "Codes Match, Pair")
    return sheet


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lab", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    args.lab, args.peer, args.build = (os.path.abspath(p) for p in (args.lab, args.peer, args.build))
    if os.geteuid() != 0:
        print("skipped: the two-hosts lab needs root (network namespaces)")
        return 77
    if not shutil.which("Xvfb") or not shutil.which("xdotool") or not shutil.which("import"):
        print("skipped: needs Xvfb, xdotool and import")
        return 77
    tool = os.path.join(args.build, "libexec", "vexa", "vexa")
    pngs = os.environ.get("VEXA_TWO_HOSTS_PNG") or tempfile.mkdtemp(prefix="vexa-two-hosts-png.")
    os.makedirs(pngs, exist_ok=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    lab = tempfile.mkdtemp(prefix="vexa-two-hosts-cli.")
    environment = dict(os.environ, VEXA_BUILD=args.build)
    # Killed before its own tear-down, the test leaves the folder to the lab's watchdog.
    if os.environ.get("VEXA_TWO_HOSTS_KEEP") != "1":
        environment["VEXA_LAB_DISPOSABLE"] = lab
    with open(lab + ".up", "w+") as output:
        up = subprocess.run([args.lab, "up", lab], env=environment, stdin=subprocess.DEVNULL, stdout=output,
                            stderr=subprocess.STDOUT)
        output.seek(0)
        up_output = output.read()
    os.unlink(lab + ".up")
    if up.returncode == 77:
        print(up_output.strip())
        shutil.rmtree(lab, ignore_errors=True)
        return 77
    b = app = agent = None
    step = "the lab"
    try:
        if up.returncode != 0:
            raise StepFailure("the lab did not come up: " + up_output)
        for name in ("a", "b"):
            written = subprocess.run([args.lab, "settings", lab, name], env=environment, capture_output=True,
                                     text=True)
            if written.returncode != 0:
                raise StepFailure("the settings of %s: %s%s" % (name, written.stdout, written.stderr))
        settings = dict(line.split("=", 1) for line in open(os.path.join(lab, "lab.env")).read().split())
        # A's display is the lab's, so the panel's clicks and keys reach A alone: every X client of this
        # process goes there.
        step = "A's display"
        shown = subprocess.run([args.lab, "display", lab, "a"], capture_output=True, text=True)
        if shown.returncode != 0:
            raise StepFailure("no X server for A: " + shown.stdout + shown.stderr)
        os.environ["DISPLAY"] = shown.stdout.strip()
        os.environ.pop("XAUTHORITY", None)

        step = "B starts"
        b = Host("b", lab, args.lab, args.peer, settings)
        b.expect(r"^ready$", 30)
        b.ask("push", r"^push ready$", 40)
        fb = value(b.ask("fingerprint", r"^fingerprint "))
        # A's agent settings, kept as bytes the way the settings store keeps them.
        stored_path = os.path.join(lab, "a", "config", "vexa", "dev.quenmor.vexa.json")
        stored = json.load(open(stored_path))
        stored["mcp.configuration"] = {"$data": base64.b64encode(json.dumps(AGENT_CONFIGURATION).encode()).decode()}
        json.dump(stored, open(stored_path, "w"))

        step = "A starts"
        app = Application(args, lab)
        app.wait_for_shell()

        step = "A's agent session is allowed"
        agent = Agent(args.lab, lab, tool)
        listing = agent.start("tools/call", {"name": "list_peers", "arguments": {}})
        panel = until("the agent session's panel", lambda: panels(app.pid), 60)[0]
        answer(app.pid, panel, True)
        if json.loads(agent.call_text(listing)) != []:
            raise StepFailure("A lists peers before any pairing")

        step = "A joins B's code"
        code = value(b.ask("register", r"^code "))
        joining = agent.start("tools/call", {"name": "enter_invitation_code", "arguments": {"code": code}})
        sheet = compare(b, app, pngs, "two-hosts-cli-a-comparison")
        if json.loads(agent.call_text(joining)) != {"state": "paired"}:
            raise StepFailure("A's agent was not told the pairing ended paired")
        b.ask("registration", r"^registration complete", 60)
        fa = value(b.ask("peers", r"^peers "))
        if "," in fa or not re.fullmatch(r"[0-9A-F]{32}", fa):
            raise StepFailure("B holds %s, not A alone" % fa)
        agent.stop()
        agent = None
        until("A's sheet closes", lambda: not any(w["window"] == sheet["window"] for w in windows(app.pid)), 30)
        print("paired: A %s joined B %s" % (fa, fb))

        step = "B shares one writable folder with A"
        shared = os.path.join(lab, "b", "home", "Shared")
        os.makedirs(shared)
        b.ask("share %s rw %s" % (fa, shared), r"^shared ")

        step = "vexa list in A's tab (B paired, not connected)"
        app.wait_for_shell()
        listed, status = app.in_tab("list-1", "vexa list")
        row = device_row(listed, status, fb)
        if row[:3] != ["disconnected", "-", "--to"]:
            raise StepFailure("B's row before a connection: " + listed)
        print("vexa list before the connection:\n" + listed)

        # The files A sends: one a few megabytes, the others small.
        sent = {}
        for name, size in (("one.bin", 3 * 1024 * 1024 + 17), ("two.bin", 65536), ("three.bin", 10),
                           ("four.bin", 10), ("five.bin", 10), ("six.bin", 1000), ("seven.bin", 1000)):
            with open(os.path.join(app.home, name), "wb") as f:
                f.write(os.urandom(size))
            sent[name] = sha256(os.path.join(app.home, name))

        def arrived(name):
            target = os.path.join(shared, name)
            if not os.path.exists(target) or sha256(target) != sent[name]:
                raise StepFailure("%s did not arrive whole in B's folder" % name)

        def outside(*words):
            """The tool run by a bash started outside A's application (in A, as A's person)."""
            return subprocess.Popen([args.lab, "exec", lab, "a", "bash", "-c", '"$0" "$@"', tool] + list(words),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)

        def ended(running, want_status, want_stdout, want_stderr):
            stdout, stderr = running.communicate(timeout=120)
            if (running.returncode, stdout, stderr) != (want_status, want_stdout, want_stderr):
                raise StepFailure("%s printed (%d): %r %r" % (" ".join(running.args[-3:]), running.returncode, stdout,
                                                             stderr))

        def question(name, running):
            """A's one panel about the request `running`, once it shows; its PNG, to be looked at, as `name`."""
            def asked():
                if running.poll() is not None:
                    raise StepFailure("%s ended unasked: %d %r" % (" ".join(running.args[-3:]), running.returncode,
                                                                  running.communicate()))
                return panels(app.pid)
            shown = until("A's question", asked, 60)[0]
            time.sleep(1)
            picture = os.path.join(pngs, "two-hosts-cli-%s.png" % name)
            subprocess.run(["import", "-window", shown["window"], picture])
            print("the question -> " + picture)
            return shown

        def share(access, *folders, holds, shown=0):
            """What B shares with A, once A's connection holds it: until a send to a folder of no such name,
            typed into A's tab, is refused with `holds` (its first check is the access, then the name)."""
            b.ask("share %s %s %s" % (fa, access, " ".join(folders)), r"^shared ")
            probes = iter(range(1000))

            def refused():
                said, status = app.in_tab("probe-%d" % next(probes), "vexa send ~/seven.bin --folder no-such-folder",
                                           shown=shown)
                if status != 1 or said not in ("vexa: %s\n" % CHOOSE, "vexa: %s\n" % WRITABLE):
                    raise StepFailure("the probe printed (%d) %s" % (status, said))
                return said == "vexa: %s\n" % holds
            until("A holding what B shares", refused, 60)

        step = "vexa send with no link"
        # Without --to a send needs a link; the refusal ends with the table to choose from.
        said, status = app.in_tab("send-unlinked", "vexa send ~/one.bin")
        refusal = "vexa: No destination is connected. Connect to a computer or specify one with --to.\n"
        if status != 1 or not said.startswith(refusal):
            raise StepFailure("vexa send with no link and no --to printed (%d): %s" % (status, said))
        device_row(said[len(refusal):], 0, fb)
        # From outside the application, named as `vexa list` shows it: asked to connect, then to send.
        running = outside("send", os.path.join(app.home, "one.bin"), "--to", "vexa-lab-b")
        answer(app.pid, question("outside-connect-panel", running), True)
        answer(app.pid, question("outside-send-panel-after-connecting", running), True)
        ended(running, 0, "vexa-lab-b · %s / Shared / one.bin\n" % fb[-8:], "")
        arrived("one.bin")
        listed, status = app.in_tab("list-connected", "vexa list")
        if device_row(listed, status, fb)[:3] != ["connected", "outgoing", "upload"]:
            raise StepFailure("B's row once connected: " + listed)
        print("from outside with no link: asked to connect, then to send; one.bin arrived whole. vexa list:\n" +
              listed)

        step = "vexa send in A's tab, unasked"
        said, status = app.in_tab("send-two", "vexa send ~/two.bin")
        if (status, said) != (0, "vexa-lab-b · %s / Shared / two.bin\n" % fb[-8:]):
            raise StepFailure("vexa send printed (%d): %s" % (status, said))
        arrived("two.bin")

        step = "--folder by id in lower case, by exact name, not by a name differing in case"
        folder = value(b.ask("folder-grant " + fa, r"^folder-grant ")).lower()
        cases = [("three.bin", "--folder " + folder, 0, " / Shared / three.bin"),
                 ("four.bin", "--folder Shared", 0, " / Shared / four.bin"),
                 ("five.bin", "--folder shared", 1, "vexa: " + CHOOSE)]
        for name, option, want_status, want_end in cases:
            said, status = app.in_tab("send-" + name, "vexa send ~/%s %s" % (name, option))
            if status != want_status or not said.rstrip("\n").endswith(want_end):
                raise StepFailure("vexa send %s %s printed (%d): %s" % (name, option, status, said))
            if want_status == 0:
                arrived(name)
            elif os.path.exists(os.path.join(shared, name)):
                raise StepFailure("%s arrived with %s" % (name, option))

        step = "vexa send two shells below A's tab"
        said, status = app.in_tab("send-six", "bash -c 'sh -c \"vexa send ~/six.bin\"'")
        if status != 0 or not said.rstrip("\n").endswith(" / Shared / six.bin"):
            raise StepFailure("vexa send two shells down printed (%d): %s" % (status, said))
        arrived("six.bin")
        print("in A's tab, unasked: a send, --folder by id and by name (a name in another case refused), and "
              "a send two shells down")

        step = "vexa send from a bash outside A's application, declined"
        running = outside("send", os.path.join(app.home, "seven.bin"))
        press_escape(app.pid, question("outside-send-panel", running))
        ended(running, 1, "", "vexa: %s\n" % DECLINED)
        print("from outside the application: asked, and Escape declined it")

        step = "a folder unshared while A asks"
        running = outside("send", os.path.join(app.home, "seven.bin"))
        panel = question("outside-send-before-unsharing", running)
        share("rw", holds=WRITABLE, shown=1)
        answer(app.pid, panel, True)
        ended(running, 1, "", "vexa: The shared folder changed.\n")

        step = "what B shares does not take the file"
        other = os.path.join(lab, "b", "home", "Other")
        os.makedirs(other)
        for access, folders, refusal in (("rw", (shared, other), CHOOSE), ("ro", (shared,), WRITABLE)):
            share(access, *folders, holds=refusal)
            said, status = app.in_tab("send-refused-" + access, "vexa send ~/seven.bin")
            if (status, said) != (1, "vexa: %s\n" % refusal):
                raise StepFailure("with %s %s shared: (%d) %s" % (access, folders, status, said))
        if "seven.bin" in os.listdir(shared) + os.listdir(other):
            raise StepFailure("seven.bin arrived, declined or refused")
        print("a folder unshared during the question, two folders without --folder and a read-only folder: refused")

        # The pairing so far lets A reach B; to view A, B joins a code of A's.
        step = "B joins A's code"
        agent = Agent(args.lab, lab, tool)
        offering = agent.start("tools/call", {"name": "get_invitation_code", "arguments": {}})
        answer(app.pid, until("the second agent session's panel", lambda: panels(app.pid), 60)[0], True)
        invitation = json.loads(agent.call_text(offering))
        b.ask("join " + invitation["code"], r"^joining$")
        sheet = compare(b, app, pngs, "two-hosts-cli-a-comparison-b-joins")
        b.expect(r"^joined$", 60)
        agent.stop()
        agent = None
        until("A's second sheet closes", lambda: not any(w["window"] == sheet["window"] for w in windows(app.pid)), 30)

        step = "B connects to A: A's controlling device"
        b.ask("connect " + fa, r"^connecting$")
        b.expect(r"^connected ", 90)
        lists = iter(range(1000))

        def viewing():
            listed, status = app.in_tab("list-viewed-%d" % next(lists), "vexa list")
            return device_row(listed, status, fb)[1] == "both" and listed
        listed = until("B's row as the device that views A", viewing, 60)
        print("B views A; vexa list:\n" + listed)

        # A file exactly at the preview limit is offered to the viewer, which answers (B has no window to show
        # it in: unavailable); one byte more is refused at once, before any panel.
        step = "vexa open at the preview limit and one byte over"
        limit = 64 * 1024 * 1024
        for name, size in (("limit.bin", limit), ("over.bin", limit + 1)):
            with open(os.path.join(app.home, name), "wb") as f:
                f.truncate(size)
        said, status = app.in_tab("open-over", "vexa open ~/over.bin")
        if (status, said) != (1, "vexa: The file is too large to preview.\n"):
            raise StepFailure("vexa open of one byte over the limit printed (%d): %s" % (status, said))
        said, status = app.in_tab("open-limit", "vexa open ~/limit.bin")
        if (status, said) != (1, "vexa: File sharing is not available for this request.\n"):
            raise StepFailure("vexa open at the limit printed (%d): %s" % (status, said))
        print("vexa open: one byte over the limit refused unasked; at the limit offered, and B's answer told")

        step = "vexa browser without browser access for B"
        said, status = app.in_tab("browser-refused", "vexa browser http://127.0.0.1:8080/")
        if (status, said) != (1, "vexa: Enable browser access for this device and supply an HTTP(S) URL.\n"):
            raise StepFailure("vexa browser printed (%d): %s" % (status, said))

        # A notification typed in the tab without --tab is not asked: the tab vouches for it. B, which views A,
        # is the one device it is queued for.
        step = "vexa notify in A's tab"
        said, status = app.in_tab("notify", "vexa notify from-the-tab")
        if (status, said) != (0, "Queued 1 notification.\n"):
            raise StepFailure("vexa notify in A's own tab printed (%d): %s" % (status, said))

        # What B types into A's shell reaches it as a viewer's input: that tab vouches for nothing, and a
        # command run there is asked on A's panel like one from outside.
        step = "A lets B type into its terminals"
        # Home, the permissions page with B's row, and Type of its terminal level there.
        app.press("push button", "Home")
        app.pick("Terminal", "Type")
        step = "B types a command into A's shell"
        b.ask("shells", r"^shells ", 40)
        b.ask("open", r"^opened$", 40)
        b.ask("type vexa notify from-the-viewer", r"^typed$")
        try:
            asked = until("A's question about what B typed", lambda: panels(app.pid), 60)[0]
        except StepFailure:
            print("B's tab of A shows:\n" + base64.b64decode(value(b.ask("screen", r"^screen "))).decode(errors="replace"))
            raise
        time.sleep(1)
        subprocess.run(["import", "-window", asked["window"], os.path.join(pngs, "two-hosts-cli-viewer-typed.png")])
        press_escape(app.pid, asked)
        b.ask("expect vexa: " + DECLINED, r"^seen ", 30)
        print("what B typed into A's shell was asked on A's panel, and Escape declined it")
        return 0
    except StepFailure as failure:
        print("FAILED at step %s: %s" % (step, failure))
        subprocess.run(["import", "-window", "root", os.path.join(pngs, "two-hosts-cli-failure.png")])
        if b:
            b.stop()
        if app:
            app.stop()
        for name, kind in (("a", "app.log"), ("b", "peer.out"), ("b", "peer.log"), ("a", "setup.log")):
            path = os.path.join(lab, name, "logs", kind)
            if os.path.exists(path):
                text = open(path, errors="replace").read()
                text = "\n".join(line for line in text.splitlines() if "Expect overlapping widgets" not in line)
                print("===== host %s: %s" % (name, kind))
                print(text[-15000:])
        return 1
    finally:
        if agent:
            agent.stop()
        if app:
            app.stop()
        if b:
            b.stop()
        subprocess.run([args.lab, "down", lab], capture_output=True)
        if os.environ.get("VEXA_TWO_HOSTS_KEEP") == "1":
            print("kept " + lab)
        else:
            shutil.rmtree(lab, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
