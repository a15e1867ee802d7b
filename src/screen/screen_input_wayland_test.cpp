// The host's live input on a Wayland desktop, which tells no client where its windows lie: while a window
// of ours that no viewer may reach is shown, nothing is posted. A headless compositor of the test's own
// stands for the desktop, and this test's GTK windows are its clients.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/testing/headless_compositor.h"
#include "platform/input/gtk_local_windows.h"
#include "screen/guest_screen_capture.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"

using namespace vexa;
namespace capture = vexa::platform::capture;
using Input = screen::GuestScreenInput;
using Frame = Input::Frame;
using Result = Input::HandlingResult;

TEST(WaylandSessionInput, aWindowNoViewerMayReachStopsAllInputWhileItIsShown) {
    std::string why;
    auto compositor = capture::testing::HeadlessCompositor::start(1280, 720, why);
    if (!compositor) GTEST_SKIP() << "no headless compositor: " << why;
    MainLoop::adoptCurrentThread();
    capture::testing::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", compositor->busAddress());
    capture::testing::ScopedVariable display("WAYLAND_DISPLAY", compositor->waylandDisplay());
    capture::testing::ScopedVariable runtime("XDG_RUNTIME_DIR", compositor->runtimeDir());
    capture::testing::ScopedVariable backend("GDK_BACKEND", "wayland");
    // Shared-memory buffers: the compositor has no GPU to take GL buffers.
    capture::testing::ScopedVariable renderer("GSK_RENDERER", "cairo");
    capture::clearDesktopRefusal();
    ASSERT_TRUE(gtk_init_check());
    screen::installApplicationWindows();

    const auto environment = screen::GuestScreenCaptureEnvironment::live();
    const screen::GuestScreenDisplay shared{environment.mainDisplay(),
                                            environment.displayState(environment.mainDisplay()).bounds};
    auto input = Input::makeLive(UserDefaults::inMemory());
    ASSERT_TRUE(MainLoop::runUntil([&] { return input->isSessionAnswered(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(input->applyGrant(shared));
    ASSERT_EQ(input->handle(Frame::pointer(Frame::Kind::click, 0.5, 0.5)), Result::applied());

    // An ordinary window of ours changes nothing; a protected one stops clicks and keys alike.
    GtkWidget* ordinary = gtk_window_new();
    gtk_window_present(GTK_WINDOW(ordinary));
    GtkWidget* panel = gtk_window_new();
    platform::input::protectWindow(GTK_WINDOW(panel));
    ASSERT_TRUE(MainLoop::runUntil([&] { return gtk_widget_get_mapped(ordinary); }, std::chrono::seconds(10)));
    EXPECT_EQ(input->handle(Frame::pointer(Frame::Kind::click, 0.5, 0.5)), Result::applied());
    gtk_window_present(GTK_WINDOW(panel));
    ASSERT_TRUE(MainLoop::runUntil([&] { return gtk_widget_get_mapped(panel); }, std::chrono::seconds(10)));
    const Result blocked{Result::Kind::temporarilyUnavailable, Input::Rejection::vexaControlBlocked};
    EXPECT_EQ(input->handle(Frame::pointer(Frame::Kind::click, 0.5, 0.5)), blocked);
    EXPECT_EQ(input->handle(Frame::pressed(Frame::Key::returnKey)), blocked);
    EXPECT_EQ(input->handle(Frame::scrolled(0.5, 0.5, 0, -40)), blocked);

    // Once it is gone, input goes through again.
    gtk_widget_set_visible(panel, false);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !gtk_widget_get_mapped(panel); }, std::chrono::seconds(10)));
    EXPECT_EQ(input->handle(Frame::pointer(Frame::Kind::click, 0.5, 0.5)), Result::applied());

    input->releaseAll();
    input.reset();
    platform::input::installLocalWindows(nullptr);
    gtk_window_destroy(GTK_WINDOW(panel));
    gtk_window_destroy(GTK_WINDOW(ordinary));
}
