/*
 * Holds a private bus connection to the lid power daemon and sends it SetHeld calls, without
 * waiting for answers. Opening goes step by step: connect, watch the daemon's name, find or start
 * its owner, check the owner's uid; calls made before that is done wait in queued_. stage_ passes
 * through resolving and ready to ended, which is final. A failed step goes through fail() to
 * invalidate(), which closes the connection and posts onEnd. Callbacks hold the channel weakly, so
 * a late answer does not keep it alive.
 */
#include "platform/power/lid_power_channel.h"

#include <gio/gio.h>

#include "base/main_loop.h"
#include "platform/power/lid_power_registration.h"

namespace vexa::platform::power {

namespace {

// The text of the last logged failure, shared by all channels, so that new channels failing in the
// same way do not log it again until clearLastXPCError().
std::optional<std::string>& lastXPCError() {
    static std::optional<std::string> text;
    return text;
}

using Weak = std::weak_ptr<MacLidXPCChannel>;

// A bus call whose answer reaches `done` with the channel still alive, or not at all.
template <typename Done>
struct Call {
    Weak channel;
    Done done;
};

// The reply and the error belong to this function and are freed once done returns, so done must
// copy what it wants to keep. When the channel is gone, done is skipped but both are still freed.
template <typename Done>
void callBus(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
             const char* method, GVariant* parameters, const char* replyType, GDBusCallFlags flags, Weak channel,
             Done done) {
    // Handed to GLib as plain data; the callback puts it back into a unique_ptr, which deletes it
    // on every path.
    auto* call = new Call<Done>{std::move(channel), std::move(done)};
    g_dbus_connection_call(
        connection, destination, path, interface, method, parameters, G_VARIANT_TYPE(replyType), flags, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call<Done>> call(static_cast<Call<Done>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (auto self = call->channel.lock()) call->done(*self, reply, error);
            if (reply) g_variant_unref(reply);
            g_clear_error(&error);
        },
        call);
}

template <typename Done>
void callBusDaemon(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
                   Weak channel, Done done) {
    callBus(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
            replyType, G_DBUS_CALL_FLAGS_NONE, std::move(channel), std::move(done));
}

}  // namespace

void clearLastXPCError() { lastXPCError().reset(); }

// A refused owner, for example, gives "g-dbus-error-quark/9 underlying=-/0". The underlying part
// is fixed, as a GError has no nested error.
std::string xpcErrorText(const GError* error) {
    if (!error) return "-/0 underlying=-/0";
    return std::string(g_quark_to_string(error->domain)) + "/" + std::to_string(error->code) + " underlying=-/0";
}

MacLidXPCChannel::MacLidXPCChannel(std::function<void()> onEnd, Options options)
    : onEnd_(std::move(onEnd)), options_(std::move(options)) {}

// Closes a channel dropped before it ended, without calling onEnd. The handlers go first, so that
// closing does not call back; after invalidate() connection_ is null and nothing is left to do.
MacLidXPCChannel::~MacLidXPCChannel() {
    if (connection_) {
        if (ownerWatch_) g_dbus_connection_signal_unsubscribe(connection_, ownerWatch_);
        if (closedHandler_) g_signal_handler_disconnect(connection_, closedHandler_);
        g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

std::shared_ptr<MacLidXPCChannel> MacLidXPCChannel::open(std::function<void()> onEnd, Options options) {
    std::shared_ptr<MacLidXPCChannel> channel(new MacLidXPCChannel(std::move(onEnd), std::move(options)));
    // Not done in the constructor, because weak_from_this() gives an empty pointer until a
    // shared_ptr owns the object.
    channel->start();
    return channel;
}

void MacLidXPCChannel::start() {
    GError* error = nullptr;
    std::string address = options_.busAddress;
    if (address.empty()) {
        // Looks up only the address, since g_bus_get_sync() would return a connection shared with
        // the rest of the process.
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!system) {
            // open() has not returned yet; onEnd is posted and not called directly, so the caller
            // is not called back from within open().
            fail(error);
            g_clear_error(&error);
            return;
        }
        address = system;
        g_free(system);
    }
    // A connection of our own, so that closing it ends this client's holds on the daemon's side.
    auto* weak = new Weak(weak_from_this());
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
            GError* error = nullptr;
            GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
            auto self = weak->lock();
            // By now the channel may be gone or ended, and then nobody else would close the new
            // connection.
            if (!self || self->stage_ == Stage::ended) {
                if (connection) {
                    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
                    g_object_unref(connection);
                }
                g_clear_error(&error);
                return;
            }
            if (!connection) {
                self->fail(error);
                g_clear_error(&error);
                return;
            }
            self->connected(connection);
        },
        weak);
}

void MacLidXPCChannel::connected(GDBusConnection* connection) {
    // Takes over the caller's reference, which invalidate() or the destructor gives up.
    connection_ = connection;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    stage_ = Stage::resolving;
    // The bus going away ends the channel as the daemon leaving would.
    closedHandler_ = g_signal_connect_data(
        connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) self->invalidate();
        }),
        new Weak(weak_from_this()), [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); },
        GConnectFlags(0));
    // Watch before asking for the owner, so that an owner leaving in between is not missed.
    auto* weak = new Weak(weak_from_this());
    // The bus name is the match on the first argument, so changes of other names do not arrive.
    // The subscription owns the weak pointer and deletes it through the last function.
    ownerWatch_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        lidPowerBusName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            const gchar* name = nullptr;
            const gchar* oldOwner = nullptr;
            const gchar* newOwner = nullptr;
            // The strings point into parameters and are valid only during this callback.
            g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
            if (auto self = static_cast<Weak*>(data)->lock()) self->ownerChanged(oldOwner);
        },
        weak, [](gpointer data) { delete static_cast<Weak*>(data); });
    resolveOwner(true);
}

// The owner now; when there is none, the bus starts an activatable daemon once and is asked again.
void MacLidXPCChannel::resolveOwner(bool mayStart) {
    callBusDaemon(connection_, "GetNameOwner", g_variant_new("(s)", lidPowerBusName), "(s)", weak_from_this(),
                  [mayStart](MacLidXPCChannel& self, GVariant* reply, const GError* error) {
                      if (reply) {
                          const gchar* owner = nullptr;
                          g_variant_get(reply, "(&s)", &owner);
                          return self.resolved(owner);
                      }
                      // Starting is tried on the first pass only: a daemon that still has no owner
                      // after StartServiceByName fails the channel instead of looping.
                      if (!mayStart || !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
                          return self.fail(error);
                      callBusDaemon(self.connection_, "StartServiceByName", g_variant_new("(su)", lidPowerBusName, 0u),
                                    "(u)", self.weak_from_this(),
                                    [](MacLidXPCChannel& self, GVariant* reply, const GError* error) {
                                        if (!reply) return self.fail(error);
                                        // The answer to the start is only a number, so the owner's
                                        // name has to be asked for again.
                                        self.resolveOwner(false);
                                    });
                  });
}

// owner is the unique name of one connection, such as ":1.42". The uid is checked for that name
// and later calls go to it, so another process taking over the well-known name gets no calls on
// the strength of this check.
void MacLidXPCChannel::resolved(std::string owner) {
    if (stage_ != Stage::resolving) return;
    callBusDaemon(connection_, "GetConnectionUnixUser", g_variant_new("(s)", owner.c_str()), "(u)", weak_from_this(),
                  [owner](MacLidXPCChannel& self, GVariant* reply, const GError* error) {
                      // The channel can have ended while the answer was under way.
                      if (self.stage_ != Stage::resolving) return;
                      if (!reply) return self.fail(error);
                      guint32 uid = 0;
                      g_variant_get(reply, "(u)", &uid);
                      if (uid != self.options_.ownerUid) {
                          // Made here so that fail() logs a wrong uid in the same form as an error
                          // from the bus.
                          GError* refused = g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                        "the lid power daemon runs as uid %u", uid);
                          self.fail(refused);
                          g_error_free(refused);
                          return;
                      }
                      self.owner_ = owner;
                      self.stage_ = Stage::ready;
                      // The stage is ready before the queue is sent, and the calls leave in the
                      // order of setHeld(), so a hold followed by a release arrives that way
                      // round.
                      auto queued = std::move(self.queued_);
                      for (auto& pending : queued) self.send(std::move(pending));
                  });
}

// reply runs only with the daemon's answer. On an ended channel, or when the channel ends first,
// it is dropped without a call, and onEnd is the sign to go by.
void MacLidXPCChannel::setHeld(bool hold, std::function<void(bool)> reply) {
    if (stage_ == Stage::ended) return;
    Pending pending{hold, std::move(reply)};
    if (stage_ != Stage::ready) {
        queued_.push_back(std::move(pending));
        return;
    }
    send(std::move(pending));
}

void MacLidXPCChannel::send(Pending pending) {
    auto reply = std::move(pending.reply);
    callBus(connection_, owner_->c_str(), lidPowerObjectPath, lidPowerInterface, "SetHeld",
            g_variant_new("(b)", pending.hold ? TRUE : FALSE), "(b)", G_DBUS_CALL_FLAGS_NO_AUTO_START, weak_from_this(),
            [reply](MacLidXPCChannel& self, GVariant* answer, const GError* error) {
                if (self.stage_ == Stage::ended) return;
                // An error ends the whole channel, not just this call, whereas an answer of false
                // is passed to reply and leaves the channel open.
                if (!answer) return self.fail(error);
                gboolean done = FALSE;
                g_variant_get(answer, "(b)", &done);
                if (reply) reply(done == TRUE);
            });
}

void MacLidXPCChannel::ownerChanged(const std::string& oldOwner) {
    // Only the checked owner leaving counts. The daemon's own start also raises this signal, with
    // an empty old owner and while still resolving, and must not end the channel.
    if (stage_ == Stage::ready && owner_ && oldOwner == *owner_) invalidate();
}

void MacLidXPCChannel::fail(const GError* error) {
    if (stage_ == Stage::ended) return;
    const std::string text = xpcErrorText(error);
    // Two failures in a row with the same text log one line; a different text is logged again.
    if (lastXPCError() != text) {
        lastXPCError() = text;
        options_.log(LogLevel::error, "XPC error " + text);
    }
    invalidate();
}

void MacLidXPCChannel::invalidate() {
    if (stage_ == Stage::ended) return;
    // Set before anything is torn down, so that a callback or a second call arriving from here on
    // finds the channel ended and returns.
    stage_ = Stage::ended;
    // The waiting replies are destroyed without being called.
    queued_.clear();
    if (connection_) {
        if (ownerWatch_) g_dbus_connection_signal_unsubscribe(connection_, ownerWatch_);
        ownerWatch_ = 0;
        if (closedHandler_) g_signal_handler_disconnect(connection_, closedHandler_);
        closedHandler_ = 0;
        // Closing, and not just dropping the reference, is what tells the daemon at once that this
        // client has gone.
        g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    // Posted so that onEnd may drop the channel without destroying it under a method still
    // running. The stage check above lets this happen once.
    if (auto end = std::move(onEnd_)) MainLoop::post(std::move(end));
}

}  // namespace vexa::platform::power
