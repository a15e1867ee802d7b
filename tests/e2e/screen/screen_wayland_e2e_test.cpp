// A shared screen between two processes where the host runs on a headless GNOME compositor: this process
// captures through the compositor's screen cast and codes; the viewer peer decodes and writes what it
// shows as PNG files, and sends its input under the host's control grant.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/testing/headless_compositor.h"
#include "platform/webrtc/engine_choice.h"
#include "base/user_defaults.h"
#include "screen/guest_screen_capture.h"
#include "screen/guest_input_events.h"
#include "screen/screen_input.h"
#include "screen/guest_video_link.h"
#include "screen/guest_video_session.h"
#include "screen_png.h"
#include "transport/guest_channel.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wtest = platform::capture::testing;

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    MainTimer tick;
    tick.start(5ms, true, [] {});
    return MainLoop::runUntil(done, limit);
}

// The client's first report that starts with `prefix`, or empty. The viewer's input reaches this process's
// main loop, which applies it: the loop runs while the report is awaited.
std::string clientReport(wtest::WaylandClient& client, const std::string& prefix, std::chrono::milliseconds limit) {
    std::string found;
    pollUntil(
        [&] {
            for (const auto& line : client.lines())
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// The client's four quarters, red, green, blue and white from the top left, each near its centre.
bool showsQuarters(const platform::video::VideoImage& image) {
    const auto near = [&](double fx, double fy, int r, int g, int b) {
        const auto* p = &image.bgra[(std::size_t(fy * image.height) * image.width + std::size_t(fx * image.width)) * 4];
        return std::abs(p[2] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[0] - b) < 40;
    };
    return near(0.25, 0.25, 255, 0, 0) && near(0.75, 0.25, 0, 255, 0) && near(0.25, 0.75, 0, 0, 255) &&
           near(0.75, 0.75, 255, 255, 255) && near(0.02, 0.02, 255, 0, 0) && near(0.98, 0.98, 255, 255, 255);
}

TEST(WaylandScreenBetweenProcesses, theViewerShowsTheClientsPatternAndAClickOnItReachesTheClientThere) {
    MainLoop::adoptCurrentThread();
    std::string why;
    auto compositor = wtest::HeadlessCompositor::start(1920, 1080, why);
    if (!compositor) GTEST_SKIP() << "no headless compositor: " << why;
    wtest::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", compositor->busAddress());
    wtest::ScopedVariable display("WAYLAND_DISPLAY", compositor->waylandDisplay());
    auto client = compositor->launch({std::string(::vexa::testing::binaryDir()) + "/tests/vexa-wayland-pattern-client"});
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->waitForLine([](const std::string& l) { return l.rfind("ready", 0) == 0; }, 20s).empty());
    platform::capture::clearDesktopRefusal();

    const auto work = e2e::makeWorkFolder("screen-wayland-e2e");
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    auto transport = transport::Transport::create(
        transport::createEngineLink(platform::webrtc::Engine::native, configuration));
    const auto viewer = e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/screen_viewer_peer",
                                        work.string(), "viewport", "native"},
                                       work / "viewer.out");
    const auto output = [&] { return e2e::readFile(work / "viewer.out"); };
    const auto offer = runToCompletion(transport->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    std::ofstream(work / "offer.partial") << offer;
    fs::rename(work / "offer.partial", work / "offer");
    std::string answer;
    ASSERT_TRUE(pollUntil([&] { return !(answer = e2e::readFile(work / "answer")).empty(); }, 30s)) << output();
    runToCompletion(transport->acceptAnswer(answer));
    ASSERT_TRUE(pollUntil([&] { return output().find("ready") != std::string::npos; }, 30s)) << output();

    auto session = GuestVideoSession::create(transportVideoLink(transport), std::nullopt, nullptr, nullptr,
                                             [] { return true; });
    auto events = std::make_shared<GuestVideoEvents>(session);
    transport->channels().observe(events);
    session->startHost({});
    auto environment = GuestScreenCaptureEnvironment::live();
    environment.sessionActive = [] { return true; };
    environment.preventIdleSleep = nullptr;
    std::vector<std::optional<std::string>> stops;
    auto capture = GuestScreenCapture::create(
        environment,
        [&](platform::capture::DisplayRecorder::Frame frame) -> Task<void> {
            session->encodeFrame({frame.pixels, frame.presentationTime}, protocol::GuestCursorMode::embedded);
            co_return;
        },
        nullptr, [&](std::optional<std::string> message) { stops.push_back(message); }, nullptr);
    capture->start();
    ASSERT_TRUE(capture->runID()) << "the capture did not start on the compositor's monitor";

    // The client says it is ready before its first frame is on the screen: pictures until one shows it.
    int asked = 0;
    std::optional<platform::video::VideoImage> shown;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !(shown && showsQuarters(*shown))) {
        const std::string name = "picture" + std::to_string(asked++);
        std::ofstream(work / "commands", std::ios::app) << "png " << name << "\n";
        if (pollUntil([&] { return output().find("png " + name) != std::string::npos; }, 5s))
            shown = e2e::readPNG(work / (name + ".png"));
    }
    ASSERT_TRUE(shown) << output();
    EXPECT_TRUE(showsQuarters(*shown)) << output();
    EXPECT_EQ(shown->width, 1000);
    EXPECT_EQ(shown->height, 562);
    EXPECT_TRUE(stops.empty());

    // The host gives the viewer control; the viewer's click at a point of that picture comes through the
    // transport to the host's input and lands in the client there: the top right quarter's centre.
    auto input = GuestScreenInput::makeLive(UserDefaults::inMemory());
    // The desktop's answer comes off the main loop.
    ASSERT_TRUE(MainLoop::runUntil([&] { return input->isSessionAnswered(); }, 30s));
    const auto shared = capture->selectedDisplay();
    ASSERT_TRUE(shared);
    ASSERT_EQ(input->checkReadiness(*shared), std::nullopt);
    auto inputEvents = std::make_shared<GuestInputEvents>([input] { return input; });
    std::vector<GuestScreenInput::HandlingResult> results;
    inputEvents->onResult = [&](const GuestScreenInput::HandlingResult& result) { results.push_back(result); };
    transport->channels().observe(inputEvents);
    const auto grant = Uuid::random();
    ASSERT_TRUE(inputEvents->grant(grant, *shared));
    ASSERT_TRUE(pollUntil([&] { return transport->guest().controlAvailable(); }, 20s)) << output();
    runToCompletion(transport->guest().setGuestControlGrant(grant, std::nullopt, false), 10s);
    ASSERT_TRUE(pollUntil([&] { return output().find("grant") != std::string::npos; }, 10s)) << output();
    client->clearLines();
    std::ofstream(work / "commands", std::ios::app) << "move 0.75 0.25\n";
    ASSERT_TRUE(pollUntil([&] { return output().find("input move") != std::string::npos; }, 20s)) << output();
    EXPECT_NE(output().find("input move sent"), std::string::npos) << output();
    // A press sent before the client saw the pointer arrive can reach no window.
    ASSERT_NE(clientReport(*client, "motion", 5s), "") << output();
    std::ofstream(work / "commands", std::ios::app) << "click 0.75 0.25\n";
    ASSERT_TRUE(pollUntil([&] { return output().find("input click") != std::string::npos; }, 20s)) << output();
    EXPECT_NE(output().find("input click sent"), std::string::npos) << output();
    EXPECT_EQ(clientReport(*client, "press", 10s), "press 1 1440 270");
    ASSERT_TRUE(pollUntil([&] { return results.size() >= 2; }, 10s));
    for (const auto& result : results) EXPECT_EQ(result, GuestScreenInput::HandlingResult::applied());
    inputEvents->endGrant();
    input.reset();

    std::ofstream(work / "commands", std::ios::app) << "quit\n";
    EXPECT_EQ(e2e::finishPeer(viewer, 20s), 0) << output();
    capture->stop(std::nullopt, "host.capture.stop.requested");
    session->stop();
    runToCompletion(transport->close(), 5s);
    capture.reset();
    session.reset();
    transport.reset();
    MainLoop::drain();
    fs::remove_all(work);
}

}  // namespace
}  // namespace vexa::screen
