#!/usr/bin/python3
"""Two computers in the two-hosts lab, each one process of the application's models, driven step by step:
they pair by typed code through the push gateway, B opens a shell of A over the same-network route, and
A unpairs B. Bad input on the way (a mistyped code, an expired invitation, a tampered registration frame,
garbage on A's direct-signalling port from a third namespace) changes nothing. A failure names its step and prints both hosts' logs and the services' logs.
Exit 77 (skipped) without root."""
import argparse
import base64
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import json
import time

# libfaketime: the joining host reads an invitation past its deadline under a clock 20 minutes ahead.
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class StepFailure(Exception):
    pass


class Host:
    """One host's peer process: commands on its input, replies and events read from its output."""

    def __init__(self, name, lab, script, peer, environment):
        self.name = name
        self.log_path = os.path.join(lab, name, "logs", "peer.log")
        self.out_path = os.path.join(lab, name, "logs", "peer.out")
        self.lines = queue.Queue()
        self.seen = []
        # A host started again writes on after its earlier run.
        self.log = open(self.log_path, "a")
        self.out = open(self.out_path, "a")
        self.out.write("===== %s\n" % " ".join("%s=%s" % kv for kv in environment.items() if kv[0].startswith("FAKE")))
        self.process = subprocess.Popen(
            [script, "exec", lab, name, "env"] + ["%s=%s" % kv for kv in environment.items()] + [peer, "host"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            self.out.write(line + "\n")
            self.out.flush()
            self.lines.put(line)
        self.lines.put(None)

    def send(self, command):
        self.out.write("<< " + command + "\n")
        self.out.flush()
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def expect(self, pattern, timeout=30, command=None):
        """The first line (from now, or kept from before) that matches; an error line of this command fails."""
        regex = re.compile(pattern)
        for index, line in enumerate(self.seen):
            if regex.search(line):
                del self.seen[index]
                return line
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise StepFailure("%s: no line matching %r within %d s" % (self.name, pattern, timeout))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise StepFailure("%s: the peer ended (status %s) waiting for %r"
                                  % (self.name, self.process.wait(), pattern))
            if regex.search(line):
                return line
            if command and line.startswith("error " + command + ":"):
                raise StepFailure("%s: %s" % (self.name, line))
            self.seen.append(line)

    def ask(self, command, pattern, timeout=30):
        self.send(command)
        return self.expect(pattern, timeout, command.split(" ")[0])

    def mark(self):
        """Where the host's debug log ends now."""
        self.log.flush()
        return os.path.getsize(self.log_path)

    def wait_log(self, pattern, since, timeout=30):
        """The first debug-log line after `since` that matches."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.log_path, errors="replace") as log:
                log.seek(since)
                for line in log:
                    if regex.search(line):
                        return line.strip()
            time.sleep(0.1)
        raise StepFailure("%s: no debug-log line matching %r within %d s" % (self.name, pattern, timeout))

    def connect(self, fingerprint, timeout=90):
        """Starts the link and waits for its end: "connected ROUTE candidate=C" or "connect-failed E"."""
        self.ask("connect " + fingerprint, r"^connecting$")
        return self.expect(r"^(connected|connect-failed) ", timeout, "connect")

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
                self.process.wait(timeout=10)
            except Exception:
                self.process.kill()
        self.log.close()
        self.out.close()


def shell_work(b, resize=True):
    """B lists A's shells, opens one, reads 42 and a pseudo-terminal path, resizes and closes the tab."""
    if int(value(b.ask("shells", r"^shells "))) < 1:
        raise StepFailure("A lists no shells")
    b.ask("open", r"^opened$")
    b.ask("type echo $((6*7)); tty", r"^typed$")
    b.ask(r"expect 42\r?\n/dev/pts/[0-9]+", r"^seen ")
    if resize:
        b.ask("resize 100 30", r"^resized$")
        b.ask("type stty size | sed 's/^/size: /'", r"^typed$")
        b.ask("expect size: 30 100", r"^seen ")
    b.ask("close-tab", r"^tab-closed$")


def registries_empty(hosts, after):
    for host in hosts:
        if host.ask("peers", r"^peers ") != "peers -":
            raise StepFailure("%s's registry changed after %s" % (host.name, after))
        if host.ask("people", r"^people ") != "people -":
            raise StepFailure("%s's people list changed after %s" % (host.name, after))


def value(line):
    return line.split(" ", 1)[1] if " " in line else ""


def lab_command(args, *words):
    done = subprocess.run([args.lab] + list(words), capture_output=True, text=True)
    if done.returncode != 0:
        raise StepFailure("two-hosts %s: %s%s" % (" ".join(words), done.stdout, done.stderr))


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

    # A time-out's SIGTERM still removes the lab.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    lab = tempfile.mkdtemp(prefix="vexa-two-hosts.")
    environment = dict(os.environ, VEXA_BUILD=args.build)
    # Killed before its own tear-down, the test leaves the folder to the lab's watchdog.
    if os.environ.get("VEXA_TWO_HOSTS_KEEP") != "1":
        environment["VEXA_LAB_DISPOSABLE"] = lab
    # The lab's daemons keep what they inherit open: its output goes to a file, not a pipe.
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
    hosts = {}
    step = "the lab"
    try:
        if up.returncode != 0:
            raise StepFailure("the lab did not come up: " + up_output)
        settings = dict(line.split("=", 1) for line in open(os.path.join(lab, "lab.env")).read().split())
        for name in ("a", "b"):
            written = subprocess.run([args.lab, "exec", lab, name, "env"] +
                                     ["%s=%s" % kv for kv in settings.items()] + [args.peer, "settings"],
                                     env=environment, capture_output=True, text=True)
            if written.returncode != 0:
                raise StepFailure("the settings of %s: %s%s" % (name, written.stdout, written.stderr))
        for name in ("a", "b"):
            hosts[name] = Host(name, lab, args.lab, args.peer, settings)
        a, b = hosts["a"], hosts["b"]
        for host in (a, b):
            host.expect(r"^ready$", 30)
        for host in (a, b):
            host.ask("push", r"^push ready$", 40)
        fa = value(a.ask("fingerprint", r"^fingerprint "))
        fb = value(b.ask("fingerprint", r"^fingerprint "))

        step = "1 (pairing by typed code: a mistyped code)"
        strings = json.load(open(os.path.join(os.path.dirname(args.lab), "..", "resources", "strings", "en.json")))
        code = value(a.ask("register", r"^code "))
        # A mistyped code fails on B and leaves both registries empty; A's invitation still stands.
        wrong = code[:-1] + ("A" if code[-1] != "A" else "B")
        failed = b.ask("join " + wrong, r"^(join-failed|joined)", 60)
        if failed != "join-failed " + strings["invitation.code.unreadable"]:
            raise StepFailure("a mistyped code: " + failed)
        registries_empty((a, b), "a mistyped code")

        step = "1 (pairing by typed code: an expired invitation)"
        # B again, its clock 20 minutes ahead (wall clock only: its timers keep real time), reads A's
        # invitation past its deadline; then B as before.
        if not os.path.exists(FAKETIME_LIBRARY):
            raise StepFailure("no " + FAKETIME_LIBRARY + " (Debian package faketime)")
        b.stop()
        shifted = dict(settings, LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME="+20m", FAKETIME_DONT_FAKE_MONOTONIC="1")
        b = hosts["b"] = Host("b", lab, args.lab, args.peer, shifted)
        b.expect(r"^ready$", 30)
        # The gateway still answers over TLS under the shifted clock.
        b.ask("push", r"^push ready$", 40)
        ahead = int(value(b.ask("clock", r"^clock "))) - time.time()
        if not 19 * 60 < ahead < 21 * 60:
            raise StepFailure("B's clock is %d s ahead, not 20 minutes" % ahead)
        failed = b.ask("join " + code, r"^(join-failed|joined)", 60)
        if failed != "join-failed " + strings["invitation.code.destination.expired"]:
            raise StepFailure("an expired invitation: " + failed)
        registries_empty((a, b), "an expired invitation")
        b.stop()
        b = hosts["b"] = Host("b", lab, args.lab, args.peer, settings)
        b.expect(r"^ready$", 30)
        b.ask("push", r"^push ready$", 40)
        if value(b.ask("fingerprint", r"^fingerprint ")) != fb:
            raise StepFailure("B's identity changed across its restart")

        step = "1 (pairing by typed code: a tampered frame)"
        # B's signature over the comparison code, altered on the way, does not verify on A: the
        # registration fails on both and neither stores the other.
        b.send("join " + code)
        for host in (a, b):
            host.expect(r"^comparison ", 60)
        b.ask("tamper", r"^tamper armed$")
        a.ask("confirm", r"^confirmed$")
        b.ask("confirm", r"^confirmed$")
        b.expect(r"^tampered$", 30)
        ended = a.ask("registration", r"^registration ", 60)
        if ended != "registration incomplete error=" + strings["gateway.response.invalid"]:
            raise StepFailure("a tampered frame on A: " + ended)
        failed = b.expect(r"^(join-failed|joined)", 60, "join")
        if not failed.startswith("join-failed"):
            raise StepFailure("a tampered frame on B: " + failed)
        registries_empty((a, b), "a tampered frame")
        print("step 1: a mistyped code, an expired invitation and a tampered frame changed nothing (B: %s)"
              % value(failed))

        step = "1 (pairing by typed code)"
        code = value(a.ask("register", r"^code "))
        b.send("join " + code)
        comparisons = [value(host.expect(r"^comparison ", 60)) for host in (a, b)]
        if comparisons[0] != comparisons[1]:
            raise StepFailure("the comparison codes differ: %s and %s" % tuple(comparisons))
        a.ask("confirm", r"^confirmed$")
        b.ask("confirm", r"^confirmed$")
        b.expect(r"^joined$", 60, "join")
        a.ask("registration", r"^registration complete", 60)
        for host, other in ((a, fb), (b, fa)):
            if other not in host.ask("peers", r"^peers "):
                raise StepFailure(host.name + "'s registry does not hold the other")
            if other not in host.ask("people", r"^people "):
                raise StepFailure(host.name + "'s people list does not hold the other")
        print("step 1: paired, comparison " + comparisons[0])

        step = "2 (a shell of A over the same-network route)"
        a.ask("grant " + fb, r"^granted$")
        route = value(b.connect(fa))
        if not route.startswith("sameNetwork "):
            raise StepFailure("connected over " + route)
        shell_work(b)
        print("step 2: 42, a pseudo-terminal and 30 x 100 over the same-network route")

        step = "2 (garbage on A's direct-signalling port from a third namespace)"
        # The peer's TCP listeners outside loopback: the direct-signalling service it advertises.
        ports = subprocess.run([args.lab, "exec", lab, "a", "ss", "-Hltnp"], capture_output=True, text=True).stdout
        listening = sorted({line.split()[3].rsplit(":", 1)[1] for line in ports.splitlines()
                            if "two_hosts_peer" in line and not line.split()[3].startswith(("127.", "[::1]"))})
        if not listening:
            raise StepFailure("A listens on no port of the bridge: " + ports)
        garbage = ("import socket, os, sys\n"
                   "for port in sys.argv[2:]:\n"
                   "    for payload in (os.urandom(4096), b'\\x00\\x00\\x00\\x05{}}}}', b'GET / HTTP/1.0\\r\\n\\r\\n'):\n"
                   "        try:\n"
                   "            s = socket.create_connection((sys.argv[1], int(port)), 3)\n"
                   "            s.sendall(payload)\n"
                   "            s.settimeout(1)\n"
                   "            try: s.recv(100)\n"
                   "            except Exception: pass\n"
                   "            s.close()\n"
                   "        except Exception as e: print(port, e)\n")
        subprocess.run([args.lab, "exec", lab, "x", "/usr/bin/python3", "-c", garbage, settings["VEXA_LAB_A"]] +
                       listening, capture_output=True, text=True, timeout=60)
        b.ask("disconnect", r"^disconnected$", 40)
        route = value(b.connect(fa))
        if not route.startswith("sameNetwork "):
            raise StepFailure("after the garbage, connected over " + route)
        print("step 2: A answers B after garbage on ports " + ",".join(listening))

        step = "3 (a 5 s partition of A's link)"
        b.ask("shells", r"^shells ")
        b.ask("open", r"^opened$")
        b.ask("type for i in $(seq 1 50); do echo tick-$i; sleep 0.2; done; echo ticks-over", r"^typed$")
        b.ask("expect tick-5\r", r"^seen ")
        lab_command(args, "partition", lab, "a", "on")
        # The partition itself lasts 5 s: that is the fault, not a wait for something.
        time.sleep(5)
        lab_command(args, "partition", lab, "a", "off")
        b.ask("expect \\nticks-over\\r", r"^seen ", 60)
        shown = base64.b64decode(value(b.ask("screen", r"^screen "))).decode(errors="replace")
        ticks = [int(n) for n in re.findall(r"tick-([0-9]+)\r\n", shown)]
        if ticks != list(range(1, 51)):
            raise StepFailure("the shell's output after the partition is not whole and in order: %s" % ticks)
        b.ask("phase", r"^phase connected$")
        b.ask("close-tab", r"^tab-closed$")
        print("step 3: after a 5 s partition the terminal carried on, 50 lines whole and in order")

        step = "4 (A's link down for 5 s)"
        b.ask("shells", r"^shells ")
        b.ask("open", r"^opened$")
        lab_command(args, "link", lab, "a", "down")
        # The outage itself lasts 5 s: that is the fault, not a wait for something.
        time.sleep(5)
        lab_command(args, "link", lab, "a", "up")
        # The connection either came through (as with the partition) or ended; either way B connects
        # again, without pairing again, and a new tab works.
        outcome = value(b.ask("phase", r"^phase "))
        if outcome == "connected":
            b.ask("type echo back-$((40+2))", r"^typed$")
            b.ask("expect back-42", r"^seen ", 60)
        b.ask("close-tab", r"^tab-closed$")
        b.ask("disconnect", r"^disconnected$", 40)
        route = value(b.connect(fa))
        if route.startswith("connect-failed"):
            raise StepFailure("B did not connect again: " + route)
        shell_work(b, resize=False)
        b.ask("disconnect", r"^disconnected$", 40)
        if b.ask("peers", r"^peers ") != "peers " + fa:
            raise StepFailure("B's registry changed")
        print("step 4: after A's link was down for 5 s the connection was %s; B connected again over %s"
              % (outcome, route.split(" ")[0]))

        step = "5 (the push route, then the cloud route on WebDAV)"
        b.ask("route lan off", r"^route lan off$")
        route = value(b.connect(fa))
        if not route.startswith("push "):
            raise StepFailure("with the same-network route off, connected over " + route)
        shell_work(b, resize=False)
        b.ask("disconnect", r"^disconnected$", 40)
        a.ask("cloud", r"^cloud on$", 30)
        b.ask("cloud", r"^cloud on$", 30)
        b.ask("listed " + fa, r"^listed$", 100)
        b.ask("route apns off", r"^route apns off$")
        route = value(b.connect(fa))
        if not route.startswith("cloud "):
            raise StepFailure("with the push route off too, connected over " + route)
        shell_work(b, resize=False)
        b.ask("disconnect", r"^disconnected$", 40)
        b.ask("route apns on", r"^route apns on$")
        b.ask("route lan on", r"^route lan on$")
        b.ask("push", r"^push ready$", 40)
        print("step 5: the shell work ran over the push route and over the cloud route")

        step = "6 (A unpairs B)"
        a.ask("unpair " + fb, r"^unpaired$", 30)
        for command, pattern in (("peers", r"^peers "), ("people", r"^people "), ("routes " + fb, r"^routes ")):
            line = a.ask(command, pattern)
            if fb in line or "yes" in line:
                raise StepFailure("A still holds B: " + line)
        # B's offer, on the same-network route and then on the push route it falls back to, is refused.
        since = a.mark()
        b.ask("connect " + fa, r"^connecting$")
        a.wait_log(r"direct\.incoming\.failed stage=prepare-answer", since)
        b.ask("disconnect", r"^disconnected$", 40)
        ended = b.expect(r"^(connected|connect-failed) ", 90, "connect")
        if ended.startswith("connected"):
            raise StepFailure("B's offer was answered after the unpairing")
        print("step 6: A unpaired B; B's next offer was refused")
        return 0
    except StepFailure as failure:
        print("FAILED at step %s: %s" % (step, failure))
        for host in hosts.values():
            host.stop()
        for name in ("a", "b"):
            for kind in ("peer.out", "peer.log", "setup.log"):
                path = os.path.join(lab, name, "logs", kind)
                if os.path.exists(path):
                    print("===== host %s: %s" % (name, kind))
                    print(open(path, errors="replace").read()[-20000:])
        print(subprocess.run([args.lab, "logs", lab], capture_output=True, text=True).stdout[-20000:])
        return 1
    finally:
        for host in hosts.values():
            host.stop()
        subprocess.run([args.lab, "down", lab], capture_output=True)
        # VEXA_TWO_HOSTS_KEEP=1 keeps the lab's folder (logs, homes) for a look after a failure.
        if os.environ.get("VEXA_TWO_HOSTS_KEEP") == "1":
            print("kept " + lab)
        else:
            shutil.rmtree(lab, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
