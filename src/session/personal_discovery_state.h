#pragma once
// What personal discovery keeps between passes: the directory store, the name it publishes, when the
// roster was last read, and its tasks. Main thread only; at most one poll, one share retirement and
// one pairing action at a time (an action pauses the poll).
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "directory/personal_device_directory_store.h"

namespace vexa::session {

struct PersonalDiscoveryState {
    directory::PersonalDeviceDirectoryFactory factory;  // none: discovery never gets a store
    // Fixed delay between passes; also makes every pass read the roster.
    std::optional<Duration> pollInterval;
    std::shared_ptr<directory::PersonalDeviceDirectoryStore> store;
    std::optional<std::string> deviceName;
    bool isActive = false;
    // Continuous time of the last successful publish or read; none is the distant past.
    std::optional<Duration> lastRosterRead;
    // This device's entry is in the roster with the current name and revocations.
    bool published = false;
    TaskHandle poll;
    TaskHandle shareRetirement;
    // Continuous time before which retirement is not tried; none is the distant past.
    std::optional<Duration> nextRetirementAttempt;
    bool sharesRetired = false;  // the distant future: not tried again until a reset
    TaskHandle action;
    std::optional<std::string> actionPeer;
    std::optional<directory::PersonalDeviceExchange> exchange;
    std::optional<Uuid> approvedID;
    std::optional<Uuid> dismissedExchangeID;

    PersonalDiscoveryState() = default;
    PersonalDiscoveryState(const PersonalDiscoveryState&) = delete;
    PersonalDiscoveryState& operator=(const PersonalDiscoveryState&) = delete;
    ~PersonalDiscoveryState() {
        poll.cancel();
        shareRetirement.cancel();
        action.cancel();
    }
};

}  // namespace vexa::session
