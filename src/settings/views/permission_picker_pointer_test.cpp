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

// Puts pickers into a real window, since widths, truncation and computed colours exist only after
// layout, and sends clicks as pointer input.
class PermissionPickerPointerTest : public ui::testing::WindowTest {
protected:
    // A click reaches the owner on the next turn of the loop after its events.
    void settle() { catchUp(); }
    bool click(Gtk::Widget& widget) { return ui::testing::clickWithPointer(widget); }
    // Each call replaces the window. The content belongs to the caller and has to outlive its
    // place in the window.
    void show(Gtk::Widget& content) {
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(220, 80);
        content.set_margin(16);
        window_->set_child(content);
        window_->present();
        settle();
    }
    bool snapshot(const std::string& name) {
        // Lets pending redraws finish, so the picture shows the state just set and not the one
        // before.
        settle();
        return ui::testing::savePng(*window_, ui::testing::artifacts() / name);
    }
};

// The segments share the fixed width equally: a title too long for its share is set smaller, and one too
// long even then is truncated; the picker never grows.
TEST_F(PermissionPickerPointerTest, SegmentsShareTheWidthAndALongTitleShrinksBeforeItIsTruncated) {
    struct Case {
        std::vector<std::string> options;
        std::vector<bool> condensed, truncated;
    };
    // "Truncated" is expected only together with "condensed", because a title is cut only after
    // the smaller size has failed too. The last case has two segments, where each title has 64
    // pixels instead of 40.
    const Case cases[] = {
        {{localized("setting.off"), localized("control.view"), "Type"}, {false, false, false}, {false, false, false}},
        {{localized("setting.off"), localized("control.view"), localized("control.title")},
         {false, false, true},
         {false, false, false}},
        {{localized("setting.off"), localized("files.access.read"), localized("files.access.read.write")},
         {false, false, true},
         {false, false, true}},
        {{localized("setting.off"), localized("setting.enabled")}, {false, false}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        // These cases test layout only, so the picker gets no callback.
        MacPermissionPicker picker("Service", c.options, nullptr);
        picker.setSelection(1);
        Gtk::Box box(Gtk::Orientation::VERTICAL, 6);
        box.append(picker);
        show(box);
        graphene_rect_t bounds;
        // The bounds are measured after layout, so they give the width the picker really got, not
        // the one it asked for.
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(picker.gobj()), GTK_WIDGET(window_->gobj()), &bounds));
        EXPECT_EQ(std::lround(bounds.size.width), pickerWidth);
        for (int i = 0; i < picker.count(); ++i) {
            const auto k = std::size_t(i);
            // One pixel of tolerance is needed: the 140 pixels inside the track do not divide
            // evenly by three, as 3 * 46 leaves 2 over.
            EXPECT_NEAR(picker.segment(i).get_width(), picker.segment(0).get_width(), 1) << c.options[k];
            auto* label = dynamic_cast<Gtk::Label*>(picker.segment(i).get_child());
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(picker.segment(i).has_css_class("condensed"), c.condensed[k]) << c.options[k];
            // The label's own layout is asked, as it carries the width the segment was given; a
            // fresh layout would have no limit and never be ellipsized.
            EXPECT_EQ(label->get_layout()->is_ellipsized(), c.truncated[k]) << c.options[k];
        }
        EXPECT_TRUE(snapshot("permission-picker-" + std::to_string(c.options.back().size()) + ".png"));
        // The picker and box are locals of this round, so the window has to let go of them before
        // they are destroyed.
        window_->unset_child();
    }
}

// Each selected state in the palette's colours (the light look): the middle step's label in the accent, the
// strongest step's on the solid accent.
TEST_F(PermissionPickerPointerTest, TheSelectedSegmentTakesThePalettesColours) {
    // Three options are needed to see every selected style: with two, the last segment would be
    // tinted and never solid.
    MacPermissionPicker picker("Service", {localized("setting.off"), localized("control.view"), "Type"}, nullptr);
    Gtk::Box box(Gtk::Orientation::VERTICAL, 6);
    box.append(picker);
    show(box);
    struct Case {
        int selected;
        const char* colour;
    };
    const Case cases[] = {{0, "#0E1411"}, {1, "#0D7137"}, {2, "#FFFFFF"}};
    for (const auto& c : cases) {
        picker.setSelection(c.selected);
        // The new class reaches the computed style when the loop runs, so the colour is read only
        // after that.
        settle();
        Gdk::RGBA expected(c.colour);
        const auto shown = picker.segment(c.selected).get_style_context()->get_color();
        // Channels run from 0 to 1, so 0.01 allows for about two and a half steps of 255, enough
        // for rounding but not for another palette colour.
        EXPECT_NEAR(shown.get_red(), expected.get_red(), 0.01) << c.colour;
        EXPECT_NEAR(shown.get_green(), expected.get_green(), 0.01) << c.colour;
        EXPECT_NEAR(shown.get_blue(), expected.get_blue(), 0.01) << c.colour;
    }
}

TEST_F(PermissionPickerPointerTest, AClickedSegmentReachesTheOwnerOnTheNextTurnAndEachStateIsDrawn) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    // The owner: a device's stored terminal permissions.
    vexa::notifications::TerminalPerson::Device device;
    int writes = 0;
    // Declared before it is filled because the callback refers to the picker itself, to show the
    // stored level after each write.
    std::unique_ptr<MacServicePicker> picker;
    picker = std::make_unique<MacServicePicker>("Terminal", "Type", [&](MacServiceLevel level) {
        ++writes;
        // The level is stored first and then read back from the device, so the picker shows what
        // was really kept and not what was clicked.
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
    // Every step clicks a segment that is not selected yet, because a click on the active one
    // makes no pick. Ending on off lets the disabled check below click a segment that would change
    // something.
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
        // The write comes a turn after the click is handled, so the test waits for the count
        // instead of checking it at once.
        EXPECT_TRUE(MainLoop::runUntil([&] { return writes == expected; }, std::chrono::seconds(5)));
        settle();
        EXPECT_EQ(terminalLevel(device), step.stored);
        EXPECT_EQ(picker->selection(), static_cast<int>(step.stored));
        // Checks the buttons themselves as well as selection(), since the click first activates a
        // segment that the picker then resets until the owner answers.
        for (int i = 0; i < picker->count(); ++i)
            EXPECT_EQ(picker->segment(i).get_active(), i == static_cast<int>(step.stored));
        if (step.picture) {
            EXPECT_TRUE(snapshot(step.picture));
        }
    }

    // A disabled picker keeps its selection whatever is clicked.
    picker->set_sensitive(false);
    settle();
    // The pointer click itself still succeeds; it is the insensitive segment that ignores it, so
    // the count of writes stays at 3 and the level at off.
    ASSERT_TRUE(click(picker->segment(2)));
    settle();
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(terminalLevel(device), MacServiceLevel::off);
    EXPECT_TRUE(snapshot("service-picker-disabled.png"));
}

}  // namespace
}  // namespace vexa::settings::views
