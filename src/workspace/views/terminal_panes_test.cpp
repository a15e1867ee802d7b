// The terminal panes with stand-in pages: what the remote pane's header and corner show, where its page's
// input, resizes and failures go, a reset display getting a fresh page, and when a finished program counts
// as seen.
#include "workspace/views/terminal_panes.h"

#include <gtest/gtest.h>

#include <tuple>

#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include "base/strings.h"
#include "platform/webview/webkit_web_view.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_display.h"
#include "terminal/terminal_surface.h"
#include "terminal/views/terminal_status_view.h"
#include "terminal/testing/fake_web_view.h"
#include "terminal/views/image_paste_feedback.h"
#include "terminal/views/terminal_web_view.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/settle.h"
#include "ui/testing/text_styles.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::workspace::views {
namespace {

using protocol::TerminalProgramStatus;
using protocol::TerminalState;
using testing::FakeAttachment;
using testing::FakePeerSession;
using S = RemoteHeaderStatus;

// The rows show the precedence. A render error beats a closed state and needs neither tabs nor
// selection. The empty-tabs text needs available tabs and an idle or active state, so the last row
// keeps its closed message although the list is empty too. Progress needs an opening and a
// selected pane; the same opening unselected says nothing.
TEST(TerminalPaneRules, theRemoteHeaderTakesTheFirstRuleThatApplies) {
    const auto empty = localized("terminal.remote.sessions.empty");
    const auto connecting = localized("terminal.shell.connecting");
    const std::optional<std::string> none;
    const struct {
        TerminalState state;
        std::optional<std::string> renderError;
        bool available, tabsEmpty, selected;
        S status;
    } cases[] = {
        {TerminalState::closed("Gone"), "The page broke", true, true, true, {S::Kind::text, "The page broke"}},
        {TerminalState::active(), "The page broke", false, false, false, {S::Kind::text, "The page broke"}},
        {TerminalState::idle(), none, true, true, false, {S::Kind::text, empty}},
        {TerminalState::active(), none, true, true, true, {S::Kind::text, empty}},
        {TerminalState::active(), none, false, true, true, {}},
        {TerminalState::active(), none, true, false, true, {}},
        {{TerminalState::Kind::opening, {}}, none, true, true, false, {}},
        {{TerminalState::Kind::opening, {}}, none, true, true, true, {S::Kind::progress, connecting}},
        {TerminalState::closed("The remote terminal ended."),
         none,
         true,
         true,
         true,
         {S::Kind::text, "The remote terminal ended."}},
    };
    // Kind, error and the three flags are streamed out to tell which row failed: the third row
    // ends in "-110", for no error, tabs available, list empty, not selected.
    for (const auto& c : cases)
        EXPECT_EQ(remoteHeaderStatus(c.state, c.renderError, c.available, c.tabsEmpty, c.selected), c.status)
            << int(c.state.kind) << " " << c.renderError.value_or("-") << c.available << c.tabsEmpty << c.selected;
}

// The view-only chip needs an active attachment whose input is refused. The last row refuses input
// as well, but on an inactive attachment, and so gets no badge.
TEST(TerminalPaneRules, theCornerOffersTheFitButtonBeforeTheViewOnlyChip) {
    const struct {
        bool canTake, active, input;
        RemoteCornerBadge badge;
    } cases[] = {
        {true, true, true, RemoteCornerBadge::fitToDevice},
        {false, true, false, RemoteCornerBadge::viewOnly},
        {false, true, true, RemoteCornerBadge::none},
        {false, false, false, RemoteCornerBadge::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remoteCornerBadge(c.canTake, c.active, c.input), c.badge) << c.canTake << c.active << c.input;
}

// A closed message is looked up as a text key, while a page's error is shown as it is.
TEST(TerminalPaneRules, aLocalPaneShowsItsPagesErrorBeforeItsClosedMessage) {
    EXPECT_EQ(shellPaneStatus(TerminalState::closed("terminal.closed.message"), std::string("Broken")), "Broken");
    EXPECT_EQ(shellPaneStatus(TerminalState::closed("terminal.closed.message"), std::nullopt),
              localized("terminal.closed.message"));
    // A message that is no known key comes back unchanged, so a closing text that is already
    // readable still shows.
    EXPECT_EQ(shellPaneStatus(TerminalState::closed("no.such.key"), std::nullopt), "no.such.key");
    EXPECT_EQ(shellPaneStatus(TerminalState::active(), std::nullopt), std::nullopt);
    EXPECT_EQ(tabChipLabel({Uuid::random(), 3, "build", std::nullopt, std::nullopt}), "3  build");
}

// The reader gets a test clock, so its wait moves only with advance() and both sides of the 800 ms
// limit can be checked exactly.
TEST(TerminalPaneRules, aCompletionIsSeenAfterItStayedOnScreenInTheActiveWindowFor800ms) {
    auto clock = std::make_shared<TestClock>();
    std::vector<terminal::TerminalCompletion> marked;
    TerminalCompletionReader reader([&](const auto& c) { marked.push_back(c); }, clock);
    const terminal::TerminalCompletion first{Uuid::random(), 100.0}, second{Uuid::random(), 200.0};

    reader.update(first, true);
    // 799 ms is one short of the delay, so a mark here would mean that the wait ended early.
    clock->advance(std::chrono::milliseconds(799));
    EXPECT_TRUE(marked.empty());
    // The window goes inactive just before the end; coming back waits the full time again.
    reader.update(first, false);
    clock->advance(std::chrono::milliseconds(10));
    reader.update(first, true);
    // If the wait had resumed where it stopped, 1 ms would have been enough and the mark would
    // already be there. Only a full restart leaves the list empty after another 799 ms.
    clock->advance(std::chrono::milliseconds(799));
    EXPECT_TRUE(marked.empty());
    // This brings the second wait to exactly 800 ms: the limit itself counts as reached.
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0], first);

    // Another completion in the meantime replaces the first: only it is marked.
    reader.update(first, true);
    reader.update(second, true);
    clock->advance(std::chrono::milliseconds(400));
    // The second completion has waited 400 of its 800 ms when the key goes away. That cancels the
    // wait, so the 2 s that follow add nothing and the count stays at the one mark from before.
    reader.update(std::nullopt, true);
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(marked.size(), 1u);
    // The same key coming back after the gap does not get its earlier 400 ms credited; it waits
    // the whole delay.
    reader.update(second, true);
    clock->advance(TerminalCompletionReader::delay);
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[1], second);
}

// Gives each test a connected fake peer whose attachment shows a real TerminalDisplay. Tests act
// on the display as its page would, or on the peer and attachment as the remote side would, and
// read the result from the pane. The panes are locals of the test bodies, so they are gone before
// TearDown drops these objects.
class TerminalPanes : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        // GTK needs a display before widgets can be made, so this comes first. A fatal failure in
        // SetUp makes gtest skip the test body.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        WorkspaceFixture::SetUp();
        peer = FakePeerSession::connectedViewer();
        // The cast is unchecked: it relies on the fake peer handing out a FakeAttachment as its
        // primary terminal.
        attachment = std::static_pointer_cast<FakeAttachment>(peer->primaryTerminal());
        display = terminal::TerminalDisplay::create(false);
        // The display must be on the attachment before a test builds its pane. The tests drive
        // this same object later to reach the pane.
        attachment->setDisplay(display);
    }
    void TearDown() override {
        // These references go before the base fixture is torn down, so that what they hold is not
        // released after it.
        attachment.reset();
        peer.reset();
        display.reset();
        WorkspaceFixture::TearDown();
    }
    // The web view that holds the display's current page.
    GtkWidget* page() {
        // The surface is asked for on each call, because reset() gives the display a new page and
        // a kept pointer would still name the old one.
        auto& surface = display->surface();
        return platform::webview::widgetOf(surface.webView());
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<FakePeerSession> peer;
    std::shared_ptr<FakeAttachment> attachment;
    std::shared_ptr<terminal::TerminalDisplay> display;
    // A finished run that started at 50.0. Its completion is the pair of this id and 50.0, which
    // is what later tests compare with.
    const protocol::TerminalTabInfo shell{Uuid::random(), 3, "build", TerminalProgramStatus::done, 50.0};
};

TEST_F(TerminalPanes, theRemotePagesInputResizesAndFailureGoToItsAttachment) {
    RemoteTerminalPane pane(peer, attachment, false, clock);
    pane.setSelected(true);
    attachment->open(shell);
    // The pane puts its handlers on the display, and the test calls them in place of the page.
    // Calling an empty std::function would throw, hence the fatal check first.
    ASSERT_TRUE(display->onInput);
    display->onInput(Bytes{'l', 's', '\r'});
    ASSERT_EQ(attachment->input.size(), 1u);
    EXPECT_EQ(attachment->input[0], (Bytes{'l', 's', '\r'}));
    ASSERT_TRUE(display->onRemoteResize);
    // Four different numbers, so that a swapped pair on the way to the attachment would show.
    display->onRemoteResize(120, 40, 118, 38);
    // Only the last resize is compared, so earlier ones do no harm; back() on an empty vector
    // would be undefined.
    ASSERT_FALSE(attachment->resizes.empty());
    EXPECT_EQ(attachment->resizes.back(), (std::array<int, 4>{120, 40, 118, 38}));

    // A failed page ends the attachment with its error, which the header shows.
    display->fail("The page broke");
    // One page failure has four effects: the attachment records the text once, a close goes out
    // for the tab that was open, the state becomes closed with the same text, and the header shows
    // it.
    ASSERT_EQ(attachment->failures, std::vector<std::string>{"The page broke"});
    EXPECT_EQ(attachment->closesSent, std::vector<Uuid>{shell.id});
    EXPECT_EQ(attachment->state().get(), TerminalState::closed("The page broke"));
    EXPECT_EQ(pane.status(), (S{S::Kind::text, "The page broke"}));
}

TEST_F(TerminalPanes, aFailureWithoutAnErrorTextEndsWithTheRemoteEndedText) {
    RemoteTerminalPane pane(peer, attachment, false, clock);
    attachment->open(shell);
    // The handler is called directly rather than through fail(), so the display has no error text
    // and the pane must supply the localized one itself.
    display->onFailure();
    EXPECT_EQ(attachment->failures, std::vector<std::string>{localized("control.remote.ended")});
}

TEST_F(TerminalPanes, aResetDisplaysNewPageIsPlacedInThePane) {
    // Real pages: the pane must move the display's new web view into itself.
    terminal::TerminalSurface::setWebViewFactory(nullptr);
    RemoteTerminalPane pane(peer, attachment, false, clock);
    GtkWidget* before = page();
    ASSERT_TRUE(before);
    EXPECT_TRUE(gtk_widget_is_ancestor(before, pane.widget()));
    display->reset();
    GtkWidget* after = page();
    ASSERT_TRUE(after);
    EXPECT_TRUE(gtk_widget_is_ancestor(after, pane.widget()));
    // The new page's input still reaches the attachment.
    display->onInput(Bytes{'x'});
    // Exactly one entry: after the reset the input arrives, and arrives once.
    EXPECT_EQ(attachment->input.size(), 1u);
}

// What a screen viewer may type into: a peer's page only while the peer allows input and the attachment
// is active; a page the pane replaced takes nothing.
TEST_F(TerminalPanes, aRemotePageTakesAScreenViewersInputOnlyWhileThePeerAllowsItIntoAnActiveAttachment) {
    std::vector<std::pair<GtkWidget*, std::function<bool()>>> pages;
    // The registrar is static and so shared by all web views. It holds a reference to `pages`, so
    // it must not outlive this test.
    terminal::TerminalWebView::setPageRegistrar(
        [&](GtkWidget* page, std::weak_ptr<terminal::TerminalDisplay>, std::function<bool()> takesInput) {
            pages.emplace_back(page, std::move(takesInput));
        });
    // A shared_ptr made from null with a deleter still runs that deleter at the end of the scope,
    // also when an ASSERT returns early. Being declared after `pages`, it removes the registrar
    // before the vector it refers to is destroyed.
    const std::shared_ptr<void> uninstall(nullptr, [](void*) { terminal::TerminalWebView::setPageRegistrar(nullptr); });
    RemoteTerminalPane pane(peer, attachment, false, clock);
    ASSERT_EQ(pages.size(), 1u);
    // Reads the newest page at each call, so the answer is always computed from the current state,
    // not remembered.
    const auto takes = [&] { return pages.back().second(); };
    EXPECT_FALSE(takes()) << "not yet open";
    attachment->open(shell);
    EXPECT_TRUE(takes());
    peer->remoteTerminalInputAllowed().set(false);
    EXPECT_FALSE(takes());
    peer->remoteTerminalInputAllowed().set(true);
    EXPECT_TRUE(takes());
    attachment->setState(TerminalState::closed("gone"));
    EXPECT_FALSE(takes());

    // The attachment is active again before the reset. That way the old page's refusal at the end
    // can only come from its having been replaced, since the new page accepts input under the same
    // conditions.
    attachment->setState(TerminalState::active());
    display->reset();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(gtk_widget_is_ancestor(pages.back().first, pane.widget()));
    EXPECT_TRUE(pages.back().second());
    EXPECT_FALSE(pages.front().second()) << "the replaced page";
}

TEST_F(TerminalPanes, theCornerShowsViewOnlyWithoutInputAndTheFitButtonWhenTheHostOffersIt) {
    RemoteTerminalPane pane(peer, attachment, false, clock);
    attachment->open(shell);
    EXPECT_EQ(pane.badge(), RemoteCornerBadge::none);
    peer->remoteTerminalInputAllowed().set(false);
    EXPECT_EQ(pane.badge(), RemoteCornerBadge::viewOnly);
    // Input is allowed again before size control is offered, so the view-only chip is out of the
    // way and the fit button appears for the offer alone.
    peer->remoteTerminalInputAllowed().set(true);
    attachment->offerSizeControl(true);
    ASSERT_EQ(pane.badge(), RemoteCornerBadge::fitToDevice);
    ASSERT_TRUE(gtk_widget_get_visible(pane.fitButton()));
    g_signal_emit_by_name(pane.fitButton(), "clicked");
    EXPECT_EQ(attachment->sizeControlTaken, 1);
}

TEST_F(TerminalPanes, anOpeningShowsProgressOnlyWhenSelectedAndAfterHalfASecond) {
    RemoteTerminalPane pane(peer, attachment, false, clock);
    attachment->setState({TerminalState::Kind::opening, {}});
    // A full second of opening passes while the pane is unselected. The 499 ms after the selection
    // still show nothing, so the half second counts from the moment the pane is both opening and
    // selected, not from the start of the opening.
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(pane.showsProgress());  // not selected
    pane.setSelected(true);
    clock->advance(std::chrono::milliseconds(499));
    EXPECT_FALSE(pane.showsProgress());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(pane.showsProgress());
    // An opening that ends sooner shows nothing; a new display revision waits again.
    attachment->setState(TerminalState::active());
    EXPECT_FALSE(pane.showsProgress());
    display->reset();
    attachment->setState({TerminalState::Kind::opening, {}});
    // 300 ms is less than the half second, and the attachment then becomes active. The further
    // second makes sure that the abandoned wait does not fire late.
    clock->advance(std::chrono::milliseconds(300));
    attachment->setState(TerminalState::active());
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(pane.showsProgress());
}

TEST_F(TerminalPanes, theTabBarListsThePeersTabsOnlyWhenAskedAndNotEmpty) {
    const protocol::TerminalTabInfo other{Uuid::random(), 4, "logs", std::nullopt, std::nullopt};
    // Both panes share one attachment and peer and differ only in the tab bar flag, so the flag
    // alone explains the different chips.
    RemoteTerminalPane hidden(peer, attachment, false, clock);
    RemoteTerminalPane shown(peer, attachment, true, clock);
    peer->setCatalogue({});
    EXPECT_TRUE(shown.chipLabels().empty());
    EXPECT_EQ(shown.status(), (S{S::Kind::text, localized("terminal.remote.sessions.empty")}));
    peer->setCatalogue({shell, other});
    EXPECT_TRUE(hidden.chipLabels().empty());
    EXPECT_EQ(shown.chipLabels(), (std::vector<std::string>{"3  build", "4  logs"}));
    // Chips keep the catalogue's order, so index 1 is "4  logs" and its tab is the one opened.
    shown.pressChip(1);
    EXPECT_EQ(attachment->opened, std::vector<Uuid>{other.id});
}

TEST_F(TerminalPanes, aChipMarksTheCurrentTabAndShowsItsStatusMutedOnceTheCompletionWasSeen) {
    // Recent runs: a status older than 100 minutes is muted whatever it is.
    const double now = terminal::secondsSince1970(std::chrono::system_clock::now());
    const protocol::TerminalTabInfo build{Uuid::random(), 3, "build", TerminalProgramStatus::done, now - 5};
    const protocol::TerminalTabInfo logs{Uuid::random(), 4, "logs", std::nullopt, std::nullopt};
    const protocol::TerminalTabInfo test{Uuid::random(), 5, "test", TerminalProgramStatus::working, now - 40};
    peer->setCatalogue({build, logs, test});
    RemoteTerminalPane pane(peer, attachment, true, clock);
    attachment->open(logs);
    const std::string done = localized("terminal.status.done");
    // The spoken form of a tab, made from its own localized format and not from the chip's visible
    // label. A status follows after a comma; a tab without one has no trailing comma.
    const auto number = [](int n, const char* title) {
        return localizedFormat("terminal.tab.number.title", {std::to_string(n), title});
    };
    auto chips = pane.chips();
    ASSERT_EQ(chips.size(), 3u);
    EXPECT_EQ((std::vector<bool>{chips[0].current, chips[1].current, chips[2].current}),
              (std::vector<bool>{false, true, false}));
    // A tab without a program status has a null status view, so it must be checked before it is
    // used.
    ASSERT_TRUE(chips[0].status && !chips[1].status && chips[2].status);
    EXPECT_EQ(chips[0].accessibleLabel, number(3, "build") + ", " + done);
    EXPECT_EQ(chips[1].accessibleLabel, number(4, "logs"));
    EXPECT_EQ(chips[2].accessibleLabel, number(5, "test") + ", " + localized("terminal.status.working"));
    // Colours become tuples, which gtest can compare and print.
    const auto rgb = [](terminal::Rgb c) { return std::tuple{c.r, c.g, c.b}; };
    const auto badge = [&](terminal::BadgeColor c) { return rgb(terminal::rgbOf(c, false)); };
    EXPECT_EQ(rgb(chips[0].status->colour()), badge(terminal::BadgeColor::success));
    EXPECT_EQ(rgb(chips[2].status->colour()), badge(terminal::BadgeColor::orange));

    // Seen: muted, and a screen reader hears that it was; the label still reads the plain title.
    peer->markCompletionViewed(build.id, build.statusStartedAt);
    // chips() returns copies holding plain pointers to views that the pane owns. The bar may have
    // been rebuilt since, so the list is fetched again instead of using the old pointers.
    chips = pane.chips();
    ASSERT_TRUE(chips[0].status);
    EXPECT_EQ(rgb(chips[0].status->colour()), badge(terminal::BadgeColor::muted));
    // The visible status still says done; only its colour and the accessible label tell that the
    // run was seen.
    EXPECT_NE(chips[0].status->text().find(done), std::string::npos) << chips[0].status->text();
    EXPECT_EQ(chips[0].accessibleLabel, number(3, "build") + ", " + localized("terminal.status.done.viewed"));
}

TEST_F(TerminalPanes, theShownTabsCompletionIsMarkedOnlyWhileThePeerStillListsIt) {
    peer->setCatalogue({shell});
    RemoteTerminalPane pane(peer, attachment, false, clock);
    attachment->open(shell);
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(peer->viewed.empty());  // not selected
    pane.setSelected(true);
    clock->advance(TerminalCompletionReader::delay);
    ASSERT_EQ(peer->viewed.size(), 1u);
    EXPECT_EQ(peer->viewed[0].first, shell.id);

    // The program runs again and finishes anew; it changes before 0.8 s: nothing is marked.
    peer->viewed.clear();
    auto again = shell;
    // Same tab, later start: 60.0 instead of 50.0 makes this a new completion with its own 0.8 s
    // wait.
    again.statusStartedAt = 60.0;
    peer->setCatalogue({again});
    clock->advance(std::chrono::milliseconds(400));
    auto working = shell;
    working.status = TerminalProgramStatus::working;
    // A working tab offers no completion, so the wait that had reached 400 ms is cancelled.
    peer->setCatalogue({working});
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(peer->viewed.empty());

    // Marking checks again: a completion the peer no longer lists, or a tab not shown, marks nothing.
    peer->setCatalogue({again});
    // The tab is right but the start is that of the earlier run, while the peer now lists 60.0.
    // The next call has the right start but an unknown tab id. Both parts must match.
    markAttachmentCompletion(*peer, *attachment, {shell.id, 50.0});
    markAttachmentCompletion(*peer, *attachment, {Uuid::random(), 60.0});
    EXPECT_TRUE(peer->viewed.empty());
    markAttachmentCompletion(*peer, *attachment, {shell.id, 60.0});
    // The clock has not moved since the catalogue was set, so the pane's own reader cannot have
    // added this entry.
    EXPECT_EQ(peer->viewed.size(), 1u);
}

TEST_F(TerminalPanes, aLocalPaneShowsItsPagesErrorAndAFreshPageAfterAReset) {
    auto session = terminal::LocalTerminalSession::create("/");
    ShellTerminalPane pane(session, clock);
    EXPECT_EQ(pane.statusText(), "");
    pane.display()->fail("Broken page");
    EXPECT_EQ(pane.statusText(), "Broken page");
    // The page after the reset is a real one, which the pane must move into itself.
    terminal::TerminalSurface::setWebViewFactory(nullptr);
    pane.display()->reset();
    auto& fresh = pane.display()->surface();
    GtkWidget* page = platform::webview::widgetOf(fresh.webView());
    ASSERT_TRUE(page);
    EXPECT_TRUE(gtk_widget_is_ancestor(page, pane.widget()));
}

// The stand-in page of a display, made ready and shown.
terminal::testing::FakeWebView& readyPage(terminal::TerminalDisplay& display) {
    // A cast to a reference throws if the page is not a fake one, so this helper cannot be used
    // once the web view factory has been cleared.
    auto& page = dynamic_cast<terminal::testing::FakeWebView&>(display.surface().webView());
    display.surface().updateActivity();
    page.post({{"type", "ready"}});
    return page;
}

// The fake page files its last arguments under the script text. This must therefore match the web
// view's call character for character, or the lookups below find no arguments.
constexpr const char* kLinksCall = "peerTerminal.setWebLinksEnabled(web); peerTerminal.setSharedPathRoots(roots, home)";

TEST_F(TerminalPanes, webLinksAreOnAndReachTheComposerOnlyWhileThePeerAllowsItsBrowser) {
    RemoteTerminalPane pane(peer, attachment, false, clock);
    pane.setSelected(true);
    attachment->open(shell);
    std::vector<std::string> opened;
    peer->browserAllowed().set(false);
    pane.setLinks({.openURL = [&](const std::string& url) { opened.push_back(url); }});
    auto& page = readyPage(*display);
    const platform::webview::Json click = {{"type", "openURL"}, {"url", "https://example.org/docs"}};

    // The click is posted although links are off, as a page that has not caught up might do. The
    // program side has to drop it by itself.
    page.post(click);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(page.lastArguments[kLinksCall]["web"], false);

    // The permission change reaches the loaded page at once, without new links being set or the
    // page being reloaded.
    peer->browserAllowed().set(true);
    EXPECT_EQ(page.lastArguments[kLinksCall]["web"], true);
    page.post(click);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/docs"});

    peer->browserAllowed().set(false);
    EXPECT_EQ(page.lastArguments[kLinksCall]["web"], false);
    page.post(click);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(TerminalPanes, aSharedFolderPathOpensTheSheetOrTheComposersBrowserAndClosingForgetsIt) {
    RemoteTerminalPane pane(peer, attachment, false, clock);
    pane.setSelected(true);
    attachment->open(shell);
    ChangeSignal linksChanged;
    std::vector<std::string> roots{"/srv/share"};
    auto links = [&](RemotePaneLinks::OpenLocation open) -> std::optional<terminal::TerminalFileLinks> {
        if (roots.empty()) return std::nullopt;
        // In this test a location is simply the path as a std::string. The any_casts below depend
        // on that exact type and would throw on another.
        return terminal::TerminalFileLinks{roots, "/home/me", [open](const std::string& path) { open(path); }};
    };
    pane.setLinks({.fileLinks = links, .changed = &linksChanged});
    auto& page = readyPage(*display);
    EXPECT_EQ(page.lastArguments[kLinksCall]["roots"], platform::webview::Json::array({"/srv/share"}));
    auto click = [&](const char* path) { page.post({{"type", "openSharedPath"}, {"path", path}}); };

    // The page may ask for a path outside the shared roots; it is refused on this side, so no
    // sheet opens.
    click("/etc/passwd");
    EXPECT_FALSE(pane.fileSheet());
    click("/srv/share/notes.txt");
    ASSERT_TRUE(pane.fileSheet());
    ASSERT_TRUE(pane.fileLocation());
    EXPECT_EQ(std::any_cast<std::string>(*pane.fileLocation()), "/srv/share/notes.txt");
    ui::testing::settleWindow(pane.fileSheet());
    ui::testing::savePng(pane.fileSheet(), ui::testing::artifacts() / "pane-file-sheet.png");
    // Its window's close forgets the location.
    gtk_window_close(GTK_WINDOW(pane.fileSheet()));
    EXPECT_FALSE(pane.fileSheet());
    EXPECT_FALSE(pane.fileLocation());
    click("/srv/share/notes.txt");
    ASSERT_TRUE(pane.fileSheet());
    pane.closeFileSheet();
    EXPECT_FALSE(pane.fileSheet());
    EXPECT_FALSE(pane.fileLocation());

    // A composer that takes the location gets it instead of the sheet.
    std::vector<std::string> taken;
    // setLinks replaces the whole set, so `fileLinks` and `changed` have to be given again along
    // with the new handler.
    pane.setLinks({.fileLinks = links,
                   .onOpenFile = [&](std::any location) { taken.push_back(std::any_cast<std::string>(location)); },
                   .changed = &linksChanged});
    click("/srv/share/a.txt");
    EXPECT_EQ(taken, std::vector<std::string>{"/srv/share/a.txt"});
    EXPECT_FALSE(pane.fileSheet());

    // The peer stops sharing its paths: none is clickable any more.
    roots.clear();
    // The lambda reads `roots` by reference, but the pane asks it again only when told, so
    // emptying the vector has no effect until this signal.
    linksChanged.emit();
    EXPECT_EQ(page.lastArguments[kLinksCall]["roots"], platform::webview::Json::array());
    click("/srv/share/b.txt");
    EXPECT_EQ(taken.size(), 1u);
}

// An upload that runs until it is cancelled.
Task<void> endlessUpload() { co_await sleepFor(std::chrono::hours(1)); }

TEST_F(TerminalPanes, theHeadersTextsShowInTheirTextStyles) {
    // GTK was started through its C call, so gtkmm's wrapper tables must be set up separately
    // before Glib::wrap is used below.
    Gtk::init_gtkmm_internals();
    ui::installStyles();
    const double now = terminal::secondsSince1970(std::chrono::system_clock::now());
    const protocol::TerminalTabInfo build{Uuid::random(), 3, "build", TerminalProgramStatus::done, now - 5};
    peer->setCatalogue({build});
    // Refusing input brings up the view-only chip, whose text is one of those checked. The
    // catalogue supplies the tab and status texts, and the running upload the banner's.
    peer->remoteTerminalInputAllowed().set(false);
    RemoteTerminalPane pane(peer, attachment, true, clock);
    attachment->open(build);
    pane.display()->uploadImage(endlessUpload);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
    gtk_window_set_child(GTK_WINDOW(window), pane.widget());
    gtk_window_present(GTK_WINDOW(window));
    ui::testing::settleWindow(window);
    ASSERT_EQ(pane.chips().size(), 1u);
    ui::testing::expectTextStyles(Glib::wrap(pane.widget()), {{localized("control.view.only"), "vexa-caption"},
                                                       {pane.chips()[0].label, "vexa-callout"},
                                                       {localized("terminal.status.done"), "vexa-caption-2"},
                                                       {localized("terminal.image.paste.uploading"), "vexa-callout"}});
    ui::testing::savePng(window, ui::testing::artifacts() / "pane-header-text-styles.png");
    // The upload would otherwise sleep for an hour; cancelling ends it before the pane goes away.
    g_signal_emit_by_name(const_cast<terminal::TerminalImagePasteFeedback&>(pane.pasteFeedback()).cancelButton(),
                          "clicked");
    // The pane is taken out first so that destroying the window does not take the pane's widget
    // with it. Draining the main loop then runs what is still queued.
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
    MainLoop::drain();
}

TEST_F(TerminalPanes, bothPanesShowAnUploadWithItsCancelAndAFailureUntilItIsDismissed) {
    auto session = terminal::LocalTerminalSession::create("/");
    auto local = std::make_unique<ShellTerminalPane>(session, clock);
    auto remote = std::make_unique<RemoteTerminalPane>(peer, attachment, false, clock);
    struct Shown {
        const char* name;
        GtkWidget* widget;
        std::shared_ptr<terminal::TerminalDisplay> display;
        const terminal::TerminalImagePasteFeedback* feedback;
    };
    const Shown panes[] = {{"local", local->widget(), local->display(), &local->pasteFeedback()},
                           {"remote", remote->widget(), remote->display(), &remote->pasteFeedback()}};
    for (const auto& pane : panes) {
        GtkWidget* window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
        gtk_window_set_child(GTK_WINDOW(window), pane.widget);
        gtk_window_present(GTK_WINDOW(window));
        // The pane exposes its feedback as const, while the test has to press its buttons.
        auto& feedback = *const_cast<terminal::TerminalImagePasteFeedback*>(pane.feedback);

        EXPECT_FALSE(gtk_widget_get_visible(feedback.banner())) << pane.name;
        pane.display->uploadImage(endlessUpload);
        EXPECT_TRUE(gtk_widget_get_visible(feedback.banner())) << pane.name;
        ui::testing::settleWindow(window);
        ui::testing::savePng(window, ui::testing::artifacts() / (std::string("pane-paste-uploading-") + pane.name + ".png"));
        g_signal_emit_by_name(feedback.cancelButton(), "clicked");
        EXPECT_FALSE(pane.display->uploadingTerminalImage().get()) << pane.name;
        EXPECT_FALSE(gtk_widget_get_visible(feedback.banner())) << pane.name;

        const std::string refusal = localized("paste.image.dimensions.too.large");
        pane.display->imagePasteError().set(refusal);
        ASSERT_TRUE(feedback.alert()) << pane.name;
        // The alert belongs to the window that holds the pane, which is why the pane is placed in
        // a presented window before the error is set.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(feedback.alert())), GTK_WINDOW(window));
        gchar* message = nullptr;
        // g_object_get hands over a newly allocated copy of the string, which g_free releases
        // below.
        g_object_get(feedback.alert(), "secondary-text", &message, nullptr);
        EXPECT_EQ(std::string(message ? message : ""), refusal);
        g_free(message);
        ui::testing::settleWindow(feedback.alert());
        ui::testing::savePng(feedback.alert(),
                             ui::testing::artifacts() / (std::string("pane-paste-failed-") + pane.name + ".png"));
        // Close answers the alert: the error goes, and the next one opens it again.
        gtk_dialog_response(GTK_DIALOG(feedback.alert()), GTK_RESPONSE_CANCEL);
        EXPECT_FALSE(feedback.alert()) << pane.name;
        EXPECT_FALSE(pane.display->imagePasteError().get()) << pane.name;
        pane.display->imagePasteError().set(localized("files.operation.busy"));
        EXPECT_TRUE(feedback.alert()) << pane.name;
        // The alert follows the error value in both directions: answering it clears the error, and
        // clearing the error closes it without an answer.
        pane.display->imagePasteError().set(std::nullopt);
        EXPECT_FALSE(feedback.alert()) << pane.name;
        gtk_window_set_child(GTK_WINDOW(window), nullptr);
        gtk_window_destroy(GTK_WINDOW(window));
    }
}

}  // namespace
}  // namespace vexa::workspace::views
