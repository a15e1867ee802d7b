// Service levels read from and written to a device's stored permissions, and the segment states.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
    // Each row gives terminal, input and group, then the level. An explicit value wins over the
    // group in both directions: terminal false with the group true is off, and input permission
    // cannot lift a disabled terminal.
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
        // With the group allowed, a field left unset would read as true. View and off therefore
        // read back only if the writer stored an explicit false.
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
    // Off comes last on purpose: the checks after the loop look at the fields it leaves behind.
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
    // Each row gives index, count and selected. The last segment is solid in a picker of three but
    // tinted in a picker of two, and a selection of -1 leaves the segment plain.
    const Case cases[] = {
        {0, 3, 0, SegmentState::selectedFirst}, {1, 3, 1, SegmentState::selectedTinted},
        {2, 3, 2, SegmentState::selectedSolid}, {1, 2, 1, SegmentState::selectedTinted},
        {0, 2, 0, SegmentState::selectedFirst}, {1, 3, 2, SegmentState::plain},
        {0, 3, -1, SegmentState::plain},        {0, 1, 0, SegmentState::selectedFirst},
    };
    for (const auto& c : cases)
        EXPECT_EQ(segmentState(c.index, c.count, c.selected), c.expected) << c.index << "/" << c.count;
}

TEST(ServiceLevel, X11GrantsBothPermissionsAndShortcutsHaveTheAppsPage) {
    for (auto issue : {ReceiverPermissionIssue::screenRecording, ReceiverPermissionIssue::accessibility})
        EXPECT_TRUE(permissionGranted(issue));
    EXPECT_EQ(settingsURL(ReceiverPermissionIssue::accessibility), "applications");
    EXPECT_FALSE(settingsURL(ReceiverPermissionIssue::screenRecording)) << "the capture portal asks each time";
}

TEST(ServiceLevel, ASettingsPageOpensInTheDesktopsSettingsProgram) {
    char pattern[] = "/tmp/vexa-settings-page-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the path is taken from it
    // afterwards.
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path dir = pattern;
    const auto heard = dir / "heard";
    // A named pipe makes the two processes wait for each other: the reader's open blocks until the
    // script opens it to write. This is needed because openSettingsPage returns without waiting
    // for the program.
    ASSERT_EQ(::mkfifo(heard.c_str(), 0600), 0);
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";

    ::setenv("PATH", dir.c_str(), 1);
    // PATH names only the new folder, which holds no program yet, so the search must fail.
    EXPECT_FALSE(openSettingsPage("applications")) << "no settings program to show it";

    const auto program = dir / "gnome-control-center";
    // The script joins all its arguments into one line, so an extra argument would show up in the
    // comparison. It names its shell by full path because PATH leads nowhere else.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" << heard.string() << "'\n";
    // The search in PATH accepts only executable files, so the script needs this permission before
    // the next call.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto page = settingsURL(ReceiverPermissionIssue::accessibility);
    ASSERT_TRUE(page);
    // The result is kept rather than asserted at once, so that PATH is restored before a failed
    // assertion can leave the test.
    const bool opened = openSettingsPage(*page);
    ::setenv("PATH", path.c_str(), 1);
    // This must hold before the pipe is read: without a started program nobody would open the
    // other end, and the read would block forever.
    ASSERT_TRUE(opened);
    std::string arguments;
    std::getline(std::ifstream(heard), arguments);  // returns once the program has written
    EXPECT_EQ(arguments, "applications");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::settings::views
