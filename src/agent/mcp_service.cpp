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
#include "session/session_model.h"
#include "settings/settings_keys.h"

namespace vexa::agent {

using Json = nlohmann::json;

MCPCommonOperations::MCPCommonOperations(std::shared_ptr<session::SessionModel> setup,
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

std::vector<MCPPeer> MCPPeer::list(const routes::OutgoingConnections& connections) {
    std::vector<MCPPeer> peers;
    const auto& model = connections.setup();
    if (!model || !model->identity) return peers;
    std::map<std::string, Uuid> paired;
    try {
        paired = model->identity->registrationIDsByFingerprint();
    } catch (...) {
        return peers;
    }
    std::map<std::string, std::string> names;
    for (const auto& target : connections.targets()) names[target.id] = target.name;
    for (const auto& [id, registration] : paired) {
        auto name = names.find(id);
        peers.push_back({id, registration, name == names.end() ? localizedFormat("device.generated.name", {id.substr(0, 8)}) : name->second});
    }
    sortPeers(peers);
    return peers;
}

Json mcpJSONContent(const Json& result) {
    return Json::array({{{"type", "text"}, {"text", result.dump()}}});
}

Task<Json> MCPCommonOperations::perform(MCPTool tool, Json arguments) {
    co_await checkCancellation();
    switch (tool) {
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
            throw MCPFailure("Closed-lid prevention requires a Mac with a lid and sleep prevention enabled.");
    }
    if (mode) settings::storeDisplayAwakeMode(*mode, defaults);
    if (lidClosed) settings::setKeepAwakeWithLidClosed(*lidClosed, defaults);
    if (enabled) settings::setDisplayAwakeEnabled(*enabled, defaults);
    return sleepPrevention();
}

namespace {
Task<bool> refuse() { co_return false; }
}  // namespace

MacMCPService::ApprovalPrompt MacMCPService::defaultPrompt() {
    return [](CommandApprovalRequest request) -> Task<bool> {
        return CommandApprovalPanel::requestApproval(CommandApprovalPanel::shared(), std::move(request));
    };
}

CommandApprovalRequest::Row MacMCPService::cliApprovalRequest(const std::string& command) {
    return {localized("command.field.requester"), localizedFormat("command.requester.cli", {command})};
}

MacMCPService::MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                             std::shared_ptr<routes::OutgoingConnections> connections, ApprovalPrompt confirm,
                             workspace::TrustedTerminals& terminals)
    : settings_(settings),
      local_(std::move(local)),
      connections_(std::move(connections)),
      confirm_(std::move(confirm)),
      terminals_(terminals) {}

Json MacMCPService::availableTools() const {
    Json tools = Json::array();
    const auto& config = settings_.config();
    if (!config.enabled) return tools;
    // Device and presentation tools need peers, which come with the agent operations.
    for (auto tool : allMCPTools()) {
        const auto access = commonAccess(tool);
        if (access && tool != MCPTool::connect && config.common.count(*access)) tools.push_back(catalog(tool));
    }
    return tools;
}

void MacMCPService::requireCommonAccess(MCPCommonAccess access) const {
    const auto& config = settings_.config();
    if (!config.enabled || !config.common.count(access)) throw MCPFailure(localized("command.revoked"));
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

Task<Json> MacMCPService::callTool(std::weak_ptr<MacMCPService> weak, Call call) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    if (!self->settings_.config().enabled) throw MCPFailure("MCP is disabled in VEXA settings.");
    if (!acceptsArguments(call.tool, call.arguments)) throw MCPFailure("Invalid tool arguments.");
    const auto access = commonAccess(call.tool);
    // No paired device is offered to agents until the device operations exist.
    if (!access || call.tool == MCPTool::connect) throw MCPFailure(localized("command.revoked"));

    co_await checkCancellation();
    self->requireCommonAccess(*access);
    if (call.tool == MCPTool::peerNotifications || call.tool == MCPTool::notify) throw MCPFailure("Unknown device.");
    if (call.tool != MCPTool::peers && !self->local_) throw MCPFailure("The local VEXA workspace is unavailable.");

    auto request = sessionApprovalRequest(call.clientName, std::move(call.peerRows));
    MCPAuthorization::Approve approve = [confirm = self->confirm_, request]() -> Task<bool> {
        return confirm ? confirm(request) : refuse();
    };
    self.reset();
    co_await MCPAuthorization::authorize(call.authorization, std::move(approve), std::move(call.onApproved));

    self = weak.lock();
    if (!self) throw CancellationError();
    co_await checkCancellation();
    self->requireCommonAccess(*access);
    auto local = self->local_;
    if (!local) throw MCPFailure("The local VEXA workspace is unavailable.");
    self.reset();
    Json content = co_await local->perform(call.tool, std::move(call.arguments));
    self = weak.lock();
    if (!self) throw CancellationError();
    co_await checkCancellation();
    self->requireCommonAccess(*access);
    co_return std::move(content);
}

}  // namespace vexa::agent
