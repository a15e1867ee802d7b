#pragma once
// The symmetric cipher of a key exchange. Both sides derive one key per direction and purpose from the
// invite's seed and ticket signature and the attempt, and number the frames of each direction, so a
// frame that is replayed, dropped or reordered does not open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyexchange/invite.h"

namespace vexa::keyexchange {

// Which side sealed a frame and for what; fixed by side, whatever kind of device each side is.
enum class CipherRole {
    phone,               // channel messages of the joining device
    mac,                 // channel messages of the inviting device
    bootstrapInitiator,  // the joining device's sealed offer
    bootstrapHost,       // the inviting device's sealed answer
};
std::string_view roleText(CipherRole role);

class KeyExchangeCipher {
public:
    static constexpr std::size_t maximumPlaintextBytes = 0x30000;
    static constexpr std::size_t maximumFrameBytes = 276'480;

    KeyExchangeCipher(const Bytes& seed, std::string_view salt, const Uuid& attempt, CipherRole role);
    KeyExchangeCipher(const KeyExchangeCipher&) = default;
    KeyExchangeCipher& operator=(const KeyExchangeCipher&) = default;
    ~KeyExchangeCipher();

    // APNSGatewayError::invalidSignal for a text over the limit or a used-up sequence.
    std::string seal(std::string_view text);
    // APNSGatewayError (invalidResponse, invalidQR from the decoder), platform::crypto::CryptoError (invalidInput
    // for a box too short, authenticationFailure). A failure leaves the sequence as it was.
    std::string open(std::string_view frame);

    std::uint64_t sequence() const { return sequence_; }

private:
    Bytes key_;
    std::uint64_t sequence_ = 0;
};

// The description record that carries a session description between the two sides.
struct KeyExchangeDescription {
    std::string sdp;
    std::optional<Envelope> reply;  // the joining device's return grant
    std::optional<ProtocolVersionList> supportedProtocolVersions;
    std::optional<ProtocolVersion> protocolVersion;

    Json toJson() const;
    static KeyExchangeDescription fromJson(const Json& json);  // signaling::DecodingError
};

constexpr std::size_t maximumInflatedDescriptionBytes = 0x10000;

}  // namespace vexa::keyexchange
