// Two real transports in one process, on every pairing of the two engines: screen audio from host to
// viewer and the microphone from viewer to host, with their handshakes, revisions and size limits.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using platform::webrtc::Engine;

struct Heard : TransportObserver, ScreenMediaObserver {
    bool connected = false;
    std::vector<bool> audioRequests, microphoneRequests;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> audio, microphone;
    int audioUnavailable = 0, microphoneAccepted = 0, microphoneUnavailable = 0;

    void transportEvent(const TransportEvent& e) override {
        if (e.kind == TransportEvent::Kind::connected) connected = true;
    }
    void screenAudioRequested(bool on) override { audioRequests.push_back(on); }
    void screenAudioPacket(std::uint32_t sequence, const std::vector<std::uint8_t>& bytes) override {
        audio.emplace_back(sequence, bytes);
    }
    void screenAudioUnavailable() override { ++audioUnavailable; }
    void screenMicrophoneRequest(bool on) override { microphoneRequests.push_back(on); }
    void screenMicrophoneAccepted() override { ++microphoneAccepted; }
    void screenMicrophoneUnavailable() override { ++microphoneUnavailable; }
    void screenMicrophonePacket(std::uint32_t sequence, const std::vector<std::uint8_t>& bytes) override {
        microphone.emplace_back(sequence, bytes);
    }
};

struct Engines {
    Engine viewer, host;
};

class ScreenMediaTransports : public ::testing::TestWithParam<Engines> {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
    void SetUp() override {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        viewer = Transport::create(transport::createEngineLink(GetParam().viewer, configuration));
        host = Transport::create(transport::createEngineLink(GetParam().host, configuration));
        viewer->setObserver(viewerHeard);
        viewer->channels().observe(viewerHeard);
        host->setObserver(hostHeard);
        host->channels().observe(hostHeard);
        const auto offer = runToCompletion(viewer->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        const auto answer = runToCompletion(host->createSessionDescription(offer, std::nullopt, std::nullopt));
        runToCompletion(viewer->acceptAnswer(answer));
        ASSERT_TRUE(MainLoop::runUntil([&] { return viewerHeard->connected && hostHeard->connected; }, 20s));
        // The media channels open a little after the connection: ask until the host hears a request.
        ASSERT_TRUE(MainLoop::runUntil(
            [&] {
                if (hostHeard->audioRequests.empty()) tryRun(viewer->media().requestScreenAudio(true, std::nullopt));
                return !hostHeard->audioRequests.empty();
            },
            10s));
    }
    void TearDown() override {
        if (viewer) tryRun(viewer->close());
        if (host) tryRun(host->close());
        viewer.reset();
        host.reset();
        MainLoop::drain();
    }
    // Runs a call that may fail; says whether it did not.
    static bool tryRun(Task<void> task) {
        try {
            runToCompletion(std::move(task), 5s);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    static std::string failureOf(Task<void> task) {
        try {
            runToCompletion(std::move(task), 5s);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // Packets ride a channel that may drop them; on loopback they arrive, but not in a guaranteed order.
    static bool arrives(const std::function<std::size_t()>& count, std::size_t expected) {
        return MainLoop::runUntil([&] { return count() >= expected; }, 5s);
    }

    std::shared_ptr<Transport> viewer, host;
    std::shared_ptr<Heard> viewerHeard = std::make_shared<Heard>(), hostHeard = std::make_shared<Heard>();
};

INSTANTIATE_TEST_SUITE_P(Engines, ScreenMediaTransports,
                         ::testing::Values(Engines{Engine::native, Engine::native}, Engines{Engine::gst, Engine::gst},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         [](const ::testing::TestParamInfo<Engines>& info) {
                             return std::string(platform::webrtc::engineName(info.param.viewer)) + "_views_" +
                                    platform::webrtc::engineName(info.param.host);
                         });

TEST_P(ScreenMediaTransports, AudioFlowsForTheCurrentRequestOnly) {
    ASSERT_TRUE(host->media().screenAudioRequested());
    const std::vector<std::uint8_t> packet(1276, 0x42);
    // The unordered channel may open after the ordered one: until then a packet is dropped, not queued.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            if (viewerHeard->audio.empty()) tryRun(host->media().sendScreenAudioPacket(packet, 1, std::nullopt));
            return MainLoop::runUntil([&] { return !viewerHeard->audio.empty(); }, 50ms);
        },
        10s));
    EXPECT_EQ(viewerHeard->audio.back().second, packet);

    // The limits hold before anything leaves.
    EXPECT_FALSE(
        failureOf(host->media().sendScreenAudioPacket(std::vector<std::uint8_t>(1277, 1), 1, std::nullopt)).empty());
    EXPECT_FALSE(failureOf(host->media().sendScreenAudioPacket({}, 1, std::nullopt)).empty());

    // After the viewer's reset its old request is over: what the host still sends under it is not played.
    viewer->media().resetScreenAudio();
    ASSERT_TRUE(tryRun(host->media().sendScreenAudioPacket(std::vector<std::uint8_t>(10, 0x01), 1, std::nullopt)));
    MainLoop::runUntil([] { return false; }, 300ms);
    EXPECT_EQ(viewerHeard->audio.size(), 1u);

    // A new request: the host hears it and its packets play, numbered from the new request's start.
    const auto before = hostHeard->audioRequests.size();
    ASSERT_TRUE(tryRun(viewer->media().requestScreenAudio(true, std::nullopt)));
    ASSERT_TRUE(arrives([&] { return hostHeard->audioRequests.size(); }, before + 1));
    ASSERT_TRUE(tryRun(host->media().sendScreenAudioPacket(std::vector<std::uint8_t>(20, 0x02), 3, std::nullopt)));
    ASSERT_TRUE(arrives([&] { return viewerHeard->audio.size(); }, 2));
    EXPECT_EQ(viewerHeard->audio.back().first, 3u);
    EXPECT_EQ(viewerHeard->audio.back().second, std::vector<std::uint8_t>(20, 0x02));

    runToCompletion(host->media().reportScreenAudioUnavailable(std::nullopt));
    ASSERT_TRUE(arrives([&] { return std::size_t(viewerHeard->audioUnavailable); }, 1));

    // Withdrawn, the host sends nothing more.
    ASSERT_TRUE(tryRun(viewer->media().requestScreenAudio(false, std::nullopt)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return !host->media().screenAudioRequested(); }, 5s));
}

TEST_P(ScreenMediaTransports, TheMicrophoneFlowsOnceTheHostAcceptsTheCurrentRequest) {
    const std::vector<std::uint8_t> chunk(640, 0x33);
    // Before the host accepts, the viewer sends nothing.
    ASSERT_TRUE(tryRun(viewer->media().requestScreenMicrophone(true, std::nullopt)));
    ASSERT_TRUE(arrives([&] { return hostHeard->microphoneRequests.size(); }, 1));
    EXPECT_EQ(hostHeard->microphoneRequests.back(), true);
    ASSERT_TRUE(tryRun(viewer->media().sendScreenMicrophonePacket(chunk, 1, std::nullopt)));

    ASSERT_TRUE(tryRun(host->media().acceptScreenMicrophone(true, std::nullopt, std::nullopt, std::nullopt)));
    ASSERT_TRUE(arrives([&] { return std::size_t(viewerHeard->microphoneAccepted); }, 1));
    EXPECT_TRUE(viewer->media().microphoneViewerAccepted());
    EXPECT_FALSE(
        failureOf(viewer->media().sendScreenMicrophonePacket(std::vector<std::uint8_t>(639, 0), 2, std::nullopt))
            .empty());
    EXPECT_FALSE(
        failureOf(viewer->media().sendScreenMicrophonePacket(std::vector<std::uint8_t>(641, 0), 2, std::nullopt))
            .empty());
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            if (hostHeard->microphone.empty())
                tryRun(viewer->media().sendScreenMicrophonePacket(chunk, 7, std::nullopt));
            return MainLoop::runUntil([&] { return !hostHeard->microphone.empty(); }, 50ms);
        },
        10s));
    // The packet sent before the acceptance never left.
    for (const auto& [sequence, bytes] : hostHeard->microphone) EXPECT_EQ(sequence, 7u);
    EXPECT_EQ(hostHeard->microphone.front().second, chunk);

    // A newer request replaces the accepted one; the host refuses it with a reason the viewer keeps.
    ASSERT_TRUE(tryRun(viewer->media().requestScreenMicrophone(true, std::nullopt)));
    ASSERT_TRUE(arrives([&] { return hostHeard->microphoneRequests.size(); }, 2));
    ASSERT_TRUE(tryRun(host->media().acceptScreenMicrophone(false, std::nullopt, std::nullopt, std::string("busy"))));
    ASSERT_TRUE(arrives([&] { return std::size_t(viewerHeard->microphoneUnavailable); }, 1));
    EXPECT_EQ(viewer->media().screenMicrophoneFailureReason(), std::optional<std::string>("busy"));
    EXPECT_FALSE(viewer->media().microphoneViewerAccepted());
}

}  // namespace
}  // namespace vexa::transport
