/*
 * Runs the personal device directory against a real cloud database, either a local folder or a
 * WebDAV server, and checks what callers get back as well as what is left in the stored records.
 * The fixture puts a counting wrapper between directory and database, so tests can assert how many
 * fetches and saves an operation costs and can slip another writer in just before a save. Raw
 * reads and writes go to the wrapped database directly and stay out of those counts. Time comes
 * from a test clock that drives both the retry waits and the exchange deadlines, so nothing waits
 * in real time for them. Operations are coroutine tasks, which the fixture pumps to completion on
 * the main loop.
 */
#include "directory/cloud_personal_device_directory.h"
#include "base/testing/build_tree.h"
#include "base/testing/helper_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "directory/legacy_cloud_shares.h"
#include "directory/testing/directory_test_support.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "protocol/protocol_version.h"
#include "signaling/cloud_signal_store_error.h"

namespace vexa::directory {
namespace {

using namespace std::chrono_literals;
using platform::cloud::CloudRecord;
using platform::cloud::RecordID;
using testing::env;
using testing::ObservedDatabase;
using testing::TestDevice;
using Case = PersonalDeviceDirectoryFailure;
using Json = nlohmann::json;

// What an operation failed with: a directory case, a cloud store case, or another error's text.
struct Outcome {
    // With all three members at their defaults the operation succeeded. The comparison covers all
    // of them, so an operation that unexpectedly succeeds never equals an expected failure.
    std::optional<Case> directory;
    std::optional<CloudSignalStoreFailure> cloud;
    bool other = false;
    bool operator==(const Outcome&) const = default;
};
Outcome directoryFailure(Case c) { return Outcome{c, std::nullopt}; }
Outcome cloudFailure(CloudSignalStoreFailure c) { return Outcome{std::nullopt, c}; }

// The parameter names the backend: "webdav" selects the server from the environment, and the other
// value runs on the scratch folder.
class DirectoryTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // A skip here returns before the database and directory are made and keeps the test body
        // from running. TearDown still runs, which is why it touches nothing but the folder.
        if (GetParam() == "webdav") {
            if (env("VEXA_TEST_WEBDAV_URL").empty())
                GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
            // Passwords for both accounts are stored up front, because switchAccount() changes
            // only the URL and the user.
            vexa::testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
            vexa::testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL2"), env("VEXA_TEST_WEBDAV_USER2"), env("VEXA_TEST_WEBDAV_PASSWORD2")));
        }
        if (GetParam() == "webdav")
            ::vexa::testing::setCloudBackend(*defaults, "webdav", env("VEXA_TEST_WEBDAV_URL"),
                                             env("VEXA_TEST_WEBDAV_USER"));
        else ::vexa::testing::setCloudBackend(*defaults, "folder", folder.string(), "alice");
        // The backend settings must be in place before the database is opened from them. The same
        // settings object is changed later by switchAccount(), while this database stays open.
        database = std::make_shared<ObservedDatabase>(platform::cloud::openCloudDatabase(container, defaults));
        directory = make();
    }
    // The error_code overload does not throw, so a folder that cannot be removed does not turn
    // into a test failure.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Every directory made here gets the same observed database and clock. Counts and hooks
    // therefore cover all of them together, while the account binding belongs to each instance.
    std::shared_ptr<CloudPersonalDeviceDirectory> make() {
        auto db = database;
        return std::make_shared<CloudPersonalDeviceDirectory>(
            CloudPersonalDeviceDirectory::Environment{[db] { return db; }, clock});
    }
    // The second account keeps its records apart: another folder account, or another WebDAV user on a
    // collection of its own.
    void switchAccount() {
        // Only the settings change. The open database and existing directories are kept, so an
        // existing directory has to notice the switch by itself.
        if (GetParam() == "webdav") {
            platform::cloud::settings::webdavURL.set(*defaults, env("VEXA_TEST_WEBDAV_URL2"));
            platform::cloud::settings::webdavUser.set(*defaults, env("VEXA_TEST_WEBDAV_USER2"));
        } else {
            platform::cloud::settings::folderAccount.set(*defaults, "bob");
        }
    }

    // Runs an operation to its end, moving the test clock through the retry waits.
    template <typename T>
    T run(Task<T> task) {
        // The task needs the main loop to progress and the test clock to get past retry waits, so
        // the loop alternates between the two. Each step pumps until the task ends or a timer is
        // pending, then moves the clock by 100 ms. 2000 steps allow at most 200 seconds of test
        // time before the operation counts as hung.
        auto outcome = startTask(std::move(task));
        for (int step = 0; step < 2000 && !outcome->done; ++step) {
            MainLoop::runUntil([&] { return outcome->done || clock->pendingTimers() > 0; }, 10s);
            // The clock moves only while a timer is waiting. An operation without retries thus
            // leaves the time unchanged, which tests comparing expiries with clock->now() depend
            // on.
            if (!outcome->done && clock->pendingTimers() > 0) clock->advance(100ms);
        }
        if (!outcome->done) throw std::runtime_error("directory operation did not finish");
        // The operation's own exception is thrown again here, so failure() can sort it by type.
        if (outcome->error) std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
    }
    // Turns an exception into a comparable value. The general handler comes last because it would
    // otherwise catch the specific errors first and lose their case.
    Outcome failure(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const PersonalDeviceDirectoryError& e) {
            return directoryFailure(e.which());
        } catch (const CloudSignalStoreError& e) {
            return cloudFailure(e.kind());
        } catch (const std::exception&) {
            return Outcome{std::nullopt, std::nullopt, true};
        }
        return Outcome{};
    }
    // Reads past the wrapper, so looking at a record does not alter the counts under test. Any
    // CloudError reads as absent, not only a missing record.
    std::optional<CloudRecord> raw(const RecordID& id) {
        try {
            return vexa::testing::await(database->inner()->fetchRecord(id));
        } catch (const platform::cloud::CloudError&) {
            return std::nullopt;
        }
    }
    // Writes a record as another program might have left it.
    void saveRaw(CloudRecord record) {
        // A save carrying an outdated change tag is refused, so the tag of the stored record is
        // taken over to make this write replace it. A record that is not stored yet goes without
        // one.
        if (auto stored = raw(record.recordID())) record.setChangeTag(stored->changeTag());
        std::vector<CloudRecord> batch{std::move(record)};
        auto results = vexa::testing::await(database->inner()->saveRecords(std::move(batch)));
        // A failed assertion returns from this helper only; the calling test goes on with the
        // failure recorded.
        ASSERT_TRUE(std::holds_alternative<CloudRecord>(results.begin()->second));
    }
    // The text is stored without any check, which lets tests plant rosters the directory itself
    // would not write.
    void saveRoster(const std::string& payload) {
        CloudRecord record(records::kRosterType, records::rosterID());
        record.set(records::kPayload, bytesOf(payload));
        saveRaw(std::move(record));
    }
    // Without a payload the record exists but holds no exchange, the same state an emptied inbox
    // is left in. The type can be replaced to plant a record of another kind under the inbox's id.
    void saveInbox(const std::string& target, std::optional<Bytes> payload,
                   const std::string& type = records::kInboxType) {
        CloudRecord record(type, records::inboxID(target));
        if (payload) record.set(records::kPayload, *payload);
        saveRaw(std::move(record));
    }
    // A missing record or payload gives a null Json, whose size is 0, so size checks fail cleanly.
    // The payload pointer points into the local record and must not outlive it.
    Json rosterJson() {
        auto record = raw(records::rosterID());
        const Bytes* payload = record ? record->bytes(records::kPayload) : nullptr;
        return payload ? Json::parse(payload->begin(), payload->end()) : Json();
    }
    // Decoding takes the test clock's time, because an inbox whose expiry lies too far ahead is
    // read as absent.
    std::optional<Inbox> storedInbox(const std::string& target) {
        auto record = raw(records::inboxID(target));
        return record ? decodeInbox(*record, target, clock->now()) : std::nullopt;
    }
    // Mac and phone listed, the mac's inbox offered by the phone.
    PersonalDeviceExchange offer() {
        // Both devices have to be listed before the offer: an unlisted source is turned down with
        // invalidDevice.
        run(directory->publish(mac.entry("Desk"), mac.signing));
        run(directory->publish(phone.entry("Pocket", PersonalDeviceKind::phone), phone.signing));
        return run(directory->createExchange(Uuid::random(), phone.id(), mac.id(), phone.code()));
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::filesystem::path folder = testing::scratchFolder("directory-test");
    // A random container per test keeps tests apart even when they share one WebDAV server and
    // user.
    std::string container = "iCloud.test." + Uuid::random().string();
    std::shared_ptr<ObservedDatabase> database;
    std::shared_ptr<CloudPersonalDeviceDirectory> directory;
    // The fixture is built anew for each test, so the ids differ from run to run and no test may
    // assume how they sort.
    TestDevice mac, phone, other;
};

TEST_P(DirectoryTest, AMissingRosterReadsEmptyAndTheFirstPublishCreatesIt) {
    EXPECT_TRUE(run(directory->devices()).empty());
    // Removing from a missing roster must not create one, so no save happens and the record stays
    // absent.
    EXPECT_TRUE(run(directory->removeDevice(mac.id())).empty());
    EXPECT_EQ(database->saves, 0);
    EXPECT_FALSE(raw(records::rosterID()));

    // Counting restarts here so that the one fetch and one save below belong to the publish alone.
    database->resetCounts();
    const auto roster = run(directory->publish(mac.entry(" Desk "), mac.signing));
    ASSERT_EQ(roster.size(), 1u);
    EXPECT_EQ(roster[0].name, "Desk");
    EXPECT_TRUE(hasValidSignature(roster[0], mac.code()));
    EXPECT_EQ(database->fetchCount(), 1);
    EXPECT_EQ(database->saves, 1);
    auto record = raw(records::rosterID());
    ASSERT_TRUE(record);
    // The type name is spelled out instead of taken from the constant, so changing the name under
    // which rosters are stored fails here.
    EXPECT_EQ(record->recordType(), "VexaDeviceDirectory");
    EXPECT_EQ(run(directory->devices()), roster);
}

TEST_P(DirectoryTest, EachOperationFetchesEachRecordOnceAndSavesOnlyChanges) {
    const Uuid revision = Uuid::random();
    // The phone is listed before the table runs, since the revocation, the offer and the final
    // removal below all need it in the roster.
    run(directory->publish(phone.entry("Pocket", PersonalDeviceKind::phone), std::nullopt));
    struct Row {
        const char* name;
        std::function<void()> operation;
        int fetches;
        int saves;
    };
    // Filled by the offer row and updated by the respond row. Later rows dereference it, so they
    // cannot run before those.
    std::optional<PersonalDeviceExchange> exchange;
    // The rows form one sequence, each starting from the state the previous one left. Repeating an
    // operation must still fetch, to see the current record, but must not save. An offer needs two
    // fetches because it reads both the roster and the target's inbox.
    const std::vector<Row> rows = {
        {"publish a new entry", [&] { run(directory->publish(mac.entry("Desk"), mac.signing)); }, 1, 1},
        {"publish it unchanged", [&] { run(directory->publish(mac.entry("Desk"), mac.signing)); }, 1, 0},
        {"publish it with a name that cleans to the same",
         [&] { run(directory->publish(mac.entry("Desk\n"), mac.signing)); }, 1, 0},
        {"rename it", [&] { run(directory->publish(mac.entry("Attic"), mac.signing)); }, 1, 1},
        {"revoke a listed device",
         [&] {
             // The phone is listed, so its revocation is kept and the entry really changes. With
             // an unlisted device it would be dropped.
             auto entry = mac.entry("Attic");
             entry.revokedPairings = std::map<std::string, Uuid>{{phone.id(), revision}};
             run(directory->publish(entry, mac.signing));
         },
         1, 1},
        {"list", [&] { run(directory->devices()); }, 1, 0},
        {"offer",
         [&] { exchange = run(directory->createExchange(Uuid::random(), phone.id(), mac.id(), phone.code())); }, 2, 1},
        {"offer again under the same id",
         [&] { run(directory->createExchange(exchange->id, phone.id(), mac.id(), phone.code())); }, 2, 0},
        {"read the inbox", [&] { run(directory->pendingExchange(mac.id())); }, 1, 0},
        {"respond", [&] { exchange = run(directory->respond(*exchange, mac.code())); }, 1, 1},
        {"respond again", [&] { run(directory->respond(*exchange, mac.code())); }, 1, 0},
        {"approve", [&] { run(directory->approve(*exchange, mac.id())); }, 1, 1},
        {"approve again", [&] { run(directory->approve(*exchange, mac.id())); }, 1, 0},
        {"cancel", [&] { run(directory->cancel(*exchange, phone.id())); }, 1, 1},
        {"cancel again", [&] { run(directory->cancel(*exchange, phone.id())); }, 1, 0},
        {"remove an unlisted device", [&] { run(directory->removeDevice(other.id())); }, 1, 0},
        {"remove a listed device", [&] { run(directory->removeDevice(phone.id())); }, 1, 1},
    };
    for (const auto& row : rows) {
        database->resetCounts();
        row.operation();
        EXPECT_EQ(database->fetchCount(), row.fetches) << row.name;
        // The total alone cannot tell two records fetched once from one record fetched twice, so
        // the highest count per record is checked as well.
        EXPECT_EQ(database->mostFetchesOfOneRecord(), 1) << row.name;
        EXPECT_EQ(database->saves, row.saves) << row.name;
    }
}

TEST_P(DirectoryTest, PublishingKeepsTheRosterRules) {
    run(directory->publish(mac.entry("Desk"), mac.signing));
    // A device never changes kind.
    EXPECT_EQ(failure([&] { run(directory->publish(mac.entry("Desk", PersonalDeviceKind::phone), std::nullopt)); }),
              directoryFailure(Case::invalidDevice));
    // Revocations of unlisted devices and of itself are dropped; the roster is sorted by id.
    auto entry = phone.entry("", PersonalDeviceKind::phone);
    // One revocation names an unlisted device and the other the publishing device itself. Both are
    // dropped, and the field ends up unset rather than as an empty map.
    entry.revokedPairings = std::map<std::string, Uuid>{{other.id(), Uuid::random()}, {phone.id(), Uuid::random()}};
    const auto roster = run(directory->publish(entry, std::nullopt));
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_LT(roster[0].id, roster[1].id);
    // Ids are random, so the phone may sort first or second.
    const auto& stored = roster[0].id == phone.id() ? roster[0] : roster[1];
    // An empty name is replaced by a default, which for a phone is "iPhone".
    EXPECT_EQ(stored.name, "iPhone");
    EXPECT_EQ(stored.revokedPairings, std::nullopt);
    // The key is left out of the stored JSON altogether, not written as null or as an empty
    // object.
    for (const auto& object : rosterJson()) EXPECT_TRUE(object.contains("id") && !object.contains("revokedPairings"));

    database->resetCounts();
    const std::string bad = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(failure([&] {
                  run(directory->publish(PersonalDevice{bad, "Desk"}, std::nullopt));
              }),
              directoryFailure(Case::invalidDevice));
    EXPECT_EQ(failure([&] { run(directory->removeDevice(mac.id().substr(1))); }),
              directoryFailure(Case::invalidDevice));
    EXPECT_EQ(failure([&] { run(directory->pendingExchange(bad)); }), directoryFailure(Case::invalidDevice));
    // None of the counts can be negative, so a sum of 0 shows that malformed ids are rejected
    // before the account check and before any fetch or save.
    EXPECT_EQ(database->fetchCount() + database->saves + database->accountChecks, 0);
}

TEST_P(DirectoryTest, UnknownKeysOfOtherEntriesSurviveAPublishAndARemoval) {
    const auto theirs = signedDevice(phone.entry("Pocket", PersonalDeviceKind::phone), phone.signing);
    Json object = encodeDevice(theirs);
    // These keys are added after signing and are unknown to the directory. A publish by another
    // device has to carry them over as they are.
    object["colour"] = "teal";
    object["future"] = Json{{"nested", Json::array({1, 2})}};
    Json third = encodeDevice(other.entry("Spare"));
    third["colour"] = "amber";
    saveRoster(Json::array({object, third}).dump());

    run(directory->publish(mac.entry("Desk"), mac.signing));
    auto stored = rosterJson();
    ASSERT_EQ(stored.size(), 3u);
    // The lambda refers to the variable, not to a copy, so it searches the new roster each time
    // stored is reassigned. An id that is not found gives a null Json, which equals none of the
    // expected objects.
    auto find = [&](const std::string& id) {
        for (const auto& o : stored)
            if (o["id"] == id) return o;
        return Json();
    };
    EXPECT_EQ(find(phone.id()), object);  // the other device's signature too
    EXPECT_EQ(find(other.id()), third);
    // Renaming rewrites only this device's own object.
    run(directory->publish(mac.entry("Attic"), mac.signing));
    stored = rosterJson();
    EXPECT_EQ(find(phone.id()), object);
    EXPECT_EQ(find(mac.id())["name"], "Attic");

    const auto after = run(directory->removeDevice(other.id()));
    EXPECT_EQ(after.size(), 2u);
    stored = rosterJson();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(find(phone.id()), object);
    // The phone's signature still verifies after two publishes and a removal by the mac, and the
    // extra keys do not invalidate it.
    EXPECT_TRUE(hasValidSignature(decodeDevice(find(phone.id())), phone.code()));
}

TEST_P(DirectoryTest, BadRostersStayUnreadableForEveryOperation) {
    const std::string id = mac.id();
    const std::string entry = R"({"id":")" + id + R"(","name":"Desk","kind":"mac"})";
    std::string oversized = "[" + entry + "]";
    // Spaces go in just before the closing bracket, so the text stays valid JSON and only its
    // length is wrong. The padding is the limit plus one minus the current size, which makes the
    // result exactly 524,289 bytes.
    oversized.insert(oversized.size() - 1, records::kMaxRosterBytes + 1 - oversized.size(), ' ');
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"duplicate id", "[" + entry + "," + entry + "]"},
        {"unknown kind", R"([{"id":")" + id + R"(","name":"Desk","kind":"tablet"}])"},
        {"untrimmed name", R"([{"id":")" + id + R"(","name":"Desk ","kind":"mac"}])"},
        {"524,289 bytes", oversized},
    };
    for (const auto& [name, payload] : rows) {
        saveRoster(payload);
        database->resetCounts();
        EXPECT_EQ(failure([&] { run(directory->devices()); }), directoryFailure(Case::invalidDevice)) << name;
        EXPECT_EQ(failure([&] { run(directory->publish(phone.entry("Pocket"), std::nullopt)); }),
                  directoryFailure(Case::invalidDevice))
            << name;
        EXPECT_EQ(failure([&] { run(directory->removeDevice(id)); }), directoryFailure(Case::invalidDevice)) << name;
        // An unreadable roster is never overwritten, not even by a publish, so the entries in it
        // are not lost.
        EXPECT_EQ(database->saves, 0) << name;
    }
    // A roster record of another type.
    CloudRecord foreign("SomethingElse", records::rosterID());
    // This record has no payload and replaces the last bad roster. A wrong record type is reported
    // as invalidExchange, unlike the bad payloads above.
    saveRaw(foreign);
    EXPECT_EQ(failure([&] { run(directory->devices()); }), directoryFailure(Case::invalidExchange));
}

TEST_P(DirectoryTest, TwoDevicesPublishingAtOnceBothStayListed) {
    auto second = make();
    const auto entry = phone.entry("Pocket", PersonalDeviceKind::phone);
    // The hook lets the phone publish after the mac has fetched the roster but before it saves.
    // The mac's save is then out of date and refused, and the rerun has to fetch again and add its
    // entry to the phone's.
    database->beforeSave = [second, entry, key = phone.signing]() -> Task<void> {
        // Captures live in the lambda object and not in the coroutine frame. Copying them into
        // locals before the first suspension keeps the values valid while the nested publish runs.
        auto directory = second;
        auto device = entry;
        auto signing = key;
        co_await directory->publish(std::move(device), std::move(signing));
    };
    const auto roster = run(directory->publish(mac.entry("Desk"), mac.signing));
    EXPECT_EQ(roster.size(), 2u);
    EXPECT_EQ(run(directory->devices()).size(), 2u);
}

TEST_P(DirectoryTest, ExchangesMoveThroughTheirStates) {
    const auto offered = offer();
    EXPECT_EQ(offered.expiresAt, clock->now() + 300s);
    EXPECT_EQ(offered.supportedProtocolVersions, ProtocolVersionList{1});
    EXPECT_EQ(run(directory->pendingExchange(mac.id())), offered);

    const auto answered = run(directory->respond(offered, mac.code()));
    EXPECT_EQ(answered.targetCode, mac.code());
    EXPECT_EQ(answered.protocolVersion, 1);
    // Only the target's own key text answers.
    EXPECT_EQ(failure([&] { run(directory->respond(offered, other.code())); }),
              directoryFailure(Case::invalidExchange));

    // Both approvals are made with the same earlier copy, in which neither side has approved. The
    // second result still shows both, so approvals are added to the stored inbox and not taken
    // from the caller's copy.
    const auto sourceApproved = run(directory->approve(answered, phone.id()));
    EXPECT_TRUE(sourceApproved.sourceApproved && !sourceApproved.targetApproved);
    const auto completed = run(directory->approve(answered, mac.id()));
    EXPECT_TRUE(completed.sourceApproved && completed.targetApproved);
    EXPECT_EQ(completed.sourceCode, phone.code());
    EXPECT_EQ(completed.targetCode, mac.code());
    const auto stored = storedInbox(mac.id());
    ASSERT_TRUE(stored);
    // Completion removes both key texts from the inbox. The approval result above still has them,
    // so a caller must keep that result to use the keys.
    EXPECT_FALSE(stored->sourceCode || stored->targetCode);
    // A completed inbox shows no exchange and is not touched until it expires; then it is emptied.
    database->resetCounts();
    EXPECT_EQ(run(directory->pendingExchange(mac.id())), std::nullopt);
    EXPECT_EQ(database->saves, 0);
    EXPECT_EQ(run(directory->approve(answered, phone.id())), completed);  // approving again changes nothing
    EXPECT_EQ(database->saves, 0);
    // Moving 301 seconds passes the 300 second lifetime. The read that finds the expired inbox
    // performs the one save that empties it, removing the payload but keeping the record.
    clock->setDate(clock->now() + 301s);
    EXPECT_EQ(run(directory->pendingExchange(mac.id())), std::nullopt);
    EXPECT_EQ(database->saves, 1);
    auto record = raw(records::inboxID(mac.id()));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->has(records::kPayload));
}

TEST_P(DirectoryTest, OffersRespectLiveExchangesOfOthers) {
    const auto first = offer();
    // Another device's offer finds the inbox busy; an expired inbox is overwritten.
    run(directory->publish(other.entry("Spare"), std::nullopt));
    EXPECT_EQ(failure([&] { run(directory->createExchange(Uuid::random(), other.id(), mac.id(), other.code())); }),
              directoryFailure(Case::busy));
    // The same source with a new id replaces its own offer.
    const auto renewed = run(directory->createExchange(Uuid::random(), phone.id(), mac.id(), phone.code()));
    EXPECT_NE(renewed.id, first.id);
    // The clock lands exactly on the expiry of the renewed offer. That moment already counts as
    // expired, so the third device may overwrite an inbox that was busy before.
    clock->setDate(clock->now() + 300s);
    const auto theirs = run(directory->createExchange(Uuid::random(), other.id(), mac.id(), other.code()));
    EXPECT_EQ(storedInbox(mac.id())->id, theirs.id);

    // A phone is never a target; a source must be listed.
    const TestDevice stranger;
    // The mac and the phone are both listed here, so it is the target's kind that is refused.
    EXPECT_EQ(failure([&] { run(directory->createExchange(Uuid::random(), mac.id(), phone.id(), mac.code())); }),
              directoryFailure(Case::invalidDevice));
    EXPECT_EQ(
        failure([&] { run(directory->createExchange(Uuid::random(), stranger.id(), mac.id(), stranger.code())); }),
        directoryFailure(Case::invalidDevice));
    // Invalid offers fail before any cloud call.
    database->resetCounts();
    // The key text belongs to another device than the named source. The next case names one device
    // as both source and target. Neither check needs the cloud.
    EXPECT_EQ(failure([&] { run(directory->createExchange(Uuid::random(), phone.id(), mac.id(), other.code())); }),
              directoryFailure(Case::invalidExchange));
    EXPECT_EQ(failure([&] { run(directory->createExchange(Uuid::random(), mac.id(), mac.id(), mac.code())); }),
              directoryFailure(Case::invalidExchange));
    EXPECT_EQ(database->fetchCount() + database->saves, 0);
}

TEST_P(DirectoryTest, ApprovalsAndCancelsCheckTheirExchange) {
    const auto offered = offer();
    const auto answered = run(directory->respond(offered, mac.code()));
    database->resetCounts();
    // Three local checks: the approving device is not part of the exchange, the exchange has no
    // answer from the target yet, and the cancelling device is not part of it.
    EXPECT_EQ(failure([&] { run(directory->approve(answered, other.id())); }), directoryFailure(Case::invalidExchange));
    EXPECT_EQ(failure([&] { run(directory->approve(offered, mac.id())); }), directoryFailure(Case::invalidExchange));
    EXPECT_EQ(failure([&] { run(directory->cancel(offered, other.id())); }), directoryFailure(Case::invalidExchange));
    EXPECT_EQ(database->fetchCount() + database->saves, 0);

    // An exchange the inbox no longer holds: approving ends it, cancelling writes nothing.
    auto stale = answered;
    // A fresh id stands for an exchange that was overwritten meanwhile. Approving it must report
    // that, while cancelling has nothing left to do and must leave the newer exchange alone.
    stale.id = Uuid::random();
    EXPECT_EQ(failure([&] { run(directory->approve(stale, mac.id())); }), directoryFailure(Case::replaced));
    run(directory->cancel(stale, phone.id()));
    EXPECT_EQ(database->saves, 0);
    EXPECT_TRUE(storedInbox(mac.id()));

    // An expired exchange: the update empties the inbox and reports the timeout.
    clock->setDate(clock->now() + 300s);
    EXPECT_EQ(failure([&] { run(directory->approve(answered, mac.id())); }), directoryFailure(Case::expired));
    EXPECT_FALSE(raw(records::inboxID(mac.id()))->has(records::kPayload));
    // The first attempt emptied the inbox, so the same call now finds no matching exchange and
    // reports replaced instead of expired.
    EXPECT_EQ(failure([&] { run(directory->approve(answered, mac.id())); }), directoryFailure(Case::replaced));
}

TEST_P(DirectoryTest, AnUnreadableInboxFailsEveryExchangeOperation) {
    const auto offered = offer();
    // The text is an empty JSON object padded with spaces to one byte over the 4,096 limit.
    Bytes big(4097, ' ');
    big.front() = '{';
    big.back() = '}';
    // The source is the phone but the key text is the third device's, so its fingerprint does not
    // match the source id.
    Inbox foreignKey{offered.id, phone.id(), mac.id(), offered.expiresAt, other.code()};
    const std::vector<std::pair<const char*, Bytes>> rows = {
        {"over 4,096 bytes", big},
        {"not JSON", bytesOf("not json")},
        {"another fingerprint's key text", encodeInbox(foreignKey)},
    };
    for (const auto& [name, payload] : rows) {
        // Written once per row for all four calls, since none of them may replace or clear an
        // inbox it cannot read. Even a new offer, which may overwrite an expired inbox, fails
        // here.
        saveInbox(mac.id(), payload);
        const Outcome invalid = directoryFailure(Case::invalidExchange);
        EXPECT_EQ(failure([&] { run(directory->createExchange(Uuid::random(), phone.id(), mac.id(), phone.code())); }),
                  invalid)
            << name;
        EXPECT_EQ(failure([&] { run(directory->pendingExchange(mac.id())); }), invalid) << name;
        EXPECT_EQ(failure([&] { run(directory->cancel(offered, phone.id())); }), invalid) << name;
        EXPECT_EQ(failure([&] { run(directory->respond(offered, mac.code())); }), invalid) << name;
    }
    // The payload is well formed and not expired, so only the record type can cause the failure.
    saveInbox(mac.id(), encodeInbox(Inbox{offered.id, phone.id(), mac.id(), clock->now() + 200s, phone.code()}),
              "VexaSignal");
    EXPECT_EQ(failure([&] { run(directory->pendingExchange(mac.id())); }), directoryFailure(Case::invalidExchange));
    // Only an expiry too far ahead is passed over as absent.
    saveInbox(mac.id(), encodeInbox(Inbox{Uuid::random(), phone.id(), mac.id(), clock->now() + 361s, phone.code()}));
    // The directory's own offers expire 300 seconds after they are made, so an expiry 361 seconds
    // ahead cannot come from one made at this clock time.
    EXPECT_EQ(run(directory->pendingExchange(mac.id())), std::nullopt);
}

TEST_P(DirectoryTest, ADeadlinePassedDuringARetryWritesNothing) {
    run(directory->publish(mac.entry("Desk"), mac.signing));
    run(directory->publish(phone.entry("Pocket", PersonalDeviceKind::phone), phone.signing));
    // Another writer changes the inbox record before the save, and the clock passes the deadline meanwhile.
    saveInbox(mac.id(), std::nullopt);
    // Writing through the inner database keeps the other writer's save out of the counts and away
    // from the hook.
    auto db = database->inner();
    database->beforeSave = [this, db]() -> Task<void> {
        // The offer's deadline was set at 300 seconds when the operation began, so 301 seconds
        // puts it in the past before the retry.
        clock->setDate(clock->now() + 301s);
        const auto id = records::inboxID(mac.id());
        auto record = co_await db->fetchRecord(id);
        // Any change to the record gives it a new change tag, which is enough to have the waiting
        // save refused. The rerun then finds its deadline passed and gives up without saving
        // again.
        record.set("noise", std::int64_t(1));
        std::vector<CloudRecord> batch{std::move(record)};
        co_await db->saveRecords(std::move(batch));
    };
    EXPECT_EQ(failure([&] { run(directory->createExchange(Uuid::random(), phone.id(), mac.id(), phone.code())); }),
              directoryFailure(Case::expired));
    EXPECT_EQ(database->saves, 3);  // the two publishes and the refused save
    EXPECT_FALSE(raw(records::inboxID(mac.id()))->has(records::kPayload));
}

TEST_P(DirectoryTest, AnInstanceStaysWithTheAccountItFirstSaw) {
    // This first operation binds the directory to the first account.
    run(directory->publish(mac.entry("Desk"), mac.signing));
    switchAccount();
    const Outcome changed = cloudFailure(CloudSignalStoreFailure::accountChanged);
    EXPECT_EQ(failure([&] { run(directory->devices()); }), changed);
    EXPECT_EQ(failure([&] { run(directory->publish(mac.entry("Desk"), mac.signing)); }), changed);
    EXPECT_EQ(failure([&] { run(directory->pendingExchange(mac.id())); }), changed);
    EXPECT_EQ(failure([&] { run(directory->verifyAccount()); }), changed);
    // A new instance lists the other account's roster, which is empty.
    auto fresh = make();
    // The new directory uses the same database object as the old one, which shows that the binding
    // belongs to the directory and not to the database.
    EXPECT_TRUE(run(fresh->devices()).empty());
}

// Neither backend holds record zones, so a pass examines none and the directory asks for no other pass.
TEST_P(DirectoryTest, RetiringLegacySharesFindsNoneAndLogsIt) {
    auto store = std::make_shared<CloudDatabaseLegacyShareStore>(database);
    EXPECT_EQ(run(retireLegacyCloudShares(store, clock)), LegacyShareSummary{});
    EXPECT_TRUE(run(directory->retireLegacyShares()));
    const auto entries = DebugLogStore::shared().entries();
    ASSERT_FALSE(entries.empty());
    // Only the newest log line is looked at, so the retirement pass must be the last thing that
    // logged.
    EXPECT_NE(entries.back().line.find("icloud.share.retirement revoked=0 failures=0"), std::string::npos);
}

// Two programs on one account publish at once and each lists the other; a forged entry is read as it
// stands but carries no valid signature.
TEST_P(DirectoryTest, TwoProcessesPublishAndListEachOther) {
    std::vector<std::string> where;
    if (GetParam() == "webdav") where = {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER")};
    else where = {"folder", folder.string(), "alice"};
    // The file does not exist until both programs have been started, so its appearance can release
    // them together and make their publishes overlap.
    const auto go = folder / "go";
    const auto program = ::vexa::testing::binaryDir() + "/tests/directory_peer";
    auto start = [&](const std::string& name) {
        std::vector<std::string> args = where;
        // The helper gets backend, location, user, container, device name and the path of the go
        // file, in that order. The container must be this test's own for the final roster check to
        // see both entries.
        args.insert(args.end(), {container, name, go.string()});
        return ::vexa::testing::startHelperProcess(program, args);
    };
    const auto first = start("Studio");
    const auto second = start("Attic");
    // Gives both programs time to start up before the file appears.
    std::this_thread::sleep_for(300ms);
    std::ofstream(go) << "go";
    // Each prints its own key text, then the other device it listed.
    auto lines = [&](::vexa::testing::HelperProcess process) {
        const auto result = ::vexa::testing::finishHelperProcess(process);
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> out;
        std::stringstream in(result.output);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    const auto a = lines(first), b = lines(second);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    // Drops the leading "self GTK1." and decodes the rest as the public key, whose fingerprint is
    // the device id.
    auto idOf = [](const std::string& selfLine) {
        return protocol::keyFingerprint(*base64Decode(selfLine.substr(std::string("self GTK1.").size())));
    };
    // The expectations cross over: each program must report the other's id and name.
    EXPECT_EQ(a[1], "listed " + idOf(b[0]) + " Attic");
    EXPECT_EQ(b[1], "listed " + idOf(a[0]) + " Studio");
    // Both entries are in the roster, each signed by its own device.
    const auto roster = run(directory->devices());
    ASSERT_EQ(roster.size(), 2u);
    for (const auto& device : roster) {
        // Only the five characters of "self " are cut here, because the signature check takes the
        // key text with its prefix. An entry with an unexpected id is checked against the second
        // program's key and fails.
        const std::string code = (device.id == idOf(a[0]) ? a[0] : b[0]).substr(5);
        EXPECT_TRUE(hasValidSignature(device, code)) << device.name;
    }
}

// The generator uses the parameter itself as the test name suffix, so a new backend name may
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryTest, ::testing::Values("folder", "webdav"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa::directory
