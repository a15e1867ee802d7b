/*
 * Puts a tray item on the bus and keeps it registered with whatever watcher is running. The
 * constructor exports the object, then asks for a bus name and watches for the watcher; each of
 * those two callbacks sets a flag and tries to register, and the request goes out once both flags
 * hold. Hosts then read the appearance through property calls, and the setters store a new value
 * before signalling that it changed. Name, watcher and reply callbacks reach the item through a
 * shared block that the destructor clears first, so late ones do nothing.
 */
#include "platform/statusitem/status_notifier_item.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "platform/statusitem/dbus_menu.h"

namespace vexa::platform::statusitem {

namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

// GIO checks incoming calls against this description before the handlers run, so `onMethodCall`
// sees only declared methods with matching arguments. A property added here also needs a branch in
// `property`, with the same type.
constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

// Parsed once and kept for the life of the process, so all items share it.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// Returns a floating variant for the caller to hand on. An empty icon still gives a correctly
// typed empty array, which the overlay, attention and tooltip icons rely on. The pixel bytes are
// copied, so the variant does not depend on `icon` afterwards.
GVariant* pixmaps(const std::vector<IconPixmap>& icon) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : icon) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// The process id separates processes and the counter separates items within one. In process 4242
// the first item's name ends in "-4242-1" and the next in "-4242-2"; a number is not reused when
// an item goes.
std::string nextServiceName() {
    static std::atomic<int> counter{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

// What the bus callbacks reach; `item` is cleared when the item goes, before any late reply arrives.
struct StatusNotifierItem::Shared {
    StatusNotifierItem* item = nullptr;
};

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, Appearance appearance,
                                       StatusNotifierItemObserver& observer)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      appearance_(std::move(appearance)),
      observer_(observer),
      serviceName_(nextServiceName()),
      shared_(std::make_shared<Shared>(Shared{this})) {
    // The setter is null because every property is declared read only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::onMethodCall, &StatusNotifierItem::onGetProperty, nullptr, {}};
    GError* error = nullptr;
    // These handlers get the raw item and not the shared block, so the object must be unregistered
    // before the item's memory goes. It is exported before the name is requested, so whoever
    // learns the name finds the object there.
    registration_ = g_dbus_connection_register_object(connection_, objectPath, introspection()->interfaces[0], &vtable,
                                                      this, nullptr, &error);
    // Zero means failure. The destructor does not run when a constructor throws, so the connection
    // reference is dropped here by hand, after the message has been copied out of the error.
    if (!registration_) {
        std::string message = error ? error->message : "cannot export the status item";
        g_clear_error(&error);
        g_object_unref(connection_);
        throw std::runtime_error("status item: " + message);
    }

    // Each callback holds its own reference to the shared part; the bus functions drop it on unwatch.
    auto holder = [this] { return new std::shared_ptr<Shared>(shared_); };
    auto release = [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); };

    // The name callbacks can run only from the main loop, after the constructor has returned.
    nameOwner_ = g_bus_own_name_on_connection(
        connection_, serviceName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = (*static_cast<std::shared_ptr<Shared>*>(data))->item;
            if (!item) return;
            item->nameOwned_ = true;
            item->registerWithWatcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = (*static_cast<std::shared_ptr<Shared>*>(data))->item;
            if (!item) return;
            item->nameOwned_ = false;
            item->registered_.setIfChanged(false);
        },
        holder(), release);
    // The first callback also runs when the watcher was there before the item, and again each time
    // one returns, which is how the item registers anew after a restart. The second clears the
    // flag so that nothing is sent in between.
    watcherWatch_ = g_bus_watch_name_on_connection(
        connection_, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* item = (*static_cast<std::shared_ptr<Shared>*>(data))->item;
            if (!item) return;
            item->watcherPresent_ = true;
            item->registerWithWatcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = (*static_cast<std::shared_ptr<Shared>*>(data))->item;
            if (!item) return;
            item->watcherPresent_ = false;
            item->registered_.setIfChanged(false);
        },
        holder(), release);
}

StatusNotifierItem::~StatusNotifierItem() {
    // Cleared before anything else, so a callback that still runs finds no item. The block itself
    // lives until the last holder is released.
    shared_->item = nullptr;
    g_bus_unwatch_name(watcherWatch_);
    g_bus_unown_name(nameOwner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    // Last, since the calls above still use the connection.
    g_object_unref(connection_);
}

void StatusNotifierItem::registerWithWatcher() {
    // The two callbacks may come in either order. If the name is acquired first, the watcher flag
    // is still false and this returns; the watcher's appearance then calls again with both set,
    // and the request goes out.
    if (!nameOwned_ || !watcherPresent_) return;
    // The call has no cancellable, so its reply can arrive after the item is destroyed. It
    // therefore carries a holder of its own for the shared block.
    g_dbus_connection_call(
        connection_, watcherName, "/StatusNotifierWatcher", watcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", serviceName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the holder so that it is freed on each way out of the callback.
            std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(data));
            GError* error = nullptr;
            // Finished even when the item is gone, because the reply or the error has to be
            // released either way.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            auto* item = (*shared)->item;
            if (reply) g_variant_unref(reply);
            if (!reply) {
                g_debug("status item: the watcher refused the registration: %s", error ? error->message : "");
                g_clear_error(&error);
                return;
            }
            // The watcher may have vanished while the reply was on its way; a late success must
            // not turn `registered_` true again.
            if (item && item->watcherPresent_) item->registered_.setIfChanged(true);
        },
        new std::shared_ptr<Shared>(shared_));
}

// The new value is stored before the signal, because the signal carries no data and a host answers
// it by reading IconPixmap again. An equal icon returns early and causes no such round trip.
void StatusNotifierItem::setIcon(std::vector<IconPixmap> icon) {
    if (icon == appearance_.icon) return;
    appearance_.icon = std::move(icon);
    emit("NewIcon");
}

void StatusNotifierItem::setToolTip(std::string toolTip) {
    if (toolTip == appearance_.toolTip) return;
    appearance_.toolTip = std::move(toolTip);
    emit("NewToolTip");
}

// Broadcasts to every listener and sends no arguments. That suits NewIcon and NewToolTip, but not
// NewStatus, which is declared with a string.
void StatusNotifierItem::emit(const char* signal) {
    g_dbus_connection_emit_signal(connection_, nullptr, objectPath, kInterface, signal, nullptr, nullptr);
}

// Returns a new floating variant for a known name and null for any other, which `onGetProperty`
// turns into a D-Bus error. Properties the item does not use get empty values of their declared
// type.
GVariant* StatusNotifierItem::property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(appearance_.id.c_str());
    if (name == "Title") return g_variant_new_string(appearance_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(appearance_.iconName.c_str());
    if (name == "IconPixmap") return pixmaps(appearance_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({});
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "ToolTip") {
        // Hosts show the title line; the icon is the item's own.
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), appearance_.toolTip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    // Only the path is given out; this class does not create the menu, so the owner has to export
    // it.
    if (name == "Menu") return g_variant_new_object_path(DBusMenu::objectPath);
    return nullptr;
}

void StatusNotifierItem::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Copied because `method` belongs to the invocation, which the reply on the next line
    // consumes.
    const std::string name = method;
    // None of the methods has a result, so each gets an empty reply, including ContextMenu,
    // SecondaryActivate and Scroll, which do nothing more. Replying first keeps the host from
    // waiting on the observer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The menu is the item's whole interface; a primary click on a host that shows no menu for it
    // brings the application forward.
    if (name == "Activate") item->observer_.statusItemActivated();
}

GVariant* StatusNotifierItem::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* property, GError** error, gpointer self) {
    GVariant* value = static_cast<StatusNotifierItem*>(self)->property(property);
    // GIO expects an error to be set whenever a getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
}

}  // namespace vexa::platform::statusitem
