// Two paired devices in two processes: the viewer's browser settings reach the host's server, the user
// agent in every request and the cleared website data in the page's cookies.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "peer_processes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::accepting;
using e2e::browser::Child;
using e2e::browser::Device;
using e2e::browser::freePort;
using e2e::browser::makeDevice;
using e2e::browser::read;

// Every request's path and user agent on standard output.
const char* serverScript = R"(
import functools, http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()
    def log_request(self, code='-', size='-'):
        print('seen ' + self.path + ' agent=' + str(self.headers.get('User-Agent')), flush=True)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(H, directory=sys.argv[2])).serve_forever()
)";

// Says whether its cookie was there already, then sets it.
const char* page =
    "<html><head><title>loading</title></head><body><script>\n"
    "const had = document.cookie.includes('kept=1');\n"
    "document.cookie = 'kept=1; max-age=3600; path=/';\n"
    "document.title = 'had=' + had + ' n=' + Math.random();\n"
    "</script></body></html>\n";

class BrowserSettingsProcesses : public e2e::browser::PeerProcesses {};

TEST_F(BrowserSettingsProcesses, SettingsReachTheHostsServerTheUserAgentAndTheClearedCookies) {
    const auto site = folder / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "index.html") << page;
    const auto served = freePort(), browsed = freePort();
    Child server({"python3", "-c", serverScript, std::to_string(served), site.string()}, folder / "site.out");
    ASSERT_TRUE(accepting(served));

    const Device hostDevice = makeDevice(), viewerDevice = makeDevice();
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/browser_peer";
    const std::string cloud = (folder / "cloud").string();
    const auto hostOut = folder / "host.out", viewerOut = folder / "viewer.out";
    Child host({peer, "host", cloud, "alice", "e2e", keysOf("host", hostDevice), viewerDevice.keyText}, hostOut, true,
               {{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}});
    Child viewer({peer, "browse", cloud, "alice", "e2e", keysOf("viewer", viewerDevice), hostDevice.keyText}, viewerOut,
                 true,
                 {{"XDG_DATA_HOME", (folder / "data").string()}, {"XDG_CACHE_HOME", (folder / "cache").string()},
                  {"XDG_CONFIG_HOME", (folder / "config").string()}});
    ASSERT_TRUE(waitFor(hostOut, "connected")) << read(hostOut);
    ASSERT_TRUE(waitFor(viewerOut, "connected")) << read(viewerOut);
    host.say("on");
    std::size_t seen = 0;
    ASSERT_TRUE(waitFor(viewerOut, "tabs 1 pinned=0", &seen, 120s)) << read(viewerOut) << read(hostOut);
    const std::string address = "http://localhost:" + std::to_string(browsed) + "/index.html";
    auto open = [&](const std::string& had) {
        viewer.say("open " + address);
        return waitFor(viewerOut, "title had=" + had + " ", &seen, 60s).has_value();
    };

    ASSERT_TRUE(open("false")) << read(viewerOut);
    viewer.say("agent mobileSafari");
    ASSERT_TRUE(waitFor(viewerOut, "agent mobileSafari", &seen, 10s));
    ASSERT_TRUE(open("true")) << "the cookie stays between loads: " << read(viewerOut);
    const auto log = read(folder / "site.out");
    const auto last = log.rfind("seen /index.html");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.find("iPhone", last), std::string::npos) << "the chosen agent reaches the host's server: " << log;
    EXPECT_EQ(log.substr(0, last).find("iPhone"), std::string::npos) << "not before it was chosen";

    viewer.say("clear cache");
    ASSERT_TRUE(waitFor(viewerOut, "cleared 1", &seen, 30s)) << read(viewerOut);
    EXPECT_TRUE(open("true")) << "clearing the cache keeps the cookies: " << read(viewerOut);
    viewer.say("clear all");
    ASSERT_TRUE(waitFor(viewerOut, "cleared 1", &seen, 30s)) << read(viewerOut);
    EXPECT_TRUE(open("false")) << "clearing all removes them, and the open page still loads: " << read(viewerOut);
}

}  // namespace
}  // namespace vexa
