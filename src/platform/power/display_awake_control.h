#pragma once
// What the settings window sees of the display keep-awake controller: the closed-lid lease's status,
// whether this computer has a lid, and the retry of a failed lease. The application's controller is
// the one implementation; views below the application layer hold it through this.
#include "base/signal.h"
#include "platform/power/lid_power_status.h"

namespace vexa::platform::power {

class DisplayAwakeControl {
public:
    virtual ~DisplayAwakeControl() = default;
    // idle while no closed-lid lease runs.
    virtual Published<MacLidPowerStatus>& lidStatus() = 0;
    // Read once per process; never changes.
    virtual bool supportsLid() const = 0;
    // The lease tries again when it failed; nothing otherwise.
    virtual void retryLidPower() = 0;
};

}  // namespace vexa::platform::power
