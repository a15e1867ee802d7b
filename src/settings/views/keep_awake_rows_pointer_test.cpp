// Real pointer clicks through the X server (XTest) on the keep-awake switches.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "settings/views/keep_awake_rows.h"
#include "settings/views/testing/keep_awake_fixture.h"
// After gtkmm: Xlib's macros clash with its names.
#include <gdk/x11/gdkx.h>

namespace vexa::settings::views {
namespace {

using testing::KeepAwakeRowsTest;

class KeepAwakeRowsPointerTest : public KeepAwakeRowsTest {
protected:
    bool run(const std::string& command) {
        int status = -1;
        const bool spawned = g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr);
        return spawned && g_spawn_check_wait_status(status, nullptr);
    }
    // Clicks the middle of `widget` with the first button.
    bool click(Gtk::Widget& widget) {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_->gobj()));
        if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
        double offsetX = 0, offsetY = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window_->gobj()), &offsetX, &offsetY);
        graphene_point_t middle = GRAPHENE_POINT_INIT(widget.get_width() / 2.0f, widget.get_height() / 2.0f);
        graphene_point_t inWindow;
        if (!gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(window_->gobj()), &middle, &inWindow)) return false;
        const auto xid = std::to_string(gdk_x11_surface_get_xid(surface));
        const auto x = std::to_string(std::lround(inWindow.x + offsetX));
        const auto y = std::to_string(std::lround(inWindow.y + offsetY));
        return run("xdotool mousemove --sync --window " + xid + " " + x + " " + y + " click 1");
    }
};

TEST_F(KeepAwakeRowsPointerTest, EachClickOnASwitchStoresItAndPostsOnce) {
    gchar* xdotool = g_find_program_in_path("xdotool");
    const bool installed = xdotool != nullptr;
    g_free(xdotool);
    if (!installed) GTEST_SKIP() << "xdotool is not installed";
    auto& rows = show(true);
    control->status.set(testing::MacLidPowerStatus::failed);

    struct Step {
        const char* name;
        Gtk::Switch& target;
        const char* key;
        bool stored;
        bool lidRowAfter;
    };
    const Step steps[] = {
        {"keep-awake on", rows.keepAwakeSwitch(), keys::displayAwakeEnabled, true, true},
        {"closed-lid on", rows.closedLidSwitch(), keys::keepAwakeWithLidClosed, true, true},
        {"closed-lid off", rows.closedLidSwitch(), keys::keepAwakeWithLidClosed, false, true},
        {"closed-lid on again", rows.closedLidSwitch(), keys::keepAwakeWithLidClosed, true, true},
        {"keep-awake off", rows.keepAwakeSwitch(), keys::displayAwakeEnabled, false, false},
    };
    int expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        settle();
        ASSERT_TRUE(click(step.target));
        ++expected;
        EXPECT_TRUE(
            MainLoop::runUntil([&] { return defaults->boolean(step.key) == step.stored; }, std::chrono::seconds(5)));
        settle();
        EXPECT_EQ(posted, expected) << "one notification per click";
        EXPECT_EQ(step.target.get_active(), step.stored);
        EXPECT_EQ(rows.closedLidRow().get_mapped(), step.lidRowAfter);
        EXPECT_EQ(rows.actionRow().get_mapped(), step.lidRowAfter && defaults->boolValue(keys::keepAwakeWithLidClosed));
    }
    EXPECT_TRUE(snapshot("keep-awake-after-clicks.png"));
}

}  // namespace
}  // namespace vexa::settings::views
