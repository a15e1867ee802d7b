/*
 * Starts a program with its standard output tied to a pipe, then reads that pipe to its end and
 * collects the exit status. The caller passes each started process to `finishHelperProcess` once,
 * since that closes the descriptor and reaps the child.
 */
#include "base/testing/helper_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vexa::testing {

HelperProcess startHelperProcess(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> argumentStrings{program};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into the strings, so `argumentStrings` must not change from here until
    // the spawn.
    for (auto& a : argumentStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings = extraEnvironment;
    for (char** e = environ; *e; ++e) environmentStrings.emplace_back(*e);  // earlier entries win in getenv
    std::vector<char*> envp;
    for (auto& e : environmentStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    HelperProcess process;
    int fds[2];
    if (pipe(fds) != 0) return process;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // `program` is used as a path, with no search through PATH. A failed spawn may leave the pid
    // unspecified, hence the reset.
    if (posix_spawn(&process.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) process.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, reading would never reach the end of the output.
    close(fds[1]);
    if (process.pid < 0) {
        close(fds[0]);
        return process;
    }
    process.out = fds[0];
    return process;
}

HelperResult finishHelperProcess(HelperProcess process) {
    HelperResult result;
    if (process.pid < 0) {
        result.output = "the helper could not be started";
        return result;
    }
    char buffer[256];
    ssize_t n;
    while ((n = read(process.out, buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(n));
    close(process.out);
    int status = 0;
    // Waiting comes after reading: a child blocked on a full pipe would never exit.
    waitpid(process.pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vexa::testing
