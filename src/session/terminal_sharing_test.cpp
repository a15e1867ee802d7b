// Terminal sharing between a viewer's and a host's session model, each on a transport the test links:
// every frame one side sends is handed to the other. The host's tabs run real shells; their pages are
// fakes whose snapshots the test answers.
#include <glib.h>
#include <gtest/gtest.h>
#include "base/testing/build_tree.h"

#include <fstream>
#include <functional>

#include "base/main_loop.h"
#include "base/strings.h"
#include "session/testing/test_support.h"
#include "terminal/local_terminal_session.h"
#include "terminal/tab_catalogue.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "terminal/testing/terminal_doubles.h"

namespace vexa::session {
namespace {

namespace frames = protocol::frames;
using protocol::TerminalFrame;
using terminal::LocalTerminalSession;
using Kind = protocol::TerminalState::Kind;

// Stands in for what surrounds a session: alerts and close requests are only recorded, and a
// request for a new tab is answered with whatever the test stored. The records grow until a test
// clears them, so a test that counts per case clears them or compares with the count before.
struct AlertHooks final : SessionHooks {
    std::vector<notifications::TerminalNotice> live;
    std::vector<Uuid> closeRequests;
    // Empty by default, so a host asked for a new tab has none to offer. A test stores the id of a
    // tab it has already started, because this hook starts no shell itself.
    std::optional<Uuid> created;
    // Read on each call, so a test can switch live alerts off in the middle of a session and on
    // again afterwards.
    bool shows = true;
    bool showsLiveTerminalAlerts() const override { return shows; }
    void liveTerminalAlert(const notifications::TerminalNotice& notice) override { live.push_back(notice); }
    void closeLocalTerminal(const Uuid& tab) override { closeRequests.push_back(tab); }
    std::optional<Uuid> createLocalTerminal() override { return created; }
};

// Keeps nothing. Its use is to be a non-null list: a tab created with it has a trusted list, while
// one from a plain startTab() has none.
struct TrustedTabs final : terminal::TrustedTerminalList {
    void registerTab(const Uuid&, pid_t, std::weak_ptr<LocalTerminalSession>) override {}
    void remove(const Uuid&) override {}
};

// Holds both ends of one connection on a shared test clock. Frames stay in the transport that sent
// them until pump() or a test moves them, so a test decides when each side hears the other. Timers
// on that clock run only when a test advances it, while the shells run in real time.
class TerminalSharingTest : public testing::SessionTest {
protected:
    // Puts both sides straight into the connected phase without any negotiation, by writing what
    // each would have learnt about the other. The terminal doubles are installed first, so that
    // they are in place before a test starts a tab.
    void SetUp() override {
        SessionTest::SetUp();
        terminal::testing::useTerminalDoubles(::vexa::testing::binaryDir());
        // GLib replaces the six X's to make a new directory and returns a string the caller owns;
        // the path copies it before it is freed.
        char* dir = g_dir_make_tmp("terminal-sharing-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        hostIdentity = testing::identityOn(clock);
        viewerIdentity = testing::identityOn(clock);
        testing::pair(*hostIdentity, *viewerIdentity);

        // The hooks go into the configuration before the model is created from it. The fixture
        // keeps its own pointers to them, so a test can read and change them while the session
        // runs.
        auto hostConfiguration = configuration(hostIdentity);
        hostConfiguration.hooks = hostHooks;
        host = SessionModel::create(hostConfiguration);
        host->identity = hostIdentity;
        auto viewerConfiguration = configuration(viewerIdentity);
        viewerConfiguration.hooks = viewerHooks;
        viewer = SessionModel::create(viewerConfiguration);
        viewer->identity = viewerIdentity;

        // The host knows its peer by the viewer's fingerprint, the same one allow() files
        // permissions under. With another fingerprint here the permissions a test grants would not
        // apply to this session.
        testing::exchangeState(*host).peerFingerprint.set(viewerIdentity->fingerprint());
        host->setAnsweredPeerForTesting(viewerIdentity->fingerprint());
        enter(*host, Phase::connected);
        testing::sharingOf(*host).terminalChannelReady().set(true);

        // The viewer is the connecting side. It gets the host's fingerprint twice, as the peer it
        // opened the session for and in the signaling keys. Both have to name the paired host
        // before the session counts as connected to its paired peer.
        testing::exchangeState(*viewer).isConnectingToPeer.set(true);
        testing::exchangeState(*viewer).peerFingerprint.set(hostIdentity->fingerprint());
        pairing::ConnectionSignaling keys;
        keys.local.fingerprint = viewerIdentity->fingerprint();
        keys.peer.fingerprint = hostIdentity->fingerprint();
        testing::exchangeState(*viewer).signalingKeys = keys;
        enter(*viewer, Phase::connected);
        testing::sharingOf(*viewer).terminalChannelReady().set(true);
    }
    // The order matters: the models go first, so that closing the tabs finds no session to inform.
    // The loop is then drained while the doubles are still installed, and the directory the shells
    // use as their home is removed after the shells are closed.
    void TearDown() override {
        host.reset();
        viewer.reset();
        for (auto& tab : tabs) tab->close("terminal.closed.message", false);
        tabs.clear();
        MainLoop::drain();
        terminal::testing::stopUsingTerminalDoubles();
        std::filesystem::remove_all(home);
        SessionTest::TearDown();
    }

    // Changes the host's stored permissions for the viewer, which a running session takes up at
    // once. A failed assertion leaves only this helper, not the test that called it.
    void allow(bool access, bool input) {
        ASSERT_TRUE(host->updateTerminalPeople(viewerIdentity->fingerprint(),
                                               notifications::deviceChanges::terminalAccess(access, input)));
    }
    // Starts a shell and appends its tab to `tabs`. The host does not offer the tab until share()
    // hands over the list, so a tab started after share() stays unknown to it until the next call.
    std::shared_ptr<LocalTerminalSession> startTab(std::shared_ptr<terminal::TrustedTerminalList> trusted = nullptr) {
        auto tab = LocalTerminalSession::create(home, std::move(trusted));
        // Defaults and clock are set before start(), so the tab already runs on in-memory settings
        // and on the test clock when its shell begins.
        tab->setDefaults(UserDefaults::inMemory());
        tab->setClock(clock);
        // A small fixed environment keeps the shell's behaviour independent of the user who runs
        // the test: the search path, home, shell and prompt are all given here.
        tab->start(terminal::Environment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/sh"}, {"PS1", "$ "}});
        EXPECT_EQ(tab->state()->kind, Kind::active);
        tabs.push_back(tab);
        return tab;
    }
    // Hands over the whole list, not the additions; a tab left out would count as closed. The
    // `true` says the workspace has room for another tab.
    void share() { testing::sharingOf(*host).setLocalTerminals(tabs, true); }

    // Takes the frames out and leaves the queue empty, so no frame is handed over or counted
    // twice.
    static std::vector<TerminalFrame> decoded(std::vector<TerminalFrame>& sent) { return std::exchange(sent, {}); }
    // Hands every frame each side sent to the other until both are quiet; answers the host pages'
    // snapshots with `screen` on the way.
    void pump() {
        // The limit keeps two sides that go on answering each other from hanging the test.
        // Normally a round in which neither side has sent anything ends the exchange much earlier.
        for (int round = 0; round < 200; ++round) {
            MainLoop::drain();
            for (auto& tab : tabs) answerSnapshots(*tab);
            // Both queues are taken before either is delivered. An answer to a frame of this round
            // therefore travels in the next one, whichever side is served first.
            auto fromHost = decoded(transportOf(*host).terminalFrames);
            auto fromViewer = decoded(transportOf(*viewer).terminalFrames);
            if (fromHost.empty() && fromViewer.empty()) return;
            for (auto& f : fromHost) {
                // Recorded before delivery, so the log keeps the order of sending. Frames a test
                // takes from the transport itself do not appear here unless it stores them.
                hostSent.push_back(f);
                transportOf(*viewer).emit(testing::terminalFrame(f));
            }
            for (auto& f : fromViewer) {
                viewerSent.push_back(f);
                transportOf(*host).emit(testing::terminalFrame(f));
            }
        }
    }
    // Plays the page of a host tab. Without a waiting snapshot the queue is left untouched, since
    // taking updates from it would lose output that a later look might need.
    void answerSnapshots(LocalTerminalSession& tab) {
        auto& pending = tab.display()->pending();
        if (std::ranges::none_of(
                pending, [](const auto& u) { return u.kind == terminal::TerminalDisplay::Update::Kind::snapshot; }))
            return;
        // Takes the queue in order up to its end. Output ahead of or behind a snapshot is dropped,
        // and each snapshot is completed with the same `screen` text, not with what the shell
        // printed.
        while (auto next = tab.display()->takeNext())
            if (next->kind == terminal::TerminalDisplay::Update::Kind::snapshot) next->completion(bytesOf(screen));
    }
    // Runs the loop, linking both sides, until `done` holds or the time (in seconds) passed.
    bool pumpUntil(const std::function<bool()>& done, double seconds = 10) {
        // The limit is real time in microseconds, so 1.5 seconds become 1500000. The test clock
        // would not do, because the shells are real processes and it moves only when a test
        // advances it.
        const auto until = g_get_monotonic_time() + gint64(seconds * 1e6);
        while (g_get_monotonic_time() < until) {
            pump();
            if (done()) return true;
            // The loop is polled without blocking, and the two-millisecond sleep gives the shells
            // time to produce output between polls.
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        // Asks once more after the deadline, so a condition that became true during the last sleep
        // still counts.
        return done();
    }
    // Joins the output still queued for a page without taking it, so asking repeatedly changes
    // nothing. Other kinds of update are skipped.
    static std::string shown(const terminal::TerminalDisplay& display) {
        std::string text;
        for (const auto& u : display.pending())
            if (u.kind == terminal::TerminalDisplay::Update::Kind::output) text.append(u.bytes.begin(), u.bytes.end());
        return text;
    }
    // Picks the frames of one type out of the log, in the order they were sent. It sees only what
    // pump() has moved or a test has stored, so pump first, and clear `hostSent` before a step
    // whose frames are to be counted.
    template <typename T>
    std::vector<T> sentByHost() const {
        std::vector<T> out;
        for (const auto& f : hostSent)
            if (auto c = f.as<T>()) out.push_back(*c);
        return out;
    }
    // Opens the primary terminal at 80 columns by 24 rows without naming a tab, then waits until
    // it is active. A failed wait ends only this helper; the message then gives the state and its
    // text.
    void openOnViewer() {
        testing::sharingOf(*viewer).openRemoteTerminal(80, 24);
        ASSERT_TRUE(pumpUntil([&] {
            return testing::sharingOf(*viewer).primaryTerminal()->state.get().kind == Kind::active;
        })) << "state "
            << int(testing::sharingOf(*viewer).primaryTerminal()->state.get().kind) << " "
            << testing::sharingOf(*viewer).primaryTerminal()->state.get().message;
    }

    std::filesystem::path home;
    // Text that no shell prints in these tests, so finding it on the viewer proves that it came
    // through a snapshot.
    std::string screen = "host screen\r\n";
    std::shared_ptr<pairing::PairingIdentity> hostIdentity, viewerIdentity;
    std::shared_ptr<AlertHooks> hostHooks = std::make_shared<AlertHooks>();
    std::shared_ptr<AlertHooks> viewerHooks = std::make_shared<AlertHooks>();
    std::shared_ptr<SessionModel> host, viewer;
    // Keeps the shells alive for the whole test. The order counts: a viewer that opens without
    // choosing gets the first entry.
    std::vector<std::shared_ptr<LocalTerminalSession>> tabs;
    // `hostSent` is the log behind sentByHost(). Tests clear it to start a new count, or replace
    // it with frames they took from the transport themselves.
    std::vector<TerminalFrame> hostSent, viewerSent;
};

// Follows one viewer through a whole visit: the catalogue arrives, the first tab is attached, its
// screen is shown, and input and size reach the real shell.
TEST_F(TerminalSharingTest, TheViewerListsOpensTypesAndResizesTheHostsTab) {
    allow(true, true);
    startTab();
    startTab();
    share();
    openOnViewer();
    const auto& catalogue = testing::sharingOf(*viewer).remoteTerminalTabs().get();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[0].id, tabs[0]->id());
    auto primary = testing::sharingOf(*viewer).primaryTerminal();
    EXPECT_EQ(primary->tabID.get(), tabs[0]->id());
    EXPECT_TRUE(testing::sharingOf(*viewer).remoteTerminalInputAllowed().get());
    EXPECT_TRUE(testing::sharingOf(*host).remoteTerminalAttached().get());
    EXPECT_TRUE(pumpUntil([&] { return shown(*primary->display()).find("host screen") != std::string::npos; }))
        << "the joining viewer starts from the host page's snapshot";

    // The terminal echoes the typed line, but that holds the expression and not its value. Only a
    // shell that ran the command prints 42, and the terminal turns its line feed into a carriage
    // return and a line feed.
    testing::sharingOf(*viewer).sendRemoteTerminalInput(bytesOf("echo $((6*7))\n"), primary);
    EXPECT_TRUE(pumpUntil([&] { return shown(*primary->display()).find("42\r\n") != std::string::npos; }))
        << shown(*primary->display());

    // The size is given as columns, then rows, while `stty size` prints rows first. So 100 by 30
    // shows up as "30 100", read from the shell's own terminal rather than from the viewer's
    // state.
    primary->resize(100, 30);
    testing::sharingOf(*viewer).sendRemoteTerminalInput(bytesOf("stty size\n"), primary);
    EXPECT_TRUE(pumpUntil([&] { return shown(*primary->display()).find("30 100") != std::string::npos; }))
        << shown(*primary->display());
}

// Checks the views given to the windows: asking again for the same attachment returns the same
// object, so callers can compare views by pointer, and a released attachment can no longer be
// found by its tab.
TEST_F(TerminalSharingTest, ItsFaceShowsEachAttachmentAsOneViewThatOutlivesNothing) {
    allow(true, true);
    startTab();
    startTab();
    share();
    openOnViewer();
    auto& face = testing::sharingOf(*viewer).face();
    // A copy and not a reference, so the entries used further down stay as they are when the
    // viewer's list changes.
    const auto catalogue = face.remoteTerminalTabs().get();
    ASSERT_EQ(catalogue.size(), 2u);
    auto primary = face.primaryTerminal();
    EXPECT_EQ(face.primaryTerminal(), primary);
    EXPECT_EQ(face.activeTerminal(tabs[0]->id()), primary) << "the windows and the agent share one view";

    auto window = face.openWindowTerminal();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->tabID().get(), std::nullopt) << "a further attachment shows nothing until opened";
    window->open(catalogue[1]);
    ASSERT_TRUE(pumpUntil([&] { return window->state().get().kind == Kind::active; }));
    EXPECT_EQ(face.activeTerminal(tabs[1]->id()), window);
    window->sendInput(bytesOf("echo $((6*7))\n"));
    EXPECT_TRUE(pumpUntil([&] { return shown(*window->display()).find("42\r\n") != std::string::npos; }));

    // Releasing a window's terminal has to end its attachment on the host too. Of the two hosted
    // ones the primary's is left, which the count of one shows.
    face.releaseWindowTerminal(window);
    pump();
    EXPECT_EQ(testing::sharingOf(*host).hostedTerminals().size(), 1u);
    EXPECT_FALSE(face.activeTerminal(tabs[1]->id()));

    // The primary differs from a window's terminal: it is emptied rather than given up, so it
    // returns to idle without a tab and can still be reached afterwards.
    primary->detachAndReset(true);
    pump();
    EXPECT_EQ(primary->tabID().get(), std::nullopt);
    EXPECT_EQ(primary->state().get().kind, Kind::idle);
    EXPECT_TRUE(testing::sharingOf(*host).hostedTerminals().empty());
    EXPECT_EQ(face.primaryTerminal(), primary) << "the primary's view stays with its attachment";

    // A view a window still holds does nothing once its session is gone.
    viewer.reset();
    // Runs what the destroyed session left in the loop before the views are used. The two calls
    // below have no result to check; the test passes if they return, since both views now outlive
    // the session behind them.
    MainLoop::drain();
    primary->sendInput(bytesOf("x"));
    window->sendInput(bytesOf("x"));
}

// The viewer may look at the tabs in both cases, so a difference between them comes from the input
// permission alone.
TEST_F(TerminalSharingTest, TabCreationAndClosingNeedInputPermission) {
    struct Case {
        const char* name;
        bool input;
        bool closed;  // the host's workspace is asked to close the tab
        bool created;
    };
    const Case cases[] = {{"with input", true, true, true}, {"view only", false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        allow(true, c.input);
        // The first case starts two tabs and the second adds one more. The hook only records the
        // close request, so the first tab is still running in the second case and can be asked for
        // again.
        if (tabs.empty()) startTab();
        auto extra = startTab();
        share();
        // The host's answer to a creation request is prepared in both cases. In the view-only case
        // an id is thus available, and the viewer gets none because the request is refused.
        hostHooks->created = extra->id();
        hostHooks->closeRequests.clear();
        // Drops the attachment of the case before, so that the next opening happens under the
        // permissions just set.
        testing::sharingOf(*viewer).closeRemoteTerminal();
        pump();
        openOnViewer();
        EXPECT_EQ(testing::sharingOf(*viewer).canCreateRemoteTab(), c.created);
        std::optional<Uuid> opened;
        // The callback runs with the new tab's id only on success, so `opened` stays empty after a
        // refusal.
        testing::sharingOf(*viewer).createRemoteTab(TabCreationDestination{[&](const Uuid& tab) { opened = tab; }});
        pump();
        EXPECT_EQ(opened.has_value(), c.created);
        testing::sharingOf(*viewer).closeRemoteTab(tabs[0]->id());
        pump();
        // One of two things happens: the host's workspace is asked once, or the viewer is left
        // with an error to show. The flag is negated in the second check for that reason.
        EXPECT_EQ(hostHooks->closeRequests.size(), c.closed ? 1u : 0u);
        EXPECT_EQ(testing::sharingOf(*viewer).remoteTabClosureError().get().has_value(), !c.closed);
    }
}

// Sends attach requests to the host as frames, without the viewer's model, so that requests the
// model might not make can be tried too. Each refusal must come back as an end of exactly the
// requested id with the expected key.
TEST_F(TerminalSharingTest, AttachRefusalsCarryTheirKeys) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<frames::OpenTab()> request;
        std::optional<std::string> reason;  // none: attached
    };
    // Delivers a request as if the peer had sent it. The answer stays in the host's transport
    // until the loop below moves or reads it.
    auto open = [&](const frames::OpenTab& request) {
        transportOf(*host).emit(testing::terminalFrame(TerminalFrame(request)));
    };
    // Shared by two cases: the first attaches under this id and the next closes it again, so the
    // id has to be known to both.
    const Uuid second = Uuid::random();
    std::vector<Uuid> twenty;
    // The cases run in this order and build on each other, since permissions, tabs and attachments
    // carry over. Moving or removing one changes what the later ones find.
    const Case cases[] = {
        {"terminal not allowed", [&] { allow(false, false); },
         [&] { return frames::OpenTab{Uuid::random(), tabs[0]->id(), 80, 24, true, true}; },
         "terminal.remote.control.permission.hint"},
        {"no such tab", [&] { allow(true, true); },
         [&] { return frames::OpenTab{Uuid::random(), Uuid::random(), 80, 24, true, true}; },
         "terminal.remote.not.open"},
        {"the tab is shown already",
         [&] {
             allow(true, true);
             // Puts an attachment of this same session on the first tab. The request that follows
             // has a new id but the same tab, so it is the tab that is taken, not the id.
             transportOf(*host).emit(
                 testing::terminalFrame(TerminalFrame(frames::OpenTab{second, tabs[0]->id(), 80, 24, true, true})));
         },
         [&] { return frames::OpenTab{Uuid::random(), tabs[0]->id(), 80, 24, true, true}; },
         "terminal.split.unavailable"},
        {"another viewer shows the tab and this one cannot share its size",
         [&] {
             // The session's own attachment is closed again, because with it the request would be
             // refused as in the case before. The attachment added directly on the tab then plays
             // a viewer from another session.
             open(frames::OpenTab{second, tabs[0]->id(), 80, 24, true, true});
             transportOf(*host).emit(testing::terminalFrame(TerminalFrame(frames::Close{second})));
             tabs[0]->addRemoteAttachment(Uuid::random(), true, false, LocalTerminalSession::Grid{80, 24},
                                          [](const LocalTerminalSession::RemoteUpdate&) {});
         },
         [&] { return frames::OpenTab{Uuid::random(), tabs[0]->id(), 80, 24, false, true}; },
         "terminal.tab.protocol.update"},
        {"twenty attachments already",
         [&] {
             while (tabs.size() < 21) startTab();
             // With 21 tabs, those at 1 to 20 take one attachment each and fill the limit. The tab
             // at 0 has none of this session's, so the next request fails on the number of
             // attachments and not on its tab.
             share();
             for (std::size_t i = 1; i <= 20; ++i) {
                 twenty.push_back(Uuid::random());
                 open(frames::OpenTab{twenty.back(), tabs[i]->id(), 80, 24, true, true});
             }
             // A failure here leaves only this lambda, and the loop goes on with the case.
             ASSERT_EQ(testing::sharingOf(*host).hostedTerminals().size(), 20u);
         },
         [&] { return frames::OpenTab{Uuid::random(), tabs[0]->id(), 80, 24, true, true}; },
         "terminal.split.unavailable"},
        {"one of the twenty ended",
         [&] { transportOf(*host).emit(testing::terminalFrame(TerminalFrame(frames::Close{twenty[0]}))); },
         [&] { return frames::OpenTab{Uuid::random(), tabs[0]->id(), 80, 24, true, true}; }, std::nullopt},
    };
    // The first tab has to exist before the loop, because the lambdas index `tabs` when they are
    // called.
    startTab();
    share();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preparation is pumped until quiet and its frames are forgotten, so the answer read
        // below belongs to the request alone.
        c.arrange();
        pump();
        hostSent.clear();
        // Built once and kept: each call makes a new random id, and the answer is matched against
        // this one.
        const auto request = c.request();
        transportOf(*host).emit(testing::terminalFrame(TerminalFrame(request)));
        // Only the loop runs here. pump() would move the answer on to the viewer, and the
        // transport read next would be empty.
        MainLoop::drain();
        auto sent = decoded(transportOf(*host).terminalFrames);
        std::optional<std::string> reason;
        for (const auto& f : sent)
            if (auto ended = f.as<frames::Ended>(); ended && ended->id == request.id) reason = ended->reason;
        // Both ways of telling have to agree: a refusal names its key and leaves nothing attached,
        // while an accepted request has no reason and is hosted.
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(testing::sharingOf(*host).hostedTerminals().contains(request.id), !c.reason.has_value());
    }
}

// Takes the permissions away in two steps from a viewer with two open attachments. Losing input
// leaves both attached but not writable; losing access ends them, with one end sent for each.
TEST_F(TerminalSharingTest, ChangedPermissionsReachLiveAttachments) {
    allow(true, true);
    startTab();
    startTab();
    share();
    openOnViewer();
    auto split = testing::sharingOf(*viewer).openWindowTerminal();
    ASSERT_TRUE(split) << "the host allows more than one attachment";
    split->open(tabs[1]->id());
    ASSERT_TRUE(pumpUntil([&] { return split->state.get().kind == Kind::active; }));
    ASSERT_EQ(testing::sharingOf(*host).hostedTerminals().size(), 2u);

    hostSent.clear();
    allow(true, false);  // input withdrawn: both stay, read-only on their shells
    pump();
    EXPECT_EQ(testing::sharingOf(*host).hostedTerminals().size(), 2u);
    for (const auto& tab : tabs)
        for (const auto& [id, attachment] : tab->remoteAttachments()) EXPECT_FALSE(attachment.writable);
    EXPECT_FALSE(testing::sharingOf(*viewer).remoteTerminalInputAllowed().get());
    EXPECT_TRUE(sentByHost<frames::Ended>().empty());

    // Goes straight to the host's transport, past the viewer's model, which already knows that
    // input is not allowed. This way it is the host's own check that is tested.
    transportOf(*host).emit(testing::terminalFrame(TerminalFrame(
        frames::Input{*testing::sharingOf(*viewer).primaryTerminal()->id(), bytesOf("echo refused$((1+1))\n")})));
    // The condition never holds, so this simply runs both sides for 1.5 seconds. The time is
    // needed because an absence is checked next: a shell that did get the line needs a moment to
    // print "refused2".
    pumpUntil([] { return false; }, 1.5);
    EXPECT_EQ(shown(*testing::sharingOf(*viewer).primaryTerminal()->display()).find("refused2"), std::string::npos)
        << "input the host refused never reaches the shell";

    allow(false, false);  // access withdrawn: both end
    pump();
    EXPECT_TRUE(testing::sharingOf(*host).hostedTerminals().empty());
    // Ending only one of the two attachments, or ending one twice, would change this count.
    const auto ended = sentByHost<frames::Ended>();
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& e : ended) EXPECT_EQ(e.reason, "control.remote.permission.revoked");
    // The empty catalogue that follows leaves the primary with nothing to show and the window idle.
    EXPECT_EQ(testing::sharingOf(*viewer).primaryTerminal()->state.get(),
              protocol::TerminalState::closed(localized("terminal.shared.sessions.unavailable")));
    EXPECT_EQ(split->state.get().kind, Kind::idle);
    EXPECT_FALSE(split->id());
}

// Access needs the stored permission, a connected phase and the right peer together. The
// permission is granted once and stays, so the later cases fail on the session's state alone.
TEST_F(TerminalSharingTest, OnlyAConnectedSessionWithAPairedDeviceGetsAccess) {
    allow(true, true);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool allowed;
    };
    const Case cases[] = {
        {"connected and allowed", [] {}, true},
        {"not connected", [&] { host->phase.set(Phase::connecting); }, false},
        {"a peer of another registration",
         [&] {
             // The case before left the session connecting. Without putting the phase back, this
             // case would be refused for that and would say nothing about the peer.
             host->phase.set(Phase::connected);
             host->setAnsweredPeerForTesting(testing::identityOn(clock)->fingerprint());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The permissions are worked out again by hand, so that the result follows from the state
        // just arranged.
        host->applyTerminalPermissions();
        EXPECT_EQ(testing::sharingOf(*host).allowRemoteTerminal().get(), c.allowed);
    }
}

// Both sides read the same frame type, so each has to tell which cases are meant for it. Every
// frame here is well formed but sent to the side that should not act on it, or names an attachment
// nobody has.
TEST_F(TerminalSharingTest, FramesSentToTheWrongSideAreDropped) {
    allow(true, true);
    startTab();
    share();
    // Sends off what sharing the tab caused, so that both queues are empty and a frame found later
    // can only be an answer to one of the stray ones.
    pump();
    const Uuid unknown = Uuid::random();
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = tabs[0]->id();
    protocol::TerminalTabInfo entry;
    entry.id = tabs[0]->id();
    entry.title = "sh";
    // Appears in both lists, as neither side has asked for a tab's details here.
    const frames::TabDetails details{tabs[0]->id(), protocol::TerminalTabDetails{"sh", std::nullopt}};
    // Every case a host handles, and the attachment cases for no attachment of the viewer's.
    const TerminalFrame toViewer[] = {frames::CreateTab{Uuid::random()},
                                      frames::RequestTabs{},
                                      frames::Input{unknown, bytesOf("x")},
                                      frames::CloseTab{tabs[0]->id()},
                                      frames::AlertSubscription{Uuid::random(), std::nullopt},
                                      frames::AlertResult{Uuid::random(), true},
                                      frames::RequestAlertTabs{},
                                      frames::RequestPermission{true, true, std::nullopt},
                                      details,
                                      frames::OpenTab{unknown, tabs[0]->id(), 80, 24, true, true},
                                      frames::OutputConsumed{unknown, 1},
                                      frames::Resize{unknown, 100, 30},
                                      frames::TakeSizeControl{unknown, 100, 30},
                                      frames::Close{unknown},
                                      frames::Opened{unknown},
                                      frames::Appearance{unknown, {}},
                                      frames::OutputFlow{unknown},
                                      frames::Output{unknown, bytesOf("x")},
                                      frames::Grid{unknown, 100, 30},
                                      frames::SizeControl{unknown, true, true},
                                      frames::Ended{unknown, "x"}};
    // One frame at a time with the loop drained after each, so a reply or a changed state is
    // reported with the name of the frame that caused it.
    for (const auto& f : toViewer) {
        transportOf(*viewer).emit(testing::terminalFrame(f));
        MainLoop::drain();
        EXPECT_TRUE(transportOf(*viewer).terminalFrames.empty()) << f.caseName();
        EXPECT_EQ(testing::sharingOf(*viewer).primaryTerminal()->state.get(), protocol::TerminalState::idle())
            << f.caseName();
    }
    // Every case a viewer handles.
    const TerminalFrame toHost[] = {frames::Tabs{{}, false, true},
                                    frames::Tabs{{entry}, false, true},
                                    frames::Permission{false, {}, {}, {}, {}},
                                    frames::Output{unknown, bytesOf("x")},
                                    frames::Ended{unknown, "x"},
                                    frames::AlertResult{Uuid::random(), false},
                                    frames::LiveAlert{notice},
                                    details,
                                    frames::TabCreated{Uuid::random(), tabs[0]->id()},
                                    frames::TabCloseRejected{tabs[0]->id()},
                                    frames::Opened{unknown},
                                    frames::Appearance{unknown, {}},
                                    frames::OutputFlow{unknown},
                                    frames::Grid{unknown, 100, 30},
                                    frames::SizeControl{unknown, true, true}};
    // Kept for comparison, because one of the frames below carries a permission of `false`. A host
    // that took it for its own setting would withdraw the access granted above.
    const bool allowedBefore = testing::sharingOf(*host).allowRemoteTerminal().get();
    for (const auto& f : toHost) {
        transportOf(*host).emit(testing::terminalFrame(f));
        MainLoop::drain();
        EXPECT_TRUE(transportOf(*host).terminalFrames.empty()) << f.caseName();
    }
    EXPECT_EQ(testing::sharingOf(*host).allowRemoteTerminal().get(), allowedBefore);
    // The single frames left no answer, and these checks look for effects that would have stayed
    // silent: an attachment, a request to close the tab, a catalogue stored on the viewer or an
    // alert shown there.
    EXPECT_TRUE(testing::sharingOf(*host).hostedTerminals().empty());
    EXPECT_FALSE(testing::sharingOf(*host).remoteRequestedTerminalTabs());
    EXPECT_TRUE(hostHooks->closeRequests.empty());
    EXPECT_FALSE(testing::sharingOf(*viewer).remoteTerminalTabsAvailable().get());
    EXPECT_TRUE(testing::sharingOf(*viewer).remoteTerminalTabs().get().empty());
    EXPECT_TRUE(viewerHooks->live.empty());
}

// Without the feature a session never opens the terminal channel: it neither answers nor acts on a
// frame, even for a peer that may use its tabs.
TEST_F(TerminalSharingTest, ASessionWithoutTerminalSharingNeverOpensItsChannel) {
    // Granted through the fixture's host. The session made below uses the same identity, and its
    // peer is this viewer, so a missing permission is not what keeps it quiet.
    allow(true, true);
    startTab();
    auto c = configuration(hostIdentity);
    c.features.clear();
    auto bare = SessionModel::create(c);
    bare->identity = hostIdentity;
    testing::exchangeState(*bare).peerFingerprint.set(viewerIdentity->fingerprint());
    bare->setAnsweredPeerForTesting(viewerIdentity->fingerprint());
    enter(*bare, Phase::connected);
    // There is no sharing object to ask, so the rest of the test watches the transport alone.
    ASSERT_FALSE(TerminalSharing::of(*bare));

    auto& transport = transportOf(*bare);
    // Plays the whole life of a terminal channel: it opens, frames arrive and it closes. Each step
    // has to pass without effect.
    transport.emit(testing::terminalOpened());
    const TerminalFrame frames[] = {frames::RequestPermission{true, true, std::nullopt}, frames::RequestTabs{},
                                    frames::OpenTab{Uuid::random(), tabs[0]->id(), 80, 24, true, true},
                                    frames::CloseTab{tabs[0]->id()}};
    for (const auto& f : frames) transport.emit(testing::terminalFrame(f));
    transport.emit(testing::terminalClosed());
    MainLoop::drain();
    EXPECT_TRUE(transport.terminalFrames.empty()) << "no permission, catalogue or refusal";
    EXPECT_TRUE(hostHooks->closeRequests.empty());
}

// A connection that ends takes the feature's state with it: neither side stays attached.
TEST_F(TerminalSharingTest, AnEndedConnectionLeavesNoAttachmentOnEitherSide) {
    allow(true, true);
    startTab();
    startTab();
    share();
    openOnViewer();
    auto window = testing::sharingOf(*viewer).openWindowTerminal();
    ASSERT_TRUE(window);
    window->open(tabs[1]->id());
    ASSERT_TRUE(pumpUntil([&] { return window->state.get().kind == Kind::active; }));
    ASSERT_EQ(testing::sharingOf(*host).hostedTerminals().size(), 2u);

    // The two sides get different events on purpose, a disconnect and a failure. Both have to lead
    // to the ended phase and to the same clearing up.
    transportOf(*host).emit(testing::event(TransportEvent::Kind::disconnected));
    transportOf(*viewer).emit(testing::event(TransportEvent::Kind::failed));
    // The loop is drained without pumping, so no closing frame passes between the sides. Each has
    // to clear its attachments by itself, as it must when the connection is really gone.
    MainLoop::drain();
    ASSERT_EQ(host->phase.get(), Phase::ended);
    ASSERT_EQ(viewer->phase.get(), Phase::ended);
    EXPECT_TRUE(testing::sharingOf(*host).hostedTerminals().empty());
    EXPECT_FALSE(testing::sharingOf(*host).remoteTerminalAttached().get());
    EXPECT_FALSE(testing::sharingOf(*host).terminalChannelReady().get());
    EXPECT_FALSE(testing::sharingOf(*viewer).primaryTerminal()->id());
    EXPECT_FALSE(window->id());
    // The session has let go of the window's attachment, but the local `window` still owns it, so
    // its emptied state can be read below.
    EXPECT_TRUE(testing::sharingOf(*viewer).windowTerminals().empty());
    EXPECT_FALSE(testing::sharingOf(*viewer).remoteTerminalRequested());
    // The main terminal stays the main one, emptied as a released one is: no tab, idle, no grid.
    for (const auto& attachment : {testing::sharingOf(*viewer).primaryTerminal(), window}) {
        EXPECT_FALSE(attachment->tabID.get());
        EXPECT_EQ(attachment->state.get(), protocol::TerminalState::idle());
        EXPECT_FALSE(attachment->stableGrid);
    }
}

// Sends the host frames for an attachment id it does not have, while a real attachment is open.
// They must neither disturb that attachment nor close the channel.
TEST_F(TerminalSharingTest, FramesForAnUnknownAttachmentAreIgnoredAndTheViewerIsStillServed) {
    allow(true, true);
    startTab();
    share();
    openOnViewer();
    auto primary = testing::sharingOf(*viewer).primaryTerminal();
    const Uuid attachment = *primary->id();
    const Uuid unknown = Uuid::random();
    // One frame for each thing a viewer can ask about an open attachment. The input would print
    // "stray5" if it reached the shell, since the sum is worked out there.
    const TerminalFrame stray[] = {
        frames::Input{unknown, bytesOf("echo stray$((2+3))\n")},
        frames::Resize{unknown, 33, 11},
        frames::OutputConsumed{unknown, 4096},
        frames::TakeSizeControl{unknown},
        frames::Close{unknown},
    };
    for (const auto& f : stray) {
        SCOPED_TRACE(f.caseName());
        transportOf(*host).emit(testing::terminalFrame(f));
        pump();
        EXPECT_TRUE(testing::sharingOf(*viewer).terminalChannelReady().get());
        EXPECT_TRUE(testing::sharingOf(*host).terminalChannelReady().get());
        EXPECT_TRUE(testing::sharingOf(*host).hostedTerminals().contains(attachment))
            << "the viewer's own attachment stays";
        // The stray resize asks for 33 by 11, so an unchanged 80 by 24 shows that it was not
        // applied to the only tab either.
        EXPECT_EQ(tabs[0]->terminalGrid(), (LocalTerminalSession::Grid{80, 24}));
    }
    EXPECT_TRUE(sentByHost<frames::Ended>().empty());
    testing::sharingOf(*viewer).sendRemoteTerminalInput(bytesOf("echo $((6*7))\n"), primary);
    EXPECT_TRUE(pumpUntil([&] { return shown(*primary->display()).find("42\r\n") != std::string::npos; }))
        << shown(*primary->display());
    EXPECT_EQ(shown(*primary->display()).find("stray5"), std::string::npos) << "stray input reached no shell";
}

// A catalogue may arrive in several parts, and both faults here show only when the parts are taken
// together: too many entries in all, and an id that comes back in a later part. Either one closes
// the viewer's channel.
TEST_F(TerminalSharingTest, ABadCatalogueFailsTheChannelWithItsKey) {
    struct Case {
        const char* name;
        std::vector<frames::Tabs> parts;
        std::string key;
    };
    auto entries = [](std::size_t count) {
        std::vector<protocol::TerminalTabInfo> tabs;
        for (std::size_t i = 0; i < count; ++i) {
            protocol::TerminalTabInfo info;
            info.id = Uuid::random();
            // Numbers run from 1 to 48 and start again: entry 0 gets 1, entry 47 gets 48 and entry
            // 48 would get 1. The ids are random, so apart from the deliberate repetition no entry
            // clashes with another.
            info.number = int(i % 48) + 1;
            info.title = "sh";
            tabs.push_back(info);
        }
        return tabs;
    };
    std::vector<frames::Tabs> tooMany;
    // Adds parts of 48 until at least 4097 entries are there. 85 parts hold 4080, so an 86th is
    // added and the total is 4128; the bound is first passed within the last part.
    for (std::size_t sent = 0; sent < 4097; sent += 48) tooMany.push_back({entries(48), true, false});
    auto repeated = entries(2);
    const Case cases[] = {
        {"4097 entries", tooMany, "terminal.remote.tab.list.too.large"},
        {"one id twice",
         {{{repeated[0]}, true, false}, {{repeated[0]}, false, false}},
         "terminal.remote.tab.list.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before closed the channel and the primary terminal. Both are put back, so that
        // the checks below see what this case did.
        testing::sharingOf(*viewer).terminalChannelReady().set(true);
        testing::sharingOf(*viewer).primaryTerminal()->state.set(protocol::TerminalState::idle());
        for (const auto& part : c.parts) {
            // Stops at the first part that fails the channel, as nothing more would arrive on a
            // closed one.
            if (!testing::sharingOf(*viewer).terminalChannelReady().get()) break;
            transportOf(*viewer).emit(testing::terminalFrame(TerminalFrame(part)));
        }
        MainLoop::drain();
        EXPECT_FALSE(testing::sharingOf(*viewer).terminalChannelReady().get());
        EXPECT_EQ(testing::sharingOf(*viewer).primaryTerminal()->state.get(),
                  protocol::TerminalState::closed(localized(c.key)));
    }
}

// Two rules are checked on the same clock: an id is delivered once, and at most 24 alerts are
// delivered within 60 seconds.
TEST_F(TerminalSharingTest, LiveAlertsAreDeliveredOnceWithinTheirWindow) {
    // Set directly in place of a permission frame from the host, since the alerts are handed to
    // the viewer without the host taking part.
    testing::sharingOf(*viewer).remoteTerminalAllowed().set(true);
    auto alert = [&](Uuid id) {
        protocol::TerminalNotice notice;
        notice.id = id;
        notice.tab = Uuid::random();
        notice.status = protocol::TerminalProgramStatus::done;
        transportOf(*viewer).emit(testing::terminalFrame(TerminalFrame(frames::LiveAlert{notice})));
        MainLoop::drain();
    };
    const Uuid first = Uuid::random();
    alert(first);
    alert(first);
    EXPECT_EQ(viewerHooks->live.size(), 1u) << "a repeated id is dropped";
    // One alert is already delivered, so 23 more make 24. The repeated one did not use up a place,
    // or the last of these would be missing.
    for (int i = 0; i < 23; ++i) alert(Uuid::random());
    EXPECT_EQ(viewerHooks->live.size(), 24u);
    alert(Uuid::random());
    EXPECT_EQ(viewerHooks->live.size(), 24u) << "a 25th within 60 s is dropped";
    // Exactly 60 seconds are enough to end the window. After that the old id is forgotten and
    // there is room again, so the first alert counts as new.
    clock->advance(std::chrono::seconds(60));
    alert(first);
    EXPECT_EQ(viewerHooks->live.size(), 25u) << "after the window the same id is delivered again";
}

// A live alert is shown only from the paired peer this viewer verified, to a device that shows such alerts.
TEST_F(TerminalSharingTest, LiveAlertsComeOnlyFromTheVerifiedPairedPeerOfTheSession) {
    testing::sharingOf(*viewer).remoteTerminalAllowed().set(true);
    // A reference into the session's own keys, so a change made by a case takes effect at once.
    // Restoring them assigns through it and keeps it valid.
    auto& keys = *testing::exchangeState(*viewer).signalingKeys;
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the verified keys are another device's", [&] { keys.peer.fingerprint = std::string(32, 'A'); }},
        {"the session was opened for another device",
         [&] { testing::exchangeState(*viewer).peerFingerprint.set(std::string(32, 'B')); }},
        {"the peer is no longer paired", [&] { viewerIdentity->forgetPeerData(hostIdentity->fingerprint(), false); }},
        {"this device shows no live alerts", [&] { viewerHooks->shows = false; }},
    };
    auto alert = [&] {
        protocol::TerminalNotice notice;
        notice.id = Uuid::random();
        notice.tab = Uuid::random();
        notice.status = protocol::TerminalProgramStatus::done;
        transportOf(*viewer).emit(testing::terminalFrame(TerminalFrame(frames::LiveAlert{notice})));
        MainLoop::drain();
    };
    // The starting point has to hold, or the cases would find no access for some other reason than
    // the change they make.
    ASSERT_TRUE(testing::sharingOf(*viewer).isConnectedToPairedPeer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case breaks one condition and everything is put back afterwards, so the cases do
        // not depend on each other. A new case that changes something else has to be matched by a
        // line in the restoring part below.
        const auto saved = keys;
        c.change();
        EXPECT_FALSE(testing::sharingOf(*viewer).isConnectedToPairedPeer());
        const auto before = viewerHooks->live.size();
        alert();
        EXPECT_EQ(viewerHooks->live.size(), before);
        keys = saved;
        testing::exchangeState(*viewer).peerFingerprint.set(hostIdentity->fingerprint());
        testing::pair(*hostIdentity, *viewerIdentity);
        viewerHooks->shows = true;
        ASSERT_TRUE(testing::sharingOf(*viewer).isConnectedToPairedPeer());
    }
}

// Follows output that is never confirmed: the host sends up to its window, holds the rest back,
// starts a deadline and ends the attachment when that passes.
TEST_F(TerminalSharingTest, AViewerThatStopsConfirmingIsEndedAfterThirtySeconds) {
    allow(true, true);
    startTab();
    share();
    openOnViewer();
    auto primary = testing::sharingOf(*viewer).primaryTerminal();
    // Needed for the rest of the test: without output flow the host would not wait for
    // confirmations and no deadline would start.
    ASSERT_TRUE(primary->usesOutputFlow());
    primary->display()->onOutputConsumed = nullptr;  // this viewer's page never reports what it wrote
    // One command asks for 400000 bytes, so output goes on without any further input while nothing
    // is confirmed.
    testing::sharingOf(*viewer).sendRemoteTerminalInput(bytesOf("head -c 400000 /dev/zero | tr '\\\\0' x\n"), primary);
    const Uuid id = *primary->id();
    // The shell needs real time to fill the window, so this polls. The attachment is looked up
    // anew on each try and may be absent.
    ASSERT_TRUE(pumpUntil([&] {
        auto a = testing::sharingOf(*host).sendQueueForTesting().attachment(id);
        return a && a->outputDeadline.has_value();
    })) << "output beyond the window waits for the viewer";
    // The unconfirmed amount stays within the window even though the shell has more to give, so a
    // silent viewer cannot make the host send without limit.
    EXPECT_LE(testing::sharingOf(*host).sendQueueForTesting().attachment(id)->unconsumedOutput,
              terminal::TerminalSendQueue::outputWindow);
    hostSent.clear();
    // Passes the thirty seconds by one on the test clock, without any real waiting. The pump then
    // lets the host act on it and carries the end to the viewer.
    clock->advance(std::chrono::seconds(31));
    pump();
    const auto ended = sentByHost<frames::Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, "terminal.remote.display.timeout");
    EXPECT_TRUE(testing::sharingOf(*host).hostedTerminals().empty());
    // The host sends only the key. The viewer looks up the text itself, so what the user reads
    // comes from the viewer's own catalogue.
    EXPECT_EQ(primary->state.get(), protocol::TerminalState::closed(localized("terminal.remote.display.timeout")));
}

}  // namespace
}  // namespace vexa::session

namespace vexa::session {
namespace {

// Gives the host changed tab lists and checks what it tells the viewer. A catalogue goes out when
// the entries or the room for new tabs change, and a tab missing from the list ends the attachment
// that shows it.
TEST_F(TerminalSharingTest, TheSharedTabListEndsViewersOfClosedTabsAndFollowsCapacity) {
    allow(true, true);
    startTab();
    startTab();
    share();
    openOnViewer();
    // Copied while the attachment is open, because the last step compares it with the id in the
    // end frame.
    const Uuid attachment = *testing::sharingOf(*viewer).primaryTerminal()->id();
    auto catalogues = [&] { return sentByHost<frames::Tabs>(); };
    // Each tab's title becomes its shell's program once the shell host reports it, and the changed
    // title goes out in a catalogue of its own (after the catalogue's delay on the test clock), which
    // must not fall into the steps: wait until the viewer lists both under that name.
    const std::string program = std::filesystem::canonical("/bin/sh").filename().string();
    ASSERT_TRUE(pumpUntil([&] {
        const auto& listed = testing::sharingOf(*viewer).remoteTerminalTabs().get();
        if (listed.size() == 2 && std::ranges::all_of(listed, [&](const auto& tab) { return tab.title == program; }))
            return true;
        // The delayed catalogue waits on the test clock, which stands still between tries. Each
        // try that fails therefore moves the clock by one delay, and the next round can deliver
        // it.
        clock->advance(terminal::kCatalogueRefreshDelay);
        return false;
    })) << "the shells' titles reach the viewer";

    struct Step {
        const char* name;
        std::function<void()> change;
        bool ended;                            // the viewer's attachment ends with "terminal.remote.closed"
        std::optional<std::size_t> catalogue;  // the entries of a catalogue sent, none when none is
        bool allowsCreation;
    };
    // Each step is a change from the one before. "Room again" sends a catalogue with the same two
    // tabs only because the step ahead of it had taken the room away.
    const Step steps[] = {
        {"the same list again", [&] { testing::sharingOf(*host).setLocalTerminals(tabs, true); }, false, std::nullopt,
         true},
        {"the workspace full", [&] { testing::sharingOf(*host).setLocalTerminals(tabs, false); }, false, 2, false},
        {"room again", [&] { testing::sharingOf(*host).setLocalTerminals(tabs, true); }, false, 2, true},
        {"the viewed tab closed", [&] { testing::sharingOf(*host).setLocalTerminals({tabs[1]}, true); }, true, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Runs and throws away what is still on its way, so the frames counted below come from
        // this step alone.
        MainLoop::drain();
        hostSent.clear();
        decoded(transportOf(*host).terminalFrames);
        step.change();
        MainLoop::drain();
        // Taken from the transport and not pumped, so the viewer does not see these frames and
        // cannot answer into the count.
        hostSent = decoded(transportOf(*host).terminalFrames);
        bool ended = false;
        for (const auto& e : sentByHost<frames::Ended>())
            ended = ended || (e.id == attachment && e.reason == "terminal.remote.closed");
        EXPECT_EQ(ended, step.ended);
        const auto sent = catalogues();
        if (step.catalogue) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].tabs.size(), *step.catalogue);
            EXPECT_EQ(sent[0].allowsCreation, step.allowsCreation);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

}  // namespace
}  // namespace vexa::session

namespace vexa::session {
namespace {

// Follows an alert from a tab's status on the host to the viewer's hook. Whether it goes out
// depends on the tab's own notification switch and on its status still being the same when the
// alert is due.
TEST_F(TerminalSharingTest, AProgramEventOfASharedTabReachesTheViewerOnce) {
    allow(true, true);
    // Alerts go to a listed device whose notifications are on, about a trusted tab.
    ASSERT_TRUE(host->updateTerminalPeople(viewerIdentity->fingerprint(), [](notifications::TerminalPerson::Device& d) {
        d.isListed = true;
        d.terminalNotificationsEnabled = true;
    }));
    // The list passed here is what sets this tab apart from those the other tests start.
    auto tab = startTab(std::make_shared<TrustedTabs>());
    share();
    // The viewer's channel opens: it tells the host it takes live alerts.
    testing::sharingOf(*viewer).terminalChannelReady().set(false);
    // SetUp only writes the ready flag and sends nothing. The flag is cleared above so that this
    // event is a real opening, after which the viewer announces itself to the host.
    transportOf(*viewer).emit(testing::terminalOpened());
    pump();
    // Checked before the cases, since two of them expect no alert and would pass for the wrong
    // reason if the host had never accepted the viewer.
    ASSERT_TRUE(testing::sharingOf(*host).acceptsLiveTerminalAlertsForTesting());

    struct Case {
        const char* name;
        bool notificationsOn;
        protocol::TerminalProgramStatus shown;  // the tab's status when the alert is delivered
        std::size_t delivered;
    };
    const Case cases[] = {
        {"a finished program", true, protocol::TerminalProgramStatus::done, 1},
        {"notifications off", false, protocol::TerminalProgramStatus::done, 0},
        {"the status moved on", true, protocol::TerminalProgramStatus::working, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewerHooks->live.clear();
        tab->setNotificationsEnabled(c.notificationsOn);
        tab->programStatus().set(protocol::TerminalProgramStatus::done);
        testing::sharingOf(*host).sendLocalTerminalAlert(tab->id(), protocol::TerminalProgramStatus::done);
        // Changed after the alert was requested but before it is due. In the last case the program
        // is working again by then, so the news that it was done is out of date and is dropped.
        tab->programStatus().set(c.shown);
        // The alert is held back on the test clock, and five seconds are enough for it to fall
        // due.
        clock->advance(std::chrono::seconds(5));
        pump();
        EXPECT_EQ(viewerHooks->live.size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(viewerHooks->live[0].tab, tab->id());
            EXPECT_EQ(viewerHooks->live[0].status, "done");
        }
    }
}

// The refusal has to be said aloud: the viewer gets one result with the id of its request and
// `accepted` false, rather than no answer.
TEST_F(TerminalSharingTest, ATamperedAlertSubscriptionIsRefused) {
    allow(true, true);
    pump();
    const Uuid request = Uuid::random();
    // A precondition: with the route switched off, a refusal would not show that the grant itself
    // was examined.
    ASSERT_TRUE(settings::isEnabled(settings::ConnectionRoute::apns, *preferences)) << "the push route is on";
    // A grant record whose signature is not the viewer's.
    const std::string body =
        "eyJzZW5kZXIiOiJBQUFBIiwidG9waWMiOiJkZXYucXVlbm1vci52ZXhhIiwiZW52aXJvbm1lbnQiOiJkZXZlbG9wbWVudCIsInB1cnBvc2UiOi"
        "J0ZXJtaW5hbC1hbGVydCIsInN1YnNjcmlwdGlvbiI6IjExMTExMTExLTExMTEtMTExMS0xMTExLTExMTExMTExMTExMSJ9";
    frames::AlertSubscription subscription{request, protocol::AlertGrantEnvelope{body, std::string(86, 'A')}};
    transportOf(*host).emit(testing::terminalFrame(TerminalFrame(subscription)));
    // Drained but not pumped, so the result can be read from the host's transport without the
    // viewer reacting to it.
    MainLoop::drain();
    hostSent = decoded(transportOf(*host).terminalFrames);
    const auto results = sentByHost<frames::AlertResult>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, request);
    EXPECT_FALSE(results[0].accepted);
}

// Every end, refusal and failure of terminal sharing reaches the user as a catalogue text, also the
// reasons a host sends in `ended`, which the viewer looks up.
TEST(TerminalSharingTexts, EveryKeyShownToTheUserHasItsText) {
    // A lookup that gives the key back unchanged is taken as a missing text. The list is kept by
    // hand, so a key newly shown to the user is checked only once it is added here.
    for (const char* key :
         {"terminal.input.disabled", "terminal.tab.create.failed", "terminal.tab.create.timeout",
          "terminal.tab.reconnect.hint", "terminal.tab.close.permission.error", "terminal.remote.tab.list.failed",
          "terminal.remote.tab.list.too.large", "terminal.remote.tab.list.invalid", "terminal.mac.sessions.empty",
          "terminal.shared.sessions.unavailable", "terminal.mac.response.timeout", "control.remote.ended",
          "terminal.remote.control.permission.hint", "terminal.split.unavailable", "terminal.remote.not.open",
          "terminal.tab.protocol.update", "terminal.mac.connect.failed", "terminal.remote.closed",
          "control.remote.permission.revoked", "screen.sharing.backpressure", "terminal.remote.display.timeout",
          "terminal.send.timeout", "terminal.data.invalid", "terminal.remote.screen.start.failed",
          "terminal.input.queue.full", "terminal.shell.closed"})
        EXPECT_NE(localized(key), key) << key;
}

}  // namespace
}  // namespace vexa::session
