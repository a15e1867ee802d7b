#pragma once
// The viewer's video preference as the transport passes it on: a quality word and a minimum frame rate.

#include <optional>
#include <string>
#include <string_view>

namespace vexa::protocol {

enum class GuestVideoQuality { high, medium, low };
enum class GuestVideoCodec { h264, hevc };

struct ScreenVideoPreference {
    GuestVideoQuality quality = GuestVideoQuality::high;
    double minimumFPS = 10;

    // "high", "medium" or "low", then ":" and the rate when it is not 10 (30, 2.5).
    std::string wireValue() const;
    // The word, optionally followed by ":" and a rate from 0.5 to 30 in steps of 0.5.
    static std::optional<ScreenVideoPreference> parse(std::string_view text);
    bool operator==(const ScreenVideoPreference&) const = default;
};

}  // namespace vexa::protocol
