#pragma once
// A D-Bus service stand-in for tests: a thread of the test process with its own main context and bus
// connection owns well-known names and answers their methods, so the code under test can call it
// synchronously from the main thread. Handlers run on the stand-in's thread.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::platform::power::testing {

inline constexpr const char* screenSaverXml =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";
inline constexpr const char* loginManagerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";
inline constexpr const char* lidPowerXml =
    "<node><interface name='dev.quenmor.vexa.LidPower1'>"
    "<method name='SetHeld'><arg type='b' direction='in'/><arg type='b' direction='out'/></method>"
    "</interface></node>";

// A bus daemon of the test's own, so that parallel tests never compete for a well-known name.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }
    // Kills the bus daemon: every connection to it closes with no last word from the bus.
    void stop();

private:
    int pid_ = -1;
    std::string address_;
};

class BusStandIn {
public:
    struct Call {
        std::string method;
        std::string arguments;  // the parameters in GVariant text form: ('VEXA', 'VEXA: Keep ...')
        std::string sender;     // the caller's unique bus name
    };
    // Answers (or keeps, to answer never) the invocation; owns it either way.
    using Handler = std::function<void(GDBusMethodInvocation*)>;

    // Connects to the bus at `address` (the test session bus when empty).
    explicit BusStandIn(std::string address = {});
    ~BusStandIn();
    BusStandIn(const BusStandIn&) = delete;
    BusStandIn& operator=(const BusStandIn&) = delete;

    // Serves the interface of `xml` at `path` and owns `name`; returns once the name is owned.
    void serve(const std::string& name, const std::string& path, const std::string& xml, Handler handler);
    // Leaves the bus: every name is released at once, as when a daemon exits.
    void disconnect();

    std::vector<Call> calls() const;
    std::vector<std::string> methods() const;
    // Whether `name` is on the bus now.
    bool hasOwner(const std::string& name);
    static std::string sessionAddress();
    // Turns the main loop until `done` holds, looking again every 10 ms, since what the stand-in's
    // thread does wakes no one on the main thread.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct Service;
    void runOnThread(const std::function<void()>& work);

    std::string address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::unique_ptr<Service>> services_;
};

}  // namespace vexa::platform::power::testing
