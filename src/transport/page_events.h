#pragma once
// The connection's own events from the page, as the transport reads them (the feature channels read
// theirs). The decoder keeps only events of the current generation with a known name, and checks what
// they carry: names and request ids against their form, diagnostics against their prefix. What fails a
// check is no event at all, except an unreadable terminal text: that is an event of its own, on which
// the transport closes the terminal channel.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/webrtc/transport_page.h"
#include "transport/terminal_frame_link.h"

namespace vexa::transport {

struct PageEvent {
    enum class Kind {
        connecting,
        connected,  // text: the route
        disconnected,
        failed,   // text: the page's error ("key (detail)"); networkInterrupted
        message,  // text
        terminalReady,
        terminalClosed,
        terminal,               // terminal
        unreadableTerminal,     // a terminal text that the terminal rules refuse
        peerDisplayName,        // text: the cleaned name
        lanAddressesRequested,  // text: the request id (a UUID)
        localICE,               // text: a "direct.ice." line
        iceDiagnostic,          // text: an "ice." line; detail
        guestDiagnostic,        // text
    };
    Kind kind;
    std::string text;
    std::optional<std::string> detail;
    bool networkInterrupted = false;
    std::optional<TerminalFrame> terminal;
};

std::optional<PageEvent> decodePageEvent(const platform::webrtc::PageBody& body, std::int64_t generation);

}  // namespace vexa::transport
