#include "launch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace vexa::shellhost {

namespace {

// When the user database names no shell, the one shell every Debian system has.
constexpr const char* fallback_shell = "/bin/sh";

// Whatever this program inherited or opened stays out of the shell: every descriptor above the
// terminal's three closes on exec (the status pipe among them, which tells a successful exec).
void close_on_exec_above_standard() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag.
    DIR* folder = opendir("/proc/self/fd");
    if (folder != nullptr) {
        for (struct dirent* entry; (entry = readdir(folder)) != nullptr;) {
            char* end = nullptr;
            const long fd = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd <= 2) continue;
            const int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
        closedir(folder);
        return;
    }
    // No /proc either: every possible number.
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most > 0 ? most : 1024); ++fd) {
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void run_child(int status_read, int status_write) {
    if (status_read > 2) close(status_read);
    close_on_exec_above_standard();

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGPIPE, &action, nullptr);  // an ignored SIGPIPE would survive the exec

    struct termios attributes;
    if (tcgetattr(STDIN_FILENO, &attributes) == 0) {
        attributes.c_iflag |= IUTF8;
        tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    }

    const struct passwd* user = getpwuid(getuid());
    const char* shell = getenv("SHELL");
    if (shell == nullptr || shell[0] != '/') {
        shell =
            user != nullptr && user->pw_shell != nullptr && user->pw_shell[0] == '/' ? user->pw_shell : fallback_shell;
        setenv("SHELL", shell, 1);
    }
    if (user != nullptr && user->pw_dir != nullptr && getenv("HOME") == nullptr) setenv("HOME", user->pw_dir, 1);

    const char* sixel = getenv("VEXA_SIXEL_TTY");
    setenv("TERM", sixel != nullptr && strcmp(sixel, "1") == 0 ? "vexa-sixel" : "xterm-256color", 1);
    unsetenv("VEXA_SIXEL_TTY");

    // "-" before the file name tells the shell it is a login shell.
    const char* slash = strrchr(shell, '/');
    char argument_zero[PATH_MAX + 2];
    const int built = snprintf(argument_zero, sizeof argument_zero, "-%s", slash != nullptr ? slash + 1 : shell);
    if (built < 0 || static_cast<size_t>(built) >= sizeof argument_zero) {
        errno = ENAMETOOLONG;
        fail_launch(status_write, "VEXA: prepare shell");
    }

    char interactive[] = "-i";
    char* const arguments[] = {argument_zero, interactive, nullptr};
    execv(shell, arguments);
    fail_launch(status_write, "VEXA: exec shell");
}

}  // namespace

void fail_launch(int status_write, const char* message) {
    const int error = errno;
    const unsigned char failed = 1;
    while (write(status_write, &failed, 1) < 0 && errno == EINTR) {}
    char line[512];
    const int length = snprintf(line, sizeof line, "%s: %s\n", message, strerror(error));
    if (length > 0) {
        const size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
        for (size_t done = 0; done < size;) {
            const ssize_t wrote = write(STDERR_FILENO, line + done, size - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
    }
    _exit(127);
}

bool launch_shell(const struct winsize& size, int status_read, int status_write, launched_shell* shell) {
    struct winsize window = size;
    int controller = -1;
    const pid_t pid = forkpty(&controller, shell->device_path, nullptr, &window);
    if (pid < 0) return false;
    if (pid == 0) run_child(status_read, status_write);
    shell->pid = pid;
    shell->controller = controller;
    return true;
}

}  // namespace vexa::shellhost
