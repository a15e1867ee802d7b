// The host's live screen input and capture environment in a Wayland session: a headless compositor of the
// test's own stands for the desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/capture/testing/headless_compositor.h"
#include "screen/guest_screen_capture.h"
#include "screen/screen_input.h"

using namespace vexa;
namespace capture = vexa::platform::capture;
using Rejection = screen::GuestScreenInput::Rejection;

using capture::testing::ScopedVariable;

TEST(WaylandSessionHost, theDesktopsServicesGrantInputAndCaptureUntilTheDesktopGoes) {
    std::string why;
    auto compositor = capture::testing::HeadlessCompositor::start(1280, 720, why);
    if (!compositor) GTEST_SKIP() << "no headless compositor: " << why;
    MainLoop::adoptCurrentThread();
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", compositor->busAddress());
    ScopedVariable display("WAYLAND_DISPLAY", compositor->waylandDisplay());
    capture::clearDesktopRefusal();

    auto environment = screen::GuestScreenCaptureEnvironment::live();
    const auto main = environment.mainDisplay();
    EXPECT_EQ(main, capture::waylandDisplayID("Meta-0"));
    const auto state = environment.displayState(main);
    ASSERT_EQ(state.condition, capture::DisplayCondition::awake);
    EXPECT_EQ(state.bounds, (capture::Rect{0, 0, 1280, 720}));
    EXPECT_TRUE(environment.hasAccess());

    // A Wayland session with the remote-desktop service is no accessibility refusal.
    auto input = screen::GuestScreenInput::makeLive(UserDefaults::inMemory());
    const screen::GuestScreenDisplay shared{main, state.bounds};
    ASSERT_TRUE(MainLoop::runUntil([&] { return input->isSessionAnswered(); }, std::chrono::seconds(30)));
    EXPECT_EQ(input->checkReadiness(shared), std::nullopt);

    // The desktop going away closes its sessions: both are refused as the permission failures.
    compositor->stopCompositor();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !input->checkReadiness(shared))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(input->checkReadiness(shared), Rejection::accessibilityDenied);
    EXPECT_TRUE(screen::GuestScreenInput::revokes(Rejection::accessibilityDenied));
    EXPECT_FALSE(environment.hasAccess());

    // Without the service the desktop's answer is kept, and input is refused the same way.
    auto refused = screen::GuestScreenInput::makeLive(UserDefaults::inMemory());
    ASSERT_TRUE(MainLoop::runUntil([&] { return refused->isSessionAnswered(); }, std::chrono::seconds(30)));
    EXPECT_EQ(refused->checkReadiness(shared), Rejection::accessibilityDenied);
    const auto answer = capture::desktopRefusal();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << *answer;
    capture::clearDesktopRefusal();
}
