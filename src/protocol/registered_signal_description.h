#pragma once
// The compact wire form of an offer or answer between two paired devices:
//   flags(1) | id(16) | issuedAt: big-endian double seconds since 2001-01-01 (8) | payload
// Failure is the absent result everywhere.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol_version.h"
#include "protocol/signal_compaction.h"

namespace vexa::protocol {

enum class ConnectionRejectionReason { capacity, alreadyConnected };

struct RegisteredSignalDescription {
    enum class Kind { offer = 0, answer = 1 };

    static constexpr std::size_t headerBytes = 25;
    static constexpr std::size_t maximumPayloadBytes = VEXAProtocolVersion::maximumDescriptionWithLineBytes;

    Kind kind = Kind::offer;
    SessionID id{};
    double issuedAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::string sdp;
    std::optional<ProtocolVersionList> rejectionVersions;
    std::optional<ConnectionRejectionReason> connectionRejection;

    bool operator==(const RegisteredSignalDescription&) const = default;

    static std::optional<Bytes> encode(const RegisteredSignalDescription& description);
    static std::optional<RegisteredSignalDescription> decode(const Bytes& data);
    static bool isValidSDP(std::string_view sdp, Kind kind);
};

}  // namespace vexa::protocol
