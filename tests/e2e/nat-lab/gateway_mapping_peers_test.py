#!/usr/bin/python3
"""Two peers, each behind a router of its own that masquerades with a port per destination (so that
neither side's STUN address takes the other's packets), their descriptions passed between them by the
test, the STUN server on the WAN. With miniupnpd on A's router, A's router mapping opens one of its
planned endpoints with PCP and B's selected pair reaches A through it; the close releases it and the
router's rule goes. Without miniupnpd, A says the mapping is unavailable and the peers do not connect.
Exit 77 (skipped) without root or the lab's packages."""
import argparse
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

from nat_lab import CaseFailure, run_cases

ROUTER_A_WAN = "11.77.0.1"
STUN_HOST = "stun.lab.test."


class Side:
    """One mapped_transport_peer: commands in, lines out; every line kept for the failure report."""

    def __init__(self, lab, name, namespace, program, engine):
        self.name = name
        self.lines = queue.Queue()
        self.seen = lab.transcript  # both sides' lines, for the failure report
        self.read = []  # this side's lines, each matched at most once
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace, program, STUN_HOST],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, bufsize=1, env=dict(os.environ, VEXA_WEBRTC_ENGINE=engine))
        lab.closers.append(self.close)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command):
        self.seen.append("%s << %s" % (self.name, command[:120]))
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def expect(self, pattern, timeout=20):
        """The first line matching the pattern that no expectation took yet, also one already read (the
        log lines, the replies and the events interleave)."""
        for line in self.read:
            match = re.fullmatch(pattern, line)
            if match:
                self.read.remove(line)
                return match
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise CaseFailure("%s: no line matching %r in %d s" % (self.name, pattern, timeout))
            if line is None:
                raise CaseFailure("%s ended before a line matching %r" % (self.name, pattern))
            self.seen.append("%s: %s" % (self.name, line[:200]))
            match = re.fullmatch(pattern, line)
            if match:
                return match
            self.read.append(line)

    def heard(self, pattern):
        while not self.lines.empty():
            line = self.lines.get()
            if line is not None:
                self.read.append(line)
        return any(re.fullmatch(pattern, line) for line in self.read)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def second_side(lab):
    """Client B behind router B (192.168.78.0/24, WAN 11.78.0.1), both new namespaces of the lab; the
    WAN host routes between the two routers."""
    lab_id = lab.id()
    router, client = lab.namespace("router-b"), lab.namespace("client-b")

    def sh(*command):
        result = subprocess.run(list(command), capture_output=True, text=True)
        if result.returncode != 0:
            raise CaseFailure("%s failed: %s" % (" ".join(command), result.stderr))

    def remove():
        for namespace in (client, router):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        subprocess.run(["rm", "-rf", "/etc/netns/" + client])
    for namespace in (router, client):
        sh("ip", "netns", "add", namespace)
    lab.closers.append(remove)
    wan = lab.namespace("wan")
    sh("ip", "link", "add", "vxn%sb" % lab_id, "netns", client, "type", "veth", "peer", "name", "lan0", "netns", router)
    sh("ip", "link", "add", "vxn%sv" % lab_id, "netns", wan, "type", "veth", "peer", "name", "wan0", "netns", router)
    steps = [
        (client, "ip link set vxn%sb name lan1" % lab_id), (wan, "ip link set vxn%sv name wan2" % lab_id),
        (client, "ip link set lo up"), (router, "ip link set lo up"),
        (client, "ip addr add 192.168.78.2/24 dev lan1"), (client, "ip link set lan1 up"),
        (client, "ip route add default via 192.168.78.1"),
        (router, "ip addr add 192.168.78.1/24 dev lan0"), (router, "ip addr add 11.78.0.1/24 dev wan0"),
        (router, "ip link set lan0 up"), (router, "ip link set wan0 up"),
        (router, "ip route add default via 11.78.0.2"), (router, "sysctl -qw net.ipv4.ip_forward=1"),
        (wan, "ip addr add 11.78.0.2/24 dev wan2"), (wan, "ip link set wan2 up"),
        (wan, "sysctl -qw net.ipv4.ip_forward=1"),
        (lab.namespace("router"), "ip route add default via 11.77.0.2"),
    ]
    for namespace, command in steps:
        sh("ip", "netns", "exec", namespace, *command.split())
    rules = """
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        iifname "lan0" accept
        ct state established,related accept
    }
}
table inet nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan0" masquerade fully-random
    }
}
"""
    subprocess.run(["ip", "netns", "exec", router, "nft", "-f", "-"], input=rules, text=True, check=True)
    subprocess.run(["mkdir", "-p", "/etc/netns/" + client], check=True)
    with open("/etc/netns/%s/resolv.conf" % client, "w") as f:
        f.write("nameserver 11.77.0.2\n")
    return client


def exchange(lab, program, engine):
    """Both sides up, A's offer and B's answer passed across; (a, b)."""
    client_b = second_side(lab)
    a = Side(lab, "A", lab.namespace("client"), program, engine)
    b = Side(lab, "B", client_b, program, engine)
    a.expect("ready")
    b.expect("ready")
    a.send("offer")
    offer = json.loads(a.expect(r"offer (.*)", 30).group(1))
    planned = re.findall(r"a=candidate:\S+ 1 udp \d+ %s (\d+) typ srflx" % re.escape(ROUTER_A_WAN), offer, re.I)
    if not planned:
        raise CaseFailure("A's offer has no endpoint at its router's address:\n" + offer)
    b.send("answer " + json.dumps(offer))
    answer = json.loads(b.expect(r"answer (.*)", 30).group(1))
    a.send("accept " + json.dumps(answer))
    a.expect("accepted")
    return a, b


def case_mapped(lab, program, engine):
    lab.run("miniupnpd", lab.folder, "start", "natpmp=yes")
    a, b = exchange(lab, program, engine)
    a.expect(r"log gateway\.mapping\.open PCP candidate=(\d+)/(\d+)", 30)
    redirects = lab.redirects()
    if len(redirects) != 1:
        raise CaseFailure("the router holds %s" % redirects)
    (external, internal), = redirects
    a.expect("event connected", 30)
    b.expect("event connected", 30)
    b.send("pair")
    pair = b.expect(r"pair (\S+) (\S+) (\S+) (\S+)").groups()
    if pair[3] != "%s:%d" % (ROUTER_A_WAN, external):
        raise CaseFailure("B's selected pair %s does not go through the mapped port %d (to %d)" %
                          (pair, external, internal))
    a.send("close")
    a.expect("closed")
    a.expect(r"log gateway\.mapping\.release PCP")
    deadline_check(lambda: not lab.redirects(), "the PCP mapping outlived the close")
    ruleset = lab.router("nft", "list", "ruleset")
    if "dnat ip to 192.168.77.2" in ruleset:
        raise CaseFailure("the router's ruleset still redirects to A:\n" + ruleset)


def case_unmapped(lab, program, engine):
    a, b = exchange(lab, program, engine)
    a.expect(r"log gateway\.mapping\.unavailable", 30)
    try:
        a.expect("event connected", 20)
    except CaseFailure:
        pass
    else:
        raise CaseFailure("the peers connected without a mapping")
    if b.heard("event connected"):
        raise CaseFailure("B connected without a mapping")


def deadline_check(check, what, seconds=10):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise CaseFailure(what)
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lab", required=True)
    parser.add_argument("--peer", required=True)
    args = parser.parse_args()
    cases = [
        ("PCP on A's router connects the two peers through a planned port", case_mapped),
        ("no mapping service: unavailable, and no connection", case_unmapped),
    ]
    # Each engine's page hands out the planned endpoints itself.
    return run_cases(args.lab, [("%s (%s engine)" % (name, engine), "fully-random",
                                 lambda lab, case=case, engine=engine: case(lab, args.peer, engine))
                                for engine in ("native", "gst") for name, case in cases])


if __name__ == "__main__":
    sys.exit(main())
