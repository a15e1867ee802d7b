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
#include "keyexchange/notice.h"
#include "pairing/errors.h"
#include "pairing/signal_qr.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/testing/test_support.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
using Phase = guest::GuestConnectionModel::Phase;

// One session model plays both sides: offers are made through guests and pasted back into
// reception. The callback notes each presentation, so tests can check what the person was shown
// and in which order.
struct GuestExchangeToolsTest : session::testing::SessionTest {
    void SetUp() override {
        SessionTest::SetUp();
        // identity() is called from SetUp and not from a constructor, so the override of a derived
        // fixture takes effect.
        model = session::SessionModel::create(configuration(identity()));
        reception = std::make_shared<guest::MacGuestReception>(model->cloudPreferences());
        guests = std::make_shared<guest::OutgoingGuests>();
        operations = std::make_shared<MCPCommonOperations>(
            model, nullptr, reception, guests, [this](const MCPCommonOperations::Presentation& p) {
                presented.push_back(p.index());
                if (const auto* host = std::get_if<MCPCommonOperations::Host>(&p)) hostChoices.push_back(host->choice);
                if (const auto* join = std::get_if<MCPCommonOperations::Join>(&p)) joined.push_back(join->guest.model);
            });
    }
    // The manual exchange needs no pairing identity; an invitation does.
    virtual std::shared_ptr<pairing::PairingIdentity> identity() { return nullptr; }
    // The models are stopped first, then the main loop runs while the objects still exist, so that
    // cancelled work and posted presentations can finish before anything is released.
    void TearDown() override {
        for (const auto& entry : reception->entries()) entry.model->stop();
        for (const auto& session : guests->sessions.get()) session.model->stop();
        // Models noted by the callback may already have been removed from guests, so they are
        // stopped separately.
        for (const auto& m : joined) m->stop();
        joined.clear();
        // The condition is never true, so the loop runs for the full 100 milliseconds.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        operations.reset();
        reception.reset();
        guests.reset();
        model.reset();
        SessionTest::TearDown();
    }
    // The call's content items, or {"failure": its text}.
    Json performContent(MCPTool tool, Json arguments) {
        const auto outcome = std::make_shared<testing::ToolOutcome>(
            testing::performTool(operations, tool, std::move(arguments), std::chrono::seconds(20)));
        // A call that has not finished in time is reported as a failure of its own, so a hanging
        // call shows up as "not ended" and not as an access to an empty outcome.
        if (!outcome->has_value()) return {{"failure", "not ended"}};
        if (!**outcome) return {{"failure", failureText((*outcome)->error)}};
        // The three stars go through the shared pointer, the finished outcome and the successful
        // result, in that order; the two checks above make the last two valid.
        return ***outcome;
    }
    // The result object, or {"failure": its text}.
    Json perform(MCPTool tool, Json arguments) {
        const auto content = performContent(tool, std::move(arguments));
        // Successful content is an array of items, so an object here can only be the failure made
        // by performContent.
        if (content.is_object()) return content;
        // Only the first item is parsed. The pictures of a QR invitation follow it and are seen
        // only through performContent.
        return Json::parse(content[0]["text"].get<std::string>());
    }
    // Rethrowing is how the stored error's type is found out, so the pointer must hold an error.
    // KeyedError comes first because its localized text is wanted, not what().
    static std::string failureText(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const KeyedError& failure) {
            return failure.localizedDescription();
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const std::exception& failure) {
            return failure.what();
        }
    }

    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<guest::MacGuestReception> reception;
    std::shared_ptr<guest::OutgoingGuests> guests;
    std::shared_ptr<MCPCommonOperations> operations;
    std::vector<std::size_t> presented;  // the presentation's alternative: 0 pairing, 1 host, 2 join
    std::vector<std::string> hostChoices;  // the method of each hosting shown
    // These shared pointers keep each model readable after its session has ended or been removed
    // from guests.
    std::vector<std::shared_ptr<guest::GuestConnectionModel>> joined;  // the model of each joining shown
};

// The rows follow the order of the checks in guestExchange: routes, session_id, then the lookup or
// the value. A row aimed at a later check must pass the earlier ones, which is why the code with a
// session_id has the push route on.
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
    // Both routes are set for each row, since the settings of the row before would otherwise carry
    // over.
    for (const auto& c : cases) {
        settings::setEnabled(settings::ConnectionRoute::guest, c.guestRoute, *model->cloudPreferences());
        settings::setEnabled(settings::ConnectionRoute::apns, c.pushRoute, *model->cloudPreferences());
        // A call that unexpectedly succeeds has no failure key and is compared as "succeeded",
        // which matches no row.
        EXPECT_EQ(perform(c.tool, c.arguments).value("failure", "succeeded"), c.failure) << c.name;
    }
    // A refusal must also leave no trace: no hosted entry, no joined session and nothing shown.
    EXPECT_TRUE(reception->entries().empty()) << "nothing hosted";
    EXPECT_TRUE(guests->sessions.get().empty()) << "nothing joined";
    EXPECT_TRUE(presented.empty());
}

// The agent's two tools carry the texts between the sides, and the phases show where each side
// stops for its person: the host in hostApproval before there is an answer, the viewer in
// viewerApproval after taking it.
TEST_F(GuestExchangeToolsTest, AManualExchangeCarriedByTheAgentWaitsForThePersonOnBothSides) {
    // This computer joins: the offer.
    const auto offer = perform(MCPTool::guestGet, {{"kind", "offer"}});
    // An assertion and not an expectation, because the lines after it read the identifier and the
    // code from this result.
    ASSERT_TRUE(offer.contains("code")) << offer.dump();
    const std::string viewerID = offer["session_id"];
    ASSERT_EQ(guests->sessions.get().size(), 1u);
    EXPECT_EQ(guests->sessions.get()[0].id.string(), viewerID);

    // ... and hosts it: the pasted offer waits for the person's approval.
    const auto accepted = perform(MCPTool::guestInput, {{"kind", "offer"}, {"value", offer["code"]}});
    ASSERT_EQ(accepted.value("state", ""), "awaiting_approval") << accepted.dump();
    const std::string hostID = accepted["session_id"];
    ASSERT_EQ(reception->entries().size(), 1u);
    // The model is kept by itself, since the test later approves on it directly, in the person's
    // place.
    const auto host = reception->entries()[0].model;
    EXPECT_EQ(host->phase.get(), Phase::hostApproval);

    // No answer before the person approves; a lower-case identifier is another one.
    EXPECT_EQ(perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", hostID}}).value("failure", ""),
              "The manual guest code is not ready. Complete any comparison in VEXA.");
    std::string lower = hostID;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", lower}}).value("failure", ""),
              "Unknown incoming manual guest session.");
    // No tool can approve, so the test calls the model as the person's confirmation. The answer
    // can be fetched only once the phase is hostAnswer, hence the wait.
    auto approving = spawn(guest::GuestConnectionModel::approve(host, std::nullopt));
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->phase.get() == Phase::hostAnswer; }, std::chrono::seconds(10)));
    const auto answer = perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", hostID}});
    ASSERT_TRUE(answer.contains("code")) << answer.dump();

    // The viewer takes the answer and waits for its own person; the same answer again finds no offer.
    const Json entering{{"kind", "answer"}, {"session_id", viewerID}, {"value", answer["code"]}};
    // Taking the answer moves the session out of viewerOffer, the one phase in which the tool
    // looks for it. That is why the identical second call below fails.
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

// The replaced callback stands in for the session's screen. If the session were shown while still
// idle, two offers would be made for one model; the tool shows it a turn later, when its own offer
// is already under way.
TEST_F(GuestExchangeToolsTest, TheOfferIsTheCallsEvenWhenTheShownSessionWouldMakeOne) {
    // The joined session's screen makes an offer of its own for a session that is still idle when shown.
    operations = std::make_shared<MCPCommonOperations>(
        model, nullptr, reception, guests, [](const MCPCommonOperations::Presentation& p) {
            const auto* join = std::get_if<MCPCommonOperations::Join>(&p);
            // The phase is looked at when the callback runs, not when the presentation was posted.
            if (join && join->guest.model->phase.get() == Phase::idle)
                spawn(guest::GuestConnectionModel::startManualOffer(join->guest.model, join->guest.stunURL));
        });
    const auto offer = perform(MCPTool::guestGet, {{"kind", "offer"}});
    EXPECT_TRUE(offer.contains("code")) << offer.dump();
    ASSERT_EQ(guests->sessions.get().size(), 1u);
    // The returned code must be the one the model holds now, which would not be so if a second
    // offer had replaced it.
    EXPECT_EQ(guests->sessions.get()[0].model->exchange.outboundCode.get(), offer.value("code", ""));
}

// The joined session is shown before its offer is made, so an offer that is cancelled (or fails) leaves the
// person the session to see what became of it.
TEST_F(GuestExchangeToolsTest, TheJoinedSessionIsShownAlsoWhenItsOfferIsCancelled) {
    // The call is spawned and not performed to its end, because the test has to cancel it in the
    // middle.
    const auto outcome = std::make_shared<testing::ToolOutcome>();
    auto call = spawn(testing::performInto(operations, MCPTool::guestGet, {{"kind", "offer"}}, outcome));
    ASSERT_FALSE(outcome->has_value()) << "the offer is on its way";
    // The offer must already have begun at this point. Cancelled earlier, awaitGuestStep would
    // throw before the step without stopping anything, and the model would not reach ended.
    call.cancel();
    // Running the loop delivers the cancellation and also the posted presentation, so both can be
    // checked afterwards.
    ASSERT_TRUE(MainLoop::runUntil([&] { return outcome->has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(failureText((*outcome)->error), "cancelled");
    EXPECT_EQ(presented, std::vector<std::size_t>{2});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0]->phase.get(), Phase::ended) << "the call's exchange stopped";
}

// Invitations on a computer with a pairing identity and a push registration; the test holds (or fails)
// what the viewer's side of an entered invitation posts to the gateway.
struct GuestInvitationToolsTest : GuestExchangeToolsTest {
    // The gateway gets its settings in the constructor, before SetUp creates the session model.
    GuestInvitationToolsTest() { pushGateway->setSettings(signaling::testing::testSettings()); }
    std::shared_ptr<pairing::PairingIdentity> identity() override { return session::testing::identityOn(clock); }
    void SetUp() override {
        GuestExchangeToolsTest::SetUp();
        model->pushExchange().setRegistration(session::PushRegistration{"0123abcd", "sandbox"});
        // Taken by reference, so the clock, the registration and the posting function set below
        // are those the model itself uses.
        auto& services = model->registrationExchange().keyExchangeServices();
        services.clock = clock;
        services.localPushRegistration = [] {
            return std::optional(keyexchange::KeyExchangeBridge::PushRegistration{
                "0123abcd", "sandbox", signaling::APNSGateway::pushTopic(signaling::Role::mac)});
        };
        // Requests end up in this fixture and do not go out to the gateway.
        services.post = [this](signaling::PreparedRequest request) { return post(this, std::move(request)); };
    }
    void TearDown() override {
        // Calls still waiting in post are ended before the base class stops the models and runs
        // the loop, so none of them stays suspended on the fixture.
        for (auto& r : held) r.reject(std::make_exception_ptr(CancellationError()));
        held.clear();
        GuestExchangeToolsTest::TearDown();
    }
    static Task<void> post(GuestInvitationToolsTest* self, signaling::PreparedRequest request) {
        // The request is recorded before a failure is thrown, so a refused post is counted as
        // well.
        self->posted.push_back(std::move(request));
        if (self->postFailure) throw std::runtime_error(*self->postFailure);
        // Without a postFailure the post stays suspended until a test or TearDown rejects it. That
        // holds the viewer's offer on its way for as long as a test needs.
        auto holding = suspendWith<void>([self](Resolver<void> r) { self->held.push_back(r); });
        co_await std::move(holding);
    }
    // The invitation of the hosted entry with that session identifier.
    std::optional<keyexchange::KeyExchangeInvite> hostedInvitation(const std::string& sessionID) const {
        // An unknown identifier and an entry without an invitation both give nullopt, so callers
        // assert on the result before using it.
        for (const auto& entry : reception->entries())
            if (entry.exchangeID.string() == sessionID) return entry.model->keyInvitation.get();
        return std::nullopt;
    }

    std::vector<signaling::PreparedRequest> posted;
    std::optional<std::string> postFailure;
    std::vector<Resolver<void>> held;
};

// Two calls for the same kind must give two entries with different identifiers and codes, and each
// result is compared with the invitation its own entry holds, so that a mix-up between the two
// would be noticed.
TEST_F(GuestInvitationToolsTest, EachInvitationCallHostsANewInvitationWithItsPayload) {
    const auto first = perform(MCPTool::guestGet, {{"kind", "code"}});
    const auto second = perform(MCPTool::guestGet, {{"kind", "code"}});
    ASSERT_TRUE(first.contains("code")) << first.dump();
    ASSERT_TRUE(second.contains("code")) << second.dump();
    EXPECT_NE(first["session_id"], second["session_id"]);
    EXPECT_NE(first["code"], second["code"]);
    ASSERT_EQ(reception->entries().size(), 2u);
    for (const auto& result : {first, second}) {
        SCOPED_TRACE(result.dump());
        // The exact size makes a field added to the result fail the test.
        EXPECT_EQ(result.size(), 3u) << "expires_at, session_id and code";
        const auto invite = hostedInvitation(result["session_id"]);
        ASSERT_TRUE(invite) << "the identifier is the hosted entry's";
        EXPECT_EQ(result["code"], invite->qr);
        // The expected text comes from the same formatter with the same flag as the tool uses, so
        // only the moment itself is compared.
        EXPECT_EQ(result["expires_at"], isoDateUTC(invite->expires, false));
    }
    for (const auto& entry : reception->entries()) {
        EXPECT_EQ(entry.method, guest::GuestExchangeMethod::code);
        EXPECT_EQ(entry.model->phase.get(), Phase::hostInvitation);
    }

    // A QR invitation: its payload, then its guest frames as pictures in order.
    const auto content = performContent(MCPTool::guestGet, {{"kind", "qr"}});
    ASSERT_TRUE(content.is_array()) << content.dump();
    const auto result = Json::parse(content[0]["text"].get<std::string>());
    EXPECT_EQ(result.size(), 3u) << "expires_at, session_id and qr_payload";
    const auto invite = hostedInvitation(result.value("session_id", ""));
    ASSERT_TRUE(invite);
    EXPECT_EQ(result["qr_payload"], invite->qr);
    EXPECT_EQ(reception->entries().back().method, guest::GuestExchangeMethod::qr);
    // The frames are made again from the payload and compared one by one. The text is item 0, so
    // three frames would make four items, with frames[0] at content[1].
    const auto frames = pairing::SignalQR::frames(invite->qr, pairing::SignalQR::Kind::keyGuest);
    ASSERT_EQ(content.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(content[i + 1], qrImageContent(frames[i])) << i;
    EXPECT_EQ(hostChoices, (std::vector<std::string>{"code", "code", "qr"}));

    // An invitation's identifier is no manual exchange's.
    EXPECT_EQ(perform(MCPTool::guestGet, {{"kind", "answer"}, {"session_id", result["session_id"]}}).value("failure", ""),
              "Unknown incoming manual guest session.");
}

// The payloads come from real invitations, so the first two rows fail only because the kind does
// not fit the text. The other two stop at the checks before the reader.
TEST_F(GuestInvitationToolsTest, AnEnteredInvitationIsReadBeforeAnySessionIsJoined) {
    const auto code = perform(MCPTool::guestGet, {{"kind", "code"}}).value("code", "");
    const auto qr = perform(MCPTool::guestGet, {{"kind", "qr"}}).value("qr_payload", "");
    ASSERT_FALSE(code.empty());
    ASSERT_FALSE(qr.empty());
    // The reader's error reaches the agent as localized text, so the expectation is built from the
    // same error and not written out.
    const auto unreadable = pairing::APNSGatewayError(pairing::APNSGatewayFailure::invalidQR).localizedDescription();
    struct Case {
        const char* name;
        Json arguments;
        std::string failure;
    } cases[] = {
        {"a code entered as a QR payload", {{"kind", "qr"}, {"value", code}}, unreadable},
        {"a QR payload entered as a code", {{"kind", "code"}, {"value", qr}}, unreadable},
        {"no value", {{"kind", "code"}}, "Missing guest exchange value."},
        {"a session with an invitation", {{"kind", "code"}, {"session_id", "X"}, {"value", code}},
         "Supply session_id only for a manual answer."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(perform(MCPTool::guestInput, c.arguments).value("failure", "succeeded"), c.failure) << c.name;

    // Past its expiry the invitation is refused with its own reason.
    clock->advance(std::chrono::hours(1));
    // The reader now meets a valid but old invitation, and its reason must differ from that for
    // unreadable text.
    const auto expired = pairing::APNSGatewayError(pairing::APNSGatewayFailure::expired).localizedDescription();
    EXPECT_EQ(perform(MCPTool::guestInput, {{"kind", "code"}, {"value", code}}).value("failure", ""), expired);
    // This holds for all the refusals above together: the reader runs before a session is started,
    // so nothing was joined or posted.
    EXPECT_TRUE(guests->sessions.get().empty()) << "nothing joined";
    EXPECT_TRUE(posted.empty());
}

// With post held, the call stays in its wait and can be cancelled there for both kinds. The last
// part lets the gateway fail instead.
TEST_F(GuestInvitationToolsTest, AnEnteredInvitationJoinsThroughTheGatewayAndACancelledCallStopsIt) {
    for (const char* kind : {"code", "qr"}) {
        SCOPED_TRACE(kind);
        const auto issued = perform(MCPTool::guestGet, {{"kind", kind}});
        const std::string text = issued.value(std::string(kind) == "qr" ? "qr_payload" : "code", "");
        ASSERT_FALSE(text.empty()) << issued.dump();
        // Issuing the invitation has itself shown the host, so the lists are emptied to count only
        // what the entering call does.
        presented.clear();
        posted.clear();

        // The call waits while the viewer's offer is on its way to the host; cancelling it ends the exchange.
        const auto outcome = std::make_shared<testing::ToolOutcome>();
        // The text is wrapped in an ideographic space, a Unicode line separator and ordinary line
        // ends, so the join works only if all of them are trimmed.
        auto call = spawn(testing::performInto(
            operations, MCPTool::guestInput, {{"kind", kind}, {"value", "\u3000\n " + text + " \u2028\r\n"}}, outcome));
        // The wait also ends when the call does, so an early failure is reported at once and not
        // after 20 seconds.
        ASSERT_TRUE(MainLoop::runUntil([&] { return !posted.empty() || outcome->has_value(); }, std::chrono::seconds(20)));
        ASSERT_FALSE(outcome->has_value()) << failureText((*outcome)->error);
        ASSERT_EQ(guests->sessions.get().size(), 1u);
        // A copy, so the model can still be read once the session is no longer listed.
        const auto session = guests->sessions.get()[0];
        EXPECT_EQ(session.method, kind);
        EXPECT_EQ(session.model->phase.get(), Phase::viewerOffer);
        EXPECT_EQ(presented, std::vector<std::size_t>{2}) << "the joined session is shown";
        call.cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return outcome->has_value(); }, std::chrono::seconds(5)));
        EXPECT_EQ(failureText((*outcome)->error), "cancelled");
        EXPECT_EQ(session.model->phase.get(), Phase::ended) << "the call's exchange stopped";
        // The post of the cancelled call is ended here, so that the next round starts with nothing
        // held.
        for (auto& r : held) r.reject(std::make_exception_ptr(CancellationError()));
        held.clear();
        // The ended session is taken out, as the next round again expects exactly one.
        guests->removeFinished();
    }

    // A gateway that refuses the offer ends the exchange, and the call fails with the model's reason.
    const auto code = perform(MCPTool::guestGet, {{"kind", "code"}}).value("code", "");
    // Set only after the invitation has been issued, so the failure falls on the viewer's offer.
    postFailure = "gateway down";
    joined.clear();
    // The exchange has ended as well, yet the gateway's own words must come back and not the
    // general message for an ended exchange.
    EXPECT_EQ(perform(MCPTool::guestInput, {{"kind", "code"}, {"value", code}}).value("failure", ""), "gateway down");
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0]->phase.get(), Phase::ended);
    EXPECT_EQ(joined[0]->exchange.errorMessage.get(), "gateway down");
}

}  // namespace
}  // namespace vexa::agent
