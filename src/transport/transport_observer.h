#pragma once
// What the owner of a transport hears of its connection (the feature channels' observers are in
// channel_registry.h). The transport calls its observer on the main thread, inside the handling of the
// link's event, and holds it weakly: an observer that is gone hears nothing. Every method does nothing
// unless overridden.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vexa::transport {

struct TransportEvent {
    enum class Kind { connected, message, failed, connecting, disconnected };
    Kind kind;
    std::string text;  // connected: route; message; failed: localized text
};

// One opening of the clipboard channel: the control grant it belongs to and its revision.
struct ClipboardChannel {
    Uuid grant;
    std::int64_t revision = 0;
    bool operator==(const ClipboardChannel&) const = default;
};

// What the peer's clipboard channel did: `frame` carries one clipboard frame as the peer sent it.
struct ClipboardEvent {
    enum class Kind { frame, opened, closed };
    Kind kind;
    std::string frame;
};

class TransportObserver {
public:
    virtual ~TransportObserver() = default;

    // The connection's state and its messages.
    virtual void transportEvent(const TransportEvent&) {}
    // The peer's device name, already cleaned (never empty).
    virtual void peerDisplayNameReceived(const std::string&) {}
};

}  // namespace vexa::transport
