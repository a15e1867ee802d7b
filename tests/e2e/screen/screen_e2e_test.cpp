// A shared screen between two processes under a private Xvfb: this process is the host (capture, video
// session), the viewer peer decodes and presents and writes what it shows as PNG files. Each test runs on
// every pairing of the two engines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include "base/testing/build_tree.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "platform/capture/testing/private_x_server.h"
#include "platform/capture/x11_displays.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/guest_screen_capture.h"
#include "screen/guest_video_link.h"
#include "screen/guest_video_session.h"
#include "screen_png.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace xtest = platform::capture::testing;
using protocol::GuestCursorMode;
using protocol::GuestVideoDelivery;

double difference(const platform::video::VideoImage& reference, const platform::video::VideoImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const int rx = std::min(reference.width - 1, int((x + 0.5) * reference.width / picture.width));
            const int ry = std::min(reference.height - 1, int((y + 0.5) * reference.height / picture.height));
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(picture.bgra[(std::size_t(y) * picture.width + x) * 4 + c]) -
                                int(reference.bgra[(std::size_t(ry) * reference.width + rx) * 4 + c]));
        }
    return sum / (double(picture.width) * picture.height * 3);
}

// Largest channel difference between two pictures of one size inside a square around (cx, cy).
int largestDifferenceNear(const platform::video::VideoImage& a, const platform::video::VideoImage& b, int cx, int cy,
                          int radius) {
    int largest = 0;
    for (int y = std::max(0, cy - radius); y < std::min(a.height, cy + radius); ++y)
        for (int x = std::max(0, cx - radius); x < std::min(a.width, cx + radius); ++x)
            for (int c = 0; c < 3; ++c) {
                const auto i = (std::size_t(y) * a.width + x) * 4 + c;
                largest = std::max(largest, std::abs(int(a.bgra[i]) - int(b.bgra[i])));
            }
    return largest;
}

// The connection as the host's session uses it, with every delivery result noted.
class NotingLink : public GuestVideoLink {
public:
    explicit NotingLink(std::shared_ptr<GuestVideoLink> inner) : inner_(std::move(inner)) {}
    Task<GuestVideoDelivery> sendPacket(std::vector<std::uint8_t> packet, std::optional<Uuid> screen) override {
        const auto size = packet.size();
        const bool key =
            protocol::GuestVideoPacketView::parse(packet).value_or(protocol::GuestVideoPacketView{}).keyFrame;
        auto sending = inner_->sendPacket(std::move(packet), screen);
        auto result = co_await std::move(sending);
        results.push_back({result, key, size});
        co_return result;
    }
    Task<void> requestKeyframe(std::optional<Uuid> screen) override { return inner_->requestKeyframe(screen); }
    Task<void> setCodec(protocol::GuestVideoCodec codec, std::optional<Uuid> screen) override {
        return inner_->setCodec(codec, screen);
    }
    Task<void> setViewerPaused(bool paused, std::optional<Uuid> screen) override {
        return inner_->setViewerPaused(paused, screen);
    }
    Task<void> reset(std::optional<Uuid> screen) override { return inner_->reset(screen); }
    void setOnPacket(std::function<void(std::vector<std::uint8_t>)> handler) override {
        inner_->setOnPacket(std::move(handler));
    }
    bool viewerPaused() const override { return inner_->viewerPaused(); }
    protocol::GuestVideoCodec requestedCodec() const override { return inner_->requestedCodec(); }
    std::optional<protocol::ScreenVideoViewport> requestedViewport() const override {
        return inner_->requestedViewport();
    }

    struct Result {
        GuestVideoDelivery delivery;
        bool keyFrame;
        std::size_t bytes = 0;
    };
    std::vector<Result> results;

private:
    std::shared_ptr<GuestVideoLink> inner_;
};

// Counts the viewer's key-frame requests on their way to the session.
class CountingEvents : public GuestVideoEvents {
public:
    using GuestVideoEvents::GuestVideoEvents;
    void guestVideoKeyframeRequested() override {
        ++keyFrameRequests;
        GuestVideoEvents::guestVideoKeyframeRequested();
    }
    int keyFrameRequests = 0;
};

// Files change without waking the main loop: a ticking timer makes it look again.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    MainTimer tick;
    tick.start(20ms, true, [] {});
    return MainLoop::runUntil(done, limit);
}

long residentBytes() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The host's engine and the viewer's.
struct Engines {
    platform::webrtc::Engine host, viewer;
};

class ScreenBetweenProcesses : public ::testing::TestWithParam<Engines> {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        server = xtest::PrivateXServer::startXvfb(1920, 1080);
        if (!server) GTEST_SKIP() << "no Xvfb";
        pattern = xtest::testPattern(1920, 1080);
        window = std::make_unique<xtest::PatternWindow>(*pattern, 0, 0);
        xtest::warpPointer(1900, 1060);
        work = e2e::makeWorkFolder("screen-e2e");

        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        transport = transport::Transport::create(transport::createEngineLink(GetParam().host, configuration));
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const bool full = std::string(test->name()).find("StopsReading") != std::string::npos;
        viewer = e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/screen_viewer_peer", work.string(),
                                 full ? "full" : "viewport", platform::webrtc::engineName(GetParam().viewer)},
                                work / "viewer.out");
        const auto offer =
            runToCompletion(transport->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        {
            std::ofstream(work / "offer.partial") << offer;
            fs::rename(work / "offer.partial", work / "offer");
        }
        std::string answer;
        ASSERT_TRUE(pollUntil([&] { return !(answer = e2e::readFile(work / "answer")).empty(); }, 30s))
            << output() << " answer there: " << fs::exists(work / "answer");
        runToCompletion(transport->acceptAnswer(answer));
        ASSERT_TRUE(waitForLine("ready", 30s)) << output();

        link = std::make_shared<NotingLink>(transportVideoLink(transport));
        session = GuestVideoSession::create(
            link, std::nullopt, nullptr, [this](const std::string& message) { failures.push_back(message); },
            [] { return true; });
        events = std::make_shared<CountingEvents>(session);
        transport->channels().observe(events);
        session->startHost({});
        if (!full) {
            ASSERT_TRUE(pollUntil([&] { return session->viewerViewport().has_value(); }, 10s));
        }

        auto environment = GuestScreenCaptureEnvironment::live();
        // The test server runs outside any login session.
        environment.sessionActive = [] { return true; };
        environment.preventIdleSleep = nullptr;
        capture = GuestScreenCapture::create(
            environment,
            [this](platform::capture::DisplayRecorder::Frame frame) -> Task<void> {
                session->encodeFrame({frame.pixels, frame.presentationTime}, cursorMode);
                co_return;
            },
            nullptr, [this](std::optional<std::string> message) { captureStops.push_back(message); }, nullptr);
        capture->start();
        ASSERT_TRUE(capture->runID());
    }
    void TearDown() override {
        if (viewer > 0) {
            kill(viewer, SIGCONT);
            command("quit");
            EXPECT_EQ(e2e::finishPeer(viewer, 20s), 0) << output();
        }
        if (capture) capture->stop(std::nullopt, "host.capture.stop.requested");
        if (session) session->stop();
        if (transport) runToCompletion(transport->close(), 5s);
        capture.reset();
        session.reset();
        transport.reset();
        MainLoop::drain();
        if (!work.empty()) fs::remove_all(work);
    }

    std::string output() const { return e2e::readFile(work / "viewer.out"); }
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::istringstream in(output());
        for (std::string line; std::getline(in, line);) found.push_back(line);
        return found;
    }
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit, std::size_t after = 0) {
        return pollUntil(
            [&] {
                const auto all = lines();
                for (std::size_t i = after; i < all.size(); ++i)
                    if (all[i].starts_with(prefix)) return true;
                return false;
            },
            limit);
    }
    void command(const std::string& line) { std::ofstream(work / "commands", std::ios::app) << line << "\n"; }
    std::optional<platform::video::VideoImage> picture(const std::string& name) {
        const auto before = lines().size();
        command("png " + name);
        if (!waitForLine("png " + name, 10s, before)) return std::nullopt;
        return e2e::readPNG(work / (name + ".png"));
    }
    // Moves the content so that the capture has something new to send.
    void changeContent(int shift) {
        window->show(*xtest::testPattern(1920, 1080, shift));
        pollUntil([] { return false; }, 50ms);
    }
    std::size_t imageCount() const {
        std::size_t count = 0;
        for (const auto& line : lines())
            if (line.starts_with("image ")) ++count;
        return count;
    }

    std::unique_ptr<xtest::PrivateXServer> server;
    std::shared_ptr<platform::video::VideoImage> pattern;
    std::unique_ptr<xtest::PatternWindow> window;
    fs::path work;
    pid_t viewer = -1;
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<NotingLink> link;
    std::shared_ptr<GuestVideoSession> session;
    std::shared_ptr<CountingEvents> events;
    std::shared_ptr<GuestScreenCapture> capture;
    GuestCursorMode cursorMode = GuestCursorMode::embedded;
    std::vector<std::string> failures;
    std::vector<std::optional<std::string>> captureStops;
};

using platform::webrtc::Engine;
INSTANTIATE_TEST_SUITE_P(Engines, ScreenBetweenProcesses,
                         ::testing::Values(Engines{Engine::native, Engine::native}, Engines{Engine::gst, Engine::gst},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         [](const ::testing::TestParamInfo<Engines>& info) {
                             return std::string(platform::webrtc::engineName(info.param.host)) + "_hosts_" +
                                    platform::webrtc::engineName(info.param.viewer);
                         });

TEST_P(ScreenBetweenProcesses, ThePatternArrivesAtTheViewportSizeWithTheCursorEmbeddedAndThenLocal) {
    ASSERT_TRUE(waitForLine("image ", 15s)) << output();
    const auto embedded = picture("embedded");
    ASSERT_TRUE(embedded) << output();
    EXPECT_EQ(embedded->width, 1000);
    EXPECT_EQ(embedded->height, 562);
    EXPECT_LT(difference(*pattern, *embedded), 12.0);
    EXPECT_TRUE(waitForLine("image 1 1000 562 embedded", 1s)) << output();

    // A new cursor mode starts a new stream; the recorder leaves the pointer out.
    const auto before = lines().size();
    cursorMode = GuestCursorMode::local;
    capture->isCursorEmbedded = false;
    capture->stopRecorder();
    capture->startRecorder();
    changeContent(0);
    ASSERT_TRUE(waitForLine("image ", 10s, before)) << output();
    ASSERT_TRUE(pollUntil([&] { return lines().back().find(" local") != std::string::npos; }, 10s)) << output();
    const auto local = picture("local");
    ASSERT_TRUE(local) << output();
    EXPECT_LT(difference(*pattern, *local), 12.0);
    // The pointer at (1900, 1060) lands near (989, 551) at this size: drawn only while embedded.
    EXPECT_GT(largestDifferenceNear(*embedded, *local, 989, 551, 10), 40);
    EXPECT_TRUE(failures.empty());
}

TEST_P(ScreenBetweenProcesses, PauseResumeResetKeyFramesAndTheH264Fallback) {
    ASSERT_TRUE(waitForLine("image ", 15s)) << output();

    command("suspend");
    ASSERT_TRUE(pollUntil([&] { return session->viewerPaused(); }, 10s)) << output();
    EXPECT_FALSE(session->hasEncoder());
    const auto shownWhilePaused = imageCount();
    changeContent(40);
    pollUntil([] { return false; }, 500ms);
    EXPECT_EQ(imageCount(), shownWhilePaused);

    const int requestsBefore = events->keyFrameRequests;
    command("resume");
    ASSERT_TRUE(pollUntil([&] { return !session->viewerPaused(); }, 10s)) << output();
    ASSERT_TRUE(pollUntil([&] { return imageCount() > shownWhilePaused; }, 10s)) << output();
    // The resumed viewer asks for a key frame at once.
    EXPECT_TRUE(pollUntil([&] { return events->keyFrameRequests > requestsBefore; }, 5s));

    // The host's capture stopped sending: the viewer clears its screen, and the next stream shows again.
    auto before = lines().size();
    session->stopSending();
    ASSERT_TRUE(waitForLine("cleared", 10s, before)) << output();
    before = lines().size();
    changeContent(80);
    ASSERT_TRUE(waitForLine("image ", 10s, before)) << output();

    // HEVC cannot be coded here: the host goes back to H.264 by itself and pictures keep coming.
    command("codec hevc");
    ASSERT_TRUE(pollUntil([&] { return session->hevcEncodingFailed(); }, 15s)) << output();
    EXPECT_EQ(session->encodingCodec(), protocol::GuestVideoCodec::h264);
    before = lines().size();
    changeContent(120);
    ASSERT_TRUE(waitForLine("image ", 10s, before)) << output();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(captureStops.empty());
}

TEST_P(ScreenBetweenProcesses, AViewerThatStopsReadingIsPacedDownAndGetsAKeyFrameAfterwards) {
    ASSERT_TRUE(waitForLine("image ", 15s)) << output();
    // Noise over the whole display, new every tick: the stream runs at its bit-rate cap. As another
    // program's would, the drawing goes on beside the host's main loop, not in it, from pictures made
    // beforehand: on a busy machine, drawn in the loop, it held up the host's sending, and the stream
    // stepped down far below its cap before the viewer stopped.
    std::vector<platform::video::VideoImage> noise;
    std::uint64_t seed = 1;
    for (int n = 0; n < 4; ++n) {
        auto& picture = noise.emplace_back(
            platform::video::VideoImage{1920, 1080, std::vector<std::uint8_t>(std::size_t(1920) * 1080 * 4)});
        auto* words = reinterpret_cast<std::uint64_t*>(picture.bgra.data());
        for (std::size_t i = 0; i < picture.bgra.size() / 8; ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            words[i] = seed | 0xFF000000FF000000ull;
        }
    }
    struct Drawing {
        std::atomic<bool> going = true;
        std::thread thread;
        ~Drawing() {
            going = false;
            if (thread.joinable()) thread.join();
        }
    } drawing;
    drawing.thread = std::thread([&] {
        for (std::size_t n = 0; drawing.going; ++n) {
            window->show(noise[n % noise.size()]);
            std::this_thread::sleep_for(16ms);
        }
    });
    pollUntil([] { return false; }, 1s);
    const long residentBefore = residentBytes();

    // A viewer that stops reading: congested, then waiting for a key frame, a step down, nothing piling
    // up on the host, and once the viewer reads again a key frame that is delivered.
    const auto first = link->results.size();
    auto count = [&](GuestVideoDelivery delivery) {
        std::size_t n = 0;
        for (std::size_t i = first; i < link->results.size(); ++i) n += link->results[i].delivery == delivery;
        return n;
    };
    // The results in order: d delivered, w waiting for a key frame, c congested; capitals for key frames.
    auto sequence = [&] {
        std::string text;
        for (std::size_t i = first; i < link->results.size(); ++i) {
            const auto& r = link->results[i];
            const char letter = r.delivery == GuestVideoDelivery::delivered            ? 'd'
                                : r.delivery == GuestVideoDelivery::waitingForKeyframe ? 'w'
                                                                                       : 'c';
            text += r.keyFrame ? char(std::toupper(letter)) : letter;
        }
        return text;
    };
    kill(viewer, SIGSTOP);
    // The host learns of it once the path's buffers are full, which takes longer the slower it codes;
    // the bound stays below the 30 seconds after which it takes a silent viewer for gone.
    const bool paced = pollUntil(
        [&] {
            return count(GuestVideoDelivery::congested) > 0 && count(GuestVideoDelivery::waitingForKeyframe) > 0 &&
                   session->adaptation().level() > 0;
        },
        20s);
    auto shown = imageCount();
    const auto stalled = link->results.size();
    const auto level = session->adaptation().level();
    kill(viewer, SIGCONT);
    EXPECT_TRUE(paced) << sequence() << " level " << level;
    EXPECT_LT(residentBytes() - residentBefore, 64L << 20);
    ASSERT_TRUE(pollUntil(
        [&] {
            for (std::size_t i = stalled; i < link->results.size(); ++i)
                if (link->results[i].keyFrame && link->results[i].delivery == GuestVideoDelivery::delivered)
                    return true;
            return false;
        },
        10s))
        << sequence();
    EXPECT_TRUE(pollUntil([&] { return imageCount() > shown + 5; }, 10s)) << output();
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace vexa::screen
