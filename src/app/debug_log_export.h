#pragma once
// The text of a debug-log export: the store's export with this application's and system's identity.
#include <string>

#include "base/clock.h"
#include "base/debug_log.h"

namespace vexa::app {

DebugLogStore::ExportInfo debugLogExportInfo();
std::string debugLogExportText(Date date, const DebugLogStore& store = DebugLogStore::shared());

}  // namespace vexa::app
