/*
 * Turns a request's body into something to publish, or into a refusal with its HTTP status.
 * `checkPush` and `checkExchangeNotice` run inside `guarded`: the helpers under them throw
 * `Refused` at the first thing wrong, and `guarded` hands it back as the error. Both work from the
 * outside in: the envelopes' shape, the first record and its signature, then the record that must
 * name the first by that signature, and last the payload's size. `parseRegistration` returns its
 * refusals directly. No state is kept between calls; the caller passes the time.
 */
#include "checks.h"

#include <chrono>
#include <optional>

#include "base/bytes.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "platform/crypto/keys.h"
#include "signaling/gateway.h"
#include "signaling/grants.h"

namespace vexa::pushgateway {

namespace {

using signaling::Envelope;
using signaling::Json;
using signaling::SigningPurpose;
namespace Gateway = signaling::APNSGateway;

const Refusal malformed{400, "MalformedRequest"};
const Refusal badSignature{403, "BadSignature"};
const Refusal mismatch{403, "Mismatch"};
const Refusal expired{400, "Expired"};
const Refusal badToken{400, "BadDeviceToken"};
const Refusal payloadTooLarge{413, "PayloadTooLarge"};

// What `fail` throws. A type of its own, so that a catch block can let a refusal already decided
// pass and turn other exceptions into one.
struct Refused {
    Refusal refusal;
};

[[noreturn]] void fail(const Refusal& refusal) { throw Refused{refusal}; }

// With exceptions off, a syntax error yields a discarded value, which is no object either: one
// test refuses both `{grant` and `[]`.
Json parseObject(const std::string& text) {
    auto json = Json::parse(text, nullptr, false);
    if (!json.is_object()) fail(malformed);
    return json;
}

Envelope envelopeAt(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) fail(malformed);
    auto envelope = Envelope::fromJson(*it);
    if (!envelope) fail(malformed);
    return *envelope;
}

// The record inside an envelope's body; the signature is checked separately, with the right key.
template <typename Decode>
auto openRecord(const Envelope& envelope, Decode decode) {
    // The record is read before its signature is checked, so whatever is thrown on unreadable
    // input must end as a 400. A `Refused` keeps its own reason.
    try {
        const Bytes bytes = Gateway::decodeBase64URL(envelope.body);
        auto json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (json.is_discarded()) fail(malformed);
        return decode(json);
    } catch (const Refused&) {
        throw;
    } catch (...) {
        fail(malformed);
    }
}

// A key that cannot be read is a mismatch (403), not a malformed request: the record around it was
// readable.
platform::crypto::Ed25519PublicKey keyOf(const std::string& text) {
    try {
        return platform::crypto::Ed25519PublicKey(Gateway::decodeBase64URL(text));
    } catch (...) {
        fail(mismatch);
    }
}

// The signature is checked over the body's text as it came, so nothing has to be serialised again
// in the same way.
void verify(const Envelope& envelope, SigningPurpose purpose, const platform::crypto::Ed25519PublicKey& key) {
    try {
        Gateway::verifySignature(envelope.body, envelope.signature, purpose, key);
    } catch (...) {
        fail(badSignature);
    }
}

void checkRegistration(const std::string& token, const std::string& environment) {
    try {
        Gateway::validateRegistration(token, environment);
    } catch (...) {
        fail(badToken);
    }
}

// With `now` at 1000, an expiry of 1001 to 1330 passes; 1000 has expired and 1331 is too far
// ahead.
void checkExpiry(std::int64_t expires, std::int64_t now) {
    if (expires <= now || expires > now + longestExpiry) fail(expired);
}

// Upper case is refused, so that a token has a single spelling.
bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Nothing is escaped here: both callers pass the two parts through `checkRegistration` first.
std::string topicOf(const std::string& environment, const std::string& token) {
    return "vexa/v1/" + environment + "/" + token;
}

// Which request kinds a grant's purpose allows.
bool kindFits(const std::optional<std::string>& purpose, const std::optional<std::string>& kind) {
    // Without a purpose, a grant allows a request of no kind or an "answer", but no
    // "enrollment-reply". A purpose not listed here allows nothing.
    const bool reply = kind && (*kind == "answer" || *kind == "enrollment-reply");
    if (!purpose) return !kind || *kind == "answer";
    if (*purpose == "bilateral-answer") return reply;
    if (*purpose == "terminal-alert") return kind && !reply;
    return false;
}

template <typename Check>
std::expected<Delivery, Refusal> guarded(Check check) {
    try {
        return check();
    } catch (const Refused& refused) {
        return std::unexpected(refused.refusal);
    } catch (...) {
        return std::unexpected(malformed);
    }
}

constexpr const char* connectionRequestCategory = "VEXA_CONNECTION_REQUEST";

// The notification category of a request that asks to be presented on a Mac; none for a silent push.
std::optional<std::string> presentedCategory(const signaling::PushRequest& request,
                                             std::optional<signaling::Role> target) {
    // A presentation that does not fit the target or the kind is no error: the push goes out
    // silent.
    if (!request.presentation || !target.has_value() || *target != signaling::Role::mac) return std::nullopt;
    if (*request.presentation == "connection-alert-v1" && !request.kind) return connectionRequestCategory;
    if (*request.presentation == "mac-reply-alert-v1" && request.kind) {
        if (*request.kind == "answer") return "VEXA_CONNECTION_REPLY";
        if (*request.kind == "enrollment-reply") return "VEXA_REGISTRATION_REPLY";
    }
    return std::nullopt;
}

}  // namespace

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs outside `guarded`, so it must not throw: `text` gives nothing for a missing member or one
// that is no string, before `get` could fail on it.
std::expected<Registration, Refusal> parseRegistration(const std::string& body) {
    const auto json = Json::parse(body, nullptr, false);
    if (!json.is_object()) return std::unexpected(malformed);
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto token = text("token"), environment = text("environment"), secret = text("secret");
    if (!token || !environment || !secret) return std::unexpected(malformed);
    // Tokens and secrets are 32 random bytes: nothing else can be confused with a broker account name.
    if (!isLowerHex(*token, 64) || !isLowerHex(*secret, 64)) return std::unexpected(malformed);
    if (*environment != "sandbox" && *environment != "production") return std::unexpected(badToken);
    return Registration{*token, *environment, *secret};
}

std::expected<Delivery, Refusal> checkPush(const std::string& body, std::int64_t now) {
    return guarded([&] {
        const Json json = parseObject(body);
        // With the two lookups below, this means exactly "grant" and "request": a third member is
        // refused.
        if (json.size() != 2) fail(malformed);
        const Envelope grantEnvelope = envelopeAt(json, "grant");
        const Envelope requestEnvelope = envelopeAt(json, "request");

        const auto grant = openRecord(grantEnvelope, [](const Json& j) { return signaling::Grant::fromJson(j); });
        // The gateway knows no keys: a grant is accepted only under the key it names as its owner.
        if (!grant.owner) fail(mismatch);
        // Until this passes, only the owner's key is taken from the grant. Afterwards the grant's
        // `sender` can be relied on as the key for the request.
        verify(grantEnvelope, SigningPurpose::pushGrant, keyOf(*grant.owner));
        if (!Gateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic)) fail(mismatch);
        if (!grant.token) fail(mismatch);
        checkRegistration(*grant.token, grant.environment);

        const auto request =
            openRecord(requestEnvelope, [](const Json& j) { return signaling::PushRequest::fromJson(j); });
        verify(requestEnvelope, SigningPurpose::pushRequest, keyOf(grant.sender));
        // Ties the request to this very grant: a request signed for another one names another
        // signature.
        if (request.grant != grantEnvelope.signature) fail(mismatch);
        if (!kindFits(grant.purpose, request.kind)) fail(mismatch);
        checkExpiry(request.expires, now);
        if (request.signal.empty()) fail(malformed);
        if (request.signal.size() > maximumPayload) fail(payloadTooLarge);

        Json payload{{"aps", {{"content-available", 1}}}, {"s", request.signal}};
        if (request.kind) {
            payload["kind"] = *request.kind;
            const bool reply = *request.kind == "answer" || *request.kind == "enrollment-reply";
            // A reply without a session that parses as a UUID is refused. Session and preview are
            // passed on only for a request that has a kind.
            if (reply) {
                if (!request.session || !Uuid::parse(*request.session)) fail(malformed);
            }
            if (request.session) payload["session"] = *request.session;
            if (request.preview) payload["preview"] = *request.preview;
        }
        Delivery delivery;
        delivery.token = *grant.token;
        delivery.environment = grant.environment;
        delivery.topic = topicOf(grant.environment, *grant.token);
        delivery.payload = payload.dump();
        delivery.expires = request.expires;
        // The signal passed alone above; here its wrapping counts too. A plain offer adds 38
        // bytes, so a signal of 4058 bytes just fits.
        if (delivery.payload.size() > maximumPayload) fail(payloadTooLarge);
        const auto target = Gateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic);
        if (const auto category = presentedCategory(request, target)) {
            // A Mac shows the push itself, by its category; an offer near the size limit still goes, silent.
            Json presented = payload;
            presented["aps"]["category"] = *category;
            // Only a connection request shows the sender's name; a reply carries its category
            // alone.
            if (request.senderName && *category == connectionRequestCategory)
                presented["aps"]["alert"] = Json{{"title", *request.senderName}};
            if (auto text = presented.dump(); text.size() <= maximumPayload) delivery.payload = std::move(text);
        }
        return delivery;
    });
}

std::expected<Delivery, Refusal> checkExchangeNotice(const std::string& body, std::int64_t now) {
    return guarded([&] {
        const Json json = parseObject(body);
        const Envelope ticketEnvelope = envelopeAt(json, "ticket");
        const Envelope proofEnvelope = envelopeAt(json, "proof");
        auto textAt = [&](const char* key) {
            auto it = json.find(key);
            if (it == json.end() || !it->is_string()) fail(malformed);
            return it->get<std::string>();
        };
        const std::string role = textAt("role");
        const std::string frame = textAt("frame");
        if (frame.empty()) fail(malformed);
        if (frame.size() > maximumPayload) fail(payloadTooLarge);
        std::optional<Envelope> reply;
        // A "reply" that is present but unreadable is refused as malformed, not taken as absent.
        if (json.contains("reply")) reply = envelopeAt(json, "reply");

        const auto ticket =
            openRecord(ticketEnvelope, [](const Json& j) { return keyexchange::ExchangeTicket::fromJson(j); });
        if (!ticket.owner) fail(mismatch);
        const auto ownerKey = keyOf(*ticket.owner);
        verify(ticketEnvelope, SigningPurpose::exchangeTicket, ownerKey);
        checkExpiry(ticket.expires, now);

        const auto proof =
            openRecord(proofEnvelope, [](const Json& j) { return keyexchange::ExchangeProof::fromJson(j); });
        // The role stands in the body outside any signature; it counts only because the signed
        // proof must repeat it.
        if (proof.ticket != ticketEnvelope.signature || proof.id != ticket.id || proof.mode != ticket.mode ||
            proof.role != role)
            fail(mismatch);
        // The frame is unsigned as well: its digest in the proof is what binds it.
        if (!proof.digest || *proof.digest != keyexchange::frameDigest(frame)) fail(mismatch);

        std::string token, environment;
        std::optional<signaling::Role> target;
        if (role == "phone") {
            // The joining side's notice goes to the device the ticket names, and is signed with
            // the ticket's `inviter` key. It must have no return grant, neither in the body nor in
            // the proof.
            if (proof.op != "enroll" && proof.op != "channel-offer") fail(mismatch);
            if (reply || proof.reply) fail(mismatch);
            verify(proofEnvelope, SigningPurpose::exchangePhone, keyOf(ticket.inviter));
            token = ticket.token;
            environment = ticket.environment;
            target = Gateway::grantTarget(ticket.topic, ticket.environment, ticket.deliveryTopic);
        } else if (role == "mac") {
            // An absent `proof.reply` also differs from the signature, so the proof has to name
            // the return grant that came along.
            if (proof.op != "channel-answer" || !reply || proof.reply != reply->signature) fail(mismatch);
            verify(proofEnvelope, SigningPurpose::exchangeMac, ownerKey);
            const auto grant = openRecord(
                *reply, [](const Json& j) { return keyexchange::KeyExchangeBridge::ReturnGrant::fromJson(j); });
            verify(*reply, SigningPurpose::pushGrant, keyOf(grant.owner));
            // The return grant must belong to this ticket and this attempt, end when the ticket
            // does, and allow the ticket's owner as sender. Its own owner signed it, and its token
            // is where the answer goes.
            if (grant.ticket != ticketEnvelope.signature || grant.attempt != proof.attempt ||
                grant.purpose != keyexchange::KeyExchangeBridge::returnGrantPurpose ||
                grant.expires != ticket.expires || grant.sender != *ticket.owner ||
                !Gateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic))
                fail(mismatch);
            token = grant.token;
            environment = grant.environment;
            target = Gateway::grantTarget(grant.topic, grant.environment, grant.deliveryTopic);
        } else {
            // Reached only when the proof repeats the same unknown role; otherwise the comparison
            // above has already refused it.
            fail(malformed);
        }
        checkRegistration(token, environment);

        const Json payload{{"aps", {{"content-available", 1}}}, {"frame", frame}, {"x", proofEnvelope.toJson()}};
        Delivery delivery;
        delivery.token = token;
        delivery.environment = environment;
        delivery.topic = topicOf(environment, token);
        delivery.payload = payload.dump();
        delivery.expires = ticket.expires;
        if (delivery.payload.size() > maximumPayload) fail(payloadTooLarge);
        // A Mac shows the exchange's step itself: a joiner's request, or the answer to its own join.
        const auto mode = keyexchange::modeFromText(ticket.mode);
        // An unknown mode is not refused; the notice stays silent. The category is added to a
        // copy, so that the silent payload remains when the longer one passes the limit.
        if (mode.has_value() && target.has_value() && *target == signaling::Role::mac) {
            const bool guest = *mode == keyexchange::KeyExchangeMode::guest;
            const bool answer = role == "mac";
            Json presented = payload;
            presented["aps"]["category"] = guest ? (answer ? "VEXA_GUEST_REPLY" : "VEXA_GUEST_REQUEST")
                                                 : (answer ? "VEXA_REGISTRATION_REPLY" : "VEXA_REGISTRATION_REQUEST");
            if (auto text = presented.dump(); text.size() <= maximumPayload) delivery.payload = std::move(text);
        }
        return delivery;
    });
}

}  // namespace vexa::pushgateway
