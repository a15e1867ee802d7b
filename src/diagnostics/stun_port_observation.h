#pragma once
// STUN outside any peer connection: a server name to one global address (c-ares), the interface of a
// local address, a UDP socket pinned to both, and the port observation: two default servers asked from
// one socket; one public address with a different, stable port toward each (a mapping that depends on
// the destination) gives that address. Every wait is bounded by the worker's deadline and polled in
// slices of at most 50 ms, so that a cancel is seen quickly. Nothing here throws or logs.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/setting_key.h"
#include "base/task.h"
#include "diagnostics/stun_binding.h"

namespace vexa::diagnostics {

// The STUN servers a person set (none is built in: each runs their own, as `vexa-push-gateway setup`
// makes it): the primary on its port (3478 unless set), which connections use; the secondary on 3478
// (IPv4 and IPv6) and the tertiary on 19302 (IPv4), which only the diagnostics ask. A trailing dot is
// allowed. An empty primary means no STUN server: connections offer host candidates only.
inline constexpr SettingKey<std::string_view> primarySTUNHost{"stun.primaryHost", ""};
inline constexpr SettingKey<std::int64_t> primarySTUNPort{"stun.primaryPort", 3478};
inline constexpr SettingKey<std::string_view> secondarySTUNHost{"stun.secondaryHost", ""};
inline constexpr SettingKey<std::string_view> tertiarySTUNHost{"stun.tertiaryHost", ""};

struct STUNPortObservation {
    using Endpoint = STUNEndpoint;
    using Instant = std::chrono::steady_clock::time_point;

    // System uptime as a run's deadline, waits and pacing read it; tests give one that moves when told
    // (both functions are called from the run's thread).
    struct Uptime {
        std::function<Instant()> now;
        std::function<void(std::chrono::steady_clock::duration)> sleep;
        static Uptime system();
    };

    // One run's cancel flag and deadline, shared by its steps and whoever cancels it.
    class Worker {
    public:
        explicit Worker(std::chrono::milliseconds budget, Uptime uptime = Uptime::system())
            : uptime_(std::move(uptime)), deadline_(uptime_.now() + budget) {}
        void cancel() {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        bool isCancelled() const {
            std::lock_guard lock(mutex_);
            return cancelled_;
        }
        Instant deadline() const { return deadline_; }
        Instant now() const { return uptime_.now(); }
        void sleep(std::chrono::steady_clock::duration duration) const { uptime_.sleep(duration); }
        // Cancelled, or the deadline reached.
        bool stopped() const { return isCancelled() || now() >= deadline_; }

    private:
        mutable std::mutex mutex_;
        bool cancelled_ = false;
        const Uptime uptime_;
        const Instant deadline_;
    };

    // The two servers the observation asks, and where their names are asked: "address:port" name servers
    // separated by commas, or empty for the system's resolver configuration.
    struct Servers {
        std::string secondary;
        std::string tertiary;
        std::string nameServers;
        static Servers of(const UserDefaults& defaults);
    };

    static constexpr std::chrono::milliseconds observationBudget{2000};
    static constexpr std::chrono::milliseconds bindingBudget{600};
    static constexpr std::chrono::milliseconds slice{50};
    static constexpr std::uint16_t secondaryPort = 3478;
    static constexpr std::uint16_t tertiaryPort = 19302;
    static constexpr int concurrentObservations = 2;

    // One poll of at most 50 ms (less when `cap` or the deadline is nearer). An empty or interrupted poll
    // re-checks the cancel flag; a poll error, a passed deadline or a cancel stops the wait.
    enum class Slice { ready, empty, stop };
    static Slice pollSlice(std::vector<pollfd>& fds, Instant deadline, const Worker& worker,
                           std::chrono::milliseconds cap = slice);

    // The answer's addresses in order, each replacing the one before (an unusable one clears a usable
    // one): the last decides. `family` is AF_INET or AF_INET6. Blocking.
    static std::optional<Endpoint> resolve(const std::string& host, std::uint16_t port, int family,
                                           std::optional<Instant> ownDeadline, const Worker& worker,
                                           const std::string& nameServers = {});
    // The one up interface holding the address; none when none or several do.
    static std::optional<unsigned> interfaceIndex(const std::string& local);
    // An IPv4 UDP socket bound to the address (port 0) and pinned to the interface; -1 on failure. The
    // caller closes it.
    static int boundSocket(const std::string& local, unsigned index);
    // One Binding request and its IPv4 mapped endpoint, waiting at most 0.6 s. Blocking.
    static std::optional<Endpoint> mappedEndpoint(int socket, const std::string& server, std::uint16_t port,
                                                  const Worker& worker);
    // A, B, A, B from one socket: one address, two ports, both stable.
    static std::optional<std::string> compareMappings(const Endpoint& a, const Endpoint& b, const Worker& worker,
                                                      int socket);
    // The whole observation, route checks included. Blocking.
    static std::optional<std::string> observe(const Worker& worker, const Servers& servers);
    // On its own thread; none at once when two observations already run or the task is cancelled.
    static Task<std::optional<std::string>> differingPortsAddress(Servers servers);
};

}  // namespace vexa::diagnostics
