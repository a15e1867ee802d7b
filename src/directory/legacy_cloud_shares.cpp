/*
 * Walks the account's zones and revokes the zone-wide share of each one whose name and owner mark
 * it as a legacy connection zone. retireLegacyCloudShares reads the account once and hands that
 * name to the later store calls, which compare it with whoever is signed in at that moment. For
 * each zone, retireZoneShare checks the account, fetches, judges, checks again, deletes and
 * fetches once more. A failure in one zone is counted and the pass goes on, except for a
 * cancellation or a changed account, which end it.
 */
#include "directory/legacy_cloud_shares.h"

#include <set>

#include "signaling/cloud_retry.h"
#include "signaling/cloud_signal_store_error.h"

namespace vexa::directory {

using platform::cloud::CloudError;
using platform::cloud::CloudErrorCode;

namespace {

constexpr int kUserDeletedZone = 28;
constexpr std::string_view kOurShareTypes[] = {"dev.quenmor.vexa.mac", "dev.quenmor.vexa.phone"};

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool missingCode(int code) {
    return code == int(CloudErrorCode::unknownItem) || code == int(CloudErrorCode::zoneNotFound) ||
           code == kUserDeletedZone;
}

}  // namespace

bool isLegacyConnectionZone(const CloudZoneID& zone, const std::string& accountRecordName) {
    if (zone.ownerName != kCurrentUserOwnerName && zone.ownerName != accountRecordName) return false;
    const std::string_view name = zone.zoneName;
    // The prefix has 16 characters, so a matching name has exactly 48. With the length settled
    // here, the loop below sees exactly 32 characters.
    if (name.size() != kLegacyZonePrefix.size() + 32 || !name.starts_with(kLegacyZonePrefix)) return false;
    for (char c : name.substr(kLegacyZonePrefix.size()))
        if (!isLowerHex(c)) return false;
    return true;
}

CloudZoneRecordID zoneWideShareID(const CloudZoneID& zone) { return {std::string(kZoneWideShareName), zone}; }

bool isRetirableShare(const FetchedZoneRecord& record, const CloudZoneRecordID& requested) {
    // The whole id is compared, zone included: zone-wide shares have the same record name in every
    // zone, so the name alone would not tell them apart.
    if (requested.recordName != kZoneWideShareName || !record.isShare || record.id != requested) return false;
    if (!record.shareType) return true;
    // get_if gives null when the variant holds the integer, so a type that is not text is refused,
    // while an absent type was accepted above.
    const auto* text = std::get_if<std::string>(&*record.shareType);
    if (!text) return false;
    for (auto ours : kOurShareTypes)
        if (*text == ours) return true;
    return false;
}

bool isMissingItem(const std::exception_ptr& error, const std::string& recordName) {
    const CloudError* cloud = platform::cloud::asCloudError(error);
    if (!cloud) return false;
    if (cloud->errorCode() == CloudErrorCode::partialFailure) {
        // The outer code only tells that some items failed. A record with no entry of its own, or
        // whose entry is no CloudError, does not count as missing.
        auto it = cloud->partialErrors().find(recordName);
        if (it == cloud->partialErrors().end()) return false;
        const CloudError* item = platform::cloud::asCloudError(it->second);
        return item && missingCode(item->code());
    }
    return missingCode(cloud->code());
}

Task<void> RecordLegacyShareStore::verifyAccount(std::string account) {
    const std::string now = co_await currentUserRecordID();
    if (now != account) throw CloudSignalStoreError(CloudSignalStoreFailure::accountChanged);
    // Each account check is thereby also a point where a cancelled pass stops, including the one
    // just before a deletion.
    co_await checkCancellation();
}

Task<std::vector<CloudZoneID>> RecordLegacyShareStore::recordZoneIDs(std::string account) {
    co_await verifyAccount(account);
    auto zones = co_await allRecordZones();
    co_return std::move(zones);
}

Task<std::optional<FetchedZoneRecord>> RecordLegacyShareStore::fetchIfPresent(CloudZoneRecordID id) {
    std::optional<FetchedZoneRecord> record;
    std::exception_ptr failure;
    try {
        record = co_await fetch(id);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a missing record becomes an empty result. A network failure must stay an error, or
        // a share that still exists would pass for one already gone.
        if (isMissingItem(failure, id.recordName)) co_return std::nullopt;
        std::rethrow_exception(failure);
    }
    if (!record->isShare) throw CloudSignalStoreError(CloudSignalStoreFailure::invalidRecord);
    co_return std::move(record);
}

Task<bool> RecordLegacyShareStore::retireZoneShare(CloudZoneRecordID shareID, std::string account,
                                                   std::shared_ptr<bool> found) {
    co_await verifyAccount(account);
    auto record = co_await fetchIfPresent(shareID);
    if (!record) co_return true;
    if (!isRetirableShare(*record, shareID)) co_return false;
    *found = true;
    // The fetch may have suspended for a while, so the account is compared again right before the
    // deletion.
    co_await verifyAccount(account);
    std::exception_ptr failure;
    try {
        co_await remove(shareID);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A share that vanished between the fetch and the deletion is what was wanted, so that error
    // is dropped and the re-read below decides.
    if (failure && !isMissingItem(failure, shareID.recordName)) std::rethrow_exception(failure);
    co_await verifyAccount(account);
    auto after = co_await fetchIfPresent(shareID);
    co_return !after.has_value();
}

CloudDatabaseLegacyShareStore::CloudDatabaseLegacyShareStore(std::shared_ptr<platform::cloud::CloudDatabase> database)
    : database_(std::move(database)) {}

Task<std::string> CloudDatabaseLegacyShareStore::currentUserRecordID() { return database_->userRecordID(); }

// Both backends keep every record in the one default zone.
Task<std::vector<CloudZoneID>> CloudDatabaseLegacyShareStore::allRecordZones() {
    co_return std::vector<CloudZoneID>{{"_defaultZone", std::string(kCurrentUserOwnerName)}};
}

Task<FetchedZoneRecord> CloudDatabaseLegacyShareStore::fetch(CloudZoneRecordID) {
    throw CloudError(CloudErrorCode::zoneNotFound, "This cloud database keeps no record zones");
    // The unreachable co_return makes this a coroutine, so the throw travels through the task to
    // whoever awaits it instead of leaving the call itself.
    co_return FetchedZoneRecord{};
}

Task<void> CloudDatabaseLegacyShareStore::remove(CloudZoneRecordID) {
    throw CloudError(CloudErrorCode::zoneNotFound, "This cloud database keeps no record zones");
    co_return;
}

Task<LegacyShareSummary> retireLegacyCloudShares(std::shared_ptr<LegacyCloudShareStore> store,
                                                 std::shared_ptr<Clock> clock) {
    LegacyShareSummary summary;
    auto readAccount = [store] { return store->currentUserRecordID(); };
    const std::string account = co_await withCloudKitRetry(clock, readAccount);
    auto listZones = [store, account] { return store->recordZoneIDs(account); };
    const std::vector<CloudZoneID> zones = co_await withCloudKitRetry(clock, listZones);
    std::set<CloudZoneID> seen;
    for (const auto& zone : zones) {
        // The insert runs first, so a zone listed twice is skipped the second time and is neither
        // counted nor fetched again.
        if (!seen.insert(zone).second || !isLegacyConnectionZone(zone, account)) continue;
        ++summary.zones;
        // The flag lives outside the retried call. If one attempt deletes the share and then fails
        // on the re-read, the next finds no record and returns true, yet the flag still tells that
        // there was a share to count.
        auto found = std::make_shared<bool>(false);
        const CloudZoneRecordID shareID = zoneWideShareID(zone);
        auto retire = [store, shareID, account, found] { return store->retireZoneShare(shareID, account, found); };
        std::exception_ptr failure;
        bool removed = false;
        try {
            removed = co_await withCloudKitRetry(clock, retire);
        } catch (const CancellationError&) {
            throw;
        } catch (const CloudSignalStoreError& e) {
            // Any other kind, such as invalidRecord from fetchIfPresent, costs only this zone.
            if (e.kind() == CloudSignalStoreFailure::accountChanged) throw;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            ++summary.failures;
            if (*found) ++summary.shares;
            continue;
        }
        // Without the flag, true means no record and false means a share that is not ours; neither
        // is a failure.
        if (!*found) continue;
        ++summary.shares;
        if (removed) ++summary.revoked;
        else ++summary.failures;
    }
    auto finalCheck = [store, account] { return store->verifyAccount(account); };
    // A sign-out is not accountChanged, so the loop merely counts it as a failure in each zone.
    // This check turns it into an error instead of a summary.
    co_await withCloudKitRetry(clock, finalCheck);
    co_return summary;
}

}  // namespace vexa::directory
