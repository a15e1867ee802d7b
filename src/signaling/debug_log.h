#pragma once
// The application-wide in-memory debug log as the signaling code writes to it. The application shell
// owns the real log; this keeps its rules (what a message may contain, capacity) so that push progress
// and gateway posts can be recorded and checked until the shell's store takes its place.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace vexa::signaling {

class DebugLogStore {
public:
    struct Entry {
        Date date;
        std::string message;
        std::optional<std::string> detail;
    };

    static constexpr std::size_t maximumEntries = 1000;
    static constexpr std::size_t maximumMessageBytes = 8'000'000;
    static constexpr std::size_t maximumDetailBytes = 524'288;

    static DebugLogStore& shared();

    // Keeps a message of 1 to 240 bytes of letters, digits and " -./:=_", stamped now; drops anything else.
    void log(std::string_view message);
    // Appends a message (cut to 1024 bytes, control characters removed) with an optional detail.
    void append(std::string_view message, const std::optional<std::string>& detail, Date date);

    std::vector<Entry> entries() const;
    std::vector<std::string> messages() const;
    void clear();

    static bool isAcceptedMessage(std::string_view message);

private:
    void trimLocked();
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t messageBytes_ = 0;
    std::size_t detailBytes_ = 0;
};

}  // namespace vexa::signaling
