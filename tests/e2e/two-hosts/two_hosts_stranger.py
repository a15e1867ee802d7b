#!/usr/bin/python3
"""A stranger on the lab's network throwing junk at another host's ports.

  two_hosts_stranger.py ADDRESS < ss -lntupH output of that host
      for every TCP port it listens on from outside its loopback: connections that send random bytes, a
      line of text, a TLS-looking record with a bad length, nothing at all, and one left half open;
      for every such UDP port: random datagrams of many sizes, a STUN-looking header with junk after
      it, and empty ones. Prints one line a port ("tcp 8080: 12 sent, reset 3") and exits 0; what the
      host does with the junk is the caller's to check.
"""
import os
import random
import socket
import sys

LOOPBACK = ("127.", "[::1]", "::1")


def ports(listing):
    found = set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 5 or fields[0] not in ("tcp", "udp"):
            continue
        local = fields[4]
        address, _, port = local.rpartition(":")
        if address.startswith(LOOPBACK) or not port.isdigit():
            continue
        # A socket bound to one interface by name ("0.0.0.0%lo") is the loopback's too.
        if address.endswith("%lo"):
            continue
        found.add((fields[0], int(port)))
    return sorted(found)


def junk(rng, size):
    return bytes(rng.getrandbits(8) for _ in range(size))


def tcp(address, port, rng):
    payloads = [
        junk(rng, 1),
        junk(rng, 64),
        junk(rng, 4096),
        junk(rng, 70000),
        b"GET / HTTP/1.1\r\nHost: x\r\n" + b"A" * 9000 + b"\r\n\r\n",
        # A TLS handshake record whose length runs past what follows.
        b"\x16\x03\x01\xff\xff\x01\x00\xff\xfb" + junk(rng, 40),
        b"\x00" * 256,
        b"",
    ]
    sent = reset = 0
    for payload in payloads:
        try:
            with socket.create_connection((address, port), timeout=3) as s:
                s.settimeout(2)
                if payload:
                    s.sendall(payload)
                sent += 1
                try:
                    s.recv(4096)
                except (socket.timeout, OSError):
                    pass
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError, socket.timeout, OSError):
            reset += 1
    # One connection left open with a few bytes, as a stalled client would; closed when the stranger leaves.
    try:
        half = socket.create_connection((address, port), timeout=3)
        half.sendall(junk(rng, 3))
    except OSError:
        half = None
    return f"tcp {port}: {sent} sent, reset {reset}", half


def udp(address, port, rng):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    datagrams = [junk(rng, rng.choice((1, 4, 20, 100, 548, 1200, 1500, 8000))) for _ in range(200)]
    # A STUN binding request's header (the magic cookie) with a length that lies, then junk attributes.
    datagrams.append(b"\x00\x01\x00\xf0\x21\x12\xa4\x42" + junk(rng, 12) + junk(rng, 30))
    datagrams += [b""] * 5
    for datagram in datagrams:
        try:
            s.sendto(datagram, (address, port))
            sent += 1
        except OSError:
            pass
    s.close()
    return f"udp {port}: {sent} sent"


def main():
    address = sys.argv[1]
    rng = random.Random(int.from_bytes(os.urandom(4), "big"))
    held = []
    for proto, port in ports(sys.stdin.read()):
        if proto == "tcp":
            line, half = tcp(address, port, rng)
            if half:
                held.append(half)
        else:
            line = udp(address, port, rng)
        print(line, flush=True)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
