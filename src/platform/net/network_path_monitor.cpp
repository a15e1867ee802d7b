/*
 * Forwards GNetworkMonitor's availability to one callback: start() connects the change signal and
 * queues an idle source that delivers the current state, and the destructor removes both. These
 * hold a plain pointer to the monitor, so it must be destroyed on the thread that runs the main
 * loop.
 */
#include "platform/net/network_path_monitor.h"

#include <gio/gio.h>

namespace vexa::platform::net {

std::shared_ptr<NetworkPathMonitor> NetworkPathMonitor::start(std::function<void(bool)> update) {
    auto monitor = std::shared_ptr<NetworkPathMonitor>(new NetworkPathMonitor());
    monitor->update_ = std::move(update);
    GNetworkMonitor* gmonitor = g_network_monitor_get_default();
    monitor->monitor_ = g_object_ref(gmonitor);
    monitor->handler_ = g_signal_connect(
        gmonitor, "network-changed",
        G_CALLBACK(+[](GNetworkMonitor* m, gboolean available, gpointer self) { onChanged(m, available, self); }),
        monitor.get());
    // The current path arrives first, on the next turn of the loop.
    monitor->initial_ = g_idle_add(
        +[](gpointer self) -> gboolean {
            auto* m = static_cast<NetworkPathMonitor*>(self);
            // Returning G_SOURCE_REMOVE ends the source, so its id is cleared to keep the
            // destructor from removing it again.
            m->initial_ = 0;
            if (m->update_) m->update_(m->isSatisfied());
            return G_SOURCE_REMOVE;
        },
        monitor.get());
    return monitor;
}

NetworkPathMonitor::~NetworkPathMonitor() {
    // Still non-zero when the monitor is destroyed before the loop turned; the idle callback would
    // otherwise use a dead pointer.
    if (initial_) g_source_remove(initial_);
    if (monitor_) {
        g_signal_handler_disconnect(monitor_, handler_);
        g_object_unref(monitor_);
    }
}

bool NetworkPathMonitor::isSatisfied() const {
    return monitor_ && g_network_monitor_get_network_available(G_NETWORK_MONITOR(monitor_));
}

void NetworkPathMonitor::onChanged(void*, int available, void* self) {
    auto* m = static_cast<NetworkPathMonitor*>(self);
    if (m->update_) m->update_(available != 0);
}

}  // namespace vexa::platform::net
