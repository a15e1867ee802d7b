#pragma once
// The shells of a connected peer as the agent's shell tools use them: whether the peer lets this computer
// see and type, its tab catalogue, a new tab, and the attachments that show one tab.
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "protocol/terminal_frame.h"

namespace vexa::session {
class RemoteTerminalAttachment;
}

namespace vexa::agent {

class PeerShells {
public:
    virtual ~PeerShells() = default;
    // What the peer allows this computer now.
    virtual bool terminalAllowed() const = 0;
    virtual bool terminalInputAllowed() const = 0;
    // The catalogue: asked for once, then kept up to date by the peer.
    virtual void requestTabsIfNeeded() = 0;
    virtual bool tabsAvailable() const = 0;
    virtual std::vector<protocol::TerminalTabInfo> tabs() const = 0;
    // A new tab on the peer; `created` hears its id once the peer made it.
    virtual bool canCreateTab() const = 0;
    virtual void createTab(std::function<void(const Uuid&)> created) = 0;
    // The attachment showing `tab` now, none when no window shows it.
    virtual std::shared_ptr<session::RemoteTerminalAttachment> activeAttachment(const Uuid& tab) = 0;
    // A free window attachment, none when none is free; it shows nothing until opened.
    virtual std::shared_ptr<session::RemoteTerminalAttachment> spareAttachment() = 0;
    virtual void release(const std::shared_ptr<session::RemoteTerminalAttachment>& attachment) = 0;
    virtual void sendInput(const Bytes& bytes, const std::shared_ptr<session::RemoteTerminalAttachment>& attachment) = 0;
};

}  // namespace vexa::agent
