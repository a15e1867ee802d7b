#include "app/debug_log_export.h"

#include "guest/bundle_identity.h"

namespace vexa::app {

DebugLogStore::ExportInfo debugLogExportInfo() {
    return {guest::appDisplayName(), guest::appShortVersion(), guest::appBuildNumber(), operatingSystemDescription()};
}

std::string debugLogExportText(Date date, const DebugLogStore& store) {
    return store.exportText(date, debugLogExportInfo());
}

}  // namespace vexa::app
