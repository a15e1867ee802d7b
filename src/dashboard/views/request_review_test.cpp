// The connection request's page: when it shows the request, its name and how far the answer is, and
// when only that the request is no longer active.
#include "dashboard/views/request_review.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "session/session_model.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/details_view.h"
#include "session/testing/test_support.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {
namespace {

using session::Phase;
using Status = RequestReview::Status;

// Each test starts on a fresh model for one fixed identity, registered for the apns route by the
// testing setter, and then drives that model by hand: exchange() plants an incoming request and
// enter() sets the phase.
class RequestReviewTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        model = makeModel(own);
        model->setRegisteredConnectionRouteForTesting(settings::ConnectionRoute::apns);
    }
    // Plants an exchange as if a push carrying this signal had just arrived, stamped with the
    // model's current generation. Without an answer argument it stands for a request that is still
    // being answered. Each call replaces the exchange set before it.
    void exchange(const std::string& signal, signaling::IncomingPushExchange::Answer answer = {}) {
        signaling::IncomingPushExchange e;
        e.id = Uuid::random();
        e.peerFingerprint = "ABCDEF0123456789";
        e.receivedAt = clock->now();
        e.generation = model->generation;
        // The exchange carries a digest of the signal, not its text. That is how requestReview
        // tells its own request from another: a page asked about "GTS1.request" shows nothing
        // while the digest is that of "GTS1.other".
        e.signalDigest = session::computeSignalDigest(signal);
        e.answer = answer;
        model->pushExchange().incomingExchange().set(e);
    }
    // Initialised while the fixture is constructed, so before SetUp runs; clock must therefore
    // already exist once the base class is constructed.
    std::shared_ptr<pairing::PairingIdentity> own = session::testing::identityOn(clock);
    std::shared_ptr<session::SessionModel> model;
};

// The rows share one model and run in order, each building on the state the row before it left, so
// they can't be reordered or run alone.
TEST_F(RequestReviewTest, ShowsTheRequestOnlyWhileTheExchangeIsItsOwn) {
    const std::string signal = "GTS1.request";
    // The expected name uses the first eight of the fingerprint's sixteen characters:
    // "ABCDEF0123456789" gives "ABCDEF01".
    const auto generated = localizedFormat("device.generated.name", {"ABCDEF01"});
    struct Case {
        const char* name;
        std::function<void()> set;
        RequestReview review;
    };
    const std::vector<Case> cases = {
        {"no exchange", [] {}, {false, "", false, Status::preparing}},
        {"another request's exchange", [&] { exchange("GTS1.other"); }, {false, "", false, Status::preparing}},
        {"answering", [&] {
             exchange(signal);
             enter(*model, Phase::preparingAnswer);
         }, {true, generated, true, Status::preparing}},
        {"answer accepted", [&] {
             // The two rows after this one change only the phase and rely on this accepted
             // exchange. In the last one the phase is idle, yet the status is still establishing,
             // because the answer stays accepted; only the third value turns false.
             exchange(signal, signaling::IncomingPushExchange::Accepted{clock->now(), clock->now()});
             enter(*model, Phase::connecting);
         }, {true, generated, true, Status::establishing}},
        {"connected", [&] { enter(*model, Phase::connected); }, {true, generated, true, Status::connected}},
        {"left the answering phases", [&] { enter(*model, Phase::idle); }, {true, generated, false, Status::establishing}},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(requestReview(model, signal), c.review) << c.name;
    }
    // The prefix and 4096 letters make a signal of 4101 characters.
    EXPECT_FALSE(requestReview(model, "GTS1." + std::string(4096, 'a')).shown) << "longer than a signal can be";
}

// The details page of a session hears its connected state and the peer's name: the current value at once,
// then each change, and a value again that did not change is not passed on.
TEST_F(RequestReviewTest, TheSessionsDetailsFollowItsPhaseAndPeerNameFromTheirCurrentValues) {
    // Phase and name are set before anything subscribes, so the first value each feed delivers can
    // only be the current one.
    enter(*model, Phase::connected);
    model->peerDisplayName().set("Desk");
    auto inputs = ConnectionDetailsView::forRegisteredSession(*model, std::nullopt, nullptr);
    std::vector<bool> connected;
    std::vector<std::optional<std::string>> names;
    // Both subscriptions are declared after the vectors their callbacks write to, so they are
    // destroyed before them. No main loop runs before the first checks: the current value has to
    // arrive within the subscribing call itself.
    auto connection = inputs.connected([&](bool now) { connected.push_back(now); });
    auto naming = inputs.peerNameUpdates([&](const std::optional<std::string>& name) { names.push_back(name); });
    EXPECT_EQ(connected, std::vector<bool>{true});
    EXPECT_EQ(names, std::vector<std::optional<std::string>>{"Desk"});

    // The second "Desk" adds nothing, while "Studio" and the cleared name add one entry each,
    // making three. Entering connected again adds nothing and idle adds false, making two.
    model->peerDisplayName().set("Desk");
    model->peerDisplayName().set("Studio");
    model->peerDisplayName().set(std::nullopt);
    enter(*model, Phase::connected);
    enter(*model, Phase::idle);
    EXPECT_EQ(connected, (std::vector<bool>{true, false}));
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"Desk", "Studio", std::nullopt}));

    connection.cancel();
    naming.cancel();
    // Both values differ from the last ones delivered (no name, idle), so a feed that was still
    // subscribed would have grown here.
    model->peerDisplayName().set("Later");
    enter(*model, Phase::connected);
    EXPECT_EQ(connected.size(), 2u) << "nothing reaches a feed once its subscription ended";
    EXPECT_EQ(names.size(), 3u);
}

// Once the request is connected the page offers the connection's details with its live figures, the
// same figures every other view of the session shows; before that it offers none.
TEST_F(RequestReviewTest, AConnectedRequestOpensTheDetailsOfItsSession) {
    using namespace std::chrono_literals;
    // gtk_init_check reports a missing display instead of ending the process. No Gtk::Application
    // is created here, so the gtkmm internals are initialised by hand before the first widget is
    // made.
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Gtk::init_gtkmm_internals();
    const std::string signal = "GTS1.request";
    exchange(signal, signaling::IncomingPushExchange::Accepted{clock->now(), clock->now()});
    enter(*model, Phase::connecting);
    auto window = std::make_unique<Gtk::Window>();
    window->set_default_size(420, 300);
    auto* page = Gtk::make_managed<MacConnectionRequestReview>(model, signal, [] {});
    window->set_child(*page);
    window->present();
    // The condition is never true, so each call runs the main loop for the full 150 ms, time for
    // queued updates, layout and mapping to happen.
    const auto settle = [] { MainLoop::runUntil([] { return false; }, 150ms); };
    // Looks the button up afresh on each call, so no pointer is kept across a change of the page.
    // A missing widget and one of another type both give null.
    const auto details = [&]() -> ui::ConnectionDetailsButton* {
        auto* found = ui::testing::findMapped(window.get(), "peer.connection.details");
        return dynamic_cast<ui::ConnectionDetailsButton*>(found);
    };
    settle();
    EXPECT_FALSE(details()) << "while the connection is being made";

    enter(*model, Phase::connected);
    settle();
    ASSERT_TRUE(details());
    // Relies on the title being the last child of the button's content; a widget added after it
    // would be taken for the title.
    auto* title = dynamic_cast<Gtk::Label*>(details()->get_child()->get_last_child());
    ASSERT_TRUE(title);
    EXPECT_EQ(std::string(title->get_text()), localized("connection.info"));
    EXPECT_TRUE(ui::testing::saveWindowPng(*window, ui::testing::artifacts() / "request-review-connected.png"));
    ui::testing::expectTextStyles(page, {{localized("connection.request.title"), "vexa-headline"},
                                         {localizedFormat("device.generated.name", {"ABCDEF01"}), "vexa-title-2"}});
    // Emits the signal directly, so the test needs no pointer input or window focus. The sheet is
    // checked only after the loop has run.
    g_signal_emit_by_name(details()->gobj(), "clicked");
    settle();
    ASSERT_TRUE(details()->showing());
    auto* view = dynamic_cast<ConnectionDetailsView*>(details()->sheet()->get_child());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->inputs().metrics, ConnectionMetrics::forSession(*model)) << "the session's shared figures";
    EXPECT_EQ(view->displayedPeerName(), localizedFormat("device.generated.name", {"ABCDEF01"}));
    EXPECT_TRUE(ui::testing::saveWindowPng(*details()->sheet(), ui::testing::artifacts() / "request-review-details.png"));
    // The sheet is dismissed before its window is destroyed, and the last settle runs what both
    // leave queued while the model, a fixture member, still exists.
    details()->dismiss();
    window.reset();
    settle();
}

}  // namespace
}  // namespace vexa::dashboard::views
