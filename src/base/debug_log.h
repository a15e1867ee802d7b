#pragma once
// The process-wide diagnostic log. In memory only, bounded, writable from any thread; observers on the
// main thread hear about new lines at most once per turn of the main loop.
//
//   DebugLogStore::log("push.offer.send session=" + id);   // short structured records, checked
//   DebugLogStore::shared().append(message, detail, now);  // caller-composed records with a detail text
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/time_zone.h"

namespace vexa {

class DebugLogStore : public std::enable_shared_from_this<DebugLogStore> {
public:
    struct Entry {
        std::uint64_t id = 0;
        std::string line;
        bool operator==(const Entry&) const = default;
    };
    // What the export's header says about the program and the system.
    struct ExportInfo {
        std::string appDisplayName;
        std::string appVersion;
        std::string appBuild;
        std::string operatingSystem;
    };

    static constexpr std::int64_t capacity = 1000;
    static constexpr std::int64_t byteCapacity = 8'000'000;
    static constexpr std::int64_t detailCapacity = 524'288;
    static constexpr std::size_t logMessageLimit = 240;
    static constexpr std::size_t appendMessageLimit = 1024;

    explicit DebugLogStore(TimeZone timeZone);
    DebugLogStore(const DebugLogStore&) = delete;
    DebugLogStore& operator=(const DebugLogStore&) = delete;

    // Created on first use from any thread, exactly once.
    static DebugLogStore& shared();
    static std::shared_ptr<DebugLogStore> sharedPointer();

    // 1 to 240 bytes of letters, digits and " -./:=_", else dropped without a word.
    static void log(std::string_view message);
    static bool hasDisallowedCharacter(std::string_view text);

    // Drops an empty message, one over 1024 bytes, one that is not UTF-8, and one with a control or
    // newline character. The detail is cut to 524,288 bytes, split into indented lines and escaped.
    void append(std::string_view message, std::optional<std::string_view> detail = std::nullopt,
                std::optional<Date> date = std::nullopt);

    std::vector<Entry> entries() const;
    std::string exportText(Date date, const ExportInfo& info) const;

    // Fired on the main thread after one or more lines were added.
    ChangeSignal& objectWillChange() { return objectWillChange_; }

    // The formatted line `append` would add, or nothing when it would drop the message.
    std::optional<std::string> formatLine(std::string_view message, std::optional<std::string_view> detail,
                                          Date date) const;

private:
    void insert(std::string line);
    static void deliverChange(const std::weak_ptr<DebugLogStore>& weak);

    const TimeZone timeZone_;
    mutable std::mutex lock_;
    std::deque<Entry> buffer_;  // oldest first
    std::int64_t bufferBytes_ = 0;
    std::uint64_t sequence_ = 0;
    bool notificationPending_ = false;
    ChangeSignal objectWillChange_;
};

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64": the distribution's own name from
// os-release, then the kernel as uname reports it.
std::string operatingSystemDescription();

}  // namespace vexa
