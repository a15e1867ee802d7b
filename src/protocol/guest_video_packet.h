#pragma once
// One encoded picture of a shared screen as it crosses the video channel: a 32-byte big-endian header,
// the parameter sets of a key frame and the picture's length-prefixed NAL units.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/screen_video_preference.h"

namespace vexa::protocol {

enum class GuestCursorMode { embedded, local };

// What the transport reports for one sent packet; the texts are the page's replies.
enum class GuestVideoDelivery { delivered, waitingForKeyframe, congested };

std::string_view codecText(GuestVideoCodec codec);
std::optional<GuestVideoCodec> codecFromText(std::string_view text);
std::string_view cursorModeText(GuestCursorMode mode);
std::optional<GuestCursorMode> cursorModeFromText(std::string_view text);
std::string_view deliveryText(GuestVideoDelivery delivery);
std::optional<GuestVideoDelivery> deliveryFromText(std::string_view text);

inline constexpr std::size_t guestVideoHeaderSize = 32;
inline constexpr std::size_t guestVideoMaximumPacket = 2 * 1024 * 1024;
inline constexpr std::size_t guestVideoMaximumParameterSet = 1024;
inline constexpr int guestVideoMaximumLongSide = 2560;
inline constexpr int guestVideoMaximumShortSide = 1600;

struct GuestVideoPacket {
    GuestVideoCodec codec = GuestVideoCodec::h264;
    std::uint64_t streamID = 0;
    std::uint32_t sequence = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> vps;
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
    std::vector<std::uint8_t> accessUnit;
    GuestCursorMode cursorMode = GuestCursorMode::embedded;

    bool isKeyFrame() const { return !sps.empty(); }
    // Nothing when any rule of the format fails; never says which.
    static std::optional<GuestVideoPacket> parse(std::span<const std::uint8_t> bytes);
    // Nothing when the packet breaks a limit; what it returns parses back to an equal packet.
    std::optional<std::vector<std::uint8_t>> encodedData() const;
    bool operator==(const GuestVideoPacket&) const = default;
};

// The header and byte ranges of a packet, read in place (the decoder's queue reads every packet once).
struct GuestVideoPacketView {
    GuestVideoCodec codec = GuestVideoCodec::h264;
    bool keyFrame = false;
    GuestCursorMode cursorMode = GuestCursorMode::embedded;
    int width = 0;
    int height = 0;
    std::uint64_t streamID = 0;
    std::uint32_t sequence = 0;
    std::span<const std::uint8_t> vps, sps, pps, accessUnit;

    static std::optional<GuestVideoPacketView> parse(std::span<const std::uint8_t> bytes);
};

// Whether a packet's picture size is one the format can carry.
bool guestVideoSizeAllowed(int width, int height);

}  // namespace vexa::protocol
