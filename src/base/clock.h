#pragma once
// The three clocks: continuous (CLOCK_BOOTTIME, runs through suspend), uptime (CLOCK_MONOTONIC) and the
// wall-clock date. Every user takes a `Clock` so tests can drive time without sleeping.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vexa {

using Duration = std::chrono::nanoseconds;
using Date = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Duration continuousNow() const = 0;
    virtual Duration uptimeNow() const = 0;
    virtual Date now() const = 0;
    // Runs `fire` on the main thread once `delay` of continuous time has passed. The returned function
    // cancels it (safe to call after it fired).
    virtual std::function<void()> schedule(Duration delay, std::function<void()> fire) = 0;

    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to; scheduled work runs inside `advance`.
class TestClock : public Clock {
public:
    explicit TestClock(Date start = Date(std::chrono::seconds(1'800'000'000)));
    Duration continuousNow() const override { return continuous_; }
    Duration uptimeNow() const override { return uptime_; }
    Date now() const override { return date_; }
    std::function<void()> schedule(Duration delay, std::function<void()> fire) override;

    // Moves every clock forward, firing due work in time order and turning the main loop after each,
    // so that a task woken by one timer can schedule the next within the same advance.
    void advance(Duration by);
    void setDate(Date date) { date_ = date; }
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    Duration continuous_{std::chrono::hours(1)};
    Duration uptime_{std::chrono::hours(1)};
    Date date_;
    std::uint64_t nextId_ = 0;
    std::multimap<std::pair<Duration, std::uint64_t>, std::function<void()>> timers_;
};

// Dates on the wire count seconds from 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(Date date);
// None for a count that is not finite or lies outside what a Date holds (about 1677 to 2262).
std::optional<Date> dateFromReferenceSeconds(double seconds);
// ISO 8601 in UTC with milliseconds: 2026-12-21T14:32:28.123Z
std::string isoDateUTC(Date date, bool fractional = true);

}  // namespace vexa
