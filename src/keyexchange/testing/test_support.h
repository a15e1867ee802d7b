/*
 * Builds signed key-exchange invites, proofs and push payloads for tests, and turns the failures
 * of code under test into short texts. ExchangeFixture holds two identities that share one test
 * clock; its draft fills an InviteDraft with matching values, a test may change any of them, and
 * the draft's text signs and encodes the result. The fixture's invite methods carry an unchanged
 * draft through to KeyExchangeInvite::parse, using the same clock and gateway settings. A draft
 * borrows the owner's identity through a plain pointer, so it must not be used after that identity
 * is gone.
 */
#pragma once
// Fixtures of the key-exchange tests: an inviting and a joining device, invite payloads written the way
// the inviting device writes them (with every field open to change before signing), and one text per
// failure so that tables can name the error they expect.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "pairing/errors.h"
#include "platform/crypto/keys.h"
#include "signaling/testing/test_support.h"

namespace vexa::keyexchange::testing {

using pairing::APNSGatewayError;
using pairing::PairingError;
using pairing::PairingIdentity;
using pairing::testing::TestTime;
using signaling::testing::testSettings;
namespace Gateway = signaling::APNSGateway;

inline std::string gatewayCaseName(APNSGatewayError::Case c) {
    using C = APNSGatewayError::Case;
    // There is no default branch, so a value outside the listed cases falls out of the switch and
    // yields "?".
    switch (c) {
        case C::gateway:
            return "gateway";
        case C::keychain:
            return "keychain";
        case C::invalidQR:
            return "invalidQR";
        case C::wrongDevice:
            return "wrongDevice";
        case C::invalidToken:
            return "invalidToken";
        case C::invalidURL:
            return "invalidURL";
        case C::invalidSignal:
            return "invalidSignal";
        case C::unpaired:
            return "unpaired";
        case C::expired:
            return "expired";
        case C::tooLarge:
            return "tooLarge";
        case C::invalidResponse:
            return "invalidResponse";
        case C::requiresReregistration:
            return "requiresReregistration";
    }
    return "?";
}

// "ok", or the kind of failure: "invalidQR" (gateway cases by name), "invalidCode", "version",
// "decoding", "crypto.invalidInput", "crypto.authenticationFailure", "crypto".
template <typename F>
std::string outcome(F&& f) {
    // The callable's result is discarded; only the exception decides the text. Protocol version
    // failures give "updatePeer", "updateLocal" or "invalidNegotiation", and a pairing error other
    // than invalidCode gives "pairing". An exception of a type not caught here passes through to
    // the test.
    try {
        f();
        return "ok";
    } catch (const APNSGatewayError& e) {
        return gatewayCaseName(e.which());
    } catch (const PairingError& e) {
        return e.which() == PairingError::Case::invalidCode ? "invalidCode" : "pairing";
    } catch (const protocol::VEXAProtocolVersion::Failure& e) {
        using V = protocol::VEXAProtocolVersion::Failure::Case;
        return e.which() == V::updatePeer    ? "updatePeer"
               : e.which() == V::updateLocal ? "updateLocal"
                                             : "invalidNegotiation";
    } catch (const signaling::DecodingError&) {
        return "decoding";
    } catch (const platform::crypto::CryptoError& e) {
        if (e.code() == platform::crypto::CryptoError::Code::invalidInput) return "crypto.invalidInput";
        if (e.code() == platform::crypto::CryptoError::Code::authenticationFailure)
            return "crypto.authenticationFailure";
        return "crypto";
    }
}

constexpr std::string_view sandboxGateway = "https://sandbox.example.test/push";
constexpr std::string_view productionGateway = "https://push.example.test/push";
constexpr std::string_view fallbackGateway = "https://fallback.example.test/push";

// A payload as the inviting device writes it, before it is signed and encoded.
struct InviteDraft {
    KeyExchangeMode mode = KeyExchangeMode::registration;
    KeyRegistrationMethod method = KeyRegistrationMethod::qr;
    // Each new draft gets its own key, while a copy of a draft keeps the key of the original.
    platform::crypto::Ed25519PrivateKey inviteKey = platform::crypto::Ed25519PrivateKey::generate();
    // Borrowed, and must be set before text() runs unless the record already carries a ticket
    // signature.
    const PairingIdentity* signer = nullptr;  // signs the ticket
    ExchangeTicket ticket;
    KeyExchangeBridge::QR record;
    // Lets a test carry a body that toJson would not produce; text() still signs it when no
    // signature is set.
    std::optional<std::string> bodyOverride;  // the ticket body exactly as carried

    // The context is derived from the gateway, both codes, the mode and the method. Call it again
    // after changing one of these, or skip the call to get a ticket whose context no longer
    // matches its record.
    void recomputeContext() {
        ticket.context = exchangeIdentifier(Gateway::normalizedGatewayURL(record.gateway), record.ownerCode,
                                            record.guestCode, mode, method);
    }

    // Works on a copy of the record, so the draft stays unsigned and can be changed and encoded
    // again with a fresh signature.
    std::string text() const {
        KeyExchangeBridge::QR signedRecord = record;
        const std::string body =
            bodyOverride ? *bodyOverride : Gateway::base64URL(bytesOf(Gateway::canonicalJSON(ticket.toJson())));
        // The signature covers this encoded text rather than the JSON behind it, so body and
        // signature have to come from the same string. A signature already set in the record is
        // kept, which lets a test supply a wrong one.
        signedRecord.ticket.body = body;
        if (signedRecord.ticket.signature.empty())
            signedRecord.ticket.signature = Gateway::base64URL(
                signer->signing().sign(Gateway::signingMessage(body, signaling::SigningPurpose::exchangeTicket)));
        return KeyExchangeBridge::payloadText(signedRecord, mode, method);
    }
};

struct ExchangeFixture {
    signaling::GatewaySettings gateway = testSettings();
    // Declared before the identities because members are initialised in declaration order and both
    // of them take this clock.
    std::shared_ptr<TestTime> time = std::make_shared<TestTime>();
    std::shared_ptr<PairingIdentity> owner = pairing::testing::makeIdentity(time);
    std::shared_ptr<PairingIdentity> joiner = pairing::testing::makeIdentity(time);
    // Four characters plus sixty make 64, all of them hexadecimal digits; the joiner's token has
    // the same shape but another value.
    std::string token = "00ab" + std::string(60, 'c');
    std::string joinerToken = "ff01" + std::string(60, 'd');

    Date now() const { return time->now; }
    std::int64_t nowSeconds() const {
        // Floor drops the fraction towards the past, so 1000.9 seconds gives 1000 and the ticket's
        // expiry is counted from a whole second.
        return std::chrono::floor<std::chrono::seconds>(time->now.time_since_epoch()).count();
    }

    InviteDraft draft(KeyExchangeMode mode, KeyRegistrationMethod method) const {
        InviteDraft d;
        d.mode = mode;
        d.method = method;
        d.signer = owner.get();
        d.record.ownerCode = owner->publicKeyText();
        d.record.gateway = std::string(sandboxGateway);
        if (mode == KeyExchangeMode::guest) d.record.guestCode = "GUEST-CODE-TEXT";
        // The seed and the ticket's inviter below are the two halves of inviteKey. A test that
        // replaces the key has to update both to keep them matching.
        d.record.seed = Gateway::base64URL(d.inviteKey.raw());
        auto& t = d.ticket;
        t.owner = Gateway::base64URL(owner->signing().publicKey().raw());
        t.id = pairing::lowercaseUuid(Uuid::random());
        t.mode = std::string(modeText(mode));
        t.topic = "dev.quenmor.vexa-mac";
        t.token = token;
        t.environment = "sandbox";
        t.expires = nowSeconds() + ticketLifetime;
        t.inviter = Gateway::base64URL(d.inviteKey.publicKey().raw());
        // Only registration by QR uses the push transport; registration by code, and guest mode
        // with either method, use the channel.
        t.transport = std::string(mode == KeyExchangeMode::registration && method == KeyRegistrationMethod::qr
                                      ? transportPushV1
                                      : transportChannelV1);
        t.macAlerts = true;
        t.supportedProtocolVersions = ProtocolVersionList{1};
        // Comes last, once the gateway, the codes, the mode and the method have their final
        // values.
        d.recomputeContext();
        return d;
    }

    KeyExchangeInvite invite(KeyExchangeMode mode, KeyRegistrationMethod method) const {
        return KeyExchangeInvite::parse(draft(mode, method).text(), mode, method, now(), gateway);
    }
    KeyExchangeInvite channelInvite() const {
        return invite(KeyExchangeMode::registration, KeyRegistrationMethod::code);
    }
    KeyExchangeInvite pushInvite() const { return invite(KeyExchangeMode::registration, KeyRegistrationMethod::qr); }

    KeyExchangeBridge::PushRegistration joinerRegistration(std::string topic = "dev.quenmor.vexa-ios",
                                                           std::string environment = "production") const {
        // The record takes token, environment, topic, whereas the parameters start with the topic.
        return {joinerToken, std::move(environment), std::move(topic)};
    }
};

// A signed proof envelope and the push payload that carries it, as a sender would write them.
inline Envelope signProof(const ExchangeProof& proof, const platform::crypto::Ed25519PrivateKey& key,
                          signaling::SigningPurpose purpose) {
    // The base64url text is both what is sent and what is signed, together with the purpose, so a
    // signature made for one purpose does not fit a message built for another.
    const std::string body = Gateway::base64URL(bytesOf(Gateway::canonicalJSON(proof.toJson())));
    return {body, Gateway::base64URL(key.sign(Gateway::signingMessage(body, purpose)))};
}

inline Json pushPayload(const Envelope& envelope, const std::optional<std::string>& frame) {
    Json payload{{"aps", {{"content-available", 1}}}, {"x", envelope.toJson()}};
    // Without a frame the key is left out altogether instead of being written as null.
    if (frame) payload["frame"] = *frame;
    return payload;
}

}  // namespace vexa::keyexchange::testing
