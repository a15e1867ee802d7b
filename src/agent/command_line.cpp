#include "agent/command_line.h"

#include <unistd.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agent/mcp_failure.h"
#include "agent/notification_command.h"
#include "agent/sanitized_text.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/session/file_connection.h"
#include "routes/outgoing_connections.h"
#include "routes/paired_macs.h"
#include "session/own_device.h"
#include "session/terminal_sharing.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

constexpr int maxAncestors = 64;
constexpr const char* invalidCommand = "Invalid command.";
constexpr const char* notJSONTexts = "The request is not a JSON object of texts.";

std::optional<std::string> text(const std::map<std::string, std::string>& request, const char* key) {
    const auto found = request.find(key);
    return found == request.end() ? std::nullopt : std::optional(found->second);
}

std::size_t scalars(const std::string& cell) { return decodeUtf8Lossy(cell).size(); }

std::string padded(std::string cell, std::size_t width) {
    const std::size_t shown = scalars(cell);
    if (shown < width) cell.append(width - shown, ' ');
    return cell;
}

std::string revoked() { return localized("command.revoked"); }

// The title of a notice's open action, as its notification shows it.
std::string actionTitle(const protocol::NotificationDestination& destination) {
    using Kind = protocol::NotificationDestination::Kind;
    switch (destination.kind) {
        case Kind::home: return localized("notification.open.home");
        case Kind::screen: return localized("notification.open.screen");
        case Kind::files: return localized("notification.open.files");
        default: return localized("notification.open.browser");
    }
}

}  // namespace

PassedFile::~PassedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<pid_t> processParent(pid_t pid) {
    if (pid <= 0) return std::nullopt;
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

std::vector<SendDevice> sendDevices(const MacMCPService& service, bool includeListed) {
    std::vector<SendDevice> devices;
    const auto& connections = service.connections();
    const auto ownFace = service.peers() ? service.peers()->own() : nullptr;
    if (!connections || !ownFace) return devices;
    const session::OwnDevice& own = *ownFace;
    std::set<std::string> paired;
    for (const auto& mac : routes::pairedMacs(*connections)) paired.insert(mac.id);
    for (auto& peer : MCPPeer::list(*connections)) {
        SendDevice device{peer};
        device.viewer = service.resolveIncoming(peer.id);
        device.outgoing = bool(service.resolveOutgoing(peer.id));
        device.canConnect = paired.contains(peer.id) && !routes::hasOnlyIncomingPushRoute(own, peer.id);
        bool listed = false;
        if (includeListed) {
            const auto record = notifications::ownedTerminalDevice(own, peer.id);
            listed = record && record->isListed == true;
        }
        if (!device.viewer && !device.outgoing && !device.canConnect && !listed) continue;
        if (const auto& files = device.viewer.files) device.returnsSupported = files->fileReturns().supported();
        device.notifications = notifications::deliveryStatus(own, peer.id);
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<std::string> deviceRow(const SendDevice& device) {
    const bool viewer = bool(device.viewer);
    const char* link = viewer && device.outgoing ? "both" : device.outgoing ? "outgoing" : viewer ? "incoming" : "-";
    const char* send = device.outgoing                        ? "upload"
                       : viewer && device.returnsSupported    ? "return"
                       : device.canConnect                    ? "--to"
                                                              : "-";
    const auto& status = device.notifications;
    const char* notify = status.delivery == notifications::Delivery::unavailable ? "-" : status.enabled ? "on" : "off";
    return {viewer || device.outgoing ? "connected" : "disconnected",
            link,
            send,
            notify,
            std::string(notifications::deliveryText(status.delivery)),
            device.peer.id,
            sanitizedJoined(device.peer.name)};
}

std::string deviceTable(const std::vector<SendDevice>& devices) {
    if (devices.empty()) return "No paired devices available.";
    std::vector<std::vector<std::string>> rows{{"STATUS", "LINK", "SEND", "NOTIFY", "DELIVERY", "PEER ID", "NAME"}};
    for (const auto& device : devices) rows.push_back(deviceRow(device));
    constexpr std::size_t padded_columns = 6;
    std::vector<std::size_t> widths(padded_columns, 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < padded_columns; ++i) widths[i] = std::max(widths[i], scalars(row[i]));
    std::string table;
    for (const auto& row : rows) {
        if (!table.empty()) table += '\n';
        for (std::size_t i = 0; i < padded_columns; ++i) table += padded(row[i], widths[i]) + "  ";
        table += row[padded_columns];
    }
    return table;
}

bool equalFoldingCase(const std::string& a, const std::string& b) {
    auto left = icu::UnicodeString::fromUTF8(a);
    auto right = icu::UnicodeString::fromUTF8(b);
    return left.foldCase() == right.foldCase();
}

SendDevice chooseDevice(const std::string& query, const std::vector<SendDevice>& devices) {
    for (const auto& device : devices)
        if (device.peer.id == query) return device;
    std::vector<const SendDevice*> named;
    for (const auto& device : devices)
        if (equalFoldingCase(device.peer.name, query)) named.push_back(&device);
    if (named.size() == 1) return *named.front();
    throw MCPFailure("Choose one device by exact name or full peer ID.\n" + deviceTable(devices));
}

SendDevice sendDestination(const std::optional<std::string>& to, const std::vector<SendDevice>& devices) {
    if (to) return chooseDevice(*to, devices);
    std::vector<SendDevice> candidates;
    for (const auto& device : devices)
        if (device.outgoing || (device.viewer && device.returnsSupported)) candidates.push_back(device);
    if (candidates.size() == 1) return candidates.front();
    if (candidates.size() > 1)
        throw MCPFailure("Multiple destinations are connected. Specify one with --to.\n" + deviceTable(candidates));
    const bool anyViewer = std::ranges::any_of(devices, [](const SendDevice& d) { return bool(d.viewer); });
    if (anyViewer)
        throw MCPFailure("The incoming connection cannot receive files. File return requires an updated controlling "
                         "computer.\n" +
                         deviceTable(devices));
    throw MCPFailure("No destination is connected. Connect to a computer or specify one with --to.\n" +
                     deviceTable(devices));
}

std::string destinationLabel(const MCPPeer& peer) {
    const std::string tail = peer.id.size() > 8 ? peer.id.substr(peer.id.size() - 8) : peer.id;
    return sanitizedJoined(peer.name + " \u00B7 " + tail);
}

Task<void> approveCommand(std::weak_ptr<MacMCPService> weak, CommandApprovalRequest request, CommandOrigin origin) {
    const auto& tab = origin.tab;
    MacMCPService::ApprovalPrompt confirm;
    {
        auto service = requireService(weak);
        if (tab && service->terminals().vouchesFor(*tab)) co_return;
        // The tab is still the one the command runs in, but what runs there may not be the person's.
        if (tab && service->terminals().receivedOutsideInput(*tab))
            request.rows.push_back({localized("command.field.terminal"), localized("command.terminal.outside")});
        for (auto& row : origin.requester) request.rows.push_back(std::move(row));
        confirm = service->confirm();
    }
    bool approved = false;
    if (confirm) {
        Task<bool> asking = confirm(std::move(request));
        approved = co_await std::move(asking);
    }
    if (!approved) throw MCPFailure(localized("command.declined"));
}

std::string queuedText(std::size_t count) {
    return "Queued " + std::to_string(count) + " notification" + (count == 1 ? "" : "s") + ".";
}

Task<std::string> notifyCommand(std::map<std::string, std::string> request, CommandOrigin origin,
                                std::weak_ptr<MacMCPService> weak) {
    const std::optional<Uuid> requesting = origin.tab;
    using Kind = protocol::NotificationDestination::Kind;
    const auto tabText = text(request, "tab");
    const auto message = text(request, "message");
    const auto open = text(request, "open");
    const auto target = text(request, "target");

    std::optional<Uuid> tab;
    std::optional<MCPPeer> recipient;
    std::weak_ptr<session::OwnDevice> model;
    std::shared_ptr<AgentPeers> peers;
    protocol::TerminalNotice notice;
    {
        auto service = requireService(weak);
        // Only --tab ties the notice to a tab, which must be the requesting one; the requesting tab alone
        // decides whether the person is asked.
        if (tabText) tab = requireTrustedTab(tabText, requesting, *service)->id();
        const bool toTab = tab && (!open || *open == "terminal");
        notice = makeNotice(message, open, toTab ? std::optional(tab->string()) : std::nullopt);
        if (target) recipient = resolveRecipient(*target, *service);
        if (!service->connections() || !service->connections()->setup() || !service->peers())
            throw MCPFailure("The local VEXA workspace is unavailable.");
        peers = service->peers();
        model = peers->own();
    }

    const auto& action = notice.action;
    std::string destination;
    if (recipient) {
        destination = recipient->name + " \u00B7 " + recipient->id.substr(0, 8);
    } else {
        destination = localized(!action || action->kind == Kind::home ? "command.notify.all" : "command.notify.remote");
    }
    const std::string opens = !action                        ? localized("command.field.terminal")
                              : action->kind == Kind::browser ? action->address
                                                              : actionTitle(*action);
    CommandApprovalRequest question;
    question.title = localized("command.notify");
    question.rows = {{localized("command.field.destination"), sanitizedJoined(destination)},
                     {localized("command.field.message"),
                      sanitizedJoined(message.value_or(action ? actionTitle(*action) : opens))},
                     {localized("command.field.open"), sanitizedJoined(opens)},
                     MacMCPService::cliApprovalRequest("vexa notify")};
    Task<void> approving = approveCommand(weak, std::move(question), std::move(origin));
    co_await std::move(approving);
    co_await checkCancellation();

    // Checked again just before the send: a tab that lost its trust or a recipient paired anew since
    // the question is not served by it.
    std::function<void()> check = [weak, tab, recipient] {
        auto service = requireService(weak);
        if (tab && !service->terminals().contains(*tab)) throw MCPFailure(revoked());
        if (recipient && service->registrationOf(recipient->id) != std::optional(recipient->registration))
            throw MCPFailure(revoked());
    };
    const std::optional<std::string> device = recipient ? std::optional(recipient->id) : std::nullopt;
    std::size_t count = 0;
    try {
        Task<std::size_t> sending = peers->sendNotification(model, notice, device, std::move(check));
        count = co_await std::move(sending);
    } catch (const session::TerminalNotificationFailure& failure) {
        throw MCPFailure(failure.what());
    }
    co_return queuedText(count);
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

std::string describeFailure(const std::exception& error) {
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&error)) return keyed->localizedDescription();
    return error.what();
}

Task<Json> runCommandLine(char mode, std::string line, std::shared_ptr<PassedFile> file, CommandOrigin origin,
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
                Task<std::string> switching = handleNotificationCommand(std::move(request), std::move(origin), service);
                reply = co_await std::move(switching);
                break;
            }
            case 'N': {
                Task<std::string> notifying = notifyCommand(std::move(request), std::move(origin), service);
                reply = co_await std::move(notifying);
                break;
            }
            case 'B': {
                const auto url = text(request, "url");
                if (!url) throw MCPFailure(invalidCommand);
                Task<std::string> opening = openOnDevice(service, OpenContent(*url), text(request, "target"), std::move(origin));
                reply = co_await std::move(opening);
                break;
            }
            case 'O': {
                if (!file) throw MCPFailure(invalidCommand);
                Task<std::string> opening = openOnDevice(service, OpenContent(file), text(request, "target"), std::move(origin));
                reply = co_await std::move(opening);
                break;
            }
            case 'S': {
                if (!file) throw MCPFailure(invalidCommand);
                Task<std::string> sending =
                    sendFile(service, file, text(request, "target"), text(request, "folder"), std::move(origin));
                reply = co_await std::move(sending);
                break;
            }
            default:
                throw MCPFailure(invalidCommand);
        }
        Json answered{{*key, reply}};
        co_return std::move(answered);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    Json failed{{"error", failure}};
    co_return std::move(failed);
}

}  // namespace vexa::agent
