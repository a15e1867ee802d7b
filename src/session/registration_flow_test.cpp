// A whole registration between two session models: started by one, joined by the other, over the
// registration channel (in memory) or over push (requests handed across by the test), then both
// paired; and every refusal leaving registries and route stores as they were.
#include <gtest/gtest.h>

#include "base/display_name.h"
#include "base/strings.h"
#include "keyexchange/enrollment.h"
#include "pairing/errors.h"
#include "pairing/text.h"
#include "platform/keychain/keychain.h"
#include "session/testing/memory_registration_channel.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/grants.h"
#include "signaling/testing/test_support.h"

namespace vexa::session::testing {
namespace {

using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyExchangeNotice;
using keyexchange::KeyRegistrationMethod;
using pairing::APNSGatewayError;
using GatewayCase = APNSGatewayError::Case;
using signaling::RouteDirection;
namespace keychain = platform::keychain;

// The two tokens differ so that a route made for one device can't pass for a route of the other.
// Their content is not otherwise used here; one test hands this value to the requester merely as a
// token other than its own.
constexpr const char* ownerToken = "00abcccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
constexpr const char* requesterToken = "ff01dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";

// A keychain in memory whose writes to one account can be made to fail.
class FailingKeychain final : public keychain::Keychain {
public:
    keychain::Result<keychain::Item> find(const keychain::Query& query) override { return inner.find(query); }
    // The account is checked before the inner keychain is touched, so a refused write leaves
    // whatever was stored there. Reads and removals always go through, which lets the code under
    // test still look up or take back an item while its writes to one account fail.
    keychain::Status add(const std::string& service, const std::string& account, const keychain::Item& item) override {
        if (account == failingAccount) return keychain::Status::notAvailable;
        return inner.add(service, account, item);
    }
    keychain::Status update(const keychain::Query& query, const Bytes& data,
                            const std::optional<Bytes>& generic) override {
        if (query.account == failingAccount) return keychain::Status::notAvailable;
        return inner.update(query, data, generic);
    }
    keychain::Status remove(const keychain::Query& query) override { return inner.remove(query); }

    // Empty means that no write is refused. Naming one account lets writes to the others succeed,
    // so a test can fail the second of two related writes and watch what happens to the first.
    std::optional<std::string> failingAccount;
    keychain::MemoryKeychain inner;
};

// One device: its model, its own keychain, route store and preferences.
struct Device {
    // The identity and the route store are both built on this one keychain. That is what lets a
    // test refuse the registry's account while the route, kept in the same keychain, is still
    // written.
    std::shared_ptr<FailingKeychain> keys = std::make_shared<FailingKeychain>();
    std::shared_ptr<signaling::APNSRouteStore> routes;
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<SessionModel> model;
    // Read each time the model opens a registration channel, not once at setup, so a test may put
    // another end here before it starts a run. While it is empty, opening ends in
    // CancellationError.
    std::shared_ptr<MemoryRegistrationChannel> channelEnd;
    // The requests the gateway accepted, in order. Nothing delivers them by itself: a test takes
    // one out, turns it into what the other device would receive, and passes that to the other
    // model.
    std::vector<signaling::PreparedRequest> pushed;
    int pushFailures = 0;  // the next posts that the gateway refuses

    std::optional<signaling::APNSRoute> route(const std::string& peer, RouteDirection direction) const {
        return routes->route(peer, direction);
    }
    std::vector<std::string> registered() const { return model->identity->registeredFingerprints(); }
    std::string fingerprint() const { return model->identity->fingerprint(); }
};

// Both identities run on the fixture's clock, so moving it moves time for the owner and the
// requester alike. Keychain, routes and preferences are separate, so each side of a pairing has to
// be checked on its own device.
class RegistrationFlowTest : public SessionTest {
protected:
    // Builds the stores first, since the configuration is moved into the model and can't be
    // changed afterwards. Keychain, preferences and route store stay reachable through the
    // returned device, which is how tests look behind the model.
    std::shared_ptr<Device> device(const char* pushToken) {
        auto d = std::make_shared<Device>();
        d->routes = std::make_shared<signaling::APNSRouteStore>("test.apnsRoutes.v1", d->keys);
        auto c = configuration(identityOn(clock, {1}, freshKeys(), d->keys));
        c.cloudPreferences = d->preferences;
        c.pushRouteStore = d->routes;
        // The callbacks below end up inside the model, and the device owns the model. A strong
        // pointer in them would make a cycle that keeps both alive; with the weak one, a callback
        // that runs after the device is gone throws CancellationError.
        std::weak_ptr<Device> weak = d;
        c.sendRegistrationPush = [weak](signaling::PreparedRequest request) -> Task<void> {
            auto self = weak.lock();
            if (!self) throw CancellationError();
            // A refused post uses up one failure and is not recorded. With pushFailures at 1, the
            // first request throws 503 and brings the count to 0, and the second one lands in
            // pushed.
            if (self->pushFailures > 0) {
                --self->pushFailures;
                throw APNSGatewayError::gateway(503, std::string("unavailable"));
            }
            self->pushed.push_back(std::move(request));
            co_return;
        };
        c.openRegistration =
            [weak](KeyExchangeInvite, std::optional<KeyExchangeNotice>,
                   std::shared_ptr<pairing::PairingIdentity>) -> Task<std::shared_ptr<RegistrationChannel>> {
            auto self = weak.lock();
            if (!self || !self->channelEnd) throw CancellationError();
            co_return self->channelEnd;
        };
        d->model = SessionModel::create(std::move(c));
        // Joining needs a push registration of the device's own: without one it ends with the
        // invalidToken text. Every device therefore starts with one, and tests that need it gone
        // or changed set it again.
        d->model->pushExchange().setRegistration(PushRegistration{pushToken, "sandbox"});
        return d;
    }
    void SetUp() override {
        SessionTest::SetUp();
        owner = device(ownerToken);
        requester = device(requesterToken);
        // Each test gets a fresh pair, so the sent lists start empty and their sizes can be
        // compared as absolute counts.
        std::tie(owner->channelEnd, requester->channelEnd) = MemoryRegistrationChannel::pair();
    }
    void TearDown() override {
        // A test may end with an invite still shown or a run still waiting. Both are cancelled
        // before the base fixture is torn down, so no run outlives what it uses.
        owner->model->registrationExchange().cancel();
        requester->model->registrationExchange().cancel();
        SessionTest::TearDown();
    }

    // The owner shows an invite; the text the requester reads.
    std::string show(KeyRegistrationMethod method, bool push = true) {
        owner->model->registrationExchange().start(method, push);
        const auto& reg = owner->model->registrationExchange();
        // The method decides where the invite appears: a typed code in code, anything else in
        // pairingQR. If nothing is shown, the expectation fails with the model's error and the
        // caller goes on with an empty string.
        const auto& text = method == KeyRegistrationMethod::code ? reg.code().get() : reg.pairingQR().get();
        EXPECT_TRUE(text) << "no invite shown: " << reg.error().get().value_or("");
        return text.value_or("");
    }
    std::shared_ptr<Outcome<bool>> join(const std::string& text, KeyRegistrationMethod method) {
        // Starts the join without waiting for its end. Draining the main loop carries it as far as
        // it gets without the other side, normally until its hello is out, so callers can look at
        // that middle state and call waitFor on the outcome later.
        auto outcome = start(RegistrationExchange::join(requester->model, text, method));
        MainLoop::drain();
        return outcome;
    }
    // The owner's run as the requester's channel notice starts it.
    std::shared_ptr<Outcome<bool>> answerOnChannel() {
        // Needs an invite on show, so show must have run before. The invite is copied, and the run
        // works on this copy.
        auto invite = *owner->model->registrationExchange().invite();
        KeyExchangeNotice notice;
        // The attempt comes from the owner's current channel end, because the requester's hello is
        // made for that same attempt. A test that swaps the channel has to do so before calling
        // this.
        notice.attempt = owner->channelEnd->attempt();
        notice.proof.op = "channel-offer";
        auto outcome = start(RegistrationExchange::run(owner->model, invite, owner->model->identity, notice));
        MainLoop::drain();
        return outcome;
    }
    void approveBoth() {
        // The owner approves first, then the requester, with the main loop drained after each so
        // that the first approval has taken effect before the second is given. A missing
        // comparison leaves only this helper; the calling test continues to its own waits.
        for (const auto& d : {owner, requester}) {
            const auto& check = d->model->registrationExchange().fingerprintCheck().get();
            ASSERT_TRUE(check) << "no comparison shown";
            d->model->registrationExchange().confirmFingerprint(check->id);
            MainLoop::drain();
        }
    }
    void expectUnpaired(const char* why) {
        // Looks at both directions on both devices, although a finished pairing fills only one on
        // each. A route left behind in the wrong direction would otherwise go unnoticed.
        for (const auto& [d, other] : {std::pair{owner, requester}, std::pair{requester, owner}}) {
            EXPECT_TRUE(d->registered().empty()) << why;
            EXPECT_FALSE(d->route(other->fingerprint(), RouteDirection::incoming)) << why;
            EXPECT_FALSE(d->route(other->fingerprint(), RouteDirection::outgoing)) << why;
        }
    }
    void expectPaired() {
        // Compares the whole list, not just membership, so a peer registered twice or a stray
        // third device fails here as well.
        EXPECT_EQ(owner->registered(), std::vector<std::string>{requester->fingerprint()});
        EXPECT_EQ(requester->registered(), std::vector<std::string>{owner->fingerprint()});
        // The owner answers the requester; the requester offers to the owner.
        EXPECT_TRUE(owner->route(requester->fingerprint(), RouteDirection::incoming));
        EXPECT_FALSE(owner->route(requester->fingerprint(), RouteDirection::outgoing));
        EXPECT_TRUE(requester->route(owner->fingerprint(), RouteDirection::outgoing));
        EXPECT_FALSE(requester->route(owner->fingerprint(), RouteDirection::incoming));
        EXPECT_EQ(testing::exchangeState(*owner->model).peerFingerprint.get(), requester->fingerprint());
        EXPECT_EQ(testing::exchangeState(*requester->model).peerFingerprint.get(), owner->fingerprint());
        EXPECT_TRUE(owner->preferences->string("cloudConnection.v1.mac.deviceName." + requester->fingerprint()));
        EXPECT_TRUE(requester->preferences->string("cloudConnection.v1.mac.deviceName." + owner->fingerprint()));
        // A finished run has to leave the exchange at rest: complete is set, while busy, the
        // deadline and the error are cleared. A deadline left standing could still report an
        // expiry after the pairing succeeded.
        for (const auto& d : {owner, requester}) {
            const auto& reg = d->model->registrationExchange();
            EXPECT_TRUE(reg.complete().get());
            EXPECT_FALSE(reg.busy().get());
            EXPECT_FALSE(reg.deadline().get());
            EXPECT_FALSE(reg.error().get());
        }
    }

    // The constructor runs before SetUp, so the gateway has its settings before the two models are
    // created.
    RegistrationFlowTest() { pushGateway->setSettings(signaling::testing::testSettings()); }

    std::shared_ptr<Device> owner;
    std::shared_ptr<Device> requester;
};

// --- over the registration channel ------------------------------------------------------------------

TEST_F(RegistrationFlowTest, ATypedCodePairsBothAfterEachUserApprovesTheSameComparison) {
    const std::string code = show(KeyRegistrationMethod::code);
    EXPECT_TRUE(owner->model->registrationExchange().deadline().get());
    EXPECT_FALSE(owner->model->registrationExchange().busy().get()) << "the owner waits, not busy";
    // The join goes first so that the requester's hello is already on the channel when the owner's
    // run opens its end.
    auto joined = join(code, KeyRegistrationMethod::code);
    EXPECT_TRUE(requester->model->registrationExchange().busy().get());
    EXPECT_TRUE(requester->model->registrationExchange().isJoining());
    auto answered = answerOnChannel();

    const auto& ownerCheck = owner->model->registrationExchange().fingerprintCheck().get();
    const auto& requesterCheck = requester->model->registrationExchange().fingerprintCheck().get();
    // Both comparisons must be up before anyone approves, and the codes must match, since that
    // equality is what the two users confirm to each other.
    ASSERT_TRUE(ownerCheck && requesterCheck);
    EXPECT_EQ(ownerCheck->comparisonCode, requesterCheck->comparisonCode);
    // The joining computer's hello names it; the owner's name comes only with its reply.
    const auto thisComputer = sanitizedDisplayName(localizedHostName().value_or(""));
    EXPECT_EQ(ownerCheck->peerName, thisComputer.value_or("Mac"));
    EXPECT_EQ(requesterCheck->peerName, std::nullopt);
    // The counts fix the order of the typed code exchange: the hello alone is enough for both
    // sides to show the comparison, and the owner sends nothing until its user has approved.
    EXPECT_EQ(requester->channelEnd->sent.size(), 1u) << "only the hello before anyone approved";
    EXPECT_TRUE(owner->channelEnd->sent.empty());

    approveBoth();
    ASSERT_TRUE(joined->waitFor());
    ASSERT_TRUE(answered->waitFor());
    EXPECT_EQ(joined->value, true);
    EXPECT_EQ(answered->value, true);
    // The first three messages on each side are skipped, the requester's hello among them, and
    // only the closing words are compared. Two words left on the requester's side and one on the
    // owner's mean five and four messages in all, so an added or dropped message fails the
    // comparison.
    const std::vector<std::string> requesterWords(requester->channelEnd->sent.begin() + 3,
                                                  requester->channelEnd->sent.end());
    const std::vector<std::string> ownerWords(owner->channelEnd->sent.begin() + 3, owner->channelEnd->sent.end());
    EXPECT_EQ(requesterWords, (std::vector<std::string>{"register.accept", "register.done"}));
    EXPECT_EQ(ownerWords, (std::vector<std::string>{"register.stored"}));
    expectPaired();
    // Each keeps the other as a computer under the name its hello or reply announced.
    for (const auto& [d, other] : {std::pair{owner, requester}, std::pair{requester, owner}}) {
        EXPECT_EQ(d->preferences->string("cloudConnection.v1.mac.deviceName." + other->fingerprint()),
                  thisComputer.value_or("Mac"));
        // Follows the roles checked in expectPaired: the owner holds the incoming route and the
        // requester the outgoing one. The grant inside each must name a Mac as its target, so both
        // sides were enrolled as computers.
        const auto direction = d == owner ? RouteDirection::incoming : RouteDirection::outgoing;
        const auto grant = signaling::Grant::fromToken(d->route(other->fingerprint(), direction)->grant.body);
        EXPECT_EQ(signaling::APNSGateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic),
                  signaling::Role::mac);
    }
    // ... and in its device list.
    const std::string name = deviceDisplayName();
    // Reads the same preference as the loop above but against deviceDisplayName(), so that name
    // and the cleaned host name must agree. Both models run on this machine, hence one expected
    // name for both devices.
    for (const auto& [d, other] : {std::pair{owner, requester}, std::pair{requester, owner}}) {
        EXPECT_EQ(d->preferences->string("cloudConnection.v1.mac.deviceName." + other->fingerprint()), name);
        EXPECT_EQ(d->model->customDeviceName(other->fingerprint()), name);
    }
    const auto& people = owner->model->terminalAccess.terminalPeople.get();
    ASSERT_EQ(people.size(), 1u);
    ASSERT_EQ(people[0].devices.size(), 1u);
    EXPECT_EQ(people[0].devices[0].id, requester->fingerprint());
    EXPECT_EQ(people[0].devices[0].name, name) << "the joining computer's name, not a generated one";
    EXPECT_TRUE(owner->channelEnd->isClosed());
    EXPECT_TRUE(requester->channelEnd->isClosed());
}

TEST_F(RegistrationFlowTest, AJoinThatCannotStartTellsWhyAndChangesNothing) {
    // A guest invite of the same Mac, for the guest-code case.
    const auto guest = owner->model->registrationExchange().makeInvite(KeyExchangeMode::guest, "GUEST",
                                                                       KeyRegistrationMethod::code, true);
    struct Case {
        const char* name;
        // A function rather than a string, so that the requester's own invites are made right
        // before the join that uses them.
        std::function<std::string()> text;
        KeyRegistrationMethod method;
        std::string expected;
    };
    // The requester makes this invite itself and then tries to join it. The same mistake is told
    // differently by method: a typed code gets its own text, a QR code the general wrongDevice
    // text.
    const auto ownCode = [this] {
        return requester->model->registrationExchange()
            .makeInvite(KeyExchangeMode::registration, std::nullopt, KeyRegistrationMethod::code, true)
            .qr;
    };
    const auto ownQR = [this] {
        return requester->model->registrationExchange()
            .makeInvite(KeyExchangeMode::registration, std::nullopt, KeyRegistrationMethod::qr, true)
            .qr;
    };
    const Case cases[] = {
        {"own typed code", ownCode, KeyRegistrationMethod::code, localized("pairing.code.from.self")},
        {"own QR code", ownQR, KeyRegistrationMethod::qr,
         APNSGatewayError(GatewayCase::wrongDevice).errorDescription()},
        {"guest code in the pairing field", [&] { return guest.qr; }, KeyRegistrationMethod::code,
         localized("guest.code.paste.hint")},
        {"unreadable typed code", [] { return std::string("VEXA-NOT-A-CODE"); }, KeyRegistrationMethod::code,
         localized("invitation.code.unreadable")},
    };
    // All cases run on the same two devices, one after another. The checks for busy and for empty
    // stores therefore also show that each refusal leaves the requester ready for the next
    // attempt.
    for (const auto& c : cases) {
        auto joined = join(c.text(), c.method);
        ASSERT_TRUE(joined->waitFor()) << c.name;
        EXPECT_EQ(joined->value, false) << c.name;
        EXPECT_EQ(requester->model->registrationExchange().error().get(), c.expected) << c.name;
        EXPECT_FALSE(requester->model->registrationExchange().busy().get()) << c.name;
        expectUnpaired(c.name);
    }
    // A code whose deadline passed reads as the other device's expired code.
    const std::string code = show(KeyRegistrationMethod::code);
    // An invite is still valid after 299 seconds and gone after 301, as the deadline test below
    // shows, so 301 lies just past its end.
    clock->setDate(clock->now() + std::chrono::seconds(301));
    auto late = join(code, KeyRegistrationMethod::code);
    ASSERT_TRUE(late->waitFor());
    EXPECT_EQ(late->value, false);
    EXPECT_EQ(requester->model->registrationExchange().error().get(), localized("invitation.code.destination.expired"));
    // Without a push registration of its own the device cannot join.
    requester->model->pushExchange().setRegistration(std::nullopt);
    // The clock goes back by the same 301 seconds, so the code is in date again. The missing push
    // registration is then the only reason left for the refusal.
    clock->setDate(clock->now() - std::chrono::seconds(301));
    auto unregistered = join(code, KeyRegistrationMethod::code);
    ASSERT_TRUE(unregistered->waitFor());
    EXPECT_EQ(requester->model->registrationExchange().error().get(),
              APNSGatewayError(GatewayCase::invalidToken).errorDescription());
    expectUnpaired("after every refusal");
}

TEST_F(RegistrationFlowTest, AnInviteNobodyJoinsEndsAtItsDeadlineWithItsMethodsText) {
    struct Case {
        KeyRegistrationMethod method;
        const char* key;
    };
    for (const auto& c : {Case{KeyRegistrationMethod::qr, "pairing.qr.expired"},
                          Case{KeyRegistrationMethod::code, "invitation.code.expired"}}) {
        show(c.method);
        // 299 seconds is just before the deadline and the 2 seconds added below make 301, just
        // after it. The second round also shows that a new invite clears the error left by the
        // first one's expiry.
        clock->advance(std::chrono::seconds(299));
        MainLoop::drain();
        EXPECT_TRUE(owner->model->registrationExchange().invite()) << c.key;
        EXPECT_FALSE(owner->model->registrationExchange().error().get()) << c.key;
        clock->advance(std::chrono::seconds(2));
        MainLoop::drain();
        EXPECT_FALSE(owner->model->registrationExchange().invite()) << c.key;
        EXPECT_FALSE(owner->model->registrationExchange().pairingQR().get()) << c.key;
        EXPECT_FALSE(owner->model->registrationExchange().code().get()) << c.key;
        EXPECT_EQ(owner->model->registrationExchange().error().get(), localized(c.key));
    }
    // A second invite before the first's deadline: the first's expiry stays silent.
    show(KeyRegistrationMethod::qr);
    clock->advance(std::chrono::seconds(200));
    show(KeyRegistrationMethod::code);
    // 200 and 150 seconds make 350 since the first invite, which is past its deadline, but only
    // 150 since the second. An expiry not tied to its own invite would take the second one down
    // here.
    clock->advance(std::chrono::seconds(150));
    MainLoop::drain();
    EXPECT_TRUE(owner->model->registrationExchange().invite());
    EXPECT_FALSE(owner->model->registrationExchange().error().get());
}

TEST_F(RegistrationFlowTest, AWrongWordOnTheChannelFailsTheRunWithInvalidResponse) {
    // The requester speaks for itself here, so that each of its words can be wrong.
    struct Case {
        const char* name;
        const char* acceptWord;  // what the requester sends for "register.accept"
        const char* doneWord;    // and for "register.done"
        bool ownerStoresRequester;
    };
    // The owner stores the requester once it has the accept, before the done, so a wrong done word
    // fails the run yet leaves the peer registered. The order of the cases matters: nothing clears
    // the registry between them, so the one that expects it empty has to come first.
    const Case cases[] = {
        {"no accept", "register.accepted", "register.done", false},
        {"no done", "register.accept", "register.finished", true},
    };
    for (const auto& c : cases) {
        show(KeyRegistrationMethod::qr, false);
        auto invite = *owner->model->registrationExchange().invite();
        // This end has no partner; the test injects the requester's words and reads the owner's
        // from sent. The hello below has to be made with this end's attempt.
        auto ownerEnd = std::make_shared<MemoryRegistrationChannel>(Uuid::random());
        owner->channelEnd = ownerEnd;
        const std::string hello = keyexchange::APNSGateway::bilateralEnrollmentAnswer(
            *requester->model->identity, invite, ownerEnd->attempt(), std::string(requesterToken), "sandbox",
            signaling::APNSGateway::pushTopic(signaling::Role::mac));
        ownerEnd->inject(hello);
        auto answered = answerOnChannel();
        // With a QR code the owner replies at once and shows no comparison to approve, unlike with
        // a typed code. It then waits for the accept.
        ASSERT_EQ(ownerEnd->sent.size(), 1u) << c.name << ": the reply";
        ASSERT_FALSE(answered->done) << c.name << ": the owner waits for the accept";
        ownerEnd->inject(c.acceptWord);
        MainLoop::drain();
        ownerEnd->inject(c.doneWord);
        ASSERT_TRUE(answered->waitFor()) << c.name;
        EXPECT_EQ(answered->value, false) << c.name;
        EXPECT_EQ(owner->model->registrationExchange().error().get(),
                  APNSGatewayError(GatewayCase::invalidResponse).errorDescription())
            << c.name;
        EXPECT_EQ(!owner->registered().empty(), c.ownerStoresRequester) << c.name;
        EXPECT_TRUE(ownerEnd->isClosed()) << c.name;
        owner->model->registrationExchange().cancel();
    }
}

TEST_F(RegistrationFlowTest, APushTokenChangedMidExchangeStoresNothingOnTheRequester) {
    const std::string qr = show(KeyRegistrationMethod::qr, false);
    auto joined = join(qr, KeyRegistrationMethod::qr);
    ASSERT_EQ(requester->channelEnd->sent.size(), 1u) << "the hello went out";
    // The hello has already announced the first token, so the owner's reply would lead to a token
    // the requester no longer has. Any other value would do here. The join must end with
    // invalidToken and store neither peer nor route.
    requester->model->pushExchange().setRegistration(PushRegistration{ownerToken, "sandbox"});
    auto answered = answerOnChannel();
    ASSERT_TRUE(joined->waitFor());
    EXPECT_EQ(joined->value, false);
    EXPECT_EQ(requester->model->registrationExchange().error().get(),
              APNSGatewayError(GatewayCase::invalidToken).errorDescription());
    EXPECT_TRUE(requester->registered().empty());
    EXPECT_FALSE(requester->route(owner->fingerprint(), RouteDirection::outgoing));
    // Ends the owner's run whatever it is still waiting for, so that the outcome below can finish.
    owner->model->registrationExchange().cancel();
    ASSERT_TRUE(answered->waitFor());
}

// --- over push ---------------------------------------------------------------------------------------

// What the gateway delivers for a request: the notice of a hello, the payload of a reply.
signaling::Json bodyOf(const signaling::PreparedRequest& request) {
    return signaling::Json::parse(std::string(request.body->begin(), request.body->end()));
}
KeyExchangeNotice helloNotice(const signaling::PreparedRequest& request) {
    const auto body = bodyOf(request);
    // Rebuilds the push as the receiver sees it: the proof moves to the key x and the frame keeps
    // its name.
    const signaling::Json payload{{"x", body.at("proof")}, {"frame", body.at("frame")}};
    auto notice = KeyExchangeNotice::fromPushPayload(payload);
    if (!notice) throw std::runtime_error("no notice in the hello");
    return *notice;
}
signaling::Json replyPayload(const signaling::PreparedRequest& request) {
    // The reply is wrapped twice. The request's JSON holds a second JSON text as base64url under
    // request.body, and only that inner one has kind, session and signal; the signal is delivered
    // under the key s.
    const Bytes signedRequest = pairing::decodeBase64URL(bodyOf(request).at("request").at("body").get<std::string>());
    const auto push = signaling::Json::parse(std::string(signedRequest.begin(), signedRequest.end()));
    return {{"kind", push.at("kind")}, {"session", push.at("session")}, {"s", push.at("signal")}};
}

TEST_F(RegistrationFlowTest, AScannedCodePairsBothOverPushAndALostReplyIsSentAgain) {
    // A scanned invite with push allowed sends its hello through the gateway. A typed code takes
    // the registration channel even with push allowed, and so does a QR code made with push off,
    // as the tests above show.
    const std::string qr = show(KeyRegistrationMethod::qr);
    auto joined = join(qr, KeyRegistrationMethod::qr);
    ASSERT_EQ(requester->pushed.size(), 1u) << "the hello went to the gateway";
    // The requester keeps this while it waits for the reply. It must be gone at the end, both
    // after success and after a cancel.
    EXPECT_TRUE(testing::registrationState(*requester->model).pendingPushEnrollment);
    const auto notice = helloNotice(requester->pushed[0]);

    // The gateway refuses the owner's reply once: the owner has stored the requester anyway.
    owner->pushFailures = 1;
    const auto first = logMark();
    auto handled = start(RegistrationExchange::handleEnrollmentPush(owner->model, notice));
    ASSERT_TRUE(handled->waitFor());
    EXPECT_TRUE(logged(first, "push.enrollment.hello.verified"));
    EXPECT_FALSE(owner->model->registrationExchange().complete().get());
    EXPECT_TRUE(owner->model->registrationExchange().error().get());
    EXPECT_EQ(owner->registered(), std::vector<std::string>{requester->fingerprint()});
    // The kept reply is what makes a retry possible: the requester is already stored, and only the
    // sending failed.
    ASSERT_TRUE(testing::registrationState(*owner->model).lastEnrollmentReply);
    EXPECT_TRUE(owner->pushed.empty());

    // The requester's repeated hello gets the kept reply.
    auto again = start(RegistrationExchange::handleEnrollmentPush(owner->model, notice));
    ASSERT_TRUE(again->waitFor());
    EXPECT_TRUE(logged(first, "push.enrollment.reply.resent"));
    ASSERT_EQ(owner->pushed.size(), 1u);
    EXPECT_TRUE(owner->model->registrationExchange().complete().get());
    EXPECT_FALSE(owner->model->registrationExchange().error().get());

    // The refused post was not recorded, so the first entry in pushed is the resent reply.
    auto taken = start(RegistrationExchange::receiveEnrollmentReply(requester->model, replyPayload(owner->pushed[0])));
    ASSERT_TRUE(taken->waitFor());
    EXPECT_EQ(taken->value, true);
    ASSERT_TRUE(joined->waitFor());
    EXPECT_EQ(joined->value, true);
    EXPECT_TRUE(logged(first, "push.enrollment.peer.stored"));
    EXPECT_FALSE(testing::registrationState(*requester->model).pendingPushEnrollment);
    expectPaired();
}

TEST_F(RegistrationFlowTest, APushHelloForATypedCodeOrAnotherInviteStartsNoRun) {
    const std::string qr = show(KeyRegistrationMethod::qr);
    auto joined = join(qr, KeyRegistrationMethod::qr);
    ASSERT_EQ(requester->pushed.size(), 1u);
    const auto notice = helloNotice(requester->pushed[0]);
    // The owner now shows another invite: the hello is for none it has.
    show(KeyRegistrationMethod::qr);
    auto handled = start(RegistrationExchange::handleEnrollmentPush(owner->model, notice));
    ASSERT_TRUE(handled->waitFor());
    // The hello is dropped quietly: the owner does not become busy, sends no reply and registers
    // nobody, and the invite now on show stays usable.
    EXPECT_FALSE(owner->model->registrationExchange().busy().get());
    EXPECT_TRUE(owner->pushed.empty());
    EXPECT_TRUE(owner->registered().empty());

    // An enrol hello whose invite is a typed code fails the run before any role.
    auto invite = *owner->model->registrationExchange().invite();
    // Only this local copy becomes a typed code; the invite the owner shows is still a QR one. The
    // run is started directly because the push handler has just been shown to drop this notice.
    invite.method = KeyRegistrationMethod::code;
    auto run = start(RegistrationExchange::run(owner->model, invite, owner->model->identity, notice));
    ASSERT_TRUE(run->waitFor());
    EXPECT_EQ(run->value, false);
    EXPECT_EQ(owner->model->registrationExchange().error().get(),
              APNSGatewayError(GatewayCase::invalidQR).errorDescription());
    // The join has been waiting for a reply since its hello. Cancelling ends it with false but
    // without an error text, and drops the pending enrolment.
    requester->model->registrationExchange().cancel();
    ASSERT_TRUE(joined->waitFor());
    EXPECT_EQ(joined->value, false);
    EXPECT_FALSE(requester->model->registrationExchange().error().get()) << "a cancelled registration is silent";
    EXPECT_FALSE(testing::registrationState(*requester->model).pendingPushEnrollment);
}

// --- storing the peer --------------------------------------------------------------------------------

TEST_F(RegistrationFlowTest, StoringAPeerChecksEverythingBeforeWritingAndUndoesTheRouteOnARegistryFailure) {
    const auto invite = owner->model->registrationExchange().makeInvite(KeyExchangeMode::registration, std::nullopt,
                                                                        KeyRegistrationMethod::qr, true);
    const Uuid attempt = Uuid::random();
    const std::string hello = keyexchange::APNSGateway::bilateralEnrollmentAnswer(
        *requester->model->identity, invite, attempt, std::string(requesterToken), "sandbox",
        signaling::APNSGateway::pushTopic(signaling::Role::mac));
    // Takes the same invite and attempt the hello was made for. It only yields the route and the
    // peer's key; nothing is written until store is called, which the refusals below rely on when
    // they expect empty stores.
    const auto enrollment =
        keyexchange::APNSGateway::enroll(hello, *owner->model->identity, invite, attempt, ownerToken, "sandbox");
    const std::string peer = requester->fingerprint();
    auto& m = *owner->model;
    auto store = [&](const signaling::APNSRoute& route, const std::string& key, Date expires) {
        m.registrationExchange().storeEnrolledPeer(route, key, *m.identity, expires, std::string("Requester"));
    };
    // Sixty seconds ahead counts as valid, while an expiry equal to now is refused below: the
    // moment of the deadline is already too late.
    const Date later = clock->now() + std::chrono::seconds(60);

    struct Refusal {
        const char* name;
        std::function<void()> attempt;
        std::function<bool(std::exception_ptr)> expected;
    };
    auto gatewayCase = [](GatewayCase expected) {
        // The expected case is captured by value because the returned check is used after
        // gatewayCase has ended. An exception of another type gives false instead of escaping.
        return [expected](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const APNSGatewayError& error) {
                return error.which() == expected;
            } catch (...) {}
            return false;
        };
    };
    const Refusal refusals[] = {
        {"the route of another device's key",
         [&] { store(enrollment.route, identityOn(clock)->publicKeyText(), later); },
         gatewayCase(GatewayCase::wrongDevice)},
        {"an expiry equal to now", [&] { store(enrollment.route, enrollment.phoneKeyText, clock->now()); },
         gatewayCase(GatewayCase::expired)},
        {"the push route off",
         [&] {
             // The route is switched on again before the error is passed on, so later calls to
             // store don't fail for this reason. If nothing were thrown it would stay off, but the
             // test stops at that point anyway.
             settings::setEnabled(settings::ConnectionRoute::apns, false, *owner->preferences);
             try {
                 store(enrollment.route, enrollment.phoneKeyText, later);
             } catch (...) {
                 settings::setEnabled(settings::ConnectionRoute::apns, true, *owner->preferences);
                 throw;
             }
         },
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const CancellationError&) {
                 return true;
             } catch (...) {}
             return false;
         }},
    };
    for (const auto& r : refusals) {
        std::exception_ptr error;
        try {
            r.attempt();
        } catch (...) {
            error = std::current_exception();
        }
        // Fatal, because a peer stored by mistake would spoil the empty stores that the following
        // cases start from.
        ASSERT_TRUE(error) << r.name << ": stored";
        EXPECT_TRUE(r.expected(error)) << r.name;
        EXPECT_TRUE(owner->registered().empty()) << r.name;
        EXPECT_FALSE(owner->route(peer, RouteDirection::incoming)) << r.name;
        EXPECT_FALSE(owner->preferences->string("cloudConnection.v1.mac.deviceName." + peer)) << r.name;
    }

    // A registry write that fails after the route was saved: no route before, none after.
    owner->keys->failingAccount = std::string(pairing::PairingIdentity::registryAccount);
    EXPECT_ANY_THROW(store(enrollment.route, enrollment.phoneKeyText, later));
    EXPECT_FALSE(owner->route(peer, RouteDirection::incoming));
    // A route stored before comes back.
    owner->keys->failingAccount.reset();
    store(enrollment.route, enrollment.phoneKeyText, later);
    const auto earlier = owner->route(peer, RouteDirection::incoming);
    ASSERT_TRUE(earlier);
    EXPECT_EQ(owner->preferences->string("cloudConnection.v1.mac.deviceName." + peer), "Requester");
    // A later enrolment of the same device brings a route with a new return grant.
    const Uuid nextAttempt = Uuid::random();
    // A new attempt and another token, "ff02" and sixty times e, so 64 characters, give a route
    // that differs from the stored one.
    const std::string nextHello = keyexchange::APNSGateway::bilateralEnrollmentAnswer(
        *requester->model->identity, invite, nextAttempt, std::string("ff02") + std::string(60, 'e'), "sandbox",
        signaling::APNSGateway::pushTopic(signaling::Role::mac));
    const auto second = keyexchange::APNSGateway::enroll(nextHello, *owner->model->identity, invite, nextAttempt,
                                                         ownerToken, "sandbox");
    // If the two routes were equal, the last check could not tell a restored route from a new one
    // left in place.
    ASSERT_NE(second.route, *earlier);
    // Another device paired since, so that storing this one again writes the registry.
    m.identity->registerPeer(identityOn(clock)->publicKeyText());
    // Set only after registerPeer, which needs the registry to be writable itself.
    owner->keys->failingAccount = std::string(pairing::PairingIdentity::registryAccount);
    EXPECT_ANY_THROW(store(second.route, second.phoneKeyText, later));
    // Compares with the earlier route rather than asking whether there is one: undoing a failed
    // store must put back the previous route, not delete it and not keep the new one.
    EXPECT_EQ(owner->route(peer, RouteDirection::incoming), earlier);
}

}  // namespace
}  // namespace vexa::session::testing
