#pragma once
// The host's terminal as a connected guest viewer's tools reach it: whether the host allows it, whether
// its channel is up, and the viewer's primary terminal. Main thread only.
#include "base/signal.h"
#include "protocol/terminal_frame.h"

namespace vexa::guest::views {

class ViewerTerminal {
public:
    virtual ~ViewerTerminal() = default;
    virtual Published<bool>& terminalAllowed() = 0;
    virtual Published<bool>& terminalChannelReady() = 0;
    // The primary terminal's state; asking makes the terminal when there is none yet.
    virtual protocol::TerminalState primaryState() = 0;
    // Asks the host for its shell in the primary terminal, at `columns` by `rows`.
    virtual void open(int columns, int rows) = 0;
};

}  // namespace vexa::guest::views
