/*
 * Supplies the file name and the text of a debug-log export; the store writes the text itself,
 * given the application's name, version and build and a description of the operating system.
 */
#include "app/debug_log_export.h"

#include <algorithm>

#include "guest/bundle_identity.h"

namespace vexa::app {

DebugLogStore::ExportInfo debugLogExportInfo() {
    return {guest::appDisplayName(), guest::appShortVersion(), guest::appBuildNumber(), operatingSystemDescription()};
}

std::string debugLogFileName(Date date, const TimeZone& zone) {
    std::string stamp = isoLocalDateTime(date, zone);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "VEXA-debug-" + stamp + ".txt";
}

std::string debugLogExportText(Date date, const DebugLogStore& store) {
    return store.exportText(date, debugLogExportInfo());
}

}  // namespace vexa::app
