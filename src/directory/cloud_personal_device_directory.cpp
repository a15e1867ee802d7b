#include "directory/cloud_personal_device_directory.h"

#include "signaling/cloud_retry.h"

namespace vexa::directory {

CloudPersonalDeviceDirectory::CloudPersonalDeviceDirectory() : CloudPersonalDeviceDirectory(Environment{}) {}

CloudPersonalDeviceDirectory::CloudPersonalDeviceDirectory(Environment environment)
    : environment_(std::move(environment)) {
    if (!environment_.clock) environment_.clock = Clock::system();
    if (!environment_.openContainer)
        environment_.openContainer = [] { return platform::cloud::openCloudDatabase(cloudContainerIdentifier()); };
}

std::shared_ptr<platform::cloud::CloudDatabase> CloudPersonalDeviceDirectory::container() {
    if (!container_) container_ = environment_.openContainer();
    return container_;
}

void CloudPersonalDeviceDirectory::recordAccount(const std::string& account) {
    if (account_ && *account_ != account) throw CloudSignalStoreError(CloudSignalStoreFailure::accountChanged);
    account_ = account;
}

namespace {
Task<std::vector<PersonalDevice>> emptyRoster() { co_return std::vector<PersonalDevice>{}; }
}  // namespace

Task<std::vector<PersonalDevice>> CloudPersonalDeviceDirectory::devices() { return emptyRoster(); }
Task<std::vector<PersonalDevice>> CloudPersonalDeviceDirectory::removeDevice(std::string) { return emptyRoster(); }
Task<std::vector<PersonalDevice>> CloudPersonalDeviceDirectory::publish(
    PersonalDevice, std::optional<platform::crypto::Ed25519PrivateKey>) {
    return emptyRoster();
}
Task<PersonalDeviceExchange> CloudPersonalDeviceDirectory::createExchange(Uuid, std::string, std::string, std::string) {
    throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::invalidDevice);
}
Task<std::optional<PersonalDeviceExchange>> CloudPersonalDeviceDirectory::pendingExchange(std::string) {
    co_return std::nullopt;
}
Task<PersonalDeviceExchange> CloudPersonalDeviceDirectory::respond(PersonalDeviceExchange, std::string) {
    throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::replaced);
}
Task<PersonalDeviceExchange> CloudPersonalDeviceDirectory::approve(PersonalDeviceExchange, std::string) {
    throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::replaced);
}
Task<void> CloudPersonalDeviceDirectory::cancel(PersonalDeviceExchange, std::string) { co_return; }
Task<bool> CloudPersonalDeviceDirectory::retireLegacyShares() { co_return true; }
Task<void> CloudPersonalDeviceDirectory::verifyAccount() { co_return; }

}  // namespace vexa::directory
