#pragma once
// The two sides of the manual guest exchange, where the users carry the codes themselves: the viewer
// makes a self-signed offer ("VMO1."), the host answers with a sealed answer ("VMA1."). The writer of
// each code always sets the comparison flag and each reader requires it. Both sides drop their private
// keys as soon as the answer is made or accepted. Same rules as guest_identity.h.
#include <optional>
#include <string>
#include <string_view>

#include "guest/guest_identity.h"

namespace vexa::guest::identity {

class ManualViewer {
public:
    // Fails with invalidInvitation for a time before 1970 or at or after 2^40 seconds.
    explicit ManualViewer(Date createdAt);

    Date issuedAt() const { return issuedAt_; }
    Date expiresAt() const { return expiresAt_; }
    const std::optional<protocol::ConnectionSignaling>& signalingKeys() const { return signalingKeys_; }
    const std::optional<Bytes>& offerDigest() const { return offerDigest_; }
    const std::optional<std::string>& comparisonCode() const { return comparisonCode_; }
    const protocol::ProtocolVersionList& offeredVersions() const { return offeredVersions_; }
    bool holdsKeys() const { return keys_.has_value(); }

    std::string makeOffer(std::string_view description, Date now);
    // The host's description without its version line.
    std::string acceptAnswer(std::string_view code, Date now);
    // Forgets keys, offer digest, comparison code and signalling keys.
    void discard();

private:
    Date issuedAt_;
    Date expiresAt_;
    std::array<std::uint8_t, timestampSize> timestamp_{};
    std::optional<LocalKeys> keys_;
    std::optional<protocol::ConnectionSignaling> signalingKeys_;
    std::optional<Bytes> offerDigest_;
    protocol::ProtocolVersionList offeredVersions_ = protocol::VEXAProtocolVersion::supported();
    std::optional<std::string> comparisonCode_;
};

class ManualHost {
public:
    // Reads the viewer's offer; fails with invalidMessage, expired, or a protocol-version failure.
    ManualHost(std::string_view offerCode, Date now);

    const std::string& offerSDP() const { return offerSDP_; }
    Date expiresAt() const { return expiresAt_; }
    const std::optional<protocol::ConnectionSignaling>& signalingKeys() const { return signalingKeys_; }
    const PublicKeys& peer() const { return peer_; }
    const Bytes& offerDigest() const { return offerDigest_; }
    protocol::ProtocolVersion protocolVersion() const { return protocolVersion_; }
    const std::optional<std::string>& comparisonCode() const { return comparisonCode_; }
    bool holdsKeys() const { return keys_.has_value(); }

    std::string makeAnswer(std::string_view description, Date now);
    // Forgets keys, comparison code and signalling keys.
    void discard();

private:
    struct Offer;
    ManualHost(Offer offer, LocalKeys keys);

    std::string offerSDP_;
    Date expiresAt_;
    std::optional<protocol::ConnectionSignaling> signalingKeys_;
    PublicKeys peer_;
    Bytes offerDigest_;
    protocol::ProtocolVersion protocolVersion_ = 1;
    std::optional<LocalKeys> keys_;
    std::optional<std::string> comparisonCode_;
};

}  // namespace vexa::guest::identity
