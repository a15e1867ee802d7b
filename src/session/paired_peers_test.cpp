// The Mac's paired devices: the list, the listed-device migration, and unpairing with everything kept
// for the device and every session with it.
#include <gtest/gtest.h>

#include <set>

#include "base/notification_center.h"
#include "base/strings.h"
#include "notifications/terminal_person.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::session::testing {
namespace {

using signaling::RouteDirection;

// Routes in memory whose reads for one peer fail.
class FailingRouteStore final : public signaling::PushRouteStorage {
public:
    // The peer is checked before the direction matters, so incoming and outgoing reads of that
    // peer both throw, while saves and removals still reach the inner store.
    std::optional<signaling::APNSRoute> route(const std::string& peer, RouteDirection direction) override {
        if (peer == failing) throw std::runtime_error("keychain locked");
        return inner.route(peer, direction);
    }
    void save(const signaling::APNSRoute& route) override { inner.save(route); }
    void removeRoute(const std::string& peer, RouteDirection direction) override { inner.removeRoute(peer, direction); }
    void removeRoutes(const std::string& peer) override { inner.removeRoutes(peer); }
    // Public so that a test can put routes in directly, without going through the interface.
    MemoryRouteStore inner;
    std::string failing;
};

// The keychain of a Mac that refuses the next `refusals` writes of the people record (a collection locked
// for a moment) and keeps every other record.
class PeopleWritesRefused final : public platform::keychain::Keychain {
public:
    using Status = platform::keychain::Status;
    platform::keychain::Result<platform::keychain::Item> find(const platform::keychain::Query& query) override {
        return inner.find(query);
    }
    // Add and update both ask `refused`, so a refusal is used up whichever of the two the store
    // picks for the record.
    Status add(const std::string& service, const std::string& account, const platform::keychain::Item& item) override {
        return refused(account) ? Status::interactionNotAllowed : inner.add(service, account, item);
    }
    Status update(const platform::keychain::Query& query, const platform::keychain::Bytes& data,
                  const std::optional<platform::keychain::Bytes>& generic) override {
        return refused(query.account) ? Status::interactionNotAllowed : inner.update(query, data, generic);
    }
    Status remove(const platform::keychain::Query& query) override { return inner.remove(query); }

    // Zero by default so that writes during set-up succeed; a test raises it just before the write
    // that is to fail. With 1, the next write of a people record returns `interactionNotAllowed`
    // and lowers it to 0, and the one after that goes through.
    int refusals = 0;

private:
    bool refused(const std::string& account) {
        // The prefix is tested before the count is lowered, so a write of another record does not
        // use up a refusal.
        if (!account.starts_with(notifications::TerminalPeopleStore::accountPrefix) || refusals == 0) return false;
        --refusals;
        return true;
    }
    platform::keychain::MemoryKeychain inner;
};

class PairedPeersTest : public SessionTest {
protected:
    // Four separate identities on the fixture's clock: `host` is mostly the model's own, the
    // others mostly supply keys and fingerprints as its peers. GoogleTest builds a new fixture for
    // each test, so pairings made in one test do not carry over to the next.
    std::shared_ptr<pairing::PairingIdentity> host = identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> viewer = identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> other = identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> third = identityOn(clock);
};

TEST_F(PairedPeersTest, PairedPeersAreListedInOrderAndNeedAnIdentity) {
    auto m = makeModel(host);
    // An identity without pairings gives an empty list, which has to stay distinct from the
    // exception for a missing identity further down.
    EXPECT_TRUE(m->pairedPeers().empty());
    pair(*host, *viewer);
    pair(*host, *other);
    // Which of the two fingerprints sorts first is not known in advance, so the expectation is
    // sorted in the same way as the result.
    auto expected = std::vector<std::string>{viewer->fingerprint(), other->fingerprint()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(m->pairedPeers(), expected);

    auto without = makeModel(nullptr);
    // The refresh is what leaves `identityError` set; listing then throws that text instead of the
    // general one.
    without->refreshIdentity();
    ASSERT_TRUE(without->identityError.get());
    try {
        without->pairedPeers();
        ADD_FAILURE() << "listed without an identity";
    } catch (const CloudFailure& e) {
        EXPECT_EQ(e.errorDescription(), without->identityError.get());
    }
    // The key is a valid one, so the exception can only come from the identity check at the top of
    // the call.
    EXPECT_THROW(without->addPairedPeer(viewer->publicKeyText(), std::nullopt), CloudFailure);

    // A peer added while a code was being typed and an error shown leaves neither.
    auto& exchange = testing::exchangeState(*m);
    exchange.pairingInput.set("4821-");
    exchange.error.set("the last code was wrong");
    m->addPairedPeer(third->publicKeyText(), std::nullopt);
    EXPECT_EQ(exchange.pairingInput.get(), "");
    EXPECT_EQ(exchange.error.get(), std::nullopt);
    expected.push_back(third->fingerprint());
    std::sort(expected.begin(), expected.end());
    // This device's own key is refused by the registry and nothing else changes.
    EXPECT_ANY_THROW(m->addPairedPeer(host->publicKeyText(), std::nullopt));
    EXPECT_EQ(m->pairedPeers(), expected);
}

TEST_F(PairedPeersTest, TheMigrationListsDevicesWithAnIncomingRouteOncePerIdentity) {
    // Reads the stored record and not the model's published people, so a mark that was never saved
    // counts as unlisted. The first entry with the id decides, and a device that is not found
    // gives false.
    auto listed = [](const pairing::PairingIdentity& owner, const std::string& device) {
        const notifications::TerminalPeopleStore store(owner);
        for (const auto& person : store.loadStored(owner.registrationIDsByFingerprint(), {}))
            for (const auto& d : person.devices)
                if (d.id == device) return d.isListed == true;
        return false;
    };
    struct Case {
        const char* name;
        bool viewerRoute;
        bool otherReadFails;
        bool viewerListed;
        bool marker;
    };
    // In the third case the viewer's route is found while the read for the other device throws:
    // the viewer is stored as listed, but `complete` turns false and the marker stays unset, so a
    // later refresh tries again.
    const Case cases[] = {
        {"a route lists its device", true, false, true, true},
        {"no route lists nothing", false, false, false, true},
        {"a failed read keeps the marker unset", true, true, true, false},
    };
    for (const auto& c : cases) {
        // A new identity for each case means a new marker key, so the marker that one case sets
        // cannot stop the migration in the next.
        auto owner = identityOn(clock);
        pair(*owner, *viewer);
        pair(*owner, *other);
        notifications::TerminalPeopleStore(*owner).updateStored(owner->registrationIDsByFingerprint(), {},
                                                                [](notifications::TerminalPeople&) {});
        auto store = std::make_shared<FailingRouteStore>();
        // Only the incoming direction counts here, because that is the one the migration asks for.
        if (c.viewerRoute) store->inner.put(viewer->fingerprint(), RouteDirection::incoming);
        if (c.otherReadFails) store->failing = other->fingerprint();
        auto config = configuration(owner);
        config.pushRouteStore = store;
        auto m = SessionModel::create(config);
        // The migration is not called by name in these cases: the refresh has to trigger it.
        m->refreshIdentity();
        EXPECT_EQ(listed(*owner, viewer->fingerprint()), c.viewerListed) << c.name;
        // The other device has no route in any case, and in the third its read fails, so it must
        // stay unlisted throughout.
        EXPECT_FALSE(listed(*owner, other->fingerprint())) << c.name;
        // A marker that was never written counts as false here.
        EXPECT_EQ(preferences->boolean(m->deviceListMigrationKey(*owner)).value_or(false), c.marker) << c.name;
    }
    // Phone models and link models never migrate.
    for (auto make : {std::function<std::shared_ptr<SessionModel>()>([&] { return makeModel(host, Role::phone); }),
                      std::function<std::shared_ptr<SessionModel>()>([&] {
                          auto c = configuration(host);
                          c.outgoingPeerFingerprint = viewer->fingerprint();
                          return SessionModel::create(c);
                      })}) {
        // Replaced before the model is made, so each of the two starts without stored values.
        preferences = UserDefaults::inMemory();
        auto m = make();
        // The phone stops at the role test and the link model at the outgoing-peer test on the
        // migration's first line, so neither gets as far as the marker.
        m->migrateDeviceList(*host);
        EXPECT_FALSE(preferences->boolean(m->deviceListMigrationKey(*host)));
    }
}

TEST_F(PairedPeersTest, EachPeopleUpdateActsOnTheDevicesItNamesAndPublishesOnlyAChange) {
    using notifications::TerminalPeople;
    pair(*host, *viewer);
    pair(*host, *other);
    auto m = makeModel(host);
    m->refreshIdentity();
    const std::string v = viewer->fingerprint(), o = other->fingerprint();
    // A second person that holds the viewer's device as well.
    ASSERT_TRUE(m->updateTerminalPeopleFromSettings([&](TerminalPeople& people) {
        // Adding to the vector can invalidate the iterators of both loops, so the callback returns
        // right after the push and does not touch them again.
        for (const auto& person : people)
            for (const auto& device : person.devices)
                if (device.id == v) {
                    notifications::TerminalPerson copy;
                    copy.devices = {device};
                    people.push_back(copy);
                    return;
                }
    }));
    // Two paired devices give two people, and the copy makes three.
    ASSERT_EQ(m->terminalAccess.terminalPeople->size(), 3u);
    int publishes = 0;
    auto counting = m->terminalAccess.terminalPeople.observe([&](const auto&) { ++publishes; });
    // Per device id, in people order: its name and whether it is listed.
    auto devices = [&](const std::string& id) {
        std::vector<std::pair<std::string, bool>> found;
        for (const auto& person : m->terminalAccess.terminalPeople.get())
            for (const auto& device : person.devices)
                if (device.id == id) found.emplace_back(device.name, device.isListed == true);
        return found;
    };
    // Taken before the rename, because the second person's copy has to keep this name until the
    // device is removed.
    const auto viewerName = devices(v).at(0).first;
    using Found = std::vector<std::pair<std::string, bool>>;
    struct Step {
        const char* name;
        std::function<void()> run;
        int publishes;
        Found viewer;
        std::set<std::string> listed;
    };
    // The steps run in order on one model and build on each other. The rename gives Studio in the
    // first person and the old name in the second; listing turns both entries to true; the last
    // step empties the viewer's entries and leaves only `o` listed.
    const Step steps[] = {
        {"a rename changes the first person's device only",
         [&] { m->renameTerminalDevice(v, "Studio"); },
         1,
         Found{{"Studio", false}, {viewerName, false}},
         {}},
        {"the same name again stores nothing",
         [&] { m->renameTerminalDevice(v, "Studio"); },
         0,
         Found{{"Studio", false}, {viewerName, false}},
         {}},
        {"listing a device lists it in every person",
         [&] { m->refreshListedTerminalDevices({v}); },
         1,
         Found{{"Studio", true}, {viewerName, true}},
         {v}},
        {"a device listed already stores nothing",
         [&] { m->refreshListedTerminalDevices({v}); },
         0,
         Found{{"Studio", true}, {viewerName, true}},
         {v}},
        {"an empty set stores nothing",
         [&] { m->refreshListedTerminalDevices({}); },
         0,
         Found{{"Studio", true}, {viewerName, true}},
         {v}},
        {"a set with one unlisted device lists it",
         [&] {
             // `v` is listed already and `o` is not: the mixed set still gives one publish, leaves
             // the viewer's entries alone and brings the listed ids to two.
             m->refreshListedTerminalDevices({v, o});
         },
         1,
         Found{{"Studio", true}, {viewerName, true}},
         {v, o}},
        {"a reload that finds nothing new publishes nothing",
         [&] { EXPECT_TRUE(m->reloadTerminalPeople()); },
         0,
         Found{{"Studio", true}, {viewerName, true}},
         {v, o}},
        {"removing a device removes it everywhere, and the people left without one",
         [&] { EXPECT_TRUE(m->removeTerminalDevice(v)); },
         1,
         Found{},
         {o}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Reset for each step, so the exact comparison below also fails for a step that publishes
        // twice where once is expected.
        publishes = 0;
        step.run();
        EXPECT_EQ(publishes, step.publishes);
        EXPECT_EQ(devices(v), step.viewer);
        EXPECT_EQ(m->listedTerminalDeviceIDs(), step.listed);
    }
    // Three people become one: both holders of the viewer's device go with it, and the person with
    // the other device stays.
    EXPECT_EQ(m->terminalAccess.terminalPeople->size(), 1u);

    // A phone, and a Mac without its keys, keep no people: every form refuses and nothing is listed.
    auto phone = makeModel(host, Role::phone);
    phone->refreshIdentity();
    auto keyless = makeModel(nullptr);
    keyless->refreshIdentity();
    for (const auto& model : {phone, keyless}) {
        EXPECT_FALSE(model->reloadTerminalPeople());
        EXPECT_FALSE(model->removeTerminalDevice(o));
        EXPECT_FALSE(model->updateTerminalPeopleForListedDevices({o}));
        // No result is read from these two calls; the empty people and the empty listed set below
        // show that they did nothing.
        model->refreshListedTerminalDevices({o});
        model->renameTerminalDevice(o, "Other");
        EXPECT_TRUE(model->terminalAccess.terminalPeople->empty());
        EXPECT_TRUE(model->listedTerminalDeviceIDs().empty());
    }
}

// A device confirmed as the person's own joins the person that holds their other own devices, and that
// person shares the account; a confirmation that changes nothing rewrites nothing.
TEST_F(PairedPeersTest, AConfirmedOwnDeviceJoinsThePersonOfTheOtherOwnDevices) {
    pair(*host, *viewer);
    pair(*host, *other);
    auto m = makeModel(host);
    m->refreshIdentity();
    const std::string v = viewer->fingerprint(), o = other->fingerprint();
    // Each paired device starts as a person of its own, which makes the later join visible as a
    // drop from two people to one.
    ASSERT_EQ(m->terminalAccess.terminalPeople->size(), 2u);
    int publishes = 0;
    auto counting = m->terminalAccess.terminalPeople.observe([&](const auto&) { ++publishes; });
    // Each person as the ids of their devices, and whether they share the account.
    using People = std::set<std::pair<std::set<std::string>, bool>>;
    // Sets keep the comparison independent of the order of people and devices.
    auto people = [&] {
        People found;
        for (const auto& person : m->terminalAccess.terminalPeople.get()) {
            std::set<std::string> ids;
            for (const auto& device : person.devices) ids.insert(device.id);
            found.emplace(ids, person.sharesAppleAccount);
        }
        return found;
    };
    struct Step {
        const char* name;
        std::string fingerprint;
        // A flag and not a count, so a step that publishes more than once still passes.
        bool publishes;
        People people;
    };
    // After the first step the person with `v` shares the account and the one with `o` does not.
    // Confirming `o` moves it to that person, so {o} and {v} become {o, v} with the flag true. The
    // repeated and the unpaired device leave the people as they were.
    const Step steps[] = {
        {"the first own device", v, true, People{{{o}, false}, {{v}, true}}},
        {"the same device again", v, false, People{{{o}, false}, {{v}, true}}},
        {"a second own device joins the first", o, true, People{{{o, v}, true}}},
        {"a device that is not paired", third->fingerprint(), false, People{{{o, v}, true}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        publishes = 0;
        m->confirmOwnTerminalDevice(step.fingerprint);
        EXPECT_EQ(publishes > 0, step.publishes);
        EXPECT_EQ(people(), step.people);
    }
    // An unpaired device must not be remembered as confirmed either, besides leaving the people
    // alone.
    EXPECT_FALSE(m->terminalAccess.confirmedOwnTerminalDevices.contains(third->fingerprint()));

    // A phone keeps no people: nothing is confirmed.
    auto phone = makeModel(host, Role::phone);
    phone->refreshIdentity();
    // `v` is paired with this identity, so the refusal comes from the phone's role and not from a
    // missing pairing.
    phone->confirmOwnTerminalDevice(v);
    EXPECT_TRUE(phone->terminalAccess.confirmedOwnTerminalDevices.empty());
}

// A listed device is answered whatever it stored; another one that only ever received pushes is not.
TEST_F(PairedPeersTest, AListedDeviceIsAdmittedWithOnlyAnOutgoingRoute) {
    pair(*host, *viewer);
    pair(*host, *other);
    auto m = makeModel(host);
    m->refreshIdentity();
    // Both devices get the same outgoing route, so being listed is the only difference between the
    // two admission checks below.
    routes->put(viewer->fingerprint(), RouteDirection::outgoing);
    routes->put(other->fingerprint(), RouteDirection::outgoing);
    m->refreshListedTerminalDevices({viewer->fingerprint()});
    EXPECT_NO_THROW(m->requirePeerAdmitted(viewer->fingerprint()));
    EXPECT_THROW(m->requirePeerAdmitted(other->fingerprint()), pairing::PairingError);
    // An incoming session asks its owner.
    auto c = configuration(host);
    c.incomingPeerFingerprint = viewer->fingerprint();
    auto incoming = SessionModel::create(c);
    // The device was listed through `m` and not through this session; the link set here lets the
    // session answer with its owner's set.
    incoming->deviceListOwner = m;
    EXPECT_EQ(incoming->listedTerminalDeviceIDs(), std::set<std::string>{viewer->fingerprint()});
}

TEST_F(PairedPeersTest, UnpairingEndsTheSessionAndRemovesEverythingKeptForTheDevice) {
    pair(*host, *viewer);
    pair(*host, *other);
    auto m = makeModel(host);
    // The token text is 4 + 60 = 64 characters, the hex form of 32 bytes.
    m->pushExchange().setRegistration(PushRegistration{"00ab" + std::string(60, 'c'), "sandbox"});
    const std::string peer = viewer->fingerprint();
    // The peer has routes in both directions and the other device has one too, so the checks can
    // tell a removal by peer from one that empties the store.
    routes->put(peer, RouteDirection::incoming);
    routes->put(peer, RouteDirection::outgoing, true);
    routes->put(other->fingerprint(), RouteDirection::incoming);
    preferences->set(SessionModel::keyPrefix(Role::mac) + ".deviceName." + peer, "Viewer");
    // The key has the form `removePairing` builds: the peer, a hyphen, then this device's own
    // fingerprint. In another order the removal would miss the entry.
    m->cloudExchange().markOfferSeenForTesting(peer + "-" + m->ownFingerprint.get(), Uuid::random());
    // The dereference relies on the pairing made at the top, which gives the peer a registration
    // id.
    m->terminalAccess.confirmedOwnTerminalDevices[peer] = *host->registrationID(peer);
    testing::registrationState(*m).lastEnrollmentReply = EnrollmentReplyRecord{{}, {}, "OTHER", {}};
    testing::registrationState(*m).pushPairingQR.set("shown");
    // Selected before the refresh so that the model takes this peer as its current one; without
    // that, the later check that the selection moved on would prove nothing.
    host->selectPeer(peer);
    m->refreshIdentity();
    ASSERT_EQ(testing::exchangeState(*m).peerFingerprint.get(), peer);
    // Puts the model into a live session, so the unpairing also has to cancel the exchange and
    // await the disconnect.
    enter(*m, Phase::connected);
    std::vector<std::string> posted;
    // Listens on the same defaults that `removePairing` posts through. The payload is the
    // fingerprint as a `std::string`; `any_cast` throws if it holds another type.
    auto observation = m->identity->defaults()->notifications().observe(
        std::string(kBrowserPermissionChanged), nullptr,
        [&posted](const Notification& n) { posted.push_back(std::any_cast<std::string>(n.userInfo)); });

    auto unpaired = start(SessionModel::unpairDevice(m, peer, true));
    ASSERT_TRUE(unpaired->waitFor());
    // There are two layers of optional: the outer one holds the finished coroutine's result, and
    // the inner one is the error message, which must be empty.
    ASSERT_TRUE(unpaired->value);
    EXPECT_FALSE(*unpaired->value);
    EXPECT_NE(m->phase.get(), Phase::connected) << "the session with the device ended";
    EXPECT_EQ(host->registeredFingerprints(), std::vector<std::string>{other->fingerprint()});
    EXPECT_FALSE(routes->routes.contains({peer, RouteDirection::incoming}));
    EXPECT_FALSE(routes->routes.contains({peer, RouteDirection::outgoing}));
    EXPECT_TRUE(routes->routes.contains({other->fingerprint(), RouteDirection::incoming}));
    EXPECT_FALSE(preferences->string(SessionModel::keyPrefix(Role::mac) + ".deviceName." + peer));
    EXPECT_FALSE(m->cloudExchange().remembersSeenOffers());
    EXPECT_TRUE(m->terminalAccess.confirmedOwnTerminalDevices.empty());
    EXPECT_FALSE(testing::registrationState(*m).lastEnrollmentReply) << "a registration in progress is cancelled";
    EXPECT_FALSE(m->registrationExchange().pairingQR().get());
    EXPECT_EQ(posted, std::vector<std::string>{peer});
    // Once the peer is gone, `other` is the only pairing left to select.
    EXPECT_EQ(testing::exchangeState(*m).peerFingerprint.get(), other->fingerprint()) << "the selection moved on";
    EXPECT_FALSE(m->pushExchange().route(peer, RouteDirection::incoming)) << "the device's next offer finds no route";
    // Loaded from the store again, so this checks the saved record and not only what the model
    // publishes.
    for (const auto& person :
         notifications::TerminalPeopleStore(*host).loadStored(host->registrationIDsByFingerprint(), {}))
        for (const auto& device : person.devices) EXPECT_NE(device.id, peer);
}

TEST_F(PairedPeersTest, UnpairingRunsItsCleanUpsOrRefusesByWhatTheModelIs) {
    pair(*host, *viewer);
    struct Case {
        const char* name;
        // Called inside the loop and not while the table is built, so each model is made after the
        // case before it has finished.
        std::function<std::shared_ptr<SessionModel>()> model;
        std::string fingerprint;
        std::optional<std::string> expected;
        // True when the removal gets as far as `abandonPending`, which the test sees by the
        // pairing code disappearing.
        bool cleansUp;
        std::optional<std::string> error;  // what the model shows afterwards
    };
    // A Mac with a second paired device whose people record cannot be written once.
    auto keychain = std::make_shared<PeopleWritesRefused>();
    // A separate identity on its own keychain keeps the refused write and the second pairing away
    // from `host`, whose single pairing is checked after each case.
    auto refusing = identityOn(clock, {1}, freshKeys(), keychain);
    pair(*refusing, *viewer);
    pair(*refusing, *other);
    // Built from the same error the refused write raises, so the expected text follows any change
    // of wording.
    const std::string peopleFailure =
        describeError(std::make_exception_ptr(pairing::PairingError::keychain(
                          platform::keychain::statusCode(platform::keychain::Status::interactionNotAllowed))))
            .text;
    // The unknown device passes through the whole removal and gives no message. The link model
    // returns before the removal, so its message is returned but not shown. Without an identity
    // the removal throws at once, so the same text is both returned and shown.
    const Case cases[] = {
        {"an unknown device", [&] { return makeModel(host); }, "00112233445566778899AABBCCDDEEFF", std::nullopt, true,
         std::nullopt},
        {"an outgoing link",
         [&] {
             auto c = configuration(host);
             c.outgoingPeerFingerprint = viewer->fingerprint();
             return SessionModel::create(c);
         },
         viewer->fingerprint(), localized("pairing.peer.required"), false, std::nullopt},
        {"no identity", [&] { return makeModel(nullptr); }, viewer->fingerprint(), localized("pairing.key.load.failed"),
         false, localized("pairing.key.load.failed")},
        // The device still goes, and the people update's failure is shown (the selection's reload after it
        // reads the people again).
        {"a people record that cannot be written",
         [&] {
             auto m = makeModel(refusing);
             m->refreshIdentity();
             EXPECT_EQ(m->terminalAccess.terminalPeople->size(), 2u);
             // Armed only after the refresh has loaded the people, so that no write during set-up
             // can use up the refusal.
             keychain->refusals = 1;
             return m;
         },
         viewer->fingerprint(), std::nullopt, true, peopleFailure},
    };
    for (const auto& c : cases) {
        auto m = c.model();
        testing::registrationState(*m).pushPairingQR.set("shown");
        // Cleared so that an error read after the unpairing comes from the unpairing.
        testing::exchangeState(*m).error.set(std::nullopt);
        bool cleared = false;
        // Remembers a moment at which the people were empty: the reload that follows the selection
        // fills them again, so a look at the end would miss it.
        auto watch =
            m->terminalAccess.terminalPeople.observe([&](const auto& people) { cleared = cleared || people.empty(); });
        auto result = start(SessionModel::unpairDevice(m, c.fingerprint, true));
        ASSERT_TRUE(result->waitFor()) << c.name;
        ASSERT_TRUE(result->value) << c.name;
        EXPECT_EQ(*result->value, c.expected) << c.name;
        EXPECT_EQ(m->registrationExchange().pairingQR().get().has_value(), !c.cleansUp) << c.name;
        // The returned message and the shown error can differ: the refused people write is
        // published by the people update, so it shows up here while the result above stays empty.
        EXPECT_EQ(testing::exchangeState(*m).error.get(), c.error) << c.name;
        // Holds in each case: the unknown device matches no pairing, the link model refuses, and
        // the last two models do not use `host`.
        EXPECT_EQ(host->registeredFingerprints(), std::vector<std::string>{viewer->fingerprint()}) << c.name;
        if (c.error == peopleFailure) {
            // Zero proves that the refused write was really attempted.
            EXPECT_EQ(keychain->refusals, 0) << c.name;
            EXPECT_TRUE(cleared) << c.name;
            EXPECT_EQ(refusing->registeredFingerprints(), std::vector<std::string>{other->fingerprint()}) << c.name;
        }
    }
}

}  // namespace
}  // namespace vexa::session::testing
