/*
 * Runs the signal store against a folder and a WebDAV database, with a test clock in place of real
 * time. Store calls go through run(), which drives the main loop and moves the clock whenever a
 * timer is pending. The store's database is wrapped so that tests can count calls and saves and
 * slip another writer's change in just before a save. Raw record helpers go round the store, to
 * see what it left behind or to plant records it would not write. Backend settings live in one
 * shared object, and the tests change them while the database is open.
 */
#include "signaling/cloud_signal_store.h"
#include "base/testing/build_tree.h"
#include "base/testing/helper_process.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::cloud::CloudRecord;
using platform::cloud::RecordID;
using Case = CloudSignalStoreError::Case;

// An unset variable and an empty one look the same to callers, which test with empty().
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The random name gives each test its own folder, so runs side by side cannot see each other's
// records; TearDown removes it.
std::filesystem::path scratchFolder() {
    auto base = std::filesystem::path(g_get_user_runtime_dir());
    auto dir = base / ("signal-test-" + Uuid::random().string());
    std::filesystem::create_directories(dir);
    return dir;
}

// A signal text of `size` payload bytes; `seed` tells texts apart.
std::string signalText(std::size_t size, std::uint8_t seed = 1) {
    // Bytes wrap at 256. Seed 1 starts at 31 and seed 2 at 62, so texts of one size but different
    // small seeds differ from the first byte on.
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = std::uint8_t(seed * 31 + i);
    return "GTS1." + base64Encode(payload);
}

// The real database, with its calls counted and a hook that runs before each save.
class ObservedDatabase final : public platform::cloud::CloudDatabase {
public:
    explicit ObservedDatabase(std::shared_ptr<platform::cloud::CloudDatabase> inner) : inner_(std::move(inner)) {}
    const std::string& containerIdentifier() const override { return inner_->containerIdentifier(); }
    Task<platform::cloud::AccountStatus> accountStatus() override {
        ++calls;
        return inner_->accountStatus();
    }
    Task<std::string> userRecordID() override {
        ++calls;
        return inner_->userRecordID();
    }
    Task<CloudRecord> fetchRecord(RecordID id) override {
        ++calls;
        return inner_->fetchRecord(std::move(id));
    }
    Task<platform::cloud::SaveResults> saveRecords(std::vector<CloudRecord> records) override {
        ++calls;
        ++saves;
        // The hook is taken out before it runs, so it fires once. A hook that wants to run again
        // may set beforeSave anew while it is running, as the conflict test does.
        return saveAfterHook(inner_, std::move(records), beforeSave ? std::exchange(beforeSave, nullptr) : nullptr);
    }
    // Counts account checks, fetches and saves alike, so zero means that an operation failed
    // before it reached the database at all.
    int calls = 0;
    int saves = 0;
    std::function<Task<void>()> beforeSave;  // runs once, before the next save

private:
    // Static, with the database, records and hook passed by value: they live in the coroutine's
    // frame, so a suspended save does not depend on the wrapper or on a hook that has since been
    // replaced.
    static Task<platform::cloud::SaveResults> saveAfterHook(std::shared_ptr<platform::cloud::CloudDatabase> inner,
                                                            std::vector<CloudRecord> records,
                                                            std::function<Task<void>()> hook) {
        if (hook) co_await hook();
        co_return co_await inner->saveRecords(std::move(records));
    }
    std::shared_ptr<platform::cloud::CloudDatabase> inner_;
};

// Another writer's change of a record: fetch, one more field, save.
Task<void> touch(std::shared_ptr<platform::cloud::CloudDatabase> database, RecordID id, int n) {
    // Fetching first means the save carries the current change tag. The number should differ
    // between calls so that each one really changes the record.
    auto record = co_await database->fetchRecord(id);
    record.set("noise", std::int64_t(n));
    std::vector<CloudRecord> batch{std::move(record)};
    co_await database->saveRecords(std::move(batch));
}

class SignalStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Comes first because the logger may be set on the main thread only, and the loop that
        // run() drives belongs to this thread.
        MainLoop::adoptCurrentThread();
        cloudsignal::setLogger([this](const std::string& line) { log.push_back(line); });
        if (GetParam() == "webdav") {
            // Skipping leaves SetUp before the database and store exist. GoogleTest still calls
            // TearDown, which therefore must not use either of them.
            if (env("VEXA_TEST_WEBDAV_URL").empty())
                GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
            // Both accounts get their password now, so switchAccount() has only the user name to
            // change.
            testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
            testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER2"), env("VEXA_TEST_WEBDAV_PASSWORD2")));
        }
        if (GetParam() == "webdav")
            ::vexa::testing::setCloudBackend(*defaults, "webdav", env("VEXA_TEST_WEBDAV_URL"),
                                             env("VEXA_TEST_WEBDAV_USER"));
        else ::vexa::testing::setCloudBackend(*defaults, "folder", folder.string(), "alice");
        // The database shares `defaults` with the fixture. Tests that switch the account or break
        // the settings rely on this open database noticing the change.
        database = std::make_shared<ObservedDatabase>(platform::cloud::openCloudDatabase(container, defaults));
        store = makeStore();
    }
    void TearDown() override {
        // The logger captures the fixture, so it has to go before the fixture does.
        cloudsignal::setLogger(nullptr);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(folder, ec);
    }

    // Each store shares the observed database and the clock but starts with no recorded account,
    // so a new one can accept an account that an older one refuses.
    std::shared_ptr<PrivateCloudSignalStore> makeStore() {
        auto db = database;
        return std::make_shared<PrivateCloudSignalStore>(
            PrivateCloudSignalStore::Environment{[db] { return db; }, clock});
    }
    // Names a second account of the same backend.
    void switchAccount() {
        if (GetParam() == "webdav") platform::cloud::settings::webdavUser.set(*defaults, env("VEXA_TEST_WEBDAV_USER2"));
        else platform::cloud::settings::folderAccount.set(*defaults, "bob");
    }

    // Runs a store operation to its end, moving the test clock through the policy's waits.
    template <typename T>
    T run(Task<T> task) {
        // Each step waits up to 10 s of real time for the task to end or to set a timer, then
        // moves the clock by 100 ms. A 15 s wait thus takes 150 steps, and the 2000 steps cover
        // 200 s of test time. An operation that waits therefore also ages the offers in the test.
        auto outcome = startTask(std::move(task));
        for (int step = 0; step < 2000 && !outcome->done; ++step) {
            MainLoop::runUntil([&] { return outcome->done || clock->pendingTimers() > 0; }, 10s);
            if (!outcome->done && clock->pendingTimers() > 0) clock->advance(100ms);
        }
        // This is not a store error, so failure() lets it through and the test fails instead of
        // mistaking a hang for an expected case.
        if (!outcome->done) throw std::runtime_error("store operation did not finish");
        if (outcome->error) std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
    }
    // Other exceptions pass through to the test. The value returned when nothing was thrown only
    // completes the function: ADD_FAILURE has already failed the test, and no caller expects the
    // service case.
    Case failure(std::function<void()> operation) {
        try {
            operation();
        } catch (const CloudSignalStoreError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no store error";
        return Case::service;
    }
    // Every call draws a new attempt id, so two offers made here are rivals even with equal texts.
    // The default of 300 s stays below the limit of 330 s.
    CloudSignal offer(std::string text, Duration ahead = 300s) {
        return CloudSignal{Uuid::random(), std::move(text),
                           clock->now() + std::chrono::duration_cast<Date::duration>(ahead), std::nullopt};
    }
    // Reads past the store's own checks, and treats any database error as a missing record. It
    // adds to `calls` but not to `saves`, so save counts stay comparable around it.
    std::optional<CloudRecord> rawRecord(const std::string& pair) {
        try {
            return testing::await(database->fetchRecord(PrivateCloudSignalStore::recordID(pair)));
        } catch (const platform::cloud::CloudError&) {
            return std::nullopt;
        }
    }
    // Writes a record as another program might have left it.
    void saveRaw(CloudRecord record) {
        try {
            // Takes over the change tag of a record already stored under this name, so that the
            // save replaces it instead of conflicting. A failed fetch leaves the record as a new
            // one.
            record.setChangeTag(testing::await(database->fetchRecord(record.recordID())).changeTag());
        } catch (const platform::cloud::CloudError&) {}
        std::vector<CloudRecord> batch{std::move(record)};
        auto results = testing::await(database->saveRecords(std::move(batch)));
        // Results come back per record, so a refused save can be a value in the map rather than an
        // exception and has to be checked here.
        ASSERT_TRUE(std::holds_alternative<CloudRecord>(results.begin()->second));
    }
    CloudRecord blankRecord(const std::string& key, const std::string& type = "VexaSignal") {
        return CloudRecord(type, PrivateCloudSignalStore::recordID(key));
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::filesystem::path folder = scratchFolder();
    // A new container for each test keeps records apart on a WebDAV server, which all tests share.
    std::string container = "iCloud.test." + Uuid::random().string();
    std::shared_ptr<ObservedDatabase> database;
    std::shared_ptr<PrivateCloudSignalStore> store;
    std::vector<std::string> log;
    // Two 32-digit halves and a dash make 65 bytes, which leaves room for the suffixes that tests
    // add to get further records below the 256-byte limit.
    const std::string pair = "A1B2C3D4E5F60718293A4B5C6D7E8F90-0F1E2D3C4B5A69788796A5B4C3D2E1F0";
};

TEST_P(SignalStoreTest, PairKeysNameTheirRecords) {
    const auto id = PrivateCloudSignalStore::recordID("abc");
    // The digits are the well-known SHA-256 test value for "abc". Two devices find each other only
    // if they derive the same name, so a change here would cut off peers that use the present
    // form.
    EXPECT_EQ(id.recordName, "vexa-v1-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 8 characters of prefix and 64 hex digits.
    EXPECT_EQ(PrivateCloudSignalStore::recordID(pair).recordName.size(), 72u);
    EXPECT_EQ(PrivateCloudSignalStore::recordID(pair), PrivateCloudSignalStore::recordID(pair));

    // A bad key fails before any cloud call; 256 bytes is still a key.
    for (const std::string& bad : std::vector<std::string>{"", std::string(257, 'k')}) {
        EXPECT_EQ(failure([&] { run(store->signal(bad)); }), Case::invalidRecord);
        EXPECT_EQ(failure([&] { run(store->storeOffer(offer(signalText(120)), bad)); }), Case::invalidRecord);
        EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120), Uuid::random(), bad)); }), Case::invalidRecord);
        EXPECT_EQ(failure([&] { run(store->clearSignal(Uuid::random(), bad)); }), Case::invalidRecord);
    }
    // Two bad keys through four operations gave eight failures, and not even an account check was
    // sent.
    EXPECT_EQ(database->calls, 0);
    EXPECT_EQ(run(store->signal(std::string(256, 'k'))), std::nullopt);
}

TEST_P(SignalStoreTest, PayloadsKeepTheirFormAndSize) {
    // One byte over the limit: 5 + 196604 = 196609. The digits still form whole groups of four, so
    // the text is well-formed base64 and its size is what is wrong with it. The largest payload
    // makes 196600 digits, a text of 196605 bytes, and fits.
    const std::string tooLong = "GTS1." + std::string(196608 - 5 + 1, 'A');
    const auto largest = signalText(147450);
    // Unused low bits of the last digit set: an equivalent, non-canonical form of a 113-byte payload.
    auto canonical = signalText(113);
    auto variant = canonical;
    // 113 bytes are 37 groups of three and two bytes over, so the text ends in one "=" and its
    // last digit holds four payload bits and two unused ones. The last byte is 143, whose low bits
    // 1111 give the digit "8"; "9" differs only in an unused bit and decodes to the same bytes.
    variant[variant.size() - 2] = char(variant[variant.size() - 2] + 1);  // low bits under the "=" pad
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> readBack;  // none: refused as invalidRecord
    };
    // The 121-byte payload leaves one byte over after 40 groups, so its text ends in "=="; cutting
    // two characters removes the padding and nothing else.
    const std::vector<Row> rows = {
        {"largest payload", largest, largest},
        {"smallest payload", signalText(113), signalText(113)},
        {"one byte too few", signalText(112), std::nullopt},
        {"longer than 196608 bytes", tooLong, std::nullopt},
        {"another prefix", "GTS2." + signalText(120).substr(5), std::nullopt},
        {"not base64", "GTS1." + std::string(160, '*'), std::nullopt},
        {"unpadded", signalText(121).substr(0, signalText(121).size() - 2), std::nullopt},
        {"non-canonical base64", variant, canonical},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A key for each row; on a shared one, the live offer of an earlier row would get the next
        // refused as replaced.
        const auto key = pair + "-" + std::to_string(n++);
        const auto signal = offer(row.text);
        if (!row.readBack) {
            EXPECT_EQ(failure([&] { run(store->storeOffer(signal, key)); }), Case::invalidRecord);
            EXPECT_EQ(rawRecord(key), std::nullopt);
            continue;
        }
        run(store->storeOffer(signal, key));
        auto read = run(store->signal(key));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->offer, *row.readBack);
        EXPECT_EQ(read->id, signal.id);
        EXPECT_EQ(read->answer, std::nullopt);
        // substr(5) drops the "GTS1." prefix. Because bytes are stored, the text read back is
        // encoded afresh, which is how the non-canonical row comes back canonical.
        EXPECT_EQ(*rawRecord(key)->bytes("offer"), *base64Decode(row.readBack->substr(5)));  // bytes, not text
        // An answer goes through the same checks.
        if (row.readBack == canonical) {
            // Holds for both rows with the 113-byte payload. The bad answer goes first, and the
            // good one after it succeeds only if the refusal left no answer behind.
            EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(112), signal.id, key)); }), Case::invalidRecord);
            run(store->storeAnswer(variant, signal.id, key));
            EXPECT_EQ(run(store->signal(key))->answer, canonical);
        }
    }
}

TEST_P(SignalStoreTest, AnOffersExpiryMustLieAheadAndNotTooFar) {
    run(store->storeOffer(offer(signalText(120), 330s), pair + "-330"));
    EXPECT_TRUE(run(store->signal(pair + "-330")));
    // Half a second over the limit is refused, so the comparison must not round to whole seconds.
    EXPECT_EQ(failure([&] { run(store->storeOffer(offer(signalText(120), 330500ms), pair + "-330.5")); }),
              Case::invalidRecord);
    // An expiry equal to the present moment already counts as expired, not as a malformed offer.
    EXPECT_EQ(failure([&] { run(store->storeOffer(offer(signalText(120), 0s), pair + "-now")); }), Case::expired);
    // An offer that brings its own answer is refused as a whole; the answer is not silently
    // dropped.
    auto answered = offer(signalText(120));
    answered.answer = signalText(120, 2);
    EXPECT_EQ(failure([&] { run(store->storeOffer(answered, pair + "-answered")); }), Case::invalidRecord);
}

TEST_P(SignalStoreTest, RepeatedOffersAndRivalAttempts) {
    const auto first = offer(signalText(120));
    run(store->storeOffer(first, pair));
    const int savesAfterFirst = database->saves;
    run(store->storeOffer(first, pair));
    EXPECT_EQ(database->saves, savesAfterFirst);  // already there: nothing saved
    // Same attempt id and expiry but another payload: an attempt cannot change its offer once
    // stored.
    auto samePlaceOtherPayload = first;
    samePlaceOtherPayload.offer = signalText(120, 9);
    EXPECT_EQ(failure([&] { run(store->storeOffer(samePlaceOtherPayload, pair)); }), Case::replaced);

    // A rival attempt that expires no later than the live offer is refused.
    auto equal = offer(signalText(120, 3));
    // A new attempt with exactly the expiry of the live one. Ties go to the offer already in the
    // record.
    equal.expiresAt = first.expiresAt;
    EXPECT_EQ(failure([&] { run(store->storeOffer(equal, pair)); }), Case::replaced);
    auto earlier = offer(signalText(120, 3), 200s);
    EXPECT_EQ(failure([&] { run(store->storeOffer(earlier, pair)); }), Case::replaced);

    // A later one takes the record over and drops the old answer.
    run(store->storeAnswer(signalText(120, 4), first.id, pair));
    clock->advance(1s);
    // Counted from the start of the test, `first` ends at 300 s and this offer at 301 s. Without
    // the one-second step the two would tie and this one would be refused.
    const auto later = offer(signalText(120, 5));
    run(store->storeOffer(later, pair));
    // Compares the whole signal, so it also requires that the answer to `first` is not shown under
    // the new attempt.
    EXPECT_EQ(run(store->signal(pair)), later);
    EXPECT_FALSE(rawRecord(pair)->has("answer"));

    // Once its offer has expired, the record is anyone's.
    clock->advance(301s);
    // The clock is now at 302 s and `later` ended at 301 s, so a short offer that ends at 312 s
    // finds no live rival.
    const auto next = offer(signalText(120, 6), 10s);
    run(store->storeOffer(next, pair));
    EXPECT_EQ(run(store->signal(pair)), next);
}

TEST_P(SignalStoreTest, AnswersBelongToTheirAttempt) {
    // With no record at all the answer is refused as replaced, the same case as for a foreign
    // attempt id below.
    EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120), Uuid::random(), pair)); }), Case::replaced);
    const auto signal = offer(signalText(120), 60s);
    run(store->storeOffer(signal, pair));
    EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120, 2), Uuid::random(), pair)); }), Case::replaced);

    run(store->storeAnswer(signalText(120, 2), signal.id, pair));
    const int saves = database->saves;
    run(store->storeAnswer(signalText(120, 2), signal.id, pair));
    EXPECT_EQ(database->saves, saves);
    // The first answer stays: repeating it does nothing, and a different one for the same attempt
    // is refused.
    EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120, 3), signal.id, pair)); }), Case::replaced);
    auto read = run(store->signal(pair));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->answer, signalText(120, 2));

    const auto late = offer(signalText(120, 4), 30s);
    run(store->storeOffer(late, pair + "-late"));
    clock->advance(30s);
    // The clock stands exactly on the deadline, which is already too late.
    EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120, 2), late.id, pair + "-late")); }), Case::expired);

    // An answer to a cleared offer has nothing to answer.
    run(store->clearSignal(signal.id, pair));
    // Only 30 of the offer's 60 s have passed, and clearing keeps the attempt id in the record.
    // The refusal therefore comes from the missing offer, not from expiry or a foreign id.
    EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120, 2), signal.id, pair)); }), Case::replaced);
}

TEST_P(SignalStoreTest, ClearingKeepsTheAttemptAndSavesOnlyOnce) {
    const auto signal = offer(signalText(120));
    run(store->storeOffer(signal, pair));
    run(store->storeAnswer(signalText(120, 2), signal.id, pair));
    const int saves = database->saves;
    // Neither call is an error. A late clear from an abandoned attempt must not remove the current
    // offer, and clearing a pair without a record must not create one.
    run(store->clearSignal(Uuid::random(), pair));  // another attempt's clear
    run(store->clearSignal(Uuid::random(), pair + "-nothing"));
    EXPECT_EQ(database->saves, saves);
    EXPECT_TRUE(run(store->signal(pair)));

    run(store->clearSignal(signal.id, pair));
    run(store->clearSignal(signal.id, pair));
    // The second clear finds neither offer nor answer left and saves nothing.
    EXPECT_EQ(database->saves, saves + 1);
    EXPECT_EQ(run(store->signal(pair)), std::nullopt);
    auto record = rawRecord(pair);
    ASSERT_TRUE(record);
    // Only the payloads go; the record itself stays with its attempt and expiry.
    EXPECT_EQ(*record->text("attempt"), signal.id.string());
    EXPECT_EQ(*record->date("expiresAt"), signal.expiresAt);
    EXPECT_FALSE(record->has("offer") || record->has("answer"));
}

TEST_P(SignalStoreTest, ReadersClearExpiredRecordsAndDistrustFarDeadlines) {
    const auto signal = offer(signalText(120), 20s);
    run(store->storeOffer(signal, pair));
    run(store->storeAnswer(signalText(120, 2), signal.id, pair));
    clock->advance(20s);
    int saves = database->saves;
    EXPECT_EQ(run(store->signal(pair)), std::nullopt);
    // A read can write: the first reader after the deadline strips the payloads from the record.
    // The second finds them gone, so the count stays at one more.
    EXPECT_EQ(database->saves, saves + 1);
    EXPECT_FALSE(rawRecord(pair)->has("answer"));
    EXPECT_EQ(run(store->signal(pair)), std::nullopt);
    EXPECT_EQ(database->saves, saves + 1);

    // An offer that claims to live 400 s is not trusted (another writer's clock, or a forgery).
    const auto far = Uuid::random();
    auto record = blankRecord(pair + "-far");
    record.set("attempt", far.string());
    // 400 s is past the 330 s that storeOffer allows, so the record has to be planted directly.
    record.set("expiresAt", clock->now() + 400s);
    record.set("offer", *base64Decode(signalText(120).substr(5)));
    saveRaw(record);
    EXPECT_EQ(run(store->signal(pair + "-far")), std::nullopt);
    EXPECT_EQ(run(store->signal(pair + "-far")), std::nullopt);
    // Two reads leave one line, so the skip is logged once for the attempt. The comparison covers
    // the whole log, which also shows that the expired record above logged nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"icloud.offer.skipped reason=deadline-ahead session=" + far.string()}));
}

TEST_P(SignalStoreTest, ForeignAndMalformedRecordsAreRefused) {
    // The name fits the pair but the type does not. Reads, offers and clears all refuse, so a
    // record of another kind is neither parsed nor overwritten.
    auto foreign = blankRecord(pair + "-foreign", "VexaDeviceDirectory");
    foreign.set("offer", *base64Decode(signalText(120).substr(5)));
    saveRaw(foreign);
    EXPECT_EQ(failure([&] { run(store->signal(pair + "-foreign")); }), Case::invalidRecord);
    EXPECT_EQ(failure([&] { run(store->storeOffer(offer(signalText(120)), pair + "-foreign")); }), Case::invalidRecord);
    EXPECT_EQ(failure([&] { run(store->clearSignal(Uuid::random(), pair + "-foreign")); }), Case::invalidRecord);

    // Without an offer the other fields are not looked at.
    auto empty = blankRecord(pair + "-empty");
    empty.set("attempt", std::string("not a uuid"));
    empty.set("expiresAt", std::string("tomorrow"));
    saveRaw(empty);
    EXPECT_EQ(run(store->signal(pair + "-empty")), std::nullopt);

    struct Row {
        const char* name;
        std::function<void(CloudRecord&)> edit;
    };
    // Each edit spoils one field of a record that is otherwise valid, so the failure can be put
    // down to that field. The two lengths, 112 and 147451, lie one byte outside the allowed range.
    const std::vector<Row> rows = {
        {"attempt not a UUID", [](CloudRecord& r) { r.set("attempt", std::string("nope")); }},
        {"attempt not text", [](CloudRecord& r) { r.set("attempt", std::int64_t(7)); }},
        {"no expiry", [](CloudRecord& r) { r.remove("expiresAt"); }},
        {"offer too short", [](CloudRecord& r) { r.set("offer", Bytes(112, 1)); }},
        {"offer too long", [](CloudRecord& r) { r.set("offer", Bytes(147451, 1)); }},
        {"offer as text", [](CloudRecord& r) { r.set("offer", signalText(120)); }},
        {"answer as text", [](CloudRecord& r) { r.set("answer", signalText(120)); }},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto key = pair + "-bad-" + std::to_string(n++);
        auto record = blankRecord(key);
        record.set("attempt", Uuid::random().string());
        record.set("expiresAt", clock->now() + 100s);
        record.set("offer", *base64Decode(signalText(120).substr(5)));
        // Has to come after the valid fields are set, or they would overwrite the edit.
        row.edit(record);
        saveRaw(record);
        EXPECT_EQ(failure([&] { run(store->signal(key)); }), Case::invalidRecord);
    }
}

TEST_P(SignalStoreTest, AStoreStaysWithTheAccountItFirstSaw) {
    run(store->checkAvailability());
    ASSERT_TRUE(store->privateAccount());
    // Copied, to compare with after the refused calls: a refusal must not make the store adopt the
    // second account.
    const auto first = *store->privateAccount();
    run(store->storeOffer(offer(signalText(120)), pair));
    switchAccount();
    EXPECT_EQ(failure([&] { run(store->signal(pair)); }), Case::accountChanged);
    EXPECT_EQ(failure([&] { run(store->storeOffer(offer(signalText(120)), pair)); }), Case::accountChanged);
    EXPECT_EQ(failure([&] { run(store->verifyAccount()); }), Case::accountChanged);
    EXPECT_EQ(store->privateAccount(), first);

    // The refusal belongs to the old store, not to the database: a new store records the second
    // account and can read under it.
    auto fresh = makeStore();
    run(fresh->checkAvailability());
    EXPECT_NE(fresh->privateAccount(), first);
    run(fresh->signal(pair));
}

TEST_P(SignalStoreTest, ALostSaveRaceIsRunAgainOnTheNewCopy) {
    const auto signal = offer(signalText(120));
    run(store->storeOffer(signal, pair));
    // Another device writes the same answer between this store's read and its save.
    auto other = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [this] { return platform::cloud::openCloudDatabase(container, defaults); }, clock});
    // `other` opens its own database, so its save neither triggers this hook nor adds to the count
    // below.
    database->beforeSave = [other, signal, this] { return other->storeAnswer(signalText(120, 2), signal.id, pair); };
    const int saves = database->saves;
    run(store->storeAnswer(signalText(120, 2), signal.id, pair));
    EXPECT_EQ(database->saves, saves + 1);  // the conflicting save; the rerun found nothing to do
    EXPECT_EQ(run(store->signal(pair))->answer, signalText(120, 2));

    // When the other device's answer differs, the rerun refuses this one.
    const auto second = offer(signalText(120, 7));
    run(store->storeOffer(second, pair + "-2"));
    database->beforeSave = [other, second, this] {
        return other->storeAnswer(signalText(120, 8), second.id, pair + "-2");
    };
    // The save of seed 9 conflicts, and the rerun reads seed 8 in the record. That is a different
    // answer to the same attempt, so the conflict ends as replaced and the other device's answer
    // remains.
    EXPECT_EQ(failure([&] { run(store->storeAnswer(signalText(120, 9), second.id, pair + "-2")); }), Case::replaced);
    EXPECT_EQ(run(store->signal(pair + "-2"))->answer, signalText(120, 8));
}

// Each way the database can fail reaches the caller as its case.
TEST_P(SignalStoreTest, CloudFailuresArriveAsTheirCases) {
    run(store->checkAvailability());
    struct Row {
        const char* name;
        std::function<void()> configure;
        Case expected;
        std::optional<double> retryAfter;
    };
    std::vector<Row> rows;
    // Returns a step to run later, hence the copies of its arguments. An empty user or password
    // means the one from the environment; "-" stores no password, which gives the row without one.
    const auto webdavAt = [this](std::string url, std::string user = "", std::string password = "") {
        return [this, url, user, password] {
            const auto who = user.empty() ? env("VEXA_TEST_WEBDAV_USER") : user;
            if (password != "-")
                testing::await(platform::cloud::storeWebDavPassword(
                    url, who, password.empty() ? env("VEXA_TEST_WEBDAV_PASSWORD") : password));
            platform::cloud::settings::webdavURL.set(*defaults, url);
            platform::cloud::settings::webdavUser.set(*defaults, who);
        };
    };
    const auto root = env("VEXA_TEST_WEBDAV_ROOT");
    rows.push_back({"unknown database", [this] { platform::cloud::settings::backend.set(*defaults, "carrier-pigeon"); },
                    Case::configuration, std::nullopt});
    if (GetParam() == "webdav") {
        rows.push_back(
            {"no password", webdavAt(env("VEXA_TEST_WEBDAV_URL"), "vexa-nobody", "-"), Case::account, std::nullopt});
        rows.push_back({"refused password", webdavAt(env("VEXA_TEST_WEBDAV_URL"), "vexa-nobody", "guess"),
                        Case::account, std::nullopt});
        rows.push_back({"busy server", webdavAt(root + "/busy/20/"), Case::busy, 30.0});
        rows.push_back({"server not listening", webdavAt("http://127.0.0.1:1/dav/"), Case::network, 15.0});
        rows.push_back({"forbidden collection", webdavAt(root + "/forbidden/"), Case::restricted, std::nullopt});
        rows.push_back({"quota exceeded", webdavAt(root + "/full/"), Case::storage, std::nullopt});
        rows.push_back({"no such collection", webdavAt(root + "/nothing-here/"), Case::configuration, std::nullopt});
        rows.push_back({"server fault", webdavAt(root + "/broken/"), Case::service, std::nullopt});
        rows.push_back(
            {"password over plain http", webdavAt("http://cloud.example.com/dav/"), Case::configuration, std::nullopt});
    } else {
        rows.push_back(
            {"folder not mounted",
             [this] { platform::cloud::settings::folderPath.set(*defaults, (folder / "not-mounted").string()); },
             Case::network, 30.0});
        rows.push_back({"no account", [this] { platform::cloud::settings::folderAccount.remove(*defaults); },
                        Case::account, std::nullopt});
        rows.push_back({"a damaged record file",
                        [this] {
                            // A good offer is stored first so that the folder and file exist.
                            // Opening the stream then truncates the file to a lone brace, and the
                            // temporary closes it at the end of the statement, before the store
                            // reads it.
                            testing::await(store->storeOffer(offer(signalText(120)), pair));
                            auto dir = folder / container / "alice";
                            std::ofstream(dir / (PrivateCloudSignalStore::recordID(pair).recordName + ".json")) << "{";
                        },
                        Case::service, std::nullopt});
    }
    const auto settings = defaults->dictionary();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing every key first also drops those an earlier row added; setting the saved ones
        // back restores those it removed, such as the folder account. Each row then starts from
        // the working settings.
        for (const auto& key : defaults->keys()) defaults->remove(key);
        for (const auto& [key, value] : settings.items()) defaults->set(key, value);
        row.configure();
        const auto key = pair + "-" + row.name;
        // A store that had already recorded the working account could report accountChanged for
        // rows that name another user, and hide the case under test.
        auto fresh = makeStore();
        // The account check and, for the storage case, a write.
        try {
            // Choose the operation that meets the fault: a full quota shows only when writing, and
            // the damaged file only when reading `pair`, the record it was made for. The WebDAV
            // server fault shares the service case but already appears in the account check.
            if (row.expected == Case::storage) {
                run(fresh->storeOffer(offer(signalText(120)), key));
            } else if (row.expected == Case::service && GetParam() == "folder") {
                run(fresh->signal(pair));
            } else {
                run(fresh->checkAvailability());
            }
            ADD_FAILURE() << "no error";
        } catch (const CloudSignalStoreError& e) {
            EXPECT_EQ(e.kind(), row.expected) << e.what();
            EXPECT_EQ(e.retryAfter(), row.retryAfter);
        }
    }
}

TEST_P(SignalStoreTest, AWriteThatKeepsConflictingEndsBusy) {
    const auto signal = offer(signalText(120));
    run(store->storeOffer(signal, pair));
    // Before each of this store's saves, another writer changes the record.
    auto other = platform::cloud::openCloudDatabase(container, defaults);
    int interruptions = 0;
    std::function<Task<void>()> interfere;
    interfere = [&, other]() -> Task<void> {
        ++interruptions;
        // Sets itself again for the next save. The wrapper has moved the running hook out of
        // beforeSave, so this assignment does not destroy it.
        database->beforeSave = interfere;
        // The running count makes each write differ from the one before, so the copy this store
        // has just read is out of date every time.
        return touch(other, PrivateCloudSignalStore::recordID(pair), interruptions);
    };
    database->beforeSave = interfere;
    try {
        run(store->storeAnswer(signalText(120, 2), signal.id, pair));
        ADD_FAILURE() << "no error";
    } catch (const CloudSignalStoreError& e) {
        EXPECT_EQ(e.kind(), Case::busy);
        // The wait offered to the caller comes once the policy's own runs are used up; run() has
        // moved the clock through the waits between them.
        EXPECT_EQ(e.retryAfter(), 30.0);
    }
    EXPECT_EQ(interruptions, 4);  // four runs, then the policy gives up
    // The hook refers to locals of this test, so it must not stay in the fixture's database after
    // they are gone.
    database->beforeSave = nullptr;
}

// Two processes, one offering and one answering, meet in the record of their pair.
TEST_P(SignalStoreTest, TwoProcessesExchangeAnOfferAndAnAnswer) {
    // The peer program takes its arguments by position: backend, place and account here, then
    // container, role, pair and text.
    std::vector<std::string> where;
    if (GetParam() == "webdav") where = {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER")};
    else where = {"folder", folder.string(), "alice"};
    const auto offerText = signalText(400, 11);
    const auto answerText = signalText(300, 12);
    const auto program = ::vexa::testing::binaryDir() + "/tests/cloud_signal_peer";
    auto start = [&](const std::string& role, const std::string& text) {
        std::vector<std::string> args = where;
        args.insert(args.end(), {container, role, pair, text});
        return ::vexa::testing::startHelperProcess(program, args);
    };
    // The answering side starts first, so it may look before there is any offer and has to wait
    // for one.
    const auto answerer = start("answer", answerText);
    const auto offerer = start("offer", offerText);
    const auto offered = ::vexa::testing::finishHelperProcess(offerer);
    const auto answered = ::vexa::testing::finishHelperProcess(answerer);
    EXPECT_EQ(offered.status, 0);
    EXPECT_EQ(answered.status, 0);
    // Each process prints what it received, so the texts cross over. The different sizes, 400 and
    // 300 bytes, make a mix-up plain.
    EXPECT_EQ(answered.output, "offer=" + offerText + "\n");
    EXPECT_EQ(offered.output, "answer=" + answerText + "\n");
    // The offering side cleared the record when it had its answer.
    auto record = rawRecord(pair);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->has("offer") || record->has("answer"));
}

// Every test runs once per backend, with the backend's name as the suffix, for example "/folder",
// so one backend can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Backends, SignalStoreTest, ::testing::Values("folder", "webdav"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa
