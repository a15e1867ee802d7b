// Real pointer clicks through the X server (XTest) on a service picker, and pictures of its states.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/main_loop.h"
#include "settings/views/permission_picker.h"
#include "settings/views/testing/keep_awake_fixture.h"
// After gtkmm: Xlib's macros clash with its names.
#include <gdk/x11/gdkx.h>

namespace vexa::settings::views {
namespace {

class PermissionPickerPointerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        MainLoop::adoptCurrentThread();
    }
    void TearDown() override {
        window_.reset();
        MainLoop::drain();
    }
    void settle() {
        for (int i = 0; i < 20; ++i) {
            while (g_main_context_iteration(nullptr, false)) {}
            MainLoop::drain();
            g_usleep(10'000);
        }
    }
    bool run(const std::string& command) {
        int status = -1;
        const bool spawned = g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr);
        return spawned && g_spawn_check_wait_status(status, nullptr);
    }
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
    void show(Gtk::Widget& content) {
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(220, 80);
        content.set_margin(16);
        window_->set_child(content);
        window_->present();
        settle();
    }
    bool snapshot(const std::string& name) {
        settle();
        return testing::saveWindowPng(*window_, testing::artifacts() / name);
    }

    std::unique_ptr<Gtk::Window> window_;
};

TEST_F(PermissionPickerPointerTest, AClickedSegmentReachesTheOwnerOnTheNextTurnAndEachStateIsDrawn) {
    gchar* xdotool = g_find_program_in_path("xdotool");
    const bool installed = xdotool != nullptr;
    g_free(xdotool);
    if (!installed) GTEST_SKIP() << "xdotool is not installed";
    // The owner: a device's stored terminal permissions.
    vexa::notifications::TerminalPerson::Device device;
    int writes = 0;
    std::unique_ptr<MacServicePicker> picker;
    picker = std::make_unique<MacServicePicker>("Terminal", "Type", [&](MacServiceLevel level) {
        ++writes;
        setTerminalLevel(device, level);
        picker->setLevel(terminalLevel(device));
    });
    picker->setLevel(terminalLevel(device));
    Gtk::Box box(Gtk::Orientation::VERTICAL, 6);
    box.append(*picker);
    MacPermissionNote note("terminal.input.title", true);
    box.append(note);
    show(box);
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(picker->gobj()), GTK_WIDGET(window_->gobj()), &bounds));
    EXPECT_EQ(std::lround(bounds.size.width), pickerWidth);
    EXPECT_TRUE(note.hasSymbol());
    EXPECT_TRUE(snapshot("service-picker-off.png"));

    struct Step {
        int segment;
        MacServiceLevel stored;
        const char* picture;
    };
    const Step steps[] = {
        {1, MacServiceLevel::view, "service-picker-view.png"},
        {2, MacServiceLevel::interact, "service-picker-interact.png"},
        {0, MacServiceLevel::off, nullptr},
    };
    int expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.segment);
        ASSERT_TRUE(click(picker->segment(step.segment)));
        ++expected;
        EXPECT_TRUE(MainLoop::runUntil([&] { return writes == expected; }, std::chrono::seconds(5)));
        settle();
        EXPECT_EQ(terminalLevel(device), step.stored);
        EXPECT_EQ(picker->selection(), static_cast<int>(step.stored));
        for (int i = 0; i < picker->count(); ++i)
            EXPECT_EQ(picker->segment(i).get_active(), i == static_cast<int>(step.stored));
        if (step.picture) {
            EXPECT_TRUE(snapshot(step.picture));
        }
    }

    // A disabled picker keeps its selection whatever is clicked.
    picker->set_sensitive(false);
    settle();
    ASSERT_TRUE(click(picker->segment(2)));
    settle();
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(terminalLevel(device), MacServiceLevel::off);
    EXPECT_TRUE(snapshot("service-picker-disabled.png"));
}

}  // namespace
}  // namespace vexa::settings::views
