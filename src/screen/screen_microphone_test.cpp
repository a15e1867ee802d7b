/*
 * Drives a host session and a viewer session apart from each other, each against its own scripted
 * transport that records what was sent, so neither a connection nor sound hardware is needed. A
 * test calls what the transport would report, such as requestReceived() or accepted(), then
 * settles so that the spawned tasks run, and compares the recorded words, the state and the
 * message. Settings, supervisor slot and transports are shared by the attachments within one test,
 * so a case has to clear the sent list and detach before the next one starts.
 */
#include "screen/screen_microphone.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "screen/microphone/testing/scripted_microphone_output.h"
#include "screen/testing/scripted_microphone_transport.h"
#include "settings/settings_keys.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using State = ScreenMicrophoneSession::State;

using ScriptedTransport = testing::ScriptedMicrophoneTransport;

// Stands for the microphone: `allowed` is the answer to the access request, and the tap is kept so
// that a test can push buffers into the capture as the sound source would.
class ScriptedInput : public ScreenMicrophoneInput {
public:
    Task<bool> requestAccess() override { co_return allowed; }
    Task<void> start(std::shared_ptr<ScreenMicrophoneTap> t) override {
        tap = t;
        co_return;
    }
    void verify() override {}
    void stop() override {}
    bool allowed = true;
    std::shared_ptr<ScreenMicrophoneTap> tap;
};

class SessionTest : public ::testing::Test {
public:
    // Sessions belong to the main thread and their tasks run on the main loop, so the test's
    // thread has to take that role before anything is spawned.
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override {
        host->detach();
        viewer->detach();
    }
    // Puts a fresh host session on the same transport, defaults and slot. `authorised` is fixed
    // for the life of that session, while hostAuthorised can be flipped later; both must hold.
    void attachHost(bool authorised = true, bool supported = true) {
        ScreenMicrophoneSession::Environment e;
        e.output = output;
        e.clock = clock;
        e.hostSupported = [supported] { return supported; };
        e.hosts = hosts;
        host = ScreenMicrophoneSession::create(e);
        host->attach(hostTransport, std::nullopt, true, defaults, [this, authorised] { return authorised && hostAuthorised; });
    }
    void attachViewer() {
        ScreenMicrophoneSession::Environment e;
        // The member is read when a capture asks for its input, not at this point, so a case can
        // still change the scripted input after attaching.
        e.makeInput = [this] { return input; };
        e.clock = clock;
        viewer = ScreenMicrophoneSession::create(e);
        viewer->attach(viewerTransport, std::nullopt, false, nullptr, [this] { return viewerAuthorised; });
    }
    // Runs what earlier calls have queued. Replies, requests and captures are tasks, so
    // expectations placed before this would see the state ahead of their effect.
    void settle() { MainLoop::drain(); }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<ScreenMicrophoneHostSlot> hosts = std::make_shared<ScreenMicrophoneHostSlot>();
    std::shared_ptr<testing::ScriptedMicrophoneOutput> output = std::make_shared<testing::ScriptedMicrophoneOutput>();
    std::shared_ptr<ScriptedInput> input = std::make_shared<ScriptedInput>();
    std::shared_ptr<ScriptedTransport> hostTransport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<ScriptedTransport> viewerTransport = std::make_shared<ScriptedTransport>();
    // Both start as unattached sessions rather than null, so TearDown() can detach the two
    // whichever side a test used.
    std::shared_ptr<ScreenMicrophoneSession> host = ScreenMicrophoneSession::create({});
    std::shared_ptr<ScreenMicrophoneSession> viewer = ScreenMicrophoneSession::create({});
    // Read through the lambdas given to attach(), so a change counts at the session's next check
    // without attaching again.
    bool hostAuthorised = true;
    bool viewerAuthorised = true;
};

// Each refusing row breaks one condition and leaves the others good, so the word in its reply can
// come from that condition alone.
TEST_F(SessionTest, TheHostRefusesWithTheFirstFailingCheck) {
    struct Case {
        const char* name;
        bool authorised, supported, setting, anotherRuns;
        const char* reply;
    };
    const Case cases[] = {
        {"no shared screen", false, true, true, false, "refuse screen"},
        {"no sound server", true, false, true, false, "refuse unsupported"},
        {"the setting is off", true, true, false, false, "refuse disabled"},
        {"another viewer forwards", true, true, true, true, "refuse busy"},
        {"everything holds", true, true, true, false, "accept 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostTransport->sent.clear();
        settings::keys::receiveMicrophone.set(*defaults, c.setting);
        // A supervisor made in the shared slot plays the other viewer's. It is held until the end
        // of the row and stopped there, so the next row finds the slot free.
        auto other = c.anotherRuns ? ScreenMicrophoneHost::create(
                                         hosts, nullptr, nullptr, std::make_shared<testing::ScriptedMicrophoneOutput>(), clock)
                                   : nullptr;
        attachHost(c.authorised, c.supported);
        host->requestReceived(true);
        settle();
        EXPECT_EQ(hostTransport->sent, std::vector<std::string>{c.reply});
        const bool accepted = std::string(c.reply) == "accept 1";
        // An accepted request stays at `requesting`, because the scripted output has not been told
        // to succeed.
        EXPECT_EQ(host->state.get(), accepted ? State::requesting : State::off);
        if (!accepted) {
            // "refuse " is 7 characters long, so "refuse busy" leaves "busy", the word that picks
            // the message.
            EXPECT_EQ(host->message.get(), localized(ScreenMicrophoneSession::refusalKey(std::string(c.reply).substr(7), false)));
        }
        host->detach();
        if (other) other->stop();
    }
}

TEST_F(SessionTest, TheHostForwardsPacketsAndWithdrawsWithAReason) {
    settings::keys::receiveMicrophone.set(*defaults, true);
    attachHost();
    host->requestReceived(true);
    const std::vector<std::uint8_t> packet(640, 1);
    // Arrives while the host is still requesting. The expectation below wants 1 as well as 2, so a
    // packet ahead of the ready device must not get lost.
    host->packetReceived(1, packet);
    output->succeed();
    settle();
    host->packetReceived(2, packet);
    EXPECT_EQ(host->state.get(), State::active);
    EXPECT_EQ(output->received, (std::vector<std::uint32_t>{1, 2}));

    // The setting turned off: refused with "disabled", and the next packet finds no supervisor.
    settings::keys::receiveMicrophone.set(*defaults, false);
    // Posted by hand after the new value is stored; in the other order the session could still
    // read the old setting.
    defaults->notifications().post(settings::notifications::screenMicrophoneDidChange, defaults.get());
    settle();
    EXPECT_EQ(host->state.get(), State::off);
    host->packetReceived(3, packet);
    settle();
    EXPECT_EQ(hostTransport->sent, (std::vector<std::string>{"accept 1", "refuse disabled"}));
    // One stop in all: packet 3, which came after the refusal, neither started the output again
    // nor stopped it twice.
    EXPECT_EQ(output->stops, 1);

    // The host's own stop: "stopped" while authorised, "screen" once not.
    settings::keys::receiveMicrophone.set(*defaults, true);
    for (bool authorised : {true, false}) {
        hostTransport->sent.clear();
        hostAuthorised = true;
        host->requestReceived(true);
        // The request is made while authorised in both passes and the permission goes only
        // afterwards, so the word must be chosen at the stop, not at the request.
        hostAuthorised = authorised;
        host->stop();
        settle();
        EXPECT_EQ(hostTransport->sent.back(), authorised ? "refuse stopped" : "refuse screen");
    }
    // A supervisor failure is passed on with its word and shown as such.
    hostAuthorised = true;
    hostTransport->sent.clear();
    host->requestReceived(true);
    host->packetReceived(1, packet);
    // One failure feeds both sides: the viewer gets the word "permission", and the host shows the
    // message whose key ends in that word.
    output->fail(ScreenMicrophoneFailure(ScreenMicrophoneError::permission));
    settle();
    EXPECT_EQ(hostTransport->sent.back(), "refuse permission");
    EXPECT_EQ(host->message.get(), localized("screen.microphone.host.permission"));
}

TEST_F(SessionTest, TheViewerRequestsCapturesAndSendsOnceAccepted) {
    attachViewer();
    viewer->setEnabled(true);
    // Asking again while the first request is pending must not send a second one; the list below
    // holds a single "request".
    viewer->setEnabled(true);
    settle();
    EXPECT_EQ(viewerTransport->sent, std::vector<std::string>{"request"});
    EXPECT_EQ(viewer->state.get(), State::requesting);

    viewer->accepted();
    settle();
    EXPECT_EQ(viewer->state.get(), State::active);
    ASSERT_TRUE(input->tap);
    auto b = PcmBuffer::make({16000, 1}, 320);
    b.frameLength = 320;
    // Three adjoining buffers of 320 frames at 16000 Hz, 20 ms each, start at samples 0, 320 and
    // 640. Each yields one packet, numbered from 1.
    for (int i = 0; i < 3; ++i) {
        input->tap->receive(b, MicrophoneAudioTime{i * 320, 16000}, 16, clock->continuousNow());
        settle();
    }
    EXPECT_EQ(viewerTransport->packets, (std::vector<std::uint32_t>{1, 2, 3}));

    // The host withdraws: the viewer stops, withdraws in turn and says why.
    viewerTransport->reason = "stopped";
    viewer->unavailable();
    settle();
    EXPECT_EQ(viewer->state.get(), State::off);
    EXPECT_EQ(viewer->message.get(), localized("screen.microphone.host.stopped"));
    EXPECT_EQ(viewerTransport->sent, (std::vector<std::string>{"request", "withdraw"}));
    viewer->stop();
    settle();
    EXPECT_EQ(viewerTransport->sent.size(), 2u) << "a stop while off sends nothing";
}

TEST_F(SessionTest, TheViewerShowsWhyItStopped) {
    struct Case {
        const char* name;
        std::function<void(SessionTest&)> run;
        const char* key;
    };
    // The first row settles between acceptance and loss, so the capture is already under way; the
    // second is refused before any acceptance. That difference decides which message an ending
    // without a known word gets.
    const std::vector<Case> cases = {
        {"a transport reset after the acceptance", [](SessionTest& t) { t.viewer->accepted(); t.settle(); t.viewer->unavailable(); }, "screen.microphone.connection.lost"},
        {"an unknown refusal before it", [](SessionTest& t) { t.viewer->unavailable(); }, "screen.microphone.unavailable"},
        {"microphone access refused", [](SessionTest& t) { t.input->allowed = false; t.viewer->accepted(); }, "screen.microphone.mac.denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new input for each row, as one row turns `allowed` off and the tap of an earlier
        // capture would linger.
        input = std::make_shared<ScriptedInput>();
        viewerTransport->sent.clear();
        attachViewer();
        viewer->setEnabled(true);
        settle();
        c.run(*this);
        settle();
        EXPECT_EQ(viewer->state.get(), State::off);
        EXPECT_EQ(viewer->message.get(), localized(c.key));
        // Even a denial on the viewer's own computer withdraws the request, so the host is not
        // left waiting for packets.
        EXPECT_EQ(viewerTransport->sent, (std::vector<std::string>{"request", "withdraw"}));
        viewer->detach();
    }
    // A request that cannot be sent.
    viewerTransport->sent.clear();
    viewerTransport->failRequests = true;
    attachViewer();
    viewer->setEnabled(true);
    settle();
    EXPECT_EQ(viewer->state.get(), State::off);
    EXPECT_EQ(viewer->message.get(), localized("screen.microphone.request.failed"));
    // Unauthorised: nothing is sent and nothing changes.
    viewerTransport->sent.clear();
    // The viewer of the failed request is used again; it is already off, and the lambda sees the
    // new flag at once.
    viewerAuthorised = false;
    viewer->setEnabled(true);
    settle();
    EXPECT_TRUE(viewerTransport->sent.empty());
    EXPECT_EQ(viewer->state.get(), State::off);
}

}  // namespace
}  // namespace vexa::screen
