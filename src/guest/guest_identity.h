#pragma once
// The cryptographic side of a guest exchange. In the invitation exchange the host issues an invitation
// ("VQI2."), the viewer answers with a sealed offer ("VQO2."), the host replies with a sealed answer
// ("VQA2."); in the manual exchange (manual_guest_identity.h) the viewer starts with a self-signed offer.
// Each identity holds fresh keys for one exchange only in memory, binds every step to the digests of the
// ones before, and gives both users the same comparison code. No operation reads the clock: the caller
// passes now. Main thread only; operations throw `Failure` or pass on VEXAProtocolVersion::Failure.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "guest/guest_signal_codes.h"
#include "protocol/connection_keys.h"
#include "protocol/protocol_version.h"

namespace vexa::guest::identity {

// "0123456789ABCDEFGHJKMNPQRSTVWXYZ": Crockford's base32, without I, L, O and U.
extern const std::string_view comparisonAlphabet;

// 12 characters in three groups of four joined by "-", spelling bits 63 to 4 of 8 HKDF bytes drawn from
// the X25519 secret of both agreement keys. Fails with invalidMessage when the agreement is refused.
std::string deriveComparisonCode(const LocalKeys& own, const PublicKeys& peer, const Bytes& salt, const Bytes& info);

struct Invitation {
    Uuid id;
    Date expiresAt;
    std::string token;  // the canonical code text
    Date issuedAt;      // whole seconds
    PublicKeys peer;    // the host's keys
    Bytes digest;       // SHA-256 of the 149 code bytes

    // Every problem of the text is invalidInvitation; a time outside the window is expired.
    static Invitation parse(std::string_view text, Date now);
};

class Host {
public:
    enum class Phase { waiting, offered, finished };
    struct AcceptedOffer {
        std::string description;  // without its supported-versions line
        std::string comparisonCode;
        bool viewerRequiresComparison = false;
    };

    // Issues the invitation at `issuedAt` with fresh keys.
    explicit Host(Date issuedAt);

    const Invitation& invitation() const { return invitation_; }
    const std::optional<protocol::ConnectionSignaling>& signalingKeys() const { return signalingKeys_; }
    Phase phase() const { return phase_; }

    // Outside the invitation's window the exchange ends and `expired` is thrown.
    void checkExpiry(Date now);
    AcceptedOffer acceptOffer(std::string_view code, Date now);
    std::string makeAnswer(std::string_view description, bool requiresComparison, Date now);
    // The owner ends the exchange.
    void finish();

private:
    Host(LocalKeys keys, Date issuedAt);

    Invitation invitation_;
    std::optional<LocalKeys> keys_;
    std::optional<protocol::ConnectionSignaling> signalingKeys_;
    Phase phase_ = Phase::waiting;
    // Once offered.
    std::optional<PublicKeys> viewer_;
    Bytes offerDigest_;
    protocol::ProtocolVersion version_ = 1;
};

class Viewer {
public:
    enum class Phase { waiting, offered, finished };

    // Fails with expired outside the invitation's window.
    Viewer(Invitation invitation, Date now);

    const Invitation& invitation() const { return invitation_; }
    const std::optional<protocol::ConnectionSignaling>& signalingKeys() const { return signalingKeys_; }
    const std::optional<std::string>& comparisonCode() const { return comparisonCode_; }
    bool hostRequiresComparison() const { return hostRequiresComparison_; }
    const protocol::ProtocolVersionList& offeredVersions() const { return offeredVersions_; }
    Phase phase() const { return phase_; }

    void checkExpiry(Date now);
    std::string makeOffer(std::string_view description, bool requiresComparison, Date now);
    // The host's description without its version line.
    std::string acceptAnswer(std::string_view code, Date now);
    void finish();

private:
    Invitation invitation_;
    std::optional<LocalKeys> keys_;
    std::optional<protocol::ConnectionSignaling> signalingKeys_;
    std::optional<std::string> comparisonCode_;
    bool hostRequiresComparison_ = false;
    protocol::ProtocolVersionList offeredVersions_ = protocol::VEXAProtocolVersion::supported();
    Phase phase_ = Phase::waiting;
    Bytes offerDigest_;
};

}  // namespace vexa::guest::identity
