#pragma once
// The text of a debug-log export: the store's export with this application's and system's identity.
#include <string>

#include "base/clock.h"
#include "base/debug_log.h"
#include "base/time_zone.h"

namespace vexa::app {

DebugLogStore::ExportInfo debugLogExportInfo();
// "VEXA-debug-2025-03-14T09-26-53.txt": the date in `zone` to the second, without a zone, ":" written "-".
std::string debugLogFileName(Date date, const TimeZone& zone);
std::string debugLogExportText(Date date, const DebugLogStore& store = DebugLogStore::shared());

}  // namespace vexa::app
