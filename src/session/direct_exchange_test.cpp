// The offering side of a direct route.
#include "session/direct_connection.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using settings::ConnectionRoute;
using testing::SessionTest;
using Stage = ConnectionProgress::Stage;

// A direct connection whose answer the test scripts.
struct ScriptedConnection : DirectConnection {
    // Left empty, the exchange fails with a connection reset after the offer was reported as sent.
    std::function<std::string(const std::string& offer)> reply;
    std::vector<std::string> offers;
    bool sendsTheOtherText = false;
    int closes = 0;
    Task<std::string> exchange(std::string offer, std::function<void()> sent) override {
        offers.push_back(offer);
        // Reported before the outcome, as the interface demands, so the model reaches the waiting
        // stage even in the failing case.
        if (sent) sent();
        // On Linux this error has the value 104, the code the table below expects in the log. As
        // the function is a coroutine, the exception surfaces where the model awaits the answer.
        if (!reply) throw std::system_error(std::make_error_code(std::errc::connection_reset));
        co_return reply(offer);
    }
    void close() override { ++closes; }
    // Only system errors carry a code. A failed verification gives -1 here.
    int errorCode(std::exception_ptr error) const override {
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error& e) {
            return e.code().value();
        } catch (...) {
            return -1;
        }
    }
};

class DirectTest : public SessionTest {
public:
    void SetUp() override {
        SessionTest::SetUp();
        identity = testing::identityOn(clock);
        host = testing::identityOn(clock);
        stranger = testing::identityOn(clock);
        testing::pair(*identity, *host);
        // The stranger is paired with the viewer as well, because answerFrom has the signer verify
        // the viewer's offer before it signs. What makes its answer a forgery is that the call was
        // meant for the host.
        testing::pair(*stranger, *identity);
        settings::setEnabled(ConnectionRoute::lan, true, *preferences);
        settings::setEnabled(ConnectionRoute::hotspot, true, *preferences);
    }
    std::shared_ptr<SessionModel> viewer(Role role = Role::mac) {
        auto c = configuration(identity, role);
        // connectDirectly gives up at once unless the session is bound to the peer it is asked to
        // call.
        c.outgoingPeerFingerprint = host->fingerprint();
        auto m = SessionModel::create(c);
        transportOf(*m).autoDescription = "v=0\r\ns=offer\r\n";
        return m;
    }
    // Plays the peer's side: the signer verifies the offer and signs a reply that carries the
    // offer's id, which the viewer checks. With `refusal` set it signs a rejection instead, which
    // also carries the offer's deadline.
    std::string answerFrom(pairing::PairingIdentity& signer, const std::string& offer,
                           std::optional<pairing::ConnectionRejectionReason> refusal = std::nullopt) {
        auto copy = signer.sessionCopy(true);
        const auto verified = copy->verifyOffer(offer);
        if (refusal) return copy->signRejection(verified.id, verified.deadline, *refusal);
        return copy->signAnswer("v=0\r\ns=answer\r\n", verified.id);
    }
    // Starts the attempt without waiting for it, so a test can drive the phase or the clock
    // meanwhile. The host and the hotspot addresses are passed whatever the route.
    std::shared_ptr<testing::Outcome<bool>> connect(const std::shared_ptr<SessionModel>& m, LocalDirectRoute route,
                                                    std::shared_ptr<ScriptedConnection> c) {
        return testing::start(SessionModel::connectDirectly(
            m, host->fingerprint(), HotspotICEAddresses{"10.0.0.1", "10.0.0.2"}, route, std::move(c)));
    }
    std::shared_ptr<pairing::PairingIdentity> identity, host, stranger;
};

TEST_F(DirectTest, AVerifiedAnswerConnectsAndEndsTheRouteSearch) {
    auto m = viewer();
    auto c = std::make_shared<ScriptedConnection>();
    c->reply = [this](const std::string& offer) { return answerFrom(*host, offer); };
    const auto mark = testing::logMark();
    auto done = connect(m, LocalDirectRoute::sameNetwork, c);
    // At this point the answer has been accepted and the attempt waits for the phase to change.
    // The connected event emitted further down is what releases it.
    MainLoop::runUntil([&] { return m->phase.get() == Phase::connecting; }, std::chrono::seconds(2));
    ASSERT_EQ(m->phase.get(), Phase::connecting);
    EXPECT_EQ(transportOf(*m).accepted, std::vector<std::string>{"v=0\r\ns=answer\r\n"});
    EXPECT_EQ(transportOf(*m).descriptions.at(0).addresses, (HotspotICEAddresses{"10.0.0.1", "10.0.0.2"}));
    // The sameNetwork route is recorded under the lan switch.
    EXPECT_EQ(testing::exchangeState(*m).registeredConnectionRoute, ConnectionRoute::lan);
    EXPECT_TRUE(testing::logged(mark, "direct.offer.sent session=" + testing::exchangeState(*m).offerID->string()));
    transportOf(*m).emit(testing::connected("host"));
    ASSERT_TRUE(done->waitFor());
    EXPECT_TRUE(*done->value);
    EXPECT_EQ(m->phase.get(), Phase::connected);
    EXPECT_TRUE(testing::logged(
        mark, "direct.ice.connected route=sameNetwork session=" + testing::exchangeState(*m).offerID->string()));
}

// Each row runs one attempt on a fresh model and checks the result, whether an offer went out and,
// where given, a log line. A result of true means the search ends, false that another route may
// follow.
TEST_F(DirectTest, OutcomesOfTheExchange) {
    struct Row {
        const char* name;
        Role role;
        LocalDirectRoute route;
        bool lanSwitch;
        std::function<std::string(DirectTest&, const std::string&)> reply;  // none: the exchange fails
        bool result;
        bool offered;
        const char* line;  // logged on the way, if any
    };
    // In the first row both switches are on, so it is the role check that returns true. In the
    // second the lan switch is off, which is tested earlier and returns false. Neither reaches the
    // connection, so no offer is recorded.
    const Row rows[] = {
        {"a Mac never uses the hotspot route", Role::mac, LocalDirectRoute::hotspot, true, nullptr, true, false,
         nullptr},
        {"route switched off", Role::mac, LocalDirectRoute::sameNetwork, false, nullptr, false, false, nullptr},
        {"the exchange fails", Role::mac, LocalDirectRoute::sameNetwork, true, nullptr, false, true,
         "direct.exchange.failed route=sameNetwork code=104"},
        {"a forged answer is refused", Role::mac, LocalDirectRoute::sameNetwork, true,
         [](DirectTest& t, const std::string& offer) { return t.answerFrom(*t.stranger, offer); }, false, true,
         "direct.exchange.failed route=sameNetwork"},
        {"a busy peer ends the search", Role::mac, LocalDirectRoute::sameNetwork, true,
         [](DirectTest& t, const std::string& offer) {
             // A properly signed refusal is final: the result is true although nothing connected,
             // unlike the forged answer above, which returns false.
             return t.answerFrom(*t.host, offer, pairing::ConnectionRejectionReason::capacity);
         },
         true, true, nullptr},
    };
    for (const auto& row : rows) {
        // Set before the attempt starts, because the switch is the first thing connectDirectly
        // checks.
        settings::setEnabled(ConnectionRoute::lan, row.lanSwitch, *preferences);
        auto m = viewer(row.role);
        auto c = std::make_shared<ScriptedConnection>();
        if (row.reply) c->reply = [this, &row](const std::string& offer) { return row.reply(*this, offer); };
        const auto mark = testing::logMark();
        auto done = connect(m, row.route, c);
        ASSERT_TRUE(done->waitFor()) << row.name;
        EXPECT_EQ(*done->value, row.result) << row.name;
        EXPECT_EQ(!c->offers.empty(), row.offered) << row.name;
        if (row.line) {
            bool found = false;
            // Only entries after the mark count, so a line logged by an earlier row cannot satisfy
            // this one. A partial match is enough, which lets the forged row leave out the code.
            for (const auto& e : DebugLogStore::shared().entries())
                if (e.id > mark && e.line.find(row.line) != std::string::npos) found = true;
            EXPECT_TRUE(found) << row.name;
        }
        if (row.offered) {
            EXPECT_NE(m->phase.get(), Phase::connected) << row.name;
            EXPECT_TRUE(transportOf(*m).accepted.empty()) << row.name;  // nothing forged reaches the page
        }
    }
    settings::setEnabled(ConnectionRoute::lan, true, *preferences);
}

// Beyond ending the search, the reason the peer signed must stay readable in the exchange state
// after the abort.
TEST_F(DirectTest, ARefusalIsPublished) {
    auto m = viewer();
    auto c = std::make_shared<ScriptedConnection>();
    c->reply = [this](const std::string& offer) {
        return answerFrom(*host, offer, pairing::ConnectionRejectionReason::capacity);
    };
    auto done = connect(m, LocalDirectRoute::sameNetwork, c);
    ASSERT_TRUE(done->waitFor());
    EXPECT_TRUE(*done->value);
    EXPECT_EQ(testing::exchangeState(*m).connectionRejectionReason.get(), pairing::ConnectionRejectionReason::capacity);
}

// The answer is accepted but no connected event ever follows, so only the deadline can end the
// wait.
TEST_F(DirectTest, AConnectionThatDoesNotComeUpInEightSecondsFallsBack) {
    auto m = viewer();
    auto c = std::make_shared<ScriptedConnection>();
    c->reply = [this](const std::string& offer) { return answerFrom(*host, offer); };
    const auto mark = testing::logMark();
    auto done = connect(m, LocalDirectRoute::sameNetwork, c);
    MainLoop::runUntil([&] { return m->phase.get() == Phase::connecting; }, std::chrono::seconds(2));
    // Read while the exchange still stands, since the expected log line names this offer and the
    // state may be gone after the failure.
    const auto offer = testing::exchangeState(*m).offerID->string();
    // The test clock is moved by hand, so the eight seconds pass at once. This has to come after
    // the connecting phase, as the deadline does not run before it.
    clock->advance(8s);
    ASSERT_TRUE(done->waitFor());
    // False, not true: the attempt was neither cancelled nor replaced, so the next route gets its
    // turn.
    EXPECT_FALSE(*done->value);
    EXPECT_TRUE(testing::logged(mark, "direct.ice.failed route=sameNetwork session=" + offer));
}

// Calls directOfferSent directly, so the route, text, progress and phase it checks are set by hand
// first. A different text leaves the stage at sendingOffer; the matching one moves it to
// waitingForAnswer.
TEST_F(DirectTest, OnlyTheSentOfferAdvancesTheStage) {
    auto m = viewer();
    testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::lan;
    testing::exchangeState(*m).outbound.set("OFFER");
    testing::exchangeState(*m).connectionProgress.set(ConnectionProgress{
        OutgoingSignalingMethod::local(LocalDirectRoute::sameNetwork), false, std::nullopt, Stage::sendingOffer});
    m->setPhase(Phase::awaitingAnswer);
    m->directOfferSent("ANOTHER");
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, Stage::sendingOffer);
    m->directOfferSent("OFFER");
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, Stage::waitingForAnswer);
}

}  // namespace
}  // namespace vexa::session
