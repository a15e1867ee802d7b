#pragma once
// The personal device directory in the user's private cloud database. Each instance opens its container
// once and binds itself to the account of its first check: once another account is signed in, every
// operation fails with "cloud.account.changed" and the owner makes a new instance. Every cloud access
// runs through the retry policy, which reruns a refused save from the fetch.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "directory/personal_device_directory_store.h"
#include "platform/cloud/cloud_database.h"

namespace vexa::directory {

class CloudPersonalDeviceDirectory final : public PersonalDeviceDirectoryStore,
                                           public PersonalDeviceDirectoryManaging,
                                           public std::enable_shared_from_this<CloudPersonalDeviceDirectory> {
public:
    struct Environment {
        std::function<std::shared_ptr<platform::cloud::CloudDatabase>()> openContainer;
        std::shared_ptr<Clock> clock;
    };
    // Make instances with std::make_shared: operations keep the directory alive while they run.
    // On the database that `accountSettings` configure for `cloudContainerIdentifier()`.
    explicit CloudPersonalDeviceDirectory(std::shared_ptr<UserDefaults> accountSettings);
    explicit CloudPersonalDeviceDirectory(Environment environment);

    Task<std::vector<PersonalDevice>> devices() override;
    Task<std::vector<PersonalDevice>> removeDevice(std::string id) override;
    Task<std::vector<PersonalDevice>> publish(PersonalDevice device,
                                              std::optional<platform::crypto::Ed25519PrivateKey> signingKey) override;
    Task<PersonalDeviceExchange> createExchange(Uuid id, std::string source, std::string target,
                                                std::string sourceCode) override;
    Task<std::optional<PersonalDeviceExchange>> pendingExchange(std::string deviceID) override;
    Task<PersonalDeviceExchange> respond(PersonalDeviceExchange exchange, std::string targetCode) override;
    Task<PersonalDeviceExchange> approve(PersonalDeviceExchange exchange, std::string deviceID) override;
    Task<void> cancel(PersonalDeviceExchange exchange, std::string deviceID) override;
    Task<bool> retireLegacyShares() override;
    // "cloud.account.changed" once another account than the first one seen is signed in.
    Task<void> verifyAccount();

    // For the operations; not for callers.
    std::shared_ptr<platform::cloud::CloudDatabase> container();
    const std::shared_ptr<Clock>& clock() const { return environment_.clock; }
    void recordAccount(const std::string& account);
    const std::optional<std::string>& account() const { return account_; }
    const Environment& environment() const { return environment_; }

private:
    Environment environment_;
    std::shared_ptr<platform::cloud::CloudDatabase> container_;
    std::optional<std::string> account_;
};

}  // namespace vexa::directory
