// Two paired devices in two processes: a page of the host asks the viewer's tab for an alert, confirms
// and prompts; each shows over the viewer's window and is answered with xdotool keys or clicks, and
// the page's title tells what it read.
#include <gtest/gtest.h>

#include "base/testing/build_tree.h"
#include "peer_processes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::freePort;
using e2e::browser::read;

const char* serverScript = R"(
import functools, http.server, sys
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])).serve_forever()
)";

const char* page =
    "<html><head><title>loading</title></head><body><script>\n"
    "setTimeout(() => {\n"
    "  alert('Saved.');\n"
    "  const answers = [confirm('Keep it?'), confirm('Cancel this?'), confirm('Escape this?'),\n"
    "    prompt('Your name?', 'Ada'), prompt('Empty it?', 'x'), prompt('Cancel it?', 'y')];\n"
    "  document.title = 'answers=' + JSON.stringify(answers);\n"
    "}, 300);\n"
    "</script></body></html>\n";

class BrowserDialogProcesses : public e2e::browser::PeerProcesses {};

TEST_F(BrowserDialogProcesses, DialogsOfAHostPageAreAnsweredOnTheViewerAndThePageReadsEachAnswer) {
    const auto served = serveSite(serverScript, page);
    const auto browsed = freePort();
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}}));

    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string origin = "http://localhost:" + std::to_string(browsed);
    viewer->say("open " + origin + "/index.html");

    struct Step {
        const char* kind;
        const char* field;   // what the prompt's field shows; "-" for none
        const char* shot;    // PNG name, or null
        std::string answer;  // "keys ..." or "click <name>"
    };
    const Step steps[] = {
        {"alert", "-", "alert", "keys Return"},           {"confirm", "-", "confirm", "keys Return"},
        {"confirm", "-", nullptr, "click action.cancel"}, {"confirm", "-", nullptr, "keys Escape"},
        {"prompt", "Ada", "prompt", "keys Return"},       {"prompt", "x", nullptr, "keys ctrl+a BackSpace Return"},
        {"prompt", "y", nullptr, "click action.cancel"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.answer);
        ASSERT_TRUE(waitFor(
            viewerOut, std::string("dialog ") + step.kind + " " + origin + " field=" + step.field + "\n", &seen, 60s))
            << read(viewerOut);
        if (step.shot) {
            viewer->say("dialog shot " + (artifacts / ("browser-sheet-" + std::string(step.shot) + ".png")).string());
            EXPECT_TRUE(waitFor(viewerOut, "dialog shot ok", &seen, 10s)) << read(viewerOut);
        }
        const std::size_t before = seen;
        viewer->say("dialog " + step.answer);
        ASSERT_TRUE(waitFor(viewerOut, "dialog (pressed|clicked) ok", &seen, 20s)) << read(viewerOut);
        seen = before;
    }
    EXPECT_TRUE(waitFor(viewerOut, "title answers=\\[true,false,false,\"Ada\",\"\",null\\]", &seen, 30s))
        << read(viewerOut);
}

}  // namespace
}  // namespace vexa
