/*
 * Pins the tool table through its public functions: wire names, argument checks, the JSON
 * catalogue entry and the permission mapping, and in the last test the sanitizing of displayed
 * text. The tests share no state and can run in any order. Those that loop over allMCPTools()
 * state rules for the whole table, while the hand-written rows fix exact values that such a loop
 * could not notice changing.
 */
#include "agent/mcp_tool.h"

#include <gtest/gtest.h>

#include "agent/sanitized_text.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;

TEST(MCPTool, NamesFindTheirToolExactly) {
    for (auto tool : allMCPTools()) EXPECT_EQ(toolNamed(name(tool)), tool) << name(tool);
    // Lookup neither folds case nor trims spaces, so each of these near misses has to find
    // nothing.
    for (const char* near : {"List_peers", "list_peers ", " list_peers", "LIST_PEERS", ""})
        EXPECT_EQ(toolNamed(near), std::nullopt) << near;
    // The round trip above would pass with any set of distinct names, so one literal name is fixed
    // here.
    EXPECT_EQ(name(MCPTool::powerSet), "set_sleep_prevention");
    // A std::array given too few initialisers is padded with the zero value, here MCPTool::peers,
    // so checking the last element notices a short table.
    EXPECT_EQ(allMCPTools().back(), MCPTool::powerSet);
}

// Arguments are parsed from JSON text, so every row exercises the types a client would really
// send.
TEST(MCPTool, ArgumentChecks) {
    struct Case {
        MCPTool tool;
        const char* arguments;
        bool accepted;
    };
    // Both ends of the click range are allowed and an integer counts as a number: x 1 passes,
    // 1.0001 and -0.0001 do not. Nothing is converted, so true and "0.5" are refused as
    // coordinates. An undeclared key is refused even when its value is null, and an optional key
    // may be absent but must have the right type when present.
    const Case cases[] = {
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":1,"y":0})", true},
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":0.5,"y":0.25})", true},
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":1.0001,"y":0})", false},
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":-0.0001,"y":0})", false},
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":true,"y":0})", false},
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":"0.5","y":0})", false},
        {MCPTool::click, R"({"peer_id":"p","screen_id":"s","x":0.5})", false},
        {MCPTool::key, R"({"peer_id":"p","screen_id":"s","key":"a","modifiers":[]})", true},
        {MCPTool::key, R"({"peer_id":"p","screen_id":"s","key":"a","modifiers":["command","shift"]})", true},
        {MCPTool::key, R"({"peer_id":"p","screen_id":"s","key":"a","modifiers":["command",3]})", false},
        {MCPTool::key, R"({"peer_id":"p","screen_id":"s","key":"a","modifiers":"command"})", false},
        {MCPTool::guestGet, R"({"kind":"qr"})", true},
        {MCPTool::guestGet, R"({"kind":"QR"})", false},
        {MCPTool::guestGet, R"({"kind":"qr","value":"x"})", false},
        {MCPTool::guestInput, R"({"kind":"offer","value":"x","session_id":"s"})", true},
        {MCPTool::guestInput, R"({"kind":"offer"})", false},
        {MCPTool::powerSet, R"({})", true},
        {MCPTool::powerSet, R"({"mode":"whileSharing","enabled":false})", true},
        {MCPTool::powerSet, R"({"mode":"always"})", false},
        {MCPTool::powerSet, R"({"enabled":1})", false},
        {MCPTool::peers, R"({})", true},
        {MCPTool::peers, R"({"peer_id":"p"})", false},
        {MCPTool::peers, R"({"anything":null})", false},
        {MCPTool::notify, R"({})", false},
        {MCPTool::notify, R"({"peer_id":"p"})", true},
        {MCPTool::notify, R"({"peer_id":7})", false},
        {MCPTool::connect, R"({"peer_id":"p"})", true},
        {MCPTool::connect, R"({})", false},
        {MCPTool::status, R"({"peer_id":"p","request_id":"r"})", true},
        {MCPTool::status, R"({"request_id":"r"})", false},
        {MCPTool::upload, R"({"peer_id":"p","folder_id":"f","source":"a","path":"b"})", true},
        {MCPTool::upload, R"({"peer_id":"p","folder_id":"f","source":"a"})", false},
        {MCPTool::input, R"({"peer_id":"p","tab_id":"t","text":"ls","submit":true})", true},
        {MCPTool::input, R"({"peer_id":"p","tab_id":"t","text":"ls","submit":"yes"})", false},
        {MCPTool::localNotifications, R"({"tab_id":"t","enabled":true})", true},
        {MCPTool::localNotifications, R"({"tab_id":"t"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptsArguments(c.tool, Json::parse(c.arguments)), c.accepted)
            << name(c.tool) << " " << c.arguments;
    // peers accepts an empty object, so this refusal can only come from the argument not being an
    // object.
    EXPECT_FALSE(acceptsArguments(MCPTool::peers, Json::array()));
}

TEST(MCPTool, CatalogueEntries) {
    for (auto tool : allMCPTools()) {
        const Json entry = catalog(tool);
        SCOPED_TRACE(std::string(name(tool)));
        // The exact size makes an additional top-level key fail the test, not only a missing one.
        EXPECT_EQ(entry.size(), 4u);
        EXPECT_EQ(entry["name"], name(tool));
        EXPECT_FALSE(entry["description"].get<std::string>().empty());
        const Json& schema = entry["inputSchema"];
        // The four keys are type, properties, required and additionalProperties.
        EXPECT_EQ(schema.size(), 4u);
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_TRUE(schema["properties"].is_object());
        // With additionalProperties false, a required name that is not declared would make the
        // tool impossible to call: leaving it out and sending it would both be refused.
        for (const auto& required : schema["required"]) EXPECT_TRUE(schema["properties"].contains(required));
        // A tool needs exactly one kind of permission, except the presentation tools, which need neither.
        EXPECT_EQ(isPresentation(tool), !commonAccess(tool) && !deviceAccess(tool));
        // The equality above settles when a tool has no permission kind; this line rules out
        // having both.
        EXPECT_FALSE(commonAccess(tool) && deviceAccess(tool));
        // Device and presentation tools, and connect, name the peer first.
        if (!commonAccess(tool) || tool == MCPTool::connect) {
            EXPECT_EQ(schema["required"][0], "peer_id");
        }
        // A tool that requires nothing takes an empty argument object.
        if (schema["required"].empty()) {
            EXPECT_TRUE(acceptsArguments(tool, Json::object()));
        }
    }
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. A braced list of string-first pairs becomes a JSON object.
    EXPECT_EQ(catalog(MCPTool::status)["annotations"], (Json{{"readOnlyHint", true}}));
    EXPECT_EQ(catalog(MCPTool::connect)["annotations"], (Json{{"readOnlyHint", false}}));
    // JSON arrays compare element by element, so this fixes the order of the required names as
    // well as their presence.
    EXPECT_EQ(catalog(MCPTool::click)["inputSchema"]["required"], (Json{"peer_id", "screen_id", "x", "y"}));
    EXPECT_EQ(catalog(MCPTool::click)["inputSchema"]["properties"]["x"],
              (Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}}));
    // Two plain strings in braces become a JSON array, not a key with its value; session_id is
    // optional and so is absent.
    EXPECT_EQ(catalog(MCPTool::guestInput)["inputSchema"]["required"], (Json{"kind", "value"}));
    EXPECT_EQ(catalog(MCPTool::notify)["inputSchema"]["properties"]["open"]["description"],
              "home, terminal, screen, files, or a complete HTTP(S) URL. localhost means the sending computer.");
    EXPECT_NE(description(MCPTool::joinPairing).find("computer\u2019s"), std::string_view::npos);
}

// Proves that each set is sufficient and minimal. For click, {screenView, pointer} permits the
// tool, while {pointer} alone and {screenView} alone are both refused.
TEST(MCPTool, DevicePermissions) {
    using A = MCPAccess;
    struct Case {
        MCPTool tool;
        std::set<A> least;  // the smallest set that permits the tool
    };
    const Case cases[] = {
        {MCPTool::list, {A::fileList}},
        {MCPTool::upload, {A::upload}},
        {MCPTool::screen, {A::screenView}},
        {MCPTool::click, {A::screenView, A::pointer}},
        {MCPTool::key, {A::screenView, A::keyboard}},
        {MCPTool::text, {A::screenView, A::keyboard}},
        {MCPTool::terminals, {A::terminalView}},
        {MCPTool::read, {A::terminalView}},
        {MCPTool::newTerminal, {A::terminalView, A::terminalInput}},
        {MCPTool::input, {A::terminalView, A::terminalInput}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.tool)));
        EXPECT_TRUE(isPermitted(c.tool, c.least));
        EXPECT_EQ(deviceAccess(c.tool).has_value(), true);
        EXPECT_TRUE(c.least.count(*deviceAccess(c.tool)));
        for (auto missing : c.least) {
            // Works on a copy, so each round removes one permission from the full set and not from
            // an already reduced one.
            auto fewer = c.least;
            fewer.erase(missing);
            EXPECT_FALSE(isPermitted(c.tool, fewer)) << rawName(missing);
        }
    }
    // Even a device that grants everything does not permit a tool without a device permission.
    const std::set<A> all(allMCPAccess.begin(), allMCPAccess.end());
    for (auto tool : allMCPTools()) {
        if (!deviceAccess(tool)) {
            EXPECT_FALSE(isPermitted(tool, all)) << name(tool);
        }
    }
}

TEST(MCPTool, RawNamesRoundTripAndNothingElseParses) {
    for (auto access : allMCPAccess) EXPECT_EQ(parseMCPAccess(rawName(access)), access);
    for (auto access : allMCPCommonAccess) EXPECT_EQ(parseMCPCommonAccess(rawName(access)), access);
    // "status" names a tool but no permission; the others differ from real names by case, a space
    // or being empty. Both parsers have to refuse all of them.
    for (const char* other : {"status", "Peers", "peers ", "", "filelist"}) {
        EXPECT_EQ(parseMCPCommonAccess(other), std::nullopt) << other;
        EXPECT_EQ(parseMCPAccess(other), std::nullopt) << other;
    }
    // Tools and permissions are not one to one: listing shares the permission for reading, and the
    // power query uses the general power permission.
    EXPECT_EQ(commonAccess(MCPTool::localList), MCPCommonAccess::localRead);
    EXPECT_EQ(commonAccess(MCPTool::powerGet), MCPCommonAccess::power);
}

TEST(SanitizedText, UnsafeScalarsBecomeReplacementCharactersOneForOne) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each unsafe scalar yields its own U+FFFD, so "a\nb\r" gains two, while accented letters and
    // emoji pass through unchanged.
    const Case cases[] = {
        {"codex", "codex"},
        {"a\tb", "a\uFFFDb"},
        {"a\nb\r", "a\uFFFDb\uFFFD"},
        {"a\u200Db", "a\uFFFDb"},    // zero-width joiner, Cf
        {"a\u2028b\u2029", "a\uFFFDb\uFFFD"},
        {"\u202Eevil", "\uFFFDevil"},  // right-to-left override
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
        {"\x7f", "\uFFFD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizedJoined(c.in), c.out) << c.in;
    // The unjoined form has one element per scalar: three here, although the joined string takes
    // five bytes because U+FFFD needs three.
    EXPECT_EQ(sanitizedText("a\tb").size(), 3u);
    EXPECT_TRUE(sanitizedText("").empty());
}

}  // namespace
}  // namespace vexa::agent
