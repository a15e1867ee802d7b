// Two paired devices in two processes: the host serves a page on one loopback port (P) and data on
// another (Q); the viewer's tab shows the page through its gateway and lets it reach Q only once Q is
// allowed for the tab. Q's server writes each request line it receives to its log.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "peer_processes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::accepting;
using e2e::browser::Child;
using e2e::browser::freePort;
using e2e::browser::read;

// A folder over HTTP for pages of any origin; every request line on standard output.
const char* serverScript = R"(
import functools, http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header('Access-Control-Allow-Origin', '*')
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()
    def log_request(self, code='-', size='-'):
        print('seen ' + self.command + ' ' + self.path, flush=True)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(H, directory=sys.argv[2])).serve_forever()
)";

// Asks Q every 700 ms; the title says what came back and, from the page's resource timing, the address
// that went out for the request.
std::string pageFor(std::uint16_t q) {
    return "<html><head><title>loading</title></head><body><script>\n"
           "let n = 0;\n"
           "setInterval(async () => { n++; const asked = n; try { const r = await fetch('http://localhost:" +
           std::to_string(q) +
           "/data.txt?n=' + asked); const body = await r.text();"
           " const sent = performance.getEntriesByType('resource').map(e => e.name)"
           ".filter(u => u.includes('n=' + asked + '&')).pop();"
           " document.title = 'q=' + body + ' url=' + r.url.replace(/\\?n=\\d+$/, '') + ' sent=' + sent; }"
           " catch (e) { document.title = 'q=blocked'; } }, 700);\n"
           "</script></body></html>\n";
}

class BrowserPortProcesses : public e2e::browser::PeerProcesses {};

TEST_F(BrowserPortProcesses, PortAllowedForTheTabReachesTheHostsOtherServerOncePerRequestWithoutTheMarker) {
    const auto site = folder / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "data.txt") << "from Q";
    const auto pServed = freePort(), qServed = freePort();
    const auto p = freePort(), q = freePort();
    std::ofstream(site / "index.html") << pageFor(q);
    Child pServer({"python3", "-c", serverScript, std::to_string(pServed), site.string()}, folder / "p.out");
    Child qServer({"python3", "-c", serverScript, std::to_string(qServed), site.string()}, folder / "q.out");
    for (const std::uint16_t port : {pServed.port(), qServed.port()}) ASSERT_TRUE(accepting(port)) << port;

    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(p) + ":" + std::to_string(pServed) + "," +
                                                  std::to_string(q) + ":" + std::to_string(qServed)}}));

    viewer->say("open http://localhost:" + std::to_string(p) + "/index.html");
    ASSERT_TRUE(waitFor(viewerOut, "title q=blocked", &seen, 60s)) << read(viewerOut);
    EXPECT_TRUE(waitFor(viewerOut, "detected " + std::to_string(q), nullptr, 20s)) << "the page's port is suggested";
    EXPECT_EQ(read(folder / "q.out"), "") << "Q not allowed: nothing reaches it";

    // Allowed in the tab's port sheet: the port typed into its field, Return pressed.
    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    viewer->say("sheet ports");
    ASSERT_TRUE(waitFor(viewerOut, "sheet shown", &seen, 10s)) << read(viewerOut);
    viewer->say("sheet shot " + (artifacts / "browser-sheet-port-suggested.png").string());
    EXPECT_EQ(answerTo("sheet shot"), "ok") << read(viewerOut);
    viewer->say("sheet type " + std::to_string(q));
    ASSERT_TRUE(waitFor(viewerOut, "sheet typed ok", &seen, 20s)) << read(viewerOut);
    ASSERT_TRUE(waitFor(viewerOut, "extra " + std::to_string(q) + "\n", &seen, 30s)) << read(viewerOut);
    const auto reached = waitFor(viewerOut, "title (q=from Q[^\n]*)", &seen, 30s);
    ASSERT_TRUE(reached) << read(viewerOut);
    const auto sentAt = reached->find(" sent=");
    ASSERT_NE(sentAt, std::string::npos) << *reached;
    EXPECT_EQ(reached->substr(0, sentAt), "q=from Q url=http://localhost:" + std::to_string(q) + "/data.txt")
        << "the page sees the address it meant";
    // What went out carries the marker as its last query item.
    const std::regex marked("http://localhost:" + std::to_string(q) +
                            "/data\\.txt\\?n=[0-9]+&__vexa_port_request=[0-9a-f-]{36}");
    ASSERT_TRUE(std::regex_match(reached->substr(sentAt + 6), marked)) << *reached;

    const auto log = read(folder / "q.out");
    EXPECT_NE(log.find("seen GET /data.txt?n="), std::string::npos) << log;
    EXPECT_EQ(log.find("__vexa_port_request"), std::string::npos) << "the marker never reaches Q: " << log;
    // Each request of the page arrives once.
    for (int n = 1; n < 40; ++n) {
        const std::string line = "seen GET /data.txt?n=" + std::to_string(n) + "\n";
        const auto first = log.find(line);
        if (first == std::string::npos) continue;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line;
    }

    // A port another program holds on the viewer: named, and nothing changes.
    const auto taken = freePort();
    Child holder({"python3", "-c", serverScript, std::to_string(taken), site.string()}, folder / "taken.out");
    ASSERT_TRUE(accepting(taken));
    viewer->say("allow " + std::to_string(taken));
    const auto inUse = waitFor(viewerOut, "ports error ([^\n]*)", &seen, 30s);
    ASSERT_TRUE(inUse) << read(viewerOut);
    EXPECT_NE(inUse->find(std::to_string(taken)), std::string::npos) << *inUse;
    // Asking for Q again changes nothing and tells the tab's ports: still Q alone.
    viewer->say("allow " + std::to_string(q));
    EXPECT_TRUE(waitFor(viewerOut, "ports allowed=" + std::to_string(q) + "\n", &seen, 30s)) << read(viewerOut);

    viewer->say("sheet shot " + (artifacts / "browser-sheet-port-allowed.png").string());
    EXPECT_EQ(answerTo("sheet shot"), "ok") << read(viewerOut);
    // The click is reported once the button took it: what it caused may be written before that.
    std::size_t clicked = seen;
    viewer->say("sheet remove");
    ASSERT_TRUE(waitFor(viewerOut, "sheet clicked ok", &seen, 20s)) << read(viewerOut);
    ASSERT_TRUE(waitFor(viewerOut, "extra \n", &clicked, 30s)) << read(viewerOut);
    EXPECT_TRUE(waitFor(viewerOut, "title loading", &clicked, 30s)) << "withdrawing reloads the page";
    EXPECT_TRUE(waitFor(viewerOut, "title q=blocked", &clicked, 30s)) << read(viewerOut);

    // Allowed again: the same marked request sent once more, from outside the page, finds its ticket
    // spent, so the gateway refuses it and nothing more reaches Q.
    viewer->say("allow " + std::to_string(q));
    ASSERT_TRUE(waitFor(viewerOut, "ports allowed=" + std::to_string(q) + "\n", &seen, 30s)) << read(viewerOut);
    const auto again = waitFor(viewerOut, "title q=from Q [^\n]* sent=([^\n]*)\n", &seen, 30s);
    ASSERT_TRUE(again) << read(viewerOut);
    const std::string sent = *again;
    ASSERT_TRUE(std::regex_match(sent, marked)) << sent;
    const auto before = read(folder / "q.out");
    const auto asked = sent.substr(sent.find("?n=") + 3, sent.find('&') - sent.find("?n=") - 3);
    const auto replay = e2e::browser::run({"curl", "-sS", "-i", "--max-time", "20", "--noproxy", "*", "-H",
                                           "Origin: http://localhost:" + std::to_string(p), sent});
    EXPECT_EQ(replay.output.rfind("HTTP/1.1 403", 0), 0u) << replay.output;
    // The reloaded page counts its requests from 1 again: compare how often Q saw this one.
    const std::string askedLine = "seen GET /data.txt?n=" + asked + "\n";
    auto times = [&](const std::string& log) {
        int count = 0;
        for (auto at = log.find(askedLine); at != std::string::npos; at = log.find(askedLine, at + 1)) ++count;
        return count;
    };
    EXPECT_GE(times(before), 1) << "the page's own request reached Q: " << before;
    EXPECT_EQ(times(read(folder / "q.out")), times(before)) << "the replay reaches Q";
}

}  // namespace
}  // namespace vexa
