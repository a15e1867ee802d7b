#pragma once
// The Linux layers behind the delegate's environment that need no display.
#include <memory>
#include <string>
#include <vector>

#include "app/app_environment.h"
#include "platform/push/remote_notifications.h"
#include "signaling/post.h"

typedef struct _GApplication GApplication;

namespace vexa::app {

class VEXAAppDelegate;

// One line in the system log: the journal when the process logs there, standard error otherwise.
void writeSystemLog(const std::string& line);

// User notifications through the application (GNotification, org.freedesktop.Notifications), their texts
// as desktopTexts makes them. The desktop asks no permission, so authorisation is granted; categories give
// posted notices their buttons.
class ApplicationNotificationCenter final : public UserNotificationCenter {
public:
    void setCategories(std::vector<dashboard::NotificationCategory> categories) override;
    Task<bool> requestAuthorization(unsigned options) override;
    // Through the default application; its "connection-notice" action takes the answer.
    void post(const Notice& notice) override;
    const std::vector<dashboard::NotificationCategory>& categories() const { return categories_; }

private:
    std::vector<dashboard::NotificationCategory> categories_;
};

// Adds the application's "connection-notice" action, which takes a posted notice's click or button
// ({"action": identifier, "payload": the push payload}) to the delegate. Holds the delegate weakly.
void installConnectionNoticeAction(GApplication* application, std::weak_ptr<VEXAAppDelegate> delegate);

// Push delivery through the push gateway's MQTT broker, in the push environment of this build. The
// gateway is the one of that environment in the gateway settings, trusted as they say.
class BrokerRemoteNotifications final : public RemoteNotificationRegistrar {
public:
    explicit BrokerRemoteNotifications(std::shared_ptr<const signaling::PushGateway> gateway);
    ~BrokerRemoteNotifications() override;
    void registerForRemoteNotifications(unsigned types) override;
    void unregisterForRemoteNotifications() override;
    void setHandlers(Handlers handlers) override;

private:
    std::shared_ptr<const signaling::PushGateway> gateway_;
    Handlers handlers_;
    std::unique_ptr<platform::push::RemoteNotifications> notifications_;
    // The gateway and trust the running registration uses: changed settings start a new one.
    std::string registrationURL_;
    std::optional<std::string> trustedAuthorities_;
    // That file's text: a new authority may be written over the same file.
    std::string trustedAuthorityText_;
};

}  // namespace vexa::app
