// The shell host's single poll loop between its standard input/output and one shell's pseudo-terminal.
#pragma once

namespace vexa::shellhost {

// Runs until the stop; returns the exit status (0 clean stop or stop signal, 1 failure).
int run_shell_host();

}  // namespace vexa::shellhost
