// The one record the shell host's loop owns.
#pragma once

#include <locale.h>
#include <stdint.h>
#include <sys/types.h>

#include "frame.h"

namespace vexa::shellhost {

enum class phase { not_opened, running, closing };

struct title_state {
    uint64_t next_check;  // monotonic milliseconds
    char candidate[256];  // name found by the latest check
    char last_sent[256];  // payload of the latest "T" frame
};

struct shell_state {
    pid_t shell_pid;          // also the id of the shell's session
    int controller;           // controlling side of the pseudo-terminal
    int32_t terminal_device;  // tty_nr form of the terminal's device number, -1 until known
    int launch_status_fd;     // read end of the launch-status pipe while the launch is unsettled
    bool launch_failed;
    enum phase phase;
    frame_buffer input;
    frame_buffer output;
    title_state title;
    locale_t utf8;  // (locale_t)0 when no UTF-8 locale exists: no titles then
};

void reset(shell_state& state);

uint64_t monotonic_ms();

// Non-blocking check that leaves the exited shell waitable for the final reaping.
bool shell_has_exited(pid_t pid);

// True when pid is 2 or above and its session is the shell's.
bool in_shell_session(const shell_state& state, pid_t pid);

}  // namespace vexa::shellhost
