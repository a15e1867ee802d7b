// vexa-shell: runs one login shell on a pseudo-terminal, framed on standard input and output.
#include "host.h"

int main() { return vexa::shellhost::run_shell_host(); }
