#!/usr/bin/python3
"""vexa-nat-probe in the nat-lab's client namespace, one lab per router ruleset, each row its own run: the
code names the NAT the router's rules make. The STUN server is coturn on two addresses (so it names its
alternate and answers change requests); a coturn on one address takes the fallback path, where the
secondary server stands in for the alternate. Exit 77 (skipped) without root or the lab's packages."""
import argparse
import re
import sys

from nat_lab import CaseFailure, run_cases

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


def probe_case(program, primary, secondary, code):
    def case(lab):
        out = lab.client(program, "--primary", primary, "--secondary", secondary, "--tertiary", NOWHERE)
        lab.transcript = out.splitlines()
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
    cases += [(name, "plain", router_case(args.probe, options, part))
              for name, options, part in ROUTER_ROWS]
    return run_cases(args.lab, cases, logs=("turnserver.log", "dnsmasq.log", "miniupnpd.log"))


if __name__ == "__main__":
    sys.exit(main())
