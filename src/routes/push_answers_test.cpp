// An answer that comes back by push reaches only the link that awaits it.
#include "routes/outgoing_connections.h"
#include "session/testing/test_support.h"

namespace vexa::routes {
namespace {

using session::Phase;
using session::SessionModel;

class PushAnswerTest : public session::testing::SessionTest {};

TEST_F(PushAnswerTest, AnAnswerReachesTheLinkThatAwaitsIt) {
    auto viewer = session::testing::identityOn(clock);
    auto host = session::testing::identityOn(clock);
    session::testing::pair(*viewer, *host);
    auto c = configuration(viewer);
    c.outgoingPeerFingerprint = host->fingerprint();
    auto link = SessionModel::create(c);
    link->setUsesSTUN(false);
    auto preparing = session::testing::start(SessionModel::prepareOffer(link, std::nullopt));
    transportOf(*link).describe("v=0\r\ns=offer\r\n");
    ASSERT_TRUE(preparing->waitFor());
    // Without this mark handlePushNotification would pass the link over, even though its phase is
    // awaitingAnswer.
    link->pushExchange().setAwaitingBilateralAnswer(true);
    const Uuid offer = *link->offerID();
    // The host's side signs a real answer to this very offer, so the refused cases below fail for
    // their kind, id or missing text and not because the answer itself is bad.
    auto copy = host->sessionCopy(true);
    const auto verified = copy->verifyOffer(link->outboundSignal());
    const std::string answer = copy->signAnswer("v=0\r\ns=answer\r\n", verified.id);

    auto connections = OutgoingConnections::create(makeModel(viewer));
    // The link is put straight into the list, under the host's fingerprint, so no connection has
    // to be made first.
    connections->links.set({{host->fingerprint(), "host", link}});
    struct Case {
        const char* name;
        nlohmann::json payload;
        bool taken;
    };
    // The order matters: all cases share one link, and the accepted one moves it to connecting.
    // Placed earlier, it would make the later checks for awaitingAnswer fail.
    const std::vector<Case> cases = {
        {"another kind", {{"kind", "offer"}, {"session", offer.string()}, {"s", answer}}, false},
        {"another offer", {{"kind", "answer"}, {"session", Uuid::random().string()}, {"s", answer}}, false},
        {"no answer text", {{"kind", "answer"}, {"session", offer.string()}}, false},
        {"not an id", {{"kind", "answer"}, {"session", "nope"}, {"s", answer}}, false},
        {"the awaited answer", {{"kind", "answer"}, {"session", offer.string()}, {"s", answer}}, true},
    };
    for (const auto& k : cases) {
        auto handled = session::testing::start(connections->handlePushNotification(k.payload));
        ASSERT_TRUE(handled->waitFor()) << k.name;
        // A task that finished without a value counts as not taken.
        EXPECT_EQ(handled->value.value_or(false), k.taken) << k.name;
        EXPECT_EQ(link->phase.get(), k.taken ? Phase::connecting : Phase::awaitingAnswer) << k.name;
    }
}

}  // namespace
}  // namespace vexa::routes
