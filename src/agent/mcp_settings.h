#pragma once
// What coding agents may do through the agent socket: the service switch, the device-independent tools,
// the exposed devices with their permissions, the viewer switches and the upload folder. Stored as one
// JSON data value; every edit is published as typed change events, so that sessions can cancel calls
// that lost their permission. The sessions the user approved in this run are kept here too, never stored.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/mcp_tool.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "files/host/shared_folder_grant.h"

namespace vexa::agent {

class MCPSettings {
public:
    // The data value the configuration is stored under.
    static constexpr const char* configurationKey = "mcp.configuration";

    struct Configuration {
        bool enabled = false;
        bool allowViewerBrowser = false;
        bool allowViewerFile = false;
        std::set<MCPCommonAccess> common;
        // Keyed by the device's registration id as upper-case UUID text.
        std::map<std::string, std::set<MCPAccess>> devices;
        std::optional<files::MacSharedFolderGrant> exportFolder;
        std::set<std::string> enabledDevices;

        void setDeviceEnabled(bool on, const std::string& device);
        // Switching on pointer or keyboard brings screenView, terminalInput brings terminalView; switching
        // off screenView or terminalView takes what needs it away too.
        void setAccess(MCPAccess access, bool on, const std::string& device);
        // Whether the device is exposed and its permissions allow the tool; `enabled` is not looked at.
        bool allows(MCPTool tool, const std::string& device) const;

        nlohmann::json json() const;
        // None when a required key is missing or a value has the wrong type.
        static std::optional<Configuration> decode(const nlohmann::json& json);
        bool operator==(const Configuration&) const = default;
    };

    struct Session {
        Uuid id;
        std::string clientName;
        std::optional<std::int32_t> processID;
        Date approvedAt;
    };

    struct Change {
        enum class Kind { common, device, revokeSession, availability, exportFolder, viewers };
        Kind kind;
        MCPCommonAccess access = MCPCommonAccess::peers;  // common
        Uuid id;                                          // device (registration) or revokeSession (session)

        // Whether the change touches a call of `tool` addressing `device`.
        bool affects(MCPTool tool, const std::optional<Uuid>& device) const;
        bool operator==(const Change&) const = default;
    };

    explicit MCPSettings(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock = Clock::system());

    const Configuration& config() const { return config_; }
    // Published before the changes are sent.
    Signal<Configuration>& configChanged() { return configChanged_; }
    // Replays nothing: a subscriber sees only the changes made after it connected.
    Signal<Change>& changes() { return changes_; }

    void update(const std::function<void(Configuration&)>& edit);
    void setEnabled(bool on);
    void setCommonAccess(MCPCommonAccess access, bool on);
    void setAllowViewerBrowser(bool on);
    void setAllowViewerFile(bool on);
    void setExportFolder(files::MacSharedFolderGrant grant);
    void removeExportFolder();
    void setDeviceEnabled(bool on, const std::string& device);
    void setAccess(MCPAccess access, bool on, const std::string& device);
    std::set<MCPAccess> access(const std::string& device) const;

    const std::vector<Session>& sessions() const { return sessions_; }
    Signal<>& sessionsChanged() { return sessionsChanged_; }
    void addSession(const Uuid& id, const std::string& clientName, std::optional<std::int32_t> processID);
    void removeSession(const Uuid& id);
    // Only asks: the session with that id revokes itself and removes its own record.
    void revokeSession(const Uuid& id);
    // Distinct process ids among the sessions; none when any session has none.
    std::optional<std::size_t> approvedProcessCount() const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<Clock> clock_;
    Configuration config_;
    std::vector<Session> sessions_;
    Signal<Configuration> configChanged_;
    Signal<Change> changes_;
    Signal<> sessionsChanged_;
};

// The coding agents the settings show a registration command for, in this order.
enum class MCPRegistrationClient { codex, claude };
inline constexpr std::array allMCPRegistrationClients{MCPRegistrationClient::codex, MCPRegistrationClient::claude};
// "Codex", "Claude Code".
std::string_view rawValue(MCPRegistrationClient client);
// The shell command that registers the command-line tool at `tool` with the agent, the path quoted.
std::string registrationCommand(MCPRegistrationClient client, const std::filesystem::path& tool);
// This application's command-line tool: the helper folder beside the app's own folder.
std::filesystem::path commandLineToolPath();

// The changes from `before` to `after`, in the order they are sent.
std::vector<MCPSettings::Change> changesBetween(const MCPSettings::Configuration& before,
                                                const MCPSettings::Configuration& after);

}  // namespace vexa::agent
