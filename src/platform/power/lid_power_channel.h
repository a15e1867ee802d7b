#pragma once
// One connection to the lid power daemon ("dev.quenmor.vexa.LidPower" on the system bus), on a bus
// connection of its own: closing it is what tells the daemon that this client left, as the daemon drops
// the holds of a connection that leaves the bus.
//
// The daemon is trusted only while its name is owned by a uid-0 process (the bus daemon vouches for the
// uid); calls go to the owner seen then, and the channel ends when that owner leaves the bus. Any failure
// (bus unreachable, daemon not installed, owner not root, an error reply, the owner leaving) logs an
// "XPC error" line once until a reply clears it and invalidates the channel; an invalidated channel
// delivers no further replies and calls `onEnd` once, from a later turn of the main loop.
#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/power/lid_power_log.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace vexa::platform::power {

class MacLidPowerChannel {
public:
    virtual ~MacLidPowerChannel() = default;
    // Sends the hold; `reply` gets the daemon's answer on the main thread, or is never called.
    virtual void setHeld(bool hold, std::function<void(bool)> reply) = 0;
    virtual void invalidate() = 0;
};

// The last XPC error text logged by any channel; a reply clears it.
void clearLastXPCError();
// "domain/code underlying=-/0": GLib errors carry no underlying error.
std::string xpcErrorText(const GError* error);

class MacLidXPCChannel : public MacLidPowerChannel, public std::enable_shared_from_this<MacLidXPCChannel> {
public:
    struct Options {
        std::string busAddress;  // "" for the system bus
        uid_t ownerUid = 0;      // the uid the daemon must run as
        SystemLog log = journalLog();
    };

    // Opens the connection at once; `onEnd` runs on the main thread when the channel ends.
    static std::shared_ptr<MacLidXPCChannel> open(std::function<void()> onEnd, Options options);
    static std::shared_ptr<MacLidXPCChannel> open(std::function<void()> onEnd) { return open(std::move(onEnd), {}); }
    ~MacLidXPCChannel() override;

    void setHeld(bool hold, std::function<void(bool)> reply) override;
    void invalidate() override;

private:
    struct Pending {
        bool hold;
        std::function<void(bool)> reply;
    };
    enum class Stage { connecting, resolving, ready, ended };

    MacLidXPCChannel(std::function<void()> onEnd, Options options);
    void start();
    void connected(GDBusConnection* connection);
    void resolveOwner(bool mayStart);
    void resolved(std::string owner);
    void send(Pending pending);
    void fail(const GError* error);
    void ownerChanged(const std::string& oldOwner);

    std::function<void()> onEnd_;
    Options options_;
    Stage stage_ = Stage::connecting;
    GDBusConnection* connection_ = nullptr;
    unsigned ownerWatch_ = 0;
    unsigned long closedHandler_ = 0;
    std::optional<std::string> owner_;
    std::deque<Pending> queued_;
};

}  // namespace vexa::platform::power
