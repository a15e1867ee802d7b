#pragma once
// The owner of what keeps this computer awake for the application, from one evaluation:
// - one display inhibition while "mac.screen.displayAwakeEnabled" asks for it, for the whole run
//   (whileRunning) or only while a screen share of this computer runs (whileSharing);
// - on a computer with a lid, with "mac.screen.keepAwakeWithLidClosed" on as well, one closed-lid lease
//   on the lid power daemon, told to hold exactly while the display inhibition is wanted. Its status is
//   republished as `lidStatus` for the settings window.
// Stopped (at first and after `stop`) nothing is held and `lidStatus` is idle. The lease is made by the
// first update that turns closed-lid keep-awake on and dropped by the first that turns it off; a later
// one makes a new lease, and reports of a dropped lease are ignored. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "platform/power/display_awake_control.h"
#include "platform/power/lid_power_client.h"
#include "platform/power/lid_power_status.h"
#include "screen/guest_screen_capture.h"

namespace vexa::app {

// Posted by the windows when the application comes to the front; a waiting closed-lid lease re-sends.
using platform::power::applicationDidBecomeActive;
using platform::power::MacClosedLidLease;
using platform::power::MacLidPowerStatus;

class MacDisplayAwakeController : public platform::power::DisplayAwakeControl,
                                  public screen::DisplayAwakeShares,
                                  public std::enable_shared_from_this<MacDisplayAwakeController> {
public:
    using AssertionID = std::uint32_t;
    using Report = std::function<void(MacLidPowerStatus)>;
    using LeaseFactory = std::function<std::shared_ptr<MacClosedLidLease>(Report)>;

    struct Collaborators {
        std::shared_ptr<UserDefaults> preferences;
        bool supportsLid = false;
        // Absent: closed-lid keep-awake is off for this process. May return none (tried again next update).
        std::optional<LeaseFactory> makeLidLease;
        std::function<std::optional<AssertionID>()> acquire;
        std::function<void(AssertionID)> release;
    };

    static std::shared_ptr<MacDisplayAwakeController> make(Collaborators collaborators);
    // The daemon's lease, unless $VEXA_UNIT_TEST_HOST is "1"; it re-sends when `application` comes to the front.
    static std::optional<LeaseFactory> defaultLeaseFactory(std::shared_ptr<UserDefaults> application);
    // Whether this computer has a lid, read once per process.
    static bool hasLid();

    ~MacDisplayAwakeController() override;
    MacDisplayAwakeController(const MacDisplayAwakeController&) = delete;
    MacDisplayAwakeController& operator=(const MacDisplayAwakeController&) = delete;

    // Migrates the keep-awake settings, follows "vexa.macScreenSharingPreferencesDidChange" and
    // evaluates once. A second start does nothing.
    void start();
    // Stops following the settings, forgets every share and evaluates once: nothing stays held.
    void stop();
    bool isRunning() const { return preferenceObserver_.isActive(); }

    // Brings the display inhibition and the lease in line with the settings and `shares`.
    void update() override;
    // Run identifiers of the screen captures being shared; change, then call `update`.
    std::set<Uuid>& shares() override { return shares_; }
    // The settings window's retry: the lease tries again when it failed.
    void retryLidPower() override;

    Published<MacLidPowerStatus>& lidStatus() override { return lidStatus_; }
    bool supportsLid() const override { return supportsLid_; }
    bool holdsAssertion() const { return assertion_.has_value(); }

private:
    explicit MacDisplayAwakeController(Collaborators collaborators);
    void receiveLidStatus(const Uuid& lease, MacLidPowerStatus status);

    std::shared_ptr<UserDefaults> preferences_;
    bool supportsLid_;
    std::optional<LeaseFactory> makeLidLease_;
    std::function<std::optional<AssertionID>()> acquire_;
    std::function<void(AssertionID)> release_;
    Subscription preferenceObserver_;
    std::set<Uuid> shares_;
    std::optional<AssertionID> assertion_;
    std::shared_ptr<MacClosedLidLease> lidLease_;
    std::optional<Uuid> lidRequestID_;
    Published<MacLidPowerStatus> lidStatus_{MacLidPowerStatus::idle};
};

}  // namespace vexa::app
