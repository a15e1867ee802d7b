#pragma once
// The clean-up of connection zones an earlier way of signalling left in the private cloud database:
// each zone "vexa-connection-<32 lower-case hex digits>" of the signed-in account had a zone-wide share
// opened to another device of the user. A pass deletes those shares (only shares typed for our own
// applications, or untyped) and nothing else. Every store operation runs through the cloud retry
// policy; the account is checked before the listing, around every deletion and at the end, so a switch
// of account ends the pass. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "platform/cloud/cloud_database.h"

namespace vexa::directory {

// The owner name that stands for the signed-in account, and the record name of a zone's share.
inline constexpr std::string_view kCurrentUserOwnerName = "__defaultOwner__";
inline constexpr std::string_view kZoneWideShareName = "cloudkit.zoneshare";
inline constexpr std::string_view kLegacyZonePrefix = "vexa-connection-";

struct CloudZoneID {
    std::string zoneName;
    std::string ownerName;
    auto operator<=>(const CloudZoneID&) const = default;
};

struct CloudZoneRecordID {
    std::string recordName;
    CloudZoneID zone;
    auto operator<=>(const CloudZoneRecordID&) const = default;
};

// Whether a zone is a legacy connection zone of the account `accountRecordName`.
bool isLegacyConnectionZone(const CloudZoneID& zone, const std::string& accountRecordName);
CloudZoneRecordID zoneWideShareID(const CloudZoneID& zone);

// What a fetch under a share id gives.
struct FetchedZoneRecord {
    CloudZoneRecordID id;
    bool isShare = false;
    // The share's "shareType" field: absent, a text, or a value of another kind.
    std::optional<std::variant<std::string, std::int64_t>> shareType;
};

// The share under `requested` may be deleted: ours (or untyped), and really the zone's share.
bool isRetirableShare(const FetchedZoneRecord& record, const CloudZoneRecordID& requested);
// Whether a cloud failure means the record (or its zone) is not there: unknown item, zone not found,
// user deleted zone; for a partial failure the error recorded for `recordName`.
bool isMissingItem(const std::exception_ptr& error, const std::string& recordName);

// The four operations a pass needs.
class LegacyCloudShareStore {
public:
    virtual ~LegacyCloudShareStore() = default;
    virtual Task<std::string> currentUserRecordID() = 0;
    // The account check, then the ids of every zone of the private database, in listed order.
    virtual Task<std::vector<CloudZoneID>> recordZoneIDs(std::string account) = 0;
    // Fails with "cloud.account.changed" when another account is signed in now.
    virtual Task<void> verifyAccount(std::string account) = 0;
    // Revokes one zone's share; sets `*found` once a retirable share was seen. Whether it is gone.
    virtual Task<bool> retireZoneShare(CloudZoneRecordID shareID, std::string account, std::shared_ptr<bool> found) = 0;
};

// The three operations above, written over a database's plain record requests.
class RecordLegacyShareStore : public LegacyCloudShareStore {
public:
    Task<std::vector<CloudZoneID>> recordZoneIDs(std::string account) override;
    Task<void> verifyAccount(std::string account) override;
    Task<bool> retireZoneShare(CloudZoneRecordID shareID, std::string account, std::shared_ptr<bool> found) override;

protected:
    virtual Task<std::vector<CloudZoneID>> allRecordZones() = 0;
    // Throws the database's error, also for a missing record.
    virtual Task<FetchedZoneRecord> fetch(CloudZoneRecordID id) = 0;
    virtual Task<void> remove(CloudZoneRecordID id) = 0;

private:
    Task<std::optional<FetchedZoneRecord>> fetchIfPresent(CloudZoneRecordID id);
};

// The store on this program's cloud databases: a folder or WebDAV collection holds one default zone and
// never held shares, so a pass finds no legacy zone.
class CloudDatabaseLegacyShareStore final : public RecordLegacyShareStore {
public:
    explicit CloudDatabaseLegacyShareStore(std::shared_ptr<platform::cloud::CloudDatabase> database);
    Task<std::string> currentUserRecordID() override;

protected:
    Task<std::vector<CloudZoneID>> allRecordZones() override;
    Task<FetchedZoneRecord> fetch(CloudZoneRecordID id) override;
    Task<void> remove(CloudZoneRecordID id) override;

private:
    std::shared_ptr<platform::cloud::CloudDatabase> database_;
};

struct LegacyShareSummary {
    int zones = 0;     // legacy zones examined
    int shares = 0;    // retirable shares found
    int revoked = 0;   // deleted and confirmed gone
    int failures = 0;  // still present after the deletion, or the zone's operation failed
    bool operator==(const LegacyShareSummary&) const = default;
};

// One pass. Fails with the error that ends it (the account, the listing, a cancellation, a changed
// account or the final check); then no summary is given.
Task<LegacyShareSummary> retireLegacyCloudShares(std::shared_ptr<LegacyCloudShareStore> store,
                                                 std::shared_ptr<Clock> clock);

}  // namespace vexa::directory
