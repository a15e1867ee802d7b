#pragma once
// What the application does for a session model: terminal alerts, local terminals a peer asks for, the
// personal pairing prompt, and the moments a viewer is told about. Every hook does nothing by default;
// the application overrides what it shows. Main thread only.
#include <optional>

#include "base/bytes.h"
#include "base/task.h"

namespace vexa::notifications {
struct TerminalNotice;
}

namespace vexa::session {

enum class ViewerTool { screen, terminal };

class SessionHooks {
public:
    virtual ~SessionHooks() = default;

    // An alert of a local terminal that the peer is told about.
    virtual Task<void> localTerminalAlert(const notifications::TerminalNotice& notice);
    // Whether live alerts of the peer's terminals are shown here; a viewer asks the peer for them only then.
    virtual bool showsLiveTerminalAlerts() const { return false; }
    virtual void liveTerminalAlert(const notifications::TerminalNotice& notice) { (void)notice; }
    // A connected transport failed after its connection was interrupted.
    virtual void connectionInterrupted() {}
    // The terminal channel of a viewer closed while connected.
    virtual void terminalChannelClosed() {}
    virtual void viewerToolDenied(ViewerTool tool) { (void)tool; }
    virtual void incomingPersonalPairing() {}
    // Local terminals for a peer: made ready, created (the new tab, none when none could be made), closed.
    virtual void prepareLocalTerminal() {}
    virtual std::optional<Uuid> createLocalTerminal() { return std::nullopt; }
    virtual void closeLocalTerminal(const Uuid& tab) { (void)tab; }
    // A guest terminal's session ended: its terminals end with it.
    virtual void endGuestTerminals() {}
};

}  // namespace vexa::session
