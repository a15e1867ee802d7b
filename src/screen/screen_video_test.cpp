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

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;
namespace video = platform::video;
namespace xtest = platform::capture::testing;

template <typename T>
T await(Task<T> task, std::chrono::milliseconds limit = 30s) {
    return runToCompletion(std::move(task), limit);
}

double difference(const video::VideoImage& reference, const video::VideoImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const int rx = std::min(reference.width - 1, int((x + 0.5) * reference.width / picture.width));
            const int ry = std::min(reference.height - 1, int((y + 0.5) * reference.height / picture.height));
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(picture.bgra[(std::size_t(y) * picture.width + x) * 4 + c]) -
                                int(reference.bgra[(std::size_t(ry) * reference.width + rx) * 4 + c]));
        }
    }
    return sum / (double(picture.width) * picture.height * 3);
}

std::shared_ptr<transport::Transport> loopbackTransport() {
    platform::webrtc::PageConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    return transport::Transport::create(platform::webrtc::createTransportPage(configuration));
}

TEST(ScreenVideo, APatternIsRecordedSentDecodedAndMatches) {
    MainLoop::adoptCurrentThread();
    auto server = xtest::PrivateXServer::startXvfb(1920, 1080);
    if (!server) GTEST_SKIP() << "no Xvfb";
    const auto pattern = xtest::testPattern(1920, 1080);
    xtest::PatternWindow window(*pattern, 0, 0);
    xtest::warpPointer(1900, 1060);

    auto host = loopbackTransport(), viewer = loopbackTransport();
    const auto offer = await(host->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
    const auto answer = await(viewer->createSessionDescription(offer, std::nullopt, std::nullopt));
    await(host->acceptAnswer(answer));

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
    viewer->setOnGuestVideoPacket([&](std::vector<std::uint8_t> packet) { decoder.enqueue(std::move(packet)); });

    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<protocol::GuestVideoDelivery> deliveries;
    std::weak_ptr<transport::Transport> weakHost = host;
    video::GuestVideoEncoder encoder(
        protocol::GuestVideoCodec::h264, protocol::GuestCursorMode::embedded,
        [&](std::vector<std::uint8_t> packet) {
            MainLoop::post([&, packet = std::move(packet)]() mutable { packets.push_back(std::move(packet)); });
        },
        [] {});
    encoder.setViewerViewport(protocol::ScreenVideoViewport{1000, 700});

    capture::DisplayRecorder recorder(
        capture::GuestScreenDisplay{capture::shareableDisplays().front().id, {0, 0, 1920, 1080}}, true,
        [](std::optional<std::string>) {});
    ASSERT_EQ(recorder.start(), std::nullopt);
    auto frame = recorder.nextFrame(3s);
    ASSERT_TRUE(frame);
    encoder.submit({frame->pixels, frame->presentationTime});
    ASSERT_TRUE(MainLoop::runUntil([&] { return !packets.empty(); }, 5s));

    // The video channel opens shortly after the connection.
    std::optional<protocol::GuestVideoDelivery> sent;
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        try {
            sent = await(host->sendGuestVideoPacket(packets.front()), 5s);
        } catch (const std::exception&) {
            MainLoop::runUntil([] { return false; }, 50ms);
        }
    }
    ASSERT_EQ(sent, protocol::GuestVideoDelivery::delivered);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return !images.empty();
        },
        10s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(images.front().width, 1000);
    EXPECT_EQ(images.front().height, 562);
    EXPECT_EQ(modes.front(), protocol::GuestCursorMode::embedded);
    EXPECT_LT(difference(*pattern, images.front()), 12.0);
    EXPECT_EQ(keyRequests, 0);
    recorder.stop(false, std::nullopt, std::nullopt);
}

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
    auto holding = [&] {
        return logind->inhibitors() == std::vector<std::vector<std::string>>{{"idle", "VEXA", "block"}};
    };

    capture->start();
    ASSERT_TRUE(capture->runID());
    ASSERT_TRUE(MainLoop::runUntil([&] { return starts == 1; }, 10s));
    EXPECT_TRUE(holding());
    EXPECT_EQ(shares->shares().count(*capture->runID()), 1u);

    // The saver blanks the screens: a pause; a reset brings the picture back without a new start.
    xtest::forceScreenSaver(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility.size() == 2; }, 5s));
    EXPECT_FALSE(visibility.back());
    EXPECT_TRUE(holding());
    xtest::forceScreenSaver(false);
    window.show(*xtest::testPattern(1280, 720, 30));
    ASSERT_TRUE(MainLoop::runUntil([&] { return visibility.size() == 3; }, 5s));
    EXPECT_TRUE(visibility.back());
    EXPECT_EQ(starts, 1);

    capture->stop(std::nullopt, "host.capture.stop.requested");
    EXPECT_TRUE(shares->shares().empty());
    EXPECT_TRUE(MainLoop::runUntil([&] { return logind->inhibitors().empty(); }, 5s));
    EXPECT_EQ(stops, std::vector<std::optional<std::string>>{std::nullopt});

    // The system going to sleep ends the next run.
    capture->start();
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
    EXPECT_EQ(stops.back(), localized("screen.sharing.session.hint"));
    EXPECT_FALSE(capture->runID());
    EXPECT_GT(frames, 0);
}

}  // namespace
}  // namespace vexa::screen
