#include "hang_up.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace vexa::shellhost {

namespace {

constexpr uint64_t shell_grace_ms = 200;
constexpr uint64_t session_grace_ms = 1000;

bool session_member_alive(const shell_state& state, const process_list& list) {
    for (size_t i = 0; i < list.count; ++i) {
        const pid_t id = list.ids[i];
        if (id == state.shell_pid || !in_shell_session(state, id)) continue;
        process_info info;
        if (read_process_info(id, &info) && !is_zombie(info)) return true;
    }
    return false;
}

void sleep_step() {
    const struct timespec step { 0, 10 * 1000 * 1000 };
    nanosleep(&step, nullptr);
}

}  // namespace

void signal_session(const shell_state& state, const process_list& list, int signal) {
    for (size_t i = 0; i < list.count; ++i)
        if (in_shell_session(state, list.ids[i])) kill(list.ids[i], signal);
}

void hang_up(shell_state& state) {
    process_list listed = terminal_processes(state.terminal_device, state.shell_pid);
    const pid_t group = tcgetpgrp(state.controller);
    if (group >= 2 && in_shell_session(state, group)) kill(-group, SIGHUP);
    signal_session(state, listed, SIGHUP);
    kill(state.shell_pid, SIGHUP);

    const uint64_t start = monotonic_ms();
    for (;;) {
        const uint64_t elapsed = monotonic_ms() - start;
        if (elapsed >= session_grace_ms) break;
        const bool shell_may_leave = elapsed < shell_grace_ms && !shell_has_exited(state.shell_pid);
        if (!shell_may_leave && !session_member_alive(state, listed)) break;
        sleep_step();
    }

    if (group >= 2 && in_shell_session(state, group)) kill(-group, SIGKILL);
    signal_session(state, listed, SIGKILL);
    release(listed);
    process_list remaining = terminal_processes(state.terminal_device, state.shell_pid);
    signal_session(state, remaining, SIGKILL);
    release(remaining);
    kill(state.shell_pid, SIGKILL);

    close(state.controller);
    state.controller = -1;
    int status = 0;
    while (waitpid(state.shell_pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace vexa::shellhost
