// The guest exchange tools on one computer that both hosts and joins: the manual offer and answer carried
// by the agent between two real engines, and the refusals before any exchange starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "agent/mcp_service.h"
#include "agent/testing/perform_tool.h"
#include "base/main_loop.h"
#include "base/settled.h"
#include "base/strings.h"
#include "guest/mac_guest_reception.h"
#include "guest/outgoing_guests.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
using Phase = guest::GuestConnectionModel::Phase;

struct GuestExchangeToolsTest : session::testing::SessionTest {
    void SetUp() override {
        SessionTest::SetUp();
        model = session::SessionModel::create(configuration(nullptr));
        reception = std::make_shared<guest::MacGuestReception>(model->cloudPreferences());
        guests = std::make_shared<guest::OutgoingGuests>();
        operations = std::make_shared<MCPCommonOperations>(
            model, nullptr, reception, guests,
            [this](const MCPCommonOperations::Presentation& p) { presented.push_back(p.index()); });
    }
    void TearDown() override {
        for (const auto& entry : reception->entries()) entry.model->stop();
        for (const auto& session : guests->sessions.get()) session.model->stop();
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        operations.reset();
        reception.reset();
        guests.reset();
        model.reset();
        SessionTest::TearDown();
    }
    // The result object, or {"failure": its text}.
    Json perform(MCPTool tool, Json arguments) {
        const auto outcome = std::make_shared<testing::ToolOutcome>(
            testing::performTool(operations, tool, std::move(arguments), std::chrono::seconds(20)));
        if (!outcome->has_value()) return {{"failure", "not ended"}};
        if (!**outcome) {
            try {
                std::rethrow_exception((*outcome)->error);
            } catch (const KeyedError& failure) {
                return {{"failure", failure.localizedDescription()}};
            } catch (const std::exception& failure) {
                return {{"failure", failure.what()}};
            }
        }
        return Json::parse((***outcome)[0]["text"].get<std::string>());
    }

    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<guest::MacGuestReception> reception;
    std::shared_ptr<guest::OutgoingGuests> guests;
    std::shared_ptr<MCPCommonOperations> operations;
    std::vector<std::size_t> presented;  // the presentation's alternative: 0 pairing, 1 host, 2 join
};

TEST_F(GuestExchangeToolsTest, RefusalsBeforeAnyExchange) {
    struct Case {
        const char* name;
        MCPTool tool;
        Json arguments;
        bool guestRoute, pushRoute;
        std::string failure;
    } cases[] = {
        {"guest route off", MCPTool::guestGet, {{"kind", "offer"}}, false, true, localized("connection.route.disabled")},
        {"push route off, code", MCPTool::guestGet, {{"kind", "code"}}, true, false,
         localized("connection.route.disabled")},
        {"answer without its session", MCPTool::guestGet, {{"kind", "answer"}}, true, true,
         "Supply session_id only for a manual answer."},
        {"a session with a code", MCPTool::guestGet, {{"kind", "code"}, {"session_id", "X"}}, true, true,
         "Supply session_id only for a manual answer."},
        {"an unknown incoming session", MCPTool::guestGet, {{"kind", "answer"}, {"session_id", "X"}}, true, true,
         "Unknown incoming manual guest session."},
        {"an empty offer", MCPTool::guestInput, {{"kind", "offer"}, {"value", ""}}, true, true,
         "Missing guest exchange value."},
        {"an unknown outgoing offer", MCPTool::guestInput, {{"kind", "answer"}, {"session_id", "X"}, {"value", "v"}},
         true, true, "Unknown or expired outgoing offer."},
    };
    for (const auto& c : cases) {
        settings::setEnabled(settings::ConnectionRoute::guest, c.guestRoute, *model->cloudPreferences());
        settings::setEnabled(settings::ConnectionRoute::apns, c.pushRoute, *model->cloudPreferences());
        EXPECT_EQ(perform(c.tool, c.arguments).value("failure", "succeeded"), c.failure) << c.name;
    }
    EXPECT_TRUE(reception->entries().empty()) << "nothing hosted";
    EXPECT_TRUE(guests->sessions.get().empty()) << "nothing joined";
    EXPECT_TRUE(presented.empty());
}

TEST_F(GuestExchangeToolsTest, AManualExchangeCarriedByTheAgentWaitsForThePersonOnBothSides) {
    // This computer joins: the offer.
    const auto offer = perform(MCPTool::guestGet, {{"kind", "offer"}});
    ASSERT_TRUE(offer.contains("code")) << offer.dump();
    const std::string viewerID = offer["session_id"];
    ASSERT_EQ(guests->sessions.get().size(), 1u);
    EXPECT_EQ(guests->sessions.get()[0].id.string(), viewerID);

    // ... and hosts it: the pasted offer waits for the person's approval.
    const auto accepted = perform(MCPTool::guestInput, {{"kind", "offer"}, {"value", offer["code"]}});
    ASSERT_EQ(accepted.value("state", ""), "awaiting_approval") << accepted.dump();
    const std::string hostID = accepted["session_id"];
    ASSERT_EQ(reception->entries().size(), 1u);
    const auto host = reception->entries()[0].model;
    EXPECT_EQ(host->phase.get(), Phase::hostApproval);

    // No answer before the person approves; a lower-case identifier is another one.
    EXPECT_EQ(perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", hostID}}).value("failure", ""),
              "The manual guest code is not ready. Complete any comparison in VEXA.");
    std::string lower = hostID;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", lower}}).value("failure", ""),
              "Unknown incoming manual guest session.");
    auto approving = spawn(guest::GuestConnectionModel::approve(host, std::nullopt));
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->phase.get() == Phase::hostAnswer; }, std::chrono::seconds(10)));
    const auto answer = perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", hostID}});
    ASSERT_TRUE(answer.contains("code")) << answer.dump();

    // The viewer takes the answer and waits for its own person; the same answer again finds no offer.
    const Json entering{{"kind", "answer"}, {"session_id", viewerID}, {"value", answer["code"]}};
    EXPECT_EQ(perform(MCPTool::guestInput, entering).value("state", ""), "awaiting_approval");
    EXPECT_EQ(guests->sessions.get()[0].model->phase.get(), Phase::viewerApproval);
    EXPECT_EQ(perform(MCPTool::guestInput, entering).value("failure", ""), "Unknown or expired outgoing offer.");

    // Each step that needs the person showed its place: join, host, join again.
    EXPECT_EQ(presented, (std::vector<std::size_t>{2, 1, 2}));
    // A second offer is a second session.
    const auto second = perform(MCPTool::guestGet, {{"kind", "offer"}});
    EXPECT_NE(second.value("session_id", ""), viewerID);
    EXPECT_EQ(guests->sessions.get().size(), 2u);
}

TEST_F(GuestExchangeToolsTest, TheOfferIsTheCallsEvenWhenTheShownSessionWouldMakeOne) {
    // The joined session's screen makes an offer of its own for a session that is still idle when shown.
    operations = std::make_shared<MCPCommonOperations>(
        model, nullptr, reception, guests, [](const MCPCommonOperations::Presentation& p) {
            const auto* join = std::get_if<MCPCommonOperations::Join>(&p);
            if (join && join->guest.model->phase.get() == Phase::idle)
                spawn(guest::GuestConnectionModel::startManualOffer(join->guest.model, join->guest.stunURL));
        });
    const auto offer = perform(MCPTool::guestGet, {{"kind", "offer"}});
    EXPECT_TRUE(offer.contains("code")) << offer.dump();
    ASSERT_EQ(guests->sessions.get().size(), 1u);
    EXPECT_EQ(guests->sessions.get()[0].model->exchange.outboundCode.get(), offer.value("code", ""));
}

}  // namespace
}  // namespace vexa::agent
