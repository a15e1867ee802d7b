/*
 * Turns diagnostic records into text lines and keeps the newest of them in a bounded queue. `log`
 * filters a message and passes it to `append` on the shared store, `append` formats it without the
 * lock, and `insert` queues it under the lock and posts a notification unless one is pending.
 * Readers copy the queue under the same lock. The rest describes the operating system for the
 * export's header.
 */
#include "base/debug_log.h"

#include <glib.h>
#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/main_loop.h"
#include "base/unicode.h"

namespace vexa {

DebugLogStore::DebugLogStore(TimeZone timeZone) : timeZone_(std::move(timeZone)) {}

std::shared_ptr<DebugLogStore> DebugLogStore::sharedPointer() {
    static const std::shared_ptr<DebugLogStore> instance = [] {
        // Earlier versions kept a guest event log on disk; the log now lives in memory only.
        std::error_code ec;
        // The error code overload keeps a missing file from throwing, which would leave the static
        // uninitialised.
        std::filesystem::remove(std::filesystem::path(g_get_user_cache_dir()) / "VEXA" / "guest-events.log", ec);
        return std::make_shared<DebugLogStore>(TimeZone::autoupdatingCurrent());
    }();
    return instance;
}

DebugLogStore& DebugLogStore::shared() { return *sharedPointer(); }

bool DebugLogStore::hasDisallowedCharacter(std::string_view text) {
    // Works on bytes, so each byte of a multi-byte UTF-8 character is 0x80 or more and counts as
    // disallowed.
    for (unsigned char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                             c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
        if (!allowed) return true;
    }
    return false;
}

void DebugLogStore::log(std::string_view message) {
    if (message.empty() || message.size() > logMessageLimit) return;
    if (hasDisallowedCharacter(message)) return;
    shared().append(message);
}

namespace {
void appendEscapedDetail(std::string& line, std::string_view detail) {
    const bool truncated = detail.size() > std::size_t(DebugLogStore::detailCapacity);
    // The cut is made on bytes before decoding, which bounds the work but may split the last
    // character.
    const std::u32string scalars = decodeUtf8Lossy(detail.substr(0, std::size_t(DebugLogStore::detailCapacity)));
    line += "\n  ";
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        // Tested before the control check, because a line feed is a control character too and
        // would otherwise be escaped. CR LF counts as one break.
        if (isNewlineScalar(c)) {
            if (c == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
            line += "\n  ";
        } else if (c != U'\t' && isControlOrFormat(c)) {
            // The longest result, for a six-digit scalar such as 10ffff, takes 10 characters and
            // the terminator, so 16 bytes are enough.
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", unsigned(c));
            line += escaped;
        } else {
            appendUtf8(line, c);
        }
    }
    if (truncated) line += "\n  [connection details truncated]";
}
}  // namespace

std::optional<std::string> DebugLogStore::formatLine(std::string_view message, std::optional<std::string_view> detail,
                                                     Date date) const {
    if (message.empty() || message.size() > appendMessageLimit) return std::nullopt;
    // Bytes that are not UTF-8 would make the export unreadable; such a record is refused like a control.
    if (!isValidUtf8(message)) return std::nullopt;
    for (char32_t c : decodeUtf8Lossy(message))
        if (isControlOrFormat(c) || isNewlineScalar(c)) return std::nullopt;
    std::string line = isoDate(date, timeZone_, true);
    line += ' ';
    line += message;
    if (detail && !detail->empty()) appendEscapedDetail(line, *detail);
    return line;
}

void DebugLogStore::append(std::string_view message, std::optional<std::string_view> detail, std::optional<Date> date) {
    auto line = formatLine(message, detail, date.value_or(std::chrono::system_clock::now()));
    if (!line) return;
    insert(std::move(*line));
}

void DebugLogStore::insert(std::string line) {
    // Measured before the move empties `line`. The extra byte is the newline that `exportText`
    // adds, and eviction must subtract the same amount to keep `bufferBytes_` exact.
    const std::int64_t size = std::int64_t(line.size()) + 1;
    bool schedule = false;
    {
        std::lock_guard guard(lock_);
        buffer_.push_back({++sequence_, std::move(line)});
        bufferBytes_ += size;
        // The new line itself survives: a full detail with each byte escaped to six characters is
        // about 3.1 MB, well under the byte limit.
        while (std::int64_t(buffer_.size()) > capacity || bufferBytes_ > byteCapacity) {
            bufferBytes_ -= std::int64_t(buffer_.front().line.size()) + 1;
            buffer_.pop_front();
        }
        if (!notificationPending_) {
            notificationPending_ = true;
            schedule = true;
        }
    }
    // Posted after the lock is released. The weak pointer is empty for a store that no shared_ptr
    // owns, so such a store does not notify.
    if (schedule) {
        std::weak_ptr<DebugLogStore> weak = weak_from_this();
        MainLoop::post([weak] { deliverChange(weak); });
    }
}

void DebugLogStore::deliverChange(const std::weak_ptr<DebugLogStore>& weak) {
    auto self = weak.lock();
    if (!self) return;
    {
        std::lock_guard guard(self->lock_);
        // Reset before observers run, so a line they append posts another turn. The lock is
        // dropped before `emit` because observers may call `entries`, which takes it again.
        self->notificationPending_ = false;
    }
    self->objectWillChange_.emit();
}

std::vector<DebugLogStore::Entry> DebugLogStore::entries() const {
    std::lock_guard guard(lock_);
    return std::vector<Entry>(buffer_.begin(), buffer_.end());
}

std::string DebugLogStore::exportText(Date date, const ExportInfo& info) const {
    std::string text = "VEXA debug log\n";
    text += "App: " + info.appDisplayName + " " + info.appVersion + " (build " + info.appBuild + ")\n";
    text += "OS: " + info.operatingSystem + "\n";
    text += "Exported: " + isoDate(date, timeZone_, false) + "\n";
    text += "\n";
    std::lock_guard guard(lock_);
    for (const auto& entry : buffer_) {
        text += entry.line;
        text += '\n';
    }
    return text;
}

namespace {
std::string unquoteOsReleaseValue(std::string value) {
    // The size check stops a lone quote from matching itself. Backslashes are resolved only inside
    // double quotes: "A \"B\"" becomes A "B", while single-quoted text stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '"') {
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out.push_back(value[i]);
            }
            return out;
        }
    }
    return value;
}

std::optional<std::string> osReleasePrettyName() {
    // The second file is read when the first cannot be opened or has no usable PRETTY_NAME.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                auto value = unquoteOsReleaseValue(line.substr(12));
                if (!value.empty()) return value;
            }
        }
    }
    return std::nullopt;
}
}  // namespace

std::string operatingSystemDescription() {
    std::string text = osReleasePrettyName().value_or("Linux");
    struct utsname names {};
    // If uname fails, the text is just the distribution's name.
    if (uname(&names) == 0) {
        text += ", ";
        text += names.sysname;
        text += ' ';
        text += names.release;
        text += ' ';
        text += names.machine;
    }
    return text;
}

}  // namespace vexa
