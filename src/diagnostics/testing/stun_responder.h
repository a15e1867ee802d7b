#pragma once
// A scripted STUN server for the tests (run with PythonResponder): each argument answers one request,
// "ip:port" with that XOR-MAPPED-ADDRESS, "big/ip:port" also with a 2049-byte datagram first,
// "other/ip:port" first from a second socket, "wrongid/ip:port" first with another transaction id,
// "none" not at all. Prints "requests N" at the end.

namespace vexa::diagnostics::testing {

inline constexpr const char* kSTUNResponder = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
s.settimeout(1.5)
seen = 0
for action in sys.argv[1:]:
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        break
    seen += 1
    if action == "none":
        continue
    how, _, mapped = action.rpartition("/")
    ip, port = mapped.split(":")
    cookie = data[4:8]
    address = bytes(a ^ b for a, b in zip(socket.inet_aton(ip), cookie))
    attribute = struct.pack("!HHBBH", 0x20, 8, 0, 1, int(port) ^ 0x2112) + address
    answer = struct.pack("!HH", 0x0101, len(attribute)) + data[4:20] + attribute
    if how == "big":
        s.sendto(answer + b"\0" * (2049 - len(answer)), peer)
    if how == "other":
        other.sendto(answer, peer)
    if how == "wrongid":
        s.sendto(answer[:8] + bytes(12) + answer[20:], peer)
    s.sendto(answer, peer)
print("requests", seen)
)";

// A name server on loopback: it answers the first `count` queries with the given addresses (the A or
// AAAA ones, as asked, in order), then says how many it saw. Count 0: it answers nothing for 3 s.
inline constexpr const char* kNameServer = R"(
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
count, addresses = int(sys.argv[1]), sys.argv[2:]
seen, end = 0, time.monotonic() + 3
while time.monotonic() < end and (count == 0 or seen < count):
    s.settimeout(max(0.01, end - time.monotonic()))
    try:
        data, peer = s.recvfrom(512)
    except socket.timeout:
        break
    seen += 1
    if count == 0:
        continue
    stop = data.index(b"\0", 12) + 5
    qtype = struct.unpack("!H", data[stop - 4:stop - 2])[0]
    records = []
    for a in addresses:
        v6 = ":" in a
        if (qtype == 28) == v6:
            raw = socket.inet_pton(socket.AF_INET6 if v6 else socket.AF_INET, a)
            records.append(b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(raw)) + raw)
    header = data[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, len(records), 0, 0)
    s.sendto(header + data[12:stop] + b"".join(records), peer)
print("queries", seen)
)";


}  // namespace vexa::diagnostics::testing
