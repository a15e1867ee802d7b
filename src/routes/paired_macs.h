#pragma once
// The paired computers this one can connect to: its registered targets that are computers rather than
// phones.
#include <functional>
#include <string>
#include <vector>

#include "directory/personal_device.h"
#include "routes/outgoing_connections.h"

namespace vexa::session {
class OwnDevice;
}

namespace vexa::routes {

// The registered targets that are Macs: by the personal directory's kind when it lists the target, else
// those with more than an incoming push route (which only a phone leaves).
std::vector<OutgoingConnections::Target> pairedMacs(const std::vector<OutgoingConnections::Target>& targets,
                                                    const std::vector<directory::PersonalDevice>& roster,
                                                    const std::function<bool(const std::string& id)>& hasPushRoute);
// The same for the connections' targets, the roster of their own model; none without a model.
std::vector<OutgoingConnections::Target> pairedMacs(const OutgoingConnections& connections);
// Only an incoming push route is stored for the device, none outgoing: it can reach this Mac but not be
// reached. Read from the stored routes alone, whatever the push switch and this device's registration; an
// unreadable route counts as none.
bool hasOnlyIncomingPushRoute(const session::OwnDevice& own, const std::string& id);

}  // namespace vexa::routes
