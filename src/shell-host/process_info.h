// What the shell host needs to know about other processes, read from /proc.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace vexa::shellhost {

struct process_info {
    char state;  // 'R', 'S', 'Z', ... as in /proc/<pid>/stat
    int32_t process_group;
    int32_t session;
    int32_t terminal;  // controlling terminal in the kernel's tty_nr encoding, 0 for none
};

inline bool is_zombie(const process_info& info) { return info.state == 'Z' || info.state == 'X'; }

// Parses the text of /proc/<pid>/stat. The command name sits in parentheses and may itself hold
// blanks and parentheses, so the fields are counted from the last ')'.
bool parse_process_stat(const char* text, size_t length, process_info* info);
bool read_process_info(pid_t pid, process_info* info);

// The device number of a terminal's device file in the form /proc reports as the controlling terminal.
int32_t terminal_device_number(dev_t device);

// Executable path (/proc/<pid>/exe) and process name (/proc/<pid>/comm), NUL-terminated in buffer.
bool read_executable_path(pid_t pid, char* buffer, size_t size);
bool read_process_name(pid_t pid, char* buffer, size_t size);

// Ids of the processes whose controlling terminal is the given device, or whose session is the given one
// (when above 0). Linux takes the controlling terminal away from every process of a session when its
// leader exits, so after the shell's exit only the session id still finds what it left running.
// The caller releases the list.
struct process_list {
    int32_t* ids;
    size_t count;
};

// Lists above this size count as empty, as a list that cannot be taken does.
constexpr size_t max_process_list_bytes = 1048576;

process_list terminal_processes(int32_t terminal, pid_t session);
void release(process_list& list);

}  // namespace vexa::shellhost
