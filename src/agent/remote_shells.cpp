// The agent's shell tools on a connected peer: its tabs, a new tab, reading a tab and typing into it,
// through the same remote attachments the terminal windows use.
#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "agent/peer_shells.h"
#include "session/remote_terminal_attachment.h"
#include "terminal/terminal_display.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

constexpr int waitSeconds = 12;
constexpr std::size_t maximumInputBytes = 8192;

// The session's shells once the check passed.
std::shared_ptr<PeerShells> shellsOf(const MacMCPService::ConnectionCheck& check) {
    check.verify();
    if (!check.session.shells) throw MCPFailure("Terminal is unavailable or busy.");
    return check.session.shells;
}

// The shell still shows the tab and the peer still lets this computer use its terminals.
void requireSameShell(const session::RemoteTerminalAttachment& attachment, const Uuid& tab, const PeerShells& shells) {
    if (attachment.tabID.get() != std::optional(tab) || !shells.terminalAllowed()) throw MCPFailure("Shell changed.");
}

}  // namespace

Task<Json> MacMCPService::shellTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments,
                                    ConnectionCheck check) {
    std::shared_ptr<Clock> clock;
    {
        auto self = requireService(weak);
        if (self->terminalBusy_.contains(check.peer) || !check.session.shells ||
            !check.session.shells->terminalAllowed())
            throw MCPFailure("Terminal is unavailable or busy.");
        self->terminalBusy_.insert(check.peer);
        clock = self->clock_;
    }
    const OnExit busy{[weak, peer = check.peer] {
        if (auto self = weak.lock()) self->terminalBusy_.erase(peer);
    }};
    std::weak_ptr<PeerShells> weakShells = check.session.shells;
    check.session.shells->requestTabsIfNeeded();
    // The check holds the session for the comparison; the waits hold only the check's copy.
    std::function<void()> verify = [check] { check.verify(); };
    std::function<bool()> tabsArrived = [weakShells] {
        auto shells = weakShells.lock();
        return shells && shells->tabsAvailable();
    };
    {
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, tabsArrived);
        co_await std::move(waiting);
    }

    if (tool == MCPTool::terminals) {
        Json tabs = Json::array();
        for (const auto& tab : shellsOf(check)->tabs())
            tabs.push_back({{"tab_id", tab.id.string()}, {"title", tab.title}});
        co_return mcpJSONContent(tabs);
    }

    if (tool == MCPTool::newTerminal) {
        auto shells = shellsOf(check);
        if (!shells->canCreateTab()) throw MCPFailure("Remote shell creation is unavailable.");
        auto created = std::make_shared<std::optional<Uuid>>();
        shells->createTab([created](const Uuid& tab) { *created = tab; });
        shells.reset();
        std::function<bool()> arrived = [created] { return created->has_value(); };
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, arrived);
        co_await std::move(waiting);
        co_return mcpJSONContent({{"tab_id", (*created)->string()}});
    }

    const Uuid tab = identifierArgument("tab_id", arguments);
    std::shared_ptr<session::RemoteTerminalAttachment> attachment;
    bool spare = false;
    {
        auto shells = shellsOf(check);
        const auto tabs = shells->tabs();
        if (std::ranges::none_of(tabs, [&](const auto& info) { return info.id == tab; }))
            throw MCPFailure("Unknown shell.");
        attachment = shells->activeAttachment(tab);
        if (!attachment) {
            attachment = shells->spareAttachment();
            if (!attachment) throw MCPFailure("No free terminal attachment.");
            spare = true;
            attachment->open(tab);
        }
    }
    // A spare attachment lives for this call only; a borrowed one is left as it was.
    std::weak_ptr<session::RemoteTerminalAttachment> weakAttachment = attachment;
    const OnExit closeSpare{[spare, weakShells, weakAttachment] {
        if (!spare) return;
        auto shells = weakShells.lock();
        auto held = weakAttachment.lock();
        if (shells && held) shells->release(held);
    }};
    {
        Task<void> waiting = waitForAttachment(clock, waitSeconds, verify, attachment);
        co_await std::move(waiting);
    }
    requireSameShell(*attachment, tab, *shellsOf(check));

    if (tool == MCPTool::read) {
        Task<Bytes> reading = terminal::TerminalDisplay::snapshot(attachment->display());
        const Bytes screen = co_await std::move(reading);
        requireSameShell(*attachment, tab, *shellsOf(check));
        co_return Json::array({{{"type", "text"}, {"text", screenTail(screen)}}});
    }

    std::string text = stringArgument("text", arguments);
    if (const auto submit = arguments.find("submit"); submit != arguments.end() && *submit == true) text += '\r';
    auto shells = shellsOf(check);
    if (text.size() > maximumInputBytes || !shells->terminalInputAllowed())
        throw MCPFailure("Terminal input is unavailable or too large.");
    shells->sendInput(Bytes(text.begin(), text.end()), attachment);
    co_return mcpJSONContent({{"state", "queued"}});
}

}  // namespace vexa::agent
