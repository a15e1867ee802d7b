/*
 * Holds what agents are allowed to do as one configuration value, loads it from the user defaults
 * as JSON and announces every edit. Each setter hands `update` a small edit, which is applied to a
 * copy, stored, swapped in and then reported twice: the whole configuration first, then one
 * `Change` per difference found by `changesBetween`. A listener uses `Change::affects` to learn
 * whether a given tool call is touched by such a change. The list of sessions beside it lives in
 * memory only and has its own signal. The last functions build the command line that registers the
 * tool with a client.
 */
#include "agent/mcp_settings.h"

#include <algorithm>

#include "base/strings.h"

namespace vexa::agent {

using Json = nlohmann::json;
using Configuration = MCPSettings::Configuration;
using Change = MCPSettings::Change;

// Switching a device off leaves its entry in `devices` alone, so the same permissions apply again
// once it is switched back on.
void Configuration::setDeviceEnabled(bool on, const std::string& device) {
    if (on) {
        enabledDevices.insert(device);
    } else {
        enabledDevices.erase(device);
    }
}

// Keeps the grants consistent: input rights never stand without the matching view right. Granting
// `pointer` to a device with nothing gives {`pointer`, `screenView`}; taking `screenView` away
// later removes `pointer` too and leaves an empty set. Taking only `pointer` away keeps
// `screenView`.
void Configuration::setAccess(MCPAccess access, bool on, const std::string& device) {
    std::set<MCPAccess> granted = devices.count(device) ? devices[device] : std::set<MCPAccess>{};
    if (on) {
        granted.insert(access);
        if (access == MCPAccess::pointer || access == MCPAccess::keyboard) granted.insert(MCPAccess::screenView);
        if (access == MCPAccess::terminalInput) granted.insert(MCPAccess::terminalView);
    } else {
        granted.erase(access);
        if (access == MCPAccess::terminalView) granted.erase(MCPAccess::terminalInput);
        if (access == MCPAccess::screenView) {
            granted.erase(MCPAccess::pointer);
            granted.erase(MCPAccess::keyboard);
        }
    }
    // The entry stays even when the set is empty, which `changesBetween` tells apart from a device
    // with no entry.
    devices[device] = std::move(granted);
}

// Looks at the device alone: the service-wide `enabled` switch isn't consulted here. A device that
// is enabled but has no entry is judged with an empty set of grants.
bool Configuration::allows(MCPTool tool, const std::string& device) const {
    if (!enabledDevices.count(device)) return false;
    const auto found = devices.find(device);
    return isPermitted(tool, found == devices.end() ? std::set<MCPAccess>{} : found->second);
}

// `enabled` and `devices` are written even when off or empty, because `decode` rejects a text
// without them. The export folder is left out when there is none.
Json Configuration::json() const {
    Json out{{"enabled", enabled},
             {"allowViewerBrowser", allowViewerBrowser},
             {"allowViewerFile", allowViewerFile},
             {"common", Json::array()},
             {"devices", Json::object()},
             {"enabledDevices", Json::array()}};
    for (auto access : common) out["common"].push_back(rawName(access));
    for (const auto& [device, granted] : devices) {
        Json names = Json::array();
        for (auto access : granted) names.push_back(rawName(access));
        out["devices"][device] = std::move(names);
    }
    for (const auto& device : enabledDevices) out["enabledDevices"].push_back(device);
    if (exportFolder) out["exportFolder"] = exportFolder->json();
    return out;
}

// All or nothing: a known key holding the wrong type yields none for the whole configuration,
// whereas an access name that isn't recognised is merely skipped. Null counts as absent, which is
// fatal only for `enabled` and `devices`.
std::optional<Configuration> Configuration::decode(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    // A Boolean key: `ok` false when it holds another type; `value` none when absent.
    struct Flag {
        bool ok = true;
        std::optional<bool> value;
    };
    auto flag = [&](const char* key) {
        Flag out;
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) return out;
        out.ok = found->is_boolean();
        if (out.ok) out.value = found->get<bool>();
        return out;
    };
    // A single member that isn't a string fails the whole list, and with it the decoding.
    auto strings = [](const Json& value) -> std::optional<std::vector<std::string>> {
        if (!value.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& member : value) {
            if (!member.is_string()) return std::nullopt;
            out.push_back(member.get<std::string>());
        }
        return out;
    };

    Configuration config;
    const Flag enabled = flag("enabled");
    if (!enabled.ok || !enabled.value) return std::nullopt;
    config.enabled = *enabled.value;

    const bool hasEnabledDevices = json.contains("enabledDevices") && !json["enabledDevices"].is_null();
    // Default for viewer flags that are absent: on only if the service is on and the text has an
    // `enabledDevices` list, even an empty one. So
    // {"enabled":true,"enabledDevices":[],"devices":{}} allows both, and the same text without
    // `enabledDevices` allows neither. A stored true or false takes precedence.
    const bool viewerDefault = config.enabled && hasEnabledDevices;
    const Flag browser = flag("allowViewerBrowser");
    const Flag file = flag("allowViewerFile");
    if (!browser.ok || !file.ok) return std::nullopt;
    config.allowViewerBrowser = browser.value.value_or(viewerDefault);
    config.allowViewerFile = file.value.value_or(viewerDefault);

    if (json.contains("common") && !json["common"].is_null()) {
        const auto names = strings(json["common"]);
        if (!names) return std::nullopt;
        for (const auto& name : *names)
            if (auto access = parseMCPCommonAccess(name)) config.common.insert(*access);
    }

    if (json.contains("exportFolder") && !json["exportFolder"].is_null()) {
        auto grant = files::MacSharedFolderGrant::decode(json["exportFolder"]);
        if (!grant) return std::nullopt;
        config.exportFolder = std::move(*grant);
    }

    const auto devices = json.find("devices");
    if (devices == json.end() || !devices->is_object()) return std::nullopt;
    // Devices whose list names "status". It is noted separately so that such a device counts as
    // enabled below even if its set of grants ends up empty.
    std::set<std::string> listingStatus;
    for (const auto& [device, value] : devices->items()) {
        const auto names = strings(value);
        if (!names) return std::nullopt;
        // Creates the entry before any name is read, so a device with an empty list keeps its
        // entry.
        auto& granted = config.devices[device];
        for (const auto& name : *names) {
            if (auto access = parseMCPAccess(name)) granted.insert(*access);
            if (name == "status") listingStatus.insert(device);
        }
    }

    // A list that is present decides alone, so an empty one means no device is enabled, whatever
    // `devices` grants.
    if (hasEnabledDevices) {
        const auto names = strings(json["enabledDevices"]);
        if (!names) return std::nullopt;
        config.enabledDevices.insert(names->begin(), names->end());
    } else {
        // Stored before devices could be switched off while keeping their permissions.
        for (const auto& [device, granted] : config.devices)
            if (!granted.empty() || listingStatus.count(device)) config.enabledDevices.insert(device);
    }
    return config;
}

// A device change concerns only calls addressed to that very device; a call without a device never
// matches. Presentation tools are left out there and follow the viewer flags instead. Revoking a
// session matches no tool, since its `id` is that of a session.
bool Change::affects(MCPTool tool, const std::optional<Uuid>& device) const {
    switch (kind) {
        case Kind::common: return commonAccess(tool) == access;
        case Kind::device: return !isPresentation(tool) && device == id;
        case Kind::revokeSession: return false;
        case Kind::availability: return true;
        case Kind::exportFolder: return tool == MCPTool::upload;
        case Kind::viewers: return tool == MCPTool::peers || isPresentation(tool);
    }
    return false;
}

// Service-wide differences come first, then at most one change per device, even if both its grants
// and its enabled state differ. Equal configurations give an empty list.
std::vector<Change> changesBetween(const Configuration& before, const Configuration& after) {
    std::vector<Change> changes;
    if (before.enabled != after.enabled) changes.push_back({Change::Kind::availability});
    if (before.exportFolder != after.exportFolder) changes.push_back({Change::Kind::exportFolder});
    for (auto access : allMCPCommonAccess)
        if (before.common.count(access) != after.common.count(access)) changes.push_back({Change::Kind::common, access});
    if (before.allowViewerBrowser != after.allowViewerBrowser || before.allowViewerFile != after.allowViewerFile)
        changes.push_back({Change::Kind::viewers});

    // The union of both sides, so a device that was just added or just removed is compared too,
    // and each one once.
    std::set<std::string> devices(before.enabledDevices);
    devices.insert(after.enabledDevices.begin(), after.enabledDevices.end());
    for (const auto* map : {&before.devices, &after.devices})
        for (const auto& [device, _] : *map) devices.insert(device);
    for (const auto& device : devices) {
        // None for a missing entry, not an empty set: removing a right from a device that had no
        // entry creates an empty one and is reported as a change.
        auto granted = [&](const Configuration& config) {
            const auto found = config.devices.find(device);
            return found == config.devices.end() ? std::optional<std::set<MCPAccess>>{} : found->second;
        };
        const bool changed = granted(before) != granted(after) ||
                             before.enabledDevices.count(device) != after.enabledDevices.count(device);
        if (!changed) continue;
        // Keys that are not registration ids are kept but name no device a call could address.
        if (auto id = Uuid::parse(device)) changes.push_back({Change::Kind::device, MCPCommonAccess::peers, *id});
    }
    return changes;
}

// Missing, malformed or undecodable data leaves the default configuration in place. The stored
// bytes aren't touched until the next `update`.
MCPSettings::MCPSettings(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock)
    : defaults_(std::move(defaults)), clock_(std::move(clock)) {
    if (!defaults_) return;
    const auto stored = defaults_->data(configurationKey);
    if (!stored) return;
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
    const Json json = Json::parse(stored->begin(), stored->end(), nullptr, false);
    if (json.is_discarded()) return;
    if (auto config = Configuration::decode(json)) config_ = std::move(*config);
}

// Main thread only. The text is produced before anything is modified, so a failure there leaves
// both the store and `config_` as they were. Listeners run after the swap and therefore read the
// new values. An edit that alters nothing is still stored and emits `configChanged_`, but no
// `Change`.
void MCPSettings::update(const std::function<void(Configuration&)>& edit) {
    MainLoop::expectMainThread("MCPSettings::update");
    Configuration next = config_;
    edit(next);
    std::string text;
    try {
        text = next.json().dump();
    } catch (const Json::exception&) {
        return;  // a text that is not UTF-8 cannot be stored: the edit is dropped whole
    }
    if (defaults_) defaults_->setData(configurationKey, Bytes(text.begin(), text.end()));
    Configuration previous = std::exchange(config_, std::move(next));
    configChanged_.emit(config_);
    for (const auto& change : changesBetween(previous, config_)) changes_.emit(change);
}

void MCPSettings::setEnabled(bool on) {
    update([&](Configuration& c) { c.enabled = on; });
}
void MCPSettings::setCommonAccess(MCPCommonAccess access, bool on) {
    update([&](Configuration& c) {
        if (on) {
            c.common.insert(access);
        } else {
            c.common.erase(access);
        }
    });
}
void MCPSettings::setAllowViewerBrowser(bool on) {
    update([&](Configuration& c) { c.allowViewerBrowser = on; });
}
void MCPSettings::setAllowViewerFile(bool on) {
    update([&](Configuration& c) { c.allowViewerFile = on; });
}
void MCPSettings::setExportFolder(files::MacSharedFolderGrant grant) {
    update([&](Configuration& c) { c.exportFolder = grant; });
}
void MCPSettings::removeExportFolder() {
    update([](Configuration& c) { c.exportFolder.reset(); });
}
void MCPSettings::setDeviceEnabled(bool on, const std::string& device) {
    update([&](Configuration& c) { c.setDeviceEnabled(on, device); });
}
void MCPSettings::setAccess(MCPAccess access, bool on, const std::string& device) {
    update([&](Configuration& c) { c.setAccess(access, on, device); });
}

// Grants as recorded, also for a device that is switched off at the moment; empty for an unknown
// one.
std::set<MCPAccess> MCPSettings::access(const std::string& device) const {
    const auto found = config_.devices.find(device);
    return found == config_.devices.end() ? std::set<MCPAccess>{} : found->second;
}

void MCPSettings::addSession(const Uuid& id, const std::string& clientName, std::optional<std::int32_t> processID) {
    sessions_.push_back({id, clientName, processID, clock_->now()});
    sessionsChanged_.emit();
}

// An unknown id is ignored without a signal, so removing the same session twice is harmless.
void MCPSettings::removeSession(const Uuid& id) {
    const auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == id; });
    if (found == sessions_.end()) return;
    sessions_.erase(found);
    sessionsChanged_.emit();
}

// Only announces the request, with the session's id in the change. The entry stays in `sessions_`
// until `removeSession` is called.
void MCPSettings::revokeSession(const Uuid& id) { changes_.emit(Change{Change::Kind::revokeSession, {}, id}); }

// Counts distinct processes: sessions from processes 10, 10 and 12 give 2, and no sessions give 0.
// One session without a process id makes the number unknowable, hence none.
std::optional<std::size_t> MCPSettings::approvedProcessCount() const {
    std::set<std::int32_t> processes;
    for (const auto& session : sessions_) {
        if (!session.processID) return std::nullopt;
        processes.insert(*session.processID);
    }
    return processes.size();
}


std::string_view rawValue(MCPRegistrationClient client) {
    return client == MCPRegistrationClient::codex ? "Codex" : "Claude Code";
}

// The path is single-quoted for a POSIX shell, so spaces and `$` stay literal. What follows `--`
// is the command the client is to run.
std::string registrationCommand(MCPRegistrationClient client, const std::filesystem::path& tool) {
    std::string quoted = "'";
    for (char c : tool.string()) {
        if (c == '\'') {
            // A single quote can't appear inside single quotes: close, add an escaped one, reopen.
            // /opt/it's becomes '/opt/it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    const char* add = client == MCPRegistrationClient::codex ? "codex mcp add" : "claude mcp add --transport stdio";
    return std::string(add) + " vexa -- " + quoted + " mcp";
}

// Found relative to the running executable: from /usr/bin it gives /usr/libexec/vexa/vexa.
// `weakly_canonical` accepts a path whose tail doesn't exist; if resolving fails, the path is
// returned with its ".." still in it.
std::filesystem::path commandLineToolPath() {
    std::error_code error;
    auto tool = std::filesystem::weakly_canonical(executableDirectory() / ".." / "libexec" / "vexa" / "vexa", error);
    return error ? executableDirectory() / ".." / "libexec" / "vexa" / "vexa" : tool;
}

}  // namespace vexa::agent
