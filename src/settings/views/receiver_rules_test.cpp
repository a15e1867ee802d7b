// The per-device service rules without a display: folder names, display labels, the display acted on,
// and the order of the screen actions for each level change on a scripted owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "settings/views/receiver_rules.h"

namespace vexa::settings::views {
namespace {

// Leaving out the path selects the name fallback in `displayPath`, which is why "Shared" is
// expected for the row without one.
files::MacSharedFolderGrant grantAt(std::optional<std::string> path, std::string name = "Shared") {
    files::MacSharedFolderGrant grant;
    grant.access = files::FileTransferAccess::readOnly;
    grant.name = std::move(name);
    grant.selectedPath = std::move(path);
    return grant;
}

TEST(SharedFolderNames, DisplayAndShortenedPathsFollowHomeAndComponentCounts) {
    struct Case {
        std::optional<std::string> selected;
        std::string display, shortened;
    };
    // Passed in explicitly, so the expected names do not depend on the HOME of the machine running
    // the test.
    const std::string home = "/home/user";
    // The third row has five components, but "~" is not counted: 4 is more than keep + 1 = 3, so
    // two remain. The second row counts 2 and stays whole. "/home/username" guards the separator
    // test, since a plain prefix match would give "~name".
    const Case cases[] = {
        {"/home/user", "~", "~"},
        {"/home/user/Documents/Work", "~/Documents/Work", "~/Documents/Work"},
        {"/home/user/Documents/Work/Projects/Site", "~/Documents/Work/Projects/Site", "\u2026/Projects/Site"},
        {"/home/username", "/home/username", "/home/username"},
        {"/Volumes/Data/Team/Shared", "/Volumes/Data/Team/Shared", "\u2026/Team/Shared"},
        // The two-component tail is 42 characters: the last one alone.
        {"/Volumes/Data/Photographs-Archive/Holiday-Snapshots-Summer", "/Volumes/Data/Photographs-Archive/Holiday-Snapshots-Summer",
         "\u2026/Holiday-Snapshots-Summer"},
        {std::nullopt, "Shared", "Shared"},
        {"/", "/", "/"},
    };
    for (const auto& c : cases) {
        const auto shown = displayPath(grantAt(c.selected), home);
        EXPECT_EQ(shown, c.display) << c.selected.value_or("(none)");
        // Shortens the displayed form rather than the selected path, because the "~" changes the
        // count: "/home/user/Documents/Work" itself has four components and would be cut.
        EXPECT_EQ(shortenedPath(shown, 2), c.shortened) << shown;
    }
    // A home of "/" names nothing below it with "~".
    EXPECT_EQ(displayPath(grantAt("/srv/data"), "/"), "/srv/data");
}

TEST(SharedFolderNames, TheFallBackCountsUserPerceivedCharacters) {
    // 25 characters as a reader counts them (a flag is one, an e with its accent one), 29 code points.
    const std::string folder = "Fotos-e\u0301te\u0301-2024-Xyz12";
    const std::string tail = "\u2026/\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7/" + folder;
    // Ellipsis, slash, two flags and slash add 5 to the folder's 20. The limit of 28 lies between
    // this count and the 29 code points, so counting the wrong unit would make the next
    // expectation fail.
    ASSERT_EQ(graphemeCount(tail), 25u);
    EXPECT_EQ(shortenedPath("/a/b/\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7/" + folder, 2), tail);
    // Five more characters: over 28, the last component alone.
    EXPECT_EQ(shortenedPath("/a/b/\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7-1234/" + folder, 2), "\u2026/" + folder);
}

TEST(DisplayLabels, TheMainDisplayIsNamedAndTwinsAreNumberedInListOrder) {
    // The twins sit at positions 2 and 3 of the list but must be numbered 1 and 2, which shows
    // that the main display and other names do not take part in the count.
    const std::vector<GuestScreenDisplayOption> displays = {
        {1, "Built-in", true}, {2, "DELL U2720Q", false}, {3, "DELL U2720Q", false}, {4, "LG UltraFine", false}};
    // Compared with the looked-up text, so the expectation holds whatever language the strings
    // come in.
    EXPECT_EQ(displayLabel(displays[0], displays), localized("display.main.name"));
    EXPECT_EQ(displayLabel(displays[1], displays), localizedFormat("display.name.number", {"DELL U2720Q", "1"}));
    EXPECT_EQ(displayLabel(displays[2], displays), localizedFormat("display.name.number", {"DELL U2720Q", "2"}));
    EXPECT_EQ(displayLabel(displays[3], displays), "LG UltraFine");
    // A main display sharing its name with one other display does not number that one.
    const std::vector<GuestScreenDisplayOption> shared = {{1, "DELL U2720Q", true}, {2, "DELL U2720Q", false}};
    EXPECT_EQ(displayLabel(shared[1], shared), "DELL U2720Q");
    // A display not in the list keeps its plain name.
    EXPECT_EQ(displayLabel({9, "DELL U2720Q", false}, displays), "DELL U2720Q");
}

// Rows that set both an id and a selection use different values for them, so the result shows
// which one decided.
TEST(CurrentDisplay, TheSharedDisplayThenThePickedOneThenTheMainOrFirst) {
    const std::vector<GuestScreenDisplayOption> displays = {{5, "Main", true}, {6, "Side", false}};
    const std::vector<GuestScreenDisplayOption> noMain = {{6, "Side", false}, {7, "Other", false}};
    struct Case {
        const char* name;
        bool enabled;
        std::optional<std::uint32_t> displayID, selection;
        // Points at one of the two lists above, which outlive the table.
        const std::vector<GuestScreenDisplayOption>* list;
        std::optional<std::uint32_t> expected;
    };
    // In "shared but asleep" the picked display 5 is listed, yet the result must be none: id 9 is
    // the one being shared, and naming 5 would be wrong. "Picked but gone" likewise must not turn
    // into the main display.
    const Case cases[] = {
        {"shared and listed", true, 6, std::nullopt, &displays, 6},
        {"shared but asleep", true, 9, 5, &displays, std::nullopt},
        {"known display while not enabled", false, 6, 5, &displays, 6},
        {"sharing an unknown display", true, std::nullopt, 6, &displays, std::nullopt},
        {"picked", false, std::nullopt, 6, &displays, 6},
        {"picked but gone", false, std::nullopt, 9, &displays, std::nullopt},
        {"nothing picked: the main display", false, std::nullopt, std::nullopt, &displays, 5},
        {"no main display: the first", false, std::nullopt, std::nullopt, &noMain, 6},
    };
    for (const auto& c : cases) {
        ScreenInputs inputs;
        inputs.enabled = c.enabled;
        inputs.displayID = c.displayID;
        const auto found = currentDisplay(inputs, *c.list, c.selection);
        // Reduced to ids so that a missing display and a found one can be compared in one
        // expression; dereferencing `found` directly would be undefined for the rows that expect
        // none.
        EXPECT_EQ(found ? std::optional<std::uint32_t>(found->id) : std::nullopt, c.expected) << c.name;
    }
    // With an empty list there is no first entry to fall back to, so the result must be none.
    EXPECT_FALSE(currentDisplay({}, {}, std::nullopt));
}

// An owner whose actions each take a second of the test clock, in the order they were called.
struct ScriptedOwner {
    // Shared with the callbacks, which capture their own pointers, so a pending action does not
    // depend on the owner object still existing.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<std::vector<std::string>> steps = std::make_shared<std::vector<std::string>>();

    // Static, with its arguments by value: they are copied into the coroutine frame and stay valid
    // after the calling lambda has returned.
    static Task<void> step(std::shared_ptr<TestClock> clock, std::shared_ptr<std::vector<std::string>> steps,
                           std::string name) {
        // Recorded before the sleep, so the list shows when an action starts, not when it ends.
        // That lets a test tell a waiting second action from one started too early.
        steps->push_back(name);
        co_await sleepFor(*clock, std::chrono::seconds(1));
    }
    ScreenInputs inputs(bool enabled, bool control) const {
        ScreenInputs in;
        in.enabled = enabled;
        in.allowsControl = control;
        // While enabled the owner reports display 6, which is not the main one, so a wrong fall
        // back to the main display would show up as 5.
        in.displayID = enabled ? std::optional<std::uint32_t>(6) : std::nullopt;
        in.setDisplay = [clock = clock, steps = steps](std::optional<std::uint32_t> display) {
            return step(clock, steps, display ? "display " + std::to_string(*display) : "display none");
        };
        in.setControl = [clock = clock, steps = steps](bool allowed) {
            return step(clock, steps, allowed ? "control true" : "control false");
        };
        return in;
    }
};

class ScreenLevelChange : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }
    // Idle with nothing picked, the main display 5 is acted on, hence the "display 5" steps in the
    // tests below.
    const std::vector<GuestScreenDisplayOption> displays = {{5, "Main", true}, {6, "Side", false}};
};

// Covers starting a share, changing control alone and stopping. Rows that begin enabled must not
// contain a "display 6" step, as that would restart a running capture.
TEST_F(ScreenLevelChange, EachLevelChangeCallsItsActionsInOrder) {
    struct Case {
        const char* name;
        bool enabled, control;
        MacServiceLevel level;
        std::vector<std::string> steps;
    };
    // From idle, view still sends "control false", so control left over from earlier is withdrawn
    // explicitly. Off sends only "display none", even when control was allowed before.
    const Case cases[] = {
        {"view while idle", false, false, MacServiceLevel::view, {"display 5", "control false"}},
        {"interact while idle", false, false, MacServiceLevel::interact, {"display 5", "control true"}},
        {"view while controlling", true, true, MacServiceLevel::view, {"control false"}},
        {"interact while viewing", true, false, MacServiceLevel::interact, {"control true"}},
        {"off while sharing", true, true, MacServiceLevel::off, {"display none"}},
    };
    for (const auto& c : cases) {
        // A new owner and state for each row, so neither recorded steps nor a busy flag carries
        // over to the next.
        ScriptedOwner owner;
        auto state = ReceiverScreenState::create();
        state->refreshDisplays(displays);
        state->changeLevel(owner.inputs(c.enabled, c.control), c.level);
        // Holds right after the call because the first action is still in its one-second sleep.
        EXPECT_TRUE(state->changing()) << c.name;
        // Each action waits for the one before it to return.
        EXPECT_EQ(owner.steps->size(), 1u) << c.name;
        // Five seconds leave room for the longest row, two actions of one second each.
        owner.clock->advance(std::chrono::seconds(5));
        EXPECT_EQ(*owner.steps, c.steps) << c.name;
        EXPECT_FALSE(state->changing()) << c.name;
    }
}

TEST_F(ScreenLevelChange, ASecondChoiceDuringAChangeAndChoicesWhilePreparingAreIgnored) {
    ScriptedOwner owner;
    auto state = ReceiverScreenState::create();
    state->refreshDisplays(displays);
    // Picks the side display, so the "display 6" step below can come only from the selection and
    // not from the main display fallback.
    state->selectDisplay(owner.inputs(false, false), 6);
    state->changeLevel(owner.inputs(false, false), MacServiceLevel::view);
    // Must be dropped, not queued: a remembered interact would add "control true" once the first
    // change had finished.
    state->changeLevel(owner.inputs(false, false), MacServiceLevel::interact);
    owner.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(*owner.steps, (std::vector<std::string>{"display 6", "control false"})) << "the picked display";

    // Emptied so that the final check sees only what the preparing call does; the first change has
    // ended by now, which leaves `preparing` as the sole reason to ignore the choice.
    owner.steps->clear();
    auto preparing = owner.inputs(false, false);
    preparing.preparing = true;
    state->changeLevel(preparing, MacServiceLevel::view);
    EXPECT_FALSE(state->changing());
    EXPECT_TRUE(owner.steps->empty());
}

TEST_F(ScreenLevelChange, ARefusedPermissionStartsNothingAndClearsOnceGranted) {
    ScriptedOwner owner;
    // Captured by reference in the check, so flipping a flag later acts like the user granting the
    // permission in the system settings.
    bool screen = false, accessibility = false;
    int requests = 0;
    PermissionAccess access{[&](ReceiverPermissionIssue issue) {
                                return issue == ReceiverPermissionIssue::screenRecording ? screen : accessibility;
                            },
                            [&](ReceiverPermissionIssue) {
                                ++requests;
                                // Refuses while still counting, so a grant can come only from the
                                // check.
                                return false;
                            }};
    auto state = ReceiverScreenState::create(access);
    state->refreshDisplays(displays);
    state->changeLevel(owner.inputs(false, false), MacServiceLevel::interact);
    EXPECT_EQ(state->permissionIssue(), ReceiverPermissionIssue::screenRecording);
    // A single request also proves that accessibility was not asked for: the refused screen
    // recording returns before that test is reached, although interact needs both.
    EXPECT_EQ(requests, 1) << "the system's request once per attempt";
    EXPECT_FALSE(state->changing());

    screen = true;
    // Clears the issue through the check alone and does not resume the refused interact, so the
    // next step has to choose it again.
    state->recheckPermissionIssue();
    EXPECT_FALSE(state->permissionIssue());

    // Interact without accessibility shares nothing, not even at view.
    state->changeLevel(owner.inputs(false, false), MacServiceLevel::interact);
    // Screen recording now passes and display 5 is found, but the accessibility test returns
    // before the task is spawned.
    EXPECT_EQ(state->permissionIssue(), ReceiverPermissionIssue::accessibility);
    // A running share stays at view.
    state->changeLevel(owner.inputs(true, false), MacServiceLevel::interact);
    EXPECT_EQ(state->permissionIssue(), ReceiverPermissionIssue::accessibility);
    // Time passes before the steps are checked, so an action that was merely delayed would be
    // caught too.
    owner.clock->advance(std::chrono::seconds(5));
    EXPECT_TRUE(owner.steps->empty());
    // The next choice clears the issue.
    state->changeLevel(owner.inputs(true, false), MacServiceLevel::off);
    // Off skips both permission tests, so sharing can be stopped although accessibility is still
    // refused.
    EXPECT_FALSE(state->permissionIssue());
    owner.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(*owner.steps, std::vector<std::string>{"display none"});
}

TEST_F(ScreenLevelChange, DisplayChoicesAndRefreshes) {
    ScriptedOwner owner;
    auto state = ReceiverScreenState::create();
    state->refreshDisplays(displays);
    // Not sharing: only remembered.
    state->selectDisplay(owner.inputs(false, false), 6);
    EXPECT_EQ(state->selection(), 6u);
    EXPECT_TRUE(owner.steps->empty());
    // Sharing: another display is shared at once, without a level change.
    state->selectDisplay(owner.inputs(true, false), 5);
    // Switching goes through `runDisplay`, which does not mark the state as changing, so the level
    // controls stay usable during the switch.
    EXPECT_FALSE(state->changing());
    owner.clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(*owner.steps, std::vector<std::string>{"display 5"});
    // Not while the owner forbids it.
    auto fixed = owner.inputs(true, false);
    fixed.allowsDisplayChangeWhileSharing = false;
    // The pick is still stored as 6 although it is not shared; the refresh below relies on that to
    // have something to forget.
    state->selectDisplay(fixed, 6);
    owner.clock->advance(std::chrono::seconds(2));
    // Still the one step from the earlier switch to display 5.
    EXPECT_EQ(owner.steps->size(), 1u);
    // A picked display that goes away is forgotten; the main display is acted on again.
    state->refreshDisplays({{5, "Main", true}});
    // The new list holds only display 5, so the stored 6 no longer matches an entry and is reset.
    EXPECT_FALSE(state->selection());
    EXPECT_EQ(currentDisplay(owner.inputs(false, false), state->displays(), state->selection())->id, 5u);
    // Nothing listed and nothing shared: nothing to start.
    state->refreshDisplays({});
    // `currentDisplay` returns none for the empty list, so `changeLevel` leaves before setting
    // `changing_`; otherwise the controls would be busy with nothing to share.
    state->changeLevel(owner.inputs(false, false), MacServiceLevel::view);
    EXPECT_FALSE(state->changing());
}

}  // namespace
}  // namespace vexa::settings::views
