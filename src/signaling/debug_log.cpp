/*
 * Keeps a bounded in-memory list of log entries, shared through one process-wide store. Text
 * passed to log must pass a character check before it reaches append, which callers may also use
 * directly; append cleans and shortens the text, then adds it and trims under one lock. The byte
 * totals change together with the list, because trimming relies on them.
 */
#include "signaling/debug_log.h"

#include <chrono>

namespace vexa::signaling {

DebugLogStore& DebugLogStore::shared() {
    static DebugLogStore store;
    return store;
}

bool DebugLogStore::isAcceptedMessage(std::string_view message) {
    if (message.empty() || message.size() > 240) return false;
    for (unsigned char c : message) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void DebugLogStore::log(std::string_view message) {
    // Refused text is dropped silently. Accepted text is at most 240 printable ASCII bytes, so the
    // cleaning and the 1024-byte cut in append leave it unchanged.
    if (!isAcceptedMessage(message)) return;
    append(message, std::nullopt, std::chrono::system_clock::now());
}

void DebugLogStore::append(std::string_view message, const std::optional<std::string>& detail, Date date) {
    std::string clean;
    for (unsigned char c : message)
        if (c >= 0x20 && c != 0x7f) clean.push_back(static_cast<char>(c));
    if (clean.size() > 1024) {
        // If the first byte to be dropped is a UTF-8 continuation byte, the cut moves back to that
        // character's lead byte. A three-byte character at 1022 to 1024 gives a cut of 1022.
        std::size_t cut = 1024;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        clean.resize(cut);
    }
    std::optional<std::string> kept = detail;
    if (kept && kept->size() > maximumDetailBytes) {
        kept->resize(maximumDetailBytes);
        *kept += "\n  [connection details truncated]";
    }
    std::lock_guard lock(mutex_);
    // Sizes are added before push_back moves the strings away.
    messageBytes_ += clean.size();
    detailBytes_ += kept ? kept->size() : 0;
    entries_.push_back({date, std::move(clean), std::move(kept)});
    trimLocked();
}

// The caller must hold mutex_. Entries leave from the front, oldest first, and are erased in one
// go so the rest shift only once.
void DebugLogStore::trimLocked() {
    std::size_t drop = 0;
    while (drop < entries_.size() &&
           (entries_.size() - drop > maximumEntries || messageBytes_ > maximumMessageBytes ||
            detailBytes_ > maximumDetailBytes)) {
        messageBytes_ -= entries_[drop].message.size();
        detailBytes_ -= entries_[drop].detail ? entries_[drop].detail->size() : 0;
        ++drop;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::vector<DebugLogStore::Entry> DebugLogStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> DebugLogStore::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.message);
    return out;
}

void DebugLogStore::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    messageBytes_ = detailBytes_ = 0;
}

}  // namespace vexa::signaling
