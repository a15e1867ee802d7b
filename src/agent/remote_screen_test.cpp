// The agent's screen tools on a connected peer's registered screen: the snapshot it sees, and input only
// under the snapshot that still describes the screen.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "agent/mcp_service.h"
#include "app/links/agent_links.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "routes/outgoing_connections.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_viewer.h"
#include "session/testing/test_support.h"
#include "transport/testing/scripted_link.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
using Reply = transport::TransportPage::Reply;

// Stand-in decoders: the test hands the screen model its pictures.
struct Decoders {
    // One handler for each decoder made, the newest last; picture() feeds that one.
    std::vector<screen::GuestVideoSessionEnvironment::ImageHandler> handlers;
    struct Decoder : screen::SessionDecoder {
        void enqueue(std::vector<std::uint8_t>) override {}
        void shutdown() override {}
    };
    // The stored lambda points back at this object, so it has to outlive the session that uses the
    // environment. In the fixture it is declared before the screen and so is destroyed after it.
    screen::GuestVideoSessionEnvironment environment(std::shared_ptr<Clock> clock) {
        screen::GuestVideoSessionEnvironment e;
        e.clock = std::move(clock);
        e.makeDecoder = [this](auto image, auto, auto) {
            handlers.push_back(std::move(image));
            return std::make_unique<Decoder>();
        };
        return e;
    }
    void picture(int width, int height) {
        // A failed ASSERT only leaves this helper; the calling test goes on.
        ASSERT_FALSE(handlers.empty());
        // Four bytes for each pixel, so 3200x1800 takes 23,040,000 bytes. The cast comes first to
        // make the whole product a std::size_t rather than an int.
        handlers.back()(platform::video::VideoImage{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 90)},
                        protocol::GuestCursorMode::embedded, protocol::GuestVideoCodec::h264);
        // Runs what the picture queued on the main loop, so the caller sees its effects on return.
        MainLoop::drain();
    }
};

// Builds one connected peer with a shown screen over a scripted page, and a service allowed to
// view and control it. A test then changes one condition at a time and looks at the reply and at
// the calls the page recorded.
class AgentScreenTest : public session::testing::SessionTest {
public:
    // Runs once, before the first test of the suite; the final 1 replaces a value already set in
    // the environment.
    static void SetUpTestSuite() {
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
    }
    void SetUp() override {
        // The base comes first because the identities below are made on its clock.
        SessionTest::SetUp();
        me = session::testing::identityOn(clock);
        studio = session::testing::identityOn(clock);
        session::testing::pair(*me, *studio);
        own = makeModel(me);
        own->identity = me;
        auto c = configuration(me);
        c.features.push_back(screen::PeerScreenViewer::factory());
        link = session::SessionModel::create(c);
        // From here to enter() the session is brought to the connected phase by hand, with no
        // exchange with a real peer.
        link->isConnectingToPeer().set(true);
        pairing::ConnectionSignaling keys;
        keys.peer.fingerprint = studio->fingerprint();
        link->setSignalingKeysForTesting(keys);
        session::SessionModelAccess::exchange(*link).connectedAt = clock->now();
        enter(*link, session::Phase::connected);
        connections = routes::OutgoingConnections::create(own);
        // Listed under the fingerprint that call() later sends as peer_id.
        connections->links.set({{studio->fingerprint(), "Studio", link}});

        page = std::make_shared<transport::testing::ScriptedLink>();
        // The scripted reply "sent" is what lets an accepted input end in success, so a refusal in
        // these tests comes from the checks before it.
        page->answers["sendGuestInput"] = {Reply::ofValue("sent")};
        page->answers["requestGuestVideoKeyframe"] = {Reply::ofValue("")};
        page->answers["setGuestVideoViewerPaused"] = {Reply::ofValue("")};
        auto transport = transport::Transport::create(page, clock);
        page->finishLoading();
        screen::ScreenSession::Environment environment;
        environment.preferences = UserDefaults::inMemory();
        environment.clock = clock;
        environment.video = decoders.environment(clock);
        screen::PairedScreen::Session screenSession;
        screenSession.transport = transport;
        // A known id, so that a test can compare it with the one kept in the snapshot.
        screenSession.screenID = screenID;
        screenSession.preference = {protocol::GuestVideoQuality::high, 30};
        screen = screen::PairedScreen::create(std::move(screenSession), std::move(environment));
        // The service is never handed the screen itself. It is built from the connections alone
        // and reaches the screen through this link.
        link->feature<screen::PeerScreenViewer>()->registeredScreen.set(screen);
        // With a picture already there, a capture finds its wait condition met at once.
        decoders.picture(3200, 1800);

        const auto registration = *me->registrationID(studio->fingerprint());
        // Devices are keyed by registration id here, not by fingerprint. All three kinds of access
        // are given, so the settings refuse none of the tools the tests call.
        settings.update([&](MCPSettings::Configuration& config) {
            config.enabled = true;
            config.enabledDevices = {registration.string()};
            config.devices[registration.string()] = {MCPAccess::screenView, MCPAccess::pointer, MCPAccess::keyboard};
        });
        // The approval callback always says yes, which keeps approval out of the results.
        service = std::make_shared<MacMCPService>(
            settings, nullptr, connections, app::links::agentPeers(connections), [](CommandApprovalRequest) -> Task<bool> { co_return true; }, terminals,
            clock);
    }
    void TearDown() override {
        // The service goes first, while the connections and link it works with still exist. The
        // main loop is drained before the base is torn down, so work queued by closing still finds
        // the fixture in place.
        service.reset();
        if (screen) screen->finish();
        screen.reset();
        connections.reset();
        link.reset();
        own.reset();
        MainLoop::drain();
        SessionTest::TearDown();
    }
    // The service runs on the same clock, so this ages a snapshot without real waiting.
    void wait(Duration duration) { clock->advance(duration); }
    // Both parts are needed for input: the id that goes with a frame and the flag that makes it
    // active. A test withdraws control by clearing the flag alone, leaving the id in place.
    void grantControl() {
        screen->screen()->control.controlGrant = grant;
        screen->screen()->control.canSendRemoteControl.set(true);
    }
    // The content items, or the failure's text.
    std::variant<Json, std::string> call(MCPTool tool, Json arguments) {
        // Added here so that the tests write only the arguments of the tool itself.
        arguments["peer_id"] = studio->fingerprint();
        MacMCPService::Call request{tool, std::move(arguments), authorization, "Test agent", {}, {}};
        auto outcome = session::testing::start(MacMCPService::callTool(service, std::move(request)));
        // Returned in the place of a failure text, so a hanging call shows up as a readable
        // mismatch.
        if (!outcome->waitFor()) return std::string("did not finish");
        if (outcome->error) try {
                // An exception_ptr cannot be read directly; throwing it again is the way to its
                // message.
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        return *outcome->value;
    }
    std::string snapshot() {
        const auto content = call(MCPTool::screen, Json::object());
        // Empty stands for a refused snapshot, which callers have to check before using the token.
        if (!std::holds_alternative<Json>(content)) return "";
        // The second item holds JSON as text, so it is parsed a second time to reach the token.
        return Json::parse(std::get<Json>(content)[1]["text"].get<std::string>())["screen_id"];
    }
    // The page records other calls too, such as keyframe requests; only the input frames count
    // here, oldest first.
    std::vector<std::string> sentInputs() const {
        std::vector<std::string> inputs;
        for (const auto& c : page->calls)
            if (c.method == "sendGuestInput") inputs.push_back(c.options.at("input"));
        return inputs;
    }

    std::shared_ptr<pairing::PairingIdentity> me, studio;
    std::shared_ptr<session::SessionModel> own, link;
    std::shared_ptr<routes::OutgoingConnections> connections;
    std::shared_ptr<transport::testing::ScriptedLink> page;
    Decoders decoders;
    // Both ids are new for each test, since GoogleTest builds a new fixture object every time.
    const Uuid screenID = Uuid::random();
    const Uuid grant = Uuid::random();
    std::shared_ptr<screen::PairedScreen> screen;
    // Kept in memory, so the tests neither read nor change stored settings.
    MCPSettings settings{UserDefaults::inMemory()};
    workspace::TrustedTerminals terminals;
    std::shared_ptr<MCPAuthorization> authorization = std::make_shared<MCPAuthorization>();
    std::shared_ptr<MacMCPService> service;
};

TEST_F(AgentScreenTest, TheSnapshotIsAScaledJPEGWithAFreshToken) {
    const auto content = call(MCPTool::screen, Json::object());
    ASSERT_TRUE(std::holds_alternative<Json>(content)) << std::get<std::string>(content);
    const auto& items = std::get<Json>(content);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["type"], "image");
    EXPECT_EQ(items[0]["mimeType"], "image/jpeg");
    const auto jpeg = base64Decode(items[0]["data"].get<std::string>());
    ASSERT_TRUE(jpeg);
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    // Reading the header is enough for the size; no pixels are decoded.
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colours), 0);
    tjDestroy(decoder);
    // The 3200x1800 picture is halved on both sides, which keeps its 16:9 shape.
    EXPECT_EQ(width, 1600);
    EXPECT_EQ(height, 900);
    const auto token = Json::parse(items[1]["text"].get<std::string>());
    EXPECT_EQ(token["coordinates"], "normalized, top-left origin");
    const auto& kept = service->snapshots().at(studio->fingerprint());
    EXPECT_EQ(kept.token.string(), token["screen_id"]);
    EXPECT_EQ(kept.screen, screenID);
    // The full size is kept although the JPEG is smaller, because input is later checked against
    // the size of the received picture.
    EXPECT_EQ(kept.width, 3200);
    EXPECT_EQ(kept.height, 1800);
    // This has to stay last: the second snapshot replaces the entry that the checks above read.
    EXPECT_NE(snapshot(), token["screen_id"]) << "each snapshot has a token of its own";
}

TEST_F(AgentScreenTest, ASleepingDisplayGivesNoSnapshot) {
    // The picture from SetUp is still there, so the sleeping flag is the only cause of the
    // refusal.
    screen->screen()->media.isRemoteDisplayAsleep.set(true);
    EXPECT_EQ(call(MCPTool::screen, Json::object()), (std::variant<Json, std::string>(std::string("No current display."))));
    EXPECT_TRUE(service->snapshots().empty());
}

TEST_F(AgentScreenTest, InputGoesOutOnlyUnderTheSnapshotThatStillDescribesTheScreen) {
    grantControl();
    // The constant in remote_screen.cpp has no name visible here, so its text is repeated and the
    // two have to change together.
    const std::string fresh = "Request a fresh snapshot and check the remote screen input permission.";
    // The arguments are built from a token taken just before, and a null change leaves the screen
    // as the snapshot saw it.
    struct Row {
        const char* name;
        MCPTool tool;
        std::function<Json(const std::string& token)> arguments;
        std::function<void(AgentScreenTest&)> change;
        std::string failure;
    };
    auto click = [](const std::string& token) { return Json{{"screen_id", token}, {"x", 0.25}, {"y", 0.5}}; };
    // Each row breaks one condition. The clock moves exactly 90 seconds, the first age refused.
    // The text "0.5" for x is turned away by the schema, before sendScreenInput could answer
    // "Invalid screen input."
    const std::vector<Row> rows = {
        {"another token", MCPTool::click, [](const std::string&) { return Json{{"screen_id", Uuid::random().string()}, {"x", 0.5}, {"y", 0.5}}; },
         nullptr, fresh},
        {"a snapshot 90 s old", MCPTool::click, click, [](AgentScreenTest& t) { t.wait(std::chrono::seconds(90)); }, fresh},
        {"no control grant", MCPTool::click, click, [](AgentScreenTest& t) { t.screen->screen()->control.canSendRemoteControl.set(false); }, fresh},
        {"a display resized since", MCPTool::click, click, [](AgentScreenTest& t) { t.decoders.picture(1920, 1080); }, fresh},
        {"\"Return\" as a key name", MCPTool::key, [](const std::string& token) { return Json{{"screen_id", token}, {"key", "Return"}}; },
         nullptr, "Invalid screen input."},
        {"a capitalised modifier", MCPTool::key,
         [](const std::string& token) { return Json{{"screen_id", token}, {"key", "returnKey"}, {"modifiers", {"shift", "Shift"}}}; },
         nullptr, "Invalid modifiers."},
        {"x as text, refused by the tool's schema", MCPTool::click,
         [](const std::string& token) { return Json{{"screen_id", token}, {"x", "0.5"}, {"y", 0.5}}; }, nullptr,
         "Invalid tool arguments."},
        {"an empty text", MCPTool::text, [](const std::string& token) { return Json{{"screen_id", token}, {"text", ""}}; }, nullptr,
         "Missing text."},
    };
    for (const auto& row : rows) {
        // Undoes what the row before may have done: the resized display and the cleared control
        // flag. The new snapshot also takes the time as it is now, so the 90 seconds added by one
        // row do not age the next.
        decoders.picture(3200, 1800);
        grantControl();
        const auto token = snapshot();
        ASSERT_FALSE(token.empty()) << row.name;
        // The change comes after the token is taken, so the snapshot describes the earlier state.
        if (row.change) row.change(*this);
        // The calls pile up over the whole test, so a row is judged by the difference and not by
        // the total.
        const auto before = sentInputs().size();
        EXPECT_EQ(call(row.tool, row.arguments(token)), (std::variant<Json, std::string>(row.failure))) << row.name;
        EXPECT_EQ(sentInputs().size(), before) << row.name << ": nothing sent";
    }

    decoders.picture(3200, 1800);
    grantControl();
    const auto token = snapshot();
    const auto sent = call(MCPTool::click, click(token));
    ASSERT_TRUE(std::holds_alternative<Json>(sent)) << std::get<std::string>(sent);
    EXPECT_EQ(Json::parse(std::get<Json>(sent)[0]["text"].get<std::string>()), (Json{{"state", "sent"}}));
    ASSERT_FALSE(sentInputs().empty());
    // The recorded text is decoded before comparing, so the check is on the frame's meaning and
    // not on how it is written.
    EXPECT_EQ(protocol::GuestInputFrame::decode(sentInputs().back()),
              protocol::GuestInputFrame::pointer(protocol::GuestInputFrame::Kind::click, 0.25, 0.5));
    const auto again = call(MCPTool::key, {{"screen_id", token}, {"key", "tab"}, {"modifiers", {"shift"}}});
    EXPECT_TRUE(std::holds_alternative<Json>(again)) << "the same snapshot serves again";
    EXPECT_EQ(protocol::GuestInputFrame::decode(sentInputs().back()),
              protocol::GuestInputFrame::pressed(protocol::GuestInputFrame::Key::tab,
                                                 {protocol::GuestInputFrame::Modifier::shift}));
    // A repeated modifier passes the names' check; the frame's own check is the transport's.
    const auto repeated = call(MCPTool::key, {{"screen_id", token}, {"key", "tab"}, {"modifiers", {"shift", "shift"}}});
    // Two names give two modifiers, so the count matches and the refusal comes from further on.
    // Only the difference from the names' failure is checked, not the wording.
    ASSERT_TRUE(std::holds_alternative<std::string>(repeated));
    EXPECT_NE(std::get<std::string>(repeated), "Invalid modifiers.");
}

}  // namespace
}  // namespace vexa::agent
