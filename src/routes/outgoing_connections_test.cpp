// The outgoing connections on scripted session models and a scripted discovery: targets and names, the
// links and their passes, push answers, the route choice with its attempts and fallbacks, the device list.
#include "routes/outgoing_connections.h"

#include <deque>

#include "lan/lan_connection_rules.h"
#include "routes/direct_signaling.h"
#include "session/testing/test_support.h"
#include "transport/connection_route.h"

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
    std::vector<LocalDirectRoute> routes;
    bool recheck = false;
    int refreshes = 0;
    std::function<void()> onRefresh;
    std::vector<std::pair<std::string, LocalDirectRoute>> asked;
    std::deque<Answer> answers;  // none left: the route gives nothing

    OutgoingConnections::LocalDiscovery operations() {
        OutgoingConnections::LocalDiscovery ops;
        ops.availableRoutes = [this] { return routes; };
        ops.shouldRecheckLAN = [this] { return recheck; };
        ops.refreshLAN = [this]() -> Task<void> {
            ++refreshes;
            if (onRefresh) onRefresh();
            co_return;
        };
        ops.connect = [this](OutgoingConnections::Link link, LocalDirectRoute route) -> Task<bool> {
            asked.push_back({link.id, route});
            if (answers.empty()) return gives(false);
            auto answer = std::move(answers.front());
            answers.pop_front();
            return answer();
        };
        return ops;
    }
    static Task<bool> gives(bool value) { co_return value; }
    static Answer returns(bool value) {
        return [value] { return gives(value); };
    }
    // Waits until the test settles it through `slot`.
    static Answer holds(std::optional<Resolver<bool>>& slot) {
        return [&slot]() -> Task<bool> {
            auto wait = [&slot](Resolver<bool> r) { slot = r; };
            co_return co_await suspendWith<bool>(std::move(wait));
        };
    }
    static Answer fails(int code) {
        return [code]() -> Task<bool> {
            throw URLError(code);
            co_return false;
        };
    }
};

class OutgoingTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        own = session::testing::identityOn(clock);
        host = session::testing::identityOn(clock);
        session::testing::pair(*own, *host);
        auto c = configuration(own);
        c.cloudStore = store;
        setup = SessionModel::create(c);
        setup->exchange.useSTUN.set(false);
    }
    void TearDown() override {
        if (connections)
            for (const auto& l : connections->links.get()) l.model->cancelExchange();
        connections.reset();
        setup.reset();
        SessionTest::TearDown();
    }
    std::shared_ptr<OutgoingConnections> make(bool withDiscovery = true) {
        connections =
            OutgoingConnections::create(setup, withDiscovery ? std::optional(discovery.operations()) : std::nullopt);
        return connections;
    }
    void allowLAN(bool on) {
        auto rules = lan::LANConnectionRules::load(*preferences);
        rules.isEnabled = on;
        rules.save(*preferences);
    }
    void inDirectory(const std::string& id, PersonalDevice::Kind kind = PersonalDevice::Kind::mac,
                     std::string name = "Studio") {
        auto devices = setup->personal.personalDevices.get();
        devices.push_back({id, std::move(name), kind});
        setup->setPersonalDevices(devices);
    }
    std::string hostID() const { return host->fingerprint(); }
    std::vector<std::string> directLines() const {
        std::vector<std::string> lines;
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

// --- targets and names -----------------------------------------------------------------------------------

TEST_F(OutgoingTest, TargetsListRegisteredPeersAndDirectoryMacs) {
    auto stranger = session::testing::identityOn(clock);
    auto phone = session::testing::identityOn(clock);
    session::testing::pair(*own, *phone);
    make();
    const std::string h = hostID(), s = stranger->fingerprint(), p = phone->fingerprint();

    const std::vector<OutgoingConnections::Target> plain = {{h, "Mac " + h.substr(0, 6), true, false},
                                                            {p, "Mac " + p.substr(0, 6), true, false}};
    const auto first = connections->targets();
    EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), plain.begin(), plain.end()))
        << "registered peers outside the directory: the Mac form of their id";

    inDirectory(h, PersonalDevice::Kind::mac, "Studio");
    inDirectory(s, PersonalDevice::Kind::mac, "Attic");
    inDirectory(p, PersonalDevice::Kind::phone, "Pocket");
    inDirectory(h, PersonalDevice::Kind::mac, "Second entry");  // the first of a repeated id wins
    const auto listed = connections->targets();
    EXPECT_EQ(listed, (std::vector<OutgoingConnections::Target>{{s, "Attic", false, false}, {h, "Studio", true, true}}))
        << "a directory phone is left out, also when its id is registered";

    transport::setEnabled(transport::ConnectionRoute::icloud, false, *preferences);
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
    const std::vector<Case> cases = {
        {{{"B1", "Mac 10"}, {"A1", "Mac 2"}}, {"A1", "B1"}},
        {{{"B2", "same"}, {"A2", "same"}}, {"A2", "B2"}},
        {{{"C3", "beta"}, {"D3", "Alpha"}}, {"D3", "C3"}},
    };
    for (const auto& k : cases) {
        std::vector<PersonalDevice> devices;
        for (const auto& [id, name] : k.devices) devices.push_back({id, name, PersonalDevice::Kind::mac});
        setup->setPersonalDevices(devices);
        std::vector<std::string> ids;
        for (const auto& t : connections->targets())
            if (t.id != hostID()) ids.push_back(t.id);
        EXPECT_EQ(ids, k.order) << k.devices.front().second;
    }
}

TEST_F(OutgoingTest, LinksAreMadeOnlyForRegisteredPeers) {
    auto stranger = session::testing::identityOn(clock);
    inDirectory(stranger->fingerprint());
    make();
    EXPECT_FALSE(connections->startBackgroundLink(stranger->fingerprint(), Method::push(), std::nullopt));
    transport::setEnabled(transport::ConnectionRoute::apns, false, *preferences);
    EXPECT_FALSE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt)) << "route switched off";
    EXPECT_TRUE(connections->links->empty());
    transport::setEnabled(transport::ConnectionRoute::apns, true, *preferences);
    auto first = connections->startBackgroundLink(hostID(), Method::push(), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fallbackName, "Mac " + hostID().substr(0, 6));
    EXPECT_EQ(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt), first);
    EXPECT_EQ(connections->links->size(), 1u);
}

// --- disconnecting and the passes ----------------------------------------------------------------------------

TEST_F(OutgoingTest, OverlappingDisconnectsEndTheLinkOnce) {
    make();
    std::vector<OutgoingConnections::TerminalLinkEvent> events;
    connections->onWorkspaceTerminalEvent = [&](const auto&, auto e) { events.push_back(e); };
    auto none = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
    EXPECT_TRUE(none->waitFor());
    EXPECT_TRUE(events.empty()) << "no link, nothing told";

    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt));
    auto model = connections->link(hostID())->model;
    enter(*model, Phase::connecting);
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

TEST_F(OutgoingTest, ReconcileRenamesLinksAndDropsUnpairedPeers) {
    make();
    ASSERT_TRUE(connections->startBackgroundLink(hostID(), Method::push(), std::nullopt));
    int passes = 0;
    auto watch = connections->links.observe([&](const auto&) { ++passes; });
    inDirectory(hostID(), PersonalDevice::Kind::mac, "Studio");
    setup->objectWillChange().emit();
    setup->objectWillChange().emit();
    MainLoop::drain();
    EXPECT_EQ(connections->link(hostID())->fallbackName, "Studio");
    EXPECT_EQ(passes, 1) << "several changes in one turn give one pass";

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
    connections->link(other->fingerprint())->model->exchange.registeredConnectionRoute =
        transport::ConnectionRoute::apns;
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
    const std::vector<Case> cases = {
        {"guest switch", [&] { transport::setEnabled(transport::ConnectionRoute::guest, false, *preferences); }, false},
        {"hotspot switch", [&] { transport::setEnabled(transport::ConnectionRoute::hotspot, false, *preferences); },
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
        held->resolve(false);
        MainLoop::drain();
        EXPECT_EQ(logged(mark, "direct.fallback from=sameNetwork to=icloud"), !k.cancelled) << k.name;
        EXPECT_EQ(connections->link(hostID())->model->cloud.cloudBusy.get(), !k.cancelled) << k.name;
        EXPECT_FALSE(connections->hasScheduledStart(hostID())) << k.name;
        auto ending = session::testing::start(OutgoingConnections::disconnect(connections, hostID()));
        ASSERT_TRUE(ending->waitFor());
        transport::setEnabled(transport::ConnectionRoute::guest, true, *preferences);
        transport::setEnabled(transport::ConnectionRoute::hotspot, true, *preferences);
        mark = session::testing::logMark();
    }
}

}  // namespace
}  // namespace vexa::routes
