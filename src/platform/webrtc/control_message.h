#pragma once
// The messages the two engines exchange on the "vexa-control" channel, and their text form.
//
// Each message is a JSON object with one key:
//   {"enable":"file"|"browser"}          this side enabled that channel
//   {"exchange":"<text>"}                a key-exchange text
//   {"displayName":"<name>"}             at most 1024 bytes
//   {"lanRequest":"<uuid>"}              at most 64 bytes
//   {"lanReply":{"id":"<uuid>","addresses":["..."],"selectedHost":"...","selectedIP":"..."}}
//   {"ping":<ms>} / {"pong":<ms>}        the sender's monotonic clock, echoed back
//   {"report":{"local":{candidate},"remote":{candidate}}}   the sender's selected pair
//   {"bye":true}                         the sender closes
//   {"media":{"kind":"<event>","value":"<text>"}}   a screen-video request, raised as that page event
// A candidate is {"address","port","protocolName","candidateType"}, every field optional.
// Decoding is strict about shapes and sizes, since the peer writes these texts: anything else is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::platform::webrtc {

struct Candidate {
    std::optional<std::string> address;  // at most 64 bytes
    std::optional<std::uint16_t> port;
    std::optional<std::string> protocolName;   // at most 16 bytes
    std::optional<std::string> candidateType;  // at most 16 bytes
    bool operator==(const Candidate&) const = default;

    nlohmann::json toJSON() const;
    static std::optional<Candidate> fromJSON(const nlohmann::json& j);
};

namespace control {

enum class Feature { files, browser };

struct Enable {
    Feature feature;
    bool operator==(const Enable&) const = default;
};
struct Exchange {
    std::string text;
    bool operator==(const Exchange&) const = default;
};
struct DisplayName {
    std::string name;
    bool operator==(const DisplayName&) const = default;
};
struct LANRequest {
    std::string id;
    bool operator==(const LANRequest&) const = default;
};
struct LANReply {
    std::string id;
    std::vector<std::string> addresses;  // decoded: at most 8, each at most 64 bytes
    std::optional<std::string> selectedHost;
    std::optional<std::string> selectedIP;
    bool operator==(const LANReply&) const = default;
};
struct Ping {
    double milliseconds = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    double milliseconds = 0;
    bool operator==(const Pong&) const = default;
};
struct Report {
    std::optional<Candidate> local, remote;
    bool operator==(const Report&) const = default;
};
struct Bye {
    bool operator==(const Bye&) const = default;
};

// Screen-video requests between viewer and host; `kind` is the page event the receiver raises.
struct Media {
    std::string kind;   // one of mediaKinds
    std::string value;  // at most 64 bytes; a registered screen's request (two UUIDs and a quality) 128
    bool operator==(const Media&) const = default;
};
inline constexpr const char* mediaKinds[] = {
    "guestVideoKeyframeRequested", "guestVideoViewerPaused",     "guestVideoReset",
    "guestVideoCodecRequested",    "guestVideoQualityRequested", "guestVideoViewportRequested",
    "registeredScreenRequested",   "registeredScreenGrant",      "registeredScreenClosed"};

using Message = std::variant<Enable, Exchange, DisplayName, LANRequest, LANReply, Ping, Pong, Report, Bye, Media>;

constexpr std::size_t maximumBytes = 65'536;
constexpr std::size_t maximumLANAddresses = 8;

// Invalid UTF-8 in a text becomes U+FFFD rather than failing.
std::string encode(const Message& message);
std::optional<Message> decode(std::string_view text);

}  // namespace control
}  // namespace vexa::platform::webrtc
