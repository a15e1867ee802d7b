#include "app/display_awake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "platform/power/display_inhibitor.h"
#include "platform/power/testing/bus_stand_in.h"
#include "settings/settings_keys.h"

namespace vexa::app {
namespace {

using platform::power::DisplayInhibitor;
using platform::power::testing::BusStandIn;
using platform::power::testing::PrivateBus;
using Status = MacLidPowerStatus;
namespace keys = settings::keys;

// A lease that keeps to the interface's contract and records what it was told.
struct FakeLease : MacClosedLidLease {
    std::vector<bool> sent;
    std::optional<bool> desired;
    int retries = 0;
    bool stopped = false;
    MacDisplayAwakeController::Report report;
    // `desired` starts empty, so even a first false is recorded, while a repeated value is not.
    // The report is made from inside the call, so the controller receives a status while it is
    // still in `update`.
    void request(bool hold) override {
        if (stopped || desired == hold) return;
        desired = hold;
        sent.push_back(hold);
        report(Status::pending);
    }
    void retry() override { ++retries; }
    // The callback is kept after a stop, which lets a test send a late report from a lease the
    // controller has dropped.
    void stop() override { stopped = true; }
};

// Hands out fake leases and keeps a reference to each, so a test can inspect one after the
// controller let go of it. The factory captures `this` and reads `refuse` at each call, so a test
// can change the answer between two updates.
struct Leases {
    std::vector<std::shared_ptr<FakeLease>> made;
    bool refuse = false;
    MacDisplayAwakeController::LeaseFactory factory() {
        return [this](MacDisplayAwakeController::Report report) -> std::shared_ptr<MacClosedLidLease> {
            if (refuse) return nullptr;
            auto lease = std::make_shared<FakeLease>();
            lease->report = std::move(report);
            made.push_back(lease);
            return lease;
        };
    }
};

// A screen saver on a bus of the test's own, behind the real inhibitor.
struct AwakeTest : ::testing::Test {
    void SetUp() override {
        // With the test's thread as the main thread, a settings notification is evaluated within
        // the write that posts it, and the next line can check the result.
        MainLoop::adoptCurrentThread();
        standIn.serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                      platform::power::testing::screenSaverXml, [this](GDBusMethodInvocation* invocation) {
                          // Each Inhibit is answered with a new cookie, 1, 2 and so on; other
                          // methods get an empty reply.
                          if (std::string(g_dbus_method_invocation_get_method_name(invocation)) == "Inhibit")
                              g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++cookies));
                          else g_dbus_method_invocation_return_value(invocation, nullptr);
                      });
    }

    std::shared_ptr<MacDisplayAwakeController> make(bool supportsLid = true, bool withLease = true) {
        MacDisplayAwakeController::Collaborators c;
        c.preferences = preferences;
        c.supportsLid = supportsLid;
        if (withLease) c.makeLidLease = leases.factory();
        // The closures hold a plain pointer to the fixture's inhibitor. The controllers are locals
        // of the test bodies, so they are gone before the fixture is destroyed.
        auto* inhibitor = &this->inhibitor;
        c.acquire = [inhibitor] { return inhibitor->acquire(); };
        c.release = [inhibitor](MacDisplayAwakeController::AssertionID id) { inhibitor->release(id); };
        return MacDisplayAwakeController::make(std::move(c));
    }
    // Writes all three keys outright, including the enabled switch, so the result does not hang on
    // migration.
    void configure(bool enabled, settings::MacDisplayAwakeMode mode, bool lidClosed) {
        preferences->set(keys::displayAwakeEnabled.key, enabled);
        preferences->set(keys::displayAwakeMode.key, settings::rawValue(mode));
        preferences->set(keys::keepAwakeWithLidClosed.key, lidClosed);
    }
    int count(const std::string& method) const {
        const auto methods = standIn.methods();
        return int(std::count(methods.begin(), methods.end(), method));
    }

    PrivateBus session;
    PrivateBus system;
    BusStandIn standIn{session.address()};
    DisplayInhibitor inhibitor{{session.address(), system.address()}};
    std::atomic<unsigned> cookies{0};
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    Leases leases;
};

TEST_F(AwakeTest, DisplayInhibitionFollowsTheModeAndTheShares) {
    using Mode = settings::MacDisplayAwakeMode;
    const Uuid a = Uuid::random(), b = Uuid::random();
    struct Step {
        std::vector<Uuid> insert;
        std::vector<Uuid> remove;
        bool held;
    };
    struct Case {
        const char* name;
        bool enabled;
        Mode mode;
        bool heldAtStart;
        std::vector<Step> steps;
        int inhibits;
    };
    // In the two-share case, a and then b join under one inhibition, removing a changes nothing
    // because b remains, and removing b ends it. Adding b again starts a second, hence 2. In the
    // while-running case shares make no difference, hence 1.
    const Case cases[] = {
        {"while running, no shares", true, Mode::whileRunning, true, {{{a}, {}, true}, {{}, {a}, true}}, 1},
        {"while sharing, one share", true, Mode::whileSharing, false, {{{a}, {}, true}, {{}, {a}, false}}, 1},
        {"while sharing, two shares",
         true,
         Mode::whileSharing,
         false,
         {{{a}, {}, true}, {{b}, {}, true}, {{}, {a}, true}, {{}, {b}, false}, {{b}, {}, true}},
         2},
        {"switched off", false, Mode::whileRunning, false, {{{a}, {}, false}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int inhibitsBefore = count("Inhibit"), uninhibitsBefore = count("UnInhibit");
        configure(c.enabled, c.mode, false);
        auto controller = make();
        controller->start();
        EXPECT_EQ(controller->holdsAssertion(), c.heldAtStart);
        for (const auto& step : c.steps) {
            for (const auto& id : step.insert) controller->shares().insert(id);
            for (const auto& id : step.remove) controller->shares().erase(id);
            controller->update();
            // The second update finds nothing changed and must send nothing; an extra call would
            // show in the counts below.
            controller->update();
            EXPECT_EQ(controller->holdsAssertion(), step.held);
        }
        controller->stop();
        EXPECT_FALSE(controller->holdsAssertion());
        EXPECT_TRUE(controller->shares().empty());
        EXPECT_EQ(count("Inhibit") - inhibitsBefore, c.inhibits) << "one inhibition per want";
        // Checked after `stop`, which ends an inhibition the last step left held, so the two
        // counts agree in every case.
        EXPECT_EQ(count("UnInhibit") - uninhibitsBefore, c.inhibits) << "each one ended";
    }
}

TEST_F(AwakeTest, FollowsTheSettingsNotificationWhileStartedOnly) {
    configure(false, settings::MacDisplayAwakeMode::whileRunning, false);
    auto controller = make();
    controller->start();
    // A second start must leave the first subscription as it is.
    controller->start();
    // No `update` follows here: the notification alone has to bring the change about.
    settings::setDisplayAwakeEnabled(true, *preferences);
    EXPECT_TRUE(controller->holdsAssertion());
    settings::setDisplayAwakeEnabled(false, *preferences);
    EXPECT_FALSE(controller->holdsAssertion());
    controller->stop();
    settings::setDisplayAwakeEnabled(true, *preferences);
    EXPECT_FALSE(controller->holdsAssertion());
    controller->update();
    EXPECT_FALSE(controller->holdsAssertion()) << "a stopped controller holds nothing";
    // One for the whole test: the switch was turned on twice, but the second time the controller
    // was stopped.
    EXPECT_EQ(count("Inhibit"), 1);
}

TEST_F(AwakeTest, MigratesTheOlderModeOnlySettingAtStart) {
    // The enabled switch is left unset on purpose; `start` has to derive it from the stored mode
    // before it evaluates.
    preferences->set(keys::displayAwakeMode.key, "whileRunning");
    auto controller = make();
    controller->start();
    EXPECT_EQ(preferences->boolean(keys::displayAwakeEnabled.key), true);
    EXPECT_TRUE(controller->holdsAssertion());
}

TEST_F(AwakeTest, FailedInhibitionIsLoggedAndTriedAgainAtTheNextUpdate) {
    standIn.disconnect();  // no screen saver and no logind
    configure(true, settings::MacDisplayAwakeMode::whileRunning, false);
    // The log store is shared by the whole process, so the test compares counts instead of
    // expecting an empty log.
    auto lines = [] {
        int n = 0;
        for (const auto& e : DebugLogStore::shared().entries())
            n += e.line.find("host.display.keep-awake-failed code=") != std::string::npos;
        return n;
    };
    const int before = lines();
    auto controller = make();
    controller->start();
    EXPECT_FALSE(controller->holdsAssertion());
    controller->update();
    EXPECT_FALSE(controller->holdsAssertion());
    // One line from the attempt in `start` and one from the explicit update.
    EXPECT_EQ(lines() - before, 2);

    // A new screen saver on the same bus address: the same inhibitor and controller succeed at the
    // next update without being rebuilt.
    BusStandIn screenSaver(session.address());
    screenSaver.serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                      platform::power::testing::screenSaverXml, [](GDBusMethodInvocation* invocation) {
                          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
                      });
    controller->update();
    EXPECT_TRUE(controller->holdsAssertion());
}

TEST_F(AwakeTest, ClosedLidLeaseNeedsTheLidBothSwitchesAndAFactory) {
    struct Case {
        const char* name;
        bool supportsLid;
        bool withLease;
        bool enabled;
        bool lidClosed;
        bool leased;
    };
    // The first case has every condition met; each of the others takes away exactly one, so a
    // missing lease points to that condition.
    const Case cases[] = {
        {"all on", true, true, true, true, true},
        {"no lid", false, true, true, true, false},
        {"no factory", true, false, true, true, false},
        {"display keep-awake off", true, true, false, true, false},
        {"closed-lid switch off", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the cases, so leases of the case before are forgotten first.
        leases.made.clear();
        configure(c.enabled, settings::MacDisplayAwakeMode::whileRunning, c.lidClosed);
        auto controller = make(c.supportsLid, c.withLease);
        controller->start();
        controller->update();
        ASSERT_EQ(leases.made.size(), c.leased ? 1u : 0u);
        if (c.leased) {
            // `start` and the extra update both request true, yet one value is recorded.
            EXPECT_EQ(leases.made[0]->sent, std::vector<bool>{true}) << "repeated updates send nothing new";
            EXPECT_EQ(controller->lidStatus().get(), Status::pending);
        } else {
            EXPECT_EQ(controller->lidStatus().get(), Status::idle);
        }
        controller->stop();
    }
}

TEST_F(AwakeTest, LeaseHoldsWithTheDisplayAndEndsWithTheSetting) {
    configure(true, settings::MacDisplayAwakeMode::whileSharing, true);
    auto controller = make();
    controller->start();
    ASSERT_EQ(leases.made.size(), 1u);
    auto first = leases.made[0];
    const Uuid share = Uuid::random();
    controller->shares().insert(share);
    controller->update();
    controller->shares().erase(share);
    controller->update();
    // The first false comes from `start`, where the lease is made although no share runs; true
    // follows the insertion and the last false the removal.
    EXPECT_EQ(first->sent, (std::vector<bool>{false, true, false})) << "the hold follows the shares";

    first->report(Status::held);
    EXPECT_EQ(controller->lidStatus().get(), Status::held);
    controller->retryLidPower();
    EXPECT_EQ(first->retries, 1);

    settings::setKeepAwakeWithLidClosed(false, *preferences);
    EXPECT_TRUE(first->stopped);
    EXPECT_EQ(controller->lidStatus().get(), Status::idle);
    // Turning the setting off cleared the controller's identifier, so this report matches nothing.
    first->report(Status::failed);
    EXPECT_EQ(controller->lidStatus().get(), Status::idle) << "a dropped lease is not heard";

    settings::setKeepAwakeWithLidClosed(true, *preferences);
    ASSERT_EQ(leases.made.size(), 2u);
    first->report(Status::held);
    // Pending came from the new lease's first request. The old lease still reports under its own
    // identifier, so its held is ignored.
    EXPECT_EQ(controller->lidStatus().get(), Status::pending) << "only the new lease is heard";

    controller->stop();
    EXPECT_TRUE(leases.made[1]->stopped);
    EXPECT_EQ(controller->lidStatus().get(), Status::idle);
}

TEST_F(AwakeTest, LeaseFactoryReturningNoneIsTriedAgain) {
    configure(true, settings::MacDisplayAwakeMode::whileRunning, true);
    leases.refuse = true;
    auto controller = make();
    controller->start();
    // The display does not depend on the lease: it is inhibited even though the factory returned
    // none.
    EXPECT_TRUE(controller->holdsAssertion());
    leases.refuse = false;
    controller->update();
    ASSERT_EQ(leases.made.size(), 1u);
    EXPECT_EQ(leases.made[0]->sent, std::vector<bool>{true});
}

TEST_F(AwakeTest, DestroyingAControllerReleasesWhatItHolds) {
    configure(true, settings::MacDisplayAwakeMode::whileRunning, true);
    auto controller = make();
    controller->start();
    ASSERT_EQ(leases.made.size(), 1u);
    controller.reset();
    // The inhibition ends within the destructor, whereas the lease's stop is only posted, so the
    // main loop has to be drained before checking it.
    EXPECT_EQ(count("UnInhibit"), 1);
    MainLoop::drain();
    EXPECT_TRUE(leases.made[0]->stopped);
}

}  // namespace
}  // namespace vexa::app
