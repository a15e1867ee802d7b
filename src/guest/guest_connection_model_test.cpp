// The guest connection model on the real transport, against scripted pages: the exchanges are carried
// by the tests, which set the phases an exchange would reach.
#include "guest/guest_connection_model.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "guest/outgoing_guests.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "transport/testing/scripted_page.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using Phase = GuestConnectionModel::Phase;
using Reply = platform::webrtc::TransportPage::Reply;
using transport::testing::ScriptedPage;

std::string expiredText() { return localized("guest.invitation.check.expiration"); }

struct Workspace : GuestTerminalWorkspace {
    std::vector<std::string> calls;
    void ensureShell() override { calls.push_back("ensure"); }
    std::optional<Uuid> createShell() override {
        calls.push_back("create");
        return Uuid::random();
    }
    void closeTab(const Uuid&) override { calls.push_back("close"); }
    void closeAllTabs() override { calls.push_back("close all"); }
};

class GuestConnectionModelTest : public ::testing::Test {
protected:
    struct Side {
        std::shared_ptr<ScriptedPage> page;
        std::shared_ptr<GuestConnectionModel> model;
        std::shared_ptr<Workspace> workspace;
        void emit(const std::string& event, platform::webrtc::PageBody body = {}) {
            page->emit(model->transport.get()->generation(), event, std::move(body));
            MainLoop::drain();
        }
    };

    static void SetUpTestSuite() {
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        MainLoop::adoptCurrentThread();
    }

    Side side(std::optional<GuestExchangeMethod> method = GuestExchangeMethod::qr) {
        Side s;
        s.page = scriptedPage();
        s.workspace = std::make_shared<Workspace>();
        GuestConnectionModel::Environment environment;
        environment.preferences = preferences;
        environment.method = method;
        environment.clock = clock;
        environment.makeTransport = [this] {
            pages.push_back(scriptedPage());
            return loaded(pages.back());
        };
        environment.makeWorkspace = [w = std::weak_ptr<Workspace>(s.workspace)](
                                        const std::shared_ptr<session::SessionModel>&) { return w.lock(); };
        s.model = GuestConnectionModel::create(loaded(s.page), std::move(environment));
        MainLoop::drain();
        return s;
    }

    static std::shared_ptr<ScriptedPage> scriptedPage() {
        auto page = std::make_shared<ScriptedPage>();
        for (const auto* method : {"close", "confirmManualGuestPeer", "sendDisplayName"})
            page->answers[method] = {Reply::ofValue("")};
        return page;
    }
    std::shared_ptr<transport::Transport> loaded(const std::shared_ptr<ScriptedPage>& page) {
        auto t = transport::Transport::create(page, clock);
        page->finishLoading();
        return t;
    }

    // A session that has reached the phase an exchange would leave it in.
    void begin(Side& s, bool host, bool manual, Phase reached) {
        s.model->beginSession(host, clock->now() + 300s, manual);
        s.model->phase.set(reached);
    }

    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<std::shared_ptr<ScriptedPage>> pages;
};

TEST_F(GuestConnectionModelTest, AnInvitationConnectsOnTheConnectedEventAlone) {
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "viewer");
        auto s = side();
        begin(s, host, false, host ? Phase::hostAnswer : Phase::connecting);
        auto& x = s.model->exchange;
        x.host = std::make_unique<identity::Host>(clock->now());
        x.outboundCode.set("VQA2.x");
        x.comparisonCode.set("0000-0000-0000");
        s.emit("terminalReady");
        s.emit("connected", {{"value", std::string("relay")}});
        EXPECT_EQ(s.model->phase.get(), Phase::connected);
        EXPECT_EQ(s.model->connectedAt, clock->now());
        EXPECT_EQ(x.outboundCode.get(), "");
        EXPECT_FALSE(x.comparisonCode.get());
        EXPECT_FALSE(x.expiresAt);
        EXPECT_FALSE(x.host) << "the exchange's identity is forgotten";
        const auto terminal = s.model->connection.terminalSession.get();
        ASSERT_TRUE(terminal);
        EXPECT_TRUE(terminal->isGuestTerminal);
        EXPECT_EQ(terminal->isConnectingToPeer().get(), !host);
        EXPECT_EQ(s.model->connection.guestWorkspace != nullptr, host) << "only the host has a guest workspace";
        EXPECT_TRUE(s.model->transport.get()->sharesDisplayName());
        // The deadline no longer ends the connection.
        clock->advance(600s);
        EXPECT_EQ(s.model->phase.get(), Phase::connected);
    }
}

TEST_F(GuestConnectionModelTest, AConnectedEventOutsideItsPhaseOnlyMarksTheRoute) {
    for (const auto phase : {Phase::hostApproval, Phase::viewerApproval, Phase::preparing}) {
        auto s = side();
        begin(s, true, false, phase);
        s.emit("connected", {{"value", std::string("relay")}});
        EXPECT_EQ(s.model->phase.get(), phase);
        EXPECT_TRUE(s.model->exchange.routeConnected);
        EXPECT_FALSE(s.model->connection.terminalSession.get());
    }
}

TEST_F(GuestConnectionModelTest, TheManualHandshakeConnectsBothSides) {
    auto host = side(GuestExchangeMethod::manual);
    auto viewer = side(GuestExchangeMethod::manual);
    begin(host, true, true, Phase::hostApproval);
    begin(viewer, false, true, Phase::connecting);
    EXPECT_TRUE(host.model->exchange.requiresComparison.get());

    // Confirmations outside the viewer's waiting phase change nothing.
    viewer.model->phase.set(Phase::viewerApproval);
    viewer.emit("guestManualPeerConfirmed");
    EXPECT_FALSE(viewer.model->exchange.manualPeerConfirmed);
    viewer.model->phase.set(Phase::connecting);

    host.emit("connected", {{"value", std::string("relay")}});
    viewer.emit("connected", {{"value", std::string("relay")}});
    EXPECT_EQ(host.model->phase.get(), Phase::hostApproval) << "the route alone does not connect";
    EXPECT_EQ(viewer.model->phase.get(), Phase::connecting);
    EXPECT_EQ(host.page->count("confirmManualGuestPeer"), 0u);

    // The host's user approves: it confirms at once.
    host.model->phase.set(Phase::hostAnswer);
    host.model->continueManualConnection();
    MainLoop::drain();
    EXPECT_EQ(host.model->phase.get(), Phase::connecting);
    EXPECT_EQ(host.page->count("confirmManualGuestPeer"), 1u);

    // The viewer hears it, connects and confirms back; then the host connects.
    viewer.emit("guestManualPeerConfirmed");
    EXPECT_EQ(viewer.model->phase.get(), Phase::connected);
    EXPECT_EQ(viewer.page->count("confirmManualGuestPeer"), 1u);
    host.emit("guestManualPeerConfirmed");
    EXPECT_EQ(host.model->phase.get(), Phase::connected);
    EXPECT_EQ(host.page->count("confirmManualGuestPeer"), 1u);
}

TEST_F(GuestConnectionModelTest, AFailedConfirmationEndsTheConnectionWithItsText) {
    auto host = side(GuestExchangeMethod::manual);
    host.page->answers["confirmManualGuestPeer"] = {Reply::ofError("transport.channel.unavailable (guest)")};
    begin(host, true, true, Phase::hostAnswer);
    host.emit("connected", {{"value", std::string("relay")}});
    MainLoop::drain();
    EXPECT_EQ(host.model->phase.get(), Phase::ended);
    ASSERT_TRUE(host.model->exchange.errorMessage.get());
    EXPECT_NE(host.model->exchange.errorMessage.get()->find("guest"), std::string::npos);
}

TEST_F(GuestConnectionModelTest, TheTransportsEndEndsTheConnection) {
    struct Case {
        const char* event;
        platform::webrtc::PageBody body;
        bool withMessage;
    };
    for (const auto& c : std::vector<Case>{{"failed", {{"value", std::string("ice.failed")}}, true},
                                           {"disconnected", {}, false}}) {
        SCOPED_TRACE(c.event);
        auto s = side();
        begin(s, false, false, Phase::connecting);
        s.emit("connected", {{"value", std::string("relay")}});
        ASSERT_EQ(s.model->phase.get(), Phase::connected);
        const auto terminal = s.model->connection.terminalSession.get();
        const auto closes = s.page->count("close");
        s.emit(c.event, c.body);
        EXPECT_EQ(s.model->phase.get(), Phase::ended);
        EXPECT_EQ(s.model->exchange.errorMessage.get().has_value(), c.withMessage);
        EXPECT_FALSE(s.model->connectedAt);
        EXPECT_FALSE(s.model->connection.terminalSession.get());
        EXPECT_EQ(terminal->phase.get(), session::Phase::ended);
        EXPECT_GT(s.page->count("close"), closes);
    }
}

TEST_F(GuestConnectionModelTest, TheDeadlineEndsAnExchangeThatIsStillWaiting) {
    auto s = side();
    begin(s, true, false, Phase::hostAnswer);
    clock->advance(299s);
    EXPECT_EQ(s.model->phase.get(), Phase::hostAnswer);
    clock->advance(1s);
    EXPECT_EQ(s.model->phase.get(), Phase::ended);
    EXPECT_EQ(s.model->exchange.errorMessage.get(), expiredText());

    // A connection whose route comes up after the deadline is not established either.
    auto late = side();
    late.model->beginSession(false, clock->now() - 1s, false);
    late.model->phase.set(Phase::connecting);
    late.emit("connected", {{"value", std::string("relay")}});
    EXPECT_EQ(late.model->phase.get(), Phase::ended);
    EXPECT_EQ(late.model->exchange.errorMessage.get(), expiredText());
}

TEST_F(GuestConnectionModelTest, CallbacksOfAFinishedSessionDoNothing) {
    auto s = side();
    begin(s, false, false, Phase::connecting);
    const auto transport = s.model->transport.get();
    const auto generation = s.model->generation();
    s.model->finish();
    EXPECT_GT(s.model->generation(), generation);
    // The page's events of the same connection arrive late.
    s.page->emit(transport->generation(), "connected", {{"value", std::string("relay")}});
    s.page->emit(transport->generation(), "peerDisplayName", {{"value", std::string("Late")}});
    MainLoop::drain();
    EXPECT_EQ(s.model->phase.get(), Phase::ended);
    EXPECT_FALSE(s.model->peerDisplayName.get());
    // Finishing again raises the generation again and leaves it ended; stop then does nothing.
    const auto ended = s.model->generation();
    s.model->finish();
    EXPECT_GT(s.model->generation(), ended);
    const auto stopped = s.model->generation();
    s.model->stop();
    EXPECT_EQ(s.model->generation(), stopped);

    // A new session begins on a fresh transport.
    begin(s, false, false, Phase::connecting);
    EXPECT_NE(s.model->transport.get(), transport);
}

TEST_F(GuestConnectionModelTest, ThePeerNameCountsOnlyOnceConnected) {
    auto s = side();
    begin(s, false, false, Phase::connecting);
    s.emit("peerDisplayName", {{"value", std::string("Early")}});
    EXPECT_FALSE(s.model->peerDisplayName.get());
    s.emit("connected", {{"value", std::string("relay")}});
    int changes = 0;
    auto counted = s.model->peerDisplayName.observe([&](const auto&) { ++changes; });
    s.emit("peerDisplayName", {{"value", std::string("Studio")}});
    s.emit("peerDisplayName", {{"value", std::string("Studio")}});
    EXPECT_EQ(s.model->peerDisplayName.get(), "Studio");
    EXPECT_EQ(changes, 1);
}

TEST_F(GuestConnectionModelTest, TheRouteSwitchesEndWhatTheyNoLongerAllow) {
    struct Case {
        const char* name;
        std::optional<GuestExchangeMethod> method;
        std::optional<bool> manualSession;  // none: still idle
        settings::ConnectionRoute switchedOff;
        bool ends;
    };
    using R = settings::ConnectionRoute;
    const std::vector<Case> cases = {
        {"invitation, push off", GuestExchangeMethod::qr, false, R::apns, true},
        {"manual, push off", GuestExchangeMethod::manual, true, R::apns, false},
        {"manual, guest off", GuestExchangeMethod::manual, true, R::guest, true},
        {"invitation, guest off", GuestExchangeMethod::code, false, R::guest, true},
        {"idle for manual, push off", GuestExchangeMethod::manual, std::nullopt, R::apns, false},
        {"idle without a method, push off", std::nullopt, std::nullopt, R::apns, false},
        {"idle for a code, push off", GuestExchangeMethod::code, std::nullopt, R::apns, true},
    };
    for (const auto& c : cases) {
        preferences = UserDefaults::inMemory();
        auto s = side(c.method);
        if (c.manualSession) begin(s, true, *c.manualSession, Phase::hostApproval);
        settings::setEnabled(c.switchedOff, false, *preferences);
        EXPECT_EQ(s.model->phase.get() == Phase::ended, c.ends) << c.name;
    }
}

TEST_F(GuestConnectionModelTest, TerminalEventsReachTheGuestTerminalOnlyOnceConnected) {
    auto host = side();
    begin(host, true, false, Phase::hostAnswer);
    host.emit("terminalReady");
    host.emit("terminalClosed");
    host.emit("connected", {{"value", std::string("relay")}});
    EXPECT_FALSE(host.model->exchange.terminalChannelReady) << "a closed channel is not replayed";

    // The host's session reaches the workspace until it is gone.
    const auto terminal = host.model->connection.terminalSession.get();
    ASSERT_TRUE(terminal && terminal->hasHooks());
    EXPECT_TRUE(terminal->hooks().createLocalTerminal());
    terminal->hooks().endGuestTerminals();
    EXPECT_EQ(host.workspace->calls, (std::vector<std::string>{"create", "close all"}));
    host.model->connection.guestWorkspace.reset();
    host.workspace.reset();
    EXPECT_FALSE(terminal->hooks().createLocalTerminal());
}

TEST_F(GuestConnectionModelTest, TheViewerFollowsTheHostsScreen) {
    auto s = side();
    begin(s, false, false, Phase::connecting);
    s.emit("connected", {{"value", std::string("relay")}});
    EXPECT_FALSE(s.model->canShowRemoteScreen());
    s.emit("guestScreenAvailable", {{"value", std::string("1")}});
    EXPECT_TRUE(s.model->canShowRemoteScreen());
    s.emit("guestDisplayAsleep", {{"value", std::string("1")}});
    EXPECT_FALSE(s.model->canShowRemoteScreen());
    s.emit("guestDisplayAsleep", {{"value", std::string("0")}});
    EXPECT_TRUE(s.model->canShowRemoteScreen());
    s.emit("guestScreenAvailable", {{"value", std::string("0")}});
    EXPECT_FALSE(s.model->remoteScreenAvailable.get());

    // A host ignores both.
    auto host = side();
    begin(host, true, false, Phase::hostAnswer);
    host.emit("connected", {{"value", std::string("relay")}});
    host.emit("guestScreenAvailable", {{"value", std::string("1")}});
    EXPECT_FALSE(host.model->remoteScreenAvailable.get());
    EXPECT_FALSE(host.model->canShowRemoteScreen());
}

}  // namespace
}  // namespace vexa::guest
