#include "settings/views/hosted_screen_notes.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "screen/microphone/testing/scripted_microphone_output.h"
#include "screen/testing/scripted_microphone_transport.h"
#include "settings/settings_keys.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

namespace vexa::settings::views {
namespace {

using screen::ScreenMicrophoneError;
using screen::ScreenMicrophoneFailure;
using screen::ScreenMicrophoneSession;
using State = ScreenMicrophoneSession::State;

class HostedNotesTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        settings::keys::receiveMicrophone.set(*defaults, true);
        ScreenMicrophoneSession::Environment e;
        e.output = output;
        e.clock = clock;
        e.hostSupported = [] { return true; };
        session = ScreenMicrophoneSession::create(e);
        session->attach(transport, std::nullopt, true, defaults, [] { return true; });
    }
    void TearDown() override {
        session->detach();
        WindowTest::TearDown();
    }
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<screen::testing::ScriptedMicrophoneOutput> output = std::make_shared<screen::testing::ScriptedMicrophoneOutput>();
    std::shared_ptr<screen::testing::ScriptedMicrophoneTransport> transport = std::make_shared<screen::testing::ScriptedMicrophoneTransport>();
    std::shared_ptr<ScreenMicrophoneSession> session;
};

TEST_F(HostedNotesTest, TheMicrophoneControlsFollowTheSession) {
    auto& controls = show(std::make_unique<HostedScreenMicrophoneControls>(session), 240);
    EXPECT_FALSE(controls.get_first_child()->get_visible()) << "nothing while off";

    session->requestReceived(true);
    // Each step lands on a later turn of the loop: waited for, however slow the machine.
    MainLoop::runUntil([&] { return session->state.get() == State::requesting; });
    settle();
    ASSERT_EQ(session->state.get(), State::requesting);
    EXPECT_TRUE(controls.stopButton().is_drawable());
    EXPECT_TRUE(snapshot("hosted-microphone-preparing.png"));

    session->packetReceived(1, std::vector<std::uint8_t>(640));
    output->succeed();
    settle();
    session->packetReceived(2, std::vector<std::uint8_t>(640));
    MainLoop::runUntil([&] { return session->state.get() == State::active; });
    settle();
    ASSERT_EQ(session->state.get(), State::active);
    EXPECT_TRUE(snapshot("hosted-microphone-active.png"));

    // The stop button ends forwarding, tells the viewer and removes both blocks.
    press(controls.stopButton());
    MainLoop::runUntil([&] { return session->state.get() == State::off; });
    settle();
    EXPECT_EQ(session->state.get(), State::off);
    EXPECT_EQ(transport->sent.back(), "refuse stopped");
    EXPECT_FALSE(controls.stopButton().is_drawable());

    // A failure's message shows whatever the state.
    session->requestReceived(true);
    session->packetReceived(1, std::vector<std::uint8_t>(640));
    output->fail(ScreenMicrophoneFailure(ScreenMicrophoneError::busy));
    MainLoop::runUntil([&] { return session->message.get().has_value(); });
    settle();
    EXPECT_EQ(session->state.get(), State::off);
    EXPECT_EQ(session->message.get(), localized("screen.microphone.host.busy"));
    EXPECT_TRUE(snapshot("hosted-microphone-message.png"));
}

TEST_F(HostedNotesTest, TheAudioNoteShowsSendingOrTheHint) {
    ui::installStyles();  // as the application does at its start
    screen::ScreenAudio::Environment environment;
    environment.preferences = defaults;
    auto audio = screen::ScreenAudio::create(environment);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    auto* withHint = Gtk::make_managed<HostedScreenAudioNote>(audio, true);
    auto* without = Gtk::make_managed<HostedScreenAudioNote>(audio, false);
    box->append(*withHint);
    box->append(*without);
    auto holder = std::make_unique<Gtk::Box>();
    holder->append(*box);
    show(std::move(holder), 240);
    EXPECT_TRUE(withHint->get_last_child()->is_drawable()) << "the hint";
    EXPECT_FALSE(without->get_first_child()->is_drawable());
    EXPECT_FALSE(without->get_last_child()->is_drawable()) << "an empty note";
    EXPECT_TRUE(snapshot("hosted-audio-hint.png"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(withHint, localized("screen.sharing.audio.hint"), "vexa-caption"));
    audio->isSendingScreenAudio.set(true);
    settle();
    EXPECT_TRUE(withHint->get_first_child()->is_drawable());
    EXPECT_FALSE(withHint->get_last_child()->is_drawable());
    EXPECT_TRUE(without->get_first_child()->is_drawable());
    EXPECT_TRUE(snapshot("hosted-audio-sending.png"));
}

}  // namespace
}  // namespace vexa::settings::views
