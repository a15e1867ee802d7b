// The outgoing connections on scripted session models and a scripted discovery: targets and names, the
// links and their passes, push answers, the route choice with its attempts and fallbacks, the device list.
#include "routes/outgoing_connections.h"

#include <algorithm>
#include <deque>

#include "base/strings.h"
#include "directory/personal_device_directory_store.h"
#include "lan/lan_connection_rules.h"
#include "pairing/errors.h"
#include "platform/keychain/keychain.h"
#include "routes/direct_signaling.h"
#include "routes/paired_macs.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::routes {
namespace {

using session::LocalDirectRoute;
using session::PersonalDevice;
using session::Phase;
using session::SessionModel;
using session::testing::logged;
using session::testing::loggedCount;
using Method = OutgoingConnections::Method;

// A discovery whose routes and connect results the test sets.
struct ScriptedDiscovery {
    using Answer = std::function<Task<bool>()>;
    // Read afresh at each `availableRoutes` call, so a test may change it while connections exist
    // and the next question already sees the new list.
    std::vector<LocalDirectRoute> routes;
    bool recheck = false;
    int refreshes = 0;
    std::function<void()> onRefresh;
    // Grows by one entry per `connect` call, before the answer is known. A held attempt is
    // therefore counted at once, and an empty list proves that no attempt was made.
    std::vector<std::pair<std::string, LocalDirectRoute>> asked;
    std::deque<Answer> answers;  // none left: the route gives nothing

    // The functions hold this object's address, not a copy of its script. The object must stay
    // where it is for as long as the connections built from them, but its contents may be replaced
    // as a whole between two connections.
    OutgoingConnections::LocalDiscovery operations() {
        OutgoingConnections::LocalDiscovery ops;
        ops.availableRoutes = [this] { return routes; };
        ops.shouldRecheckLAN = [this] { return recheck; };
        ops.refreshLAN = [this]() -> Task<void> {
            ++refreshes;
            if (onRefresh) onRefresh();
            co_return;
        };
        // This lambda is a plain function that returns a task: the attempt is noted and its answer
        // taken off the queue during the call itself, not when the task runs. The queue therefore
        // matches the order in which routes are tried, whatever the order in which the attempts
        // end.
        ops.connect = [this](OutgoingConnections::Link link, LocalDirectRoute route) -> Task<bool> {
            asked.push_back({link.id, route});
            if (answers.empty()) return gives(false);
            // Moved out first, since `pop_front` destroys the element and the answer is still to
            // be called.
            auto answer = std::move(answers.front());
            answers.pop_front();
            return answer();
        };
        return ops;
    }
    // The answers are plain functions starting coroutines: a capturing lambda coroutine reads its captures
    // through the closure, which `connect` drops before the task first runs.
    static Task<bool> gives(bool value) { co_return value; }
    static Answer returns(bool value) {
        return [value] { return gives(value); };
    }
    // The slot stays empty until the task has started and reached the suspension, so tests drain
    // the main loop and check the slot before they resolve it. The pointer is a parameter, and so
    // is kept in the coroutine's own frame.
    static Task<bool> waitsIn(std::optional<Resolver<bool>>* slot) {
        auto wait = [slot](Resolver<bool> r) { *slot = r; };
        co_return co_await suspendWith<bool>(std::move(wait));
    }
    // Waits until the test settles it through `slot`.
    static Answer holds(std::optional<Resolver<bool>>& slot) {
        // Only a reference to the slot is kept. The test's variable has to outlive the attempt
        // that writes to it, which is why each one is declared outside the start it belongs to.
        return [&slot] { return waitsIn(&slot); };
    }
    // The unreachable `co_return` makes this a coroutine. Without it the error would leave the
    // `connect` call itself instead of the awaited task, which is where a failing connection
    // reports it.
    static Task<bool> throws(URLErrorCode code) {
        throw URLError(code);
        co_return false;
    }
    static Answer fails(URLErrorCode code) {
        return [code] { return throws(code); };
    }
};

// Sets up one peer, `host`, paired with this Mac's identity `own`, and a real session model for
// `own` whose cloud store is in memory. A test first arranges directory, preferences and routes as
// it needs, then calls `make`. Other identities are unpaired until the test pairs them.
class OutgoingTest : public session::testing::SessionTest {
protected:
    // The two identities are paired before the model is created, so the model finds the host
    // registered from its first read. `connections` stays empty here: a test chooses when they are
    // made.
    void SetUp() override {
        SessionTest::SetUp();
        own = session::testing::identityOn(clock);
        host = session::testing::identityOn(clock);
        session::testing::pair(*own, *host);
        auto c = configuration(own);
        c.cloudStore = store;
        setup = SessionModel::create(c);
        setup->setUsesSTUN(false);
    }
    // Order matters. Exchanges still running are cancelled while their links can be reached, then
    // the connections go, then the model they share, and the base fixture last. `connections` is
    // null in a test that never called `make`.
    void TearDown() override {
        if (connections)
            for (const auto& l : connections->links.get()) l.model->cancelExchange();
        connections.reset();
        setup.reset();
        SessionTest::TearDown();
    }
    // Replaces earlier connections and builds on whatever `setup` is at that moment, so a test
    // that swaps the model has to call this again. Without discovery there are no direct routes at
    // all.
    std::shared_ptr<OutgoingConnections> make(bool withDiscovery = true) {
        connections =
            OutgoingConnections::create(setup, withDiscovery ? std::optional(discovery.operations()) : std::nullopt);
        return connections;
    }
    // Loads the stored rules and changes the switch alone, so other rules survive. The save goes
    // through the same preferences the connections read; turning it off while a same-network start
    // is scheduled is enough to have that start cancelled.
    void allowLAN(bool on) {
        auto rules = lan::LANConnectionRules::load(*preferences);
        rules.isEnabled = on;
        rules.save(*preferences);
    }
    // Appends without looking for the id, so calling it twice for one peer gives a directory with
    // a repeated id. Some tests rely on this to check which entry counts.
    void inDirectory(const std::string& id, PersonalDevice::Kind kind = PersonalDevice::Kind::mac,
                     std::string name = "Studio") {
        auto devices = setup->personalDirectory().devices().get();
        devices.push_back({id, std::move(name), kind});
        setup->personalDirectory().setDevices(devices);
    }
    std::string hostID() const { return host->fingerprint(); }
    // Collects the route log since `mark`, cut so that each line begins at its event name: "x
    // direct.attempt route=hotspot" gives "direct.attempt route=hotspot". The space in the search
    // text keeps a longer word that merely ends in "direct." from matching.
    std::vector<std::string> directLines() const {
        std::vector<std::string> lines;
        // Entries are picked by id, not by position: `mark` is the last id that belongs to an
        // earlier stage. A test with several rounds has to move the mark, or it reads the previous
        // round's lines again.
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.id > mark) {
                const auto at = e.line.find(" direct.");
                if (at != std::string::npos) lines.push_back(e.line.substr(at + 1));
            }
        return lines;
    }

    std::shared_ptr<session::testing::MemorySignalStore> store =
        std::make_shared<session::testing::MemorySignalStore>();
    std::shared_ptr<pairing::PairingIdentity> own, host;
    std::shared_ptr<SessionModel> setup;
    ScriptedDiscovery discovery;
    std::shared_ptr<OutgoingConnections> connections;
};

// --- a listed Mac that is not paired ----------------------------------------------------------------------

// Notes each exchange begun; nothing else is asked of it here.
class BeginningStore final : public directory::PersonalDeviceDirectoryStore {
public:
    // One entry per exchange begun, noted before the refusal, so a begin that fails is still seen.
    std::vector<std::string> targets;
    Task<std::vector<PersonalDevice>> devices() override { co_return std::vector<PersonalDevice>{}; }
    Task<std::vector<PersonalDevice>> publish(PersonalDevice,
                                              std::optional<platform::crypto::Ed25519PrivateKey>) override {
        co_return std::vector<PersonalDevice>{};
    }
    // Notes the target and then refuses as busy, so a pairing never gets further than its first
    // step. As this is a coroutine, the note appears only once the task runs, and the tests drain
    // the main loop before they read `targets`.
    Task<directory::PersonalDeviceExchange> createExchange(Uuid, std::string, std::string target,
                                                           std::string) override {
        targets.push_back(target);
        throw directory::PersonalDeviceDirectoryError(directory::PersonalDeviceDirectoryFailure::busy);
        co_return directory::PersonalDeviceExchange{};
    }
    Task<std::optional<directory::PersonalDeviceExchange>> pendingExchange(std::string) override {
        co_return std::nullopt;
    }
    Task<directory::PersonalDeviceExchange> respond(directory::PersonalDeviceExchange e, std::string) override {
        co_return e;
    }
    Task<directory::PersonalDeviceExchange> approve(directory::PersonalDeviceExchange e, std::string) override {
        co_return e;
    }
    Task<void> cancel(directory::PersonalDeviceExchange, std::string) override { co_return; }
    Task<bool> retireLegacyShares() override { co_return true; }
};

// Asking for the active model of a listed but unpaired Mac gives no link, yet begins the pairing
// as a side effect. The row that begins comes last, because the closing checks read the status and
// the busy flag which that row leaves behind.
TEST_F(OutgoingTest, OpeningAListedMacThatIsNotPairedBeginsItsPairing) {
    auto listed = session::testing::identityOn(clock);
    auto phone = session::testing::identityOn(clock);
    auto beginning = std::make_shared<BeginningStore>();
    setup->personalDirectory().discoveryForTesting().store = beginning;
    make();
    inDirectory(listed->fingerprint(), PersonalDevice::Kind::mac, "Attic");
    inDirectory(phone->fingerprint(), PersonalDevice::Kind::phone, "Pocket");

    struct Row {
        const char* what;
        std::string peer;
        bool begins;
    };
    const std::vector<Row> rows = {
        {"a listed phone", phone->fingerprint(), false},
        {"a Mac nowhere listed", session::testing::identityOn(clock)->fingerprint(), false},
        {"a paired Mac", hostID(), false},
        {"a listed Mac that is not paired", listed->fingerprint(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        beginning->targets.clear();
        // The paired Mac is asked through `pairListedDevice` directly, which has to refuse it.
        // `activeModel` serves the unpaired rows only, where the answer must be none.
        if (row.peer != hostID()) EXPECT_FALSE(connections->activeModel(row.peer)) << "no link before pairing";
        else EXPECT_FALSE(connections->pairListedDevice(row.peer));
        MainLoop::drain();
        EXPECT_EQ(beginning->targets, row.begins ? std::vector<std::string>{row.peer} : std::vector<std::string>{});
        EXPECT_FALSE(connections->link(row.peer));
    }
    // The failed begin is shown; a busy discovery begins nothing more.
    EXPECT_EQ(setup->personalDirectory().status().get(), localized("pairing.remote.busy"));
    EXPECT_FALSE(setup->personalDirectory().busy().get());
}

// A pairing asked for while this Mac's own session shows its ended connection resets that session first.
TEST_F(OutgoingTest, PairingAListedMacResetsAnEndedSessionFirst) {
    // The same id is listed twice, first as a phone and then as a Mac. Taking the first entry with
    // that id would find the phone and begin nothing, so the search has to look for an entry that
    // is both this id and a Mac.
    auto listed = session::testing::identityOn(clock);
    auto beginning = std::make_shared<BeginningStore>();
    setup->personalDirectory().discoveryForTesting().store = beginning;
    make();
    inDirectory(listed->fingerprint(), PersonalDevice::Kind::phone, "Pocket");
    inDirectory(listed->fingerprint(), PersonalDevice::Kind::mac, "Attic");
    enter(*setup, Phase::ended);
    std::vector<Phase> phases;
    // Watches the phases from ended onwards. The call answers true at once while the reset still
    // has to run; only after the drain has the session returned to idle and the exchange been
    // begun.
    auto watching = setup->phase.observe([&](const Phase& p) { phases.push_back(p); });
    EXPECT_TRUE(connections->pairListedDevice(listed->fingerprint()));
    MainLoop::drain();
    EXPECT_EQ(beginning->targets, std::vector<std::string>{listed->fingerprint()}) << "the Mac entry after the phone";
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), Phase::idle);
}

// --- targets and names -----------------------------------------------------------------------------------

TEST_F(OutgoingTest, TargetsListRegisteredPeersAndDirectoryMacs) {
    auto stranger = session::testing::identityOn(clock);
    auto phone = session::testing::identityOn(clock);
    session::testing::pair(*own, *phone);
    make();
    const std::string h = hostID(), s = stranger->fingerprint(), p = phone->fingerprint();

    // A peer without a name of its own gets "Mac " and the first six characters of its id, so
    // "ab12cdef" shows as "Mac ab12cd". Neither peer is in the directory yet, so neither can be
    // connected through the cloud although both are registered.
    const std::vector<OutgoingConnections::Target> plain = {{h, "Mac " + h.substr(0, 6), true, false},
                                                            {p, "Mac " + p.substr(0, 6), true, false}};
    const auto first = connections->targets();
    // Compared without regard to order: the ids are fresh in every run, and here the names, and
    // with them the sort order, come from the ids.
    EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), plain.begin(), plain.end()))
        << "registered peers outside the directory: the Mac form of their id";

    inDirectory(h, PersonalDevice::Kind::mac, "Studio");
    inDirectory(s, PersonalDevice::Kind::mac, "Attic");
    inDirectory(p, PersonalDevice::Kind::phone, "Pocket");
    inDirectory(h, PersonalDevice::Kind::mac, "Second entry");  // the first of a repeated id wins
    // Four directory entries leave two targets. The phone drops out, the second entry of the host
    // is ignored, and "Attic" sorts before "Studio". Only the host can use the cloud, since that
    // takes both a pairing and a directory entry; the stranger has just the entry.
    const auto listed = connections->targets();
    EXPECT_EQ(listed, (std::vector<OutgoingConnections::Target>{{s, "Attic", false, false}, {h, "Studio", true, true}}))
        << "a directory phone is left out, also when its id is registered";

    // With the cloud route off the directory is no longer a source of targets. The stranger
    // disappears, and the paired phone comes back as a plain registered peer because nothing now
    // marks it as a phone. The stored custom name "Desk" takes the place of "Studio".
    settings::setEnabled(settings::ConnectionRoute::icloud, false, *preferences);
    preferences->set("cloudConnection.v1.mac.deviceName." + h, std::string("Desk"));
    EXPECT_EQ(connections->targets(), (std::vector<OutgoingConnections::Target>{
                                          {h, "Desk", true, false}, {p, "Mac " + p.substr(0, 6), true, false}}))
        << "without the cloud route: the registered peers, by custom name or the Mac form";
}

TEST_F(OutgoingTest, TargetsSortByNameInNaturalOrderThenById) {
    make();
    struct Case {
        std::vector<std::pair<std::string, std::string>> devices;  // id, name
        std::vector<std::string> order;                            // ids
    };
    // In natural order "Mac 2" comes before "Mac 10", where a comparison by characters would put
    // "10" first. Equal names fall back to the id, A2 before B2. In the last case the name
    // outweighs the id: "Alpha" leads although D3 follows C3.
    const std::vector<Case> cases = {
        {{{"B1", "Mac 10"}, {"A1", "Mac 2"}}, {"A1", "B1"}},
        {{{"B2", "same"}, {"A2", "same"}}, {"A2", "B2"}},
        {{{"C3", "beta"}, {"D3", "Alpha"}}, {"D3", "C3"}},
    };
    for (const auto& k : cases) {
        std::vector<PersonalDevice> devices;
        for (const auto& [id, name] : k.devices) devices.push_back({id, name, PersonalDevice::Kind::mac});
        setup->personalDirectory().setDevices(devices);
        std::vector<std::string> ids;
        // The paired host is a target in each case too, under a name made from its id, so it is
        // left out before the order is compared.
        for (const auto& t : connections->targets())
            if (t.id != hostID()) ids.push_back(t.id);
        EXPECT_EQ(ids, k.order) << k.devices.front().second;
    }
}

TEST_F(OutgoingTest, LinksAreMadeOnlyForRegisteredPeers) {
    auto stranger = session::testing::identityOn(clock);
    inDirectory(stranger->fingerprint());
    make();
    // Being listed in the directory is not enough for a link: without a pairing the start gives
    // none and adds none.
    EXPECT_FALSE(connections->startBackgroundLink(stranger->fingerprint(), Method::push(), std::nullopt));
    settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
    EXPECT_FALSE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt)) << "route switched off";
    EXPECT_TRUE(connections->links->empty());
    settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);
    auto first = connections->startBackgroundLink(hostID(), Method::push(), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fallbackName, "Mac " + hostID().substr(0, 6));
    // Links compare by id, name and model pointer, so equality here means that the second start
    // found the existing link with the very same model and did not make another one.
    EXPECT_EQ(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt), first);
    EXPECT_EQ(connections->links->size(), 1u);
}

// A link's terminal channel asks its host for live alerts, with their actions, exactly when the link's owner
// posts them: without the ask a host never sends this computer its alerts.
TEST_F(OutgoingTest, ALinkAsksForLiveAlertsWhenItsOwnerPostsThem) {
    struct Case {
        const char* name;
        bool ownerPostsAlerts;
        wire::Json frame;
    };
    // The two frames differ only in the content of the permission request: an empty object when
    // nobody posts alerts, both flags when the owner does.
    const Case cases[] = {
        {"the owner posts none", false, {{"requestPermission", wire::Json::object()}}},
        {"the owner posts them",
         true,
         {{"requestPermission", {{"supportsLiveAlerts", true}, {"notificationActions", true}}}}},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook has to be set before the link is made, because a link's alert handling is
        // settled at that moment. Each round therefore ends by disconnecting, so that the next
        // start makes a new link under the new setting.
        connections->onLiveTerminalAlert = nullptr;
        if (c.ownerPostsAlerts)
            connections->onLiveTerminalAlert = [](const OutgoingConnections::Link&,
                                                  const notifications::TerminalNotice&) {};
        auto link = connections->startBackgroundLink(hostID(), Method::push(), std::nullopt);
        ASSERT_TRUE(link);
        auto& t = transportOf(*link->model);
        // The connection is put together by hand, with no real exchange: the phase, the state of
        // the exchange and then the opened terminal channel. The channel event is what sends the
        // permission request, so it comes last.
        link->model->phase.set(Phase::connected);
        session::testing::exchangeState(*link->model).isConnectingToPeer.set(true);
        t.emit(session::testing::terminalOpened());
        MainLoop::drain();
        // Exactly one frame is expected, so the request is neither missing nor sent again.
        ASSERT_EQ(t.terminalFrames.size(), 1u);
        EXPECT_EQ(session::testing::jsonOf(t.terminalFrames[0]), c.frame);
        session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
        MainLoop::drain();
        EXPECT_FALSE(connections->link(hostID()));
    }
}

// --- disconnecting and the passes ----------------------------------------------------------------------------

TEST_F(OutgoingTest, OverlappingDisconnectsEndTheLinkOnce) {
    // Two disconnects of one peer overlap. The first is held at closing the transport; the second
    // finds the peer already being disconnected and returns without waiting. One close and one
    // ended event must come of the pair.
    make();
    std::vector<OutgoingConnections::TerminalLinkEvent> events;
    connections->onWorkspaceTerminalEvent = [&](const auto&, auto e) { events.push_back(e); };
    auto none = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
    EXPECT_TRUE(none->waitFor());
    EXPECT_TRUE(events.empty()) << "no link, nothing told";

    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt));
    auto model = connections->link(hostID())->model;
    enter(*model, Phase::connecting);
    // Keeps the first disconnect suspended in its close until the test resolves it. Without the
    // hold it could finish before the second one starts, and nothing would overlap.
    transports.back()->holdClose = true;
    auto a = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
    auto b = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
    EXPECT_TRUE(b->waitFor());
    EXPECT_FALSE(a->done);
    EXPECT_EQ(transportOf(*model).closes, 1);
    transportOf(*model).pendingCloses.front().resolve();
    EXPECT_TRUE(a->waitFor());
    EXPECT_EQ(events, std::vector{OutgoingConnections::TerminalLinkEvent::ended});
    EXPECT_TRUE(connections->links->empty());
    EXPECT_FALSE(connections->hasScheduledStart(hostID()));
}

// On a connected link a closed terminal channel is reopened, and a ready one opens the host's terminal at
// 80 by 24 unless the host refuses it or an opening is already under way.
TEST_F(OutgoingTest, OpeningATerminalOnAConnectedLink) {
    struct Case {
        const char* name;
        bool channelReady;
        bool allowed;
        bool alreadyOpening;
        int reopens;
        bool asksForTabs;
    };
    // Each row leaves one condition unmet, except the last. A closed channel is only reopened,
    // with no request for tabs in the same step; a refusal or an opening under way does nothing;
    // with all conditions met the host is asked for its tabs.
    const Case cases[] = {
        {"closed channel", false, true, false, 1, false},
        {"host refuses the terminal", true, false, false, 0, false},
        {"already opening", true, true, true, 0, false},
        {"ready and allowed", true, true, false, 0, true},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = connections->startBackgroundLink(hostID(), Method::push(), std::nullopt);
        ASSERT_TRUE(link);
        auto& model = *link->model;
        auto& t = transportOf(model);
        model.phase.set(Phase::connected);
        session::testing::exchangeState(model).isConnectingToPeer.set(true);
        session::testing::exchangeState(model).connectedAt = clock->now();
        if (c.channelReady) t.emit(session::testing::terminalOpened());
        MainLoop::drain();
        session::testing::sharingOf(model).remoteTerminalAllowed().set(c.allowed);
        if (c.alreadyOpening) session::testing::sharingOf(model).openRemoteTerminal(80, 24);
        // Counted after the channel's own permission frame and after the opening that one row has
        // already begun, so that only frames caused by `openTerminal` are searched below.
        const auto framesBefore = t.terminalFrames.size();

        connections->openTerminal(*link, Uuid::random(), std::nullopt);
        MainLoop::drain();
        EXPECT_EQ(t.terminalReopens, c.reopens);
        bool askedForTabs = false;
        for (auto i = framesBefore; i < t.terminalFrames.size(); ++i)
            askedForTabs |= session::testing::jsonOf(t.terminalFrames[i]).contains("requestTabs");
        EXPECT_EQ(askedForTabs, c.asksForTabs);
        if (c.asksForTabs) {
            EXPECT_EQ(session::testing::sharingOf(model).primaryTerminal()->state.get().kind,
                      protocol::TerminalState::Kind::opening);
        }
        // Ends the link so that the next row starts with a new model and transport, whose counters
        // begin at zero.
        session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
        MainLoop::drain();
        ASSERT_FALSE(connections->link(hostID()));
    }
}

// A keychain in memory whose next writes fail as a locked one's do.
class LockingKeychain final : public platform::keychain::Keychain {
public:
    // Counts down with each refused update. Adding, finding and removing keep working, so with a
    // value of one the first registry write fails and the next succeeds.
    int failingUpdates = 0;
    platform::keychain::Result<platform::keychain::Item> find(const platform::keychain::Query& q) override {
        return memory.find(q);
    }
    platform::keychain::Status add(const std::string& service, const std::string& account,
                                   const platform::keychain::Item& item) override {
        return memory.add(service, account, item);
    }
    platform::keychain::Status update(const platform::keychain::Query& q, const Bytes& data,
                                      const std::optional<Bytes>& generic) override {
        if (failingUpdates > 0) {
            --failingUpdates;
            return platform::keychain::Status::interactionNotAllowed;
        }
        return memory.update(q, data, generic);
    }
    platform::keychain::Status remove(const platform::keychain::Query& q) override { return memory.remove(q); }

private:
    platform::keychain::MemoryKeychain memory;
};

TEST_F(OutgoingTest, UnregisterUnpairsEveryPeerAndEndsItsLink) {
    // The expected text is built by the same error description the removal uses, so the test
    // depends on which error is reported and not on its wording.
    const std::string locked =
        session::describeError(std::make_exception_ptr(pairing::PairingError::keychain(
                                   platform::keychain::statusCode(platform::keychain::Status::interactionNotAllowed))))
            .text;
    struct Case {
        const char* what;
        bool paired;              // the two peers are paired at the start
        int failingUpdates;       // registry writes that fail
        bool registryUnreadable;  // the identity is gone when the removal runs
        std::size_t stillPaired;  // the first peers (in id order) left in the registry
        bool failureForFirst;
    };
    // In the locked case one write fails: the first peer stays paired and gives the single failure
    // text, while the second is still removed. In the unreadable case both stay in the registry
    // and the only text is the reading error.
    const std::vector<Case> cases = {
        {"nothing paired", false, 0, false, 0, false},
        {"every peer removed", true, 0, false, 0, false},
        {"a locked keychain for the first peer", true, 1, false, 1, true},
        {"the registry unreadable", true, 0, true, 2, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto keychain = std::make_shared<LockingKeychain>();
        auto mine = session::testing::identityOn(clock, {1}, session::testing::freshKeys(), keychain);
        auto a = session::testing::identityOn(clock), b = session::testing::identityOn(clock);
        if (k.paired) {
            session::testing::pair(*mine, *a);
            session::testing::pair(*mine, *b);
        }
        std::vector<std::string> peers = {a->fingerprint(), b->fingerprint()};
        // Peers are removed in id order, so sorting decides which one meets the failing write.
        // With one failure that is `peers.front()`, the one expected to stay paired.
        std::sort(peers.begin(), peers.end());
        connections.reset();
        setup = SessionModel::create(configuration(mine));
        make();
        std::vector<std::string> ended;
        connections->onWorkspaceTerminalEvent = [&](const OutgoingConnections::Link& l, auto e) {
            if (e == OutgoingConnections::TerminalLinkEvent::ended) ended.push_back(l.id);
        };
        std::shared_ptr<SessionModel> incoming;
        if (k.paired) {
            // Each peer gets an outgoing link and the last one an incoming session as well. That
            // session is put into connecting, so that its end can be seen in one transport close
            // and a return to idle.
            for (const auto& peer : peers) ASSERT_TRUE(connections->startBackgroundLink(peer, Method::push(), {}));
            incoming =
                setup->makeIncomingRegisteredSession(peers.back(), mine->sessionCopy(true), std::nullopt, true).session;
            ASSERT_TRUE(incoming);
            enter(*incoming, Phase::connecting);
        }
        MainLoop::drain();
        // Armed only now. Pairing the peers writes to the same keychain, and an earlier failure
        // would be used up there instead of in the removal.
        keychain->failingUpdates = k.failingUpdates;
        // Takes the identity from the model alone. The test still holds it in `mine`, so the
        // registry can be read afterwards to show that both pairings are untouched.
        if (k.registryUnreadable) {
            setup->identity.reset();
            setup->identityError.set("The keychain is locked.");
        }

        auto removal = session::testing::start(OutgoingConnections::unregister(connections));
        ASSERT_TRUE(removal->waitFor());
        ASSERT_TRUE(removal->value);
        std::vector<std::string> expected;
        if (k.failureForFirst) expected.push_back(peers.front() + "\n" + locked);
        if (k.registryUnreadable) expected.push_back("The keychain is locked.");
        EXPECT_EQ(*removal->value, expected);

        if (k.paired) {
            const std::vector<std::string> stillPaired(peers.begin(),
                                                       peers.begin() + static_cast<std::ptrdiff_t>(k.stillPaired));
            auto registered = mine->registeredFingerprints();
            std::sort(registered.begin(), registered.end());
            EXPECT_EQ(registered, stillPaired);
        }
        // Without the registry the reconcile pass may be ending a link already; the removal leaves it to it.
        MainLoop::runUntil([&] { return connections->links->empty(); }, std::chrono::seconds(2));
        EXPECT_TRUE(connections->links->empty()) << "every link ends, also beside a failure";
        // Each link must report its end exactly once and in id order, also for the peer whose
        // removal failed and when the registry could not be read.
        EXPECT_EQ(ended, k.paired ? peers : std::vector<std::string>{});
        EXPECT_TRUE(setup->incomingRegisteredSessions()->empty()) << "the incoming session ends too";
        if (incoming) {
            EXPECT_EQ(incoming->phase.get(), Phase::idle);
            EXPECT_EQ(transportOf(*incoming).closes, 1);
        }
        // Lets queued work run while `ended` still exists: the event hook holds it by reference
        // and stays set on the connections after this round.
        MainLoop::drain();
    }
}

// A host's grant of its browser or files arrives on that feature's own channel, after every other change of
// the connection: the pages that follow the connections must hear of it all the same.
TEST_F(OutgoingTest, ALinksToolComingOrGoingIsAChangeOfTheConnections) {
    make();
    auto link = connections->startBackgroundLink(hostID(), Method::push(), std::nullopt);
    ASSERT_TRUE(link && link->model);
    // Making the link is a change of its own. Its signals are let through before counting begins,
    // so that they cannot pass for the tool's.
    MainLoop::drain();
    int changes = 0;
    auto counting = connections->objectWillChange().connect([&] { ++changes; });
    for (const char* channel : {"browser", "file"}) {
        SCOPED_TRACE(channel);
        auto* feature = link->model->featureFor(channel);
        ASSERT_TRUE(feature && feature->viewerTool());
        // Both directions are checked, since a tool withdrawn matters to the pages as much as one
        // granted. The count only has to be above zero: several signals for one change are
        // allowed.
        for (const bool available : {true, false}) {
            changes = 0;
            feature->viewerTool()->set(available);
            EXPECT_GT(changes, 0) << "available=" << available;
        }
    }
}

TEST_F(OutgoingTest, ReconcileRenamesLinksAndDropsUnpairedPeers) {
    make();
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt));
    int passes = 0;
    // Counts how often the link list is published. The two signals below come in the same turn and
    // have to be gathered into a single pass, which makes one publication with the new name.
    auto watch = connections->links.observe([&](const auto&) { ++passes; });
    inDirectory(hostID(), PersonalDevice::Kind::mac, "Studio");
    setup->objectWillChange().emit();
    setup->objectWillChange().emit();
    MainLoop::drain();
    EXPECT_EQ(connections->link(hostID())->fallbackName, "Studio");
    EXPECT_EQ(passes, 1) << "several changes in one turn give one pass";

    // Empties the registry directly, without going through a disconnect or an unregister. The pass
    // has to notice by itself that the link's peer is no longer registered. Ending the link takes
    // more than one turn, hence the bounded wait.
    own->updateRegistry([](pairing::Registry& r) { r.registrations.clear(); });
    setup->objectWillChange().emit();
    MainLoop::runUntil([&] { return connections->links->empty(); }, std::chrono::seconds(2));
    EXPECT_TRUE(connections->links->empty());
}

TEST_F(OutgoingTest, AnAccountChangeDisconnectsLinksOnTheCloudRoute) {
    auto other = session::testing::identityOn(clock);
    session::testing::pair(*own, *other);
    make();
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt));
    ASSERT_TRUE(connections->startBackgroundLink(other->fingerprint(), Method::push(), std::nullopt));
    MainLoop::drain();
    // Both links were started by push with no route set. Marking this one as running on the push
    // route keeps it through the account change, while the host's link, left as it was, is treated
    // as on the cloud route and ended.
    connections->link(other->fingerprint())
        ->model->setRegisteredConnectionRouteForTesting(settings::ConnectionRoute::apns);
    connections->accountChanged();
    MainLoop::runUntil([&] { return connections->links->size() == 1; }, std::chrono::seconds(2));
    ASSERT_EQ(connections->links->size(), 1u);
    EXPECT_EQ(connections->links->front().id, other->fingerprint());
}

TEST_F(OutgoingTest, SwitchingARouteOffCancelsTheStartOnIt) {
    inDirectory(hostID());
    make();
    struct Case {
        const char* name;
        std::function<void()> switchOff;
        bool cancelled;
    };
    // The start runs on the same-network route. Switching off the guest or hotspot route does not
    // concern it, so it goes on and falls back to the cloud when the attempt gives nothing. Only
    // the LAN rules cancel it.
    const std::vector<Case> cases = {
        {"guest switch", [&] { settings::setEnabled(settings::ConnectionRoute::guest, false, *preferences); }, false},
        {"hotspot switch", [&] { settings::setEnabled(settings::ConnectionRoute::hotspot, false, *preferences); },
         false},
        {"LAN rules", [&] { allowLAN(false); }, true},
    };
    for (const auto& k : cases) {
        discovery.routes = {LocalDirectRoute::sameNetwork};
        allowLAN(true);
        std::optional<Resolver<bool>> held;
        discovery.answers = {ScriptedDiscovery::holds(held)};
        ASSERT_TRUE(
            connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::sameNetwork), std::nullopt));
        MainLoop::drain();
        ASSERT_TRUE(held) << k.name;
        EXPECT_EQ(connections->scheduledStart(hostID()), LocalDirectRoute::sameNetwork);
        k.switchOff();
        MainLoop::drain();
        // Resolved in the cancelled case too: the late answer must then start nothing, so neither
        // a fallback line nor a busy cloud exchange may follow.
        held->resolve(false);
        MainLoop::drain();
        EXPECT_EQ(logged(mark, "direct.fallback from=sameNetwork to=icloud"), !k.cancelled) << k.name;
        EXPECT_EQ(connections->link(hostID())->model->cloudExchange().busy().get(), !k.cancelled) << k.name;
        EXPECT_FALSE(connections->hasScheduledStart(hostID())) << k.name;
        auto ending = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
        ASSERT_TRUE(ending->waitFor());
        settings::setEnabled(settings::ConnectionRoute::guest, true, *preferences);
        settings::setEnabled(settings::ConnectionRoute::hotspot, true, *preferences);
        // Moves the mark past this round's lines. Otherwise the fallback logged by the first two
        // rounds would still be found in the third, where none may occur.
        mark = session::testing::logMark();
    }
}

// --- route choice --------------------------------------------------------------------------------------------

TEST_F(OutgoingTest, DirectAttemptsAndFallbacks) {
    struct Case {
        const char* name;
        std::vector<LocalDirectRoute> routes;
        bool lanRules;
        bool recheck;
        bool inCloudDirectory;  // the cloud route as fallback
        std::vector<ScriptedDiscovery::Answer> answers;
        std::vector<std::string> lines;
        bool cloudStarted;
        std::optional<std::string> error;
    };
    // In the second case the same-network attempt fails with code -1004, which does not stop the
    // start: hotspot is tried next and gives nothing. The cloud then takes over, and the fallback
    // line names hotspot, the last route tried. An error is shown only when no fallback exists and
    // an attempt failed; a route that merely gave nothing leaves none.
    const std::vector<Case> cases = {
        {"no routes, LAN off",
         {},
         false,
         false,
         true,
         {},
         {"direct.skipped reason=no-eligible-interface"},
         true,
         std::nullopt},
        {"first fails, second gives nothing",
         {LocalDirectRoute::sameNetwork, LocalDirectRoute::hotspot},
         true,
         false,
         true,
         {ScriptedDiscovery::fails(URLErrorCode::cannotConnectToHost), ScriptedDiscovery::returns(false)},
         {"direct.attempt route=sameNetwork", "direct.attempt.failed route=sameNetwork code=-1004",
          "direct.attempt route=hotspot", "direct.fallback from=hotspot to=icloud"},
         true,
         std::nullopt},
        {"the first route connects",
         {LocalDirectRoute::sameNetwork, LocalDirectRoute::hotspot},
         true,
         false,
         true,
         {ScriptedDiscovery::returns(true)},
         {"direct.attempt route=sameNetwork"},
         false,
         std::nullopt},
        {"no fallback, nothing recorded",
         {LocalDirectRoute::hotspot},
         false,
         false,
         false,
         {ScriptedDiscovery::returns(false)},
         {"direct.attempt route=hotspot"},
         false,
         std::nullopt},
        {"no fallback, the last error shown",
         {LocalDirectRoute::hotspot},
         false,
         false,
         false,
         {ScriptedDiscovery::fails(URLErrorCode::timedOut)},
         {"direct.attempt route=hotspot", "direct.attempt.failed route=hotspot code=-1001"},
         false,
         "url:-1001"},
        {"rechecked LAN still not offered",
         {},
         true,
         true,
         true,
         {},
         {"direct.skipped route=sameNetwork reason=network-not-eligible"},
         true,
         std::nullopt},
    };
    for (const auto& k : cases) {
        // Overwrites the script in place. This is possible because the connections of the previous
        // round, whose functions read it, were dropped at the end of that round.
        discovery = ScriptedDiscovery{};
        discovery.routes = k.routes;
        discovery.recheck = k.recheck;
        for (const auto& a : k.answers) discovery.answers.push_back(a);
        allowLAN(k.lanRules);
        setup->personalDirectory().setDevices(
            k.inCloudDirectory ? std::vector<PersonalDevice>{{hostID(), "Studio", PersonalDevice::Kind::mac}}
                               : std::vector<PersonalDevice>{});
        make();
        mark = session::testing::logMark();
        // The start uses the method the connections choose themselves, so each case covers the
        // choice as well as the attempts that follow from it.
        auto method = connections->signalingMethod(hostID());
        ASSERT_TRUE(method || !k.inCloudDirectory) << k.name;
        if (method) {
            auto l = connections->startBackgroundLink(hostID(), *method, std::nullopt);
            ASSERT_TRUE(l) << k.name;
        } else {
            ASSERT_FALSE(k.routes.empty()) << k.name;
        }
        MainLoop::drain();
        EXPECT_EQ(directLines(), k.lines) << k.name;
        auto l = connections->link(hostID());
        if (l) {
            EXPECT_EQ(l->model->cloudExchange().busy().get(), k.cloudStarted) << k.name;
            const auto error = l->model->exchangeError();
            EXPECT_EQ(error.has_value(), k.error.has_value()) << k.name << " " << error.value_or("");
            EXPECT_FALSE(connections->hasScheduledStart(hostID())) << k.name;
            // Ends the link with its exchange before the connections go, as the following case
            // uses the same host and the same `setup`.
            auto ending = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
            ASSERT_TRUE(ending->waitFor());
        }
        connections.reset();
    }
}

TEST_F(OutgoingTest, ARouteTurnedIneligibleMidStartIsSkipped) {
    inDirectory(hostID());
    discovery.routes = {LocalDirectRoute::hotspot, LocalDirectRoute::sameNetwork};
    allowLAN(true);
    std::optional<Resolver<bool>> held;
    discovery.answers = {ScriptedDiscovery::holds(held)};
    make();
    // The start belongs to hotspot, so turning the LAN rules off does not cancel it. Whether
    // same-network is allowed is asked again when its turn comes, after hotspot gave nothing: it
    // is skipped without an attempt, and the fallback still names hotspot as the last route really
    // tried.
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::hotspot), std::nullopt));
    MainLoop::drain();
    ASSERT_TRUE(held);
    allowLAN(false);  // the start holds the hotspot route: it runs on
    held->resolve(false);
    MainLoop::drain();
    EXPECT_EQ(directLines(), (std::vector<std::string>{"direct.attempt route=hotspot",
                                                       "direct.skipped route=sameNetwork reason=network-not-eligible",
                                                       "direct.fallback from=hotspot to=icloud"}));
    EXPECT_TRUE(connections->link(hostID())->model->cloudExchange().busy().get());
}

TEST_F(OutgoingTest, OneStartPerPeerAndNoneWhileBusy) {
    discovery.routes = {LocalDirectRoute::hotspot};
    std::optional<Resolver<bool>> held;
    discovery.answers = {ScriptedDiscovery::holds(held)};
    make();
    // Two starts in one turn. The second gets the same link back, but as a start is already
    // scheduled for the peer it adds no attempt.
    auto first = connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::hotspot), std::nullopt);
    auto second = connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::hotspot), std::nullopt);
    MainLoop::drain();
    EXPECT_EQ(first, second);
    EXPECT_EQ(discovery.asked.size(), 1u);
    held->resolve(true);
    MainLoop::drain();
    EXPECT_FALSE(connections->hasScheduledStart(hostID()));

    // With the earlier start finished, it is the model's phase that holds back a new one. The
    // caller still gets the link; no attempt is made and no entry is left.
    enter(*first->model, Phase::connecting);
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::hotspot), std::nullopt));
    MainLoop::drain();
    EXPECT_EQ(discovery.asked.size(), 1u) << "a connecting model starts nothing new";
    EXPECT_FALSE(connections->hasScheduledStart(hostID()));
}

// A start cancelled before its task first ran still clears its entries: otherwise the peer could
// never be started again.
TEST_F(OutgoingTest, AStartCancelledBeforeItRanLeavesNoEntry) {
    discovery.routes = {LocalDirectRoute::sameNetwork};
    allowLAN(true);
    make();
    // No drain between the start and the change of rules: the task has been created but has not
    // run when it is cancelled. The empty `asked` below confirms that it never reached the
    // discovery.
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::sameNetwork), std::nullopt));
    allowLAN(false);  // the route pass cancels the start in the same turn
    MainLoop::drain();
    EXPECT_FALSE(connections->hasScheduledStart(hostID()));
    EXPECT_TRUE(discovery.asked.empty());
    allowLAN(true);
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::sameNetwork), std::nullopt));
    MainLoop::drain();
    EXPECT_EQ(discovery.asked.size(), 1u) << "a later start runs";
}

TEST_F(OutgoingTest, ACloudStartFromAnIdleModelBeginsAtOnce) {
    inDirectory(hostID());
    make();
    // The checks follow without a drain, so the exchange has to begin inside the call itself. No
    // entry is left behind either, as no direct attempt is waiting.
    auto l = connections->startBackgroundLink(hostID(), Method::cloud(), std::nullopt);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->model->cloudExchange().busy().get());
    EXPECT_FALSE(connections->hasScheduledStart(hostID()));
    EXPECT_EQ(connections->scheduledStart(hostID()), std::nullopt);
}

TEST_F(OutgoingTest, AReplacedLinkKeepsItsOwnStart) {
    discovery.routes = {LocalDirectRoute::hotspot};
    std::optional<Resolver<bool>> heldOld, heldNew;
    // Answers are handed out in the order of the attempts: the first start waits on `heldOld`, the
    // start of the replacement on `heldNew`.
    discovery.answers = {ScriptedDiscovery::holds(heldOld), ScriptedDiscovery::holds(heldNew)};
    make();
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::hotspot), std::nullopt));
    MainLoop::drain();
    ASSERT_TRUE(heldOld);
    // The link's model replaced during the attempt, and a start of the new model under way.
    auto replacement = setup->makeOutgoingSession(hostID());
    // Puts another model behind the same peer id while the first attempt is still suspended. From
    // here on the id alone no longer tells which start is the current one; only the model does.
    connections->links.set({{hostID(), "again", replacement}});
    // A peer with a scheduled start takes no second one, so the old entry has to go before the new
    // model can be started.
    connections->scheduledStarts.modify([&](auto& starts) { starts.erase(hostID()); });
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::local(LocalDirectRoute::hotspot), std::nullopt));
    MainLoop::drain();
    ASSERT_TRUE(heldNew);
    // The old attempt ends with nothing, but its model is no longer the link's. It may neither
    // clear the entry, which now belongs to the new start, nor go on to a fallback.
    heldOld->resolve(false);
    MainLoop::drain();
    EXPECT_EQ(connections->scheduledStart(hostID()), LocalDirectRoute::hotspot) << "the new start's entry stays";
    EXPECT_FALSE(logged(mark, "direct.fallback from=hotspot to=icloud"));
    heldNew->resolve(true);
    MainLoop::drain();
    EXPECT_FALSE(connections->hasScheduledStart(hostID()));
}

TEST_F(OutgoingTest, RouteSwitchesAsTheDirectRoutesReadThem) {
    struct Case {
        const char* name;
        std::function<void()> store;
        std::vector<LocalDirectRoute> enabled;
    };
    // With nothing stored hotspot is on and the same network off. A stored value of the wrong type
    // counts as not stored: text in place of a Boolean leaves hotspot on, and unreadable rules
    // leave the LAN off. The last case keeps the routes exactly as offered, order and repetition
    // included.
    const std::vector<Case> cases = {
        {"nothing stored", [] {}, {LocalDirectRoute::hotspot}},
        {"hotspot not a Boolean",
         [&] { preferences->set("connection.hotspotDirect", std::string("no")); },
         {LocalDirectRoute::hotspot}},
        {"hotspot false", [&] { preferences->set("connection.hotspotDirect", false); }, {}},
        {"rules unreadable",
         [&] { preferences->set("connection.allowedLANs", std::string("not rules")); },
         {LocalDirectRoute::hotspot}},
        {"rules on",
         [&] { allowLAN(true); },
         {LocalDirectRoute::sameNetwork, LocalDirectRoute::hotspot, LocalDirectRoute::sameNetwork}},
    };
    discovery.routes = {LocalDirectRoute::sameNetwork, LocalDirectRoute::hotspot, LocalDirectRoute::sameNetwork};
    make();
    for (const auto& k : cases) {
        // Both keys are cleared first, so each case starts from nothing stored and a value from
        // the case before cannot carry over.
        preferences->remove("connection.hotspotDirect");
        preferences->remove("connection.allowedLANs");
        k.store();
        EXPECT_EQ(connections->enabledDirectRoutes(), k.enabled) << k.name;
    }
    EXPECT_FALSE(OutgoingConnections::create(setup)->preferredDirectRoute()) << "no discovery, no direct route";
}

// --- push notifications --------------------------------------------------------------------------------------

TEST_F(OutgoingTest, PushPayloadsNeedThePushRouteAndACurrentLink) {
    make();
    // With the push route off both kinds of payload must be turned down, the enrolment reply as
    // well as the answer for a session.
    settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
    for (const auto& payload : {nlohmann::json{{"kind", "enrollment-reply"}},
                                nlohmann::json{{"kind", "answer"}, {"session", Uuid::random().string()}, {"s", "x"}}}) {
        auto handled = session::testing::start(connections->handlePushNotification(payload));
        ASSERT_TRUE(handled->waitFor());
        // A task that ended without a value counts as true here and fails the check, so an error
        // cannot pass for a refusal.
        EXPECT_FALSE(handled->value.value_or(true)) << payload.dump();
    }
}

// --- the device list -----------------------------------------------------------------------------------------

TEST_F(OutgoingTest, DeviceStates) {
    auto m = makeModel(own);
    struct Case {
        Phase phase;
        bool cloudBusy;
        bool registered;
        OutgoingDeviceState state;
    };
    // A connected phase wins even over a missing pairing, and a phase on the way in or out is
    // working. Ended is working only while the cloud exchange is busy; otherwise, as for idle, the
    // pairing decides between ready and unregistered.
    const std::vector<Case> cases = {
        {Phase::connected, false, false, OutgoingDeviceState::connected},
        {Phase::awaitingAnswer, false, true, OutgoingDeviceState::working},
        {Phase::resetting, false, true, OutgoingDeviceState::working},
        {Phase::ended, true, true, OutgoingDeviceState::working},
        {Phase::ended, false, true, OutgoingDeviceState::ready},
        {Phase::idle, false, false, OutgoingDeviceState::unregistered},
    };
    for (const auto& k : cases) {
        // One model goes through all the rows, so phase and busy flag are both set each time.
        // Otherwise the busy flag of the ended row would still hold in the next one.
        enter(*m, k.phase);
        markCloudBusy(*m, k.cloudBusy);
        EXPECT_EQ(outgoingDeviceState(m.get(), k.registered), k.state) << session::phaseName(k.phase);
    }
    enter(*m, Phase::idle);
    markCloudBusy(*m, false);
    EXPECT_EQ(outgoingDeviceState(nullptr, true), OutgoingDeviceState::ready);
    EXPECT_EQ(outgoingDeviceState(nullptr, false), OutgoingDeviceState::unregistered);
    // The raw values run from 0 to 3; 4 is the first outside and gives no state instead of an
    // invalid one.
    EXPECT_EQ(outgoingDeviceState(4), std::nullopt);
    EXPECT_EQ(outgoingDeviceState(0), OutgoingDeviceState::connected);
}

TEST_F(OutgoingTest, TheDeviceListFiltersAndOrdersTargets) {
    auto second = session::testing::identityOn(clock);
    auto third = session::testing::identityOn(clock);
    auto stranger = session::testing::identityOn(clock);
    session::testing::pair(*own, *second);
    session::testing::pair(*own, *third);
    const std::string a = hostID(), b = second->fingerprint(), c = third->fingerprint(), s = stranger->fingerprint();
    // The names A to D fix the target order, though the ids differ in every run. The third peer is
    // paired but not listed, so it has no cloud route and takes its name from the preferences; the
    // stranger is listed but not paired.
    setup->personalDirectory().setDevices({{a, "A", PersonalDevice::Kind::mac},
                                           {b, "B", PersonalDevice::Kind::mac},
                                           {s, "D", PersonalDevice::Kind::mac}});
    preferences->set("cloudConnection.v1.mac.deviceName." + c, std::string("C"));
    discovery.routes = {LocalDirectRoute::hotspot};
    make();
    auto ids = [&] {
        std::vector<std::string> list;
        for (const auto& e : connections->deviceListEntries()) list.push_back(e.id);
        return list;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c, s})) << "a direct route offered: every target";
    // The links are made in the order B, A, C. The list below still has A before B, which shows
    // that equal states keep the target order and not the order of the links.
    ASSERT_TRUE(connections->startBackgroundLink(b, Method::push(), std::nullopt));
    ASSERT_TRUE(connections->startBackgroundLink(a, Method::push(), std::nullopt));
    ASSERT_TRUE(connections->startBackgroundLink(c, Method::push(), std::nullopt));
    MainLoop::drain();
    enter(*connections->link(a)->model, Phase::connected);
    enter(*connections->link(b)->model, Phase::connected);
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c, s})) << "connected first, in target order; unregistered last";

    // Takes effect without new connections, since the routes are asked for at each listing. With
    // no direct route left, a registered peer needs the cloud, the push route or a link at work to
    // stay in the list.
    discovery.routes = {};
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, s})) << "C has no cloud, no push route and an idle link";
    enter(*connections->link(c)->model, Phase::connecting);
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c, s}));
    // An ended link alone would drop the third peer again. It is the busy cloud exchange that
    // makes it count as working and keeps it in the list.
    enter(*connections->link(c)->model, Phase::ended);
    markCloudBusy(*connections->link(c)->model, true);
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c, s})) << "ended but busy on the cloud route";
    markCloudBusy(*connections->link(c)->model, false);
    for (const auto& id : {a, b, c}) connections->link(id)->model->cancelExchange();
}

// A device that left only an incoming push route (a phone) is told apart by the stored routes alone: the
// push switch and this device's own push registration change nothing.
TEST_F(OutgoingTest, AnIncomingOnlyPushRouteIsReadFromTheStoreAlone) {
    using signaling::RouteDirection;
    struct Row {
        const char* name;
        bool pushOn;
        bool outgoing;
        bool onlyIncoming;
    };
    // The expected value is the opposite of `outgoing` in all four rows, whatever the push switch
    // says. With both directions stored the peer is a Mac that can be reached, even while push is
    // off.
    const Row rows[] = {
        {"push on, only incoming", true, false, true},
        {"push off, only incoming", false, false, true},
        {"push on, both ways", true, true, false},
        {"push off, both ways", false, true, false},
    };
    make();
    for (const auto& row : rows) {
        preferences->set("connection.apns", row.pushOn);
        // Emptied first, since `put` adds a direction: an outgoing route from one row would
        // otherwise remain for the next.
        routes->routes.clear();
        routes->put(hostID(), RouteDirection::incoming);
        if (row.outgoing) routes->put(hostID(), RouteDirection::outgoing);
        EXPECT_EQ(hasOnlyIncomingPushRoute(*setup, hostID()), row.onlyIncoming) << row.name;
        // The host is the only paired peer, so the list of paired Macs is empty exactly when the
        // host is recognised as having left nothing but an incoming route.
        EXPECT_EQ(pairedMacs(*connections).empty(), row.onlyIncoming) << row.name;
    }
}

}  // namespace
}  // namespace vexa::routes
