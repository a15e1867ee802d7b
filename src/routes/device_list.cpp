// The dashboard's device list: which targets are shown, in which order, with which badge.
#include <algorithm>

#include "routes/outgoing_connections.h"
#include "session/own_device.h"

namespace vexa::routes {

using session::Phase;

// A missing model and a link at rest both come down to the registered flag. deviceListEntries
// casts the result to int and sorts by it, so reordering the enumerators reorders the list.
OutgoingDeviceState outgoingDeviceState(const session::OwnDevice* model, bool registered) {
    if (model) {
        switch (model->linkPhase().get()) {
            case Phase::connected:
                return OutgoingDeviceState::connected;
            case Phase::preparingOffer:
            case Phase::awaitingAnswer:
            case Phase::preparingAnswer:
            case Phase::connecting:
            case Phase::resetting:
                return OutgoingDeviceState::working;
            case Phase::idle:
            case Phase::ended:
                // A link at rest still counts as working while its cloud exchange is busy.
                if (model->cloudExchange().busy().get()) return OutgoingDeviceState::working;
                break;
        }
    }
    return registered ? OutgoingDeviceState::ready : OutgoingDeviceState::unregistered;
}

std::vector<OutgoingConnections::Target> OutgoingConnections::deviceListEntries() const {
    const bool direct = !enabledDirectRoutes().empty();
    std::vector<Target> entries;
    for (const auto& target : targets()) {
        // With a direct route enabled nothing is filtered out. Otherwise a registered target that
        // can't use the cloud needs a push route or a link under way to stay in the list.
        if (direct || !target.registered || target.canConnectUsingCloud) {
            entries.push_back(target);
            continue;
        }
        bool pushRoute = false;
        // A throw here counts as no push route, so one target can't abort the whole list.
        try {
            pushRoute = ownDevice()->pushExchange().route(target.id, signaling::RouteDirection::outgoing).has_value();
        } catch (...) {}
        if (pushRoute) {
            entries.push_back(target);
            continue;
        }
        auto l = link(target.id);
        const auto* model = l ? deviceOf(*l) : nullptr;
        if (!model) continue;
        const auto phase = model->linkPhase().get();
        if (model->cloudExchange().busy().get() || (phase != Phase::idle && phase != Phase::ended))
            entries.push_back(target);
    }
    auto state = [this](const Target& t) {
        auto l = link(t.id);
        return static_cast<int>(outgoingDeviceState(l ? deviceOf(*l) : nullptr, t.registered));
    };
    // Stability keeps the order of targets() among equal states. The state is looked up again at
    // each comparison, so it must not change during the sort.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Target& a, const Target& b) { return state(a) < state(b); });
    return entries;
}

}  // namespace vexa::routes
