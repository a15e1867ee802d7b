/*
 * Builds and reads the two codes of the manual exchange. The viewer signs its timestamp, public
 * keys and description and keeps the SHA-256 of that code; the host verifies it and seals an
 * answer in a context made from that digest and both sides' public keys, which the viewer rebuilds
 * to open it. Both then derive the comparison code from the offer digest and the answer digest.
 * The viewer calls makeOffer before acceptAnswer, the host is constructed from the offer before
 * makeAnswer, and the optional keys and digest record how far each side has come.
 */
#include "guest/manual_guest_identity.h"

#include "platform/crypto/crypto.h"

namespace vexa::guest::identity {

namespace crypto = platform::crypto;

namespace {

[[noreturn]] void fail(FailureCase which) { throw Failure(which); }

// Puts the label directly before the data, with no separator, so writer and reader must join the
// same parts to get the same bytes.
Bytes joined(std::string_view text, const std::uint8_t* data, std::size_t size) {
    Bytes out(text.begin(), text.end());
    out.insert(out.end(), data, data + size);
    return out;
}

Bytes comparisonInfo(const Bytes& answerDigest) {
    return joined(label::manualComparison, answerDigest.data(), answerDigest.size());
}

// An offer is timestamp, public key block, packed description, then signature in the last
// signatureBytes. makeOffer appends in this order and Offer::read slices by it, so both must
// change together.
constexpr std::size_t keysAt = timestampSize;
constexpr std::size_t descriptionAt = timestampSize + publicKeyBlockBytes;

}  // namespace

// --- viewer

ManualViewer::ManualViewer(Date createdAt)
    : issuedAt_(wholeSecond(createdAt)),
      expiresAt_(issuedAt_ + lifetime),
      timestamp_(timestampBytes(createdAt)),
      keys_(LocalKeys::generate()) {}

// Final for this viewer: without keys, later calls inside the window fail with wrongPhase.
void ManualViewer::discard() {
    keys_.reset();
    offerDigest_.reset();
    comparisonCode_.reset();
    signalingKeys_.reset();
}

std::string ManualViewer::makeOffer(std::string_view description, Date now) {
    // The window is tested before the phase, so a call outside it wipes everything, including the
    // results of an exchange already completed.
    if (!withinWindow(issuedAt_, expiresAt_, now)) {
        discard();
        fail(FailureCase::expired);
    }
    // One offer per viewer: a stored digest means it was made, and missing keys mean the viewer
    // was discarded or has accepted an answer.
    if (!keys_ || offerDigest_) fail(FailureCase::wrongPhase);
    const auto versioned =
        protocol::VEXAProtocolVersion::insertSupportedVersionsAttribute(description, offeredVersions_);
    const auto packed = packDescription(versioned, true);
    Bytes code(timestamp_.begin(), timestamp_.end());
    const auto block = keys_->publicKeys().block();
    code.insert(code.end(), block.begin(), block.end());
    code.insert(code.end(), packed.begin(), packed.end());
    try {
        // The label is signed but not sent; the reader adds it again before verifying.
        const auto signature = keys_->signing.sign(joined(label::manualOffer, code.data(), code.size()));
        code.insert(code.end(), signature.begin(), signature.end());
    } catch (const crypto::CryptoError&) {
        fail(FailureCase::invalidMessage);
    }
    // Covers the raw bytes with the signature, as the host hashes them after decoding. It is set
    // only once signing worked, so a failed attempt can be repeated.
    offerDigest_ = crypto::sha256(code);
    return encodeSignalCode(prefix::manualOffer, code);
}

std::string ManualViewer::acceptAnswer(std::string_view code, Date now) {
    if (!withinWindow(issuedAt_, expiresAt_, now)) {
        discard();
        fail(FailureCase::expired);
    }
    if (!keys_ || !offerDigest_) fail(FailureCase::wrongPhase);
    const auto bytes = decodeSignalCode(code, prefix::manualAnswer, manualAnswerByteLimit);
    // Requires at least one sealed byte after the key block, which also keeps the size subtraction
    // below from wrapping.
    if (bytes.size() < publicKeyBlockBytes + 1) fail(FailureCase::invalidMessage);
    const auto host = PublicKeys::parse(bytes.data(), publicKeyBlockBytes);
    if (!host) fail(FailureCase::invalidMessage);
    const auto own = keys_->publicKeys();
    // The context takes the host's keys first and the viewer's second; makeAnswer passes them in
    // the same order, without which the answer would not open.
    const auto opened = openSealedDescription(bytes.data() + publicKeyBlockBytes, bytes.size() - publicKeyBlockBytes,
                                              *host, *keys_, manualAnswerContext(*offerDigest_, *host, own));
    if (!opened.comparison) fail(FailureCase::invalidMessage);
    // The last check before results are stored. A code rejected up to here leaves keys and digest
    // in place, so another answer can still be tried within the window.
    auto description = verifyAnswerVersion(opened.description, offeredVersions_);
    comparisonCode_ = deriveComparisonCode(*keys_, *host, *offerDigest_, comparisonInfo(crypto::sha256(bytes)));
    signalingKeys_ = connectionSignaling(own, *host);
    // Dropped last, since the derivation above needs them; a second answer then fails with
    // wrongPhase.
    keys_.reset();
    return description;
}

// --- host

struct ManualHost::Offer {
    std::string description;
    Date expiresAt;
    PublicKeys peer;
    Bytes digest;
    protocol::ProtocolVersion version = 1;

    static Offer read(std::string_view text, Date now) {
        const auto bytes = decodeSignalCode(text, prefix::manualOffer, manualOfferByteLimit);
        if (bytes.size() < minimumManualOfferBytes) fail(FailureCase::invalidMessage);
        auto peer = PublicKeys::parse(bytes.data() + keysAt, publicKeyBlockBytes);
        if (!peer) fail(FailureCase::invalidMessage);
        const std::size_t signedSize = bytes.size() - signatureBytes;
        // The key comes from the offer itself, so this shows that the bytes were signed by that
        // key, not whose key it is. Timestamp and description are read only after it.
        if (!peer->signing.isValidSignature({bytes.data() + signedSize, signatureBytes},
                                            joined(label::manualOffer, bytes.data(), signedSize)))
            fail(FailureCase::invalidMessage);
        const auto issuedAt = dateOfSeconds(readTimestamp(bytes.data()));
        // The window starts at the viewer's timestamp, not at the moment of reading. A timestamp
        // that gives no date is reported as expired too.
        if (!issuedAt || !withinWindow(*issuedAt, *issuedAt + lifetime, now)) fail(FailureCase::expired);
        const auto unpacked = unpackDescription(bytes.data() + descriptionAt, signedSize - descriptionAt);
        if (!unpacked.comparison) fail(FailureCase::invalidMessage);
        auto negotiated = negotiateOffer(unpacked.description);
        return {std::move(negotiated.description), *issuedAt + lifetime, std::move(*peer), crypto::sha256(bytes),
                negotiated.version};
    }
};

ManualHost::ManualHost(std::string_view offerCode, Date now) : ManualHost(Offer::read(offerCode, now), LocalKeys::generate()) {}

ManualHost::ManualHost(Offer offer, LocalKeys keys)
    : offerSDP_(std::move(offer.description)),
      expiresAt_(offer.expiresAt),
      peer_(std::move(offer.peer)),
      offerDigest_(std::move(offer.digest)),
      protocolVersion_(offer.version),
      keys_(std::move(keys)) {}

// The offer's text, peer and digest stay readable, but no answer can be made any more.
void ManualHost::discard() {
    keys_.reset();
    comparisonCode_.reset();
    signalingKeys_.reset();
}

std::string ManualHost::makeAnswer(std::string_view description, Date now) {
    // Only the expiry is stored, so the issue time is recovered by subtracting the lifetime that
    // Offer::read added.
    if (!withinWindow(expiresAt_ - lifetime, expiresAt_, now)) {
        discard();
        fail(FailureCase::expired);
    }
    if (!keys_) fail(FailureCase::wrongPhase);
    const auto own = keys_->publicKeys();
    const auto context = manualAnswerContext(offerDigest_, own, peer_);
    const auto versioned = protocol::VEXAProtocolVersion::insertVersionAttribute(description, protocolVersion_);
    Bytes code = own.block();
    const auto sealed = sealDescription(*keys_, peer_.agreement, context, packDescription(versioned, true));
    code.insert(code.end(), sealed.begin(), sealed.end());
    // Hashes key block and sealed part before encoding, the same bytes the viewer hashes after
    // decoding.
    comparisonCode_ = deriveComparisonCode(*keys_, peer_, offerDigest_, comparisonInfo(crypto::sha256(code)));
    signalingKeys_ = connectionSignaling(own, peer_);
    keys_.reset();
    return encodeSignalCode(prefix::manualAnswer, code);
}

}  // namespace vexa::guest::identity
