#include "agent/mcp_service.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "agent/mcp_failure.h"
#include "base/strings.h"
#include "pairing/pairing_identity.h"
#include "routes/outgoing_connections.h"
#include "platform/power/has_lid.h"
#include "session/own_device.h"
#include "settings/settings_keys.h"
#include "agent/notification_command.h"
#include "files/session/file_connection.h"
#include "notifications/delivery/delivery_status.h"
#include "routes/paired_macs.h"
#include "notifications/terminal_person.h"

namespace vexa::agent {

using Json = nlohmann::json;

MCPCommonOperations::MCPCommonOperations(std::shared_ptr<session::OwnDevice> setup,
                                         std::shared_ptr<workspace::TerminalWorkspace> workspace,
                                         std::shared_ptr<guest::MacGuestReception> reception,
                                         std::shared_ptr<guest::OutgoingGuests> guests,
                                         std::function<void(const Presentation&)> present)
    : setup_(std::move(setup)),
      workspace_(std::move(workspace)),
      reception_(std::move(reception)),
      guests_(std::move(guests)),
      present_(std::move(present)) {}

void sortPeers(std::vector<MCPPeer>& peers) {
    // Sorted as file names are: case ignored, runs of digits by value; the id's tail breaks ties.
    auto key = [](const MCPPeer& peer) {
        return peer.name + " \u00B7 " + (peer.id.size() > 8 ? peer.id.substr(peer.id.size() - 8) : peer.id);
    };
    // The C and POSIX locales order by code point, case included: names want the root order there.
    std::string locale = uloc_getDefault();
    if (locale == "en_US_POSIX" || locale == "c" || locale.starts_with("c_")) locale.clear();
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale.c_str(), &status);
    if (U_SUCCESS(status) && collator) {
        ucol_setStrength(collator, UCOL_SECONDARY);
        ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    }
    std::ranges::stable_sort(peers, [&](const MCPPeer& a, const MCPPeer& b) {
        const auto left = key(a);
        const auto right = key(b);
        if (!collator || U_FAILURE(status)) return left < right;
        UErrorCode compared = U_ZERO_ERROR;
        return ucol_strcollUTF8(collator, left.data(), std::int32_t(left.size()), right.data(),
                                std::int32_t(right.size()), &compared) == UCOL_LESS;
    });
    if (collator) ucol_close(collator);
}

namespace {

// What agents call a paired computer: the name it announced on a live connection, else the one the user
// gave it or its device entry's, else its connection target's, else the tail of its fingerprint.
std::string peerName(const routes::OutgoingConnections& connections, const session::OwnDevice& own,
                     const notifications::TerminalPeople& people, const std::map<std::string, std::string>& targets,
                     const std::string& id) {
    const auto incoming = own.incomingSession(id);
    const session::LinkStatus& live = incoming ? *incoming : static_cast<const session::LinkStatus&>(own);
    if (live.authenticatedPeer() == id)
        if (const auto& name = live.peerDisplayName().get()) return *name;
    if (const auto link = connections.link(id))
        if (const auto* model = routes::OutgoingConnections::deviceOf(*link))
            if (const auto& name = model->peerDisplayName().get()) return *name;
    if (auto name = own.customDeviceName(id)) return *name;
    for (const auto& person : people)
        for (const auto& device : person.devices)
            if (device.id == id) return device.displayName();
    if (const auto target = targets.find(id); target != targets.end()) return target->second;
    return id.size() > 8 ? id.substr(id.size() - 8) : id;
}

}  // namespace

std::vector<MCPPeer> MCPPeer::list(const routes::OutgoingConnections& connections) {
    std::vector<MCPPeer> peers;
    const auto* own = connections.ownDevice();
    if (!own || !own->sessionIdentity()) return peers;
    const auto& identity = own->sessionIdentity();
    std::vector<std::pair<std::string, Uuid>> paired;
    try {
        for (const auto& id : identity->registeredFingerprints())
            if (const auto registration = identity->registrationID(id)) paired.emplace_back(id, *registration);
    } catch (...) {
        return peers;
    }
    const auto people = own->listedTerminalPeople();
    std::map<std::string, std::string> targets;
    for (const auto& target : connections.targets()) targets.try_emplace(target.id, target.name);
    for (const auto& [id, registration] : paired)
        peers.push_back({id, registration, peerName(connections, *own, people, targets, id)});
    sortPeers(peers);
    return peers;
}

Json mcpJSONContent(const Json& result) {
    // nlohmann keeps object keys sorted and writes "/" as it is; invalid UTF-8 is replaced.
    return Json::array({{{"type", "text"}, {"text", result.dump(-1, ' ', false, Json::error_handler_t::replace)}}});
}

std::vector<MCPPeer> candidatePeers(const std::vector<PeerCandidate>& macs, bool hasPairingIdentity) {
    std::vector<MCPPeer> peers;
    if (!hasPairingIdentity) return peers;
    for (const auto& mac : macs)
        if (mac.registration) peers.push_back({mac.id, *mac.registration, mac.name});
    return peers;
}

std::vector<MCPPeer> candidatePeers(const routes::OutgoingConnections& connections) {
    const auto* own = connections.ownDevice();
    const auto identity = own ? own->sessionIdentity() : nullptr;
    std::vector<PeerCandidate> macs;
    for (const auto& mac : routes::pairedMacs(connections)) {
        PeerCandidate candidate{mac.id, mac.name, std::nullopt};
        if (identity) try {
                candidate.registration = identity->registrationID(mac.id);
            } catch (...) {
            }
        macs.push_back(std::move(candidate));
    }
    return candidatePeers(macs, identity != nullptr);
}

Task<Json> MCPCommonOperations::perform(MCPTool tool, Json arguments) {
    co_await checkCancellation();
    switch (tool) {
        case MCPTool::pairingQR:
            co_return pairingInvitation(true);
        case MCPTool::pairingCode:
            co_return pairingInvitation(false);
        case MCPTool::joinPairing: {
            Task<Json> joining = joinPairing(weak_from_this(), std::move(arguments));
            Json content = co_await std::move(joining);
            co_return std::move(content);
        }
        case MCPTool::guestGet:
        case MCPTool::guestInput: {
            Task<Json> exchanging = guestExchange(weak_from_this(), tool, std::move(arguments));
            Json content = co_await std::move(exchanging);
            co_return std::move(content);
        }
        case MCPTool::powerGet:
            co_return mcpJSONContent(sleepPrevention());
        case MCPTool::powerSet:
            co_return mcpJSONContent(setSleepPrevention(arguments));
        case MCPTool::localCreate:
            co_return mcpJSONContent(createShell());
        case MCPTool::localList:
            co_return mcpJSONContent(listShells());
        case MCPTool::localRead: {
            Task<Json> reading = readShell(weak_from_this(), std::move(arguments));
            Json content = co_await std::move(reading);
            co_return std::move(content);
        }
        case MCPTool::localInput:
            co_return mcpJSONContent(writeShell(arguments));
        case MCPTool::localNotifications:
            co_return mcpJSONContent(setShellNotifications(arguments));
        default:
            break;
    }
    throw MCPFailure("Unknown local operation.");
}

bool MCPCommonOperations::hasLid() {
    if (!hasLid_) hasLid_ = platform::power::readHasLid(inputClass_);
    return *hasLid_;
}

Json MCPCommonOperations::sleepPrevention() {
    const auto& defaults = *setup_->cloudPreferences();
    return {{"enabled", settings::keys::displayAwakeEnabled.get(defaults)},
            {"mode", settings::rawValue(settings::storedDisplayAwakeMode(defaults))},
            {"has_lid", hasLid()},
            {"keep_awake_with_lid_closed", settings::keys::keepAwakeWithLidClosed.get(defaults)}};
}

Json MCPCommonOperations::setSleepPrevention(const Json& arguments) {
    if (arguments.empty()) throw MCPFailure("Supply at least one sleep-prevention setting.");
    auto& defaults = *setup_->cloudPreferences();
    auto boolean = [&](const char* key) -> std::optional<bool> {
        const auto found = arguments.find(key);
        return found != arguments.end() && found->is_boolean() ? std::optional(found->get<bool>()) : std::nullopt;
    };
    const auto enabled = boolean("enabled");
    const auto lidClosed = boolean("keep_awake_with_lid_closed");
    std::optional<settings::MacDisplayAwakeMode> mode;
    if (const auto found = arguments.find("mode"); found != arguments.end() && found->is_string())
        mode = settings::displayAwakeModeFromRaw(found->get<std::string>());
    if (lidClosed) {
        const bool willBeOn = enabled.value_or(settings::keys::displayAwakeEnabled.get(defaults));
        if (!hasLid() || (*lidClosed && !willBeOn))
            throw MCPFailure("Closed-lid prevention requires a computer with a lid and sleep prevention enabled.");
    }
    if (mode) settings::storeDisplayAwakeMode(*mode, defaults);
    if (lidClosed) settings::setKeepAwakeWithLidClosed(*lidClosed, defaults);
    if (enabled) settings::setDisplayAwakeEnabled(*enabled, defaults);
    return sleepPrevention();
}

MacMCPService::ApprovalPrompt MacMCPService::promptOn(std::weak_ptr<CommandApprovalPanel> panel) {
    return [panel = std::move(panel)](CommandApprovalRequest request) -> Task<bool> {
        return CommandApprovalPanel::requestApproval(panel, std::move(request));
    };
}

CommandApprovalRequest::Row MacMCPService::cliApprovalRequest(const std::string& command) {
    return {localized("command.field.requester"), localizedFormat("command.requester.cli", {command})};
}

MacMCPService::MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                             std::shared_ptr<routes::OutgoingConnections> connections,
                             std::shared_ptr<AgentPeers> peers, ApprovalPrompt confirm,
                             workspace::TrustedTerminals& terminals, std::shared_ptr<Clock> clock)
    : settings_(settings),
      local_(std::move(local)),
      connections_(std::move(connections)),
      peers_(std::move(peers)),
      confirm_(std::move(confirm)),
      terminals_(terminals),
      clock_(clock ? std::move(clock) : Clock::system()) {}

namespace {

constexpr const char* connectionChanged = "The connection changed.";
constexpr const char* changedAfterAction =
    "The action was carried out, but the connection or access changed before its result could be returned.";

std::string revoked() { return localized("command.revoked"); }

bool needsScreenView(MCPTool tool) {
    return tool == MCPTool::click || tool == MCPTool::key || tool == MCPTool::text;
}
bool needsTerminalView(MCPTool tool) { return tool == MCPTool::newTerminal || tool == MCPTool::input; }

// The device tool's permissions as the tool list counts them.
bool grants(const std::set<MCPAccess>& access, MCPTool tool) {
    const auto needed = deviceAccess(tool);
    if (!needed || !access.contains(*needed)) return false;
    if (needsScreenView(tool) && !access.contains(MCPAccess::screenView)) return false;
    if (needsTerminalView(tool) && !access.contains(MCPAccess::terminalView)) return false;
    return true;
}

bool isDeviceTool(MCPTool tool) { return tool == MCPTool::connect || !commonAccess(tool); }

std::optional<MCPPeer> findPeer(const std::vector<MCPPeer>& peers, const Json& arguments) {
    const auto id = arguments.find("peer_id");
    if (id == arguments.end() || !id->is_string()) return std::nullopt;
    for (const auto& peer : peers)
        if (peer.id == id->get<std::string>()) return peer;
    return std::nullopt;
}

std::optional<std::string> textArgument(const Json& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Task<bool> refuseApproval() { co_return false; }

}  // namespace

std::optional<Uuid> MacMCPService::registrationOf(const std::string& peer) const {
    const auto own = peers_ ? peers_->own() : nullptr;
    const auto identity = own ? own->peopleIdentity() : nullptr;
    if (!identity) return std::nullopt;
    try {
        return identity->registrationID(peer);
    } catch (...) {
        return std::nullopt;
    }
}

Json MacMCPService::availableTools() const {
    Json tools = Json::array();
    const auto& config = settings_.config();
    if (!config.enabled) return tools;
    const auto peers = connections_ ? candidatePeers(*connections_) : std::vector<MCPPeer>{};
    for (auto tool : allMCPTools()) {
        bool kept = false;
        if (const auto access = commonAccess(tool)) {
            kept = config.common.contains(*access);
        } else if (tool == MCPTool::presentURL) {
            kept = config.allowViewerBrowser;
        } else if (tool == MCPTool::presentFile) {
            kept = config.allowViewerFile;
        } else if (tool == MCPTool::status) {
            kept = config.allowViewerBrowser || config.allowViewerFile;
        } else {
            kept = std::ranges::any_of(peers, [&](const MCPPeer& peer) {
                const auto text = peer.registration.string();
                if (!config.enabledDevices.contains(text)) return false;
                const auto found = config.devices.find(text);
                return found != config.devices.end() && grants(found->second, tool);
            });
        }
        if (kept) tools.push_back(catalog(tool));
    }
    return tools;
}

void MacMCPService::requireCommonAccess(MCPCommonAccess access) const {
    const auto& config = settings_.config();
    if (!config.enabled || !config.common.count(access)) throw MCPFailure(revoked());
}

bool MacMCPService::mayUseSomeDevice(MCPTool tool) const {
    const auto& config = settings_.config();
    if (tool == MCPTool::connect) return config.common.contains(MCPCommonAccess::connect);
    if (tool == MCPTool::presentURL) return config.allowViewerBrowser;
    if (tool == MCPTool::presentFile) return config.allowViewerFile;
    if (tool == MCPTool::status) return config.allowViewerBrowser || config.allowViewerFile;
    return std::ranges::any_of(config.enabledDevices,
                               [&](const std::string& device) { return config.allows(tool, device); });
}

PeerConnection MacMCPService::resolveIncoming(const std::string& peer) const {
    return peers_ ? peers_->incoming(peer) : PeerConnection{};
}

PeerConnection MacMCPService::resolveOutgoing(const std::string& peer) const {
    return peers_ ? peers_->outgoing(peer) : PeerConnection{};
}

void MacMCPService::checkDeviceAccess(const MCPPeer& peer, MCPTool tool, const PeerConnection& session,
                                      const std::optional<Date>& connectedAt) const {
    const auto& config = settings_.config();
    if (!config.enabled) throw MCPFailure(revoked());
    if (registrationOf(peer.id) != std::optional(peer.registration)) throw MCPFailure(revoked());
    PeerConnection current;
    if (isPresentation(tool)) {
        const bool on = tool == MCPTool::presentURL    ? config.allowViewerBrowser
                        : tool == MCPTool::presentFile ? config.allowViewerFile
                                                       : config.allowViewerBrowser || config.allowViewerFile;
        if (!on) throw MCPFailure(revoked());
        const auto& files = session.files;
        if (!files || !files->host().canRequestPresentation())
            throw MCPFailure("This action needs a connected incoming VEXA viewer with presentation support.");
        current = resolveIncoming(peer.id);
    } else {
        const auto macs = connections_ ? routes::pairedMacs(*connections_) : std::vector<routes::OutgoingConnections::Target>{};
        if (std::ranges::none_of(macs, [&](const auto& mac) { return mac.id == peer.id; })) throw MCPFailure(revoked());
        if (tool == MCPTool::connect) {
            if (!config.common.contains(MCPCommonAccess::connect)) throw MCPFailure(revoked());
            // The connection it waits for is the one it makes: a link that comes up is no change.
            return;
        }
        if (!config.allows(tool, peer.registration.string())) throw MCPFailure(revoked());
        current = resolveOutgoing(peer.id);
    }
    if (current.link != session.link) throw MCPFailure(connectionChanged);
    const std::optional<Date> now = current ? current.link->connectedAt() : std::nullopt;
    if (now != connectedAt) throw MCPFailure(connectionChanged);
}

void MacMCPService::ConnectionCheck::verify() const {
    if (access) access();
    auto self = service.lock();
    if (!self) throw CancellationError();
    auto current = self->resolveOutgoing(peer);
    if (current.link != session.link || (current ? current.link->connectedAt() : std::nullopt) != connectedAt)
        throw MCPFailure(connectionChanged);
}

Json MacMCPService::listPeers() const {
    std::set<std::string> paired;
    if (connections_)
        for (const auto& mac : routes::pairedMacs(*connections_)) paired.insert(mac.id);
    Json statuses = Json::array();
    if (connections_)
        for (const auto& peer : MCPPeer::list(*connections_)) statuses.push_back(peerStatus(peer, paired));
    return mcpJSONContent(statuses);
}

Json MacMCPService::peerStatus(const MCPPeer& peer, const std::set<std::string>& paired) const {
    const auto& config = settings_.config();
    const bool isPaired = paired.contains(peer.id);
    const bool enabled = isPaired && config.enabledDevices.contains(peer.registration.string());
    const auto incoming = resolveIncoming(peer.id);
    const auto& incomingFiles = incoming.files;
    const bool presentation = incomingFiles && incomingFiles->host().canRequestPresentation();
    const auto access = enabled ? settings_.access(peer.registration.string()) : std::set<MCPAccess>{};
    const auto outgoing = resolveOutgoing(peer.id);
    Json roots = Json::array();
    if (access.contains(MCPAccess::upload) && outgoing)
        if (const auto& files = outgoing.files)
            for (const auto& root : files->viewer().sharedFolders.get())
                roots.push_back({{"folder_id", root.grant.string()}, {"name", root.name}});
    bool connecting = false;
    if (const auto link = peers_ ? peers_->link(peer.id) : nullptr) {
        const auto phase = link->linkPhase().get();
        connecting = phase == session::Phase::preparingOffer || phase == session::Phase::awaitingAnswer ||
                     phase == session::Phase::preparingAnswer || phase == session::Phase::connecting;
    }
    const char* state = incoming || outgoing ? "connected" : connecting ? "connecting" : "disconnected";

    notifications::DeliveryStatus delivery;
    if (const auto own = peers_ ? peers_->own() : nullptr) delivery = notifications::deliveryStatus(*own, peer.id);
    using notifications::Delivery;
    Json tools = Json::array();
    for (auto tool : allMCPTools()) {
        bool listed = false;
        switch (tool) {
            case MCPTool::connect:
                listed = isPaired && config.common.contains(MCPCommonAccess::connect);
                break;
            case MCPTool::presentURL:
                listed = presentation && config.allowViewerBrowser;
                break;
            case MCPTool::presentFile:
                listed = presentation && config.allowViewerFile;
                break;
            case MCPTool::status:
                listed = presentation && (config.allowViewerBrowser || config.allowViewerFile);
                break;
            case MCPTool::peerNotifications:
                listed = delivery.delivery != Delivery::unavailable &&
                         config.common.contains(MCPCommonAccess::peerNotifications);
                break;
            case MCPTool::notify:
                listed = delivery.enabled && (delivery.delivery == Delivery::push || delivery.delivery == Delivery::live) &&
                         config.common.contains(MCPCommonAccess::notify);
                break;
            default:
                listed = !commonAccess(tool) && !isPresentation(tool) && grants(access, tool);
                break;
        }
        if (listed) tools.push_back(std::string(name(tool)));
    }
    return {{"paired_mac", isPaired},
            {"notifications_enabled", delivery.enabled},
            {"notification_delivery", std::string(notifications::deliveryText(delivery.delivery))},
            {"notification_preview_registered", delivery.previewRegistered},
            {"notification_actions", delivery.destinationsSupported},
            {"state", state},
            {"upload_roots", roots},
            {"peer_id", peer.id},
            {"name", peer.name},
            {"incoming", bool(incoming)},
            {"outgoing", bool(outgoing)},
            {"viewer_presentation_supported", presentation},
            {"enabled_tools", tools}};
}

void MacMCPService::verifyNotificationPeer(const MCPPeer& peer) const {
    const auto& config = settings_.config();
    if (!config.enabled || !config.common.contains(MCPCommonAccess::notify) ||
        registrationOf(peer.id) != std::optional(peer.registration))
        throw MCPFailure(revoked());
}

CommandApprovalRequest MacMCPService::sessionApprovalRequest(const std::string& clientName,
                                                             std::vector<CommandApprovalRequest::Row> peerRows) {
    CommandApprovalRequest request{localized("mcp.session.approve"),
                                   {{localized("command.field.requester"),
                                     localizedFormat("command.requester.mcp", {clientName})}},
                                   localized("mcp.session.approve.details")};
    for (auto& row : peerRows) request.rows.push_back(std::move(row));
    return request;
}

Task<Json> MacMCPService::notificationTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments, MCPPeer peer,
                                           std::optional<protocol::TerminalNotice> notice) {
    if (tool == MCPTool::peerNotifications) {
        const bool enabled = arguments.value("enabled", false);
        Task<notifications::DeliveryStatus> switching = setNotifications(peer, enabled, weak);
        const auto status = co_await std::move(switching);
        co_return mcpJSONContent({{"peer_id", peer.id},
                                  {"notifications_enabled", status.enabled},
                                  {"notification_delivery", std::string(notifications::deliveryText(status.delivery))},
                                  {"notification_actions", status.destinationsSupported},
                                  {"notification_preview_registered", status.previewRegistered}});
    }
    std::weak_ptr<session::OwnDevice> model;
    std::shared_ptr<AgentPeers> peers;
    {
        auto self = requireService(weak);
        if (self->registrationOf(peer.id) != std::optional(peer.registration)) throw MCPFailure(revoked());
        peers = self->peers_;
        if (self->connections_ && peers) model = peers->own();
    }
    if (!peers) throw MCPFailure(revoked());
    std::function<void()> check = [weak, peer] { requireService(weak)->verifyNotificationPeer(peer); };
    Task<std::size_t> sending = peers->sendNotification(model, *notice, peer.id, std::move(check));
    const std::size_t count = co_await std::move(sending);
    co_return mcpJSONContent({{"state", "queued"}, {"peer_id", peer.id}, {"count", count}});
}

Task<Json> MacMCPService::callTool(std::weak_ptr<MacMCPService> weak, Call call) {
    auto self = requireService(weak);
    if (!self->settings_.config().enabled) throw MCPFailure("MCP is disabled in VEXA settings.");
    if (!acceptsArguments(call.tool, call.arguments)) throw MCPFailure("Invalid tool arguments.");

    auto request = sessionApprovalRequest(call.clientName, std::move(call.peerRows));
    MCPAuthorization::Approve approve = [confirm = self->confirm_, request]() -> Task<bool> {
        return confirm ? confirm(request) : refuseApproval();
    };

    if (isDeviceTool(call.tool)) {
        // Until the person has answered, nothing the session hears may depend on the peer it names:
        // whether that peer is paired, reachable or connected is told only to an approved session. So
        // only the settings are checked before the question, and the peer after it.
        if (!self->mayUseSomeDevice(call.tool)) throw MCPFailure(revoked());
        // The peer and its session as they stood when the call came: one replaced while the person is
        // asked is a change.
        const auto peers = self->connections_ ? MCPPeer::list(*self->connections_) : std::vector<MCPPeer>{};
        const auto found = findPeer(peers, call.arguments);
        PeerConnection session;
        if (found) session = isPresentation(call.tool) ? self->resolveIncoming(found->id) : self->resolveOutgoing(found->id);
        const std::optional<Date> connectedAt = session ? session.link->connectedAt() : std::nullopt;
        self.reset();

        Task<void> authorizing = MCPAuthorization::authorize(call.authorization, std::move(approve), std::move(call.onApproved));
        co_await std::move(authorizing);
        co_await checkCancellation();

        if (!found) throw MCPFailure(revoked());
        const MCPPeer peer = *found;
        self = requireService(weak);
        self->checkDeviceAccess(peer, call.tool, session, connectedAt);
        if (!session && call.tool != MCPTool::connect)
            throw MCPFailure("A connection to the selected device is required.");
        self.reset();

        const MCPTool tool = call.tool;
        std::weak_ptr<session::LinkStatus> weakSession = session.link;
        std::weak_ptr<files::FileConnection> weakFiles = session.files;
        const bool hadSession = bool(session);
        session = {};
        // The access check holds the session weakly: one that went away is no longer the peer's.
        AccessCheck check = [weak, peer, tool, weakSession, weakFiles, hadSession, connectedAt] {
            auto service = requireService(weak);
            PeerConnection held{weakSession.lock(), nullptr, nullptr, weakFiles.lock(), {}};
            if (hadSession && !held) throw MCPFailure(connectionChanged);
            service->checkDeviceAccess(peer, tool, held, connectedAt);
        };
        Task<Json> operating = deviceOperation(weak, tool, std::move(call.arguments), peer, check);
        Json content = co_await std::move(operating);
        co_await checkCancellation();
        try {
            check();
        } catch (const MCPFailure&) {
            // A read must show nothing once access ended; an action that went through must not look
            // like one that failed, or the agent sends it again on the new connection.
            if (isReadOnly(tool)) throw;
            throw MCPFailure(changedAfterAction);
        }
        co_return std::move(content);
    }

    const auto access = *commonAccess(call.tool);
    self->requireCommonAccess(access);
    const bool namesPeer = call.tool == MCPTool::peerNotifications || call.tool == MCPTool::notify;
    std::optional<MCPPeer> peer;
    if (namesPeer) {
        // Whether the peer is known is told only after the question, as for the device tools.
        const auto peers = self->connections_ ? MCPPeer::list(*self->connections_) : std::vector<MCPPeer>{};
        peer = findPeer(peers, call.arguments);
    } else if (call.tool != MCPTool::peers && !self->local_) {
        throw MCPFailure("The local VEXA workspace is unavailable.");
    }
    std::optional<protocol::TerminalNotice> notice;
    if (call.tool == MCPTool::notify)
        notice = makeNotice(textArgument(call.arguments, "message"), textArgument(call.arguments, "open"),
                            textArgument(call.arguments, "tab_id"));
    self.reset();

    Task<void> authorizing = MCPAuthorization::authorize(call.authorization, std::move(approve), std::move(call.onApproved));
    co_await std::move(authorizing);
    co_await checkCancellation();

    self = requireService(weak);
    self->requireCommonAccess(access);
    if (call.tool == MCPTool::peers) co_return self->listPeers();
    if (namesPeer) {
        if (!peer) throw MCPFailure("Unknown device.");
        self.reset();
        Task<Json> notifying = notificationTool(weak, call.tool, std::move(call.arguments), *peer, std::move(notice));
        Json content = co_await std::move(notifying);
        co_return std::move(content);
    }
    auto local = self->local_;
    if (!local) throw MCPFailure("The local VEXA workspace is unavailable.");
    self.reset();
    Task<Json> performing = local->perform(call.tool, std::move(call.arguments));
    Json content = co_await std::move(performing);
    co_await checkCancellation();
    self = requireService(weak);
    self->requireCommonAccess(access);
    co_return std::move(content);
}

}  // namespace vexa::agent
