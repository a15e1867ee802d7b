// How terminal notifications reach one device of this Mac's people: the device's switch, its listing, its
// terminal access and the live or push route it has.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "notifications/delivery/delivery_status.h"
#include "notifications/delivery/terminal_controls.h"
#include "pairing/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::notifications {
namespace {

using Device = TerminalPerson::Device;
namespace keychain = platform::keychain;

// Pairs a host with one viewer and keeps the host's people in a keychain the tests can interfere
// with. The tests edit the viewer's record, set its live flags and then read the result through
// the model.
class DeliveryStatusTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        host = session::testing::identityOn(clock);
        viewer = session::testing::identityOn(clock);
        session::testing::pair(*host, *viewer);
        model = session::SessionModel::create(configuration(host));
        model->identity = host;
        // The people are kept in a keychain whose writes the test can make fail.
        auto store = std::make_shared<TerminalPeopleStore>(pairing::ProtectedTrustStore("delivery.test", keychain),
                                                           host->fingerprint());
        // The lambda holds the store itself, so each call hands out the same one and not a fresh
        // store over the same keychain.
        model->peopleStore = [store] { return store; };
        // The viewer becomes the peer of a connected session with a ready terminal channel. The
        // live flags the tests set later are about this channel, which is why they can give the
        // viewer a live route and no other device.
        model->peerFingerprint().set(viewer->fingerprint());
        model->setAnsweredPeerForTesting(viewer->fingerprint());
        enter(*model, session::Phase::connected);
        session::testing::sharingOf(*model).terminalChannelReady().set(true);
        // This gives the viewer the record that the tests change through updateTerminalPeople. A
        // fatal failure here makes the test body be skipped, so no test runs without that record.
        ASSERT_TRUE(model->updateTerminalPeopleForListedDevices({viewer->fingerprint()}));
    }
    // The model is released first, while what the base fixture set up is still there: the reverse
    // of the order in SetUp.
    void TearDown() override {
        model.reset();
        SessionTest::TearDown();
    }
    std::shared_ptr<pairing::PairingIdentity> host, viewer;
    std::shared_ptr<session::SessionModel> model;
    // Built with the fixture, so it is ready when SetUp hands it to the store. Inside the class
    // `keychain::` still names the namespace alias, because a name before `::` is looked up among
    // namespaces and types, not data members.
    std::shared_ptr<pairing::testing::InterferingKeychain> keychain =
        std::make_shared<pairing::testing::InterferingKeychain>(std::make_shared<keychain::MemoryKeychain>());
};

// The cases follow the order of the checks in deliveryStatus. "not listed" has everything else on,
// so nothing but the listing can make it unavailable; "never switched, no grant" has a live
// channel and is still off, which shows that the switch is read before the route.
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
    // The two push cases depend on this setting as well as on a grant; the waiting and blocked
    // cases have neither a grant nor a live channel, so they stay without a route although it is
    // on.
    settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant =
            c.grant ? std::optional(session::testing::terminalAlertGrant(*viewer, *host, c.actions)) : std::nullopt;
        // Each case writes all four fields, and both live flags are set right after, so no case
        // inherits anything from the one before it.
        ASSERT_TRUE(model->updateTerminalPeople(viewer->fingerprint(), [&](Device& d) {
            d.isListed = c.listed;
            d.terminalNotificationsEnabled = c.notifications;
            d.terminalAlertGrant = grant;
            d.terminalEnabled = c.terminal;
        }));
        session::testing::sharingOf(*model).setLiveAlertsAcceptedForTesting(c.live, c.liveActions);
        const auto status = deliveryStatus(*model, viewer->fingerprint());
        // The struct has no printer of its own and gtest would show it as raw bytes, so the
        // delivery text is added to the failure message.
        EXPECT_EQ(status, c.expected) << deliveryText(status.delivery);
    }
    // A device nobody holds, or one that is not paired at all.
    const auto stranger = session::testing::identityOn(clock);
    // The default status is {false, unavailable, false, false}. The stranger gets it first without
    // a pairing, then with one: pairing alone does not make a record among the people, and without
    // a record the lookup ends early.
    EXPECT_EQ(deliveryStatus(*model, stranger->fingerprint()), DeliveryStatus{});
    session::testing::pair(*host, *stranger);
    EXPECT_EQ(deliveryStatus(*model, stranger->fingerprint()), DeliveryStatus{});
}

// The viewer is reached live and the phone by push through its grant, so both kinds of route have
// to put a name in the list.
TEST_F(DeliveryStatusTest, TheBellNamesTheReachedDevicesAndAlwaysThisComputer) {
    const auto phone = session::testing::identityOn(clock);
    session::testing::pair(*host, *phone);
    ASSERT_TRUE(model->updateTerminalPeopleForListedDevices({viewer->fingerprint(), phone->fingerprint()}));
    model->renameTerminalDevice(viewer->fingerprint(), "Studio");
    model->renameTerminalDevice(phone->fingerprint(), "Pocket");
    settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);
    // Open actions are refused on the live channel on purpose: the bell asks for a route without a
    // destination, so plain live alerts are enough to name the viewer.
    session::testing::sharingOf(*model).setLiveAlertsAcceptedForTesting(true, false);
    const auto grant = session::testing::terminalAlertGrant(*phone, *host, false);
    const std::string local = localized("terminal.bell.local");
    // With two names the list reads "Studio and ..." and with three "Studio, Pocket, and ...", so
    // the cases also fix the order of the devices and the comma before the last word. In "nobody
    // reached" the local name stands alone, without any joining word.
    const struct {
        const char* name;
        bool hovered;
        bool viewerOn;
        bool phoneOn;
        std::string text;
    } cases[] = {
        {"not hovered", false, true, true, localized("terminal.bell.hint")},
        {"nobody reached", true, false, false, local},
        {"the live Mac", true, true, false, "Studio and " + local},
        {"both", true, true, true, "Studio, Pocket, and " + local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool viewerOn = c.viewerOn, phoneOn = c.phoneOn;
        ASSERT_TRUE(model->updateTerminalPeople(viewer->fingerprint(), [&](Device& d) {
            d.terminalEnabled = true;
            d.terminalNotificationsEnabled = viewerOn;
        }));
        ASSERT_TRUE(model->updateTerminalPeople(phone->fingerprint(), [&](Device& d) {
            d.terminalEnabled = true;
            // The phone keeps its grant in every case. When `phoneOn` is false the stored switch
            // is an explicit false, which wins over the grant; an unset switch would have counted
            // as on.
            d.terminalAlertGrant = grant;
            d.terminalNotificationsEnabled = phoneOn;
        }));
        EXPECT_EQ(bellRecipientsText(*model, c.hovered), c.text);
    }
}

// The expected values are enabled, routed, sensitive, title key and hint key. An unset switch
// shows as on when there is a grant, and a switch that is on without a route changes the title to
// the waiting one but stays usable.
TEST_F(DeliveryStatusTest, TheDeviceSwitchShowsTheStoredValue) {
    settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);
    const auto grant = session::testing::terminalAlertGrant(*viewer, *host, false);
    const struct {
        const char* name;
        std::optional<bool> stored;
        bool grant;
        bool live;
        DeviceToggleState expected;
    } cases[] = {
        {"never switched, no grant", std::nullopt, false, false,
         {false, false, true, "terminal.recipient.title", "terminal.recipient.hint"}},
        {"never switched, a grant", std::nullopt, true, false,
         {true, true, true, "terminal.recipient.title", "terminal.recipient.phone"}},
        {"on without a route", true, false, false,
         {true, false, true, "terminal.recipient.waiting", "terminal.recipient.hint"}},
        {"on, live", true, false, true, {true, true, true, "terminal.recipient.title", "terminal.recipient.hint"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = c.grant ? std::optional(grant) : std::nullopt;
        ASSERT_TRUE(model->updateTerminalPeople(viewer->fingerprint(), [&](Device& d) {
            d.terminalEnabled = true;
            d.terminalNotificationsEnabled = c.stored;
            d.terminalAlertGrant = held;
        }));
        // With the live flag off, a route can come only from the grant by push. So "on without a
        // route" has neither, while "on, live" is routed with no grant and keeps the ordinary
        // hint.
        session::testing::sharingOf(*model).setLiveAlertsAcceptedForTesting(c.live, false);
        EXPECT_EQ(deviceToggleState(*model, viewer->fingerprint()), c.expected);
    }

    // A write that is stored shows; after one the keychain refuses, the switch shows what the model holds,
    // never the value asked for.
    EXPECT_TRUE(writeDeviceToggle(*model, viewer->fingerprint(), true).enabled);
    const auto off = writeDeviceToggle(*model, viewer->fingerprint(), false);
    EXPECT_FALSE(off.enabled);
    // Switching off changes only the value. The device is still known and listed, so the switch
    // can be turned on again.
    EXPECT_TRUE(off.sensitive);
    // Installed only now, so that the setup and the two writes above reach the memory keychain.
    // From the next update on, the inner keychain is one that fails with interactionNotAllowed.
    keychain->beforeUpdate = [this] {
        keychain->inner = std::make_shared<pairing::testing::FailingKeychain>(keychain::Status::interactionNotAllowed);
    };
    // The stored value is false and true is asked for, so the two can be told apart; asking for
    // false again would pass even if the requested value were simply echoed.
    const auto failed = writeDeviceToggle(*model, viewer->fingerprint(), true);
    EXPECT_FALSE(failed.enabled);
    // Compares the whole state with a fresh read, so keys and flags must agree too, not just
    // `enabled`.
    EXPECT_EQ(failed, deviceToggleState(*model, viewer->fingerprint()));

    // An unknown device's switch is off and cannot be used.
    const auto stranger = session::testing::identityOn(clock);
    // Without a record the switch is off, and the waiting title needs a switch that is on, so the
    // ordinary title stays.
    EXPECT_EQ(deviceToggleState(*model, stranger->fingerprint()),
              (DeviceToggleState{false, false, false, "terminal.recipient.title", "terminal.recipient.hint"}));
}

}  // namespace
}  // namespace vexa::notifications
