// Every list a person can grow, filled far past what a window shows, in a window of 800 by 600: the
// window keeps its size and the list's last row can be scrolled into sight.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/views/receive_page.h"
#include "browser/bookmarks.h"
#include "browser/views/remote_browser_parts.h"
#include "dashboard/device_lists.h"
#include "dashboard/views/device_list_pages.h"
#include "directory/views/cloud_device_directory_settings.h"
#include "files/session/file_sharing_policy.h"
#include "files/testing/linked_sessions.h"
#include "files/views/file_browser_view.h"
#include "settings/connection_routes.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/settle.h"
#include "ui/testing/window_fixture.h"

namespace vexa::app::views {
namespace {

constexpr int kWidth = 800, kHeight = 600;
// At a height of 600 a hundred rows would fit only if each were 6 pixels high or less, so these
// lists have to scroll.
constexpr int kRows = 100;

// A roster held in memory.
class Roster final : public directory::PersonalDeviceDirectoryManaging {
public:
    explicit Roster(std::vector<directory::PersonalDevice> devices) : devices_(std::move(devices)) {}
    // Returns a copy of the stored devices without suspending, so each call yields the full
    // roster.
    Task<std::vector<directory::PersonalDevice>> devices() override { co_return devices_; }
    // Ignores the identifier and removes nothing; the test only needs the rows to be there.
    Task<std::vector<directory::PersonalDevice>> removeDevice(std::string) override { co_return devices_; }

private:
    std::vector<directory::PersonalDevice> devices_;
};

// The last widget of that name under `root`, in the order they are drawn.
Gtk::Widget* lastNamed(Gtk::Widget& root, const std::string& name) {
    // Walks the tree depth first and lets each later match replace the earlier one. A hundred rows
    // that share the name "files.root" therefore yield the bottom one, and a name used once yields
    // its only widget. Null means no match.
    Gtk::Widget* found = std::string(root.get_name()) == name ? &root : nullptr;
    for (auto* child = root.get_first_child(); child; child = child->get_next_sibling())
        if (auto* inner = lastNamed(*child, name)) found = inner;
    return found;
}

// Starts at the parent and climbs, so it finds the nearest scroll view around the widget, never
// the widget itself.
Gtk::ScrolledWindow* scrollerOf(Gtk::Widget& widget) {
    for (auto* w = widget.get_parent(); w; w = w->get_parent())
        if (auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(w)) return scroller;
    return nullptr;
}

// Pads to three digits, as in "Mac 007", so sorting by text equals sorting by number and the row
// made last stays last in a list that sorts by name.
std::string numbered(const char* stem, int n) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %03d", stem, n);
    return text;
}

// A fingerprint of 32 hex digits for `n`.
std::string fingerprint(int n) {
    // Counts from one, so no fingerprint is all zeros. For n = 99 it formats 100, which gives
    // thirty zeros followed by "64".
    char text[40];
    std::snprintf(text, sizeof text, "%032X", n + 1);
    return text;
}

class LongLists : public ui::testing::OnDisplay<files::testing::FileSessions> {
protected:
    void settle() {
        // The condition is never true, so the loop runs for the full 100 ms and pending timers and
        // idle callbacks get their turn before the wait for frames.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        ui::testing::settleWindowAndFrameCallbacks(GTK_WIDGET(window->gobj()));
    }
    // Shows `view` alone in a new window of 800 by 600.
    void show(Gtk::Widget* view) {
        window = std::make_unique<Gtk::Window>();
        // The default size is a request: GTK makes the window larger when its content's minimum
        // size needs more room. A list that isn't held in a scroll view would show up in just that
        // way.
        window->set_default_size(kWidth, kHeight);
        window->set_child(*view);
        window->present();
        settle();
    }
    // The window is still 800 by 600, and the row `name` last drawn lies inside its scroll view, and inside
    // the window, once that view is scrolled to its end.
    void expectScrollsToItsLastRow(const std::string& list, const std::string& name) {
        SCOPED_TRACE(list);
        EXPECT_EQ(window->get_width(), kWidth) << "the window grew sideways";
        EXPECT_EQ(window->get_height(), kHeight) << "the window grew to hold the list";
        Gtk::Widget* view = window.get();
        auto* last = lastNamed(*view, name);
        // A failed ASSERT leaves only this helper, so the lists after this one are still checked.
        ASSERT_TRUE(last) << "no row " << name;
        auto* scroller = scrollerOf(*last);
        ASSERT_TRUE(scroller) << "no scroll view holds the rows";
        auto adjustment = scroller->get_vadjustment();
        // An adjustment's highest value is its upper bound less one page: with 4000 pixels of
        // content and a page of 560, it is 3440. When everything fits the result is 0.
        adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
        // The new scroll position reaches the widgets with a later layout; bounds read before that
        // would be those of the unscrolled list.
        settle();
        graphene_rect_t row, shown, frame;
        // Measures three boxes: the row within the scroll view, the scroll view within the window,
        // and the row within the window. The call fails when the two widgets share no common
        // ancestor, hence the ASSERTs.
        ASSERT_TRUE(gtk_widget_compute_bounds(last->gobj(), GTK_WIDGET(scroller->gobj()), &row));
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(scroller->gobj()), view->gobj(), &shown));
        ASSERT_TRUE(gtk_widget_compute_bounds(last->gobj(), view->gobj(), &frame));
        // Half a pixel of slack absorbs fractional layout. In a scroll view 560 high, a row 40
        // high may start at 520 but not at 521.
        EXPECT_GE(row.origin.y, -0.5);
        EXPECT_LE(row.origin.y + row.size.height, scroller->get_height() + 0.5) << "the last row is out of sight";
        // A scroll view that reached past the window's edge could still hold the row, so both
        // boxes are checked against the window too.
        EXPECT_LE(shown.origin.y + shown.size.height, view->get_height() + 0.5) << "the scroll view leaves the window";
        EXPECT_LE(frame.origin.y + frame.size.height, view->get_height() + 0.5);
        EXPECT_TRUE(ui::testing::savePng(GTK_WIDGET(window->gobj()), ui::testing::artifacts() / ("long-list-" + list + ".png")));
    }
};

TEST_F(LongLists, EachListScrollsInsideAWindowThatKeepsItsSize) {
    // `make` builds the view only when its turn comes, so the views don't all exist at once.
    // `lastRow` is a widget name; where the rows share one, lastNamed picks the bottom row.
    struct Case {
        std::string list;
        std::function<Gtk::Widget*()> make;
        std::string lastRow;
    };
    std::vector<Case> cases;

    // These rows are named by fingerprint, so the expected name belongs to exactly one device, the
    // one numbered 99. Managed widgets like this one are owned by the window once show() has made
    // them its child.
    cases.push_back({"paired-devices",
                     [] {
                         auto* list = Gtk::make_managed<dashboard::views::MacPairedDeviceList>(
                             dashboard::views::MacPairedDeviceList::Actions{});
                         dashboard::views::MacPairedDeviceList::Facts facts;
                         for (int n = 0; n < kRows; ++n)
                             facts.peers.push_back({{fingerprint(n), Uuid::random(), numbered("Mac", n)},
                                                    dashboard::OutgoingDeviceState::ready, true, false});
                         list->update(facts);
                         list->setWidth(kWidth);
                         return list;
                     },
                     "paired.device." + fingerprint(kRows - 1)});

    // The computers to connect to, here the joined guests.
    cases.push_back({"joined-guests",
                     [] {
                         // The guests differ in identifier and name but share the code "code", so
                         // their rows share one widget name and the last of them is the one
                         // tested.
                         auto* list = Gtk::make_managed<dashboard::views::MacOutgoingDeviceList>(
                             dashboard::views::MacOutgoingDeviceList::Actions{});
                         dashboard::views::MacOutgoingDeviceList::Facts facts;
                         for (int n = 0; n < kRows; ++n)
                             facts.devices.push_back(dashboard::joinedGuestRow(Uuid::random(), "code", numbered("Guest", n)));
                         list->update(facts);
                         return list;
                     },
                     "guest.code.connected"});

    // The receive table: its connected guests, then its paired devices.
    auto receive = [](int devices, int guests) {
        // The guests come before the devices in the table. Each case fills just one of the two
        // groups, so the last row of that group is also the last row of the table.
        ReceivePageFacts facts;
        for (int n = 0; n < devices; ++n) {
            ReceiveDeviceFacts device;
            device.id = fingerprint(n);
            device.name = numbered("Device", n);
            device.symbol = "laptopcomputer";
            device.personName = device.name;
            facts.devices.push_back(device);
        }
        for (int n = 0; n < guests; ++n) {
            ReceiveGuestFacts guest;
            guest.number = n + 1;
            guest.name = numbered("Guest", n);
            guest.icon = "ticket";
            facts.guests.push_back(guest);
        }
        return Gtk::make_managed<ReceivePermissionsPage>(facts, ReceivePermissionsPage::Actions{});
    };
    cases.push_back({"receive-devices", [receive] { return receive(kRows, 0); }, "receive.device.entry"});
    cases.push_back({"receive-guests", [receive] { return receive(0, kRows); }, "receive.guest.row"});

    // The bookmarks of a peer's browser: its pane and its start page.
    auto bookmarks = [this] {
        // Called from inside `make`, so each of the two bookmark cases creates its own
        // BrowserBookmarks object when it runs.
        auto list = browser::BrowserBookmarks::create("PEER", viewer.model->cloudPreferences(), [] { return true; });
        for (int n = 0; n < kRows; ++n)
            list->add("https://site-" + std::to_string(n) + ".example/", numbered("Site", n));
        return list;
    };
    cases.push_back({"bookmarks-pane",
                     [bookmarks] { return Gtk::make_managed<browser::views::BrowserBookmarksContent>(bookmarks(), nullptr); },
                     "browser.bookmarks.open"});
    cases.push_back({"bookmarks-start-page",
                     [bookmarks] {
                         auto* canvas = Gtk::make_managed<browser::views::BrowserCanvas>(bookmarks(), "Studio");
                         // With no tab to show, the canvas displays its start page, whose tiles
                         // are the rows looked for.
                         canvas->setTab(nullptr);
                         return canvas;
                     },
                     "browser.start.tile"});

    // The personal device directory's entries.
    cases.push_back({"directory-entries",
                     [this] {
                         // Turned on before the list is built, so the list finds the route enabled
                         // from the start.
                         settings::setEnabled(settings::ConnectionRoute::icloud, true, *viewer.model->cloudPreferences());
                         std::vector<directory::PersonalDevice> roster;
                         for (int n = 0; n < kRows; ++n)
                             roster.push_back({fingerprint(n), numbered("Mac", n), directory::PersonalDevice::Kind::mac});
                         return Gtk::make_managed<directory::views::CloudDeviceDirectoryList>(
                             viewer.model, std::make_shared<Roster>(std::move(roster)));
                     },
                     "cloud.directory.row." + fingerprint(kRows - 1)});

    // The shared roots of a file browser: as many as a host may share.
    cases.push_back({"shared-roots",
                     [this] {
                         std::vector<std::filesystem::path> folders;
                         // Bounded by the sharing limit and not by kRows. The folders are created
                         // on disk before they are shared.
                         for (std::size_t n = 0; n < files::maximumSharedFolders; ++n) {
                             folders.push_back(top / numbered("Root", int(n)));
                             std::filesystem::create_directories(folders.back());
                         }
                         share(folders, files::FileTransferAccess::readOnly);
                         return Gtk::make_managed<files::views::FileBrowserView>(viewer.weak());
                     },
                     "files.root"});

    for (const auto& c : cases) {
        show(c.make());
        // Gives views that get their rows asynchronously, such as the roster's coroutine or the
        // linked file session, another 300 ms before anything is measured.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
        settle();
        expectScrollsToItsLastRow(c.list, c.lastRow);
        // Destroys the window together with its view, then lets callbacks still queued run out
        // before the next list is built.
        window.reset();
        MainLoop::drain();
    }
}

}  // namespace
}  // namespace vexa::app::views
