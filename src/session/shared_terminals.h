#pragma once
// Terminal sharing's own face, as the terminal windows and the agent's shell tools use one connection's
// terminals: the local side's shells, the peer's permissions and catalogue, the attachments that show one of
// its shells, its alerts and the completions seen. The feature gives it (`TerminalSharing::face()`); a test
// gives one it steers by hand.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "protocol/terminal_frame.h"

namespace vexa::terminal {
class LocalTerminalSession;
class TerminalDisplay;
}  // namespace vexa::terminal

namespace vexa::session {

// A view onto one shell of the peer: a window's, or the agent's for one call.
class SharedTerminal {
public:
    virtual ~SharedTerminal() = default;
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

class SharedTerminals {
public:
    virtual ~SharedTerminals() = default;

    // --- the local side ---
    // The family's local shells in window and tab order, and whether another shell or peer fits.
    virtual void updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                                      bool hasCapacity) = 0;

    // --- the peer's terminals, as their viewer ---
    virtual Published<bool>& remoteTerminalAllowed() = 0;
    virtual Published<bool>& terminalChannelReady() = 0;
    virtual Published<bool>& remoteTerminalInputAllowed() = 0;
    // The catalogue: asked for once (`requestRemoteTerminalTabsIfNeeded`), then kept up to date by the peer.
    virtual Published<bool>& remoteTerminalTabsAvailable() = 0;
    virtual Published<std::vector<protocol::TerminalTabInfo>>& remoteTerminalTabs() = 0;
    virtual void requestRemoteTerminalTabsIfNeeded() = 0;
    virtual Published<std::optional<std::string>>& remoteTabCreationError() = 0;
    virtual bool remoteTerminalRequested() const = 0;
    virtual int remoteAttachmentLimit() const = 0;
    // The workspace picks the primary attachment's shell itself once a catalogue was shown.
    virtual void setWorkspaceManagesTerminalSelection(bool managed) = 0;
    // The shell the primary attachment opens when the catalogue of a new connection lists it.
    virtual void setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) = 0;

    // Created on first use; never none. Each attachment has one view, the same each time.
    virtual std::shared_ptr<SharedTerminal> primaryTerminal() = 0;
    // A further attachment, for another window or one agent call; none once `remoteAttachmentLimit` is in use.
    // It shows nothing until opened.
    virtual std::shared_ptr<SharedTerminal> openWindowTerminal() = 0;
    virtual void releaseWindowTerminal(const std::shared_ptr<SharedTerminal>& terminal) = 0;
    // The attachment showing that shell now, none when none shows it.
    virtual std::shared_ptr<SharedTerminal> activeTerminal(const Uuid& shell) = 0;
    // Opens that shell in the primary attachment.
    virtual void openRemoteTab(const protocol::TerminalTabInfo& shell) = 0;
    virtual void openRemoteTerminal(int columns, int rows) = 0;
    virtual void closeRemoteTerminal() = 0;
    virtual bool canCreateRemoteTab() const = 0;
    // Calls `created` with the new shell's catalogue id once the catalogue lists it.
    virtual void createRemoteTab(std::function<void(const Uuid&)> created) = 0;

    // --- alerts ---
    // The channel's live alert identity; renewed with each channel.
    virtual Uuid liveAlertChannel() const = 0;
    // A viewer connected to a paired peer, whose live alerts it shows, over an open channel.
    virtual bool isConnectedToPairedPeer() const = 0;
    virtual void requestAlertTabs() = 0;

    // Whether the user has seen that completion of the peer's shell.
    virtual bool completionViewed(const Uuid& shell, std::optional<double> startedAt) const = 0;
    virtual void markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) = 0;
    // Announced when the completions the user has seen change, so titles that show one redraw.
    virtual ChangeSignal& viewedCompletionsChanged() = 0;
};

}  // namespace vexa::session
