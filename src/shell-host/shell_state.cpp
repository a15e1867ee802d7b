#include "shell_state.h"

#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vexa::shellhost {

void reset(shell_state& state) {
    const locale_t utf8 = state.utf8;
    memset(&state, 0, sizeof state);
    state.shell_pid = -1;
    state.controller = -1;
    state.terminal_device = -1;
    state.launch_status_fd = -1;
    state.phase = phase::not_opened;
    state.utf8 = utf8;
}

uint64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

bool shell_has_exited(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == pid;
}

bool in_shell_session(const shell_state& state, pid_t pid) {
    return pid >= 2 && state.shell_pid > 0 && getsid(pid) == state.shell_pid;
}

}  // namespace vexa::shellhost
