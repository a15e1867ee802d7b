#include "app/system_services.h"

#include <glib.h>

#include "agent/mcp_listener.h"
#include "pairing/pairing_identity.h"

namespace vexa::app {

void writeSystemLog(const std::string& line) {
    g_log_structured("vexa", G_LOG_LEVEL_MESSAGE, "SYSLOG_IDENTIFIER", "vexa", "MESSAGE", "%s", line.c_str());
}

void ApplicationNotificationCenter::setCategories(std::vector<dashboard::NotificationCategory> categories) {
    categories_ = std::move(categories);
}

Task<bool> ApplicationNotificationCenter::requestAuthorization(unsigned options) {
    (void)options;
    co_return true;
}

void PendingRemoteNotifications::registerForRemoteNotifications(unsigned types) {
    g_debug("push registration (types %u): no push service client", types);
}

void PendingRemoteNotifications::unregisterForRemoteNotifications() {
    g_debug("push unregistration: no push service client");
}

AppEnvironment AppEnvironment::standard() {
    AppEnvironment environment;
    environment.notificationCenter = std::make_shared<ApplicationNotificationCenter>();
    environment.remoteNotifications = std::make_shared<PendingRemoteNotifications>();
    environment.systemLog = writeSystemLog;
    environment.agentSocketPath = agent::agentSocketPath();
    environment.identityLoader = [] { return pairing::PairingIdentity::load(); };
    return environment;
}

}  // namespace vexa::app
