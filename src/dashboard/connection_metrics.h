#pragma once
// Live figures of one peer connection, shared by every view of it: one object per transport, sampling
// once a second while at least one view observes it and asking nothing otherwise.
#include <map>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "transport/connection_statistics.h"
#include "transport/transport.h"

namespace vexa::session {
class LinkStatus;
}
namespace vexa::guest {
class GuestConnectionModel;
}

namespace vexa::dashboard {

class ConnectionMetrics : public std::enable_shared_from_this<ConnectionMetrics> {
public:
    // The registry's object for the transport, made on first use and kept while the transport lives. The
    // object holds its transport weakly.
    static std::shared_ptr<ConnectionMetrics> forTransport(const std::shared_ptr<transport::Transport>& transport,
                                                           std::shared_ptr<Clock> clock = Clock::system());
    // The object of the session's transport; none while the session has no WebRTC transport.
    static std::shared_ptr<ConnectionMetrics> forSession(const session::LinkStatus& session,
                                                         std::shared_ptr<Clock> clock = Clock::system());
    // The object of the guest connection's transport.
    static std::shared_ptr<ConnectionMetrics> forGuestConnection(const guest::GuestConnectionModel& model,
                                                                 std::shared_ptr<Clock> clock = Clock::system());
    ~ConnectionMetrics();
    ConnectionMetrics(const ConnectionMetrics&) = delete;
    ConnectionMetrics& operator=(const ConnectionMetrics&) = delete;

    // Every pass assigns both, changed or not.
    Published<std::optional<transport::ConnectionStatistics>> sample;
    Published<bool> failed{false};

    std::shared_ptr<transport::Transport> transport() const { return transport_.lock(); }
    bool isSampling() const { return task_.has_value(); }
    bool wantsLANAddresses() const;

    // Registers (or re-registers) an observer; the first one starts sampling at once.
    void observe(const Uuid& id, bool includeLANAddresses);
    // The last observer to leave stops sampling; a request in flight then publishes nothing.
    void stopObserving(const Uuid& id);

private:
    ConnectionMetrics(std::shared_ptr<transport::Transport> transport, std::shared_ptr<Clock> clock);
    static Task<void> run(std::shared_ptr<ConnectionMetrics> self);

    std::weak_ptr<transport::Transport> transport_;
    std::shared_ptr<Clock> clock_;
    std::map<Uuid, bool> observers_;
    std::optional<TaskHandle> task_;
};

// One view's registration: observes while the view is on screen and enabled, under an id of its own.
class MetricsObservation {
public:
    MetricsObservation(std::shared_ptr<ConnectionMetrics> metrics, bool enabled, bool includeLANAddresses);
    ~MetricsObservation();
    MetricsObservation(const MetricsObservation&) = delete;
    MetricsObservation& operator=(const MetricsObservation&) = delete;

    const std::shared_ptr<ConnectionMetrics>& metrics() const { return metrics_; }
    const Uuid& id() const { return id_; }
    // The view went on screen (true) or left it (false).
    void setVisible(bool visible);
    void setEnabled(bool enabled);

private:
    void apply();
    std::shared_ptr<ConnectionMetrics> metrics_;
    bool enabled_;
    bool includeLANAddresses_;
    bool visible_ = false;
    Uuid id_ = Uuid::random();
};

}  // namespace vexa::dashboard
