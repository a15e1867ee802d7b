#pragma once
// What the workspace needs of a session model: the local side takes the family's shells; a peer's
// side gives its terminal state, catalogue and attachments. The workspace keys peers by the identity of
// this object, which is one per session model (the composer's link, app/links/workspace_link.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "protocol/terminal_frame.h"
#include "session/session_types.h"

namespace vexa::terminal {
class LocalTerminalSession;
class TerminalDisplay;
}  // namespace vexa::terminal

namespace vexa::workspace {

// A window's view onto one shell of a peer.
class PeerAttachment {
public:
    virtual ~PeerAttachment() = default;
    // The catalogue id of the shell it shows, none while it shows none.
    virtual Published<std::optional<Uuid>>& tabID() = 0;
    virtual Published<protocol::TerminalState>& state() = 0;
    virtual std::shared_ptr<terminal::TerminalDisplay> display() = 0;
    // Attaches to that shell of the peer.
    virtual void open(const protocol::TerminalTabInfo& shell) = 0;
    // Leaves its shell (telling the peer when `sendClose`), then idle with no shell, no agreed grid and a
    // display reset to 80 x 24.
    virtual void detachAndReset(bool sendClose) = 0;

    // --- what its pane shows and sends ---
    // Announced after any of its published values changed, the host's size decision included.
    virtual ChangeSignal& changed() = 0;
    // Whether it may ask the host to size the shell to its own grid.
    virtual bool canTakeSizeControl() const = 0;
    virtual void takeSizeControl() = 0;
    // Typed bytes for its shell, sent only while the peer takes input.
    virtual void sendInput(const Bytes& bytes) = 0;
    // Its page's grid and the part of it that stays when the page is briefly resized.
    virtual void resize(int columns, int rows, int stableColumns, int stableRows) = 0;
    // Its page failed: leaves its shell, telling the peer, and shows as closed with `message`.
    virtual void endWithFailure(const std::string& message) = 0;
};

class PeerSession {
public:
    virtual ~PeerSession() = default;

    // --- the local side ---
    virtual bool isGuestTerminal() const = 0;
    // The family's local shells in window and tab order, and whether another shell or peer fits.
    virtual void updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                                      bool hasCapacity) = 0;

    // --- the peer's terminal, as its viewer ---
    virtual Published<session::Phase>& phase() = 0;
    // Why the connection failed, shown as it is; none while all goes well.
    virtual Published<std::optional<std::string>>& error() = 0;
    virtual Published<bool>& isConnectingToPeer() = 0;
    virtual Published<bool>& remoteTerminalAllowed() = 0;
    virtual Published<bool>& terminalChannelReady() = 0;
    virtual Published<bool>& remoteTerminalInputAllowed() = 0;
    virtual Published<bool>& remoteTerminalTabsAvailable() = 0;
    virtual Published<std::vector<protocol::TerminalTabInfo>>& remoteTerminalTabs() = 0;
    virtual Published<std::optional<std::string>>& remoteTabCreationError() = 0;
    virtual bool remoteTerminalRequested() const = 0;
    virtual int remoteAttachmentLimit() const = 0;
    virtual bool hasConnectionRejectionReason() const = 0;
    virtual void setWorkspaceManagesTerminalSelection(bool managed) = 0;
    virtual void setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) = 0;

    // Created on first use; never none.
    virtual std::shared_ptr<PeerAttachment> primaryTerminal() = 0;
    // A further attachment for another window, none once `remoteAttachmentLimit` is in use.
    virtual std::shared_ptr<PeerAttachment> openWindowTerminal() = 0;
    virtual void releaseWindowTerminal(const std::shared_ptr<PeerAttachment>& attachment) = 0;
    // Opens that shell in the primary attachment.
    virtual void openRemoteTab(const protocol::TerminalTabInfo& shell) = 0;
    virtual void openRemoteTerminal(int columns, int rows) = 0;
    virtual void closeRemoteTerminal() = 0;
    virtual void requestRemoteTerminalTabsIfNeeded() = 0;
    virtual bool canCreateRemoteTab() const = 0;
    // Calls `created` with the new shell's catalogue id once the catalogue lists it.
    virtual void createRemoteTab(std::function<void(const Uuid&)> created) = 0;

    // --- alerts ---
    virtual Uuid liveAlertChannel() const = 0;
    virtual bool isConnectedToPairedPeer() const = 0;
    virtual void requestAlertTabs() = 0;

    // --- tools: whether each of the peer's tools may be opened ---
    virtual Published<bool>& canRequestPeerScreen() = 0;
    virtual Published<bool>& browserAllowed() = 0;
    virtual Published<bool>& filesAvailable() = 0;

    // Whether the user has seen that completion of the peer's shell.
    virtual bool completionViewed(const Uuid& shell, std::optional<double> startedAt) const = 0;
    virtual void markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) = 0;
    // Announced when the completions the user has seen change, so titles that show one redraw.
    virtual ChangeSignal& viewedCompletionsChanged() = 0;

    bool isConnectedToPeer() { return phase().get() == session::Phase::connected && isConnectingToPeer().get(); }
};

}  // namespace vexa::workspace
