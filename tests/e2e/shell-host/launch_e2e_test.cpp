// The login shell's launch: which shell, its arguments, its environment and its terminal; failed launches.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "shell_host_harness.h"

namespace shellhost_e2e {
namespace {

std::map<std::string, std::string> probe_report(const std::string& output) {
    std::map<std::string, std::string> report;
    size_t at = 0;
    while ((at = output.find("PROBE ", at)) != std::string::npos) {
        at += 6;
        const size_t line_end = output.find("\r\n", at);
        const std::string line = output.substr(at, line_end - at);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

struct EnvironmentCase {
    const char* name;
    std::vector<std::string> set;    // "NAME=value" added or replacing
    std::vector<std::string> unset;  // names removed
    std::map<std::string, std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const EnvironmentCase& c) { return out << c.name; }

std::string user_home() {
    const struct passwd* user = getpwuid(getuid());
    return user != nullptr ? user->pw_dir : "(unset)";
}

class ShellEnvironment : public ::testing::TestWithParam<EnvironmentCase> {
protected:
    TempDir home_;
};

// The probe stands in for the shell and reports what it was started with.
TEST_P(ShellEnvironment, IsWhatTheShellSees) {
    const EnvironmentCase& c = GetParam();
    std::vector<std::string> environment = clean_environment(home_, probe_path());
    environment.push_back("SHELLHOST_PASS=through");
    for (const auto& entry : c.set) {
        const std::string name = entry.substr(0, entry.find('='));
        std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
        environment.push_back(entry);
    }
    for (const auto& name : c.unset)
        std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });

    TempDir directory;
    ShellHost host({environment, {}, directory.path()});
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.wait_for_output("PROBE end"));
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.exit_frames(), 1u);

    const auto report = probe_report(host.output());
    std::map<std::string, std::string> expected = {
        {"argv0", "-shellhost-probe"},
        {"argc", "2"},
        {"arg1", "-i"},
        {"SHELL", probe_path()},
        {"HOME", home_.path()},
        {"TERM", "xterm-256color"},
        {"VEXA_SIXEL_TTY", "(unset)"},
        {"SHELLHOST_PASS", "through"},
        {"cwd", directory.path()},
        {"iutf8", "1"},
        {"signals", "default,default,default,default"},
        {"session_leader", "1"},
        {"foreground", "1"},
        {"fds", "0,1,2"},
    };
    for (const auto& [key, value] : c.expected) expected[key] = value == "<user home>" ? user_home() : value;
    for (const auto& [key, value] : expected) EXPECT_EQ(report.count(key) ? report.at(key) : "(missing)", value) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellEnvironment,
    ::testing::Values(
        EnvironmentCase{"AsGiven", {}, {}, {}},
        EnvironmentCase{"SixelOne", {"VEXA_SIXEL_TTY=1"}, {}, {{"TERM", "vexa-sixel"}}},
        EnvironmentCase{"SixelTen", {"VEXA_SIXEL_TTY=10"}, {}, {}},
        EnvironmentCase{"SixelZero", {"VEXA_SIXEL_TTY=0"}, {}, {}},
        EnvironmentCase{"SixelEmpty", {"VEXA_SIXEL_TTY="}, {}, {}},
        EnvironmentCase{"InheritedTermReplaced", {"TERM=dumb"}, {}, {}},
        EnvironmentCase{"SixelReplacesInheritedTerm", {"TERM=dumb", "VEXA_SIXEL_TTY=1"}, {}, {{"TERM", "vexa-sixel"}}},
        EnvironmentCase{"HomeUnsetTakesTheUsersHome", {}, {"HOME"}, {{"HOME", "<user home>"}}},
        EnvironmentCase{"HomeEmptyIsKept", {"HOME="}, {}, {{"HOME", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Descriptors that vexa-shell inherited stay behind: the shell has its terminal and nothing else.
TEST(ShellDescriptors, InheritedOnesAreNotOpenInTheShell) {
    TempDir home;
    HostOptions probe{clean_environment(home, probe_path()), {}, {}, {}, {3, 7, 200}};
    ShellHost reported(probe);
    ASSERT_TRUE(reported.open());
    ASSERT_TRUE(reported.wait_for_output("PROBE end"));
    EXPECT_EQ(probe_report(reported.output())["fds"], "0,1,2");

    HostOptions shell{clean_environment(home, "/bin/sh"), {}, {}, {}, {3, 7, 200}};
    ShellHost host(shell);
    ASSERT_TRUE(host.open());
    // (3 is the shell's own pipe for the command substitution.)
    EXPECT_EQ(host.query("$(ls /proc/$$/fd | grep -x -e 7 -e 200 | tr '\\n' ' ')"), "");
}

std::string database_shell() {
    const struct passwd* user = getpwuid(getuid());
    return user != nullptr && user->pw_shell != nullptr && user->pw_shell[0] == '/' ? user->pw_shell : "/bin/sh";
}

std::string login_name(const std::string& shell) { return "-" + shell.substr(shell.rfind('/') + 1); }

// Without an absolute SHELL the user's login shell from the user database runs, and SHELL names it.
TEST(ShellChoice, FallsBackToTheUserDatabase) {
    struct Case {
        const char* name;
        std::optional<std::string> shell;
    } const cases[] = {{"unset", std::nullopt}, {"relative", "bash"}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        std::vector<std::string> environment = clean_environment(home, "");
        std::erase_if(environment, [](const std::string& e) { return e.starts_with("SHELL="); });
        if (c.shell) environment.push_back("SHELL=" + *c.shell);
        ShellHost host({environment, {}, {}});
        ASSERT_TRUE(host.open());
        EXPECT_EQ(host.query("$SHELL"), database_shell());
        EXPECT_EQ(host.query("$0"), login_name(database_shell()));
    }
}

// A user without a user-database entry gets /bin/sh, and HOME stays as it was (unset).
TEST(ShellChoice, NoUserDatabaseEntryMeansBinSh) {
    constexpr uid_t stranger = 54321;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an entry";
    if (getpwuid(stranger) != nullptr) GTEST_SKIP() << "uid " << stranger << " has an entry here";
    // The build tree may not be reachable for that user: run a copy from a directory it can enter.
    TempDir directory;
    const std::string program = directory.file("vexa-shell");
    std::filesystem::copy_file(vexa_shell_path(), program);
    const pid_t check = fork();
    if (check == 0) {
        if (setgid(stranger) != 0 || setuid(stranger) != 0) _exit(2);
        _exit(access(program.c_str(), X_OK) == 0 && access(directory.path().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int reachable = -1;
    waitpid(check, &reachable, 0);
    if (!WIFEXITED(reachable) || WEXITSTATUS(reachable) != 0)
        GTEST_SKIP() << directory.path() << " cannot be entered by uid " << stranger;
    ShellHost host({{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, stranger, directory.path(), program});
    ASSERT_TRUE(host.open());
    EXPECT_EQ(host.query("$SHELL"), "/bin/sh");
    EXPECT_EQ(host.query("$0"), "-sh");
    EXPECT_EQ(host.query("${HOME-unset}"), "unset");
    EXPECT_EQ(host.query("$(id -u)"), std::to_string(stranger));
}

TEST(ShellChoice, AnAbsoluteShellIsUsedUnchanged) {
    TempDir home;
    ShellHost host({clean_environment(home, "/bin/bash"), {}, {}});
    ASSERT_TRUE(host.open());
    EXPECT_EQ(host.query("$SHELL"), "/bin/bash");
    EXPECT_EQ(host.query("$0"), "-bash");
    EXPECT_EQ(host.query("$(shopt -q login_shell && echo login)"), "login");
}

// The error line is the only output, as terminal data; no exit frame; status 1.
TEST(UnexecutableShell, ShowsTheErrorAndFails) {
    TempDir home;
    const std::string plain = home.file("not-executable");
    std::ofstream(plain) << "#!/bin/sh\necho should not run\n";
    chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        std::string shell;
        int error;
    } const cases[] = {
        {"missing", home.file("no-such-shell"), ENOENT},
        {"not executable", plain, EACCES},
        {"directory", home.path(), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHost host({clean_environment(home, c.shell), {}, {}});
        ASSERT_TRUE(host.open());
        EXPECT_EQ(host.wait_exit(), 1);
        EXPECT_EQ(host.output(), std::string("VEXA: exec shell: ") + strerror(c.error) + "\r\n");
        EXPECT_EQ(host.exit_frames(), 0u);
        EXPECT_TRUE(host.titles().empty());
    }
}

// Remaining output, then one empty exit frame as the very last frame, then status 0.
TEST(ShellExit, EndsWithOneExitFrame) {
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        TempDir home;
        ShellHost host({clean_environment(home, shell), {}, {}});
        ASSERT_TRUE(host.open());
        ASSERT_TRUE(host.type("echo bye-\"\"now; exit\n"));
        EXPECT_EQ(host.wait_exit(), 0);
        EXPECT_NE(host.output().find("bye-now"), std::string::npos);
        ASSERT_FALSE(host.frames().empty());
        EXPECT_EQ(host.frames().back().type, 'E');
        EXPECT_EQ(host.exit_frames(), 1u);
        EXPECT_TRUE(host.output_closed());
    }
}

}  // namespace
}  // namespace shellhost_e2e
