#pragma once
// The user's private cloud database: records of a type and a name with typed fields, one private
// database per account and container, fetched one at a time and saved only when the server copy is
// unchanged. Two backends serve it: a folder (the embedded default, also good for a synced folder) and
// a WebDAV server such as the user's own Nextcloud. Every operation is a task on the main thread.
#include <compare>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/setting_key.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"

namespace vexa::platform::cloud {

// The numbers are the platform's published ones, so that retry and error policies read the same here.
enum class CloudErrorCode : int {
    internalError = 1,
    partialFailure = 2,
    networkUnavailable = 3,
    networkFailure = 4,
    badContainer = 5,
    serviceUnavailable = 6,
    requestRateLimited = 7,
    missingEntitlement = 8,
    notAuthenticated = 9,
    permissionFailure = 10,
    unknownItem = 11,
    invalidArguments = 12,
    serverRecordChanged = 14,
    serverRejectedRequest = 15,
    operationCancelled = 20,
    zoneBusy = 23,
    badDatabase = 24,
    quotaExceeded = 25,
    zoneNotFound = 26,
    limitExceeded = 27,
    accountTemporarilyUnavailable = 36,
};

// A failure of the cloud database: a code, the text shown for it, the seconds after which the server
// asks to be tried again, and for a partial failure the error of each record (keyed by record name).
class CloudError : public std::runtime_error {
public:
    CloudError(CloudErrorCode code, std::string description, std::optional<double> retryAfter = std::nullopt,
               std::map<std::string, std::exception_ptr> partialErrors = {});
    int code() const { return code_; }
    CloudErrorCode errorCode() const { return static_cast<CloudErrorCode>(code_); }
    const std::string& localizedDescription() const { return description_; }
    std::optional<double> retryAfter() const { return retryAfter_; }
    const std::map<std::string, std::exception_ptr>& partialErrors() const { return partialErrors_; }

    // Any code, also one this build does not name.
    static CloudError withCode(int code, std::string description, std::optional<double> retryAfter = std::nullopt);

private:
    int code_;
    std::string description_;
    std::optional<double> retryAfter_;
    std::map<std::string, std::exception_ptr> partialErrors_;
};

// The cloud error held by `error`, or null when it holds another kind of error.
const CloudError* asCloudError(const std::exception_ptr& error);

enum class AccountStatus : int {
    couldNotDetermine = 0,
    available = 1,
    restricted = 2,
    noAccount = 3,
    temporarilyUnavailable = 4,
};

// Records live in the database's one default zone, so a record id is its name.
struct RecordID {
    std::string recordName;
    auto operator<=>(const RecordID&) const = default;
};

// 1 to 255 characters of letters, digits, ".", "_" and "-", not starting with ".": a record name is also
// a file or resource name in the backends.
bool isValidRecordName(const std::string& name);

using CloudValue = std::variant<std::string, Date, Bytes, std::int64_t, double>;

class CloudRecord {
public:
    CloudRecord(std::string recordType, RecordID id) : type_(std::move(recordType)), id_(std::move(id)) {}

    const std::string& recordType() const { return type_; }
    const RecordID& recordID() const { return id_; }
    // The server's version of this copy; none for a record that the server has not seen.
    const std::optional<std::string>& changeTag() const { return changeTag_; }
    void setChangeTag(std::optional<std::string> tag) { changeTag_ = std::move(tag); }

    const CloudValue* value(const std::string& key) const;
    const std::string* text(const std::string& key) const { return get<std::string>(key); }
    const Date* date(const std::string& key) const { return get<Date>(key); }
    const Bytes* bytes(const std::string& key) const { return get<Bytes>(key); }
    bool has(const std::string& key) const { return fields_.contains(key); }
    void set(const std::string& key, CloudValue value) { fields_[key] = std::move(value); }
    void remove(const std::string& key) { fields_.erase(key); }
    const std::map<std::string, CloudValue>& fields() const { return fields_; }

    bool operator==(const CloudRecord&) const = default;

private:
    template <typename T>
    const T* get(const std::string& key) const {
        auto v = value(key);
        return v ? std::get_if<T>(v) : nullptr;
    }
    std::string type_;
    RecordID id_;
    std::optional<std::string> changeTag_;
    std::map<std::string, CloudValue> fields_;
};

// Per record of a save: the saved copy (with its new change tag) or its error.
using SaveResult = std::variant<CloudRecord, CloudError>;
using SaveResults = std::map<RecordID, SaveResult>;

// One container's private database of the signed-in account.
class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;

    virtual const std::string& containerIdentifier() const = 0;
    virtual Task<AccountStatus> accountStatus() = 0;
    // The signed-in account's id; fails with notAuthenticated when no account is signed in.
    virtual Task<std::string> userRecordID() = 0;
    // Fails with unknownItem when there is no such record.
    virtual Task<CloudRecord> fetchRecord(RecordID id) = 0;
    // Saves each record only if the server copy is unchanged since it was fetched (a record without a
    // change tag only if the server has none); not atomic: each record has its own result. A conflict
    // is the result serverRecordChanged. Failures of the whole request are thrown.
    virtual Task<SaveResults> saveRecords(std::vector<CloudRecord> records) = 0;
};

// Settings that choose and configure the cloud database (the standard user defaults).
namespace settings {
inline constexpr SettingKey<std::string_view> backend{"cloud.backend", "folder"};  // or "webdav"
inline constexpr SettingKey<std::string_view> folderPath{"cloud.folder.path", ""};  // empty: $XDG_DATA_HOME/vexa/cloud
inline constexpr SettingKey<std::string_view> folderAccount{"cloud.folder.account", ""};
// The collection that holds the containers.
inline constexpr SettingKey<std::string_view> webdavURL{"cloud.webdav.url", ""};
inline constexpr SettingKey<std::string_view> webdavUser{"cloud.webdav.user", ""};  // its password is in the Secret Service
}  // namespace settings

// Whether the settings name a usable cloud database: the folder backend with an account, or the WebDAV
// backend with an address and a user. The cloud route is on only then.
bool isCloudDatabaseConfigured(const UserDefaults& defaults);

// The container's private database as the settings describe it at the time of each operation: a change
// of backend, folder, account, address or user is seen by the next operation as another account.
std::shared_ptr<CloudDatabase> openCloudDatabase(std::string containerIdentifier,
                                                 std::shared_ptr<UserDefaults> defaults,
                                                 std::shared_ptr<Clock> clock = Clock::system());

// Calls `changed` on the main thread after a setting that names the cloud account changes.
[[nodiscard]] Subscription observeCloudAccountChanges(const std::shared_ptr<UserDefaults>& defaults,
                                                      std::function<void()> changed);

}  // namespace vexa::platform::cloud
