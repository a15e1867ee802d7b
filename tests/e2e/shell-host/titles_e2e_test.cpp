// "T" frames follow the terminal's foreground program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell_host_harness.h"

namespace shellhost_e2e {
namespace {

class Titles : public ::testing::TestWithParam<std::string> {
protected:
    TempDir home_;
};

TEST_P(Titles, FollowTheForegroundProgram) {
    const std::string shell = executable_name(GetParam());
    ShellHost host({clean_environment(home_, GetParam()), {}, {}});
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.wait_for_title(shell));
    ASSERT_TRUE(host.type("cat\n"));
    ASSERT_TRUE(host.wait_for_title("cat"));
    ASSERT_TRUE(host.type("\x04"));
    ASSERT_TRUE(host.wait_for_title(shell));
    // Builtins and a short program later: an unchanged name is never sent again.
    ASSERT_TRUE(host.sync());
    ASSERT_TRUE(host.type("sleep 0.5\n"));
    ASSERT_TRUE(host.wait_for_title("sleep"));
    ASSERT_TRUE(host.wait_for_title(shell));
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.titles(), (std::vector<std::string>{shell, "cat", shell, "sleep", shell}));
}

INSTANTIATE_TEST_SUITE_P(Shells, Titles, ::testing::Values("/bin/sh", "/bin/bash"),
                         [](const auto& info) { return executable_name(info.param); });

// A pipeline's group leader names the title when its name is fit to send; otherwise the lowest live
// member of the group does (here the second cat).
TEST(TitleNames, LeaderNameOrNextMember) {
    TempDir home;
    struct Case {
        const char* name;
        std::string program;  // file name of a copy of cat that leads the pipeline
        std::string title;
    } const cases[] = {
        {"255 bytes", std::string(255, 'n'), std::string(255, 'n')},
        {"UTF-8",
         "\xc4\x8d"
         "at-\xc3\xbcn\xc3\xaf",
         "\xc4\x8d"
         "at-\xc3\xbcn\xc3\xaf"},
        {"blank", "my cat", "my cat"},
        {"tab", "tab\tcat", "cat"},
        {"escape", "esc\x1b[1m", "cat"},
        {"delete", "del\x7f", "cat"},
        {"invalid UTF-8", "bad\xff", "cat"},
        {"leader gone", "", "cat"},
    };
    const std::string cat = std::filesystem::canonical("/bin/cat");
    ShellHost host({clean_environment(home, "/bin/bash"), {}, {}});
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.wait_for_title("bash"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = "true | cat /dev/tty\n";
        if (!c.program.empty()) {
            const std::string copy = home.file(c.program);
            std::filesystem::copy_file(cat, copy);
            chmod(copy.c_str(), 0755);
            // ANSI-C quoting keeps every byte of the name out of the terminal's input.
            std::string quoted = "$'";
            for (unsigned char byte : copy) {
                char escaped[5];
                snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                quoted += escaped;
            }
            command = quoted + "' | cat\n";
        }
        ASSERT_TRUE(host.type(command));
        ASSERT_TRUE(host.wait_for_title(c.title));
        ASSERT_TRUE(host.type("\x04"));
        ASSERT_TRUE(host.wait_for_title("bash"));
        ASSERT_TRUE(host.sync());
        if (c.title != c.program) {
            for (const auto& title : host.titles()) EXPECT_NE(title, c.program);
        }
    }
}

}  // namespace
}  // namespace shellhost_e2e
