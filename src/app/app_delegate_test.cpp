/*
 * Runs the application delegate through launches, events and shut-downs with its platform replaced
 * by recorders, and checks what it does and in which order. The recorders append short strings to
 * one shared trace, and take() empties it, so a test compares just what happened since its last
 * look. makeModel builds a paired session model and makeDelegate hands it to a delegate together
 * with the recording environment. A test then sends events in through the captured push handlers,
 * the session hooks or the preference switches, and usually drains the main loop so that queued
 * work has run before it looks. Steps that leave no trace entry are checked through the shared
 * debug log, from a remembered entry id on, or by probes that run inside a recorder's callback.
 */
#include "app/app_delegate.h"
#include "base/testing/build_tree.h"
#include "guest/mac_guest_reception.h"
#include "keyexchange/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>
#include <fstream>

#include "app/display_awake.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "dashboard/mac_connection_notice.h"
#include "keyexchange/push_request.h"
#include "lan/lan_connection_rules.h"
#include "pairing/testing/test_support.h"
#include "platform/cloud/cloud_database.h"
#include "screen/guest_screen_capture.h"
#include "platform/clipboard/clipboard_board.h"
#include "screen/screen_clipboard_contents.h"
#include "screen/screen_input.h"
#include "screen/screen_microphone.h"
#include "screen/microphone/testing/scripted_microphone_output.h"
#include "session/terminal_sharing.h"
#include "session/testing/test_support.h"
#include "signaling/client.h"
#include "signaling/grants.h"
#include "terminal/shell_host.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "transport/testing/scripted_link.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app {
namespace {

using settings::ConnectionRoute;
using Trace = std::vector<std::string>;

// The frame is fixed so that hit tests have known answers: it begins at x 100, so the point (110,
// 10) lies on the item and (90, 10) lies to its left. Without a delegate-held item the same point
// (110, 10) must count as outside.
struct RecordingItem final : StatusItem {
    bool hasButton() const override { return true; }
    std::optional<ScreenRect> visibleButtonFrame() const override { return ScreenRect{100, 0, 24, 22}; }
};

// Writes an entry for every call, also when the value stays the same. That lets a test prove that
// the delegate does not set the icon again for a change that leaves the connected state as it was:
// such a change must give an empty trace.
struct RecordingIcon final : StatusIcon {
    explicit RecordingIcon(Trace& trace) : trace(trace) {}
    void setConnected(bool c) override {
        value = c;
        trace.push_back(std::string("icon.connected=") + (c ? "1" : "0"));
    }
    bool connected() const override { return value; }
    Trace& trace;
    bool value = false;
};

// Records the parts of the user interface the delegate asks for. The hooks `before` and
// `makeMainWindow` are read when the call comes, and the delegate shares this object through its
// environment, so a test may still set them after makeDelegate.
struct RecordingChrome final : ApplicationChrome {
    explicit RecordingChrome(Trace& trace) : trace(trace) {}
    void installMainMenu() override {
        // The probe runs ahead of the "menu" entry, so whatever it pushes stands before "menu" in
        // the trace. This is how start-up steps that record nothing themselves get a place in the
        // expected order.
        if (before) before();
        trace.push_back("menu");
    }
    std::shared_ptr<StatusItem> makeStatusItem(bool) override {
        trace.push_back("statusItem");
        return std::make_shared<RecordingItem>();
    }
    std::shared_ptr<StatusIcon> makeStatusIcon(StatusItem&) override {
        trace.push_back("statusIcon");
        return std::make_shared<RecordingIcon>(trace);
    }
    // Leaves no trace entry, and does nothing until a test installs a maker. Tests that compare
    // whole traces are therefore not disturbed by the delegate asking for the window before it
    // brings something forward.
    void ensureMainWindow() override {
        if (makeMainWindow) makeMainWindow();
    }
    bool mainWindowHasSheet() const override { return sheet; }
    // Records the request and reports success, but moves no page. A test that wants to see the
    // page change has to look at the delegate's navigation instead.
    bool showHome() override {
        trace.push_back("showHome");
        return true;
    }
    Trace& trace;
    std::function<void()> before;  // looks at the earlier steps when the menu is installed
    bool sheet = false;            // a sheet is over the main window
    std::function<void()> makeMainWindow;  // as the application makes its main window
};

// Categories are replaced by each call, while posted notices accumulate for the whole test. Tests
// therefore compare the size of `posted` with an earlier size to see whether one more notice came.
struct RecordingNotifications final : UserNotificationCenter {
    explicit RecordingNotifications(Trace& trace) : trace(trace) {}
    void setCategories(std::vector<dashboard::NotificationCategory> c) override {
        categories = std::move(c);
        trace.push_back("categories");
    }
    // The request is recorded before any answer, so the trace shows that the user was asked even
    // while the answer is held back. When held, the resolver goes into `pending` and the coroutine
    // sleeps until a test resolves it; after it wakes, no member is read. `pending` has room for
    // one resolver, so a test should hold one request at a time.
    Task<bool> requestAuthorization(unsigned options) override {
        trace.push_back("authorization options=" + std::to_string(options));
        if (!holdAnswer) co_return granted;
        auto wait = suspendWith<bool>([this](Resolver<bool> r) { pending.emplace(std::move(r)); });
        co_return co_await wait;
    }
    void post(const Notice& notice) override { posted.push_back(notice); }
    Trace& trace;
    std::vector<dashboard::NotificationCategory> categories;
    std::vector<Notice> posted;
    // Read when the request runs, so it has to be set before the route is switched on or the
    // launch begins. It plays no part when `holdAnswer` is set: the answer is then what the test
    // passes to the resolver.
    bool granted = true;
    bool holdAnswer = false;  // the user has not answered yet: `pending` answers later
    std::optional<Resolver<bool>> pending;
};

// Plays the push service. It never answers a registration by itself: a test delivers the token
// through handlePushDeviceToken, and messages, refusals and gateway trouble by calling the
// captured handlers, which are empty until the delegate has set them. Tests assert that a handler
// is there before they call it.
struct RecordingRemote final : RemoteNotificationRegistrar {
    explicit RecordingRemote(Trace& trace) : trace(trace) {}
    void registerForRemoteNotifications(unsigned types) override {
        trace.push_back("push.register types=" + std::to_string(types));
    }
    void unregisterForRemoteNotifications() override { trace.push_back("push.unregister"); }
    void setHandlers(Handlers given) override { handlers = std::move(given); }
    Trace& trace;
    Handlers handlers;
};

// Looks at entries newer than `after` only, because the store is shared by the whole process and
// still holds lines of earlier tests. The line must end with a space and the whole message: what
// the log puts in front is ignored, but a line that goes on after the message does not match. With
// "push.alert.denied", a line ending in " push.alert.denied" matches and one ending in "
// push.alert.denied again" does not.
bool logContains(std::uint64_t after, const std::string& message) {
    for (const auto& e : DebugLogStore::shared().entries())
        if (e.id > after && e.line.ends_with(" " + message)) return true;
    return false;
}

// Every test gets a fresh trace, in-memory preferences, recorders and socket directory. The main
// loop and the debug log belong to the process instead, so SetUp drains the one and remembers a
// position in the other.
struct DelegateTest : ::testing::Test {
    void SetUp() override {
        // The delegate is for the main thread, so the test thread takes that part. The drain that
        // follows runs what an earlier test left queued, before this test's delegate exists and
        // before its log position is taken.
        MainLoop::adoptCurrentThread();
        MainLoop::drain();
        auto entries = DebugLogStore::shared().entries();
        // The id of the newest entry so far, or 0 for an empty log. Since logContains wants ids
        // greater than the mark, the entry at the mark itself no longer counts.
        logMark = entries.empty() ? 0 : entries.back().id;
        environment.notificationCenter = notifications;
        environment.remoteNotifications = remote;
        environment.chrome = chrome;
        // The probe runs before the line is recorded, so its entries come ahead of the "systemLog"
        // entry. `onSystemLog` is looked up at each call through the fixture, so it may be set
        // after the delegate has been given its copy of the environment.
        environment.systemLog = [this](const std::string& line) {
            if (onSystemLog) onSystemLog();
            trace.push_back("systemLog: " + line);
        };
        // The spaces and the line break around the name are deliberate: the start-up test expects
        // the discovery name "Studio", which holds only if the delegate trims what the host
        // reports.
        environment.hostName = [] { return std::optional<std::string>("  Studio\n"); };
        environment.agentSocketPath = socketPath;
        std::filesystem::create_directories(socketPath.parent_path());
        std::filesystem::permissions(socketPath.parent_path(),
                                     std::filesystem::perms::owner_all);  // the listener requires it
    }
    // The order matters. The delegate is released first, then its socket directory goes, and the
    // drain comes last, while the trace and the recorders still exist: members are destroyed only
    // after TearDown returns, so callbacks that were still queued have something to write to.
    void TearDown() override {
        delegate.reset();
        std::filesystem::remove_all(socketPath.parent_path());
        MainLoop::drain();
    }

    // A Mac with one paired peer, its cloud database configured, so that it may listen for cloud signals.
    std::shared_ptr<session::SessionModel> makeModel(std::string fingerprint = "00112233445566778899AABBCCDDEEFF",
                                                     std::vector<session::FeatureFactory> features = {}) {
        // Each call makes a new pair of identities and replaces `peer`. After a second makeModel
        // in one test, `peer` is the paired device of the second model, and offers signed with it
        // no longer belong to the first.
        platform::cloud::settings::folderAccount.set(*preferences, "tester");
        auto identity = pairing::testing::makeIdentity(time);
        peer = pairing::testing::makeIdentity(time);
        // The pairing is entered on both sides. The Mac's identity needs the peer to recognise its
        // signatures, and the peer needs the Mac because offerFrom signs for the peer that `from`
        // has selected and dereferences it unchecked.
        identity->registerPeer(peer->publicKeyText());
        peer->registerPeer(identity->publicKeyText());
        session::SessionModel::Configuration configuration;
        configuration.features.push_back(session::TerminalSharing::factory());
        for (auto& feature : features) configuration.features.push_back(std::move(feature));
        configuration.role = session::Role::mac;
        // The provider holds the identity by shared pointer and returns the same one at each call,
        // so the keys the peer was paired with stay the model's keys after this function has
        // returned.
        configuration.identityProvider = [identity] { return identity; };
        configuration.cloudPreferences = preferences;
        // A store over a memory keychain of its own for each model: push routes learned in one
        // model are not seen by another one, and nothing is written to the user's keychain.
        configuration.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
            "dev.quenmor.vexa.test.apnsRoutes.v1", std::make_shared<platform::keychain::MemoryKeychain>());
        configuration.gateway = gateway;
        if (viewerTransport) configuration.makeTransport = viewerTransport;
        auto m = session::SessionModel::create(std::move(configuration));
        // Set by hand, not derived from the identity above, so a test can expect an exact text in
        // the hotspot entry. The hotspot test passes an empty text, which means that there is
        // nothing to advertise yet.
        m->ownFingerprint.set(std::move(fingerprint));
        return m;
    }
    // The environment is passed by value, so changes to its own fields, such as the host name or
    // the socket path, must be made before this call. The recorders are shared by pointer and may
    // still be changed afterwards. A null model is allowed: the delegate then makes one when it
    // first needs it.
    void makeDelegate(std::shared_ptr<session::SessionModel> m) {
        delegate =
            std::make_shared<VEXAAppDelegate>(std::move(m), "VEXA.MainWindow", preferences, nullptr, environment);
    }
    // Records the observable state of the objects the delegate starts and stops.
    void observeModel(session::SessionModel& m) {
        // Needs the delegate, so it comes after makeDelegate. The tests count on these observers
        // reporting changes and not the value at the moment of subscribing: the start-up test
        // observes first and then expects nothing but "categories" from its first take(). The
        // subscriptions live in the fixture and so last until the test ends.
        observations.push_back(m.cloudExchange().observeListening(
            [this](const bool& on) { trace.push_back(std::string("cloudListening=") + (on ? "1" : "0")); }));
        observations.push_back(m.personalDirectory().observeDiscoveryName(
            [this](const std::optional<std::string>& name) { trace.push_back("discovery=" + name.value_or("")); }));
        observations.push_back(delegate->hotspotAdvertiser().advertised.observe(
            [this](const std::optional<std::string>& fp) { trace.push_back("hotspot=" + fp.value_or("none")); }));
    }
    // Returns the entries and leaves an empty trace behind. A call whose result is ignored is a
    // way to drop what has happened so far, so that the next comparison covers only the following
    // step.
    Trace take() { return std::exchange(trace, {}); }
    session::SessionModel::TransportFactory viewerTransport;
    // A connection offer (or another kind of signal) signed by `from` for its selected peer, issued `age`
    // seconds ago.
    std::string offerFrom(
        const std::shared_ptr<pairing::PairingIdentity>& from, double age = 0,
        pairing::RegisteredSignalDescription::Kind kind = pairing::RegisteredSignalDescription::Kind::offer) {
        // The id is random, so two calls with the same arguments give two different signals. Tests
        // that send several requests within two seconds depend on this, as equal payloads would be
        // taken as one delivery repeated. The issue time follows the test clock and lies `age`
        // seconds back, so a large age makes an expired offer that is otherwise properly signed.
        pairing::RegisteredSignalDescription d;
        d.kind = kind;
        d.id = Uuid::random().bytes();
        d.issuedAt = pairing::unixSeconds(time->now) - 978307200 - age;
        d.sdp = "v=0\r\ns=-\r\nt=0 0\r\n";
        return from->sign(d, *from->currentPeer());
    }
    // The title is a parameter because it is only the sender's claim: tests pass a misleading one
    // and check that the notice shows the device's stored or generated name instead.
    static nlohmann::json requestPayload(const std::string& signal, const std::string& title = "Studio") {
        return {{"aps", {{"category", "VEXA_CONNECTION_REQUEST"}, {"alert", {{"title", title}}}}}, {"s", signal}};
    }

    // Declared ahead of the recorders because they bind a reference to it while they are being
    // initialised. Members are destroyed in reverse order, so it also outlives the fixture's hold
    // on them.
    Trace trace;
    std::shared_ptr<pairing::testing::TestTime> time = std::make_shared<pairing::testing::TestTime>();
    std::shared_ptr<pairing::PairingIdentity> peer;  // the model's paired peer, from makeModel
    std::vector<Subscription> observations;
    std::function<void()> onSystemLog;
    std::uint64_t logMark = 0;
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    // The models' gateway: no address until a test names one, as none is built in.
    std::shared_ptr<signaling::PushGateway> gateway = std::make_shared<signaling::PushGateway>();
    std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>(trace);
    std::shared_ptr<RecordingRemote> remote = std::make_shared<RecordingRemote>(trace);
    std::shared_ptr<RecordingChrome> chrome = std::make_shared<RecordingChrome>(trace);
    // The process id and the test's name are part of the directory, so tests running side by side
    // in several processes do not contend for one socket. TearDown removes this whole directory,
    // which is why other temporary files of a test are put beside the socket.
    std::filesystem::path socketPath = std::filesystem::path(g_get_user_runtime_dir()) /
                                       ("delegate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
                                       "agent.command.sock";
    AppEnvironment environment;
    std::shared_ptr<VEXAAppDelegate> delegate;
};

TEST_F(DelegateTest, StartUpRunsEveryStepInOrder) {
    // Marks a microphone device as left over from an earlier run. The launch has to clear the key,
    // and the probe below checks that this has been done by the time the menu is installed.
    screen::kHalNeedsCleanupKey.set(*preferences, true);
    environment.agentSocketPath = socketPath.parent_path() / "missing" / "agent.command.sock";  // cannot be bound
    auto m = makeModel();
    makeDelegate(m);
    observeModel(*m);
    // The steps before the menu record nothing themselves, so their results are looked up here.
    // Each adds an entry only when its result is already visible; a step moved behind the menu
    // would leave its entry out and the comparison with `expected` would fail.
    chrome->before = [this] {
        if (logContains(logMark, "app.launch")) trace.push_back("log app.launch");
        if (!preferences->has(screen::kHalNeedsCleanupKey.key)) trace.push_back("microphone.cleaned");
        if (delegate->displayAwake() && delegate->displayAwake()->isRunning()) trace.push_back("displayAwake.running");
    };
    // At the agent step the hooks are in place and the later steps have not run yet.
    onSystemLog = [this, m] {
        // The unusable socket path makes the agent step write to the system log, and that write is
        // the moment this probe uses. It shows that the session hooks and the live alert callback
        // were set before the agent service started, so an agent cannot find them unset.
        if (m->hasHooks() && delegate->connections().registered()->onLiveTerminalAlert)
            trace.push_back("hooks.installed");
        if (!m->concurrentRegisteredReception() && !m->cloudExchange().automaticListening())
            trace.push_back("later.pending");
    };

    delegate->applicationWillFinishLaunching();
    EXPECT_EQ(take(), Trace{"categories"});
    EXPECT_EQ(notifications->categories, dashboard::MacConnectionNotice::categories());

    // The drain belongs to the step: part of what a launch sets going arrives through the main
    // loop, and comparing before it could miss entries.
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    // The failed agent socket costs one log line and the launch goes on to cloud listening and
    // discovery. The icon is set to "not connected" explicitly at the start. The hotspot entry
    // stands last, although the header lists the observation of the hotspot routes ahead of cloud
    // listening and of publishing the name.
    const Trace expected = {
        "log app.launch",
        "microphone.cleaned",
        "displayAwake.running",
        "menu",
        "statusItem",
        "statusIcon",
        "icon.connected=0",
        "push.register types=4",
        "authorization options=4",
        "hooks.installed",
        "later.pending",
        "systemLog: VEXA MCP listener: agent socket lock file: Permission denied",
        "cloudListening=1",
        "discovery=Studio",
        "hotspot=00112233445566778899AABBCCDDEEFF",
    };
    EXPECT_EQ(take(), expected);
    EXPECT_TRUE(m->concurrentRegisteredReception());
    EXPECT_TRUE(m->cloudExchange().automaticListening());
    EXPECT_FALSE(delegate->mcpListener());
    EXPECT_TRUE(delegate->statusItem());
    EXPECT_TRUE(logContains(logMark, "push.registration.requestingToken"));
    EXPECT_TRUE(logContains(logMark, "push.registration.requested source=startup types=4"));
    EXPECT_TRUE(logContains(logMark, "push.alert.authorized"));
    EXPECT_TRUE(delegate->isPointInStatusItem({110, 10}));
    EXPECT_FALSE(delegate->isPointInStatusItem({90, 10}));
    // Live screen captures share through the app's keep-awake controller.
    EXPECT_EQ(screen::GuestScreenCaptureEnvironment::liveDisplayAwakeController().get(),
              static_cast<screen::DisplayAwakeShares*>(delegate->displayAwake().get()));
}

TEST_F(DelegateTest, ShutDownUndoesInOrder) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(delegate->mcpListener());
    EXPECT_TRUE(std::filesystem::exists(socketPath));

    // A microphone host that is current in the delegate's own services before the shut-down. The
    // hotspot probe below then finds whether it has stopped being the current one.
    auto host = screen::ScreenMicrophoneHost::create(delegate->services().microphoneHost, nullptr, nullptr,
                                                     std::make_shared<screen::testing::ScriptedMicrophoneOutput>());
    ASSERT_TRUE(host);
    // A received clipboard's folder that the board no longer refers into.
    const auto received = socketPath.parent_path() / "received-clipboard";
    std::filesystem::create_directories(received / "0");
    std::ofstream(received / "0" / "image.png") << "png";
    auto board = platform::clipboard::MemoryClipboardBoard::make("delegate-test-board");
    screen::ScreenClipboardContents::Prepared prepared;
    prepared.directory = received;
    screen::ScreenClipboardContents::recordWritten(*board, prepared);
    // Writing something newer to the board is what makes the received folder removable: the record
    // names the folder, but the board's content no longer comes from it. The shut-down may then
    // delete the files without taking them from a paste the user could still make.
    board->set(std::vector<platform::clipboard::BoardItem>{{{{"public.utf8-plain-text", bytesOf("later")}}}});
    auto workspace = delegate->terminalWorkspace();
    // A tool tab needs no shell or web view, yet closing it shows up as a change of the tab list,
    // which is all this test needs from the last step.
    workspace->tabs.set({workspace::TerminalWorkspace::Tab::tool(std::make_shared<workspace::MacPeerToolTab>(
        workspace::MacPeerToolTab::Kind::screen, workspace::RemotePeer{}))});
    observeModel(*m);
    // The suffix is added only if the cloud was still listening when the tabs closed. The plain
    // "tabs=0" in the expected trace therefore also proves that listening ended first.
    observations.push_back(workspace->tabs.observe([&](const auto& tabs) {
        trace.push_back("tabs=" + std::to_string(tabs.size()) +
                        (m->cloudExchange().listening().get() ? " cloud still listening" : ""));
    }));
    // Subscribed after observeModel, so its entries follow "hotspot=none". At the moment
    // advertising ends, the microphone must already have stopped, while the controller that keeps
    // the display awake is still running.
    observations.push_back(delegate->hotspotAdvertiser().advertised.observe([&](const auto&) {
        if (delegate->services().microphoneHost->current() != host) trace.push_back("microphone.stopped");
        if (delegate->displayAwake() && delegate->displayAwake()->isRunning()) trace.push_back("displayAwake.running");
    }));
    // The end of cloud listening serves as a second checkpoint: by then discovery has stopped, the
    // clipboard folder is gone and the display may sleep again. Of the steps between the two
    // checkpoints it proves that they are done, not their order among themselves.
    observations.push_back(m->cloudExchange().observeListening([&](const bool&) {
        if (m->personalDirectory().isStopped()) trace.push_back("discovery.stopped");
        if (!std::filesystem::exists(received)) trace.push_back("clipboard.removed");
        if (!delegate->displayAwake() || !delegate->displayAwake()->isRunning())
            trace.push_back("displayAwake.stopped");
    }));
    take();

    delegate->applicationWillTerminate();
    MainLoop::drain();
    const Trace expected = {"hotspot=none",      "microphone.stopped", "displayAwake.running", "cloudListening=0",
                            "discovery.stopped", "clipboard.removed",  "displayAwake.stopped", "tabs=0"};
    EXPECT_EQ(take(), expected);
    EXPECT_FALSE(m->cloudExchange().automaticListening());
    EXPECT_FALSE(screen::GuestScreenCaptureEnvironment::liveDisplayAwakeController());
    host->stop();
}

TEST_F(DelegateTest, ShutDownBeforeLaunchCreatesNothing) {
    // With no model given, any access through model(), connections() or terminalWorkspace() would
    // create the object. The checks below use the has... questions, which create nothing, so a
    // shut-down step that touched one of them would show.
    makeDelegate(nullptr);
    delegate->applicationWillFinishLaunching();
    delegate->applicationWillTerminate();
    MainLoop::drain();
    EXPECT_FALSE(delegate->hasModel());
    EXPECT_FALSE(delegate->hasTerminalWorkspace());
    EXPECT_FALSE(delegate->hasConnections());
    EXPECT_FALSE(delegate->statusItem());
    EXPECT_FALSE(delegate->isPointInStatusItem({110, 10}));
    EXPECT_EQ(take(), Trace{"categories"});
}

TEST_F(DelegateTest, PushRegistrationFollowsOnlyThePushSwitch) {
    settings::setEnabled(ConnectionRoute::apns, false, *preferences);
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    Trace t = take();
    // The launch leaves many other entries, so the two of interest are counted instead of
    // comparing the trace. Both counts matter: with the switch off, the launch unregisters once
    // and does not register at all.
    EXPECT_EQ(std::count(t.begin(), t.end(), "push.unregister"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "push.register types=4"), 0);

    // A token while the route is off is dropped.
    delegate->handlePushDeviceToken({0xAB, 0x01});
    EXPECT_FALSE(delegate->pushRegistration());

    // Another switch leaves the push registration alone.
    settings::setEnabled(ConnectionRoute::guest, false, *preferences);
    MainLoop::drain();
    EXPECT_EQ(take(), Trace{});

    // Taken after the launch has written to the log, so back() has an entry to return. The mark
    // keeps a message logged earlier from passing for the one this switch must cause.
    const auto mark = DebugLogStore::shared().entries().back().id;
    settings::setEnabled(ConnectionRoute::apns, true, *preferences);
    MainLoop::drain();
    EXPECT_EQ(take(), (Trace{"push.register types=4", "authorization options=4"}));
    EXPECT_TRUE(logContains(mark, "push.registration.requestingToken"));

    // The bytes AB, 01 and FF must come out as "ab01ff": lower-case, two digits for each byte. The
    // middle byte is there for its leading zero, which a plain number-to-hex conversion would drop
    // and so shorten the token.
    delegate->handlePushDeviceToken({0xAB, 0x01, 0xFF});
    auto registration = delegate->pushRegistration();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->token, "ab01ff");
    EXPECT_EQ(registration->environment, "production");
    EXPECT_TRUE(m->pushExchange().deviceTokenAvailable().get());

    // No drain follows before the check: switching the route off must unregister and forget the
    // token during the call itself, so that no later work can still read a registration the user
    // has withdrawn.
    settings::setEnabled(ConnectionRoute::apns, false, *preferences);
    EXPECT_EQ(take(), Trace{"push.unregister"});
    EXPECT_FALSE(delegate->pushRegistration());
}

// The handlers stay installed when the route is switched off, so the delegate has to refuse the
// payload itself. The same payload is used in both halves: the refused delivery must not be
// remembered as a first one, or the second could be dropped as its repetition and leave no log
// line.
TEST_F(DelegateTest, PushPayloadsAreTakenOnlyWhileThePushRouteIsOn) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(remote->handlers.message);
    const nlohmann::json payload = {{"aps", {{"content-available", 1}}}, {"s", "GTS1.offer"}};

    settings::setEnabled(ConnectionRoute::apns, false, *preferences);
    MainLoop::drain();
    auto mark = DebugLogStore::shared().entries().back().id;
    remote->handlers.message(payload);
    EXPECT_FALSE(logContains(mark, "push.notification.received kind=offer"));

    settings::setEnabled(ConnectionRoute::apns, true, *preferences);
    MainLoop::drain();
    mark = DebugLogStore::shared().entries().back().id;
    remote->handlers.message(payload);
    EXPECT_TRUE(logContains(mark, "push.notification.received kind=offer"));
}

TEST_F(DelegateTest, AKeyExchangeUsesThisDevicesPushRegistration) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    // What the key exchange holds is a function, not a value taken at launch. The same `local`
    // gives nothing before the token and the registration after it, so an exchange started late
    // still sends the current token.
    const auto& local = m->registrationExchange().keyExchangeServices().localPushRegistration;
    ASSERT_TRUE(local);
    EXPECT_FALSE(local());
    delegate->handlePushDeviceToken({0xAB, 0x01, 0xFF});
    const auto registration = local();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->token, "ab01ff");
    EXPECT_EQ(registration->environment, "production");
    EXPECT_EQ(registration->topic, delegate->pushRegistration()->topic);
}

TEST_F(DelegateTest, AReceivedPushOfferReachesTheMacsOwnModel) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(remote->handlers.message);
    const auto before = m->pushExchange().progress()->attempts().size();
    auto mark = DebugLogStore::shared().entries().back().id;
    // The signal is deliberately not an offer. It is logged as received and ends as one more
    // attempt, failed with `invalidOffer`: that outcome proves the payload got as far as the
    // model's own parsing, without needing a working connection.
    remote->handlers.message(nlohmann::json{{"aps", {{"content-available", 1}}}, {"s", "not an offer"}});
    MainLoop::drain();
    EXPECT_TRUE(logContains(mark, "push.offer.received"));
    ASSERT_EQ(m->pushExchange().progress()->attempts().size(), before + 1);
    EXPECT_EQ(m->pushExchange().progress()->attempts().back().stage,
              signaling::PushProgressStage::failed(signaling::PushProgressStage::Failure::invalidOffer));
    // An answer is not an offer, and no link waits for it; a kind of no one's is dropped though it carries a
    // signal.
    for (const char* kind : {"answer", "presence"}) {
        // The mark is taken again in each round, so that the offer logged above, or a line of the
        // round before, cannot be mistaken for one that this payload caused. The session id is
        // random, so no link can be waiting for it.
        mark = DebugLogStore::shared().entries().back().id;
        remote->handlers.message(nlohmann::json{{"kind", kind}, {"session", Uuid::random().string()}, {"s", "x"}});
        MainLoop::drain();
        EXPECT_EQ(m->pushExchange().progress()->attempts().size(), before + 1) << kind;
        EXPECT_FALSE(logContains(mark, "push.offer.received")) << kind;
    }
}

TEST_F(DelegateTest, PushDeliveryReachesTheMacsOwnModelAtEachEntryPoint) {
    // Invitations name this device's gateway: one must be set (none is built in).
    gateway->setSettings({"https://push.example.test", "https://push.example.test", ""});
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(remote->handlers.message && remote->handlers.failure);
    // The token comes first because the invitation made below tells a joining device how to reach
    // this Mac by push, and the assertion makes sure that the model really has a registration to
    // name.
    delegate->handlePushDeviceToken({0xAB, 0x01, 0xFF});
    ASSERT_TRUE(m->pushExchange().registration());

    // A joining device's hello for the invite this Mac shows starts the registration.
    m->registrationExchange().start(keyexchange::KeyRegistrationMethod::qr, true);
    ASSERT_TRUE(m->registrationExchange().invite()) << m->registrationExchange().error().get().value_or("");
    // Built with the same function a joining device uses, then taken apart as the gateway would do
    // it: the proof and the frame of the request body become the payload the Mac receives. The
    // proof thus fits the invite shown, while the sealed text is no real ciphertext.
    const auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(
        gateway->settings(), *m->registrationExchange().invite(), Uuid::random(), "enroll", nullptr,
        std::string("sealed-hello"), std::nullopt, m->clock()->now());
    const auto body = nlohmann::json::parse(std::string(request.body->begin(), request.body->end()));
    remote->handlers.message(nlohmann::json{{"x", body.at("proof")}, {"frame", body.at("frame")}});
    MainLoop::drain();
    // The two checks belong together. The proof is accepted, so the invite is used up, and then
    // the hello cannot be opened, so the run ends with an error. A hello dropped on the way would
    // leave the invite in place.
    EXPECT_FALSE(m->registrationExchange().invite()) << "the hello took the invite";
    EXPECT_TRUE(m->registrationExchange().error().get()) << "a hello that cannot be opened fails the run";

    // The user declines a connection request from its notification.
    delegate->handleNotificationAction(dashboard::MacConnectionNotice::rejectAction,
                                       {{"aps", {{"category", "VEXA_CONNECTION_REQUEST"}}}, {"s", "GTS1.declined"}});
    MainLoop::drain();
    EXPECT_TRUE(m->pushExchange()
                    .loadDeclinedOfferDigests(m->clock()->now())
                    .contains(base64Encode(session::computeSignalDigest("GTS1.declined"))));
    // The counterpart of the decline above: opening a request's page must not record it as
    // declined, or the device's next attempt with the same offer would be silently dropped.
    delegate->handleNotificationAction(dashboard::MacConnectionNotice::reviewAction,
                                       {{"aps", {{"category", "VEXA_CONNECTION_REQUEST"}}}, {"s", "GTS1.reviewed"}});
    MainLoop::drain();
    EXPECT_FALSE(m->pushExchange()
                     .loadDeclinedOfferDigests(m->clock()->now())
                     .contains(base64Encode(session::computeSignalDigest("GTS1.reviewed"))));

    // The push service refuses the registration: this device has none to offer a key exchange either.
    ASSERT_TRUE(delegate->pushRegistration());
    // A refusal clears the registration in both places that hold it, the delegate and the model's
    // push exchange, and leaves a status text for the user. If one copy stayed, a key exchange
    // could still hand out a token that no longer works.
    remote->handlers.failure("refused");
    EXPECT_FALSE(delegate->pushRegistration());
    EXPECT_FALSE(m->pushExchange().registration());
    EXPECT_FALSE(m->pushExchange().deviceTokenAvailable().get());
    EXPECT_TRUE(m->pushExchange().status().get());
}

TEST_F(DelegateTest, AConnectionOfferIsShownOnceWithReviewAndDeclineAndItsAnswersAreRouted) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(remote->handlers.message);
    auto& posted = notifications->posted;
    // The key under which the Mac's model keeps the name for this peer: the prefix of its role,
    // then the peer's fingerprint. The notice must take its title from here.
    preferences->set(session::SessionModel::keyPrefix(session::Role::mac) + ".deviceName." + peer->fingerprint(),
                     std::string("Studio"));
    const std::string signal = offerFrom(peer);
    // The title the payload carries is the sender's own word: the stored name is shown instead.
    const nlohmann::json offer = requestPayload(signal, "Your bank");

    // The same push twice within two seconds (the broker's redelivery): one notice, one log line.
    auto mark = DebugLogStore::shared().entries().back().id;
    // Both deliveries are handed over before the loop is drained, so the second arrives while the
    // first may still be in progress. The count of log lines below shows that the repetition is
    // dropped before it is routed, not just before it is shown.
    remote->handlers.message(offer);
    remote->handlers.message(offer);
    MainLoop::drain();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].category, "VEXA_CONNECTION_REQUEST");
    EXPECT_EQ(posted[0].title, "Studio");
    std::size_t received = 0;
    for (const auto& e : DebugLogStore::shared().entries())
        if (e.id > mark && e.line.find("push.notification.received") != std::string::npos) ++received;
    EXPECT_EQ(received, 1u);
    // The category it is posted under carries review and decline, and nothing that accepts.
    const auto& categories = notifications->categories;
    const auto request = std::find_if(categories.begin(), categories.end(),
                                      [](const auto& c) { return c.identifier == "VEXA_CONNECTION_REQUEST"; });
    ASSERT_NE(request, categories.end());
    ASSERT_EQ(request->actions.size(), 2u);
    EXPECT_EQ(request->actions[0].identifier, dashboard::MacConnectionNotice::reviewAction);
    EXPECT_EQ(request->actions[1].identifier, dashboard::MacConnectionNotice::rejectAction);

    // Not a notice: routed, not shown.
    remote->handlers.message(nlohmann::json{{"aps", {{"content-available", 1}}}, {"s", "GTS1.silent"}});
    EXPECT_EQ(posted.size(), 1u);

    // Review opens the request's page on the home page.
    delegate->handleNotificationAction(dashboard::MacConnectionNotice::reviewAction, posted[0].payload);
    EXPECT_EQ(delegate->navigation().destination.get(), workspace::MacDestination::incomingPush(signal));
    EXPECT_EQ(delegate->navigation().page.get(), workspace::MacWorkspacePage::home);
    // A reply no link waits for opens the permissions.
    delegate->handleNotificationAction(
        "default", {{"aps", {{"category", "VEXA_CONNECTION_REPLY"}}}, {"s", "GTS1.answer"}, {"kind", "answer"},
                    {"session", Uuid::random().string()}});
    EXPECT_EQ(delegate->navigation().destination.get(),
              workspace::MacDestination::of(workspace::MacDestination::Kind::permissions));
    // Under a sheet a review only brings the window forward: the page behind the sheet stays.
    delegate->navigation().page.set(workspace::MacWorkspacePage::settings);
    chrome->sheet = true;
    delegate->handleNotificationAction(dashboard::MacConnectionNotice::reviewAction, posted[0].payload);
    EXPECT_EQ(delegate->navigation().destination.get(),
              workspace::MacDestination::of(workspace::MacDestination::Kind::permissions));
    EXPECT_EQ(delegate->navigation().page.get(), workspace::MacWorkspacePage::settings);
    chrome->sheet = false;
    // Decline on anything but a request does nothing.
    mark = DebugLogStore::shared().entries().back().id;
    delegate->handleNotificationAction(dashboard::MacConnectionNotice::rejectAction,
                                       {{"aps", {{"category", "VEXA_CONNECTION_REPLY"}}}, {"s", "GTS1.answer"},
                                        {"kind", "answer"}, {"session", Uuid::random().string()}});
    EXPECT_FALSE(logContains(mark, "push.alert.rejected"));
    // Decline reaches the model: the offer's re-sends no longer ask.
    delegate->handleNotificationAction(dashboard::MacConnectionNotice::rejectAction, posted[0].payload);
    MainLoop::drain();
    EXPECT_TRUE(logContains(mark, "push.alert.rejected"));
    EXPECT_TRUE(m->pushExchange()
                    .loadDeclinedOfferDigests(m->clock()->now())
                    .contains(base64Encode(session::computeSignalDigest(signal))));

    // With the push route off nothing is shown, and a click does nothing.
    settings::setEnabled(ConnectionRoute::apns, false, *preferences);
    MainLoop::drain();
    // A newly signed offer, so it differs from the earlier one and cannot be held back as its
    // repetition. The switched-off route is then the reason that the count stays at one.
    remote->handlers.message(requestPayload(offerFrom(peer)));
    EXPECT_EQ(posted.size(), 1u);
    delegate->navigation().destination.set(workspace::MacDestination::of(workspace::MacDestination::Kind::pairedMacs));
    delegate->handleNotificationAction("default",
                                       {{"aps", {{"category", "VEXA_CONNECTION_REQUEST"}}}, {"s", "GTS1.two"}});
    EXPECT_EQ(delegate->navigation().destination.get(),
              workspace::MacDestination::of(workspace::MacDestination::Kind::pairedMacs));
}

// Whoever knows this computer's push token can send a request: only a fresh offer that a paired device
// signed for this computer is shown, under the device's stored name, and one device raises no more than
// the limit.
TEST_F(DelegateTest, AConnectionRequestIsShownOnlyForAPairedDevicesOffer) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(remote->handlers.message);
    auto& posted = notifications->posted;

    // The stranger has registered the Mac and can therefore sign a proper offer for it. The Mac
    // has not registered the stranger, and that alone must be enough to keep the request from
    // being shown.
    auto stranger = pairing::testing::makeIdentity(time);
    stranger->registerPeer(m->identity->publicKeyText());
    // The paired device's own offer to another computer it is paired with, played here.
    auto otherComputer = pairing::testing::makeIdentity(time);
    // An offer is signed for whichever peer is selected at that moment. The peer is pointed at the
    // other computer for one signature and then back at this Mac; without the way back, every
    // later offer from `peer` would be addressed to the wrong computer.
    peer->registerPeer(otherComputer->publicKeyText());
    peer->selectPeer(otherComputer->fingerprint());
    const std::string offerForAnother = offerFrom(peer);
    peer->selectPeer(m->identity->fingerprint());
    struct Case {
        const char* name;
        std::string signal;
    };
    // Each case breaks another rule: unknown signer, wrong addressee, unreadable text, too old by
    // ten seconds, wrong kind of signal. Three of them are truly signed by the paired device, so a
    // valid signature alone does not get a request shown.
    const std::vector<Case> forged = {
        {"signed by unknown keys", offerFrom(stranger)},
        {"the paired device's offer to another computer", offerForAnother},
        {"not a signal at all", "GTS1.forged"},
        {"the peer's offer, expired", offerFrom(peer, pairing::PairingIdentity::offerLifetime + 10)},
        {"the peer's answer, not an offer", offerFrom(peer, 0, pairing::RegisteredSignalDescription::Kind::answer)},
    };
    // Each refusal must leave its own log line, hence a new mark in every round. Requests refused
    // here do not use up the sender's allowance: the last check of this test still sees the full
    // number of notices.
    for (const auto& c : forged) {
        const auto mark = DebugLogStore::shared().entries().back().id;
        remote->handlers.message(requestPayload(c.signal));
        MainLoop::drain();
        EXPECT_TRUE(posted.empty()) << c.name;
        EXPECT_TRUE(logContains(mark, "push.alert.unverified")) << c.name;
    }

    // Without a stored name the device is named from its fingerprint, never from the payload.
    remote->handlers.message(requestPayload(offerFrom(peer), "Studio"));
    MainLoop::drain();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, localizedFormat("device.generated.name", {peer->fingerprint().substr(0, 8)}));
    EXPECT_EQ(posted[0].category, "VEXA_CONNECTION_REQUEST");

    // A device that keeps asking fills the desktop no further than the limit.
    for (std::size_t i = 1; i < dashboard::RequestNoticeLimit::perSender + 2; ++i)
        remote->handlers.message(requestPayload(offerFrom(peer)));
    MainLoop::drain();
    EXPECT_EQ(posted.size(), dashboard::RequestNoticeLimit::perSender);
}

TEST_F(DelegateTest, TheGatewaysTroubleIsThePushStatusUntilAToken) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    ASSERT_TRUE(remote->handlers.noGateway && remote->handlers.unreachable);

    remote->handlers.noGateway();
    EXPECT_EQ(m->pushExchange().status().get(), localized("push.gateway.none"));
    // A retry once a gateway is set drops the old word and asks again.
    take();
    // The retry clears the old message at once and registers again. The trace shows no second
    // request for permission to show alerts, which belongs to switching the route on.
    delegate->retryPushRegistration();
    EXPECT_EQ(m->pushExchange().status().get(), std::nullopt);
    EXPECT_EQ(take(), Trace{"push.register types=4"});

    // A gateway that cannot be reached is a passing state: the reason is put into the status for
    // the user, but it is not logged as a failed registration, so a token may still arrive and
    // clear it.
    remote->handlers.unreachable("Could not connect to 127.0.0.1: Connection refused");
    ASSERT_TRUE(m->pushExchange().status().get());
    EXPECT_NE(m->pushExchange().status().get()->find("Connection refused"), std::string::npos);
    // Registration still goes on: nothing about the route is dropped.
    EXPECT_FALSE(logContains(logMark, "push.registration.failed"));

    delegate->handlePushDeviceToken({0xAB, 0x01, 0xFF});
    EXPECT_EQ(m->pushExchange().status().get(), std::nullopt);
    EXPECT_TRUE(m->pushExchange().deviceTokenAvailable().get());
    // A late report of an attempt from before the token changes nothing.
    remote->handlers.unreachable("Socket I/O timed out");
    EXPECT_EQ(m->pushExchange().status().get(), std::nullopt);
}

TEST_F(DelegateTest, AlertAuthorizationOutcomesAreOnlyLogged) {
    notifications->granted = false;
    makeDelegate(makeModel());
    // Switches the push route on directly, without a launch, which is enough to start the request
    // for permission. The refusal has to be set before this point because the recorder reads it
    // when the request runs.
    delegate->updatePushRegistration(true);
    MainLoop::drain();
    EXPECT_TRUE(logContains(logMark, "push.alert.denied"));
}

TEST_F(DelegateTest, AnUnansweredAuthorizationDoesNotKeepTheDelegate) {
    notifications->holdAnswer = true;
    makeDelegate(makeModel());
    delegate->updatePushRegistration(true);
    MainLoop::drain();
    ASSERT_TRUE(notifications->pending);
    std::weak_ptr<VEXAAppDelegate> weak = delegate;
    // The request is still suspended here. If its coroutine held the delegate strongly, a user who
    // never answers would keep it alive for good; the weak pointer has to be expired before the
    // answer comes.
    delegate.reset();
    EXPECT_TRUE(weak.expired());
    // Resuming after the delegate is gone is the other half: the coroutine must find its weak
    // pointer empty and end without touching the object.
    notifications->pending->resolve(true);
    MainLoop::drain();  // the request ends without its delegate
}

TEST_F(DelegateTest, HotspotAdvertiserFollowsRoutesAndFingerprint) {
    auto m = makeModel("");
    makeDelegate(m);
    observeModel(*m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    // rfind with position 0 can match at the very start only, so this is a test for the prefix and
    // does not search the whole entry.
    auto isHotspot = [](const std::string& s) { return s.rfind("hotspot=", 0) == 0; };
    // Takes the entire trace and keeps the hotspot entries, so everything else recorded since the
    // last call is discarded. A test cannot ask for other entries of the same step afterwards.
    auto hotspotEvents = [&] {
        Trace t = take(), out;
        std::copy_if(t.begin(), t.end(), std::back_inserter(out), isHotspot);
        return out;
    };
    EXPECT_EQ(hotspotEvents(), Trace{});  // no fingerprint yet

    // Advertising needs two things, a fingerprint and at least one of the two routes. The steps
    // from here change one at a time: fingerprint set gives "FP1", the hotspot route off gives
    // "none", the LAN route on gives "FP1" again, fingerprint emptied gives "none".
    m->ownFingerprint.set("FP1");
    MainLoop::drain();
    EXPECT_EQ(hotspotEvents(), Trace{"hotspot=FP1"});

    settings::setEnabled(ConnectionRoute::hotspot, false, *preferences);  // lan is off too
    MainLoop::drain();
    EXPECT_EQ(hotspotEvents(), Trace{"hotspot=none"});

    settings::setEnabled(ConnectionRoute::lan, true, *preferences);  // the rules announce the switch
    MainLoop::drain();
    EXPECT_EQ(hotspotEvents(), Trace{"hotspot=FP1"});
    EXPECT_FALSE(delegate->hotspotAdvertiser().fingerprint() != std::optional<std::string>("FP1"));

    m->ownFingerprint.set("");
    MainLoop::drain();
    EXPECT_EQ(hotspotEvents(), Trace{"hotspot=none"});
}

TEST_F(DelegateTest, StatusIconShowsAJoinedGuestOnlyWhileConnected) {
    makeDelegate(makeModel());
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    take();
    auto guestModel = std::make_shared<guest::GuestConnectionModel>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    // Adds a guest session whose model has not connected. The connected state as a whole stays
    // false, so the delegate must not call the icon, and the recorder would show even a repeated
    // "0".
    delegate->connections().guests()->sessions.set({{Uuid::random(), 1, "code", guestModel, std::nullopt}});
    MainLoop::drain();
    EXPECT_EQ(take(), Trace{});  // unchanged: not connected
    // Two phase changes in a row must give a single entry: "connecting" does not count as
    // connected, so the icon changes once, at the second step.
    guestModel->phase.set(guest::GuestConnectionModel::Phase::connecting);
    guestModel->phase.set(guest::GuestConnectionModel::Phase::connected);
    MainLoop::drain();
    EXPECT_EQ(take(), Trace{"icon.connected=1"});
    EXPECT_TRUE(delegate->hasActiveConnection());
    guestModel->phase.set(guest::GuestConnectionModel::Phase::ended);
    MainLoop::drain();
    EXPECT_EQ(take(), Trace{"icon.connected=0"});

    // This Mac's own incoming session counts as well.
    auto incoming = makeModel();
    delegate->model()->incomingRegisteredSessions().set({incoming});
    incoming->phase.set(session::SessionModel::Phase::connected);
    MainLoop::drain();
    EXPECT_EQ(take(), Trace{"icon.connected=1"});
}

TEST_F(DelegateTest, ASecondInstanceCannotTakeTheAgentSocket) {
    makeDelegate(makeModel());
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->mcpListener());
    // The mask drops anything beyond the permission bits. What remains has to be exactly read and
    // write for the owner, so that no other user of the machine can talk to the agent service.
    EXPECT_EQ(std::filesystem::status(socketPath).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A client is accepted (and, sending a mode byte that names no request, closed).
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into a structure that starts out zeroed, so
    // the path keeps its terminating zero.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    char byte = '?';
    // MSG_NOSIGNAL turns a connection that the other side has already closed into an error return,
    // where a plain send could end the whole test process with SIGPIPE.
    ASSERT_EQ(::send(client, &byte, 1, MSG_NOSIGNAL), 1);
    // Zero from recv means that the listener has closed the connection; with nothing to read yet
    // the call returns -1 and the loop goes on. It must not block, because the listener is served
    // by the main loop of this same thread.
    MainLoop::runUntil([&] { return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0; });
    ::close(client);

    // Uses the same environment and therefore the same socket path while the first delegate still
    // holds it. The first one is kept alive by the fixture for the whole test.
    auto second = std::make_shared<VEXAAppDelegate>(makeModel(), "VEXA.MainWindow", preferences, nullptr, environment);
    second->applicationDidFinishLaunching();
    EXPECT_FALSE(second->mcpListener());
    const Trace t = take();
    EXPECT_NE(std::find(t.begin(), t.end(), "systemLog: VEXA MCP listener: agent socket lock: Address already in use"),
              t.end());
    EXPECT_TRUE(std::filesystem::exists(socketPath)) << "the running instance keeps its socket";
    // TearDown looks after `delegate` only, so the second instance is shut down here.
    second->applicationWillTerminate();
}

TEST_F(DelegateTest, PublishesMacWithoutAUsableHostName) {
    for (auto name : {std::optional<std::string>(), std::optional<std::string>("\t\n")}) {
        // Changed before makeDelegate, as the delegate works with its own copy of the environment.
        // The two rounds cover a host without a name and a name that is empty once trimmed; both
        // must fall back to "Mac" and not publish an empty name.
        environment.hostName = [name] { return name; };
        auto m = makeModel();
        makeDelegate(m);
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(m->personalDirectory().discoveryName().get(), "Mac");
        // Each round ends its delegate completely and drains the loop before the next begins. Both
        // rounds use the same socket path, which the next delegate could not take while the last
        // one still held it.
        delegate->applicationWillTerminate();
        delegate.reset();
        MainLoop::drain();
    }
}

// A request reaches the presenter, which claims only one that can be shown: here the model is not
// connected, so the peer will hear "unavailable".
TEST_F(DelegateTest, PresentationRequestsReachThePresenterWhichClaimsOnlyAvailableOnes) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    std::vector<std::shared_ptr<files::PeerPresentationRequest>> opened;
    delegate->peerPresenter().setOpen([&](auto request) { opened.push_back(request); });
    // Names the model but leaves it unconnected, which is what makes the request impossible to
    // show. `claimed` is how the presenter tells the sender that it has taken a request; staying
    // false, it lets the sender answer for itself.
    auto request = std::make_shared<files::PeerPresentationRequest>();
    request->model = m;
    request->content = {files::PeerPresentation::Browser{"https://example.com/"}};
    files::postPeerPresentationRequest(request);
    EXPECT_FALSE(request->claimed);
    EXPECT_TRUE(opened.empty());
}

// A peer's requests for a shell reach the main window's workspace, with the real vexa-shell running.
TEST_F(DelegateTest, APeersShellRequestsOpenAndCloseShellsInTheWorkspace) {
    // The web view is replaced so that a terminal needs no display, while the shell process behind
    // it is real. The factory and the helper directory below are set for the whole process and not
    // for this test alone.
    terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
        return std::make_unique<terminal::testing::FakeWebView>();
    });
    terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
    // Fixes the shell for the started tabs, whatever the user running the tests has set; the last
    // argument makes it replace an existing value.
    setenv("SHELL", "/bin/bash", 1);
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    auto workspace = delegate->terminalWorkspace();
    auto localTabs = [&] { return workspace->localSessions().size(); };

    m->hooks().prepareLocalTerminal();  // no shell runs: one opens
    ASSERT_EQ(localTabs(), 1u);
    const Uuid first = workspace->tabs.get()[0].id();
    m->hooks().prepareLocalTerminal();  // one runs already
    EXPECT_EQ(localTabs(), 1u);
    // Unlike prepareLocalTerminal, which is satisfied by a shell that is already running, this
    // opens another one each time and returns its id, which the peer later uses to close exactly
    // that tab.
    const auto created = m->hooks().createLocalTerminal();
    ASSERT_TRUE(created);
    EXPECT_EQ(localTabs(), 2u);
    EXPECT_EQ(workspace->selectedTabID.get(), first) << "a shell opened for a peer takes no selection";
    EXPECT_EQ(session::testing::sharingOf(*m).localTerminals().size(), 2u) << "the peer's catalogue lists both";
    m->hooks().closeLocalTerminal(*created);
    EXPECT_EQ(localTabs(), 1u);
    // An id that belongs to no tab is ignored. Requests come from another device and may arrive
    // after the tab has already been closed here, so this must not be an error or hit another tab.
    m->hooks().closeLocalTerminal(Uuid::random());
    EXPECT_EQ(localTabs(), 1u);

    // The shells are closed before the delegate ends. Both overrides are then taken back, since a
    // later test in the same process would otherwise start its terminals with them.
    workspace->closeAllTabs();
    delegate->applicationWillTerminate();
    MainLoop::drain();
    terminal::ShellHost::setHelperDirectoryOverride(std::nullopt);
    terminal::TerminalSurface::setWebViewFactory(nullptr);
}

TEST_F(DelegateTest, AnAlertAboutALocalTabIsPostedAndOpeningItSelectsTheTab) {
    terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
        return std::make_unique<terminal::testing::FakeWebView>();
    });
    terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
    setenv("SHELL", "/bin/bash", 1);
    auto m = makeModel();
    makeDelegate(m);
    bool shows = true;
    std::vector<notifications::LocalNotificationRequest> posted;
    // Plays the desktop's notification service. `shows` is captured by reference and read at each
    // call, so the test can switch from accepting to refusing between alerts. Returning false
    // means that the desktop did not show it, and the in-app banner then has to.
    delegate->useDesktopNotifications([&](notifications::LocalNotificationRequest request) -> Task<bool> {
        posted.push_back(request);
        co_return shows;
    });
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    auto workspace = delegate->terminalWorkspace();
    m->hooks().prepareLocalTerminal();
    const Uuid first = workspace->tabs.get()[0].id();
    const auto second = m->hooks().createLocalTerminal();
    ASSERT_TRUE(second);
    ASSERT_EQ(workspace->selectedTabID.get(), first);

    notifications::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = *second;
    notice.status = "question";
    // Starts the hook's task and waits for it to end, so the posted request or the banner is there
    // when it returns. It reads `notice` by reference: changing the notice between calls changes
    // the next alert.
    auto alert = [&] {
        auto outcome = startTask(m->hooks().localTerminalAlert(notice));
        ASSERT_TRUE(outcome->waitFor());
    };
    alert();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, localized("notification.terminal.question"));
    EXPECT_FALSE(delegate->terminalNotifications()->fallback().get());
    // Opens the alert through the id the request carried, as a click on the desktop would. The
    // second tab was created without taking the selection, so the change of selection can only
    // come from this.
    delegate->terminalNotifications()->open(posted[0].id);
    EXPECT_EQ(workspace->selectedTabID.get(), *second);

    // Refused by the desktop: the banner; clicking it selects the tab too.
    workspace->selectTab(first);
    shows = false;
    alert();
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_TRUE(delegate->terminalNotifications()->fallback().get());
    delegate->terminalNotifications()->open(delegate->terminalNotifications()->fallback().get()->id);
    EXPECT_EQ(workspace->selectedTabID.get(), *second);

    // A tab closed before its notification is opened: the main window says so, on the page it shows.
    shows = true;
    alert();
    ASSERT_EQ(posted.size(), 3u);
    workspace->closeTab(*second);
    delegate->navigation().page.set(workspace::MacWorkspacePage::home);
    EXPECT_FALSE(workspace->tabCreationError.get());
    delegate->terminalNotifications()->open(posted[2].id);
    EXPECT_EQ(workspace->tabCreationError.get(), localized("terminal.alerts.closed"));
    EXPECT_EQ(delegate->navigation().page.get(), workspace::MacWorkspacePage::home);
    EXPECT_EQ(workspace->selectedTabID.get(), first);

    // A status that is not announced posts nothing.
    notice.status = "working";
    alert();
    EXPECT_EQ(posted.size(), 3u);

    // Without a tab: the windows show their home page, in the window the user works in.
    notice.status = "done";
    // A notice with no tab carries a destination instead, here the default one. Opening it goes
    // through the chrome's showHome, which lets the application choose the window, and so it
    // appears as a trace entry and not as a change in the delegate's navigation.
    notice.tab.reset();
    notice.action = notifications::NotificationDestination{};
    alert();
    ASSERT_EQ(posted.size(), 4u);
    take();
    delegate->terminalNotifications()->open(posted[3].id);
    EXPECT_EQ(take(), Trace{"showHome"});

    workspace->closeAllTabs();
    delegate->applicationWillTerminate();
    MainLoop::drain();
    terminal::ShellHost::setHelperDirectoryOverride(std::nullopt);
    terminal::TerminalSurface::setWebViewFactory(nullptr);
}

// A host's live alert is posted under the host's name while its connection is the one that raised it;
// opened once that connection is gone, it says so and leaves the window where it was.
TEST_F(DelegateTest, AHostsLiveAlertIsPostedOnlyForTheConnectionThatRaisedIt) {
    auto m = makeModel();
    makeDelegate(m);
    std::vector<notifications::LocalNotificationRequest> posted;
    delegate->useDesktopNotifications([&](notifications::LocalNotificationRequest request) -> Task<bool> {
        posted.push_back(request);
        co_return true;
    });
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    auto viewer = makeModel("AABBCCDDEEFF00112233445566778899");
    const routes::OutgoingConnections::Link link{"host-peer", "Studio Mac", viewer};
    auto& registered = *delegate->connections().registered();
    registered.links.set({link});
    notifications::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = Uuid::random();
    notice.status = "question";
    auto workspace = delegate->terminalWorkspace();
    auto& navigation = delegate->navigation();

    registered.onLiveTerminalAlert(link, notice);
    // The loop is not drained between the alert and this reset, so the alert is still on its way
    // when the terminal channel it came on ends. It must be dropped when its turn comes: after a
    // reconnection, its tab id would be applied to a channel that never raised it.
    session::testing::sharingOf(*viewer).reset();  // the host reconnects before the alert is posted
    MainLoop::drain();
    EXPECT_TRUE(posted.empty());

    // Listed again before the second alert, because an alert is tied to a link the connections
    // currently list. From here the channel stays as it is until the alert has been posted.
    registered.links.set({link});  // the connections list the host again once it has reconnected
    registered.onLiveTerminalAlert(link, notice);
    MainLoop::drain();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Studio Mac · " + localized("terminal.title"));
    EXPECT_EQ(posted[0].body, localized("notification.terminal.question"));

    // Now the channel ends after posting, so the notification is already on the desktop when it
    // can no longer lead anywhere. Opening it leaves an error message, with page and destination
    // unchanged.
    session::testing::sharingOf(*viewer).reset();
    navigation.page.set(workspace::MacWorkspacePage::home);
    const auto destination = navigation.destination.get();
    delegate->terminalNotifications()->open(posted[0].id);
    MainLoop::drain();
    EXPECT_EQ(workspace->tabCreationError.get(), localized("terminal.alerts.unavailable"));
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::home);
    EXPECT_EQ(navigation.destination.get(), destination);

    delegate->applicationWillTerminate();
    MainLoop::drain();
}

// A viewer's hooks on a device that shows its hosts' live alerts.
struct LiveAlertViewerHooks final : session::SessionHooks {
    bool showsLiveTerminalAlerts() const override { return true; }
};

// The file tool's availability, as the file feature of a connection reports it to the viewer.
struct FileToolFeature final : session::ConnectionFeature {
    Published<bool> toolAvailable{false};
    std::vector<std::string> channelLabels() const override { return {"file"}; }
    // Hands out the address of this object's own member, so the feature must live as long as
    // anyone reads the availability. The factory in the test captures it by shared pointer, which
    // also lets the test switch it.
    Published<bool>* viewerTool() override { return &toolAvailable; }
};

// Opening a host's live alert while its connection is up goes where the alert points: the device page,
// a tool, a page the host asks to show; what cannot be shown says so on the host's device page.
TEST_F(DelegateTest, OpeningAHostsLiveAlertShowsWhatItPointsAt) {
    auto m = makeModel();
    makeDelegate(m);
    std::vector<notifications::LocalNotificationRequest> posted;
    delegate->useDesktopNotifications([&](notifications::LocalNotificationRequest request) -> Task<bool> {
        posted.push_back(request);
        co_return true;
    });
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    auto files = std::make_shared<FileToolFeature>();
    // The viewer's terminal channel takes what is sent on it: the host's tab list is asked for there.
    viewerTransport = [] { return std::make_shared<session::testing::ScriptedTransport>(); };
    auto viewer = makeModel("AABBCCDDEEFF00112233445566778899", {[files](session::FeatureHost&) { return files; }});
    viewerTransport = nullptr;
    const routes::OutgoingConnections::Link link{"host-peer", "Studio Mac", viewer};
    auto& registered = *delegate->connections().registered();
    registered.links.set({link});
    MainLoop::drain();  // the new model settles into its first phase
    auto& exchange = session::testing::exchangeState(*viewer);
    // From here the session is brought by hand to the state of a connected viewer: verified keys,
    // the peer's fingerprint, hooks that show live alerts, then the connected phase. `peer` is by
    // now the viewer's paired device, since makeModel has replaced it.
    exchange.isConnectingToPeer.set(true);
    // The viewer verified the host it is paired with and shows live alerts.
    pairing::ConnectionSignaling keys;
    keys.peer.fingerprint = peer->fingerprint();
    exchange.signalingKeys = keys;
    exchange.peerFingerprint.set(peer->fingerprint());
    viewer->setHooks(std::make_shared<LiveAlertViewerHooks>());
    viewer->phase.set(session::SessionModel::Phase::connected);
    MainLoop::drain();
    ASSERT_FALSE(session::testing::sharingOf(*viewer).isConnectedToPairedPeer()) << "no terminal channel yet";
    // The last condition. The assertion before it shows that a connected phase with verified keys
    // is not enough, so an alert is tied to a terminal channel that really is open.
    session::testing::sharingOf(*viewer).terminalChannelReady().set(true);
    ASSERT_TRUE(session::testing::sharingOf(*viewer).isConnectedToPairedPeer());
    auto workspace = delegate->terminalWorkspace();
    auto& navigation = delegate->navigation();
    int activations = 0;
    // Bringing the window forward also switches to the terminal page. An opening that is to end on
    // another page has to set it after activating; the cases below tell the two apart by the page
    // they end on.
    workspace->onActivate = [&] {
        ++activations;
        navigation.page.set(workspace::MacWorkspacePage::terminal);
    };
    const auto device = workspace::MacDestination::device("host-peer");
    const auto unavailable = localized("terminal.alerts.unavailable");
    using Destination = notifications::NotificationDestination;
    // Sends one alert and opens it. It stops if nothing new was posted, because the last element
    // would then be the alert of an earlier case, or there would be none at all.
    auto open = [&](Destination action) {
        notifications::TerminalNotice notice;
        notice.id = Uuid::random();
        notice.status = "done";  // what a notice pointing elsewhere than a tab carries
        notice.action = std::move(action);
        const auto before = posted.size();
        registered.links.set({link});  // listed as the connections list a connected host
        registered.onLiveTerminalAlert(link, notice);
        MainLoop::drain();
        EXPECT_EQ(posted.size(), before + 1);
        if (posted.size() != before + 1) return;
        delegate->terminalNotifications()->open(posted.back().id);
        MainLoop::drain();
    };

    // One opening and its expected end: the page shown, whether the host's device page is the
    // destination, and whether an error is set. `filesAvailable` is put into the file feature
    // before the alert is raised.
    struct Case {
        const char* name;
        Destination action;
        bool filesAvailable;
        workspace::MacWorkspacePage page;
        bool deviceShown;
        bool error;
    };
    // Read in pairs: "files" offered by the host leads to the terminal page, where the tool opens,
    // without touching the destination, while "files not offered" ends on the host's device page
    // with an error. "home" shows the same device page, but without an error.
    const Case cases[] = {
        {"home", Destination{Destination::Kind::home, {}}, false, workspace::MacWorkspacePage::home, true, false},
        {"files not offered", Destination{Destination::Kind::files, {}}, false, workspace::MacWorkspacePage::home, true,
         true},
        {"files", Destination{Destination::Kind::files, {}}, true, workspace::MacWorkspacePage::terminal, false, false},
        {"screen not granted", Destination{Destination::Kind::screen, {}}, false, workspace::MacWorkspacePage::home,
         true, true},
        // No registration for the host on this computer: its pages are never shown.
        {"browser not allowed", Destination{Destination::Kind::browser, "https://example.com/"}, false,
         workspace::MacWorkspacePage::home, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before each case, page and destination get values that no case expects, and the error is
        // cleared. A result left over from the case before can therefore not pass for this one's.
        files->toolAvailable.set(c.filesAvailable);
        navigation.page.set(workspace::MacWorkspacePage::settings);
        navigation.destination.set(workspace::MacDestination::of(workspace::MacDestination::Kind::permissions));
        workspace->tabCreationError.set(std::nullopt);
        open(c.action);
        EXPECT_EQ(navigation.page.get(), c.page);
        EXPECT_EQ(navigation.destination.get() == device, c.deviceShown);
        EXPECT_EQ(workspace->tabCreationError.get(), c.error ? std::optional(unavailable) : std::nullopt);
    }

    // Two openings in quick succession: the first waits for the host's list of tabs, the second wins
    // and the first never touches the window, not even once the list comes.
    auto clock = std::make_shared<TestClock>();
    // The wait for the host's list of tabs runs on this clock, so it cannot end by real time
    // passing; the test alone decides when it is over.
    workspace->family()->clock = clock;
    session::testing::sharingOf(*viewer).remoteTerminalAllowed().set(true);
    notifications::TerminalNotice tabNotice;
    tabNotice.id = Uuid::random();
    // A random id that is not among the known tabs. The viewer may use the host's terminals but
    // has no list of them yet, so opening this alert has to wait.
    tabNotice.tab = Uuid::random();
    tabNotice.status = "question";
    registered.links.set({link});
    registered.onLiveTerminalAlert(link, tabNotice);
    MainLoop::drain();
    ASSERT_FALSE(posted.empty());
    const auto tabAlert = posted.back().id;
    navigation.page.set(workspace::MacWorkspacePage::settings);
    navigation.destination.set(workspace::MacDestination::of(workspace::MacDestination::Kind::permissions));
    workspace->tabCreationError.set(std::nullopt);
    delegate->terminalNotifications()->open(tabAlert);
    MainLoop::drain();
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::settings) << "still waiting for the tabs";
    // This opening takes the place of the waiting one, because the delegate keeps a single task
    // for opening notices. If both went on, the window would jump away from what the user chose
    // last.
    open(Destination{Destination::Kind::home, {}});
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::home);
    EXPECT_EQ(navigation.destination.get(), device);
    // Both things that could wake the first opening now happen: the list becomes available and its
    // full waiting time passes. The page is set to settings beforehand, so any late move by the
    // first opening, or an error from its time running out, would show.
    navigation.page.set(workspace::MacWorkspacePage::settings);
    session::testing::sharingOf(*viewer).remoteTerminalTabsAvailable().set(true);
    clock->advance(workspace::kAlertShellWait);
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::settings);
    EXPECT_FALSE(workspace->tabCreationError.get());

    delegate->applicationWillTerminate();
    MainLoop::drain();
}

// The hooks belong to the model, which outlives the delegate here because the test holds it. They
// must find the delegate gone each time: the one with a result returns nothing, and the others
// simply return.
TEST_F(DelegateTest, HooksDoNothingOnceTheDelegateIsGone) {
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    delegate->applicationWillTerminate();
    delegate.reset();
    MainLoop::drain();
    ASSERT_TRUE(m->hasHooks());
    EXPECT_EQ(m->hooks().createLocalTerminal(), std::nullopt);
    m->hooks().incomingPersonalPairing();
    m->hooks().closeLocalTerminal(Uuid::random());
    m->hooks().prepareLocalTerminal();
}

// Started at log-in the app has no window: what must come forward makes the main window first.
TEST_F(DelegateTest, WhatComesForwardWithoutAWindowMakesTheMainWindow) {
    makeDelegate(makeModel());
    delegate->applicationDidFinishLaunching();
    int made = 0, activations = 0;
    // The counter is attached by the window maker, so an activation counts only if the window was
    // made before it. If the delegate activated first, `activations` would stay at 0. The maker
    // may be called again later; it attaches the counter the first time only.
    chrome->makeMainWindow = [&] {
        if (made++ == 0) delegate->terminalWorkspace()->onActivate = [&] { ++activations; };
    };
    delegate->model()->hooks().incomingPersonalPairing();
    EXPECT_EQ(activations, 1);
    delegate->agentOperations()->present()(agent::MCPCommonOperations::Pairing{Uuid::random()});
    EXPECT_EQ(activations, 2);
    // The maker refers to local variables of this test, while the chrome lives on until the
    // fixture is destroyed, so it is removed before those variables go.
    chrome->makeMainWindow = nullptr;
}

TEST_F(DelegateTest, WhatAnAgentAsksToShowOpensInTheMainWindow) {
    makeDelegate(makeModel());
    delegate->applicationDidFinishLaunching();
    auto& navigation = delegate->navigation();
    int activations = 0;
    // Activation moves the window to the terminal page, as it does in the running application. The
    // pairing step below must still end on settings, so the delegate has to put back the page that
    // was shown before.
    delegate->terminalWorkspace()->onActivate = [&] {
        ++activations;
        navigation.page.set(workspace::MacWorkspacePage::terminal);
    };
    const auto& present = delegate->agentOperations()->present();
    ASSERT_TRUE(present);

    const Uuid generation = Uuid::random();
    navigation.page.set(workspace::MacWorkspacePage::settings);
    present(agent::MCPCommonOperations::Pairing{generation});
    EXPECT_EQ(navigation.commandPairing.get(), generation);
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::settings) << "the page shown before stays";

    // The agent names the method as text, which has to turn into the matching invitation page. In
    // contrast to the pairing above, this one does change the page, to home.
    present(agent::MCPCommonOperations::Host{"code"});
    EXPECT_EQ(navigation.destination.get(), workspace::MacDestination::guestInvitation(guest::GuestExchangeMethod::code));
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::home);

    guest::OutgoingGuest joining;
    present(agent::MCPCommonOperations::Join{joining});
    EXPECT_TRUE(navigation.joiningGuest.get().has_value());
    EXPECT_EQ(activations, 3) << "each brings the window forward";

    // Another of the user's devices asking to pair brings the window forward on the page it shows.
    navigation.page.set(workspace::MacWorkspacePage::settings);
    delegate->model()->hooks().incomingPersonalPairing();
    EXPECT_EQ(activations, 4);
    EXPECT_EQ(navigation.page.get(), workspace::MacWorkspacePage::settings);
}

}  // namespace
}  // namespace vexa::app

namespace vexa::app {
namespace {

TEST_F(DelegateTest, AGuestsKeyExchangeNoticeGoesToTheHostedInvitationItAnswers) {
    gateway->setSettings({"https://push.example.test", "https://push.example.test", ""});
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    delegate->handlePushDeviceToken({0xAB, 0x01, 0xFF});
    auto& reception = *delegate->guestReception();
    // Two invitations are open at the same time. With just one, a delegate that gives the notice
    // to whichever invitation it finds would pass as well.
    const auto first = reception.addEntry(guest::GuestExchangeMethod::code, {false, ""});
    const auto second = reception.addEntry(guest::GuestExchangeMethod::qr, {false, ""});
    std::optional<keyexchange::KeyExchangeInvite> invite;
    for (const auto& entry : {first, second})
        entry.model->prepareKeyInvitation([&](const std::string& code) {
            // The assignment keeps a copy of the invite for the test and passes its value on to
            // the entry. The loop runs twice, so afterwards `invite` is the one of `second`, and
            // the offer below is made for that one.
            return *(invite = m->registrationExchange().makeInvite(keyexchange::KeyExchangeMode::guest, code,
                                                                   keyexchange::KeyRegistrationMethod::code, false));
        });
    ASSERT_TRUE(second.model->keyInvitation.get());
    // The viewer's channel offer for the second invitation, as the gateway delivers it.
    const auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(
        gateway->settings(), *invite, Uuid::random(), "channel-offer", nullptr, std::string("sealed-offer"),
        std::nullopt, m->clock()->now());
    const auto body = nlohmann::json::parse(std::string(request.body->begin(), request.body->end()));
    // The payload carries only the proof and the frame, nothing that names an entry. The delegate
    // must find the right invitation by the proof, and taking it uses it up, which is how the
    // checks below tell the two apart.
    remote->handlers.message(nlohmann::json{{"x", body.at("proof")}, {"frame", body.at("frame")}});
    MainLoop::drain();
    EXPECT_FALSE(second.model->keyInvitation.get()) << "the notice took the invitation it answers";
    EXPECT_TRUE(first.model->keyInvitation.get()) << "the other invitation is untouched";
}

// A STUN setting that cannot be used refuses the guest's notice: its invitation ends with that error
// instead of being answered without the server.
TEST_F(DelegateTest, AGuestsKeyExchangeNoticeIsRefusedWithAnUnusableSTUNSetting) {
    gateway->setSettings({"https://push.example.test", "https://push.example.test", ""});
    auto m = makeModel();
    makeDelegate(m);
    delegate->applicationDidFinishLaunching();
    MainLoop::drain();
    delegate->handlePushDeviceToken({0xAB, 0x01, 0xFF});
    // The server is switched on and given an address with a space in it, which cannot be used. The
    // setting is stored as it is; the trouble must come up when the guest's notice is answered.
    m->setUsesSTUN(true);
    m->setSTUNAddress("stun: bad");
    const auto entry = delegate->guestReception()->addEntry(guest::GuestExchangeMethod::code, {false, ""});
    std::optional<keyexchange::KeyExchangeInvite> invite;
    entry.model->prepareKeyInvitation([&](const std::string& code) {
        return *(invite = m->registrationExchange().makeInvite(keyexchange::KeyExchangeMode::guest, code,
                                                               keyexchange::KeyRegistrationMethod::code, false));
    });
    ASSERT_TRUE(invite);
    const auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(
        gateway->settings(), *invite, Uuid::random(), "channel-offer", nullptr, std::string("sealed-offer"),
        std::nullopt, m->clock()->now());
    const auto body = nlohmann::json::parse(std::string(request.body->begin(), request.body->end()));
    remote->handlers.message(nlohmann::json{{"x", body.at("proof")}, {"frame", body.at("frame")}});
    MainLoop::drain();
    // The phase shows that the invitation is over and does not keep waiting, and the message is
    // that of the settings error, so the host's user learns that the setting is to blame and not
    // the guest.
    EXPECT_EQ(entry.model->phase.get(), guest::GuestConnectionModel::Phase::ended);
    EXPECT_EQ(entry.model->exchange.errorMessage.get(), session::SettingsError().localizedDescription());
}

}  // namespace
}  // namespace vexa::app
