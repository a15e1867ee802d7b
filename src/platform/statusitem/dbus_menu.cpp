/*
 * Offers a menu tree to the desktop through the D-Bus interface com.canonical.dbusmenu.
 * setEntries() swaps the tree, index() gives its nodes integer ids and pointers into entries_, and
 * the method calls are answered from that index. Clicks and about-to-show notices travel the other
 * way, to the observer, which may call setEntries() in response; revision_ lets both sides notice
 * that. No lock guards this state, so the object belongs on the thread whose main context
 * dispatches its D-Bus calls.
 */
#include "platform/statusitem/dbus_menu.h"

#include <algorithm>
#include <stdexcept>

#include "base/main_loop.h"

namespace vexa::platform::statusitem {

namespace {

// GDBus checks the argument types of incoming calls against this text before handleCall() sees
// them, so the two have to change together. A layout is (ia{sv}av): the id, the properties, and
// the children, each a layout of the same shape boxed in a variant.
constexpr const char* kIntrospection =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/><arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/><arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/><arg type='s' name='name' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/><arg type='s' name='eventId' direction='in'/>"
    "<arg type='v' name='data' direction='in'/><arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/>"
    "<arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/><arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/><arg type='i' name='parent'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/><arg type='u' name='timestamp'/></signal>"
    "</interface></node>";

GDBusNodeInfo* introspection() {
    // Parsed once for the process; a static interface description is never freed.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// "&s" lends a pointer into the array, and emplace_back copies the text, so the result stays valid
// after the array is released.
std::vector<std::string> stringArray(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
    return out;
}

std::vector<int> intArray(GVariant* array) {
    std::vector<int> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    gint32 value = 0;
    while (g_variant_iter_next(&iter, "i", &value)) out.push_back(value);
    return out;
}

// This completes the invocation. A call may be answered only once, so callers return straight
// after it.
void returnInvalidID(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

}  // namespace

// Holds its own reference to the connection, released in the destructor. The null entry in the
// table is the property setter, which is not needed as the interface declares its properties
// read-only.
DBusMenu::DBusMenu(GDBusConnection* connection, DBusMenuObserver& observer)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), observer_(observer) {
    static const GDBusInterfaceVTable vtable = {&DBusMenu::onMethodCall, &DBusMenu::onGetProperty, nullptr, {}};
    GError* error = nullptr;
    // `this` is handed over as a bare pointer with no release function, so the object must stay at
    // its address until the destructor unregisters it.
    registration_ = g_dbus_connection_register_object(connection_, objectPath, introspection()->interfaces[0], &vtable,
                                                      this, nullptr, &error);
    // The destructor does not run when a constructor throws, so the reference is dropped here. The
    // message is copied first because g_clear_error frees it.
    if (!registration_) {
        std::string message = error ? error->message : "cannot export the menu";
        g_clear_error(&error);
        g_object_unref(connection_);
        throw std::runtime_error("status menu: " + message);
    }
    // Creates the root node, so that a GetLayout for id 0 can be answered before the first
    // setEntries().
    index();
}

// Unregistering comes first because it needs the connection. Clicks already posted are held back
// by lifetime_ instead.
DBusMenu::~DBusMenu() {
    g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
}

// An equal tree leaves ids, revision and clients untouched, which aboutToShow() depends on to
// report that nothing changed.
void DBusMenu::setEntries(std::vector<MenuEntry> entries) {
    if (entries == entries_) return;
    entries_ = std::move(entries);
    // Has to follow the assignment directly: until then the nodes point into the old tree, which
    // is gone.
    index();
    ++revision_;
    // Parent 0 stands for the root, so clients fetch the whole layout again. The null destination
    // sends the signal to every listener.
    g_dbus_connection_emit_signal(connection_, nullptr, objectPath, interfaceName, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
}

// Null means either an unknown id or the root, which has no entry. Code that must tell them apart
// asks nodes_.contains() first.
const MenuEntry* DBusMenu::entry(int id) const {
    auto found = nodes_.find(id);
    return found == nodes_.end() ? nullptr : found->second.entry;
}

// Searches the current tree and not keyIDs_, so a key that has left the menu gives no id even
// though its number is still remembered.
std::optional<int> DBusMenu::idForKey(const std::string& key) const {
    for (const auto& [id, node] : nodes_)
        if (node.entry && node.entry->key == key) return id;
    return std::nullopt;
}

// `used` lasts for one pass, while keyIDs_ and nextID_ carry over to the next. The root is stored
// last because the pass fills in its list of children.
void DBusMenu::index() {
    nodes_.clear();
    Node root;
    std::map<std::string, int> used;
    indexEntries(entries_, root, used);
    nodes_[0] = std::move(root);
}

// Walks depth first and numbers an entry before its children. Say nextID_ is 5 and the tree is A,
// a separator without a key, B: they get 5, 6 and 7. If the next tree is B, A, separator, B keeps
// 7 and A keeps 5, while the separator gets 8, so an old id is not passed on to another entry.
void DBusMenu::indexEntries(std::vector<MenuEntry>& entries, Node& parent, std::map<std::string, int>& used) {
    for (auto& entry : entries) {
        int id = 0;
        // A key keeps its id across trees; a key seen twice in one tree gives the second a fresh id.
        if (!entry.key.empty() && !used.contains(entry.key)) {
            auto known = keyIDs_.find(entry.key);
            id = known != keyIDs_.end() ? known->second : nextID_++;
            keyIDs_[entry.key] = id;
            used[entry.key] = id;
        } else {
            id = nextID_++;
        }
        Node node;
        node.id = id;
        // Points into the vector itself, so entries_ must not be changed without a new index().
        node.entry = &entry;
        // The children are indexed first, since they add their ids to `node`, which is moved into
        // the map below.
        indexEntries(entry.children, node, used);
        parent.children.push_back(id);
        nodes_[id] = std::move(node);
    }
}

// Returns a floating a{sv} that the caller has to consume or sink. An empty `names` asks for all
// properties, and names that do not apply to the entry are passed over.
GVariant* DBusMenu::properties(int id, const std::vector<std::string>& names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    auto wanted = [&names](const char* name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    const MenuEntry* e = entry(id);
    // Callers have checked the id, so a missing entry means the root, which only states that it
    // has children.
    if (!e) {
        if (wanted("children-display"))
            g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&builder);
    }
    // Defaults of the protocol (standard, enabled, visible, no toggle) are left out.
    if (e->kind == MenuEntry::Kind::separator) {
        if (wanted("type")) g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&builder);
    }
    if (wanted("label")) g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(e->label.c_str()));
    if (!e->enabled && wanted("enabled"))
        g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    if (!e->iconName.empty() && wanted("icon-name"))
        g_variant_builder_add(&builder, "{sv}", "icon-name", g_variant_new_string(e->iconName.c_str()));
    // The state goes out for unchecked entries as well, as 0, so a client can tell an empty check
    // box from an entry without one.
    if (e->toggle == MenuEntry::Toggle::checkmark) {
        if (wanted("toggle-type"))
            g_variant_builder_add(&builder, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (wanted("toggle-state"))
            g_variant_builder_add(&builder, "{sv}", "toggle-state", g_variant_new_int32(e->checked ? 1 : 0));
    }
    if (!e->children.empty() && wanted("children-display"))
        g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&builder);
}

// A depth of 0 gives the node alone, 1 adds its direct children, and a negative depth goes all the
// way down. With depth 1 at the root, each child is built with depth 0 and an empty child list,
// but its "children-display" still shows that there is more to fetch. The id must exist, as at()
// throws otherwise.
GVariant* DBusMenu::layout(int id, int depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (int child : nodes_.at(id).children)
            g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
    }
    // "@" takes over the floating dictionary as it is, and "av" closes the builder, so neither
    // needs releasing here.
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

// True only if the observer replaced the tree during the call: revision_ going from 3 to 4 gives
// true, and setting an equal tree gives false. A change made later reaches clients through
// LayoutUpdated alone.
bool DBusMenu::aboutToShow(int id) {
    const auto before = revision_;
    observer_.menuAboutToShow(id);
    return revision_ != before;
}

// The result says whether the id names an entry, not whether the observer will hear of it. Other
// events, and clicks on separators, disabled entries and submenus, are accepted and ignored. The
// root has no entry, so it gives false.
bool DBusMenu::clicked(int id, const std::string& event) {
    const MenuEntry* e = entry(id);
    if (!e) return false;
    if (event != "clicked" || e->kind == MenuEntry::Kind::separator || !e->enabled || !e->children.empty()) return true;
    // A copy: the observer may replace the tree this entry lives in.
    MenuEntry clickedEntry = *e;
    // The posted function may run after this object is gone. By then lifetime_ has expired and the
    // click is dropped before observer_ is touched.
    std::weak_ptr<int> alive = lifetime_;
    MainLoop::post([this, alive, clickedEntry = std::move(clickedEntry)] {
        if (alive.lock()) observer_.menuEntryClicked(clickedEntry);
    });
    return true;
}

// Each branch answers the invocation once, with a value or an error. Values read with "@" or "v"
// are new references to release, while "&s" strings belong to `parameters` and need no release.
void DBusMenu::handleCall(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const auto wanted = stringArray(names);
        // Released before the id check, so that the early return leaves nothing behind.
        g_variant_unref(names);
        if (!nodes_.contains(parent)) return returnInvalidID(invocation, parent);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted)));
    } else if (method == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const auto wanted = stringArray(names);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
        // Unknown ids are left out of the answer without an error, so the reply can be shorter
        // than the request.
        for (int id : intArray(ids))
            if (nodes_.contains(id)) g_variant_builder_add(&builder, "(i@a{sv})", id, properties(id, wanted));
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
    } else if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        if (!nodes_.contains(id)) return returnInvalidID(invocation, id);
        GVariant* all = properties(id, {name});
        GVariant* value = g_variant_lookup_value(all, name, nullptr);
        // Sinking the floating dictionary and then dropping that reference frees it. `value`
        // remains valid because the lookup returned a reference of its own.
        g_variant_unref(g_variant_ref_sink(all));
        if (!value) {
            return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                         "menu item %d has no property %s", id, name);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (method == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        g_variant_get(parameters, "(i&svu)", &id, &event, &data, &timestamp);
        // The data is not used, but reading it created a reference, which must be released.
        g_variant_unref(data);
        if (!clicked(id, event)) return returnInvalidID(invocation, id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "EventGroup") {
        GVariant* events = nullptr;
        g_variant_get(parameters, "(@a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        g_variant_iter_init(&iter, events);
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        // g_variant_iter_next does not release the values of the previous round, so `data` is
        // dropped in each one.
        while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, &data, &timestamp)) {
            g_variant_unref(data);
            // An unknown id is noted and the remaining events still run: for clicks on 5, 99 and
            // 7, where only 99 is unknown, 5 and 7 are handled and the reply is [99].
            if (!clicked(id, event)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (method == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!nodes_.contains(id)) return returnInvalidID(invocation, id);
        // If the observer replaces the tree in here, LayoutUpdated is sent ahead of this reply.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", aboutToShow(id)));
    } else if (method == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        GVariantBuilder updates, errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // Each id is checked just before its use, because the observer may have replaced the tree
        // for the one before. An id that is gone by then lands in `errors`.
        for (int id : intArray(ids)) {
            if (!nodes_.contains(id)) g_variant_builder_add(&errors, "i", id);
            else if (aboutToShow(id)) g_variant_builder_add(&updates, "i", id);
        }
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
        // GDBus itself turns away methods that the introspection text does not declare, so this
        // catches one declared there without a branch here.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method.c_str());
    }
}

// Leads from the C callback back to the object: `self` is the pointer given at registration.
void DBusMenu::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<DBusMenu*>(self)->handleCall(method, parameters, invocation);
}

// The answers are constants, the same for every menu, so the object pointer is ignored. GDBus
// takes over the returned value and, on null, expects `error` to be set.
GVariant* DBusMenu::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace vexa::platform::statusitem
