#pragma once
// The daemon's request handling: callers are bus connections, each holding at most once; all work on the
// state runs on one serial queue, in arrival order.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/serial_queue.h"
#include "lid-power/state.h"

namespace vexa::lidpower {

inline constexpr const char* requestQueueName = "dev.quenmor.vexa.lid-power.requests";
inline constexpr std::chrono::seconds restoreRetryDelay{5};

class LidPowerDaemon : public std::enable_shared_from_this<LidPowerDaemon> {
public:
    struct Hooks {
        std::function<std::optional<uid_t>(const std::string& sender, std::string* why)> callerUid;
        std::function<bool(uid_t uid, std::string* why)> isConsoleUser;
        std::function<void(const std::string& line)> report;
    };
    enum class Reply { refused, no, yes };

    LidPowerDaemon(LidPowerState& state, std::shared_ptr<Clock> clock, Hooks hooks);

    // Before serving: settles a restore owed by an earlier run, scheduling retries when it fails.
    void startUp();
    // A SetHeld call from `sender`; `reply` runs once, on the queue.
    void request(const std::string& sender, bool held, std::function<void(Reply)> reply);
    // `sender` left the bus: its hold ends and later requests from it are answered no.
    void connectionEnded(const std::string& sender);
    // Ends every hold and restores; `done` runs on the queue with the restore's result.
    void terminate(std::function<void(bool restored)> done);

    SerialQueue& queue() { return queue_; }
    bool retryPending() const { return retryPending_; }  // queue only

private:
    struct Client {
        Uuid id;
        uid_t uid = 0;
        bool closed = false;
    };
    void handle(const std::string& sender, bool held, const std::function<void(Reply)>& reply);
    void restoreOrRetry();
    void scheduleRetry();
    void report(const std::string& line) const;

    LidPowerState& state_;
    std::shared_ptr<Clock> clock_;
    Hooks hooks_;
    std::map<std::string, Client> clients_;  // by unique bus name; queue only
    bool retryPending_ = false;              // queue only
    bool terminated_ = false;                // queue only
    SerialQueue queue_{requestQueueName};    // last: joined before the rest goes
};

}  // namespace vexa::lidpower
