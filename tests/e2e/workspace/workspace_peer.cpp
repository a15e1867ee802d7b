// One side of a terminal workspace shared between two paired devices, in its own process: a session
// model on the real WebRTC engine (loopback only), signalled through a cloud folder, and a workspace.
//   workspace_peer host|viewer <cloud folder> <container> <keys file> <peer key> <steps folder>
// The host grants the viewer its terminal, opens two bash shells through vexa-shell and opens or closes a
// third when the viewer asks (a file named after the request in the steps folder). The viewer opens the
// host's terminal in its workspace and checks each step, printing "step <name>" as it passes; it exits 0
// after "step done". Either side prints the failure and exits 1.
// WORKSPACE_PEER_MODE=revoke: the viewer attaches to both host shells from its session (two attachments);
// the host takes away the viewer's input, then its terminal access. WORKSPACE_PEER_MODE=unpair: the host
// unpairs the viewer while they are connected. WORKSPACE_PEER_RECONNECT: the link drops and comes back.
// WORKSPACE_PEER_SUBNET=<a.b.c> (with the reconnection): the viewer runs in a network namespace of its
// own, linked to the host's by a veth pair (<a.b.c>.2 on its side, <a.b.c>.1 on the host's, named
// after WORKSPACE_PEER_LINK), whose default route it removes while the link is down and restores.
#include <sched.h>
#include <unistd.h>
#include "base/testing/build_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/links/workspace_link.h"
#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "notifications/terminal_person.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "terminal/shell_host.h"
#include "workspace/terminal_workspace.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;
using workspace::TerminalWorkspace;

namespace {

// Filled once by main() from the arguments and the environment, then passed by value, so each
// coroutine keeps its own copy across its suspensions.
struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    // Names the other device in the calls on people, sessions and pairing; main() takes it from
    // the identity's registered devices.
    std::string peerFingerprint;
    std::filesystem::path steps;
    std::filesystem::path home;
    bool reconnect = false;
    // "revoke", "unpair" or empty for the plain run; both processes must get the same value, since
    // each branch waits for the other side's counterpart.
    std::string mode;
    bool hosting = false;
    std::string subnet;  // the viewer's own network namespace, none: both on loopback
    std::string link;
};

// Gives 0 only when the command ran and succeeded; its output is dropped, so callers name the
// command or its effect in their own error.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The viewer's namespace: its end of the pair with the default route through the host's end.
void enterOwnNetwork(const Setup& setup) {
    // This moves only the calling thread; threads and child processes started later inherit the
    // new namespace. It therefore has to run before the session model and its engine exist.
    if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("no network namespace");
    // The parent process has stayed in the machine's own namespace, where the host peer runs too,
    // so commands for the host's end are run there.
    const std::string parent = "nsenter --net=/proc/" + std::to_string(getppid()) + "/ns/net ";
    const std::string own = setup.link + "a", other = setup.link + "b";
    // The order matters. A new namespace starts with its loopback down. Moving an interface to
    // another namespace drops its addresses and takes it down, so the host's end is configured
    // after the move. The default route comes last because its gateway is reachable only once this
    // end is up with an address in the subnet. The pair needs no removal: it disappears with the
    // viewer's namespace.
    for (const std::string& command : std::vector<std::string>{
             "ip link set lo up", "ip link add " + own + " type veth peer name " + other,
             "ip link set " + other + " netns " + std::to_string(getppid()),
             parent + "ip addr add " + setup.subnet + ".1/24 dev " + other, parent + "ip link set " + other + " up",
             "ip addr add " + setup.subnet + ".2/24 dev " + own, "ip link set " + own + " up",
             "ip route add default via " + setup.subnet + ".1 dev " + own})
        if (run(command) != 0) throw std::runtime_error("network set-up failed: " + command);
}

// The shells get nothing from the caller's environment, and their home is the steps folder, so a
// developer's personal bash start-up files can't change what the test sees.
terminal::Environment shellEnvironment(const Setup& setup) {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", setup.home.string()}, {"SHELL", "/bin/bash"}};
}

// The host opens a shell in its workspace when the viewer asks for one.
class HostHooks : public session::SessionHooks {
public:
    // Set by host() only after the model exists, because the workspace is built from the model and
    // the model from these hooks. A callback that comes earlier, or after the workspace is gone,
    // finds nothing to lock and does nothing.
    std::weak_ptr<TerminalWorkspace> workspace;
    Setup setup;
    // A viewer asks for the terminal of a session that has no shells yet: the application hands it the
    // workspace's shells, opening one when none runs.
    void prepareLocalTerminal() override {
        auto w = workspace.lock();
        if (!w) return;
        w->ensureShell(setup.home, shellEnvironment(setup));
        w->publishLocalShells();
    }
    // Serves the viewer's requests for a new shell while host() is waiting for "done". An empty
    // result means that no shell was opened.
    std::optional<Uuid> createLocalTerminal() override {
        auto w = workspace.lock();
        if (!w) return std::nullopt;
        return w->createShell(setup.home, shellEnvironment(setup));
    }
};

// Without a subnet the fixture's loopback transport stays in place; with one, the transport
// factory is replaced so that the engine uses the addresses of the veth pair.
SessionModel::Configuration configurationOf(const Setup& setup, std::shared_ptr<session::SessionHooks> hooks) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 200ms);
    c.hooks = std::move(hooks);
    if (!setup.subnet.empty()) {
        // The host answers on both ends of its network; the viewer has only its end of the pair.
        const std::vector<std::string> addresses = setup.hosting
                                                       ? std::vector<std::string>{"127.0.0.1", setup.subnet + ".1"}
                                                       : std::vector<std::string>{setup.subnet + ".2"};
        // The factory outlives this function and is called when a session needs a transport, so it
        // holds its own copy of the addresses.
        c.makeTransport = [addresses]() -> std::shared_ptr<session::SessionTransport> {
            platform::webrtc::EngineConfiguration page;
            page.localAddresses = addresses;
            return session::TransportBridge::create(transport::createEngineLink(page));
        };
    }
    return c;
}

// Checks the condition first, so one that already holds returns without sleeping, then polls every
// 10 ms and leaves the main loop free in between. Past the limit it throws, and main() prints
// `what` as the failure. The condition may run many times and usually refers to the caller's
// locals, so the caller has to await the task before those go out of scope.
Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(10ms);
    }
}

// Output to a file is buffered in blocks, so without the flush the last steps would be lost if the
// process were killed while waiting.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The file's existence is the message; its content is never read. Requests are not withdrawn, so
// the host may start waiting for one after it was made.
void request(const Setup& setup, const std::string& name) { std::ofstream(setup.steps / name) << name; }
bool requested(const Setup& setup, const std::string& name) { return std::filesystem::exists(setup.steps / name); }

// The viewer holds two attachments: taking away its input leaves both attached and read-only on their
// shells; taking away its access ends both, each with its own `ended` frame.
Task<void> revokeOnHost(Setup setup, std::shared_ptr<SessionModel> owner, std::shared_ptr<SessionModel> s) {
    // The grant is stored for the viewer's device, but permission belongs to the session connected
    // to it: the owner, which only listens, must not show it.
    if (session::testing::sharingOf(*owner).allowRemoteTerminal().get())
        throw std::runtime_error("the unconnected model has access");
    {
        auto waiting = waitUntil([&] { return requested(setup, "revoke-input"); }, 60s, "the request to revoke input");
        co_await std::move(waiting);
    }
    // The viewer asks only after both of its attachments are active, so both must already be
    // listed here and no wait is needed.
    if (session::testing::sharingOf(*s).hostedTerminals().size() != 2)
        throw std::runtime_error("hosting " + std::to_string(session::testing::sharingOf(*s).hostedTerminals().size()) +
                                 " attachments");
    // The grant is changed on the owner, while the effect is checked on the connected session.
    // There is no suspension in between, so the change has to reach that session before this call
    // returns.
    if (!owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::terminalAccess(true, false)))
        throw std::runtime_error("input not revoked");
    if (session::testing::sharingOf(*s).hostedTerminals().size() != 2)
        throw std::runtime_error("an attachment ended with the input");
    // The session knows each attachment by its ID, and the terminal holds the writable flag. `at`
    // throws if the terminal no longer lists the attachment, which fails the run as well.
    for (const auto& [id, hosted] : session::testing::sharingOf(*s).hostedTerminals())
        if (hosted->terminal->remoteAttachments().at(hosted->attachmentID).writable)
            throw std::runtime_error("an attachment still writes");
    say("host read-only");
    {
        auto waiting = waitUntil([&] { return requested(setup, "revoke"); }, 60s, "the request to revoke access");
        co_await std::move(waiting);
    }
    if (!owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::terminalAccess(false, false)))
        throw std::runtime_error("access not revoked");
    // Both attachments must be gone as soon as the call returns, not after some later exchange
    // with the viewer.
    if (!session::testing::sharingOf(*s).hostedTerminals().empty())
        throw std::runtime_error("attachments left after the revocation");
    if (session::testing::sharingOf(*s).allowRemoteTerminal().get()) throw std::runtime_error("the session keeps its access");
    say("host revoked");
    {
        // The host stays until the viewer has seen both ends; leaving now would close the link,
        // and the viewer could mistake that for the revocation.
        auto waiting = waitUntil([&] { return requested(setup, "done"); }, 90s, "the end");
        co_await std::move(waiting);
    }
}

// Unpairing the connected viewer ends its session and leaves nothing of it on this Mac.
Task<void> unpairOnHost(Setup setup, std::shared_ptr<SessionModel> owner, std::shared_ptr<SessionModel> s) {
    {
        auto waiting = waitUntil([&] { return requested(setup, "unpair"); }, 60s, "the request to unpair");
        co_await std::move(waiting);
    }
    const std::string peer = setup.peerFingerprint;
    const std::string nameKey = SessionModel::keyPrefix(session::Role::mac) + ".deviceName." + peer;
    // The name, the seen offer and the registration are planted before unpairing. Without them the
    // checks below would pass even if unpairing cleaned up nothing.
    setup.defaults->set(nameKey, "viewer");
    owner->cloudExchange().markOfferSeenForTesting(peer + "-" + owner->ownFingerprint.get(), Uuid::random());
    owner->registrationExchange().showPairingQRForTesting("a registration in progress");
    std::vector<std::string> posted;
    // The handler writes into `posted` by reference. `observation` is declared after it and so
    // destroyed before it. The cast throws if the notification carries anything but a string.
    auto observation = owner->identity->defaults()->notifications().observe(
        "VEXABrowserPermissionChanged", nullptr,
        [&posted](const Notification& n) { posted.push_back(std::any_cast<std::string>(n.userInfo)); });
    auto unpairing = SessionModel::unpairDevice(owner, peer, true);
    // A returned message is the failure text; an empty result means success.
    const auto message = co_await std::move(unpairing);
    if (message) throw std::runtime_error("unpairing failed: " + *message);
    // The session may already have gone from ended back to idle, so either phase counts as over.
    if (s->phase.get() != Phase::ended && s->phase.get() != Phase::idle)
        throw std::runtime_error("the session with the viewer goes on");
    if (owner->incomingRegisteredSession(peer)) throw std::runtime_error("the incoming session is still listed");
    if (!setup.identity->registeredFingerprints().empty()) throw std::runtime_error("still registered");
    // A person can own several devices, so the peer is searched for by device ID among all of
    // them.
    for (const auto& person : owner->terminalAccess.terminalPeople.get())
        for (const auto& device : person.devices)
            if (device.id == peer) throw std::runtime_error("still among the people");
    if (setup.defaults->string(nameKey)) throw std::runtime_error("the device name is kept");
    if (owner->cloudExchange().remembersSeenOffers()) throw std::runtime_error("the cloud offer is remembered");
    // Compares the whole list: exactly one notification, for this peer. A second one, or one for
    // another device, fails as well.
    if (posted != std::vector<std::string>{peer}) throw std::runtime_error("no browser permission change");
    if (owner->registrationExchange().pairingQR().get()) throw std::runtime_error("the registration goes on");
    say("host unpaired");
    {
        auto waiting = waitUntil([&] { return requested(setup, "done"); }, 90s, "the end");
        co_await std::move(waiting);
    }
}

// Everything the viewer will look for is put in place before listening starts: first the grant,
// then the workspace and its two shells. After the connection the run follows the viewer's
// requests one by one.
Task<void> host(Setup setup) {
    auto hooks = std::make_shared<HostHooks>();
    hooks->setup = setup;
    auto owner = SessionModel::create(configurationOf(setup, hooks));
    owner->receiveRegisteredSessionsConcurrently();
    owner->setUsesSTUN(false);
    // Stored before any session exists, so the viewer's session has terminal access and input from
    // its start.
    if (!owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::terminalAccess(true, true)))
        throw std::runtime_error("the viewer's terminal access was not stored");
    auto w =
        TerminalWorkspace::make(app::links::WorkspaceLink::of(owner), std::make_shared<TerminalWorkspace::Family>());
    // Closes the circle between hooks and model; from here on a viewer's request can reach the
    // workspace.
    hooks->workspace = w;
    // Both shells exist before the first connection, because the viewer waits for exactly two
    // tabs.
    const auto first = w->createShell(setup.home, shellEnvironment(setup));
    const auto second = w->createShell(setup.home, shellEnvironment(setup));
    if (!first || !second) throw std::runtime_error("no local shells");
    owner->cloudExchange().setAutomaticListening(true);
    owner->cloudExchange().refreshListening();

    std::shared_ptr<SessionModel> s;
    // Each poll also stores the session in `s`, which the code below goes on using. An ended
    // session stops the wait too, so a failed connection is reported at once with its own error
    // instead of as a timeout.
    auto connected = [&] {
        s = owner->incomingRegisteredSession(setup.peerFingerprint);
        return s && (s->phase.get() == Phase::connected || s->phase.get() == Phase::ended);
    };
    {
        auto waiting = waitUntil(std::move(connected), 60s, "the connection");
        co_await std::move(waiting);
    }
    if (s->phase.get() != Phase::connected) throw std::runtime_error("ended: " + s->exchangeError().value_or(""));
    w->publishLocalShells();
    say("host connected");
    if (setup.mode == "revoke") {
        auto revoking = revokeOnHost(setup, owner, s);
        co_await std::move(revoking);
        w->closeAllTabs();
        co_return;
    }
    if (setup.mode == "unpair") {
        auto unpairing = unpairOnHost(setup, owner, s);
        co_await std::move(unpairing);
        w->closeAllTabs();
        co_return;
    }

    {
        // The third shell has to wait until the viewer has seen its two tabs; opened earlier, it
        // could make the count jump to three and the viewer's wait for two would never succeed.
        auto waiting = waitUntil([&] { return requested(setup, "open-third"); }, 60s, "the request for a third shell");
        co_await std::move(waiting);
    }
    // Nothing is published by hand after this, so the viewer's third tab shows that the workspace
    // announces a new shell itself.
    const auto third = w->createShell(setup.home, shellEnvironment(setup));
    if (!third) throw std::runtime_error("no third shell");
    {
        auto waiting = waitUntil([&] { return requested(setup, "close-third"); }, 60s, "the request to close it");
        co_await std::move(waiting);
    }
    w->closeTab(*third);
    if (setup.reconnect) {
        {
            auto waiting = waitUntil([&] { return requested(setup, "drop"); }, 60s, "the request to drop the link");
            co_await std::move(waiting);
        }
        // The host closes the link, so for the viewer this is a loss it didn't ask for.
        auto closing = SessionModel::disconnect(s);
        co_await std::move(closing);
        say("host dropped");
        // The dropped session may still be listed for a while, so only a different object counts.
        // `s` keeps the old one alive, which rules out a new session at the same address.
        auto again = [&] {
            auto next = owner->incomingRegisteredSession(setup.peerFingerprint);
            return next && next != s && next->phase.get() == Phase::connected;
        };
        {
            auto waiting = waitUntil(std::move(again), 90s, "the reconnection");
            co_await std::move(waiting);
        }
        // The new connection is a new session model on this side, so the shells are published to
        // it again.
        w->publishLocalShells();
        say("host reconnected");
    }
    {
        // In the plain run the viewer still opens shells and windows during this wait; the
        // requests for new shells arrive through createLocalTerminal().
        auto waiting = waitUntil([&] { return requested(setup, "done"); }, 90s, "the end");
        co_await std::move(waiting);
    }
    w->closeAllTabs();
}

// Returns copies in tab order and leaves out local tabs, so a caller can keep a tab and compare it
// after the workspace has changed.
std::vector<workspace::RemoteTab> remoteTabs(const TerminalWorkspace& w) {
    std::vector<workspace::RemoteTab> out;
    for (const auto& t : w.tabs.get())
        if (auto r = t.remoteTab()) out.push_back(*r);
    return out;
}

// A remote tab can exist before its shell is known. Right after opening, a single tab without a
// shell fails the test for 2; it passes once there are two tabs and each has its shell.
bool shellTabs(const TerminalWorkspace& w, std::size_t count) {
    const auto tabs = remoteTabs(w);
    return tabs.size() == count &&
           std::all_of(tabs.begin(), tabs.end(), [](const auto& t) { return t.shell.has_value(); });
}

// The link drops: the tabs stay and the reconnect action runs once; the path monitor's report of a usable
// network retries; once reconnected, the selected tab shows its shell again, in the one group, with no
// attachment beyond the session's limit.
Task<void> reconnection(Setup setup, std::shared_ptr<SessionModel> m, std::shared_ptr<TerminalWorkspace::Family> family,
                        std::shared_ptr<TerminalWorkspace> w) {
    auto peer = app::links::WorkspaceLink::of(m);
    // The last tab is chosen on purpose: if the new link simply showed the first shell, the check
    // at the end would notice.
    const auto selected = remoteTabs(*w).back();
    w->selectTab(selected.id);
    {
        // Both conditions are needed: the attachment must have moved to this shell and be active
        // on it, so that the drop hits a running terminal.
        auto waiting = waitUntil(
            [&] {
                return w->existingAttachment(*peer)->tabID().get() == selected.shell->id &&
                       w->existingAttachment(*peer)->state().get().kind == protocol::TerminalState::Kind::active;
            },
            30s, "the selected shell");
        co_await std::move(waiting);
    }
    // `begun` counts the interruptions reported to the workspace, `reconnects` the calls of the
    // action. Two interruptions with one call each leave both at 2; the path monitor's call makes
    // `reconnects` 3, and 3 > 2 sets `retry`.
    int reconnects = 0, begun = 0;
    bool retry = false;
    auto action = [&](const Uuid& shell) {
        ++reconnects;
        if (shell != selected.shell->id) throw std::runtime_error("reconnecting to another shell");
        // The calls with each interruption come while the route is still away; the path monitor's retry
        // reconnects.
        if (reconnects > begun) retry = true;
    };
    // As the connections aggregate reports it: interrupted when the host's terminal goes, and again
    // once the session has ended.
    bool interrupted = false, ended = false;
    // Both the terminal channel and the permission report here, and the link's loss can take away
    // both. The flag lets only the first loss count as an interruption, and a value of true is
    // ignored.
    auto interrupt = [&](const bool& up) {
        if (up || interrupted) return;
        interrupted = true;
        // Counted before the call, because the workspace may run the action inside it; counted
        // afterwards, that call would look like a retry.
        ++begun;
        w->beginPeerReconnect(*peer, action);
    };
    // The subscriptions are declared after the variables their handlers use, so they are destroyed
    // first. They stay active through the whole reconnection.
    Subscription channel = session::testing::sharingOf(*m).terminalChannelReady().observe(interrupt);
    Subscription permission = session::testing::sharingOf(*m).remoteTerminalAllowed().observe(interrupt);
    // The end of the session is a second interruption, separate from the loss of the terminal, and
    // is likewise counted once.
    Subscription phases = m->phase.observe([&](const Phase& phase) {
        if (phase != Phase::ended || ended) return;
        ended = true;
        ++begun;
        w->beginPeerReconnect(*peer, action);
    });
    // In its own namespace the viewer loses its default route with the link, so the path monitor has
    // nothing to retry on until the route is back.
    const bool ownNetwork = !setup.subnet.empty();
    // The route goes before the drop is requested, so there is no moment at which the link is down
    // and a retry could still find a route. The subnet's own route remains, so the current
    // connection to the host's end keeps working until the host closes it.
    if (ownNetwork && run("ip route del default") != 0) throw std::runtime_error("the default route stays");
    request(setup, "drop");
    {
        auto waiting = waitUntil([&] { return interrupted; }, 60s, "the dropped link");
        co_await std::move(waiting);
    }
    // Once for each interruption (the path monitor may already have retried).
    if (reconnects < begun)
        throw std::runtime_error("the reconnect action ran " + std::to_string(reconnects) + " times for " +
                                 std::to_string(begun) + " interruptions");
    // Two are expected because the third shell was closed before this coroutine began.
    if (remoteTabs(*w).size() != 2) throw std::runtime_error("the tabs went with the link");
    say("step dropped");
    {
        // The terminal channel can go well before the session counts as ended, so this is a wait
        // of its own.
        auto waiting = waitUntil([&] { return ended; }, 90s, "the end of the session");
        co_await std::move(waiting);
    }
    if (ownNetwork) {
        // An absence can't be waited for, so a premature retry gets one second to show itself.
        co_await sleepFor(1s);
        if (retry) throw std::runtime_error("retried without a route");
        say("step no route");
        // The same route as in enterOwnNetwork(), through the viewer's end of the pair; its return
        // is what the path monitor has to notice.
        if (run("ip route add default via " + setup.subnet + ".1 dev " + setup.link + "a") != 0)
            throw std::runtime_error("the default route did not come back");
    }
    {
        // On loopback the route never went away, so the retry may already have happened and this
        // returns at once.
        auto waiting = waitUntil([&] { return retry; }, 30s, "the path monitor's retry");
        co_await std::move(waiting);
    }
    say("step retried");
    // The link reopens on the same session model, as the connections aggregate reopens a link.
    auto closing = SessionModel::disconnect(m);
    // The handlers above are still subscribed, but both of their flags are set, so the changes
    // caused by this disconnection start no further reconnect.
    co_await std::move(closing);
    m->cloudExchange().connect(std::nullopt);
    {
        // The terminal channel becomes ready separately from the session's phase, and the request
        // for tabs below needs both.
        auto waiting = waitUntil(
            [&] { return m->phase.get() == Phase::connected && session::testing::sharingOf(*m).terminalChannelReady().get(); },
            60s, "the new connection");
        co_await std::move(waiting);
    }
    // The reopened link asks for the host's terminal, the reconnecting shell first.
    session::testing::sharingOf(*m).setPreferredTerminalTabOnReconnect(selected.shell->id);
    session::testing::sharingOf(*m).requestRemoteTerminalTabsIfNeeded();
    // On a timeout the state of the session is printed first, since the timeout text alone
    // wouldn't show which part is stuck. The bare rethrow keeps the original message for main().
    try {
        {
            auto waiting = waitUntil([&] { return !w->isReconnecting(*peer); }, 30s, "the end of the reconnection");
            co_await std::move(waiting);
        }
    } catch (const std::exception&) {
        say("state allowed=" + std::to_string(session::testing::sharingOf(*m).remoteTerminalAllowed().get()) +
            " ready=" + std::to_string(session::testing::sharingOf(*m).terminalChannelReady().get()) +
            " available=" + std::to_string(session::testing::sharingOf(*m).remoteTerminalTabsAvailable().get()) +
            " tabs=" + std::to_string(session::testing::sharingOf(*m).remoteTerminalTabs()->size()) +
            " requested=" + std::to_string(session::testing::sharingOf(*m).remoteTerminalRequested()) + " connecting=" +
            std::to_string(m->isConnectingToPeer().get()) + " groups=" + std::to_string(family->remoteGroups.size()));
        throw;
    }
    {
        auto waiting = waitUntil(
            [&] {
                // The attachment is looked up anew on each poll and may be missing, as the one
                // from before the drop need not survive.
                auto a = w->existingAttachment(*peer);
                return a && a->tabID().get() == selected.shell->id &&
                       a->state().get().kind == protocol::TerminalState::Kind::active;
            },
            30s, "the selected shell on the new link");
        co_await std::move(waiting);
    }
    // Compares tab IDs, not shells: a new tab showing the same shell would still mean that the
    // user's tab was lost.
    if (w->selectedTabID.get() != selected.id) {
        // In the message "*" marks the tab selected now and "S" the one expected. With tabs titled
        // one and two and the selection wrongly on the first, it reads "*-one Stwo".
        std::string seen;
        for (const auto& t : remoteTabs(*w))
            seen += (t.id == w->selectedTabID.get() ? "*" : "") +
                    (t.id == selected.id ? std::string("S") : std::string("-")) +
                    (t.shell ? t.shell->title : std::string("placeholder")) + " ";
        throw std::runtime_error("the selection moved: " + seen);
    }
    if (family->remoteGroups.size() != 1) throw std::runtime_error("a second group");
    // The added 1 stands for the session's primary terminal, which is not among the window
    // terminals. With a limit of 4, three window terminals pass and a fourth left over from the
    // old link fails.
    if (int(session::testing::sharingOf(*m).windowTerminals().size()) + 1 > session::testing::sharingOf(*m).remoteAttachmentLimit())
        throw std::runtime_error("a leaked attachment");
    say("step reconnected");
    request(setup, "done");
    say("step done");
}

// Works on the session directly, without a workspace, so each of the two attachments can be
// watched on its own. The requests pair up with the waits in revokeOnHost().
Task<void> revokedOnViewer(Setup setup, std::shared_ptr<SessionModel> m) {
    session::testing::sharingOf(*m).openRemoteTerminal(80, 24);
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    auto active = [](const std::shared_ptr<session::RemoteTerminalAttachment>& a) {
        return a->state.get().kind == protocol::TerminalState::Kind::active;
    };
    {
        // The list of two shells is needed as well as the active terminal, because the second
        // attachment picks its shell from that list.
        auto waiting =
            waitUntil([&] { return active(primary) && session::testing::sharingOf(*m).remoteTerminalTabs()->size() == 2; }, 30s,
                      "the first shell");
        co_await std::move(waiting);
    }
    auto second = session::testing::sharingOf(*m).openWindowTerminal();
    if (!second) throw std::runtime_error("no second attachment");
    // With exactly two shells listed this opens one: the shell that the primary terminal isn't
    // showing.
    for (const auto& tab : session::testing::sharingOf(*m).remoteTerminalTabs().get())
        if (tab.id != primary->tabID.get()) second->open(tab.id);
    {
        auto waiting = waitUntil([&] { return active(second); }, 30s, "the second shell");
        co_await std::move(waiting);
    }
    say("step two attached");

    request(setup, "revoke-input");
    {
        auto waiting =
            waitUntil([&] { return !session::testing::sharingOf(*m).remoteTerminalInputAllowed().get(); }, 30s, "read-only");
        co_await std::move(waiting);
    }
    // Gives a wrongly sent end half a second to arrive before the check that both attachments are
    // still active.
    co_await sleepFor(500ms);
    if (!session::testing::sharingOf(*m).remoteTerminalAllowed().get() || !active(primary) || !active(second))
        throw std::runtime_error("an attachment ended with the input");
    say("step read-only");

    // Each attachment's end, as its `ended` frame gave it; the empty catalogue that follows may then
    // leave the attachment idle or show that no shell is shared.
    std::vector<std::string> ends;
    // The observers are in place before the request goes out, because the closed state may be
    // replaced before a poll would see it.
    std::vector<Subscription> watching;
    for (const auto& a : {primary, second})
        watching.push_back(a->state.observe([&ends](const protocol::TerminalState& state) {
            if (state.kind == protocol::TerminalState::Kind::closed) ends.push_back(state.message);
        }));
    request(setup, "revoke");
    const std::string reason = localized("control.remote.permission.revoked");
    // Only ends with exactly this localized text count, so an attachment that closed for another
    // reason, such as a lost link, leaves the wait to time out.
    auto revokedBoth = [&] { return std::ranges::count(ends, reason) == 2; };
    {
        auto waiting = waitUntil(revokedBoth, 30s, "both ends");
        co_await std::move(waiting);
    }
    {
        // The permission is reported separately from the attachments' ends, so it may still be on
        // the way when both ends have arrived.
        auto waiting = waitUntil([&] { return !session::testing::sharingOf(*m).remoteTerminalAllowed().get(); }, 30s,
                                 "the revoked permission");
        co_await std::move(waiting);
    }
    say("step revoked");
    request(setup, "done");
    say("step done");
}

// All runs share the connection and the wait for terminal access. The revoke and unpair modes then
// branch off before any workspace exists; the reconnection branches off after the first tab
// checks.
Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup, nullptr));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    {
        // An ended session also stops the wait, so its own error is reported below instead of a
        // timeout.
        auto waiting = waitUntil([&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; },
                                 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    {
        // The grant and the channel arrive independently after the connection, and opening a
        // terminal needs both, so "step connected" stands for the two together.
        auto waiting = waitUntil(
            [&] {
                return session::testing::sharingOf(*m).remoteTerminalAllowed().get() &&
                       session::testing::sharingOf(*m).terminalChannelReady().get();
            },
            30s, "the host's terminal permission");
        co_await std::move(waiting);
    }
    say("step connected");
    if (setup.mode == "revoke") {
        auto revoked = revokedOnViewer(setup, m);
        co_await std::move(revoked);
        co_return;
    }
    if (setup.mode == "unpair") {
        request(setup, "unpair");
        {
            // The viewer does nothing to end the session; it only waits for the host's unpairing
            // to reach it. Ended and idle both count, as on the host.
            auto waiting = waitUntil([&] { return m->phase.get() == Phase::ended || m->phase.get() == Phase::idle; },
                                     60s, "the end of the session");
            co_await std::move(waiting);
        }
        say("step ended");
        request(setup, "done");
        say("step done");
        co_return;
    }

    auto family = std::make_shared<TerminalWorkspace::Family>();
    auto w = TerminalWorkspace::make(app::links::WorkspaceLink::of(own), family);
    auto peer = app::links::WorkspaceLink::of(m);
    w->observePeers({{peer, "host", nullptr}});
    if (!w->openRemoteTab(peer, "host")) throw std::runtime_error("the host's terminal did not open");
    {
        // One call opened the host's terminal, yet there must be two tabs: the workspace makes one
        // for each shell in the host's list.
        auto waiting = waitUntil([&] { return shellTabs(*w, 2); }, 30s, "one tab per host shell");
        co_await std::move(waiting);
    }
    // Kept to prove later that tabs keep their identity when the host's list grows.
    const auto firstTabs = remoteTabs(*w);
    // The selected shell shows on the window's attachment.
    {
        // The tabs can be there before the window has an attachment, so it is checked for null on
        // each poll.
        auto waiting = waitUntil(
            [&] {
                return w->existingAttachment(*peer) &&
                       w->existingAttachment(*peer)->state().get().kind == protocol::TerminalState::Kind::active;
            },
            30s, "the selected shell");
        co_await std::move(waiting);
    }
    say("step tabs");

    request(setup, "open-third");
    {
        auto waiting = waitUntil([&] { return shellTabs(*w, 3); }, 30s, "the third host shell");
        co_await std::move(waiting);
    }
    // The two old tabs must also keep their places: the third shell has to come after them, and
    // neither may be replaced by a new tab for the same shell.
    for (std::size_t i = 0; i < 2; ++i)
        if (remoteTabs(*w)[i].id != firstTabs[i].id) throw std::runtime_error("a tab id changed");
    request(setup, "close-third");
    {
        auto waiting = waitUntil([&] { return shellTabs(*w, 2); }, 30s, "the closed host shell to go");
        co_await std::move(waiting);
    }
    say("step host shells");

    // The host tests the same flag right after closing the third shell, so both sides branch at
    // the same point.
    if (setup.reconnect) {
        co_await reconnection(setup, m, family, w);
        co_return;
    }

    // A new shell on the peer is added and selected.
    std::optional<Uuid> created;
    {
        // The workspace can refuse a new shell for the moment, so the request waits until it says
        // there is room.
        auto waiting = waitUntil([&] { return w->canOpenPeerTerminal(*peer); }, 30s, "room for a new shell");
        co_await std::move(waiting);
    }
    if (!w->openPeerTerminal({peer, "host", nullptr}, [&](const Uuid& id) { created = id; }))
        throw std::runtime_error("no new shell requested");
    {
        auto waiting = waitUntil([&] { return created.has_value(); }, 30s, "the new shell");
        co_await std::move(waiting);
    }
    // The callback gets the ID of the new tab, not of the shell, which is why it can be compared
    // with the selection.
    if (w->selectedTabID.get() != created) throw std::runtime_error("the new shell is not selected");
    say("step new shell");

    // Added but not selected when the user moved on meanwhile.
    {
        auto waiting = waitUntil([&] { return w->canOpenPeerTerminal(*peer); }, 30s, "room for another shell");
        co_await std::move(waiting);
    }
    // Three at this point: the two first tabs and the shell just created. The wait below therefore
    // looks for a fourth.
    const std::size_t before = remoteTabs(*w).size();
    bool completed = false;
    if (!w->openPeerTerminal({peer, "host", nullptr}, [&](const Uuid&) { completed = true; }))
        throw std::runtime_error("no second new shell requested");
    // The selection changes right after the request, with no suspension in between, so the new
    // shell can't have arrived first.
    const Uuid chosen = remoteTabs(*w).front().id;
    w->selectTab(chosen);
    {
        auto waiting = waitUntil([&] { return remoteTabs(*w).size() == before + 1; }, 30s, "the unselected new shell");
        co_await std::move(waiting);
    }
    // Gives a late selection time to happen. The callback must stay silent too: it reports a shell
    // that was selected, and this one was only added.
    co_await sleepFor(300ms);
    if (completed || w->selectedTabID.get() != chosen) throw std::runtime_error("the new shell took the selection");
    say("step unselected shell");

    // A second window of the family past the peer's attachment limit.
    auto second = TerminalWorkspace::make(app::links::WorkspaceLink::of(own), family);
    std::vector<std::shared_ptr<TerminalWorkspace>> extra;
    // `w` already uses one attachment, so the loop starts at 1. With a limit of 4 it makes three
    // more windows, which uses up the limit and leaves none for `second`.
    const int limit = session::testing::sharingOf(*m).remoteAttachmentLimit();
    for (int i = 1; i < limit; ++i) {
        auto more = TerminalWorkspace::make(app::links::WorkspaceLink::of(own), family);
        if (!more->windowAttachment(*peer)) throw std::runtime_error("an attachment within the limit was refused");
        // Holding the windows keeps their attachments in use until the transfer has been tried.
        extra.push_back(more);
    }
    const Uuid moving = remoteTabs(*w).back().id;
    // The move has to be refused before anything changes, and the error belongs on the window the
    // tab came from, since that is where the tab stays.
    if (w->transferTab(moving, second, 0, true)) throw std::runtime_error("a window past the limit got the peer's tab");
    if (w->tabCreationError.get() != localized("terminal.split.unavailable"))
        throw std::runtime_error("no terminal.split.unavailable");
    // Releases the extra windows, so that only the first window still uses the peer when its tabs
    // are closed below.
    extra.clear();
    say("step split unavailable");

    // Closing one of two tabs hides its shell; closing the last gives up the peer.
    while (remoteTabs(*w).size() > 2) w->closeTab(remoteTabs(*w).back().id);
    const auto hidden = remoteTabs(*w).back();
    w->closeTab(hidden.id);
    // The host's shell is still running and still in its list, so there is time here for an update
    // that would wrongly bring the tab back.
    co_await sleepFor(500ms);
    if (remoteTabs(*w).size() != 1) throw std::runtime_error("a closed tab came back");
    w->closeTab(remoteTabs(*w).front().id);
    // With the last tab the family's group for this peer must go, and the session must stop asking
    // for the host's terminal; otherwise a later connection would request it again with no tab to
    // show it.
    if (!remoteTabs(*w).empty() || family->group(peer.get())) throw std::runtime_error("the peer was not given up");
    if (session::testing::sharingOf(*m).remoteTerminalRequested())
        throw std::runtime_error("the remote terminal is still requested");
    say("step closed");
    request(setup, "done");
    say("step done");
}

}  // namespace

// Exits with 2 when the arguments or keys are unusable, with 1 when the run fails, and with 0
// after the whole run; the test accepts only 0.
int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: workspace_peer host|viewer <cloud folder> <container> <keys file> <peer key> <steps>\n");
        return 2;
    }
    // Comes before the settings, store and models, because the waits and callbacks of the whole
    // run take place on this thread's loop.
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    // Both processes use the same folder and account name, which is how each sees the signals the
    // other stores.
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    const std::string container = argv[3];
    setup.store = e2e::cloudSignalStore(setup.defaults, container);
    setup.steps = argv[6];
    setup.home = setup.steps;
    // Only the variable's presence counts: any value turns the reconnection on, even "0" or an
    // empty one.
    setup.reconnect = std::getenv("WORKSPACE_PEER_RECONNECT") != nullptr;
    // getenv() gives null for an unset variable, and a string can't be assigned from null, so the
    // fields keep their empty defaults.
    if (const char* mode = std::getenv("WORKSPACE_PEER_MODE")) setup.mode = mode;
    setup.hosting = role == "host";
    if (const char* subnet = std::getenv("WORKSPACE_PEER_SUBNET")) setup.subnet = subnet;
    if (const char* link = std::getenv("WORKSPACE_PEER_LINK")) setup.link = link;
    // Set before any shell is created, so that the helper from this build tree is used.
    terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");

    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "workspace_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        // The identity was paired with just the one key from the command line, so the first entry
        // is the other device. With no entry `at` throws, and the failure is reported like any
        // other.
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        // Has to stay ahead of viewer(), which creates the session model; the host remains in the
        // machine's namespace.
        if (role == "viewer" && !setup.subnet.empty()) enterOwnNetwork(setup);
        // This limit covers the whole run, whereas each wait inside has a shorter one that names
        // what was missing.
        if (role == "host") testing::await(host(setup), 240s);
        else testing::await(viewer(setup), 240s);
    } catch (const std::exception& e) {
        // Goes to standard output like the steps, so in the role's output file the failure follows
        // the last step that passed.
        std::printf("failed %s: %s\n", role.c_str(), e.what());
        std::fflush(stdout);
        return 1;
    }
    return 0;
}
