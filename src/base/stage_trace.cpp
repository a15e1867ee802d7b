/*
 * Marks are appended as text lines to a file named by the environment, through one descriptor
 * shared by the whole process.
 */
#include "base/stage_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vexa::stagetrace {

namespace {

int traceFile() {
    // Opened on first use and kept for the life of the process, so later changes to the variable
    // have no effect. An unset or empty variable, or a failed open, gives a negative value, which
    // turns tracing off.
    static const int fd = [] {
        const char* path = std::getenv("VEXA_STAGE_TRACE");
        if (!path || !*path) return -1;
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    return fd;
}

}  // namespace

bool enabled() { return traceFile() >= 0; }

void mark(std::string_view stage) {
    if (!enabled()) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    markAt(stage, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void markAt(std::string_view stage, std::int64_t epochMicroseconds) {
    const int fd = traceFile();
    if (fd < 0) return;
    std::string line(stage);
    line += ' ';
    line += std::to_string(epochMicroseconds);
    line += '\n';
    // One write per line: O_APPEND keeps lines of several processes whole.
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}

}  // namespace vexa::stagetrace
