#pragma once
// What both screens of a personal pairing show: the comparison code of an exchange, derived from its id
// and the two public-key texts exactly as the target's inbox holds them, so that the codes agree exactly
// when both devices saw the same two keys for the same exchange.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/task.h"
#include "directory/personal_device.h"
#include "directory/personal_device_directory_store.h"

namespace vexa::session {

// Six groups of four upper-case hex digits joined by single blanks (29 characters): the first 12 bytes of
// SHA-256 over "VEXA.personal.pairing.v1", the id, the source's and the target's key text, one per line.
std::string personalComparisonCode(const Uuid& id, std::string_view sourceCode, std::string_view targetCode);

// The exchange this device shows and the one pairing action that may run.
struct PersonalPairingState {
    std::optional<directory::PersonalDeviceExchange> exchange;
    std::optional<Uuid> approvedID;           // the exchange this device approved
    std::optional<Uuid> dismissedExchangeID;  // ignored when it shows up in an inbox again
    TaskHandle action;
    std::optional<std::string> actionPeer;  // the device the running action concerns
    // The directory store of discovery, and whether this device's entry is known to be current.
    std::shared_ptr<directory::PersonalDeviceDirectoryStore> store;
    bool published = false;
};

}  // namespace vexa::session
