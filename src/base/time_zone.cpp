/*
 * Works out how far a zone lies from UTC at a given instant and writes instants as ISO 8601 text.
 * A zone is a kind with a number of seconds or an identifier beside it, and offsetSeconds is where
 * the kinds part ways. Both text functions go through breakDown, which adds the offset to the
 * instant and splits the sum as if it were UTC, so the same code serves every kind.
 */
#include "base/time_zone.h"

#include <glib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace vexa {

TimeZone TimeZone::autoupdatingCurrent() { return TimeZone(); }

TimeZone TimeZone::fixedOffset(int seconds) {
    TimeZone zone;
    zone.kind_ = Kind::fixed;
    zone.fixed_ = seconds;
    return zone;
}

// The lookup only tests the identifier. The zone keeps the name and not the GTimeZone, so a copy
// shares nothing and offsetSeconds looks the name up again.
std::optional<TimeZone> TimeZone::named(const std::string& identifier) {
    GTimeZone* tz = g_time_zone_new_identifier(identifier.c_str());
    if (!tz) return std::nullopt;
    g_time_zone_unref(tz);
    TimeZone zone;
    zone.kind_ = Kind::named;
    zone.identifier_ = identifier;
    return zone;
}

namespace {
// Rounds toward the past: half a second before the epoch is -1, where a plain cast would give 0.
std::int64_t floorSeconds(Date date) {
    return std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
}
}  // namespace

int TimeZone::offsetSeconds(Date date) const {
    const std::int64_t seconds = floorSeconds(date);
    switch (kind_) {
        case Kind::fixed:
            return fixed_;
        case Kind::named: {
            GTimeZone* tz = g_time_zone_new_identifier(identifier_.c_str());
            if (!tz) return 0;
            const int interval = g_time_zone_find_interval(tz, G_TIME_TYPE_UNIVERSAL, seconds);
            // An instant in no interval of the zone counts as UTC, like an identifier that no
            // longer resolves.
            const int offset = interval < 0 ? 0 : int(g_time_zone_get_offset(tz, interval));
            g_time_zone_unref(tz);
            return offset;
        }
        case Kind::current:
            break;
    }
    // tzset re-reads TZ, so a changed zone applies from the next date on.
    tzset();
    const time_t t = time_t(seconds);
    struct tm local {};
    if (!localtime_r(&t, &local)) return 0;
    return int(local.tm_gmtoff);
}

namespace {
struct Broken {
    struct tm tm {};
    int millis = 0;
    int offset = 0;
};

Broken breakDown(Date date, const TimeZone& zone) {
    Broken b;
    b.offset = zone.offsetSeconds(date);
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // Division truncates toward zero, so times before the epoch are rounded down by hand to keep
    // millis within 0 to 999: -1 ms gives -(1000 / 1000) = -1 second and 999 ms, -1000 ms gives -1
    // second and 0 ms.
    std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    b.millis = int(ms - seconds * 1000);
    const time_t shifted = time_t(seconds + b.offset);
    gmtime_r(&shifted, &b.tm);
    return b;
}
}  // namespace

std::string isoLocalDateTime(Date date, const TimeZone& zone) {
    const Broken b = breakDown(date, zone);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                  b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
    return text;
}

std::string isoDate(Date date, const TimeZone& zone, bool fractional) {
    const Broken b = breakDown(date, zone);
    std::string out = isoLocalDateTime(date, zone);
    if (fractional) {
        char ms[16];
        std::snprintf(ms, sizeof ms, ".%03d", b.millis);
        out += ms;
    }
    const int minutes = b.offset / 60;
    if (minutes == 0) {
        out += "Z";
    } else {
        char offset[16];
        // The sign is written apart, as / and % of a negative number would each carry one: -12600
        // seconds are -210 minutes, magnitude 210, written "-03:30".
        const int magnitude = std::abs(minutes);
        std::snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
        out += offset;
    }
    return out;
}

}  // namespace vexa
