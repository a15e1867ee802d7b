#pragma once
// The closed-lid lease: what the display keep-awake controller asks of the lid power daemon's client,
// and the status it shows for it.
#include <string>

namespace vexa::platform::power {

enum class MacLidPowerStatus {
    idle,              // no hold in force: nothing asked yet, release confirmed, or no lease
    pending,           // a new wanted hold is on its way
    held,              // the daemon confirmed the hold
    requiresApproval,  // the daemon is not installed yet; an administrator has to install it
    failed,            // the request failed; the lease retries by itself
};

// The case name: "idle", "pending", "held", "requiresApproval", "failed".
std::string rawValue(MacLidPowerStatus status);

class MacClosedLidLease {
public:
    virtual ~MacClosedLidLease() = default;
    // true keeps a closed-lid computer awake, false releases that hold. Ignored after `stop` and when
    // `hold` already is the wanted hold; otherwise records it, reports `pending` and sends it.
    virtual void request(bool hold) = 0;
    // Only while `failed`: forgets the registration attempt and the approval start, sends again.
    virtual void retry() = 0;
    // Ends the lease for good and releases the hold.
    virtual void stop() = 0;
};

}  // namespace vexa::platform::power
