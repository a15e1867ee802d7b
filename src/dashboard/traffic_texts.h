#pragma once
// Live statistics in words and figures: rates, totals, latencies, elapsed times and WebRTC states, with
// the placeholders shown while figures are awaited or missing. Figures follow the current locale.
#include <cstdint>
#include <optional>
#include <string>

#include "transport/connection_statistics.h"

namespace vexa::dashboard {

// "12.3 ms": milliseconds with at most one fraction digit.
std::string formatLatency(double seconds);
// "1.5 Mb/s": the unit is chosen on the unrounded value, so 999 999 reads "1,000 kb/s".
std::string formatBitRate(double bitsPerSecond);
// Decimal units ("1.5 MB"); zero is written as a number.
std::string formatByteCount(std::uint64_t bytes);
// The text of a peer connection or ICE state; an unknown state is shown as it is.
std::string connectionStateText(const std::string& state);

// What the traffic grid shows for one direction, from the metrics' sample and failure.
struct TrafficFigures {
    std::optional<transport::ConnectionStatistics> stats;
    bool failed;

    std::string rateText(const std::optional<double>& rate,
                         const std::optional<transport::ConnectionStatistics::Counter>& counter) const;
    std::string totalText(const std::optional<transport::ConnectionStatistics::Counter>& counter) const;
    std::string sendRate() const;
    std::string receiveRate() const;
    std::string sentTotal() const;
    std::string receivedTotal() const;
};

// Elapsed whole seconds, never negative: 307 s reads "0:05:07".
std::string elapsedHoursText(double seconds);
// The wide grid's column: "5:07" below an hour, "1:02:05" from an hour on.
std::string elapsedClockText(double seconds);

}  // namespace vexa::dashboard
