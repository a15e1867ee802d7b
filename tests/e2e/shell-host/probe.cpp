// Test helper. Started as a login shell by vexa-shell it reports what it was given and exits;
// "probe winsize" prints the terminal's window size with its pixel fields.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static const char* disposition(int signal_number) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0) return "unknown";
    if (action.sa_handler == SIG_DFL) return "default";
    if (action.sa_handler == SIG_IGN) return "ignored";
    return "handled";
}

static void report_environment(const char* name) {
    const char* value = getenv(name);
    printf("PROBE %s=%s\n", name, value != nullptr ? value : "(unset)");
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "winsize") == 0) {
        struct winsize size;
        if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) return 2;
        printf("%u,%u,%u,%u\n", size.ws_row, size.ws_col, size.ws_xpixel, size.ws_ypixel);
        return 0;
    }
    printf("PROBE argv0=%s\n", argv[0]);
    printf("PROBE argc=%d\n", argc);
    for (int i = 1; i < argc; ++i) printf("PROBE arg%d=%s\n", i, argv[i]);
    report_environment("SHELL");
    report_environment("HOME");
    report_environment("TERM");
    report_environment("VEXA_SIXEL_TTY");
    report_environment("SHELLHOST_PASS");
    char cwd[4096];
    printf("PROBE cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)");
    struct termios attributes;
    printf("PROBE iutf8=%d\n", tcgetattr(STDIN_FILENO, &attributes) == 0 && (attributes.c_iflag & IUTF8) ? 1 : 0);
    printf("PROBE signals=%s,%s,%s,%s\n", disposition(SIGHUP), disposition(SIGINT), disposition(SIGTERM),
           disposition(SIGPIPE));
    printf("PROBE session_leader=%d\n", getsid(0) == getpid() ? 1 : 0);
    printf("PROBE foreground=%d\n", tcgetpgrp(STDIN_FILENO) == getpgrp() ? 1 : 0);
    DIR* fds = opendir("/proc/self/fd");
    printf("PROBE fds=");
    if (fds != nullptr) {
        const int own = dirfd(fds);
        bool first = true;
        for (struct dirent* entry; (entry = readdir(fds)) != nullptr;) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
            printf("%s%s", first ? "" : ",", entry->d_name);
            first = false;
        }
        closedir(fds);
    }
    printf("\n");
    if (const char* marker = getenv("SHELLHOST_PROBE_MARKER")) close(open(marker, O_CREAT | O_WRONLY, 0644));
    printf("PROBE end\n");
    fflush(stdout);
    return 0;
}
