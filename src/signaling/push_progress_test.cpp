/*
 * Pins the numbers and names of the stages, the log lines and limits of the store, the choice of
 * push environment, and how an incoming exchange compares and settles. The store's tests share a
 * fixture that gives each a fresh log, clock and store, with a watch on the log that collects the
 * messages. Many expectations hold the exact text of a line, so rewording one in the store fails
 * them. Renewing the watch separates one step of a test from the next.
 */
#include "signaling/push_progress.h"

#include <gtest/gtest.h>

#include "signaling/incoming_push_exchange.h"
#include "signaling/testing/test_support.h"

namespace vexa::signaling {
namespace {

using Plain = PushProgressStage::Plain;
using Failure = PushProgressStage::Failure;

// The order of the members matters: `store` and `watch` are built on `log`, and `store` on
// `clock`, so those two must be declared before them to be built first and destroyed last.
class PushProgressTest : public ::testing::Test {
protected:
    DebugLogStore log{TimeZone::fixedOffset(0)};
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    PushProgressStore store{log, clock};
    Date date = Date(std::chrono::seconds(1'900'000'000));
    std::optional<testing::LogWatch> watch{std::in_place, log};
    std::vector<std::string> lines() { return watch->messages(); }
    // Replaces the watch, destroying the old one first. The tests count on the new one starting
    // with no messages.
    void clearLines() { watch.emplace(log); }
};

// Checks both ends of the two ranges, 0 to 17 and 18 to 31, so a stage added or removed in either
// enum shows up here. The two texts probe the name tables inside their ranges: duplicatePending is
// entry 13 of the failures.
TEST_F(PushProgressTest, StagesNumbersAndTexts) {
    EXPECT_EQ(PushProgressStage::failed(Failure::prepareOffer).number(), 0);
    EXPECT_EQ(PushProgressStage::failed(Failure::protocolVersion).number(), 17);
    EXPECT_EQ(PushProgressStage(Plain::requestingToken).number(), 18);
    EXPECT_EQ(PushProgressStage(Plain::cancelled).number(), 31);
    EXPECT_EQ(PushProgressStage::failed(Failure::duplicatePending).text(), "failed.duplicatePending");
    EXPECT_EQ(PushProgressStage(Plain::tokenRegisteredWithStaleRoute).text(), "tokenRegisteredWithStaleRoute");
    for (Plain settled : {Plain::answerVerified, Plain::pushAnswerAccepted, Plain::cancelled})
        EXPECT_FALSE(PushProgressStage(settled).mayAdvance());
    EXPECT_TRUE(PushProgressStage(Plain::sendingAnswer).mayAdvance());
}

// Covers both ways to be final, a failure and a cancellation, and the calls that must leave no
// trace.
TEST_F(PushProgressTest, AttemptsMoveForwardUntilSettled) {
    const Uuid id = store.beginAttempt(PushDirection::outgoing, date);
    store.advance(Plain::sendingPushOffer, id, date);
    store.advance(PushProgressStage::failed(Failure::sendOffer), id, date);
    store.advance(Plain::waitingForAnswer, id, date);  // a failure stays
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "push.preparingOffer direction=outgoing attempt=" + id.string(),
                           "push.sendingPushOffer attempt=" + id.string(),
                           "push.failed.sendOffer attempt=" + id.string(),
                       }));
    // The stored line carries the date handed to `advance`, not the time of the store's clock.
    EXPECT_EQ(log.entries().back().line,
              log.formatLine("push.failed.sendOffer attempt=" + id.string(), std::nullopt, date));

    clearLines();
    const Uuid other = store.beginAttempt(PushDirection::incoming, date);
    store.advance(Plain::offerReceived, other, date);  // the stage it has
    store.advance(Plain::cancelled, other, date);
    store.advance(Plain::offerVerified, other, date);  // cancelled stays
    store.advance(Plain::offerVerified, std::nullopt, date);
    store.advance(Plain::offerVerified, Uuid::random(), date);
    // One line from the beginning and one from the cancellation. The other four calls write
    // nothing: the same stage again, a settled attempt, no identifier and an unknown one.
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(PushProgressTest, KeepsTheSixteenNewestAttempts) {
    const Uuid first = store.beginAttempt(PushDirection::outgoing, date);
    // Sixteen more make seventeen, so the last of them pushes out `first`; advancing it must then
    // be silent.
    for (int i = 0; i < 16; ++i) store.beginAttempt(PushDirection::outgoing, date);
    EXPECT_EQ(store.attempts().size(), 16u);
    clearLines();
    store.advance(Plain::sendingPushOffer, first, date);
    EXPECT_TRUE(lines().empty());
}

// The registration comes first because an incoming attempt takes its destination from it as it
// begins; the outgoing line has none.
TEST_F(PushProgressTest, DestinationsAndDeliveries) {
    store.recordRegistration(Plain::tokenRegistered, "0123456789abcdef");
    EXPECT_EQ(store.localDestinationID(), "0123456789ABCDEF");
    const Uuid incoming = store.beginAttempt(PushDirection::incoming, date);
    const Uuid outgoing = store.beginAttempt(PushDirection::outgoing, date);
    auto all = lines();
    EXPECT_EQ(all[0], "push.registration.tokenRegistered destination=0123456789ABCDEF");
    EXPECT_EQ(all[1],
              "push.offerReceived direction=incoming attempt=" + incoming.string() + " destination=0123456789ABCDEF");
    EXPECT_EQ(all[2], "push.preparingOffer direction=outgoing attempt=" + outgoing.string());

    clearLines();
    // Eleven digits, seventeen digits, and sixteen characters of which the last is no hexadecimal
    // digit: one below the range, one above it and one of the right length.
    for (const char* bad : {"0123456789a", "0123456789abcdef0", "0123456789abcdeg"})
        store.recordDestination(bad, outgoing);
    store.recordDestination("abcdef012345", std::nullopt);
    store.recordDestination("abcdef012345", outgoing);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"push.destination attempt=" + outgoing.string() + " destination=ABCDEF012345"});
    // Eleven digits are refused, and the refusal also clears the destination registered earlier.
    store.recordRegistration(Plain::tokenRegistered, "0123456789a");
    EXPECT_FALSE(store.localDestinationID().has_value());

    clearLines();
    // Seven calls keep four identifiers: the second d1 is a repeat, d5 comes after the limit of
    // four, and the last one holds a blank. Each kept one gives one line.
    for (const char* id : {"d1", "d2", "d1", "d3", "d4", "d5", "with blank"}) store.recordDelivery(id, outgoing);
    // The outgoing attempt was begun last, so it stands in front.
    EXPECT_EQ(store.attempts().front().deliveryIDs, (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
    EXPECT_EQ(lines().size(), 4u);
    EXPECT_EQ(lines()[0], "push.apple.delivery attempt=" + outgoing.string() + " deliveryID=d1");
}

TEST(PushEnvironment, FromTheEntitlement) {
    EXPECT_EQ(apnsEnvironment(std::string("development")), "sandbox");
    EXPECT_EQ(apnsEnvironment(std::string("production")), "production");
    EXPECT_EQ(apnsEnvironment(std::nullopt), "production");
}

TEST(IncomingPushExchange, ComparesAllFieldsAndSettles) {
    const Date t = Date(std::chrono::seconds(1'900'000'000));
    IncomingPushExchange a{Uuid::random(), std::string(32, 'A'), t,
                           Uuid::random(), Bytes(32, 1),         IncomingPushExchange::Accepted{t, t}};
    IncomingPushExchange b = a;
    EXPECT_EQ(a, b);
    // Only the second date inside the answer differs, by one second, which shows that equality
    // reaches into the answer's own fields.
    b.answer = IncomingPushExchange::Accepted{t, t + std::chrono::seconds(1)};
    EXPECT_NE(a, b);
    using E = IncomingPushExchange;
    // Each of these answers is final, so a later cancellation must leave it alone. The cancelled
    // one is included to show that a second cancellation does not move its date from t to t + 5 s.
    for (const E::Answer& settled : std::vector<E::Answer>{E::Accepted{t, t}, E::PreparationFailed{t, "x"},
                                                           E::Failed{t, t, "y"}, E::Cancelled{t}}) {
        E e = a;
        e.answer = settled;
        EXPECT_TRUE(e.isSettled());
        e.cancel(t + std::chrono::seconds(5));
        EXPECT_EQ(e.answer, settled);
    }
    E open = a;
    // An answer still being sent is open, so here the cancellation does replace it, with the date
    // it was given.
    open.answer = E::Sending{t};
    EXPECT_FALSE(open.isSettled());
    open.cancel(t + std::chrono::seconds(5));
    EXPECT_EQ(open.answer, E::Answer(E::Cancelled{t + std::chrono::seconds(5)}));
}

}  // namespace
}  // namespace vexa::signaling
