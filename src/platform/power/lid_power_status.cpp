/*
 * Turns a lease status into its text name.
 */
#include "platform/power/lid_power_status.h"

namespace vexa::platform::power {

std::string rawValue(MacLidPowerStatus status) {
    switch (status) {
        case MacLidPowerStatus::idle:
            return "idle";
        case MacLidPowerStatus::pending:
            return "pending";
        case MacLidPowerStatus::held:
            return "held";
        case MacLidPowerStatus::requiresApproval:
            return "requiresApproval";
        case MacLidPowerStatus::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast, which then
    // reads as idle.
    return "idle";
}

}  // namespace vexa::platform::power
