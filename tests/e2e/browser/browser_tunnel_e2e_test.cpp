// Two paired devices, each its own process with a session model on the real WebRTC engine, connected
// through their private cloud records on a folder: the viewer's loopback listeners relay into tunnel
// streams to servers on the host, as far as the host's browser level allows.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include "base/testing/build_tree.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/main_loop.h"
#include "pairing/pairing_identity.h"
#include "peer_processes.h"
#include "platform/crypto/keys.h"
#include "platform/net/testing/test_certificates.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::accepting;
using e2e::browser::Child;
using e2e::browser::Device;
using e2e::browser::freePort;
using e2e::browser::makeDevice;
using e2e::browser::read;
using e2e::browser::run;

// GET answers "hello"; POST answers "got:" and its body, read as sent (chunked or with a length).
const char* httpScript = R"(
import sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def reply(self, body):
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(b'hello')
    def do_POST(self):
        body = b''
        if self.headers.get('Transfer-Encoding', '') == 'chunked':
            while True:
                size = int(self.rfile.readline().split(b';')[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.reply(b'got:' + body)
    def log_message(self, *a):
        pass
ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// Reads until the client ends its sending direction and only then answers, with "echo:" put before
// everything it got. A client that keeps its direction open therefore holds its connection without
// a reply, which both the half-close check and the "fill" step depend on.
const char* echoScript = R"(
import socketserver, sys
class H(socketserver.BaseRequestHandler):
    def handle(self):
        d = b''
        while True:
            x = self.request.recv(65536)
            if not x: break
            d += x
        self.request.sendall(b'echo:' + d)
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// Returns each text message with "ws:" in front, so "ping" comes back as "ws:ping". The future
// awaited in main never completes, which keeps the server listening until the child process is
// ended.
const char* webSocketServer = R"(
import asyncio, sys, websockets
async def echo(ws):
    async for message in ws:
        await ws.send('ws:' + message)
async def main():
    async with websockets.serve(echo, '127.0.0.1', int(sys.argv[1])):
        await asyncio.Future()
asyncio.run(main())
)";

// Makes one round trip and prints the reply; print adds the newline that the test expects after
// "ws:ping".
const char* webSocketClient = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect('ws://127.0.0.1:' + sys.argv[1]) as ws:
        await ws.send('ping')
        print(await ws.recv())
asyncio.run(main())
)";

// Sends, ends its direction, then reads to the end.
const char* halfCloseClient = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'one way')
s.shutdown(socket.SHUT_WR)
d = b''
while True:
    x = s.recv(65536)
    if not x: break
    d += x
print(d.decode())
)";

// Adds nothing to the shared fixture; the separate type gives these tests a suite name of their
// own, and each test gets a fresh folder from SetUp.
class BrowserTunnelProcesses : public e2e::browser::PeerProcesses {};

// Walks one connected pair through no level, on, off and on again, and checks traffic at each
// stage. While the level is on it tries plain HTTP, a chunked upload, a half-closed socket, a
// WebSocket and a TLS server, then the stream limit. The stages share the connection and the read
// position in the viewer's output, so their order matters.
TEST_F(BrowserTunnelProcesses, AViewersListenersReachTheHostsServersAsFarAsItsLevelAllows) {
    platform::net::testing::TestCertificates certificates;
    // The reservations are named locals, so they last until the test ends; a temporary would give
    // its port up before the server had started.
    const auto httpPort = freePort(), echoPort = freePort(), wsPort = freePort(), tlsPort = freePort();
    Child http({"python3", "-c", httpScript, std::to_string(httpPort)}, folder / "http.out");
    Child echo({"python3", "-c", echoScript, std::to_string(echoPort)}, folder / "echo.out");
    // The websockets module is looked up in the system's package folder, which run() also sets for
    // the client script.
    Child ws({"python3", "-c", webSocketServer, std::to_string(wsPort)}, folder / "ws.out", false,
             {{"PYTHONPATH", "/usr/lib/python3/dist-packages"}});
    // With -www, s_server answers a request with a status page of its own, whose "HTTP/1.0 200 ok"
    // line is looked for below.
    Child tls({"openssl", "s_server", "-quiet", "-www", "-alpn", "http/1.1", "-accept", std::to_string(tlsPort),
               "-cert", certificates.certificateFile(), "-key", certificates.keyFile()},
              folder / "tls.out");
    // Waits for every server before the peers start, so a later failure to connect can't come from
    // a server that is still starting. Each port gets up to 200 attempts, 50 ms apart after a
    // refusal.
    for (const std::uint16_t port : {httpPort.port(), echoPort.port(), wsPort.port(), tlsPort.port()}) ASSERT_TRUE(accepting(port)) << port;

    const Device hostDevice = makeDevice(), viewerDevice = makeDevice();
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/browser_peer";
    const std::string cloud = (folder / "cloud").string();
    const auto hostOut = folder / "host.out", viewerOut = folder / "viewer.out";
    // Each peer gets its own private keys by file and the other's public key as text, which is
    // what makes them paired. The authority that signed the TLS server's certificate goes to the
    // host alone.
    Child host({peer, "host", cloud, "alice", "e2e", keysOf("host", hostDevice), viewerDevice.keyText}, hostOut, true,
               {{"BROWSER_PEER_TRUST", certificates.authorityFile()}});
    // The ports after the key are the targets to listen for. An "s" in front marks the TLS one,
    // and the same spelling comes back in the viewer's "listening" line.
    Child viewer(
        {peer, "viewer", cloud, "alice", "e2e", keysOf("viewer", viewerDevice), hostDevice.keyText,
         std::to_string(httpPort), std::to_string(echoPort), std::to_string(wsPort), "s" + std::to_string(tlsPort)},
        viewerOut, true);
    ASSERT_TRUE(waitFor(hostOut, "connected")) << read(hostOut);
    ASSERT_TRUE(waitFor(viewerOut, "connected")) << read(viewerOut);
    // Searches the whole output, without a read position, so the listeners may be reported in any
    // order. A missing line gives "0" after the wait runs out, and the requests made through that
    // port then fail their own checks.
    auto listening = [&](const std::string& target) {
        auto port = waitFor(viewerOut, "listening " + target + " port=([0-9]+)");
        return port.value_or("0");
    };
    const auto viaHttp = listening(std::to_string(httpPort)), viaEcho = listening(std::to_string(echoPort)),
               viaWs = listening(std::to_string(wsPort)), viaTls = listening("s" + std::to_string(tlsPort));
    const std::string base = "http://127.0.0.1:" + viaHttp + "/";

    // Paired but never given a level: no grant, and nothing gets through.
    std::size_t seen = 0;
    // From here `seen` moves past each match. Without it, the wait after "off" would be met at
    // once by this first "allowed=0" line.
    ASSERT_TRUE(waitFor(viewerOut, "allowed=0 grant=none", &seen)) << read(viewerOut);
    // run() merges curl's error text into the output, so the check is only that the page's body
    // did not arrive, not which error did.
    EXPECT_NE(run({"curl", "-sS", "--max-time", "10", base}).output, "hello");

    host.say("on");
    // The captured grant is kept for comparison with the one given after browsing is switched off
    // and on again.
    const auto firstGrant = waitFor(viewerOut, "allowed=1 grant=([0-9A-F-]+)", &seen);
    ASSERT_TRUE(firstGrant) << read(viewerOut);

    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello");
    // The explicit header makes curl send the body in chunks rather than with a length, so the
    // server's chunk reader is used and the body has to arrive whole and in order.
    const auto post = run({"curl", "-sS", "--max-time", "20", "-H", "Transfer-Encoding: chunked", "--data-binary",
                           std::string(50'000, 'p'), base});
    EXPECT_EQ(post.output, "got:" + std::string(50'000, 'p')) << post.output.substr(0, 200);
    // The reply can exist only if the client's end of input travels through the tunnel to the
    // server while the opposite direction stays open. "one way" comes back as "echo:one way", plus
    // print's newline.
    const auto socket = run({"python3", "-c", halfCloseClient, viaEcho});
    EXPECT_EQ(socket.output, "echo:one way\n") << "half-close both ways";
    const auto webSocket = run({"python3", "-c", webSocketClient, viaWs});
    EXPECT_EQ(webSocket.output, "ws:ping\n");
    // The request is plain HTTP although the server speaks TLS, so the encryption is added between
    // the viewer's listener and the server.
    const auto page = run({"curl", "-sS", "-i", "--max-time", "20", "http://127.0.0.1:" + viaTls + "/"});
    EXPECT_NE(page.output.find("HTTP/1.0 200 ok"), std::string::npos) << page.output.substr(0, 300) << read(viewerOut);

    // Streams held open (the echo server answers only at the end of its input) up to the limit.
    viewer.say("fill " + std::to_string(echoPort));
    // 24 streams open and the next is refused with an error, rather than left waiting.
    EXPECT_TRUE(waitFor(viewerOut, "filled opened=24 refused=cannotConnectToHost", &seen)) << read(viewerOut);
    // A normal request works again only once the held streams have given their places back.
    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello") << "the held streams were closed";

    host.say("off");
    // Waits until the viewer has heard of the change; a request sent straight after "off" could
    // still find the old level in force.
    ASSERT_TRUE(waitFor(viewerOut, "allowed=0 grant=none", &seen)) << read(viewerOut);
    EXPECT_NE(run({"curl", "-sS", "--max-time", "10", base}).output, "hello");

    host.say("on");
    // Starting after `seen` keeps the first grant's line from matching again, which would make the
    // comparison below fail.
    const auto secondGrant = waitFor(viewerOut, "allowed=1 grant=([0-9A-F-]+)", &seen);
    ASSERT_TRUE(secondGrant) << read(viewerOut);
    EXPECT_NE(*secondGrant, *firstGrant) << "a renewed permission is a new grant";
    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello");
}

// The device page changes the level on the model that owns the device list, not on the incoming session
// that carries the tunnel; the viewer still hears each change, and one that was set before it connects.
TEST_F(BrowserTunnelProcesses, ALevelSetOnTheOwningModelReachesTheConnectedViewer) {
    // This test needs one plain server only, as it checks how a level change travels and not what
    // the tunnel can carry.
    const auto httpPort = freePort();
    Child http({"python3", "-c", httpScript, std::to_string(httpPort)}, folder / "http.out");
    ASSERT_TRUE(accepting(httpPort));

    const Device hostDevice = makeDevice(), viewerDevice = makeDevice();
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/browser_peer";
    const std::string cloud = (folder / "cloud").string();
    const auto hostOut = folder / "host.out", viewerOut = folder / "viewer.out";
    Child host({peer, "host", cloud, "alice", "e2e", keysOf("host", hostDevice), viewerDevice.keyText}, hostOut, true);
    Child viewer({peer, "viewer", cloud, "alice", "e2e", keysOf("viewer", viewerDevice), hostDevice.keyText,
                  std::to_string(httpPort)},
                 viewerOut, true);
    ASSERT_TRUE(waitFor(hostOut, "connected")) << read(hostOut);
    ASSERT_TRUE(waitFor(viewerOut, "connected")) << read(viewerOut);
    const auto via = waitFor(viewerOut, "listening " + std::to_string(httpPort) + " port=([0-9]+)");
    ASSERT_TRUE(via) << read(viewerOut);
    const std::string base = "http://127.0.0.1:" + *via + "/";

    // One read position for each output file: the two peers write independently, so an offset in
    // one means nothing in the other.
    std::size_t seen = 0, hostSeen = 0;
    ASSERT_TRUE(waitFor(viewerOut, "allowed=0 grant=none", &seen)) << read(viewerOut);
    // "owner on" takes the place of the other test's "on", so the change is made on the owning
    // model.
    host.say("owner on");
    // The pattern has no group, so waitFor returns the whole match; only its presence counts here.
    // The host's line is checked apart from the viewer's, which shows on which side a change got
    // lost.
    EXPECT_TRUE(waitFor(hostOut, "level=on channel=1 grant=[0-9A-F-]+", &hostSeen)) << read(hostOut);
    ASSERT_TRUE(waitFor(viewerOut, "allowed=1 grant=[0-9A-F-]+", &seen)) << read(viewerOut);
    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello");

    host.say("owner off");
    // `hostSeen` already stands after the "level=on" line, so this has to be a later report.
    EXPECT_TRUE(waitFor(hostOut, "level=off channel=1 grant=none", &hostSeen)) << read(hostOut);
    ASSERT_TRUE(waitFor(viewerOut, "allowed=0 grant=none", &seen)) << read(viewerOut);
}

}  // namespace
}  // namespace vexa
