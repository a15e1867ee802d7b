#include "agent/views/command_approval_window.h"

#include <gtest/gtest.h>

#include "base/settled.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "platform/input/gtk_local_windows.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

// Last: Xlib defines names such as None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace vexa::agent::views {
namespace {

using namespace std::chrono_literals;

struct ApprovalWindowTest : ui::testing::WindowTest {
    void TearDown() override {
        panel.reset();
        ui::testing::WindowTest::TearDown();
    }
    static Task<void> run(std::weak_ptr<CommandApprovalPanel> panel, CommandApprovalRequest request,
                          std::shared_ptr<std::string> outcome) {
        auto answer = co_await settled(CommandApprovalPanel::requestApproval(panel, std::move(request)));
        *outcome = !answer ? "failed" : *answer ? "yes" : "no";
    }
    std::shared_ptr<std::string> ask() {
        CommandApprovalRequest request{
            localized("mcp.session.approve"),
            {{localized("command.field.requester"), localizedFormat("command.requester.mcp", {"codex"})},
             {localized("mcp.peer.process"), "/usr/lib/vexa/libexec/vexa/vexa (4242)"},
             {localized("mcp.peer.user"), "1000"},
             {localized("mcp.peer.parent"), "/usr/bin/node " + std::string(200, 'x') + " (4200)"}},
            localized("mcp.session.approve.details")};
        auto outcome = std::make_shared<std::string>();
        task = spawn(run(panel, std::move(request), outcome));
        settle();
        return outcome;
    }
    Gtk::Window* shownWindow() {
        for (auto* window : Gtk::Window::list_toplevels())
            if (window->get_visible() && std::string(window->get_title()) == guest::appDisplayName()) return window;
        return nullptr;
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<CommandApprovalPanel> panel =
        std::make_shared<CommandApprovalPanel>(clock, approvalWindowPresenter({}, clock));
    TaskHandle task;
};

TEST_F(ApprovalWindowTest, ShowsTheQuestionAndAllowsWithItsButton) {
    ui::installStyles();  // as the application does at its start
    auto outcome = ask();
    Gtk::Window* window = shownWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->get_width(), 490);
    ASSERT_NE(window->get_focus(), nullptr);
    EXPECT_EQ(window->get_focus()->get_name(), "command.cancel") << "focus starts on Cancel";

    auto* countdown = dynamic_cast<Gtk::Label*>(ui::testing::findNamed(*window, "command.countdown"));
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(std::string(countdown->get_text()), localizedFormat("command.autoclose", {"90"}));
    ui::testing::expectTextStyles(window, {{localized("mcp.session.approve"), "vexa-headline"},
                                           {localizedFormat("command.autoclose", {"90"}), "vexa-footnote"}});
    clock->advance(30s + 500ms);
    MainLoop::runUntil([&] { return std::string(countdown->get_text()) == localizedFormat("command.autoclose", {"60"}); }, 3s);
    EXPECT_EQ(std::string(countdown->get_text()), localizedFormat("command.autoclose", {"60"}));
    ui::testing::saveWindowPng(*window, ui::testing::artifacts() / "command_approval_window.png");

    auto* allow = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(*window, "command.allow"));
    ASSERT_NE(allow, nullptr);
    if (ui::testing::hasXdotool()) {
        EXPECT_TRUE(ui::testing::clickButtonWithPointer(*allow));
    } else {
        press(*allow);
    }
    MainLoop::runUntil([&] { return !outcome->empty(); }, 3s);
    EXPECT_EQ(*outcome, "yes");
    EXPECT_EQ(shownWindow(), nullptr);
}

// A window manager of the test's own on the display, which has none: maps and places what asks, and notes
// the windows asked to be kept above others (EWMH _NET_WM_STATE requests).
struct StandInWindowManager {
    StandInWindowManager() : display(XOpenDisplay(nullptr)) {
        if (!display) return;
        XSelectInput(display, DefaultRootWindow(display), SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display, False);
        state = XInternAtom(display, "_NET_WM_STATE", False);
        above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    }
    ~StandInWindowManager() {
        if (display) XCloseDisplay(display);
    }
    void serve() {
        while (display && XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapRequest) {
                XMapWindow(display, event.xmaprequest.window);
            } else if (event.type == ConfigureRequest) {
                const auto& asked = event.xconfigurerequest;
                XWindowChanges changes{asked.x, asked.y, asked.width, asked.height, asked.border_width, asked.above,
                                       asked.detail};
                XConfigureWindow(display, asked.window, unsigned(asked.value_mask), &changes);
            } else if (event.type == ClientMessage && event.xclient.message_type == state &&
                       event.xclient.data.l[0] == 1 && Atom(event.xclient.data.l[1]) == above) {
                keptAbove.push_back(event.xclient.window);
            }
        }
        if (display) XFlush(display);
    }
    Display* display;
    Atom state = 0, above = 0;
    std::vector<Window> keptAbove;
};

TEST_F(ApprovalWindowTest, ThePanelStaysAboveAndRefusesInjectedInput) {
    StandInWindowManager manager;
    ASSERT_NE(manager.display, nullptr);
    auto outcome = ask();
    Gtk::Window* window = shownWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(platform::input::isProtectedWindow(window->gobj()));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->gobj()));
    ASSERT_TRUE(GDK_IS_X11_SURFACE(surface));
    const auto xid = std::uint32_t(gdk_x11_surface_get_xid(surface));
    MainLoop::runUntil(
        [&] {
            manager.serve();
            return window->get_mapped() && !manager.keptAbove.empty();
        },
        5s);
    EXPECT_EQ(manager.keptAbove, std::vector<Window>{xid});

    auto windows = platform::input::gtkLocalWindows();
    EXPECT_TRUE(windows->refusesInjectedInput(xid));
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    const platform::input::Point centre{double(x + window->get_width() / 2), double(y + window->get_height() / 2)};
    EXPECT_TRUE(windows->pointIsOnRefusingWindow(centre));
    EXPECT_TRUE(windows->containsPoint(centre));

    // Another window of the application stays reachable.
    Gtk::Window other;
    other.set_default_size(200, 100);
    other.present();
    MainLoop::runUntil(
        [&] {
            manager.serve();
            return other.get_mapped();
        },
        3s);
    GdkSurface* otherSurface = gtk_native_get_surface(GTK_NATIVE(other.gobj()));
    EXPECT_TRUE(windows->ownsWindow(std::uint32_t(gdk_x11_surface_get_xid(otherSurface))));
    EXPECT_FALSE(windows->refusesInjectedInput(std::uint32_t(gdk_x11_surface_get_xid(otherSurface))));
    other.destroy();
    window->close();
    MainLoop::runUntil([&] { return !outcome->empty(); }, 3s);
    EXPECT_EQ(*outcome, "no");
}

TEST_F(ApprovalWindowTest, ClosingTheWindowRefuses) {
    auto outcome = ask();
    Gtk::Window* window = shownWindow();
    ASSERT_NE(window, nullptr);
    window->close();
    MainLoop::runUntil([&] { return !outcome->empty(); }, 3s);
    EXPECT_EQ(*outcome, "no");
    EXPECT_FALSE(panel->isShowing());
}

}  // namespace
}  // namespace vexa::agent::views
