// Terminal alerts of a host Mac: the route by which a notice reaches each paired device, and one program
// event of a trusted local tab delivered live to a connected Mac, shown on this Mac and pushed to each
// phone through a local stand-in of the push gateway.
#include <glib.h>
#include <gtest/gtest.h>
#include "base/testing/build_tree.h"

#include "base/main_loop.h"
#include "notifications/terminal_notice.h"
#include "platform/crypto/crypto.h"
#include "session/testing/test_support.h"
#include "signaling/post.h"
#include "signaling/testing/test_gateway_server.h"
#include "signaling/testing/test_support.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "terminal/testing/terminal_doubles.h"

namespace vexa::session {
namespace {

namespace frames = protocol::frames;
using Device = notifications::TerminalPerson::Device;
using Destination = protocol::NotificationDestination;
using Route = SessionModel::TerminalNotificationRoute;
using Status = protocol::TerminalProgramStatus;
namespace Gateway = signaling::APNSGateway;

// Stands in for the desktop by recording each notice it is asked to show. The body has no
// suspension point, so the notice is stored as soon as the task runs. One instance is shared by
// the host and the guest model, so an empty list speaks for both.
struct ShownHooks final : SessionHooks {
    std::vector<notifications::TerminalNotice> shown;
    Task<void> localTerminalAlert(const notifications::TerminalNotice& notice) override {
        shown.push_back(notice);
        co_return;
    }
};

// Ignores every registration. What counts is whether a tab has such a list: startTab() passes one
// for a trusted tab and null for an untrusted one.
struct Trusted final : terminal::TrustedTerminalList {
    void registerTab(const Uuid&, pid_t, std::weak_ptr<terminal::LocalTerminalSession>) override {}
    void remove(const Uuid&) override {}
};

// Both parameters are taken by value because a coroutine keeps them in its own frame: the request
// and the gateway session then outlive the caller until the post has finished.
Task<void> postTo(std::shared_ptr<signaling::GatewaySession> gateway, signaling::PreparedRequest request) {
    co_await Gateway::post(std::move(request), std::move(gateway));
}

// Sets up a host paired with three devices. The viewer is the connected Mac, phoneA and phoneB are
// reachable by push. No device is given a grant, a notification switch or terminal access here, so
// each test states the rights it relies on through change().
class TerminalAlertsTest : public testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        terminal::testing::useTerminalDoubles(::vexa::testing::binaryDir());
        // GLib hands over ownership of the string, so it is copied into `home` before g_free
        // releases it.
        char* dir = g_dir_make_tmp("terminal-alerts-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        pushGateway->setSettings({server.baseURL(), server.baseURL(), server.baseURL()});
        hostIdentity = testing::identityOn(clock);
        // The loop runs over the addresses of the members, because each pointer has to be filled
        // in before the identity behind it can be paired with the host.
        for (auto* identity : {&viewerIdentity, &phoneA, &phoneB}) {
            *identity = testing::identityOn(clock);
            testing::pair(*hostIdentity, **identity);
        }
        auto c = configuration(hostIdentity);
        c.hooks = shownHooks;
        // The local copy lets the lambda own a share of the session instead of capturing `this`,
        // so a post still running does not depend on the fixture. The lambda is no coroutine
        // itself: it passes its capture on to postTo() by value, so nothing points back into the
        // closure.
        auto gateway = this->gateway;
        c.postTerminalAlert = [gateway](signaling::PreparedRequest request) { return postTo(gateway, request); };
        host = SessionModel::create(c);
        host->identity = hostIdentity;
        // The viewer Mac is connected and has asked for live alerts.
        testing::exchangeState(*host).peerFingerprint.set(viewer());
        host->setAnsweredPeerForTesting(viewer());
        enter(*host, Phase::connected);
        testing::sharingOf(*host).terminalChannelReady().set(true);
        // The first flag accepts live alerts, the second notification actions. The route test
        // overwrites both for each case.
        testing::sharingOf(*host).setLiveAlertsAcceptedForTesting(true, false);
        // Puts all three devices on the list, which a route requires. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_TRUE(
            host->updateTerminalPeopleForListedDevices({viewer(), phoneA->fingerprint(), phoneB->fingerprint()}));
    }
    // Takes things down in the order of their use: the host first, then the tabs, then whatever
    // they left on the main loop. The doubles and the home directory go last, so that closing tabs
    // and queued callbacks still find them.
    void TearDown() override {
        host.reset();
        for (auto& tab : tabs) tab->close("terminal.closed.message", false);
        tabs.clear();
        MainLoop::drain();
        terminal::testing::stopUsingTerminalDoubles();
        std::filesystem::remove_all(home);
        SessionTest::TearDown();
    }

    std::string viewer() const { return viewerIdentity->fingerprint(); }
    // A grant issued by `phone` for this host. `actions` says whether it also covers notices that
    // open something. Its signature later tells which phone a push was meant for.
    protocol::AlertGrantEnvelope grantOf(const pairing::PairingIdentity& phone, bool actions) const {
        return testing::terminalAlertGrant(phone, *hostIdentity, actions);
    }
    // Edits the stored record of one device in place. The assertion expects the update to report
    // success; as it sits in a helper, a failure leaves this function but not the calling test.
    void change(const std::string& device, const std::function<void(Device&)>& step) {
        ASSERT_TRUE(host->updateTerminalPeople(device, step));
    }
    // Starts a real session with a small fixed environment and publishes it to the host. It
    // returns a value, so the state is checked with EXPECT: the ASSERT macros need a function
    // returning void.
    std::shared_ptr<terminal::LocalTerminalSession> startTab(bool trusted) {
        auto tab = terminal::LocalTerminalSession::create(home, trusted ? std::make_shared<Trusted>() : nullptr);
        // Settings stay in memory, so a test neither reads nor alters those of the user running
        // it.
        tab->setDefaults(UserDefaults::inMemory());
        // The tab has to share the test clock, as runUntil() and settle() move time forward by
        // advancing it.
        tab->setClock(clock);
        tab->start(terminal::Environment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/sh"}, {"PS1", "$ "}});
        EXPECT_EQ(tab->state()->kind, protocol::TerminalState::Kind::active);
        tabs.push_back(tab);
        // Hands over the whole vector, not just the new tab, so a trusted and an untrusted tab can
        // be published side by side.
        testing::sharingOf(*host).setLocalTerminals(tabs, true);
        return tab;
    }
    // Picks the live alerts out of everything the transport recorded for the host, in sending
    // order. Other terminal frames are skipped, so counts taken from the result concern alerts
    // alone.
    std::vector<protocol::TerminalNotice> liveAlertsSent() {
        std::vector<protocol::TerminalNotice> out;
        for (const auto& frame : transportOf(*host).terminalFrames)
            if (auto alert = frame.as<frames::LiveAlert>()) out.push_back(alert->notice);
        return out;
    }
    // Runs the loop past the sender's hold-back until `done` holds or ten seconds passed.
    bool runUntil(const std::function<bool()>& done) {
        // The deadline is in real microseconds, 10 * 1,000,000, because the post travels over a
        // real local connection. The test clock could not bound the wait: it gains 100 ms on each
        // turn, however little real time has passed.
        const auto until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < until) {
            clock->advance(std::chrono::milliseconds(100));
            MainLoop::drain();
            if (done()) return true;
            // FALSE means do not block: with nothing ready the call returns at once, and the loop
            // goes on to advance the test clock and ask `done` again.
            g_main_context_iteration(nullptr, FALSE);
        }
        // Asks once more, since the last iteration may have fulfilled the condition just as the
        // deadline passed.
        return done();
    }
    // Lets held-back alerts come due and whatever follows them run.
    void settle() {
        // 100 steps of 100 ms make 10 s of test time. There is no condition to wait for, which
        // suits the cases where nothing must arrive.
        for (int step = 0; step < 100; ++step) {
            clock->advance(std::chrono::milliseconds(100));
            MainLoop::drain();
            g_main_context_iteration(nullptr, FALSE);
        }
    }

    std::filesystem::path home;
    // Declared before the server and the gateway, which are both built from it: members are
    // initialised in order of declaration and destroyed in reverse.
    signaling::testing::TestCertificates certificates;
    signaling::testing::GatewayStandIn server{certificates};
    // The post's own time-out runs on the real clock; the test clock races ahead of the TLS handshake.
    std::shared_ptr<signaling::GatewaySession> gateway =
        std::make_shared<signaling::GatewaySession>(Clock::system(), certificates.authorityFile());
    std::shared_ptr<pairing::PairingIdentity> hostIdentity, viewerIdentity, phoneA, phoneB;
    std::shared_ptr<ShownHooks> shownHooks = std::make_shared<ShownHooks>();
    std::shared_ptr<SessionModel> host;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> tabs;
};

TEST_F(TerminalAlertsTest, TheRouteOfAPairedDeviceFollowsItsSettingsAndChannel) {
    enum class Expect { none, mac, phone };
    // Each row is a full set of conditions for the viewer and the route that must follow. A row
    // marked `phone` needs `grant` set, because the check below dereferences the grant.
    const struct {
        const char* name;
        // Unset differs from false. With no choice stored, the grant decides: the row with a grant
        // gets a route and the one without gets none. A stored false wins even over a grant.
        std::optional<bool> notifications;  // the device's switch, none when never set
        bool grant;                         // the device handed over an alert grant
        // Matters once a notice carries an action: the same grant without it serves a plain notice
        // but not one that opens the home page.
        bool actionsGranted;                // that grant allows notification actions
        bool listed;
        // A plain notice needs this. Opening the home page does not: two rows have it false and
        // still expect a route.
        bool terminal;     // the device may use this Mac's terminals
        bool live;         // its channel takes live alerts
        bool liveActions;  // and notification actions
        bool push;         // the push route is switched on here
        // `{}` leaves this empty, meaning a plain notice, whereas Destination{} is a present value
        // that stands for the home page. The two look alike in the rows but ask for different
        // rights.
        std::optional<Destination> action;
        Expect expect;
    } cases[] = {
        {"switched on, live", true, false, false, true, true, true, false, true, {}, Expect::mac},
        {"never switched, with a grant, live",
         std::nullopt,
         true,
         false,
         true,
         true,
         true,
         false,
         true,
         {},
         Expect::mac},
        {"never switched, no grant", std::nullopt, false, false, true, true, true, false, true, {}, Expect::none},
        {"switched off, with a grant", false, true, false, true, true, true, false, true, {}, Expect::none},
        {"not listed", true, true, false, false, true, true, false, true, {}, Expect::none},
        {"not live, with a grant", true, true, false, true, true, false, false, true, {}, Expect::phone},
        {"not live, no grant", true, false, false, true, true, false, false, true, {}, Expect::none},
        {"not live, the push route off", true, true, false, true, true, false, false, false, {}, Expect::none},
        {"no terminal access", true, true, false, true, false, true, false, true, {}, Expect::none},
        {"home, the grant without actions", true, true, false, true, true, false, false, true, Destination{},
         Expect::none},
        {"home, the grant with actions", true, true, true, true, false, false, false, true, Destination{},
         Expect::phone},
        {"files, no folder shared", true, true, true, true, true, false, false, true,
         Destination{Destination::Kind::files, {}}, Expect::none},
        {"home over a channel taking actions", true, false, false, true, false, true, true, true, Destination{},
         Expect::mac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant = c.grant ? std::optional(grantOf(*viewerIdentity, c.actionsGranted)) : std::nullopt;
        // Writes all four fields each time, so no row inherits anything from the row before it.
        change(viewer(), [&](Device& d) {
            d.terminalNotificationsEnabled = c.notifications;
            d.terminalAlertGrant = grant;
            d.isListed = c.listed;
            d.terminalEnabled = c.terminal;
        });
        testing::sharingOf(*host).setLiveAlertsAcceptedForTesting(c.live, c.liveActions);
        settings::setEnabled(settings::ConnectionRoute::apns, c.push, *preferences);
        const auto route = host->notificationRoute(viewer(), c.action);
        // The single lookup and the map over all devices must agree, so each row is put to both.
        const auto routes = host->notificationRoutes(c.action);
        switch (c.expect) {
            case Expect::none:
                EXPECT_FALSE(route.has_value());
                EXPECT_FALSE(routes.contains(viewer()));
                break;
            case Expect::mac:
                ASSERT_TRUE(route.has_value());
                EXPECT_EQ(route->kind, Route::Kind::mac);
                // A route to a Mac is tied to the channel open at the time of asking, so it can be
                // told apart from one made for another channel.
                EXPECT_EQ(route->channel, testing::sharingOf(*host).liveAlertChannel());
                EXPECT_EQ(routes.at(viewer()), *route);
                break;
            case Expect::phone:
                ASSERT_TRUE(route.has_value());
                EXPECT_EQ(route->kind, Route::Kind::phone);
                // The route to a phone carries the device's own grant, which the push has to be
                // sent under.
                EXPECT_EQ(route->envelope, *grant);
                EXPECT_TRUE(route->previewRegistered);
                EXPECT_EQ(routes.at(viewer()), *route);
                break;
        }
    }
    // A device that is not paired has no route, whatever its record says.
    auto stranger = testing::identityOn(clock);
    EXPECT_FALSE(host->notificationRoute(stranger->fingerprint(), std::nullopt).has_value());
}

TEST_F(TerminalAlertsTest, SwitchingADevicesNotificationsDecidesItsRoute) {
    // The viewer gets terminal access but no grant, so from here on its switch alone decides
    // whether it has a route.
    change(viewer(), [](Device& d) { d.terminalEnabled = true; });
    change(phoneA->fingerprint(), [](Device& d) { d.isListed = false; });
    const struct {
        const char* name;
        std::string device;
        bool enabled;
        // Going from unset to false counts as a change, although the device had no route before or
        // after. Setting true twice does not.
        bool changed;  // the stored switch changed
        bool routed;   // the device has a route afterwards
    } steps[] = {
        {"never switched, no grant", viewer(), false, true, false},
        {"switched on", viewer(), true, true, true},
        {"switched on again", viewer(), true, false, true},
        {"switched off", viewer(), false, true, false},
        {"a device that is not listed", phoneA->fingerprint(), true, false, false},
    };
    // The order matters: each step on the viewer starts from the switch the previous step left
    // behind.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(host->setTerminalNotificationsEnabled(step.enabled, step.device), step.changed);
        EXPECT_EQ(host->notificationRoute(step.device, std::nullopt).has_value(), step.routed);
    }
}

TEST_F(TerminalAlertsTest, AProgramEventReachesTheConnectedMacThisMacAndEachPhoneOnce) {
    change(viewer(), [](Device& d) {
        d.terminalNotificationsEnabled = true;
        d.terminalEnabled = true;
    });
    // Kept by fingerprint so that the posts can be matched to their phones afterwards.
    std::map<std::string, protocol::AlertGrantEnvelope> grants;
    for (const auto& phone : {phoneA, phoneB}) {
        grants[phone->fingerprint()] = grantOf(*phone, false);
        const auto grant = grants[phone->fingerprint()];
        // The phones' switches stay unset: the grant is enough to route alerts to them.
        change(phone->fingerprint(), [&](Device& d) {
            d.terminalAlertGrant = grant;
            d.terminalEnabled = true;
        });
    }
    const auto routes = host->notificationRoutes(std::nullopt);
    // The viewer and both phones. This confirms the routes before the cases start, so a missing
    // alert there cannot be put down to a missing route.
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes.at(viewer()).kind, Route::Kind::mac);

    struct Case {
        const char* name;
        bool trusted;
        bool notificationsOn;
        Status shown;  // the tab's status when the alert is delivered
        bool delivered;
    };
    const Case cases[] = {
        {"a finished program", true, true, Status::done, true},
        {"an untrusted tab", false, true, Status::done, false},
        {"notifications off", true, false, Status::done, false},
        {"the status moved on", true, true, Status::working, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier tabs are closed and an empty list is published, so each case has just its own
        // tab.
        for (auto& previous : tabs) previous->close("terminal.closed.message", false);
        tabs.clear();
        testing::sharingOf(*host).setLocalTerminals(tabs, true);
        transportOf(*host).terminalFrames.clear();
        server.received.clear();
        shownHooks->shown.clear();
        auto tab = startTab(c.trusted);
        // Cleared a second time to drop whatever was recorded while the tab was starting.
        transportOf(*host).terminalFrames.clear();
        tab->setNotificationsEnabled(c.notificationsOn);
        // The status must be in place before the alert is requested. The alert is then held back
        // until the test clock moves, so the status set after the request is the one found at
        // delivery. With `working` there, the alert for `done` is out of date and dropped.
        tab->programStatus().set(Status::done);
        testing::sharingOf(*host).sendLocalTerminalAlert(tab->id(), Status::done);
        tab->programStatus().set(c.shown);
        if (c.delivered) {
            // Waits for at least two posts rather than exactly two, so a surplus one does not
            // stall the wait; the exact count is checked below.
            ASSERT_TRUE(runUntil([&] { return server.received.size() >= 2 && !shownHooks->shown.empty(); }))
                << server.received.size() << " posted";
        }
        // Needed after success as well: a duplicate alert gets time to show up before the counts
        // are taken. For the other cases this is the whole wait.
        settle();

        const auto live = liveAlertsSent();
        ASSERT_EQ(live.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(shownHooks->shown.size(), c.delivered ? 1u : 0u);
        ASSERT_EQ(server.received.size(), c.delivered ? 2u : 0u);
        if (!c.delivered) continue;
        EXPECT_EQ(live[0].tab, tab->id());
        EXPECT_EQ(live[0].status, Status::done);
        EXPECT_EQ(shownHooks->shown[0].tab, tab->id());
        std::set<std::string> posted;
        for (const auto& received : server.received) {
            const auto body = signaling::Json::parse(received.body);
            const auto envelope = signaling::Envelope::fromJson(body.at("request")).value();
            // The signature covers the body as it was posted, still in base64url, so it is checked
            // before decoding and against the host's public signing key.
            Gateway::verifySignature(envelope.body, envelope.signature, signaling::SigningPurpose::pushRequest,
                                     hostIdentity->signing().publicKey());
            const Bytes record = Gateway::decodeBase64URL(envelope.body);
            const auto request = signaling::PushRequest::fromJson(signaling::Json::parse(record.begin(), record.end()));
            EXPECT_EQ(request.kind, "terminal-done");
            // The request names no phone fingerprint that is compared here; the grant's signature
            // leads back to the phone that issued it.
            for (const auto& [phone, grant] : grants)
                if (request.grant == grant.signature) posted.insert(phone);
        }
        // Two posts were counted above, so two different fingerprints mean one post each. Had both
        // gone to phoneA, the set would hold one entry and the comparison would fail.
        EXPECT_EQ(posted, (std::set<std::string>{phoneA->fingerprint(), phoneB->fingerprint()}))
            << "one alert for each phone, under its own grant";
    }
}

TEST_F(TerminalAlertsTest, APhoneWhoseRouteChangedBeforeDeliveryGetsNothing) {
    const auto grant = grantOf(*phoneA, false);
    change(phoneA->fingerprint(), [&](Device& d) {
        d.terminalAlertGrant = grant;
        d.terminalEnabled = true;
    });
    auto tab = startTab(true);
    tab->setNotificationsEnabled(true);
    tab->programStatus().set(Status::question);
    // Requested while the phone still has a valid route. The viewer was given no terminal access
    // in this test, which leaves the phone and this Mac as receivers.
    testing::sharingOf(*host).sendLocalTerminalAlert(tab->id(), Status::question);
    // The phone withdraws its grant while the alert is held back.
    change(phoneA->fingerprint(), [](Device& d) { d.terminalAlertGrant.reset(); });
    // The alert comes due here, after the grant is gone, so the route has to be judged at delivery
    // and not when the alert was requested.
    settle();
    EXPECT_TRUE(server.received.empty());
    EXPECT_EQ(shownHooks->shown.size(), 1u) << "this Mac still shows it";
}

TEST_F(TerminalAlertsTest, AnExplicitNotificationSaysWhatWasDelivered) {
    change(viewer(), [](Device& d) {
        d.terminalNotificationsEnabled = true;
        d.terminalEnabled = true;
    });
    // phoneB is left without a grant or access on purpose: it serves as the device without a
    // route.
    const auto grant = grantOf(*phoneA, false);
    change(phoneA->fingerprint(), [&](Device& d) {
        d.terminalAlertGrant = grant;
        d.terminalEnabled = true;
    });
    auto tab = startTab(true);
    auto untrusted = startTab(false);
    const std::string phone = phoneA->fingerprint();
    const std::string unsaid = "No matching device can open this notification. Check access, notification settings, "
                               "app version and connection.";

    struct Case {
        const char* name;
        bool trustedTab;
        std::optional<std::string> device;
        // 0 fails the first call, before any delivery, and the plain error comes through. 1 lets
        // that call pass and fails the next, so the error is wrapped in a count of what was
        // queued.
        int checksBeforeFailing;        // the check fails from that call on; -1: never
        bool phoneRecentlyAlerted;      // the phone had an alert of that tab within the last 4 s
        std::optional<std::string> error;
        // Expected deliveries to the connected Mac, this Mac and the phone. With the phone paced
        // they are 1, 1 and 0, hence "Queued 2 of 3" in the message.
        std::size_t live, shown, posted;
    };
    const Case cases[] = {
        {"to every device and this Mac", true, std::nullopt, -1, false, std::nullopt, 1, 1, 1},
        {"to the phone only", true, phone, -1, false, std::nullopt, 0, 0, 1},
        {"to the connected Mac only", true, viewer(), -1, false, std::nullopt, 1, 0, 0},
        {"an untrusted tab", false, std::nullopt, -1, false, "The source tab is unavailable.", 0, 0, 0},
        {"a device without a route", true, phoneB->fingerprint(), -1, false, unsaid, 0, 0, 0},
        {"the phone paced", true, std::nullopt, -1, true,
         "Queued 2 of 3 notifications. Too many recent terminal notifications. Try again shortly.", 1, 1, 0},
        {"the phone alone, paced", true, phone, -1, true,
         "Queued 0 of 1 notifications. Too many recent terminal notifications. Try again shortly.", 0, 0, 0},
        {"refused before anything starts", true, std::nullopt, 0, false, "declined", 0, 0, 0},
        {"refused once the deliveries run", true, std::nullopt, 1, false, "Queued 0 of 3 notifications. declined", 0,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(std::chrono::minutes(2));  // past every pacing window of earlier cases
        transportOf(*host).terminalFrames.clear();
        server.received.clear();
        shownHooks->shown.clear();
        const auto source = c.trustedTab ? tab : untrusted;
        // Recorded after the clock was advanced, so the entry is fresh for this case. It is kept
        // per tab and device, so it holds up the phone but not the two Macs.
        if (c.phoneRecentlyAlerted)
            testing::sharingOf(*host).terminalAlertSender()->recordSent({source->id(), phone}, Status::done);
        protocol::TerminalNotice notice;
        notice.id = Uuid::random();
        notice.tab = source->id();
        notice.status = Status::done;
        notice.message = "Build finished";
        // The counter is shared because copying a std::function copies its captures: with a plain
        // int each copy would count its own calls.
        auto checks = std::make_shared<int>(0);
        std::function<void()> check = [checks, limit = c.checksBeforeFailing] {
            // With a limit of 1 the first call compares 0 and passes, the second compares 1 and
            // throws. A limit of -1 stops at the first condition and leaves the counter alone.
            if (limit >= 0 && (*checks)++ >= limit) throw std::runtime_error("declined");
        };
        std::optional<std::string> error;
        std::size_t queued = 0;
        try {
            // Runs the loop until the whole sending task has ended, so the results are read
            // without settle(). An exception leaves `queued` at 0, which is why it is compared
            // only when no error is expected.
            queued = runToCompletion(SessionModel::sendTerminalNotification(host, notice, c.device, check));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        if (!c.error) {
            EXPECT_EQ(queued, c.live + c.shown + c.posted) << "each delivery counted";
        }
        const auto live = liveAlertsSent();
        EXPECT_EQ(live.size(), c.live);
        if (!live.empty()) {
            // The notice must cross the channel unchanged, its id included; the other receivers
            // are checked field by field.
            EXPECT_EQ(live[0], notice);
        }
        ASSERT_EQ(shownHooks->shown.size(), c.shown);
        if (c.shown) {
            EXPECT_EQ(shownHooks->shown[0].tab, source->id());
            EXPECT_EQ(shownHooks->shown[0].message, "Build finished");
        }
        ASSERT_EQ(server.received.size(), c.posted);
        if (c.posted) {
            const auto body = signaling::Json::parse(server.received[0].body);
            const auto envelope = signaling::Envelope::fromJson(body.at("request")).value();
            const Bytes record = Gateway::decodeBase64URL(envelope.body);
            const auto request = signaling::PushRequest::fromJson(signaling::Json::parse(record.begin(), record.end()));
            // Shows that the single post was made under phoneA's grant.
            EXPECT_EQ(request.grant, grant.signature);
        }
    }
}

TEST_F(TerminalAlertsTest, AGuestTerminalSendsNothing) {
    // The guest has a transport of its own but the same hooks as the host, so anything it showed
    // would appear in shownHooks.
    auto guest = SessionModel::createGuestTerminal(
        {std::make_shared<testing::ScriptedTransport>(), false, clock->now(), std::nullopt, false, clock, shownHooks});
    // A notice opening the home page needs no tab: this Mac's own model would send it.
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.action = Destination{};
    // The control: this very notice is acceptable to the host, so the refusal below comes from the
    // guest model and not from a faulty notice.
    EXPECT_TRUE(testing::sharingOf(*host).isTerminalNoticeCurrent(notice, false));
    EXPECT_TRUE(guest->notificationRoutes(notice.action).empty());
    // Sending must throw this particular failure type. Returning normally reaches ADD_FAILURE, and
    // an exception of another type escapes the handler and fails the test too.
    try {
        runToCompletion(SessionModel::sendTerminalNotification(guest, notice, std::nullopt, nullptr));
        ADD_FAILURE() << "sent";
    } catch (const TerminalNotificationFailure& e) {
        EXPECT_STREQ(e.what(), "The source tab is unavailable.");
    }
    EXPECT_TRUE(shownHooks->shown.empty());
}

}  // namespace
}  // namespace vexa::session
