/*
 * Checks the keep-awake rows against an in-memory store and a fake lease whose status the tests
 * set directly. State reaches the rows in two ways: values stored before the rows are shown, and
 * later changes made through the setters or the lease's status. In the other direction the tests
 * operate the widgets and read back the store. The fixture's `posted` counter ties both together:
 * rows that only display must leave it alone, and a choice must raise it by one.
 */
#include "settings/views/keep_awake_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/strings.h"
#include "settings/views/testing/keep_awake_fixture.h"

namespace vexa::settings::views {
namespace {

using testing::KeepAwakeRowsTest;
using Status = platform::power::MacLidPowerStatus;

// A widget inside a hidden row does not count as shown, even if its own visible flag is set,
// because it is then not mapped.
bool shown(Gtk::Widget& widget) { return widget.is_visible() && widget.get_mapped(); }

// A hidden label gives nullopt instead of its leftover text, so one comparison checks both that
// the line is up and what it says.
std::optional<std::string> shownText(Gtk::Label& label) {
    if (!shown(label)) return std::nullopt;
    return label.get_text();
}

// A null key becomes nullopt, the same value shownText gives for a hidden label; nullptr in the
// tables below therefore means that no such line may be on screen.
std::optional<std::string> text(const char* key) {
    if (!key) return std::nullopt;
    return localized(key);
}

TEST_F(KeepAwakeRowsTest, ShowsWhatTheSettingsTheLidAndTheLeaseCallFor) {
    struct Case {
        const char* name;  // also the screenshot's
        bool lid;
        bool enabled;
        bool closedLid;
        const char* mode;
        Status status;
        bool lidRow;
        const char* statusLine;
        bool actions;
        bool retry;
        const char* footer;
    };
    // Several rows pair a failed lease with a reason not to mention it. In "off" keep-awake is
    // off, in "no-lid" there is no lid, and in "lid-off-failed" the row is there but its switch is
    // off; none of them may show a status line or actions.
    const Case cases[] = {
        {"off", true, false, true, "whileRunning", Status::failed, false, nullptr, false, false, nullptr},
        {"no-lid", false, true, true, "whileRunning", Status::failed, false, nullptr, false, false,
         "screen.lock.while.waiting.hint"},
        {"lid-off-failed", true, true, false, "whileRunning", Status::failed, true, nullptr, false, false,
         "screen.lock.while.waiting.hint"},
        {"idle", true, true, true, "whileRunning", Status::idle, true, nullptr, false, false,
         "screen.lock.while.waiting.hint"},
        {"pending", true, true, true, "whileRunning", Status::pending, true, "screen.lock.closed.lid.checking", false,
         false, "screen.lock.while.waiting.hint"},
        {"held", true, true, true, "whileSharing", Status::held, true, nullptr, false, false,
         "screen.lock.while.sharing.hint"},
        {"requires-approval", true, true, true, "whileRunning", Status::requiresApproval, true,
         "screen.lock.closed.lid.approval", true, false, "screen.lock.while.waiting.hint"},
        {"failed", true, true, true, "whileSharing", Status::failed, true, "screen.lock.closed.lid.failed", true, true,
         "screen.lock.while.sharing.hint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are written before the rows exist, so this covers the first fill from the
        // store, while the status is set after show and has to arrive as a change.
        defaults->set(keys::displayAwakeEnabled.key, c.enabled);
        defaults->set(keys::keepAwakeWithLidClosed.key, c.closedLid);
        defaults->set(keys::displayAwakeMode.key, c.mode);
        auto& rows = show(c.lid);
        control->status.set(c.status);
        settle();

        EXPECT_TRUE(shown(rows.keepAwakeSwitch()));
        EXPECT_EQ(rows.keepAwakeSwitch().get_active(), c.enabled);
        EXPECT_TRUE(shown(rows.periodPicker())) << "the period is offered also while keep-awake is off";
        EXPECT_TRUE(rows.periodPicker().is_sensitive());
        // Position 0 is whileRunning and 1 is whileSharing, so the "held" case expects 1 and the
        // "idle" case 0.
        EXPECT_EQ(rows.periodPicker().get_selected(), std::string(c.mode) == "whileSharing" ? 1u : 0u);
        EXPECT_EQ(shown(rows.closedLidRow()), c.lidRow);
        // With the row hidden, the state of its switch is left open, so it is compared only where
        // a user could see it.
        if (c.lidRow) {
            EXPECT_EQ(rows.closedLidSwitch().get_active(), c.closedLid);
        }
        EXPECT_EQ(shownText(rows.statusLine()), text(c.statusLine));
        EXPECT_EQ(shown(rows.actionRow()), c.actions);
        if (c.actions) {
            EXPECT_TRUE(shown(rows.openSettingsButton()));
            EXPECT_EQ(shown(rows.retryButton()), c.retry);
        }
        EXPECT_FALSE(shown(rows.installPanel())) << "the install command waits for its button";
        EXPECT_EQ(shownText(rows.footer()), text(c.footer));
        // Filling the rows sets switches and the picker, which fires the same handlers as a user's
        // choice; a zero here shows that none of that was taken for a choice and written back.
        EXPECT_EQ(posted, 0) << "showing the rows writes nothing";
        EXPECT_TRUE(snapshot(std::string("keep-awake-") + c.name + ".png"));
    }
}

TEST_F(KeepAwakeRowsTest, FollowTheStoreAndTheLeaseAsTheyChangeElsewhere) {
    auto& rows = show(true);
    EXPECT_FALSE(shown(rows.closedLidRow()));
    EXPECT_FALSE(shown(rows.footer()));

    // The status menu writes through the same setters.
    setDisplayAwakeEnabled(true, *defaults);
    // There is no settle between the setter and these checks, so the rows have to follow the store
    // within the setter's own call.
    EXPECT_TRUE(rows.keepAwakeSwitch().get_active());
    EXPECT_TRUE(shown(rows.closedLidRow()));
    EXPECT_FALSE(rows.closedLidSwitch().get_active());
    EXPECT_EQ(shownText(rows.footer()), localized("screen.lock.while.waiting.hint"));

    // The failure arrives before closed-lid is turned on. The rows must hold it back now and still
    // bring it up when the setting changes, without a second status change.
    control->status.set(Status::failed);
    EXPECT_FALSE(shown(rows.actionRow())) << "closed-lid is still off";
    setKeepAwakeWithLidClosed(true, *defaults);
    EXPECT_TRUE(rows.closedLidSwitch().get_active());
    EXPECT_TRUE(shown(rows.actionRow()));
    EXPECT_TRUE(shown(rows.retryButton()));

    struct Step {
        Status status;
        const char* line;
        bool actions;
        bool retry;
    };
    // Statuses that need actions alternate with ones that don't, so each step also checks that the
    // previous step's line and buttons went away.
    const Step steps[] = {
        {Status::pending, "screen.lock.closed.lid.checking", false, false},
        {Status::requiresApproval, "screen.lock.closed.lid.approval", true, false},
        {Status::held, nullptr, false, false},
        {Status::failed, "screen.lock.closed.lid.failed", true, true},
        {Status::idle, nullptr, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(platform::power::rawValue(step.status));
        control->status.set(step.status);
        settle();
        EXPECT_EQ(shownText(rows.statusLine()), text(step.line));
        EXPECT_EQ(shown(rows.actionRow()), step.actions);
        if (step.actions) {
            EXPECT_EQ(shown(rows.retryButton()), step.retry);
        }
    }

    storeDisplayAwakeMode(MacDisplayAwakeMode::whileSharing, *defaults);
    EXPECT_EQ(rows.periodPicker().get_selected(), 1u);
    EXPECT_EQ(shownText(rows.footer()), localized("screen.lock.while.sharing.hint"));
    setDisplayAwakeEnabled(false, *defaults);
    settle();
    EXPECT_FALSE(shown(rows.closedLidRow()));
    EXPECT_FALSE(shown(rows.footer()));
    // The four are this test's own setter calls: keep-awake on, closed-lid on, the mode, and
    // keep-awake off. A fifth would mean the rows had echoed a change back.
    EXPECT_EQ(posted, 4) << "the rows only showed the writes of others";
}

TEST_F(KeepAwakeRowsTest, ThePickerStoresAChosenPeriodOnceAndAlsoWhileKeepAwakeIsOff) {
    struct Case {
        const char* stored;  // nullptr: nothing stored
        guint choose;
        const char* then;
        int posts;
    };
    // Each case chooses the position that is not currently displayed, since selecting the
    // displayed one again changes no property and would never reach the handler.
    const Case cases[] = {
        {nullptr, 1, "whileSharing", 1},
        {"whileSharing", 0, "whileRunning", 1},
        // A text that is no period reads as whileRunning; choosing whileSharing replaces it.
        {"WhileSharing", 1, "whileSharing", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "nothing");
        // A new store for each case keeps the period chosen in the last one from becoming the
        // starting point of the next; the counter restarts with it.
        defaults = UserDefaults::inMemory();
        posted = 0;
        if (c.stored) defaults->set(keys::displayAwakeMode.key, c.stored);
        auto& rows = show(true);
        rows.periodPicker().set_selected(c.choose);
        EXPECT_EQ(defaults->string(keys::displayAwakeMode.key), c.then);
        EXPECT_EQ(posted, c.posts);
        EXPECT_FALSE(defaults->has(keys::displayAwakeEnabled.key)) << "the period alone turns nothing on";
        rows.refresh();
        EXPECT_EQ(posted, c.posts) << "showing the choice again posts nothing";
    }
}

TEST_F(KeepAwakeRowsTest, TheSwitchesWriteThroughTheSettersOncePerChange) {
    auto& rows = show(true);
    rows.keepAwakeSwitch().set_active(true);
    EXPECT_EQ(defaults->boolean(keys::displayAwakeEnabled.key), true);
    EXPECT_EQ(posted, 1);
    rows.closedLidSwitch().set_active(true);
    EXPECT_EQ(defaults->boolean(keys::keepAwakeWithLidClosed.key), true);
    EXPECT_EQ(posted, 2);
    rows.keepAwakeSwitch().set_active(false);
    EXPECT_EQ(defaults->boolean(keys::displayAwakeEnabled.key), false);
    // Turning keep-awake off may not clear the closed-lid choice, so that it is back when
    // keep-awake is turned on again. The count of 3 below confirms that this click wrote only one
    // setting.
    EXPECT_EQ(defaults->boolean(keys::keepAwakeWithLidClosed.key), true)
        << "the closed-lid choice is kept, only hidden";
    EXPECT_EQ(posted, 3);
    EXPECT_FALSE(shown(rows.closedLidRow()));
}

TEST_F(KeepAwakeRowsTest, TheActionsShowTheInstallCommandAndRetryTheLease) {
    // These values go straight into the store instead of through the setters, which keeps the
    // counter at 0 for the last check of this test.
    defaults->set(keys::displayAwakeEnabled.key, true);
    defaults->set(keys::keepAwakeWithLidClosed.key, true);
    auto& rows = show(true);
    control->status.set(Status::failed);

    press(rows.retryButton());
    EXPECT_EQ(control->retries, 1);

    press(rows.openSettingsButton());
    settle();
    ASSERT_TRUE(shown(rows.installPanel()));
    EXPECT_TRUE(snapshot("keep-awake-install-command.png"));
    press(rows.copyButton());
    // The clipboard is read asynchronously and the callback runs on the main loop, so the text is
    // there only after the loop has been run; nullopt marks a read still under way.
    std::optional<std::string> copied;
    rows.get_clipboard()->read_text_async(
        [&](const Glib::RefPtr<Gio::AsyncResult>& result) { copied = rows.get_clipboard()->read_text_finish(result); });
    ASSERT_TRUE(MainLoop::runUntil([&] { return copied.has_value(); }, std::chrono::seconds(5)));
    // The command is spelled out here rather than taken from lidDaemonInstallCommand, so changing
    // the constant needs a deliberate change here too.
    EXPECT_EQ(*copied, "sudo make install-lid-daemon");

    // The panel was left open above. A status without actions has to fold it as well as hide the
    // row, otherwise the next requiresApproval would bring the row back with the command already
    // unfolded.
    control->status.set(Status::held);
    settle();
    EXPECT_FALSE(shown(rows.actionRow()));
    EXPECT_FALSE(shown(rows.installPanel()));
    control->status.set(Status::requiresApproval);
    settle();
    EXPECT_TRUE(shown(rows.actionRow()));
    EXPECT_FALSE(shown(rows.installPanel())) << "a new need for approval starts with the command folded";
    // Only the press on the retry button counts; opening the panel, copying and the status changes
    // ask for no further retry.
    EXPECT_EQ(control->retries, 1);
    EXPECT_EQ(posted, 0);
}

}  // namespace
}  // namespace vexa::settings::views
