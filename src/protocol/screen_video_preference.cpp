/*
 * Turns the viewer's video preference and visible size into short texts and reads them back.
 * Reading is strict: after parsing the numbers, both readers write them out again and compare with
 * the input, so each accepted number has a single spelling. A change to fpsText or to the
 * viewport's wireValue therefore also changes what is accepted.
 */
#include "protocol/screen_video_preference.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace vexa::protocol {

std::string ScreenVideoPreference::wireValue() const {
    const char* word = quality == GuestVideoQuality::high     ? "high"
                       : quality == GuestVideoQuality::medium ? "medium"
                                                              : "low";
    // 10 is the default of minimumFPS, which parse leaves in place when no rate follows the word.
    if (minimumFPS == 10) return word;
    return std::string(word) + ":" + fpsText(minimumFPS);
}

std::string ScreenVideoPreference::fpsText(double fps) {
    // The 1e15 bound keeps the cast within the range of long long.
    if (fps == std::round(fps) && std::abs(fps) < 1e15) return std::to_string(static_cast<long long>(fps));
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, fps);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(fps);
}

double ScreenVideoPreference::normalizedFPS(double fps) {
    // Tested before the limits, so infinity gives 10 and not 30.
    if (!std::isfinite(fps)) return 10;
    if (fps < 0.5) return 0.5;
    // Doubling, rounding and halving lands on the nearest half, ties upward: 12.25 becomes 24.5,
    // then 25, then 12.5.
    return std::round(std::min(fps, 30.0) * 2) / 2;
}

std::string_view qualityText(GuestVideoQuality quality) {
    switch (quality) {
        case GuestVideoQuality::high:
            return "high";
        case GuestVideoQuality::medium:
            return "medium";
        case GuestVideoQuality::low:
            return "low";
    }
    return "high";
}

GuestVideoQuality lowerQuality(GuestVideoQuality a, GuestVideoQuality b) {
    // The enumerators high, medium and low are 0, 1 and 2, so the larger number is the lower
    // quality.
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

std::string ScreenVideoViewport::wireValue() const { return std::to_string(width) + "x" + std::to_string(height); }

std::optional<ScreenVideoViewport> ScreenVideoViewport::parse(std::string_view text) {
    // The longest valid size, "8192x8192", has nine characters.
    if (text.size() > 9) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto x = text.find('x', start);
        const auto piece = text.substr(start, x == std::string_view::npos ? std::string_view::npos : x - start);
        // Empty pieces are dropped, so "640xx400" still yields 640 and 400; the comparison with
        // wireValue is what refuses it.
        if (!piece.empty()) pieces.push_back(piece);
        if (x == std::string_view::npos) break;
        start = x + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    std::int64_t sides[2] = {0, 0};
    for (int n = 0; n < 2; ++n) {
        const auto piece = pieces[std::size_t(n)];
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), sides[n]);
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    }
    ScreenVideoViewport v{sides[0], sides[1]};
    if (v.wireValue() != text) return std::nullopt;
    // "-2x2" passes the spelling comparison and is refused only here.
    if (v.width < 2 || v.width > 8192 || v.height < 2 || v.height > 8192) return std::nullopt;
    return v;
}

std::optional<ScreenVideoPreference> ScreenVideoPreference::parse(std::string_view text) {
    const auto colon = text.find(':');
    const auto word = text.substr(0, colon);
    ScreenVideoPreference p;
    if (word == "high") {
        p.quality = GuestVideoQuality::high;
    } else if (word == "medium") {
        p.quality = GuestVideoQuality::medium;
    } else if (word == "low") {
        p.quality = GuestVideoQuality::low;
    } else {
        return std::nullopt;
    }
    if (colon == std::string_view::npos) return p;
    const auto rate = text.substr(colon + 1);
    double value = 0;
    const auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), value);
    if (rate.empty() || ec != std::errc() || end != rate.data() + rate.size()) return std::nullopt;
    // NaN passes both range comparisons, but its remainder is NaN too, which differs from 0, so it
    // is refused.
    if (value < 0.5 || value > 30 || std::fmod(value * 2, 1.0) != 0) return std::nullopt;
    // "10.0" and "1e1" both read as 10, whose text is "10", so they are refused. "high:10" is
    // accepted although wireValue would leave the rate out.
    if (fpsText(value) != rate) return std::nullopt;
    p.minimumFPS = value;
    return p;
}

}  // namespace vexa::protocol
