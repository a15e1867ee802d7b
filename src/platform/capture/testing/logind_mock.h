#pragma once
// logind as python3-dbusmock's template plays it, on a private bus that stands in for the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS points at it while this lives), with one session that is $XDG_SESSION_ID.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace vexa::platform::capture::testing {

class LogindMock {
public:
    // Nothing when the bus or the mock does not come up.
    static std::unique_ptr<LogindMock> start(bool sessionActive = true);
    ~LogindMock();

    void setSessionActive(bool active);
    void prepareForSleep(bool starting);
    // (what, who, mode) of every inhibitor held.
    std::vector<std::vector<std::string>> inhibitors();

private:
    LogindMock() = default;
    bool call(const char* path, const char* interface, const char* method, const char* format, ...);

    std::string folder_;
    pid_t bus_ = -1;
    pid_t mock_ = -1;
    GDBusConnection* connection_ = nullptr;
    std::string previousAddress_, previousSession_;
    bool hadAddress_ = false, hadSession_ = false;
};

}  // namespace vexa::platform::capture::testing
