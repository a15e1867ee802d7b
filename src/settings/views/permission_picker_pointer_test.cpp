// Real pointer clicks through the X server (XTest) on a service picker, and pictures of its states.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <optional>
#include <string>

#include "base/main_loop.h"
#include "base/strings.h"
#include "settings/views/permission_picker.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::settings::views {
namespace {

class PermissionPickerPointerTest : public ui::testing::WindowTest {
protected:
    // A click reaches the owner on the next turn of the loop after its events.
    void settle() { catchUp(); }
    bool click(Gtk::Widget& widget) { return ui::testing::clickWithPointer(widget); }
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
        return ui::testing::savePng(*window_, ui::testing::artifacts() / name);
    }
};

// Every segment shows its whole title: "Control" and "Read & Write" take the room "Off" does not need.
TEST_F(PermissionPickerPointerTest, EachSegmentShowsItsWholeTitle) {
    const std::vector<std::vector<std::string>> pickers = {
        {localized("setting.off"), localized("control.view"), localized("control.title")},
        {localized("setting.off"), localized("files.access.read"), localized("files.access.read.write")},
        {localized("setting.off"), localized("control.view"), "Type"},
    };
    for (const auto& options : pickers) {
        SCOPED_TRACE(options.back());
        MacPermissionPicker picker("Service", options, nullptr);
        Gtk::Box box(Gtk::Orientation::VERTICAL, 6);
        box.append(picker);
        show(box);
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(picker.gobj()), GTK_WIDGET(window_->gobj()), &bounds));
        EXPECT_GE(std::lround(bounds.size.width), pickerWidth) << "never narrower than the other pickers";
        for (int i = 0; i < picker.count(); ++i) {
            auto* label = dynamic_cast<Gtk::Label*>(picker.segment(i).get_child());
            ASSERT_NE(label, nullptr);
            int minimum = 0, natural = 0, ignored = 0;
            label->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
            EXPECT_GE(label->get_width(), natural) << options[std::size_t(i)];
            EXPECT_EQ(label->get_layout()->is_ellipsized(), false) << options[std::size_t(i)];
        }
        EXPECT_TRUE(snapshot("permission-picker-" + std::to_string(options.back().size()) + ".png"));
        window_->unset_child();
    }
}

TEST_F(PermissionPickerPointerTest, AClickedSegmentReachesTheOwnerOnTheNextTurnAndEachStateIsDrawn) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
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
