/*
 * Adapts a session's terminal sharing to the guest viewer's terminal interface: the factory looks
 * the sharing up, and the adapter it returns forwards the viewer's calls to it.
 */
#include "app/views/guest_views_links.h"

#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::app::views {

namespace {

// The viewer's side of terminal sharing; it holds the session, which owns the sharing.
class SessionViewerTerminal final : public guest::views::ViewerTerminal {
public:
    SessionViewerTerminal(std::shared_ptr<session::SessionModel> session, session::TerminalSharing& sharing)
        : session_(std::move(session)), sharing_(sharing) {}
    Published<bool>& terminalAllowed() override { return sharing_.remoteTerminalAllowed(); }
    Published<bool>& terminalChannelReady() override { return sharing_.terminalChannelReady(); }
    protocol::TerminalState primaryState() override { return sharing_.primaryTerminal()->state.get(); }
    void open(int columns, int rows) override { sharing_.openRemoteTerminal(columns, rows); }

private:
    // Keeps the session alive for as long as a viewer holds this object, which the plain reference
    // below relies on.
    std::shared_ptr<session::SessionModel> session_;
    session::TerminalSharing& sharing_;
};

}  // namespace

std::shared_ptr<guest::views::ViewerTerminal> guestViewerTerminal(
    const std::shared_ptr<session::SessionModel>& terminal) {
    // A null session and a session without sharing both give a null result, so callers have to
    // check it before use.
    auto* sharing = terminal ? session::TerminalSharing::of(*terminal) : nullptr;
    if (!sharing) return nullptr;
    return std::make_shared<SessionViewerTerminal>(terminal, *sharing);
}

}  // namespace vexa::app::views
