// A shared screen end to end in one process: a pattern on a private X server is recorded, coded, sent
// through one Transport on the native engine, received by another, decoded and compared.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "platform/capture/display_recorder.h"
#include "platform/capture/testing/logind_mock.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/video/guest_video_decoder.h"
#include "platform/video/guest_video_encoder.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/guest_screen_capture.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;
namespace video = platform::video;
namespace xtest = platform::capture::testing;

// Drives a coroutine to its end from plain test code. The task is moved in, so each call needs a
// fresh one, and the default limit of 30 s keeps a hanging negotiation from blocking the test for
// good.
template <typename T>
T await(Task<T> task, std::chrono::milliseconds limit = 30s) {
    return runToCompletion(std::move(task), limit);
}

// Mean absolute difference per colour channel, from 0 for equal pictures to 255. The sizes may
// differ: each pixel of `picture` is compared with the nearest one of `reference`. `picture` must
// have at least one pixel, since the sum is divided by its area.
double difference(const video::VideoImage& reference, const video::VideoImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // The pixel's middle is scaled, not its corner. From 1000 to 1920 columns, x = 0 gives
            // 0.96 and so column 0, and x = 999 gives 1919.04 and so column 1919. The minimum
            // keeps the index inside the reference whatever the rounding.
            const int rx = std::min(reference.width - 1, int((x + 0.5) * reference.width / picture.width));
            const int ry = std::min(reference.height - 1, int((y + 0.5) * reference.height / picture.height));
            // Blue, green and red only; the fourth byte of each pixel is left out.
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(picture.bgra[(std::size_t(y) * picture.width + x) * 4 + c]) -
                                int(reference.bgra[(std::size_t(ry) * reference.width + rx) * 4 + c]));
        }
    }
    return sum / (double(picture.width) * picture.height * 3);
}

// Only the loopback address is offered, so two of these transports in one process connect without
// any other network interface.
std::shared_ptr<transport::Transport> loopbackTransport() {
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    return transport::Transport::create(transport::createEngineLink(configuration));
}

TEST(ScreenVideo, APatternIsRecordedSentDecodedAndMatches) {
    MainLoop::adoptCurrentThread();
    // The server is as large as the pattern, and the window sits at its origin, so the recorded
    // display can be compared with the pattern directly.
    auto server = xtest::PrivateXServer::startXvfb(1920, 1080);
    if (!server) GTEST_SKIP() << "no Xvfb";
    const auto pattern = xtest::testPattern(1920, 1080);
    xtest::PatternWindow window(*pattern, 0, 0);
    // The cursor is embedded in the picture. Placed 20 pixels from the right and bottom edges, it
    // disturbs little of the comparison.
    xtest::warpPointer(1900, 1060);

    // The host offers, the viewer answers that offer, and the host accepts the answer. Each step
    // needs the result of the one before.
    auto host = loopbackTransport(), viewer = loopbackTransport();
    const auto offer = await(host->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    const auto answer = await(viewer->createSessionDescription(offer, std::nullopt, std::nullopt));
    await(host->acceptAnswer(answer));

    // Guards the images, modes and request count, which the decoder's callbacks write and the test
    // reads.
    std::mutex mutex;
    std::vector<video::VideoImage> images;
    std::vector<protocol::GuestCursorMode> modes;
    int keyRequests = 0;
    video::GuestVideoDecoder decoder(
        [&](video::VideoImage image, protocol::GuestCursorMode mode, protocol::GuestVideoCodec) {
            std::lock_guard lock(mutex);
            images.push_back(std::move(image));
            modes.push_back(mode);
        },
        [&] {
            std::lock_guard lock(mutex);
            ++keyRequests;
        },
        [] {});
    // Connected before anything is sent, so that the first packet already finds the decoder.
    viewer->video().setOnGuestVideoPacket(
        [&](std::vector<std::uint8_t> packet) { decoder.enqueue(std::move(packet)); });

    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<protocol::GuestVideoDelivery> deliveries;
    std::weak_ptr<transport::Transport> weakHost = host;
    video::GuestVideoEncoder encoder(
        protocol::GuestVideoCodec::h264, protocol::GuestCursorMode::embedded,
        [&](std::vector<std::uint8_t> packet) {
            // The packet is handed over to the main loop, so `packets` is touched on the test's
            // thread alone and needs no lock. The inner lambda is mutable because it moves its own
            // copy of the packet out.
            MainLoop::post([&, packet = std::move(packet)]() mutable { packets.push_back(std::move(packet)); });
        },
        [] {});
    // Narrower in shape than the display, so the width decides the coded size: 1000 / 1920 is
    // about 0.52, while 700 / 1080 is about 0.65.
    encoder.setViewerViewport(protocol::ScreenVideoViewport{1000, 700});

    capture::DisplayRecorder recorder(
        capture::GuestScreenDisplay{capture::shareableDisplays().front().id, {0, 0, 1920, 1080}}, true,
        [](std::optional<std::string>) {});
    // An empty result means the recorder started; otherwise it holds a message.
    ASSERT_EQ(recorder.start(), std::nullopt);
    auto frame = recorder.nextFrame(3s);
    ASSERT_TRUE(frame);
    encoder.submit({frame->pixels, frame->presentationTime});
    // The encoder's packets arrive as posted work, so the loop has to run for the condition to
    // come true.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !packets.empty(); }, 5s));

    // The video channel opens shortly after the connection.
    std::optional<protocol::GuestVideoDelivery> sent;
    // A send that throws is tried again after 50 ms, up to 100 times, which makes about 5 s of
    // waiting. A send that returns ends the loop whatever its result, and the check below judges
    // it.
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        try {
            sent = await(host->video().sendGuestVideoPacket(packets.front()), 5s);
        } catch (const std::exception&) {
            // The condition never holds: this is a pause during which the main loop goes on
            // working.
            MainLoop::runUntil([] { return false; }, 50ms);
        }
    }
    // An empty `sent` compares unequal too, so running out of attempts also fails here.
    ASSERT_EQ(sent, protocol::GuestVideoDelivery::delivered);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            // Locked only for the look, so that the decoder's callback can store its image between
            // two checks.
            std::lock_guard lock(mutex);
            return !images.empty();
        },
        10s));
    std::lock_guard lock(mutex);
    // 1080 * 1000 / 1920 is 562.5, which comes out as 562 rows.
    EXPECT_EQ(images.front().width, 1000);
    EXPECT_EQ(images.front().height, 562);
    EXPECT_EQ(modes.front(), protocol::GuestCursorMode::embedded);
    // Scaling and lossy coding change the pixels, so the pictures are only close: 12 of 255 levels
    // is just under 5 per cent on average.
    EXPECT_LT(difference(*pattern, images.front()), 12.0);
    // The single packet sent was enough to decode a picture without a request from the decoder.
    EXPECT_EQ(keyRequests, 0);
    recorder.stop(false, std::nullopt, std::nullopt);
}

// Keeps the shares in memory. The set is handed out by reference, so what the capture adds or
// removes shows at once to the test, which holds the same object.
class Shares : public DisplayAwakeShares {
public:
    std::set<Uuid>& shares() override { return shares_; }
    void update() override { ++updates; }
    int updates = 0;

private:
    std::set<Uuid> shares_;
};

// The live capture on a private X server and logind's mock: the idle inhibitor and the keep-awake share
// from the first frame to the stop, the saver as a pause, and logind's events as the end of the run.
TEST(ScreenCapture, TheLiveCaptureFollowsTheSaverAndLogindAndHoldsTheSystemAwakeWhileLive) {
    MainLoop::adoptCurrentThread();
    auto server = xtest::PrivateXServer::startXvfb(1280, 720);
    if (!server) GTEST_SKIP() << "no Xvfb";
    auto logind = xtest::LogindMock::start();
    if (!logind) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    const auto pattern = xtest::testPattern(1280, 720);
    xtest::PatternWindow window(*pattern, 0, 0);

    auto shares = std::make_shared<Shares>();
    auto environment = GuestScreenCaptureEnvironment::live();
    // Only the keep-awake shares are replaced; the other parts of the live environment stay and
    // meet the private X server and the mock.
    environment.displayAwakeController = shares;
    int frames = 0, starts = 0;
    std::vector<std::optional<std::string>> stops;
    std::vector<bool> visibility;
    auto capture = GuestScreenCapture::create(
        environment,
        [&](capture::DisplayRecorder::Frame) -> Task<void> {
            ++frames;
            co_return;
        },
        [&](std::optional<capture::GuestScreenDisplay>) { ++starts; },
        [&](std::optional<std::string> message) { stops.push_back(message); },
        [&](bool visible) { visibility.push_back(visible); });
    // Compares the whole list, so a second inhibitor or one left over from an earlier run fails as
    // well as a missing one.
    auto holding = [&] {
        return logind->inhibitors() == std::vector<std::vector<std::string>>{{"idle", "VEXA", "block"}};
    };

    capture->start();
    // The run has its ID as soon as start() returns, while the start callback is waited for on the
    // loop.
    ASSERT_TRUE(capture->runID());
    ASSERT_TRUE(MainLoop::runUntil([&] { return starts == 1; }, 10s));
    EXPECT_TRUE(holding());
    // The share is entered under the run's ID.
    EXPECT_EQ(shares->shares().count(*capture->runID()), 1u);

    // The saver blanks the screens: a pause; a reset brings the picture back without a new start.
    xtest::forceScreenSaver(true);
    // The first entry came with the start, the second is the pause.
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility.size() == 2; }, 5s));
    EXPECT_FALSE(visibility.back());
    // A pause is not a stop: the system is still held awake.
    EXPECT_TRUE(holding());
    xtest::forceScreenSaver(false);
    // Another pattern changes the screen after the reset, which gives the capture a new picture to
    // pick up.
    window.show(*xtest::testPattern(1280, 720, 30));
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility.size() == 3; }, 5s));
    EXPECT_TRUE(visibility.back());
    EXPECT_EQ(starts, 1);

    capture->stop(std::nullopt, "host.capture.stop.requested");
    // The share is gone when stop() returns, but the release of the inhibitor has to reach the
    // mock and is waited for.
    EXPECT_TRUE(shares->shares().empty());
    EXPECT_TRUE(MainLoop::runUntil([&] { return logind->inhibitors().empty(); }, 5s));
    // A requested stop is reported once and without a message; the text passed to stop() does not
    // reach the callback.
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{std::nullopt});

    // The system going to sleep ends the next run.
    capture->start();
    // The counts and lists go on over all runs of the same capture, so the second run shows as 2.
    ASSERT_TRUE(MainLoop::runUntil([&] { return starts == 2; }, 10s));
    EXPECT_TRUE(holding());
    logind->prepareForSleep(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return stops.size() == 2; }, 5s));
    EXPECT_EQ(stops.back(), localized("screen.sharing.ended.sleep"));
    EXPECT_TRUE(shares->shares().empty());
    EXPECT_TRUE(MainLoop::runUntil([&] { return logind->inhibitors().empty(); }, 5s));

    // So does losing the console; and without it no run begins.
    capture->start();
    ASSERT_TRUE(MainLoop::runUntil([&] { return starts == 3; }, 10s));
    logind->setSessionActive(false);
    ASSERT_TRUE(MainLoop::runUntil([&] { return stops.size() == 3; }, 5s));
    EXPECT_EQ(stops.back(), localized("screen.sharing.ended.user.switch"));
    capture->start();
    // Read without running the loop: a refused start reports its message through the stop callback
    // before start() returns, and leaves no run ID.
    EXPECT_EQ(stops.back(), localized("screen.sharing.session.hint"));
    EXPECT_FALSE(capture->runID());
    // How many frames come depends on timing, so only their presence is checked.
    EXPECT_GT(frames, 0);
}

// An empty argument list is a full query, which probes the outputs.
int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

// Display changes on Xorg's dummy driver: the order of the displays offered, a sleeping saver and a
// display turned off as pauses, a new geometry as the end of the run.
TEST(ScreenCapture, DisplaysOfTheDummyServerComeInOrderAndTheirChangesPauseOrEndTheRun) {
    MainLoop::adoptCurrentThread();
    const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
    if (!dummy) GTEST_SKIP() << "no dummy Xorg";
    const char* previous = std::getenv("DISPLAY");
    // Copied before setenv(), which may invalidate the pointer that getenv() returned.
    const std::string kept = previous ? previous : "";
    setenv("DISPLAY", dummy, 1);
    // Puts the server and the variable back, also when an ASSERT leaves the test early. It is
    // declared before the capture and the window and so is destroyed after them.
    struct Restore {
        std::string display;
        bool had;
        ~Restore() {
            // The outputs are turned off while DISPLAY still names the dummy server; xrandr finds
            // the server through that variable.
            for (const char* output : {"DUMMY1", "DUMMY2", "DUMMY10"})
                xrandr(std::string("--output ") + output + " --off");
            // A variable that was unset is removed again, not left behind as an empty string.
            if (had) setenv("DISPLAY", display.c_str(), 1);
            else unsetenv("DISPLAY");
        }
    } restore{kept, previous != nullptr};

    ASSERT_EQ(xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0"), 0);
    // The results are not checked here; a mode that is missing shows in the checked calls that
    // select it. 1600x900 is for the change of geometry at the end.
    for (const auto& [output, mode] : std::vector<std::pair<std::string, std::string>>{
             {"DUMMY1", "1280x720"}, {"DUMMY1", "1600x900"}, {"DUMMY2", "640x360"}, {"DUMMY10", "640x360"}})
        xrandr("--addmode " + output + " " + mode);
    ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
    // DUMMY10 is turned on before DUMMY2 and placed to its right: 1600 + 640 = 2240. Both lie
    // under DUMMY1, from y 720.
    ASSERT_EQ(xrandr("--output DUMMY10 --mode 640x360 --pos 2240x720"), 0);
    ASSERT_EQ(xrandr("--output DUMMY2 --mode 640x360 --pos 1600x720"), 0);
    // The dummy outputs have no hot-plug: a full query stands in for one, as a desktop's would.
    ASSERT_EQ(xrandr(""), 0);
    std::vector<std::string> names;
    std::optional<std::uint32_t> second;
    for (const auto& option : capture::shareableDisplays()) {
        names.push_back(option.name);
        if (option.name == "DUMMY1") second = option.id;
    }
    // Neither plain text order nor the order of turning on gives this list; both would put DUMMY10
    // before DUMMY2.
    EXPECT_EQ(names, (std::vector<std::string>{"DUMMY0", "DUMMY1", "DUMMY2", "DUMMY10"}));
    ASSERT_TRUE(second);
    EXPECT_TRUE(capture::shareableDisplays().front().isMain);
    xrandr("--output DUMMY2 --off");
    xrandr("--output DUMMY10 --off");

    auto environment = GuestScreenCaptureEnvironment::live();
    // The session counts as active and no idle inhibitor is set, so only changes of the displays
    // decide what happens here.
    environment.sessionActive = [] { return true; };
    environment.preventIdleSleep = nullptr;
    int starts = 0;
    std::vector<std::optional<std::string>> stops;
    std::vector<bool> visibility;
    std::optional<capture::GuestScreenDisplay> shared;
    auto capture = GuestScreenCapture::create(
        environment, [](capture::DisplayRecorder::Frame) -> Task<void> { co_return; },
        [&](std::optional<capture::GuestScreenDisplay> display) {
            ++starts;
            shared = display;
        },
        [&](std::optional<std::string> message) { stops.push_back(message); },
        [&](bool visible) { visibility.push_back(visible); });
    const auto pattern = xtest::testPattern(1280, 720);
    // At DUMMY1's left edge, so that the pattern covers the shared display.
    xtest::PatternWindow window(*pattern, 1600, 0);

    // The display is chosen by its ID, as the main one is DUMMY0.
    capture->start(*second);
    ASSERT_TRUE(MainLoop::runUntil([&] { return starts == 1; }, 10s));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->bounds, (capture::Rect{1600, 0, 1280, 720}));

    // The saver: a pause, and back without a new start.
    xtest::forceScreenSaver(true);
    // The whole history is compared, so an extra or repeated report would fail the wait as well.
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility == std::vector<bool>{true, false}; }, 5s));
    xtest::forceScreenSaver(false);
    window.show(*xtest::testPattern(1280, 720, 25));
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility == std::vector<bool>{true, false, true}; }, 5s));

    // Turned off, the display has no CRTC: a pause until it is on again with the same geometry.
    ASSERT_EQ(xrandr("--output DUMMY1 --off"), 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility.size() == 4; }, 5s));
    EXPECT_FALSE(visibility.back());
    // The display is gone, yet the run has not ended.
    EXPECT_TRUE(stops.empty());
    // The same mode and position as before; with other values the run would end, as it does below.
    ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
    window.show(*xtest::testPattern(1280, 720, 50));
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility.size() == 5; }, 5s));
    EXPECT_TRUE(visibility.back());

    // A new geometry ends the run.
    ASSERT_EQ(xrandr("--output DUMMY1 --mode 1600x900 --pos 1600x0"), 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !stops.empty(); }, 5s));
    // The bounds recorded at the start were 1280 x 720, so 1600 x 900 at the same position is
    // already another geometry.
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{localized("screen.display.share.failed")});
    EXPECT_FALSE(capture->runID());
    // Neither return from a pause counted as a start.
    EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace vexa::screen
