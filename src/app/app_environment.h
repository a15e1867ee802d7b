#pragma once
// What the application delegate asks of the desktop: user notifications, push registration, the main
// menu and status item, the system log. Each is a small layer; the GTK application provides the real
// ones (views/application.cpp), tests provide recording ones.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/push_registration.h"
#include "app/services.h"
#include "base/display_name.h"
#include "base/task.h"
#include "dashboard/mac_connection_notice.h"
#include "session/session_model.h"
#include "ui/appearance.h"

namespace vexa::app {

using ScreenPoint = ui::ScreenPoint;
using ScreenRect = ui::ScreenRect;

// User notifications (GNotification through the application on Linux).
class UserNotificationCenter {
public:
    enum AuthorizationOption : unsigned { alert = 4 };
    virtual ~UserNotificationCenter() = default;
    virtual void setCategories(std::vector<dashboard::NotificationCategory> categories) = 0;
    // Whether the user allows notifications of these kinds; throws when the question cannot be asked.
    virtual Task<bool> requestAuthorization(unsigned options) = 0;
    // A connection notice the application shows itself, with its category's actions as buttons; a
    // button or a click answers with the action and the payload.
    struct Notice {
        std::string id;
        std::string title;
        std::string body;
        std::string category;
        nlohmann::json payload;
    };
    virtual void post(const Notice& notice) { (void)notice; }
};

// Registration for remote notifications (the push service client).
class RemoteNotificationRegistrar {
public:
    enum Type : unsigned { alert = 4 };
    virtual ~RemoteNotificationRegistrar() = default;
    virtual void registerForRemoteNotifications(unsigned types) = 0;
    virtual void unregisterForRemoteNotifications() = 0;
    // Where the device token and each received message go; both run on the main thread.
    struct Handlers {
        std::function<void(const Bytes& token)> token;
        std::function<void(const nlohmann::json& message)> message;
        // The push service refused this device's registration.
        std::function<void(const std::string& reason)> failure;
        // No gateway is set for this build's push environment: nothing is contacted.
        std::function<void()> noGateway;
        // The gateway cannot be reached now (the reason as the network gave it); registration goes on
        // trying in the background, and a token, when it comes, ends the trouble.
        std::function<void(const std::string& reason)> unreachable;
    };
    virtual void setHandlers(Handlers handlers) { (void)handlers; }
};

// The status-bar item and the icon drawn into its button.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual bool hasButton() const = 0;
    // The button's frame on screen while its window is visible; none otherwise.
    virtual std::optional<ScreenRect> visibleButtonFrame() const = 0;
};
class StatusIcon {
public:
    virtual ~StatusIcon() = default;
    virtual void setConnected(bool connected) = 0;  // redraws
    virtual bool connected() const = 0;
};

// The pasteboard of the terminal copy and paste actions.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void setText(const std::string& text) = 0;
};

// A workspace window the delegate keeps; the delegate opens none itself.
class WorkspaceWindow {
public:
    virtual ~WorkspaceWindow() = default;
};

class ApplicationChrome {
public:
    virtual ~ApplicationChrome() = default;
    virtual void installMainMenu() = 0;
    virtual std::shared_ptr<StatusItem> makeStatusItem(bool hasLid) = 0;
    virtual std::shared_ptr<StatusIcon> makeStatusIcon(StatusItem& item) = 0;
    // Makes the main window when there is none yet (not shown): what opens in it needs it.
    virtual void ensureMainWindow() {}
    // A sheet over the main window keeps what it shows until the sheet is done.
    virtual bool mainWindowHasSheet() const { return false; }
    // The home page of the window the user works in, else of the main window, brought forward (a window
    // with a sheet keeps its page); false when there are no windows to show.
    virtual bool showHome() { return false; }
};

struct AppEnvironment {
    // None (no defaults): services made on the delegate's preferences.
    Services services;
    std::shared_ptr<UserNotificationCenter> notificationCenter;
    std::shared_ptr<RemoteNotificationRegistrar> remoteNotifications;
    PushServices push = PushServices::standard();
    std::shared_ptr<ApplicationChrome> chrome;
    // One line in the system log (not the debug log).
    std::function<void(const std::string&)> systemLog;
    std::function<std::optional<std::string>()> hostName = localizedHostName;
    std::filesystem::path agentSocketPath;
    // Loads this device's pairing identity from the keychain (PairingIdentity::loadOnKeychainQueue); may throw.
    session::SessionModel::IdentityLoader identityLoader;

    // The layers that need no display on `services`: notifications granted, push registration only
    // logged, no menu or status item, the system log through GLib, the identity from the keychain.
    static AppEnvironment standard(Services services);
};

}  // namespace vexa::app
