// The devices a peer is checked against when it asks to be answered: the listed devices are the owner's.
#include "session/session_model.h"

namespace vexa::session {

std::set<std::string> SessionModel::listedTerminalDeviceIDs() const {
    if (auto owner = deviceListOwner.lock()) return owner->listedTerminalDeviceIDs();
    return {};
}

// The listed devices are the registered ones: a connected peer adds nothing.
void SessionModel::refreshListedTerminalDevices(const std::set<std::string>& fingerprints) { (void)fingerprints; }

}  // namespace vexa::session
