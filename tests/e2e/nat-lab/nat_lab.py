"""The nat-lab (scripts/nat-lab) as the lab tests drive it: a fresh lab per case, its commands, and the
cases run in turn with their failures reported. Exit 77 (skipped) without root or the lab's packages."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLIENT = "192.168.77.2"


class CaseFailure(Exception):
    pass


class Lab:
    def __init__(self, script, folder):
        self.script = script
        self.folder = folder
        self.transcript = []  # printed when the case fails
        self.closers = []

    def close(self):
        """Undoes the case's additions, the latest first."""
        for closer in reversed(self.closers):
            closer()

    def run(self, *arguments, check=True):
        result = subprocess.run([self.script, *arguments], capture_output=True, text=True)
        if check and result.returncode != 0:
            raise CaseFailure("%s failed: %s%s" % (" ".join(arguments), result.stdout, result.stderr))
        return result.stdout

    def id(self):
        with open(os.path.join(self.folder, "id")) as f:
            return f.read().strip()

    def namespace(self, host):
        return "vxn-%s-%s" % (self.id(), host)

    def start(self, host, *command):
        """A process in a host of the lab, ended by its pid when the case ends ("ip netns exec" becomes
        the command)."""
        process = subprocess.Popen(["ip", "netns", "exec", self.namespace(host), *command],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        def end():
            if process.poll() is None:
                process.kill()
            process.wait()
        self.closers.append(end)
        return process

    def listening(self, host, endpoint, seconds=10):
        deadline = time.monotonic() + seconds
        while (" %s " % endpoint) not in self.run("exec", self.folder, host, "ss", "-ulnH"):
            if time.monotonic() > deadline:
                raise CaseFailure("nothing listens on %s in %s" % (endpoint, host))
            time.sleep(0.05)

    def router(self, *command):
        return self.run("exec", self.folder, "router", *command)

    def client(self, *command, check=True):
        return self.run("exec", self.folder, "client", *command, check=check)

    def redirects(self):
        """The router's UDP redirections to the client, as (external port, internal port)."""
        rules = self.router("nft", "list", "chain", "inet", "nat", "prerouting_miniupnpd")
        return set((int(a), int(b)) for a, b in re.findall(r"dport (\d+) dnat ip to %s:(\d+)" % re.escape(CLIENT), rules))

    def upnp_list(self):
        """upnpc's listing of the router's mappings, as {external port: description}."""
        listing = self.client("upnpc", "-l", check=False)
        return {int(port): description
                for port, description in re.findall(r"UDP\s+(\d+)->%s:\d+\s+'([^']*)'" % re.escape(CLIENT), listing)}


class Capture:
    """tcpdump on one of the router's interfaces: the packets the filter takes, with their payloads."""

    def __init__(self, lab, interface, expression):
        self.lab = lab
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", lab.namespace("router"), "tcpdump", "-i", interface, "-n", "-l", "-A",
             "-s", "0", expression],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        lab.closers.append(self._end)
        # tcpdump says so on standard error once the filter is in place.
        said = ""
        while "listening on" not in said:
            line = self.process.stderr.readline()
            if not line:
                raise CaseFailure("tcpdump did not start: " + said)
            said += line

    def _end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def stop(self):
        """Everything captured: the packet summaries and their payloads as text."""
        time.sleep(0.3)  # what is under way reaches the interface
        self.process.send_signal(signal.SIGINT)
        out, _ = self.process.communicate(timeout=10)
        return out

    @staticmethod
    def packets(text):
        return [line for line in text.splitlines() if re.match(r"\d\d:\d\d:\d\d\.\d+ IP ", line)]


def run_cases(script, cases, logs=("miniupnpd.log",)):
    """Each case (name, NAT kind and lab options, function of the lab) in a lab of its own; the exit
    status."""
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 77
    base = os.environ.get("XDG_RUNTIME_DIR") or tempfile.gettempdir()
    # Terminated (a time-out, a person), the case's lab is taken down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    failures = 0
    for name, kind, case in cases:
        folder = tempfile.mkdtemp(prefix="nat-lab.", dir=base)
        lab = Lab(script, folder)
        try:
            # Killed before its own tear-down, the case leaves the folder to the lab's watchdog.
            up = subprocess.run([script, "up", folder, *kind.split()], capture_output=True, text=True,
                                env=dict(os.environ, VEXA_LAB_DISPOSABLE=folder))
            if up.returncode == 77:
                print(up.stderr.strip())
                return 77
            if up.returncode != 0:
                raise CaseFailure("the lab did not come up: " + up.stderr)
            case(lab)
            print("ok: " + name)
        except CaseFailure as failure:
            failures += 1
            print("FAILED: %s: %s" % (name, failure))
            for line in lab.transcript:
                print("  " + line)
            for log in logs:
                path = os.path.join(folder, "logs", log)
                if os.path.exists(path):
                    with open(path) as f:
                        print("  %s:\n    %s" % (log, "    ".join(f.readlines()[-30:])))
        finally:
            lab.close()
            subprocess.run([script, "down", folder])
            shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0
