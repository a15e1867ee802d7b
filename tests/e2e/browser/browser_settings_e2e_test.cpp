// Two paired devices in two processes: the viewer's browser settings reach the host's server, the user
// agent in every request and the cleared website data in the page's cookies.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "peer_processes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::freePort;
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
    const auto served = serveSite(serverScript, page);
    const auto browsed = freePort();
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}},
                      {{"XDG_CONFIG_HOME", (folder / "config").string()}}));
    const std::string address = "http://localhost:" + std::to_string(browsed) + "/index.html";
    auto open = [&](const std::string& had) {
        viewer->say("open " + address);
        return waitFor(viewerOut, "title had=" + had + " ", &seen, 60s).has_value();
    };

    ASSERT_TRUE(open("false")) << read(viewerOut);
    viewer->say("agent mobileSafari");
    ASSERT_TRUE(waitFor(viewerOut, "agent mobileSafari", &seen, 10s));
    ASSERT_TRUE(open("true")) << "the cookie stays between loads: " << read(viewerOut);
    const auto log = read(folder / "site.out");
    const auto last = log.rfind("seen /index.html");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.find("iPhone", last), std::string::npos) << "the chosen agent reaches the host's server: " << log;
    EXPECT_EQ(log.substr(0, last).find("iPhone"), std::string::npos) << "not before it was chosen";

    viewer->say("clear cache");
    ASSERT_TRUE(waitFor(viewerOut, "cleared 1", &seen, 30s)) << read(viewerOut);
    EXPECT_TRUE(open("true")) << "clearing the cache keeps the cookies: " << read(viewerOut);
    viewer->say("clear all");
    ASSERT_TRUE(waitFor(viewerOut, "cleared 1", &seen, 30s)) << read(viewerOut);
    EXPECT_TRUE(open("false")) << "clearing all removes them, and the open page still loads: " << read(viewerOut);
}

// Unpairing the host through the session model while its page is open: the window stops with the
// cancellation, the peer's keys go, and its store, still held by the open window, stays retired until a
// later identity's start finds it released and deletes it.
TEST_F(BrowserSettingsProcesses, RemovalThroughUnpairingStopsTheOpenWindowAndPurgesThePeersStore) {
    const auto served = serveSite(serverScript, page);
    const auto browsed = freePort();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}},
                      {{"XDG_CONFIG_HOME", (folder / "config").string()}}));
    viewer->say("open http://localhost:" + std::to_string(browsed) + "/index.html");
    ASSERT_TRUE(waitFor(viewerOut, "title had=false ", &seen, 60s)) << read(viewerOut);

    viewer->say("unpair");
    const auto unpairing = waitFor(viewerOut, "unpairing ([^\n]+)\n", &seen, 30s);
    ASSERT_TRUE(unpairing) << read(viewerOut);
    const auto space = unpairing->find(' ');
    ASSERT_NE(space, std::string::npos) << *unpairing;
    const std::string store = unpairing->substr(0, space);
    const std::filesystem::path data = unpairing->substr(space + 1);
    EXPECT_TRUE(std::filesystem::exists(data)) << "the page's cookie lives in the peer's store: " << data;

    const std::size_t from = seen;
    const auto unpaired = waitFor(viewerOut, "unpaired ([^\n]+)\n", &seen, 60s);
    ASSERT_TRUE(unpaired) << read(viewerOut);
    EXPECT_EQ(*unpaired, "ok stopped=1 keys=0 retired=[\"" + store + "\"]");
    const auto output = read(viewerOut).substr(from);
    EXPECT_NE(output.find("error "), std::string::npos) << "the tab shows the cancellation: " << output;
    EXPECT_NE(output.find("stopped"), std::string::npos) << output;

    EXPECT_TRUE(waitFor(viewerOut, "purge ended retired=\\[\"" + store + "\"\\]\n", &seen, 60s))
        << "held by the open window, it stays retired: " << read(viewerOut);
    viewer->say("identity");
    EXPECT_TRUE(waitFor(viewerOut, "purge ended retired=none\n", &seen, 60s)) << read(viewerOut);
    EXPECT_FALSE(std::filesystem::exists(data)) << data;
}

}  // namespace
}  // namespace vexa
