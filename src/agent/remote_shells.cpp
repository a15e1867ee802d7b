// The agent's shell tools on a connected peer: its tabs, a new tab, reading a tab and typing into it,
// through the same remote attachments the terminal windows use.
#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "session/shared_terminals.h"
#include "terminal/terminal_display.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

constexpr int waitSeconds = 12;
constexpr std::size_t maximumInputBytes = 8192;

// The session's shells once the check passed.
std::shared_ptr<session::SharedTerminals> shellsOf(const MacMCPService::ConnectionCheck& check) {
    check.verify();
    if (!check.session.shells) throw MCPFailure("Terminal is unavailable or busy.");
    return check.session.shells;
}

// The shell still shows the tab and the peer still lets this computer use its terminals.
void requireSameShell(session::SharedTerminal& attachment, const Uuid& tab, session::SharedTerminals& shells) {
    if (attachment.tabID().get() != std::optional(tab) || !shells.remoteTerminalAllowed().get())
        throw MCPFailure("Shell changed.");
}

}  // namespace

Task<Json> MacMCPService::shellTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments,
                                    ConnectionCheck check) {
    std::shared_ptr<Clock> clock;
    {
        auto self = requireService(weak);
        if (self->terminalBusy_.contains(check.peer) || !check.session.shells ||
            !check.session.shells->remoteTerminalAllowed().get())
            throw MCPFailure("Terminal is unavailable or busy.");
        self->terminalBusy_.insert(check.peer);
        clock = self->clock_;
    }
    const OnExit busy{[weak, peer = check.peer] {
        if (auto self = weak.lock()) self->terminalBusy_.erase(peer);
    }};
    std::weak_ptr<session::SharedTerminals> weakShells = check.session.shells;
    check.session.shells->requestRemoteTerminalTabsIfNeeded();
    // The check holds the session for the comparison; the waits hold only the check's copy.
    std::function<void()> verify = [check] { check.verify(); };
    std::function<bool()> tabsArrived = [weakShells] {
        auto shells = weakShells.lock();
        return shells && shells->remoteTerminalTabsAvailable().get();
    };
    {
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, tabsArrived);
        co_await std::move(waiting);
    }

    if (tool == MCPTool::terminals) {
        Json tabs = Json::array();
        for (const auto& tab : shellsOf(check)->remoteTerminalTabs().get())
            tabs.push_back({{"tab_id", tab.id.string()}, {"title", tab.title}});
        co_return mcpJSONContent(tabs);
    }

    if (tool == MCPTool::newTerminal) {
        auto shells = shellsOf(check);
        if (!shells->canCreateRemoteTab()) throw MCPFailure("Remote shell creation is unavailable.");
        auto created = std::make_shared<std::optional<Uuid>>();
        shells->createRemoteTab([created](const Uuid& tab) { *created = tab; });
        shells.reset();
        std::function<bool()> arrived = [created] { return created->has_value(); };
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, arrived);
        co_await std::move(waiting);
        co_return mcpJSONContent({{"tab_id", (*created)->string()}});
    }

    const Uuid tab = identifierArgument("tab_id", arguments);
    std::shared_ptr<session::SharedTerminal> attachment;
    bool spare = false;
    {
        auto shells = shellsOf(check);
        const auto tabs = shells->remoteTerminalTabs().get();
        const auto shell = std::ranges::find_if(tabs, [&](const auto& info) { return info.id == tab; });
        if (shell == tabs.end()) throw MCPFailure("Unknown shell.");
        attachment = shells->activeTerminal(tab);
        if (!attachment) {
            attachment = shells->openWindowTerminal();
            if (!attachment) throw MCPFailure("No free terminal attachment.");
            spare = true;
            attachment->open(*shell);
        }
    }
    // A spare attachment lives for this call only; a borrowed one is left as it was.
    std::weak_ptr<session::SharedTerminal> weakAttachment = attachment;
    const OnExit closeSpare{[spare, weakShells, weakAttachment] {
        if (!spare) return;
        auto shells = weakShells.lock();
        auto held = weakAttachment.lock();
        if (shells && held) shells->releaseWindowTerminal(held);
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
    if (text.size() > maximumInputBytes || !shells->remoteTerminalInputAllowed().get())
        throw MCPFailure("Terminal input is unavailable or too large.");
    attachment->sendInput(Bytes(text.begin(), text.end()));
    co_return mcpJSONContent({{"state", "queued"}});
}

}  // namespace vexa::agent
