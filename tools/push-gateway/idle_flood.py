#!/usr/bin/env python3
"""Holds idle TCP connections to a port on 127.0.0.1 for a test of the gateway, from one source address.

Prints "open" once they all are, then, for each line read, how many of them the peer has ended. In a process
of its own: a test's libraries may wait on descriptors with select, which takes none past 1,024.

usage: idle_flood.py PORT SOURCE COUNT
"""
import socket
import sys

port, source, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = []
for _ in range(count):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    held.append(s)
print("open", flush=True)


def ended(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


for _ in sys.stdin:
    print(sum(ended(s) for s in held), flush=True)
