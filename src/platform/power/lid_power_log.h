#pragma once
// The lid power client's lines in the system journal: domain "dev.quenmor.vexa.lid-power", category
// "client". Components take the writer so tests can read what would be logged.
#include <functional>
#include <string>

namespace vexa::platform::power {

enum class LogLevel { normal, error };
using SystemLog = std::function<void(LogLevel, const std::string&)>;

// Writes to the journal (through GLib's structured log).
SystemLog journalLog();

}  // namespace vexa::platform::power
