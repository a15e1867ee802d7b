// A guest session on two real transports, on every pairing of the two engines: the host shares a
// display, the viewer sees it and its first picture, then the host grants control, the viewer's input
// is posted on the host, and the grant ends. Real coders; the host's login session is a recording.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "platform/clipboard/clipboard_board.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/screen_clipboard_contents.h"
#include "screen/testing/recording_desk.h"
#include "screen/testing/scripted_capture.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::Engine;
using Phase = GuestConnectionModel::Phase;
using Input = screen::GuestScreenInput;

// One pairing of engines, filled in by position with the viewer first: Engines{native, gst} is a
// native viewer watching a gst host.
struct Engines {
    Engine viewer, host;
};

// Holds both computers of the session in one process and on one main loop. Waiting therefore has
// to go through MainLoop::runUntil or runToCompletion, which keep the loop turning; blocking the
// thread instead would stop the very side being waited for.
class GuestSessionTransports : public ::testing::TestWithParam<Engines> {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    // Builds one computer on the given engine with its own clipboard board. The input factory
    // captures this, so the fixture has to outlive the model; both models take their input from
    // the same desk.
    std::shared_ptr<GuestConnectionModel> model(Engine engine,
                                                std::shared_ptr<platform::clipboard::MemoryClipboardBoard> board) {
        platform::webrtc::EngineConfiguration configuration;
        // Both ends live in this process, so the loopback address is all the configuration lists.
        configuration.localAddresses = {"127.0.0.1"};
        GuestConnectionModel::Environment environment;
        environment.preferences = UserDefaults::inMemory();
        environment.method = GuestExchangeMethod::qr;
        environment.screen.makeScreenInput = [this] { return desk.make(); };
        // A cursor that never moves, so the position the viewer hears can be compared with a fixed
        // fraction of the screen.
        environment.screen.cursorLocation = [] { return std::optional(platform::capture::Point{320, 200}); };
        environment.screen.clipboardBoard = [board] { return board; };
        return GuestConnectionModel::create(
            transport::Transport::create(transport::createEngineLink(engine, configuration)),
            std::move(environment));
    }

    // Connects the two sides without codes: the viewer's offer goes to the host, the host's answer
    // goes back, and both must reach connected within 20 seconds. A failed ASSERT here keeps the
    // test body from running, while TearDown still runs.
    void SetUp() override {
        viewer = model(GetParam().viewer, viewerBoard);
        host = model(GetParam().host, hostBoard);
        // The invitation exchange as its codes would leave it: each side has handed its description on.
        const auto deadline = Clock::system()->now() + 300s;
        // The first argument is what tells the two sides apart, false for the viewer and true for
        // the host. Both get the same deadline, far beyond the waits of the connection below.
        viewer->beginSession(false, deadline, false);
        host->beginSession(true, deadline, false);
        const auto offer = runToCompletion(
            viewer->transport.get()->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        // The phases are set by hand because no code exchange moves them here.
        host->phase.set(Phase::hostAnswer);
        const auto answer =
            runToCompletion(host->transport.get()->createSessionDescription(offer, std::nullopt, std::nullopt));
        // Set before the answer is accepted: accepting it turns the loop, and setting the phase
        // afterwards could overwrite a connected that had already been reached.
        viewer->phase.set(Phase::connecting);
        runToCompletion(viewer->transport.get()->acceptAnswer(answer));
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return viewer->phase.get() == Phase::connected && host->phase.get() == Phase::connected; }, 20s));
    }
    // The order matters. Both sides stop first, the loop then turns for 100 ms while the models
    // still exist, and only then are they released; the drain runs what is still queued after
    // that.
    void TearDown() override {
        for (auto* m : {&viewer, &host})
            if (*m) (*m)->stop();
        MainLoop::runUntil([] { return false; }, 100ms);
        viewer.reset();
        host.reset();
        MainLoop::drain();
    }

    // Frames of a moving pattern until the viewer has a picture.
    bool pictureArrives() {
        // One buffer is refilled for every frame, but the capture is handed a fresh copy, so a
        // picture already passed on does not change under its reader.
        auto image = std::make_shared<platform::video::VideoImage>();
        image->width = 320;
        image->height = 240;
        int frame = 0;
        return MainLoop::runUntil(
            [&] {
                // Every byte of a frame has the same value, 16 higher than in the frame before: 0,
                // 16, 32 up to 240, and at frame 16 the cast wraps 256 back to 0. Successive
                // frames therefore always differ.
                image->bgra.assign(std::size_t(320) * 240 * 4, std::uint8_t(frame * 16));
                const double time = std::chrono::duration<double>(Clock::system()->uptimeNow()).count();
                capture.frame(time, std::make_shared<platform::video::VideoImage>(*image));
                ++frame;
                // The inner wait also sets the pace: without a picture it lasts 100 ms, so about
                // ten frames a second go out, and it ends early once the viewer has an image. The
                // 20 second limit belongs to the outer wait.
                return MainLoop::runUntil([&] { return viewer->screen()->media.receivedImage.get() != nullptr; }, 100ms);
            },
            20s);
    }

    void share() { host->screen()->startSharing(std::nullopt, capture.environment(Clock::system())); }
    // The host's user switches control on.
    void switchControlOn() { spawn(host->screen()->refreshControlGrant(true)); }

    // What the session would have typed or clicked on the desktop ends up in posted.
    screen::testing::RecordingDesk desk;
    screen::testing::ScriptedCapture capture;
    // Each computer's clipboard.
    std::shared_ptr<platform::clipboard::MemoryClipboardBoard> viewerBoard =
        platform::clipboard::MemoryClipboardBoard::make("viewer-" + Uuid::random().string());
    // The random part of the name keeps the boards of one test apart from those of the next.
    std::shared_ptr<platform::clipboard::MemoryClipboardBoard> hostBoard =
        platform::clipboard::MemoryClipboardBoard::make("host-" + Uuid::random().string());
    // Declared last and so destroyed first, before the boards, the capture and the desk that the
    // models use.
    std::shared_ptr<GuestConnectionModel> viewer, host;
};

// Every test below runs four times, twice with like engines and twice with mixed ones, since an
// engine may behave differently as offerer and as answerer.
INSTANTIATE_TEST_SUITE_P(Engines, GuestSessionTransports,
                         ::testing::Values(Engines{Engine::native, Engine::native}, Engines{Engine::gst, Engine::gst},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         [](const ::testing::TestParamInfo<Engines>& info) {
                             // The name reads as viewer, then host. GoogleTest takes only letters,
                             // digits and underscores here, so the engine names have to keep to
                             // those.
                             return std::string(platform::webrtc::engineName(info.param.viewer)) + "_views_" +
                                    platform::webrtc::engineName(info.param.host);
                         });

TEST_P(GuestSessionTransports, TheViewerSeesTheSharedScreenAndControlsItUnderTheGrant) {
    // The guest channel opens a little after the connection; the screen is announced on it.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return host->screen()->control.inputChannelAvailable && viewer->screen()->control.inputChannelAvailable; }, 10s));
    share();
    // This frame is given only a time; the pictures the viewer must receive come from
    // pictureArrives.
    capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->media.remoteScreenAvailable.get(); }, 10s));
    viewer->screen()->setScreenViewVisible(true, Uuid::random());
    ASSERT_TRUE(pictureArrives());
    EXPECT_TRUE(viewer->screen()->canShowRemoteScreen());

    switchControlOn();
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->screen()->control.permitsRemoteControl.get(); }, 10s));
    // A copy of the host's grant, so that the next wait proves the viewer holds this very grant
    // and not merely some grant.
    const auto grant = *host->screen()->control.controlGrant;
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->activeControlGrant() == grant; }, 10s));

    using Frame = protocol::GuestInputFrame;
    // Sent straight through the transport with the grant the viewer holds. The result sent speaks
    // only for the viewer's end; that the text arrived is shown by the wait on the desk below.
    const auto delivery = runToCompletion(
        viewer->transport.get()->guest().sendGuestInput(Frame::typed("hi"), *viewer->screen()->activeControlGrant()));
    EXPECT_EQ(delivery, protocol::GuestInputDelivery::sent);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !desk.posted.empty(); }, 10s));
    EXPECT_EQ(desk.posted.back().kind, Input::Event::Kind::text);
    EXPECT_EQ(desk.posted.back().text, "hi");

    // The host revokes alone, so the viewer can lose its grant only by hearing of it. The check
    // after the wait asks that the stored grant is gone too, not just inactive.
    host->screen()->revokeControl();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !viewer->screen()->activeControlGrant(); }, 10s));
    EXPECT_FALSE(viewer->screen()->control.controlGrant);
}

// Unlike the control and clipboard tests, this one does not wait for inputChannelAvailable before
// sharing. The notice has to reach the viewer whichever comes first, the channel or the sharing.
TEST_P(GuestSessionTransports, AScreenSharedBeforeTheGuestChannelOpensReachesTheViewer) {
    // Shared at once on connection: the first notice may leave before the viewer's guest channel opens.
    share();
    capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
    // Checked without a wait: sharing has to be on already, before the viewer has heard of it.
    ASSERT_TRUE(host->screen()->media.isSharing.get());
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->media.remoteScreenAvailable.get(); }, 10s));
    EXPECT_TRUE(host->screen()->media.isSharing.get()) << "a notice that could not leave yet does not stop the sharing";

    host->screen()->stopSharing();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !viewer->screen()->media.remoteScreenAvailable.get(); }, 10s));
    EXPECT_EQ(host->phase.get(), Phase::connected) << "the connection outlives the sharing";
}

TEST_P(GuestSessionTransports, AViewerThatDrawsTheCursorHearsWhereItIs) {
    share();
    capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->media.remoteScreenAvailable.get(); }, 10s));
    // Called on the host directly, as if the viewer had asked for pictures without the cursor in
    // them.
    host->screen()->handleCursorEmbeddingRequest(false);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            // A new frame goes out on each turn, at most 100 ms apart, until a position has
            // arrived.
            capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
            return MainLoop::runUntil([&] { return viewer->screen()->media.remoteCursorPosition.get().has_value(); }, 100ms);
        },
        10s));
    const auto position = *viewer->screen()->media.remoteCursorPosition.get();
    // Positions travel as fractions of the screen, not as pixels. The fixed cursor at 320, 200
    // gives a quarter each way on a screen of 1280 by 800: 320 / 1280 and 200 / 800 are both 0.25.
    EXPECT_NEAR(position.x, 0.25, 1e-4);
    EXPECT_NEAR(position.y, 0.25, 1e-4);
}

TEST_P(GuestSessionTransports, ClipboardsFollowEachOtherUnderTheGrant) {
    namespace fs = std::filesystem;
    using platform::clipboard::BoardItem;
    const auto runtime = fs::path(::testing::TempDir()) / ("guest-clipboard-" + Uuid::random().string());
    fs::create_directories(runtime);
    // The XDG rules want the runtime directory open to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return host->screen()->control.inputChannelAvailable && viewer->screen()->control.inputChannelAvailable; }, 10s));
    share();
    capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->media.remoteScreenAvailable.get(); }, 10s));
    viewer->screen()->setScreenViewVisible(true, Uuid::random());
    ASSERT_TRUE(pictureArrives());
    switchControlOn();
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->hasClipboardGrant(); }, 10s));

    viewer->screen()->setClipboardEnabled(true);
    // The viewer switched the clipboard on, so the host's object appears only once it has heard of
    // that; hence the null check before active().
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->screen()->clipboard.clipboard && host->screen()->clipboard.clipboard->active(); }, 10s));
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->clipboard.clipboard->active(); }, 10s));

    // A missing type gives an empty string, so a comparison fails with a message instead of
    // reading through a null pointer.
    auto text = [](const BoardItem& item, const char* type) {
        const auto* data = item.dataFor(type);
        return data ? textOf(*data) : std::string();
    };
    // Text and HTML from the host, a picture from the viewer, files from the host.
    hostBoard->set(std::vector<BoardItem>{{{{"public.utf8-plain-text", bytesOf("from the host")},
                                            {"public.html", bytesOf("<b>from the host</b>")}}}});
    // The counter covers what the session writes, not the test's own set calls: hostBoard is set
    // twice before the echo check and is still expected to stand at 1.
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewerBoard->writes == 1; }, 10s));
    EXPECT_EQ(text(viewerBoard->contents()->front(), "public.html"), "<b>from the host</b>");

    Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Filler brings the data to 300,000 bytes. It is no picture that could be decoded, so the
    // transfer has to carry it byte for byte.
    png.resize(300'000, 0x42);
    viewerBoard->set(std::vector<BoardItem>{{{{"public.png", png}}}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return hostBoard->writes == 1; }, 20s));
    ASSERT_TRUE(hostBoard->contents()->front().dataFor("public.png"));
    EXPECT_EQ(*hostBoard->contents()->front().dataFor("public.png"), png);

    const auto local = runtime / "copied.txt";
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // URL goes on the board.
    std::ofstream(local) << "file contents";
    hostBoard->set(std::vector<BoardItem>{{{{"public.file-url", bytesOf(screen::ScreenClipboardContents::fileURL(local))}}}});
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewerBoard->writes == 2; }, 10s));
    const auto url = text(viewerBoard->contents()->front(), "public.file-url");
    // The viewer's URL may name another place than the host's file, so only the contents are
    // compared.
    const auto path = screen::ScreenClipboardContents::localFilePath(url);
    ASSERT_TRUE(path) << url;
    std::ifstream in(*path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file contents");

    // Nothing echoes: a while later each side has written only what the other sent.
    MainLoop::runUntil([] { return false; }, 1s);
    EXPECT_EQ(hostBoard->writes, 1);
    EXPECT_EQ(viewerBoard->writes, 2);

    // Above 32 MiB stays here, and both sides show why.
    hostBoard->set(std::vector<BoardItem>{{{{"public.png", Bytes(33 * 1024 * 1024, 1)}}}});
    // The picture was 33 MiB, or 34,603,008 bytes, against a limit of 33,554,432. Nothing was
    // copied on the viewer, so its message can only come from what the host told it.
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->clipboard.clipboardMessage.get().has_value(); }, 10s));
    EXPECT_EQ(viewer->screen()->clipboard.clipboardMessage.get(), localized("screen.clipboard.too.large"));
    EXPECT_EQ(host->screen()->clipboard.clipboardMessage.get(), localized("screen.clipboard.too.large"));
    EXPECT_EQ(viewerBoard->writes, 2);

    viewer->screen()->setClipboardEnabled(false);
    // Waited for before the folder is removed, so that the clipboard exchange is over by then.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !host->screen()->clipboard.clipboardChannel; }, 10s)) << "the host hears the close";
    fs::remove_all(runtime);
}

// The host's side is this test display's clipboard: other programs copy into it and paste from it.
TEST_P(GuestSessionTransports, CopiesOnTheHostsDisplayReachTheViewerAndBack) {
    namespace fs = std::filesystem;
    using platform::clipboard::BoardItem;
    if (!gtk_init_check()) GTEST_SKIP() << "no display";
    const auto runtime = fs::path(::testing::TempDir()) / ("guest-x-clipboard-" + Uuid::random().string());
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Replaces the memory board from SetUp with the display's own clipboard, before the clipboard
    // is switched on. hostBoard plays no part in this test.
    host->screen()->clipboard.screenPasteboard = platform::clipboard::generalBoard();
    ASSERT_TRUE(host->screen()->clipboard.screenPasteboard);

    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return host->screen()->control.inputChannelAvailable && viewer->screen()->control.inputChannelAvailable; }, 10s));
    share();
    capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->media.remoteScreenAvailable.get(); }, 10s));
    viewer->screen()->setScreenViewVisible(true, Uuid::random());
    ASSERT_TRUE(pictureArrives());
    switchControlOn();
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->hasClipboardGrant(); }, 10s));
    viewer->screen()->setClipboardEnabled(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->clipboard.clipboard->active(); }, 10s));

    // Copies as another program would: xclip reads the file, then stays in the background to serve
    // the selection, so the command returns at once. Its output is sent away so that nothing waits
    // on the background process.
    const auto copy = [&](const char* mime, const std::string& data) {
        const auto file = runtime / "copy";
        std::ofstream(file, std::ios::binary) << data;
        const auto command = std::string("xclip -selection clipboard -t '") + mime + "' -i '" + file.string() + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    // When the session owns the selection, this process has to answer xclip's request from its
    // main loop. Reading on the main thread would leave both waiting for each other, so xclip is
    // read on a second thread while the loop turns here.
    const auto paste = [&](const char* mime) {
        auto result = std::async(std::launch::async, [mime] {
            std::string out;
            const auto command = std::string("xclip -selection clipboard -o -t '") + mime + "' 2>/dev/null";
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[4096];
                std::size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
                pclose(pipe);
            }
            return out;
        });
        MainLoop::runUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 5s);
        return result.get();
    };

    ASSERT_TRUE(copy("text/html", "<p>copied on the host</p>"));
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewerBoard->writes == 1; }, 10s));
    ASSERT_TRUE(viewerBoard->contents()->front().dataFor("public.html"));
    EXPECT_EQ(textOf(*viewerBoard->contents()->front().dataFor("public.html")), "<p>copied on the host</p>");

    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.append(50'000, 'p');
    viewerBoard->set(std::vector<BoardItem>{{{{"public.png", bytesOf(png)}}}});
    // Each try starts a new xclip, as the display's clipboard may still hold the earlier HTML
    // until the viewer's picture has arrived.
    ASSERT_TRUE(MainLoop::runUntil([&] { return paste("image/png") == png; }, 10s));
    // TARGETS is the X selection's list of the types on offer; the session's own type has to stand
    // there beside the picture.
    EXPECT_NE(paste("TARGETS").find("application/x-vexa-screen-clipboard"), std::string::npos);

    // The spaces are deliberate: the name has to survive being turned into a URL and back.
    const auto local = runtime / "from the host.txt";
    std::ofstream(local) << "host file";
    // Lines of a text/uri-list end in a carriage return and a line feed.
    ASSERT_TRUE(copy("text/uri-list", screen::ScreenClipboardContents::fileURL(local) + "\r\n"));
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewerBoard->writes == 2; }, 10s));
    const auto* url = viewerBoard->contents()->front().dataFor("public.file-url");
    ASSERT_TRUE(url);
    const auto path = screen::ScreenClipboardContents::localFilePath(textOf(*url));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "from the host.txt");

    // A full second of turning the loop, so that an echo would have time to arrive before the
    // count is checked.
    MainLoop::runUntil([] { return false; }, 1s);
    EXPECT_EQ(viewerBoard->writes, 2) << "what the viewer wrote is not sent back to it";
    viewer->screen()->setClipboardEnabled(false);
    MainLoop::runUntil([&] { return !host->screen()->clipboard.clipboardChannel; }, 10s);
    fs::remove_all(runtime);
}

}  // namespace
}  // namespace vexa::guest
