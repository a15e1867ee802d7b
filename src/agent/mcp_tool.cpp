/*
 * Describes each agent tool and decides which arguments and device permissions a call needs. A
 * constant table, indexed by the numeric value of the tool, supplies wire names, access classes,
 * read-only flags and descriptions. The argument schemas are built separately for each tool, and
 * the same schema is both advertised in the catalog and used to check incoming arguments, so the
 * two agree on names and required fields. Device permissions are judged against a granted set
 * passed in by the caller. The order of the tables must follow the enums, since lookups cast
 * without checking.
 */
#include "agent/mcp_tool.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

// Indexed by the value of MCPAccess, so the order must match that enum. Stored configurations use
// these names too: after a rename, the old name would be unknown on loading and the permission
// would be dropped.
constexpr std::array<std::string_view, 7> accessNames{"fileList",     "upload",       "screenView",   "pointer",
                                                      "keyboard",     "terminalView", "terminalInput"};
// Same rule as above, for MCPCommonAccess: position is meaning. Too few names would still compile
// and leave empty ones at the end.
constexpr std::array<std::string_view, 14> commonNames{
    "peers",      "connect",    "pairingQR",          "pairingCode",       "joinPairing",
    "guestGet",   "guestInput", "localCreate",        "localRead",         "localInput",
    "localNotifications",       "peerNotifications",  "notify",            "power"};

// A row sets `common` for a device-independent tool or `device` for one that acts on a peer, never
// both. The three presentation tools set neither, and code that asks for an access class must
// expect that.
struct Entry {
    std::string_view name;
    std::optional<MCPCommonAccess> common;
    std::optional<MCPAccess> device;
    bool readOnly;
    std::string_view description;
};

using C = MCPCommonAccess;
using D = MCPAccess;

// The position of a row is the numeric value of its MCPTool. Swapping two rows would give each
// tool the name and the access class of the other without any compile error, so a new row must go
// where its enum value stands. The `device` column names one permission; those a tool needs in
// addition, such as screenView for a click, are in isPermitted. The descriptions are sent to
// agents through the catalog. As a function-local static, the table is built on first use.
const std::array<Entry, mcpToolCount>& entries() {
    static const std::array<Entry, mcpToolCount> table{{
        {"list_peers", C::peers, {}, true,
         "List paired devices, IDs, connection directions, allowed tools, notifications_enabled, "
         "notification_delivery (push, live, waiting, blocked, off or unavailable) "
         "notification_preview_registered (active iPhone push with a preview key), and notification_actions "
         "(non-terminal tap targets supported)."},
        {"connect_peer", C::connect, {}, false, "Request a connection to a registered computer."},
        {"list_files", {}, D::fileList, true,
         "List remote shared roots, or entries in a relative directory when a folder ID is supplied."},
        {"upload_file", {}, D::upload, false,
         "Upload a regular file from the configured local export folder into a writable remote shared folder. "
         "Supply relative source and destination paths. Existing files are preserved."},
        {"screen_snapshot", {}, D::screenView, true,
         "Get a current image of the shared remote display and a screen reference. Click coordinates are "
         "normalized from top left (0 to 1)."},
        {"screen_click", {}, D::pointer, false, "Send one click to the remote display identified by a recent snapshot."},
        {"screen_key", {}, D::keyboard, false,
         "Send one key, for example returnKey, escape, tab or a, with optional modifiers command, shift, option, "
         "control."},
        {"screen_text", {}, D::keyboard, false,
         "Type plain text into the remote display identified by a recent snapshot."},
        {"list_terminals", {}, D::terminalView, true,
         "List the remote computer's accessible terminal tabs and their IDs."},
        {"create_terminal", {}, D::terminalInput, false, "Create a new remote shell and return its tab ID."},
        {"read_terminal", {}, D::terminalView, true,
         "Read the current terminal snapshot (including terminal escape sequences) for an explicit tab ID."},
        {"write_terminal", {}, D::terminalInput, false,
         "Send text to an explicit remote terminal tab. Use submit=true to append Return. Read the terminal "
         "afterwards to inspect output."},
        {"show_browser", {}, {}, false,
         "Ask an incoming connected VEXA viewer to open an HTTP(S) URL in its own VEXA browser via this computer. "
         "Returns a request ID."},
        {"show_file", {}, {}, false,
         "Ask an incoming viewer to preview an image or file from a folder this computer already shares with it. "
         "Supply the absolute local file path. Returns a request ID."},
        {"presentation_status", {}, {}, true,
         "Check whether the viewer opened or declined a presentation request in this connection."},
        {"get_pairing_qr", C::pairingQR, {}, false,
         "Get a time-limited pairing QR for this computer as ordered PNG frames. A recipient can pair using this "
         "invitation."},
        {"get_invitation_code", C::pairingCode, {}, false,
         "Get a time-limited pairing invitation code for this computer."},
        {"enter_invitation_code", C::joinPairing, {}, false,
         "Enter another computer\u2019s pairing invitation code. Complete fingerprint verification in VEXA."},
        {"get_guest_exchange", C::guestGet, {}, false,
         "Get a guest invitation (qr or code), create or retrieve a manual offer, or retrieve a locally approved "
         "answer with its session_id."},
        {"enter_guest_exchange", C::guestInput, {}, false,
         "Enter a guest invitation (qr payload or code), a manual offer, or a manual answer for its session_id. "
         "Complete approvals in VEXA."},
        {"create_local_terminal", C::localCreate, {}, false,
         "Open a local VEXA shell on this computer and return its tab_id."},
        {"list_local_terminals", C::localRead, {}, true,
         "List active local VEXA shells, their tab IDs and notifications_enabled (per-tab bell)."},
        {"read_local_terminal", C::localRead, {}, true, "Read the snapshot of a local VEXA shell by tab_id."},
        {"write_local_terminal", C::localInput, {}, false,
         "Send text to a local VEXA shell by tab_id. Set submit to append Return."},
        {"set_local_terminal_notifications", C::localNotifications, {}, false,
         "Set the automatic notification bell for one local VEXA tab. Does not change recipients."},
        {"set_peer_notifications", C::peerNotifications, {}, false,
         "Set whether this computer sends notifications to one Access Permissions device. This does not grant access "
         "to tools or enable notifications on the receiving device."},
        {"send_notification", C::notify, {}, false,
         "Send one notification to an enabled peer ID. Optional message is one line up to 320 UTF-8 bytes. On tap "
         "open home (default), screen, files, or an HTTP(S) URL in the VEXA browser on this computer. To open an "
         "existing local shell, supply tab_id with open omitted or set to terminal. No shell is created or "
         "written to. Queued does not mean delivered."},
        {"get_sleep_prevention", C::power, {}, true, "Get VEXA sleep-prevention preferences on this computer."},
        {"set_sleep_prevention", C::power, {}, false,
         "Change VEXA sleep-prevention preferences. Supply at least one field."},
    }};
    return table;
}

// No range check: the value must be a declared tool, which holds for results of toolNamed and
// allMCPTools.
const Entry& entry(MCPTool tool) { return entries()[std::size_t(tool)]; }

Json typed(const char* type) { return Json{{"type", type}}; }
Json text() { return typed("string"); }
Json boolean() { return typed("boolean"); }
// A string schema limited to the given members: oneOf({"qr", "code"}) gives
// {"type":"string","enum":["qr","code"]}. acceptsValue reads the same "enum" list, so a member
// added here is accepted as well as advertised.
Json oneOf(std::initializer_list<const char*> members) {
    Json schema = text();
    schema["enum"] = Json::array();
    for (const char* member : members) schema["enum"].push_back(member);
    return schema;
}
// These bounds are what the agent is shown. acceptsValue does not read them but has the same range
// built in, so a change of range has to be made in both places.
Json coordinate() {
    Json schema = typed("number");
    schema["minimum"] = 0;
    schema["maximum"] = 1;
    return schema;
}

struct Property {
    const char* name;
    Json schema;
};

// Every required name should also be among the properties. acceptsArguments would otherwise demand
// the name and then refuse it as unknown, so no call could pass. If a property name occurs twice,
// the later schema replaces the earlier one.
MCPToolSchema build(std::vector<Property> properties, std::vector<std::string> required) {
    MCPToolSchema schema{Json::object(), std::move(required)};
    for (auto& property : properties) schema.properties[property.name] = std::move(property.schema);
    return schema;
}

// The tool's own properties and required names, without the "peer_id" that device tools get first.
MCPToolSchema ownSchema(MCPTool tool) {
    using T = MCPTool;
    switch (tool) {
        case T::list: return build({{"folder_id", text()}, {"path", text()}}, {});
        case T::upload:
            return build({{"folder_id", text()}, {"source", text()}, {"path", text()}}, {"folder_id", "source", "path"});
        case T::click: return build({{"screen_id", text()}, {"x", coordinate()}, {"y", coordinate()}}, {"screen_id", "x", "y"});
        // The modifiers are optional and can be any strings; neither their names nor the key name
        // is checked at this level.
        case T::key: {
            Json modifiers = typed("array");
            modifiers["items"] = text();
            return build({{"screen_id", text()}, {"key", text()}, {"modifiers", modifiers}}, {"screen_id", "key"});
        }
        case T::text: return build({{"screen_id", text()}, {"text", text()}}, {"screen_id", "text"});
        case T::read: return build({{"tab_id", text()}}, {"tab_id"});
        case T::input: return build({{"tab_id", text()}, {"text", text()}, {"submit", boolean()}}, {"tab_id", "text"});
        case T::presentURL: return build({{"url", text()}}, {"url"});
        case T::presentFile: return build({{"path", text()}}, {"path"});
        case T::status: return build({{"request_id", text()}}, {"request_id"});
        case T::joinPairing: return build({{"code", text()}}, {"code"});
        // Whether session_id is needed depends on the kind, which a flat list of required names
        // cannot express, so it is left optional.
        case T::guestGet: return build({{"kind", oneOf({"qr", "code", "offer", "answer"})}, {"session_id", text()}}, {"kind"});
        case T::guestInput:
            return build({{"kind", oneOf({"qr", "code", "offer", "answer"})}, {"session_id", text()}, {"value", text()}},
                         {"kind", "value"});
        case T::localRead: return build({{"tab_id", text()}}, {"tab_id"});
        case T::localInput: return build({{"tab_id", text()}, {"text", text()}, {"submit", boolean()}}, {"tab_id", "text"});
        case T::localNotifications: return build({{"tab_id", text()}, {"enabled", boolean()}}, {"tab_id", "enabled"});
        // Lists "peer_id" itself, because this tool has a common access class and inputSchema adds
        // no peer to those. The notify tool below does so for the same reason.
        case T::peerNotifications: return build({{"peer_id", text()}, {"enabled", boolean()}}, {"peer_id", "enabled"});
        case T::notify: {
            Json open = text();
            open["description"] =
                "home, terminal, screen, files, or a complete HTTP(S) URL. localhost means the sending computer.";
            Json tab = text();
            tab["description"] = "An existing local VEXA terminal tab ID. Only for terminal notifications.";
            return build({{"peer_id", text()}, {"message", text()}, {"open", open}, {"tab_id", tab}}, {"peer_id"});
        }
        // Each field may be left out, so that one preference can be changed without stating the
        // others. An empty object passes the argument check too, as the schema has no place for
        // "at least one".
        case T::powerSet:
            return build({{"enabled", boolean()},
                          {"mode", oneOf({"whileRunning", "whileSharing"})},
                          {"keep_awake_with_lid_closed", boolean()}},
                         {});
        // Reached by tools without arguments of their own. For screen or terminals that leaves the
        // peer alone; for peers or powerGet it leaves an empty object.
        default: return build({}, {});
    }
}

// Understands just the part of JSON Schema that the builders above produce. A property with a
// missing or unknown type is refused, so a new kind of schema needs a branch here before any value
// for it can pass.
bool acceptsValue(const Json& value, const Json& property) {
    if (!property.is_object() || !property.contains("type") || !property["type"].is_string()) return false;
    const std::string type = property["type"];
    if (type == "string") {
        if (!value.is_string()) return false;
        const auto members = property.find("enum");
        if (members == property.end() || !members->is_array()) return true;
        // Members compare exactly, including case: "qr" passes and "QR" does not. Without an enum,
        // any string is accepted, even an empty one.
        return std::find(members->begin(), members->end(), value) != members->end();
    }
    // An empty array passes. The elements must be strings whatever "items" says, which suits the
    // modifiers list, the one array in use.
    if (type == "array")
        return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& m) { return m.is_string(); });
    if (type == "boolean") return value.is_boolean();
    if (type == "number") {
        if (!value.is_number()) return false;
        const double x = value.get<double>();
        // Both ends are included, and whole numbers count as numbers, so 0, 0.5 and 1 pass while
        // 1.2 and -0.1 are refused. A number argument with another range would need its own rule
        // here.
        return x >= 0 && x <= 1;  // every number argument is a screen coordinate
    }
    return false;
}

}  // namespace

std::string_view rawName(MCPAccess access) { return accessNames[std::size_t(access)]; }
std::string_view rawName(MCPCommonAccess access) { return commonNames[std::size_t(access)]; }

// Searches by exact, case-sensitive name. Unknown text gives an empty result rather than an error,
// so the caller can drop names it does not know.
std::optional<MCPAccess> parseMCPAccess(std::string_view name) {
    for (auto access : allMCPAccess)
        if (rawName(access) == name) return access;
    return std::nullopt;
}

std::optional<MCPCommonAccess> parseMCPCommonAccess(std::string_view name) {
    for (auto access : allMCPCommonAccess)
        if (rawName(access) == name) return access;
    return std::nullopt;
}

// The localization key is in lower case throughout, so screenView looks up
// "mcp.access.screenview".
std::string title(MCPAccess access) {
    std::string key = "mcp.access.";
    // tolower is undefined for negative values other than EOF, hence the cast from a possibly
    // signed char.
    for (char c : rawName(access)) key += char(std::tolower(static_cast<unsigned char>(c)));
    return localized(key);
}

const std::array<MCPTool, mcpToolCount>& allMCPTools() {
    static const auto tools = [] {
        std::array<MCPTool, mcpToolCount> all{};
        // Turns 0 up to mcpToolCount - 1 into tools, which requires the enum values to run from
        // zero without gaps.
        for (std::size_t i = 0; i < mcpToolCount; ++i) all[i] = MCPTool(i);
        return all;
    }();
    return tools;
}

std::string_view name(MCPTool tool) { return entry(tool).name; }

// The reverse of name(), for names arriving from a client. The match is exact, and an unknown name
// gives an empty result.
std::optional<MCPTool> toolNamed(std::string_view wireName) {
    for (auto tool : allMCPTools())
        if (name(tool) == wireName) return tool;
    return std::nullopt;
}

std::string_view description(MCPTool tool) { return entry(tool).description; }
// An empty result does not by itself mean a device tool: presentation tools have no access class
// of either sort.
std::optional<MCPCommonAccess> commonAccess(MCPTool tool) { return entry(tool).common; }
std::optional<MCPAccess> deviceAccess(MCPTool tool) { return entry(tool).device; }
bool isReadOnly(MCPTool tool) { return entry(tool).readOnly; }

// These are the tools whose table row has neither access class. The list is kept by hand, so a
// further presentation tool has to be added here as well as to the table.
bool isPresentation(MCPTool tool) {
    return tool == MCPTool::presentURL || tool == MCPTool::presentFile || tool == MCPTool::status;
}

// Puts the peer in front of a tool's own arguments: click ends up requiring peer_id, screen_id, x
// and y. A common tool such as localInput keeps its own schema unchanged. connect is the
// exception, being a common tool that still has to say which peer it means.
MCPToolSchema inputSchema(MCPTool tool) {
    MCPToolSchema own = ownSchema(tool);
    if (commonAccess(tool) && tool != MCPTool::connect) return own;
    // Device and presentation tools, and connect, name the peer first.
    MCPToolSchema schema{Json::object(), {"peer_id"}};
    schema.properties["peer_id"] = text();
    // `own` is a named local because items() refers to the object it walks, which must outlive the
    // loop.
    for (auto& [key, value] : own.properties.items()) schema.properties[key] = value;
    schema.required.insert(schema.required.end(), own.required.begin(), own.required.end());
    return schema;
}

// Tests the granted set as it stands and does not assume that a dependent permission was added
// beforehand: pointer alone does not permit a click, pointer with screenView does.
bool isPermitted(MCPTool tool, const std::set<MCPAccess>& granted) {
    auto has = [&](MCPAccess access) { return granted.count(access) != 0; };
    switch (tool) {
        case MCPTool::list: return has(D::fileList);
        case MCPTool::upload: return has(D::upload);
        case MCPTool::screen: return has(D::screenView);
        case MCPTool::click: return has(D::screenView) && has(D::pointer);
        case MCPTool::key:
        case MCPTool::text: return has(D::screenView) && has(D::keyboard);
        case MCPTool::terminals:
        case MCPTool::read: return has(D::terminalView);
        case MCPTool::newTerminal:
        case MCPTool::input: return has(D::terminalView) && has(D::terminalInput);
        // Common and presentation tools end here whatever is granted, so this function cannot
        // answer for them; their access has to be decided by other means.
        default: return false;
    }
}

// The entry an agent sees for a tool. Required names become an array, which stays an empty array
// when there are none.
Json catalog(MCPTool tool) {
    const MCPToolSchema schema = inputSchema(tool);
    return Json{{"name", name(tool)},
                {"description", description(tool)},
                {"inputSchema",
                 {{"type", "object"},
                  {"properties", schema.properties},
                  {"required", schema.required},
                  {"additionalProperties", false}}},
                {"annotations", {{"readOnlyHint", isReadOnly(tool)}}}};
}

// Checks shape, not meaning: a peer_id must be a string, but whether it names a known device is
// not looked at. For click, {"peer_id":"p","screen_id":"s","x":0.5,"y":1} passes, while leaving
// out y, sending x as 1.5 or adding "button" fails.
bool acceptsArguments(MCPTool tool, const Json& arguments) {
    // Without this test, a null or an empty array would pass for a tool with no required
    // arguments, since the loops below would find nothing to refuse. A call without arguments must
    // therefore send an empty object.
    if (!arguments.is_object()) return false;
    const MCPToolSchema schema = inputSchema(tool);
    for (const auto& required : schema.required)
        if (!arguments.contains(required)) return false;
    // Optional arguments are checked as strictly as required ones once present. Sending null for
    // one is refused, so a caller has to omit the name instead.
    for (const auto& [key, value] : arguments.items()) {
        const auto property = schema.properties.find(key);
        if (property == schema.properties.end() || !acceptsValue(value, *property)) return false;
    }
    return true;
}

}  // namespace vexa::agent
