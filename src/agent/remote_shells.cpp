// The agent's shell tools on a connected peer: its tabs, a new tab, reading a tab and typing into it,
// through the same remote attachments the terminal windows use.
#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "terminal/terminal_display.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

constexpr int waitSeconds = 12;
constexpr std::size_t maximumInputBytes = 8192;

std::shared_ptr<session::SessionModel> sessionOf(const MacMCPService::ConnectionCheck& check) {
    check.verify();
    return check.session;
}

// The shell still shows the tab and the peer still lets this computer use its terminals.
void requireSameShell(const session::RemoteTerminalAttachment& attachment, const Uuid& tab,
                      session::TerminalSharing& sharing) {
    if (attachment.tabID.get() != std::optional(tab) || !sharing.remoteTerminalAllowed().get())
        throw MCPFailure("Shell changed.");
}

}  // namespace

Task<Json> MacMCPService::shellTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments,
                                    ConnectionCheck check) {
    std::shared_ptr<Clock> clock;
    {
        auto self = requireService(weak);
        if (self->terminalBusy_.contains(check.peer) ||
            !check.session->terminalSharing().remoteTerminalAllowed().get())
            throw MCPFailure("Terminal is unavailable or busy.");
        self->terminalBusy_.insert(check.peer);
        clock = self->clock_;
    }
    const OnExit busy{[weak, peer = check.peer] {
        if (auto self = weak.lock()) self->terminalBusy_.erase(peer);
    }};
    std::weak_ptr<session::SessionModel> weakSession = check.session;
    check.session->terminalSharing().requestRemoteTerminalTabsIfNeeded();
    // The check holds the session for the comparison; the waits hold only the check's copy.
    std::function<void()> verify = [check] { check.verify(); };
    std::function<bool()> tabsArrived = [weakSession] {
        auto session = weakSession.lock();
        return session && session->terminalSharing().remoteTerminalTabsAvailable().get();
    };
    {
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, tabsArrived);
        co_await std::move(waiting);
    }

    if (tool == MCPTool::terminals) {
        Json tabs = Json::array();
        for (const auto& tab : sessionOf(check)->terminalSharing().remoteTerminalTabs().get())
            tabs.push_back({{"tab_id", tab.id.string()}, {"title", tab.title}});
        co_return mcpJSONContent(tabs);
    }

    if (tool == MCPTool::newTerminal) {
        auto session = sessionOf(check);
        auto& sharing = session->terminalSharing();
        if (!sharing.canCreateRemoteTab()) throw MCPFailure("Remote shell creation is unavailable.");
        auto created = std::make_shared<std::optional<Uuid>>();
        sharing.createRemoteTab(session::TabCreationDestination{[created](const Uuid& tab) { *created = tab; }});
        session.reset();
        std::function<bool()> arrived = [created] { return created->has_value(); };
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, arrived);
        co_await std::move(waiting);
        co_return mcpJSONContent({{"tab_id", (*created)->string()}});
    }

    const Uuid tab = identifierArgument("tab_id", arguments);
    std::shared_ptr<session::RemoteTerminalAttachment> attachment;
    bool spare = false;
    {
        auto session = sessionOf(check);
        auto& sharing = session->terminalSharing();
        const auto& tabs = sharing.remoteTerminalTabs().get();
        if (std::ranges::none_of(tabs, [&](const auto& info) { return info.id == tab; }))
            throw MCPFailure("Unknown shell.");
        attachment = sharing.activeRemoteTerminal(tab);
        if (!attachment) {
            attachment = sharing.openWindowTerminal();
            if (!attachment) throw MCPFailure("No free terminal attachment.");
            spare = true;
            attachment->open(tab);
        }
    }
    // A spare attachment lives for this call only; a borrowed one is left as it was.
    std::weak_ptr<session::RemoteTerminalAttachment> weakAttachment = attachment;
    const OnExit closeSpare{[spare, weakSession, weakAttachment] {
        if (!spare) return;
        auto session = weakSession.lock();
        auto held = weakAttachment.lock();
        if (session && held) session->terminalSharing().releaseRemoteTerminal(held);
    }};
    {
        Task<void> waiting = waitForAttachment(clock, waitSeconds, verify, attachment);
        co_await std::move(waiting);
    }
    requireSameShell(*attachment, tab, sessionOf(check)->terminalSharing());

    if (tool == MCPTool::read) {
        Task<Bytes> reading = terminal::TerminalDisplay::snapshot(attachment->display());
        const Bytes screen = co_await std::move(reading);
        requireSameShell(*attachment, tab, sessionOf(check)->terminalSharing());
        co_return Json::array({{{"type", "text"}, {"text", screenTail(screen)}}});
    }

    std::string text = stringArgument("text", arguments);
    if (const auto submit = arguments.find("submit"); submit != arguments.end() && *submit == true) text += '\r';
    auto session = sessionOf(check);
    auto& sharing = session->terminalSharing();
    if (text.size() > maximumInputBytes || !sharing.remoteTerminalInputAllowed().get())
        throw MCPFailure("Terminal input is unavailable or too large.");
    sharing.sendRemoteTerminalInput(Bytes(text.begin(), text.end()), attachment);
    co_return mcpJSONContent({{"state", "queued"}});
}

}  // namespace vexa::agent
