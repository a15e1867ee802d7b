#pragma once
// Hands the terminal protocol's frame checks to the transport, which carries frames as JSON.
#include "transport/terminal_frame_link.h"

namespace vexa::terminal {

transport::TerminalFrameRules terminalFrameRules();
// Makes every transport created from now on decode and check terminal frames with the real rules.
void installTerminalFrameRules();

}  // namespace vexa::terminal
