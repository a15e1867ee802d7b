// The device lists of a Mac paired with two computers, each host its own process (status_host), over
// real connections: the paired list's order and search, its agent switch (clicked with the X pointer)
// saved with the agent settings, the outgoing list's states as one computer and then the other connects,
// and a row opened with the X pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agent/mcp_settings.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/device_lists.h"
#include "dashboard/views/device_list_pages.h"
#include "dashboard/views/testing/status_fixture.h"
#include "routes/outgoing_connections.h"
#include "routes/paired_macs.h"
#include "session/session_model.h"
#include "ui/testing/x11_driver.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dashboard::views::MacOutgoingDeviceList;
using dashboard::views::MacPairedDeviceList;
using routes::OutgoingDeviceState;
using session::Phase;

// The outgoing list's row of the device named `name`.
Gtk::Button* rowNamed(Gtk::Widget* root, const std::string& name) {
    if (!root) return nullptr;
    if (auto* button = dynamic_cast<Gtk::Button*>(root); button &&
                                                         std::string(root->get_name()) == "mac.connect.device" &&
                                                         std::string(button->get_tooltip_text()) == name)
        return button;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = rowNamed(child, name)) return found;
    return nullptr;
}

// Depth-first search that returns the first widget with both the type and the name; W =
// Gtk::Widget accepts every type. A null root gives null, so one search can be nested in another
// and a missing outer widget ends as a null result rather than a crash.
template <typename W>
W* findNamed(Gtk::Widget* root, const std::string& name) {
    if (!root) return nullptr;
    if (auto* found = dynamic_cast<W*>(root); found && std::string(root->get_name()) == name) return found;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = findNamed<W>(child, name)) return found;
    return nullptr;
}

// Holds the viewer's side of the test in this process and the pid and folder of each host process.
// The test body fills own, connections and agent; the helpers read them afresh at each call, so
// their results follow the connections' current state.
class DeviceListsBetweenProcesses : public dashboard::views::testing::StatusViewsTest {
protected:
    void SetUp() override {
        StatusViewsTest::SetUp();
        // Skipping returns before work is set. TearDown still runs then, which is why it checks
        // for an empty path before it removes anything.
        if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
        work = e2e::makeWorkFolder("lists-e2e");
        fs::create_directories(work / "cloud");
    }
    void TearDown() override {
        // The window goes first because its lists hold callbacks into this fixture, such as the
        // one that writes to agent; connections is released before the session model it was
        // created from.
        window_.reset();
        connections.reset();
        agent.reset();
        own.reset();
        for (const auto& [pid, folder] : hosts) {
            // Each temporary stream closes at the end of its statement, so both files are on disk
            // before finishPeer is called for that host.
            std::ofstream(folder / "end") << "end";
            std::ofstream(folder / "done") << "done";
            e2e::finishPeer(pid, 30s);
        }
        StatusViewsTest::TearDown();
        // After a failure the folder stays, with each host's host.out for diagnosis.
        if (!work.empty() && !HasFailure()) fs::remove_all(work);
    }
    // Starts one host in its own folder, work/role. Its keys go into a file that is closed before
    // the process starts, and the viewer's key text goes on the command line, so the host knows
    // whom it is paired with. The pid is recorded with the folder because TearDown needs both to
    // end the process.
    pid_t startHost(const std::string& role, const e2e::Device& self, const e2e::Device& viewer) {
        const auto folder = work / role;
        fs::create_directories(folder);
        std::ofstream(folder / "host.keys") << hexEncode(self.keys);
        const pid_t pid =
            e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/status_host", (work / "cloud").string(),
                            container, (folder / "host.keys").string(), viewer.keyText, folder.string()},
                           folder / "host.out");
        hosts.emplace_back(pid, folder);
        return pid;
    }
    // The lists' facts as the main window derives them from the connections.
    MacOutgoingDeviceList::Facts outgoingFacts() {
        MacOutgoingDeviceList::Facts facts;
        facts.devices = dashboard::outgoingDevices(*connections, guests);
        return facts;
    }
    // Connection state and connectability are looked up by the peer's fingerprint, but the agent
    // flag by its registration, the key under which the settings store it. Without agent settings,
    // every flag and the service itself read as off.
    MacPairedDeviceList::Facts pairedFacts() {
        MacPairedDeviceList::Facts facts;
        const auto identity = own->identity;
        for (const auto& peer : dashboard::pairedPeers(
                 routes::pairedMacs(*connections),
                 [&](const std::string& id) -> std::optional<Uuid> { return identity->registrationID(id); }))
            facts.peers.push_back({peer, dashboard::deviceState(*connections, peer.id, true),
                                   connections->isConnectable(peer.id),
                                   agent && agent->config().enabledDevices.contains(peer.registration.string())});
        facts.agentServiceOn = agent && agent->config().enabled;
        return facts;
    }
    // The outgoing rows by fingerprint: a connected computer is named as it names itself.
    std::vector<std::pair<std::string, OutgoingDeviceState>> rows() {
        std::vector<std::pair<std::string, OutgoingDeviceState>> out;
        for (const auto& d : outgoingFacts().devices) out.emplace_back(d.id.text, d.state);
        return out;
    }
    // False also while there is no link yet or the link has no model, so it can be polled from the
    // moment a connection is started.
    bool connected(const std::string& id) {
        const auto link = connections->link(id);
        return link && link->model && link->model->phase.get() == Phase::connected;
    }

    fs::path work;
    // A fresh random name per test, handed to the hosts and to the viewer's signal store alike,
    // keeps separate runs from meeting in one container.
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    std::vector<std::pair<pid_t, fs::path>> hosts;
    std::shared_ptr<session::SessionModel> own;
    std::shared_ptr<routes::OutgoingConnections> connections;
    std::shared_ptr<agent::MCPSettings> agent;
    guest::OutgoingGuests guests;
};

// Runs one viewer through four stages: both computers ready, the agent switch saved, one
// connected, both connected. The stages build on each other: the click on the "Mac 2" row has to
// come while that computer is still unconnected.
TEST_F(DeviceListsBetweenProcesses, TheListsFollowRealConnectionsToTwoPairedComputers) {
    const auto viewer = e2e::makeDevice(), ten = e2e::makeDevice(), two = e2e::makeDevice();
    startHost("mac10", ten, viewer);
    startHost("mac2", two, viewer);
    auto defaults = e2e::cloudFolderSettings((work / "cloud").string(), "alice");
    auto store = e2e::cloudSignalStore(defaults, container);
    // Pairing needs both sides: the viewer's identity lists the two hosts' key texts here, and
    // each host was given the viewer's.
    auto identity = e2e::pairedIdentity(viewer.keys, defaults, {ten.keyText, two.keyText});
    own = session::SessionModel::create(e2e::loopbackConfiguration(identity, store, defaults, 100ms));
    own->setUsesSTUN(false);
    auto fingerprintOf = [](const e2e::Device& d) {
        // A throwaway identity on in-memory defaults yields the fingerprint without touching the
        // viewer's stored settings.
        return e2e::pairedIdentity(d.keys, UserDefaults::inMemory(), {})->fingerprint();
    };
    const std::string tenID = fingerprintOf(ten), twoID = fingerprintOf(two);
    // "Mac 10" is given first on purpose of the later check: the expected order, "Mac 2" first,
    // then cannot come from the order of insertion.
    own->personalDirectory().setDevices(
        {{tenID, "Mac 10", session::PersonalDevice::Kind::mac}, {twoID, "Mac 2", session::PersonalDevice::Kind::mac}});
    connections = routes::OutgoingConnections::create(own);

    // Paired: "Mac 2" before "Mac 10"; a search by part of a fingerprint, or by the name with a diacritic.
    auto* box = new Gtk::Box(Gtk::Orientation::VERTICAL, 16);
    std::vector<workspace::MacDestination> opened;
    MacOutgoingDeviceList::Actions outgoingActions;
    outgoingActions.open = [&](const workspace::MacDestination& d) { opened.push_back(d); };
    auto* outgoing = Gtk::make_managed<MacOutgoingDeviceList>(std::move(outgoingActions));
    // Built on the same defaults that the test later reads back, so a saved switch can be seen
    // there.
    agent = std::make_shared<agent::MCPSettings>(defaults);
    MacPairedDeviceList::Actions pairedActions;
    pairedActions.setAgent = [this](const Uuid& registration, bool on) {
        agent->setDeviceEnabled(on, registration.string());
    };
    auto* paired = Gtk::make_managed<MacPairedDeviceList>(std::move(pairedActions));
    box->append(*outgoing);
    box->append(*paired);
    // The window takes over the box, and the managed lists live as long as the box holds them; the
    // raw pointers stay usable until TearDown resets the window.
    show(std::unique_ptr<Gtk::Box>(box), 560);
    // The outgoing list scrolls within the height it is given, as in the main window's pane.
    outgoing->set_size_request(-1, 300);
    // The lists show the facts last passed to update, so the test calls this after each change
    // before it checks or captures them.
    auto refresh = [&] {
        outgoing->update(outgoingFacts());
        paired->update(pairedFacts());
        paired->setWidth(560);
    };
    refresh();
    settle();
    // Numbers in names count as numbers: compared character by character, "Mac 10" would come
    // first, since '1' sorts before '2'.
    EXPECT_EQ(paired->shownIDs(), (std::vector<std::string>{twoID, tenID}));
    struct Search {
        std::string text;
        std::vector<std::string> shown;
    };
    // The first text is eight characters from index 6, so the match lies inside the fingerprint,
    // not at its start. "  mäc 1 " has to work as "mac 1", which is in "Mac 10" but not in "Mac
    // 2". The empty text brings both rows back for the steps that follow.
    for (const Search& s :
         std::vector<Search>{{twoID.substr(6, 8), {twoID}}, {"  mäc 1 ", {tenID}}, {"", {twoID, tenID}}}) {
        paired->searchField().set_text(s.text);
        settle();
        EXPECT_EQ(paired->shownIDs(), s.shown) << "search \"" << s.text << "\"";
    }
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, OutgoingDeviceState>>{{twoID, OutgoingDeviceState::ready},
                                                                                {tenID, OutgoingDeviceState::ready}}));

    // The agent switch of "Mac 2", clicked, is saved with the agent settings under the computer's registration.
    auto* agentSwitch =
        findNamed<Gtk::Switch>(findNamed<Gtk::Widget>(paired, "paired.device." + twoID), "mcp.list.expose");
    ASSERT_TRUE(agentSwitch);
    ASSERT_TRUE(ui::testing::clickWithPointer(*agentSwitch, true));
    const auto registrationID = identity->registrationID(twoID);
    ASSERT_TRUE(registrationID.has_value());
    const std::string registration = registrationID->string();
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            const auto stored = defaults->data(agent::MCPSettings::configurationKey);
            if (!stored) return false;
            // With exceptions turned off, unreadable JSON gives a discarded value, which is not an
            // object, so the poll simply tries again. Comparing the whole array also proves that
            // "Mac 10" was not enabled along with "Mac 2".
            const auto json = nlohmann::json::parse(stored->begin(), stored->end(), nullptr, false);
            return json.is_object() && json.contains("enabledDevices") &&
                   json["enabledDevices"] == nlohmann::json::array({registration});
        },
        10s))
        << "the switch was not saved";
    refresh();
    settle();
    EXPECT_TRUE(snapshotBoth("dashboard-e2e-lists-ready"));

    // Both ready, in the paired order; one computer connects for real: it leads, the other stays ready.
    ASSERT_TRUE(connections->startBackgroundLink(tenID, routes::OutgoingConnections::Method::cloud(), std::nullopt));
    // On a timeout the host's own output is added to the failure message, as its side of the
    // connection runs in another process.
    ASSERT_TRUE(MainLoop::runUntil([&] { return connected(tenID); }, 90s))
        << e2e::readFile(work / "mac10" / "host.out");
    refresh();
    settle();
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, OutgoingDeviceState>>{{tenID, OutgoingDeviceState::connected},
                                                                                {twoID, OutgoingDeviceState::ready}}));
    // Index 1 is "Mac 10": the paired list keeps its order by name, while the outgoing list has
    // just moved the connected computer to the front.
    EXPECT_EQ(pairedFacts().peers.at(1).state, OutgoingDeviceState::connected);
    EXPECT_TRUE(snapshotBoth("dashboard-e2e-lists-one-connected"));

    // The ready computer's row, clicked, opens its page.
    auto* row = rowNamed(outgoing, "Mac 2");
    ASSERT_TRUE(row);
    ASSERT_TRUE(ui::testing::clickButtonWithPointer(*row));
    ASSERT_TRUE(MainLoop::runUntil([&] { return !opened.empty(); }, 10s));
    EXPECT_EQ(opened.at(0), workspace::MacDestination::device(twoID));

    // The second connects too: both listed connected (each then named as it names itself).
    ASSERT_TRUE(connections->startBackgroundLink(twoID, routes::OutgoingConnections::Method::cloud(), std::nullopt));
    ASSERT_TRUE(MainLoop::runUntil([&] { return connected(twoID); }, 90s)) << e2e::readFile(work / "mac2" / "host.out");
    refresh();
    settle();
    // Both rows are now in the same state and carry the names the hosts give themselves, so their
    // order is not fixed here. Sorting both sides by fingerprint compares only which computers are
    // listed and in what state.
    auto listed = rows();
    std::sort(listed.begin(), listed.end());
    auto expected = std::vector<std::pair<std::string, OutgoingDeviceState>>{{twoID, OutgoingDeviceState::connected},
                                                                             {tenID, OutgoingDeviceState::connected}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(snapshotBoth("dashboard-e2e-lists-both-connected"));
}

}  // namespace
}  // namespace vexa
