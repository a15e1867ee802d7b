// How the shell host stops: stop signals, a shell that ignores the hang-up, a background job that
// keeps the terminal open. Nothing of the shell's session may outlive the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include "shell_host_harness.h"

namespace shellhost_e2e {
namespace {

// A background job that ignores SIGHUP, so only the final SIGKILL ends it.
constexpr const char* stubborn_job = "(trap '' HUP; exec sleep 300) &\n";

pid_t number(const std::optional<std::string>& text) { return text ? static_cast<pid_t>(std::stoi(*text)) : -1; }

class StopSignals : public ::testing::TestWithParam<int> {};

TEST_P(StopSignals, HangUpTheSessionAndExitCleanly) {
    TempDir home;
    ShellHost host({clean_environment(home, "/bin/sh"), {}, {}});
    ASSERT_TRUE(host.open());
    const pid_t shell = number(host.query("$$"));
    ASSERT_TRUE(host.type(stubborn_job));
    const pid_t job = number(host.query("$!"));
    ASSERT_TRUE(host.type("sh -c 'echo \"F\"\"=[$$]\"; exec sleep 300'\n"));
    ASSERT_TRUE(host.wait_for_title("sleep"));
    const std::string text = host.output();
    const pid_t foreground = static_cast<pid_t>(std::stoi(text.substr(text.find("F=[") + 3)));
    ASSERT_GT(shell, 0);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(process_alive(job));

    ASSERT_EQ(kill(host.pid(), GetParam()), 0);
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_TRUE(process_ends(shell));
    EXPECT_TRUE(process_ends(job));
    EXPECT_TRUE(process_ends(foreground));
    EXPECT_EQ(host.exit_frames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(HangUp, AShellThatIgnoresItIsKilled) {
    TempDir home;
    ShellHost host({clean_environment(home, "/bin/sh"), {}, {}});
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.type("trap '' HUP\n"));
    const pid_t shell = number(host.query("$$"));
    ASSERT_GT(shell, 0);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_TRUE(process_ends(shell));
}

// The shell exits while a job still holds the terminal open: the exit frame goes out all the same, and
// the job is ended with the session.
class BackgroundJob : public ::testing::TestWithParam<std::string> {};

TEST_P(BackgroundJob, DoesNotHoldBackTheExitFrame) {
    TempDir home;
    ShellHost host({clean_environment(home, GetParam()), {}, {}});
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.type(stubborn_job));
    const pid_t job = number(host.query("$!"));
    ASSERT_GT(job, 0);
    ASSERT_TRUE(host.type("exit\n"));
    ASSERT_TRUE(host.wait_for([&] { return host.exit_frames() == 1; }));
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.frames().back().type, 'E');
    EXPECT_TRUE(process_ends(job));
}

INSTANTIATE_TEST_SUITE_P(Shells, BackgroundJob, ::testing::Values("/bin/sh", "/bin/bash"),
                         [](const auto& info) { return executable_name(info.param); });

}  // namespace
}  // namespace shellhost_e2e
