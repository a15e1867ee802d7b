#pragma once
// This device's paired devices, their people and what each may do here.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/user_defaults.h"
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"
#include "protocol/terminal_frame.h"

namespace vexa::session {

struct TerminalNotificationRoute;
struct TerminalPeopleState;

// A change of the stored people, applied by the one update routine.
using PeopleChange = std::function<void(notifications::TerminalPeople&)>;

class DeviceTrust {
public:
    virtual ~DeviceTrust() = default;
    // The identity whose people apply: the device list owner's, else this one's own.
    virtual std::shared_ptr<pairing::PairingIdentity> peopleIdentity() const = 0;
    virtual std::set<std::string> registeredFingerprints() const = 0;
    virtual std::vector<std::string> pairedPeers() const = 0;
    virtual std::optional<std::string> customDeviceName(const std::string& device) const = 0;
    virtual notifications::ReceiverPermissions receiverPermissions(const std::string& device) const = 0;
    virtual notifications::TerminalPeople listedTerminalPeople() const = 0;
    virtual TerminalPeopleState& peopleState() = 0;
    virtual const TerminalPeopleState& peopleState() const = 0;
    virtual bool modifyTerminalPeople(const PeopleChange& change) = 0;
    virtual bool updateTerminalPeople(const std::string& device, const notifications::deviceChanges::Change& change) = 0;
    virtual bool updateTerminalPeopleFromSettings(const PeopleChange& change) = 0;
    virtual bool setTerminalNotificationsEnabled(bool enabled, const std::string& device) = 0;
    virtual std::optional<TerminalNotificationRoute> notificationRoute(
        const std::string& device, const std::optional<protocol::NotificationDestination>& action) const = 0;
    virtual const std::shared_ptr<UserDefaults>& cloudPreferences() const = 0;
    // Removes the device and ends every session with it; the error's text, none when all went well.
    virtual Task<std::optional<std::string>> unpair(std::string fingerprint, bool personal) = 0;
};

}  // namespace vexa::session
