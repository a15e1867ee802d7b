/*
 * Runs both ends of the invitation exchange and derives the code their users compare. The host's
 * keys go out in a signed invitation, the viewer's keys and sealed description come back as an
 * offer, and a sealed answer closes the exchange. Each step checks the window first and the phase
 * second, and stores its results only once the input has been accepted. Both digests feed the
 * later contexts, so the two ends must pass the same bytes and keys in the same order.
 */
#include "guest/guest_identity.h"

#include "platform/crypto/crypto.h"

namespace vexa::guest::identity {

namespace crypto = platform::crypto;

const std::string_view comparisonAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

namespace {

[[noreturn]] void fail(FailureCase which) { throw Failure(which); }

// The label enters the signed or derived input but not the code that is sent, so both sides must
// supply the same one.
Bytes joined(std::string_view text, const Bytes& bytes) {
    Bytes out(text.begin(), text.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// The finished code goes back through Invitation::parse, so the host holds the same canonical
// token, whole-second time and digest that the viewer will compute. The layout is 16 id bytes, 5
// timestamp bytes, the key block and the signature, and parse relies on these offsets.
Invitation issue(const LocalKeys& keys, Date issuedAt) {
    const auto timestamp = timestampBytes(issuedAt);
    const auto id = Uuid::random();
    Bytes body(id.bytes().begin(), id.bytes().end());
    body.insert(body.end(), timestamp.begin(), timestamp.end());
    const auto block = keys.publicKeys().block();
    body.insert(body.end(), block.begin(), block.end());
    Bytes code = body;
    try {
        const auto signature = keys.signing.sign(joined(label::invitation, body));
        code.insert(code.end(), signature.begin(), signature.end());
    } catch (const crypto::CryptoError&) {
        fail(FailureCase::invalidInvitation);
    }
    return Invitation::parse(encodeSignalCode(prefix::invitation, code), issuedAt);
}

}  // namespace

std::string deriveComparisonCode(const LocalKeys& own, const PublicKeys& peer, const Bytes& salt, const Bytes& info) {
    Bytes secret;
    try {
        secret = own.agreement.sharedSecret(peer.agreement);
    } catch (const crypto::CryptoError&) {
        fail(FailureCase::invalidMessage);
    }
    auto derived = crypto::hkdfSha256(secret, salt, info, 8);
    crypto::wipe(secret);
    std::uint64_t v = 0;
    for (auto b : derived) v = v << 8 | b;
    std::string code;
    // Each base is the lowest bit of a 20-bit group: 44 gives shifts 59, 54, 49 and 44, and base 4
    // ends at bit 4, so the low four bits go unused. A first byte of 0x80 makes the top five bits
    // 16, which spells G.
    for (int base : {44, 24, 4}) {
        if (!code.empty()) code += '-';
        for (int shift : {base + 15, base + 10, base + 5, base}) code += comparisonAlphabet[(v >> shift) & 31];
    }
    return code;
}

// --- invitation

Invitation Invitation::parse(std::string_view text, Date now) {
    Bytes bytes;
    try {
        bytes = decodeSignalCode(text, prefix::invitation, invitationBytes);
    } catch (const Failure&) {
        fail(FailureCase::invalidInvitation);
    }
    // The exact length is what makes the fixed offsets below valid; a shorter code would be read
    // past its end.
    if (bytes.size() != invitationBytes) fail(FailureCase::invalidInvitation);
    auto peer = PublicKeys::parse(bytes.data() + 21, publicKeyBlockBytes);
    if (!peer) fail(FailureCase::invalidInvitation);
    const Bytes body(bytes.begin(), bytes.begin() + invitationBodyBytes);
    // Checked before the timestamp is used, so a changed time is reported as invalidInvitation and
    // not as expired.
    if (!peer->signing.isValidSignature({bytes.data() + invitationBodyBytes, signatureBytes},
                                        joined(label::invitation, body)))
        fail(FailureCase::invalidInvitation);
    std::array<std::uint8_t, 16> id{};
    std::copy(bytes.begin(), bytes.begin() + 16, id.begin());
    // A time beyond what a date holds lies beyond every clock.
    const auto issuedAt = dateOfSeconds(readTimestamp(bytes.data() + 16));
    if (!issuedAt) fail(FailureCase::expired);
    Invitation invitation{Uuid(id),          *issuedAt + lifetime, encodeSignalCode(prefix::invitation, bytes),
                          *issuedAt,         std::move(*peer),     crypto::sha256(bytes)};
    if (!withinWindow(invitation.issuedAt, invitation.expiresAt, now)) fail(FailureCase::expired);
    return invitation;
}

// --- host

Host::Host(Date issuedAt) : Host(LocalKeys::generate(), issuedAt) {}

// Members are built in the order the class declares them, so issue reads the keys before they are
// moved into keys_. Declaring keys_ ahead of invitation_ would sign with moved-from keys.
Host::Host(LocalKeys keys, Date issuedAt) : invitation_(issue(keys, issuedAt)), keys_(std::move(keys)) {}

void Host::finish() {
    signalingKeys_.reset();
    keys_.reset();
    viewer_.reset();
    phase_ = Phase::finished;
}

// Looks at the window and not at the phase, so a late call clears signalingKeys_ even after a
// completed answer.
void Host::checkExpiry(Date now) {
    if (withinWindow(invitation_.issuedAt, invitation_.expiresAt, now)) return;
    finish();
    fail(FailureCase::expired);
}

Host::AcceptedOffer Host::acceptOffer(std::string_view code, Date now) {
    checkExpiry(now);
    if (phase_ != Phase::waiting) fail(FailureCase::wrongPhase);
    const auto bytes = decodeSignalCode(code, prefix::offer, offerByteLimit);
    if (bytes.size() < publicKeyBlockBytes + 1) fail(FailureCase::invalidMessage);
    auto viewer = PublicKeys::parse(bytes.data(), publicKeyBlockBytes);
    if (!viewer) fail(FailureCase::invalidMessage);
    const auto own = keys_->publicKeys();
    const auto opened = openSealedDescription(bytes.data() + publicKeyBlockBytes, bytes.size() - publicKeyBlockBytes,
                                              *viewer, *keys_, offerContext(invitation_.digest, *viewer, own));
    auto negotiated = negotiateOffer(opened.description);
    auto digest = crypto::sha256(bytes);
    auto comparison = deriveComparisonCode(*keys_, *viewer, invitation_.digest, joined(label::comparison, digest));
    // Members change only from here on, after the offer has been opened, its version negotiated
    // and the code derived, so a refused offer leaves the host waiting for another. The viewer's
    // keys are moved last because these derivations still read them.
    signalingKeys_ = connectionSignaling(own, *viewer);
    viewer_ = std::move(viewer);
    offerDigest_ = std::move(digest);
    version_ = negotiated.version;
    phase_ = Phase::offered;
    return {std::move(negotiated.description), std::move(comparison), opened.comparison};
}

std::string Host::makeAnswer(std::string_view description, bool requiresComparison, Date now) {
    checkExpiry(now);
    if (phase_ != Phase::offered) fail(FailureCase::wrongPhase);
    const auto versioned = protocol::VEXAProtocolVersion::insertVersionAttribute(description, version_);
    const auto context = answerContext(invitation_.digest, offerDigest_, keys_->publicKeys(), *viewer_);
    const auto sealed =
        sealDescription(*keys_, viewer_->agreement, context, packDescription(versioned, requiresComparison));
    // These members are cleared one by one because finish would also drop signalingKeys_, which
    // stays readable after the answer.
    keys_.reset();
    viewer_.reset();
    phase_ = Phase::finished;
    return encodeSignalCode(prefix::answer, sealed);
}

// --- viewer

Viewer::Viewer(Invitation invitation, Date now) : invitation_(std::move(invitation)) {
    if (!withinWindow(invitation_.issuedAt, invitation_.expiresAt, now)) fail(FailureCase::expired);
    keys_ = LocalKeys::generate();
}

void Viewer::finish() {
    signalingKeys_.reset();
    comparisonCode_.reset();
    keys_.reset();
    phase_ = Phase::finished;
}

void Viewer::checkExpiry(Date now) {
    if (withinWindow(invitation_.issuedAt, invitation_.expiresAt, now)) return;
    finish();
    fail(FailureCase::expired);
}

std::string Viewer::makeOffer(std::string_view description, bool requiresComparison, Date now) {
    checkExpiry(now);
    if (phase_ != Phase::waiting) fail(FailureCase::wrongPhase);
    const auto versioned =
        protocol::VEXAProtocolVersion::insertSupportedVersionsAttribute(description, offeredVersions_);
    const auto own = keys_->publicKeys();
    // Viewer keys come first and host keys second, just as Host::acceptOffer passes them.
    const auto context = offerContext(invitation_.digest, own, invitation_.peer);
    Bytes code = own.block();
    const auto sealed =
        sealDescription(*keys_, invitation_.peer.agreement, context, packDescription(versioned, requiresComparison));
    code.insert(code.end(), sealed.begin(), sealed.end());
    auto digest = crypto::sha256(code);
    // The host's keys came with the invitation, so the viewer has its code before any answer. The
    // digest covers the key block and the sealed bytes, the same bytes the host hashes after
    // decoding.
    comparisonCode_ =
        deriveComparisonCode(*keys_, invitation_.peer, invitation_.digest, joined(label::comparison, digest));
    offerDigest_ = std::move(digest);
    phase_ = Phase::offered;
    return encodeSignalCode(prefix::offer, code);
}

std::string Viewer::acceptAnswer(std::string_view code, Date now) {
    checkExpiry(now);
    if (phase_ != Phase::offered) fail(FailureCase::wrongPhase);
    const auto bytes = decodeSignalCode(code, prefix::answer, answerByteLimit);
    const auto own = keys_->publicKeys();
    const auto opened = openSealedDescription(bytes.data(), bytes.size(), invitation_.peer, *keys_,
                                              answerContext(invitation_.digest, offerDigest_, invitation_.peer, own));
    // Runs before any member changes, so an answer with a refused version leaves the viewer
    // offered and still holding its keys.
    auto description = verifyAnswerVersion(opened.description, offeredVersions_);
    signalingKeys_ = connectionSignaling(own, invitation_.peer);
    hostRequiresComparison_ = opened.comparison;
    // Unlike finish, this keeps signalingKeys_ and comparisonCode_ for use after the exchange.
    keys_.reset();
    phase_ = Phase::finished;
    return description;
}

}  // namespace vexa::guest::identity
