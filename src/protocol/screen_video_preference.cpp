#include "protocol/screen_video_preference.h"

#include <charconv>
#include <cmath>

namespace vexa::protocol {

std::string ScreenVideoPreference::wireValue() const {
    const char* word = quality == GuestVideoQuality::high     ? "high"
                       : quality == GuestVideoQuality::medium ? "medium"
                                                              : "low";
    if (minimumFPS == 10) return word;
    std::string rate;
    if (minimumFPS == std::floor(minimumFPS)) {
        rate = std::to_string(static_cast<long long>(minimumFPS));
    } else {
        char buffer[32];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, minimumFPS);
        rate = ec == std::errc() ? std::string(buffer, end) : std::to_string(minimumFPS);
    }
    return std::string(word) + ":" + rate;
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
    if (value < 0.5 || value > 30 || std::fmod(value * 2, 1.0) != 0) return std::nullopt;
    p.minimumFPS = value;
    return p;
}

}  // namespace vexa::protocol
