#include "dashboard/connection_metrics.h"

#include <vector>

#include "guest/guest_connection_model.h"
#include "session/link_status.h"

namespace vexa::dashboard {

namespace {

// One object per live transport, kept for as long as the transport lives so that every view of it, now or
// later, reads the same figures. An entry whose transport is gone is dropped at the next lookup (a new
// transport can come at a freed address). Never destroyed: its objects may hold tasks of the main loop.
struct Entry {
    std::weak_ptr<transport::Transport> transport;
    std::shared_ptr<ConnectionMetrics> metrics;
};
std::map<const transport::Transport*, Entry>& registry() {
    static auto* table = new std::map<const transport::Transport*, Entry>();
    return *table;
}

}  // namespace

std::shared_ptr<ConnectionMetrics> ConnectionMetrics::forTransport(
    const std::shared_ptr<transport::Transport>& transport, std::shared_ptr<Clock> clock) {
    if (!transport) return nullptr;
    auto& table = registry();
    std::vector<std::shared_ptr<ConnectionMetrics>> gone;  // released once the table is consistent again
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.transport.expired()) {
            gone.push_back(std::move(it->second.metrics));
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    if (auto it = table.find(transport.get()); it != table.end()) return it->second.metrics;
    auto made = std::shared_ptr<ConnectionMetrics>(new ConnectionMetrics(transport, std::move(clock)));
    table[transport.get()] = Entry{transport, made};
    return made;
}

std::shared_ptr<ConnectionMetrics> ConnectionMetrics::forSession(const session::LinkStatus& session,
                                                                 std::shared_ptr<Clock> clock) {
    return forTransport(session.connection(), std::move(clock));
}

std::shared_ptr<ConnectionMetrics> ConnectionMetrics::forGuestConnection(const guest::GuestConnectionModel& model,
                                                                         std::shared_ptr<Clock> clock) {
    return forTransport(model.transport.get(), std::move(clock));
}

ConnectionMetrics::ConnectionMetrics(std::shared_ptr<transport::Transport> transport, std::shared_ptr<Clock> clock)
    : transport_(std::move(transport)), clock_(std::move(clock)) {}

ConnectionMetrics::~ConnectionMetrics() {
    if (task_) task_->cancel();
}

bool ConnectionMetrics::wantsLANAddresses() const {
    for (const auto& [id, wants] : observers_)
        if (wants) return true;
    return false;
}

void ConnectionMetrics::observe(const Uuid& id, bool includeLANAddresses) {
    observers_[id] = includeLANAddresses;
    if (task_) return;
    task_ = spawn(run(shared_from_this()));
}

void ConnectionMetrics::stopObserving(const Uuid& id) {
    observers_.erase(id);
    if (!observers_.empty() || !task_) return;
    // The task ends at its next check; a newer observer starts a task of its own.
    task_->cancel();
    task_.reset();
}

// Holds the object strongly on purpose: an object that samples is never released. stopObserving ends it.
Task<void> ConnectionMetrics::run(std::shared_ptr<ConnectionMetrics> self) {
    std::optional<transport::ConnectionStatistics> previous;
    for (;;) {
        if (co_await isCancelled()) co_return;
        const bool wantsLAN = self->wantsLANAddresses();
        std::optional<transport::ConnectionStatistics> snapshot;
        bool requestFailed = false;
        auto transport = self->transport_.lock();
        if (!transport) co_return;  // the connection is gone: nothing more to sample
        try {
            auto request = transport->connectionStatistics(previous, wantsLAN);
            snapshot = co_await std::move(request);
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            requestFailed = true;
        }
        transport.reset();
        if (co_await isCancelled()) co_return;
        if (requestFailed) {
            self->sample.set(std::nullopt);
            self->failed.set(true);
            previous.reset();
        } else {
            self->sample.set(snapshot);
            self->failed.set(false);
            previous = std::move(snapshot);
        }
        co_await sleepFor(*self->clock_, std::chrono::seconds(1));
    }
}

MetricsObservation::MetricsObservation(std::shared_ptr<ConnectionMetrics> metrics, bool enabled,
                                       bool includeLANAddresses)
    : metrics_(std::move(metrics)), enabled_(enabled), includeLANAddresses_(includeLANAddresses) {}

MetricsObservation::~MetricsObservation() {
    if (metrics_) metrics_->stopObserving(id_);
}

void MetricsObservation::setVisible(bool visible) {
    visible_ = visible;
    apply();
}

void MetricsObservation::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    apply();
}

void MetricsObservation::apply() {
    if (!metrics_) return;
    if (visible_ && enabled_) metrics_->observe(id_, includeLANAddresses_);
    else metrics_->stopObserving(id_);
}

}  // namespace vexa::dashboard
