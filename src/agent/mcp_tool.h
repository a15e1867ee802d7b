#pragma once
// The closed set of tools that agents see over the agent socket: wire names, descriptions, input
// schemas and the permission each needs. The case order is fixed; permission tables dispatch on it.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::agent {

// A per-device agent permission.
enum class MCPAccess { fileList, upload, screenView, pointer, keyboard, terminalView, terminalInput };
inline constexpr std::array allMCPAccess{MCPAccess::fileList,   MCPAccess::upload,       MCPAccess::screenView,
                                         MCPAccess::pointer,    MCPAccess::keyboard,     MCPAccess::terminalView,
                                         MCPAccess::terminalInput};

// A permission of the device-independent tools.
enum class MCPCommonAccess {
    peers,
    connect,
    pairingQR,
    pairingCode,
    joinPairing,
    guestGet,
    guestInput,
    localCreate,
    localRead,
    localInput,
    localNotifications,
    peerNotifications,
    notify,
    power,
};
inline constexpr std::array allMCPCommonAccess{
    MCPCommonAccess::peers,        MCPCommonAccess::connect,           MCPCommonAccess::pairingQR,
    MCPCommonAccess::pairingCode,  MCPCommonAccess::joinPairing,       MCPCommonAccess::guestGet,
    MCPCommonAccess::guestInput,   MCPCommonAccess::localCreate,       MCPCommonAccess::localRead,
    MCPCommonAccess::localInput,   MCPCommonAccess::localNotifications, MCPCommonAccess::peerNotifications,
    MCPCommonAccess::notify,       MCPCommonAccess::power};

// Raw values are the case names; parsing accepts exactly those.
std::string_view rawName(MCPAccess access);
std::string_view rawName(MCPCommonAccess access);
std::optional<MCPAccess> parseMCPAccess(std::string_view name);
std::optional<MCPCommonAccess> parseMCPCommonAccess(std::string_view name);
// The catalogue text "mcp.access.<lower-cased raw name>".
std::string title(MCPAccess access);

enum class MCPTool {
    peers,
    connect,
    list,
    upload,
    screen,
    click,
    key,
    text,
    terminals,
    newTerminal,
    read,
    input,
    presentURL,
    presentFile,
    status,
    pairingQR,
    pairingCode,
    joinPairing,
    guestGet,
    guestInput,
    localCreate,
    localList,
    localRead,
    localInput,
    localNotifications,
    peerNotifications,
    notify,
    powerGet,
    powerSet,
};
inline constexpr std::size_t mcpToolCount = 29;

// Every tool, in case order.
const std::array<MCPTool, mcpToolCount>& allMCPTools();

struct MCPToolSchema {
    nlohmann::json properties;           // name -> property schema
    std::vector<std::string> required;   // in order
};

// The wire name.
std::string_view name(MCPTool tool);
// The tool whose wire name is exactly `wireName` (case-sensitive).
std::optional<MCPTool> toolNamed(std::string_view wireName);
std::string_view description(MCPTool tool);
MCPToolSchema inputSchema(MCPTool tool);
std::optional<MCPCommonAccess> commonAccess(MCPTool tool);
std::optional<MCPAccess> deviceAccess(MCPTool tool);
bool isReadOnly(MCPTool tool);
bool isPresentation(MCPTool tool);
// Whether a device with `granted` permissions allows the tool (false for every tool that is not a
// device tool).
bool isPermitted(MCPTool tool, const std::set<MCPAccess>& granted);
// The tools/list entry: name, description, inputSchema and annotations.readOnlyHint.
nlohmann::json catalog(MCPTool tool);
// Whether a tools/call argument object passes the tool's schema.
bool acceptsArguments(MCPTool tool, const nlohmann::json& arguments);

}  // namespace vexa::agent
