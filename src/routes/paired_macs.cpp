/*
 * Narrows the outgoing targets to computers: one overload is a plain filter over lists, and the
 * other feeds it the connections' targets, their own device's directory and a lookup of its stored
 * push routes.
 */
#include "routes/paired_macs.h"

#include <algorithm>

#include "session/own_device.h"

namespace vexa::routes {

std::vector<OutgoingConnections::Target> pairedMacs(const std::vector<OutgoingConnections::Target>& targets,
                                                    const std::vector<directory::PersonalDevice>& roster,
                                                    const std::function<bool(const std::string& id)>& hasPushRoute) {
    std::vector<OutgoingConnections::Target> macs;
    for (const auto& target : targets) {
        if (!target.registered) continue;
        auto listed = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == target.id; });
        // The roster's kind decides alone when it lists the target; the route is asked only for an
        // unlisted one. With an empty hasPushRoute, an unlisted target counts as a Mac.
        const bool mac = listed != roster.end() ? listed->kind == directory::PersonalDeviceKind::mac
                                                : !(hasPushRoute && hasPushRoute(target.id));
        if (mac) macs.push_back(target);
    }
    return macs;
}

bool hasOnlyIncomingPushRoute(const session::OwnDevice& own, const std::string& id) {
    return own.pushExchange().hasOnlyIncomingRoute(id);
}

std::vector<OutgoingConnections::Target> pairedMacs(const OutgoingConnections& connections) {
    auto* own = connections.ownDevice();
    if (!own) return {};
    return pairedMacs(connections.targets(), own->personalDirectory().devices().get(),
                      [own](const std::string& id) { return hasOnlyIncomingPushRoute(*own, id); });
}

}  // namespace vexa::routes
