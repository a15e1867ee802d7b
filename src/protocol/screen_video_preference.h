#pragma once
// The viewer's video preference as the transport passes it on: a quality word and a minimum frame rate.

#include <cstdint>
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
    // The word, optionally followed by ":" and a rate from 0.5 to 30 in steps of 0.5, written exactly as
    // fpsText writes it (so "high:10.0" and "high:07" are refused).
    static std::optional<ScreenVideoPreference> parse(std::string_view text);
    bool operator==(const ScreenVideoPreference&) const = default;

    // Non-finite gives 10; below 0.5 gives 0.5; else the nearest half, at most 30.
    static double normalizedFPS(double fps);
    // A whole number without fraction ("10"), else the shortest text that reads back ("7.5").
    static std::string fpsText(double fps);
};

// The viewer's visible size in pixels, "<width>x<height>", each 2...8192.
struct ScreenVideoViewport {
    std::int64_t width = 0;
    std::int64_t height = 0;

    std::string wireValue() const;
    static std::optional<ScreenVideoViewport> parse(std::string_view text);
    bool operator==(const ScreenVideoViewport&) const = default;
};

// The lower of the viewer's request and the host's limit, `high` above `medium` above `low`.
GuestVideoQuality lowerQuality(GuestVideoQuality a, GuestVideoQuality b);
std::string_view qualityText(GuestVideoQuality quality);

}  // namespace vexa::protocol
