// The status menu's connection list from the delegate's aggregate, and what its disconnect entries end.
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "app/views/status_menu.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "pairing/testing/test_support.h"
#include "session/testing/test_support.h"
#include "transport/testing/scripted_link.h"

namespace vexa::app::views {
namespace {

using session::Phase;
using Source = StatusConnection::Source;

// Builds a delegate around one connected host session and offers makers for the other kinds of
// connection. The members at the end are initialised in declaration order, so `time`, `identity`,
// `host` and `delegate` must stay in that order: each is used by the initialiser that follows it.
struct DelegateConnectionsTest : session::testing::SessionTest {
    // Sets the peer's details and the phase by hand, so no handshake runs. Both details may be
    // absent, which lets a test see where a name comes from when the session has none.
    std::shared_ptr<session::SessionModel> connectedModel(std::optional<std::string> fingerprint,
                                                          std::optional<std::string> name) {
        auto m = makeModel(identity);
        m->peerFingerprint().set(std::move(fingerprint));
        m->peerDisplayName().set(std::move(name));
        enter(*m, Phase::connected);
        return m;
    }
    // A concurrent incoming session, made for its peer as the host makes them.
    std::shared_ptr<session::SessionModel> incomingSession(std::string fingerprint, std::optional<std::string> name) {
        auto c = configuration(identity);
        // The fingerprint goes into the configuration before the session is created, while
        // connectedModel() sets it on the finished model. `c` is moved away on the next line, so
        // it can't be set later.
        c.incomingPeerFingerprint = std::move(fingerprint);
        auto m = session::SessionModel::create(std::move(c));
        m->peerDisplayName().set(std::move(name));
        enter(*m, Phase::connected);
        return m;
    }
    std::shared_ptr<guest::GuestConnectionModel> guestModel(guest::GuestConnectionModel::Phase phase) {
        auto g = std::make_shared<guest::GuestConnectionModel>(
            transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
        // The phase is written directly, so a guest can be put into any phase without traffic on
        // the scripted link.
        g->phase.set(phase);
        return g;
    }
    // Releases the delegate ahead of the base fixture's own teardown. A test that has already
    // reset it loses nothing, as resetting an empty pointer does nothing.
    void TearDown() override {
        delegate.reset();
        SessionTest::TearDown();
    }

    std::shared_ptr<pairing::testing::TestTime> time = std::make_shared<pairing::testing::TestTime>();
    std::shared_ptr<pairing::PairingIdentity> identity = pairing::testing::makeIdentity(time);
    std::shared_ptr<session::SessionModel> host = connectedModel("AAAA1111AAAA1111", "Studio");
    std::shared_ptr<VEXAAppDelegate> delegate =
        std::make_shared<VEXAAppDelegate>(host, "VEXA.MainWindow", preferences, nullptr, AppEnvironment{});
};

TEST_F(DelegateConnectionsTest, ListsEveryLiveConnectionOnceWithItsDirectionAndName) {
    // Has no display name, so its row must fall back to a generated one built from the first eight
    // characters of the fingerprint: "BBBB2222BBBB2222" gives "BBBB2222".
    const auto unnamed = incomingSession("BBBB2222BBBB2222", std::nullopt);
    const auto waiting = makeModel(identity);  // an incoming session still being answered
    host->incomingRegisteredSessions().set({unnamed, waiting});
    auto& registered = *delegate->connections().registered();
    // The three links cover the naming rule and the filter. "peer-laptop" shows the session's name
    // "Laptop", not the stored "Laptop (paired)"; "peer-tower" has no session name and falls back
    // to the stored "Tower"; "peer-idle" never entered the connected phase and must not be listed.
    registered.links.set({{"peer-laptop", "Laptop (paired)", connectedModel("CCCC", "Laptop")},
                          {"peer-tower", "Tower", connectedModel("DDDD", std::nullopt)},
                          {"peer-idle", "Idle", makeModel(identity)}});
    // A guest still waiting for approval gets an entry at the reception but no row in the list.
    delegate->guestReception()->addEntry(guestModel(guest::GuestConnectionModel::Phase::hostApproval));
    const auto hostedModel = guestModel(guest::GuestConnectionModel::Phase::connected);
    hostedModel->isHost.set(true);  // this Mac hosts the guest
    const auto hosted = delegate->guestReception()->addEntry(hostedModel).id;
    const auto joined = Uuid::random();
    // Guest 3 is connected and listed under its number; guest 4 has ended and must be missing
    // although it is still in the set.
    delegate->connections().guests()->sessions.set(
        {guest::OutgoingGuest{joined, 3, "code", guestModel(guest::GuestConnectionModel::Phase::connected), {}},
         guest::OutgoingGuest{Uuid::random(), 4, "code", guestModel(guest::GuestConnectionModel::Phase::ended), {}}});

    const auto list = delegateConnections(delegate)->activeConnections();
    struct Row {
        Source id;
        bool incoming;
        std::string name;
    };
    // Ten candidates leave six rows; the waiting session, the idle link, the unapproved guest and
    // the ended guest drop out. The order is part of the check: the host's own session, further
    // incoming sessions, received guests, links, then joined guests.
    const std::vector<Row> expected = {
        {StatusConnection::Registered{"AAAA1111AAAA1111"}, true, "Studio"},
        {StatusConnection::Registered{"BBBB2222BBBB2222"}, true, localizedFormat("device.generated.name", {"BBBB2222"})},
        {StatusConnection::ReceivedGuest{hosted}, true, localizedFormat("guest.number", {std::to_string(hosted)})},
        {StatusConnection::Link{"peer-laptop"}, false, "Laptop"},
        {StatusConnection::Link{"peer-tower"}, false, "Tower"},
        {StatusConnection::JoinedGuest{joined}, false, localizedFormat("guest.number", {"3"})},
    };
    // Stops the test on a different length, because the loop below indexes `list` by the expected
    // count.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].id, expected[i].id) << i;
        EXPECT_EQ(list[i].incoming, expected[i].incoming) << i;
        EXPECT_EQ(list[i].name, expected[i].name) << i;
    }

    // Gone with the delegate: an empty list, and ending does nothing.
    auto connections = delegateConnections(delegate);
    // `connections` was made from the delegate and outlives it here, so it must not keep the
    // delegate alive or rely on it being there.
    delegate.reset();
    EXPECT_TRUE(connections->activeConnections().empty());
    connections->disconnect(StatusConnection::Link{"peer-laptop"});
    connections->disconnectAll();
    MainLoop::drain();
}

TEST_F(DelegateConnectionsTest, DisconnectEndsThatConnectionAndDisconnectAllEndsTheRest) {
    const auto incoming = incomingSession("BBBB2222BBBB2222", "Desk");
    host->incomingRegisteredSessions().set({incoming});
    auto& registered = *delegate->connections().registered();
    const auto laptop = connectedModel("CCCC", "Laptop");
    registered.links.set({{"peer-laptop", "Laptop", laptop}});
    const auto guest = guestModel(guest::GuestConnectionModel::Phase::connected);
    guest->isHost.set(true);
    const auto number = delegate->guestReception()->addEntry(guest).id;
    auto connections = delegateConnections(delegate);
    // Asks for the list afresh at each call, so every later check sees the state of that moment.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& c : connections->activeConnections()) out.push_back(c.name);
        return out;
    };
    ASSERT_EQ(names(),
              (std::vector<std::string>{"Studio", "Desk",
                                        localizedFormat("guest.number", {std::to_string(number)}), "Laptop"}));

    // Only the session with this fingerprint may end. Its removal from the host's set is waited
    // for on the main loop.
    connections->disconnect(StatusConnection::Registered{"BBBB2222BBBB2222"});
    ASSERT_TRUE(MainLoop::runUntil([&] { return host->incomingRegisteredSessions().get().empty(); }));
    EXPECT_NE(incoming->phase.get(), Phase::connected);
    EXPECT_EQ(host->phase.get(), Phase::connected) << "the other peer's connection stays";

    // The loop isn't run between this call and the three checks below, so the phase, the entry and
    // the list must all have changed by the time disconnect() returns.
    connections->disconnect(StatusConnection::ReceivedGuest{number});
    EXPECT_NE(guest->phase.get(), guest::GuestConnectionModel::Phase::connected);
    EXPECT_TRUE(delegate->guestReception()->entries().empty()) << "the entry goes at once";
    EXPECT_EQ(names(), (std::vector<std::string>{"Studio", "Laptop"}));

    // Only "Studio" and "Laptop" are left to end here. If they don't go within three seconds, the
    // message shows the remaining names and both phases.
    connections->disconnectAll();
    ASSERT_TRUE(MainLoop::runUntil([&] { return names().empty(); }, std::chrono::seconds(3)))
        << ::testing::PrintToString(names()) << " host " << int(host->phase.get()) << " laptop "
        << int(laptop->phase.get());
    EXPECT_NE(host->phase.get(), Phase::connected);
    // Waited for separately from the names: a link whose session is no longer connected leaves the
    // menu's list, but may stay in `links` a little longer.
    EXPECT_TRUE(MainLoop::runUntil([&] { return registered.links.get().empty(); }, std::chrono::seconds(3)))
        << "the ended link is dropped once its transport closed";
}

}  // namespace
}  // namespace vexa::app::views
