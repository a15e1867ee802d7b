#pragma once
// A guest connection's terminal as its guest services panel reads and sets it: what each side allows,
// what this side's user consented to, and whether the terminal channel is open. The composer makes it
// over the guest terminal session. Main thread only.
#include <functional>
#include <memory>

#include "base/signal.h"

namespace vexa::session {
class LinkStatus;
class SessionModel;
}  // namespace vexa::session

namespace vexa::settings::views {

class GuestTerminalConsent {
public:
    virtual ~GuestTerminalConsent() = default;
    // The guest terminal session itself: whether it is one, whether it is connecting, and its changes.
    virtual session::LinkStatus& link() const = 0;
    // What the other side allows this one, as this side heard it (observed, hence not const).
    virtual Published<bool>& terminalAllowed() = 0;
    virtual Published<bool>& terminalChannelReady() = 0;
    // What this side allows the other.
    virtual Published<bool>& hostAllowsTerminal() = 0;
    virtual bool consent() const = 0;
    virtual bool inputConsent() const = 0;
    virtual void setConsent(bool terminal, bool input) = 0;
};

// The consent over a guest connection's terminal session; none: the panel offers no terminal.
using GuestTerminalConsentSource =
    std::function<std::shared_ptr<GuestTerminalConsent>(const std::shared_ptr<session::SessionModel>& session)>;

}  // namespace vexa::settings::views
