#!/usr/bin/python3
"""A connection's router mapping in the nat-lab, against miniupnpd on the client's router, one case per
router setup: PCP when the router speaks it, UPnP when NAT-PMP and PCP are off, nothing when miniupnpd
is stopped, the planned ports are taken, the router names a private WAN address or the router is off
the client's subnet (nothing reaches it then). The STUN port observation, beside it: a router that maps
a port per destination gives its public address, one that keeps the port gives none, and a third call
while two run is answered none at once. The router's own rules (nftables) and the stock clients
(upnpc, natpmpc) confirm what the session says: a mapping it logs as open is there, one it released is
gone, one it did not make is untouched. A failure names its case and prints the peer's output and the
router's logs. Exit 77 (skipped) without root or the lab's packages."""
import argparse
import queue
import re
import subprocess
import sys
import threading
import time

from nat_lab import CLIENT, Capture, CaseFailure, run_cases

STUN = "11.77.0.2"
ROUTER_WAN = "11.77.0.1"
# What the client may send to a router's mapping services: PCP and NAT-PMP, SSDP, the UPnP web server.
ROUTER_SERVICES = "src host %s and (udp port 5351 or udp port 1900 or tcp port 5000)" % CLIENT


class Peer:
    """The session in the client namespace: commands in, lines out."""

    def __init__(self, script, lab, program, *arguments):
        self.lines = queue.Queue()
        self.seen = []
        self.process = subprocess.Popen([script, "exec", lab, "client", program, STUN, *arguments],
                                        stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command):
        self.seen.append("<< " + command)
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def expect(self, pattern, timeout=20):
        """The first line matching the pattern, also one already read (the log and the replies
        interleave); every line read is kept in `seen`."""
        for line in self.seen:
            match = re.fullmatch(pattern, line)
            if match:
                return match
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise CaseFailure("no line matching %r in %d s" % (pattern, timeout))
            if line is None:
                raise CaseFailure("the peer ended before a line matching %r" % pattern)
            self.seen.append(line)
            match = re.fullmatch(pattern, line)
            if match:
                return match

    def logged(self, prefix):
        return [line for line in self.seen if line.startswith("log " + prefix)]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def gone(what, check, seconds=10):
    """The removal runs on the router queues after the session has stopped: wait for the router to say so."""
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise CaseFailure(what + " outlived the release")
        time.sleep(0.1)


def opened(lab, peer, method):
    """The session opened one of its endpoints with that method, and the router redirects it."""
    match = peer.expect(r"log gateway\.mapping\.open (\S+) candidate=(\d+)/(\d+)")
    if match.group(1) != method:
        raise CaseFailure("opened with %s, not %s" % (match.group(1), method))
    peer.expect("opened true")
    # The connection verifies once the mapping is up, as the page reports it.
    peer.send("verified")
    k, n = int(match.group(2)), int(match.group(3))
    external = peer.endpoints[k - 1]
    if not 1 <= k <= n:
        raise CaseFailure("candidate %d of %d" % (k, n))
    if (external, peer.socket) not in lab.redirects():
        raise CaseFailure("the router has no redirection %d -> %d: %s" % (external, peer.socket, lab.redirects()))
    return external


def start_peer(lab, program, *arguments):
    peer = Peer(lab.script, lab.folder, program, *arguments)
    lab.transcript = peer.seen
    lab.closers.append(peer.close)
    peer.socket = int(peer.expect(r"socket (\d+)").group(1))
    endpoints = peer.expect(r"endpoints(.*)").group(1).split()
    if not endpoints:
        raise CaseFailure("no endpoints planned")
    peer.endpoints = [int(e.rsplit(":", 1)[1]) for e in endpoints]
    if any(not e.startswith("11.77.0.1:") for e in endpoints):
        raise CaseFailure("endpoints not at the router's WAN address: %s" % endpoints)
    return peer


def case_pcp(lab, peer):
    lab.run("miniupnpd", lab.folder, "start", "natpmp=yes")
    peer.send("open 1")
    external = opened(lab, peer, "PCP")
    # The stock NAT-PMP client is answered beside our lease, and its mapping leaves ours alone.
    out = lab.client("natpmpc", "-g", "192.168.77.1", "-a", "40010", "40010", "udp", "60")
    if "Mapped public port 40010" not in out:
        raise CaseFailure("natpmpc was not answered: " + out)
    peer.send("stop")
    peer.expect("stopped")
    if not peer.logged("gateway.mapping.release PCP"):
        raise CaseFailure("no release line")
    gone("the PCP mapping", lambda: (external, peer.socket) not in lab.redirects())
    if (40010, 40010) not in lab.redirects():
        raise CaseFailure("natpmpc's mapping went with ours: %s" % lab.redirects())


def case_upnp(lab, peer):
    lab.run("miniupnpd", lab.folder, "start", "natpmp=no")
    peer.send("open 1")
    external = opened(lab, peer, "UPnP")
    listed = lab.upnp_list()
    if not listed.get(external, "").startswith("VEXA-"):
        raise CaseFailure("upnpc does not list %d as ours: %s" % (external, listed))
    peer.send("stop")
    peer.expect("stopped")
    if not peer.logged("gateway.mapping.release UPnP"):
        raise CaseFailure("no release line")
    gone("the UPnP mapping", lambda: external not in lab.upnp_list() and (external, peer.socket) not in lab.redirects())


def case_taken(lab, peer):
    lab.run("miniupnpd", lab.folder, "start", "natpmp=no")
    # Another computer's mapping already holds every planned port.
    for port in peer.endpoints:
        lab.client("upnpc", "-e", "someone-else", "-a", CLIENT, str(port + 1000), str(port), "UDP")
    peer.send("open %d" % len(peer.endpoints))
    peer.expect("opened false")
    peer.expect("log gateway.mapping.unavailable")
    listed = lab.upnp_list()
    if any(listed.get(port) != "someone-else" for port in peer.endpoints):
        raise CaseFailure("the other mappings changed: %s" % listed)
    peer.send("stop")
    peer.expect("stopped")


def case_no_router_service(lab, peer):
    lab.run("miniupnpd", lab.folder, "stop")
    peer.send("open 1")
    peer.expect("opened false")
    peer.expect("log gateway.mapping.unavailable")
    peer.send("stop")
    peer.expect("stopped")


def case_private_wan(lab, peer):
    # The router's own WAN address turns private (another NAT beyond it): a mapping there would not reach
    # the peer. miniupnpd still answers, and names that address.
    lab.router("ip", "addr", "add", "10.20.30.1/24", "dev", "wan0")
    lab.router("ip", "addr", "del", ROUTER_WAN + "/24", "dev", "wan0")
    lab.run("miniupnpd", lab.folder, "start", "natpmp=no")
    capture = Capture(lab, "lan0", "tcp port 5000")
    peer.send("open %d" % len(peer.endpoints))
    peer.expect("opened false")
    peer.expect("log gateway.mapping.unavailable")
    seen = capture.stop()
    if "GetExternalIPAddress" not in seen:
        raise CaseFailure("the router's address was never asked: " + seen[-2000:])
    if "AddPortMapping" in seen:
        raise CaseFailure("a mapping was asked of a router with a private WAN address")
    if lab.upnp_list():
        raise CaseFailure("the router holds mappings: %s" % lab.upnp_list())
    peer.send("stop")
    peer.expect("stopped")


def case_router_off_the_subnet(lab, program):
    # The router's WAN address is reachable through the default route but lies on none of the client's
    # subnets: neither PCP, NAT-PMP nor UPnP may send it anything, though miniupnpd would answer.
    lab.run("miniupnpd", lab.folder, "start", "natpmp=yes")
    capture = Capture(lab, "lan0", ROUTER_SERVICES)
    peer = start_peer(lab, program, ROUTER_WAN)
    peer.send("open %d" % len(peer.endpoints))
    peer.expect("opened false")
    peer.send("stop")
    peer.expect("stopped")
    packets = Capture.packets(capture.stop())
    if packets:
        raise CaseFailure("the router off the subnet was sent %d packets: %s" % (len(packets), packets[:5]))
    if lab.redirects():
        raise CaseFailure("the router holds redirections: %s" % lab.redirects())


def observations(lab, observer):
    """The observer's three calls: {call: (address, milliseconds)} and the order they ended in."""
    # The observation's second server answers on the tertiary port, at an address of its own.
    lab.start("wan", "turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--no-auth",
              "--listening-ip=11.77.0.4", "--listening-port=19302", "--relay-threads=1", "--log-file=stdout")
    lab.listening("wan", "11.77.0.4:19302")
    out = lab.client(observer, "stun.lab.test", "stun-single.lab.test", STUN + ":53")
    lab.transcript = out.splitlines()
    calls = re.findall(r"call (\d) (\S+) (\d+)", out)
    if len(calls) != 3:
        raise CaseFailure("not three answers: " + out)
    return {int(n): (address, int(ms)) for n, address, ms in calls}, [int(n) for n, _, _ in calls]


def case_observation_fully_random(lab, observer):
    answers, order = observations(lab, observer)
    if answers[1][0] != ROUTER_WAN or answers[2][0] != ROUTER_WAN:
        raise CaseFailure("the two observations did not name the router's address: %s" % answers)
    if answers[3][0] != "none" or order[0] != 3 or answers[3][1] > 100:
        raise CaseFailure("the third call was not refused at once: %s, order %s" % (answers, order))


def case_observation_plain(lab, observer):
    answers, _ = observations(lab, observer)
    if any(address != "none" for address, _ in answers.values()):
        raise CaseFailure("a router that keeps its ports gave an address: %s" % answers)


CASES = [
    ("PCP when the router speaks it", case_pcp),
    ("UPnP with NAT-PMP and PCP off", case_upnp),
    ("every planned port taken", case_taken),
    ("no mapping service on the router", case_no_router_service),
    ("a private WAN address on the router", case_private_wan),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lab", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--observer", required=True)
    parser.add_argument("--case", default="", help="only the cases whose name holds this text")
    args = parser.parse_args()

    def with_peer(case):
        return lambda lab: case(lab, start_peer(lab, args.peer))

    cases = [(name, "plain", with_peer(case)) for name, case in CASES]
    cases.append(("a router off the subnet", "plain", lambda lab: case_router_off_the_subnet(lab, args.peer)))
    cases.append(("observation behind a port per destination", "fully-random",
                  lambda lab: case_observation_fully_random(lab, args.observer)))
    cases.append(("observation behind a router that keeps the port", "plain",
                  lambda lab: case_observation_plain(lab, args.observer)))
    return run_cases(args.lab, [case for case in cases if args.case in case[0]])


if __name__ == "__main__":
    sys.exit(main())
