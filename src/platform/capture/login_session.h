#pragma once
// The login session this process runs in, as logind on the system bus tells it: whether it is the
// active console session, the idle-sleep inhibitor a screen share holds, and the two events that end a
// share (the system preparing to sleep, the session losing the console).
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace vexa::platform::capture {

class LoginSession {
public:
    // None without a system bus. The session is $XDG_SESSION_ID's, else the one of this process.
    static std::shared_ptr<LoginSession> connect();
    ~LoginSession();
    LoginSession(const LoginSession&) = delete;
    LoginSession& operator=(const LoginSession&) = delete;

    // A local, active user session on a seat.
    bool isConsoleSessionActive();
    // A block inhibitor of idle sleep; closing the descriptor ends it.
    std::optional<int> inhibitIdleSleep(const std::string& why);
    // Main thread: `willSleep` on PrepareForSleep(true) and `woke` on PrepareForSleep(false), `resigned`
    // when the session turns inactive, `activated` when it turns active again. The result stops watching.
    std::function<void()> watch(std::function<void()> willSleep, std::function<void()> resigned,
                                std::function<void()> activated = {}, std::function<void()> woke = {});

private:
    explicit LoginSession(GDBusConnection* bus);
    std::optional<std::string> sessionPath();

    GDBusConnection* bus_;
    std::optional<std::string> sessionPath_;
};

// Through a fresh connection; false without logind.
bool isConsoleSessionActive();

}  // namespace vexa::platform::capture
