#include "signaling/client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/net/testing/test_certificates.h"
#include "signaling/testing/test_support.h"

namespace vexa::signaling {
namespace {

using namespace testing;
using pairing::testing::gatewayErrorOf;
using Case = APNSGatewayError::Case;

TEST(GatewaySettingsTest, DefaultsReplaceTheDeploymentAddressesAndNameTheTrustedAuthorities) {
    struct Row {
        const char* name;
        std::optional<std::string> authorities;  // as set in the defaults
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"a file", "/etc/vexa/authorities.pem", "/etc/vexa/authorities.pem"},
    };
    for (const auto& row : rows) {
        auto defaults = UserDefaults::inMemory();
        defaults->set("push.gateway.production", "https://push.example.org");
        if (row.authorities) defaults->set("push.gateway.trustedAuthorities", *row.authorities);
        const auto settings = GatewaySettings::fromDefaults(*defaults);
        EXPECT_EQ(settings.production, "https://push.example.org") << row.name;
        EXPECT_EQ(settings.development, GatewaySettings::deployment().development) << row.name;
        EXPECT_EQ(settings.trustedAuthorities, row.expected) << row.name;
    }
}

TEST(GatewaySettingsTest, WithNothingSetNoGatewayIsNamedForEitherEnvironment) {
    const auto settings = GatewaySettings::fromDefaults(*UserDefaults::inMemory());
    for (const char* environment : {"sandbox", "production"}) {
        EXPECT_FALSE(settings.hasGateway(environment)) << environment;
        EXPECT_EQ(settings.gateway(environment), "") << environment;
    }
    EXPECT_EQ(settings.productionPush(), "");
    EXPECT_EQ(settings.hostedFallback, "");

    // An address in a route or an invitation is then no gateway this device knows.
    for (const char* url : {"https://push.example.org/push", "/push", ""})
        EXPECT_FALSE(APNSGateway::isKnownGatewayURL(settings, url)) << url;
    EXPECT_EQ(
        gatewayErrorOf([&] { APNSGateway::resolvedGatewayURL(settings, "https://push.example.org", "production"); }),
        APNSGatewayError(Case::invalidURL));

    auto defaults = UserDefaults::inMemory();
    defaults->set("push.gateway.development", "https://sandbox.example.org");
    const auto development = GatewaySettings::fromDefaults(*defaults);
    EXPECT_TRUE(development.hasGateway("sandbox"));
    EXPECT_FALSE(development.hasGateway("production"));
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GatewaySettingsTest, ConfiguringStoresTheGatewayAndKeepsACopyOfItsAuthorityInAPrivateFolder) {
    const auto root = std::filesystem::path(::testing::TempDir()) / ("gateway-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto folder = root / "vexa" / "push-gateway";
    platform::net::testing::TestCertificates certificates;
    const std::string pem = fileText(certificates.authorityFile());
    auto defaults = UserDefaults::inMemory();

    auto settings = GatewaySettings::configure(*defaults, "https://push.example.org:8443/", pem, folder);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->production, "https://push.example.org:8443");
    EXPECT_EQ(settings->development, "https://push.example.org:8443");
    EXPECT_EQ(defaults->string("push.gateway.production"), "https://push.example.org:8443");
    EXPECT_EQ(defaults->string("push.gateway.development"), "https://push.example.org:8443");
    const auto copy = folder / "authorities.pem";
    EXPECT_EQ(defaults->string("push.gateway.trustedAuthorities"), copy.string());
    EXPECT_EQ(settings->trustedAuthorities, copy.string());
    EXPECT_EQ(fileText(copy), pem);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A folder left open by someone is narrowed again.
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(GatewaySettings::configure(*defaults, "https://push.example.org:8443", pem, folder));
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Refused addresses and authorities change nothing.
    struct Refusal {
        const char* name;
        std::string address;
        std::optional<std::string> authority;
    };
    const std::vector<Refusal> refusals = {
        {"plain http", "http://push.example.net", std::nullopt},
        {"a path", "https://push.example.net/other", std::nullopt},
        {"no host", "push.example.net", std::nullopt},
        {"no certificate", "https://push.example.net", std::string("not a certificate\n")},
    };
    for (const auto& r : refusals) {
        EXPECT_FALSE(GatewaySettings::configure(*defaults, r.address, r.authority, folder)) << r.name;
        EXPECT_EQ(defaults->string("push.gateway.production"), "https://push.example.org:8443") << r.name;
        EXPECT_EQ(fileText(copy), pem) << r.name;
    }

    // A gateway under the system's trust: the private authority no longer applies.
    settings = GatewaySettings::configure(*defaults, "https://push.example.net", std::nullopt, folder);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->trustedAuthorities, std::nullopt);
    EXPECT_FALSE(defaults->has("push.gateway.trustedAuthorities"));
    std::filesystem::remove_all(root);
}

TEST(GatewayAddresses, Normalising) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {" \t https://gw.example.test \n", "https://gw.example.test/push"},
        {"HTTPS://gw.example.test/", "HTTPS://gw.example.test/push"},
        {"https://gw.example.test/push", "https://gw.example.test/push"},
        {"https://GW.example.test:8443", "https://GW.example.test:8443/push"},
        {"http://gw.example.test", std::nullopt},
        {"https://user@gw.example.test", std::nullopt},
        {"https://user:secret@gw.example.test", std::nullopt},
        {"https://gw.example.test/?q=1", std::nullopt},
        {"https://gw.example.test/#top", std::nullopt},
        {"https://gw.example.test/pushes", std::nullopt},
        {"https:///push", std::nullopt},
        {"gw.example.test", std::nullopt},
        {"https://" + std::string(243, 'a') + ".test", std::nullopt},  // 256 bytes
    };
    for (const auto& c : cases) {
        if (c.out) EXPECT_EQ(APNSGateway::normalizedGatewayURL(c.in), *c.out) << c.in;
        else
            EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::normalizedGatewayURL(c.in); }),
                      APNSGatewayError(Case::invalidURL))
                << c.in;
    }
    EXPECT_EQ(APNSGateway::normalizedGatewayURL("https://" + std::string(242, 'a') + ".test").size(),
              260u);  // 255 bytes in
}

TEST(GatewayAddresses, ResolvingStoredAddresses) {
    const auto settings = testSettings();
    EXPECT_EQ(APNSGateway::resolvedGatewayURL(settings, "https://push.example.test", "production"),
              "https://push.example.test/push");
    EXPECT_EQ(APNSGateway::resolvedGatewayURL(settings, "https://fallback.example.test/push", "sandbox"),
              "https://sandbox.example.test/push");
    EXPECT_EQ(APNSGateway::resolvedGatewayURL(settings, "https://fallback.example.test/", "production"),
              "https://push.example.test/push");
    EXPECT_EQ(gatewayErrorOf(
                  [&] { APNSGateway::resolvedGatewayURL(settings, "https://fallback.example.test/push", "staging"); }),
              APNSGatewayError(Case::invalidToken));
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::resolvedGatewayURL(settings, "https://elsewhere.test", "sandbox"); }),
              APNSGatewayError(Case::invalidURL));
    EXPECT_TRUE(APNSGateway::isKnownGatewayURL(settings, "https://sandbox.example.test/push"));
    EXPECT_FALSE(APNSGateway::isKnownGatewayURL(settings, "https://sandbox.example.test/push/"));
}

TEST(GatewayAddresses, PushTopics) {
    EXPECT_EQ(APNSGateway::pushTopic(Role::mac, "dev.quenmor.vexa-ios.dev"), "dev.quenmor.vexa-mac.dev");
    EXPECT_EQ(APNSGateway::pushTopic(Role::phone, "dev.quenmor.vexa-mac.dev"), "dev.quenmor.vexa-ios.dev");
    EXPECT_EQ(APNSGateway::pushTopic(Role::mac, "dev.quenmor.vexa"), "dev.quenmor.vexa-mac");
    EXPECT_EQ(APNSGateway::pushTopic(Role::phone, ""), "dev.quenmor.vexa-ios");
}

class GatewayRequests : public ::testing::Test {
protected:
    GatewayPair pair;
    Date now() const { return pair.time->now; }
    Date expiry() const { return now() + std::chrono::seconds(300); }

    APNSRoute bilateralRoute(Role peerApp, std::string environment = "sandbox") {
        return pair.route(pair.sign(pair.grant(peerApp, "bilateral-answer", std::move(environment))), true);
    }
    // The body's request record, after checking that this device signed it for the push request purpose.
    std::pair<Json, PushRequest> opened(const PreparedRequest& request) {
        const Json body = Json::parse(request.body->begin(), request.body->end());
        EXPECT_EQ(body.size(), 2u);
        const auto envelope = Envelope::fromJson(body.at("request")).value();
        APNSGateway::verifySignature(envelope.body, envelope.signature, SigningPurpose::pushRequest,
                                     pair.self->signing().publicKey());
        const Bytes record = APNSGateway::decodeBase64URL(envelope.body);
        return {body, PushRequest::fromJson(Json::parse(record.begin(), record.end()))};
    }
};

TEST_F(GatewayRequests, AnswerShape) {
    LogWatch log;
    const APNSRoute route = bilateralRoute(Role::mac);
    const Uuid session = Uuid::random();
    const PreparedRequest request = APNSGateway::replyRequest(pair.gateway, pair.signal(), session, expiry(), route,
                                                              *pair.self, std::nullopt, now());
    EXPECT_EQ(request.url, "https://sandbox.example.test/push");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.timeout, std::chrono::seconds(30));
    EXPECT_EQ(request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    const auto [body, pushed] = opened(request);
    EXPECT_EQ(Envelope::fromJson(body.at("grant")), route.grant);
    EXPECT_EQ(pushed.grant, route.grant.signature);
    EXPECT_EQ(pushed.kind, "answer");
    EXPECT_EQ(pushed.session, pairing::lowercaseUuid(session));
    EXPECT_EQ(pushed.presentation, "mac-reply-alert-v1");
    EXPECT_EQ(pushed.expires, std::chrono::duration_cast<std::chrono::seconds>(expiry().time_since_epoch()).count());
    EXPECT_FALSE(pushed.senderName.has_value());
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("push.gateway.prepared operation=answer requestID=" + APNSGateway::requestID(request)));
    EXPECT_TRUE(lines[0].ends_with("topic=dev.quenmor.vexa-mac environment=sandbox session=" + session.string()))
        << lines[0];

    // To a phone there is no alert presentation.
    const auto [phoneBody, toPhone] = opened(APNSGateway::replyRequest(
        pair.gateway, pair.signal(), session, expiry(), bilateralRoute(Role::phone), *pair.self, std::nullopt, now()));
    EXPECT_FALSE(toPhone.presentation.has_value());
}

TEST_F(GatewayRequests, EnrollmentReplyShape) {
    const std::string sealed = APNSGateway::base64URL(Bytes(80, 9));
    const Uuid session = Uuid::random();
    const auto request = APNSGateway::replyRequest(pair.gateway, sealed, session, expiry(), bilateralRoute(Role::phone),
                                                   *pair.self, pair.peer->publicKeyText(), now());
    const auto [body, pushed] = opened(request);
    EXPECT_EQ(pushed.kind, "enrollment-reply");
    EXPECT_EQ(pushed.session, pairing::lowercaseUuid(session));
    EXPECT_EQ(pushed.signal, sealed);

    auto other = pairing::testing::makeIdentity(pair.time);
    EXPECT_EQ(gatewayErrorOf([&] {
                  APNSGateway::replyRequest(pair.gateway, sealed, session, expiry(), bilateralRoute(Role::phone),
                                            *pair.self, other->publicKeyText(), now());
              }),
              APNSGatewayError(Case::wrongDevice));
    EXPECT_THROW(APNSGateway::replyRequest(pair.gateway, sealed, session, expiry(), bilateralRoute(Role::phone),
                                           *pair.self, std::string("GTK1.bad"), now()),
                 pairing::PairingError);
    EXPECT_EQ(gatewayErrorOf([&] {
                  APNSGateway::replyRequest(pair.gateway, pair.signal(), session, expiry(), bilateralRoute(Role::phone),
                                            *pair.self, pair.peer->publicKeyText(), now());
              }),
              APNSGatewayError(Case::invalidQR));  // a reply must be base64url
}

TEST_F(GatewayRequests, ReplyRefusals) {
    const Uuid session = Uuid::random();
    APNSRoute notBilateral = bilateralRoute(Role::mac);
    notBilateral.bilateral.reset();
    // The route is judged before the signal is looked at.
    EXPECT_EQ(gatewayErrorOf([&] {
                  APNSGateway::replyRequest(pair.gateway, "junk", session, expiry(), notBilateral, *pair.self,
                                            std::nullopt, now());
              }),
              APNSGatewayError(Case::unpaired));
    const APNSRoute route = bilateralRoute(Role::mac);
    auto reply = [&](const std::string& signal, Date until) {
        return gatewayErrorOf([&] {
            APNSGateway::replyRequest(pair.gateway, signal, session, until, route, *pair.self, std::nullopt, now());
        });
    };
    EXPECT_EQ(reply(std::string(4096, 'A'), expiry()), APNSGatewayError(Case::tooLarge));  // the payload is larger
    EXPECT_EQ(reply(std::string(4097, 'A'), expiry()), APNSGatewayError(Case::tooLarge));
    EXPECT_EQ(reply("GTS1." + base64Encode(Bytes(112, 1)), expiry()), APNSGatewayError(Case::invalidSignal));
    EXPECT_EQ(reply(pair.signal(), now() + std::chrono::seconds(331)), APNSGatewayError(Case::expired));
    APNSRoute plainGrant = pair.route(pair.sign(pair.grant(Role::mac)), true);
    EXPECT_EQ(gatewayErrorOf([&] {
                  APNSGateway::replyRequest(pair.gateway, pair.signal(), session, expiry(), plainGrant, *pair.self,
                                            std::nullopt, now());
              }),
              APNSGatewayError(Case::invalidQR));
    pair.self->forgetPeerData(pair.peer->fingerprint(), false);
    EXPECT_EQ(reply(pair.signal(), expiry()), APNSGatewayError(Case::unpaired));
}

TEST_F(GatewayRequests, RoutesGoToTheGatewayOfTheirGrantsEnvironment) {
    APNSRoute route = bilateralRoute(Role::mac, "sandbox");
    route.gatewayURL = "https://push.example.test/push";  // made with the production gateway
    EXPECT_EQ(APNSGateway::replyRequest(pair.gateway, pair.signal(), Uuid::random(), expiry(), route, *pair.self,
                                        std::nullopt, now())
                  .url,
              "https://sandbox.example.test/push");
    route.gatewayURL = "https://fallback.example.test/push";
    EXPECT_EQ(APNSGateway::replyRequest(pair.gateway, pair.signal(), Uuid::random(), expiry(), route, *pair.self,
                                        std::nullopt, now())
                  .url,
              "https://sandbox.example.test/push");
    route.gatewayURL = "https://unknown.test";
    EXPECT_EQ(gatewayErrorOf([&] {
                  APNSGateway::replyRequest(pair.gateway, pair.signal(), Uuid::random(), expiry(), route, *pair.self,
                                            std::nullopt, now());
              }),
              APNSGatewayError(Case::invalidURL));
}

TEST_F(GatewayRequests, OfferShape) {
    LogWatch log;
    const APNSRoute toMac = pair.route(pair.sign(pair.grant(Role::mac)));
    const auto request = APNSGateway::offerRequest(pair.gateway, pair.signal(), expiry(), toMac, *pair.self, now(),
                                                   std::string(" Study\x01 Desk \n"));
    const auto [body, pushed] = opened(request);
    EXPECT_EQ(pushed.presentation, "connection-alert-v1");
    EXPECT_EQ(pushed.senderName, "Study Desk");
    EXPECT_FALSE(pushed.kind.has_value());
    EXPECT_FALSE(pushed.session.has_value());
    EXPECT_EQ(
        log.last(), "push.gateway.prepared operation=offer requestID=" + APNSGateway::requestID(request) +
                        " destination=" +
                        [&] {
                            std::string d = *APNSGateway::destinationID(pair.token, "sandbox");
                            for (auto& c : d) c = static_cast<char>(std::toupper(c));
                            return d;
                        }() +
                        " topic=dev.quenmor.vexa-mac environment=sandbox");
    EXPECT_EQ(
        opened(APNSGateway::offerRequest(pair.gateway, pair.signal(), expiry(), toMac, *pair.self, now(), std::nullopt))
            .second.senderName,
        "Mac");

    // A grant that cannot carry an alert: a silent push, still prepared.
    const auto silent =
        opened(APNSGateway::offerRequest(pair.gateway, pair.signal(), expiry(),
                                         pair.route(pair.sign(pair.grant(Role::phone))), *pair.self, now(), "Desk"))
            .second;
    EXPECT_FALSE(silent.presentation.has_value());
    EXPECT_FALSE(silent.senderName.has_value());
}

TEST_F(GatewayRequests, OfferSizeAndFormLimits) {
    const APNSRoute route = pair.route(pair.sign(pair.grant(Role::mac)));
    auto offer = [&](const std::string& signal) {
        return gatewayErrorOf(
            [&] { APNSGateway::offerRequest(pair.gateway, signal, expiry(), route, *pair.self, now(), std::nullopt); });
    };
    const std::string fits = "GTS1." + base64Encode(Bytes(3039, 5));
    ASSERT_EQ(fits.size(), 4057u);
    EXPECT_NO_THROW(APNSGateway::offerRequest(pair.gateway, fits, expiry(), route, *pair.self, now(), std::nullopt));
    EXPECT_EQ(offer(fits + "A"), APNSGatewayError(Case::invalidSignal));  // 4058: within the size limit
    EXPECT_EQ(offer(fits + "AA"), APNSGatewayError(Case::tooLarge));      // 4059
    EXPECT_NO_THROW(APNSGateway::offerRequest(pair.gateway, "GTS1." + base64Encode(Bytes(113, 1)), expiry(), route,
                                              *pair.self, now(), std::nullopt));
    std::string spareBits = "GTS1." + base64Encode(Bytes(113, 1));
    ASSERT_EQ(spareBits[spareBits.size() - 2], 'E');
    spareBits[spareBits.size() - 2] = 'F';  // the same bytes, with a spare bit set
    EXPECT_EQ(offer(spareBits), APNSGatewayError(Case::invalidSignal));
    EXPECT_EQ(offer("GTS1." + base64Encode(Bytes(112, 1))), APNSGatewayError(Case::invalidSignal));
    APNSRoute unpaired = route;
    unpaired.peerFingerprint = std::string(32, 'C');
    EXPECT_EQ(gatewayErrorOf([&] {
                  APNSGateway::offerRequest(pair.gateway, pair.signal(), expiry(), unpaired, *pair.self, now(),
                                            std::nullopt);
              }),
              APNSGatewayError(Case::unpaired));
}

}  // namespace
}  // namespace vexa::signaling
