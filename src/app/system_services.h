#pragma once
// The Linux layers behind the delegate's environment that need no display.
#include <string>
#include <vector>

#include "app/app_environment.h"

namespace vexa::app {

// One line in the system log: the journal when the process logs there, standard error otherwise.
void writeSystemLog(const std::string& line);

// User notifications through the application (GNotification, org.freedesktop.Notifications). The
// desktop asks no permission, so authorisation is granted; categories give posted notices their buttons.
class ApplicationNotificationCenter final : public UserNotificationCenter {
public:
    void setCategories(std::vector<dashboard::NotificationCategory> categories) override;
    Task<bool> requestAuthorization(unsigned options) override;
    const std::vector<dashboard::NotificationCategory>& categories() const { return categories_; }

private:
    std::vector<dashboard::NotificationCategory> categories_;
};

// There is no push service client: registering and unregistering only write a debug line.
class PendingRemoteNotifications final : public RemoteNotificationRegistrar {
public:
    void registerForRemoteNotifications(unsigned types) override;
    void unregisterForRemoteNotifications() override;
};

}  // namespace vexa::app
