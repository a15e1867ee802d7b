/*
 * Gives directory tests a device with freshly generated keys and a database wrapper that passes
 * calls through to another database while counting record reads, saves and account lookups. A test
 * puts the wrapper around an opened database, hands it to the code under test and then reads the
 * public counters, clearing them between its setup and the step it measures. A one-time hook lets
 * a test act just before a save goes through.
 */
#pragma once
// For tests of the personal directory: the real cloud database with its calls counted, devices with
// real keys, and a configured backend (folder or the WebDAV test server) in user defaults.
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "directory/personal_device.h"
#include "platform/cloud/cloud_database.h"
#include "platform/crypto/keys.h"
#include "protocol/connection_keys.h"

namespace vexa::directory::testing {

inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::filesystem::path scratchFolder(const std::string& prefix) {
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) / (prefix + "-" + Uuid::random().string());
    std::filesystem::create_directories(dir);
    return dir;
}

// A device with a signing key and the key text and fingerprint that follow from it.
struct TestDevice {
    // Both keys are drawn once, when the object is made, so id, code and entry agree for the life
    // of one device.
    platform::crypto::Ed25519PrivateKey signing = platform::crypto::Ed25519PrivateKey::generate();
    Bytes agreement = randomBytes(32);
    // The raw signing key comes first, then the 32 agreement bytes: 32 + 32 = 64 bytes for
    // Ed25519. The fingerprint and the key text both depend on this order.
    Bytes key() const {
        Bytes data = signing.publicKey().raw();
        data.insert(data.end(), agreement.begin(), agreement.end());
        return data;
    }
    std::string id() const { return protocol::keyFingerprint(key()); }
    std::string code() const { return std::string(records::kKeyTextPrefix) + base64Encode(key()); }
    PersonalDevice entry(std::string name, PersonalDeviceKind kind = PersonalDeviceKind::mac) const {
        return PersonalDevice{id(), std::move(name), kind, std::nullopt, ProtocolVersionList{1}, std::nullopt};
    }
};

// The real database, each kind of call counted, with a hook that runs once before the next save.
class ObservedDatabase final : public platform::cloud::CloudDatabase {
public:
    explicit ObservedDatabase(std::shared_ptr<platform::cloud::CloudDatabase> inner) : inner_(std::move(inner)) {}
    const std::string& containerIdentifier() const override { return inner_->containerIdentifier(); }
    Task<platform::cloud::AccountStatus> accountStatus() override { return inner_->accountStatus(); }
    Task<std::string> userRecordID() override {
        ++accountChecks;
        return inner_->userRecordID();
    }
    Task<platform::cloud::CloudRecord> fetchRecord(platform::cloud::RecordID id) override {
        // Counted when the call is made, so a read that later fails counts too.
        ++fetches[id.recordName];
        return inner_->fetchRecord(std::move(id));
    }
    Task<platform::cloud::SaveResults> saveRecords(std::vector<platform::cloud::CloudRecord> records) override {
        ++saves;
        // The exchange empties the hook before the save starts, so a save made by the hook itself
        // does not run it again.
        return saveAfterHook(inner_, std::move(records), beforeSave ? std::exchange(beforeSave, nullptr) : nullptr);
    }
    int fetchCount() const {
        int n = 0;
        for (const auto& [name, count] : fetches) n += count;
        return n;
    }
    // With three reads of one record and one of another this gives 3, where fetchCount gives 4; a
    // result above 1 shows a repeated read.
    int mostFetchesOfOneRecord() const {
        int n = 0;
        for (const auto& [name, count] : fetches) n = std::max(n, count);
        return n;
    }
    // A hook still waiting in beforeSave stays in place.
    void resetCounts() {
        fetches.clear();
        saves = 0;
        accountChecks = 0;
    }
    const std::shared_ptr<platform::cloud::CloudDatabase>& inner() const { return inner_; }

    std::map<std::string, int> fetches;
    int saves = 0;
    int accountChecks = 0;
    std::function<Task<void>()> beforeSave;

private:
    // Static, with its arguments by value: the coroutine keeps the database and the hook alive
    // without needing the wrapper. If the hook throws, nothing is saved.
    static Task<platform::cloud::SaveResults> saveAfterHook(std::shared_ptr<platform::cloud::CloudDatabase> inner,
                                                            std::vector<platform::cloud::CloudRecord> records,
                                                            std::function<Task<void>()> hook) {
        if (hook) co_await hook();
        co_return co_await inner->saveRecords(std::move(records));
    }
    std::shared_ptr<platform::cloud::CloudDatabase> inner_;
};

}  // namespace vexa::directory::testing
