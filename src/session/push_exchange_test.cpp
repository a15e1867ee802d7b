// The push route on the test clock: the gate of incoming offers, parked offers, declined offers, the
// answer and its deadline, the stored route lookups, and the outgoing offer with its re-sends.
#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"
#include "signaling/gateway.h"
#include "signaling/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using pairing::APNSGatewayError;
using settings::ConnectionRoute;
using signaling::RouteDirection;
using testing::SessionTest;
using Failure = signaling::PushProgressStage::Failure;
using Plain = signaling::PushProgressStage::Plain;
using Stage = signaling::PushProgressStage;
using Exchange = signaling::IncomingPushExchange;

// 4 + 60 = 64 hex digits, so 32 bytes once decoded. The tests use the token both as this text, in
// `PushRegistration` and in grants, and as bytes through `hexDecode`. Both forms must name the
// same device, or the stored routes stop matching the registration.
const std::string token = "00ab" + std::string(60, 'c');

// One answer as the model handed it to its sender. It is recorded before the send is held or
// fails, so an entry proves that forwarding was tried, not that it succeeded.
struct SentAnswer {
    std::string signal;
    Uuid session;
    Date expiry;
};

// Runs real session models against senders that only record. The members below the helpers are
// switches read by those senders and by the transport factory, so a test sets them before the step
// they are to influence, and a table test has to put them back between its cases.
class PushTest : public SessionTest {
protected:
    // The base class goes first because the identities are built on its clock. Both identities
    // live for the whole test, so pairings and used offers carry over from one case of a table to
    // the next.
    void SetUp() override {
        SessionTest::SetUp();
        host = testing::identityOn(clock);
        viewer = testing::identityOn(clock);
        testing::pair(*host, *viewer);
    }

    // The digest that ties a stored route to one token and environment. It is the default for
    // `storeRoute` and matches `PushRegistration{token, "sandbox"}`. Cases that need a mismatch
    // store plain text such as "older" instead.
    static std::string registrationText() {
        return signaling::APNSGateway::base64URL(signaling::APNSGateway::registrationDigest(token, "sandbox"));
    }
    // A stored route to `peer` whose grant `peer` made for this direction.
    void storeRoute(const pairing::PairingIdentity& peer, RouteDirection direction,
                    std::optional<bool> bilateral = true, std::optional<std::string> registration = registrationText(),
                    std::string sender = "sender") {
        signaling::Grant grant;
        // The grant is owned by the peer's signing key and, further down, signed by the same peer,
        // so owner and signature agree. The lookups are then tested on direction, registration and
        // pairing alone.
        grant.owner = signaling::APNSGateway::base64URL(peer.signing().publicKey().raw());
        grant.sender = std::move(sender);
        grant.token = token;
        grant.topic = "dev.quenmor.vexa-mac";
        grant.environment = "sandbox";
        // The purpose is what distinguishes the two directions inside the signed grant. An
        // outgoing grant goes without it, and the lookup case "grant of the other direction"
        // counts on that when it files an outgoing route under the incoming key.
        if (direction == RouteDirection::incoming) grant.purpose = "bilateral-answer";
        const auto envelope =
            signaling::APNSGateway::signedEnvelope(grant.toJson(), signaling::SigningPurpose::pushGrant, peer);
        // The key is the pair of fingerprint and direction, so storing again replaces the earlier
        // route. Cases use this to swap the good route from `mac()` for an outdated or
        // non-bilateral one.
        routes->routes[{peer.fingerprint(), direction}] =
            signaling::APNSRoute{peer.fingerprint(), "https://gateway.test/push", envelope, registration, bilateral};
    }

    // The text, id and date are taken by value because the coroutine can be suspended long after
    // its caller returned. The fixture is held as a plain pointer and must outlive a held send.
    static Task<void> recordAnswer(PushTest* test, std::string signal, Uuid session, Date expiry) {
        test->sent.push_back({std::move(signal), session, expiry});
        // With `holdSends` set the coroutine stops here until the test resolves the stored
        // resolver, which makes the state between "sending" and "accepted" observable.
        if (test->holdSends) {
            auto hold = [test](Resolver<void> r) { test->heldSends.push_back(r); };
            co_await suspendWith<void>(std::move(hold));
        }
        // The failure is read after the hold, not at the start. A test can therefore let the send
        // begin, change the world, set `sendFailure` and then resolve, which produces a late
        // failure.
        if (test->sendFailure) std::rethrow_exception(test->sendFailure);
    }
    static Task<std::optional<std::string>> recordOffer(PushTest* test, std::string signal) {
        // Recorded ahead of the failure check, so a refused send still counts. That is why the
        // re-send case "gateway refuses" expects 4 entries along with 3 logged failures.
        test->offersSent.push_back(std::move(signal));
        if (test->sendFailure) std::rethrow_exception(test->sendFailure);
        // The returned text ends up among the attempt's `deliveryIDs`.
        co_return test->delivery;
    }
    SessionModel::Configuration pushConfiguration(std::shared_ptr<pairing::PairingIdentity> identity) {
        auto c = configuration(std::move(identity));
        // The lambda is not a coroutine itself. It returns the task of a static function that has
        // its own copies of the arguments, so the suspended send does not depend on the lambda's
        // captures.
        c.sendPushAnswer = [this](std::string signal, Uuid session, Date expiry, signaling::APNSRoute,
                                  std::shared_ptr<pairing::PairingIdentity>) {
            return recordAnswer(this, std::move(signal), session, expiry);
        };
        c.sendPushSignal = [this](std::string signal, Date, signaling::APNSRoute,
                                  std::shared_ptr<pairing::PairingIdentity>) {
            return recordOffer(this, std::move(signal));
        };
        // The base factory is copied out before the member is overwritten. Calling
        // `c.makeTransport` from inside the new lambda would make the wrapper call itself.
        auto make = c.makeTransport;
        c.makeTransport = [this, make] {
            auto t = make();
            // `autoDescribe` is read when a transport is made. Changing it later leaves existing
            // transports as they are, so tests that change their mind also set or reset
            // `autoDescription` on the transport itself. The cast requires the base factory to
            // produce a `ScriptedTransport`.
            if (autoDescribe) static_cast<testing::ScriptedTransport&>(*t).autoDescription = "v=0\r\ns=page\r\n";
            return t;
        };
        return c;
    }
    // The Mac's own model, registered for push, with an incoming route from the viewer.
    std::shared_ptr<SessionModel> mac(bool concurrent = false) {
        // Each call stores the viewer's matching route again. A case that wants a missing or
        // different route has to change it after calling this helper, otherwise its arrangement is
        // overwritten.
        storeRoute(*viewer, RouteDirection::incoming);
        auto m = SessionModel::create(pushConfiguration(host));
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        // When true, an incoming offer is answered by a separate session that
        // `incomingRegisteredSession` finds by fingerprint. When false, the returned model answers
        // by itself and its own phase changes.
        testing::incomingState(*m).concurrentRegisteredReception = concurrent;
        // With STUN off, the address setting plays no part in preparing an answer. The cases about
        // malformed addresses turn it on themselves.
        testing::exchangeState(*m).useSTUN.set(false);
        return m;
    }
    // A signed offer of `from` to the Mac.
    std::string offerFrom(const pairing::PairingIdentity& from) {
        // This uses the plain configuration, not `pushConfiguration`, so making an offer leaves
        // nothing in `sent` or `offersSent`. The sender works on a session copy of the identity.
        auto c = configuration(from.sessionCopy(false));
        c.outgoingPeerFingerprint = host->fingerprint();
        auto m = SessionModel::create(c);
        testing::exchangeState(*m).useSTUN.set(false);
        // The preparation is started first and the transport is described second. The offer waits
        // for the page's description, and `waitFor` then lets it finish.
        auto done = testing::start(SessionModel::prepareOffer(m, std::nullopt));
        transportOf(*m).describe("v=0\r\ns=offer\r\n");
        EXPECT_TRUE(done->waitFor());
        // Keeps the offering model alive after the return. Tests reach it through
        // `offering.back()`, either to feed it the Mac's reply or to switch its route off.
        offering.push_back(m);
        return testing::exchangeState(*m).outbound.get();
    }
    struct Gate {
        Uuid attempt;
        std::shared_ptr<testing::Outcome<bool>> result;
    };
    Gate gate(const std::shared_ptr<SessionModel>& m, std::string signal) {
        // The attempt is opened here and its id passed in, so the test can look up the stage of
        // exactly this offer even when several offers went through the same model.
        const Uuid attempt =
            m->pushExchange().progress()->beginAttempt(signaling::PushDirection::incoming, clock->now());
        // The drain runs the work up to its next real wait. With a held send or a transport that
        // gives no description, `result` is still unfinished on return, and the test completes it
        // later.
        auto result = testing::start(PushExchange::handleIncomingOffer(m, std::move(signal), clock->now(), attempt));
        MainLoop::drain();
        return {attempt, result};
    }
    // Gives no value when the id is not among the attempts, so a comparison with an expected stage
    // fails instead of reading another attempt.
    static std::optional<Stage> stageOf(const SessionModel& m, const Uuid& attempt) {
        for (const auto& a : m.pushExchange().progress()->attempts())
            if (a.id == attempt) return a.stage;
        return std::nullopt;
    }
    // Moves the clock and runs what became due on the main loop. Tests that only need a later date
    // call `clock->setDate` directly, which does no drain.
    void advance(Duration by) {
        clock->advance(by);
        MainLoop::drain();
    }

    std::shared_ptr<pairing::PairingIdentity> host, viewer;
    std::vector<std::shared_ptr<SessionModel>> offering;
    std::vector<SentAnswer> sent;
    std::vector<std::string> offersSent;
    // One resolver per held send, in the order of the sends. Resolving `heldSends[0]` lets the
    // first one continue.
    std::vector<Resolver<void>> heldSends;
    // Null means that sends succeed. Answers and offers share it, so a loop over cases has to
    // reset it before the next case.
    std::exception_ptr sendFailure;
    std::optional<std::string> delivery = "DELIVERY";
    bool holdSends = false;
    bool autoDescribe = true;
};

// --- the gate ---------------------------------------------------------------------------------------------

TEST_F(PushTest, EveryRefusalOfTheGateHasItsStageAndLogLine) {
    // `arrange` gets the model by reference to its shared pointer because two of the cases replace
    // the model altogether. It returns the signal to judge. An empty `log` means that the log is
    // not checked for that case.
    struct Case {
        const char* name;
        std::function<std::string(std::shared_ptr<SessionModel>&)> arrange;
        Stage stage;
        std::optional<std::string> log;
    };
    // The first and third case sit on either side of the size limit. "GTS1." is 5 characters: with
    // `maximumPushSignalBytes - 4` more the signal is one over the limit and is refused as an
    // envelope. With `maximumPushSignalBytes - 5` it fits exactly and fails only at verification.
    const std::vector<Case> cases = {
        {"longer than a push carries", [](auto&) { return "GTS1." + std::string(maximumPushSignalBytes - 4, 'A'); },
         Stage::failed(Failure::invalidOffer), "push.offer.invalid-envelope"},
        {"not a signal", [](auto&) { return std::string("hello"); }, Stage::failed(Failure::invalidOffer),
         "push.offer.invalid-envelope"},
        {"as long as a push carries", [](auto&) { return "GTS1." + std::string(maximumPushSignalBytes - 5, 'A'); },
         Stage::failed(Failure::verifyOffer), "push.offer.verification-failed"},
        {"declined, on a busy model",
         [this](auto& m) {
             const auto offer = offerFrom(*viewer);
             // The model is both declined for this offer and connected. The expected stage is
             // cancelled rather than an active session, which fixes the order: the declined table
             // is consulted before the busy check.
             m->pushExchange().recordDeclinedOffer(offer);
             m->setPhase(Phase::connected);
             return offer;
         },
         Plain::cancelled, std::nullopt},
        {"a link model",
         [this](auto& m) {
             auto c = pushConfiguration(host);
             // A model with an outgoing peer refuses incoming offers even while its phase is idle.
             // The stage is an active session, unlike the next case, where an idle model without
             // such a peer reports a busy setup.
             c.outgoingPeerFingerprint = viewer->fingerprint();
             m = SessionModel::create(c);
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::activeSession),
         "push.offer.busy phase=idle outgoing=true registration=false push=false cloud=false pairing=false "
         "discovery=false"},
        {"idle but busy with cloud",
         [this](auto& m) {
             m->cloudExchange().setBusyForTesting(true);
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::busySetup),
         "push.offer.busy phase=idle outgoing=false registration=false push=false cloud=true pairing=false "
         "discovery=false"},
        {"connected",
         [this](auto& m) {
             m->setPhase(Phase::connected);
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::activeSession),
         "push.offer.busy phase=connected outgoing=false registration=false push=false cloud=false pairing=false "
         "discovery=false"},
        {"no identity",
         [this](auto& m) {
             m = SessionModel::create(pushConfiguration(nullptr));
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::identity), "push.offer.identity-unavailable"},
        {"no incoming route",
         [this](auto&) {
             routes->routes.clear();
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::route), "push.offer.no-eligible-route"},
        {"route made for another registration",
         [this](auto&) {
             // The offer itself is genuine. Only the digest on the route differs, and the result
             // is the same stage and log line as having no route.
             storeRoute(*viewer, RouteDirection::incoming, true, "older");
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::route), "push.offer.no-eligible-route"},
        {"expired",
         [this](auto&) {
             const auto offer = offerFrom(*viewer);
             // An offer is good for 300 seconds, so 301 is just past it. Only the date moves, and
             // the loop sets it back afterwards.
             clock->setDate(clock->now() + 301s);
             return offer;
         },
         Stage::failed(Failure::expiredOffer), "push.offer.expired"},
        {"replayed",
         [this](auto&) {
             const auto offer = offerFrom(*viewer);
             // Verifying the offer once uses it up. This happens on another session copy of the
             // host's identity, so the case also shows that copies share the record of used
             // offers.
             host->sessionCopy(false)->verifyOffer(offer);
             return offer;
         },
         Stage::failed(Failure::replay), "push.offer.replay"},
        {"forged", [](auto&) { return "GTS1." + base64Encode(Bytes(200, 7)); }, Stage::failed(Failure::verifyOffer),
         "push.offer.verification-failed"},
        {"route not bilateral",
         [this](auto&) {
             // The missing bilateral flag is a route failure like the others, but it also leaves a
             // status asking for a new registration. The loop checks that by the name of the case.
             storeRoute(*viewer, RouteDirection::incoming, std::nullopt);
             return offerFrom(*viewer);
         },
         Stage::failed(Failure::route), std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = mac();
        const std::string signal = c.arrange(m);
        // The mark is taken after `arrange`, so lines logged while the offer was made or the model
        // prepared cannot satisfy the check.
        const auto logStart = testing::logMark();
        auto g = gate(m, signal);
        ASSERT_TRUE(g.result->done) << c.name;
        // The default `true` makes an unfinished result fail the expectation as well as a wrong
        // one. The same idiom is used throughout these tests.
        EXPECT_FALSE(g.result->value.value_or(true)) << c.name;
        EXPECT_EQ(stageOf(*m, g.attempt), c.stage) << c.name;
        if (c.log) {
            EXPECT_TRUE(testing::logged(logStart, *c.log)) << c.name;
        }
        EXPECT_FALSE(m->pushExchange().busy().get()) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name << ": nothing goes back for a refusal of this kind";
        if (std::string(c.name) == "route not bilateral") {
            EXPECT_EQ(m->pushExchange().status().get(),
                      APNSGatewayError(pairing::APNSGatewayFailure::requiresReregistration).errorDescription());
        }
        // Undoes the clock step of the "expired" case. Without it the later cases would run at a
        // different date.
        clock->setDate(Date(std::chrono::seconds(1'800'000'000)));
        routes->routes.clear();
    }
}

TEST_F(PushTest, TheGateDoesNothingWithThePushRouteOff) {
    auto m = mac();
    preferences->set("connection.apns", false);
    auto g = gate(m, offerFrom(*viewer));
    EXPECT_FALSE(g.result->value.value_or(true));
    // A new attempt that nothing has touched serves as the yardstick. If the refused attempt has
    // the same stage, the gate left it exactly as `beginAttempt` made it.
    const auto fresh = m->pushExchange().progress()->beginAttempt(signaling::PushDirection::incoming, clock->now());
    EXPECT_EQ(stageOf(*m, g.attempt), stageOf(*m, fresh)) << "nothing recorded";
}

TEST_F(PushTest, OnlyAnOfferPayloadOnAMacWithPushOnReachesTheGate) {
    struct Case {
        const char* name;
        std::function<wire::Json(const std::string&)> payload;
        std::function<void()> arrange;
        Role role;
        bool gated;
    };
    // The payloads with an offer carry its text under "s". A textual kind of "answer" keeps a
    // payload out, whereas the number 7 is treated as if no kind were given, so that payload still
    // goes to the gate.
    const std::vector<Case> cases = {
        {"an offer",
         [](const std::string& s) {
             return wire::Json{{"aps", {{"content-available", 1}}}, {"s", s}};
         },
         [] {}, Role::mac, true},
        {"an answer",
         [](const std::string& s) {
             return wire::Json{{"kind", "answer"}, {"session", "x"}, {"s", s}};
         },
         [] {}, Role::mac, false},
        {"a kind that is no text counts as none",
         [](const std::string& s) {
             return wire::Json{{"kind", 7}, {"s", s}};
         },
         [] {}, Role::mac, true},
        {"no text",
         [](const std::string&) {
             return wire::Json{{"aps", wire::Json::object()}};
         },
         [] {}, Role::mac, false},
        {"a phone",
         [](const std::string& s) {
             return wire::Json{{"s", s}};
         },
         [] {}, Role::phone, false},
        {"push off",
         [](const std::string& s) {
             return wire::Json{{"s", s}};
         },
         [this] { preferences->set("connection.apns", false); }, Role::mac, false},
    };
    for (const auto& c : cases) {
        // The last case stores the switch as false. Removing it first keeps a case from depending
        // on the one before it.
        preferences->remove("connection.apns");
        storeRoute(*viewer, RouteDirection::incoming);
        auto config = pushConfiguration(host);
        config.role = c.role;
        auto m = SessionModel::create(config);
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        testing::exchangeState(*m).useSTUN.set(false);
        // Runs after the model and its registration are set up, so "push off" tests a switch that
        // changed on a live model.
        c.arrange();
        const auto before = m->pushExchange().progress()->attempts().size();
        auto handled = testing::start(PushExchange::handlePayload(m, c.payload(offerFrom(*viewer))));
        MainLoop::drain();
        ASSERT_TRUE(handled->done) << c.name;
        EXPECT_EQ(handled->value.value_or(false), c.gated) << c.name;
        // Going through the gate opens one attempt, and a payload turned away before it opens
        // none. Comparing with the earlier size makes attempts that were already in the store
        // irrelevant.
        EXPECT_EQ(m->pushExchange().progress()->attempts().size(), before + (c.gated ? 1 : 0)) << c.name;
    }
}

TEST_F(PushTest, APeerAlreadyConnectedOrWithoutACommonVersionGetsASignedRejection) {
    // This identity is built for version 2 only, so it shares no version with the host, though the
    // two are properly paired. The refusal is therefore about the version and not about trust.
    auto newer = testing::identityOn(clock, {2});
    testing::pair(*host, *newer);
    struct Case {
        const char* name;
        std::shared_ptr<pairing::PairingIdentity> from;
        std::function<void(SessionModel&)> arrange;
        Stage stage;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"already connected", viewer,
         [this](SessionModel& m) {
             // Builds the viewer's session by hand and marks it connected. The Mac's own model
             // stays idle, so the refusal comes from the peer's session and not from the general
             // busy check.
             auto made =
                 m.makeIncomingRegisteredSession(viewer->fingerprint(), host->sessionCopy(true), std::nullopt, true);
             made.session->setPhase(Phase::connected);
         },
         Stage::failed(Failure::activeSession), "push.offer.rejection-sent session="},
        {"no common version", newer, [this, newer](SessionModel&) { storeRoute(*newer, RouteDirection::incoming); },
         Stage::failed(Failure::protocolVersion), ""},
    };
    for (const auto& c : cases) {
        sent.clear();
        // Concurrent reception is needed here: the rejection for a connected peer is about one
        // session among several on the Mac.
        auto m = mac(true);
        c.arrange(*m);
        const auto offer = offerFrom(*c.from);
        const auto logStart = testing::logMark();
        auto g = gate(m, offer);
        EXPECT_FALSE(g.result->value.value_or(true)) << c.name;
        EXPECT_EQ(stageOf(*m, g.attempt), c.stage) << c.name;
        ASSERT_EQ(sent.size(), 1u) << c.name;
        // The offering device reads it as the refusal it is.
        auto& link = offering.back();
        // The signal that was sent back is fed to the model that made the offer. That it ends with
        // an error shows that the offering side accepts the text as a proper reply to its own
        // offer, not just that something was sent.
        const auto taking =
            testing::start(SessionModel::handlePushAnswerNotification(link, sent[0].signal, ConnectionRoute::icloud));
        EXPECT_TRUE(taking->waitFor());
        EXPECT_EQ(link->phase.get(), Phase::ended) << c.name;
        EXPECT_TRUE(testing::exchangeState(*link).error.get()) << c.name;
        // The empty log text marks the version case. There the evidence is an issue recorded on
        // the Mac that names the peer, in place of a log line with the session id.
        if (!c.log.empty()) {
            EXPECT_TRUE(testing::logged(logStart, c.log + sent[0].session.string())) << c.name;
            EXPECT_EQ(testing::exchangeState(*link).connectionRejectionReason.get(),
                      pairing::ConnectionRejectionReason::alreadyConnected);
        } else {
            ASSERT_TRUE(testing::exchangeState(*m).incomingProtocolIssue.get());
            EXPECT_EQ(testing::exchangeState(*m).incomingProtocolIssue.get()->peer, newer->fingerprint());
        }
    }
    // A protocol rejection that cannot be delivered is only logged.
    sent.clear();
    sendFailure = std::make_exception_ptr(std::runtime_error("gateway down"));
    // The newer peer's route is still in the store from the second case, since `mac` adds only the
    // viewer's. The rejection can thus be attempted and fails in the sender, while the issue for
    // the user is recorded all the same.
    auto m = mac(true);
    const auto logStart = testing::logMark();
    auto g = gate(m, offerFrom(*newer));
    EXPECT_FALSE(g.result->value.value_or(true));
    EXPECT_TRUE(testing::logged(logStart, "push.protocol-rejection.delivery-failed"));
    EXPECT_TRUE(testing::exchangeState(*m).incomingProtocolIssue.get());
}

TEST_F(PushTest, OffersBeforeTheRegistrationAreParkedAndJudgedWhenItComes) {
    auto m = mac();
    // Removes the registration that `mac` set, so an offer that passes the busy check is parked
    // instead of judged.
    m->pushExchange().setRegistration(std::nullopt);
    std::vector<Uuid> attempts;
    std::vector<std::string> offers;
    // The queue holds four offers. The fifth pushes out `offers[0]`, so afterwards queue position
    // `i - 1` holds `offers[i]`: position 0 has the second offer and position 3 the fifth.
    for (int i = 0; i < 5; ++i) {
        offers.push_back(offerFrom(*viewer));
        attempts.push_back(gate(m, offers.back()).attempt);
    }
    EXPECT_EQ(stageOf(*m, attempts[0]), Stage::failed(Failure::offerLimit)) << "the fifth drops the first";
    ASSERT_EQ(m->pushExchange().parkedOfferCount(), 4u);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(stageOf(*m, attempts[i]), Stage(Plain::waitingForToken));
        EXPECT_EQ(testing::pushState(*m).pushOffersAwaitingRegistration[i - 1].signal, offers[i]);
    }
    const auto logStart = testing::logMark();
    // The repeated text is refused without displacing a parked offer, so the count stays at 4. The
    // waiting log line is still written for it.
    const auto duplicate = gate(m, offers[4]).attempt;
    EXPECT_EQ(stageOf(*m, duplicate), Stage::failed(Failure::duplicatePending));
    EXPECT_TRUE(testing::logged(logStart, "push.offer.waiting-for-token"));
    EXPECT_EQ(m->pushExchange().parkedOfferCount(), 4u);

    // The same token arrives as bytes, which makes the registration match the stored route again.
    // The parked offers are then taken oldest first. The first one moves the Mac to connecting,
    // and that turns the other three away.
    m->pushExchange().updateDeviceToken(*hexDecode(token), "sandbox");
    MainLoop::drain();
    EXPECT_TRUE(m->pushExchange().parkedOfferCount() == 0);
    EXPECT_EQ(stageOf(*m, attempts[1]), Stage(Plain::pushAnswerAccepted)) << "the oldest parked offer is answered";
    for (int i = 2; i < 5; ++i)
        EXPECT_EQ(stageOf(*m, attempts[i]), Stage::failed(Failure::activeSession)) << "then the Mac is connecting";
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PushTest, ParkedOffersFailWhenTheRegistrationFails) {
    auto m = mac();
    m->pushExchange().setRegistration(std::nullopt);
    const auto first = gate(m, offerFrom(*viewer)).attempt;
    const auto second = gate(m, offerFrom(*viewer)).attempt;
    // An empty token counts as a failed registration. The parked offers are failed during the call
    // itself, as the checks follow without a drain.
    m->pushExchange().updateDeviceToken({}, "sandbox");
    EXPECT_TRUE(m->pushExchange().parkedOfferCount() == 0);
    EXPECT_EQ(stageOf(*m, first), Stage::failed(Failure::registration));
    EXPECT_EQ(stageOf(*m, second), Stage::failed(Failure::registration));
}

TEST_F(PushTest, ADeclinedOffersResendsAreDroppedForFiveAndAHalfMinutes) {
    auto m = mac();
    const auto offer = offerFrom(*viewer);
    m->pushExchange().recordDeclinedOffer(offer);
    EXPECT_EQ(stageOf(*m, gate(m, offer).attempt), Stage(Plain::cancelled));
    // At 329 seconds the offer is already past its own 300, yet the stage is still cancelled and
    // not expired. A late re-send of a declined offer is thus recognised for as long as the table
    // remembers it.
    clock->setDate(clock->now() + 329s);
    EXPECT_EQ(stageOf(*m, gate(m, offer).attempt), Stage(Plain::cancelled));
    // 329 + 1 = 330 seconds, exactly the moment of expiry. An entry whose time equals now no
    // longer counts.
    clock->setDate(clock->now() + 1s);
    EXPECT_TRUE(m->pushExchange().loadDeclinedOfferDigests(clock->now()).empty());
}

TEST_F(PushTest, TheDeclinedTableKeepsTheNewest64DigestsFor330Seconds) {
    auto m = mac();
    m->pushExchange().setRegistration(std::nullopt);
    std::vector<std::string> offers;
    // 65 is one more than the table holds. These texts are not signed offers; parking and
    // declining look at the envelope and its length, not at the signature.
    for (int i = 0; i < 65; ++i) offers.push_back("GTS1.declined-" + std::to_string(i));
    // A parked copy of the first offer is cancelled with the decline.
    const auto parked = gate(m, offers[0]).attempt;
    // One second passes after each decline, so the expiry times differ and "oldest" is well
    // defined. The whole loop takes 65 seconds, far less than 330, so an entry can only disappear
    // by being pushed out.
    for (const auto& offer : offers) {
        auto declined = testing::start(PushExchange::respondToOffer(m, offer));
        ASSERT_TRUE(declined->waitFor());
        clock->setDate(clock->now() + 1s);
    }
    EXPECT_EQ(stageOf(*m, parked), Stage(Plain::cancelled));
    EXPECT_TRUE(m->pushExchange().parkedOfferCount() == 0);
    auto table = m->pushExchange().loadDeclinedOfferDigests(clock->now());
    EXPECT_EQ(table.size(), 64u);
    EXPECT_FALSE(table.contains(base64Encode(computeSignalDigest(offers[0])))) << "the oldest made room";
    EXPECT_TRUE(table.contains(base64Encode(computeSignalDigest(offers[64]))));
    // Declining one already in the table again only renews it.
    auto again = testing::start(PushExchange::respondToOffer(m, offers[1]));
    ASSERT_TRUE(again->waitFor());
    table = m->pushExchange().loadDeclinedOfferDigests(clock->now());
    EXPECT_EQ(table.size(), 64u);
    // The renewed entry counts its 330 seconds from the second decline, not from the first.
    EXPECT_EQ(table.at(base64Encode(computeSignalDigest(offers[1]))), clock->now() + 330s);
    // What is not an offer is not recorded.
    for (const std::string& bad : {std::string("not an offer"), "GTS1." + std::string(maximumPushSignalBytes, 'a')}) {
        auto refused = testing::start(PushExchange::respondToOffer(m, bad));
        ASSERT_TRUE(refused->waitFor());
        EXPECT_FALSE(
            m->pushExchange().loadDeclinedOfferDigests(clock->now()).contains(base64Encode(computeSignalDigest(bad))));
    }
    // The renewed entry is the youngest in the table. Once its 330 seconds have passed, the
    // others, declined earlier, have passed theirs too.
    clock->setDate(clock->now() + 330s);
    EXPECT_TRUE(m->pushExchange().loadDeclinedOfferDigests(clock->now()).empty());
}

TEST_F(PushTest, TheTokenEntryPointLogsOnceMarksStaleRoutesAndDropsTheInviteShownBeforeIt) {
    // Counts the entries newer than the given log id whose line contains the prefix after a blank.
    // The blank keeps a match from starting in the middle of a longer word.
    auto count = [](std::uint64_t after, const std::string& prefix) {
        int n = 0;
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.id > after && e.line.find(" " + prefix) != std::string::npos) ++n;
        return n;
    };
    // The invites below name this device's gateway, and none is built in.
    pushGateway->setSettings(signaling::testing::testSettings());
    auto m = mac();
    m->pushExchange().setRegistration(std::nullopt);
    const std::string fresh = "00cd" + std::string(60, 'e');
    const auto start = testing::logMark();
    // The second call brings the same token and must not count as a change. The viewer's route was
    // made for this token too, so no status is shown.
    m->pushExchange().updateDeviceToken(*hexDecode(token), "sandbox");
    m->pushExchange().updateDeviceToken(*hexDecode(token), "sandbox");
    EXPECT_EQ(count(start, "push.registration.route"), 1) << "a repeated token logs once";
    EXPECT_FALSE(m->pushExchange().status().get());

    // The viewer's route names the older token: this Mac can no longer be reached on it.
    testing::registrationState(*m).registrationInvite = m->registrationExchange().makeInvite(
        keyexchange::KeyExchangeMode::registration, std::nullopt, keyexchange::KeyRegistrationMethod::qr, true);
    // The invite and its QR code are set by hand, so the next token has both to withdraw. An
    // invite left standing would send a new device to a token that is no longer in use.
    testing::registrationState(*m).pushPairingQR.set(m->registrationExchange().invite()->qr);
    m->pushExchange().updateDeviceToken(*hexDecode(fresh), "sandbox");
    EXPECT_EQ(m->pushExchange().status().get(), localized("push.mac.token.changed"));
    EXPECT_FALSE(m->registrationExchange().invite()) << "the invite named the older token";
    EXPECT_FALSE(m->registrationExchange().pairingQR().get());

    // A device that is joining keeps its registration through a new token.
    testing::registrationState(*m).registrationInvite = m->registrationExchange().makeInvite(
        keyexchange::KeyExchangeMode::registration, std::nullopt, keyexchange::KeyRegistrationMethod::qr, true);
    testing::registrationState(*m).joiningRegistration = true;
    // Going back to the first token is again a change, because the registration now holds `fresh`.
    // The invite survives it only because of the joining flag.
    m->pushExchange().updateDeviceToken(*hexDecode(token), "sandbox");
    EXPECT_TRUE(m->registrationExchange().invite());

    // A failed registration drops the token and shows why.
    testing::registrationState(*m).joiningRegistration = false;
    // With the joining flag cleared, the invite kept by the previous step can go. The error drops
    // the registration, the availability flag and the invite together, and its description becomes
    // part of the status.
    m->pushExchange().handleRegistrationError(
        std::make_exception_ptr(APNSGatewayError(APNSGatewayError::Case::invalidToken)));
    EXPECT_FALSE(m->pushExchange().registration());
    EXPECT_FALSE(m->pushExchange().deviceTokenAvailable().get());
    EXPECT_FALSE(m->registrationExchange().invite());
    EXPECT_EQ(m->pushExchange().status().get(),
              localizedFormat("push.registration.failed",
                              {APNSGatewayError(APNSGatewayError::Case::invalidToken).errorDescription()}));
}

TEST_F(PushTest, TheDeclinedListIsReadWithoutItsExpiredEntries) {
    const Date now = clock->now();
    // `stored` and `after` are the raw preference before and after the read, since loading may
    // also rewrite it. No value means that the key is absent.
    struct Case {
        const char* name;
        std::optional<UserDefaults::Json> stored;
        std::size_t kept;
        std::optional<UserDefaults::Json> after;
    };
    // Three times around now. `exact` is the boundary: an entry that expires at this very moment
    // is treated as expired.
    const double past = secondsSinceReferenceDate(now - 1s), future = secondsSinceReferenceDate(now + 10s),
                 exact = secondsSinceReferenceDate(now);
    // Expired entries are removed from the stored dictionary, down to an empty one. A single value
    // that cannot be read as a date makes the whole list count as empty and leaves the stored
    // value untouched, even when another entry is still in force.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 0, std::nullopt},
        {"all expired", UserDefaults::Json{{"a", past}, {"b", exact}}, 0, UserDefaults::Json::object()},
        {"one in force", UserDefaults::Json{{"a", past}, {"b", future}}, 1, UserDefaults::Json{{"b", future}}},
        {"one not a date", UserDefaults::Json{{"a", past}, {"b", "soon"}}, 0,
         UserDefaults::Json{{"a", past}, {"b", "soon"}}},
        {"one past what a date holds", UserDefaults::Json{{"a", future}, {"b", 1e10}}, 0,
         UserDefaults::Json{{"a", future}, {"b", 1e10}}},
        {"not a dictionary", UserDefaults::Json::array({1, 2}), 0, UserDefaults::Json::array({1, 2})},
    };
    for (const auto& c : cases) {
        auto m = mac();
        if (c.stored) preferences->set("push.declinedOfferDigests.v1", *c.stored);
        else preferences->remove("push.declinedOfferDigests.v1");
        EXPECT_EQ(m->pushExchange().loadDeclinedOfferDigests(now).size(), c.kept) << c.name;
        EXPECT_EQ(preferences->object("push.declinedOfferDigests.v1"), c.after) << c.name;
    }
}

// --- the answer ---------------------------------------------------------------------------------------------

TEST_F(PushTest, AnAcceptedAnswerPassesThroughItsStates) {
    auto m = mac();
    // Holds the sender, so the states before the gateway's acceptance can be checked. The answer
    // is already in `sent` at this point because it is recorded before the hold.
    holdSends = true;
    const auto offer = offerFrom(*viewer);
    auto g = gate(m, offer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(m->pushExchange().busy().get());
    // The phase is connecting while the answer is still on its way, so the model is ready for a
    // connection that comes up before the gateway replies.
    EXPECT_EQ(m->phase.get(), Phase::connecting);
    EXPECT_EQ(m->pushExchange().status().get(), localized("connection.progress.sending.response"));
    EXPECT_EQ(stageOf(*m, g.attempt), Stage(Plain::sendingAnswer));
    const Date sentAt = clock->now();
    ASSERT_TRUE(m->pushExchange().incomingExchange().get());
    EXPECT_EQ(m->pushExchange().incomingExchange().get()->answer, Exchange::Answer(Exchange::Sending{sentAt}));
    EXPECT_EQ(m->pushExchange().incomingExchange().get()->signalDigest, computeSignalDigest(offer));
    // Moves the date while the send is held, so the two times in `Accepted` must differ. `sentAt`
    // has to keep the moment the send began, and the acceptance is 2 seconds later.
    clock->setDate(sentAt + 2s);
    heldSends[0].resolve();
    MainLoop::drain();
    EXPECT_TRUE(g.result->value.value_or(false));
    EXPECT_EQ(m->pushExchange().incomingExchange().get()->answer,
              Exchange::Answer(Exchange::Accepted{sentAt, sentAt + 2s}));
    EXPECT_EQ(stageOf(*m, g.attempt), Stage(Plain::pushAnswerAccepted));
    EXPECT_FALSE(m->pushExchange().busy().get());
    EXPECT_FALSE(m->pushExchange().status().get());
    EXPECT_TRUE(testing::logged(mark, "push.answer.apns-accepted"));
    EXPECT_FALSE(testing::pushState(*m).incomingPushDeadline) << "the Mac's own model keeps no deadline";
}

// Separates two kinds of failure. One occurs while the answer is prepared, leaves the phase idle
// and does not ask the transport for a description. The other occurs while forwarding, when the
// exchange is already under way and has to be closed.
TEST_F(PushTest, AFailedAnswerIsRecordedByWhereItFailed) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> arrange;
        Stage stage;
        std::string log;
        bool sending;  // failed while forwarding
        Phase phase;
        bool result;
    };
    // The three addresses fail in different ways: nothing after the scheme, a plain blank, and
    // U+2028, which is a line separator outside ASCII. A check for ordinary blanks alone would let
    // the last one through.
    const std::vector<Case> cases = {
        {"STUN address too short",
         [](SessionModel& m) {
             testing::exchangeState(m).useSTUN.set(true);
             testing::exchangeState(m).stunAddress.set("stun:");
         },
         Stage::failed(Failure::prepareAnswer), "push.answer.preparation-failed", false, Phase::idle, false},
        {"STUN address with a blank inside",
         [](SessionModel& m) {
             testing::exchangeState(m).useSTUN.set(true);
             testing::exchangeState(m).stunAddress.set("stun:a b");
         },
         Stage::failed(Failure::prepareAnswer), "push.answer.preparation-failed", false, Phase::idle, false},
        {"STUN address with a line separator inside",
         [](SessionModel& m) {
             testing::exchangeState(m).useSTUN.set(true);
             testing::exchangeState(m).stunAddress.set("stun:a\u2028b");
         },
         Stage::failed(Failure::prepareAnswer), "push.answer.preparation-failed", false, Phase::idle, false},
        {"gateway refuses", [this](SessionModel&) { sendFailure = std::make_exception_ptr(std::runtime_error("no")); },
         Stage::failed(Failure::forwardAnswer), "push.answer.forward-failed", true, Phase::ended, false},
    };
    for (const auto& c : cases) {
        // Only the last case sets a failure. Clearing it here keeps the table independent of its
        // order.
        sendFailure = nullptr;
        auto m = mac();
        c.arrange(*m);
        const auto logStart = testing::logMark();
        auto g = gate(m, offerFrom(*viewer));
        EXPECT_EQ(g.result->value, c.result) << c.name;
        EXPECT_EQ(stageOf(*m, g.attempt), c.stage) << c.name;
        EXPECT_TRUE(testing::logged(logStart, c.log)) << c.name;
        EXPECT_EQ(m->phase.get(), c.phase) << c.name;
        EXPECT_FALSE(m->pushExchange().busy().get()) << c.name;
        ASSERT_TRUE(m->pushExchange().status().get()) << c.name;
        const auto& answer = m->pushExchange().incomingExchange().get()->answer;
        if (c.sending) {
            ASSERT_TRUE(std::holds_alternative<Exchange::Failed>(answer)) << c.name;
            // The clock does not move in this test, so the recorded time of sending equals now.
            EXPECT_EQ(std::get<Exchange::Failed>(answer).sentAt, clock->now()) << c.name;
            EXPECT_EQ(transportOf(*m).closes, 1) << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<Exchange::PreparationFailed>(answer)) << c.name;
            EXPECT_TRUE(transportOf(*m).descriptions.empty()) << c.name;
        }
    }
}

TEST_F(PushTest, AFailureOnceConnectedTearsNothingDown) {
    auto m = mac();
    holdSends = true;
    auto g = gate(m, offerFrom(*viewer));
    // The connection comes up while the answer is still held in the sender. From here on the
    // report from the gateway has no bearing on the session itself.
    transportOf(*m).emit(testing::connected("host"));
    // Works because `recordAnswer` looks at `sendFailure` only after it resumes. The failure is
    // then noted in the exchange, while the phase and the gate's result stay those of a success.
    sendFailure = std::make_exception_ptr(std::runtime_error("late"));
    heldSends[0].resolve();
    MainLoop::drain();
    EXPECT_TRUE(g.result->value.value_or(false));
    EXPECT_EQ(m->phase.get(), Phase::connected);
    EXPECT_TRUE(std::holds_alternative<Exchange::Failed>(m->pushExchange().incomingExchange().get()->answer));
}

TEST_F(PushTest, AnAnswerOvertakenWhileItIsPreparedIsNotForwarded) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> meanwhile;
        bool logsPrepared;
    };
    const std::vector<Case> cases = {
        {"cancelled by the user", [](SessionModel& m) { m.cancelExchange(); }, false},
        {"phase moved on", [](SessionModel& m) { m.setPhase(Phase::ended); }, false},
    };
    // Without an automatic description the answer stops at `preparingAnswer`, which gives the test
    // room to act before the page replies.
    autoDescribe = false;
    for (const auto& c : cases) {
        auto m = mac();
        const auto logStart = testing::logMark();
        auto g = gate(m, offerFrom(*viewer));
        ASSERT_EQ(m->phase.get(), Phase::preparingAnswer) << c.name;
        c.meanwhile(*m);
        // The description arrives after the exchange was overtaken. The continuation has to notice
        // that, record a cancellation and leave without calling the sender.
        transportOf(*m).describe("v=0\r\ns=answer\r\n");
        EXPECT_FALSE(g.result->value.value_or(true)) << c.name;
        EXPECT_TRUE(std::holds_alternative<Exchange::Cancelled>(m->pushExchange().incomingExchange().get()->answer))
            << c.name;
        EXPECT_EQ(stageOf(*m, g.attempt), Stage(Plain::cancelled)) << c.name;
        EXPECT_EQ(testing::logged(logStart, "push.answer.prepared"), c.logsPrepared) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name;
    }
}

// The push route switched off while the answer was prepared: the answer is not forwarded, and nothing is
// left busy, so the next offer is answered.
TEST_F(PushTest, ARouteSwitchedOffBeforeTheAnswerLeftEndsTheExchange) {
    autoDescribe = false;
    for (bool concurrent : {false, true}) {
        sent.clear();
        auto m = mac(concurrent);
        auto g = gate(m, offerFrom(*viewer));
        // With concurrent reception the answer belongs to the viewer's session, otherwise to the
        // Mac's own model. The later checks must look at the one that is answering, while the
        // attempt's stage is read from `m` in both rounds.
        auto answering = concurrent ? m->incomingRegisteredSession(viewer->fingerprint()) : m;
        ASSERT_TRUE(answering);
        // Only the preference changes; `applyRouteSettings` is not called. The exchange therefore
        // finds out by itself when the description arrives and it is about to forward the answer.
        preferences->set("connection.apns", false);
        transportOf(*answering).describe("v=0\r\ns=answer\r\n");
        EXPECT_FALSE(g.result->value.value_or(true));
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(stageOf(*m, g.attempt), Stage(Plain::cancelled));
        ASSERT_TRUE(answering->pushExchange().incomingExchange().get());
        EXPECT_TRUE(
            std::holds_alternative<Exchange::Cancelled>(answering->pushExchange().incomingExchange().get()->answer));
        EXPECT_FALSE(answering->pushExchange().busy().get());
        EXPECT_NE(answering->phase.get(), Phase::connecting);
        EXPECT_EQ(transportOf(*answering).closes, 1);

        preferences->remove("connection.apns");
        // The flag covers transports made from now on. The line after it covers the one `m`
        // already has, which was made while the flag was off. The flag goes back to false at the
        // end for the second round.
        autoDescribe = true;
        transportOf(*m).autoDescription = "v=0\r\ns=page\r\n";
        auto next = gate(m, offerFrom(*viewer));
        EXPECT_TRUE(next.result->value.value_or(false)) << "the next offer is answered";
        EXPECT_EQ(sent.size(), 1u);
        autoDescribe = false;
    }
}

TEST_F(PushTest, AConcurrentSessionsAnswerEndsAtTheOffersDeadline) {
    autoDescribe = false;
    auto m = mac(true);
    auto g = gate(m, offerFrom(*viewer));
    auto session = m->incomingRegisteredSession(viewer->fingerprint());
    ASSERT_TRUE(session);
    // The separate session carries its own deadline, unlike the Mac's own model, so an answer that
    // does not get ready cannot keep the session forever.
    EXPECT_TRUE(testing::pushState(*session).incomingPushDeadline);
    // 299 seconds is inside the offer's 300, and 299 + 2 = 301 is past it. The description is
    // withheld throughout, so the deadline alone ends the session.
    advance(299s);
    EXPECT_EQ(session->phase.get(), Phase::preparingAnswer);
    advance(2s);
    EXPECT_NE(session->phase.get(), Phase::preparingAnswer);
    EXPECT_TRUE(std::holds_alternative<Exchange::Cancelled>(session->pushExchange().incomingExchange().get()->answer));
    EXPECT_EQ(stageOf(*m, g.attempt), Stage(Plain::cancelled));
}

// --- route lookups ---------------------------------------------------------------------------------------------

TEST_F(PushTest, PushRouteLookups) {
    // An identity that is not paired with the host. Its route is stored correctly, so a lookup
    // that ignored the pairing would find it.
    auto stranger = testing::identityOn(clock);
    // The lookup has three outcomes: a route, no route, or an error. Push off and an unpaired peer
    // give no route, while a stored route that does not fit this device or a missing registration
    // is an error.
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> arrange;
        std::string peer;
        RouteDirection direction;
        std::optional<pairing::APNSGatewayFailure> failure;  // none: a route or none, as `found`
        bool found;
    };
    using F = pairing::APNSGatewayFailure;
    const std::vector<Case> cases = {
        {"incoming for this registration", [](SessionModel&) {}, viewer->fingerprint(), RouteDirection::incoming,
         std::nullopt, true},
        {"an unpaired peer's stored route",
         [this, stranger](SessionModel&) { storeRoute(*stranger, RouteDirection::incoming); }, stranger->fingerprint(),
         RouteDirection::incoming, std::nullopt, false},
        {"push off", [this](SessionModel&) { preferences->set("connection.apns", false); }, viewer->fingerprint(),
         RouteDirection::incoming, std::nullopt, false},
        {"made under an older token",
         [this](SessionModel&) { storeRoute(*viewer, RouteDirection::incoming, true, "older"); }, viewer->fingerprint(),
         RouteDirection::incoming, F::wrongDevice, false},
        {"no registration", [](SessionModel& m) { m.pushExchange().setRegistration(std::nullopt); },
         viewer->fingerprint(), RouteDirection::incoming, F::invalidToken, false},
        {"grant of the other direction",
         [this](SessionModel&) {
             storeRoute(*viewer, RouteDirection::outgoing);
             // Files the outgoing route under the incoming key. The envelope is still correctly
             // signed and the registration matches, so the purpose inside the grant is what gives
             // it away.
             routes->routes[{viewer->fingerprint(), RouteDirection::incoming}] =
                 routes->routes[{viewer->fingerprint(), RouteDirection::outgoing}];
         },
         viewer->fingerprint(), RouteDirection::incoming, F::wrongDevice, false},
        {"route of another device",
         [this](SessionModel&) {
             // The fingerprint inside the route no longer agrees with the key it is stored under,
             // and the lookup must not rely on the key alone.
             routes->routes[{viewer->fingerprint(), RouteDirection::incoming}].peerFingerprint = "OTHER";
         },
         viewer->fingerprint(), RouteDirection::incoming, F::wrongDevice, false},
        {"outgoing without a registration check",
         [this](SessionModel& m) {
             // The same outdated digest that fails for an incoming route is accepted here, and
             // even a missing registration does not matter. `outgoingRoute` adds those checks, as
             // the next test shows.
             storeRoute(*viewer, RouteDirection::outgoing, true, "older");
             m.pushExchange().setRegistration(std::nullopt);
         },
         viewer->fingerprint(), RouteDirection::outgoing, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The clean-up comes before `mac`, which then stores the good incoming route that each
        // case starts from.
        routes->routes.clear();
        preferences->remove("connection.apns");
        auto m = mac();
        c.arrange(*m);
        std::optional<signaling::APNSRoute> route;
        std::optional<F> failure;
        try {
            route = m->pushExchange().route(c.peer, c.direction);
        } catch (const APNSGatewayError& e) {
            failure = e.which();
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(route.has_value(), c.found) << c.name;
    }
}

// The stricter lookup used before an offer is sent. It turns the silent "no route" of `route` into
// an error, and it also demands the bilateral flag and a digest that matches the current
// registration.
TEST_F(PushTest, TheOutgoingRouteMustBeBilateralAndMadeForThisRegistration) {
    using F = pairing::APNSGatewayFailure;
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> arrange;
        std::optional<F> failure;
    };
    const std::vector<Case> cases = {
        {"usable", [this](SessionModel&) { storeRoute(*viewer, RouteDirection::outgoing); }, std::nullopt},
        {"none stored", [](SessionModel&) {}, F::unpaired},
        {"push off",
         [this](SessionModel&) {
             storeRoute(*viewer, RouteDirection::outgoing);
             preferences->set("connection.apns", false);
         },
         F::unpaired},
        {"not bilateral", [this](SessionModel&) { storeRoute(*viewer, RouteDirection::outgoing, std::nullopt); },
         F::requiresReregistration},
        {"no registration",
         [this](SessionModel& m) {
             storeRoute(*viewer, RouteDirection::outgoing);
             m.pushExchange().setRegistration(std::nullopt);
         },
         F::invalidToken},
        {"another registration", [this](SessionModel&) { storeRoute(*viewer, RouteDirection::outgoing, true, "old"); },
         F::wrongDevice},
    };
    for (const auto& c : cases) {
        // `mac` stores only an incoming route, so after this the outgoing one is absent unless the
        // case adds it. "None stored" relies on that.
        routes->routes.clear();
        preferences->remove("connection.apns");
        auto m = mac();
        c.arrange(*m);
        std::optional<F> failure;
        try {
            m->pushExchange().outgoingRoute(viewer->fingerprint());
        } catch (const APNSGatewayError& e) {
            failure = e.which();
        }
        EXPECT_EQ(failure, c.failure) << c.name;
    }
}

// --- the outgoing offer ---------------------------------------------------------------------------------------

class OutgoingPushTest : public PushTest {
protected:
    // The viewer's link to the Mac, registered for push, with a usable route to it.
    std::shared_ptr<SessionModel> link() {
        // The roles are turned round here: the host grants the route and the viewer is the sender.
        // The grant names the viewer's real signing key as sender, where the other routes in these
        // tests carry a default text.
        storeRoute(*host, RouteDirection::outgoing, true, registrationText(),
                   signaling::APNSGateway::signingKeyText(*viewer));
        auto c = pushConfiguration(viewer);
        c.outgoingPeerFingerprint = host->fingerprint();
        auto m = SessionModel::create(c);
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        testing::exchangeState(*m).useSTUN.set(false);
        return m;
    }
    // An empty list of delays means one send and no re-sends. The result is returned unfinished if
    // the page has not given its offer yet.
    std::shared_ptr<testing::Outcome<bool>> connect(const std::shared_ptr<SessionModel>& m,
                                                    std::vector<Duration> delays = {}) {
        auto done = testing::start(
            PushExchange::connect(m, host->fingerprint(), clock->continuousNow(), std::move(delays), std::nullopt));
        MainLoop::drain();
        return done;
    }
    // Reads the newest attempt, which is the one `connect` has just opened. It must be called
    // after `connect`, as an empty list has no last element.
    Uuid lastAttempt(const SessionModel& m) { return m.pushExchange().progress()->attempts().back().id; }
    // Set by a case's `arrange` and read by the loop after the connect has begun, because
    // switching off earlier would fail the route lookup instead.
    bool switchOffBeforeSend = false;
};

TEST_F(OutgoingPushTest, AnOfferSentByPushWaitsForItsAnswer) {
    auto m = link();
    auto done = connect(m);
    // The call finishes once the offer is sent; it does not wait for the answer. What remains is
    // the model's state: busy, awaiting an answer, with the status and the attempt saying the
    // same.
    ASSERT_TRUE(done->done);
    EXPECT_EQ(offersSent.size(), 1u);
    EXPECT_EQ(offersSent[0], testing::exchangeState(*m).outbound.get());
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    EXPECT_TRUE(m->pushExchange().busy().get());
    EXPECT_TRUE(testing::pushState(*m).awaitingBilateralAnswer);
    EXPECT_EQ(m->pushExchange().status().get(), localized("connection.progress.waiting.for.mac"));
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, ConnectionProgress::Stage::waitingForAnswer);
    EXPECT_EQ(stageOf(*m, lastAttempt(*m)), Stage(Plain::waitingForAnswer));
    EXPECT_FALSE(testing::pushState(*m).pushOfferRetries) << "no schedule, no re-sends";
    EXPECT_EQ(m->pushExchange().progress()->attempts().back().deliveryIDs, std::vector<std::string>{"DELIVERY"});
    // The clock stands still during the send, so the logged duration is 0.
    EXPECT_TRUE(testing::logged(mark, "push.offer.accepted durationMs=0"));
    const auto destination = signaling::APNSGateway::destinationID(token, "sandbox");
    ASSERT_TRUE(destination);
    EXPECT_TRUE(testing::logged(mark, "destination=" + *signaling::PushProgressStore::acceptedDestination(destination)))
        << "the attempt names where the offer went";
}

// A link the Mac's own model makes sends its offers through the own model's sender, into the same log.
TEST_F(OutgoingPushTest, ALinkMadeByTheOwnModelSendsThroughTheOwnModelsSender) {
    storeRoute(*host, RouteDirection::outgoing, true, registrationText(),
               signaling::APNSGateway::signingKeyText(*viewer));
    // Has no outgoing peer configured, unlike the model from `link`. The link is made from it
    // afterwards and inherits what it needs for sending.
    auto own = SessionModel::create(pushConfiguration(viewer));
    own->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
    MainLoop::drain();
    auto m = own->makeOutgoingSession(host->fingerprint());
    ASSERT_TRUE(m);
    testing::exchangeState(*m).useSTUN.set(false);
    auto done = connect(m);
    ASSERT_TRUE(done->done);
    ASSERT_EQ(offersSent.size(), 1u);
    EXPECT_EQ(offersSent[0], testing::exchangeState(*m).outbound.get());
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    // The link's attempt is also the last one in the owner's store, so both models write to the
    // same progress log.
    EXPECT_EQ(own->pushExchange().progress()->attempts().back().id, lastAttempt(*m));
}

TEST_F(OutgoingPushTest, AFailedPushConnectIsRecordedByItsCause) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> arrange;
        Stage stage;
        Phase phase;
        std::optional<std::string> status;
        // Tells the loop to let the page fail after the connect has started. It cannot be done in
        // `arrange`, since no description is awaited at that time.
        bool pageFails = false;
    };
    const std::vector<Case> cases = {
        {"no usable route", [this](SessionModel&) { routes->routes.clear(); }, Stage::failed(Failure::route),
         Phase::idle, APNSGatewayError(pairing::APNSGatewayFailure::unpaired).errorDescription()},
        {"gateway refuses",
         [this](SessionModel&) { sendFailure = std::make_exception_ptr(std::runtime_error("gateway down")); },
         Stage::failed(Failure::sendOffer), Phase::ended, "gateway down"},
        {"route off before the send",
         [this](SessionModel& m) {
             // The transport already exists when the link is returned, so its automatic
             // description is taken away directly. The connect then stops while preparing the
             // offer.
             transportOf(m).autoDescription.reset();
             switchOffBeforeSend = true;
         },
         Stage(Plain::cancelled), Phase::ended, std::nullopt},
        {"page gives no offer", [](SessionModel& m) { transportOf(m).autoDescription.reset(); },
         Stage::failed(Failure::prepareOffer), Phase::ended, std::nullopt, true},
    };
    for (const auto& c : cases) {
        sendFailure = nullptr;
        switchOffBeforeSend = false;
        preferences->remove("connection.apns");
        auto m = link();
        c.arrange(*m);
        // A missing route fails before the exchange starts, which leaves the phase idle. The other
        // three fail later and have to end an exchange that has begun.
        auto done = connect(m);
        if (c.pageFails) transportOf(*m).failDescription(std::make_exception_ptr(std::runtime_error("no page")));
        if (switchOffBeforeSend) {
            // The order matters: the route lookup has passed by now, and the page's offer arrives
            // only after the switch is off. The last check before sending must then cancel without
            // calling the sender.
            preferences->set("connection.apns", false);
            transportOf(*m).describe("v=0\r\ns=offer\r\n");
        }
        EXPECT_EQ(stageOf(*m, lastAttempt(*m)), c.stage) << c.name;
        EXPECT_EQ(m->phase.get(), c.phase) << c.name;
        EXPECT_FALSE(m->pushExchange().busy().get()) << c.name;
        if (c.status) {
            EXPECT_EQ(m->pushExchange().status().get(), c.status) << c.name;
        }
    }
}

TEST_F(OutgoingPushTest, ALinkForAnotherPeerRecordsAWrongDevice) {
    auto other = testing::identityOn(clock);
    testing::pair(*viewer, *other);
    // The other peer is paired and has a route stored, so neither can be the reason for the
    // refusal. What remains is that the link was made for the host.
    storeRoute(*other, RouteDirection::outgoing);
    auto m = link();
    auto done =
        testing::start(PushExchange::connect(m, other->fingerprint(), clock->continuousNow(), {}, std::nullopt));
    MainLoop::drain();
    EXPECT_EQ(stageOf(*m, lastAttempt(*m)), Stage::failed(Failure::route));
    EXPECT_EQ(m->pushExchange().status().get(),
              APNSGatewayError(pairing::APNSGatewayFailure::wrongDevice).errorDescription());
    // The mismatch is found before the transport is asked for an offer.
    EXPECT_TRUE(transportOf(*m).descriptions.empty());
}

TEST_F(OutgoingPushTest, ReSendsStopWhenTheExchangeIsNoLongerWaitingForThisOffer) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> atFirstPause;
        std::size_t sends;  // the first send included
        // Tells a schedule that stops from one that goes on failing. With the route off there are
        // no further sends but 3 failures, so the re-sends are still tried. A changed exchange
        // gives 0 failures because the schedule simply ends.
        int retryFailures;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [](SessionModel&) {}, 4, 0},
        {"answered", [](SessionModel& m) { m.setPhase(Phase::connecting); }, 1, 0},
        {"a new exchange", [](SessionModel& m) { m.generation = Uuid::random(); }, 1, 0},
        {"another offer", [](SessionModel& m) { testing::exchangeState(m).offerID = Uuid::random(); }, 1, 0},
        {"peer unpaired",
         [this](SessionModel&) {
             const std::string peer = host->fingerprint();
             // Unpairs the host on the viewer's side only. The selection is then moved to the
             // first remaining registration, or left empty, so that it does not name the peer just
             // removed.
             viewer->updateRegistry([&](pairing::Registry& registry) {
                 std::erase_if(registry.registrations, [&](const pairing::Registration& r) {
                     const auto known = pairing::Peer::from(r);
                     return known && known->fingerprint == peer;
                 });
                 registry.selection.reset();
                 if (!registry.registrations.empty())
                     registry.selection = pairing::Peer::from(registry.registrations.front())->fingerprint;
             });
         },
         1, 0},
        {"expired", [this](SessionModel&) { clock->setDate(clock->now() + 300s); }, 1, 0},
        {"route off", [this](SessionModel&) { preferences->set("connection.apns", false); }, 1, 3},
        {"gateway refuses",
         [this](SessionModel&) { sendFailure = std::make_exception_ptr(std::runtime_error("down")); }, 4, 3},
    };
    for (const auto& c : cases) {
        offersSent.clear();
        sendFailure = nullptr;
        preferences->remove("connection.apns");
        // The viewer is shared by all cases, so after "peer unpaired" the host has to be
        // registered again or the next connect would find no peer.
        const auto paired = viewer->registeredFingerprints();
        if (std::find(paired.begin(), paired.end(), host->fingerprint()) == paired.end())
            viewer->registerPeer(host->publicKeyText());
        auto m = link();
        connect(m, PushExchange::retryDelays(true));
        ASSERT_EQ(offersSent.size(), 1u) << c.name;
        const auto logStart = testing::logMark();
        c.atFirstPause(*m);
        // The first re-send is due after 6 seconds, so at 5999 ms there is still one send. The
        // next step brings the total to 6 + 12 + 20 = 38 seconds, by which time the three re-sends
        // are due: 1 + 3 = 4.
        advance(5999ms);
        EXPECT_EQ(offersSent.size(), 1u) << c.name;
        advance(1ms + 12s + 20s);
        EXPECT_EQ(offersSent.size(), c.sends) << c.name;
        EXPECT_EQ(testing::loggedCount(logStart, "push.offer.retry-failed"), c.retryFailures) << c.name;
        // Takes back the 300 seconds of the "expired" case and the time spent on the delays.
        clock->setDate(Date(std::chrono::seconds(1'800'000'000)));
    }
    EXPECT_TRUE(PushExchange::retryDelays(false).empty());
}

// --- route switches ----------------------------------------------------------------------------------------------

TEST_F(PushTest, SwitchingPushOffEndsTheExchangeOnBothSides) {
    autoDescribe = false;
    auto m = mac();
    auto g = gate(m, offerFrom(*viewer));
    auto viewerSide = offering.back();
    // The viewer's offer was made with `prepareOffer` and not through `PushExchange::connect`, so
    // its route and busy flag are set by hand to look like a push exchange.
    testing::exchangeState(*viewerSide).registeredConnectionRoute = ConnectionRoute::apns;
    viewerSide->pushExchange().setBusy(true);
    ASSERT_EQ(m->phase.get(), Phase::preparingAnswer);
    preferences->set("connection.apns", false);
    // Storing the preference does not stop a running exchange at once. Each model has to apply the
    // settings, and here both sides do it for themselves.
    m->applyRouteSettings();
    viewerSide->applyRouteSettings();
    // Ends the description the Mac was still waiting for, so the suspended gate can finish and its
    // result can be read below.
    transportOf(*m).abandonPending();
    MainLoop::drain();
    EXPECT_EQ(m->phase.get(), Phase::idle);
    EXPECT_EQ(viewerSide->phase.get(), Phase::idle);
    EXPECT_FALSE(m->pushExchange().busy().get());
    EXPECT_FALSE(viewerSide->pushExchange().busy().get());
    EXPECT_FALSE(g.result->value.value_or(true));

    preferences->remove("connection.apns");
    // The route is usable again only with the switch back, a registration in place and a page that
    // replies. The last is set on the transport because it was made with `autoDescribe` off.
    m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
    transportOf(*m).autoDescription = "v=0\r\ns=page\r\n";
    auto next = gate(m, offerFrom(*viewer));
    EXPECT_TRUE(next.result->value.value_or(false)) << "the next offer is answered";
}

TEST_F(PushTest, OnlyASwitchStoredAsFalseDropsTheSessionsOfItsRoute) {
    struct Case {
        const char* name;
        ConnectionRoute route;
        const char* key;
        // Kept as JSON because the type is the point. Only a stored Boolean false switches a route
        // off; the text "off" and the number 0 leave the session alone, as does a false under
        // another route's key.
        UserDefaults::Json stored;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"hotspot off", ConnectionRoute::hotspot, "connection.hotspotDirect", false, true},
        {"hotspot not a Boolean", ConnectionRoute::hotspot, "connection.hotspotDirect", "off", false},
        {"cloud off", ConnectionRoute::icloud, "connection.iCloud", false, true},
        {"cloud not a Boolean", ConnectionRoute::icloud, "connection.iCloud", 0, false},
        {"push off", ConnectionRoute::apns, "connection.apns", false, true},
        {"other route off", ConnectionRoute::icloud, "connection.hotspotDirect", false, false},
    };
    for (const auto& c : cases) {
        // A removed key counts as switched on, so each case begins with the three routes enabled.
        preferences->remove("connection.hotspotDirect");
        preferences->remove("connection.iCloud");
        preferences->remove("connection.apns");
        auto m = mac(true);
        auto made =
            m->makeIncomingRegisteredSession(viewer->fingerprint(), host->sessionCopy(true), std::nullopt, true);
        // The session is made directly and does not come from a real offer, so the route it is
        // supposed to have used is written in. `applyRouteSettings` compares this value with the
        // switches.
        testing::exchangeState(*made.session).registeredConnectionRoute = c.route;
        made.session->setPhase(Phase::connected);
        preferences->set(c.key, c.stored);
        m->applyRouteSettings();
        MainLoop::drain();
        // A dropped session must both leave the Mac's list of incoming sessions and give up its
        // connected phase. Checking the two together catches a session that is only forgotten or
        // only ended.
        EXPECT_EQ(m->incomingRegisteredSession(viewer->fingerprint()) == nullptr, c.dropped) << c.name;
        EXPECT_EQ(made.session->phase.get() != Phase::connected, c.dropped) << c.name;
    }
}

}  // namespace
}  // namespace vexa::session
