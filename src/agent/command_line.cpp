#include "agent/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agent/mcp_failure.h"
#include "agent/notification_command.h"
#include "agent/sanitized_text.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "notifications/delivery/delivery_status.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

constexpr int maxAncestors = 64;
constexpr const char* invalidCommand = "Invalid command.";
constexpr const char* notJSONTexts = "The request is not a JSON object of texts.";
// Opening and sending to a device need the viewer's presentation and file operations, not in this build.
constexpr const char* deviceActionsUnavailable = "Opening and sending on a device is not available in this version of VEXA.";

std::optional<std::string> text(const std::map<std::string, std::string>& request, const char* key) {
    const auto found = request.find(key);
    return found == request.end() ? std::nullopt : std::optional(found->second);
}

std::optional<protocol::NotificationDestination> destination(const std::optional<std::string>& open) {
    using Kind = protocol::NotificationDestination::Kind;
    if (!open) return std::nullopt;
    static const std::map<std::string, Kind> named{{"home", Kind::home}, {"screen", Kind::screen}, {"files", Kind::files}};
    protocol::NotificationDestination chosen;
    if (const auto found = named.find(*open); found != named.end()) {
        chosen.kind = found->second;
    } else {
        chosen.kind = Kind::browser;
        chosen.address = *open;
    }
    if (!chosen.isValid()) throw MCPFailure("Choose home, screen, files or a web address to open.");
    return chosen;
}

Task<std::string> notifyDevice(std::map<std::string, std::string> request, std::optional<Uuid> terminal,
                               std::weak_ptr<MacMCPService> weak) {
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.message = text(request, "message");
    notice.action = destination(text(request, "open"));
    std::optional<std::string> device;
    std::weak_ptr<session::SessionModel> model;
    MacMCPService::ApprovalPrompt confirm;
    bool trusted = false;
    std::string label;
    {
        auto service = weak.lock();
        if (!service) throw CancellationError();
        if (const auto tab = text(request, "tab")) notice.tab = requireTrustedTab(tab, terminal, *service)->id();
        if (const auto target = text(request, "target")) {
            const auto peer = resolveRecipient(*target, *service);
            device = peer.id;
            label = peer.name;
        }
        if (!service->connections() || !service->connections()->setup())
            throw MCPFailure("The local VEXA workspace is unavailable.");
        model = service->connections()->setup();
        trusted = terminal && service->terminals().contains(*terminal);
        confirm = service->confirm();
    }
    // A program in one of this computer's own trusted tabs speaks for the person; anything else asks.
    if (!trusted) {
        CommandApprovalRequest question;
        question.title = localized("command.notify");
        if (device) question.rows.push_back({localized("command.field.destination"), label});
        question.rows.push_back(MacMCPService::cliApprovalRequest("vexa notify"));
        bool approved = false;
        if (confirm) {
            Task<bool> asked = confirm(std::move(question));
            approved = co_await std::move(asked);
        }
        if (!approved) throw MCPFailure(localized("command.declined"));
    }
    try {
        Task<void> sending = session::SessionModel::sendTerminalNotification(model, notice, device, nullptr);
        co_await std::move(sending);
    } catch (const session::TerminalNotificationFailure& failure) {
        throw MCPFailure(failure.what());
    }
    co_return device ? "Notification sent." : "Notification sent to every reachable device.";
}

std::size_t scalars(const std::string& cell) { return decodeUtf8Lossy(cell).size(); }

std::string padded(std::string cell, std::size_t width) {
    const std::size_t shown = scalars(cell);
    if (shown < width) cell.append(width - shown, ' ');
    return cell;
}

}  // namespace

PassedFile::~PassedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<pid_t> processParent(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold anything: the fields start after its last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long parent = -1;
    if (!(fields >> state >> parent) || parent < 0) return std::nullopt;
    return pid_t(parent);
}

std::optional<Uuid> originatingTerminal(std::optional<pid_t> client,
                                        const std::vector<workspace::TrustedTerminals::Entry>& entries,
                                        const std::function<std::optional<pid_t>(pid_t)>& parentOf) {
    if (!client) return std::nullopt;
    std::map<pid_t, Uuid> shells;
    for (const auto& entry : entries) shells.emplace(entry.processID, entry.id);
    pid_t process = *client;
    for (int examined = 0; examined < maxAncestors; ++examined) {
        const auto parent = parentOf(process);
        if (!parent || *parent == 0 || *parent == 1 || *parent == process) return std::nullopt;
        if (const auto found = shells.find(*parent); found != shells.end()) return found->second;
        process = *parent;
    }
    return std::nullopt;
}

std::vector<SendDevice> sendDevices(const MacMCPService& service, bool listed) {
    std::vector<SendDevice> devices;
    const auto& connections = service.connections();
    if (!connections || !connections->setup()) return devices;
    const auto& own = *connections->setup();
    for (auto& peer : MCPPeer::list(*connections)) {
        SendDevice device{peer};
        if (const auto link = connections->link(peer.id); link && link->model)
            device.outgoing = link->model->isConnectedToPairedPeer();
        device.canConnect = connections->isConnectable(peer.id);
        const auto record = notifications::ownedTerminalDevice(own, peer.id);
        const bool isListed = record && record->isListed == true;
        if (device.viewer || device.outgoing || device.canConnect || (listed && isListed))
            devices.push_back(std::move(device));
    }
    return devices;
}

std::string deviceTable(const std::vector<SendDevice>& devices) {
    if (devices.empty()) return "No paired devices available.";
    std::vector<std::vector<std::string>> rows{{"NAME", "ID", "STATE"}};
    for (const auto& device : devices) {
        const char* state = device.outgoing ? "connected" : device.viewer ? "viewing" : device.canConnect ? "reachable" : "listed";
        rows.push_back({sanitizedJoined(device.peer.name), device.peer.id, state});
    }
    std::vector<std::size_t> widths(3, 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], scalars(row[i]));
    std::string table;
    for (const auto& row : rows) {
        if (!table.empty()) table += '\n';
        table += padded(row[0], widths[0]) + "  " + padded(row[1], widths[1]) + "  " + row[2];
    }
    return table;
}

std::optional<std::string> commandReplyKey(char mode) {
    switch (mode) {
        case 'A': return "notification";
        case 'B':
        case 'O': return "opened";
        case 'L': return "devices";
        case 'N': return "notified";
        case 'S': return "saved";
        default: return std::nullopt;
    }
}

Task<Json> runCommandLine(char mode, std::string line, std::shared_ptr<PassedFile> file, std::optional<Uuid> terminal,
                          std::weak_ptr<MacMCPService> service) {
    const Json decoded = Json::parse(line, nullptr, false);
    std::map<std::string, std::string> request;
    bool texts = decoded.is_object();
    if (texts) {
        for (const auto& [key, value] : decoded.items()) {
            if (!value.is_string()) {
                texts = false;
                break;
            }
            request[key] = value.get<std::string>();
        }
    }
    if (!texts) {
        Json refused{{"error", notJSONTexts}};
        co_return std::move(refused);
    }

    const auto key = commandReplyKey(mode);
    std::string failure;
    try {
        if (!key || mode == 'L') throw MCPFailure(invalidCommand);
        std::string reply;
        switch (mode) {
            case 'A': {
                Task<std::string> switching = handleNotificationCommand(std::move(request), terminal, service);
                reply = co_await std::move(switching);
                break;
            }
            case 'N': {
                Task<std::string> notifying = notifyDevice(std::move(request), terminal, service);
                reply = co_await std::move(notifying);
                break;
            }
            case 'B':
                if (!request.contains("url")) throw MCPFailure(invalidCommand);
                throw MCPFailure(deviceActionsUnavailable);
            default:
                (void)file;
                throw MCPFailure(deviceActionsUnavailable);
        }
        Json answered{{*key, reply}};
        co_return std::move(answered);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    Json failed{{"error", failure}};
    co_return std::move(failed);
}

}  // namespace vexa::agent
