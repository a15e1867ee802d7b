// Two paired devices, each its own process with a session model on the real WebRTC engine, connected
// through their private cloud records on a folder: the viewer's loopback listeners relay into tunnel
// streams to servers on the host, as far as the host's browser level allows.
#include "base/testing/build_tree.h"
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/main_loop.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"
#include "platform/net/testing/test_certificates.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

struct Device {
    Bytes keys;
    std::string keyText;
};

Device makeDevice() {
    Device d;
    d.keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    d.keys.insert(d.keys.end(), agreement.begin(), agreement.end());
    pairing::PairingIdentity identity(
        d.keys, UserDefaults::inMemory(), [] { return Clock::system()->now(); }, {1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
    d.keyText = identity.publicKeyText();
    return d;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint16_t freePort() {
    GSocketListener* probe = g_socket_listener_new();
    const auto port = g_socket_listener_add_any_inet_port(probe, nullptr, nullptr);
    g_socket_listener_close(probe);
    g_object_unref(probe);
    return port;
}

bool accepting(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        GSocketClient* client = g_socket_client_new();
        GSocketConnection* c = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
        g_object_unref(client);
        if (c) {
            g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
            g_object_unref(c);
            return true;
        }
        g_usleep(50'000);
    }
    return false;
}

// A child process with its output in a file and, when asked, its input on a pipe.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::filesystem::path& output, bool input = false,
          std::vector<std::pair<std::string, std::string>> environment = {}) {
        GSubprocessLauncher* launcher =
            g_subprocess_launcher_new(input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_stdout_file_path(launcher, output.c_str());
        for (const auto& [name, value] : environment)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
        std::vector<const gchar*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        EXPECT_TRUE(process_) << (error ? error->message : "");
        g_object_unref(launcher);
    }
    ~Child() {
        if (!process_) return;
        if (auto* in = g_subprocess_get_stdin_pipe(process_)) g_output_stream_close(in, nullptr, nullptr);
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), text.data(), text.size(), nullptr, nullptr,
                                  nullptr);
        g_output_stream_flush(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    GSubprocess* process_ = nullptr;
};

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

struct Run {
    int status = -1;
    std::string output;
};

Run run(const std::vector<std::string>& args) {
    std::vector<const gchar*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_setenv(launcher, "PYTHONPATH", "/usr/lib/python3/dist-packages", TRUE);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    Run result;
    if (!process) return result;
    gchar* out = nullptr;
    g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, nullptr, nullptr);
    result.output = out ? out : "";
    g_free(out);
    result.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    g_object_unref(process);
    return result;
}

class BrowserTunnelProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        folder = std::filesystem::path(g_get_user_runtime_dir()) / ("browser-e2e-" + Uuid::random().string());
        std::filesystem::create_directories(folder / "cloud");
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string keysOf(const std::string& role, const Device& d) {
        const auto file = folder / (role + ".keys");
        std::ofstream(file) << hexEncode(d.keys);
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return file.string();
    }
    // The first capture of `pattern` in the file once it shows up after `from` matches.
    std::optional<std::string> waitFor(const std::filesystem::path& file, const std::string& pattern,
                                       std::size_t* from = nullptr, std::chrono::seconds limit = 90s) {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto text = read(file);
            const auto start = from ? std::min(*from, text.size()) : 0;
            std::smatch match;
            const std::string rest = text.substr(start);
            if (std::regex_search(rest, match, re)) {
                if (from) *from = start + static_cast<std::size_t>(match.position(0) + match.length(0));
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
            g_usleep(50'000);
        }
        return std::nullopt;
    }

    std::filesystem::path folder;
};

TEST_F(BrowserTunnelProcesses, AViewersListenersReachTheHostsServersAsFarAsItsLevelAllows) {
    platform::net::testing::TestCertificates certificates;
    const auto httpPort = freePort(), echoPort = freePort(), wsPort = freePort(), tlsPort = freePort();
    Child http({"python3", "-c", httpScript, std::to_string(httpPort)}, folder / "http.out");
    Child echo({"python3", "-c", echoScript, std::to_string(echoPort)}, folder / "echo.out");
    Child ws({"python3", "-c", webSocketServer, std::to_string(wsPort)}, folder / "ws.out", false,
             {{"PYTHONPATH", "/usr/lib/python3/dist-packages"}});
    Child tls({"openssl", "s_server", "-quiet", "-www", "-alpn", "http/1.1", "-accept", std::to_string(tlsPort),
               "-cert", certificates.certificateFile(), "-key", certificates.keyFile()},
              folder / "tls.out");
    for (auto port : {httpPort, echoPort, wsPort, tlsPort}) ASSERT_TRUE(accepting(port)) << port;

    const Device hostDevice = makeDevice(), viewerDevice = makeDevice();
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/browser_peer";
    const std::string cloud = (folder / "cloud").string();
    const auto hostOut = folder / "host.out", viewerOut = folder / "viewer.out";
    Child host({peer, "host", cloud, "alice", "e2e", keysOf("host", hostDevice), viewerDevice.keyText}, hostOut, true,
               {{"BROWSER_PEER_TRUST", certificates.authorityFile()}});
    Child viewer(
        {peer, "viewer", cloud, "alice", "e2e", keysOf("viewer", viewerDevice), hostDevice.keyText,
         std::to_string(httpPort), std::to_string(echoPort), std::to_string(wsPort), "s" + std::to_string(tlsPort)},
        viewerOut, true);
    ASSERT_TRUE(waitFor(hostOut, "connected")) << read(hostOut);
    ASSERT_TRUE(waitFor(viewerOut, "connected")) << read(viewerOut);
    auto listening = [&](const std::string& target) {
        auto port = waitFor(viewerOut, "listening " + target + " port=([0-9]+)");
        return port.value_or("0");
    };
    const auto viaHttp = listening(std::to_string(httpPort)), viaEcho = listening(std::to_string(echoPort)),
               viaWs = listening(std::to_string(wsPort)), viaTls = listening("s" + std::to_string(tlsPort));
    const std::string base = "http://127.0.0.1:" + viaHttp + "/";

    // Paired but never given a level: no grant, and nothing gets through.
    std::size_t seen = 0;
    ASSERT_TRUE(waitFor(viewerOut, "allowed=0 grant=none", &seen)) << read(viewerOut);
    EXPECT_NE(run({"curl", "-sS", "--max-time", "10", base}).output, "hello");

    host.say("on");
    const auto firstGrant = waitFor(viewerOut, "allowed=1 grant=([0-9A-F-]+)", &seen);
    ASSERT_TRUE(firstGrant) << read(viewerOut);

    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello");
    const auto post = run({"curl", "-sS", "--max-time", "20", "-H", "Transfer-Encoding: chunked", "--data-binary",
                           std::string(50'000, 'p'), base});
    EXPECT_EQ(post.output, "got:" + std::string(50'000, 'p')) << post.output.substr(0, 200);
    const auto socket = run({"python3", "-c", halfCloseClient, viaEcho});
    EXPECT_EQ(socket.output, "echo:one way\n") << "half-close both ways";
    const auto webSocket = run({"python3", "-c", webSocketClient, viaWs});
    EXPECT_EQ(webSocket.output, "ws:ping\n");
    const auto page = run({"curl", "-sS", "-i", "--max-time", "20", "http://127.0.0.1:" + viaTls + "/"});
    EXPECT_NE(page.output.find("HTTP/1.0 200 ok"), std::string::npos) << page.output.substr(0, 300) << read(viewerOut);

    // Streams held open (the echo server answers only at the end of its input) up to the limit.
    viewer.say("fill " + std::to_string(echoPort));
    EXPECT_TRUE(waitFor(viewerOut, "filled opened=24 refused=cannotConnectToHost", &seen)) << read(viewerOut);
    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello") << "the held streams were closed";

    host.say("off");
    ASSERT_TRUE(waitFor(viewerOut, "allowed=0 grant=none", &seen)) << read(viewerOut);
    EXPECT_NE(run({"curl", "-sS", "--max-time", "10", base}).output, "hello");

    host.say("on");
    const auto secondGrant = waitFor(viewerOut, "allowed=1 grant=([0-9A-F-]+)", &seen);
    ASSERT_TRUE(secondGrant) << read(viewerOut);
    EXPECT_NE(*secondGrant, *firstGrant) << "a renewed permission is a new grant";
    EXPECT_EQ(run({"curl", "-sS", "--max-time", "20", base}).output, "hello");
}

}  // namespace
}  // namespace vexa
