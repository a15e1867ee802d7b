#pragma once
// The application's status item as a StatusNotifierItem: the object at /StatusNotifierItem under a
// name of its own ("org.kde.StatusNotifierItem-<pid>-<n>"), registered with
// org.kde.StatusNotifierWatcher whenever a watcher is on the bus (again after it restarts). Without a
// watcher nothing shows and nothing fails. Its menu is the com.canonical.dbusmenu object at
// DBusMenu::objectPath on the same connection. Main thread only.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"

namespace vexa::platform::statusitem {

// One icon size, ARGB32 pixels in network byte order (the protocol's layout), rows from the top.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
    bool operator==(const IconPixmap&) const = default;
};

class StatusNotifierItemObserver {
public:
    virtual ~StatusNotifierItemObserver() = default;
    // The host's primary action on the item (hosts that honour ItemIsMenu open the menu instead).
    virtual void statusItemActivated() = 0;
};

class StatusNotifierItem {
public:
    static constexpr const char* objectPath = "/StatusNotifierItem";
    static constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

    struct Appearance {
        std::string id;     // stable application id
        std::string title;  // the application's name
        std::string iconName;
        std::vector<IconPixmap> icon;
        std::string toolTip;
    };

    // Exports the item on `connection` (borrowed, kept referenced) and starts watching for a watcher;
    // throws std::runtime_error when the object path is taken. The observer must outlive the item.
    StatusNotifierItem(GDBusConnection* connection, Appearance appearance, StatusNotifierItemObserver& observer);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    // True while the current watcher has accepted the registration.
    Published<bool>& registered() { return registered_; }
    bool isRegistered() const { return registered_.get(); }

    // Each emits the protocol's change signal when the value differs.
    void setIcon(std::vector<IconPixmap> icon);
    void setToolTip(std::string toolTip);
    const Appearance& appearance() const { return appearance_; }

private:
    struct Shared;
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self);
    GVariant* property(const std::string& name) const;
    void emit(const char* signal);
    void registerWithWatcher();

    GDBusConnection* connection_;
    Appearance appearance_;
    StatusNotifierItemObserver& observer_;
    std::string serviceName_;
    unsigned registration_ = 0;
    unsigned nameOwner_ = 0;
    unsigned watcherWatch_ = 0;
    bool nameOwned_ = false;
    bool watcherPresent_ = false;
    Published<bool> registered_{false};
    // Outlives the item for the replies still on their way; they do nothing once it is cleared.
    std::shared_ptr<Shared> shared_;
};

}  // namespace vexa::platform::statusitem
