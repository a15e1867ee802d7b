// The terminal's foreground program name, sent as "T" frames when it changes.
#pragma once

#include <locale.h>
#include <stdint.h>
#include <sys/types.h>

#include "shell_state.h"

namespace vexa::shellhost {

constexpr uint64_t title_check_interval_ms = 100;

// A UTF-8 character-type locale: "en_US.UTF-8", else "C.UTF-8"; (locale_t)0 when neither exists.
locale_t create_utf8_locale();

// 1 to 255 bytes, no control byte (below 0x20, or 0x7F), valid multibyte text in the locale.
bool valid_title_name(const char* name, locale_t utf8);

// Whether process pid qualifies as the foreground program of group; its name goes to name (256 bytes)
// only when it does.
bool foreground_name(const shell_state& state, pid_t group, pid_t pid, char* name);

// At most every 100 ms looks for the foreground program; queues a "T" frame when its name changed and
// no output frame is pending.
void update_title(shell_state& state, uint64_t now_ms);

}  // namespace vexa::shellhost
