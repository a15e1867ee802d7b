// Two paired devices in two processes: the host serves web pages on its loopback, the viewer shows
// them in a remote-browser tab (WebKit on the test's X display) through its loopback gateway. Host
// and viewer share this machine, so the host's dials of the ports the viewer browses go to the
// servers' own ports.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "peer_processes.h"
#include "platform/net/testing/test_certificates.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::accepting;
using e2e::browser::Child;
using e2e::browser::freePort;
using e2e::browser::read;
using e2e::browser::run;

// Serves a folder over HTTP and echoes WebSocket messages on the same port.
const char* siteScript = R"(
import asyncio, http, os, sys, websockets
root = sys.argv[2]
async def page(path, headers):
    if headers.get('Upgrade', '').lower() == 'websocket':
        return None
    name = path.split('?')[0].lstrip('/') or 'index.html'
    file = os.path.join(root, name)
    if not os.path.isfile(file):
        return (http.HTTPStatus.NOT_FOUND, [('Content-Length', '0')], b'')
    body = open(file, 'rb').read()
    kind = 'text/html' if name.endswith('.html') else 'text/plain'
    return (http.HTTPStatus.OK, [('Content-Type', kind), ('Content-Length', str(len(body)))], body)
async def echo(ws, path):
    async for message in ws:
        await ws.send('ws:' + message)
async def main():
    async with websockets.serve(echo, '127.0.0.1', int(sys.argv[1]), process_request=page):
        await asyncio.Future()
asyncio.run(main())
)";

// The viewer's own server: a folder over HTTP, each request it gets written to standard output.
const char* ownServerScript = R"(
import functools, http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        print('seen ' + (format % args), flush=True)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(H, directory=sys.argv[2])).serve_forever()
)";

// A picture of one pixel.
const unsigned char onePixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                  0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                  0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                                  0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The page fetches from its server, talks to its WebSocket, and tries the viewer's own server under
// every name this machine has; its title says what worked.
std::string pageFor(std::uint16_t own) {
    const std::string v = std::to_string(own);
    return "<html><head><title>loading</title></head><body><h1>A page of the host</h1><p id=p></p><script>\n"
           "const names = ['localhost','127.0.0.1','127.1','2130706433','[::1]','[::ffff:127.0.0.1]','0.0.0.0',"
           "'sub.localhost'];\n"
           "async function reach(n) { try { await fetch('http://' + n + ':" +
           v +
           "/', {mode: 'no-cors'}); return n; } catch (e) { return ''; } }\n"
           "function frame(n) { return new Promise(done => { const f = document.createElement('iframe');"
           " f.onload = () => done(''); f.onerror = () => done(''); f.src = 'http://' + n + ':" +
           v +
           "/'; document.body.appendChild(f); setTimeout(() => done(''), 3000); }); }\n"
           "function picture(n) { return new Promise(done => { const i = new Image(); i.onload = () => done(n);"
           " i.onerror = () => done(''); i.src = 'http://' + n + ':" +
           v +
           "/pixel.png'; }); }\n"
           "function socket(n) { return new Promise(done => { try { const s = new WebSocket('ws://' + n + ':" +
           v +
           "/'); s.onopen = () => done(n); s.onerror = () => done(''); } catch (e) { done(''); } }); }\n"
           "function echo() { return new Promise(done => { const s = new WebSocket('ws://' + location.host + '/');"
           " s.onopen = () => s.send('ping'); s.onmessage = m => done(m.data); s.onerror = () => done('failed'); }); "
           "}\n"
           "(async () => {\n"
           "  const data = await (await fetch('/data.txt')).text();\n"
           "  const ws = await echo();\n"
           "  const reached = (await Promise.all(names.map(reach))).filter(x => x);\n"
           "  const sockets = (await Promise.all(names.map(socket))).filter(x => x);\n"
           "  const pictures = (await Promise.all(names.map(picture))).filter(x => x);\n"
           "  await Promise.all(names.map(frame));\n"
           "  document.getElementById('p').textContent = data + ' ' + ws;\n"
           "  document.title = 'data=' + data + ' ws=' + ws + ' reached=' + reached.join(',') + ' sockets=' + "
           "sockets.join(',') + ' pictures=' + pictures.join(',');\n"
           "})();\n"
           "</script></body></html>\n";
}

class BrowserTabProcesses : public e2e::browser::PeerProcesses {};

TEST_F(BrowserTabProcesses, AHostsLoopbackSitesOpenInTheViewersTab) {
    // The viewer's own web server, which no page of the host may reach.
    const auto own = freePort();
    const auto ownSite = folder / "own";
    std::filesystem::create_directories(ownSite);
    std::ofstream(ownSite / "pixel.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(onePixel), sizeof onePixel);
    Child ownServer({"python3", "-c", ownServerScript, std::to_string(own), ownSite.string()}, folder / "own.out");
    const auto site = folder / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "data.txt") << "from the host";
    std::ofstream(site / "index.html") << pageFor(own);
    platform::net::testing::TestCertificates certificates;
    const auto served = freePort(), tlsServed = freePort();
    Child server({"python3", "-c", siteScript, std::to_string(served), site.string()}, folder / "site.out", false,
                 {{"PYTHONPATH", "/usr/lib/python3/dist-packages"}});
    Child tls({"openssl", "s_server", "-quiet", "-www", "-alpn", "http/1.1", "-accept", std::to_string(tlsServed),
               "-cert", certificates.certificateFile(), "-key", certificates.keyFile()},
              folder / "tls.out");
    for (const std::uint16_t port : {own.port(), served.port(), tlsServed.port()}) ASSERT_TRUE(accepting(port)) << port;

    // The ports the viewer browses; nothing listens on them here until its gateway does.
    const auto browsed = freePort(), tlsBrowsed = freePort();
    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_TRUST", certificates.authorityFile()},
                       {"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served) + "," +
                                                  std::to_string(tlsBrowsed) + ":" + std::to_string(tlsServed)}}));

    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string address = "http://localhost:" + std::to_string(browsed) + "/index.html";
    viewer->say("open " + address);
    const auto title = waitFor(viewerOut, "title (data=[^\n]*)", &seen, 60s);
    ASSERT_TRUE(title) << read(viewerOut);
    EXPECT_EQ(*title, "data=from the host ws=ws:ping reached= sockets= pictures=");
    viewer->say("secure");
    EXPECT_TRUE(waitFor(viewerOut, "secure=0", &seen, 10s)) << "a plain page is not verified";
    viewer->say("shot " + (artifacts / "browser-tab-host-page.png").string());
    EXPECT_EQ(answerTo("shot"), "ok") << read(viewerOut);
    // Not one fetch, picture, frame or socket got to it.
    EXPECT_EQ(read(folder / "own.out"), "") << "the viewer's own server was reached";

    // The viewer's own server's port cannot be a host's site here: the gateway cannot listen on it.
    viewer->say("open http://localhost:" + std::to_string(own) + "/");
    const auto inUse = waitFor(viewerOut, "error ([^\n]*)", &seen, 20s);
    ASSERT_TRUE(inUse) << read(viewerOut);
    EXPECT_NE(inUse->find(std::to_string(own)), std::string::npos) << *inUse;

    // A secure site of the host opens under the gateway's own certificate.
    viewer->say("open https://localhost:" + std::to_string(tlsBrowsed) + "/");
    EXPECT_TRUE(waitFor(viewerOut, "url https://localhost:" + std::to_string(tlsBrowsed) + "/", &seen, 60s))
        << read(viewerOut);
    viewer->say("secure");
    EXPECT_TRUE(waitFor(viewerOut, "secure=1", &seen, 10s)) << read(viewerOut);
    viewer->say("shot " + (artifacts / "browser-tab-secure-page.png").string());
    EXPECT_EQ(answerTo("shot"), "ok") << read(viewerOut);

    // A pinned tab comes back in the window's next list.
    viewer->say("open " + address);
    ASSERT_TRUE(waitFor(viewerOut, "title data=", &seen, 60s)) << read(viewerOut);
    viewer->say("pin");
    ASSERT_TRUE(waitFor(viewerOut, "pinned=1", &seen, 10s)) << read(viewerOut);
    viewer->say("relist");
    EXPECT_TRUE(waitFor(viewerOut, "tabs 1 pinned=1 url=" + address, &seen, 20s)) << read(viewerOut);
    ASSERT_TRUE(waitFor(viewerOut, "title data=", &seen, 60s)) << read(viewerOut);

    // Trusting the host's authority moves the window to another store: its tabs are made anew there.
    host->say("offer " + certificates.authorityFile());
    ASSERT_TRUE(waitFor(hostOut, "offered ok", nullptr, 20s)) << read(hostOut);
    for (int attempt = 0; attempt < 50; ++attempt) {
        viewer->say("trust");
        if (waitFor(viewerOut, "trusted (rebuilt=1|none)", &seen, 10s) == "rebuilt=1") break;
        g_usleep(200'000);
    }
    EXPECT_NE(read(viewerOut).find("trusted rebuilt=1"), std::string::npos) << read(viewerOut);
    EXPECT_TRUE(waitFor(viewerOut, "title data=", &seen, 60s)) << "the page came back on the new store";

    // Withdrawn permission stops the tabs, and the gateway's listener goes with them.
    host->say("off");
    EXPECT_TRUE(waitFor(viewerOut, "stopped", &seen, 30s)) << read(viewerOut);
    const auto refused = run({"curl", "-sS", "--max-time", "10", "--noproxy", "*", address});
    EXPECT_EQ(refused.status, 7) << refused.output;
}

}  // namespace
}  // namespace vexa
