/*
 * Hands out a writer that passes each line to GLib's structured log, with errors at warning level
 * and the rest at message level.
 */
#include "platform/power/lid_power_log.h"

#include <glib.h>

namespace vexa::platform::power {

SystemLog journalLog() {
    return [](LogLevel level, const std::string& line) {
        // The line travels as an argument of "%s", so percent signs in it stay literal.
        g_log_structured("dev.quenmor.vexa.lid-power",
                         level == LogLevel::error ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_MESSAGE, "SYSLOG_IDENTIFIER",
                         "vexa", "CATEGORY", "client", "MESSAGE", "%s", line.c_str());
    };
}

}  // namespace vexa::platform::power
