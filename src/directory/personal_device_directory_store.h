#pragma once
// What the session model and the directory settings use of the personal device directory. Every
// operation reads the records afresh; several may run at once on one store.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "directory/personal_device.h"
#include "platform/crypto/keys.h"

namespace vexa::directory {

// The directory settings: list the roster and remove entries from it.
class PersonalDeviceDirectoryManaging {
public:
    virtual ~PersonalDeviceDirectoryManaging() = default;
    virtual Task<std::vector<PersonalDevice>> devices() = 0;
    // The roster after the removal; other entries keep every key they had.
    virtual Task<std::vector<PersonalDevice>> removeDevice(std::string id) = 0;
};

// Personal discovery and pairing.
class PersonalDeviceDirectoryStore {
public:
    virtual ~PersonalDeviceDirectoryStore() = default;
    virtual Task<std::vector<PersonalDevice>> devices() = 0;
    // Stores this device's entry, signed with `signingKey` when one is given; the roster after it.
    virtual Task<std::vector<PersonalDevice>> publish(
        PersonalDevice device, std::optional<platform::crypto::Ed25519PrivateKey> signingKey) = 0;
    virtual Task<PersonalDeviceExchange> createExchange(Uuid id, std::string source, std::string target,
                                                        std::string sourceCode) = 0;
    virtual Task<std::optional<PersonalDeviceExchange>> pendingExchange(std::string deviceID) = 0;
    virtual Task<PersonalDeviceExchange> respond(PersonalDeviceExchange exchange, std::string targetCode) = 0;
    virtual Task<PersonalDeviceExchange> approve(PersonalDeviceExchange exchange, std::string deviceID) = 0;
    virtual Task<void> cancel(PersonalDeviceExchange exchange, std::string deviceID) = 0;
    // True when no legacy share is left to retire.
    virtual Task<bool> retireLegacyShares() = 0;
};

using PersonalDeviceDirectoryFactory = std::function<std::shared_ptr<PersonalDeviceDirectoryStore>()>;

}  // namespace vexa::directory
