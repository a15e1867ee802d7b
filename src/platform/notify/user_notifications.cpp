/*
 * Sends notifications through GApplication and routes a click back by way of an application action
 * whose target is the notification's id. submit is the guarded path: canShow asks the session bus
 * for a server, desktopAllows reads the desktop's switch, and only then does post hand the
 * notification over. The coroutines hold weak pointers across their waits, so a pending question
 * does not keep the object alive, and they lock again afterwards to see whether it still exists.
 */
#include "platform/notify/user_notifications.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

#include "platform/notify/notification_text.h"

namespace vexa::platform::notify {

namespace {

constexpr int serverTimeoutMs = 1000;

}  // namespace

std::shared_ptr<UserNotifications> UserNotifications::create(GApplication* application) {
    auto notifications = std::shared_ptr<UserNotifications>(new UserNotifications(application));
    std::weak_ptr<UserNotifications> weak = notifications;
    // The signal gets its own heap-allocated weak pointer, deleted by the closure's destroy
    // callback. A click arriving after the object has gone then fails to lock and is ignored. This
    // is set up here because the constructor has no shared_ptr to take a weak one from.
    auto* holder = new std::weak_ptr<UserNotifications>(weak);
    g_signal_connect_data(
        notifications->action_, "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
            auto self = static_cast<std::weak_ptr<UserNotifications>*>(data)->lock();
            if (!self || !parameter || !self->opened_) return;
            self->opened_(g_variant_get_string(parameter, nullptr));
        }),
        holder, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<UserNotifications>*>(data); },
        GConnectFlags(0));
    return notifications;
}

UserNotifications::UserNotifications(GApplication* application) : application_(application) {
    // Held until the destructor, which still needs the application to remove the action.
    g_object_ref(application_);
    // The declared string type makes GIO turn away activations with another target type, so the
    // handler can read the parameter as a string.
    action_ = g_simple_action_new(openAction, G_VARIANT_TYPE_STRING);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action_));
}

UserNotifications::~UserNotifications() {
    g_action_map_remove_action(G_ACTION_MAP(application_), openAction);
    g_signal_handlers_disconnect_matched(action_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
    g_object_unref(action_);
    g_object_unref(application_);
}

void UserNotifications::post(const Notification& notification) {
    const auto texts = desktopTexts(notification.title, notification.body);
    GNotification* n = g_notification_new(texts.summary.c_str());
    g_notification_set_body(n, texts.body.c_str());
    if (!notification.category.empty()) g_notification_set_category(n, notification.category.c_str());
    // The "app." prefix names the application's action group, where the constructor added the
    // action, giving "app.notification-open".
    const std::string action = std::string("app.") + openAction;
    g_notification_set_default_action_and_target(n, action.c_str(), "s", notification.id.c_str());
    // The id serves twice: as the click's target and as the key under which withdraw finds the
    // notification. Sending the same id again replaces the earlier one.
    g_application_send_notification(application_, notification.id.c_str(), n);
    g_object_unref(n);
}

void UserNotifications::withdraw(const std::string& id) { g_application_withdraw_notification(application_, id.c_str()); }

bool UserNotifications::desktopAllows() const {
    // GNOME keeps a switch per application; elsewhere there is none to read.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return true;
    // The schema is looked up first because creating GSettings for one that is not installed
    // aborts the program.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications.application", TRUE);
    if (!schema) return true;
    const char* id = g_application_get_application_id(application_);
    std::string name = id ? id : "";
    // Builds the folder name used in the settings path: "Org.Sample.App" becomes "org-sample-app".
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return c == '.' ? '-' : char(std::tolower(c)); });
    const std::string path = "/org/gnome/desktop/notifications/application/" + name + "/";
    // The schema has no fixed path, so one must be given, starting and ending with a slash.
    GSettings* settings = g_settings_new_full(schema, nullptr, path.c_str());
    // Reading a key the schema lacks would abort as well; without the key, notifications count as
    // enabled.
    const bool enabled = !g_settings_schema_has_key(schema, "enable") || g_settings_get_boolean(settings, "enable");
    g_object_unref(settings);
    g_settings_schema_unref(schema);
    return enabled;
}

Task<bool> UserNotifications::canShow(std::weak_ptr<UserNotifications> weak) {
    {
        // The block drops the strong reference before the wait below.
        auto self = weak.lock();
        if (!self) co_return false;
    }
    // The connection comes with a reference that must be released on both the normal and the
    // throwing path.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) co_return false;
    auto answered = suspendWith<bool>([bus](Resolver<bool> resolver) {
        // NO_AUTO_START keeps the question from launching a server: it only finds one already
        // running. An error or a timeout gives a null reply and resolves to false.
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            serverTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the resolver allocated for this call, so it is deleted once the reply
                // has been handled.
                std::unique_ptr<Resolver<bool>> r(static_cast<Resolver<bool>*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                r->resolve(reply != nullptr);
                if (reply) g_variant_unref(reply);
            },
            new Resolver<bool>(resolver));
    });
    bool server = false;
    try {
        server = co_await std::move(answered);
    } catch (...) {
        g_object_unref(bus);
        throw;
    }
    g_object_unref(bus);
    // The object may have been destroyed during the wait, in which case the answer is no.
    auto self = weak.lock();
    co_return server && self && self->desktopAllows();
}

// The notification is taken by value so that it lives in the coroutine while canShow is pending.
Task<bool> UserNotifications::submit(std::weak_ptr<UserNotifications> weak, Notification notification) {
    Task<bool> checking = canShow(weak);
    const bool allowed = co_await std::move(checking);
    auto self = weak.lock();
    if (!allowed || !self) co_return false;
    self->post(notification);
    // Yes means the notification was handed to GLib, which reports no delivery result.
    co_return true;
}

}  // namespace vexa::platform::notify
