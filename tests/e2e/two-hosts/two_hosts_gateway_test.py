#!/usr/bin/python3
"""A gateway changed while the application runs, in the two-hosts lab: both hosts are configured only by
the lines that `vexa-push-gateway setup` printed, A by the lab's gateway and B by a second gateway set up
beside it. A's invitation names a gateway B does not use, so B refuses it; then A's gateway is changed as
Settings › Connections changes it (the settings its rows write, handed to the running application), A
registers with the second gateway, and the next pairing goes through it. Exit 77 (skipped) without root."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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
    """Polls `check` (each call asks the thing waited for) until it holds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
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

    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    lab = tempfile.mkdtemp(prefix="vexa-two-hosts.")
    environment = dict(os.environ, VEXA_BUILD=args.build)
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
        for name in ("a", "b"):
            hosts[name] = Host(name, lab, args.lab, args.peer, lab_settings)
        a, b = hosts["a"], hosts["b"]
        for host in (a, b):
            host.expect(r"^ready$", 30)
        for host in (a, b):
            host.ask("push", r"^push ready$", 40)
        strings = json.load(open(os.path.join(os.path.dirname(args.lab), "..", "resources", "strings", "en.json")))

        step = "1 (an invitation through a gateway the other does not use)"
        code = value(a.ask("register", r"^code "))
        failed = b.ask("join " + code, r"^(join-failed|joined)", 60)
        if failed != "join-failed " + strings["invitation.gateway.refused"]:
            raise StepFailure("B's join of A's invitation through the first gateway ended: " + failed)
        print("step 1: B refused A's invitation through the first gateway")

        step = "2 (A's gateway changed as its settings change it)"
        changed = a.ask("gateway %s %s" % (second_url, os.path.join(second, "authority.pem")), r"^gateway ")
        if value(changed) != second_url:
            raise StepFailure("A's gateway is " + value(changed))
        if settings_of(lab, "a").get("push.gateway.production") != second_url:
            raise StepFailure("A's stored gateway: %s" % settings_of(lab, "a"))
        token = value(a.ask("token", r"^token "))
        until("A's registration with the second gateway",
              lambda: token in stored_tokens(os.path.join(second, "accounts.json")), 40)
        print("step 2: A registered with the second gateway without a restart")

        step = "3 (the next pairing, through the second gateway)"
        fa = value(a.ask("fingerprint", r"^fingerprint "))
        fb = value(b.ask("fingerprint", r"^fingerprint "))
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
        print("step 3: paired through the second gateway, comparison " + comparisons[0])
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
        for name in sorted(os.listdir(os.path.join(lab, "services", "logs"))):
            if name.startswith("second-"):
                print("===== services: " + name)
                print(open(os.path.join(lab, "services", "logs", name), errors="replace").read()[-5000:])
        print(subprocess.run([args.lab, "logs", lab], capture_output=True, text=True).stdout[-20000:])
        return 1
    finally:
        for host in hosts.values():
            host.stop()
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
