/*
 * Runs the client's real sockets against small Python routers on loopback. Each case starts a
 * responder with hex-coded answers, calls the client with the responder's port, then compares both
 * the client's result and what the responder printed about the requests. The address pair is built
 * by hand because gatewayAddresses refuses loopback, which the last test checks.
 */
#include "diagnostics/upnp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "diagnostics/testing/python_responder.h"

namespace vexa::diagnostics {
namespace {

const std::string kGateway = "127.0.0.1";

UPnPClient::AddressPair loopbackPair() {
    UPnPClient::AddressPair pair;
    inet_pton(AF_INET, "127.0.0.1", &pair.gateway);
    inet_pton(AF_INET, "127.0.0.1", &pair.local);
    return pair;
}

// Answers one HTTP request with the hex-coded pieces, one send each, then closes; prints the request line.
constexpr const char* kHTTPRouter = R"(
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
s.settimeout(10)
c, _ = s.accept()
request = b""
while b"\r\n\r\n" not in request:
    request += c.recv(4096)
for piece in sys.argv[1:]:
    c.sendall(bytes.fromhex(piece)); time.sleep(0.05)
c.close()
print(request.split(b"\r\n")[0].decode())
print(request.split(b"\r\n")[1].decode())
)";

// Hex lets CR, LF and blanks reach the script unchanged as command-line arguments.
std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The high four bits come first: 'H' is 0x48 and gives "48". Reading as unsigned char keeps
    // the index from going negative for bytes above 0x7F.
    for (const unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Covers the three ways a body can end. With a length, 4 of 9 bytes means waiting for more; with
// chunks, 4 + 5 bytes join up and the ";x=y" extension is ignored; with neither, the close ends
// the body. A close after 4 of 9 bytes and a 302 status both fail.
TEST(UPnPClient, FetchesOverOneConnectionToTheGateway) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        // No value means that the fetch is expected to fail.
        std::optional<std::string> body;
    } cases[] = {
        {"content length in two pieces", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcd", "efghi"}, "abcdefghi"},
        {"chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "5;x=y\r\nefghi\r\n0\r\n"},
         "abcdefghi"},
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nall", " of it"}, "all of it"},
        {"a body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcd"}, std::nullopt},
        {"a redirect", {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/\r\nContent-Length: 0\r\n\r\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        // Each piece becomes a separate send with a pause after it, so the client usually meets a
        // partial response first.
        for (const auto& p : c.pieces) pieces.push_back(hex(p));
        testing::PythonResponder router(kHTTPRouter, pieces);
        ASSERT_NE(router.port, 0) << c.name;
        // The responder picks a free port, so the URL can only be built once it is running.
        const auto url = UPnPURL::validated("http://127.0.0.1:" + std::to_string(router.port) + "/rootDesc.xml",
                                            std::nullopt, kGateway);
        ASSERT_TRUE(url);
        const auto fetched = UPnPClient::fetch(*url, std::nullopt, std::nullopt, kGateway, loopbackPair());
        EXPECT_EQ(fetched ? std::optional(std::string(fetched->begin(), fetched->end())) : std::nullopt, c.body)
            << c.name;
        // The request is checked for the failing cases too: they must fail on the response, after
        // a proper GET has been sent.
        EXPECT_EQ(router.finish(),
                  "GET /rootDesc.xml HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(router.port) + "\n")
            << c.name;
    }
}

// Answers each M-SEARCH with the hex-coded datagrams, each from the address given before it ("127.0.0.1="
// or "127.0.0.2="); prints the searches' HOST lines.
constexpr const char* kSSDPRouter = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); other.bind(("127.0.0.2", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(3)
hosts = []
try:
    while len(hosts) < 2:
        data, peer = s.recvfrom(2048)
        hosts.append([l for l in data.decode().split("\r\n") if l.startswith("HOST:")][0])
        if len(hosts) == 2:
            for answer in sys.argv[1:]:
                source, payload = answer.split("=")
                (s if source == "127.0.0.1" else other).sendto(bytes.fromhex(payload), peer)
except socket.timeout:
    pass
print("|".join(hosts))
)";

// The responder waits for both unicast searches before it answers, so several answers arrive in a
// row on one socket. The second case puts three unusable ones before the good one, to show that
// they are skipped rather than ending the search. The last sends a good answer from the wrong
// address and runs through both waits, about 1.6 s.
TEST(UPnPClient, FindsTheLocationInTheGatewaysOwnAnswer) {
    const std::string good = "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;
        std::optional<std::string> location;
    } cases[] = {
        {"the gateway's answer", {{"127.0.0.1", good}}, "http://127.0.0.1:5000/rootDesc.xml"},
        {"after a 404, a NOTIFY and a foreign location",
         {{"127.0.0.1", "HTTP/1.1 404 Not Found\r\n\r\n"},
          {"127.0.0.1", "NOTIFY * HTTP/1.1\r\nLOCATION: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n"},
          {"127.0.0.1", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n"},
          {"127.0.0.1", good}},
         "http://127.0.0.1:5000/rootDesc.xml"},
        {"only another host answers", {{"127.0.0.2", good}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> answers;
        // Hex digits contain no '=', so the script's split gives exactly the source and the
        // payload.
        for (const auto& [from, text] : c.answers) answers.push_back(from + "=" + hex(text));
        testing::PythonResponder router(kSSDPRouter, answers);
        ASSERT_NE(router.port, 0) << c.name;
        const auto location = UPnPClient::discoverLocation(kGateway, loopbackPair(), router.port);
        EXPECT_EQ(location ? std::optional(location->text) : std::nullopt, c.location) << c.name;
        // The order of the HOST lines shows which search went first. They name port 1900 although
        // the datagrams went to the responder's own port.
        EXPECT_EQ(router.finish(), "HOST: 239.255.255.250:1900|HOST: 127.0.0.1:1900\n") << c.name;
    }
}

TEST(UPnPClient, TakesOnlyAGatewayOnOneOfOurSubnets) {
    EXPECT_FALSE(UPnPClient::gatewayAddresses("127.0.0.1", "127.0.0.1")) << "loopback is no router's subnet";
    // A host name and, below, an IPv6 local address fail at address parsing, so these two results
    // do not depend on the machine's interfaces.
    EXPECT_FALSE(UPnPClient::gatewayAddresses("router.lan", "192.168.1.20"));
    EXPECT_FALSE(UPnPClient::gatewayAddresses("192.168.1.1", "fd00::2"));
}

}  // namespace
}  // namespace vexa::diagnostics
