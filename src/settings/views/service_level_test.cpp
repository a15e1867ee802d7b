// Service levels read from and written to a device's stored permissions, and the segment states.
#include <gtest/gtest.h>

#include "settings/views/permission_picker.h"
#include "settings/views/service_level.h"

namespace vexa::settings::views {
namespace {

using Device = vexa::notifications::TerminalPerson::Device;

TEST(ServiceLevel, TheTerminalLevelReadsTheEffectivePermissions) {
    struct Case {
        std::optional<bool> terminal, input, group;
        MacServiceLevel expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, MacServiceLevel::interact},
        {std::nullopt, std::nullopt, false, MacServiceLevel::off},
        {std::nullopt, std::nullopt, std::nullopt, MacServiceLevel::off},
        {false, true, std::nullopt, MacServiceLevel::off},
        {true, std::nullopt, std::nullopt, MacServiceLevel::view},
        {true, std::nullopt, true, MacServiceLevel::interact},
        {true, false, true, MacServiceLevel::view},
        {std::nullopt, false, true, MacServiceLevel::view},
        {false, std::nullopt, true, MacServiceLevel::off},
    };
    for (const auto& c : cases) {
        Device d;
        d.terminalEnabled = c.terminal;
        d.terminalInputAllowed = c.input;
        d.groupTerminalAllowed = c.group;
        EXPECT_EQ(terminalLevel(d), c.expected)
            << c.terminal.value_or(-1) << c.input.value_or(-1) << c.group.value_or(-1);
    }
}

TEST(ServiceLevel, WritingATerminalLevelStoresBothFieldsAndReadsBack) {
    struct Case {
        MacServiceLevel level;
        bool terminal, input;
    };
    for (const auto& c : {Case{MacServiceLevel::view, true, false}, Case{MacServiceLevel::off, false, false},
                          Case{MacServiceLevel::interact, true, true}}) {
        Device d;
        d.groupTerminalAllowed = true;
        setTerminalLevel(d, c.level);
        EXPECT_EQ(d.terminalEnabled, c.terminal);
        EXPECT_EQ(d.terminalInputAllowed, c.input);
        EXPECT_EQ(terminalLevel(d), c.level);
    }
}

TEST(ServiceLevel, TheScreenLevelFollowsTheAssignedDisplayAndControl) {
    Device d;
    EXPECT_EQ(screenLevel(d), MacServiceLevel::off);
    d.screenDisplayUUID = "DISPLAY";
    EXPECT_EQ(screenLevel(d), MacServiceLevel::view) << "control unset";
    for (auto level : {MacServiceLevel::interact, MacServiceLevel::view, MacServiceLevel::off}) {
        setScreenLevel(d, level, "DISPLAY");
        EXPECT_EQ(screenLevel(d), level);
    }
    EXPECT_FALSE(d.screenDisplayUUID);
    EXPECT_EQ(d.screenControlAllowed, false) << "clearing the display clears control";
    EXPECT_EQ(serviceLevel(3), std::nullopt);
    EXPECT_EQ(serviceLevel(-1), std::nullopt);
    EXPECT_EQ(serviceLevel(2), MacServiceLevel::interact);
}

TEST(ServiceLevel, SegmentStatesByPositionAndPickerSize) {
    struct Case {
        int index, count, selected;
        SegmentState expected;
    };
    const Case cases[] = {
        {0, 3, 0, SegmentState::selectedFirst}, {1, 3, 1, SegmentState::selectedTinted},
        {2, 3, 2, SegmentState::selectedSolid}, {1, 2, 1, SegmentState::selectedTinted},
        {0, 2, 0, SegmentState::selectedFirst}, {1, 3, 2, SegmentState::plain},
        {0, 3, -1, SegmentState::plain},        {0, 1, 0, SegmentState::selectedFirst},
    };
    for (const auto& c : cases)
        EXPECT_EQ(segmentState(c.index, c.count, c.selected), c.expected) << c.index << "/" << c.count;
}

TEST(ServiceLevel, X11GrantsBothPermissionsAndHasNoSettingsPage) {
    for (auto issue : {ReceiverPermissionIssue::screenRecording, ReceiverPermissionIssue::accessibility}) {
        EXPECT_TRUE(permissionGranted(issue));
        EXPECT_FALSE(settingsURL(issue));
    }
}

}  // namespace
}  // namespace vexa::settings::views
