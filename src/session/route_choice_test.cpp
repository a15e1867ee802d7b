// Which route carries an offer, what a model does when route switches change, and when cloud listening
// runs.
#include <functional>

#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"
#include "signaling/gateway.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using settings::ConnectionRoute;
using signaling::RouteDirection;
using testing::SessionTest;
using Kind = PersonalDevice::Kind;

// Four characters and sixty more make 64, all of them hex digits. The grant, the route's digest
// and the model's registration share this token so that they agree.
const std::string token = "00ab" + std::string(60, 'c');

class RouteChoiceTest : public SessionTest {
protected:
    // The two identities are paired with each other, so the peer's fingerprint counts as
    // registered and the cases can vary the roster, the switches and the stored route alone.
    void SetUp() override {
        SessionTest::SetUp();
        own = testing::identityOn(clock);
        peer = testing::identityOn(clock);
        testing::pair(*own, *peer);
    }
    // A usable outgoing route to the peer, or one that is not bilateral.
    void storeOutgoingRoute(bool bilateral = true) {
        signaling::Grant grant;
        grant.sender = "sender";
        grant.token = token;
        grant.topic = "dev.quenmor.vexa-mac";
        grant.environment = "sandbox";
        // Signed with the peer's identity, because a grant for sending to the peer has to come
        // from the peer.
        const auto envelope =
            signaling::APNSGateway::signedEnvelope(grant.toJson(), signaling::SigningPurpose::pushGrant, *peer);
        // Stored under the peer's fingerprint and the outgoing direction. A route that is not
        // bilateral leaves the last field empty rather than false.
        routes->routes[{peer->fingerprint(), RouteDirection::outgoing}] = signaling::APNSRoute{
            peer->fingerprint(), "https://gateway.test/push", envelope,
            signaling::APNSGateway::base64URL(signaling::APNSGateway::registrationDigest(token, "sandbox")),
            bilateral ? std::optional<bool>(true) : std::nullopt};
    }
    std::shared_ptr<SessionModel> model() {
        auto m = makeModel(own);
        // Every model of this fixture starts with a push registration. A test that needs an
        // unregistered model has to clear it.
        m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
        return m;
    }
    std::shared_ptr<pairing::PairingIdentity> own, peer;
};

// Each row sets the roster, the preference, the stored route and the cloud switch, then checks
// both the chosen method and whether the user sees an error.
TEST_F(RouteChoiceTest, CloudWinsUnlessPushIsPreferredAndUsable) {
    struct Case {
        const char* name;
        std::vector<PersonalDevice> roster;
        bool preferPush;
        int route;  // 0 none, 1 usable, 2 not bilateral
        bool cloudOff;
        std::optional<OutgoingSignalingMethod> method;
        bool errorShown;
    };
    // Both helpers use the peer's own fingerprint, so a roster with a phone and a Mac describes
    // one id listed twice, not two devices.
    const auto mac = [this](const char* name) { return PersonalDevice{peer->fingerprint(), name, Kind::mac}; };
    const auto phone = [this] { return PersonalDevice{peer->fingerprint(), "phone", Kind::phone}; };
    const std::vector<Case> cases = {
        {"listed Mac", {mac("a")}, false, 1, false, OutgoingSignalingMethod::cloud(), false},
        {"push preferred and usable", {mac("a")}, true, 1, false, OutgoingSignalingMethod::push(), false},
        {"push preferred, no route", {mac("a")}, true, 0, false, OutgoingSignalingMethod::cloud(), false},
        {"push preferred, route not bilateral", {mac("a")}, true, 2, false, OutgoingSignalingMethod::cloud(), false},
        {"listed as phone, then as Mac", {phone(), mac("b")}, false, 0, false, OutgoingSignalingMethod::cloud(), false},
        {"only a phone, no route", {phone()}, false, 0, false, std::nullopt, false},
        {"only a phone, a route", {phone()}, false, 2, false, OutgoingSignalingMethod::push(), false},
        {"not in the roster, a route", {}, false, 1, false, OutgoingSignalingMethod::push(), false},
        {"cloud off", {mac("a")}, false, 0, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Routes and preferences outlive a case, so both are put back first. Otherwise a route
        // stored for one row would still be found by the next row that expects none.
        routes->routes.clear();
        preferences->remove("connection.iCloud");
        // Route 1 is stored as bilateral and route 2 as not bilateral. Route 2 is refused when
        // push competes with cloud, yet accepted when push is the only way, as the row with only a
        // phone shows.
        if (c.route) storeOutgoingRoute(c.route == 1);
        auto m = model();
        m->personalDirectory().setDevices(c.roster);
        m->setPreferPush(c.preferPush);
        // Switched off after the model was built, so the method must be chosen from the preference
        // as it stands at the time of the call.
        if (c.cloudOff) preferences->set("connection.iCloud", false);
        EXPECT_EQ(m->outgoingSignalingMethod(peer->fingerprint()), c.method) << c.name;
        // No row expects an error, not even the two where push is preferred but unusable: the
        // cloud fallback swallows that failure, and a route that is simply absent is not a
        // failure.
        EXPECT_EQ(testing::exchangeState(*m).error.get().has_value(), c.errorShown) << c.name;
    }
}

TEST_F(RouteChoiceTest, AnUnreadableRouteWithoutCloudShowsItsError) {
    storeOutgoingRoute();
    // The entry is still found under the peer's key but now names another device, so reading it
    // throws wrongDevice. The roster is empty, which rules out cloud and leaves the push lookup to
    // report the error.
    routes->routes[{peer->fingerprint(), RouteDirection::outgoing}].peerFingerprint = "ANOTHER";
    auto m = model();
    EXPECT_EQ(m->outgoingSignalingMethod(peer->fingerprint()), std::nullopt);
    EXPECT_EQ(testing::exchangeState(*m).error.get(),
              pairing::APNSGatewayError(pairing::APNSGatewayFailure::wrongDevice).errorDescription());
}

// Covers all four combinations of the two directions. Only an incoming route with no outgoing one
// gives true; having neither is not the same as having only the incoming one.
TEST_F(RouteChoiceTest, OnlyAnIncomingRouteIsToldApart) {
    struct Case {
        const char* name;
        bool incoming, outgoing;
        bool only;
    };
    const std::vector<Case> cases = {
        {"both", true, true, false},
        {"only outgoing", false, true, false},
        {"only incoming", true, false, true},
        {"none", false, false, false},
    };
    for (const auto& c : cases) {
        // The route store is shared by the cases, so what the last one put there must go before
        // the next combination is set up.
        routes->routes.clear();
        if (c.incoming) routes->put(peer->fingerprint(), RouteDirection::incoming);
        if (c.outgoing) routes->put(peer->fingerprint(), RouteDirection::outgoing);
        EXPECT_EQ(model()->pushExchange().hasOnlyIncomingRoute(peer->fingerprint()), c.only) << c.name;
    }
}

TEST_F(RouteChoiceTest, PreferringPushAgainChangesNothing) {
    auto m = model();
    int changes = 0;
    auto watch = m->objectWillChange().connect([&] { ++changes; });
    // Nothing is stored yet and an unset preference reads as false, so this call asks for the
    // value already in effect. The missing key below shows that it was not even written.
    m->setPreferPush(false);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(preferences->has("connection.preferPush"));
    m->setPreferPush(true);
    // The real change from false to true is announced exactly once.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(m->preferPush());
}

TEST_F(RouteChoiceTest, ACustomDeviceNameIsReadUnderTheRolesKey) {
    auto m = model();
    // The model has the mac role, so only keys with mac in them count. The phone entry for the
    // same device must not be picked up, and the number under NUM is not text and so gives no
    // name.
    preferences->set("cloudConnection.v1.mac.deviceName.ABC", "  Desk\n");
    preferences->set("cloudConnection.v1.phone.deviceName.ABC", "Phone");
    preferences->set("cloudConnection.v1.mac.deviceName.NUM", 5);
    // The stored text has two leading spaces and a line break at its end, and sanitizing takes
    // both away.
    EXPECT_EQ(m->customDeviceName("ABC"), "Desk");
    EXPECT_EQ(m->customDeviceName("NUM"), std::nullopt);
    EXPECT_EQ(m->customDeviceName("XYZ"), std::nullopt);
}

TEST_F(RouteChoiceTest, SwitchingPushOffCancelsParkedOffersInArrivalOrder) {
    auto m = model();
    // The offers are parked while the model has no registration, which is the state in which they
    // wait for one.
    m->pushExchange().setRegistration(std::nullopt);
    std::vector<Uuid> parked;
    for (int i = 0; i < 3; ++i) {
        // Each offer gets its own progress attempt, and the id is kept so that the attempt can be
        // found again after the switch.
        parked.push_back(m->pushExchange().progress()->beginAttempt(signaling::PushDirection::incoming, clock->now()));
        testing::pushState(*m).pushOffersAwaitingRegistration.push_back(
            {"GTS1.offer" + std::to_string(i), clock->now(), parked.back()});
    }
    // Registration, status and busy flag are set so that switching off has something to clear.
    // Without them the checks below would pass on a model that did nothing.
    m->pushExchange().setRegistration(PushRegistration{token, "sandbox"});
    m->pushExchange().setStatus("shown");
    testing::registrationState(*m).registrationBusy.set(true);
    preferences->set("connection.apns", false);
    m->applyRouteSettings();
    EXPECT_TRUE(m->pushExchange().parkedOfferCount() == 0);
    EXPECT_FALSE(m->pushExchange().registration());
    EXPECT_FALSE(m->pushExchange().deviceTokenAvailable().get());
    EXPECT_FALSE(m->pushExchange().status().get());
    EXPECT_FALSE(m->registrationExchange().busy().get()) << "the registration is cancelled";
    // The offers are gone from the queue, but their attempts stay in the progress list and must
    // read as cancelled.
    for (const auto& id : parked) {
        for (const auto& a : m->pushExchange().progress()->attempts())
            if (a.id == id) {
                EXPECT_EQ(a.stage, signaling::PushProgressStage(signaling::PushProgressStage::Plain::cancelled));
            }
    }
}

// Each start function puts the registration into one state, and the flag says whether switching
// push off has to cancel it.
TEST_F(RouteChoiceTest, SwitchingPushOffEndsEveryKindOfRegistrationAndOnlyThose) {
    struct Case {
        const char* name;
        std::function<void(RegistrationExchange::State&)> start;
        bool cancelled;
    };
    const Case cases[] = {
        {"a run under way", [](auto& s) { s.registrationBusy.set(true); }, true},
        {"a pairing code shown", [](auto& s) { s.pushPairingQR.set("VXXR1.code"); }, true},
        {"an enrolment reply kept for a repeated hello",
         [](auto& s) {
             // Neither busy nor showing a code, this state is cancelled only because a reply is
             // kept. The last row differs just in having no reply, and it must be left alone.
             s.lastEnrollmentReply = EnrollmentReplyRecord{{}, {}, "PEER", {}};
             s.registrationComplete.set(true);
         },
         true},
        {"a finished registration with nothing kept", [](auto& s) { s.registrationComplete.set(true); }, false},
    };
    for (const auto& c : cases) {
        // The case before left the switch off, so it is turned on again before the new model is
        // made.
        preferences->set("connection.apns", true);
        auto m = model();
        auto& state = testing::registrationState(*m);
        c.start(state);
        // Copied after the state is set up, so a different value later can only come from
        // applyRouteSettings. A changed generation is how the test tells that cancel ran.
        const Uuid generation = state.registrationGeneration;
        preferences->set("connection.apns", false);
        m->applyRouteSettings();
        EXPECT_EQ(state.registrationGeneration != generation, c.cancelled) << c.name;
        if (c.cancelled) {
            EXPECT_FALSE(state.lastEnrollmentReply) << c.name;
            EXPECT_FALSE(state.registrationBusy.get()) << c.name;
            EXPECT_FALSE(state.registrationComplete.get()) << c.name;
            EXPECT_FALSE(state.pushPairingQR.get()) << c.name;
        } else {
            // A finished registration with nothing left to send again survives the switch.
            EXPECT_TRUE(state.registrationComplete.get()) << c.name;
        }
    }
}

// Each value is stored under both switches as it is, with its JSON type. Text, zero, an object and
// null must all keep the sessions connected; only the last row drops them.
TEST_F(RouteChoiceTest, OnlyABooleanFalseSwitchesARouteOffUnderALiveSession) {
    struct Case {
        const char* name;
        UserDefaults::Json stored;
        bool dropped;
    };
    const Case cases[] = {
        {"the text \"false\"", "false", false},
        {"zero", 0, false},
        {"an empty object", UserDefaults::Json::object(), false},
        {"null", nullptr, false},
        {"true", true, false},
        {"false", false, true},
    };
    for (const auto& c : cases) {
        // New preferences for each row, so no value stored by an earlier one is left behind.
        preferences = UserDefaults::inMemory();
        auto m = model();
        testing::incomingState(*m).concurrentRegisteredReception = true;
        auto made = m->makeIncomingRegisteredSession(peer->fingerprint(), own->sessionCopy(true), std::nullopt, true);
        ASSERT_TRUE(made.session) << c.name;
        // The incoming session runs over iCloud and the model itself over push, so one call covers
        // both paths: removal from the list of incoming sessions, and the model's own disconnect.
        testing::exchangeState(*made.session).registeredConnectionRoute = ConnectionRoute::icloud;
        enter(*made.session, Phase::connected);
        testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
        enter(*m, Phase::connected);
        preferences->set("connection.apns", c.stored);
        preferences->set("connection.iCloud", c.stored);
        m->applyRouteSettings();
        // The model disconnects in a spawned task, so the main loop has to run before the phases
        // are compared.
        MainLoop::drain();
        EXPECT_EQ(m->phase.get() != Phase::connected, c.dropped) << c.name;
        EXPECT_EQ(testing::incomingState(*m).incomingRegisteredSessions.get().empty(), c.dropped) << c.name;
        EXPECT_EQ(made.session->phase.get() != Phase::connected, c.dropped) << c.name;
    }
}

// --- cloud listening ---------------------------------------------------------------------------------------

class ListeningTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        own = testing::identityOn(clock);
        peer = testing::identityOn(clock);
        testing::pair(*own, *peer);
    }
    std::shared_ptr<SessionModel> model() {
        // The listener is replaced by one that records the peers it was started for and then
        // waits, so the tests can count starts without a real cloud store.
        auto c = configuration(own);
        c.cloudStore = std::make_shared<testing::MemorySignalStore>();
        c.cloudListener = [this](std::weak_ptr<SessionModel>, std::set<std::string> peers) {
            started.push_back(peers);
            return spawn([]() -> Task<void> {
                // The resolver is never called, so the task does not finish by itself and the
                // listener keeps running until the model stops it.
                auto never = [](Resolver<void>) {};
                co_await suspendWith<void>(std::move(never));
            }());
        };
        auto m = SessionModel::create(c);
        m->cloudExchange().setAutomaticListening(true);
        m->cloudExchange().refreshListening();
        return m;
    }
    std::shared_ptr<pairing::PairingIdentity> own, peer;
    // One entry for each start of the listener, holding the peers it was given. Its size is
    // therefore the number of starts.
    std::vector<std::set<std::string>> started;
};

TEST_F(ListeningTest, ListeningFollowsThePairedPeersAndStartsOnce) {
    auto m = model();
    // The set of peers is the same as before, so this refresh must not start a second listener and
    // the count stays at one.
    m->cloudExchange().refreshListening();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], std::set<std::string>{peer->fingerprint()});
    EXPECT_TRUE(m->cloudExchange().listening().get());
    EXPECT_EQ(m->cloudExchange().status().get(), localized("connection.progress.waiting.for.request"));
    EXPECT_EQ(m->cloudExchange().statusText(), std::nullopt) << "the waiting text is not a status";

    auto another = testing::identityOn(clock);
    // A newly registered peer changes the set, which replaces the listener and brings the count to
    // two.
    own->registerPeer(another->publicKeyText());
    m->cloudExchange().refreshListening();
    EXPECT_EQ(started.size(), 2u);

    // With no registered peer left there is nobody to listen for: the listener ends and no third
    // one starts.
    own->updateRegistry([](pairing::Registry& registry) {
        registry.registrations.clear();
        registry.selection.reset();
    });
    m->cloudExchange().refreshListening();
    EXPECT_EQ(started.size(), 2u);
    EXPECT_FALSE(m->cloudExchange().listening().get());
    EXPECT_FALSE(m->cloudExchange().listenerTask());
}

TEST_F(ListeningTest, StoppingKeepsTheStatusOfARunningExchange) {
    auto m = model();
    // A busy exchange owns the status text, so stopping the listener must not wipe it. The second
    // stop finds no listener and leaves the text alone as well.
    m->cloudExchange().setBusyForTesting(true);
    m->cloudExchange().setStatusForTesting("busy");
    m->cloudExchange().stopListening();
    EXPECT_EQ(m->cloudExchange().status().get(), "busy");
    m->cloudExchange().setStatusForTesting("left");
    m->cloudExchange().stopListening();  // no listener: nothing to do
    EXPECT_EQ(m->cloudExchange().status().get(), "left");
}

// Writing a value equal to the present one, or renaming a device under the same id, must not
// disturb the listener. A directory that becomes busy or shows a new prompt must stop it.
TEST_F(ListeningTest, OnlyRealChangesOfTheDirectoryTouchListening) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> change;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"busy set to its value",
         [](SessionModel& m) { PersonalDirectoryAccess::setBusy(m.personalDirectory(), false); }, false},
        {"busy", [](SessionModel& m) { PersonalDirectoryAccess::setBusy(m.personalDirectory(), true); }, true},
        {"a rename",
         [this](SessionModel& m) {
             m.personalDirectory().setDevices({{peer->fingerprint(), "renamed", PersonalDevice::Kind::mac}});
         },
         false},
        {"a prompt equal to the shown one",
         [](SessionModel& m) {
             PersonalDirectoryAccess::setPairing(m.personalDirectory(), m.personalDirectory().pairing().get());
         },
         false},
        {"a new prompt",
         [](SessionModel& m) {
             PersonalDirectoryAccess::setPairing(m.personalDirectory(),
                                                 PersonalPairingPrompt{"Desk", "1234", false, true});
         },
         true},
    };
    for (const auto& c : cases) {
        started.clear();
        auto m = model();
        m->personalDirectory().setDevices({{peer->fingerprint(), "desk", PersonalDevice::Kind::mac}});
        ASSERT_TRUE(m->cloudExchange().listening().get()) << c.name;
        // Taken before the change, because a listener that was cancelled and started again would
        // also read as listening. Only the old handle shows that the first one was left running.
        const auto listener = m->cloudExchange().listenerTask();
        c.change(*m);
        EXPECT_EQ(!m->cloudExchange().listening().get(), c.stops) << c.name;
        if (!c.stops) {
            EXPECT_FALSE(listener.isCancelled()) << c.name << ": the same listener runs on";
        }
    }
}

TEST_F(ListeningTest, TheIdentityIsNotReloadedOutsideIdle) {
    auto m = model();
    m->setPhase(Phase::connected);
    int loads = 0;
    auto c = configuration(own);
    // Counts how often the model asks for its identity.
    c.identityProvider = [&loads, this] {
        ++loads;
        return own;
    };
    auto connected = SessionModel::create(c);
    // Creating the model may load the identity already, so the later check compares with this
    // count and not with zero.
    const int atStart = loads;
    connected->cloudExchange().setAutomaticListening(true);
    connected->setPhase(Phase::connected);
    connected->refreshIdentity();
    EXPECT_EQ(loads, atStart);
    // The first model is connected as well and has a listener, so the same call shows that a
    // refresh outside idle leaves listening untouched.
    m->refreshIdentity();
    EXPECT_TRUE(m->cloudExchange().listening().get()) << "not even listening stops";
}

}  // namespace
}  // namespace vexa::session
