// The screen page, its bar, its glyphs and a paired computer's screen page in windows of the test display,
// on scripted connections and the test clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/notification_center.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "platform/video/video_image.h"
#include "protocol/screen_video_preference.h"
#include "screen/views/registered_peer_screen.h"
#include "screen/views/screen_quality_picker.h"
#include "screen/views/screen_stream_view.h"
#include "screen/views/screen_tool_view.h"
#include "screen/views/testing/scripted_stream.h"
#include "screen/testing/scripted_microphone_transport.h"
#include "screen/views/toolbar_glyphs.h"
#include "ui/viewer_menu_panel.h"
#include "session/session_types.h"
#include "settings/settings_keys.h"
#include "transport/testing/scripted_link.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "workspace/terminal_workspace.h"

namespace vexa::screen::views {
namespace {

using namespace std::chrono_literals;
using Frame = protocol::GuestInputFrame;
using testing::ScriptedStream;
namespace x = ui::testing;

// Gives each test a fresh scripted stream and in-memory settings, so nothing stored by one test
// reaches the next. A test shapes the stream, shows a page over it, then changes the stream or
// operates widgets and looks at the result. The window and the clock come from WindowTest.
class ScreenViews : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        stream = std::make_shared<ScriptedStream>();
        defaults = UserDefaults::inMemory();
    }
    template <typename W>
    W& place(std::unique_ptr<W> widget, int width, int height) {
        // Assigning window_ destroys the window of an earlier call together with its page, so
        // references returned before are no longer valid. `shown` is taken before release()
        // because the unique_ptr is empty afterwards; from then on the window owns the widget.
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(width, height);
        W& shown = *widget;
        window_->set_child(*Gtk::manage(widget.release()));
        window_->present();
        // Time for the window to map and be laid out before a test reads sizes or looks for
        // widgets.
        settle(300ms);
        return shown;
    }
    // Reads `stream`, `defaults` and `openCaptureAccess` at the call, so a test has to set them
    // first. With the test clock in the options, the page's 5 s pass only when the test advances
    // it.
    ScreenStreamView& page(int width = 800, int height = 500) {
        ScreenStreamView::Options options;
        options.clock = clock;
        options.openCaptureAccess = openCaptureAccess;
        return place(std::make_unique<ScreenStreamView>(stream, defaults, options), width, height);
    }
    // Null when no mapped widget has the name; the tests use this to check that a control is
    // absent. The result should be fetched again after anything that rebuilds the bar.
    Gtk::Widget* named(const std::string& name) { return x::findMapped(window_.get(), name); }
    // The colour the widget's text is drawn in, as #RRGGBB.
    static std::string colourOf(Gtk::Widget& widget) {
        GdkRGBA colour;
        gtk_style_context_get_color(gtk_widget_get_style_context(widget.gobj()), &colour);
        // Eight bytes hold the hash sign, six digits and the terminating null. A channel of 0.447
        // becomes 113.985, is rounded to 114 and printed as 72.
        char text[8];
        std::snprintf(text, sizeof text, "#%02X%02X%02X", unsigned(std::lround(colour.red * 255)),
                      unsigned(std::lround(colour.green * 255)), unsigned(std::lround(colour.blue * 255)));
        return text;
    }

    std::shared_ptr<ScriptedStream> stream;
    std::shared_ptr<UserDefaults> defaults;
    std::function<void()> openCaptureAccess;
};

TEST_F(ScreenViews, WaitingOffersAReloadAfterFiveSecondsOfAConnectedScreen) {
    auto& view = page();
    EXPECT_EQ(view.content(), ScreenStreamView::Content::waiting);
    EXPECT_FALSE(view.reloadButton().get_visible());
    // 4.9 s is just short of the limit; the next step brings the total to 5.1 s and crosses it.
    // The short settles let the woken coroutine run.
    clock->advance(4900ms);
    settle(50ms);
    EXPECT_FALSE(view.isOverdue());
    clock->advance(200ms);
    settle(100ms);
    ASSERT_TRUE(view.isOverdue());
    EXPECT_TRUE(view.reloadButton().get_mapped());
    EXPECT_TRUE(named("screen.video.delayed"));
    EXPECT_TRUE(snapshot("screen-waiting-overdue.png"));
    // No reload option is set by page(), so the press falls through to a key frame request on the
    // model.
    press(view.reloadButton());
    settle(50ms);
    EXPECT_EQ(stream->keyFrames, 1);
    EXPECT_FALSE(view.reloadButton().get_visible()) << "a reload hides the hint for another 5 s";
    // The press came at 5.1 s on the test clock, so the new limit lies at 10.1 s and this step
    // reaches 10.2 s.
    clock->advance(5100ms);
    settle(100ms);
    EXPECT_TRUE(view.reloadButton().get_visible());

    // Not yet connected: the hint never shows.
    stream->connected.set(false);
    settle(50ms);
    // The second stream is disconnected before its page exists, so that page has waitingCounted_
    // false from the start and no amount of time makes it overdue. page() reads the fixture's
    // `stream`, hence the assignment.
    auto second = std::make_shared<ScriptedStream>();
    second->connected.set(false);
    stream = second;
    auto& idle = page();
    clock->advance(30s);
    settle(100ms);
    EXPECT_FALSE(idle.isOverdue());
}

TEST_F(ScreenViews, ASleepingDisplayShowsANoticeOrAWakeButtonThatKeysWake) {
    // The picture is there throughout, which shows that sleep takes precedence over an image.
    stream->showPattern(320, 200);
    stream->canSendRemoteControl.set(false);
    stream->isRemoteDisplayAsleep.set(true);
    auto& view = page();
    EXPECT_EQ(view.content(), ScreenStreamView::Content::asleep);
    EXPECT_TRUE(named("screen.asleep"));
    EXPECT_TRUE(snapshot("screen-asleep.png"));

    // Gaining control while the display sleeps turns the notice into the button, and the page
    // gives it the focus so that a key press works at once.
    stream->canSendRemoteControl.set(true);
    settle(100ms);
    ASSERT_EQ(view.content(), ScreenStreamView::Content::wake);
    EXPECT_TRUE(view.wakeButton().has_focus());
    EXPECT_TRUE(snapshot("screen-wake.png"));
    struct Case {
        const char* key;
        std::size_t wakes;
    };
    // The first three keys belong to the desktop or to focus movement and must send no wake; an
    // ordinary letter sends one.
    for (const auto& c : {Case{"Tab", 0}, Case{"Escape", 0}, Case{"super+x", 0}, Case{"a", 1}}) {
        stream->sent.clear();
        // The focus is set for each key, since Tab may have moved it in the round before.
        view.wakeButton().grab_focus();
        std::string why;
        ASSERT_TRUE(x::sendKey(GTK_WIDGET(window_->gobj()), c.key, why)) << why;
        settle(400ms);
        EXPECT_EQ(std::ranges::count(stream->sent, Frame::wake()), std::ptrdiff_t(c.wakes)) << c.key;
    }
    stream->sent.clear();
    press(view.wakeButton());
    // Compares the whole list, so a click that sent a second frame of any kind would fail.
    EXPECT_EQ(stream->sent, std::vector{Frame::wake()});
}

// The arrangement depends on the grant as well as the width: 520 with a grant is already the
// narrow form, 1, while 360 without one is still the wide form, 0, because the control group is
// missing. Only a grant at 400 reaches the third form, 2.
TEST_F(ScreenViews, TheBarIsWideOrNarrowAndHoldsTheGrantGroupOnlyUnderAGrant) {
    stream->showPattern(320, 200);
    struct Case {
        const char* name;
        int width;
        bool grant;
        int arrangement;
    };
    for (const auto& c : {Case{"wide-control", 1100, true, 0}, Case{"narrow-control", 520, true, 1},
                          Case{"narrowest-control", 400, true, 2},
                          Case{"wide-view-only", 360, false, 0}, Case{"narrow-view-only", 250, false, 1}}) {
        // Set before the page is built; each round replaces the window, so no state of the bar
        // carries over.
        stream->canSendRemoteControl.set(c.grant);
        auto& view = page(c.width, 300);
        EXPECT_EQ(view.bar().arrangement(), c.arrangement) << c.name << " at " << window_->get_width();
        // The capture switch and the command button exist only under a grant, whereas quality and
        // clipboard are present in every arrangement.
        EXPECT_EQ(named("screen.controls.capture") != nullptr, c.grant) << c.name;
        EXPECT_EQ(named("screen.controls.command.missionControl") != nullptr, c.grant) << c.name;
        EXPECT_TRUE(named("screen.quality.menu")) << c.name;
        EXPECT_TRUE(named("screen.clipboard.toggle")) << c.name;
        // The control indicator's dot: the positive colour while this viewer controls, else muted.
        auto* indicator = named("screen.control.state");
        ASSERT_TRUE(indicator) << c.name;
        // The dot is the first child of the indicator; its text colour is what tells the two
        // states apart.
        EXPECT_EQ(colourOf(*indicator->get_first_child()), c.grant ? "#72EC7A" : "#A2ABA7") << c.name;
        EXPECT_TRUE(snapshot("screen-bar-" + std::string(c.name) + ".png")) << c.name;
    }
}

TEST_F(ScreenViews, TheBarsSwitchesStoreTheirSettingsForEveryPage) {
    stream->showPattern(320, 200);
    page(1100, 300);
    // Both switches start off because the in-memory settings hold nothing. Pressing one stores its
    // value, and the bar rebuilds itself from the settings, so the old toggle pointer must not be
    // used after the press.
    for (const auto* name : {"screen.controls.capture", "screen.controls.threeFingerSwipes"}) {
        auto* toggle = dynamic_cast<Gtk::ToggleButton*>(named(name));
        ASSERT_TRUE(toggle) << name;
        EXPECT_FALSE(toggle->get_active()) << name;
        press(*toggle);
        settle(50ms);
        // The bar is built again around the new value.
        auto* rebuilt = dynamic_cast<Gtk::ToggleButton*>(named(name));
        ASSERT_TRUE(rebuilt) << name;
        EXPECT_TRUE(rebuilt->get_active()) << name;
    }
    // The stored value is optional; comparing it with true also fails when nothing was written.
    EXPECT_EQ(defaults->boolean(settings::keys::sendShortcuts.key), true);
    EXPECT_EQ(defaults->boolean(settings::keys::threeFingerSwipesEnabled.key), true);
}

// The first case has everything the link needs: a grant, shortcuts switched on and a status of app
// events only. Each of the other cases changes one of these and must hide the link.
TEST_F(ScreenViews, TheCaptureAccessLinkShowsWhileShortcutsStayLocalAndOpensTheDesktopsPage) {
    stream->showPattern(320, 200);
    int opened = 0;
    // Assigned before page() is called, as the options copy the function at that moment.
    openCaptureAccess = [&] { ++opened; };
    struct Case {
        const char* name;
        bool grant, sendShortcuts;
        ScreenCaptureStatus status;
        bool shown;
    };
    const Case cases[] = {
        {"app events only", true, true, ScreenCaptureStatus::appEventsOnly, true},
        {"capturing", true, true, ScreenCaptureStatus::active, false},
        {"not capturing", true, true, ScreenCaptureStatus::idle, false},
        {"shortcuts off", true, false, ScreenCaptureStatus::appEventsOnly, false},
        {"view only", false, true, ScreenCaptureStatus::appEventsOnly, false},
    };
    for (const auto& c : cases) {
        stream->canSendRemoteControl.set(c.grant);
        defaults->set(settings::keys::sendShortcuts.key, c.sendShortcuts);
        auto& view = page(1100, 300);
        // The status goes straight to the bar, so the test does not depend on the surface really
        // capturing the keyboard.
        view.bar().setCaptureStatus(c.status);
        settle(50ms);
        EXPECT_EQ(named("screen.capture.access") != nullptr, c.shown) << c.name;
    }
    // The last case left control switched off, so the state in which the link shows is set up
    // again before it is pressed.
    stream->canSendRemoteControl.set(true);
    defaults->set(settings::keys::sendShortcuts.key, true);
    auto& view = page(1100, 300);
    view.bar().setCaptureStatus(ScreenCaptureStatus::appEventsOnly);
    settle(50ms);
    ASSERT_TRUE(view.bar().captureAccessLink().get_mapped());
    press(view.bar().captureAccessLink());
    EXPECT_EQ(opened, 1);
}

TEST_F(ScreenViews, TheClipboardSwitchWaitsForAClipboardGrantAndSaysWhy) {
    stream->showPattern(320, 200);
    page(1100, 300);
    // Looks the switch up at each use, since a change of grant or of the setting may rebuild the
    // bar and leave an earlier pointer behind.
    auto toggle = [&] { return dynamic_cast<Gtk::ToggleButton*>(named("screen.clipboard.toggle")); };
    auto help = [&] { return std::string(toggle()->get_tooltip_text()); };
    ASSERT_TRUE(toggle());
    EXPECT_FALSE(toggle()->get_sensitive()) << "control without the clipboard";
    EXPECT_EQ(help(), localized("screen.clipboard.requires.control"));
    // clipboardGrant is a plain field that announces nothing itself; emitting controlChanged is
    // what makes the bar ask hasClipboardGrant() again.
    stream->clipboardGrant = true;
    stream->controlChanged.emit();
    settle(50ms);
    ASSERT_TRUE(toggle()->get_sensitive());
    EXPECT_EQ(help(), localized("screen.clipboard.hint"));
    press(*toggle());
    settle(50ms);
    EXPECT_TRUE(stream->clipboardEnabled.get());
    EXPECT_TRUE(toggle()->get_active());
    // On, after the grant went away: still usable to switch off, and it says what it lacks.
    stream->clipboardGrant = false;
    stream->controlChanged.emit();
    settle(50ms);
    // Were the switch disabled along with the grant, the user could not turn the sync off any
    // more. It stays usable while on, with the tooltip already giving the missing grant as the
    // reason.
    EXPECT_TRUE(toggle()->get_sensitive());
    EXPECT_EQ(help(), localized("screen.clipboard.requires.control"));
    press(*toggle());
    settle(50ms);
    EXPECT_FALSE(stream->clipboardEnabled.get());
}

// What the clipboard and screen audio last reported stays on a line below the bar until it is cleared, so
// a switch that sprang back says why.
TEST_F(ScreenViews, TheBarShowsTheLastClipboardAndScreenAudioProblemsBelowIt) {
    stream->showPattern(320, 200);
    page(1100, 400);
    struct Case {
        const char* line;
        // A reference, so that the loop sets the stream's own published message and not a copy.
        Published<std::optional<std::string>>& message;
        const char* key;
    };
    for (const auto& c : {Case{"screen.clipboard.message", stream->clipboardMessage, "screen.clipboard.too.large"},
                          Case{"screen.audio.message", stream->screenAudioMessage, "screen.audio.unavailable"}}) {
        // Each line must be absent before its message is set and again after it is cleared; the
        // second case therefore also runs with the first message gone.
        EXPECT_FALSE(named(c.line)) << c.line << " without a message";
        c.message.set(localized(c.key));
        settle(50ms);
        auto* line = dynamic_cast<Gtk::Label*>(named(c.line));
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(std::string(line->get_text()), localized(c.key));
        // Once the new line has been laid out (slower under the sanitizers).
        MainLoop::runUntil([&] { return line->get_width() > 0; }, std::chrono::seconds(10));
        // The vertical position in window coordinates, which grow downwards, so a greater value
        // means lower on the page.
        const auto top = [&](Gtk::Widget& widget) {
            graphene_rect_t box;
            EXPECT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window_->gobj()), &box));
            return box.origin.y;
        };
        EXPECT_GT(top(*line), top(*named("screen.clipboard.toggle"))) << c.line << " lies below the controls";
        EXPECT_TRUE(snapshot(std::string("screen-bar-") + c.line + ".png"));
        c.message.set(std::nullopt);
        settle(50ms);
        EXPECT_FALSE(named(c.line)) << c.line << " cleared";
    }

    // A guest connection's page carries why its audio stopped.
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock), {});
    auto guestPage = ScreenStreamModel::of(model->screen());
    model->screen()->screenAudio().screenAudioMessage.set(localized("screen.audio.unavailable"));
    // Lets the main loop deliver the change before the page's copy is read.
    MainLoop::drain();
    EXPECT_EQ(guestPage->screenAudioMessage.get(), localized("screen.audio.unavailable"));
}

// The messages are set before the page is built, so that every status line is there to be checked.
TEST_F(ScreenViews, TheBarAndThePageSetTheirTextsInTheirTextStyles) {
    stream->showPattern(320, 200);
    stream->peerDisplayName.set("Studio");
    stream->canSendRemoteControl.set(true);
    stream->clipboardMessage.set(localized("screen.clipboard.too.large"));
    stream->screenAudioMessage.set(localized("screen.audio.unavailable"));
    stream->microphoneMessage.set("The microphone is in use.");
    stream->errorMessage.set("The screen stopped.");
    auto& view = page(1100, 400);
    // A picture is up, so the image is the visible child of the stack. The sleep, wake and waiting
    // texts are covered all the same, because the page creates those panels in its constructor and
    // they exist while hidden.
    ui::testing::expectTextStyles(
        &view, {{"Studio", "vexa-headline"},
                {localized("control.allow"), "vexa-caption"},
                {localized("screen.clipboard.too.large"), "vexa-caption"},
                {localized("screen.trackpad.direct.unavailable.mac"), "vexa-caption"},
                {localized("screen.capture.access"), "vexa-caption"},
                {formatText(localized("control.text.byte.limit"), {"256"}), "vexa-caption"},
                {localized("screen.audio.unavailable"), "vexa-callout"},
                {"The microphone is in use.", "vexa-callout"},
                {formatText(localized("screen.video.received.size"), {"320", "200"}), "vexa-caption"},
                {localized("screen.quality.minimum.frame.rate.sharp"), "vexa-caption"},
                {"The screen stopped.", "vexa-callout"},
                {localized("screen.display.asleep"), "vexa-headline"},
                {localized("screen.wake.click.hint"), "vexa-subheadline"},
                {localized("screen.video.delayed.hint"), "vexa-subheadline"},
                {localized("screen.video.reload"), "vexa-subheadline"}});
}

// The back button leaves the page, and so does Escape wherever the focus is in the bar; without a way
// back there is neither.
TEST_F(ScreenViews, TheBackButtonAndEscapeLeaveThePage) {
    stream->showPattern(320, 200);
    // The two rounds differ only in whether onReturn is set; left empty, it means a page without a
    // way back, and the button must be missing.
    for (const bool back : {true, false}) {
        int returns = 0;
        ScreenStreamView::Options options;
        options.clock = clock;
        if (back) options.onReturn = [&] { ++returns; };
        place(std::make_unique<ScreenStreamView>(stream, defaults, options), 1100, 400);
        auto* button = dynamic_cast<Gtk::Button*>(named("screen.back"));
        ASSERT_EQ(button != nullptr, back);
        if (back) {
            press(*button);
            EXPECT_EQ(returns, 1);
        }
        // The focus goes to a control other than the back button, so Escape has to be handled for
        // the whole bar.
        named("screen.clipboard.toggle")->grab_focus();
        std::string why;
        ASSERT_TRUE(x::sendKey(GTK_WIDGET(window_->gobj()), "Escape", why)) << why;
        if (back) {
            // The click made the count 1, so Escape has to bring it to 2. The settle afterwards
            // gives a second handler time to fire, which the next check would then catch as 3.
            EXPECT_TRUE(MainLoop::runUntil([&] { return returns == 2; }, 5s)) << "Escape runs the back button";
            settle(100ms);
            EXPECT_EQ(returns, 2) << "once, whichever arrangement shows";
        }
        // The page's callback refers to `returns`, which ends with this round, so the window goes
        // first.
        window_.reset();
        settle(50ms);
    }
}

// The microphone switch and the status line below the bar: what it does while on, its stop link, and
// the message of the last end while off.
TEST_F(ScreenViews, TheMicrophoneSwitchAndItsStatusFollowTheForwarding) {
    stream->showPattern(320, 200);
    page(1100, 300);
    auto toggle = [&] { return dynamic_cast<Gtk::ToggleButton*>(named("screen.microphone.toggle")); };
    // Finds the status text as the sibling before the stop link. An empty string means that there
    // is no line; a question mark means that the sibling is not a label, so a changed layout
    // cannot pass for an absent line.
    auto status = [&]() -> std::string {
        auto* stop = named("screen.microphone.live.stop");
        if (!stop) return "";
        auto* label = dynamic_cast<Gtk::Label*>(stop->get_prev_sibling());
        return label ? std::string(label->get_text()) : "?";
    };
    auto message = [&]() -> std::string {
        auto* label = dynamic_cast<Gtk::Label*>(named("screen.microphone.message"));
        return label ? std::string(label->get_text()) : "";
    };
    ASSERT_TRUE(toggle());
    EXPECT_FALSE(toggle()->get_active());
    EXPECT_EQ(status(), "") << "nothing below the bar while off";

    // A press only requests the microphone; the line says preparing until microphoneSending
    // becomes true, which stands for the host playing it.
    press(*toggle());
    settle(50ms);
    ASSERT_TRUE(stream->microphoneOn.get());
    ASSERT_TRUE(toggle());
    EXPECT_TRUE(toggle()->get_active());
    EXPECT_EQ(status(), localized("screen.microphone.preparing"));
    stream->microphoneSending.set(true);
    settle(50ms);
    EXPECT_EQ(status(), localized("screen.microphone.sending"));
    // While on, the switch stays usable even when the screen cannot be shown.
    stream->isRemoteDisplayAsleep.set(true);
    stream->microphoneOn.set(true);
    settle(50ms);
    // The asleep display would disable a switch that is off, but one that is on must remain
    // usable, or the viewer could not stop the microphone from here.
    EXPECT_TRUE(toggle()->get_sensitive());
    EXPECT_TRUE(snapshot("screen-bar-microphone-sending.png"));
    // The status lines start at the bar's leading edge, under its first line.
    auto leading = [&](Gtk::Widget* line) {
        // Measures the line's left edge against the first child of the same bar, so 0 means
        // aligned. A line that is not found gives -1, which falls outside the tolerance of 0.5 and
        // fails.
        auto* bar = line ? line->get_parent() : nullptr;
        double x = -1, y = 0;
        if (bar && bar->get_first_child()) line->translate_coordinates(*bar->get_first_child(), 0, 0, x, y);
        return x;
    };
    // The stop link sits inside the status row, so its parent is the row that has to be aligned.
    EXPECT_NEAR(leading(named("screen.microphone.live.stop")->get_parent()), 0, 0.5);

    auto* stop = dynamic_cast<Gtk::Button*>(named("screen.microphone.live.stop"));
    ASSERT_TRUE(stop);
    press(*stop);
    settle(50ms);
    // The link goes through stopMicrophone(), which the stream counts, and the status line
    // disappears with it.
    EXPECT_EQ(stream->microphoneStops, 1);
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(toggle()->get_sensitive()) << "off while the screen cannot be shown";

    // A refusal ends it with a message, shown until the switch is used again.
    stream->microphoneMessage.set(localized("screen.microphone.host.disabled"));
    settle(50ms);
    EXPECT_EQ(message(), localized("screen.microphone.host.disabled"));
    EXPECT_NEAR(leading(named("screen.microphone.message")), 0, 0.5);
    EXPECT_TRUE(snapshot("screen-bar-microphone-message.png"));
    // Waking the display makes the switch usable again, which the following press needs.
    stream->isRemoteDisplayAsleep.set(false);
    stream->controlChanged.emit();
    settle(50ms);
    // Switching on again clears the refusal, and the line starts over at preparing, not at the
    // sending state reached earlier.
    press(*toggle());
    settle(50ms);
    EXPECT_EQ(message(), "");
    EXPECT_EQ(status(), localized("screen.microphone.preparing"));
}

// A guest connection's page shows its microphone session: on while requested, off with the host's
// refusal, and a switch the session did not take springs back.
TEST_F(ScreenViews, AGuestConnectionsPageFollowsItsMicrophoneSession) {
    using State = screen::ScreenMicrophoneSession::State;
    // The real session behind a guest connection is used here, with a scripted transport that
    // records what would go to the host.
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock), {});
    auto link = std::make_shared<screen::testing::ScriptedMicrophoneTransport>();
    bool allowed = false;
    // The callback reads `allowed` by reference each time it is asked, so changing the local later
    // changes the answer without attaching again.
    model->screen()->microphone->attach(link, std::nullopt, false, nullptr, [&] { return allowed; });
    auto page = ScreenStreamModel::of(model->screen());

    // The request is turned down before anything reaches the transport, so the page must show the
    // switch as off.
    page->setMicrophoneEnabled(true);
    MainLoop::drain();
    EXPECT_FALSE(page->microphoneOn.get()) << "refused while the screen cannot be shown";
    EXPECT_TRUE(link->sent.empty());

    // With the screen available the same call goes through: the microphone counts as on as soon as
    // it is requested, though nothing is being sent yet.
    allowed = true;
    page->setMicrophoneEnabled(true);
    MainLoop::drain();
    EXPECT_TRUE(page->microphoneOn.get());
    EXPECT_FALSE(page->microphoneSending.get());
    EXPECT_EQ(link->sent, std::vector<std::string>{"request"});

    // The reason is put in place before unavailable() is called, because the message is chosen
    // from it: "busy" gives the text for a busy host.
    link->reason = "busy";
    model->screen()->microphone->unavailable();
    MainLoop::drain();
    EXPECT_FALSE(page->microphoneOn.get());
    EXPECT_EQ(page->microphoneMessage.get(), localized("screen.microphone.host.busy"));

    page->setMicrophoneEnabled(true);
    MainLoop::drain();
    EXPECT_FALSE(page->microphoneMessage.get().has_value()) << "a new request clears the last message";
    ASSERT_EQ(link->sent.back(), "request");
    // Stopped while the request is still unanswered, so the host is told that it is withdrawn.
    page->stopMicrophone();
    MainLoop::drain();
    EXPECT_EQ(model->screen()->microphone->state.get(), State::off);
    EXPECT_FALSE(page->microphoneOn.get());
    EXPECT_EQ(link->sent.back(), "withdraw");
    // `allowed` and `link` are declared after `model` and so are destroyed before it; the session
    // is detached while both still exist.
    model->screen()->microphone->detach();
}

// The swipes a guest connection's host takes directly reach its page: direct three-finger swipes are
// unavailable until the host's grant names three fingers.
TEST_F(ScreenViews, AGuestConnectionsPageKnowsWhichSwipesTheHostTakesDirectly) {
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock), {});
    // Swipes on and the direct mode are both needed for the answer to depend on the host; with
    // either missing it would be false in every case.
    defaults->set(settings::keys::threeFingerSwipesEnabled.key, true);
    defaults->set(settings::keys::swipeMode.key, "direct");
    auto& view = place(std::make_unique<ScreenStreamView>(ScreenStreamModel::of(model->screen()), defaults,
                                                          ScreenStreamView::Options{}),
                       800, 500);
    struct Case {
        std::set<int> counts;
        bool unavailable;
    };
    // The expected answer changes with each step, so a page that missed an update would fail. {4}
    // shows that naming some finger count is not enough; it has to be three.
    for (const auto& c : {Case{{}, true}, Case{{3, 4}, false}, Case{{4}, true}, Case{{3}, false}}) {
        model->screen()->control.directSwipeFingerCounts.set(c.counts);
        MainLoop::drain();
        EXPECT_EQ(view.directSwipesUnavailable(), c.unavailable) << c.counts.size();
    }
}

// A guest connection's pictures replace the page's image; only a picture's coming or going is a change of
// what the viewer may control, so the bar (and a menu open on it) stays while the video plays.
TEST_F(ScreenViews, AGuestConnectionsNewPicturesLeaveTheBarAndItsOpenMenu) {
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock), {});
    // This local hides the fixture's `stream`, so the page and the counter both follow the guest
    // connection.
    auto stream = ScreenStreamModel::of(model->screen());
    place(std::make_unique<ScreenStreamView>(stream, defaults, ScreenStreamView::Options{}), 900, 500);
    int changes = 0;
    // The returned subscription is held in a local, as it belongs to the counter `changes` beside
    // it.
    auto counting = stream->controlChanged.connect([&] { ++changes; });
    // Four bytes a pixel, so 320 by 200 needs 256000 bytes. The buffer must be full size, since a
    // short picture gives no texture.
    const auto picture = [](int width, int height) {
        auto image = std::make_shared<platform::video::VideoImage>();
        image->width = width;
        image->height = height;
        image->bgra.assign(std::size_t(width) * height * 4, 90);
        return std::shared_ptr<const platform::video::VideoImage>(image);
    };
    // Going from no picture to a picture changes whether the screen can be shown, so
    // controlChanged comes once.
    model->screen()->media.receivedImage.set(picture(320, 200));
    settle(100ms);
    EXPECT_EQ(changes, 1) << "the first picture";
    auto* quality = dynamic_cast<Gtk::MenuButton*>(named("screen.quality.menu"));
    ASSERT_TRUE(quality);
    quality->popup();
    settle(200ms);
    for (int i = 0; i < 5; ++i) {
        // Widths run from 320 to 324. Each picture differs from the last, so the size shown later
        // proves that the final one arrived.
        model->screen()->media.receivedImage.set(picture(320 + i, 200));
        settle(20ms);
    }
    EXPECT_EQ(changes, 1) << "later pictures";
    // The same pointer for the same name shows that the control survived; a rebuilt bar would hold
    // a new button, and its open popover would be gone.
    EXPECT_EQ(named("screen.quality.menu"), quality) << "the bar was not rebuilt";
    EXPECT_TRUE(quality->get_popover()->get_visible());
    auto* picker = dynamic_cast<ScreenQualityPicker*>(quality->get_parent());
    ASSERT_TRUE(picker);
    ASSERT_TRUE(picker->receivedSize().has_value());
    EXPECT_EQ(picker->receivedSize()->first, 324) << "the popover gives the latest picture's size";
    quality->popdown();
    // Losing the picture is again a change of what may be controlled, which makes the second
    // announcement.
    model->screen()->media.receivedImage.set(nullptr);
    settle(50ms);
    EXPECT_EQ(changes, 2) << "no picture";
}

TEST_F(ScreenViews, TextEntrySendsValidDraftsAndKeepsTheFieldReady) {
    stream->showPattern(320, 200);
    auto& view = page(900, 300);
    auto& bar = view.bar();
    bar.toggleTextEntry();
    settle();
    ASSERT_TRUE(bar.textRow().get_mapped());
    struct Case {
        std::string draft;
        bool sendable;
        bool note;
    };
    // The limit counts bytes, 256 of them: that many letters pass and one more is refused. The
    // accented letter takes two bytes, so 128 letters and it make 130. An empty draft cannot be
    // sent but earns no note, while a tab character is refused with the note although the draft is
    // short.
    const Case cases[] = {
        {"", false, false},
        {std::string(256, 'a'), true, false},
        {std::string(257, 'a'), false, true},
        {std::string(128, 'a') + "é", true, false},
        {"tab\there", false, true},
    };
    for (const auto& c : cases) {
        bar.textField().set_text(c.draft);
        settle(30ms);
        EXPECT_EQ(bar.sendButton().get_sensitive(), c.sendable) << c.draft.size();
        EXPECT_EQ(bar.byteLimitNote().get_visible(), c.note) << c.draft.size();
        stream->sent.clear();
        // Called whether or not the button is enabled, so sendText() has to check the draft
        // itself.
        bar.sendText();
        EXPECT_EQ(stream->sent.size(), c.sendable ? 1u : 0u) << c.draft.size();
    }
    bar.textField().set_text("hello");
    bar.textField().grab_focus();
    settle(30ms);
    stream->sent.clear();
    g_signal_emit_by_name(bar.textField().gobj(), "activate");  // Return in the field
    settle(50ms);
    EXPECT_EQ(stream->sent, std::vector{Frame::typed("hello")});
    EXPECT_EQ(bar.textField().get_text(), "");
    // The focus may rest on a widget inside the field, so a descendant counts as well as the
    // field.
    auto* focus = window_->get_focus();
    EXPECT_TRUE(focus && (focus == &bar.textField() || focus->is_ancestor(bar.textField())));

    // Losing control closes and empties the row; regaining it leaves it closed.
    bar.textField().set_text("draft");
    // A draft is discarded with the grant, so it cannot be sent later under another one.
    stream->setGrant(std::nullopt);
    settle(50ms);
    EXPECT_FALSE(bar.isEnteringText());
    EXPECT_EQ(bar.textField().get_text(), "");
    // A random grant is a new one, not the old one restored; the row must wait to be opened again.
    stream->setGrant(Uuid::random());
    settle(50ms);
    EXPECT_FALSE(bar.isEnteringText());
}

TEST_F(ScreenViews, MenuEntriesSendOnlyUnderTheGrantTheyWereBuiltFor) {
    stream->showPattern(320, 200);
    auto& view = page(1100, 300);
    auto* menu = dynamic_cast<Gtk::MenuButton*>(named("screen.controls.shortcuts"));
    ASSERT_TRUE(menu);
    menu->popup();
    settle(300ms);
    auto* popover = menu->get_popover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(x::saveWindowPng(*window_, x::artifacts() / "screen-bar-command-menu-window.png"));
    std::string why;
    EXPECT_TRUE(x::savePng(*popover, x::artifacts() / "screen-bar-command-menu.png", why)) << why;
    auto* copy = dynamic_cast<Gtk::Button*>(x::findNamed(popover, "screen.command.copy"));
    // Both entries are read from the popover's own tree, since the popover belongs to the menu
    // button and not to the page's visible row.
    auto* forceQuit = dynamic_cast<Gtk::Button*>(x::findNamed(popover, "screen.command.forceQuit"));
    ASSERT_TRUE(copy && forceQuit);
    // Held across the rebuild that a new grant makes.
    copy->reference();
    stream->sent.clear();
    press(*copy);
    press(*forceQuit);
    settle(50ms);
    using Mod = Frame::Modifier;
    // Copy is Command+C and force quit is Option+Command+Escape, sent in the order of the two
    // presses.
    EXPECT_EQ(stream->sent, (std::vector{Frame::pressed(Frame::Key::c, {Mod::command}),
                                         Frame::pressed(Frame::Key::escape, {Mod::option, Mod::command})}));

    // Another grant in place of the current one: control is never lost, yet the bar has to build
    // its entries anew.
    stream->setGrant(Uuid::random());
    settle(100ms);
    stream->sent.clear();
    // The old entry is no longer on screen, so its signal is emitted by hand instead of pressing
    // it.
    g_signal_emit_by_name(copy->gobj(), "clicked");
    settle(50ms);
    EXPECT_TRUE(stream->sent.empty()) << "an entry built under the old grant";
    auto* rebuilt = dynamic_cast<Gtk::MenuButton*>(named("screen.controls.shortcuts"));
    // A different pointer confirms that the menu was rebuilt; the fresh entry then sends under the
    // new grant.
    ASSERT_TRUE(rebuilt && rebuilt != menu);
    auto* fresh = dynamic_cast<Gtk::Button*>(x::findNamed(rebuilt->get_popover(), "screen.command.copy"));
    ASSERT_TRUE(fresh);
    g_signal_emit_by_name(fresh->gobj(), "clicked");
    settle(50ms);
    EXPECT_EQ(stream->sent.size(), 1u);
    copy->unreference();
    (void)view;
}

TEST_F(ScreenViews, TheQualityPopoverStoresTheChoiceAndTheRateOnceAndGivesTheReceivedSize) {
    stream->showPattern(320, 200);
    page(1100, 300);
    auto* quality = dynamic_cast<Gtk::MenuButton*>(named("screen.quality.menu"));
    ASSERT_TRUE(quality);
    quality->popup();
    settle(300ms);
    auto* popover = quality->get_popover();
    std::string why;
    EXPECT_TRUE(x::savePng(*popover, x::artifacts() / "screen-quality-popover.png", why)) << why;
    // The picker is the menu button's parent, which gives access to its caption and frame rate
    // control.
    auto* picker = dynamic_cast<ScreenQualityPicker*>(quality->get_parent());
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->caption().get_mapped());
    EXPECT_EQ(std::string(picker->caption().get_text()), formatText(localized("screen.video.received.size"), {"320", "200"}));
    // A new size follows at once (without the grant change that showPattern announces, which rebuilds the bar).
    std::vector<std::uint8_t> pixels(640 * 400 * 4, 80);
    // A row is 640 * 4 = 2560 bytes, and 400 rows match the 1024000 bytes of the buffer.
    stream->image.set(Gdk::MemoryTexture::create(640, 400, Gdk::MemoryTexture::Format::B8G8R8A8_PREMULTIPLIED,
                                                 Glib::Bytes::create(pixels.data(), pixels.size()), 640 * 4));
    settle(50ms);
    EXPECT_EQ(std::string(picker->caption().get_text()),
              formatText(localized("screen.video.received.size"), {"640", "400"}));

    int posts = 0;
    // Counts the change notifications, so the checks below can tell one stored choice from two.
    auto watch = defaults->notifications().observe("vexa.screenQualityDidChange", nullptr,
                                                   [&](const Notification&) { ++posts; });
    auto* high = dynamic_cast<Gtk::CheckButton*>(x::findNamed(popover, "screen.quality.option.high"));
    auto* low = dynamic_cast<Gtk::CheckButton*>(x::findNamed(popover, "screen.quality.option.low"));
    ASSERT_TRUE(high && low);
    EXPECT_TRUE(high->get_active()) << "nothing stored reads as high";
    // Activating the option that is already active must neither store nor post anything.
    high->set_active(true);
    EXPECT_EQ(posts, 0) << "the level already stored";
    // Turning low on also turns high off; these two button changes must still come out as a single
    // post.
    low->set_active(true);
    EXPECT_EQ(defaults->string("screen.video.receiveQuality"), "low");
    EXPECT_EQ(posts, 1);

    // A drag shows its value as it goes and stores once, when it is let go.
    auto* rate = picker->frameRatePicker();
    ASSERT_TRUE(rate);
    auto& slider = rate->slider();
    EXPECT_EQ(std::string(rate->valueLabel().get_text()), "10 fps");
    // From near the left end, at 5 % of the width, to 60 %, which is far enough to leave the
    // lowest rates.
    const auto from = x::pointIn(slider, slider.get_width() * 0.05);
    const auto to = x::pointIn(slider, slider.get_width() * 0.6);
    ASSERT_TRUE(from && to);
    // Press, move and release are separate commands, so the state in the middle of the drag can be
    // examined.
    ASSERT_TRUE(x::runCommand("xdotool " + x::pointerTo(*from) + " mousedown 1"));
    ASSERT_TRUE(x::runCommand("xdotool " + x::pointerTo(*to)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return rate->isDragging() && rate->shownFPS() > 10; }, 5s));
    settle(50ms);
    // The label follows the pointer, but nothing is stored and no further notification is posted
    // until the button is let go.
    EXPECT_FALSE(defaults->has("screen.video.receiveMinimumFPS"));
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(std::string(rate->valueLabel().get_text()),
              protocol::ScreenVideoPreference::fpsText(rate->shownFPS()) + " fps");
    ASSERT_TRUE(x::runCommand("xdotool mouseup 1"));
    ASSERT_TRUE(MainLoop::runUntil([&] { return defaults->has("screen.video.receiveMinimumFPS"); }, 5s));
    settle(50ms);
    const double stored = *defaults->number("screen.video.receiveMinimumFPS");
    EXPECT_GT(stored, 10);
    // Normalising the stored rate again leaves it as it is, so the value was already brought to a
    // permitted step before storing.
    EXPECT_EQ(stored, protocol::ScreenVideoPreference::normalizedFPS(stored)) << stored;
    EXPECT_EQ(posts, 2);

    // A step of the keyboard or an assistive tool stores at once.
    slider.set_value(7.3);
    EXPECT_EQ(defaults->number("screen.video.receiveMinimumFPS").value_or(0), 7.5);
    EXPECT_EQ(posts, 3);
    EXPECT_EQ(std::string(rate->valueLabel().get_text()), "7.5 fps");
}

TEST_F(ScreenViews, QualityPickersFollowTheStoreAndShowWhatTheirFormHolds) {
    // Stored before the picker exists, and higher than it can show: 45 appears as 30 while the
    // settings keep 45.
    defaults->set("screen.video.receiveMinimumFPS", 45.0);
    defaults->set("screen.video.sendQualityLimit", "medium");
    auto& settings = place(std::make_unique<ScreenQualitySettings>(defaults), 420, 500);
    EXPECT_TRUE(snapshot("screen-quality-settings.png"));
    // Each quality control is found by name and its parent is the picker that holds it, as on the
    // bar.
    auto* receive = dynamic_cast<ScreenQualityPicker*>(named("screen.quality.receive")->get_parent());
    auto* send = dynamic_cast<ScreenQualityPicker*>(named("screen.quality.send")->get_parent());
    ASSERT_TRUE(receive && send);
    EXPECT_FALSE(send->frameRatePicker()) << "a host sets no frame rate";
    ASSERT_TRUE(receive->frameRatePicker());
    auto& rate = *receive->frameRatePicker();
    EXPECT_EQ(std::string(rate.valueLabel().get_text()), "30 fps");
    EXPECT_EQ(rate.slider().get_value(), 30);
    EXPECT_EQ(defaults->number("screen.video.receiveMinimumFPS").value_or(0), 45) << "nothing written unmoved";
    // A press that does not move the slider leaves the store alone.
    ASSERT_TRUE(x::clickWithPointer(rate.slider()));
    settle(200ms);
    // The click may land beside the handle and move the slider; the stored rate is then rightly
    // different, so the check applies only while the value is still 30.
    if (rate.slider().get_value() == 30) {
        EXPECT_EQ(defaults->number("screen.video.receiveMinimumFPS").value_or(0), 45);
    }

    struct Case {
        const char* level;
        const char* width;
        const char* height;
    };
    // Medium is already stored, so the first round checks the picker as built; low and high then
    // check that it follows. The caption pairs each level with its size, for example low with 640
    // by 400, at 60 in all cases.
    for (const auto& c : {Case{"medium", "1920", "1200"}, Case{"low", "640", "400"}, Case{"high", "2560", "1600"}}) {
        SCOPED_TRACE(c.level);
        // Stored by another picker (or another page): this one follows.
        defaults->set("screen.video.sendQualityLimit", c.level);
        settle(30ms);
        auto* option = dynamic_cast<Gtk::CheckButton*>(x::findNamed(send, std::string("screen.quality.option.") + c.level));
        ASSERT_TRUE(option);
        EXPECT_TRUE(option->get_active());
        EXPECT_EQ(std::string(send->caption().get_text()),
                  formatText(localized("screen.quality.limit.format"), {c.width, c.height, "60"}));
    }
    // Setting the send limit moved option buttons in the picker; had those changes been taken for
    // a choice in the wrong direction, the receive key would exist now.
    EXPECT_FALSE(defaults->has("screen.video.receiveQuality")) << "following the store writes nothing back";

    // The bar's form without a connection never reports a received size.
    ScreenQualityPicker compact(defaults, ScreenQualityPicker::Direction::receive, true);
    EXPECT_FALSE(compact.receivedSize().has_value());
    EXPECT_FALSE(compact.caption().get_visible());
    (void)settings;
}

TEST_F(ScreenViews, TwoPagesOnOneModelCountAsTwoViews) {
    stream->showPattern(320, 200);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(900, 600);
    // place() holds a single widget, so this test builds its own window with two pages in a box.
    auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* first = Gtk::make_managed<ScreenStreamView>(stream, defaults, ScreenStreamView::Options{});
    auto* second = Gtk::make_managed<ScreenStreamView>(stream, defaults, ScreenStreamView::Options{});
    box.append(*first);
    box.append(*second);
    window_->set_child(box);
    window_->present();
    settle(300ms);
    // Each page has its own random ID, so the set holds two entries for the one stream.
    EXPECT_EQ(stream->visibleViews, (std::set<Uuid>{first->presentationID(), second->presentationID()}));
    EXPECT_TRUE(snapshot("screen-two-pages.png"));
    const auto kept = second->presentationID();
    // The box owned the managed page, so `first` is not used after this. The remaining ID shows
    // that only the removed page signed off.
    box.remove(*first);
    settle(100ms);
    EXPECT_EQ(stream->visibleViews, std::set<Uuid>{kept});
}

// The host's cursor is drawn where the host puts it, over the picture and at any zoom, and only while it
// is on the shared display.
TEST_F(ScreenViews, TheHostsCursorIsDrawnAtItsPointOfThePicture) {
    auto& view = page();
    // The picture comes after the page this time, so the surface receives it through its
    // subscription.
    stream->showPattern(320, 200);
    settle(100ms);
    ASSERT_TRUE(view.surface());
    auto& surface = *view.surface();
    // The colour the window shows at a point of the surface.
    const auto colourAt = [&](ViewPoint p) -> std::array<int, 3> {
        const auto file = x::artifacts() / "screen-remote-cursor.png";
        if (!x::savePng(*window_, file)) return {-1, -1, -1};
        GdkTexture* texture = gdk_texture_new_from_filename(file.c_str(), nullptr);
        if (!texture) return {-1, -1, -1};
        const int width = gdk_texture_get_width(texture), height = gdk_texture_get_height(texture);
        std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
        gdk_texture_download(texture, bgra.data(), gsize(width) * 4);
        g_object_unref(texture);
        graphene_point_t in = GRAPHENE_POINT_INIT(float(p.x), float(p.y)), out;
        if (!gtk_widget_compute_point(GTK_WIDGET(surface.gobj()), GTK_WIDGET(window_->gobj()), &in, &out))
            return {-1, -1, -1};
        // The pixel offset is (row * width + column) * 4: column 10 of row 2 in an 800 wide
        // picture is at 6440. The bytes are blue, green, red, so they are returned in reverse.
        const auto* px = &bgra[(std::size_t(out.y) * width + std::size_t(out.x)) * 4];
        return {px[2], px[1], px[0]};
    };
    const std::array<int, 3> white{255, 255, 255}, red{200, 40, 40};

    struct Case {
        const char* what;
        std::optional<ViewPoint> cursor;
        double zoom;
    };
    for (const auto& c : {Case{"in the red quarter", ViewPoint{0.2, 0.2}, 1}, Case{"zoomed in", ViewPoint{0.3, 0.35}, 2},
                          Case{"off the display", std::nullopt, 1}}) {
        // The picture is zoomed before the cursor is set, so the cursor has to be placed against
        // the zoomed frame.
        surface.zoom(c.zoom, {0.25, 0.25});
        stream->remoteCursor.set(c.cursor);
        settle(50ms);
        const auto tip = surface.remoteCursorPoint();
        ASSERT_EQ(tip.has_value(), c.cursor.has_value()) << c.what;
        if (!tip) continue;
        const auto frame = surface.viewport().imageFrame();
        // The cursor is a fraction of the picture, so its place is the frame's origin plus that
        // fraction of its size: 0.2 of a frame 800 wide that starts at 0 is 160.
        EXPECT_NEAR(tip->x, frame.x + c.cursor->x * frame.width, 0.01) << c.what;
        EXPECT_NEAR(tip->y, frame.y + c.cursor->y * frame.height, 0.01) << c.what;
        // The tip is the arrow's top left corner. A point 3.5 right and 9.5 down lies within the
        // arrow, while 6 up and 6 left lies outside it and shows the red of the pattern.
        EXPECT_EQ(colourAt({tip->x + 3.5, tip->y + 9.5}), white) << c.what << ": inside the arrow";
        EXPECT_EQ(colourAt({tip->x - 6, tip->y - 6}), red) << c.what << ": the picture beside it";
    }
    // Gone: the picture shows again where the arrow was.
    surface.zoom(1, {0.5, 0.5});
    stream->remoteCursor.set(ViewPoint{0.2, 0.2});
    settle(50ms);
    // Copied before the cursor is cleared, because the surface has no point to give afterwards.
    const auto tip = *surface.remoteCursorPoint();
    stream->remoteCursor.set(std::nullopt);
    settle(50ms);
    EXPECT_EQ(colourAt({tip.x + 3.5, tip.y + 9.5}), red);

    // A rebuilt surface (a new input target) draws the cursor it is given at once.
    stream->remoteCursor.set(ViewPoint{0.2, 0.2});
    // A new revision makes the page replace its surface, so the reference `surface` is not used
    // below and the view is asked again.
    stream->inputTargetRevision.set(stream->inputTargetRevision.get() + 1);
    settle(100ms);
    ASSERT_TRUE(view.surface());
    EXPECT_TRUE(view.surface()->remoteCursorPoint());
}

TEST(ToolbarGlyphs, TheSlashErasesAGapWhateverLiesBeneath) {
    struct Case {
        ToolbarSymbol symbol;
        const char* name;
    };
    for (const auto& c : {Case{ToolbarSymbol::shortcuts, "shortcuts"}, Case{ToolbarSymbol::threeFingerSwipe, "swipe"},
                          Case{ToolbarSymbol::clipboardSync, "clipboard"}}) {
        // Eight pixels to one glyph unit, so the 18 unit height becomes 144 pixels and a gap
        // narrower than two units is still wide enough to sample.
        constexpr int scale = 8;
        const double width = toolbarGlyphWidth(c.symbol);
        for (bool enabled : {true, false}) {
            auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width * scale), 18 * scale);
            auto* cr = cairo_create(surface);
            cairo_scale(cr, scale, scale);
            // The ground makes every pixel opaque beforehand, so an alpha of 0 can only come from
            // the glyph erasing it.
            cairo_set_source_rgb(cr, 1, 0, 0);  // an opaque ground
            cairo_paint(cr);
            cairo_set_source_rgb(cr, 1, 1, 1);
            drawToolbarGlyph(cr, c.symbol, enabled);
            // Cairo has to be flushed before its pixel memory is read directly.
            cairo_surface_flush(surface);
            const auto alphaAt = [&](double px, double py) {
                // Coordinates are in glyph units and are scaled to pixels. The fourth byte of each
                // pixel is read as its alpha.
                const auto* data = cairo_image_surface_get_data(surface);
                const int stride = cairo_image_surface_get_stride(surface);
                return data[int(py * scale) * stride + int(px * scale) * 4 + 3];
            };
            // The slash runs from (w/2 - 8.5, 1) to (w/2 + 8.5, 17); its unit normal is (16, -17)/23.35.
            const double mx = width / 2, my = 9, nx = 16 / 23.345, ny = -17 / 23.345;
            // 1.4 units from the middle of the slash along its normal, about 0.96 right and 1.02
            // up, is beside the line but within the gap. The divisor is the slash's length, the
            // root of 17 * 17 + 16 * 16.
            const int gap = alphaAt(mx + 1.4 * nx, my + 1.4 * ny);
            const int onLine = alphaAt(mx, my);
            if (enabled) {
                // Without the slash the red ground must be untouched at the same point.
                EXPECT_EQ(gap, 255) << c.name;
            } else {
                // Painting the gap in the ground's colour would leave an alpha of 255 and fail
                // here; it has to be erased.
                EXPECT_EQ(gap, 0) << c.name << ": the gap is transparent";
                EXPECT_EQ(onLine, 255) << c.name;
            }
            const auto file =
                x::artifacts() / (std::string("screen-glyph-") + c.name + (enabled ? "" : "-off") + ".png");
            cairo_surface_write_to_png(surface, file.c_str());
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    }
}

// A session whose request the test answers.
struct ScriptedSession {
    // The stream that the last successful request produced. It is kept apart from `current` so
    // that a test can put another screen in the session and still watch this one.
    std::shared_ptr<ScriptedStream> made;
    std::shared_ptr<ScriptedStream> current;
    int requests = 0;
    bool fail = false;
    // Both functions capture `this`, so the session has to outlive every page that was given them.
    RegisteredScreenRequests requests_() {
        RegisteredScreenRequests r;
        r.current = [this]() -> std::shared_ptr<ScreenStreamModel> { return current; };
        r.open = [this]() -> Task<std::shared_ptr<ScreenStreamModel>> {
            // Counted before the failure, so a refused request is included in the number.
            ++requests;
            if (fail) throw session::RegisteredScreenError();
            auto screen = std::make_shared<ScriptedStream>();
            screen->showPattern(320, 200);
            made = current = screen;
            co_return screen;
        };
        return r;
    }
};

// A paired computer's page asks its session until it goes, so its window goes first, however the test
// ends.
struct PageFirst {
    // A reference to the fixture's pointer. Each test declares its PageFirst after the session, so
    // it is destroyed before the session, also when a failed ASSERT leaves the test early.
    std::unique_ptr<Gtk::Window>& window;
    ~PageFirst() {
        window.reset();
        // Runs what the page left on the main loop while the session it asks is still there.
        MainLoop::drain();
    }
};

// A hidden page keeps a session that only clipboard sync uses until sync is switched off.
TEST_F(ScreenViews, AHiddenPageKeepsASessionForClipboardSyncUntilItIsOff) {
    ScriptedSession session;
    PageFirst pageFirst{window_};
    RegisteredPeerScreenPage::Options options;
    options.clock = clock;
    auto& page = place(std::make_unique<RegisteredPeerScreenPage>(session.requests_(), defaults, options), 800, 500);
    page.setShown(true);
    settle(100ms);
    ASSERT_EQ(page.state(), RegisteredPeerScreenPage::State::showing);
    // Both are set before hiding: the stream is worth keeping for the clipboard, and its sync is
    // on.
    session.made->keptForClipboard = true;
    session.made->clipboardEnabled.set(true);
    page.setShown(false);
    // Three times the 10 s after which a hidden page otherwise gives its session up.
    clock->advance(30s);
    settle(50ms);
    EXPECT_EQ(session.made->stops, 0) << "clipboard sync keeps it";
    // The clock does not move here, so switching sync off has to end the session by itself.
    session.made->clipboardEnabled.set(false);
    settle(50ms);
    EXPECT_EQ(session.made->stops, 1);
}

TEST_F(ScreenViews, APairedComputersPageRequestsShowsFailsAndGivesUpWhenHidden) {
    ScriptedSession session;
    PageFirst pageFirst{window_};
    RegisteredPeerScreenPage::Options options;
    options.clock = clock;
    // Empty but present, so the page has a way back to offer.
    options.onReturn = [] {};
    auto& page = place(std::make_unique<RegisteredPeerScreenPage>(session.requests_(), defaults, options), 800, 500);
    EXPECT_EQ(page.state(), RegisteredPeerScreenPage::State::hidden);
    EXPECT_EQ(session.requests, 0) << "a page made hidden does nothing";

    page.setShown(true);
    settle(100ms);
    ASSERT_EQ(page.state(), RegisteredPeerScreenPage::State::showing);
    EXPECT_EQ(session.requests, 1);
    EXPECT_TRUE(page.streamView());
    EXPECT_TRUE(snapshot("peer-screen-showing.png"));

    // Hidden 9 s keeps the session; 10 s gives it up, and showing again asks anew.
    page.setShown(false);
    // One second short of the limit, and being shown again calls the giving up off: same session,
    // no second request.
    clock->advance(9s);
    settle(50ms);
    page.setShown(true);
    settle(50ms);
    EXPECT_EQ(page.state(), RegisteredPeerScreenPage::State::showing);
    EXPECT_EQ(session.made->stops, 0);
    EXPECT_EQ(session.requests, 1);
    page.setShown(false);
    // The count starts afresh with this hiding, so it takes the full 10 s and not the one second
    // left from before.
    clock->advance(10s);
    settle(50ms);
    EXPECT_EQ(session.made->stops, 1);
    // The given up session is not reused, which the second request shows.
    page.setShown(true);
    settle(100ms);
    EXPECT_EQ(session.requests, 2);

    // The session ends: the ended panel and a retry, which asks again.
    session.made->errorMessage.set(std::string("The other computer stopped sharing."));
    session.made->ended.set(true);
    settle(100ms);
    EXPECT_EQ(page.state(), RegisteredPeerScreenPage::State::ended);
    EXPECT_TRUE(snapshot("peer-screen-ended.png"));
    ASSERT_TRUE(page.retryButton());
    // Makes the next request throw, so the retry leads to the failed state, which is separate from
    // ended and offers a retry of its own.
    session.fail = true;
    press(*page.retryButton());
    settle(100ms);
    EXPECT_EQ(page.state(), RegisteredPeerScreenPage::State::failed);
    EXPECT_TRUE(snapshot("peer-screen-failed.png"));

    // A screen the session replaced is never stopped by the page.
    session.fail = false;
    press(*page.retryButton());
    settle(100ms);
    ASSERT_EQ(page.state(), RegisteredPeerScreenPage::State::showing);
    // Held here because the retry below lets open() overwrite session.made.
    auto shown = session.made;
    // The session now names another stream as its current one, so the one on the page is no longer
    // the page's to stop.
    session.current = std::make_shared<ScriptedStream>();
    page.retry();
    settle(100ms);
    EXPECT_EQ(shown->stops, 0);
}

// A paired computer's screen tab sent to the background while its request runs keeps the session that
// request brings (the tab shows it again when it comes back); once the tab is closed, the page going
// stops it.
TEST_F(ScreenViews, AScreenTabInTheBackgroundKeepsTheSessionItsRequestBrings) {
    std::shared_ptr<ScriptedStream> made;
    int requests = 0;
    RegisteredScreenRequests session;
    session.current = [&made]() -> std::shared_ptr<ScreenStreamModel> { return made; };
    // Hands back the screen it has while that has not ended; otherwise making one takes a second
    // on the test clock, which leaves time to hide the tab during the request.
    session.open = [this, &made, &requests]() -> Task<std::shared_ptr<ScreenStreamModel>> {
        ++requests;
        if (made && !made->ended.get()) co_return made;
        co_await sleepFor(*clock, 1s);
        made = std::make_shared<ScriptedStream>();
        made->showPattern(320, 200);
        co_return made;
    };
    PageFirst pageFirst{window_};
    // The peer has neither guest nor session. That is enough, because the page gets its requests
    // directly and asks the tab only whether it is closed.
    auto tab = std::make_shared<workspace::MacPeerToolTab>(workspace::MacPeerToolTab::Kind::screen,
                                                           workspace::RemotePeer{nullptr, "Studio", nullptr});
    auto* page = makeRegisteredScreenTabPage(tab, session, defaults, {}, clock);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(800, 500);
    window_->set_child(*page);
    window_->present();
    settle(100ms);
    ASSERT_EQ(page->state(), RegisteredPeerScreenPage::State::requesting);

    // Hiding the widget unmaps it, and the page hears of it through the signals connected in
    // makeRegisteredScreenTabPage().
    page->set_visible(false);  // another tab is selected
    settle(50ms);
    ASSERT_EQ(page->state(), RegisteredPeerScreenPage::State::hidden);
    // The request completes while nobody is looking; the tab is still open, so keepOnDisappear
    // answers true and the new screen is not stopped.
    clock->advance(1s);
    settle(50ms);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->stops, 0) << "the request ended in the background of an open tab";

    page->set_visible(true);
    settle(100ms);
    EXPECT_EQ(page->state(), RegisteredPeerScreenPage::State::showing);
    // The same screen comes back. The second request is counted, but it returned the existing
    // stream without the wait.
    EXPECT_EQ(page->screen(), made);
    EXPECT_EQ(requests, 2);

    // Closed before the window goes, so that the page, on leaving, is told not to keep the
    // session.
    tab->close();
    window_.reset();
    MainLoop::drain();
    EXPECT_EQ(made->stops, 1) << "a closed tab keeps nothing";
}

TEST_F(ScreenViews, APairedComputersPageShowsItsSpinnerWhileTheRequestRuns) {
    RegisteredScreenRequests requests;
    requests.current = [] { return std::shared_ptr<ScreenStreamModel>(); };
    requests.open = []() -> Task<std::shared_ptr<ScreenStreamModel>> {
        // An hour on the ordinary clock, so the request is still running whenever the test looks.
        // The two functions capture nothing, which is why no PageFirst is needed here.
        co_await sleepFor(std::chrono::hours(1));
        co_return nullptr;
    };
    auto& page = place(
        std::make_unique<RegisteredPeerScreenPage>(requests, defaults, RegisteredPeerScreenPage::Options{}), 600, 400);
    page.setShown(true);
    settle(100ms);
    EXPECT_EQ(page.state(), RegisteredPeerScreenPage::State::requesting);
    EXPECT_TRUE(named("peer.screen.requesting"));
    EXPECT_TRUE(snapshot("peer-screen-requesting.png"));
}

}  // namespace
}  // namespace vexa::screen::views

namespace vexa::screen::views {
namespace {

using namespace std::chrono_literals;
namespace x = ui::testing;
using ui::ViewerMenuAction;
using ui::ViewerMenuLayout;
using ui::ViewerMenuPanel;

// Shows single menu panels at their own size, so the tests can compare widths, heights and
// positions in whole pixels.
class ViewerMenuPanels : public ui::testing::WindowTest {
protected:
    // Takes the panel over and passes it to the box; the returned reference is valid until the
    // window is replaced or reset.
    ViewerMenuPanel& showPanel(std::unique_ptr<ViewerMenuPanel> panel) {
        window_ = std::make_unique<Gtk::Window>();
        auto& shown = *panel;
        auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        // Aligned to the start both ways, or the box would stretch the panel to the window and its
        // own size could not be measured.
        shown.set_valign(Gtk::Align::START);
        shown.set_halign(Gtk::Align::START);
        box.append(*Gtk::manage(panel.release()));
        window_->set_child(box);
        window_->present();
        settle(300ms);
        // The window keeps the size of its first layout: fit it to the panel's.
        int minimum = 0, width = 0, height = 0, ignored = 0;
        // The natural width is found first, and the height is then measured for that width, since
        // wrapped content may need more height when narrower.
        shown.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, width, ignored, ignored);
        shown.measure(Gtk::Orientation::VERTICAL, width, minimum, height, ignored, ignored);
        window_->set_default_size(width, height);
        settle(200ms);
        return shown;
    }
    // The widget's border box inside `panel`.
    static graphene_rect_t boxIn(Gtk::Widget& widget, Gtk::Widget& panel) {
        // Positions are relative to the panel, so the checks do not depend on where the window or
        // the panel lies.
        graphene_rect_t box;
        EXPECT_TRUE(gtk_widget_compute_bounds(widget.gobj(), panel.gobj(), &box));
        return box;
    }
    // A filler of a fixed height makes the content's height known without any real entries.
    static Gtk::Box& entries(int height) {
        auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        auto& filler = *Gtk::make_managed<Gtk::Box>();
        filler.set_size_request(-1, height);
        box.append(filler);
        return box;
    }
};

TEST_F(ViewerMenuPanels, TheHeaderIndentsATitleWithoutBackButtonAndBothWaysOfClosingRunOneAction) {
    struct Case {
        const char* name;
        bool back;
    };
    // The panel is built once without and once with a back button; the content and the ways of
    // closing are the same.
    for (const auto& c : {Case{"plain", false}, Case{"back", true}}) {
        SCOPED_TRACE(c.name);
        int closes = 0, backs = 0;
        int choices = 0;
        auto& content = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        content.append(*Gtk::make_managed<ViewerMenuAction>("action.copy", "doc.on.doc", "menu.copy", [&] { ++choices; }));
        content.append(*Gtk::make_managed<ViewerMenuAction>("action.paste", "doc.on.clipboard", "menu.paste", [] {}));
        std::optional<ViewerMenuPanel::Back> back;
        // The counters are captured by reference and belong to this round; the window is reset at
        // its end before they go.
        if (c.back) back = ViewerMenuPanel::Back{"action.back", "menu.back", [&] { ++backs; }};
        auto& panel = showPanel(std::make_unique<ViewerMenuPanel>(ViewerMenuLayout::menu("screen.sharing.title", 240),
                                                                  back, "menu.close", [&] { ++closes; }, content));
        EXPECT_TRUE(snapshot(std::string("viewer-menu-panel-") + c.name + ".png"));
        EXPECT_TRUE(ui::testing::showsInTextStyle(&panel, localized("screen.sharing.title"), "vexa-headline"));
        EXPECT_EQ(panel.get_width(), ViewerMenuPanel::idealWidth);
        EXPECT_EQ(panel.get_height(), 240);
        if (c.back) {
            ASSERT_TRUE(panel.backButton());
            const auto button = boxIn(*panel.backButton(), panel);
            EXPECT_EQ(button.size.width, 44);
            // The title starts where the button ends plus a gap of 8, so 52 to the right of the
            // button's own left edge.
            EXPECT_EQ(boxIn(panel.title(), panel).origin.x, button.origin.x + button.size.width + 8)
                << "the title follows the back button directly";
            press(*panel.backButton());
            EXPECT_EQ(backs, 1);
        } else {
            EXPECT_FALSE(panel.backButton());
            // The panel's inset of 6 and a further 12, so the title starts at 18 when nothing
            // stands before it.
            EXPECT_EQ(boxIn(panel.title(), panel).origin.x, 6 + 12);
        }
        auto* copy = dynamic_cast<Gtk::Button*>(x::findNamed(&panel, "menu.copy"));
        ASSERT_TRUE(copy);
        const auto entry = boxIn(*copy, panel);
        // Only the inset of 6 on each side is taken off the width.
        EXPECT_EQ(entry.size.width, panel.get_width() - 2 * 6) << "an entry spans the panel";
        EXPECT_GE(entry.size.height, 44);
        press(*copy);
        EXPECT_EQ(choices, 1);

        press(panel.closeButton());
        EXPECT_EQ(closes, 1);
        // The focus has to be within the panel for the key to reach it.
        panel.closeButton().grab_focus();
        std::string why;
        ASSERT_TRUE(x::sendKey(GTK_WIDGET(window_->gobj()), "Escape", why)) << why;
        // The button made the first closing; Escape must run the same action for the second.
        EXPECT_TRUE(MainLoop::runUntil([&] { return closes == 2; }, 5s)) << "Escape closes as the button does";
        window_.reset();
        settle(50ms);
    }
}

TEST_F(ViewerMenuPanels, ThePasteHistoryListIsAsTallAsItsEntriesUpToTheLimit) {
    struct Case {
        int content;
        double textScale;
        int list;
        int width;
    };
    // At scale 1 the list stops at 264 and the panel is 320 wide, so 30 stays 30 and 500 becomes
    // 264. Scale 2 doubles both: 500 now fits and 600 is cut to 528. At 1.25 the sizes are still
    // those of scale 1, so a small enlargement does not widen the panel.
    for (const auto& c : {Case{30, 1, 30, 320}, Case{500, 1, 264, 320}, Case{30, 2, 30, 640}, Case{500, 2, 500, 640}, Case{600, 2, 528, 640},
                          Case{500, 1.25, 264, 320}}) {
        SCOPED_TRACE(::testing::Message() << c.content << " at " << c.textScale);
        auto& panel = showPanel(std::make_unique<ViewerMenuPanel>(ViewerMenuLayout::pasteHistory(), std::nullopt,
                                                                  "history.close", [] {}, entries(c.content),
                                                                  c.textScale));
        EXPECT_EQ(std::string(panel.title().get_text()), localized("paste.history.title"));
        ASSERT_TRUE(panel.list());
        // The list's height is checked, not the panel's, which also includes the header.
        EXPECT_EQ(panel.list()->get_height(), c.list);
        EXPECT_EQ(panel.get_width(), c.width);
        if (c.content == 500 && c.textScale == 1) {
            EXPECT_TRUE(snapshot("viewer-menu-paste-history.png"));
        }
        // Each case starts from a new window, so the size fitted to the last panel has no effect
        // on the next.
        window_.reset();
        settle(50ms);
    }
}

}  // namespace
}  // namespace vexa::screen::views
