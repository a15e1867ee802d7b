#include "title.h"

#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include "process_info.h"

namespace vexa::shellhost {

locale_t create_utf8_locale() {
    locale_t locale = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    // Many Linux systems carry only the built-in C.UTF-8.
    if (locale == static_cast<locale_t>(0)) locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

bool valid_title_name(const char* name, locale_t utf8) {
    const size_t length = strnlen(name, 256);
    if (length < 1 || length > 255) return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    if (utf8 == static_cast<locale_t>(0)) return false;
    const locale_t previous = uselocale(utf8);
    const size_t converted = mbstowcs(nullptr, name, 0);
    uselocale(previous);
    return converted != static_cast<size_t>(-1);
}

bool foreground_name(const shell_state& state, pid_t group, pid_t pid, char* name) {
    if (!in_shell_session(state, pid)) return false;
    process_info info;
    if (!read_process_info(pid, &info) || is_zombie(info) || info.process_group != group) return false;
    if (state.terminal_device != -1 && info.terminal != state.terminal_device) return false;
    char path[4096];
    memset(path, 0, sizeof path);
    if (!read_executable_path(pid, path, sizeof path) && !read_process_name(pid, path, sizeof path)) return false;
    path[sizeof path - 1] = '\0';
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    if (!valid_title_name(base, state.utf8)) return false;
    // The process may have left the session while its name was read.
    if (!in_shell_session(state, pid)) return false;
    memcpy(name, base, strlen(base) + 1);
    return true;
}

void update_title(shell_state& state, uint64_t now_ms) {
    title_state& title = state.title;
    if (now_ms >= title.next_check) {
        title.next_check = now_ms + title_check_interval_ms;
        title.candidate[0] = '\0';
        const pid_t group = tcgetpgrp(state.controller);
        if (group >= 2) {
            char name[256];
            name[0] = '\0';
            bool found = foreground_name(state, group, group, name);
            if (!found) {
                // The group's leader may be gone while other members still run: take the lowest live one.
                process_list list = terminal_processes(state.terminal_device, state.shell_pid);
                pid_t lowest = -1;
                for (size_t i = 0; i < list.count; ++i) {
                    const pid_t id = list.ids[i];
                    if (id == group || (lowest != -1 && id >= lowest)) continue;
                    if (foreground_name(state, group, id, name)) {
                        lowest = id;
                        found = true;
                    }
                }
                release(list);
            }
            if (found && tcgetpgrp(state.controller) == group) memcpy(title.candidate, name, sizeof name);
        }
    }
    if (state.output.fill == 0 && title.candidate[0] != '\0' && strcmp(title.candidate, title.last_sent) != 0) {
        const size_t length = strlen(title.candidate);
        memcpy(payload(state.output), title.candidate, length);
        queue_frame(state.output, 'T', length);
        memcpy(title.last_sent, title.candidate, length + 1);
    }
}

}  // namespace vexa::shellhost
