// Screen audio of a guest session on two real transports, each side with a sound server of its own: what
// a program plays on the host's output is heard on the viewer's, but not what the host's own process or an
// excluded process plays; a host that does not share its sound, and a viewer without a sound server, turn
// the viewer's switch off with their messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/screen_system_audio_capture.h"
#include "base/clock.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "platform/audio/audio_output.h"
#include "platform/audio/system_audio.h"
#include "platform/audio/testing/private_sound_server.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/testing/recording_desk.h"
#include "screen/testing/scripted_capture.h"
#include "settings/settings_keys.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using platform::audio::testing::PrivateSoundServer;
using Phase = GuestConnectionModel::Phase;
namespace sound = platform::audio::testing;

// Each test runs a viewer and a host connection model in this one process, on one main loop, with
// a private sound server for each side. connect() carries the offer and answer between them by
// hand, then feeds scripted frames until the viewer can show the screen. Only then do the tests
// turn on the viewer's audio switch and wait on observable state by running the loop. Sound is
// judged by recording the viewer's server and measuring the power at known frequencies.
class ScreenAudioTransports : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }

    // The host reads hostPreferences, so a test can change a setting before connect(), while the
    // viewer gets a fresh store. Both models record from the host's server, but viewerServer
    // reaches only the playback engine's factory, which keeps its own copy because it can run
    // after this call returns.
    std::shared_ptr<GuestConnectionModel> model(bool host, std::string viewerServer) {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        GuestConnectionModel::Environment environment;
        environment.preferences = host ? hostPreferences : UserDefaults::inMemory();
        environment.method = GuestExchangeMethod::qr;
        environment.screen.makeScreenInput = [this] { return desk.make(); };
        environment.screen.systemAudio = platform::audio::makeSoundServerRecorder("vexa-host", hostSound->address());
        environment.screen.makeAudioEngine = [viewerServer] {
            return platform::audio::makeSoundServerEngine("vexa-viewer", viewerServer);
        };
        return GuestConnectionModel::create(
            transport::Transport::create(transport::createEngineLink(platform::webrtc::Engine::native,
                                                                               configuration)),
            std::move(environment));
    }

    // Connects the two sides and shares the host's screen until the viewer may show it.
    void connect(std::string viewerServer) {
        viewer = model(false, viewerServer);
        host = model(true, {});
        // Far beyond the 20 s and 10 s waits below, so those limits are reached first.
        const auto deadline = Clock::system()->now() + 300s;
        viewer->beginSession(false, deadline, false);
        host->beginSession(true, deadline, false);
        const auto offer = runToCompletion(
            viewer->transport.get()->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        // The descriptions are handed over here directly, so the test also sets the phase that
        // goes with each step.
        host->phase.set(Phase::hostAnswer);
        const auto answer =
            runToCompletion(host->transport.get()->createSessionDescription(offer, std::nullopt, std::nullopt));
        viewer->phase.set(Phase::connecting);
        runToCompletion(viewer->transport.get()->acceptAnswer(answer));
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return viewer->phase.get() == Phase::connected && host->phase.get() == Phase::connected; }, 20s));
        host->screen()->startSharing(std::nullopt, capture.environment(Clock::system()));
        // The outer condition does work of its own: each round pushes a frame stamped with the
        // current uptime in seconds, then runs the loop for up to 100 ms. The viewer thus gets new
        // frames until it can show one, instead of depending on a single early frame.
        ASSERT_TRUE(MainLoop::runUntil(
            [&] {
                capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
                return MainLoop::runUntil([&] { return viewer->screen()->canShowRemoteScreen(); }, 100ms);
            },
            10s));
    }

    void SetUp() override {
        hostSound = PrivateSoundServer::start(false);
        viewerSound = PrivateSoundServer::start(false);
        // GoogleTest still calls TearDown after a skip here, when neither model exists yet, hence
        // the null checks there.
        if (!hostSound || !viewerSound) GTEST_SKIP() << "pulseaudio is not installed";
    }
    void TearDown() override {
        for (auto* m : {&viewer, &host})
            if (*m) (*m)->stop();
        // The condition is never true, so the loop runs the full 100 ms with both models stopped
        // but still alive. They are released after that, and drain() comes last to take what their
        // release queued.
        MainLoop::runUntil([] { return false; }, 100ms);
        viewer.reset();
        host.reset();
        MainLoop::drain();
    }

    // Members are destroyed in reverse order, so the models declared last go before the desk, the
    // capture and the servers they were set up with.
    std::shared_ptr<UserDefaults> hostPreferences = UserDefaults::inMemory();
    std::unique_ptr<PrivateSoundServer> hostSound, viewerSound;
    screen::testing::RecordingDesk desk;
    screen::testing::ScriptedCapture capture;
    std::shared_ptr<GuestConnectionModel> viewer, host;
};

// Each source has its own pitch, so one recording can tell them apart: 1000 Hz for the program to
// be heard, 440 Hz for the excluded one and 700 Hz for this process.
TEST_F(ScreenAudioTransports, TheViewerHearsTheHostsProgramsButNotTheHostItselfNorAnExcludedOne) {
    const auto tone = sound::playTone(hostSound->address(), 1000, 60, hostSound->folder());
    const auto excluded = sound::playTone(hostSound->address(), 440, 60, hostSound->folder());
    ASSERT_GT(tone, 0);
    ASSERT_GT(excluded, 0);
    audio::ScreenSystemAudioCapture::addExcludedProcess(excluded);
    // The host's own process plays too.
    auto own = platform::audio::makeSoundServerEngine("vexa-host", hostSound->address());
    own->start({48000, 2});
    // Shared between the test's thread, the feeder and the buffers' completion callbacks, so both
    // are atomic.
    std::atomic<bool> feeding = true;
    std::atomic<int> rendered = 0;
    std::thread feeder([&] {
        auto node = own->node();
        for (int i = 0; feeding; ++i) {
            // 960 frames at 48000 Hz are 20 ms. The sine below counts samples across buffers, so
            // the tone runs on without a jump at each boundary.
            auto b = platform::audio::PcmBuffer::make({48000, 2}, 960);
            b.frameLength = 960;
            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < 960; ++f)
                    b.channel(c)[f] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 700 * (i * 960 + f) / 48000.0));
            // The completion count paces the feeder: after scheduling buffer i it sleeps while i -
            // rendered is above 3. At i = 4 with none rendered it waits for the first completion,
            // leaving four buffers, or 80 ms, queued.
            node->schedule(b, [&] { ++rendered; });
            if (i == 0) node->play();
            while (feeding && i - rendered > 3) std::this_thread::sleep_for(5ms);
        }
    });

    connect(viewerSound->address());
    viewer->screen()->screenAudio().setScreenAudioEnabled(true);
    // Recording starts only once the host reports that it is sending.
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->screen()->screenAudio().isSendingScreenAudio.get(); }, 10s));
    const auto heard = viewerSound->folder() + "/heard.raw";
    const auto recorder = sound::recordOutput(viewerSound->address(), heard, viewerSound->folder());
    // Seconds of sound through both servers and the connection, the screen still shared; no result
    // depends on how long.
    for (int i = 0; i < 40; ++i) {
        capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
        MainLoop::runUntil([] { return false; }, 100ms);
    }
    EXPECT_TRUE(host->screen()->screenAudio().isSendingScreenAudio.get());
    // The recorder is ended before its file is measured.
    sound::endProcess(recorder);
    EXPECT_TRUE(viewer->screen()->screenAudio().screenAudioEnabled.get());
    const double wanted = sound::tonePower(heard, 1000);
    EXPECT_GT(wanted, 1e-3) << "the host's program is heard";
    // A ratio rather than a fixed limit: if the wanted tone measures 0.002, the 700 Hz power must
    // stay below 0.00002.
    EXPECT_GT(wanted, 100 * sound::tonePower(heard, 700)) << "the host's own sound is not";
    EXPECT_GT(wanted, 100 * sound::tonePower(heard, 440)) << "the excluded program is not";

    // Both of the feeder's loops test this flag, so it must be cleared before the join. The join
    // comes before stop() because the thread schedules on this engine's node.
    feeding = false;
    feeder.join();
    own->stop();
    // The exclusion was added through the class, not through an object of this fixture, so the
    // test takes it back itself.
    audio::ScreenSystemAudioCapture::removeExcludedProcess(excluded);
    sound::endProcess(tone);
    sound::endProcess(excluded);
}

TEST_F(ScreenAudioTransports, AHostThatDoesNotShareItsSoundTurnsTheViewersSwitchOff) {
    // Set before connect(), which hands this same store to the host's model.
    hostPreferences->set(settings::keys::shareAudio.key, false);
    connect(viewerSound->address());
    viewer->screen()->screenAudio().setScreenAudioEnabled(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->screenAudio().screenAudioMessage.get().has_value(); }, 10s));
    EXPECT_EQ(viewer->screen()->screenAudio().screenAudioMessage.get(), localized("screen.audio.unavailable"));
    EXPECT_FALSE(viewer->screen()->screenAudio().screenAudioEnabled.get());
    EXPECT_FALSE(host->screen()->screenAudio().isSendingScreenAudio.get());
    // Only the audio is refused; the connection itself stays up.
    EXPECT_EQ(viewer->phase.get(), Phase::connected);
}

TEST_F(ScreenAudioTransports, AViewerWithoutASoundServerTurnsItsSwitchOff) {
    const auto tone = sound::playTone(hostSound->address(), 1000, 30, hostSound->folder());
    // A socket path in the viewer server's folder that no server was started on. Only the playback
    // engine is given it, so connecting and showing the screen do not depend on it.
    connect("unix:" + viewerSound->folder() + "/no-server");
    viewer->screen()->screenAudio().setScreenAudioEnabled(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewer->screen()->screenAudio().screenAudioMessage.get().has_value(); }, 10s));
    EXPECT_EQ(viewer->screen()->screenAudio().screenAudioMessage.get(), localized("screen.audio.playback.failed"));
    EXPECT_FALSE(viewer->screen()->screenAudio().screenAudioEnabled.get());
    sound::endProcess(tone);
}

}  // namespace
}  // namespace vexa::guest
