/*
 * Drives discovery passes on a session model and checks the delay each returns, the directory
 * calls it makes and the list and status it leaves. The fixture's factory gives the model a
 * MemoryDirectory filled from `seed` and leaves the newest in `store`, so seeds and retirement
 * failures must be set before the model asks for a store. Most tests call activate(), which runs
 * the first pass and stops the poll, then advance the clock and call pass() themselves. The tests
 * that need polling, route or account changes leave the poll running. Two tests put the real
 * directory on a folder-backed database instead.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "directory/cloud_personal_device_directory.h"
#include "directory/personal_device.h"
#include "platform/cloud/testing/test_support.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using directory::PersonalDeviceKind;
using platform::cloud::CloudRecord;

// A directory in memory that applies the real roster rules and records what it was asked.
class MemoryDirectory final : public directory::PersonalDeviceDirectoryStore {
public:
    // The call is recorded before it is answered, so attempts that fail are counted as well.
    Task<std::vector<PersonalDevice>> devices() override {
        calls.push_back("devices");
        return answer();
    }
    Task<std::vector<PersonalDevice>> publish(PersonalDevice device,
                                              std::optional<platform::crypto::Ed25519PrivateKey> key) override {
        // Records the name as the model passed it, before normalization trims it.
        calls.push_back("publish " + device.name);
        if (!failure) {
            std::vector<std::string> ids;
            for (const auto& entry : roster) ids.push_back(entry.id);
            // Normalized first and signed second, so that the signature covers the entry as it is
            // stored.
            auto stored = directory::normalizedDevice(device, ids);
            if (key) stored = directory::signedDevice(std::move(stored), *key);
            // Replaces an earlier entry of the same device, keeping one entry per id. Sorting by
            // id means that name order in the model's list has to come from the model.
            std::erase_if(roster, [&](const PersonalDevice& entry) { return entry.id == stored.id; });
            roster.push_back(stored);
            std::sort(roster.begin(), roster.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        }
        return answer();
    }
    Task<directory::PersonalDeviceExchange> createExchange(Uuid, std::string, std::string, std::string) override {
        throw std::logic_error("not used");
    }
    // An empty inbox: the pass's inbox step finds nothing to show.
    Task<std::optional<directory::PersonalDeviceExchange>> pendingExchange(std::string) override {
        co_return std::nullopt;
    }
    Task<directory::PersonalDeviceExchange> respond(directory::PersonalDeviceExchange, std::string) override {
        throw std::logic_error("not used");
    }
    Task<directory::PersonalDeviceExchange> approve(directory::PersonalDeviceExchange, std::string) override {
        throw std::logic_error("not used");
    }
    Task<void> cancel(directory::PersonalDeviceExchange, std::string) override { throw std::logic_error("not used"); }
    Task<bool> retireLegacyShares() override {
        calls.push_back("retire");
        return retirement(retireFailure, retireResult);
    }

    // Open to the tests, which change it to play edits made by other devices or in the directory
    // settings.
    std::vector<PersonalDevice> roster;
    std::vector<std::string> calls;
    std::exception_ptr failure;  // every roster call fails with it while set
    std::exception_ptr retireFailure;
    bool retireResult = true;

    // Returns the calls so far and empties the record, so each check covers only what happened
    // since the previous one.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

private:
    // As a coroutine it raises the failure where the caller awaits it, just as a failing cloud
    // call would.
    Task<std::vector<PersonalDevice>> answer() {
        if (failure) std::rethrow_exception(failure);
        co_return roster;
    }
    // Takes the outcome by value, so it is fixed when the call is made; a test that changes the
    // fields afterwards affects only the next attempt.
    static Task<bool> retirement(std::exception_ptr failure, bool result) {
        if (failure) std::rethrow_exception(failure);
        co_return result;
    }
};

// Retirement runs as a task of its own beside the pass, so its calls are dropped before the order
// of roster calls is compared.
std::vector<std::string> rosterCalls(std::vector<std::string> calls) {
    std::erase(calls, "retire");
    return calls;
}

class PersonalDiscoveryTest : public SessionTest {
protected:
    // A folder and an account make the cloud database count as configured, without which each pass
    // would stop at the 15 s delay. The path need not exist, because MemoryDirectory never opens
    // it.
    void SetUp() override {
        SessionTest::SetUp();
        platform::cloud::settings::folderPath.set(*preferences, std::string("/nonexistent/vexa-discovery-test"));
        platform::cloud::settings::folderAccount.set(*preferences, std::string("alice"));
    }
    std::shared_ptr<SessionModel> make(std::optional<Duration> pollInterval = std::nullopt) {
        auto c = configuration(identity);
        c.cloudPollInterval = pollInterval;
        // Runs each time discovery needs a store, and reads `seed` at that moment. `storesMade`
        // therefore tells a reused store from a replaced one.
        c.personalDirectory = [this] {
            ++storesMade;
            store = std::make_shared<MemoryDirectory>();
            store->roster = seed;
            store->retireFailure = retireFailureForNewStores;
            return store;
        };
        auto m = SessionModel::create(std::move(c));
        // Discovery tasks hold the model weakly, so the fixture keeps it alive until the test
        // ends.
        models.push_back(m);
        return m;
    }
    // Runs a single pass outside the poll and returns the delay it asks for. Directory errors do
    // not surface here, since the pass turns them into a status; what is rethrown is cancellation
    // or an error outside that handling.
    Duration pass(const std::shared_ptr<SessionModel>& m) {
        auto outcome = start(PersonalDirectory::runPass(m));
        MainLoop::runUntil([&] { return outcome->done; }, 5s);
        EXPECT_TRUE(outcome->done);
        if (outcome->error) std::rethrow_exception(outcome->error);
        return *outcome->value;
    }
    // Activates discovery and stops its poll, so that the test drives the passes; the first pass has run.
    void activate(const std::shared_ptr<SessionModel>& m, const std::string& name) {
        // drain() lets the poll's first pass finish before stop() cancels it. Store, name and
        // `published` survive the stop, so later pass() calls continue from there.
        m->personalDirectory().refresh(name);
        MainLoop::drain();
        m->personalDirectory().stop();
    }
    // Changes only the preference. Tests that want the tear-down or the restart call applyRoute()
    // themselves.
    void setCloudRoute(bool on) { preferences->set("connection.iCloud", on); }
    // A peer of this device, paired under `revision`, with its identity for signing its entry.
    std::shared_ptr<pairing::PairingIdentity> pairedPeer(const Uuid& revision) {
        auto peer = identityOn(clock);
        // Only this device's identity records the pairing, which is the side whose registry the
        // merge consults. Call it before a pass that should see the peer as paired.
        identity->registerPeer(peer->publicKeyText(), revision);
        return peer;
    }
    // The entry is unsigned; tests that need it to count as verified wrap it in signedDevice().
    PersonalDevice entryOf(const pairing::PairingIdentity& device, std::string name,
                           std::optional<std::map<std::string, Uuid>> revoked = std::nullopt) {
        return PersonalDevice{device.fingerprint(), std::move(name), PersonalDeviceKind::mac, std::move(revoked),
                              pairing::ProtocolVersionList{1}};
    }

    std::shared_ptr<pairing::PairingIdentity> identity = identityOn(clock);
    // Copied into each new store. Changing it afterwards has no effect on a store that already
    // exists.
    std::vector<PersonalDevice> seed;
    // The store made last, null until discovery first asks for one. Holding it here also lets a
    // test inspect it after the model has dropped it.
    std::shared_ptr<MemoryDirectory> store;
    int storesMade = 0;
    // Retirement starts during the first pass, before a test can reach the new store, so its
    // failure has to be set in advance.
    std::exception_ptr retireFailureForNewStores;
    std::vector<std::shared_ptr<SessionModel>> models;
};

TEST_F(PersonalDiscoveryTest, PassesWaitAsTheirOutcomeAsks) {
    auto m = make();
    // Not active yet: no store, the unconfigured delay.
    EXPECT_EQ(pass(m), 15s);
    activate(m, "Desk");
    ASSERT_TRUE(store);
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Desk"}));

    struct Row {
        const char* name;
        std::function<void()> before;
        Duration delay;
        std::vector<std::string> calls;
    };
    // The rows run in order and share clock and state. With the publish at 0 s, the pass at 30 s
    // is not yet past the interval and the one at 31 s reads. The read at 62 s fails and leaves
    // the read time at 31 s; the one at 93 s succeeds. The clock then stands still, so no later
    // row has a read due and only the delay tells them apart.
    const std::vector<Row> rows = {
        {"within 30 s nothing is read", [&] { clock->advance(30s); }, 8s, {}},
        {"after 30 s the roster is read", [&] { clock->advance(1s); }, 8s, {"devices"}},
        {"a failing read",
         [&] {
             clock->advance(31s);
             store->failure = std::make_exception_ptr(CloudSignalStoreError::network(15));
         },
         20s,
         {"devices"}},
        {"it recovers",
         [&] {
             store->failure = nullptr;
             clock->advance(31s);
         },
         8s,
         {"devices"}},
        {"cloud route off", [&] { setCloudRoute(false); }, 15s, {}},
        {"cloud route on again, no database configured",
         [&] {
             setCloudRoute(true);
             platform::cloud::settings::folderAccount.remove(*preferences);
         },
         15s,
         {}},
        {"configured again",
         [&] { platform::cloud::settings::folderAccount.set(*preferences, std::string("alice")); },
         8s,
         {}},
        {"no fingerprint", [&] { m->ownFingerprint.set(""); }, 15s, {}},
    };
    for (const auto& row : rows) {
        row.before();
        // The passes are called directly and applyRoute() is not, so the route rows leave store
        // and `published` in place. That is why "configured again" neither publishes nor reads.
        EXPECT_EQ(pass(m), row.delay) << row.name;
        EXPECT_EQ(rosterCalls(store->take()), row.calls) << row.name;
    }
}

TEST_F(PersonalDiscoveryTest, AFailedPassKeepsTheListAndShowsTheError) {
    const auto peer = identityOn(clock);
    // Gives the list one device, so that a failure which emptied it would show.
    seed = {entryOf(*peer, "Attic")};
    auto m = make();
    activate(m, "Desk");
    ASSERT_EQ(testing::personalState(*m).personalDevices->size(), 1u);

    const std::vector<std::pair<const char*, std::exception_ptr>> failures = {
        {"cloud.devices.read.failed", std::make_exception_ptr(directory::PersonalDeviceDirectoryError(
                                          directory::PersonalDeviceDirectoryFailure::invalidDevice))},
        {"cloud.account.changed",
         std::make_exception_ptr(CloudSignalStoreError(CloudSignalStoreFailure::accountChanged))},
    };
    for (const auto& [key, error] : failures) {
        store->failure = error;
        // 31 s makes a read due, so each row's failure is actually met.
        clock->advance(31s);
        EXPECT_EQ(pass(m), 20s) << key;
        EXPECT_EQ(m->personalDirectory().status().get(), describeError(error).text) << key;
        EXPECT_EQ(testing::personalState(*m).personalDevices->size(), 1u) << key;
    }
    // The next successful read clears the status; a pass that reads nothing leaves it shown.
    store->failure = nullptr;
    clock->advance(31s);
    pass(m);
    EXPECT_EQ(m->personalDirectory().status().get(), std::nullopt);
    // Planted by hand to tell the two kinds of pass apart: 10 s after the last read nothing is
    // fetched and the text stays, 21 s later the roster is read and the text is cleared.
    testing::personalState(*m).personalDeviceStatus.set("shown");
    store->take();
    clock->advance(10s);
    EXPECT_EQ(pass(m), 8s);
    EXPECT_EQ(rosterCalls(store->take()), std::vector<std::string>{});
    EXPECT_EQ(m->personalDirectory().status().get(), "shown");
    clock->advance(21s);
    pass(m);
    EXPECT_EQ(m->personalDirectory().status().get(), std::nullopt);

    // A failed publish leaves `published` false, so the next pass publishes again.
    store->failure = std::make_exception_ptr(CloudSignalStoreError(CloudSignalStoreFailure::storage));
    store->take();
    // The new name makes a publish due, and it fails in the pass that activate() runs. The pass
    // below has to try it again without any further refresh, hence two publishes in the list.
    activate(m, "Studio");
    store->failure = nullptr;
    EXPECT_EQ(pass(m), 8s);
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Studio", "publish Studio"}));
}

// The clock never moves here, so the reads come from the fixed interval alone and not from the age
// of the roster.
TEST_F(PersonalDiscoveryTest, AFixedPollIntervalReadsEveryPassAndReplacesEveryDelay) {
    auto m = make(3s);
    activate(m, "Desk");
    store->take();
    EXPECT_EQ(pass(m), 3s);
    EXPECT_EQ(pass(m), 3s);
    // Even a failed pass returns 3 s instead of the usual 20 s.
    store->failure = std::make_exception_ptr(CloudSignalStoreError(CloudSignalStoreFailure::storage));
    EXPECT_EQ(pass(m), 3s);
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"devices", "devices", "devices"}));
}

TEST_F(PersonalDiscoveryTest, ANewNameMakesTheNextPassPublishAndARemovedOwnEntryStaysRemoved) {
    auto m = make();
    activate(m, "Desk");
    activate(m, "Desk");  // the same name: only a read is due
    activate(m, "Attic");
    // The clock has not moved, so the read in the middle comes from refresh() discarding the time
    // of the last read.
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Desk", "devices", "publish Attic"}));

    // This device's entry removed in the directory settings: reads go on, nothing publishes it back.
    store->roster.clear();
    clock->advance(31s);
    pass(m);
    clock->advance(31s);
    pass(m);
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"devices", "devices"}));
    EXPECT_TRUE(store->roster.empty());

    // Until the name changes.
    activate(m, "Studio");
    EXPECT_EQ(rosterCalls(store->take()), std::vector<std::string>{"publish Studio"});
    ASSERT_EQ(store->roster.size(), 1u);
    EXPECT_EQ(store->roster[0].id, m->ownFingerprint.get());
}

TEST_F(PersonalDiscoveryTest, TheOwnEntryCarriesKindRevocationsVersionsAndSignature) {
    const auto peer = identityOn(clock);
    seed = {entryOf(*peer, "Attic")};
    const Uuid revision = Uuid::random();
    // Written to the registry before the first pass, because the pass that publishes reads the
    // revocations from there.
    identity->updateRegistry([&](pairing::Registry& r) { r.personalRevocations[peer->fingerprint()] = revision; });
    auto m = make();
    // The surrounding spaces show that the stored name is trimmed, and that the signature checked
    // below still fits the trimmed entry.
    activate(m, "  Desk  ");
    const auto own = std::find_if(store->roster.begin(), store->roster.end(),
                                  [&](const auto& d) { return d.id == m->ownFingerprint.get(); });
    ASSERT_NE(own, store->roster.end());
    EXPECT_EQ(own->name, "Desk");
    EXPECT_EQ(own->kind, PersonalDeviceKind::mac);
    EXPECT_EQ(own->revokedPairings, (std::map<std::string, Uuid>{{peer->fingerprint(), revision}}));
    EXPECT_EQ(own->supportedProtocolVersions, (pairing::ProtocolVersionList{1}));
    EXPECT_TRUE(directory::hasValidSignature(*own, identity->publicKeyText()));
}

TEST_F(PersonalDiscoveryTest, TheListHoldsTheOtherDevicesInNameOrder) {
    std::vector<std::shared_ptr<pairing::PairingIdentity>> devices;
    for (int i = 0; i < 5; ++i) devices.push_back(identityOn(clock));
    // Sorted by fingerprint so that index order is id order. This makes the expected order of the
    // two devices called "Twin" known in advance: index 2 before index 4.
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a->fingerprint() < b->fingerprint(); });
    // Plain byte order would give "Mac 10", "Mac 2", the twins and then "mac 3". The expected
    // order below needs numbers compared by value, case ignored and ties broken by id.
    seed = {entryOf(*devices[0], "Mac 10"), entryOf(*devices[1], "mac 3"), entryOf(*devices[2], "Twin"),
            entryOf(*devices[3], "Mac 2"), entryOf(*devices[4], "Twin")};
    auto m = make();
    activate(m, "Desk");
    std::vector<std::string> order;
    // The id is added only to the twins, the one place where the name alone does not show the
    // order.
    for (const auto& d : m->personalDirectory().devices().get())
        order.push_back(d.name + (d.name == "Twin" ? " " + d.id : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"Mac 2", "mac 3", "Mac 10", "Twin " + devices[2]->fingerprint(),
                                               "Twin " + devices[4]->fingerprint()}));

    // A roster of this device alone lists nothing.
    seed.clear();
    auto alone = make();
    activate(alone, "Desk");
    EXPECT_TRUE(testing::personalState(*alone).personalDevices->empty());
}

TEST_F(PersonalDiscoveryTest, OnlyASignedEntryRevokesOrConfirmsItsDevice) {
    const Uuid revision = Uuid::random();
    // `entry` is built once the model exists, since a revocation has to name the model's own
    // fingerprint. `unpaired` and `confirmed` are never both true: a device that was just unpaired
    // is no longer registered when confirmation runs.
    struct Row {
        const char* name;
        std::function<PersonalDevice(SessionModel&, const pairing::PairingIdentity& peer)> entry;
        bool unpaired;
        bool confirmed;
    };
    // An entry of the peer that revokes its pairing with this device under revision `r`, left
    // unsigned so that each row decides who signs it.
    auto revoking = [&](SessionModel& m, const pairing::PairingIdentity& peer, const Uuid& r) {
        return entryOf(peer, "Attic", std::map<std::string, Uuid>{{m.ownFingerprint.get(), r}});
    };
    // A key that was never paired. Its signature sits on an entry bearing the peer's id, but is
    // checked against the peer's stored key and fails.
    const auto forger = identityOn(clock);
    const std::vector<Row> rows = {
        {"signed revocation of this pairing",
         [&](SessionModel& m, const auto& peer) {
             return directory::signedDevice(revoking(m, peer, revision), peer.signing());
         },
         true, false},
        {"signed revocation of another revision",
         [&](SessionModel& m, const auto& peer) {
             return directory::signedDevice(revoking(m, peer, Uuid::random()), peer.signing());
         },
         false, true},
        {"unsigned revocation", [&](SessionModel& m, const auto& peer) { return revoking(m, peer, revision); }, false,
         false},
        {"revocation signed by another key",
         [&](SessionModel& m, const auto& peer) {
             return directory::signedDevice(revoking(m, peer, revision), forger->signing());
         },
         false, false},
        {"signed entry without revocation",
         [&](SessionModel&, const auto& peer) {
             return directory::signedDevice(entryOf(peer, "Attic"), peer.signing());
         },
         false, true},
        {"unsigned entry without revocation", [&](SessionModel&, const auto& peer) { return entryOf(peer, "Attic"); },
         false, false},
    };
    for (const auto& row : rows) {
        // Each row gets a new identity and so an empty registry; otherwise the unpairing in the
        // first row would carry over into the others.
        identity = identityOn(clock);
        const auto peer = pairedPeer(revision);
        auto m = make();
        activate(m, "Desk");
        // Replaces the whole roster, this device's entry included. As that entry is not published
        // again, the peer should be the only device listed.
        store->roster = {row.entry(*m, *peer)};
        clock->advance(31s);
        pass(m);
        MainLoop::drain();
        // Read from the identity, so the check sees the stored pairing itself and not only what
        // the model shows.
        const auto paired = identity->registeredFingerprints();
        EXPECT_EQ(std::find(paired.begin(), paired.end(), peer->fingerprint()) == paired.end(), row.unpaired)
            << row.name;
        EXPECT_EQ(m->terminalAccess.confirmedOwnTerminalDevices.contains(peer->fingerprint()), row.confirmed)
            << row.name;
        // Every entry stays listed, verified or not.
        ASSERT_EQ(testing::personalState(*m).personalDevices->size(), 1u) << row.name;
    }
}

TEST_F(PersonalDiscoveryTest, ThePollRunsOnTheContinuousClockUntilStopped) {
    auto m = make();
    // The poll is left running here, so the passes come from its own timer.
    m->personalDirectory().refresh("Desk");
    MainLoop::drain();
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Desk"}));
    // Each step ends one idle wait, giving passes at 8, 16, 24 and 32 s. Only the last is more
    // than 30 s after the publish, hence a single read.
    clock->advance(8s);
    clock->advance(8s);
    clock->advance(8s);
    clock->advance(8s);  // 32 s after the publish
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"devices"}));
    m->personalDirectory().stop();
    clock->advance(60s);
    EXPECT_TRUE(store->take().empty());
    // The scheduled poll is replaced, never doubled.
    m->personalDirectory().refresh("Desk");
    m->personalDirectory().schedulePoll();
    m->personalDirectory().schedulePoll();
    MainLoop::drain();
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"devices"}));
}

TEST_F(PersonalDiscoveryTest, TheCloudRouteSwitchTearsDiscoveryDownAndStartsItAgain) {
    setCloudRoute(false);
    seed = {entryOf(*identityOn(clock), "Attic")};
    auto m = make();
    m->personalDirectory().refresh("Desk");
    MainLoop::drain();
    // The request is remembered without a store, so applyRoute() can start discovery later without
    // another refresh().
    EXPECT_EQ(storesMade, 0);  // the route was off at launch
    EXPECT_TRUE(m->personalDirectory().discoveryForTesting().isActive);

    setCloudRoute(true);
    m->personalDirectory().applyRoute();
    MainLoop::drain();
    EXPECT_EQ(storesMade, 1);
    EXPECT_EQ(testing::personalState(*m).personalDevices->size(), 1u);
    auto& d = m->personalDirectory().discoveryForTesting();
    // Set directly, because the in-memory inbox is empty and no pass would produce an exchange. It
    // shows that the tear-down drops the exchange but keeps its id as dismissed.
    d.exchange = directory::PersonalDeviceExchange{Uuid::random()};
    const Uuid shown = d.exchange->id;

    store->take();
    setCloudRoute(false);
    m->personalDirectory().applyRoute();
    EXPECT_FALSE(d.store);
    EXPECT_FALSE(d.published);
    EXPECT_FALSE(d.exchange);
    EXPECT_EQ(d.dismissedExchangeID, shown);
    EXPECT_TRUE(testing::personalState(*m).personalDevices->empty());
    // These two survive the tear-down, and the restart below depends on them.
    EXPECT_TRUE(d.isActive && d.deviceName);
    // The fixture still holds the dropped store, so a poll that went on using it would show up in
    // its calls.
    clock->advance(60s);
    EXPECT_TRUE(store->take().empty());

    setCloudRoute(true);
    m->personalDirectory().applyRoute();
    MainLoop::drain();
    EXPECT_EQ(storesMade, 2);
    // The new store starts with a publish although the name is the same, because the tear-down
    // cleared `published`.
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Desk"}));
}

TEST_F(PersonalDiscoveryTest, AnAccountChangeResetsDiscoveryOnANewStore) {
    seed = {entryOf(*identityOn(clock), "Attic")};
    auto m = make();
    m->personalDirectory().refresh("Desk");
    MainLoop::drain();
    // Kept so that the test can check below that nothing calls the replaced store any more.
    const auto first = store;
    EXPECT_EQ(testing::personalState(*m).personalDevices->size(), 1u);
    testing::personalState(*m).personalDeviceStatus.set("old");

    // The second store starts empty, so a device still listed afterwards would be left over from
    // the first.
    seed.clear();
    // Discovery is still active at this point, so the reset goes straight on to a new store and
    // publishes there without another refresh().
    m->cloudExchange().handleAccountChange();
    MainLoop::drain();
    EXPECT_EQ(storesMade, 2);
    EXPECT_NE(store, first);
    EXPECT_TRUE(testing::personalState(*m).personalDevices->empty());
    EXPECT_EQ(m->personalDirectory().status().get(), std::nullopt);
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Desk"}));
    // Drops the calls made before the change; whatever appears during the next 60 s would come
    // from a leftover task.
    first->take();
    clock->advance(60s);
    EXPECT_TRUE(first->take().empty());
}

TEST_F(PersonalDiscoveryTest, ShareRetirementIsTriedOnceAMinuteUntilItSucceeds) {
    auto m = make();
    auto retirements = [&] { return int(std::count(store->calls.begin(), store->calls.end(), "retire")); };
    const auto before = logMark();
    preferences->set("connection.iCloud", true);
    seed.clear();
    // The first attempt happens inside activate(), so the failure has to be on the store from the
    // moment it is made.
    retireFailureForNewStores = std::make_exception_ptr(CloudSignalStoreError(CloudSignalStoreFailure::accountChanged));
    activate(m, "Desk");
    EXPECT_EQ(retirements(), 1);
    EXPECT_TRUE(logged(before, "icloud.share.retirement.unavailable"));
    EXPECT_EQ(m->personalDirectory().status().get(), std::nullopt);  // never shown
    // The attempt at 0 s failed, so the next is allowed from 60 s on: the pass at 59 s skips it
    // and the one at 60 s tries again. That one returns false and sets the next to 120 s, where it
    // succeeds. The pass 600 s later must not add a fourth.
    clock->advance(59s);
    pass(m);
    EXPECT_EQ(retirements(), 1);
    store->retireFailure = nullptr;
    store->retireResult = false;  // failures left: again after a minute
    clock->advance(1s);
    // The pass only starts the retirement task, so the main loop is drained before the calls are
    // counted.
    pass(m);
    MainLoop::drain();
    EXPECT_EQ(retirements(), 2);
    store->retireResult = true;
    clock->advance(60s);
    pass(m);
    MainLoop::drain();
    clock->advance(600s);
    pass(m);
    EXPECT_EQ(retirements(), 3);

    // A reset tries again.
    retireFailureForNewStores = nullptr;
    // Discovery was stopped by activate(), so this resets it without starting it. The activation
    // that follows makes a new store, whose own record holds just the one new attempt.
    m->personalDirectory().end();
    activate(m, "Desk");
    EXPECT_EQ(int(std::count(store->calls.begin(), store->calls.end(), "retire")), 1);
}

// The real directory on the folder backend: each unreadable roster shows "cloud.devices.read.failed",
// keeps the list and puts the next pass 20 s off.
TEST_F(PersonalDiscoveryTest, AnUnreadableRosterKeepsTheListAndWaitsTwentySeconds) {
    // A random folder name keeps parallel or earlier runs from sharing a database.
    const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / ("discovery-test-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    platform::cloud::settings::folderPath.set(*preferences, folder.string());
    const std::string container = "iCloud.test." + Uuid::random().string();
    auto database = platform::cloud::openCloudDatabase(container, preferences, clock);
    // Writes the payload as raw bytes, without the encoder, so that rosters the directory must
    // refuse can be stored as well. The existing record is fetched first and its payload replaced;
    // on the first call there is none and the new record is used.
    auto saveRoster = [&](const std::string& payload) {
        CloudRecord record(directory::records::kRosterType, directory::records::rosterID());
        try {
            record = vexa::testing::await(database->fetchRecord(directory::records::rosterID()));
        } catch (const platform::cloud::CloudError&) {}
        record.set(directory::records::kPayload, bytesOf(payload));
        std::vector<CloudRecord> batch{std::move(record)};
        vexa::testing::await(database->saveRecords(std::move(batch)));
    };
    const auto peer = identityOn(clock);
    const std::string entry = R"({"id":")" + peer->fingerprint() + R"(","name":"Attic","kind":"mac"})";
    saveRoster("[" + entry + "]");

    auto c = configuration(identity);
    c.personalDirectory = [database, this] {
        return std::make_shared<directory::CloudPersonalDeviceDirectory>(
            directory::CloudPersonalDeviceDirectory::Environment{[database] { return database; }, clock});
    };
    auto m = SessionModel::create(std::move(c));
    m->personalDirectory().refresh("Desk");
    // The folder backend answers asynchronously, so the test waits for the result instead of
    // draining the loop once.
    MainLoop::runUntil([&] { return testing::personalState(*m).personalDevices->size() == 1; }, 5s);
    m->personalDirectory().stop();
    ASSERT_EQ(testing::personalState(*m).personalDevices->size(), 1u);

    std::string oversized = "[" + entry + "]";
    // Puts spaces before the closing bracket until the text is one byte over the limit. It is
    // still well-formed JSON with a valid entry, so its size is the only thing wrong with it.
    oversized.insert(oversized.size() - 1, directory::records::kMaxRosterBytes + 1 - oversized.size(), ' ');
    // Each payload departs from the valid roster in a single respect, so a row that passes points
    // to that one rule.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"duplicate id", "[" + entry + "," + entry + "]"},
        {"unknown kind", R"([{"id":")" + peer->fingerprint() + R"(","name":"Attic","kind":"tablet"}])"},
        {"untrimmed name", R"([{"id":")" + peer->fingerprint() + R"(","name":" Attic","kind":"mac"}])"},
        {"524,289 bytes", oversized},
    };
    const std::string expected = localized("cloud.devices.read.failed");
    for (const auto& [name, payload] : rows) {
        saveRoster(payload);
        // Makes a read due for each row. A failed read does not move the time of the last one, so
        // later rows are due in any case.
        clock->advance(31s);
        EXPECT_EQ(pass(m), 20s) << name;
        EXPECT_EQ(m->personalDirectory().status().get(), expected) << name;
        ASSERT_EQ(testing::personalState(*m).personalDevices->size(), 1u) << name;
        EXPECT_EQ(m->personalDirectory().devices().get()[0].name, "Attic") << name;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Another cloud account: the model drops its store (which now fails with "cloud.account.changed") and
// lists the new account's roster through a new one.
TEST_F(PersonalDiscoveryTest, AnAccountSwitchListsTheNewAccountsRosterThroughANewStore) {
    const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / ("discovery-test-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    platform::cloud::settings::folderPath.set(*preferences, folder.string());
    const std::string container = "iCloud.test." + Uuid::random().string();
    // Writes a roster for one account through settings of its own, on the same folder and
    // container. The preferences the model follows stay untouched until the test switches them.
    auto seedAccount = [&](const std::string& account, const pairing::PairingIdentity& device,
                           const std::string& name) {
        auto settings = UserDefaults::inMemory();
        platform::cloud::settings::folderPath.set(*settings, folder.string());
        platform::cloud::settings::folderAccount.set(*settings, account);
        auto database = platform::cloud::openCloudDatabase(container, settings, clock);
        CloudRecord record(directory::records::kRosterType, directory::records::rosterID());
        record.set(directory::records::kPayload, directory::encodeRoster({entryOf(device, name)}));
        std::vector<CloudRecord> batch{std::move(record)};
        vexa::testing::await(database->saveRecords(std::move(batch)));
    };
    const auto attic = identityOn(clock), pocket = identityOn(clock);
    seedAccount("alice", *attic, "Attic");
    seedAccount("bob", *pocket, "Pocket");

    auto c = configuration(identity);
    // Opens a database on each call from the preferences as they are then, so a store made after
    // the switch belongs to the new account.
    c.personalDirectory = [container, this] {
        auto database = platform::cloud::openCloudDatabase(container, preferences, clock);
        return std::make_shared<directory::CloudPersonalDeviceDirectory>(
            directory::CloudPersonalDeviceDirectory::Environment{[database] { return database; }, clock});
    };
    auto m = SessionModel::create(std::move(c));
    // Gives a name only when exactly one device is listed, so waiting for "Pocket" also requires
    // "Attic" to be gone.
    auto listedName = [&] {
        const auto devices = m->personalDirectory().devices().get();
        return devices.size() == 1 ? devices[0].name : std::string();
    };
    m->personalDirectory().refresh("Desk");
    MainLoop::runUntil([&] { return listedName() == "Attic"; }, 5s);
    ASSERT_EQ(listedName(), "Attic");
    const auto old = m->personalDirectory().discoveryForTesting().store;

    // Only the preference changes; the test calls neither handleAccountChange() nor refresh(), so
    // the model has to notice the switch by itself.
    platform::cloud::settings::folderAccount.set(*preferences, std::string("bob"));
    MainLoop::runUntil([&] { return listedName() == "Pocket"; }, 5s);
    EXPECT_EQ(listedName(), "Pocket");
    EXPECT_NE(m->personalDirectory().discoveryForTesting().store, old);
    try {
        // A caller still holding the old store must get an error from it, not the roster of either
        // account.
        vexa::testing::await(old->devices());
        ADD_FAILURE() << "the old store still reads";
    } catch (const CloudSignalStoreError& e) {
        EXPECT_EQ(e.kind(), CloudSignalStoreFailure::accountChanged);
    }
    m->personalDirectory().stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Unpairing by the user publishes the revocation at once; unpairing by a merge publishes nothing.
TEST_F(PersonalDiscoveryTest, TheUsersUnpairingPublishesItsRevocation) {
    const Uuid revision = Uuid::random();
    const auto peer = pairedPeer(revision);
    seed = {entryOf(*peer, "Attic")};
    auto m = make();
    // Left running, since a republish starts a poll only while discovery is active.
    m->personalDirectory().refresh("Desk");
    MainLoop::drain();
    store->take();
    // The last argument is true here, for an unpairing by the user; the merge passes false.
    auto outcome = start(SessionModel::unpairDevice(m, peer->fingerprint(), true));
    MainLoop::runUntil([&] { return outcome->done; }, 5s);
    // The clock has not moved since the first publish and the name is the same, so this publish
    // can only come from the unpairing.
    EXPECT_EQ(rosterCalls(store->take()), (std::vector<std::string>{"publish Desk"}));
    const auto own = std::find_if(store->roster.begin(), store->roster.end(),
                                  [&](const auto& d) { return d.id == m->ownFingerprint.get(); });
    ASSERT_NE(own, store->roster.end());
    ASSERT_TRUE(own->revokedPairings);
    EXPECT_TRUE(own->revokedPairings->contains(peer->fingerprint()));
    m->personalDirectory().stop();
}

}  // namespace
}  // namespace vexa::session
