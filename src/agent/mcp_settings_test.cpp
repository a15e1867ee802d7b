/*
 * Checks how MCPSettings loads, edits, stores and announces its configuration, how it tracks
 * approved sessions, and how registration commands are quoted. The settings tests share one
 * in-memory store and a test clock through a fixture. Raw text goes into the store and a settings
 * object is built from it, or edits go through the object and the store is read back as JSON.
 * Change events reach a recorder that must be connected before the edit under test, because
 * earlier changes are not replayed. Rules of the plain Configuration value are tested without a
 * store.
 */
#include "agent/mcp_settings.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
using Change = MCPSettings::Change;
using Kind = Change::Kind;
using A = MCPAccess;

// Valid UUID text in upper case, the form the configuration uses for its keys. It sorts before
// deviceB, and the event order test lists its events in that order.
const std::string deviceA = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string deviceB = "11111111-2222-3333-4444-555555555555";

struct SettingsTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }

    // Overwrites the one configuration key before building the settings, so a case in a table
    // never sees the data of the case before it.
    std::unique_ptr<MCPSettings> stored(const std::string& text) {
        defaults->setData(MCPSettings::configurationKey, Bytes(text.begin(), text.end()));
        return std::make_unique<MCPSettings>(defaults, clock);
    }
    // Records the change events of `settings` from now on.
    void watch(MCPSettings& settings) {
        // The subscription is kept in the fixture, so recording goes on after this function
        // returns. Edits made before the call leave no trace in `events`, which lets a test
        // prepare its state first.
        subscription = settings.changes().connect([this](const Change& change) { events.push_back(change); });
    }
    // Gives a JSON null when nothing is stored, so that a comparison fails normally instead of the
    // parser throwing on absent data.
    Json storedJson() const {
        const auto data = defaults->data(MCPSettings::configurationKey);
        return data ? Json::parse(data->begin(), data->end()) : Json();
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<Change> events;
    Subscription subscription;
};

TEST_F(SettingsTest, StoredDataDecodes) {
    struct Case {
        const char* name;
        const char* stored;
        MCPSettings::Configuration expected;
    };
    // The default configuration, expected wherever the stored data is rejected. Rejection is
    // total: {"enabled":true} without devices must not leave the service switched on.
    MCPSettings::Configuration off;
    // Starts from the defaults, so each expected value spells out just the fields that differ from
    // them.
    auto with = [](auto edit) {
        MCPSettings::Configuration c;
        edit(c);
        return c;
    };
    const Case cases[] = {
        {"not JSON", "{", off},
        {"no enabled", R"({"devices":{}})", off},
        {"no devices", R"({"enabled":true})", off},
        {"enabled of another type", R"({"enabled":1,"devices":{}})", off},
        {"devices of another type", R"({"enabled":true,"devices":[]})", off},
        {"a device list of another type", R"({"enabled":true,"devices":{"x":"fileList"}})", off},
        {"viewers follow enabled with enabledDevices",
         R"({"enabled":true,"devices":{},"enabledDevices":[]})", with([](auto& c) {
             c.enabled = true;
             // Neither viewer key is stored, so both take the value of `enabled`. This needs the
             // enabledDevices key to be present, even as an empty list; the next case lacks it and
             // the switches stay off.
             c.allowViewerBrowser = c.allowViewerFile = true;
         })},
        {"viewers stay off without enabledDevices", R"({"enabled":true,"devices":{}})", with([](auto& c) {
             c.enabled = true;
         })},
        {"viewers as stored", R"({"enabled":true,"devices":{},"enabledDevices":[],"allowViewerFile":false})",
         with([](auto& c) {
             // Just the missing switch falls back to `enabled`; allowViewerFile is stored as false
             // and keeps that value.
             c.enabled = true;
             c.allowViewerBrowser = true;
         })},
        {"unknown names are dropped",
         R"({"enabled":false,"common":["peers","teleport","power"],"devices":{"A":["fileList","warp"]},)"
         R"("enabledDevices":["A"]})",
         with([](auto& c) {
             // Unknown names vanish one at a time while their neighbours survive: "teleport" goes,
             // "peers" and "power" stay.
             c.common = {MCPCommonAccess::peers, MCPCommonAccess::power};
             c.devices["A"] = {A::fileList};
             c.enabledDevices = {"A"};
         })},
        {"enabled devices derived from the lists",
         R"({"enabled":false,"devices":{"S":["status"],"E":[],"K":["keyboard","screenView"]}})",
         with([](auto& c) {
             // "status" is no known permission, so the set ends up empty, yet S still counts as
             // enabled because its stored list had an entry. E was stored with an empty list and
             // is therefore not enabled.
             c.devices["S"] = {};
             c.devices["E"] = {};
             c.devices["K"] = {A::keyboard, A::screenView};
             c.enabledDevices = {"S", "K"};
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored(c.stored)->config(), c.expected);
    }
    // Nothing stored is the default too, and loading writes nothing.
    auto empty = UserDefaults::inMemory();
    // Uses a store of its own, because the shared one still holds the data of the last case.
    EXPECT_EQ(MCPSettings(empty, clock).config(), off);
    EXPECT_FALSE(empty->has(MCPSettings::configurationKey));
}

TEST_F(SettingsTest, EditsAreStoredAndReadBack) {
    MCPSettings settings(defaults, clock);
    settings.setEnabled(true);
    settings.setCommonAccess(MCPCommonAccess::localRead, true);
    settings.setAccess(A::terminalInput, true, deviceA);
    settings.setDeviceEnabled(true, deviceA);
    settings.setAllowViewerFile(true);
    const Json json = storedJson();
    EXPECT_EQ(json["enabled"], true);
    // Braces around a single string build a one-element array in this JSON library, so this
    // compares with ["localRead"].
    EXPECT_EQ(json["common"], (Json{"localRead"}));
    EXPECT_FALSE(json.contains("exportFolder"));
    // A second object reading the same store must equal the first, which also covers the
    // terminalView that terminalInput brought along.
    EXPECT_EQ(MCPSettings(defaults, clock).config(), settings.config());
}

TEST_F(SettingsTest, DevicePermissionsBringWhatTheyNeed) {
    struct Step {
        A access;
        bool on;
        std::set<A> after;
    };
    // One configuration runs through all the steps, so each expected set builds on the one before
    // and the order matters. Switching on terminalInput leaves the screen permissions alone, and
    // switching off pointer keeps screenView, since dependencies are removed in one direction.
    const Step steps[] = {
        {A::keyboard, true, {A::keyboard, A::screenView}},
        {A::screenView, false, {}},
        {A::pointer, true, {A::pointer, A::screenView}},
        {A::terminalInput, true, {A::pointer, A::screenView, A::terminalInput, A::terminalView}},
        {A::terminalView, false, {A::pointer, A::screenView}},
        {A::pointer, false, {A::screenView}},
        {A::screenView, false, {}},
    };
    MCPSettings::Configuration config;
    for (const auto& step : steps) {
        config.setAccess(step.access, step.on, deviceA);
        EXPECT_EQ(config.devices[deviceA], step.after) << rawName(step.access) << " " << step.on;
    }
    EXPECT_TRUE(config.devices.count(deviceA)) << "an emptied set stays stored";
}

TEST_F(SettingsTest, AllowsNeedsTheDeviceSwitchedOnAndItsPermissions) {
    MCPSettings::Configuration config;
    config.setAccess(A::pointer, true, deviceA);
    // Granting a permission does not expose the device; that takes the separate switch below.
    EXPECT_FALSE(config.allows(MCPTool::click, deviceA));
    config.setDeviceEnabled(true, deviceA);
    EXPECT_TRUE(config.allows(MCPTool::click, deviceA));
    EXPECT_FALSE(config.allows(MCPTool::key, deviceA));
    config.setDeviceEnabled(true, deviceB);
    // The reverse case: deviceB is switched on but has no permissions at all.
    EXPECT_FALSE(config.allows(MCPTool::screen, deviceB));
}

TEST_F(SettingsTest, EventsFollowTheEditInOrder) {
    MCPSettings settings(defaults, clock);
    settings.setAccess(A::fileList, true, deviceA);
    settings.setDeviceEnabled(true, deviceA);
    watch(settings);

    // How many events each publication of the configuration found already sent.
    std::vector<std::size_t> published;
    // Notes how many events had arrived when the configuration was published. A zero proves that
    // subscribers to the changes already find the new configuration in place.
    auto seen = settings.configChanged().connect(
        [&](const MCPSettings::Configuration&) { published.push_back(events.size()); });
    // A single update with many edits gives one publication but several events. The edits are made
    // in a different order from the expected events.
    settings.update([](MCPSettings::Configuration& c) {
        c.enabled = true;
        c.common.insert(MCPCommonAccess::power);
        c.allowViewerBrowser = true;
        c.setDeviceEnabled(false, deviceA);
        c.setAccess(A::upload, true, deviceB);
        c.setAccess(A::fileList, true, "not-a-uuid");
        c.exportFolder = files::MacSharedFolderGrant{};
    });
    // Events are grouped by kind, with devices last in key order. deviceB gets one although it is
    // not switched on, because its permissions changed. The entry "not-a-uuid" gets none, as it
    // has no id to send.
    const std::vector<Change> expected{
        {Kind::availability},
        {Kind::exportFolder},
        {Kind::common, MCPCommonAccess::power},
        {Kind::viewers},
        {Kind::device, MCPCommonAccess::peers, *Uuid::parse(deviceA)},
        {Kind::device, MCPCommonAccess::peers, *Uuid::parse(deviceB)},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(published, std::vector<std::size_t>{0});

    // The same edit again changes nothing: stored and published, no event.
    events.clear();
    settings.setCommonAccess(MCPCommonAccess::power, true);
    EXPECT_EQ(published.size(), 2u);
    EXPECT_TRUE(events.empty());
    // The first call takes upload away and sends an event; the second finds nothing to change, so
    // the count stays at one.
    settings.setAccess(A::upload, false, deviceB);
    settings.setAccess(A::upload, false, deviceB);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(SettingsTest, AnEditThatCannotBeEncodedIsDropped) {
    MCPSettings settings(defaults, clock);
    settings.setEnabled(true);
    watch(settings);
    settings.update([](MCPSettings::Configuration& c) {
        c.enabled = false;
        // The byte ff cannot occur in UTF-8, so the JSON library refuses to serialize this string.
        // The whole edit must then be dropped, including the valid change to `enabled` beside it,
        // in memory as well as in the store.
        c.enabledDevices.insert("\xff");
    });
    EXPECT_TRUE(settings.config().enabled);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(storedJson()["enabled"], true);
}

TEST_F(SettingsTest, ChangesAffectCalls) {
    const auto device = *Uuid::parse(deviceA);
    const auto other = *Uuid::parse(deviceB);
    struct Case {
        Change change;
        MCPTool tool;
        std::optional<Uuid> callDevice;
        bool affects;
    };
    // A common change touches tools of that access class. A device change needs the same id and
    // leaves presentURL alone, but does reach notify. A revokeSession id names a session, so it
    // matches no call even when the value equals a device id. Viewer changes also reach the peers
    // tool.
    const Case cases[] = {
        {{Kind::common, MCPCommonAccess::power}, MCPTool::powerGet, {}, true},
        {{Kind::common, MCPCommonAccess::power}, MCPTool::peers, {}, false},
        {{Kind::common, MCPCommonAccess::localRead}, MCPTool::localList, {}, true},
        {{Kind::common, MCPCommonAccess::peers}, MCPTool::screen, device, false},
        {{Kind::device, {}, device}, MCPTool::screen, device, true},
        {{Kind::device, {}, device}, MCPTool::screen, other, false},
        {{Kind::device, {}, device}, MCPTool::screen, {}, false},
        {{Kind::device, {}, device}, MCPTool::presentURL, device, false},
        {{Kind::device, {}, device}, MCPTool::notify, device, true},
        {{Kind::revokeSession, {}, device}, MCPTool::peers, {}, false},
        {{Kind::availability}, MCPTool::status, {}, true},
        {{Kind::exportFolder}, MCPTool::upload, device, true},
        {{Kind::exportFolder}, MCPTool::list, device, false},
        {{Kind::viewers}, MCPTool::peers, {}, true},
        {{Kind::viewers}, MCPTool::status, device, true},
        {{Kind::viewers}, MCPTool::connect, device, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.change.affects(c.tool, c.callDevice), c.affects) << name(c.tool) << " " << int(c.change.kind);
}

TEST_F(SettingsTest, ApprovedSessions) {
    MCPSettings settings(defaults, clock);
    watch(settings);
    // No sessions give a count of zero, which is distinct from the empty result for an unknown
    // process id.
    EXPECT_EQ(settings.approvedProcessCount(), 0u);
    const Uuid first = Uuid::random(), second = Uuid::random();
    settings.addSession(first, "codex", 41);
    settings.addSession(second, "claude", 41);
    // Both sessions name process 41, so they count as one process.
    EXPECT_EQ(settings.approvedProcessCount(), 1u);
    EXPECT_EQ(settings.sessions()[0].approvedAt, clock->now());

    settings.revokeSession(first);
    EXPECT_EQ(events, (std::vector<Change>{{Kind::revokeSession, {}, first}}));
    EXPECT_EQ(settings.sessions().size(), 2u) << "the session removes itself";

    // Removing an id that is not in the list must leave the other sessions untouched.
    settings.removeSession(Uuid::random());
    settings.removeSession(first);
    ASSERT_EQ(settings.sessions().size(), 1u);
    EXPECT_EQ(settings.sessions()[0].clientName, "claude");
    settings.addSession(first, "codex", std::nullopt);
    // One session without a process id makes the whole count unknown, even though the other still
    // has 41.
    EXPECT_EQ(settings.approvedProcessCount(), std::nullopt);
    // The session named "claude" is still approved at this point, so its absence from the store
    // means something.
    EXPECT_FALSE(defaults->dictionary().dump().find("claude") != std::string::npos) << "sessions are never stored";
}

TEST(RegistrationCommand, QuotesTheToolPathForAShell) {
    struct Case {
        MCPRegistrationClient client;
        std::string path;
        std::string command;
    };
    // Single quotes keep the space and the dollar sign literal. A quote inside the path closes the
    // quoted part, adds an escaped quote and opens a new part, so o'neil becomes o'\''neil in the
    // shell; the doubled backslash belongs to the C++ literal.
    const Case cases[] = {
        {MCPRegistrationClient::codex, "/opt/vexa/libexec/vexa/vexa",
         "codex mcp add vexa -- '/opt/vexa/libexec/vexa/vexa' mcp"},
        {MCPRegistrationClient::claude, "/opt/vexa/libexec/vexa/vexa",
         "claude mcp add --transport stdio vexa -- '/opt/vexa/libexec/vexa/vexa' mcp"},
        {MCPRegistrationClient::codex, "/home/o'neil/my $apps/vexa",
         "codex mcp add vexa -- '/home/o'\\''neil/my $apps/vexa' mcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(registrationCommand(c.client, c.path), c.command);
    }
}

}  // namespace
}  // namespace vexa::agent
