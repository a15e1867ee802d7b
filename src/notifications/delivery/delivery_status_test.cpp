// How terminal notifications reach one device of this Mac's people: the device's switch, its listing, its
// terminal access and the live or push route it has.
#include <gtest/gtest.h>

#include "notifications/delivery/delivery_status.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::notifications {
namespace {

using Device = TerminalPerson::Device;

class DeliveryStatusTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        host = session::testing::identityOn(clock);
        viewer = session::testing::identityOn(clock);
        session::testing::pair(*host, *viewer);
        model = session::SessionModel::create(configuration(host));
        model->identity = host;
        model->exchange.peerFingerprint.set(viewer->fingerprint());
        model->terminalSharing().setAuthenticatedIncomingTerminalPeer(viewer->fingerprint());
        enter(*model, session::Phase::connected);
        model->terminalSharing().terminalChannelReady().set(true);
        ASSERT_TRUE(model->updateTerminalPeopleForListedDevices({viewer->fingerprint()}));
    }
    void TearDown() override {
        model.reset();
        SessionTest::TearDown();
    }
    std::shared_ptr<pairing::PairingIdentity> host, viewer;
    std::shared_ptr<session::SessionModel> model;
};

TEST_F(DeliveryStatusTest, TheStatusFollowsTheDevicesSwitchAccessAndRoute) {
    const struct {
        const char* name;
        bool listed;
        std::optional<bool> notifications;  // the device's switch, none when never set
        bool grant;                         // it handed over an alert grant
        bool actions;                       // that grant allows open actions
        bool terminal;                      // it may use this Mac's terminals
        bool live;                          // its channel takes live alerts
        bool liveActions;                   // and open actions
        DeliveryStatus expected;
    } cases[] = {
        {"not listed", false, true, true, true, true, true, true, {false, Delivery::unavailable, false, false}},
        {"never switched, no grant", true, std::nullopt, false, false, true, true, false,
         {false, Delivery::off, false, false}},
        {"switched off with a grant", true, false, true, true, true, true, false, {false, Delivery::off, false, false}},
        {"on, no route, may use the terminals", true, true, false, false, true, false, false,
         {true, Delivery::waiting, false, false}},
        {"on, no route, no terminal access", true, true, false, false, false, false, false,
         {true, Delivery::blocked, false, false}},
        {"live without actions", true, true, false, false, true, true, false, {true, Delivery::live, false, false}},
        {"live with actions", true, true, false, false, true, true, true, {true, Delivery::live, false, true}},
        {"never switched, a grant, by push", true, std::nullopt, true, false, true, false, false,
         {true, Delivery::push, true, false}},
        {"by push with actions", true, true, true, true, true, false, false, {true, Delivery::push, true, true}},
    };
    settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant =
            c.grant ? std::optional(session::testing::terminalAlertGrant(*viewer, *host, c.actions)) : std::nullopt;
        ASSERT_TRUE(model->updateTerminalPeople(viewer->fingerprint(), [&](Device& d) {
            d.isListed = c.listed;
            d.terminalNotificationsEnabled = c.notifications;
            d.terminalAlertGrant = grant;
            d.terminalEnabled = c.terminal;
        }));
        model->terminalSharing().setLiveAlertsAcceptedForTesting(c.live, c.liveActions);
        const auto status = deliveryStatus(*model, viewer->fingerprint());
        EXPECT_EQ(status, c.expected) << deliveryText(status.delivery);
    }
    // A device nobody holds, or one that is not paired at all.
    const auto stranger = session::testing::identityOn(clock);
    EXPECT_EQ(deliveryStatus(*model, stranger->fingerprint()), DeliveryStatus{});
    session::testing::pair(*host, *stranger);
    EXPECT_EQ(deliveryStatus(*model, stranger->fingerprint()), DeliveryStatus{});
}

}  // namespace
}  // namespace vexa::notifications
