#pragma once
// The few logind and bus calls the daemon makes, each blocking with a time-out so that a hung service
// costs one failed step instead of every later reply. Safe from any one thread at a time.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lid-power/state.h"

namespace vexa::lidpower {

inline constexpr const char* inhibitorWho = "vexa-lid-power";
inline constexpr const char* inhibitorWhat = "handle-lid-switch:sleep:idle";

struct Inhibitor {
    std::string what, who, why, mode;
    uid_t uid = 0;
    pid_t pid = 0;
};

struct SeatUser {
    uid_t uid = 0;
    std::string sessionClass;  // "user"; "greeter" is the login window
};

class Logind {
public:
    Logind(GDBusConnection* bus, std::chrono::milliseconds timeout);
    ~Logind();
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;

    std::optional<std::vector<Inhibitor>> listInhibitors(std::string* why);
    // The inhibitor's descriptor; closing it ends the inhibition.
    std::optional<int> inhibit(const std::string& what, const std::string& who, const std::string& reason,
                               const std::string& mode, std::string* why);
    // The user of seat0's active session. An empty result with an empty `why` means nobody is active.
    std::optional<SeatUser> seat0ActiveUser(std::string* why);
    // The uid behind a unique bus name.
    std::optional<uid_t> connectionUid(const std::string& sender, std::string* why);

private:
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const GVariantType* replyType, std::string* why);
    std::optional<std::string> property(const char* path, const char* interface, const char* name, GVariant** value,
                                        std::string* why);
    GDBusConnection* bus_;
    int timeoutMs_;
};

// The console rule: seat0's active session is a user session of `uid`, and `uid` is not root.
bool isConsoleUser(Logind& logind, uid_t uid, std::string* why);

// Sleep inhibition through a logind block inhibitor of our own. `sleep` waits between confirmation reads.
class LogindSleep {
public:
    explicit LogindSleep(Logind& logind, std::function<void(std::chrono::milliseconds)> sleep);
    ~LogindSleep();
    LogindSleep(const LogindSleep&) = delete;
    LogindSleep& operator=(const LogindSleep&) = delete;

    std::optional<bool> readDisabled();
    bool setDisabled(bool disabled);
    // Gives up at the first read that fails: a logind that does not answer is one failed step, not 21.
    bool confirmEffective(bool expected);
    // Why the last call failed.
    const std::string& lastError() const { return lastError_; }
    SleepControl control();

private:
    Logind& logind_;
    std::function<void(std::chrono::milliseconds)> sleep_;
    std::string lastError_;
    int fd_ = -1;
};

}  // namespace vexa::lidpower
