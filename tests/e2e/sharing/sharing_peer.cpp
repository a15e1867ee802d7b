// One side of a shared terminal between two paired devices, each in its own process with a session
// model on the real WebRTC engine (loopback only), connected through a private cloud signal store on a
// folder; the terminal pages are real WebKit pages under the test X server.
//   sharing_peer host|host-view-only <folder> <container> <keys file> <peer key text>
//   sharing_peer host-catalogue-too-large|host-catalogue-repeated <folder> <container> <keys file> <peer key>
//   sharing_peer host-two <folder> <container> <keys file> <peer key text>,<peer key text>
//   sharing_peer viewer|viewer-printer|viewer-joiner|viewer-steady|viewer-hostile|viewer-catalogue|viewer-bench
//                <folder> <container> <keys file> <peer key>
// The host shares one bash tab (and opens another when the viewer asks) and allows the viewer the
// terminal, with input unless view-only. The viewer lists the host's tabs, opens the first, types, resizes,
// creates a tab and asks to close one. Each prints what it saw, one "key=value" a line, and exits 0.
#include <gtk/gtk.h>
#include "base/testing/build_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "notifications/terminal_person.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "platform/webview/webkit_web_view.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_appearance.h"
#include "terminal/views/terminal_web_view.h"
#include "transport/testing/named_call.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;
using Kind = protocol::TerminalState::Kind;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    std::filesystem::path home;
    std::filesystem::path folder;  // shared with the other processes of the run
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

// A window showing one display through its real terminal page.
struct Shown {
    GtkWindow* window = nullptr;
    std::unique_ptr<terminal::TerminalWebView> view;
    explicit Shown(const std::shared_ptr<terminal::TerminalDisplay>& display) {
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 900, 560);
        platform::webview::markTerminalGridWindow(window);
        view = std::make_unique<terminal::TerminalWebView>(display, terminal::TerminalWebView::Inputs{});
        gtk_window_set_child(window, view->widget());
        view->update();
        gtk_window_present(window);
    }
    ~Shown() {
        view.reset();
        gtk_window_destroy(window);
    }
};

Task<std::string> screenOf(std::shared_ptr<terminal::TerminalDisplay> display) {
    try {
        auto bytes = co_await terminal::TerminalDisplay::snapshot(display);
        co_return std::string(bytes.begin(), bytes.end());
    } catch (...) {
        co_return std::string();
    }
}

Task<void> waitForScreen(std::shared_ptr<terminal::TerminalDisplay> display, std::string text, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + std::chrono::seconds(30);
    for (;;) {
        const std::string shown = co_await screenOf(display);
        if (shown.find(text) != std::string::npos) co_return;
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what + ": " + shown);
        co_await sleepFor(100ms);
    }
}

// Opens the host's first tab in the primary attachment; a busy machine may let an open time out, so a
// closed attachment asks again.
Task<void> openHostTab(std::shared_ptr<SessionModel> m) {
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    session::testing::sharingOf(*m).openRemoteTerminal(80, 24);
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + std::chrono::seconds(60);
    while (primary->state.get().kind != Kind::active) {
        if (clock->continuousNow() > end)
            throw std::runtime_error("timed out waiting for the host's tab: " + primary->state.get().message);
        if (primary->state.get().kind == Kind::closed) {
            std::fprintf(stderr, "sharing_peer: opening again after %s\n", primary->state.get().message.c_str());
            if (session::testing::sharingOf(*m).remoteTerminalTabs().get().empty())
                session::testing::sharingOf(*m).openRemoteTerminal(80, 24);
            else session::testing::sharingOf(*m).openRemoteTab(session::testing::sharingOf(*m).remoteTerminalTabs().get().front().id);
        }
        co_await sleepFor(50ms);
    }
}

// The link of each connection this peer made, for texts sent past its transport's checks.
std::map<const session::SessionTransport*, std::shared_ptr<transport::EngineLink>>& linksOfTransports() {
    static std::map<const session::SessionTransport*, std::shared_ptr<transport::EngineLink>> links;
    return links;
}

SessionModel::Configuration configurationOf(const Setup& setup, std::shared_ptr<session::SessionHooks> hooks) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms);
    c.hooks = std::move(hooks);
    c.makeTransport = []() -> std::shared_ptr<session::SessionTransport> {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        auto link = transport::createEngineLink(configuration);
        auto bridge = session::TransportBridge::create(link);
        linksOfTransports()[bridge.get()] = std::move(link);
        return bridge;
    };
    return c;
}

terminal::Environment shellEnvironment(const Setup& setup) {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", setup.home.string()},
            {"SHELL", "/bin/bash"},
            {"LANG", "C.UTF-8"}};
}

// The host application's side: its tabs, shown in windows, and the workspace requests of the viewer.
struct HostApp final : session::SessionHooks {
    Setup setup;
    std::weak_ptr<SessionModel> owner;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> tabs;
    std::vector<std::unique_ptr<Shown>> windows;

    std::shared_ptr<terminal::LocalTerminalSession> open() {
        auto tab = terminal::LocalTerminalSession::create(setup.home);
        tab->setDefaults(UserDefaults::inMemory());
        tab->start(shellEnvironment(setup));
        tabs.push_back(tab);
        windows.push_back(std::make_unique<Shown>(tab->display()));
        if (auto o = owner.lock()) session::testing::sharingOf(*o).setLocalTerminals(tabs, true);
        return tab;
    }
    std::optional<Uuid> createLocalTerminal() override {
        say("host-created-tab");
        return open()->id();
    }
    void closeLocalTerminal(const Uuid& tab) override {
        say("host-close-requested");
        auto it = std::ranges::find_if(tabs, [&](const auto& t) { return t->id() == tab; });
        if (it == tabs.end()) return;
        auto closing = *it;
        tabs.erase(it);
        if (auto o = owner.lock()) session::testing::sharingOf(*o).setLocalTerminals(tabs, true);
        closing->close("terminal.closed.message", false);
    }
};

struct OutboxWatch {
    std::int64_t queuedBytes = 0, attachmentBytes = 0, attachmentFrames = 0, unconfirmed = 0;
    int pauses = 0, resumes = 0;
    // The host's own page holds the shell back too, whenever it lags: that is no pause of the outbox.
    int pagePauses = 0;
    bool pagePaused = false;
    std::map<Uuid, bool> paused;
    void look(const terminal::TerminalDisplay& page) {
        if (page.isOutputBackpressured() && !pagePaused) ++pagePauses;
        pagePaused = page.isOutputBackpressured();
    }
    void look(const session::TerminalSharing& sharing) {
        const auto& queue = sharing.sendQueueForTesting();
        queuedBytes = std::max(queuedBytes, queue.queuedBytes());
        for (const auto& [id, hosted] : sharing.hostedTerminals()) {
            const auto* attachment = queue.attachment(id);
            if (!attachment) continue;
            attachmentBytes = std::max(attachmentBytes, attachment->queuedBytes);
            attachmentFrames = std::max(attachmentFrames, attachment->queuedFrames);
            unconfirmed = std::max(unconfirmed, attachment->unconsumedOutput);
            bool& was = paused[id];
            if (attachment->outputPaused != was) ++(attachment->outputPaused ? pauses : resumes);
            was = attachment->outputPaused;
        }
    }
    void report() const {
        ::say("host-outbox-bytes-max=" + std::to_string(queuedBytes));
        ::say("host-attachment-bytes-max=" + std::to_string(attachmentBytes));
        ::say("host-attachment-frames-max=" + std::to_string(attachmentFrames));
        ::say("host-unconfirmed-max=" + std::to_string(unconfirmed));
        ::say("host-pauses=" + std::to_string(pauses));
        ::say("host-resumes=" + std::to_string(resumes));
        ::say("host-page-pauses=" + std::to_string(pagePauses));
    }
};

// The host's application and model; each registered viewer may use the terminal, typing as `input`
// says for its place in the registry.
std::shared_ptr<SessionModel> hostModel(const Setup& setup, std::shared_ptr<HostApp>& app,
                                        const std::function<bool(std::size_t)>& input) {
    app = std::make_shared<HostApp>();
    app->setup = setup;
    auto own = SessionModel::create(configurationOf(setup, app));
    app->owner = own;
    const auto viewers = setup.identity->registeredFingerprints();
    for (std::size_t i = 0; i < viewers.size(); ++i)
        if (!own->updateTerminalPeople(viewers[i], notifications::deviceChanges::terminalAccess(true, input(i))))
            throw std::runtime_error("the viewer's permission was not stored");
    return own;
}

// Takes the viewers' offers through the cloud store, any number at once.
void listenForViewers(SessionModel& own) {
    own.receiveRegisteredSessionsConcurrently();
    own.setUsesSTUN(false);
    own.cloudExchange().setAutomaticListening(true);
    own.cloudExchange().refreshListening();
}

Task<void> host(Setup setup, bool input) {
    std::shared_ptr<HostApp> app;
    auto own = hostModel(setup, app, [input](std::size_t) { return input; });
    const auto viewers = setup.identity->registeredFingerprints();
    auto tab = app->open();
    // A tab printing all along, so the joining viewer's snapshot and tail are both at work.
    tab->write(bytesOf("echo host-ready\r"));
    listenForViewers(*own);
    for (const auto& fingerprint : viewers) {
        std::shared_ptr<SessionModel> s;
        auto connected = [&] {
            s = own->incomingRegisteredSession(fingerprint);
            return s && s->phase.get() == Phase::connected;
        };
        {
            auto waiting = waitUntil(connected, 60s, "the connection");
            co_await std::move(waiting);
        }
        say("host-connected");
    }
    for (const auto& fingerprint : viewers) {
        auto gone = [&] {
            auto session = own->incomingRegisteredSession(fingerprint);
            return !session || session->phase.get() != Phase::connected;
        };
        // The terminal channel opens after the connection, later on a busy machine: a channel not yet
        // open is no viewer leaving, and a host that left then would strand its viewer.
        auto ready = [&] {
            auto session = own->incomingRegisteredSession(fingerprint);
            return gone() || session::testing::sharingOf(*session).terminalChannelReady().get();
        };
        {
            auto waiting = waitUntil(ready, 60s, "the terminal channel");
            co_await std::move(waiting);
        }
        auto over = [&] {
            auto session = own->incomingRegisteredSession(fingerprint);
            return gone() || !session::testing::sharingOf(*session).terminalChannelReady().get();
        };
        if (!std::getenv("SHARING_FLOW_MB")) {
            {
                auto waiting = waitUntil(over, 600s, "the viewer to leave");
                co_await std::move(waiting);
            }
            continue;
        }
        // In a flow run the outbox is looked at every millisecond meanwhile: the largest share of an
        // attachment, the most output its viewer had not confirmed, and each pause of its shell and resume.
        OutboxWatch watch;
        const auto end = Clock::system()->continuousNow() + std::chrono::seconds(600);
        while (!over()) {
            if (Clock::system()->continuousNow() > end) throw std::runtime_error("timed out waiting for the viewer");
            watch.look(session::testing::sharingOf(*own->incomingRegisteredSession(fingerprint)));
            watch.look(*tab->display());
            co_await sleepFor(1ms);
        }
        watch.report();
    }
}

// The viewer's own model and its link to the host, connecting through the cloud store.
std::pair<std::shared_ptr<SessionModel>, std::shared_ptr<SessionModel>> dialHost(const Setup& setup) {
    auto own = SessionModel::create(configurationOf(setup, std::make_shared<session::SessionHooks>()));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    return {own, m};
}

struct Viewing {
    std::shared_ptr<SessionModel> own, m;
};

Task<Viewing> connectToHost(Setup setup) {
    Viewing v;
    std::tie(v.own, v.m) = dialHost(setup);
    auto m = v.m;
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    {
        auto waiting = waitUntil(settled, 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    {
        auto waiting =
            waitUntil([&] { return session::testing::sharingOf(*m).terminalChannelReady().get(); }, 20s, "the terminal channel");
        co_await std::move(waiting);
    }
    co_return v;
}

Task<void> viewer(Setup setup) {
    auto viewing = co_await connectToHost(setup);
    auto own = viewing.own, m = viewing.m;
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    Shown shown(primary->display());
    co_await openHostTab(m);
    say("tabs=" + std::to_string(session::testing::sharingOf(*m).remoteTerminalTabs().get().size()));
    say(std::string("input=") + (session::testing::sharingOf(*m).remoteTerminalInputAllowed().get() ? "allowed" : "refused"));
    co_await waitForScreen(primary->display(), "host-ready", "the host's screen");
    say("joined");

    const bool input = session::testing::sharingOf(*m).remoteTerminalInputAllowed().get();
    if (input) {
        session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("echo $((6*7))-answer\r"), primary);
        co_await waitForScreen(primary->display(), "42-answer", "the answer");
        say("answer=42");
        primary->resize(100, 30);
        session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("stty size | sed 's/^/size: /'\r"), primary);
        co_await waitForScreen(primary->display(), "size: 30 100", "the resized shell");
        say("size=30x100");
        std::optional<Uuid> created;
        session::TabCreationDestination destination{[&](const Uuid& tab) { created = tab; }};
        session::testing::sharingOf(*m).createRemoteTab(std::move(destination));
        {
            auto waiting = waitUntil([&] { return created.has_value(); }, 20s, "the created tab");
            co_await std::move(waiting);
        }
        say("created=" + std::to_string(session::testing::sharingOf(*m).remoteTerminalTabs().get().size()));
    }
    const Uuid first = session::testing::sharingOf(*m).remoteTerminalTabs().get().front().id;
    session::testing::sharingOf(*m).closeRemoteTab(first);
    auto answered = [&] {
        return session::testing::sharingOf(*m).remoteTabClosureError().get().has_value() ||
               !session::testing::sharingOf(*m).tabsAwaitingClosure().get().contains(first);
    };
    {
        auto waiting = waitUntil(answered, 20s, "the close answer");
        co_await std::move(waiting);
    }
    say(session::testing::sharingOf(*m).remoteTabClosureError().get() ? "close=refused" : "close=done");
    // Leaves the connection, so the host sees its viewer go.
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

// A trust list that takes every tab: the host's tabs may raise alerts.
struct TrustAll final : terminal::TrustedTerminalList {
    void registerTab(const Uuid&, pid_t, std::weak_ptr<terminal::LocalTerminalSession>) override {}
    void remove(const Uuid&) override {}
};

// A host whose viewer is listed for its terminal notifications: once the viewer takes live alerts, its
// trusted tab's program asks a question and then finishes, each a program event of its own.
Task<void> alertingHost(Setup setup) {
    std::shared_ptr<HostApp> app;
    auto own = hostModel(setup, app, [](std::size_t) { return true; });
    const std::string viewer = setup.identity->registeredFingerprints().at(0);
    if (!own->updateTerminalPeopleForListedDevices({viewer}) ||
        !own->updateTerminalPeople(viewer, [](notifications::TerminalPerson::Device& d) {
            d.terminalNotificationsEnabled = true;
        }))
        throw std::runtime_error("the viewer's notifications were not stored");
    auto tab = terminal::LocalTerminalSession::create(setup.home, std::make_shared<TrustAll>());
    tab->setDefaults(UserDefaults::inMemory());
    tab->start(shellEnvironment(setup));
    app->tabs.push_back(tab);
    session::testing::sharingOf(*own).setLocalTerminals(app->tabs, true);
    tab->setNotificationsEnabled(true);
    listenForViewers(*own);
    auto live = [&] {
        auto session = own->incomingRegisteredSession(viewer);
        return session && session->phase.get() == Phase::connected &&
               own->notificationRoute(viewer, std::nullopt).has_value();
    };
    {
        auto waiting = waitUntil(live, 60s, "the viewer's live alerts");
        co_await std::move(waiting);
    }
    say("host-route-live");
    for (const auto status : {protocol::TerminalProgramStatus::question, protocol::TerminalProgramStatus::done}) {
        tab->programStatus().set(status);
        session::testing::sharingOf(*own).sendLocalTerminalAlert(tab->id(), status);
        // Past the sender's hold-back, so that each event goes out on its own.
        co_await sleepFor(4s);
    }
    say("host-alerted");
    auto gone = [&] {
        auto session = own->incomingRegisteredSession(viewer);
        return !session || session->phase.get() != Phase::connected;
    };
    auto waiting = waitUntil(gone, 60s, "the viewer to leave");
    co_await std::move(waiting);
}

// What a viewer's application hears of the host's live alerts.
struct AlertHooks final : session::SessionHooks {
    std::vector<notifications::TerminalNotice> alerts;
    bool showsLiveTerminalAlerts() const override { return true; }
    void liveTerminalAlert(const notifications::TerminalNotice& notice) override { alerts.push_back(notice); }
};

// A viewer that takes live alerts: it writes each one it hears, then leaves.
Task<void> alertedViewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup, std::make_shared<session::SessionHooks>()));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    auto hooks = std::make_shared<AlertHooks>();
    m->setHooks(hooks);
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    {
        auto waiting = waitUntil([&] { return m->phase.get() == Phase::connected; }, 60s, "the connection");
        co_await std::move(waiting);
    }
    {
        auto waiting = waitUntil([&] { return hooks->alerts.size() >= 2; }, 60s, "the host's alerts");
        co_await std::move(waiting);
    }
    // Anything more would come within this.
    co_await sleepFor(3s);
    for (const auto& alert : hooks->alerts)
        say("alert=" + alert.status + " tab=" + (alert.tab ? "yes" : "no"));
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

// Two viewers of one printing tab: the first prints 400 numbered lines slowly, the second connects while
// it prints. Each writes its page's serialized screen once the printing is over.
Task<void> joiningViewer(Setup setup, bool printer) {
    const auto printing = setup.folder / "printing";
    if (!printer) {
        auto waiting = waitUntil([&] { return std::filesystem::exists(printing); }, 60s, "the printing");
        co_await std::move(waiting);
    }
    auto viewing = co_await connectToHost(setup);
    auto own = viewing.own, m = viewing.m;
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    Shown shown(primary->display());
    co_await openHostTab(m);
    if (printer) {
        session::testing::sharingOf(*m).sendRemoteTerminalInput(
            bytesOf("clear; for i in $(seq 1 400); do echo line-$i; sleep 0.01; done; "
                    "echo printing-$((40+2))-over\r"),
            primary);
        co_await waitForScreen(primary->display(), "line-40\r\n", "the printing");
        std::ofstream(printing) << "1";
    }
    co_await waitForScreen(primary->display(), "printing-42-over", "the end of the printing");
    co_await sleepFor(500ms);
    const std::string screen = co_await screenOf(primary->display());
    std::ofstream(setup.folder / (printer ? "printer.screen" : "joiner.screen")) << screen;
    say("screen-written");
    const auto other = setup.folder / (printer ? "joiner.screen" : "printer.screen");
    {
        auto waiting = waitUntil([&] { return std::filesystem::exists(other); }, 60s, "the other viewer");
        co_await std::move(waiting);
    }
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

// --- two viewers of one tab, one of them hostile ------------------------------------------------------------

// The viewer's connection to the host, with its terminal channel open.

bool present(const std::filesystem::path& path) { return std::filesystem::exists(path); }

// Whole or not at all: the other peer reads the text as soon as the file is there.
void mark(const std::filesystem::path& path, const std::string& text = "1") {
    auto part = path;
    part += ".part";
    std::ofstream(part) << text;
    std::filesystem::rename(part, path);
}

// The highest "tick-N" a screen shows, 0 when none.
long lastTick(const std::string& screen) {
    long last = 0;
    for (auto at = screen.find("tick-"); at != std::string::npos; at = screen.find("tick-", at + 5))
        last = std::max(last, std::atol(screen.c_str() + at + 5));
    return last;
}

Task<void> waitForTicks(std::shared_ptr<terminal::TerminalDisplay> display, long after, std::string what) {
    const auto end = Clock::system()->continuousNow() + std::chrono::seconds(30);
    for (;;) {
        const std::string shown = co_await screenOf(display);
        if (lastTick(shown) > after) co_return;
        if (Clock::system()->continuousNow() > end) throw std::runtime_error("no ticks " + what);
        co_await sleepFor(100ms);
    }
}

// The host of the two: one tab whose shell prints a tick every 0.2 s in the background; the first viewer
// may only watch, the others may type. It stays until every viewer has left, then writes its own screen.
Task<void> hostOfTwo(Setup setup) {
    std::shared_ptr<HostApp> app;
    auto own = hostModel(setup, app, [](std::size_t i) { return i != 0; });
    const auto viewers = setup.identity->registeredFingerprints();
    auto tab = app->open();
    tab->write(bytesOf("(n=0; while sleep 0.2; do n=$((n+1)); echo tick-$n; done) &\r"));
    listenForViewers(*own);
    // The viewers come one after the other; each has connected once before the host waits for all to go.
    std::set<std::string> seen;
    auto connected = [&](const std::string& fingerprint) {
        auto s = own->incomingRegisteredSession(fingerprint);
        const bool is = s && s->phase.get() == Phase::connected;
        if (is) seen.insert(fingerprint);
        return is;
    };
    auto allCame = [&] {
        for (const auto& fingerprint : viewers) connected(fingerprint);
        return seen.size() == viewers.size();
    };
    const std::string coming = "the viewers' connections";
    {
        auto waiting = waitUntil(allCame, 150s, coming);
        co_await std::move(waiting);
    }
    say("host-connected");
    auto allGone = [&] { return std::ranges::none_of(viewers, connected); };
    const std::string leaving = "the viewers to leave";
    {
        auto waiting = waitUntil(allGone, 400s, leaving);
        co_await std::move(waiting);
    }
    const std::string screen = co_await screenOf(tab->display());
    mark(setup.folder / "host.screen", screen);
    say("host-screen-written");
}

// The viewer that may type: after each round of the other viewer's frames its shell still answers, the
// ticks still come, and (where the round asks) the grid is still its own.
Task<void> steadyViewer(Setup setup) {
    const auto folder = setup.folder;
    auto v = co_await connectToHost(setup);
    auto m = v.m;
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    Shown shown(primary->display());
    co_await openHostTab(m);
    auto display = primary->display();
    co_await waitForTicks(display, 0, "in the shared tab");
    mark(folder / "steady-open");
    auto attached = [&] { return present(folder / "hostile-attached"); };
    const std::string otherViewer = "the other viewer";
    {
        auto waiting = waitUntil(attached, 120s, otherViewer);
        co_await std::move(waiting);
    }
    auto sizeOf = [&](const std::string& screen, const std::string& label) -> std::string {
        const std::string mark = "size-" + label + ": ";
        for (auto at = screen.find(mark); at != std::string::npos; at = screen.find(mark, at + 1)) {
            const auto start = at + mark.size();
            if (start < screen.size() && std::isdigit(static_cast<unsigned char>(screen[start])))
                return screen.substr(start, screen.find_first_not_of("0123456789 ", start) - start);
        }
        return {};
    };
    auto askSize = [&](const std::string& label) -> Task<std::string> {
        session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("stty size | sed 's/^/size-" + label + ": /'\r"), primary);
        const auto end = Clock::system()->continuousNow() + std::chrono::seconds(30);
        for (;;) {
            const std::string screen = co_await screenOf(display);
            const std::string size = sizeOf(screen, label);
            if (!size.empty()) co_return size;
            if (Clock::system()->continuousNow() > end) throw std::runtime_error("no size for " + label);
            co_await sleepFor(100ms);
        }
    };
    const std::string base = "base";
    const std::string baseline = co_await askSize(base);
    say("size=" + baseline);
    mark(folder / "steady.attachment", primary->id()->string());
    for (int round = 0;; ++round) {
        const auto sent = folder / ("hostile-" + std::to_string(round));
        auto next = [&] { return present(sent) || present(folder / "hostile-done"); };
        const std::string otherRound = "the other viewer's round";
        {
            auto waiting = waitUntil(next, 120s, otherRound);
            co_await std::move(waiting);
        }
        if (!present(sent)) break;
        const std::string what = e2e::readFile(sent);
        const std::string n = std::to_string(round);
        const std::string before = co_await screenOf(display);
        const std::string after = "after " + what;
        co_await waitForTicks(display, lastTick(before) + 1, after);
        session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("echo steady-" + n + "-$((6*7))\r"), primary);
        const std::string answer = "steady-" + n + "-42";
        const std::string answerAfter = "the answer " + after;
        co_await waitForScreen(display, answer, answerAfter);
        if (what.ends_with("+size")) {
            const std::string size = co_await askSize(n);
            if (size != baseline) throw std::runtime_error("the grid became " + size + " " + after);
        }
        if (primary->state.get().kind != Kind::active) throw std::runtime_error("the attachment ended " + after);
        say("served=" + what);
        mark(folder / ("steady-" + n));
    }
    const std::string screen = co_await screenOf(display);
    mark(folder / "steady.screen", screen);
    say("steady-screen-written");
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

Task<std::string> sendRaw(std::shared_ptr<SessionModel> m, std::string text) {
    auto bridge = std::dynamic_pointer_cast<session::TransportBridge>(m->transport());
    if (!bridge) throw std::runtime_error("the connection is not the page's");
    auto call = transport::testing::namedCall(linksOfTransports().at(bridge.get()), bridge->transport()->generation(),
                                              "sendTerminal", {{"text", std::move(text)}});
    co_return co_await std::move(call);
}

// The viewer that may only watch, sending past its own transport's checks what the host must not act on:
// frames for ids it does not hold (the other viewer's among them), cases only a host sends, what its
// permission does not allow, and texts that are no frame, each of which ends its channel, which it then
// opens again.
Task<void> hostileViewer(Setup setup) {
    const auto folder = setup.folder;
    auto open = [&] { return present(folder / "steady-open"); };
    const std::string otherViewer = "the other viewer";
    {
        auto waiting = waitUntil(open, 150s, otherViewer);
        co_await std::move(waiting);
    }
    auto v = co_await connectToHost(setup);
    auto m = v.m;
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    Shown shown(primary->display());
    co_await openHostTab(m);
    auto display = primary->display();
    say(std::string("input=") + (session::testing::sharingOf(*m).remoteTerminalInputAllowed().get() ? "allowed" : "refused"));
    co_await waitForTicks(display, 0, "in the shared tab");
    const Uuid tab = *primary->tabID.get();
    mark(folder / "hostile-attached");
    auto told = [&] { return present(folder / "steady.attachment"); };
    const std::string otherAttachment = "the other viewer's attachment";
    {
        auto waiting = waitUntil(told, 90s, otherAttachment);
        co_await std::move(waiting);
    }
    const auto other = Uuid::parse(e2e::readFile(folder / "steady.attachment"));
    if (!other) throw std::runtime_error("unreadable attachment id");
    int round = 0;
    auto handOver = [&](std::string what) -> Task<void> {
        const std::string n = std::to_string(round++);
        mark(folder / ("hostile-" + n), what);
        auto served = [&] { return present(folder / ("steady-" + n)); };
        const std::string after = "the other viewer after " + what;
        {
            auto waiting = waitUntil(served, 90s, after);
            co_await std::move(waiting);
        }
    };

    using protocol::TerminalFrame;
    namespace frames = protocol::frames;
    const Uuid mine = *primary->id();
    const Uuid unknown = Uuid::random();
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = tab;
    protocol::TerminalTabInfo entry;
    entry.id = Uuid::random();
    entry.title = "forged";
    struct Round {
        std::string name;
        std::vector<TerminalFrame> frames;
    };
    const std::vector<Round> rounds = {
        {"unknown-ids",
         {frames::Input{unknown, bytesOf("echo stolen-$((4*4))\r")},
          frames::Input{*other, bytesOf("echo stolen-$((4*4))\r")}, frames::Resize{*other, 33, 11},
          frames::TakeSizeControl{*other, 33, 11}, frames::OutputConsumed{*other, 262144},
          frames::Resize{unknown, 33, 11}, frames::OutputConsumed{unknown, 4096}, frames::Close{unknown},
          frames::Close{*other}}},
        {"host-cases",
         {frames::Opened{*other}, frames::OutputFlow{*other}, frames::Output{*other, bytesOf("forged-output\r\n")},
          frames::Grid{*other, 33, 11}, frames::SizeControl{*other, true, false}, frames::Ended{*other, "forged"},
          frames::Ended{mine, "forged"}, frames::Tabs{{entry}, false, true}, frames::Permission{false, {}, {}, {}, {}},
          frames::LiveAlert{notice}, frames::TabCreated{Uuid::random(), tab}, frames::TabCloseRejected{tab},
          frames::AlertResult{Uuid::random(), true}}},
        {"without-input",
         {frames::Input{mine, bytesOf("echo hostile-$((3*3))\r")}, frames::Resize{mine, 33, 11},
          frames::TakeSizeControl{mine, 33, 11}, frames::CloseTab{tab}, frames::CreateTab{Uuid::random()}}},
    };
    for (const auto& r : rounds) {
        for (const auto& frame : r.frames) {
            std::string text = frame.encode();
            const std::string answer = co_await sendRaw(m, std::move(text));
            if (answer != "sent") throw std::runtime_error(r.name + ": the page answered " + answer);
        }
        // The host takes a channel's frames in order: its refusal to close the tab for this viewer, asked
        // after the round, comes once it has dealt with every frame of the round.
        session::testing::sharingOf(*m).closeRemoteTab(tab);
        if (!session::testing::sharingOf(*m).tabsAwaitingClosure().get().contains(tab))
            throw std::runtime_error("no close request went out after " + r.name);
        auto refused = [&] {
            return !session::testing::sharingOf(*m).tabsAwaitingClosure().get().contains(tab) &&
                   session::testing::sharingOf(*m).remoteTabClosureError().get().has_value();
        };
        const std::string answer = "the host's answer after " + r.name;
        {
            auto waiting = waitUntil(refused, 60s, answer);
            co_await std::move(waiting);
        }
        if (!session::testing::sharingOf(*m).terminalChannelReady().get() || primary->state.get().kind != Kind::active)
            throw std::runtime_error("the host ended this viewer after " + r.name);
        say("kept=" + r.name);
        const std::string sized = r.name + "+size";
        co_await handOver(sized);
    }
    // Each of these is no frame: the host ends this viewer's terminal channel at once.
    using Malformed = std::pair<std::string, std::function<std::string(const std::string&)>>;
    const std::vector<Malformed> malformed = {
        {"not-json", [](const std::string&) { return std::string(R"({"input":{"id":")"); }},
        {"bytes-not-base64", [](const std::string& id) { return R"({"input":{"id":")" + id + R"(","bytes":"***"}})"; }},
        {"grid-out-of-range",
         [](const std::string& id) { return R"({"resize":{"id":")" + id + R"(","columns":0,"rows":24}})"; }},
        {"two-cases", [](const std::string&) { return std::string(R"({"requestTabs":{},"requestAlertTabs":{}})"); }},
        {"over-the-size-limit",
         [](const std::string&) { return std::string(24577 - 18, ' ') + R"({"requestTabs":{}})"; }},
    };
    for (const auto& [name, textFor] : malformed) {
        std::string text = textFor(primary->id()->string());
        const std::string answer = co_await sendRaw(m, std::move(text));
        if (answer != "sent") throw std::runtime_error(name + ": the page answered " + answer);
        auto ended = [&] { return !session::testing::sharingOf(*m).terminalChannelReady().get(); };
        const std::string endAfter = "the channel to end after " + name;
        {
            auto waiting = waitUntil(ended, 20s, endAfter);
            co_await std::move(waiting);
        }
        say("channel-ended=" + name);
        const std::string n = std::to_string(round);
        co_await handOver(name);
        // Opened again on the same connection, the host serves this viewer afresh: its snapshot holds
        // what the other viewer's shell answered after the channel ended.
        if (!m->connectedAt()) throw std::runtime_error("no connection time");
        std::weak_ptr<SessionModel> weak = m;
        const Date connection = *m->connectedAt();
        co_await session::TerminalSharing::requestRemoteTerminal(weak, tab, connection);
        auto ready = [&] { return session::testing::sharingOf(*m).terminalChannelReady().get(); };
        const std::string again = "the channel again after " + name;
        {
            auto waiting = waitUntil(ready, 20s, again);
            co_await std::move(waiting);
        }
        co_await openHostTab(m);
        const std::string answered = "steady-" + n + "-42";
        const std::string screenAgain = "the host's screen again after " + name;
        co_await waitForScreen(display, answered, screenAgain);
        say("served-again=" + name);
    }
    const std::string screen = co_await screenOf(display);
    mark(folder / "hostile.screen", screen);
    mark(folder / "hostile-done");
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

// --- a host whose catalogue is no catalogue -------------------------------------------------------------

// A host that, once its viewer's terminal channel is open, sends past its own transport's checks a
// catalogue the viewer must refuse: "too-large" (parts of 48 up to 4128 entries) or "repeated" (one id in
// two parts). It stays until the viewer has left.
Task<void> badCatalogueHost(Setup setup, std::string kind) {
    std::shared_ptr<HostApp> app;
    auto own = hostModel(setup, app, [](std::size_t) { return true; });
    const auto viewer = setup.identity->registeredFingerprints().at(0);
    listenForViewers(*own);
    std::shared_ptr<SessionModel> session;
    auto ready = [&] {
        session = own->incomingRegisteredSession(viewer);
        return session && session->phase.get() == Phase::connected &&
               session::testing::sharingOf(*session).terminalChannelReady().get();
    };
    const std::string channel = "the viewer's terminal channel";
    {
        auto waiting = waitUntil(ready, 90s, channel);
        co_await std::move(waiting);
    }
    say("host-connected");
    auto entry = [](int number) {
        protocol::TerminalTabInfo info;
        info.id = Uuid::random();
        info.number = number;
        info.title = "sh";
        return info;
    };
    std::vector<protocol::frames::Tabs> parts;
    if (kind == "too-large") {
        for (int part = 0; part < 86; ++part) {
            protocol::frames::Tabs tabs{{}, true, false};
            for (int i = 1; i <= 48; ++i) tabs.tabs.push_back(entry(i));
            parts.push_back(std::move(tabs));
        }
    } else {
        const auto repeated = entry(1);
        parts.push_back({{repeated}, true, false});
        parts.push_back({{repeated}, false, false});
    }
    for (const auto& part : parts) {
        std::string text = protocol::TerminalFrame(part).encode();
        const std::string answer = co_await sendRaw(session, std::move(text));
        if (answer == "discarded") break;  // the viewer has ended the channel
        if (answer != "sent") throw std::runtime_error("the page answered " + answer);
    }
    say("host-sent=" + std::to_string(parts.size()));
    auto gone = [&] {
        auto s = own->incomingRegisteredSession(viewer);
        return !s || s->phase.get() != Phase::connected;
    };
    const std::string leaving = "the viewer to leave";
    {
        auto waiting = waitUntil(gone, 120s, leaving);
        co_await std::move(waiting);
    }
}

// The viewer of such a host: its channel fails with the catalogue's key shown on its terminal.
Task<void> catalogueViewer(Setup setup) {
    auto [own, m] = dialHost(setup);
    // The host sends as soon as the channel opens, so the channel may be over before it is looked at.
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    auto failed = [&] { return primary->state.get().kind == Kind::closed; };
    const std::string what = "the refused catalogue";
    {
        auto waiting = waitUntil(failed, 60s, what);
        co_await std::move(waiting);
    }
    const std::string message = primary->state.get().message;
    std::string key = "unknown: " + message;
    for (const char* candidate : {"terminal.remote.tab.list.too.large", "terminal.remote.tab.list.invalid"})
        if (message == localized(candidate)) key = candidate;
    say("failed=" + key);
    auto ended = [&] { return !session::testing::sharingOf(*m).terminalChannelReady().get(); };
    const std::string channel = "the channel to end";
    {
        auto waiting = waitUntil(ended, 20s, channel);
        co_await std::move(waiting);
    }
    say(std::string("tabs-listed=") + (session::testing::sharingOf(*m).remoteTerminalTabsAvailable().get() ? "yes" : "no"));
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

// Flow control end to end: SHARING_FLOW_MB megabytes (8 by default) of random text printed by the
// host's shell reach this viewer whole, checked against the shell's own SHA-256 of them. With
// SHARING_FLOW_LAG_MS the viewer stops for that long at each quarter of the text, as a busy machine's
// viewer does: its page would otherwise keep pace with the host's own, which then holds the shell
// back by itself and leaves the outbox nothing to pause.
Task<void> flowViewer(Setup setup) {
    auto viewing = co_await connectToHost(setup);
    auto own = viewing.own, m = viewing.m;
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    Shown shown(primary->display());
    co_await openHostTab(m);
    // The text between STX and ETX goes through the hash as it arrives: at 500 MB it is not kept.
    std::string before;
    enum class Stage { waiting, text, over } stage = Stage::waiting;
    platform::crypto::Sha256 hasher;
    std::size_t textBytes = 0;
    const char* megabytes = std::getenv("SHARING_FLOW_MB");
    const std::size_t size = std::size_t(megabytes ? std::atoi(megabytes) : 8) * 1'000'000;
    const char* lag = std::getenv("SHARING_FLOW_LAG_MS");
    const gulong lagMicroseconds = lag ? gulong(std::atol(lag)) * 1000 : 0;
    std::size_t nextLag = size / 4;
    primary->onOutput = [&](const Bytes& bytes) {
        auto at = bytes.begin();
        if (stage == Stage::waiting) {
            const auto start = std::find(at, bytes.end(), std::uint8_t{0x02});
            before.append(at, start);
            if (start == bytes.end()) return;
            stage = Stage::text;
            at = start + 1;
        }
        if (stage != Stage::text) return;
        const auto end = std::find(at, bytes.end(), std::uint8_t{0x03});
        const auto length = static_cast<std::size_t>(end - at);
        hasher.update(std::span<const std::uint8_t>(bytes.data() + (at - bytes.begin()), length));
        textBytes += length;
        if (end != bytes.end()) stage = Stage::over;
        if (lagMicroseconds && stage == Stage::text && textBytes >= nextLag) {
            nextLag += size / 4;
            g_usleep(lagMicroseconds);
        }
    };
    const std::string command =
        "head -c " + std::to_string(size * 3 / 4) +
        " /dev/urandom | base64 -w 0 > flow.txt; sha256sum flow.txt | awk '{print \"sum\" \"-\" $1}'; "
        "printf '\\002'; cat flow.txt; printf '\\003'; rm flow.txt\r";
    const auto began = Clock::system()->continuousNow();
    session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf(command), primary);
    auto complete = [&] { return stage == Stage::over; };
    const std::string what = "the printed text";
    {
        auto waiting = waitUntil(complete, 300s, what);
        co_await std::move(waiting);
    }
    const double seconds = std::chrono::duration<double>(Clock::system()->continuousNow() - began).count();
    if (primary->state.get().kind != Kind::active) throw std::runtime_error("the attachment ended");
    const auto sum = before.find("sum-");
    const std::string expected = sum == std::string::npos ? "" : before.substr(sum + 4, 64);
    const std::string received = hexEncode(hasher.finish());
    say("flow-seconds=" + std::to_string(seconds));
    say("flow-bytes=" + std::to_string(textBytes));
    say(received == expected ? "flow=match" : "flow=mismatch expected=" + expected + " received=" + received);
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
}

// Waits until the page has parsed everything it took.
Task<void> parsedIn(std::shared_ptr<terminal::TerminalDisplay> display) {
    std::optional<platform::webview::ScriptResult> result;
    display->surface().webView().callAsync("return await peerTerminal.whenParsed()", platform::webview::Json::object(),
                                           [&](const platform::webview::ScriptResult& r) { result = r; });
    auto answered = [&] { return result.has_value(); };
    const std::string what = "the page's parsing";
    {
        auto waiting = waitUntil(answered, 60s, what);
        co_await std::move(waiting);
    }
}

// What one terminal page takes, shown or hidden: the same bytes written inside the page with no bridge
// (as bytes and as text, the better of the two being the page's ceiling), and handed in by the display
// through the bridge, as output from a connection or a shell is.
Task<void> pageIntake(std::size_t total, bool visible) {
    auto display = terminal::TerminalDisplay::create(false);
    Shown shown(display);
    auto ready = [&] { return display->storedSurface() && display->storedSurface()->isReady(); };
    const std::string page = "the page";
    {
        auto waiting = waitUntil(ready, 30s, page);
        co_await std::move(waiting);
    }
    co_await sleepFor(300ms);
    // A hidden page is a background tab: laid out once, then hidden, keeping its grid.
    if (!visible) {
        terminal::TerminalWebView::Inputs hidden;
        hidden.isSelected = false;
        shown.view->update(hidden);
        co_await sleepFor(300ms);
    }
    const std::string suffix = visible ? "_shown" : "_hidden";
    say("grid" + suffix + "=" + std::to_string(display->columns()) + "x" + std::to_string(display->rows()));
    // The machine is shared: each figure is the best of three rounds, the contenders taking turns.
    double inPageBytes = 0, inPageText = 0, bridge = 0;
    for (int round = 0; round < 3; ++round) {
        for (const bool asText : {false, true}) {
            // One write waits behind the one being parsed, so the terminal never idles between them.
            const std::string body =
                std::string(asText ? "const piece = 'x'.repeat(262144);\n"
                                     "const write = (n) => peerTerminal.writeParts([piece.slice(0, n)]);\n"
                                   : "const piece = new Uint8Array(262144).fill(120);\n"
                                     "const write = (n) => peerTerminal.writeBytes(piece.subarray(0, n));\n") +
                "const began = performance.now();\n"
                "let behind = null;\n"
                "for (let done = 0; done < total; done += piece.length) {\n"
                "  const next = write(Math.min(piece.length, total - done));\n"
                "  if (behind) await behind;\n"
                "  behind = next;\n"
                "}\n"
                "await behind;\n"
                "await peerTerminal.whenParsed();\n"
                "return performance.now() - began;";
            std::optional<platform::webview::ScriptResult> result;
            display->surface().webView().callAsync(body, platform::webview::Json{{"total", total}},
                                                   [&](const platform::webview::ScriptResult& r) { result = r; });
            auto answered = [&] { return result.has_value(); };
            const std::string what = "the page's own writes";
            {
                auto waiting = waitUntil(answered, 600s, what);
                co_await std::move(waiting);
            }
            if (!result->ok || !result->value.is_number()) throw std::runtime_error("page write: " + result->error);
            const double rate = double(total) / 1e3 / result->value.get<double>();
            double& best = asText ? inPageText : inPageBytes;
            best = std::max(best, rate);
        }
        // Through the bridge: pieces of 16 KiB, keeping as much queued as the display takes before it asks
        // its source to pause.
        const auto clock = Clock::system();
        const Bytes piece(16384, 'x');
        std::size_t sent = 0, written = 0;
        Duration lastWrite{};
        auto feed = [&] {
            while (sent < total && display->queuedBytes() + piece.size() <= terminal::TerminalDisplay::kPressureOn &&
                   !display->renderError().get()) {
                const std::size_t n = std::min(piece.size(), total - sent);
                display->receiveOutput(piece.data(), n);
                sent += n;
            }
        };
        display->onOutputConsumed = [&](std::size_t count) {
            written += count;
            lastWrite = clock->continuousNow();
            feed();
        };
        const Duration began = clock->continuousNow();
        feed();
        auto taken = [&] { return written >= total || display->renderError().get().has_value(); };
        const std::string what = "the bridge's writes";
        {
            auto waiting = waitUntil(taken, 600s, what);
            co_await std::move(waiting);
        }
        display->onOutputConsumed = nullptr;
        if (display->renderError().get()) throw std::runtime_error("bridge: " + *display->renderError().get());
        co_await parsedIn(display);
        const Duration end = clock->continuousNow();
        bridge = std::max(bridge, double(total) / 1e6 / std::chrono::duration<double>(end - began).count());
    }
    say("page_bytes" + suffix + "_MBps=" + std::to_string(inPageBytes));
    say("page_text" + suffix + "_MBps=" + std::to_string(inPageText));
    say("bridge" + suffix + "_MBps=" + std::to_string(bridge));
}

// The benchmark's viewer: keystroke-to-echo in `bash --norc` from `sendRemoteTerminalInput` to the echo
// written by its display, and the throughput of shell output at that display.
Task<void> benchViewer(Setup setup) {
    auto viewing = co_await connectToHost(setup);
    auto own = viewing.own, m = viewing.m;
    auto primary = session::testing::sharingOf(*m).primaryTerminal();
    Shown shown(primary->display());
    co_await openHostTab(m);
    // The echo's time is taken when the display reports it written, not when the polling wait below
    // notices it, so the wait's period stays out of the figure.
    const auto clock = Clock::system();
    std::size_t written = 0;
    Duration lastWrite{};
    auto acknowledge = primary->display()->onOutputConsumed;
    primary->display()->onOutputConsumed = [&](std::size_t count) {
        written += count;
        lastWrite = clock->continuousNow();
        if (acknowledge) acknowledge(count);
    };
    // Also when the echo reaches the display, before its page writes it (what ssh's figure, read at its
    // pty, compares with).
    std::size_t arrived = 0;
    Duration lastArrival{};
    primary->onOutput = [&](const Bytes& bytes) {
        arrived += bytes.size();
        lastArrival = clock->continuousNow();
    };
    session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("exec bash --norc\r"), primary);
    co_await sleepFor(1500ms);
    std::vector<double> echoes, arrivals;
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = written, arrivedBefore = arrived;
        const Duration sent = clock->continuousNow();
        session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("x"), primary);
        auto echoed = [&] { return written > before && arrived > arrivedBefore; };
        const std::string echo = "the echo";
        {
            auto waiting = waitUntil(echoed, 10s, echo);
            co_await std::move(waiting);
        }
        echoes.push_back(std::chrono::duration<double, std::milli>(lastWrite - sent).count());
        arrivals.push_back(std::chrono::duration<double, std::milli>(lastArrival - sent).count());
        co_await sleepFor(5ms);
    }
    primary->onOutput = nullptr;
    std::ranges::sort(echoes);
    std::ranges::sort(arrivals);
    say("echo_median_ms=" + std::to_string(echoes[echoes.size() / 2]));
    say("echo_p95_ms=" + std::to_string(echoes[echoes.size() * 95 / 100]));
    say("arrival_median_ms=" + std::to_string(arrivals[arrivals.size() / 2]));
    say("arrival_p95_ms=" + std::to_string(arrivals[arrivals.size() * 95 / 100]));
    session::testing::sharingOf(*m).sendRemoteTerminalInput(bytesOf("\x15"
                                                         "clear\r"),
                                                 primary);
    co_await sleepFor(500ms);
    const char* megabytes = std::getenv("SHARING_BENCH_MB");
    const std::size_t total = std::size_t(megabytes ? std::atoi(megabytes) : 200) * 1'000'000;
    const std::size_t start = written;
    const Duration began = clock->continuousNow();
    session::testing::sharingOf(*m).sendRemoteTerminalInput(
        bytesOf("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x\r"), primary);
    {
        auto waiting = waitUntil([&] { return written - start >= total; }, 600s, "the output");
        co_await std::move(waiting);
    }
    co_await parsedIn(primary->display());
    const double seconds = std::chrono::duration<double>(clock->continuousNow() - began).count();
    say("throughput_MBps=" + std::to_string(double(total) / 1e6 / seconds));
    if (m->cancelExchange()) co_await SessionModel::disconnect(m);
    for (const bool visible : {true, false}) co_await pageIntake(total, visible);
}

// The connection and terminal lines of the debug log, which tell what happened on the way.
void printLog() {
    for (const auto& entry : DebugLogStore::shared().entries())
        if (entry.line.find("connection.") != std::string::npos || entry.line.find("terminal") != std::string::npos)
            std::fprintf(stderr, "log %s\n", entry.line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: sharing_peer host|host-view-only|viewer <folder> <container> <keys> <peer key>\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::fprintf(stderr, "sharing_peer: no display\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    const std::string container = argv[3];
    setup.store = e2e::cloudSignalStore(setup.defaults, container);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "sharing_peer: unreadable keys\n");
        return 2;
    }
    setup.home = std::filesystem::path(argv[4]).parent_path() / (role + "-home");
    std::filesystem::create_directories(setup.home);
    std::ofstream(setup.home / ".bash_profile") << "PS1='vexa-prompt> '\nunset HISTFILE\n";
    terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" /
                                                    "vexa");
    try {
        std::vector<std::string> peerKeys;
        std::stringstream peers(argv[5]);
        for (std::string key; std::getline(peers, key, ',');) peerKeys.push_back(key);
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, peerKeys);
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        setup.folder = std::filesystem::path(argv[4]).parent_path();
        if (role == "viewer") testing::await(viewer(setup), 150s);
        else if (role == "viewer-bench") testing::await(benchViewer(setup), 900s);
        else if (role == "viewer-flow") testing::await(flowViewer(setup), 400s);
        else if (role == "viewer-steady") testing::await(steadyViewer(setup), 300s);
        else if (role == "viewer-hostile") testing::await(hostileViewer(setup), 300s);
        else if (role == "viewer-catalogue") testing::await(catalogueViewer(setup), 150s);
        else if (role.starts_with("host-catalogue-"))
            testing::await(badCatalogueHost(setup, role.substr(std::string("host-catalogue-").size())), 200s);
        else if (role == "host-two") testing::await(hostOfTwo(setup), 420s);
        else if (role == "host-alerts") testing::await(alertingHost(setup), 200s);
        else if (role == "viewer-alerts") testing::await(alertedViewer(setup), 150s);
        else if (role == "viewer-printer" || role == "viewer-joiner")
            testing::await(joiningViewer(setup, role == "viewer-printer"), 150s);
        else testing::await(host(setup, role != "host-view-only"), 900s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sharing_peer %s: %s\n", role.c_str(), e.what());
        printLog();
        return 1;
    }
    printLog();
    return 0;
}
