#include "dashboard/mac_connections.h"

#include "lan/lan_connection_monitor.h"
#include "routes/local_discovery.h"
#include "session/session_model.h"

namespace vexa::dashboard {

MacConnections::MacConnections(std::shared_ptr<session::SessionModel> model,
                               std::shared_ptr<workspace::TerminalWorkspace> workspace)
    : workspace_(std::move(workspace)),
      registered_(routes::OutgoingConnections::create(
          std::move(model), routes::LocalDiscovery::operations(std::make_shared<routes::LocalDiscovery>()),
          &lan::LANConnectionMonitor::shared())),
      guests_(std::make_shared<guest::OutgoingGuests>()) {
    auto changed = [this](const auto&) {
        objectWillChange_.emit();
        observeModels();
    };
    listObservations_.push_back(registered_->links.observe(changed));
    listObservations_.push_back(guests_->sessions.observe(changed));
    observeModels();
}

void MacConnections::observeModels() {
    modelObservations_.clear();
    auto announce = [this](const auto&) { objectWillChange_.emit(); };
    auto observeSession = [&](const std::shared_ptr<session::SessionModel>& m) {
        if (!m) return;
        modelObservations_.push_back(m->phase.observe(announce));
        modelObservations_.push_back(m->incoming.incomingRegisteredSessions.observe([this](const auto&) {
            objectWillChange_.emit();
            observeModels();
        }));
        for (const auto& incoming : m->incoming.incomingRegisteredSessions.get())
            if (incoming) modelObservations_.push_back(incoming->phase.observe(announce));
    };
    observeSession(registered_->setup());
    for (const auto& link : registered_->links.get()) observeSession(link.model);
    for (const auto& guest : guests_->sessions.get())
        if (guest.model) modelObservations_.push_back(guest.model->phase.observe(announce));
}

}  // namespace vexa::dashboard
