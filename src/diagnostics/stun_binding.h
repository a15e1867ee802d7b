#pragma once
// STUN Binding requests and success responses as every STUN user here reads them, and the rule that
// picks a server's alternate address (RESPONSE-ORIGIN on 3478, OTHER-ADDRESS on 3479).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vexa::diagnostics {

struct STUNEndpoint {
    std::string ip;  // normalised address text
    std::uint16_t port = 0;
    bool operator==(const STUNEndpoint&) const = default;
};

struct STUNBinding {
    using TransactionID = std::array<std::uint8_t, 12>;
    enum class Change { none, port, addressAndPort };

    STUNEndpoint mapped;  // from XOR-MAPPED-ADDRESS
    std::optional<STUNEndpoint> origin;  // RESPONSE-ORIGIN
    std::optional<STUNEndpoint> other;   // OTHER-ADDRESS
    bool operator==(const STUNBinding&) const = default;

    // 20 bytes, or 28 with a CHANGE-REQUEST.
    static Bytes request(const TransactionID& id, Change change = Change::none);
    // A Binding success response to `id` with one global XOR-MAPPED-ADDRESS; RESPONSE-ORIGIN and
    // OTHER-ADDRESS are read only when asked.
    static std::optional<STUNBinding> parse(const Bytes& response, const TransactionID& id, bool readOriginAndOther);
    static std::optional<STUNEndpoint> alternateServer(const std::string& primary, std::uint16_t primaryPort,
                                                       const STUNBinding& binding);

    static constexpr std::uint32_t magicCookie = 0x2112A442;
    static constexpr std::size_t maximumResponse = 2048;
};

}  // namespace vexa::diagnostics
