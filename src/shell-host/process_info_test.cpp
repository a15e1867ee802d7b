#include "process_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vexa::shellhost {
namespace {

TEST(ParseProcessStat, CountsFieldsFromTheLastParenthesis) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        char state;
        int32_t group, session, terminal;
    } const cases[] = {
        {"plain", "4242 (bash) S 4200 4242 4242 34817 4300 4194560 1 2 3", true, 'S', 4242, 4242, 34817},
        {"blanks and parentheses in the name", "77 (a) b (c) ) Z 1 70 60 0 -1", true, 'Z', 70, 60, 0},
        {"negative field", "9 (x) R 1 9 9 -1 5", true, 'R', 9, 9, -1},
        {"cut after the state", "9 (x) R", false},
        {"cut in the numbers", "9 (x) R 1 9", false},
        {"no parenthesis", "9 x R 1 9 9 0", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process_info info{};
        ASSERT_EQ(parse_process_stat(c.text.data(), c.text.size(), &info), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(info.process_group, c.group);
        EXPECT_EQ(info.session, c.session);
        EXPECT_EQ(info.terminal, c.terminal);
    }
}

TEST(ParseProcessStat, ReadsOwnProcess) {
    process_info info{};
    ASSERT_TRUE(read_process_info(getpid(), &info));
    EXPECT_EQ(info.process_group, getpgrp());
    EXPECT_EQ(info.session, getsid(0));
    EXPECT_FALSE(is_zombie(info));
}

// A child that leads a new session on a fresh pseudo-terminal is found by that terminal's device number,
// so the number taken from the device file matches what /proc reports.
TEST(TerminalProcesses, FindsTheSessionOnAPseudoTerminal) {
    int controller = -1, device = -1;
    char path[4096];
    ASSERT_EQ(openpty(&controller, &device, path, nullptr, nullptr), 0);
    struct stat status;
    ASSERT_EQ(stat(path, &status), 0);
    const int32_t terminal = terminal_device_number(status.st_rdev);

    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        ioctl(device, TIOCSCTTY, 0);
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    process_list list = terminal_processes(terminal, -1);
    const bool listed = std::find(list.ids, list.ids + list.count, child) != list.ids + list.count;
    const bool self_listed = std::find(list.ids, list.ids + list.count, getpid()) != list.ids + list.count;
    release(list);
    process_info info{};
    const bool read = read_process_info(child, &info);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(device);
    close(controller);

    EXPECT_TRUE(listed);
    EXPECT_FALSE(self_listed);
    ASSERT_TRUE(read);
    EXPECT_EQ(info.terminal, terminal);
    EXPECT_EQ(info.session, child);
    EXPECT_TRUE(terminal_processes(-1, -1).count == 0);
}

TEST(ProcessNames, ExecutablePathAndName) {
    char buffer[4096];
    ASSERT_TRUE(read_executable_path(getpid(), buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], '/');
    EXPECT_NE(strstr(buffer, "shell-host_tests"), nullptr);
    ASSERT_TRUE(read_process_name(getpid(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), std::string("shell-host_test"));  // comm keeps 15 bytes
    EXPECT_FALSE(read_executable_path(0x7ffffff0, buffer, sizeof buffer));
}

}  // namespace
}  // namespace vexa::shellhost
