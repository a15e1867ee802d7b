// The guest services panel on a hosted guest connection: a connected host model on a scripted page,
// capture from a scripted session, the guest terminal session over a scripted transport, the test clock.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "screen/microphone/testing/scripted_microphone_output.h"
#include "screen/testing/scripted_capture.h"
#include "screen/testing/scripted_microphone_transport.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"
#include "settings/settings_keys.h"
#include "settings/views/guest_services.h"
#include "transport/testing/scripted_link.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/x11_driver.h"

namespace vexa::settings::views {
namespace {

using guest::GuestConnectionModel;
using Phase = GuestConnectionModel::Phase;

// The terminal session's consent as the composer hands it to the panel: what each side allows and the
// channel are scripted, what the panel consents to is kept.
struct ScriptedConsent : GuestTerminalConsent {
    explicit ScriptedConsent(std::shared_ptr<session::SessionModel> session) : session(std::move(session)) {}
    session::LinkStatus& link() const override { return *session; }
    Published<bool>& terminalAllowed() override { return allowed; }
    Published<bool>& terminalChannelReady() override { return channelReady; }
    Published<bool>& hostAllowsTerminal() override { return hostAllows; }
    bool consent() const override { return consented; }
    bool inputConsent() const override { return inputConsented; }
    void setConsent(bool terminal, bool input) override {
        consented = terminal;
        inputConsented = input;
    }

    std::shared_ptr<session::SessionModel> session;
    Published<bool> allowed{false}, channelReady{false}, hostAllows{false};
    bool consented = false, inputConsented = false;
};

class GuestServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        MainLoop::adoptCurrentThread();
        GuestConnectionModel::Environment environment;
        // The screen block reads the guest's settings.
        environment.preferences = screenDefaults;
        environment.screen.microphone = screen::ScreenMicrophoneSession::Environment{
            .output = microphoneOutput, .hostSupported = [] { return true; }, .clock = clock};
        guest = GuestConnectionModel::create(transport::Transport::create(page, clock), std::move(environment));
        guest->isHost.set(true);
        guest->phase.set(Phase::connected);
    }
    void TearDown() override {
        window.reset();
        // The page never loads: a call still waiting for it gives up once the start limit has passed on
        // the test clock, so its task ends before the model goes.
        clock->advance(transport::LinkClient::startLimit + std::chrono::seconds(1));
        MainLoop::drain();
        guest.reset();
        consent.reset();
        terminal.reset();
        MainLoop::drain();
    }
    MacGuestServices& show(bool pickers, bool notes) {
        MacGuestServices::System system;
        system.clock = clock;
        // Capture has its own clock: its first-frame time-out is not what these cases wait for.
        system.captureEnvironment = [this] { return capture.environment(captureClock); };
        system.screen.displays = [this] { return displays; };
        system.terminalConsent = [this](const std::shared_ptr<session::SessionModel>& session) {
            consent = std::make_shared<ScriptedConsent>(session);
            return consent;
        };
        panel = Gtk::make_managed<MacGuestServices>(guest, pickers, notes, system);
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(440, -1);
        auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        frame->set_margin(20);
        frame->append(*panel);
        window->set_child(*frame);
        window->present();
        settle();
        return *panel;
    }
    void settle() {
        if (window) ui::testing::settleWindow(GTK_WIDGET(window->gobj()));
    }
    void pick(MacPermissionPicker& picker, int index) {
        picker.segment(index).set_active(true);
        settle();
    }
    void attachTerminal() {
        terminal = session::SessionModel::createGuestTerminal(
            {std::make_shared<session::testing::ScriptedTransport>(), false, clock->now(), std::nullopt, false, clock,
             nullptr});
        guest->connection.terminalSession.set(terminal);
        settle();
    }
    void snapshot(const std::string& name) {
        for (bool dark : {false, true}) {
            auto look = Gtk::CssProvider::create();
            look->load_from_data(ui::paletteCSS(dark));
            auto display = Gdk::Display::get_default();
            Gtk::StyleContext::add_provider_for_display(display, look, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
            Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
            settle();
            EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / ("receiver-services-guest-" + name +
                                                                                  "-" + (dark ? "dark" : "light") + ".png")));
            Gtk::StyleContext::remove_provider_for_display(display, look);
        }
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<TestClock> captureClock = std::make_shared<TestClock>();
    std::shared_ptr<UserDefaults> screenDefaults = UserDefaults::inMemory();
    std::shared_ptr<screen::testing::ScriptedMicrophoneOutput> microphoneOutput =
        std::make_shared<screen::testing::ScriptedMicrophoneOutput>();
    screen::testing::ScriptedCapture capture;
    std::vector<GuestScreenDisplayOption> displays = {{7, "Main", true}, {8, "Side", false}};
    std::shared_ptr<transport::testing::ScriptedLink> page = std::make_shared<transport::testing::ScriptedLink>();
    std::shared_ptr<GuestConnectionModel> guest;
    std::shared_ptr<session::SessionModel> terminal;
    std::shared_ptr<ScriptedConsent> consent;
    std::unique_ptr<Gtk::Window> window;
    MacGuestServices* panel = nullptr;
};

TEST_F(GuestServicesTest, ViewStartsCaptureAndThePickersWaitUntilItIsSetUp) {
    auto& services = show(true, true);
    auto& screen = services.screen();
    EXPECT_FALSE(services.terminal()) << "no terminal session: the screen row only";
    pick(screen.levelPicker(), 1);
    ASSERT_TRUE(guest->screen()->media.capture) << "capture of the current display started";
    EXPECT_TRUE(guest->screen()->media.isSelectingScreen.get());
    EXPECT_FALSE(screen.levelPicker().is_sensitive());
    ASSERT_TRUE(screen.displayPicker());
    EXPECT_FALSE(screen.displayPicker()->is_sensitive());
    clock->advance(std::chrono::milliseconds(90));
    EXPECT_TRUE(screen.state().changing()) << "still waiting for the capture";

    // The connection leaves connected: the wait ends at its next poll.
    guest->phase.set(Phase::ended);
    clock->advance(guestCapturePoll);
    settle();
    EXPECT_FALSE(screen.state().changing());
}

TEST_F(GuestServicesTest, TheCaptureWaitGivesUpAfterSixSecondsAndASharedDisplayCannotBeSwitched) {
    auto& services = show(true, true);
    auto& screen = services.screen();
    pick(screen.levelPicker(), 2);
    clock->advance(guestCaptureWait - std::chrono::milliseconds(60));
    EXPECT_TRUE(screen.state().changing());
    clock->advance(std::chrono::milliseconds(90));
    settle();
    EXPECT_FALSE(screen.state().changing()) << "the wait is over; the model still prepares";
    EXPECT_FALSE(screen.levelPicker().is_sensitive()) << "preparing keeps the picker off";

    // Capture starts: sharing at view until control is granted; the display cannot be switched.
    capture.frame(1);
    settle();
    EXPECT_TRUE(guest->screen()->media.isSharing.get());
    EXPECT_TRUE(screen.levelPicker().is_sensitive());
    ASSERT_TRUE(screen.displayPicker());
    EXPECT_FALSE(screen.displayPicker()->is_sensitive());
    snapshot("sharing");

    // Off stops sharing and keeps the connection.
    pick(screen.levelPicker(), 0);
    clock->advance(std::chrono::milliseconds(30));
    settle();
    EXPECT_FALSE(guest->screen()->media.isSharing.get());
    EXPECT_FALSE(guest->screen()->media.capture);
    EXPECT_EQ(guest->phase.get(), Phase::connected);
}

TEST_F(GuestServicesTest, TheErrorWinsOverTheControlStatus) {
    auto& services = show(false, false);
    EXPECT_FALSE(services.status().is_visible());
    guest->screen()->control.remoteControlStatus.set(localized("screen.display.unknown"));
    EXPECT_EQ(std::string(services.status().get_text()), localized("screen.display.unknown"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&services.status(), localized("screen.display.unknown"), "vexa-callout"));
    guest->exchange.errorMessage.set(std::string("The capture failed."));
    EXPECT_EQ(std::string(services.status().get_text()), "The capture failed.");
    guest->exchange.errorMessage.set(std::nullopt);
    EXPECT_EQ(std::string(services.status().get_text()), localized("screen.display.unknown"));
    EXPECT_FALSE(services.screen().displayPicker()) << "the popover's form has no display picker";
}

TEST_F(GuestServicesTest, TerminalLevelsSetTheTwoConsentFlagsOnceTheChannelIsReady) {
    attachTerminal();
    auto& services = show(true, true);
    ASSERT_TRUE(services.terminal());
    auto& picker = services.terminal()->picker();
    EXPECT_FALSE(picker.is_sensitive()) << "before the terminal channel is ready";
    ASSERT_TRUE(services.terminal()->note());
    EXPECT_EQ(std::string(services.terminal()->note()->label().get_text()), localized("terminal.level.off.hint"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(services.terminal()->note(), localized("terminal.level.off.hint"),
                                              "vexa-caption"));

    ASSERT_TRUE(consent);
    EXPECT_EQ(&consent->link(), static_cast<session::LinkStatus*>(terminal.get())) << "over the guest's terminal session";
    consent->channelReady.set(true);
    settle();
    EXPECT_TRUE(picker.is_sensitive());
    struct Case {
        int segment;
        bool consent, input;
        const char* note;
    };
    for (const auto& c : {Case{2, true, true, "terminal.level.input.hint"}, Case{1, true, false, "terminal.level.view.guest.hint"},
                          Case{0, false, false, "terminal.level.off.hint"}}) {
        pick(picker, c.segment);
        EXPECT_EQ(consent->consented, c.consent) << c.segment;
        EXPECT_EQ(consent->inputConsented, c.input) << c.segment;
        EXPECT_EQ(picker.selection(), c.segment);
        EXPECT_EQ(std::string(services.terminal()->note()->label().get_text()), localized(c.note));
    }
    pick(picker, 2);
    snapshot("terminal");
}

// The screen row carries the hosted connection's own audio note and microphone controls.
TEST_F(GuestServicesTest, TheScreenRowShowsTheConnectionsAudioAndMicrophone) {
    using State = screen::ScreenMicrophoneSession::State;
    // The session hears the viewer through a scripted link here; the model's own link needs a loaded page.
    auto microphoneLink = std::make_shared<screen::testing::ScriptedMicrophoneTransport>();
    auto microphoneDefaults = UserDefaults::inMemory();
    settings::keys::receiveMicrophone.set(*microphoneDefaults, true);
    guest->screen()->microphone->attach(microphoneLink, std::nullopt, true, microphoneDefaults, [] { return true; });

    auto& services = show(true, true);
    auto& screen = services.screen();
    ASSERT_TRUE(screen.microphoneControls()) << "a hosted screen has its microphone controls";
    EXPECT_FALSE(screen.microphoneControls()->stopButton().is_drawable()) << "nothing while off";
    EXPECT_FALSE(screen.audioRow().is_drawable()) << "no audio note before sharing";

    pick(screen.levelPicker(), 1);
    capture.frame(1);
    clock->advance(guestCaptureWait);
    settle();
    ASSERT_TRUE(guest->screen()->media.isSharing.get());
    ASSERT_TRUE(screen.audioNote());
    EXPECT_TRUE(screen.audioRow().is_drawable()) << "sharing with audio on shows the note";
    EXPECT_TRUE(screen.audioNote()->get_last_child()->is_drawable()) << "the hint while nothing is sent";

    guest->screen()->screenAudio().isSendingScreenAudio.set(true);
    guest->screen()->microphone->requestReceived(true);
    settle();
    ASSERT_EQ(guest->screen()->microphone->state.get(), State::requesting);
    EXPECT_TRUE(screen.audioNote()->get_first_child()->is_drawable()) << "sending";
    EXPECT_TRUE(screen.microphoneControls()->stopButton().is_drawable());
    snapshot("microphone-preparing");

    guest->screen()->microphone->packetReceived(1, std::vector<std::uint8_t>(640));
    microphoneOutput->succeed();
    settle();
    guest->screen()->microphone->packetReceived(2, std::vector<std::uint8_t>(640));
    settle();
    ASSERT_EQ(guest->screen()->microphone->state.get(), State::active);
    snapshot("microphone-active");

    // The page's stop button stops the connection's forwarding.
    // A keyboard activation: the button shows itself pressed for a moment, then is clicked.
    screen.microphoneControls()->stopButton().activate();
    EXPECT_TRUE(MainLoop::runUntil([&] { return guest->screen()->microphone->state.get() == State::off; }, std::chrono::seconds(5)));
    settle();
    EXPECT_EQ(microphoneLink->sent.back(), "refuse stopped");
    EXPECT_FALSE(screen.microphoneControls()->stopButton().is_drawable());

    // A request refused here leaves its reason in the row.
    settings::keys::receiveMicrophone.set(*microphoneDefaults, false);
    guest->screen()->microphone->requestReceived(true);
    settle();
    EXPECT_EQ(microphoneLink->sent.back(), "refuse disabled");
    EXPECT_TRUE(screen.microphoneControls()->message().is_drawable());
    EXPECT_EQ(std::string(screen.microphoneControls()->message().get_text()), localized("screen.microphone.host.disabled"));
    snapshot("microphone-message");

    // Audio sharing switched off in the settings hides the note, and on again shows it, as it changes.
    settings::keys::shareAudio.set(*screenDefaults, false);
    settle();
    EXPECT_FALSE(screen.audioRow().is_drawable());
    settings::keys::shareAudio.set(*screenDefaults, true);
    settle();
    EXPECT_TRUE(screen.audioRow().is_drawable());
    guest->screen()->microphone->detach();
}

}  // namespace
}  // namespace vexa::settings::views
