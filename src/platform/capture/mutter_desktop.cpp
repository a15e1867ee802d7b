/*
 * Asks GNOME's compositor over D-Bus for its monitors and their power state, and runs a
 * remote-desktop session linked to a screen-cast session. The free functions borrow a shared
 * connection for one blocking call, while a session keeps its own `BusSession`. `open` creates
 * both sessions and subscribes to their signals, `recordMonitor` adds streams, and `start` waits
 * until the signal handler has filled in every stream's node. Input then goes through
 * `State::remote`, which refuses it before the start and after a close. The stream list and
 * `started` are guarded by `bus.mutex`, and `bus.changed` wakes the waiting `start`.
 */
#include "platform/capture/mutter_desktop.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/capture/bus_session.h"
#include "platform/glib/handles.h"

namespace vexa::platform::capture {

namespace {

using glib::ErrorPtr;
using glib::VariantRef;

constexpr const char* screenCastService = "org.gnome.Mutter.ScreenCast";
constexpr const char* remoteDesktopService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* displayConfigService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* remoteSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* castSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr int timeoutMs = 5000;
constexpr auto nodeTimeout = std::chrono::seconds(5);

// Blocks for up to `timeoutMs`. A floating `parameters` is consumed by the call, so callers pass a
// fresh `g_variant_new` and don't release it. A service that isn't running is a failure, as
// auto-start is off, and so is a reply of another type than `reply`. The result is then empty and
// `error`, if given, is filled; on success `error` stays untouched.
VariantRef call(GDBusConnection* bus, const char* service, const std::string& path, const char* interface,
                const char* method, GVariant* parameters, const GVariantType* reply, std::string* error = nullptr) {
    ErrorPtr failure;
    auto result = VariantRef::adopt(g_dbus_connection_call_sync(bus, service, path.c_str(), interface, method,
                                                                parameters, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                                timeoutMs, nullptr, glib::out(failure)));
    if (!result && error) *error = answerOf(failure.get());
    return result;
}

// Joins two lists of the reply by connector: the physical monitors give the size of the current
// mode, the logical ones give position, scale, rotation and the primary flag. A logical monitor
// that mirrors two connectors yields two entries with the same origin, and a connector without a
// current mode yields none.
std::vector<WaylandMonitor> monitorsOn(GDBusConnection* bus) {
    std::vector<WaylandMonitor> monitors;
    auto state = call(bus, displayConfigService, "/org/gnome/Mutter/DisplayConfig", displayConfigService,
                      "GetCurrentState", nullptr,
                      G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"));
    if (!state) return monitors;
    VariantRef physical = VariantRef::adopt(g_variant_get_child_value(state.get(), 1));
    VariantRef logical = VariantRef::adopt(g_variant_get_child_value(state.get(), 2));
    VariantRef properties = VariantRef::adopt(g_variant_get_child_value(state.get(), 3));
    // The lookup leaves this at 1 when the property is missing, so sizes are then divided by the
    // scale.
    guint32 layoutMode = 1;
    g_variant_lookup(properties.get(), "layout-mode", "u", &layoutMode);

    // The current mode's size of each connector.
    struct Mode {
        std::string connector;
        int width = 0, height = 0;
    };
    std::vector<Mode> modes;
    for (gsize i = 0; i < g_variant_n_children(physical.get()); ++i) {
        VariantRef monitor = VariantRef::adopt(g_variant_get_child_value(physical.get(), i));
        const gchar* connector = nullptr;
        GVariantIter* modeList = nullptr;
        // `&s` borrows the string from `monitor`, so `connector` is valid only within this pass;
        // `Mode` keeps a copy.
        g_variant_get(monitor.get(), "((&ssss)a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr,
                      &modeList, nullptr);
        const gchar* id = nullptr;
        gint32 width = 0, height = 0;
        GVariant* modeProperties = nullptr;
        // Each step frees the `modeProperties` of the step before, and the last one clears it.
        // Leaving the loop early would leak the current one.
        while (g_variant_iter_loop(modeList, "(&siiddad@a{sv})", &id, &width, &height, nullptr, nullptr, nullptr,
                                   &modeProperties)) {
            gboolean current = FALSE;
            if (g_variant_lookup(modeProperties, "is-current", "b", &current) && current)
                modes.push_back({connector, width, height});
        }
        g_variant_iter_free(modeList);
    }

    for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
        VariantRef entry = VariantRef::adopt(g_variant_get_child_value(logical.get(), i));
        gint32 x = 0, y = 0;
        gdouble scale = 1;
        guint32 transform = 0;
        gboolean primary = FALSE;
        GVariantIter* members = nullptr;
        g_variant_get(entry.get(), "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, nullptr, nullptr);
        // Child 5 of the entry is its list of connectors; the format string above skips it with a
        // null.
        VariantRef list = VariantRef::adopt(g_variant_get_child_value(entry.get(), 5));
        members = g_variant_iter_new(list.get());
        const gchar* connector = nullptr;
        while (g_variant_iter_loop(members, "(&ssss)", &connector, nullptr, nullptr, nullptr)) {
            for (const auto& mode : modes) {
                if (mode.connector != connector) continue;
                double width = mode.width, height = mode.height, pixelsPerPoint = 1;
                // Odd transforms are the quarter turns, flipped or not. The swap comes before the
                // scaling: a 3840x2160 mode with transform 1 and scale 2 becomes 2160x3840, then
                // 1080x1920 with `pixelsPerPoint` 2. In another layout mode it stays 2160x3840
                // with `pixelsPerPoint` 1.
                if (transform % 2 == 1) std::swap(width, height);  // rotated a quarter turn
                // Logical layout: monitor pixels divided by the monitor's scale.
                if (layoutMode == 1 && scale > 0) {
                    width /= scale;
                    height /= scale;
                    pixelsPerPoint = scale;
                }
                monitors.push_back(
                    {connector, Rect{double(x), double(y), width, height}, bool(primary), pixelsPerPoint});
            }
        }
        g_variant_iter_free(members);
    }
    return monitors;
}

}  // namespace

bool isWaylandSession() {
    // A variable that is set but empty counts as unset, and the session type decides.
    if (const char* display = std::getenv("WAYLAND_DISPLAY"); display && *display) return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::strcmp(type, "wayland") == 0;
}

std::uint32_t waylandDisplayID(const std::string& connector) {
    // FNV-1a: the same connector names the same display in every run.
    std::uint32_t hash = 2166136261u;
    // The unsigned type keeps bytes above 127 from being sign-extended before the xor, which would
    // change the identifier. The product wraps modulo 2^32 by design. Two connectors can in
    // principle share a hash, as nothing here checks for that.
    for (unsigned char c : connector) hash = (hash ^ c) * 16777619u;
    return hash == 0 ? 1 : hash;
}

// `sharedConnection` hands out a reference, which is dropped once the monitors are copied into
// plain values.
std::vector<WaylandMonitor> waylandMonitors(const std::string& busAddress) {
    GDBusConnection* bus = sharedConnection(busAddress);
    if (!bus) return {};
    auto monitors = monitorsOn(bus);
    g_object_unref(bus);
    return monitors;
}

// Every doubt reads as awake: no bus, no answer, a value that isn't an int32, or -1 for unknown.
bool waylandScreensAsleep(const std::string& busAddress) {
    GDBusConnection* bus = sharedConnection(busAddress);
    if (!bus) return false;
    auto reply = call(bus, displayConfigService, "/org/gnome/Mutter/DisplayConfig", "org.freedesktop.DBus.Properties",
                      "Get", g_variant_new("(ss)", displayConfigService, "PowerSaveMode"), G_VARIANT_TYPE("(v)"));
    g_object_unref(bus);
    if (!reply) return false;
    // The reply is a tuple around a variant, so it takes two steps to unwrap: child 0 is the box,
    // and its content is the mode.
    VariantRef value = VariantRef::adopt(g_variant_get_child_value(reply.get(), 0));
    VariantRef mode = VariantRef::adopt(g_variant_get_variant(value.get()));
    // 0 on, 1 standby, 2 suspend, 3 off, -1 unknown.
    return g_variant_is_of_type(mode.get(), G_VARIANT_TYPE_INT32) && g_variant_get_int32(mode.get()) > 0;
}

bool screenCastServiceExists(const std::string& busAddress) { return busNameHasOwner(busAddress, screenCastService); }

namespace {
std::mutex refusalMutex;
// Callers hold `refusalMutex` for as long as they use the returned reference.
std::optional<std::string>& refusalSlot() {
    // Allocated once and never deleted, so it remains usable by code that runs during static
    // destruction.
    static auto* slot = new std::optional<std::string>();
    return *slot;
}
}  // namespace

// Returns a copy made under the lock, so the caller's value doesn't change when another thread
// records or clears a refusal.
std::optional<std::string> desktopRefusal() {
    std::lock_guard lock(refusalMutex);
    return refusalSlot();
}
void recordDesktopRefusal(const std::string& answer) {
    std::lock_guard lock(refusalMutex);
    refusalSlot() = answer;
}
void clearDesktopRefusal() {
    std::lock_guard lock(refusalMutex);
    refusalSlot().reset();
}

// No reply type is demanded, as a property `Set` returns nothing of use. True means the call was
// answered without an error, not that the monitors are already lit.
bool waylandRequestWake(const std::string& busAddress) {
    GDBusConnection* bus = sharedConnection(busAddress);
    if (!bus) return false;
    auto reply = call(bus, displayConfigService, "/org/gnome/Mutter/DisplayConfig", "org.freedesktop.DBus.Properties",
                      "Set", g_variant_new("(ssv)", displayConfigService, "PowerSaveMode", g_variant_new_int32(0)),
                      nullptr);
    g_object_unref(bus);
    return bool(reply);
}

struct MutterDesktopSession::State {
    BusSession bus;
    std::string remotePath, castPath;
    // Under bus.mutex.
    std::vector<Stream> streams;
    bool started = false;

    // The common path of all input calls. The mutex covers only the check and is released before
    // the call, so signal handlers can take it meanwhile. The session may therefore close in
    // between, and the call's own failure then gives false.
    bool remote(const char* method, GVariant* parameters) {
        {
            std::lock_guard lock(bus.mutex);
            if (bus.closedLocked() || !started) {
                // The arguments arrive as a floating reference that `bus.call` would have
                // consumed. With no call made, it is sunk and released here, or each refused event
                // would leak it.
                if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
                return false;
            }
        }
        std::string error;
        return bool(bus.call(remoteDesktopService, remotePath, remoteSessionInterface, method, parameters, nullptr,
                             error));
    }
};

MutterDesktopSession::MutterDesktopSession(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Also covers a session that was never started or stopped; after an explicit `stop` the check of
// `beginOwnStop` decides whether anything is left to do.
MutterDesktopSession::~MutterDesktopSession() { stop(); }

// The order is fixed: the screen-cast session needs the identifier of the remote-desktop session,
// so that one is created first. Every failure returns null with `error` set, and the half-built
// state goes with `s`.
std::shared_ptr<MutterDesktopSession> MutterDesktopSession::open(const std::string& busAddress, std::string& error) {
    auto s = std::make_unique<State>();
    if (!s->bus.connect(busAddress, error)) return nullptr;
    auto remote = s->bus.call(remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop", remoteDesktopService,
                              "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), error);
    if (!remote) return nullptr;
    const gchar* remotePath = nullptr;
    g_variant_get(remote.get(), "(&o)", &remotePath);
    // Copied because `&o` points into `remote`.
    s->remotePath = remotePath;
    auto id = s->bus.call(remoteDesktopService, s->remotePath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", remoteSessionInterface, "SessionId"), G_VARIANT_TYPE("(v)"), error);
    if (!id) return nullptr;
    VariantRef idValue = VariantRef::adopt(g_variant_get_child_value(id.get(), 0));
    VariantRef idText = VariantRef::adopt(g_variant_get_variant(idValue.get()));
    if (!g_variant_is_of_type(idText.get(), G_VARIANT_TYPE_STRING)) {
        error = "remote desktop session without an identifier";
        return nullptr;
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // This property links the two sessions, which is why `start` and a later `stop` address only
    // the remote-desktop one.
    g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", g_variant_ref(idText.get()));
    auto cast = s->bus.call(screenCastService, "/org/gnome/Mutter/ScreenCast", screenCastService, "CreateSession",
                            g_variant_new("(a{sv})", &properties), G_VARIANT_TYPE("(o)"), error);
    if (!cast) return nullptr;
    const gchar* castPath = nullptr;
    g_variant_get(cast.get(), "(&o)", &castPath);
    s->castPath = castPath;

    // The handlers keep a raw pointer. It stays valid when `s` moves into the session below, since
    // only the ownership moves and not the `State` itself.
    auto* state = s.get();
    const auto closed = [state](const char*, GVariant*) { state->bus.markClosed(); };
    s->bus.subscribe(remoteDesktopService, remoteSessionInterface, "Closed", s->remotePath, closed);
    s->bus.subscribe(screenCastService, castSessionInterface, "Closed", s->castPath, closed);
    // Subscribed before any monitor is recorded, so no node announcement is missed. Stream paths
    // aren't known yet, so no path is given and the handler picks the stream by comparing paths.
    s->bus.subscribe(screenCastService, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", {},
                     [state](const char* path, GVariant* parameters) {
                         guint32 node = 0;
                         g_variant_get(parameters, "(u)", &node);
                         {
                             std::lock_guard lock(state->bus.mutex);
                             for (auto& stream : state->streams)
                                 if (stream.path == path) stream.node = node;
                         }
                         // Wakes `start`, which checks all streams again; the lock is already
                         // released so that it can proceed at once.
                         state->bus.changed.notify_all();
                     });
    for (const char* service : {remoteDesktopService, screenCastService}) s->bus.closeWhenGone(service);
    // The constructor is private, which rules out `std::make_shared`.
    return std::shared_ptr<MutterDesktopSession>(new MutterDesktopSession(std::move(s)));
}

// Each successful call appends one stream, even for a monitor already recorded. Its node is 0,
// which `start` takes as not announced yet.
bool MutterDesktopSession::recordMonitor(const WaylandMonitor& monitor, CursorMode cursor, std::string& error) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(std::uint32_t(cursor)));
    auto reply = s_->bus.call(screenCastService, s_->castPath, castSessionInterface, "RecordMonitor",
                              g_variant_new("(sa{sv})", monitor.connector.c_str(), &properties), G_VARIANT_TYPE("(o)"),
                              error);
    if (!reply) return false;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    std::lock_guard lock(s_->bus.mutex);
    s_->streams.push_back({path, monitor, 0});
    return true;
}

bool MutterDesktopSession::start(std::string& error) {
    // The remote-desktop session starts its screen-cast session with it.
    if (!s_->bus.call(remoteDesktopService, s_->remotePath, remoteSessionInterface, "Start", nullptr, nullptr, error))
        return false;
    std::unique_lock lock(s_->bus.mutex);
    // Set before the wait, so that after a timeout `stop` still addresses the running
    // remote-desktop session and not just the cast.
    s_->started = true;
    // The condition is tested before sleeping, so nodes announced during the call above count. A
    // close ends the wait early, and without recorded streams it is over at once. The five seconds
    // cover all streams together.
    const bool ready = s_->bus.changed.wait_for(lock, nodeTimeout, [&] {
        if (s_->bus.closedLocked()) return true;
        for (const auto& stream : s_->streams)
            if (!stream.node) return false;
        return true;
    });
    // Tested before `ready`, because a close makes the wait succeed too.
    if (s_->bus.closedLocked()) {
        error = "the compositor closed the session";
        return false;
    }
    if (!ready) {
        error = "the compositor offered no stream";
        return false;
    }
    return true;
}

// Before the start, the stop goes to the screen-cast session; afterwards to the remote-desktop
// one, which carries the cast with it. A failed call is ignored, and the session is marked closed
// either way.
void MutterDesktopSession::stop() {
    if (!s_->bus.beginOwnStop()) return;
    bool wasStarted = false;
    {
        std::lock_guard lock(s_->bus.mutex);
        wasStarted = s_->started;
    }
    std::string error;
    if (wasStarted)
        s_->bus.call(remoteDesktopService, s_->remotePath, remoteSessionInterface, "Stop", nullptr, nullptr, error);
    else
        s_->bus.call(screenCastService, s_->castPath, castSessionInterface, "Stop", nullptr, nullptr, error);
    s_->bus.markClosed();
}

bool MutterDesktopSession::isClosed() const { return s_->bus.isClosed(); }
void MutterDesktopSession::onClosed(std::function<void()> closed) { s_->bus.onClosed(std::move(closed)); }

// A snapshot taken under the lock: nodes that arrive later don't show up in it, so call it after
// `start` succeeded.
std::vector<DesktopSession::Stream> MutterDesktopSession::streams() const {
    std::lock_guard lock(s_->bus.mutex);
    return s_->streams;
}

// The stream's path tells the compositor which recorded monitor the coordinates are relative to.
bool MutterDesktopSession::pointerMotionAbsolute(const Stream& stream, double x, double y) {
    return s_->remote("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream.path.c_str(), x, y));
}

bool MutterDesktopSession::pointerButton(std::int32_t evdevButton, bool down) {
    return s_->remote("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(down)));
}

bool MutterDesktopSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
    return s_->remote("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

// Names a physical key, so the compositor's keyboard layout decides what is typed;
// `keyboardKeysym` names the symbol instead.
bool MutterDesktopSession::keyboardKeycode(std::uint32_t evdev, bool down) {
    return s_->remote("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev, gboolean(down)));
}

bool MutterDesktopSession::keyboardKeysym(std::uint32_t keysym, bool down) {
    return s_->remote("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(down)));
}

}  // namespace vexa::platform::capture
