/*
 * Turns raw transport figures into display text. Rates and latencies pass through one helper that
 * formats with ICU in its default locale, while byte counts are left to GLib. For each direction,
 * `TrafficFigures` chooses between a figure and a placeholder: the send and receive methods unpack
 * the sample, and `rateText` and `totalText` decide. No figure is kept between calls, so each text
 * depends only on the arguments, the struct's two fields and the locale.
 */
#include "dashboard/traffic_texts.h"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/strings.h"

namespace vexa::dashboard {

namespace {

// At most one fraction digit, the locale's separators.
std::string decimal(double value) {
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                               .precision(icu::number::Precision::minMaxFraction(0, 1))
                               .formatDouble(value, status);
    std::string text;
    if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(text);
    // `status` is shared by both ICU calls, so this one check covers a failure in either; an empty
    // result takes the plain form too.
    if (U_FAILURE(status) || text.empty()) {
        char plain[64];
        std::snprintf(plain, sizeof plain, "%.1f", value);
        text = plain;
        // Keeps whole numbers free of a fraction, as the ICU form does: "1000.0" becomes "1000",
        // while "12.3" is left alone.
        if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    }
    return text;
}

std::uint64_t wholeSeconds(double seconds) {
    // The negated comparison also catches NaN, which compares false with everything and so gives
    // 0, like a negative input.
    if (!(seconds > 0)) return 0;
    return static_cast<std::uint64_t>(std::floor(seconds));
}

}  // namespace

std::string formatLatency(double seconds) { return decimal(seconds * 1000) + " ms"; }

std::string formatBitRate(double b) {
    struct Unit {
        double divisor;
        const char* name;
    };
    // Largest first, because the loop takes the first unit that fits: with "kb/s" in front,
    // 1,500,000 would read "1,500 kb/s".
    static constexpr Unit units[] = {{1e9, "Gb/s"}, {1e6, "Mb/s"}, {1e3, "kb/s"}};
    for (const auto& unit : units)
        if (b >= unit.divisor) return decimal(b / unit.divisor) + " " + unit.name;
    return decimal(b) + " b/s";
}

std::string formatByteCount(std::uint64_t bytes) {
    const auto clamped = std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max());
    // GLib hands over a newly allocated string, so it is copied and then released with `g_free`.
    gchar* text = g_format_size(clamped);
    std::string result = text;
    g_free(text);
    return result;
}

std::string connectionStateText(const std::string& state) {
    static const std::pair<const char*, const char*> table[] = {
        {"new", "connection.stage.preparing"},       {"connecting", "connection.stage.connecting"},
        {"connected", "connection.state.connected"}, {"disconnected", "connection.state.disconnected"},
        {"failed", "connection.failed.title"},       {"closed", "transport.connection.ended.status"},
    };
    for (const auto& [name, key] : table)
        if (state == name) return localized(key);
    return state;
}

// The order of the checks matters. A known rate wins even after a failure, and a failure is tested
// before the missing sample so that it does not read as still measuring. A sample with a counter
// but no rate falls through to measuring.
std::string TrafficFigures::rateText(const std::optional<double>& rate,
                                     const std::optional<transport::ConnectionStatistics::Counter>& counter) const {
    if (rate) return formatBitRate(*rate);
    if (failed) return localized("status.unavailable");
    if (!stats) return localized("statistics.measuring");
    if (!counter) return localized("status.unavailable");
    return localized("statistics.measuring");
}

std::string TrafficFigures::totalText(const std::optional<transport::ConnectionStatistics::Counter>& counter) const {
    // The last total stays visible after a failure, as long as its sample is kept.
    if (stats && counter) return formatByteCount(counter->bytes);
    if (!stats && !failed) return localized("statistics.measuring");
    return localized("status.unavailable");
}

std::string TrafficFigures::sendRate() const {
    return stats ? rateText(stats->sendBitsPerSecond, stats->sent) : rateText(std::nullopt, std::nullopt);
}
std::string TrafficFigures::receiveRate() const {
    return stats ? rateText(stats->receiveBitsPerSecond, stats->received) : rateText(std::nullopt, std::nullopt);
}
std::string TrafficFigures::sentTotal() const { return totalText(stats ? stats->sent : std::nullopt); }
std::string TrafficFigures::receivedTotal() const { return totalText(stats ? stats->received : std::nullopt); }

std::string elapsedHoursText(double seconds) {
    const auto total = wholeSeconds(seconds);
    char text[48];
    // For 3725: 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, giving "1:02:05". Hours are
    // neither padded nor wrapped at a day.
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60));
    return text;
}

std::string elapsedClockText(double seconds) {
    const auto total = wholeSeconds(seconds);
    // Compared after rounding down, so 3599.9 still reads "59:59".
    if (total >= 3600) return elapsedHoursText(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                  static_cast<unsigned long long>(total % 60));
    return text;
}

}  // namespace vexa::dashboard
