// Two paired devices in two processes: the viewer shows the host's loopback pages in the remote browser
// page (toolbar, tab strip, find) through its real tunnel, and leaves when the host withdraws browsing.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "peer_processes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::freePort;
using e2e::browser::read;

// Serves a folder; a request for /slow waits two seconds before it answers.
const char* siteScript = R"(
import functools, http.server, sys, time
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/slow'):
            time.sleep(2)
        return super().do_GET()
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(H, directory=sys.argv[2])).serve_forever()
)";

class BrowserWindowProcesses : public e2e::browser::PeerProcesses {};

TEST_F(BrowserWindowProcesses, WindowShowsTheHostsPageFindsInItAndLeavesWhenBrowsingIsWithdrawn) {
    const auto served = serveSite(siteScript,
                                  "<html><head><title>Host notes</title></head><body><h1>Notes</h1>"
                                  "<p>alpha beta alpha gamma</p></body></html>\n");
    ASSERT_FALSE(HasFailure());

    const auto browsed = freePort();
    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}}));

    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    viewer->say("window");
    ASSERT_TRUE(waitFor(viewerOut, "window shown", &seen, 20s)) << read(viewerOut);
    viewer->say("window shot " + (artifacts / "browser-window-e2e-start.png").string());
    EXPECT_EQ(answerTo("window shot"), "ok") << read(viewerOut);

    viewer->say("open http://localhost:" + std::to_string(browsed) + "/index.html");
    ASSERT_TRUE(waitFor(viewerOut, "title Host notes", &seen, 60s)) << read(viewerOut);
    viewer->say("window label");
    EXPECT_TRUE(waitFor(viewerOut, "label local", &seen, 10s)) << read(viewerOut);
    viewer->say("window find alpha");
    EXPECT_TRUE(waitFor(viewerOut, "found 1", &seen, 20s)) << read(viewerOut);
    g_usleep(500'000);  // the highlights are drawn
    viewer->say("window shot " + (artifacts / "browser-window-e2e-find.png").string());
    EXPECT_EQ(answerTo("window shot"), "ok") << read(viewerOut);
    viewer->say("window find omega");
    EXPECT_TRUE(waitFor(viewerOut, "found 0", &seen, 20s)) << read(viewerOut);

    // A slow answer: stopped while it loads, the shown page stays and reloads; opened again, it arrives.
    std::ofstream(site / "slow.html") << "<html><head><title>Slow page</title></head><body>late</body></html>\n";
    viewer->say("open http://localhost:" + std::to_string(browsed) + "/slow.html");
    g_usleep(600'000);
    viewer->say("window loading");
    EXPECT_TRUE(waitFor(viewerOut, "loading 1", &seen, 10s)) << read(viewerOut);
    viewer->say("window stop");
    EXPECT_TRUE(waitFor(viewerOut, "window stop pressed", &seen, 10s)) << read(viewerOut);
    g_usleep(300'000);
    viewer->say("window loading");
    EXPECT_TRUE(waitFor(viewerOut, "loading 0", &seen, 10s)) << read(viewerOut);
    viewer->say("window reload");
    EXPECT_TRUE(waitFor(viewerOut, "window reload pressed", &seen, 10s)) << read(viewerOut);
    EXPECT_TRUE(waitFor(viewerOut, "title Host notes", &seen, 30s)) << read(viewerOut);
    EXPECT_TRUE(waitFor(viewerOut, "found 0", &seen, 20s)) << "the reloaded page is searched again";
    viewer->say("open http://localhost:" + std::to_string(browsed) + "/slow.html");
    EXPECT_TRUE(waitFor(viewerOut, "title Slow page", &seen, 30s)) << read(viewerOut);

    // The same page as the main window shows it, in a browser tool tab beside the host.
    viewer->say("window tool");
    ASSERT_TRUE(waitFor(viewerOut, "tool shown", &seen, 20s)) << read(viewerOut);
    viewer->say("window tool open http://localhost:" + std::to_string(browsed) + "/index.html");
    EXPECT_TRUE(waitFor(viewerOut, "tool opened", &seen, 20s)) << read(viewerOut);
    g_usleep(3'000'000);  // the tool's page loads and is drawn
    viewer->say("window tool shot " + (artifacts / "browser-window-tool-tab.png").string());
    EXPECT_EQ(answerTo("tool shot"), "ok") << read(viewerOut);

    host->say("off");
    EXPECT_TRUE(waitFor(viewerOut, "page left", &seen, 30s)) << read(viewerOut);
    EXPECT_TRUE(waitFor(viewerOut, "stopped", nullptr, 30s)) << read(viewerOut);
}

// The host presents one of its pages: the viewer's presentation window asks first, then shows the page in
// the remote browser page over the same tunnel, filling the window; the page's back action closes it.
TEST_F(BrowserWindowProcesses, WindowPresentedPageShowsInAPresentationWindowAndItsBackClosesIt) {
    const auto served = serveSite(siteScript,
                                  "<html><head><title>Host notes</title></head><body><h1>Notes</h1>"
                                  "<p>alpha beta alpha gamma</p></body></html>\n");
    ASSERT_FALSE(HasFailure());
    const auto browsed = freePort();
    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}}));
    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);

    viewer->say("window present http://localhost:" + std::to_string(browsed) + "/index.html");
    ASSERT_TRUE(waitFor(viewerOut, "present asking", &seen, 20s)) << read(viewerOut);
    viewer->say("window present shot " + (artifacts / "browser-window-presentation-asking.png").string());
    EXPECT_EQ(answerTo("present shot"), "ok") << read(viewerOut);
    viewer->say("window present open");
    ASSERT_TRUE(waitFor(viewerOut, "present pressed", &seen, 20s)) << read(viewerOut);
    // The window is titled for the host; the page loads through the tunnel.
    std::optional<std::string> title;
    for (int attempt = 0; attempt < 60 && !title; ++attempt) {
        viewer->say("window present state");
        title = waitFor(viewerOut, "present showing windows=1 title=(\\S+) page=Host notes", &seen, 1s);
    }
    ASSERT_TRUE(title) << read(viewerOut);
    EXPECT_EQ(*title, g_get_host_name()) << "the name the host shares: both run on this machine";
    g_usleep(1'000'000);  // the page is drawn
    viewer->say("window present shot " + (artifacts / "browser-window-presentation.png").string());
    EXPECT_EQ(answerTo("present shot"), "ok") << read(viewerOut);

    viewer->say("window present back");
    bool closed = false;
    for (int attempt = 0; attempt < 20 && !closed; ++attempt) {
        viewer->say("window present state");
        closed = waitFor(viewerOut, "present none windows=0", &seen, 1s).has_value();
    }
    EXPECT_TRUE(closed) << read(viewerOut);
}

}  // namespace
}  // namespace vexa
