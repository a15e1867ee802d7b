#pragma once
// Time zones for dates written for people (log lines, file names): the system's current zone, read
// afresh at every use so that a change of the system zone applies from the next date on, or a fixed zone.
#include <optional>
#include <string>

#include "base/clock.h"

namespace vexa {

class TimeZone {
public:
    // The system's zone, looked up again at each use.
    static TimeZone autoupdatingCurrent();
    // A zone that is always `seconds` east of UTC.
    static TimeZone fixedOffset(int seconds);
    // An IANA zone ("Europe/Zurich"); nothing when the system does not know it.
    static std::optional<TimeZone> named(const std::string& identifier);

    // Seconds east of UTC at `date`.
    int offsetSeconds(Date date) const;

private:
    enum class Kind { current, fixed, named };
    Kind kind_ = Kind::current;
    int fixed_ = 0;
    std::string identifier_;
};

// ISO 8601 extended form in `zone`: 2025-03-14T09:26:53.123+01:00, with "Z" for a zero offset.
std::string isoDate(Date date, const TimeZone& zone, bool fractional);
// 2025-03-14T09:26:53 in `zone`, without fraction and without offset.
std::string isoLocalDateTime(Date date, const TimeZone& zone);

}  // namespace vexa
