// The devices shown in the device lists: a peer among them is answered whatever routes it stored.
#include "session/session_model.h"

namespace vexa::session {

std::set<std::string> SessionModel::listedTerminalDeviceIDs() const {
    if (auto owner = deviceListOwner.lock()) return owner->listedTerminalDeviceIDs();
    std::set<std::string> ids;
    for (const auto& person : listedTerminalPeople())
        for (const auto& device : person.devices) ids.insert(device.id);
    return ids;
}

// Stores only when some device of the set is not listed yet, so a peer seen again writes nothing.
void SessionModel::refreshListedTerminalDevices(const std::set<std::string>& fingerprints) {
    if (role != Role::mac || fingerprints.empty()) return;
    for (const auto& person : terminalAccess.terminalPeople.get())
        for (const auto& device : person.devices)
            if (fingerprints.contains(device.id) && device.isListed != true) {
                updateTerminalPeopleForListedDevices(fingerprints);
                return;
            }
}

}  // namespace vexa::session
