#pragma once
// A picture in 32-bit BGRA, rows of width × 4 bytes, top row first.
#include <cstdint>
#include <memory>
#include <optional>

#include <vector>
#include "base/clock.h"

#include "protocol/screen_video_preference.h"

namespace vexa::platform::video {

// Frame and packet times are seconds of uptime (a monotonic clock).
double uptimeSeconds();
inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline Duration duration(double seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

struct VideoImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;
};

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

// The size a source is coded at: bounded by the quality's sides and the viewer's viewport, even sides.
std::optional<FrameSize> targetSize(int width, int height, protocol::GuestVideoQuality quality,
                                    const std::optional<protocol::ScreenVideoViewport>& viewport);
// Average bit rate for a coded size: ten bits a pixel, 240,000 floor, the quality's cap, scaled below 30 fps.
long long averageBitRate(protocol::GuestVideoQuality quality, double framesPerSecond, int width, int height);
long long bitRateCap(protocol::GuestVideoQuality quality);

}  // namespace vexa::platform::video
