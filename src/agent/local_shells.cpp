// The tools on this computer's own shells: open one, list them, read a screen, type, switch the bell.
#include <glib.h>

#include <algorithm>

#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "base/unicode.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_display.h"
#include "workspace/terminal_workspace.h"

namespace vexa::agent {

using Json = nlohmann::json;
using terminal::LocalTerminalSession;

namespace {

// The limit counts raw screen bytes before decoding, so the text that goes out can differ in
// length from it.
constexpr std::size_t maxScreenBytes = 64000;
// The carriage return added for "submit" counts too: with it, the longest text accepted is 8191
// bytes.
constexpr std::size_t maxInputBytes = 8192;
constexpr const char* unknownShell = "Unknown local shell.";
constexpr const char* shellClosed = "The local shell closed.";

bool isActive(LocalTerminalSession& shell) {
    return shell.state().get().kind == protocol::TerminalState::Kind::active;
}

}  // namespace

// Keeps the end of the screen, where the newest output stands. With 64005 bytes, start is 5 and
// the first five bytes are dropped; up to 64000 bytes, nothing is.
std::string screenTail(const Bytes& screen) {
    std::size_t start = screen.size() > maxScreenBytes ? screen.size() - maxScreenBytes : 0;
    // A character cut at the start shows as one replacement character, however many of its bytes remain.
    std::string text;
    // A byte of the form 10xxxxxx continues a UTF-8 character. At most three can follow a lead
    // byte, so the loop stops after three and leaves further ones to the lossy decoder. If the cut
    // falls after the first byte of E2 82 AC, start moves past 82 and AC.
    if (start > 0 && (screen[start] & 0xC0) == 0x80) {
        for (int i = 0; i < 3 && start < screen.size() && (screen[start] & 0xC0) == 0x80; ++i) ++start;
        text = "\uFFFD";
    }
    const std::string tail(screen.begin() + std::ptrdiff_t(start), screen.end());
    return text + encodeUtf8(decodeUtf8Lossy(tail));
}

std::vector<std::shared_ptr<LocalTerminalSession>> MCPCommonOperations::runningShells() const {
    if (!workspace_) return {};
    return workspace_->activeShells();
}

// A missing, non-string, malformed or unmatched "tab_id" gives the same failure. The search covers
// only the shells that runningShells() returns, so without a workspace each id is unknown.
std::shared_ptr<LocalTerminalSession> MCPCommonOperations::findShell(const Json& arguments) const {
    const auto found = arguments.find("tab_id");
    if (found == arguments.end() || !found->is_string()) throw MCPFailure(unknownShell);
    const auto id = Uuid::parse(found->get<std::string>());
    if (!id) throw MCPFailure(unknownShell);
    for (auto& shell : runningShells())
        if (shell->id() == *id) return shell;
    throw MCPFailure(unknownShell);
}

Json MCPCommonOperations::createShell() {
    if (!workspace_) throw MCPFailure("The local VEXA workspace is unavailable.");
    const auto tab = workspace_->createShell(g_get_home_dir());
    if (!tab) throw MCPFailure("Unable to open another local shell.");
    return {{"tab_id", tab->string()}};
}

Json MCPCommonOperations::listShells() const {
    Json shells = Json::array();
    for (auto& shell : runningShells())
        shells.push_back({{"tab_id", shell->id().string()},
                          {"title", shell->title().get()},
                          {"notifications_enabled", shell->notificationsEnabled().get()}});
    return shells;
}

// The arguments are taken by value because the coroutine's frame must own them across the wait.
Task<Json> MCPCommonOperations::readShell(std::weak_ptr<MCPCommonOperations> weak, Json arguments) {
    std::shared_ptr<LocalTerminalSession> shell;
    {
        // The strong reference ends with this block, so waiting for the screen doesn't keep the
        // operations object alive; only the shell is held.
        auto self = weak.lock();
        if (!self) throw CancellationError();
        shell = self->findShell(arguments);
    }
    Task<Bytes> snapshot = terminal::TerminalDisplay::snapshot(shell->display());
    const Bytes screen = co_await std::move(snapshot);
    auto self = weak.lock();
    if (!self) throw CancellationError();
    // The shell may have closed while the snapshot was taken, so it must still be in the list,
    // compared by pointer, before its text is returned.
    const auto running = self->runningShells();
    if (std::ranges::find(running, shell) == running.end()) throw MCPFailure(shellClosed);
    Json content = Json::array({{{"type", "text"}, {"text", screenTail(screen)}}});
    co_return std::move(content);
}

Json MCPCommonOperations::writeShell(const Json& arguments) const {
    auto shell = findShell(arguments);
    const auto text = arguments.find("text");
    if (text == arguments.end() || !text->is_string()) throw MCPFailure("Missing text.");
    std::string input = text->get<std::string>();
    // Only the JSON value true submits; 1 or "true" doesn't. An empty text with submit is valid
    // and sends a lone Enter.
    if (const auto submit = arguments.find("submit"); submit != arguments.end() && *submit == true) input += '\r';
    if (input.empty() || input.size() > maxInputBytes) throw MCPFailure("Invalid input size.");
    shell->writeFromOutside(Bytes(input.begin(), input.end()));
    // Checked after the write, so a shell that is no longer active is reported as closed. "queued"
    // promises only that the input was handed over, not that a program has read it.
    if (!isActive(*shell)) throw MCPFailure(shellClosed);
    return {{"state", "queued"}};
}

Json MCPCommonOperations::setShellNotifications(const Json& arguments) const {
    auto shell = findShell(arguments);
    const auto enabled = arguments.find("enabled");
    // The order matters: the iterator is compared with end() before it is dereferenced.
    if (!shell->hasTrustRegistry() || !isActive(*shell) || enabled == arguments.end() || !enabled->is_boolean())
        throw MCPFailure("Invalid local terminal notification setting.");
    // Switching off runs the shell's own disabled callback already.
    shell->setNotificationsEnabled(enabled->get<bool>());
    return {{"tab_id", shell->id().string()}, {"notifications_enabled", enabled->get<bool>()}};
}

}  // namespace vexa::agent
