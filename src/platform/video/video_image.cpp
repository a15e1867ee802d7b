/*
 * Fits a picture to the size and average bit rate of a chosen quality. targetSize shrinks the
 * source within the quality's sides and the viewport, and averageBitRate turns a size and frame
 * rate into bits per second, held under bitRateCap. Apart from uptimeSeconds, which reads the
 * system clock, results depend on the arguments alone.
 */
#include "platform/video/video_image.h"

#include <algorithm>
#include <cmath>

namespace vexa::platform::video {

namespace {
struct Limits {
    double longer, shorter;
};
Limits limitsOf(protocol::GuestVideoQuality q) {
    switch (q) {
        case protocol::GuestVideoQuality::high:
            return {2560, 1600};
        case protocol::GuestVideoQuality::medium:
            return {1920, 1200};
        case protocol::GuestVideoQuality::low:
            return {640, 400};
    }
    return {2560, 1600};
}
// Drops the fraction, then an odd last pixel: 1079.5 becomes 1078. Anything below 3 gives 2, so no
// side shrinks to 0.
int evenSide(double side) {
    const auto whole = static_cast<long long>(side);
    if (whole < 3) return 2;
    return static_cast<int>(whole - whole % 2);
}
}  // namespace

long long bitRateCap(protocol::GuestVideoQuality q) {
    switch (q) {
        case protocol::GuestVideoQuality::high:
            return 16'000'000;
        case protocol::GuestVideoQuality::medium:
            return 6'000'000;
        case protocol::GuestVideoQuality::low:
            return 650'000;
    }
    return 16'000'000;
}

std::optional<FrameSize> targetSize(int w, int h, protocol::GuestVideoQuality quality,
                                    const std::optional<protocol::ScreenVideoViewport>& viewport) {
    if (w < 2 || h < 2) return std::nullopt;
    const auto limits = limitsOf(quality);
    // One factor for both sides keeps the proportions, and the 1.0 stops a small source from being
    // enlarged. 3840×2160 at medium takes min(1, 0.5, 0.556) and gives 1920×1080.
    double scale = std::min({1.0, limits.longer / std::max(w, h), limits.shorter / std::min(w, h)});
    if (viewport) scale = std::min({scale, double(viewport->width) / w, double(viewport->height) / h});
    const FrameSize size{evenSide(w * scale), evenSide(h * scale)};
    if (std::max(size.width, size.height) > 2560 || std::min(size.width, size.height) > 1600) return std::nullopt;
    return size;
}

long long averageBitRate(protocol::GuestVideoQuality quality, double fps, int width, int height) {
    const double pixels = double(width) * height * 10;
    // The floor applies before the frame rate does, so a slow source can end below 240,000.
    // 1280×720 at medium asks for 9,216,000, is capped at 6,000,000, and at 15 fps gives
    // 3,000,000.
    const double base = pixels < 240'000 ? 240'000 : std::min(pixels, double(bitRateCap(quality)));
    return std::llround(base * std::min(fps / 30, 1.0));
}

}  // namespace vexa::platform::video

namespace vexa::platform::video {

double uptimeSeconds() { return seconds(Clock::system()->uptimeNow()); }

}  // namespace vexa::platform::video
