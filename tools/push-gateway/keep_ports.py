#!/usr/bin/env python3
"""Keeps two TCP ports for a test of the gateway's setup while it runs, and prints them on one line.

A port read from a probe that is then closed is anyone's again: another test's listener took one before
the service meant for it bound. These stay bound (SO_REUSEADDR, on every address, never listening), which
keeps them out of the kernel's choice for port 0 and for connections, while setup's check and the services,
which set SO_REUSEADDR too, still bind them. With --udp, a third: a UDP port free now below the range the
kernel picks ports from itself (setup's check would not bind a UDP port another socket keeps; a port some
other test probed for, or a connection's agent took, comes from that range). Ends when its input closes.

usage: keep_ports.py [--udp]
"""
import random
import socket
import sys

kept = []
for _ in range(2):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    kept.append(s)
ports = [s.getsockname()[1] for s in kept]
if "--udp" in sys.argv[1:]:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        udp = socket.socket(type=socket.SOCK_DGRAM)
        try:
            udp.bind(("0.0.0.0", random.randrange(10000, low)))
            break
        except OSError:
            udp.close()
    ports.append(udp.getsockname()[1])
    udp.close()
print(*ports, flush=True)
sys.stdin.read()
