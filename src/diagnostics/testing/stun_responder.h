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

}  // namespace vexa::diagnostics::testing
