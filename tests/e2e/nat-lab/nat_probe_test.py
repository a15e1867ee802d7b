#!/usr/bin/python3
"""vexa-nat-probe in the nat-lab's client namespace, one lab per router ruleset, each row its own run: the
code names the NAT the router's rules make. The STUN server is coturn on two addresses (so it names its
alternate and answers change requests); a coturn on one address takes the fallback path, where the
secondary server stands in for the alternate. IPv6 is asked of the secondary server; the client's route
moving under a run turns the result into "route changed". Exit 77 (skipped) without root or the lab's
packages."""
import argparse
import re
import subprocess
import sys

from nat_lab import CLIENT, Capture, CaseFailure, run_cases

FULL = "stun.lab.test."
SINGLE = "stun-single.lab.test."
NOWHERE = "nowhere.lab.test."

ROWS = [
    # (name, ruleset, primary, secondary, code)
    ("plain masquerade", "plain", FULL, SINGLE, "V1-EIM-APDF-4-X"),
    ("fully-random masquerade", "fully-random", FULL, SINGLE, "V1-APDM-APDF-4-X"),
    ("every port forwarded", "full-cone", FULL, SINGLE, "V1-EIM-EIF-4-X"),
    ("forwarded from addresses sent to", "address-gated", FULL, SINGLE, "V1-EIM-ADF-4-X"),
    # Without an alternate named, the secondary server shows only whether the mapping changes.
    ("fallback, one mapping", "plain", SINGLE, FULL, "V1-X-X-4-X"),
    ("fallback, a port per destination", "fully-random", SINGLE, FULL, "V1-DM-X-4-X"),
    ("the primary unresolvable", "plain", NOWHERE, FULL, "V1-EIM-APDF-4-X"),
    ("no server at all", "plain", NOWHERE, NOWHERE, "V1-X-X-0-X"),
]


def probe_case(program, primary, secondary, code, capture=None, before=None):
    def case(lab):
        if before:
            before(lab)
        watching = Capture(lab, "lan0", "(ip6 and udp) or udp port 53") if capture else None
        out = lab.client(program, "--primary", primary, "--secondary", secondary, "--tertiary", NOWHERE)
        lab.transcript = out.splitlines()
        if watching:
            packets = watching.stop()
            lab.transcript += packets.splitlines()
            capture(packets)
        stages = re.findall(r"^stage (\S+)$", out, re.M)
        got = re.findall(r"^code (\S+)$", out, re.M)
        if got != [code]:
            raise CaseFailure("code %s, not %s" % (got, code))
        # Every stage begins once, in order; filtering only once the mapping tests named an alternate.
        expected = ["ipv4", "mapping", "filtering", "ipv6"]
        if "-X-4-" in code:
            expected.remove("filtering")
        if code.endswith("-0-X"):
            expected = ["ipv4", "ipv6"]
        if stages != expected:
            raise CaseFailure("stages %s, not %s" % (stages, expected))
        if not out.rstrip().endswith("code " + code):
            raise CaseFailure("the code is not the last line")
    return case


def ipv6_sent(packets):
    """The client's IPv6 STUN request reached the router, after its name was asked for IPv6."""
    if not re.search(r"AAAA\? stun-single\.lab\.test", packets):
        raise CaseFailure("the IPv6 server's name was not asked")
    if not re.search(r" IP6 2a77:77:1::2\.\d+ > 2a77:77:ff::4\.3478: UDP", packets):
        raise CaseFailure("no IPv6 request went out")


def no_ipv6_request(packets):
    """The name was asked, but no request went out over IPv6."""
    if not re.search(r"AAAA\? stun-single\.lab\.test", packets):
        raise CaseFailure("the IPv6 server's name was not asked")
    if re.search(r" IP6 ", packets):
        raise CaseFailure("a datagram went out over IPv6")


def nothing_over_ipv6(packets):
    """With link-local addresses only, the IPv6 test neither asks the name nor sends."""
    if re.search(r" IP6 ", packets):
        raise CaseFailure("a datagram went out over IPv6")
    if "AAAA?" in packets:
        raise CaseFailure("an IPv6 address was asked for")
    if "A? stun.lab.test" not in packets:
        raise CaseFailure("the capture saw no name asked at all")


def second_link(lab):
    """IPv6 toward the server over another interface than the IPv4 path: a second link between the client
    and the router (lan2 to lan6) with a prefix of its own, which the route to the server's prefix takes.
    The server would answer over it; only the interface check keeps the IPv6 test from using it."""
    subprocess.run(["ip", "link", "add", "vxn%s6" % lab.id(), "netns", lab.namespace("client"), "type", "veth",
                    "peer", "name", "lan6", "netns", lab.namespace("router")], check=True)
    lab.client("sh", "-c", "ip link set vxn%s6 name lan2 && ip link set lan2 up && "
               "ip -6 addr add 2a77:77:2::2/64 dev lan2 nodad && "
               "ip -6 route replace 2a77:77:ff::/64 via 2a77:77:2::1 dev lan2" % lab.id())
    lab.router("sh", "-c", "ip link set lan6 up && ip -6 addr add 2a77:77:2::1/64 dev lan6 nodad && "
               "nft insert rule inet filter forward iifname lan6 accept")
    lab.run("exec", lab.folder, "wan", "ip", "-6", "route", "add", "2a77:77:2::/64", "via", "2a77:77:ff::1")


IPV6_ROWS = [
    # (name, lab, code, what the router's LAN port saw, command run in the client first)
    ("a routed IPv6 prefix", "plain ipv6", "V1-EIM-APDF-46-X", ipv6_sent, None),
    ("only link-local IPv6", "plain", "V1-EIM-APDF-4-X", nothing_over_ipv6, None),
    ("IPv6 over another interface than IPv4", "plain ipv6", "V1-EIM-APDF-4-X", no_ipv6_request, second_link),
]

# The client's route moves while the run is at a stage: (name, stage, command run in the client before the
# run, command run in the client then, router check).
SECOND_ADDRESS = "ip addr add 192.168.77.3/24 dev lan1 noprefixroute"
FROM_SECOND = "ip route replace default via 192.168.77.1 src 192.168.77.3"
RENUMBER = ("ip -4 addr del %s/24 dev lan1 && ip addr add 192.168.77.3/24 dev lan1 && "
            "ip route add default via 192.168.77.1" % CLIENT)
MOVES = [
    ("the default route leaves from another address during the mapping tests", "mapping", SECOND_ADDRESS,
     FROM_SECOND, False),
    ("the client's address changes during the filtering tests", "filtering", "true", RENUMBER, False),
    ("the default route leaves from another address during the router check", "gateway", SECOND_ADDRESS,
     FROM_SECOND, True),
    ("the client's address changes during the router check", "gateway", "true", RENUMBER, True),
]


def moved_case(program, stage, before, command, router):
    def case(lab):
        lab.client("sh", "-c", before)
        arguments = ["--primary", FULL, "--secondary", SINGLE, "--tertiary", NOWHERE]
        if router:
            # A router that lets its PCP, NAT-PMP and SSDP requests go unanswered, so that the check is
            # still under way when the route moves.
            lab.router("sh", "-c", "nft add chain inet filter input '{ type filter hook input priority 0; }' && "
                       "nft add rule inet filter input udp dport '{ 1900, 5351 }' drop")
            arguments.insert(0, "--router")
        process = lab.start("client", program, *arguments)
        lines = []
        for line in process.stdout:
            lines.append(line.rstrip("\n"))
            if lines[-1] == "stage " + stage:
                lab.client("sh", "-c", command)
                lines.append("(moved)")
        process.wait(timeout=30)
        lab.transcript = lines
        if "(moved)" not in lines:
            raise CaseFailure("the run never reached stage %s" % stage)
        if lines[-2:] != ["summary changed", "code V1-X-X-0-X"]:
            raise CaseFailure("ended with %s" % lines[-2:])
    return case


# The router check, against miniupnpd on the lab's router (plain masquerade): (name, miniupnpd options or
# None for no miniupnpd, the code's router part).
ROUTER_ROWS = [
    ("router check: UPnP, PCP and NAT-PMP", [], "UPN"),
    ("router check: UPnP alone", ["natpmp=no"], "U"),
    ("router check: a router behind another NAT", ["ext_ip=11.77.0.99"], "UPNW"),
    ("router check: no router answers", None, "0"),
]


def router_case(program, options, part):
    def case(lab):
        if options is not None:
            lab.run("miniupnpd", lab.folder, "start", *options)
        out = lab.client(program, "--router", "--primary", FULL, "--secondary", SINGLE, "--tertiary", NOWHERE)
        lab.transcript = out.splitlines()
        stages = re.findall(r"^stage (\S+)$", out, re.M)
        got = re.findall(r"^code (\S+)$", out, re.M)
        code = "V1-EIM-APDF-4-" + part
        if got != [code]:
            raise CaseFailure("code %s, not %s" % (got, code))
        if stages != ["ipv4", "mapping", "filtering", "ipv6", "gateway"]:
            raise CaseFailure("stages %s" % stages)
    return case


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lab", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    cases = [(name, ruleset, probe_case(args.probe, primary, secondary, code))
             for name, ruleset, primary, secondary, code in ROWS]
    cases += [(name, lab, probe_case(args.probe, FULL, SINGLE, code, capture, before))
              for name, lab, code, capture, before in IPV6_ROWS]
    cases += [(name, "plain", moved_case(args.probe, stage, before, command, router))
              for name, stage, before, command, router in MOVES]
    cases += [(name, "plain", router_case(args.probe, options, part))
              for name, options, part in ROUTER_ROWS]
    return run_cases(args.lab, cases, logs=("turnserver.log", "dnsmasq.log", "miniupnpd.log"))


if __name__ == "__main__":
    sys.exit(main())
