// The viewer's microphone forwarded over two real transports, each side with a sound server of its own:
// the viewer's default source is a remap of a null output that pacat feeds with a tone, the host plays
// what arrives through its renderer (the built app), and the host's "VEXA Microphone" records the tone.
// A stop on either side unloads both of the host's modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <numbers>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "base/testing/build_tree.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "platform/audio/sound_server_modules.h"
#include "platform/audio/testing/private_sound_server.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/microphone/microphone_input.h"
#include "screen/screen_microphone.h"
#include "screen/testing/recording_desk.h"
#include "screen/testing/scripted_capture.h"
#include "settings/settings_keys.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

// Two connection models live in this one process and talk over loopback transports, while the
// sound servers, the tone and the recorder run outside it. SetUp carries the pair as far as a
// shown screen, the precondition for forwarding, and leaves the setting that admits a microphone
// untouched. A test then calls forward() to reach the active state, stops one side, and watches
// the session states and the host server's module list. Both ends are driven by the same main
// loop, so every wait has to keep that loop running.
extern char** environ;

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using guest::GuestConnectionModel;
using platform::audio::SoundServerModules;
using platform::audio::testing::PrivateSoundServer;
using Phase = GuestConnectionModel::Phase;
using State = ScreenMicrophoneSession::State;
namespace sound = platform::audio::testing;

class MicrophoneTransports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MainLoop::adoptCurrentThread();
        // The process id keeps two runs at the same time from sharing one identifier.
        setenv("VEXA_BUNDLE_IDENTIFIER", ("dev.quenmor.vexa.e2e-microphone-" + std::to_string(getpid())).c_str(), 1);
        // By default a write to a pipe or socket whose reader has gone kills the process; ignored,
        // the write fails with an error instead.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Each side's connection model forwards through its own microphone session: the host's plays into a
    // renderer on the host's server, the viewer's records the viewer's default source.
    std::shared_ptr<GuestConnectionModel> model(bool isHost) {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        GuestConnectionModel::Environment environment;
        // The host's preferences are the fixture's own object, also handed to the renderer below,
        // so a test can change a setting while the model is running. The viewer gets a fresh set.
        environment.preferences = isHost ? hostPreferences : UserDefaults::inMemory();
        environment.method = guest::GuestExchangeMethod::qr;
        environment.screen.makeScreenInput = [this] { return desk.make(); };
        ScreenMicrophoneSession::Environment microphone;
        if (isHost) {
            ScreenMicrophoneDevice::Options options;
            options.executable = ::vexa::testing::binaryDir() + "/bin/vexa";
            options.server = hostSound->address();
            options.defaults = hostPreferences;
            microphone.output = ScreenMicrophoneDevice::create(std::move(options));
        } else {
            // The address is copied into the closure, which the model keeps after this call. No
            // source is named, so the default source chosen in SetUp is the one recorded.
            microphone.makeInput = [server = viewerSound->address()] {
                return std::make_shared<SoundServerMicrophoneInput>(server);
            };
        }
        environment.screen.microphone = std::move(microphone);
        return GuestConnectionModel::create(
            transport::Transport::create(transport::createEngineLink(platform::webrtc::Engine::native, configuration)),
            std::move(environment));
    }

    void SetUp() override {
        // The host's renderer finds its server through the environment, the viewer's side by address.
        hostSound = PrivateSoundServer::start(true);
        viewerSound = PrivateSoundServer::start(false);
        // A skip here still runs TearDown, which therefore has to cope with null models and no
        // tone process.
        if (!hostSound || !viewerSound) GTEST_SKIP() << "pulseaudio is not installed";
        hostModules = std::make_unique<SoundServerModules>("test", hostSound->address());
        viewerModules = std::make_unique<SoundServerModules>("test", viewerSound->address());
        ASSERT_TRUE(viewerModules->load("module-null-sink", "sink_name=mic rate=48000 channels=2").index);
        // The order matters: the remap takes the null output's monitor as its master, so the
        // output has to be loaded first.
        ASSERT_TRUE(viewerModules->load("module-remap-source", "master=mic.monitor source_name=viewer-mic").index);
        ASSERT_TRUE(viewerModules->holdLatency("mic.monitor", 20));
        ASSERT_TRUE(viewerModules->restartOutput("mic"));
        for (const char* command : {"set-default-sink mic", "set-default-source viewer-mic"})
            ASSERT_EQ(std::system(("pactl --server=" + viewerSound->address() + " " + command).c_str()), 0);
        tone = sound::playTone(viewerSound->address(), 1000, 60, viewerSound->folder());

        viewer = model(false);
        host = model(true);
        const auto deadline = Clock::system()->now() + 300s;
        viewer->beginSession(false, deadline, false);
        host->beginSession(true, deadline, false);
        // Without an argument the viewer's transport makes the offer; given that offer, the host's
        // makes the answer. The strings are passed directly, and the phases are set by hand at the
        // points where an exchange between people would have moved them on.
        const auto offer = runToCompletion(viewer->transport.get()->createSessionDescription(std::nullopt, std::nullopt, std::nullopt));
        host->phase.set(Phase::hostAnswer);
        const auto answer = runToCompletion(host->transport.get()->createSessionDescription(offer, std::nullopt, std::nullopt));
        viewer->phase.set(Phase::connecting);
        runToCompletion(viewer->transport.get()->acceptAnswer(answer));
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return viewer->phase.get() == Phase::connected && host->phase.get() == Phase::connected; }, 20s));
        // The host shares a screen and the viewer shows it: only then may the microphone be forwarded.
        host->screen()->startSharing(std::nullopt, capture.environment(Clock::system()));
        // Each pass hands over one frame and then gives the viewer up to 100 ms to become ready,
        // so frames keep coming until one has got through, for 10 seconds at most.
        ASSERT_TRUE(MainLoop::runUntil(
            [&] {
                capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
                return MainLoop::runUntil([&] { return viewer->screen()->canShowRemoteScreen(); }, 100ms);
            },
            10s));
        viewer->screen()->setScreenViewVisible(true, Uuid::random());
        hostSession = host->screen()->microphone;
        viewerSession = viewer->screen()->microphone;
    }
    void TearDown() override {
        // Both sides are stopped while both still exist, and the loop then runs for 300 ms so that
        // what the stops set off can be carried out before the models are released.
        for (auto* m : {&viewer, &host})
            if (*m) (*m)->stop();
        MainLoop::runUntil([] { return false; }, 300ms);
        viewer.reset();
        host.reset();
        MainLoop::drain();
        if (tone > 0) sound::endProcess(tone);
    }
    std::size_t hostModulesOfOurs() {
        std::size_t n = 0;
        // A module counts when its argument contains the microphone's base id; a list that could
        // not be read counts as empty.
        for (const auto& m : hostModules->modules().value_or(std::vector<SoundServerModules::Module>{}))
            if (m.argument.find(microphoneBaseId()) != std::string::npos) ++n;
        return n;
    }
    // Amplitude of `hertz` in a recording of the host's forwarded source for `span`.
    double recordedAmplitude(double hertz, std::chrono::milliseconds span) {
        const auto path = hostSound->folder() + "/forwarded.raw";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the file, emptied first so that an earlier recording
        // leaves nothing behind.
        posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"parec", "--server=" + hostSound->address(), "--device=" + microphoneBaseId(),
                                         "--raw", "--format=float32le", "--rate=16000", "--channels=1"};
        // These pointers lead into the strings of args, which must stay unchanged until the spawn;
        // the list has to end with a null.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        posix_spawnp(&pid, "parec", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The loop must turn while parec records, because the forwarding under test runs in this
        // process.
        MainLoop::runUntil([] { return false; }, span);
        sound::endProcess(pid);
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        // The file was opened at its end, so the position is its size in bytes.
        const auto size = std::size_t(file.tellg());
        std::vector<float> samples(size / sizeof(float));
        file.seekg(0);
        file.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        // Less than 0.2 seconds at 16000 samples a second is too little to judge and counts as
        // silence.
        if (samples.size() < 3200) return 0;
        double s = 0, c = 0;
        // Only the second half is measured, which leaves out the start of the recording.
        const std::size_t from = samples.size() / 2;
        for (std::size_t n = from; n < samples.size(); ++n) {
            // Correlating with both sine and cosine makes the result independent of the tone's
            // phase. For 1500 ms, about 24000 samples, 12000 are summed; a tone of amplitude 0.5
            // gives a vector of length 0.5 * 12000 / 2 = 3000, and 2 * 3000 / 12000 is 0.5 again.
            s += samples[n] * std::sin(2 * std::numbers::pi * hertz * double(n) / 16000.0);
            c += samples[n] * std::cos(2 * std::numbers::pi * hertz * double(n) / 16000.0);
        }
        return 2 * std::sqrt(s * s + c * c) / double(samples.size() - from);
    }
    void forward() {
        // The host must accept microphones before the viewer asks; otherwise the request is
        // refused, as the last test shows.
        settings::keys::receiveMicrophone.set(*hostPreferences, true);
        viewerSession->setEnabled(true);
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return viewerSession->state.get() == State::active && hostSession->state.get() == State::active; }, 20s))
            << "viewer " << ScreenMicrophoneSession::stateName(viewerSession->state.get()) << ", host "
            << ScreenMicrophoneSession::stateName(hostSession->state.get()) << " "
            << viewerSession->message.get().value_or("") << hostSession->message.get().value_or("");
        EXPECT_EQ(hostModulesOfOurs(), 2u);
    }

    std::shared_ptr<UserDefaults> hostPreferences = UserDefaults::inMemory();
    std::unique_ptr<PrivateSoundServer> hostSound, viewerSound;
    std::unique_ptr<SoundServerModules> hostModules, viewerModules;
    pid_t tone = -1;
    // Declared before the models because their input factory reaches it through the fixture:
    // members are destroyed in reverse order.
    testing::RecordingDesk desk;
    std::shared_ptr<GuestConnectionModel> viewer, host;
    testing::ScriptedCapture capture;
    std::shared_ptr<ScreenMicrophoneSession> hostSession, viewerSession;
};

TEST_F(MicrophoneTransports, TheHostRecordsTheViewersToneUntilTheViewerStops) {
    forward();
    // The bound only has to tell the tone from silence or noise, not match its exact level.
    EXPECT_GT(recordedAmplitude(1000, 1500ms), 0.1);
    viewerSession->setEnabled(false);
    EXPECT_TRUE(MainLoop::runUntil([&] { return hostSession->state.get() == State::off && hostModulesOfOurs() == 0; }, 10s));
}

TEST_F(MicrophoneTransports, TheHostsStopEndsTheViewersForwarding) {
    forward();
    hostSession->stop();
    EXPECT_TRUE(MainLoop::runUntil([&] { return viewerSession->state.get() == State::off; }, 10s));
    // The viewer did not stop by itself, so its message has to name the host's stop as the reason.
    EXPECT_EQ(viewerSession->message.get(), localized("screen.microphone.host.stopped"));
    EXPECT_TRUE(MainLoop::runUntil([&] { return hostModulesOfOurs() == 0; }, 10s));
}

TEST_F(MicrophoneTransports, TheHostsSharingEndingEndsTheForwardingForTheScreen) {
    forward();
    host->screen()->stopSharing();
    EXPECT_TRUE(MainLoop::runUntil([&] { return viewerSession->state.get() == State::off; }, 10s));
    // Checked without a further wait: by the time the viewer has heard of the end, the host's own
    // session must already be off.
    EXPECT_EQ(hostSession->state.get(), State::off);
    EXPECT_EQ(viewerSession->message.get(), localized("screen.microphone.host.screen"));
    EXPECT_TRUE(MainLoop::runUntil([&] { return hostModulesOfOurs() == 0; }, 10s));
}

TEST_F(MicrophoneTransports, ARefusedRequestSaysWhy) {
    // forward() is left out on purpose, so the host's setting was never turned on and the request
    // meets a refusal.
    viewerSession->setEnabled(true);
    ASSERT_TRUE(MainLoop::runUntil([&] { return viewerSession->state.get() == State::off; }, 10s));
    EXPECT_EQ(viewerSession->message.get(), localized("screen.microphone.host.disabled"));
    EXPECT_EQ(hostModulesOfOurs(), 0u);
}

}  // namespace
}  // namespace vexa::screen
