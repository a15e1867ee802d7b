// The remote browser page in a window, over a tunnel pair whose host side dials a python3 web server of
// this machine: real WebKit tabs, real pages, the page's own find. PNGs of each state go to
// build/test-artifacts/browser-window-<state>.png.
#include "browser/views/remote_browser_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/notification_center.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "base/testing/reserved_port.h"
#include "browser/socket_relay.h"
#include "browser/testing/tunnel_pair.h"
#include "browser/testing/web_server.h"
#include "browser/views/remote_browser_parts.h"
#include "browser/window_layout.h"
#include "pairing/peer_data_hooks.h"
#include "platform/net/testing/test_certificates.h"
#include "platform/webview/webkit_browsing_view.h"
#include "ui/testing/text_styles.h"
#include "ui/symbols.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::browser::views {
namespace {

using platform::webview::WebsiteDataStore;
using FindInfo = std::map<std::string, std::string>;

// Kept while the value lives: a probe's port, once closed, is anyone's again.
::vexa::testing::ReservedPort freePort() { return {}; }

// Whether a server listens on 127.0.0.1:port now.
bool accepts(std::uint16_t port) {
    // The connect call blocks until it succeeds or fails, so a probe needs no main loop. No GError
    // is passed, which leaves the null connection as the sign of failure. The connection holds its
    // own references, so the client can be released before the result is looked at.
    GSocketClient* client = g_socket_client_new();
    GSocketConnection* connection = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
    g_object_unref(client);
    if (!connection) return false;
    // A successful probe is a real connection that the server sees open and close, so it is closed
    // explicitly before the last reference goes.
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    return true;
}

// Walks the tree depth first, parent before children, and appends to `out` without clearing it. An
// unmapped widget ends its branch, because GTK maps no child under an unmapped parent. A null root
// adds nothing.
void collectMapped(Gtk::Widget* root, const std::string& name, std::vector<Gtk::Widget*>& out) {
    if (!root || !root->get_mapped()) return;
    if (root->get_name().raw() == name) out.push_back(root);
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        collectMapped(child, name, out);
}

// The result is in tree order, so the first entry is the first such widget in the layout. The
// pointers are borrowed from the tree and hold only until it is rebuilt.
std::vector<Gtk::Widget*> allMapped(Gtk::Widget* root, const std::string& name) {
    std::vector<Gtk::Widget*> out;
    collectMapped(root, name, out);
    return out;
}

// Each test gets its own folder of pages, web server, tunnel pair and in-memory settings. A page
// goes from a view through the pair's viewer session to the host side, whose dial function is
// toServer(). Windows opened in one test share the pair and the settings, so a change made in one
// can be observed in another.
class BrowserWindow : public ui::testing::WindowTest {
protected:
    // The word counts in these pages matter to the find test: index.html has "apple" three times
    // and "cherry" once, and other.html has "cherry" once, so a search for it still succeeds after
    // moving from one page to the other.
    void SetUp() override {
        WindowTest::SetUp();
        folder_ = std::filesystem::temp_directory_path() / ("browser-window-" + Uuid::random().string());
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "index.html") << "<html><head><title>Fruit list</title></head><body><h1>Fruit</h1>"
                                                 "<p>apple banana apple cherry apple</p></body></html>\n";
        std::ofstream(folder_ / "other.html")
            << "<html><head><title>Other page</title></head><body><p>cherry only</p></body></html>\n";
        // The title is empty on purpose: it makes the bookmark fall back to the host name, and it
        // is why loadInto() can be told not to wait for a title.
        std::ofstream(folder_ / "blank.html") << "<html><head><title></title></head><body>x</body></html>\n";
        // The page comes from localhost:port_ but its image asks for localhost:otherPort_, so
        // loading it makes the page want a port it was not opened with. That request is what
        // brings up the port notice.
        std::ofstream(folder_ / "ports.html") << "<html><head><title>Ports</title></head><body><p>api</p>"
                                                 "<img src='http://localhost:"
                                              << otherPort_ << "/a.png'></body></html>\n";
        // Two images on two different ports, so that the notice has more than one port to offer at
        // once.
        std::ofstream(folder_ / "several.html")
            << "<html><head><title>Several</title></head><body><p>api</p>"
               "<img src='http://localhost:"
            << fourthPort_ << "/a.png'><img src='http://localhost:" << thirdPort_ << "/b.png'></body></html>\n";
        // The server starts once the pages are written. If it has no port, the fatal assertion
        // ends SetUp, the test body is skipped, and TearDown still runs.
        server_ = std::make_unique<testing::WebServer>(folder_);
        ASSERT_NE(server_->port(), 0);
        // The predicate reads `paired_` each time it is called instead of capturing its value, so
        // a test can unpair the peer while lists are open. The id "PEER" must match the settings
        // key and the signal argument used by the unpairing test.
        pair_.viewerSide->bookmarkList = [this] {
            return BrowserBookmarks::create("PEER", pair_.viewerSide->settings, [this] { return paired_; });
        };
        pair_.ready();
    }
    // The windows hold the views only as children while `views_` owns them, so the views are
    // destroyed first and leave their windows by themselves. The loop is drained while the server
    // and the pair still exist, because a pending callback may need them. The folder goes last,
    // when no server reads from it.
    void TearDown() override {
        for (auto& w : windows_) w->hide();
        views_.clear();
        windows_.clear();
        WindowTest::TearDown();
        MainLoop::drain();
        server_.reset();
        std::filesystem::remove_all(folder_);
    }
    BrowserTunnelSession::Dial toServer() {
        return [this](std::string, std::uint16_t, std::shared_ptr<BrowserTunnelStream> stream, bool tls) {
            return connectStream("127.0.0.1", tlsPort_ ? tlsPort_->port() : server_->port(), std::move(stream), tls);
        };
    }
    std::string address(const std::string& page) const {
        return "http://localhost:" + std::to_string(port_) + "/" + page;
    }
    // Without `tabs` the view gets a fresh list on the pair's viewer session; a test that wants to
    // look at the list after the view is gone passes its own. The returned reference stays valid
    // when more windows are opened, because `views_` stores pointers and growing it does not move
    // the views.
    RemoteBrowserView& open(int width = 900, int height = 600, std::optional<bool> selected = std::nullopt,
                            std::shared_ptr<RemoteBrowserTabs> tabs = nullptr) {
        RemoteBrowserView::Options options;
        options.session = pair_.viewer;
        options.tabs =
            tabs ? tabs
                 : RemoteBrowserTabs::create(
                       pair_.viewer,
                       webTabs(pair_.viewer, RemoteBrowserWebTab::Environment::standard(preferences_, rules_)),
                       std::nullopt, [](std::optional<Uuid>) { return WebsiteDataStore::open(std::nullopt); });
        options.workspaceSelected = selected;
        // The counter belongs to the fixture, so it adds up the back requests of all views a test
        // opens.
        options.onBack = [this] { ++backs_; };
        options.preferences = preferences_;
        // The same object carries the find commands of post(), so this is what connects those
        // notifications to the view.
        options.application = application_;
        auto window = std::make_unique<Gtk::Window>();
        window->set_default_size(width, height);
        auto view = std::make_unique<RemoteBrowserView>(std::move(options));
        window->set_child(*view);
        window->present();
        // The reference is taken before the pointer is moved into `views_`. View and window are
        // pushed together, so the same index in both vectors means the same page, and settle()
        // then includes the new window.
        auto& shown = *view;
        views_.push_back(std::move(view));
        windows_.push_back(std::move(window));
        settle();
        return shown;
    }
    // The test's windows have caught up with what it asked of them.
    void settle() {
        // Hidden windows are passed over, because some tests hide a window and settle again to see
        // what that did.
        for (auto& window : windows_)
            if (window->get_visible()) ui::testing::settleWindow(GTK_WIDGET(window->gobj()));
    }
    // The view must still be inside its window: the cast result is dereferenced without a check,
    // and a view without a root would give null.
    Gtk::Window& windowOf(RemoteBrowserView& view) { return *dynamic_cast<Gtk::Window*>(view.get_root()); }
    // `title` none: the page has an empty one.
    bool loadInto(RemoteBrowserView& view, const std::string& page, std::optional<std::string> title) {
        // The tab is fetched once, so the wait stays with it even if the selection changes
        // meanwhile. Address, loading state and title are all checked because they need not change
        // together: an address alone could be true while the old title still shows. A timeout
        // returns false, so callers assert on the result.
        auto tab = view.selectedTab();
        tab->load(address(page));
        return MainLoop::runUntil(
            [&] { return tab->url() == address(page) && !tab->loading() && (!title || tab->title() == title); },
            std::chrono::seconds(30));
    }
    // Settles first so that the picture shows the state just asserted. The tests do not check the
    // result: the PNG is there to be looked at, and a failed save does not fail a test.
    bool shot(RemoteBrowserView& view, const std::string& state) {
        settle();
        return ui::testing::saveWindowPng(windowOf(view),
                                          ui::testing::artifacts() / ("browser-window-" + state + ".png"));
    }
    // A find command of the page's application.
    void post(const void* tabs, const std::string& action) {
        // The sender is the address of a tab list and serves as its identity. A view acts on
        // commands that carry its own list and ignores others, which the find test checks with an
        // unrelated address.
        application_->notifications().post(browserFindAction, tabs, FindInfo{{"action", action}});
    }
    // Runs the main loop until the widget's window has painted a frame begun after this call: what was
    // built or resized before it has then been allocated (the frame's layout comes before its paint).
    bool paintedFrame(Gtk::Widget& widget) {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget.gobj());
        // A widget has a frame clock only while it is realized, so a view whose window is not
        // shown fails at once instead of waiting out the timeout.
        if (!clock) return false;
        bool painted = false;
        // The swapped connection passes the address of the flag as the first argument, which is
        // why the handler takes a bool*. The unary plus turns the lambda into the plain function
        // pointer that G_CALLBACK needs.
        const gulong handler = g_signal_connect_swapped(
            clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
        // Asks for a frame even when nothing has changed; on an idle window no frame would be
        // painted and the wait would run into its timeout.
        gtk_widget_queue_draw(widget.gobj());
        const bool done = MainLoop::runUntil([&] { return painted; }, std::chrono::seconds(60));
        // Disconnected on success and on timeout alike, because the handler writes to a local
        // variable that is gone after the return.
        g_signal_handler_disconnect(clock, handler);
        return done;
    }
    // The answer has three states: none means no result yet, true a match, false no match. The
    // wait returns at once if the wanted value is already there, so a caller repeating a search
    // with the same outcome must watch the request counter to know that a new one ran.
    bool waitForMatch(RemoteBrowserView& view, std::optional<bool> expected) {
        return MainLoop::runUntil([&] { return view.search()->matchFound.get() == expected; },
                                  std::chrono::seconds(10));
    }

    ::vexa::testing::ReservedPort otherPort_ = freePort(), thirdPort_ = freePort(), fourthPort_ = freePort();
    std::filesystem::path folder_;
    std::unique_ptr<testing::WebServer> server_;
    testing::Pair pair_{toServer()};
    // Kept in memory, so preferences and bookmarks of one test do not reach the next. It must be
    // declared before `preferences_`, whose initializer uses it, since members are initialized in
    // declaration order.
    std::shared_ptr<UserDefaults> application_ = UserDefaults::inMemory();
    std::shared_ptr<BrowserPreferences> preferences_ = std::make_shared<BrowserPreferences>(application_);
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules_ =
        std::make_shared<platform::webview::DeferredContentRuleStore>(
            platform::webview::ContentRuleStore::defaultFolder());
    ::vexa::testing::ReservedPort port_ = freePort();
    std::optional<::vexa::testing::ReservedPort> tlsPort_;  // set: every dial reaches this TLS server instead
    // Read by the bookmark lists through the predicate set in SetUp; setting it to false is the
    // first step of unpairing.
    bool paired_ = true;
    int backs_ = 0;
    // Parallel to `windows_`: entry i sits in window i. Both are emptied in TearDown, views first.
    std::vector<std::unique_ptr<RemoteBrowserView>> views_;
    std::vector<std::unique_ptr<Gtk::Window>> windows_;
};

// Without bookmarks the start page shows the first help that fits the window's height, at most 420 wide
// with its padding outside; the title names the host computer when its name is known.
TEST_F(BrowserWindow, WindowStartPageFallsBackFromTheFullHelpAsTheWindowShrinks) {
    struct Case {
        int width, height;
        std::optional<std::string> macName;
        int alternative;  // 0 full, 1 short, 2 short and scrolling
        const char* name;
    };
    // Height alone moves the choice here: at width 760 the heights 640, 280 and 100 give
    // alternatives 0, 1 and 2. The last case keeps the height of 640 with half the width and still
    // gets the full help, so narrowness is handled by wrapping the texts.
    const Case cases[] = {{760, 640, "Studio", 0, "start-tall"},
                          {760, 280, std::nullopt, 1, "start-short"},
                          {760, 100, std::nullopt, 2, "start-tiny"},
                          {380, 640, "Studio", 0, "start-narrow"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the window is opened, since the start page is built with the name. Windows of
        // earlier cases stay open until TearDown.
        pair_.viewerSide->name = c.macName;
        auto& view = open(c.width, c.height);
        auto* empty = ui::testing::findMapped(&view, "browser.start.empty");
        ASSERT_TRUE(empty);
        // All alternatives are children of the container at the same time, and one of them is
        // child-visible. Every visible index is collected, so that comparing with a one-element
        // list fails both when none is shown and when two are.
        std::vector<int> shown;
        Gtk::Widget* chosen = nullptr;
        int index = 0;
        for (auto* child = empty->get_first_child(); child; child = child->get_next_sibling(), ++index)
            if (child->get_child_visible()) {
                shown.push_back(index);
                chosen = child;
            }
        ASSERT_EQ(shown, std::vector<int>{c.alternative});
        auto* title = dynamic_cast<Gtk::Label*>(ui::testing::findMapped(chosen, "browser.start.title"));
        ASSERT_TRUE(title);
        EXPECT_EQ(title->get_text().raw(), c.macName ? localizedFormat("browser.start.via", {*c.macName})
                                                     : localized("browser.start.via.unnamed"));
        EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(title->gobj())), GTK_ACCESSIBLE_ROLE_HEADING);
        // The GTK check returns null when the property has the expected value and otherwise a
        // newly allocated text with the actual one. Null is therefore the good result, and the
        // text has to be freed; g_free accepts null.
        char* named = gtk_test_accessible_check_property(GTK_ACCESSIBLE(title->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                         title->get_text().c_str());
        EXPECT_EQ(named, nullptr) << "a header is read by its text: " << named;
        g_free(named);
        auto* examples = ui::testing::findMapped(chosen, "browser.start.examples");
        EXPECT_EQ(examples != nullptr, c.alternative == 0);
        if (examples) {
            // Read as one element: its caption and the three examples, none of its lines on its own.
            char* fault = gtk_test_accessible_check_property(
                GTK_ACCESSIBLE(examples->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                (localized("browser.start.examples") + ", localhost:3000, 192.168.1.10:8080, dashboard.example").c_str());
            EXPECT_EQ(fault, nullptr) << fault;
            g_free(fault);
            // The lines must be hidden from assistive technologies because the group's label
            // already contains their texts; otherwise a screen reader would read each example
            // twice.
            for (auto* line = examples->get_first_child(); line; line = line->get_next_sibling()) {
                fault = gtk_test_accessible_check_state(GTK_ACCESSIBLE(line->gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE);
                EXPECT_EQ(fault, nullptr) << fault;
                g_free(fault);
            }
        }
        if (c.alternative == 0)
            ui::testing::expectTextStyles(chosen, {{title->get_text(), "vexa-title-3"},
                                                   {localized("browser.start.hint"), "vexa-callout"},
                                                   {localized("browser.start.examples"), "vexa-caption"},
                                                   {"localhost:3000", "vexa-callout"},
                                                   {localized("browser.bookmarks.empty"), "vexa-footnote"}});
        // The column of texts: never wider than 420, nor than the window less its padding.
        auto* column = title->get_parent();
        ASSERT_TRUE(column);
        // Two limits apply and the smaller one decides. At width 760 the window would allow 760 -
        // 48 = 712, so 420 is the limit; at width 380 it allows 332, which is below 420. The lower
        // bound of 150 catches a column that has collapsed to almost nothing.
        EXPECT_LE(column->get_width(), 420);
        EXPECT_LE(column->get_width(), c.width - 48);
        EXPECT_GT(column->get_width(), 150);
        if (c.alternative == 2) {
            // In this alternative the scroller is the child itself, not something inside it, so
            // the cast is made on `chosen`. Its bounds are taken relative to the canvas to show
            // that it fills the canvas height exactly, without being centred.
            auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(chosen);
            ASSERT_TRUE(scroller);
            const auto vertical = scroller->get_vadjustment();
            EXPECT_GT(vertical->get_upper(), vertical->get_page_size()) << "what does not fit scrolls";
            graphene_rect_t bounds;
            ASSERT_TRUE(gtk_widget_compute_bounds(chosen->gobj(), GTK_WIDGET(view.canvas().gobj()), &bounds));
            EXPECT_EQ(bounds.origin.y, 0) << "it scrolls from the top of the canvas";
            EXPECT_EQ(bounds.size.height, view.canvas().get_height());
        }
        shot(view, c.name);
    }
}

// With bookmarks the start page shows one tile each, in as many columns of at least 166 as fit in a
// column at most 760 wide less its padding; a tile opens its address in the same tab.
TEST_F(BrowserWindow, BookmarkTilesFlowIntoTheColumnsThatFitAndOpenInTheSameTab) {
    struct Case {
        int width;
        std::size_t columns;
        const char* name;
    };
    // The tiles get the canvas width less 36, at most 760. At 1100 that is 760, where five tiles
    // of 166 would need 830, so four fit. At 560 it is 524, and three tiles need 498 before any
    // gap between them; two are expected. At 330 it is 294, less than the 332 of two tiles.
    const Case cases[] = {{1100, 4, "start-tiles"}, {560, 2, "start-tiles-narrow"}, {330, 1, "start-tiles-one"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& view = open(c.width, 520);
        // The windows share the pair's bookmarks, so those added for the first width are already
        // there for the next ones. Adding only to an empty list keeps the count at the six
        // asserted below.
        if (view.bookmarks()->items.get().empty()) {
            view.bookmarks()->add(address("index.html"), "Fruit list");
            view.bookmarks()->add(address("other.html"), "Other page");
            view.bookmarks()->add(address("blank.html"), std::nullopt);
            view.bookmarks()->add("http://localhost:3000/dashboard/overview/with/a/rather/long/path?tab=all",
                                  "Dashboard");
            view.bookmarks()->add("http://192.168.1.10:8080/", "Printer");
            view.bookmarks()->add("http://localhost:5173/", "Vite");
        }
        // Measured once the window has laid out and painted the start page that the last bookmark built.
        ASSERT_TRUE(paintedFrame(view));
        ASSERT_TRUE(ui::testing::findMapped(&view, "browser.start.bookmarks"));
        EXPECT_FALSE(ui::testing::findMapped(&view, "browser.start.empty"));
        const auto tiles = allMapped(&view, "browser.start.tile");
        ASSERT_EQ(tiles.size(), 6u);
        // Tiles of one column share their left edge, so the number of different left edges is the
        // number of columns. The edges are cut to whole pixels so that fractions do not split a
        // column in two.
        std::set<int> columns;
        int right = 0;
        for (auto* tile : tiles) {
            graphene_rect_t bounds;  // the tile with its padding, as its 166 counts it
            ASSERT_TRUE(gtk_widget_compute_bounds(tile->gobj(), GTK_WIDGET(view.canvas().gobj()), &bounds));
            columns.insert(int(bounds.origin.x));
            right = std::max(right, int(bounds.origin.x + bounds.size.width));
            EXPECT_GE(bounds.size.width, 166);
        }
        EXPECT_EQ(columns.size(), c.columns);
        ui::testing::expectTextStyles(ui::testing::findMapped(&view, "browser.start.bookmarks"),
                                      {{localized("browser.bookmarks.title"), "vexa-title-2"},
                                       {"Fruit list", "vexa-subheadline"},
                                       {"http://192.168.1.10:8080/", "vexa-caption"}});
        // The heading is a header for assistive technologies; its column is at most 760 wide, the padding
        // outside, and centred.
        auto* heading = ui::testing::findMapped(&view, "browser.start.bookmarks.title");
        ASSERT_TRUE(heading);
        EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(heading->gobj())), GTK_ACCESSIBLE_ROLE_HEADING);
        // The 36 are 18 of padding on each side. At width 1100 the room is 1064 and the column
        // 760, so its right edge may be at most 18 + 152 + 760 = 930; in the narrow windows the
        // centring term is zero and the limit is 18 plus the room.
        const int room = view.canvas().get_width() - 36;
        EXPECT_EQ(heading->get_parent()->get_width(), std::min(room, 760));
        EXPECT_LE(right, 18 + (room - std::min(room, 760)) / 2 + std::min(room, 760));
        shot(view, c.name);
    }

    // Back to the first, widest window, whose first tile is the first bookmark added, index.html.
    // The tab is kept before the press, so that the checks afterwards can tell loading in place
    // from opening a second tab.
    auto& view = *views_.front();
    auto tab = view.selectedTab();
    auto* tile = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(&view, "browser.start.tile"));
    ASSERT_TRUE(tile);
    press(*tile);
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return tab->title() == "Fruit list" && !tab->loading(); }, std::chrono::seconds(30)));
    EXPECT_EQ(view.tabs()->tabs().size(), 1u);
    EXPECT_EQ(view.selectedTab(), tab);
    settle();
    EXPECT_FALSE(ui::testing::findMapped(&view, "browser.start.bookmarks"));
}

// Follows one tab through the whole life of an address: blank input, a good address, a cancelled
// edit, a rejected one, then history. The order matters, since each part starts from the page and
// history left by the one before it.
TEST_F(BrowserWindow, ToolbarLoadsATypedAddressAndKeepsWhatCannotBeOpened) {
    auto& view = open();
    auto& toolbar = view.toolbar();
    EXPECT_FALSE(toolbar.reload().get_sensitive());  // no address yet
    EXPECT_EQ(toolbar.display().get_tooltip_text().raw(), "");
    EXPECT_TRUE(ui::testing::showsInTextStyle(&toolbar.display(), localized("browser.url.placeholder"), "vexa-callout"));

    toolbar.beginEditing();
    toolbar.editor().set_text("  \n ");
    toolbar.commit();
    EXPECT_TRUE(toolbar.editing());  // blanks keep the editor open
    // These two characters are not ASCII blanks, so a check that only knows spaces and line ends
    // would take them for an address and produce a page error, which the assertion after the
    // second commit rules out.
    toolbar.editor().set_text("\u00A0\u2028");
    toolbar.commit();
    EXPECT_TRUE(toolbar.editing());  // and so do a no-break space and a line separator
    EXPECT_FALSE(view.selectedTab()->pageError());

    toolbar.editor().set_text(address("index.html"));
    toolbar.commit();
    EXPECT_FALSE(toolbar.editing());
    auto tab = view.selectedTab();
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return tab->title() == "Fruit list" && !tab->loading(); }, std::chrono::seconds(30)));
    settle();
    // The label shows just host and port, while the tooltip gives the kind of connection on one
    // line and the complete address on the next, so nothing that was shortened is lost.
    EXPECT_EQ(toolbar.addressLabel().connection(), BrowserAddress::Display::Connection::local);
    EXPECT_EQ(toolbar.addressLabel().text().get_text().raw(), "localhost:" + std::to_string(port_));
    EXPECT_EQ(toolbar.display().get_tooltip_text().raw(),
              localized("browser.address.local") + "\n" + address("index.html"));
    EXPECT_TRUE(toolbar.reload().get_sensitive());
    EXPECT_TRUE(ui::testing::findMapped(&view, "browser.start.empty") == nullptr);
    shot(view, "loaded");

    // Escape returns to the display without loading; editing again starts from the address.
    toolbar.beginEditing();
    toolbar.editor().set_text("somewhere else");
    toolbar.cancelEditing();
    EXPECT_FALSE(toolbar.editing());
    EXPECT_EQ(tab->url(), address("index.html"));
    toolbar.beginEditing();
    EXPECT_EQ(toolbar.editor().get_text().raw(), address("index.html"));

    // An address that opens nothing becomes the page error, and the typed text comes back.
    toolbar.editor().set_text("ftp://files.example/");
    toolbar.commit();
    settle();
    ASSERT_TRUE(tab->pageError());
    EXPECT_EQ(tab->pageError()->message, localized("browser.url.invalid"));
    EXPECT_TRUE(view.pageError().get_visible());
    EXPECT_EQ(view.pageError().message().get_text().raw(), localized("browser.url.invalid"));
    shot(view, "error");
    // After a rejected address the editor opens with the typed text and not with the page's
    // address, so the user can correct it. This differs from the cancelled edit above, where the
    // typed text was dropped.
    toolbar.beginEditing();
    EXPECT_EQ(toolbar.editor().get_text().raw(), "ftp://files.example/");
    toolbar.cancelEditing();

    // Back and forward between two pages.
    ASSERT_TRUE(loadInto(view, "other.html", "Other page"));
    settle();
    EXPECT_TRUE(toolbar.back().get_sensitive());
    press(toolbar.back());
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return tab->title() == "Fruit list" && !tab->loading(); }, std::chrono::seconds(20)));
    settle();
    EXPECT_TRUE(toolbar.forward().get_sensitive());
    press(toolbar.forward());
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return tab->title() == "Other page" && !tab->loading(); }, std::chrono::seconds(20)));
}

// Checks the window's shortcuts with real key events instead of calling the toolbar. Each expected
// effect is passed in as the condition to wait for, and the assertion after the call decides
// whether it came.
TEST_F(BrowserWindow, ToolbarKeysEditTheAddressReloadAndEscapeEndsEditing) {
    auto& view = open();
    ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
    // The press is sent from another process: what it does comes when the window has the focus.
    auto key = [&](const std::string& keys, const std::function<bool()>& done) {
        std::string why;
        // The assertion leaves only the lambda, not the test. The result of the wait below is not
        // used, since the caller checks the state itself and gives a clearer failure.
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(windowOf(view).gobj()), keys, why)) << why;
        MainLoop::runUntil(done, std::chrono::seconds(10));
        settle();
    };
    key("ctrl+shift+l", [&] { return view.toolbar().editing(); });
    ASSERT_TRUE(view.toolbar().editing());
    EXPECT_EQ(view.toolbar().editor().get_text().raw(), address("index.html"));
    key("Escape", [&] { return !view.toolbar().editing(); });
    EXPECT_FALSE(view.toolbar().editing());
    auto tab = view.selectedTab();
    bool reloaded = false;
    // The reload may start and finish between two looks at the tab, so the loading state is caught
    // from the change signal and remembered. A wait on loading() alone could miss it.
    auto watch = tab->changed.connect([&] { reloaded = reloaded || tab->loading(); });
    key("ctrl+shift+r", [&] { return reloaded; });
    EXPECT_TRUE(reloaded);
}

// The address field keeps the frame its toolbar's width gives, and what it shows stays between the
// balancing space and the reload button, however little room is left.
TEST_F(BrowserWindow, ToolbarAddressFieldKeepsItsFrameAndItsContentClearOfTheReloadButton) {
    struct Case {
        int width;
        bool withAddress;
        const char* name;
    };
    const Case cases[] = {{900, false, "toolbar-900"},
                          {330, false, "toolbar-330"},
                          {330, true, "toolbar-330-address"},
                          {300, false, "toolbar-300"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& view = open(c.width, 400);
        if (c.withAddress) {
            ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
        }
        settle();
        auto& toolbar = view.toolbar();
        // The expected frame is computed from the requested width, so the window must really have
        // got it; otherwise the comparisons below would be about another width.
        ASSERT_EQ(toolbar.get_width(), c.width);
        // All rectangles are in the toolbar's coordinates, which makes them comparable with each
        // other and with the computed frame. EXPECT is used because a fatal assertion cannot stand
        // in a lambda that returns a value.
        auto boundsOf = [&](Gtk::Widget& w) {
            graphene_rect_t r;
            EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), GTK_WIDGET(toolbar.gobj()), &r));
            return r;
        };
        const auto frame = addressFieldFrame(c.width);
        const auto field = boundsOf(toolbar.field());
        EXPECT_NEAR(field.size.width, frame.width, 1);
        EXPECT_NEAR(field.origin.x + field.size.width / 2, frame.centerX, 1);
        const auto reload = boundsOf(toolbar.reload());
        EXPECT_GE(reload.origin.x, field.origin.x);
        EXPECT_LE(reload.origin.x + reload.size.width, field.origin.x + field.size.width + 0.5);
        // The label has text only once a page has an address; before that the placeholder takes
        // its place. Both casts are needed to give the conditional expression one common type.
        Gtk::Widget& shown = c.withAddress ? static_cast<Gtk::Widget&>(toolbar.addressLabel().text())
                                           : static_cast<Gtk::Widget&>(toolbar.placeholder());
        ASSERT_TRUE(shown.get_mapped());
        const auto content = boundsOf(shown);
        // The 28 are the balancing space at the left of the field. The half pixel in these
        // comparisons allows for fractional allocation, not for a real overlap.
        EXPECT_GE(content.origin.x, field.origin.x + 28 - 0.5);
        EXPECT_LE(content.origin.x + content.size.width, reload.origin.x + 0.5) << "under the reload button";
        EXPECT_GT(content.size.width, 0);
        const auto newTab = boundsOf(toolbar.newTab());
        EXPECT_LE(field.origin.x + field.size.width, newTab.origin.x + 0.5);
        shot(view, c.name);
    }
}

// Runs one strip from a single tab to twelve. A lone tab gets 214 and does not fill the strip;
// with twelve the width stops at 126 and the strip scrolls instead of shrinking them further.
TEST_F(BrowserWindow, TabStripSharesItsWidthReordersByDragAndKeepsTheSelectionInView) {
    auto& view = open(900, 400);
    auto& strip = view.tabStrip();
    settle();
    EXPECT_DOUBLE_EQ(strip.tabWidth(), 214);
    EXPECT_TRUE(ui::testing::showsInTextStyle(&strip, localized("browser.tab.new"), "vexa-callout"));
    for (int i = 0; i < 11; ++i) view.tabs()->openTab();
    auto adjustment = strip.scroller().get_hadjustment();
    // The scroll to the new tab follows the strip's next allocation: waited for, however slow the machine.
    MainLoop::runUntil(
        [&] { return adjustment->get_value() + adjustment->get_page_size() >= 12 * 126 - 1; }, std::chrono::seconds(10));
    EXPECT_EQ(view.tabs()->tabs().size(), 12u);
    EXPECT_DOUBLE_EQ(strip.tabWidth(), 126);
    // However long its title, each slot is that wide.
    for (auto* slot : strip.slots()) EXPECT_EQ(slot->get_width(), 126 - int(BrowserTabStrip::spacing));
    EXPECT_GT(adjustment->get_upper(), adjustment->get_page_size());  // the strip scrolls
    // The new last tab is selected and in view.
    EXPECT_GE(adjustment->get_value() + adjustment->get_page_size(), 12 * 126 - 1);
    shot(view, "tabs");

    // A narrower window keeps the selected last tab in view.
    if (ui::testing::hasXdotool()) {
        const int before = strip.scroller().get_width();
        ASSERT_TRUE(ui::testing::runCommand("xdotool windowsize " + std::to_string(ui::testing::xidOf(windowOf(view))) +
                                            " 480 400"));
        ASSERT_TRUE(MainLoop::runUntil([&] { return strip.scroller().get_width() < before - 200; },
                                       std::chrono::seconds(10)));
        MainLoop::runUntil(
            [&] { return adjustment->get_value() + adjustment->get_page_size() >= 12 * 126 - 1; },
            std::chrono::seconds(10));
        EXPECT_GE(adjustment->get_value() + adjustment->get_page_size(), 12 * 126 - 1)
            << "value " << adjustment->get_value() << ", page " << adjustment->get_page_size();
        // The other side of being in view: the last tab starts at 11 * 126 = 1386, so a scroll
        // offset beyond that would cut off its beginning.
        EXPECT_LE(adjustment->get_value(), 11 * 126 + 1);
        // The drag steps below run at the first width again, so the resize is undone and waited
        // for.
        ASSERT_TRUE(ui::testing::runCommand("xdotool windowsize " + std::to_string(ui::testing::xidOf(windowOf(view))) +
                                            " 900 400"));
        ASSERT_TRUE(MainLoop::runUntil([&] { return strip.scroller().get_width() >= before; }, std::chrono::seconds(10)));
    }

    // A drag of the first tab past the third slot's middle puts it third; released 13 above, nowhere.
    const auto first = view.tabs()->tabs()[0]->id, second = view.tabs()->tabs()[1]->id;
    // The arguments are the tab, the press point in the strip, the distance moved and whether the
    // drag has ended. Pressed at 60 and moved by 260 the pointer is at 320; the third slot covers
    // 252 to 378 with its middle at 315, so the tab goes third. The short first step of 10 only
    // starts the drag.
    strip.dragTab(first, 60, 17, 10, 0, false);
    strip.dragTab(first, 60, 17, 260, 0, false);
    EXPECT_TRUE(strip.preview());
    strip.dragTab(first, 60, 17, 260, 0, true);
    EXPECT_EQ(view.tabs()->tabs()[0]->id, second);
    EXPECT_EQ(view.tabs()->tabs()[2]->id, first);
    EXPECT_FALSE(strip.preview());
    // Sideways this would be enough to move the tab, as 60 + 300 = 360 is past the third slot's
    // middle. Vertically it ends at 17 - 47 = -30, above the strip, and that alone makes the drop
    // do nothing.
    strip.dragTab(second, 60, 17, 300, -13 - 17 - 17, true);
    EXPECT_EQ(view.tabs()->tabs()[0]->id, second);

    // The pin needs an address; closing works on any tab.
    auto* pin = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(&strip, "browser.tab.pin"));
    ASSERT_TRUE(pin);
    EXPECT_FALSE(pin->get_sensitive());
    view.tabs()->closeTab(view.tabs()->tabs()[0]);
    settle();
    EXPECT_EQ(view.tabs()->tabs().size(), 11u);
}

// While a drag runs, the slots a changed order moves slide to their new places over a seventh of a second,
// easing out; with animations off they jump there.
// The tabs share the strip's width again whenever the window's width changes.
TEST_F(BrowserWindow, TabStripTabsFollowTheWindowsWidth) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    auto& view = open(900, 400);
    view.tabs()->openTab();
    view.tabs()->openTab();
    auto& strip = view.tabStrip();
    for (const int width : {480, 640, 900}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(ui::testing::runCommand("xdotool windowsize " + std::to_string(ui::testing::xidOf(windowOf(view))) +
                                            " " + std::to_string(width) + " 400"));
        // The size is requested by another process and granted by the window manager, so the new
        // width has to be awaited before the slots are compared with it.
        ASSERT_TRUE(MainLoop::runUntil([&] { return windowOf(view).get_width() == width; }, std::chrono::seconds(10)));
        // Each slot is its tab's width less the spacing between tabs.
        const auto expected = [&] {
            return std::floor(tabWidth(strip.scroller().get_width(), 3)) - BrowserTabStrip::spacing;
        };
        const auto slotsMatch = [&] {
            for (auto* slot : strip.slots())
                if (std::abs(slot->get_width() - expected()) > 1) return false;
            return true;
        };
        MainLoop::runUntil(slotsMatch, std::chrono::seconds(10));
        for (auto* slot : strip.slots()) EXPECT_NEAR(slot->get_width(), expected(), 1);
        EXPECT_LE(strip.row().get_width(), strip.scroller().get_width() + 1) << "the tabs fit without scrolling";
    }
}

TEST_F(BrowserWindow, TabStripSlidesTheSlotsTheDragMovesUnlessAnimationsAreOff) {
    auto& view = open(900, 400);
    auto& strip = view.tabStrip();
    view.tabs()->openTab();
    view.tabs()->openTab();
    // A slot that is not laid out yet has x 0. Waiting for three slots at rising positions makes
    // the second one's starting position, which the rest of the test measures against, a real one.
    MainLoop::runUntil([&] {
        const auto& slots = strip.slots();
        return slots.size() == 3 && slots[1]->get_allocation().get_x() > 0 &&
               slots[2]->get_allocation().get_x() > slots[1]->get_allocation().get_x();
    });
    settle();
    // A clock the test moves by hand, in microseconds, so the slide depends on the steps below and
    // not on the speed of the machine. The strip's clock function refers to this variable, so
    // adding to it is enough.
    std::int64_t now = 1'000'000;
    strip.setSlideClock([&] { return now; });
    auto settings = Gtk::Settings::get_default();
    const auto first = view.tabs()->tabs()[0]->id;
    // The pointer is kept across the reorder: the checks rely on the same slot widget moving to
    // another index, not on a new one being built in its place.
    auto* second = strip.slots()[1];
    const int secondAt = second->get_allocation().get_x();
    ASSERT_GT(secondAt, 0);

    // Layout follows each step on a later frame: each is waited for, however slow the machine.
    auto x = [&] { return second->get_allocation().get_x(); };
    // Set explicitly, since a desktop or test display may have animations switched off and the
    // slot would then jump.
    settings->property_gtk_enable_animations() = true;
    strip.dragTab(first, 60, 17, 10, 0, false);
    strip.dragTab(first, 60, 17, 300, 0, false);  // past the second slot's middle: it takes the first place
    ASSERT_TRUE(MainLoop::runUntil([&] { return strip.slots()[0] == second; }));
    settle();
    // The order has already changed, but the time has not moved: the slide offset makes up the
    // whole difference, so the slot is still drawn at its old position.
    EXPECT_EQ(x(), secondAt) << "still where it stood";
    now += 70'000;  // half the time: ease-out has done more than half the way
    // The way left goes from `secondAt` down to 0. Easing out covers more than half of it in half
    // the time, so x must be below the middle; it must also be above 0, or the slot would have
    // jumped.
    MainLoop::runUntil([&] { return x() < secondAt / 2; });
    const int halfway = x();
    EXPECT_LT(halfway, secondAt / 2);
    EXPECT_GT(halfway, 0);
    now += 70'000;
    MainLoop::runUntil([&] { return x() == 0; });
    EXPECT_EQ(x(), 0);
    EXPECT_EQ(strip.slideOffset(*second), 0);

    // Back over its own place: with animations off the slot is there at once.
    settings->property_gtk_enable_animations() = false;
    // The clock is not advanced here, so a sliding slot would stay at 0 for good. Reaching
    // `secondAt` therefore proves that the jump happened without animation.
    strip.dragTab(first, 60, 17, 0, 0, false);
    ASSERT_TRUE(MainLoop::runUntil([&] { return strip.slots()[1] == second && x() == secondAt; }));
    strip.dragTab(first, 60, 17, 0, 0, true);
    // The GTK settings object is shared by the whole process, so later tests would run without
    // animations if this were left off.
    settings->property_gtk_enable_animations() = true;
    EXPECT_EQ(view.tabs()->tabs()[0]->id, first);
}

TEST_F(BrowserWindow, TabStripPointerDragMovesATabAndOneReleasedAboveStays) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    auto& view = open(900, 400);
    view.tabs()->openTab();
    view.tabs()->openTab();
    settle();
    const auto first = view.tabs()->tabs()[0]->id;
    // Performs one drag with the real pointer. The press point is kept as start, and each step
    // goes to start plus a share of the distance, so that rounding does not add up: for 430 the
    // first step is 53 and the eighth exactly 430.
    auto drag = [&](Gtk::Widget& slot, long dx, long dy) {
        auto start = ui::testing::pointIn(slot, 40);
        ASSERT_TRUE(start);
        const auto xid = std::to_string(start->xid);
        ASSERT_TRUE(ui::testing::runCommand("xdotool " + ui::testing::pointerTo(*start) + " mousedown 1"));
        settle();
        for (int step = 1; step <= 8; ++step) {
            // The sync option makes xdotool wait until the pointer has moved, and settling lets
            // the window handle that motion before the next one. The strip thus sees a series of
            // movements and not one leap.
            ASSERT_TRUE(ui::testing::runCommand("xdotool mousemove --sync --window " + xid + " " +
                                                std::to_string(start->x + dx * step / 8) + " " +
                                                std::to_string(start->y + dy * step / 8)));
            settle();
        }
        shot(view, "tab-drag");
        ASSERT_TRUE(ui::testing::runCommand("xdotool mouseup 1"));
        settle();
    };
    // 13 points above the strip: nothing moves.
    drag(*view.tabStrip().slots()[0], 430, -(17 + 13 + 17));
    EXPECT_EQ(view.tabs()->tabs()[0]->id, first);
    // Past the third slot's middle: the first tab goes last.
    drag(*view.tabStrip().slots()[0], 560, 0);
    EXPECT_EQ(view.tabs()->tabs()[2]->id, first);
}

// Covers the buttons of a tab: pinning needs a loaded address, the drag preview must show the pin,
// and a pinned tab can still be closed. The second tab opened on the way serves as the unpinned
// comparison.
TEST_F(BrowserWindow, TabStripPinsATabWithAnAddressAndClosesAPinnedOne) {
    auto& view = open();
    ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
    settle();
    auto* select = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(&view.tabStrip(), "browser.tab.select"));
    ASSERT_TRUE(select);
    EXPECT_EQ(select->get_tooltip_text().raw(), "Fruit list");
    auto* pin = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(&view.tabStrip(), "browser.tab.pin"));
    ASSERT_TRUE(pin);
    EXPECT_TRUE(pin->get_sensitive());
    press(*pin);
    settle();
    auto tab = view.tabs()->selectedTab();
    EXPECT_TRUE(tab->isPinned());
    // Looked up again after the press instead of reusing the earlier pointer, as the strip may
    // have updated its slots when the tab was pinned.
    pin = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(&view.tabStrip(), "browser.tab.pin"));
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->get_tooltip_text().raw(), localized("browser.tab.unpin"));
    // A page shown again after another tab keeps drawing.
    view.tabs()->openTab();
    settle();
    view.tabs()->select(tab);
    shot(view, "tab-again");

    // The drag preview copies the tab as if selected: its icon, its title and, when pinned, the pin.
    struct Dragged {
        std::shared_ptr<RemoteBrowserTab> tab;
        std::vector<std::string> icons;
        std::string title;
    };
    // The two cases differ in all that is compared: a loaded, pinned page has the globe and the
    // pin, while a new tab has the document icon alone and the title of an empty tab.
    const Dragged dragged[] = {
        {tab, {ui::iconForSymbol("globe"), ui::iconForSymbol("pin.fill")}, "Fruit list"},
        {view.tabs()->tabs()[1], {ui::iconForSymbol("doc")}, localized("browser.tab.new")},
    };
    for (const auto& d : dragged) {
        SCOPED_TRACE(d.title);
        auto& strip = view.tabStrip();
        const auto& list = view.tabs()->tabs();
        const auto index = std::find(list.begin(), list.end(), d.tab) - list.begin();
        // Grabbed and moved within its own slot, so the drop changes nothing.
        const double x = strip.tabWidth() * (double(index) + 0.5) - 10;
        strip.dragTab(d.tab->id, x, 17, 10, 0, false);
        ASSERT_TRUE(strip.preview());
        std::vector<std::string> icons;
        std::string title;
        // Walks the preview in tree order, so the icons are compared in the order they stand in.
        // The title keeps the last label found, which means the preview must not have another
        // label after it.
        std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
            if (auto* image = dynamic_cast<Gtk::Image*>(&w)) icons.push_back(image->get_icon_name());
            if (auto* label = dynamic_cast<Gtk::Label*>(&w)) title = label->get_text();
            for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
        };
        collect(*strip.preview());
        EXPECT_EQ(icons, d.icons);
        EXPECT_EQ(title, d.title);
        settle();
        shot(view, d.tab == tab ? "tab-drag-pinned" : "tab-drag-new");
        strip.dragTab(d.tab->id, x, 17, 10, 0, true);
        EXPECT_FALSE(strip.preview());
        EXPECT_EQ(view.tabs()->tabs()[std::size_t(index)], d.tab);
    }
    // The second tab is selected, while the first close button found belongs to the first slot.
    // Closing has to act on the tab whose button was pressed and not on the selected one.
    view.tabs()->select(view.tabs()->tabs()[1]);
    settle();
    auto* close = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(&view.tabStrip(), "browser.tab.close"));
    ASSERT_TRUE(close);
    press(*close);  // the first slot: the pinned tab
    settle();
    ASSERT_EQ(view.tabs()->tabs().size(), 1u);
    EXPECT_NE(view.tabs()->tabs()[0], tab);
}

// The first half calls selectNeighbor() directly and runs anywhere; the second repeats the switch
// with a real pointer and needs xdotool. At either end there is no wrapping around, and an open
// editor blocks switching altogether.
TEST_F(BrowserWindow, ToolbarSwipeAndDragOnTheAddressSwitchTabsButNotWhileEditingOrPastTheEnds) {
    auto& view = open();
    auto firstTab = view.tabs()->selectedTab();
    view.tabs()->openTab();
    auto secondTab = view.tabs()->selectedTab();
    settle();
    view.toolbar().selectNeighbor(1);  // the last tab: nothing
    EXPECT_EQ(view.tabs()->selectedTab(), secondTab);
    view.toolbar().selectNeighbor(-1);
    EXPECT_EQ(view.tabs()->selectedTab(), firstTab);
    view.toolbar().selectNeighbor(-1);  // the first: nothing
    EXPECT_EQ(view.tabs()->selectedTab(), firstTab);
    view.toolbar().beginEditing();
    view.toolbar().selectNeighbor(1);
    EXPECT_EQ(view.tabs()->selectedTab(), firstTab);
    view.toolbar().cancelEditing();

    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
    auto& display = view.toolbar().display();
    // Starts 30 to the right of the middle, so a drag of 60 to the left ends 30 left of it and
    // stays over the address.
    auto start = ui::testing::pointIn(display, display.get_width() / 2.0 + 30);
    ASSERT_TRUE(start);
    const auto xid = std::to_string(start->xid);
    auto drag = [&](long dx, long dy) {
        ASSERT_TRUE(ui::testing::runCommand("xdotool " + ui::testing::pointerTo(*start) + " mousedown 1"));
        settle();
        for (int step = 1; step <= 5; ++step) {
            ASSERT_TRUE(ui::testing::runCommand("xdotool mousemove --sync --window " + xid + " " +
                                                std::to_string(start->x + dx * step / 5) + " " +
                                                std::to_string(start->y + dy * step / 5)));
            settle();
        }
        ASSERT_TRUE(ui::testing::runCommand("xdotool mouseup 1"));
        settle();
    };
    // The small vertical part of 5 shows that a drag need not be perfectly level. The editor must
    // stay closed afterwards, since a click on the same area would mean editing and the drag must
    // not count as one.
    drag(-60, 5);  // leftwards: the next tab
    EXPECT_EQ(view.tabs()->selectedTab(), secondTab);
    EXPECT_FALSE(view.toolbar().editing());
    drag(-60, 0);  // past the last: nothing
    EXPECT_EQ(view.tabs()->selectedTab(), secondTab);
}

// Both windows have their own bookmark list object over the same viewer-side settings. What is
// added in one must appear in the other, and unpairing must empty both.
TEST_F(BrowserWindow, BookmarkTheCurrentPageAcrossTwoWindowsUntilThePeerIsUnpaired) {
    auto& first = open(900, 500);
    auto& second = open(900, 500);
    first.setBookmarksShown(true);
    second.setBookmarksShown(true);
    ASSERT_TRUE(first.sidebar());
    // Screen readers list the sidebar by its heading.
    auto& heading = first.sidebar()->heading();
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(heading.gobj())), GTK_ACCESSIBLE_ROLE_HEADING);
    EXPECT_EQ(heading.get_text().raw(), localized("browser.bookmarks.title"));
    EXPECT_TRUE(heading.get_mapped());
    EXPECT_TRUE(ui::testing::showsInTextStyle(&heading, localized("browser.bookmarks.title"), "vexa-headline"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&first.sidebar()->empty(), localized("browser.bookmarks.empty"),
                                              "vexa-callout"));
    EXPECT_FALSE(first.sidebar()->addButton().get_sensitive());  // no address yet
    // No title is given because this page has an empty one, and waiting for a title would never
    // end well. The empty title is also what leads to the bookmark being called "localhost".
    ASSERT_TRUE(loadInto(first, "blank.html", std::nullopt));
    settle();
    EXPECT_TRUE(first.sidebar()->addButton().get_sensitive());
    first.sidebar()->addCurrentPage();
    settle();
    EXPECT_EQ(first.sidebar()->get_width(), 190);  // long addresses shorten instead of widening it
    settle();
    ASSERT_EQ(first.bookmarks()->items.get().size(), 1u);
    EXPECT_EQ(first.bookmarks()->items.get()[0].title, "localhost");  // a blank title gives the host
    // The page is saved now, so the button turns off and its tooltip says why. That also prevents
    // adding the same page twice.
    EXPECT_FALSE(first.sidebar()->addButton().get_sensitive());
    EXPECT_EQ(first.sidebar()->addButton().get_tooltip_text().raw(), localized("browser.bookmarks.saved"));
    EXPECT_EQ(second.bookmarks()->items.get().size(), 1u);  // the other window follows
    EXPECT_FALSE(second.sidebar()->empty().get_visible());
    shot(first, "bookmarks");

    // The start page shows the bookmark as a tile; a click opens it in the same tab.
    second.tabs()->openTab();
    MainLoop::runUntil([&] { return ui::testing::findMapped(&second, "browser.start.tile"); }, std::chrono::seconds(10));
    settle();
    auto* tile = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(&second, "browser.start.tile"));
    ASSERT_TRUE(tile);
    shot(second, "start-tile-added");
    // The tile's texts take its width: the address is not cut to nothing.
    auto* tileText = ui::testing::findNamed(tile, "browser.bookmark.address");
    ASSERT_TRUE(tileText);
    EXPECT_GT(tileText->get_width(), 100);
    auto tab = second.selectedTab();
    press(*tile);
    ASSERT_TRUE(MainLoop::runUntil([&] { return tab->url() == address("blank.html"); }, std::chrono::seconds(20)));

    // Unpairing empties both.
    paired_ = false;
    pair_.viewerSide->settings->remove("browser.bookmarks.v1.PEER");
    pairing::removedBookmarkPeers().emit("PEER");
    settle();
    EXPECT_TRUE(first.bookmarks()->items.get().empty());
    EXPECT_TRUE(second.bookmarks()->items.get().empty());
    EXPECT_TRUE(first.sidebar()->empty().get_visible());
}

// Runs the search through the same notifications the menu uses, against a real page. Answers come
// back asynchronously, so each step waits for the answer or for a higher request number.
TEST_F(BrowserWindow, FindSearchesTheRealPageByTheMenuCommands) {
    auto& view = open();
    ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
    const void* tabs = view.tabs().get();

    post(tabs, "next");  // the bar is hidden: it opens instead
    ASSERT_TRUE(view.findBar());
    EXPECT_TRUE(view.search()->isPresented.get());
    view.findBar()->field().set_text("apple");
    ASSERT_TRUE(waitForMatch(view, true));
    post(tabs, "next");
    ASSERT_TRUE(waitForMatch(view, true));
    post(tabs, "previous");
    ASSERT_TRUE(waitForMatch(view, true));
    shot(view, "find");

    // Fast typing: only the last text's answer counts.
    for (const char* text : {"a", "ap", "app", "appl", "zz", "zzq", "zzqx"}) view.findBar()->field().set_text(text);
    ASSERT_TRUE(waitForMatch(view, false));
    // A late answer to an earlier text would come in this time.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    settle();
    EXPECT_EQ(view.search()->matchFound.get(), std::optional<bool>(false));
    EXPECT_TRUE(view.findBar()->noMatches().get_visible());
    shot(view, "find-no-matches");

    // The one match, in another case: next and previous wrap around to it both ways.
    view.findBar()->field().set_text("CHERRY");
    ASSERT_TRUE(waitForMatch(view, true));
    for (const char* action : {"next", "next", "previous", "previous"}) {
        SCOPED_TRACE(action);
        // The match is already true before each command, so waiting for true would return at once
        // and prove nothing. A higher request number shows that a new search was sent; only then
        // is its answer awaited.
        const auto before = view.search()->request();
        post(tabs, action);
        ASSERT_TRUE(MainLoop::runUntil([&] { return view.search()->request() > before; }, std::chrono::seconds(10)));
        MainLoop::runUntil([&] { return view.search()->matchFound.get().has_value(); }, std::chrono::seconds(10));
        EXPECT_EQ(view.search()->matchFound.get(), std::optional<bool>(true));
    }

    // Another window's list, an open menu: ignored.
    view.findBar()->field().set_text("cherry");
    ASSERT_TRUE(waitForMatch(view, true));
    const auto request = view.search()->request();
    // Only the address of this variable is used, as a sender that is no tab list of any window.
    int other = 0;
    post(&other, "next");
    view.setMenuShown(true);
    post(tabs, "next");
    view.setMenuShown(false);
    EXPECT_EQ(view.search()->request(), request);

    // A reload searches the new page once it has loaded.
    ASSERT_TRUE(loadInto(view, "other.html", "Other page"));
    // The query stays the same across the page change, so the counter is again what shows that a
    // search ran on the new page. It finds "cherry" there, as both pages contain it.
    ASSERT_TRUE(MainLoop::runUntil([&] { return view.search()->request() > request; }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitForMatch(view, true));

    // Closing clears the query and the answer.
    press(view.findBar()->closeButton());
    settle();
    EXPECT_FALSE(view.search()->isPresented.get());
    EXPECT_EQ(view.search()->query().get(), "");
    EXPECT_FALSE(view.findBar());

    // Escape closes it too, from the field and from a button that has the focus.
    for (const char* focus : {"field", "next"}) {
        SCOPED_TRACE(focus);
        post(tabs, "next");
        ASSERT_TRUE(view.findBar());
        settle();
        view.findBar()->field().set_text("cherry");
        ASSERT_TRUE(waitForMatch(view, true));
        if (std::string(focus) == "next") {
            ASSERT_TRUE(view.findBar()->next().grab_focus());
        } else {
            view.findBar()->field().grab_focus();
        }
        settle();
        std::string why;
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(windowOf(view).gobj()), "Escape", why)) << why;
        MainLoop::runUntil([&] { return !view.search()->isPresented.get(); }, std::chrono::seconds(10));
        settle();
        EXPECT_FALSE(view.search()->isPresented.get());
        EXPECT_FALSE(view.findBar());
    }
}

TEST_F(BrowserWindow, WindowMenuRowsFollowTheSelectedTabAndSheetsHoldFindBack) {
    auto& view = open();
    // Opened first on a tab without an address, where the menu has fewer rows and is 194 high;
    // with a page loaded it grows to 326. The difference comes from the selected tab alone.
    view.setMenuShown(true);
    settle();
    ASSERT_TRUE(view.menu());
    EXPECT_DOUBLE_EQ(view.menu()->content().height, 194);
    view.setMenuShown(false);
    ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
    view.setMenuShown(true);
    settle();
    EXPECT_EQ(view.menu()->content().rows,
              (std::vector<BrowserMenuRow>{BrowserMenuRow::bookmarks, BrowserMenuRow::find, BrowserMenuRow::copyAddress,
                                           BrowserMenuRow::ports, BrowserMenuRow::settings, BrowserMenuRow::divider,
                                           BrowserMenuRow::back}));
    EXPECT_DOUBLE_EQ(view.menu()->content().height, 326);
    settle();
    EXPECT_TRUE(ui::testing::savePng(view.menuPopover(), ui::testing::artifacts() / "browser-window-menu.png"));

    // The menu is the viewer's menu panel: titled, without a back button, as tall as its rows ask, and its
    // close button closes it.
    auto& panel = view.menu()->panel();
    EXPECT_EQ(std::string(panel.title().get_text()), localized("browser.title"));
    EXPECT_FALSE(panel.backButton());
    EXPECT_EQ(std::string(panel.closeButton().get_name()), "browser.menu.close");
    int minimum = 0, natural = 0, ignored = 0;
    // Measured without a width limit. The natural height must equal the one the content
    // calculates, or the popover would be cut off or leave an empty strip.
    panel.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, ignored, ignored);
    EXPECT_EQ(natural, 326);
    ASSERT_TRUE(ui::testing::findNamed(&panel, "browser.ports.show"));
    press(panel.closeButton());
    settle();
    EXPECT_FALSE(view.menuShown());
    view.setMenuShown(true);
    settle();

    // A refused copy leaves the menu open; a written one closes it.
    auto saved = BrowserMenu::clipboardWriter();
    std::string written;
    BrowserMenu::clipboardWriter() = [](const std::string&) { return false; };
    EXPECT_FALSE(view.menu()->copyAddress());
    EXPECT_TRUE(view.menuShown());
    BrowserMenu::clipboardWriter() = [&](const std::string& text) {
        written = text;
        return true;
    };
    EXPECT_TRUE(view.menu()->copyAddress());
    EXPECT_FALSE(view.menuShown());
    EXPECT_EQ(written, address("index.html"));
    BrowserMenu::clipboardWriter() = saved;

    // With the settings sheet up, find commands are ignored.
    view.openPanel(RemoteBrowserView::Panel::settings);
    settle();
    ASSERT_TRUE(view.sheet());
    post(view.tabs().get(), "show");
    EXPECT_FALSE(view.search()->isPresented.get());
    view.closePanel();
    post(view.tabs().get(), "show");
    EXPECT_TRUE(view.search()->isPresented.get());
}

// Takes the notice through its states on one origin: offered, granted, withdrawn, granted and
// reloaded, then several ports at once. A second window checks that an answer arriving after the
// page has moved on is not shown.
TEST_F(BrowserWindow, WindowPortNoticeOffersAPortThePageUsesAndGrantsIt) {
    auto& view = open();
    ASSERT_TRUE(loadInto(view, "ports.html", "Ports"));
    auto tab = view.selectedTab();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !tab->suggestedPorts().empty(); }, std::chrono::seconds(10)));
    settle();
    ASSERT_TRUE(view.portNotice().get_visible());
    EXPECT_EQ(view.portNotice().message().get_text().raw(),
              localizedFormat("browser.ports.requested", {std::to_string(otherPort_)}));
    shot(view, "port");
    EXPECT_TRUE(ui::testing::showsInTextStyle(&view.portNotice().message(), view.portNotice().message().get_text(),
                                              "vexa-subheadline"));
    press(view.portNotice().action());
    // The grant is answered by the host side, so it takes a while. The notice's own failure text
    // is printed if it does not come.
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return view.portNotice().justAllowed().has_value(); }, std::chrono::seconds(10)))
        << view.portNotice().failure().value_or("-");
    settle();
    EXPECT_EQ(view.portNotice().message().get_text().raw(),
              localizedFormat("browser.ports.granted", {std::to_string(otherPort_)}));
    EXPECT_EQ(view.portNotice().action().get_name().raw(), "browser.ports.reload");
    shot(view, "port-granted");

    // Withdrawn elsewhere, the port is no longer granted: it is offered again.
    auto changing = RemoteBrowserWebTab::setPortAllowed(tab, otherPort_, false, *tab->pageOrigin());
    runToCompletion(std::move(changing), std::chrono::seconds(10));
    settle();
    EXPECT_EQ(view.portNotice().message().get_text().raw(),
              localizedFormat("browser.ports.requested", {std::to_string(otherPort_)}));

    // Granted again, its reload button reloads the page, which then reaches the port: nothing left to offer.
    press(view.portNotice().action());
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return view.portNotice().action().get_name().raw() == "browser.ports.reload"; },
                           std::chrono::seconds(10)));
    // Once granted, the image request goes through the tunnel and reaches the fixture's server, as
    // all dials do. No a.png exists there, but the port was reached, and that is enough for the
    // notice to go away.
    bool reloaded = false;
    auto watch = tab->changed.connect([&] { reloaded = reloaded || tab->loading(); });
    press(view.portNotice().action());
    EXPECT_TRUE(MainLoop::runUntil([&] { return reloaded && !tab->loading(); }, std::chrono::seconds(20)));
    settle();
    EXPECT_FALSE(view.portNotice().justAllowed().has_value());
    EXPECT_FALSE(view.portNotice().get_visible());

    // Several ports: one review button for all; dismissed, none comes back on this origin.
    ASSERT_TRUE(loadInto(view, "several.html", "Several"));
    ASSERT_TRUE(MainLoop::runUntil([&] { return tab->suggestedPorts().size() >= 2; }, std::chrono::seconds(10)));
    settle();
    ASSERT_TRUE(view.portNotice().get_visible());
    EXPECT_EQ(view.portNotice().message().get_text().raw(), localized("browser.ports.notice"));
    // With two ports the button has another name than the one that allows a single port, so the
    // name tells which form of the notice is showing.
    EXPECT_EQ(view.portNotice().action().get_name().raw(), "browser.ports.review");
    shot(view, "port-several");
    view.portNotice().dismissAll();
    EXPECT_FALSE(view.portNotice().get_visible());

    // Allowed, then the page moves to another origin before the answer is shown: nothing granted there.
    auto& other = open();
    ASSERT_TRUE(loadInto(other, "ports.html", "Ports"));
    auto moving = other.selectedTab();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !moving->suggestedPorts().empty(); }, std::chrono::seconds(10)));
    settle();
    ASSERT_EQ(other.portNotice().action().get_name().raw(), "browser.ports.allow");
    press(other.portNotice().action());
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(port_) + "/other.html";
    // Called right after the press, without running the main loop in between, so the move begins
    // while the grant is still under way. The wait below also includes updatingPorts(), so the
    // checks come after the answer and not before it.
    moving->load(elsewhere);
    ASSERT_TRUE(
        MainLoop::runUntil([&] { return moving->url() == elsewhere && !moving->loading() && !moving->updatingPorts(); },
                           std::chrono::seconds(30)));
    settle();
    EXPECT_FALSE(other.portNotice().justAllowed().has_value());
    EXPECT_FALSE(other.portNotice().failure().has_value());
    EXPECT_FALSE(other.portNotice().get_visible());
}

// Needs the openssl command. The server presents a test certificate that the viewer does not
// accept, which turns the load into a page error that carries the certificate.
TEST_F(BrowserWindow, WindowShowsACertificateErrorWithItsSheet) {
    platform::net::testing::TestCertificates certificates;
    // Set before any page is loaded, because toServer() looks at it on each dial and then sends
    // the connection to this port instead of to the web server.
    tlsPort_.emplace();
    GSubprocess* tls =
        g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, nullptr, "openssl", "s_server", "-quiet", "-www", "-accept",
                         std::to_string(tlsPort_->port()).c_str(), "-cert", certificates.certificateFile().c_str(), "-key",
                         certificates.keyFile().c_str(), nullptr);
    ASSERT_TRUE(tls);
    // The process starts before it listens, so it is probed until a connection succeeds. Loading
    // earlier would give a refused connection, an error without a certificate.
    ASSERT_TRUE(MainLoop::runUntil([&] { return accepts(tlsPort_->port()); }, std::chrono::seconds(20)))
        << "the TLS server does not listen";
    auto& view = open();
    auto tab = view.selectedTab();
    // The name need not resolve anywhere, since the dial ignores it.
    tab->load("https://services:8443/");
    // The outcome is kept and asserted at the end, so that a page without the certificate error
    // does not leave the test before the server process has been stopped.
    const bool failed =
        MainLoop::runUntil([&] { return tab->pageError() && tab->pageError()->certificate; }, std::chrono::seconds(30));
    if (failed) {
        settle();
        EXPECT_TRUE(view.pageError().get_visible());
        EXPECT_TRUE(view.pageError().certificateButton().get_visible());
        EXPECT_TRUE(ui::testing::showsInTextStyle(&view.pageError(), tab->pageError()->message, "vexa-callout"));
        view.pageError().showCertificate();
        MainLoop::runUntil(
            [&] {
                auto* sheet = view.pageError().certificateSheet();
                return sheet && ui::testing::findMapped(sheet, "browser.certificate.fingerprint");
            },
            std::chrono::seconds(10));
        settle();
        ASSERT_TRUE(view.pageError().certificateSheet());
        EXPECT_TRUE(ui::testing::findMapped(view.pageError().certificateSheet(), "browser.certificate.fingerprint"));
        shot(view, "error-certificate");
        ui::testing::saveWindowPng(*view.pageError().certificateSheet(),
                                   ui::testing::artifacts() / "browser-window-error-certificate-sheet.png");
    }
    g_subprocess_force_exit(tls);
    // Waits for the forced exit to complete, so the process is gone before its port and
    // certificate files are given up.
    g_subprocess_wait(tls, nullptr, nullptr);
    g_object_unref(tls);
    ASSERT_TRUE(failed) << (tab->pageError() ? tab->pageError()->message : std::string("no error"));
}

// The list is created by the test, which keeps it and can see that it was stopped. Withdrawing the
// permission is announced through the session's `allowed` value, and the view must go back exactly
// once, even though it sits in a selected workspace tab.
TEST_F(BrowserWindow, WindowLeavesAndStopsItsListWhenBrowsingIsWithdrawnEvenInAWorkspace) {
    auto tabs = RemoteBrowserTabs::create(
        pair_.viewer, webTabs(pair_.viewer, RemoteBrowserWebTab::Environment::standard(preferences_, rules_)),
        std::nullopt, [](std::optional<Uuid>) { return WebsiteDataStore::open(std::nullopt); });
    auto& view = open(900, 500, true, tabs);
    pair_.viewer->allowed.set(false);
    settle();
    EXPECT_EQ(backs_, 1);
    EXPECT_TRUE(tabs->stopped());
    EXPECT_TRUE(view.left());
}

// A list handed in from outside belongs to the workspace and outlives the view: destroying the
// window must not stop it. The page still loads while unselected; only the find commands are
// ignored.
TEST_F(BrowserWindow, WindowInAnUnselectedWorkspaceTabIgnoresFindAndKeepsItsList) {
    auto tabs = RemoteBrowserTabs::create(
        pair_.viewer, webTabs(pair_.viewer, RemoteBrowserWebTab::Environment::standard(preferences_, rules_)),
        std::nullopt, [](std::optional<Uuid>) { return WebsiteDataStore::open(std::nullopt); });
    auto& view = open(900, 500, false, tabs);
    ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
    post(tabs.get(), "show");
    EXPECT_FALSE(view.search()->isPresented.get());
    // The same order as in TearDown: hide, then the views, then the windows that held them.
    windows_.back()->hide();
    views_.clear();
    windows_.clear();
    settle();
    EXPECT_FALSE(tabs->stopped());
    // The view did not stop the list, so the test that created it has to.
    tabs->stop();
}

// A site's dialog may be shown only while its page is in front and in a visible window. Otherwise
// it is answered with none, so the page's script is not left waiting.
TEST_F(BrowserWindow, SiteDialogsWaitWhileAnotherPageOfTheWorkspaceIsInFront) {
    auto& view = open(900, 500, true);
    ASSERT_TRUE(loadInto(view, "index.html", "Fruit list"));
    auto& dialogs = view.selectedTab()->siteDialogs();
    std::vector<std::optional<std::string>> answers;
    auto confirm = [&] {
        platform::webview::PageDialog dialog;
        dialog.kind = platform::webview::PageDialog::Kind::confirm;
        dialog.message = "Leave?";
        // Collects answers in the order they arrive. It refers to a local vector, so each dialog
        // has to be answered before the test ends; the final count of three confirms that.
        dialog.answer = [&](std::optional<std::string> text) { answers.push_back(std::move(text)); };
        dialogs.show(std::move(dialog), address("index.html"));
    };
    confirm();
    ASSERT_TRUE(dialogs.request().get());

    // The pending confirm is cancelled, and one asked while the page is behind is answered at once.
    view.setWorkspaceSelected(false);
    settle();
    EXPECT_FALSE(dialogs.request().get());
    confirm();
    EXPECT_FALSE(dialogs.request().get());
    // None means cancelled. The first is the dialog that was open when the workspace tab lost its
    // place, the second the one asked while it was behind, which never became a request.
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

    // In front again, the page may ask; taken off its window, it may not.
    view.setWorkspaceSelected(true);
    settle();
    confirm();
    EXPECT_TRUE(dialogs.request().get());
    // Hiding the window has the same effect as losing the selection: the third dialog, open at
    // this point, is cancelled and brings the count to three.
    windows_.back()->hide();
    settle();
    EXPECT_FALSE(dialogs.request().get());
    EXPECT_EQ(answers.size(), 3u);
}

}  // namespace
}  // namespace vexa::browser::views
