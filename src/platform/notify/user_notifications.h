#pragma once
// Desktop notifications of the application through GNotification (org.freedesktop.Notifications when no
// portal or GTK notification service is there): post (the texts as desktopTexts makes them), withdraw,
// and the opening of one reported to the observer with the notification's id.
#include <functional>
#include <memory>
#include <string>

#include "base/task.h"

typedef struct _GApplication GApplication;
typedef struct _GSimpleAction GSimpleAction;

namespace vexa::platform::notify {

struct Notification {
    std::string id;
    std::string title;
    std::string body;
    std::string category;  // kept as the notification's category hint
};

class UserNotifications : public std::enable_shared_from_this<UserNotifications> {
public:
    // The action the default click of a notification activates, with the notification's id as target.
    static constexpr const char* openAction = "notification-open";
    using Opened = std::function<void(const std::string& id)>;

    // The application must be registered before anything is posted; the action is added to it.
    static std::shared_ptr<UserNotifications> create(GApplication* application);
    ~UserNotifications();
    UserNotifications(const UserNotifications&) = delete;
    UserNotifications& operator=(const UserNotifications&) = delete;

    void setOpened(Opened opened) { opened_ = std::move(opened); }
    void post(const Notification& notification);
    void withdraw(const std::string& id);

    // Yes when a notification server answers on the session bus within a second and the desktop has not
    // switched this application's notifications off. GLib only logs a warning when nobody shows them.
    static Task<bool> canShow(std::weak_ptr<UserNotifications> weak);
    // Posts when the desktop will show it; no means the caller shows its own banner.
    static Task<bool> submit(std::weak_ptr<UserNotifications> weak, Notification notification);

private:
    explicit UserNotifications(GApplication* application);
    bool desktopAllows() const;

    GApplication* application_;
    GSimpleAction* action_ = nullptr;
    Opened opened_;
};

}  // namespace vexa::platform::notify
