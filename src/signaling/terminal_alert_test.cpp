/*
 * Checks terminal alerts from both ends: requests are built as this computer builds them and are
 * then read back the way the gateway and the phone would read them. The fixture holds both
 * identities and the private half of the preview key, so signatures can be verified and sealed
 * previews opened inside the test. A grant starts as a valid one, may be altered by a case, is
 * signed by the phone and goes into the call under test. Outcomes are compared as short words,
 * which lets accepted and refused cases share one table.
 */
#include "signaling/terminal_alert.h"

#include <gtest/gtest.h>

#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/hpke.h"
#include "signaling/client.h"
#include "signaling/testing/test_support.h"

namespace vexa::signaling {
namespace {

using namespace testing;
using Status = protocol::TerminalProgramStatus;
using Destination = protocol::NotificationDestination;
namespace Preview = TerminalNotificationPreview;

// Turns the result of a call into a word that a table can hold: "ok" when nothing is thrown, the
// name of the gateway error, or "decoding". Gateway errors without a name here become "gateway",
// so they still fail a comparison with a named one. Other exceptions pass through and fail the
// test.
template <typename F>
std::string outcomeOf(F&& f) {
    try {
        f();
        return "ok";
    } catch (const APNSGatewayError& e) {
        switch (e.which()) {
            case APNSGatewayError::Case::invalidQR:
                return "invalidQR";
            case APNSGatewayError::Case::wrongDevice:
                return "wrongDevice";
            case APNSGatewayError::Case::invalidToken:
                return "invalidToken";
            case APNSGatewayError::Case::invalidSignal:
                return "invalidSignal";
            case APNSGatewayError::Case::unpaired:
                return "unpaired";
            default:
                return "gateway";
        }
    } catch (const DecodingError&) {
        return "decoding";
    }
}

// This computer (self) and a paired phone (peer) that granted it terminal alerts.
class TerminalAlerts : public ::testing::Test {
protected:
    GatewayPair pair;
    platform::crypto::X25519PrivateKey previewKey = platform::crypto::X25519PrivateKey::generate();
    Uuid subscription = Uuid::random();

    Grant alertGrant() const {
        Grant g = pair.grant(Role::phone, "terminal-alert");
        g.subscription = subscription.string();
        g.previewKey = APNSGateway::base64URL(previewKey.publicKey().raw());
        g.notificationActions = true;
        return g;
    }
    Envelope signedGrant(const Grant& g) const { return pair.sign(g); }
    std::string phone() const { return pair.peer->fingerprint(); }

    PreparedRequest request(const Grant& grant, std::optional<Uuid> tab, Status status,
                            std::optional<std::string> message, std::optional<Destination> action) const {
        return APNSGateway::terminalAlertRequest(pair.gateway, tab, status, phone(), signedGrant(grant), *pair.self,
                                                 message, action);
    }
    // The request record as the gateway reads it, its signature checked.
    PushRequest sent(const PreparedRequest& prepared) const {
        // The body is JSON whose "request" member is an envelope, and the envelope's body is the
        // record in base64url. The signature covers that encoded text, so it is checked on
        // envelope.body before decoding.
        const Json body = Json::parse(prepared.body->begin(), prepared.body->end());
        const auto envelope = Envelope::fromJson(body.at("request")).value();
        APNSGateway::verifySignature(envelope.body, envelope.signature, SigningPurpose::pushRequest,
                                     pair.self->signing().publicKey());
        const Bytes record = APNSGateway::decodeBase64URL(envelope.body);
        return PushRequest::fromJson(Json::parse(record.begin(), record.end()));
    }
    // The preview as the phone opens it: its signature checked, its JSON returned.
    std::string openPreview(const std::string& sealed) const {
        // Layout of the sealed bytes: 0 to 31 the subscription digest, 32 to 63 the sender's
        // ephemeral public key for HPKE, and from 64 on the ciphertext. The opened text has a
        // 64-byte signature in front of the JSON.
        const Bytes bytes = APNSGateway::decodeBase64URL(sealed);
        const Bytes digest(bytes.begin(), bytes.begin() + 32);
        EXPECT_EQ(digest, Preview::subscriptionDigest(subscription));
        // HPKE opens only with the same info the sealer used, so appending the digest ties the
        // ciphertext to the subscription; with another digest put in front, opening would fail.
        Bytes info = bytesOf("vexa.terminal.preview.v1");
        info.insert(info.end(), digest.begin(), digest.end());
        const platform::crypto::ByteView view(bytes);
        const Bytes plain = platform::crypto::hpke::open(view.subspan(32, 32), previewKey, info, {}, view.subspan(64));
        const std::string json(plain.begin() + 64, plain.end());
        const Bytes signature(plain.begin(), plain.begin() + 64);
        EXPECT_TRUE(pair.self->signing().publicKey().isValidSignature(
            signature,
            APNSGateway::signingMessage(APNSGateway::base64URL(bytesOf(json)), SigningPurpose::terminalPreview)));
        return json;
    }
};

// A field that is missing or does not fit gives wrongDevice, while a token or preview key of bad
// form has an error of its own. Lengths of 31 and 33 stand on either side of the 32 bytes a key
// needs. "AA==" fails earlier, as base64url text, and so gives invalidQR and not invalidSignal. A
// grant without a preview key is still valid.
TEST_F(TerminalAlerts, GrantsTheAlertsGoUnder) {
    const struct {
        const char* name;
        std::function<void(Grant&)> change;
        std::string expected;
    } cases[] = {
        {"as granted", [](Grant&) {}, "ok"},
        {"without preview key", [](Grant& g) { g.previewKey.reset(); }, "ok"},
        {"for the computer app", [](Grant& g) { g.topic = "dev.quenmor.vexa-mac"; }, "wrongDevice"},
        {"an answer grant", [](Grant& g) { g.purpose = "answer"; }, "wrongDevice"},
        {"without purpose", [](Grant& g) { g.purpose.reset(); }, "wrongDevice"},
        {"without token", [](Grant& g) { g.token.reset(); }, "wrongDevice"},
        {"without subscription", [](Grant& g) { g.subscription.reset(); }, "wrongDevice"},
        {"subscription not a UUID", [](Grant& g) { g.subscription = "subscription"; }, "wrongDevice"},
        {"without owner", [](Grant& g) { g.owner.reset(); }, "wrongDevice"},
        {"for another sender", [&](Grant& g) { g.sender = g.owner.value(); }, "wrongDevice"},
        {"token not hexadecimal", [](Grant& g) { g.token = "xyz"; }, "invalidToken"},
        {"preview key of 31 bytes", [](Grant& g) { g.previewKey = APNSGateway::base64URL(Bytes(31, 1)); },
         "invalidSignal"},
        {"preview key of 33 bytes", [](Grant& g) { g.previewKey = APNSGateway::base64URL(Bytes(33, 1)); },
         "invalidSignal"},
        {"preview key not base64url", [](Grant& g) { g.previewKey = "AA=="; }, "invalidQR"},
    };
    for (const auto& c : cases) {
        // A fresh grant for each case keeps changes from adding up, and signing happens after the
        // change, so the signature is good and the error comes from the altered field.
        Grant g = alertGrant();
        c.change(g);
        EXPECT_EQ(outcomeOf([&] { APNSGateway::verifyTerminalAlert(signedGrant(g), *pair.self, phone()); }), c.expected)
            << c.name;
    }
    const auto [grant, named] = APNSGateway::verifyTerminalAlert(signedGrant(alertGrant()), *pair.self, phone());
    EXPECT_EQ(named, subscription);
    EXPECT_EQ(grant.token, pair.token);

    // Signed by someone other than the phone, or for a phone that is not paired.
    EXPECT_EQ(
        outcomeOf([&] { APNSGateway::verifyTerminalAlert(pair.sign(alertGrant(), *pair.self), *pair.self, phone()); }),
        "invalidQR");
    // The text is the fingerprint of no registered peer; self knows just the phone that
    // GatewayPair registered, so the call fails although the grant itself is properly signed.
    EXPECT_EQ(outcomeOf([&] {
                  APNSGateway::verifyTerminalAlert(signedGrant(alertGrant()), *pair.self, std::string(32, 'A'));
              }),
              "unpaired");
}

// The kind follows the action first and the status second. The preview text is the message if
// there is one, else the title of the action; without either there is no preview. A template goes
// along just when the action's title is used: "a page alone" gives "browser", but the same page
// with "Look at this" gives none.
TEST_F(TerminalAlerts, WhatEachAlertCarries) {
    const Uuid tab = Uuid::random();
    const Destination home{Destination::Kind::home, ""};
    const Destination page{Destination::Kind::browser, "https://example.test/a/b"};
    const struct {
        const char* name;
        std::optional<Uuid> tab;
        Status status;
        std::optional<std::string> message;
        std::optional<Destination> action;
        std::string kind;
        std::optional<std::string> previewMessage;  // none: no preview
        std::optional<std::string> previewTemplate;
    } cases[] = {
        {"a waiting tab", tab, Status::waiting, std::nullopt, std::nullopt, "terminal-waiting", std::nullopt,
         std::nullopt},
        {"a finished tab with a message", tab, Status::done, "Build finished/ok", std::nullopt, "terminal-done",
         "Build finished/ok", std::nullopt},
        {"an action alone", std::nullopt, Status::done, std::nullopt, home, "terminal-notice", actionTitle(home),
         "home"},
        {"a page with a message", std::nullopt, Status::done, "Look at this", page, "terminal-notice", "Look at this",
         std::nullopt},
        {"a page alone", std::nullopt, Status::done, std::nullopt, page, "terminal-notice", actionTitle(page),
         "browser"},
    };
    for (const auto& c : cases) {
        const auto prepared = request(alertGrant(), c.tab, c.status, c.message, c.action);
        EXPECT_EQ(prepared.url, APNSGateway::normalizedGatewayURL(pair.gateway.development)) << c.name;
        EXPECT_EQ(prepared.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(prepared.timeout, std::chrono::seconds(30)) << c.name;
        const auto pushed = sent(prepared);
        EXPECT_EQ(pushed.kind, c.kind) << c.name;
        // pushed.grant holds the grant's signature. Signing an equal grant again can be compared
        // with it because the same input gives the same signature.
        EXPECT_EQ(pushed.grant, signedGrant(alertGrant()).signature) << c.name;
        // The clock is the fixture's, and fractions of a second are dropped before the 300 seconds
        // of alertLifetimeSeconds are added: a time of 1800000000.9 gives 1800000300.
        EXPECT_EQ(pushed.expires,
                  std::chrono::floor<std::chrono::seconds>(pair.time->now.time_since_epoch()).count() + 300)
            << c.name;
        EXPECT_EQ(pushed.session, std::nullopt) << c.name;
        EXPECT_EQ(pushed.presentation, std::nullopt) << c.name;
        EXPECT_EQ(pushed.senderName, std::nullopt) << c.name;
        ASSERT_EQ(pushed.preview.has_value(), c.previewMessage.has_value()) << c.name;
        if (!pushed.preview) continue;
        const Json preview = Json::parse(openPreview(*pushed.preview));
        EXPECT_EQ(preview.at("message"), *c.previewMessage) << c.name;
        EXPECT_EQ(preview.at("expires"), pushed.expires) << c.name;
        EXPECT_EQ(preview.at("signalDigest"), base64Encode(platform::crypto::sha256(pushed.signal))) << c.name;
        EXPECT_EQ(preview.contains("template"), c.previewTemplate.has_value()) << c.name;
        if (c.previewTemplate) {
            EXPECT_EQ(preview.at("template"), *c.previewTemplate) << c.name;
        }
    }

    // No preview without the phone's preview key.
    Grant keyless = alertGrant();
    keyless.previewKey.reset();
    EXPECT_FALSE(sent(request(keyless, tab, Status::done, "hello", std::nullopt)).preview);

    // A production grant goes to the production gateway.
    Grant production = alertGrant();
    production.environment = "production";
    EXPECT_EQ(request(production, tab, Status::error, std::nullopt, std::nullopt).url,
              APNSGateway::normalizedGatewayURL(pair.gateway.production));
}

// Several limits are shown from both sides: 321 bytes of message are refused and 320 pass; an
// action needs a grant with notificationActions, yet an alert without an action passes under a
// grant lacking it. A message goes with done and not with waiting, and an action excludes a tab.
TEST_F(TerminalAlerts, AlertsThatAreNotSent) {
    const Uuid tab = Uuid::random();
    const Destination home{Destination::Kind::home, ""};
    Grant withoutActions = alertGrant();
    withoutActions.notificationActions.reset();
    Grant staging = alertGrant();
    staging.environment = "staging";
    const struct {
        const char* name;
        Grant grant;
        std::optional<Uuid> tab;
        Status status;
        std::optional<std::string> message;
        std::optional<Destination> action;
        std::string expected;
    } cases[] = {
        {"a working tab", alertGrant(), tab, Status::working, std::nullopt, std::nullopt, "invalidSignal"},
        {"a tab with an action", alertGrant(), tab, Status::done, std::nullopt, home, "invalidSignal"},
        {"a message while waiting", alertGrant(), tab, Status::waiting, "hi", std::nullopt, "invalidSignal"},
        {"a message of 321 bytes", alertGrant(), tab, Status::done, std::string(321, 'm'), std::nullopt,
         "invalidSignal"},
        {"an action the phone does not take", withoutActions, std::nullopt, Status::done, std::nullopt, home,
         "wrongDevice"},
        {"no action under a grant without actions", withoutActions, tab, Status::question, std::nullopt, std::nullopt,
         "ok"},
        {"a message of 320 bytes", alertGrant(), tab, Status::done, std::string(320, 'm'), std::nullopt, "ok"},
        {"a grant of an unknown environment", staging, tab, Status::done, std::nullopt, std::nullopt, "wrongDevice"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcomeOf([&] { request(c.grant, c.tab, c.status, c.message, c.action); }), c.expected) << c.name;
}

TEST_F(TerminalAlerts, PreviewRecords) {
    const std::string signal = "GTS1.signal";
    // The record must come out byte for byte, since the signature covers its text: keys in
    // alphabetical order, the slash in "a/b" not escaped, no spaces.
    EXPECT_EQ(Preview::recordJSON("a/b", 1800000300, signal, std::nullopt),
              R"({"expires":1800000300,"message":"a/b","signalDigest":")" +
                  base64Encode(platform::crypto::sha256(signal)) + R"("})");
    EXPECT_EQ(Json::parse(Preview::recordJSON("x", 1, signal, Preview::Template::files)).at("template"), "files");

    const Bytes key = previewKey.publicKey().raw();
    const auto one = Preview::seal("Build finished", 1800000300, signal, subscription, key, std::nullopt, *pair.self);
    const auto two = Preview::seal("Other", 1800000300, signal, subscription, key, std::nullopt, *pair.self);
    const Bytes first = APNSGateway::decodeBase64URL(one), second = APNSGateway::decodeBase64URL(two);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 32), Bytes(second.begin(), second.begin() + 32));
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 32), platform::crypto::sha256(pairing::lowercaseUuid(subscription)));
    const auto json = Preview::recordJSON("Build finished", 1800000300, signal, std::nullopt);
    // Digest 32, HPKE public key 32, signature 64 and authentication tag 16 add 144 bytes to the
    // JSON, so a record of 100 bytes seals to 244.
    EXPECT_EQ(first.size(), 32 + 32 + 64 + json.size() + 16);
    EXPECT_EQ(openPreview(one), json);

    // The limit counts bytes: 320 pass and 321 do not. Text within the limit is still refused when
    // it is blank, has a line break, or holds U+202E, which reverses the order in which text is
    // shown. The expiry of 1 lies far in the past and yet the first case passes, so seal does not
    // judge the expiry.
    const struct {
        const char* name;
        std::string message;
        std::string expected;
    } messages[] = {
        {"320 bytes", std::string(320, 'a'), "ok"},
        {"321 bytes", std::string(321, 'a'), "invalidSignal"},
        {"blanks only", "   ", "invalidSignal"},
        {"a line break", "one\ntwo", "invalidSignal"},
        {"a bidirectional override", "abc\u202Edef", "invalidSignal"},
    };
    for (const auto& m : messages)
        EXPECT_EQ(outcomeOf([&] { Preview::seal(m.message, 1, signal, subscription, key, std::nullopt, *pair.self); }),
                  m.expected)
            << m.name;
}

}  // namespace
}  // namespace vexa::signaling
