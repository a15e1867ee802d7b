#pragma once
// The one message of the browser channel: JSON with one member, the case's key, holding the case's
// fields. UUIDs are written upper-case and read in either case; byte strings are standard Base64.
// At most 20480 bytes of JSON text travel in one frame, either way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"
#include "protocol/peer_frames.h"

namespace vexa::browser {

struct BrowserTunnelFrame {
    // Host: no grant means the viewer may not browse.
    struct Permission {
        std::optional<Uuid> grant;
        std::optional<bool> secureLoopback;
        std::optional<std::vector<Bytes>> authorities;  // DER of each offered authority
        bool operator==(const Permission&) const = default;
    };
    struct Open {
        Uuid id;
        Uuid grant;
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const Open&) const = default;
    };
    struct OpenSecureLoopback {
        Uuid id;
        Uuid grant;
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const OpenSecureLoopback&) const = default;
    };
    struct Opened {
        Uuid id;
        bool operator==(const Opened&) const = default;
    };
    struct Data {
        Uuid id;
        Bytes bytes;
        bool operator==(const Data&) const = default;
    };
    struct Consumed {
        Uuid id;
        bool operator==(const Consumed&) const = default;
    };
    struct Finish {
        Uuid id;
        bool operator==(const Finish&) const = default;
    };
    struct Reset {
        Uuid id;
        bool operator==(const Reset&) const = default;
    };
    using Value = std::variant<Permission, Open, OpenSecureLoopback, Opened, Data, Consumed, Finish, Reset>;

    Value value;
    bool operator==(const BrowserTunnelFrame&) const = default;

    static constexpr std::size_t maximumTextBytes = 20480;

    wire::Json encode() const;
    // As the transport carries it.
    protocol::BrowserFrameEnvelope envelope() const { return {encode()}; }
    // Nothing when the object has no or several case keys, or a field is missing or mistyped.
    static std::optional<BrowserTunnelFrame> decode(const wire::Json& json);

    // The channel's text: throws URLError dataLengthExceedsMaximum for more than 20480 bytes.
    std::string encodeText() const;
    // What a receiver reads: a text over the limit is dropped undecoded, as is one that does not decode.
    static std::optional<BrowserTunnelFrame> decodeText(std::string_view text);
    // A data frame written as `encodeText` writes one; nothing for any other text, which `decodeText`
    // still reads. Costs about what decoding its Base64 costs.
    static std::optional<BrowserTunnelFrame> decodeDataText(std::string_view text);

    // The id of a stream frame (every case but permission).
    std::optional<Uuid> streamID() const;

    // Whether host and port may be named in an open request, as written (no case folding, no brackets).
    static bool isValidTarget(std::string_view host, std::uint16_t port);
    // The host's port rule: the Fetch standard's bad ports, and 0, are refused.
    static bool isAllowedPort(std::uint16_t port);
    static const std::unordered_set<std::uint16_t>& blockedPorts();
};

}  // namespace vexa::browser
