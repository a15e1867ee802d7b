/*
 * Runs whole passes over an in-memory store and checks how cloud errors are classified.
 * MemoryShareStore supplies only the account read and the raw zone and record requests, so the
 * account checks, the fetch-delete-fetch sequence and the counting are the real ones. Each row of
 * the first table arranges a fresh store, and the loop then compares the summary or the failure,
 * the number of deletions asked for and the records left. The second test calls isMissingItem
 * directly with errors built from numeric codes.
 */
#include "directory/legacy_cloud_shares.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "signaling/cloud_signal_store_error.h"

namespace vexa::directory {
namespace {

using platform::cloud::CloudError;
using platform::cloud::CloudErrorCode;

const std::string kAccount = "_alice";
const std::string kHex = "0123456789abcdef0123456789abcdef";

// The owner defaults to the placeholder for the signed-in account, so a zone made from a valid
// suffix alone is a legacy zone of whoever runs the pass.
CloudZoneID zone(const std::string& suffix, std::string owner = std::string(kCurrentUserOwnerName)) {
    return {std::string(kLegacyZonePrefix) + suffix, std::move(owner)};
}

// The record carries the same id it will be requested under, which isRetirableShare insists on.
// The type alone then decides whether it may go.
FetchedZoneRecord share(const CloudZoneID& z, std::optional<std::variant<std::string, std::int64_t>> type) {
    return {zoneWideShareID(z), true, std::move(type)};
}

// A private database held in memory: zones, the records under their share ids, and an account that can
// sign out or change after a given number of account reads.
struct MemoryShareStore final : RecordLegacyShareStore {
    std::optional<std::string> account = kAccount;
    std::vector<CloudZoneID> zones;
    std::map<CloudZoneRecordID, FetchedZoneRecord> records;
    // Lets remove succeed without erasing, so that only the re-read after the deletion can notice.
    bool deletionKeepsRecord = false;
    int accountReads = 0;
    std::optional<int> changeAfterReads;
    std::optional<std::string> changeTo;  // none: signed out
    std::vector<CloudZoneRecordID> deleted;
    std::vector<CloudZoneRecordID> fetched;

    Task<std::string> currentUserRecordID() override {
        // Reads are counted only when a change is planned. With changeAfterReads at 2, the reads
        // numbered 0 and 1 still give the old account and the third gives changeTo. The counter
        // stays past the limit, so the change is lasting.
        if (changeAfterReads && accountReads++ >= *changeAfterReads) account = changeTo;
        if (!account) throw CloudError(CloudErrorCode::notAuthenticated, "signed out");
        co_return *account;
    }
    Task<std::vector<CloudZoneID>> allRecordZones() override { co_return zones; }
    Task<FetchedZoneRecord> fetch(CloudZoneRecordID id) override {
        fetched.push_back(id);
        auto it = records.find(id);
        // A missing record is reported as an error, as the base class expects from fetch.
        // fetchIfPresent turns it into an empty result.
        if (it == records.end()) throw CloudError(CloudErrorCode::unknownItem, "no record");
        co_return it->second;
    }
    Task<void> remove(CloudZoneRecordID id) override {
        // Noted before the erase, so the list counts deletions asked for, whether or not the
        // record goes away.
        deleted.push_back(id);
        if (!deletionKeepsRecord) records.erase(id);
        co_return;
    }
};

// Exactly one of summary and failure is set in a row. sharesLeft is compared with the size of the
// records map, so a record that is no share counts too.
struct Case {
    const char* name;
    std::function<void(MemoryShareStore&)> arrange;
    std::optional<LegacyShareSummary> summary;          // none: the pass fails
    std::optional<CloudSignalStoreFailure> failure;     // the error it fails with
    int deletions = 0;
    int sharesLeft = 0;
};

TEST(LegacyCloudShares, APassRevokesOnlyOurZoneWideShares) {
    MainLoop::adoptCurrentThread();
    const auto a = zone(kHex);
    const auto b = zone("fedcba9876543210fedcba9876543210");
    const Case cases[] = {
        {"no legacy zones", [](MemoryShareStore& s) { s.zones = {{"_defaultZone", kAccount}}; }, LegacyShareSummary{},
         {}, 0, 0},
        {"an upper-case hex name is not examined",
         [](MemoryShareStore& s) {
             // The suffix still has 32 characters, so the length test passes and the digit test
             // has to reject the name.
             const auto upper = zone("0123456789ABCDEF0123456789abcdef");
             s.zones = {upper};
             s.records[zoneWideShareID(upper)] = share(upper, std::nullopt);
         },
         LegacyShareSummary{}, {}, 0, 1},
        {"other lengths, prefixes and owners are not examined",
         [](MemoryShareStore& s) {
             // The first two names have 49 and 47 characters where 48 are needed. The last has a
             // valid name, but its owner is neither the placeholder nor the account. Each zone has
             // an untyped share that would be deleted if the zone were examined, so four records
             // must remain.
             for (auto z : {zone(kHex + "0"), zone(kHex.substr(1)), CloudZoneID{"vexa-connexion-" + kHex, kAccount},
                            zone(kHex, "_bob")}) {
                 s.zones.push_back(z);
                 s.records[zoneWideShareID(z)] = share(z, std::nullopt);
             }
         },
         LegacyShareSummary{}, {}, 0, 4},
        {"a zone owned by the account by name", [&](MemoryShareStore& s) {
             // Here the owner is the account's own record name rather than the placeholder, the
             // second form isLegacyConnectionZone accepts.
             const auto z = zone(kHex, kAccount);
             s.zones = {z};
             s.records[zoneWideShareID(z)] = share(z, "dev.quenmor.vexa.mac");
         },
         LegacyShareSummary{1, 1, 1, 0}, {}, 1, 0},
        {"a share already gone", [&](MemoryShareStore& s) { s.zones = {a}; }, LegacyShareSummary{1, 0, 0, 0}, {}, 0, 0},
        {"another application's share type is left alone",
         [&](MemoryShareStore& s) {
             s.zones = {a};
             s.records[zoneWideShareID(a)] = share(a, "com.example.other");
         },
         LegacyShareSummary{1, 0, 0, 0}, {}, 0, 1},
        {"a share type that is not text is left alone",
         [&](MemoryShareStore& s) {
             s.zones = {a};
             // An integer is a present type, so it must not be treated like an absent one, which
             // would allow the deletion.
             s.records[zoneWideShareID(a)] = share(a, std::int64_t{7});
         },
         LegacyShareSummary{1, 0, 0, 0}, {}, 0, 1},
        {"a share without a type is ours",
         [&](MemoryShareStore& s) {
             s.zones = {a, b};
             s.records[zoneWideShareID(a)] = share(a, std::nullopt);
             s.records[zoneWideShareID(b)] = share(b, "dev.quenmor.vexa.phone");
         },
         LegacyShareSummary{2, 2, 2, 0}, {}, 2, 0},
        {"a deletion reported but the share still there",
         [&](MemoryShareStore& s) {
             s.zones = {a};
             s.records[zoneWideShareID(a)] = share(a, "dev.quenmor.vexa.mac");
             // The share was found and its deletion raised no error, yet the re-read still sees
             // it: one share and one failure, none revoked.
             s.deletionKeepsRecord = true;
         },
         LegacyShareSummary{1, 1, 0, 1}, {}, 1, 1},
        {"a record under the share id that is no share fails that zone only",
         [&](MemoryShareStore& s) {
             s.zones = {a, b};
             // fetchIfPresent throws invalidRecord before the found flag is set, so zone a adds a
             // failure but no share. Zone b is still revoked, which gives 2 zones, 1 share, 1
             // revoked and 1 failure.
             s.records[zoneWideShareID(a)] = FetchedZoneRecord{zoneWideShareID(a), false, std::nullopt};
             s.records[zoneWideShareID(b)] = share(b, std::nullopt);
         },
         LegacyShareSummary{2, 1, 1, 1}, {}, 1, 1},
        {"a sign-out mid-pass: each zone fails, then the final check ends the pass",
         [&](MemoryShareStore& s) {
             s.zones = {a, b};
             s.records[zoneWideShareID(a)] = share(a, std::nullopt);
             s.records[zoneWideShareID(b)] = share(b, std::nullopt);
             // The third read is the check that opens zone a, so nothing is fetched or deleted.
             // Zone b fails in the same way, and the final check then raises the error that the
             // row expects.
             s.changeAfterReads = 2;  // the first read and the listing's check
         },
         std::nullopt, CloudSignalStoreFailure::account, 0, 2},
        {"another account signs in mid-pass",
         [&](MemoryShareStore& s) {
             s.zones = {a, b};
             s.records[zoneWideShareID(a)] = share(a, std::nullopt);
             s.records[zoneWideShareID(b)] = share(b, std::nullopt);
             s.changeAfterReads = 2;
             // Unlike a sign-out, this makes verifyAccount throw accountChanged, which leaves the
             // loop at zone a. Both records stay.
             s.changeTo = "_mallory";
         },
         std::nullopt, CloudSignalStoreFailure::accountChanged, 0, 2},
        {"a zone listed twice is examined once",
         [&](MemoryShareStore& s) {
             // A second visit would find no share and raise only the zone count, so the 1 in the
             // summary's first place is what proves the skip.
             s.zones = {a, a};
             s.records[zoneWideShareID(a)] = share(a, std::nullopt);
         },
         LegacyShareSummary{1, 1, 1, 0}, {}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryShareStore>();
        c.arrange(*store);
        auto clock = std::make_shared<TestClock>();
        std::optional<LegacyShareSummary> got;
        std::optional<CloudSignalStoreFailure> failed;
        try {
            got = runToCompletion(retireLegacyCloudShares(store, clock));
        } catch (const CloudSignalStoreError& e) {
            failed = e.kind();
        }
        // When the pass throws, got stays empty, so a row that expects a failure also checks that
        // no summary came back.
        EXPECT_EQ(got, c.summary);
        EXPECT_EQ(failed, c.failure);
        EXPECT_EQ(int(store->deleted.size()), c.deletions);
        EXPECT_EQ(int(store->records.size()), c.sharesLeft);
    }
}

// A partial failure is read by its item: only the requested record's own error tells that it is missing.
TEST(LegacyCloudShares, AMissingItemIsReadFromThePartialFailure) {
    // The items are keyed by record name, the key isMissingItem looks up.
    auto partial = [](std::map<std::string, std::exception_ptr> items) {
        return std::make_exception_ptr(CloudError(CloudErrorCode::partialFailure, "partial", std::nullopt, items));
    };
    auto code = [](int c) { return std::make_exception_ptr(CloudError::withCode(c, "e")); };
    const std::string name(kZoneWideShareName);
    // The network failure and the plain runtime_error must give false: taking them for a missing
    // record would let a pass regard a share as gone without having seen that. In the partial rows
    // the outer code is the same each time, and only the entry under the requested name changes
    // the answer.
    const struct {
        const char* name;
        std::exception_ptr error;
        bool missing;
    } cases[] = {
        {"unknown item", code(11), true},
        {"zone not found", code(26), true},
        {"user deleted zone", code(28), true},
        {"network failure", code(4), false},
        {"not a cloud error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"partial, the item unknown", partial({{name, code(11)}}), true},
        {"partial, the item failed otherwise", partial({{name, code(15)}}), false},
        {"partial, only another item unknown", partial({{"other", code(11)}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the share's record name declared above the table, not the row's
        // label.
        EXPECT_EQ(isMissingItem(c.error, name), c.missing);
    }
}

}  // namespace
}  // namespace vexa::directory
