#!/usr/bin/python3
"""A gateway changed while the application runs, in the two-hosts lab: both hosts are configured only by
the lines that `vexa-push-gateway setup` printed, A by the lab's gateway and B by a second gateway set up
beside it. A is the real application on an X display of the lab, driven through its accessibility tree; B
the models of two_hosts_peer. A's invitation (its Add Device sheet's code) names a gateway B does not use,
so B refuses it; then A's person enters the second gateway's address and authority in Settings ›
Connections and changes it there, A registers with the second gateway, and the next pairing goes through
it, confirmed on A's sheet. Exit 77 (skipped) without root, or without Xvfb, xdotool and xclip."""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_hosts_app import Application  # noqa: E402
from two_hosts_test import Host, StepFailure, value  # noqa: E402

# Not 3479: the first STUN server also answers on the port after its own (its alternate port).
SECOND = {"port": "9443", "broker": "9883", "stun": "3490"}



def stored_tokens(accounts):
    """The tokens a gateway keeps: its accounts file, and the journal it appends new accounts to."""
    tokens = set()
    if os.path.exists(accounts):
        tokens.update(json.load(open(accounts)))
    if os.path.exists(accounts + ".journal"):
        for line in open(accounts + ".journal"):
            try:
                tokens.add(json.loads(line)["token"])
            except (ValueError, KeyError, TypeError):
                pass  # a line cut short by a crash
    return tokens

def settings_of(lab, host):
    return json.load(open(os.path.join(lab, host, "config", "vexa", "dev.quenmor.vexa.json")))


def until(what, check, timeout):
    """Polls `check` (each call asks the thing waited for) until it holds; gives what it gave."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        time.sleep(0.2)
    raise StepFailure("%s within %d s" % (what, timeout))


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
    if not all(shutil.which(program) for program in ("Xvfb", "xdotool", "xclip")):
        print("skipped: needs Xvfb, xdotool and xclip")
        return 77

    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    lab = tempfile.mkdtemp(prefix="vexa-two-hosts.")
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
    hosts = {}
    a = None
    services = []
    step = "the lab"
    try:
        if up.returncode != 0:
            raise StepFailure("the lab did not come up: " + up_output)
        lab_settings = dict(line.split("=", 1) for line in open(os.path.join(lab, "lab.env")).read().split())

        step = "0 (a second gateway, set up by its own command)"
        second = os.path.join(lab, "services", "push2")
        setup = subprocess.run([args.lab, "exec", lab, "services", os.path.join(args.build, "bin", "vexa-push-gateway"),
                                "setup", "--host", "services.lab", "--port", SECOND["port"], "--broker-port",
                                SECOND["broker"], "--stun-port", SECOND["stun"], "--state-dir", second],
                               capture_output=True, text=True)
        if setup.returncode != 0:
            raise StepFailure("the second gateway's setup: " + setup.stdout + setup.stderr)
        lines = [line[2:] for line in setup.stdout.splitlines() if line.startswith("  printf ")]
        if len(lines) != 1:
            raise StepFailure("the second gateway's setup printed %d device lines:\n%s" % (len(lines), setup.stdout))
        for unit in ("vexa-push-broker", "vexa-push-gateway", "vexa-push-stun"):
            command = [line[len("ExecStart="):] for line in open(os.path.join(second, unit + ".service"))
                       if line.startswith("ExecStart=")][0]
            log = open(os.path.join(lab, "services", "logs", "second-" + unit + ".log"), "w")
            services.append(subprocess.Popen([args.lab, "exec", lab, "services"] + command.split(),
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))
        until("the second gateway answers", lambda: subprocess.run(
            [args.lab, "exec", lab, "services", "openssl", "s_client", "-connect", "127.0.0.1:" + SECOND["port"],
             "-CAfile", os.path.join(second, "authority.pem"), "-verify_return_error"],
            stdin=subprocess.DEVNULL, capture_output=True).returncode == 0, 30)
        # B's person pastes the second gateway's line: the application's own command, by its path in the
        # build tree (not on the hosts' PATH).
        pasted = subprocess.run([args.lab, "exec", lab, "b", "bash", "-c", lines[0]], capture_output=True, text=True)
        if pasted.returncode != 0:
            raise StepFailure("the second gateway's line failed in B: " + pasted.stdout + pasted.stderr)
        first_url, second_url = lab_settings["VEXA_LAB_GATEWAY"], "https://services.lab:" + SECOND["port"]
        for host, url, stun in (("a", first_url, None), ("b", second_url, int(SECOND["stun"]))):
            stored = settings_of(lab, host)
            if stored.get("push.gateway.production") != url or stored.get("stun.primaryHost") != "services.lab" or \
                    stored.get("stun.primaryPort") != stun:
                raise StepFailure("%s's settings after its line: %s" % (host, stored))
        print("step 0: A uses %s and B %s, each by its set-up's line" % (first_url, second_url))

        for name in ("a", "b"):
            written = subprocess.run([args.lab, "exec", lab, name, "env"] +
                                     ["%s=%s" % kv for kv in lab_settings.items()] + [args.peer, "settings"],
                                     env=environment, capture_output=True, text=True)
            if written.returncode != 0:
                raise StepFailure("the settings of %s: %s%s" % (name, written.stdout, written.stderr))
        # A's display is the lab's: its windows, clipboard and keys are A's alone.
        step = "A's display"
        shown = subprocess.run([args.lab, "display", lab, "a"], capture_output=True, text=True)
        if shown.returncode != 0:
            raise StepFailure("no X server for A: " + shown.stdout + shown.stderr)
        os.environ["DISPLAY"] = shown.stdout.strip()
        os.environ.pop("XAUTHORITY", None)
        hosts["b"] = b = Host("b", lab, args.lab, args.peer, lab_settings)
        b.expect(r"^ready$", 30)
        b.ask("push", r"^push ready$", 40)
        a = Application(args.lab, lab, args.build)
        strings = json.load(open(os.path.join(os.path.dirname(args.lab), "..", "resources", "strings", "en.json")))

        step = "1 (an invitation through a gateway the other does not use)"
        code, sheet = a.invitation()
        failed = b.ask("join " + code, r"^(join-failed|joined)", 60)
        if failed != "join-failed " + strings["invitation.gateway.refused"]:
            raise StepFailure("B's join of A's invitation through the first gateway ended: " + failed)
        a.close(sheet, "Add Device")
        print("step 1: B refused A's invitation through the first gateway")

        step = "2 (A's gateway changed in Settings › Connections)"
        a.action("settings")
        a.press("push button", "Connections")
        a.type_into(strings["push.gateway.address"], second_url)
        a.type_into(strings["push.gateway.authority"], os.path.join(second, "authority.pem"))
        accounts = os.path.join(second, "accounts.json")
        # B registered there already: A's is the account that comes after the change.
        known = stored_tokens(accounts)
        a.press("push button", strings["settings.gateway.change"])
        in_use = strings["settings.gateway.in.use"].replace("%@", second_url)
        until("the rows saying the second gateway is in use", lambda: a.shows("label", in_use), 15)
        if settings_of(lab, "a").get("push.gateway.production") != second_url:
            raise StepFailure("A's stored gateway: %s" % settings_of(lab, "a"))
        until("A's registration with the second gateway", lambda: stored_tokens(accounts) - known, 40)
        print("step 2: A registered with the second gateway without a restart")

        step = "3 (the next pairing, through the second gateway)"
        fb = value(b.ask("fingerprint", r"^fingerprint "))
        code, sheet = a.invitation(code)
        b.send("join " + code)
        comparison = value(b.expect(r"^comparison ", 60))
        a.press("push button", strings["pairing.codes.match.register"], 60)
        b.ask("confirm", r"^confirmed$")
        b.expect(r"^joined$", 60, "join")
        fa = until("A's registry", a.fingerprint, 45)
        until("A's registry holding B", lambda: a.holds(fb), 45)
        if fa not in b.ask("peers", r"^peers "):
            raise StepFailure("B's registry does not hold A")
        print("step 3: paired through the second gateway, comparison " + comparison)
        return 0
    except StepFailure as failure:
        print("FAILED at step %s: %s" % (step, failure))
        for host in hosts.values():
            host.stop()
        if a is not None:
            a.stop()
        for name in ("a", "b"):
            for kind in ("peer.out", "peer.log", "setup.log", "app.log"):
                path = os.path.join(lab, name, "logs", kind)
                if os.path.exists(path):
                    print("===== host %s: %s" % (name, kind))
                    print(open(path, errors="replace").read()[-20000:])
        for name in sorted(os.listdir(os.path.join(lab, "services", "logs"))):
            if name.startswith("second-"):
                print("===== services: " + name)
                print(open(os.path.join(lab, "services", "logs", name), errors="replace").read()[-5000:])
        print(subprocess.run([args.lab, "logs", lab], capture_output=True, text=True).stdout[-20000:])
        return 1
    finally:
        for host in hosts.values():
            host.stop()
        if a is not None:
            a.stop()
        subprocess.run([args.lab, "down", lab], capture_output=True)
        for service in services:
            if service.poll() is None:
                service.kill()
            service.wait()
        if os.environ.get("VEXA_TWO_HOSTS_KEEP") == "1":
            print("kept " + lab)
        else:
            shutil.rmtree(lab, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
