/*
 * Builds the request that asks the gateway to alert a paired phone about a terminal. The phone's
 * signed grant is checked first; then the alert is signed and sealed for that phone, and when
 * there is a text to show and the grant names a preview key, a preview is sealed to that key. The
 * preview holds a digest of the sealed alert and the same expiry as the request, which this
 * identity signs. Nothing is sent here: the caller gets a prepared request, and a failed check
 * throws `APNSGatewayError`.
 */
#include "signaling/terminal_alert.h"

#include "base/strings.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/hpke.h"
#include "platform/crypto/keys.h"
#include "protocol/text_rules.h"
#include "signaling/client.h"

namespace vexa::signaling {

using pairing::APNSGatewayError;
using Case = APNSGatewayError::Case;

namespace {

// These names serve both as JSON keys and as the ending of a localization key, so a change here
// changes both. The return after the switch covers a value outside the enum.
std::string_view destinationName(protocol::NotificationDestination::Kind kind) {
    using Kind = protocol::NotificationDestination::Kind;
    switch (kind) {
        case Kind::browser:
            return "browser";
        case Kind::home:
            return "home";
        case Kind::screen:
            return "screen";
        case Kind::files:
            return "files";
    }
    return "home";
}

// The kind is the key and its content the value: a browser destination gives
// {"browser":{"_0":address}}, a files destination gives {"files":{}}.
Json destinationJson(const protocol::NotificationDestination& destination) {
    if (destination.kind == protocol::NotificationDestination::Kind::browser)
        return Json{{"browser", {{"_0", destination.address}}}};
    return Json{{std::string(destinationName(destination.kind)), Json::object()}};
}

bool isShowableMessage(std::string_view message) {
    // The limit counts bytes, not characters: 320 ASCII letters fit, but only 160 letters of two
    // bytes each.
    return message.size() <= 320 && !protocol::trimWhitespaceAndNewlines(message).empty() &&
           !protocol::containsControlOrSeparator(message);
}

std::string lowercase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string_view templateName(TerminalNotificationPreview::Template preset) {
    using T = TerminalNotificationPreview::Template;
    switch (preset) {
        case T::home:
            return "home";
        case T::screen:
            return "screen";
        case T::files:
            return "files";
        case T::browser:
            return "browser";
    }
    return "home";
}

// Keeps the kind alone; the address of a browser destination does not enter the template.
TerminalNotificationPreview::Template templateOf(protocol::NotificationDestination::Kind kind) {
    using Kind = protocol::NotificationDestination::Kind;
    using T = TerminalNotificationPreview::Template;
    switch (kind) {
        case Kind::browser:
            return T::browser;
        case Kind::home:
            return T::home;
        case Kind::screen:
            return T::screen;
        case Kind::files:
            return T::files;
    }
    return T::home;
}

}  // namespace

std::string actionTitle(const protocol::NotificationDestination& destination) {
    return localized("notification.open." + std::string(destinationName(destination.kind)));
}

namespace TerminalNotificationPreview {

// Lower-cased before hashing, because the same identifier in another case would give another
// digest; whoever compares digests must use the same spelling.
Bytes subscriptionDigest(const Uuid& subscription) {
    return platform::crypto::sha256(lowercase(subscription.string()));
}

// The digest ties the record to one signal: put beside another signal, it no longer matches.
// Without a preset the "template" key is absent, not null.
std::string recordJSON(std::string_view message, std::int64_t expires, std::string_view signal,
                       std::optional<Template> preset) {
    Json record{{"message", std::string(message)},
                {"expires", expires},
                {"signalDigest", base64Encode(platform::crypto::sha256(signal))}};
    if (preset) record["template"] = std::string(templateName(*preset));
    return APNSGateway::canonicalJSON(record);
}

std::string seal(std::string_view message, std::int64_t expires, std::string_view signal, const Uuid& subscription,
                 const Bytes& recipientKey, std::optional<Template> preset, const PairingIdentity& identity) {
    if (!isShowableMessage(message)) throw APNSGatewayError(Case::invalidSignal);
    const std::string json = recordJSON(message, expires, signal, preset);
    const std::string body = APNSGateway::base64URL(bytesOf(json));
    // The signature covers the base64url text of the JSON, while the JSON itself is what travels.
    // To verify it, the reader has to encode the same bytes again, so they must not be reformatted
    // on the way.
    Bytes plaintext = identity.signing().sign(APNSGateway::signingMessage(body, SigningPurpose::terminalPreview));
    // Signature and JSON are joined with no length between them, so the reader can split them only
    // at a fixed 64 bytes. A JSON of 200 bytes gives a plaintext of 264.
    if (plaintext.size() != 64) throw APNSGatewayError(Case::invalidSignal);
    plaintext.insert(plaintext.end(), json.begin(), json.end());

    const Bytes digest = subscriptionDigest(subscription);
    // The info takes part in the HPKE key derivation, so a preview sealed for one subscription
    // does not open under the info of another.
    Bytes info = bytesOf("vexa.terminal.preview.v1");
    info.insert(info.end(), digest.begin(), digest.end());
    const platform::crypto::X25519PublicKey recipient(recipientKey);
    auto sealed = platform::crypto::hpke::seal(recipient, info, {}, plaintext);
    // The digest goes in front unencrypted, so the recipient can tell the subscription and rebuild
    // the info before opening. The layout is 32 bytes of digest, 32 of encapsulated key, then the
    // ciphertext.
    Bytes out = digest;
    out.insert(out.end(), sealed.encapsulatedKey.begin(), sealed.encapsulatedKey.end());
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return APNSGateway::base64URL(out);
}

}  // namespace TerminalNotificationPreview

namespace APNSGateway {

Json TerminalAlert::toJson() const {
    Json j{{"id", id.string()},
           {"sender", sender},
           {"subscription", subscription.string()},
           {"status", std::string(protocol::rawValue(status))}};
    if (tab) j["tab"] = tab->string();
    if (message) j["message"] = *message;
    if (action) j["action"] = destinationJson(*action);
    return j;
}

// An action decides the kind whatever the status is; the status names it only when there is no
// action.
std::string alertKind(const TerminalAlert& alert) {
    if (alert.action) return "terminal-notice";
    return "terminal-" + std::string(protocol::rawValue(alert.status));
}

std::pair<Grant, Uuid> verifyTerminalAlert(const Envelope& envelope, const PairingIdentity& identity,
                                           const std::string& phoneFingerprint) {
    const auto phoneKeyText = identity.verifierKeyText(phoneFingerprint);
    if (!phoneKeyText) throw APNSGatewayError(Case::unpaired);
    const platform::crypto::Ed25519PublicKey phoneKey(decodeBase64URL(*phoneKeyText));
    // The key comes from this identity's record of the phone, not from the grant, and the
    // signature is checked before the body is parsed, so no field of an unverified grant is used.
    verifySignature(envelope.body, envelope.signature, SigningPurpose::pushGrant, phoneKey);
    const Grant grant = Grant::fromToken(envelope.body);
    const auto subscription = grant.subscription ? Uuid::parse(*grant.subscription) : std::nullopt;
    // The grant must be made by this phone for this very sender, aim at a phone and serve terminal
    // alerts. A subscription that is missing and one that does not parse are refused alike.
    const bool fits = grant.owner == *phoneKeyText && grant.sender == signingKeyText(identity) &&
                      grantTarget(grant.topic, grant.environment, grant.deliveryTopic) == Role::phone &&
                      grant.purpose == "terminal-alert" && grant.token && subscription;
    if (!fits) throw APNSGatewayError(Case::wrongDevice);
    // Has to follow the check above, which is what proves that the token is present before it is
    // dereferenced.
    validateRegistration(*grant.token, grant.environment);
    // A missing preview key is accepted and only means no preview; a key that is there must have
    // the 32 bytes of an X25519 public key.
    if (grant.previewKey && decodeBase64URL(*grant.previewKey).size() != 32)
        throw APNSGatewayError(Case::invalidSignal);
    return {grant, *subscription};
}

PreparedRequest terminalAlertRequest(const GatewaySettings& settings, const std::optional<Uuid>& tab,
                                     protocol::TerminalProgramStatus status, const std::string& phoneFingerprint,
                                     const Envelope& grantEnvelope, const PairingIdentity& identity,
                                     const std::optional<std::string>& message,
                                     const std::optional<protocol::NotificationDestination>& action) {
    // Built only to have the notice rules judge this combination of fields; its random identifier
    // goes no further, and the alert below gets its own.
    const protocol::TerminalNotice notice{Uuid::random(), tab, action, status, message};
    if (!notice.isValid()) throw APNSGatewayError(Case::invalidSignal);
    const auto [grant, subscription] = verifyTerminalAlert(grantEnvelope, identity, phoneFingerprint);
    // Comparing with true refuses a grant that says false as well as one that says nothing about
    // actions.
    if (action && grant.notificationActions != true) throw APNSGatewayError(Case::wrongDevice);

    const TerminalAlert alert{Uuid::random(), identity.fingerprint(), subscription, tab, status, message, action};
    const std::string alertText = envelopeText(signedEnvelope(alert.toJson(), SigningPurpose::terminalAlert, identity));
    const std::string signal = identity.seal(alertText, phoneFingerprint);
    // Measured after signing and sealing, since both add to the length and the sealed text is what
    // travels.
    if (signal.size() > maximumAlertSignalBytes) throw APNSGatewayError(Case::invalidSignal);

    // Rounded down to whole seconds: a clock at 1000.9 counts from 1000. The value is computed
    // once, so the preview and the request agree.
    const std::int64_t expires =
        std::chrono::floor<std::chrono::seconds>(identity.now().time_since_epoch()).count() + alertLifetimeSeconds;

    std::optional<std::string> preview;
    // The message wins over the action's title; with neither there is no preview, and the alert
    // still goes out.
    const std::optional<std::string> previewText = message  ? message
                                                   : action ? std::optional(actionTitle(*action))
                                                            : std::nullopt;
    if (previewText && grant.previewKey) {
        std::optional<TerminalNotificationPreview::Template> preset;
        // The preset accompanies only a text that is the action's own title. A written message
        // gets none, even when an action comes with it.
        if (!message && action) preset = templateOf(action->kind);
        preview = TerminalNotificationPreview::seal(*previewText, expires, signal, subscription,
                                                    decodeBase64URL(*grant.previewKey), preset, identity);
        // The preview must fit by itself and also together with the signal, so a long signal
        // leaves it less room. Exceeding either limit refuses the whole alert instead of dropping
        // the preview.
        if (preview->size() > maximumPreviewBytes || preview->size() + signal.size() > maximumPreviewAndSignalBytes)
            throw APNSGatewayError(Case::invalidSignal);
    }

    PushRequest request;
    // The signature alone stands for the grant inside the signed request, binding the request to
    // that grant; the full grant travels beside it in the body.
    request.grant = grantEnvelope.signature;
    request.signal = signal;
    request.expires = expires;
    request.kind = alertKind(alert);
    request.preview = preview;

    // The grant's environment picks the address, so the token goes to the gateway for the
    // environment it was registered in.
    const std::string gateway = environmentGatewayURL(settings, grant.environment);

    // Signed last, once the fields are all set: a later change to one of them would not be in the
    // signed text.
    const Envelope signedRequest = signedEnvelope(request.toJson(), SigningPurpose::pushRequest, identity);
    PreparedRequest prepared;
    prepared.url = gateway;
    prepared.method = "POST";
    prepared.headers = {{"Content-Type", "application/json"}};
    prepared.timeout = std::chrono::seconds(30);
    prepared.body = bytesOf(Json{{"grant", grantEnvelope.toJson()}, {"request", signedRequest.toJson()}}.dump());
    return prepared;
}

}  // namespace APNSGateway

}  // namespace vexa::signaling
