// Ends the shell's whole session when the shell host stops.
#pragma once

#include "process_info.h"
#include "shell_state.h"

namespace vexa::shellhost {

// Sends the signal to every listed id of 2 or above that belongs to the shell's session.
void signal_session(const shell_state& state, const process_list& list, int signal);

// SIGHUP to the foreground group, the session's processes on the terminal and the shell; up to 200 ms for
// the shell and 1000 ms for the rest to leave; then SIGKILL to whatever remains, closes the controller and
// reaps the shell.
void hang_up(shell_state& state);

}  // namespace vexa::shellhost
