/*
 * Supplies real and simulated time, and converts dates to and from numbers and text. `SystemClock`
 * reads the operating system's clocks and schedules through GLib timeouts, while `TestClock` holds
 * its own times and a timer map sorted by due time. `advance` walks that map, alternating one due
 * timer with a drain of the main loop.
 */
#include "base/clock.h"

#include <glib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "base/main_loop.h"

namespace vexa {

namespace {
Duration readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SystemClock final : public Clock {
public:
    Duration continuousNow() const override { return readClock(CLOCK_BOOTTIME); }
    Duration uptimeNow() const override { return readClock(CLOCK_MONOTONIC); }
    Date now() const override { return std::chrono::system_clock::now(); }

    std::function<void()> schedule(Duration delay, std::function<void()> fire) override {
        // The GLib source owns this record through `holder`. The cancel function has only a weak
        // reference, so keeping it does not keep the callback alive.
        struct Pending {
            std::function<void()> fire;
            guint source = 0;
        };
        auto pending = std::make_shared<Pending>();
        pending->fire = std::move(fire);
        // Rounded up so that the timer is not set shorter than asked: 1,200,000 ns becomes 2 ms.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
        if (ms < 0) ms = 0;
        auto* holder = new std::shared_ptr<Pending>(pending);
        pending->source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(ms),
            [](gpointer data) -> gboolean {
                auto p = *static_cast<std::shared_ptr<Pending>*>(data);
                // Cleared before the callback runs: G_SOURCE_REMOVE already ends this source, so a
                // cancel from inside `fire` must not remove it again. The move lets `fire` finish
                // even if that cancel empties `p->fire`.
                p->source = 0;
                auto fire = std::move(p->fire);
                if (fire) fire();
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
        std::weak_ptr<Pending> weak = pending;
        return [weak] {
            if (auto p = weak.lock()) {
                p->fire = nullptr;
                if (p->source != 0) {
                    // The exchange makes a second cancel do nothing. Removing the source also
                    // deletes `holder`, so `p` keeps the record alive here.
                    guint source = std::exchange(p->source, 0);
                    g_source_remove(source);
                }
            }
        };
    }
};
}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

TestClock::TestClock(Date start) : date_(start) {}

std::function<void()> TestClock::schedule(Duration delay, std::function<void()> fire) {
    if (delay < Duration::zero()) delay = Duration::zero();
    // The counter makes each key unique: timers due at the same moment fire in scheduling order,
    // and a cancel erases only its own.
    auto key = std::make_pair(continuous_ + delay, ++nextId_);
    timers_.emplace(key, std::move(fire));
    return [this, key] { timers_.erase(key); };
}

void TestClock::advance(Duration by) {
    const Duration target = continuous_ + by;
    MainLoop::drain();
    // Work run by the drains may advance the clock itself, past what is due here: time never goes back.
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        auto it = timers_.begin();
        const Duration step = std::max(Duration::zero(), it->first.first - continuous_);
        continuous_ += step;
        uptime_ += step;
        date_ += std::chrono::duration_cast<Date::duration>(step);
        // Taken out of the map first, since the callback may itself schedule, cancel or advance.
        auto fire = std::move(it->second);
        timers_.erase(it);
        if (fire) fire();
        MainLoop::drain();
    }
    const Duration rest = std::max(Duration::zero(), target - continuous_);
    continuous_ += rest;
    uptime_ += rest;
    date_ += std::chrono::duration_cast<Date::duration>(rest);
    MainLoop::drain();
}

namespace {
constexpr double kReferenceEpoch = 978307200.0;  // 2001-01-01T00:00:00Z in Unix seconds
}

double secondsSinceReferenceDate(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceEpoch;
}

std::optional<Date> dateFromReferenceSeconds(double seconds) {
    using Ticks = Date::duration;
    static_assert(std::is_same_v<Ticks::rep, std::int64_t>);
    // Decided on the tick count as a double, before it becomes an integer: past 2^63 the cast is undefined.
    const double ticks = (seconds + kReferenceEpoch) * double(Ticks::period::den) / double(Ticks::period::num);
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 2^63 is exact as a double but 2^63 - 1 is not, so the upper bound is excluded while -2^63
    // itself passes.
    if (!std::isfinite(ticks) || ticks < -limit || ticks >= limit) return std::nullopt;
    return Date(Ticks(static_cast<std::int64_t>(ticks)));
}

std::string isoDateUTC(Date date, bool fractional) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // Rounds down before 1970 to keep the milliseconds within 0 to 999: -1 ms gives second -1 and
    // 999 ms.
    std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int millis = int(ms - secs * 1000);
    time_t t = time_t(secs);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char buf[64];
    if (fractional)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buf;
}

}  // namespace vexa
