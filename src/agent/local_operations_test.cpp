// The agent tools that act on this computer alone, performed directly (the gates before them are the
// service's, tested with it).
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agent/mcp_service.h"
#include "agent/testing/local_operations.h"
#include "base/main_loop.h"
#include "base/settled.h"
#include "session/testing/test_support.h"
#include "settings/settings_keys.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;

// Each test gets a session model and operations built on that model alone, with the other four
// constructor arguments null. A private folder stands in for the system's input devices, so
// whether there is a lid depends on the test and not on the computer running it.
struct LocalOperationsTest : testing::LocalOperations {
    void SetUp() override {
        LocalOperations::SetUp();
        model = session::SessionModel::create(configuration(nullptr));
        operations = std::make_shared<MCPCommonOperations>(model, nullptr, nullptr, nullptr, nullptr);
        // The process id keeps test processes running at the same time apart. Since ids are
        // reused, anything an earlier process left under this name is removed first.
        inputClass = std::filesystem::path(g_get_user_runtime_dir()) / ("vexa-agent-input-" + std::to_string(getpid()));
        std::filesystem::remove_all(inputClass);
        std::filesystem::create_directories(inputClass / "input0" / "capabilities");
    }
    void TearDown() override {
        LocalOperations::TearDown();
        std::filesystem::remove_all(inputClass);
    }
    // Writes the switch capabilities of one fake input device, "1" with a lid and "0" without. The
    // stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before the operations are pointed at the folder.
    void giveLid(bool lid) {
        std::ofstream(inputClass / "input0" / "capabilities" / "sw") << (lid ? "1" : "0") << "\n";
        operations->setInputClassFolder(inputClass);
    }
    // The result object of the one text item, or the failure's text.
    std::variant<Json, std::string> perform(MCPTool tool, Json arguments) {
        // Narrows the base's answer to what these tools give: a failure's text passes through
        // unchanged, while a success is unwrapped from its single text item, whose string is
        // itself JSON and is parsed again.
        auto done = LocalOperations::perform(tool, std::move(arguments));
        const auto* content = std::get_if<Json>(&done);
        if (!content) return done;
        EXPECT_EQ(content->size(), 1u);
        EXPECT_EQ((*content)[0]["type"], "text");
        return Json::parse((*content)[0]["text"].get<std::string>());
    }

    std::filesystem::path inputClass;
};

TEST_F(LocalOperationsTest, SleepPreventionReadsAndWritesOnlyWhatIsGiven) {
    const std::string refused = "Closed-lid prevention requires a computer with a lid and sleep prevention enabled.";
    struct Case {
        const char* name;
        bool lid;
        bool enabledBefore;
        Json arguments;
        // Holds the state object when the call should succeed and the failure's text when it
        // should be refused.
        std::variant<Json, std::string> answer;
        std::vector<std::string> written;  // keys stored, in order
    };
    const auto state = [](bool enabled, const char* mode, bool lid, bool lidClosed) {
        return Json{{"enabled", enabled}, {"mode", mode}, {"has_lid", lid}, {"keep_awake_with_lid_closed", lidClosed}};
    };
    // When several settings are given, the expected order of keys is mode, lid, enabled. A refused
    // call expects no keys at all, so it may not leave part of its settings stored. In "lid switch
    // off with a lid" the lid key is absent because that setting was never on, and asking for
    // false reports no change.
    const std::vector<Case> cases = {
        {"mode alone", false, false, {{"mode", "whileSharing"}}, state(false, "whileSharing", false, false),
         {"mac.screen.displayAwakeMode"}},
        {"nothing given", true, false, Json::object(), std::string("Supply at least one sleep-prevention setting."), {}},
        {"lid switch without a lid", false, true, {{"keep_awake_with_lid_closed", false}}, refused, {}},
        {"lid switch on while prevention stays off", true, false, {{"keep_awake_with_lid_closed", true}}, refused, {}},
        {"lid switch on with prevention turned on", true, false,
         {{"enabled", true}, {"keep_awake_with_lid_closed", true}}, state(true, "whileRunning", true, true),
         {"mac.screen.keepAwakeWithLidClosed", "mac.screen.displayAwakeEnabled"}},
        {"lid switch on while prevention is on", true, true, {{"keep_awake_with_lid_closed", true}},
         state(true, "whileRunning", true, true), {"mac.screen.keepAwakeWithLidClosed"}},
        {"lid switch off with a lid", true, true, {{"keep_awake_with_lid_closed", false}, {"enabled", false}},
         state(false, "whileRunning", true, false), {"mac.screen.displayAwakeEnabled"}},
        {"all three", true, false, {{"enabled", true}, {"mode", "whileSharing"}, {"keep_awake_with_lid_closed", true}},
         state(true, "whileSharing", true, true),
         {"mac.screen.displayAwakeMode", "mac.screen.keepAwakeWithLidClosed", "mac.screen.displayAwakeEnabled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from empty preferences. This and the setting of enabledBefore come
        // before the watch is connected, otherwise their keys would be counted as the tool's own.
        for (const auto& key : preferences->keys()) preferences->remove(key);
        giveLid(c.lid);
        // A new object takes nothing over from the case before. It has to be given the folder
        // again, since giveLid set it on the object being replaced.
        operations = std::make_shared<MCPCommonOperations>(model, nullptr, nullptr, nullptr, nullptr);
        operations->setInputClassFolder(inputClass);
        if (c.enabledBefore) settings::keys::displayAwakeEnabled.set(*preferences, true);
        std::vector<std::string> written;
        auto watch = preferences->changed().connect([&](const std::string& key) { written.push_back(key); });
        EXPECT_EQ(perform(MCPTool::powerSet, c.arguments), c.answer);
        EXPECT_EQ(written, c.written);
        watch = {};
        // What a successful set answers must also be what a separate read then finds. A refusal
        // carries no state to compare.
        if (std::holds_alternative<Json>(c.answer)) {
            EXPECT_EQ(perform(MCPTool::powerGet, Json::object()), c.answer);
        }
    }
}

TEST(ScreenTail, TheLast64000BytesAsText) {
    const std::string euro = "\u20AC";  // three bytes
    auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    // 100,000 bytes whose cut falls one byte into a three-byte character.
    std::string screen(36000 - 1, 'a');
    // The character takes bytes 35,999 to 36,001, and the last 64,000 of 100,000 bytes begin at
    // 36,000, so the tail opens with its two remaining bytes.
    screen += euro;
    screen += std::string(100000 - screen.size(), 'b');
    const std::string tail = screenTail(bytes(screen));
    // The replacement character is three bytes long, so the fourth byte must already be a "b"; a
    // second replacement would show here.
    EXPECT_EQ(tail.substr(0, 4), "\uFFFDb") << "one replacement for the cut character";
    // After the two leftover bytes come 63,998 letters. Comparing inside EXPECT_TRUE prints just
    // the size on failure, not two huge strings.
    EXPECT_TRUE(tail.substr(3) == std::string(100000 - 36002, 'b')) << tail.size();
    struct Case {
        std::string screen;
        std::string text;
    };
    // These sit around the limit: 64,000 bytes stay whole and 64,001 lose the first. In the last
    // case the invalid byte is replaced while the escape sequence after it is kept.
    const Case cases[] = {
        {"", ""},
        {"short " + euro, "short " + euro},
        {std::string(64000, 'x'), std::string(64000, 'x')},
        {"z" + std::string(64000, 'x'), std::string(64000, 'x')},
        {"ok\xff\x1b[0m", "ok\uFFFD\x1b[0m"},
    };
    for (const auto& c : cases) EXPECT_EQ(screenTail(bytes(c.screen)), c.text) << c.screen.size();
}

TEST(PeerOrder, NamesSortAsFileNamesThenByTheIdsTail) {
    const Uuid r = Uuid::random();
    // All peers share one Uuid, so it cannot decide the order. "mac 9" must come before "mac 10",
    // which a plain character comparison would reverse. Y-00000003 belongs between X-00000001 and
    // X-00000005, where comparing whole ids would put it after both.
    std::vector<MCPPeer> peers{{"X-00000002", r, "mac 10"},     {"X-00000001", r, "Mac 9"},
                               {"X-00000009", r, "studio"},     {"Y-00000003", r, "Mac 9"},
                               {"X-00000004", r, "Air"},        {"X-00000005", r, "mac 9"}};
    sortPeers(peers);
    std::vector<std::string> ids;
    for (const auto& peer : peers) ids.push_back(peer.id);
    // "Mac 9" and "mac 9" are equal ignoring case: their ids' last 8 characters decide.
    EXPECT_EQ(ids, (std::vector<std::string>{"X-00000004", "X-00000001", "Y-00000003", "X-00000005", "X-00000002",
                                             "X-00000009"}));
}

}  // namespace
}  // namespace vexa::agent
