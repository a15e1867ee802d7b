// Real pointer clicks through the X server (XTest) on the keep-awake switches.
#include <gtest/gtest.h>

#include <string>

#include "settings/views/keep_awake_rows.h"
#include "settings/views/testing/keep_awake_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::settings::views {
namespace {

using testing::KeepAwakeRowsTest;

// Clicks go in as pointer input rather than through set_active, so a step passes only if the
// switch is on screen and receives the press.
class KeepAwakeRowsPointerTest : public KeepAwakeRowsTest {
protected:
    bool click(Gtk::Widget& widget) { return ui::testing::clickWithPointer(widget); }
};

TEST_F(KeepAwakeRowsPointerTest, EachClickOnASwitchStoresItAndPostsOnce) {
    if (!ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    auto& rows = show(true);
    // The lease stays failed for the whole run, so whether the action row is up depends on the two
    // switches alone.
    control->status.set(testing::MacLidPowerStatus::failed);

    struct Step {
        const char* name;
        Gtk::Switch& target;
        const char* key;
        bool stored;
        bool lidRowAfter;
    };
    // Order matters: the closed-lid row is hidden until the first step turns keep-awake on, and
    // the last step runs with closed-lid still stored as true, so hiding the row is tested against
    // a kept choice.
    const Step steps[] = {
        {"keep-awake on", rows.keepAwakeSwitch(), keys::displayAwakeEnabled.key, true, true},
        {"closed-lid on", rows.closedLidSwitch(), keys::keepAwakeWithLidClosed.key, true, true},
        {"closed-lid off", rows.closedLidSwitch(), keys::keepAwakeWithLidClosed.key, false, true},
        {"closed-lid on again", rows.closedLidSwitch(), keys::keepAwakeWithLidClosed.key, true, true},
        {"keep-awake off", rows.keepAwakeSwitch(), keys::displayAwakeEnabled.key, false, false},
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
        // The count is cumulative, so after the third click it must be exactly 3; a switch that
        // posted again while being refreshed would push it higher.
        EXPECT_EQ(posted, expected) << "one notification per click";
        EXPECT_EQ(step.target.get_active(), step.stored);
        EXPECT_EQ(rows.closedLidRow().get_mapped(), step.lidRowAfter);
        // After "keep-awake off" closed-lid is still true in the store, but lidRowAfter is false,
        // so no action row is expected.
        EXPECT_EQ(rows.actionRow().get_mapped(),
                  step.lidRowAfter && defaults->boolValue(keys::keepAwakeWithLidClosed.key));
    }
    EXPECT_TRUE(snapshot("keep-awake-after-clicks.png"));
}

}  // namespace
}  // namespace vexa::settings::views
