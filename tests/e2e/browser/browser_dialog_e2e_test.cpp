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

// Takes the port and the folder to serve as its two arguments and listens on loopback only.
const char* serverScript = R"(
import functools, http.server, sys
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])).serve_forever()
)";

// Each dialog blocks the script until it is answered, so the seven appear one at a time in source
// order. The alert returns nothing, which leaves six answers. JSON keeps an emptied prompt ("")
// apart from a cancelled one (null).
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
    // A helper that returns a value cannot end the test with a fatal assertion, so recorded
    // failures are checked here.
    ASSERT_FALSE(HasFailure());

    // The viewer opens the browsed port, and the host's dial swaps it for the served one. This
    // lets both devices share one machine's loopback while the page still travels through the
    // tunnel.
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
    // Must follow the order of the dialogs in the page's script. Return accepts, while Escape and
    // the cancel button refuse.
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
            EXPECT_EQ(answerTo("dialog shot"), "ok") << read(viewerOut);
        }
        // The next dialog may be reported before the reply to this answer. Waiting for the reply
        // moves seen past both, so the position is put back afterwards and the next step can still
        // find its dialog line.
        const std::size_t before = seen;
        viewer->say("dialog " + step.answer);
        ASSERT_TRUE(waitFor(viewerOut, "dialog (pressed|clicked) ok", &seen, 20s)) << read(viewerOut);
        seen = before;
    }
    // The three confirms give true, false, false; the prompts give the untouched default, the
    // emptied text and null. The brackets are escaped because the text is a regular expression.
    EXPECT_TRUE(waitFor(viewerOut, "title answers=\\[true,false,false,\"Ada\",\"\",null\\]", &seen, 30s))
        << read(viewerOut);
}

// The host's server keeps each upload's body as upload.bin in its folder and names its length in the answer.
const char* uploadServerScript = R"(
import functools, http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(os.path.join(self.directory, 'upload.bin'), 'wb') as f: f.write(body)
        answer = ('<html><head><title>uploaded %d</title></head><body>ok</body></html>' % len(body)).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), functools.partial(Handler, directory=sys.argv[2])).serve_forever()
)";

// The whole page is the file field's label, so that a click anywhere opens the chooser as a person's would.
const char* uploadPage =
    "<html><head><title>pick</title><style>label{position:fixed;inset:0;display:block}</style></head><body>"
    "<form method='post' action='/upload' enctype='multipart/form-data'>"
    "<input id='f' type='file' name='picked' onchange='this.form.submit()'>"
    "<label for='f'>Choose a file</label></form></body></html>\n";

// The picked file goes from the viewer's chooser through the tunnel as a form post. The server's
// answer carries the body's length in its title, and the stored body is then compared with the
// original bytes.
TEST_F(BrowserDialogProcesses, DialogFileChooserSendsThePickedFileToTheHostsServer) {
    const auto served = serveSite(uploadServerScript, uploadPage);
    const auto browsed = freePort();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(
        startBrowsing({{"BROWSER_PEER_PORTS", std::to_string(browsed) + ":" + std::to_string(served)}}));

    // Bytes a text conversion would spoil: every byte value, then a line of its own.
    std::string bytes;
    // Includes the zero byte, so the content must be handled by length and not as a C string.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bytes += "\r\nthe end of the picked file\n";
    // The space in the name also tests the typing of the path into the chooser and the file name
    // in the form data.
    const auto picked = folder / "picked file.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is picked.
    std::ofstream(picked, std::ios::binary) << bytes;

    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    viewer->say("open http://localhost:" + std::to_string(browsed) + "/index.html");
    ASSERT_TRUE(waitFor(viewerOut, "title pick\n", &seen, 60s)) << read(viewerOut);
    // A real pointer click, since browsers open a file chooser only on a user's action.
    viewer->say("page click");
    ASSERT_TRUE(waitFor(viewerOut, "page clicked ok", &seen, 20s)) << read(viewerOut);
    ASSERT_TRUE(waitFor(viewerOut, "chooser shown", &seen, 30s)) << read(viewerOut);
    viewer->say("chooser shot " + (artifacts / "browser-sheet-chooser.png").string());
    EXPECT_EQ(answerTo("chooser shot"), "ok") << read(viewerOut);
    // Picking the file fires the field's onchange, which submits the form, so no further command
    // is needed.
    viewer->say("chooser pick " + picked.string());
    ASSERT_TRUE(waitFor(viewerOut, "chooser picked ok", &seen, 30s)) << read(viewerOut);

    const auto title = waitFor(viewerOut, "title uploaded ([0-9]+)\n", &seen, 60s);
    ASSERT_TRUE(title) << read(viewerOut) << read(folder / "site.out");
    // The server writes and closes this file before it answers, so it is complete once the title
    // has arrived.
    const auto body = read(site / "upload.bin");
    // Both numbers count the whole multipart body, which is larger than the 285 bytes of the file
    // itself.
    EXPECT_EQ(std::to_string(body.size()), *title);
    EXPECT_NE(body.find("filename=\"picked file.bin\""), std::string::npos) << body.substr(0, 300);
    EXPECT_NE(body.find("name=\"picked\""), std::string::npos);
    // Searched for rather than compared, because boundaries and part headers surround the file's
    // content.
    EXPECT_NE(body.find(bytes), std::string::npos) << "the file's bytes arrive whole";
}

}  // namespace
}  // namespace vexa
