// Starts the user's login shell on a new pseudo-terminal.
#pragma once

#include <limits.h>
#include <sys/ioctl.h>
#include <sys/types.h>

namespace vexa::shellhost {

struct launched_shell {
    pid_t pid;
    int controller;
    char device_path[PATH_MAX];
};

// Creates the pseudo-terminal with the window size and forks; the child runs the shell. The child reports
// a failed start as one byte on status_write (which is close-on-exec, so a successful exec closes it).
// False when no child was created.
bool launch_shell(const struct winsize& size, int status_read, int status_write, launched_shell* shell);

// The child's exit path when the shell cannot start: status byte, one error line on the terminal, exit 127.
[[noreturn]] void fail_launch(int status_write, const char* message);

}  // namespace vexa::shellhost
