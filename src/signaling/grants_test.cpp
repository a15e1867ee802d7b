/*
 * Exercises grant classification, grant checking and the route store with a GatewayPair, whose
 * self is the device under test and whose peer owns and signs the grants unless a test says
 * otherwise. Refusals mostly start from an accepted grant, change one thing and expect a
 * particular error. The store tests run on an in-memory keychain, which they also read and fill
 * directly; the last one uses the system keychain.
 */
#include "signaling/grants.h"

#include <random>

#include <gtest/gtest.h>

#include "signaling/testing/test_support.h"

namespace vexa::signaling {
namespace {

using namespace testing;
using pairing::testing::gatewayErrorOf;
using Case = APNSGatewayError::Case;

// The .dev topics belong to the sandbox, and a delivery topic is accepted only beside the plain
// topic of the same application. Environment names are compared with case, so Sandbox gives
// nothing.
TEST(Grants, Target) {
    const struct {
        const char* topic;
        const char* environment;
        std::optional<std::string> delivery;
        std::optional<Role> target;
    } cases[] = {
        {"dev.quenmor.vexa-mac", "production", std::nullopt, Role::mac},
        {"dev.quenmor.vexa-mac.dev", "sandbox", std::nullopt, Role::mac},
        {"dev.quenmor.vexa-mac.dev", "production", std::nullopt, std::nullopt},
        {"dev.quenmor.vexa-ios", "sandbox", "dev.quenmor.vexa-ios.dev", Role::phone},
        {"dev.quenmor.vexa-ios", "production", "dev.quenmor.vexa-ios.dev", std::nullopt},
        {"dev.quenmor.vexa-ios.dev", "sandbox", "dev.quenmor.vexa-ios.dev", std::nullopt},
        {"dev.quenmor.vexa-ios", "sandbox", "dev.quenmor.vexa-mac.dev", std::nullopt},
        {"dev.quenmor.vexa-ios", "Sandbox", std::nullopt, std::nullopt},
        {"dev.quenmor.other", "sandbox", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(APNSGateway::grantTarget(c.topic, c.environment, c.delivery), c.target)
            << c.topic << " " << c.environment;
}

TEST(Grants, Direction) {
    GatewayPair pair;
    // Varies the three things that decide a direction: application, purpose and presence of a
    // token. The default grant carries a token, so leaving it out means clearing it.
    auto with = [&](Role app, std::optional<std::string> purpose, bool token) {
        Grant g = pair.grant(app, std::move(purpose));
        if (!token) g.token.reset();
        return pair.sign(g).body;
    };
    EXPECT_EQ(APNSGateway::grantDirection(with(Role::mac, std::nullopt, true)), RouteDirection::outgoing);
    EXPECT_EQ(APNSGateway::grantDirection(with(Role::phone, std::nullopt, true)), RouteDirection::incoming);
    EXPECT_EQ(APNSGateway::grantDirection(with(Role::phone, "answer", false)), RouteDirection::incoming);
    EXPECT_EQ(APNSGateway::grantDirection(with(Role::mac, "bilateral-answer", true)), RouteDirection::incoming);
    EXPECT_EQ(APNSGateway::grantDirection(with(Role::phone, "bilateral-answer", true)), RouteDirection::incoming);
    // In order: an answer for the mac, an answer with a token, neither purpose nor token, a
    // purpose that has no direction, and text that isn't base64url.
    for (const std::string& refused :
         {with(Role::mac, "answer", false), with(Role::phone, "answer", true), with(Role::mac, std::nullopt, false),
          with(Role::mac, "terminal-alert", true), std::string("not base64url!")})
        EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::grantDirection(refused); }), APNSGatewayError(Case::invalidQR));
    // The base64url is good here but the JSON breaks off, so the failure comes as a DecodingError
    // and not a gateway error.
    EXPECT_THROW(APNSGateway::grantDirection(APNSGateway::base64URL(bytesOf("[1,2"))), DecodingError);
}

TEST(Grants, RouteGrantChecksPeerSenderRoleAndPurpose) {
    GatewayPair pair;
    const auto route = [&](const Grant& g) { return pair.route(pair.sign(g)); };
    EXPECT_EQ(APNSGateway::routeGrant(route(pair.grant(Role::mac)), *pair.self, ExpectedRole::any).topic,
              "dev.quenmor.vexa-mac");
    EXPECT_NO_THROW(APNSGateway::routeGrant(route(pair.grant(Role::mac)), *pair.self, ExpectedRole::mac));

    Grant answer = pair.grant(Role::phone, "answer");
    answer.token.reset();
    answer.receiver = pair.peerKeyText();
    EXPECT_NO_THROW(APNSGateway::routeGrant(route(answer), *pair.self, ExpectedRole::phone));

    // The default grants are addressed to self; naming the peer as sender makes this one a grant
    // for someone else.
    Grant otherSender = pair.grant(Role::mac);
    otherSender.sender = pair.peerKeyText();
    APNSRoute unknownPeer = route(pair.grant(Role::mac));
    unknownPeer.peerFingerprint = std::string(32, 'A');
    APNSRoute badBody = route(pair.grant(Role::mac));
    // An empty object decodes but lacks a sender, so Grant::fromJson throws DecodingError, which
    // routeGrant reports as unpaired.
    badBody.grant.body = "e30";  // {}
    Grant wrongReceiver = answer;
    wrongReceiver.receiver = pair.selfKeyText();
    // The fifth row holds the very grant accepted above for phone; asking for any role is what
    // refuses it.
    const struct {
        const char* name;
        APNSRoute route;
        ExpectedRole role;
    } refused[] = {
        {"unknown peer", unknownPeer, ExpectedRole::any},
        {"undecodable grant", badBody, ExpectedRole::any},
        {"other sender", route(otherSender), ExpectedRole::any},
        {"phone grant, mac expected", route(pair.grant(Role::phone)), ExpectedRole::mac},
        {"answer grant for any role", route(answer), ExpectedRole::any},
        {"answer grant for another receiver", route(wrongReceiver), ExpectedRole::phone},
        {"other purpose", route(pair.grant(Role::mac, "terminal-alert")), ExpectedRole::any},
    };
    for (const auto& c : refused)
        EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::routeGrant(c.route, *pair.self, c.role); }),
                  APNSGatewayError(Case::unpaired))
            << c.name;
}

TEST(Grants, BilateralGrant) {
    GatewayPair pair;
    const auto ownerKey = pair.peer->signing().publicKey();
    const Envelope good = pair.sign(pair.grant(Role::phone, "bilateral-answer"));
    EXPECT_EQ(APNSGateway::verifyBilateralGrant(good.body, good.signature, pair.selfKeyText(), ownerKey).purpose,
              "bilateral-answer");

    // Here self signs a grant that names the peer as owner, so the check against the peer's key
    // fails before the contents are read.
    const Envelope byOther = pair.sign(pair.grant(Role::phone, "bilateral-answer"), *pair.self);
    Grant plain = pair.grant(Role::phone);
    Grant noOwner = pair.grant(Role::phone, "bilateral-answer");
    noOwner.owner.reset();
    for (const Envelope& e : {byOther, pair.sign(plain), pair.sign(noOwner)})
        EXPECT_EQ(gatewayErrorOf(
                      [&] { APNSGateway::verifyBilateralGrant(e.body, e.signature, pair.selfKeyText(), ownerKey); }),
                  APNSGatewayError(Case::invalidQR));
    EXPECT_EQ(gatewayErrorOf(
                  [&] { APNSGateway::verifyBilateralGrant(good.body, good.signature, pair.peerKeyText(), ownerKey); }),
              APNSGatewayError(Case::invalidQR));
    // ABC is upper case and odd in length. The grant is otherwise in order and correctly signed,
    // so it gets as far as the token check and fails with invalidToken.
    Grant badToken = pair.grant(Role::phone, "bilateral-answer");
    badToken.token = "ABC";
    const Envelope e = pair.sign(badToken);
    EXPECT_EQ(
        gatewayErrorOf([&] { APNSGateway::verifyBilateralGrant(e.body, e.signature, pair.selfKeyText(), ownerKey); }),
        APNSGatewayError(Case::invalidToken));
}

TEST(Grants, ConnectionAlertRoute) {
    GatewayPair pair;
    EXPECT_TRUE(
        APNSGateway::verifyConnectionAlert(pair.route(pair.sign(pair.grant(Role::mac))), *pair.self).has_value());
    // An absent owner passes; the signature is still checked with the peer's key.
    Grant noOwner = pair.grant(Role::mac);
    noOwner.owner.reset();
    EXPECT_TRUE(APNSGateway::verifyConnectionAlert(pair.route(pair.sign(noOwner)), *pair.self).has_value());

    Grant otherOwner = pair.grant(Role::mac);
    otherOwner.owner = pair.selfKeyText();
    Grant noToken = pair.grant(Role::mac);
    noToken.token.reset();
    Grant badToken = pair.grant(Role::mac);
    badToken.token = "xyz";
    // Each route breaks a different check: role, signing key, named owner, presence of a token and
    // token form. All yield an empty result, whatever the error inside.
    for (const APNSRoute& route :
         {pair.route(pair.sign(pair.grant(Role::phone))), pair.route(pair.sign(pair.grant(Role::mac), *pair.self)),
          pair.route(pair.sign(otherOwner)), pair.route(pair.sign(noToken)), pair.route(pair.sign(badToken))})
        EXPECT_FALSE(APNSGateway::verifyConnectionAlert(route, *pair.self).has_value());
}

// Members are initialised in the order they are declared, and that matters: the store needs the
// keychain, and both routes are signed through the pair. Holding the keychain here as well lets
// tests inspect and plant items without the store.
class RouteStoreTest : public ::testing::Test {
protected:
    GatewayPair pair;
    std::shared_ptr<platform::keychain::MemoryKeychain> keychain =
        std::make_shared<platform::keychain::MemoryKeychain>();
    APNSRouteStore store{"dev.quenmor.vexa.test.apnsRoutes.v1", keychain};
    APNSRoute outgoing = pair.route(pair.sign(pair.grant(Role::mac)));
    APNSRoute incoming = pair.route(pair.sign(pair.grant(Role::phone)));
    const std::string& fp() { return outgoing.peerFingerprint; }
    // Bypasses save, which would pick the account from the grant; this way an item can sit under a
    // legacy or wrong name.
    void putItem(const std::string& account, const APNSRoute& route) {
        keychain->add(store.service(), account, platform::keychain::Item{bytesOf(route.toJson().dump()), std::nullopt});
    }
};

TEST_F(RouteStoreTest, SavesOneItemPerDirection) {
    store.save(outgoing);
    APNSRoute second = outgoing;
    second.localRegistration = "abc";
    // This save meets an existing item, so it takes the update path; reading back the second route
    // shows that the data was replaced.
    store.save(second);
    EXPECT_EQ(store.route(fp(), RouteDirection::outgoing), second);
    EXPECT_FALSE(store.route(fp(), RouteDirection::incoming).has_value());
    store.save(incoming);
    EXPECT_EQ(store.route(fp(), RouteDirection::incoming), incoming);
    EXPECT_TRUE(keychain->find({store.service(), fp() + ".outgoing", std::nullopt}).has_value());
    store.removeRoute(fp(), RouteDirection::outgoing);
    EXPECT_FALSE(store.route(fp(), RouteDirection::outgoing).has_value());
    EXPECT_EQ(store.route(fp(), RouteDirection::incoming), incoming);
    store.removeRoutes(fp());
    EXPECT_FALSE(store.route(fp(), RouteDirection::incoming).has_value());
    EXPECT_NO_THROW(store.removeRoutes(fp()));  // nothing left: still fine
}

TEST_F(RouteStoreTest, LegacyItemsServeOnlyTheirDirection) {
    // The bare peer name is the legacy account. A request for the other direction finds nothing
    // there and doesn't throw.
    putItem(fp(), outgoing);
    EXPECT_FALSE(store.route(fp(), RouteDirection::incoming).has_value());
    EXPECT_EQ(store.route(fp(), RouteDirection::outgoing), outgoing);
    // Removing the incoming route must leave this item alone, as its grant is outgoing.
    store.removeRoute(fp(), RouteDirection::incoming);
    EXPECT_EQ(store.route(fp(), RouteDirection::outgoing), outgoing);
    store.removeRoute(fp(), RouteDirection::outgoing);
    EXPECT_FALSE(keychain->find({store.service(), fp(), std::nullopt}).has_value());
}

TEST_F(RouteStoreTest, RefusesItemsThatDoNotFitTheirAccount) {
    APNSRoute foreign = outgoing;
    foreign.peerFingerprint = std::string(32, 'B');
    // The account names the pair's peer but the stored route names another, which load refuses.
    putItem(fp() + ".outgoing", foreign);
    EXPECT_EQ(gatewayErrorOf([&] { store.route(fp(), RouteDirection::outgoing); }), APNSGatewayError(Case::invalidQR));
    // Here the peer fits, so load accepts the item and the direction check in route refuses it.
    putItem(fp() + ".incoming", outgoing);  // an outgoing grant under the incoming name
    EXPECT_EQ(gatewayErrorOf([&] { store.route(fp(), RouteDirection::incoming); }), APNSGatewayError(Case::invalidQR));

    // A status other than itemNotFound has to surface with its code, -25308 here, from reading,
    // saving and removing alike. In save it isn't a duplicate, so no update is tried.
    APNSRouteStore failing(
        "svc", std::make_shared<pairing::testing::FailingKeychain>(platform::keychain::Status::interactionNotAllowed));
    EXPECT_EQ(gatewayErrorOf([&] { failing.route(fp(), RouteDirection::outgoing); }),
              APNSGatewayError::keychain(-25308));
    EXPECT_EQ(gatewayErrorOf([&] { failing.save(outgoing); }), APNSGatewayError::keychain(-25308));
    EXPECT_EQ(gatewayErrorOf([&] { failing.removeRoutes(fp()); }), APNSGatewayError::keychain(-25308));
}

TEST(RouteStoreOnTheKeychain, RoundTrip) {
    GatewayPair pair;
    // A random number in the service name keeps runs that share the system keychain from meeting
    // each other's items.
    static std::random_device device;
    APNSRouteStore store("dev.quenmor.vexa.test" + std::to_string(device()) + ".apnsRoutes.v1",
                         platform::keychain::systemKeychain());
    const APNSRoute route = pair.route(pair.sign(pair.grant(Role::mac)), true);
    store.save(route);
    EXPECT_EQ(store.route(route.peerFingerprint, RouteDirection::outgoing), route);
    // Also clears the item out of the real keychain; the comparison above uses EXPECT, so a
    // mismatch there doesn't skip this.
    store.removeRoutes(route.peerFingerprint);
    EXPECT_FALSE(store.route(route.peerFingerprint, RouteDirection::outgoing).has_value());
}

}  // namespace
}  // namespace vexa::signaling
