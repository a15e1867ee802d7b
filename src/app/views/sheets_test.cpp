// The window's alerts and sheets: which sheet shows as a table of cases, and the alerts and sheets
// themselves under the test display, answered with real key presses and clicks.
#include "app/views/sheets.h"
#include "base/testing/build_tree.h"

#include "app/views/text_actions.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "workspace/navigation.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "session/session_types.h"
#include "terminal/views/terminal_web_view.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "workspace/testing/workspace_fixture.h"

// Last: Xlib defines names the headers above use.
#include <gdk/x11/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace vexa::app::views {
namespace {

// Both inputs have to hold for the sheet to show, so the two refusals each switch off one of them.
// The title key depends on the comparison code alone.
TEST(SheetRules, ThePersonalPairingSheetShowsOnlyInTheMainWindowWithItsTitleFollowingTheCode) {
    EXPECT_TRUE(showsPersonalPairingSheet(true, true));
    EXPECT_FALSE(showsPersonalPairingSheet(false, true));
    EXPECT_FALSE(showsPersonalPairingSheet(true, false));
    EXPECT_EQ(personalPairingTitleKey(false), "pairing.device.action");
    EXPECT_EQ(personalPairingTitleKey(true), "exchange.codes.compare");
}

TEST(SheetRules, TheFingerprintSheetNeedsTheSameGenerationAndAPendingCheck) {
    const Uuid g = Uuid::random(), h = Uuid::random();
    struct Case {
        bool main;
        std::optional<Uuid> command, generation;
        bool check, shown;
    };
    // Starting from the first row, which shows the sheet, the others vary the inputs: different
    // generations, both absent (equal, so shown), only one present in either direction, no pending
    // check, and a window that is not the main one.
    const Case cases[] = {
        {true, g, g, true, true},
        {true, g, h, true, false},
        {true, std::nullopt, std::nullopt, true, true},
        {true, g, std::nullopt, true, false},
        {true, std::nullopt, g, true, false},
        {true, g, g, false, false},
        {false, g, g, true, false},
    };
    // The message prints only whether each generation is present, so the first two rows both read
    // "1 1 1 1"; the expected value in the failure tells them apart.
    for (const auto& c : cases)
        EXPECT_EQ(showsFingerprintSheet(c.main, c.command, c.generation, c.check), c.shown)
            << c.main << " " << c.command.has_value() << " " << c.generation.has_value() << " " << c.check;
}

// Creating the directory on each call is harmless when it already exists, so any test may be the
// first to save a picture.
std::filesystem::path artifacts() {
    auto dir = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// Gives each test a shown parent window on an X11 display, plus helpers that press keys, find
// widgets by name and save pictures. The workspace fixture below it is set up first and torn down
// last.
class SheetsOnDisplay : public workspace::testing::WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        ASSERT_TRUE(gtk_init_check()) << "no display";
        // Key presses are sent through the X server, so a display of another GDK backend stops the
        // setup here.
        ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default())) << "the key presses need the X server";
        parent_ = GTK_WINDOW(gtk_window_new());
        gtk_widget_set_name(GTK_WIDGET(parent_), "mac.workspace.window");
        gtk_window_set_default_size(parent_, 700, 460);
        gtk_window_present(parent_);
        settle();
    }
    // The names are checked while the parent window still exists. The main loop is drained after
    // the window's destruction so that work still queued runs before the base fixture goes away.
    void TearDown() override {
        ui::testing::expectNamed(names);
        gtk_window_destroy(parent_);
        MainLoop::drain();
        WorkspaceFixture::TearDown();
    }
    void settle(GtkWindow* window = nullptr) { ui::testing::settleWindow(GTK_WIDGET(window ? window : parent_)); }
    // Runs the main loop until the condition holds, for at most ten seconds. Callers assert the
    // result, so an answer that never arrives fails the test instead of hanging it.
    static bool waitFor(const std::function<bool()>& condition) {
        return MainLoop::runUntil(condition, std::chrono::seconds(10));
    }
    // Focuses the window through the X server and presses a key in it, as a person would.
    void pressKey(GtkWidget* window, const std::string& key) {
        settle(GTK_WINDOW(window));
        std::string why;
        // A fatal assertion in a helper returns from the helper only. The calling test goes on
        // after a key that could not be sent, and its following wait fails as well.
        ASSERT_TRUE(ui::testing::sendKey(window, key, why)) << why;
    }
    // Searches depth first with the root included and returns the first match, or null when
    // nothing in the tree has the name. Callers therefore assert the result before using it where
    // a missing widget is possible.
    static GtkWidget* named(GtkWidget* root, const std::string& name) {
        if (gtk_widget_get_name(root) == name) return root;
        for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
            if (GtkWidget* found = named(child, name)) return found;
        return nullptr;
    }
    // Settles the window first so that the picture shows its finished layout. A picture that
    // cannot be saved is recorded as a failure without ending the helper.
    void snapshot(GtkWidget* window, const std::string& name) {
        settle(GTK_WINDOW(window));
        EXPECT_TRUE(ui::testing::savePng(window, artifacts() / name)) << name;
    }

    GtkWindow* parent_ = nullptr;
    ui::testing::NamesWatch names;
};

TEST_F(SheetsOnDisplay, ClosingABusyTabAsksAndOnlyTheDestructiveButtonCloses) {
    auto w = window();
    addIdleShells(*w, 2);
    // The id is copied out because the list of tabs changes once one is closed.
    const auto first = w->tabs.get()[0].id();
    struct Case {
        std::string answer;  // a key, or "click" on the destructive button
        bool closes;
    };
    // The click has to come last: the two cancelling keys leave the tab in place for the next
    // round to ask about, while the click removes it.
    const Case cases[] = {{"Escape", false}, {"Return", false}, {"click", true}};
    int closings = 0;
    // Starts as true so that the false expected after the loop can only come from the callback.
    bool lastNoTabs = true;
    for (const auto& c : cases) {
        auto alert = confirmCloseTab(parent_, w, first, [&](bool noTabs) {
            ++closings;
            lastNoTabs = noTabs;
        });
        ASSERT_TRUE(alert && alert->isOpen());
        GtkWidget* dialog = alert->dialog();
        EXPECT_STREQ(gtk_widget_get_name(dialog), "terminal.tab.close.alert");
        ASSERT_TRUE(named(dialog, "action.cancel"));
        GtkWidget* destructive = named(dialog, "terminal.tab.close");
        ASSERT_TRUE(destructive);
        EXPECT_TRUE(gtk_widget_has_css_class(destructive, "destructive-action"));
        if (c.answer == "click") {
            snapshot(dialog, "sheets-close-tab-alert.png");
            // Emitting the button's signal runs its handlers directly, so the click needs no
            // pointer position.
            g_signal_emit_by_name(destructive, "clicked");
        } else {
            pressKey(dialog, c.answer);
        }
        ASSERT_TRUE(waitFor([&] { return !alert->isOpen(); })) << c.answer;
        EXPECT_EQ(ids(*w).size(), c.closes ? 1u : 2u) << c.answer;
    }
    // Three alerts give one call, since a cancelled confirmation does not run the callback. One of
    // the two tabs is left after the click, hence false for "no tabs left".
    EXPECT_EQ(closings, 1);
    EXPECT_FALSE(lastNoTabs);

    // The last tab closed through the confirmation reports an empty workspace.
    auto alert = confirmCloseTab(parent_, w, ids(*w)[0], [&](bool noTabs) { lastNoTabs = noTabs; });
    g_signal_emit_by_name(named(alert->dialog(), "terminal.tab.close"), "clicked");
    // The loop left this false, so its turning true shows that the second callback ran and
    // reported the empty workspace.
    EXPECT_TRUE(waitFor([&] { return lastNoTabs; }));
    EXPECT_TRUE(w->tabs.get().empty());
}

TEST_F(SheetsOnDisplay, ATabThatGoesAwayByItselfEndsItsConfirmationWithoutClosingAnother) {
    auto w = window();
    addIdleShells(*w, 2);
    const auto first = w->tabs.get()[0].id(), second = w->tabs.get()[1].id();
    bool closed = false;
    auto alert = confirmCloseTab(parent_, w, first, [&](bool) { closed = true; });
    ASSERT_TRUE(alert);
    // Closes the tab on the workspace itself, past the alert, which has to notice that its tab is
    // gone.
    w->closeTab(first);
    EXPECT_TRUE(waitFor([&] { return !alert->isOpen(); }));
    // The alert ended as a cancel would, so the callback for a confirmed close stays silent even
    // though the tab is gone.
    EXPECT_FALSE(closed);
    EXPECT_EQ(ids(*w), std::vector<Uuid>{second});
    EXPECT_FALSE(confirmCloseTab(parent_, w, first, nullptr)) << "no alert for a tab the window does not hold";
}

TEST_F(SheetsOnDisplay, QuitAsksWithCancelAsTheDefault) {
    struct Case {
        std::string answer;
        bool quits;
    };
    const Case cases[] = {{"Escape", false}, {"Return", false}, {"click", true}};
    for (const auto& c : cases) {
        // Alert::confirm also reports a cancel, as false, unlike confirmCloseTab. The optional
        // keeps "not answered yet" apart from "answered no", which the wait below depends on.
        std::optional<bool> answer;
        auto alert = Alert::confirm(parent_, quitTexts(), [&](bool quit) { answer = quit; });
        EXPECT_STREQ(gtk_widget_get_name(alert->dialog()), "quit.confirm");
        if (c.answer == "click") {
            snapshot(alert->dialog(), "sheets-quit-alert.png");
            g_signal_emit_by_name(named(alert->dialog(), "menu.quit.app"), "clicked");
        } else {
            pressKey(alert->dialog(), c.answer);
        }
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); })) << c.answer;
        EXPECT_EQ(*answer, c.quits) << c.answer;
    }
}

TEST_F(SheetsOnDisplay, TheTabActionAlertFollowsTheErrorAndClosingItLeavesTheGuestAlertAlone) {
    auto w = window();
    TabActionAlert tabAlert(parent_, w);
    EXPECT_FALSE(tabAlert.alert());
    w->tabCreationError.set(localized("terminal.tab.close.shell.hint"));
    // No main loop runs between setting the error and this check, so the alert has to open within
    // the set call.
    ASSERT_TRUE(tabAlert.alert() && tabAlert.alert()->isOpen());
    EXPECT_STREQ(gtk_widget_get_name(tabAlert.alert()->dialog()), "terminal.tab.action.failed");

    // A local value takes the place of a window's guest error here; the alert's dismissal callback
    // resets it, which shows that the callback ran.
    std::optional<std::string> guestError = "The invitation has expired.";
    auto guestAlert =
        Alert::failure(parent_, "guest.connection.start.failed", *guestError, [&] { guestError.reset(); });
    snapshot(guestAlert->dialog(), "sheets-guest-start-alert.png");
    // With a single button in the alert, Return closes it just as Escape does.
    pressKey(guestAlert->dialog(), "Return");
    ASSERT_TRUE(waitFor([&] { return !guestAlert->isOpen(); }));
    EXPECT_FALSE(guestError);
    // Both alerts hang on the same parent at once, so this checks that answering one neither
    // closes the other nor clears its error.
    EXPECT_TRUE(tabAlert.alert()->isOpen());
    EXPECT_TRUE(w->tabCreationError.get());

    snapshot(tabAlert.alert()->dialog(), "sheets-tab-action-alert.png");
    pressKey(tabAlert.alert()->dialog(), "Escape");
    ASSERT_TRUE(waitFor([&] { return !w->tabCreationError.get().has_value(); }));
    // Either outcome is accepted: the alert object may be released, or kept with its dialog
    // closed.
    EXPECT_FALSE(tabAlert.alert() && tabAlert.alert()->isOpen());
}

TEST_F(SheetsOnDisplay, ASheetRunsItsDismissalOnEscapeButNotWhenItsStateClosesIt) {
    int dismissals = 0;
    GtkWidget* confirmation = gtk_label_new("4 1 7 2 9 3");
    gtk_widget_set_name(confirmation, "pairing.personal.confirmation");
    auto sheet = std::make_unique<Sheet>(parent_, personalPairingContent(true, confirmation), "pairing.personal",
                                         [&] { ++dismissals; });
    GtkWidget* title = named(GTK_WIDGET(sheet->window()), "pairing.personal.title");
    ASSERT_TRUE(title);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(title)), localized("exchange.codes.compare"));
    EXPECT_TRUE(gtk_window_get_modal(sheet->window()));
    EXPECT_EQ(gtk_window_get_transient_for(sheet->window()), parent_);
    snapshot(GTK_WIDGET(sheet->window()), "sheets-personal-pairing.png");
    pressKey(GTK_WIDGET(sheet->window()), "Escape");
    ASSERT_TRUE(waitFor([&] { return dismissals == 1; }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(sheet->window())));

    // The new sheet is built before the assignment destroys the old one, so both exist for a
    // moment. The content is also built without a confirmation widget here.
    sheet = std::make_unique<Sheet>(parent_, personalPairingContent(false, nullptr), "pairing.personal",
                                    [&] { ++dismissals; });
    settle(sheet->window());
    // Closing and then destroying the sheet must both leave the dismissal unrun. Settling
    // afterwards gives a late event the chance to raise the count, which has to stay at the 1 from
    // Escape.
    sheet->close();
    sheet.reset();
    settle();
    EXPECT_EQ(dismissals, 1);
}

TEST_F(SheetsOnDisplay, TheGuestStartAlertShowsTheErrorAsItStandsAndClosingItClearsIt) {
    // The workspace is left empty because the alert follows only the navigation's guest error.
    auto navigation = std::make_shared<workspace::MacWindowNavigation>(
        std::make_shared<workspace::MacWorkspaceNavigation>(), std::weak_ptr<workspace::TerminalWorkspace>());
    GuestStartAlert alert(parent_, navigation);
    EXPECT_FALSE(alert.alert());
    // The error has the form of a text key, but a failure alert takes its message as it stands and
    // does not look it up.
    navigation->guestError.set("pairing.device.action");
    ASSERT_TRUE(alert.alert() && alert.alert()->isOpen());
    EXPECT_STREQ(gtk_widget_get_name(alert.alert()->dialog()), "guest.connection.start.failed");
    GtkWidget* close = named(alert.alert()->dialog(), "action.close");
    ASSERT_TRUE(close);
    pressKey(alert.alert()->dialog(), "Escape");
    // Waits for the error rather than the dialog, because clearing it is what lets the same error
    // be set and shown again.
    ASSERT_TRUE(waitFor([&] { return !navigation->guestError.get().has_value(); }));
    EXPECT_FALSE(alert.alert() && alert.alert()->isOpen());
}

TEST_F(SheetsOnDisplay, CloseTabOrWindowWaitsForAnAttachedAlertAndLetsAWorkspaceWindowDecide) {
    GtkWindow* current = GTK_WINDOW(gtk_window_new());
    // This extra reference keeps the object valid after the window is closed, so its visibility
    // can still be read at the end; the last line releases it.
    g_object_ref(current);
    gtk_window_present(current);
    settle(current);
    std::vector<GtkWindow*> workspaceCloses;
    bool isWorkspaceWindow = false;
    GtkWindow* focused = current;
    // Both callbacks read local variables by reference, so the test steers later calls by changing
    // `focused` and `isWorkspaceWindow`. Returning false means the window is not a workspace
    // window and is left to the action's own closing.
    auto actions = TerminalTextActions::create({
        .closeWorkspaceTabOrWindow =
            [&](GtkWindow* window) {
                if (!isWorkspaceWindow) return false;
                workspaceCloses.push_back(window);
                return true;
            },
        .window = [&] { return focused; },
    });
    auto alert = Alert::confirm(current, quitTexts(), nullptr);
    settle(current);
    EXPECT_TRUE(hasAttachedSheet(current));
    // Tried first with the window that has an alert attached, then with the alert itself focused.
    // Neither may close, although the workspace callback would decline both.
    actions->closeTabOrWindow();
    focused = GTK_WINDOW(alert->dialog());
    EXPECT_TRUE(isSheet(focused));
    actions->closeTabOrWindow();
    settle(current);
    EXPECT_TRUE(alert->isOpen()) << "an alert is not closed as a window";
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(current)));
    // The alert was created with a null callback, so ending it must work without one.
    alert->dismiss();
    settle(current);
    EXPECT_FALSE(hasAttachedSheet(current));

    focused = current;
    isWorkspaceWindow = true;
    // The callback returns true and takes over the close, so the window is recorded and stays
    // visible. With false, further down, the same call closes it.
    actions->closeTabOrWindow();
    EXPECT_EQ(workspaceCloses, std::vector<GtkWindow*>{current});
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(current)));
    isWorkspaceWindow = false;
    actions->closeTabOrWindow();
    settle();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(current))) << "any other window closes";
    g_object_unref(current);
}

TEST_F(SheetsOnDisplay, ThePersonalPairingSheetFollowsThePromptInTheMainWindowOnly) {
    // Glib::wrap below needs gtkmm's wrapper types registered, and GTK was initialised through its
    // C interface.
    Gtk::init_gtkmm_internals();
    ui::installStyles();
    Published<std::optional<session::PersonalPairingPrompt>> prompt;
    int cancels = 0;
    auto confirmation = [] { return gtk_label_new("confirmation"); };
    // Both sheets watch the same prompt and raise the same counter, so a cancel from either would
    // show. They hold the prompt by reference, which is why it is declared before them and
    // outlives them.
    PersonalPairingSheet other(parent_, false, prompt, confirmation, [&] { ++cancels; });
    PersonalPairingSheet main(parent_, true, prompt, confirmation, [&] { ++cancels; });
    EXPECT_FALSE(main.sheet());

    prompt.set(session::PersonalPairingPrompt{"Laptop", "", false, true});
    ASSERT_TRUE(main.sheet());
    EXPECT_FALSE(other.sheet()) << "a second window shows no personal pairing sheet";
    GtkWidget* title = named(GTK_WIDGET(main.sheet()->window()), "pairing.personal.title");
    ASSERT_TRUE(title);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(title)), localized("pairing.device.action"));
    prompt.set(session::PersonalPairingPrompt{"Laptop", "482913", false, true});
    // Reads the label found before the prompt changed: the open sheet updates its title in place,
    // so the pointer stays good.
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(title)), localized("exchange.codes.compare"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(Glib::wrap(title), localized("exchange.codes.compare"), "vexa-title-3"));
    snapshot(GTK_WIDGET(main.sheet()->window()), "sheets-personal-pairing-code.png");

    // The prompt going away closes the sheet without cancelling anything.
    prompt.set(std::nullopt);
    EXPECT_FALSE(main.sheet());
    settle();
    // Checked after settling, so a cancel that arrived late through the main loop would be counted
    // too.
    EXPECT_EQ(cancels, 0);

    // The user's dismissal cancels the pairing still shown.
    prompt.set(session::PersonalPairingPrompt{"Laptop", "482913", false, true});
    ASSERT_TRUE(main.sheet());
    pressKey(GTK_WIDGET(main.sheet()->window()), "Escape");
    // The prompt is still set when Escape arrives, which is the condition for `cancel` to run. The
    // count goes from 0 to 1, with nothing added by the window that is not the main one.
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
}

}  // namespace
}  // namespace vexa::app::views
