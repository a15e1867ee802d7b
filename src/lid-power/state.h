#pragma once
// Who holds the closed-lid keep-awake, and the sleep inhibition those holds need. Not thread-safe: the
// daemon calls it only from its request queue.
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.h"
#include "lid-power/journal.h"

namespace vexa::lidpower {

struct SleepControl {
    // True while sleep is inhibited by this daemon, false when not, empty when it cannot be told.
    std::function<std::optional<bool>()> readDisabled;
    // Takes (true) or gives up (false) the inhibition; true on success.
    std::function<bool(bool)> setDisabled;
    // True once the system reports the expected state, within its own time limit.
    std::function<bool(bool)> confirmEffective;
    // Why the last of these failed, for the report line (may be empty).
    std::function<std::string()> lastError;
};

class LidPowerState {
public:
    // `report` receives one line per failed step.
    LidPowerState(LidPowerJournal& journal, SleepControl control, std::function<void(const std::string&)> report = {});

    // One holder's hold (true) or release (false); true when it took effect.
    bool set(bool held, const Uuid& id);
    // Ends the inhibition and removes the marker when that is owed; true when nothing is owed any more.
    bool restore();

    const std::set<Uuid>& holders() const { return holders_; }
    void clearHolders() { holders_.clear(); }
    void removeHolder(const Uuid& id) { holders_.erase(id); }

private:
    bool firstHold(const Uuid& id);
    bool fail(const std::string& step);
    bool failedControl(const std::string& step);  // with the control's own reason

    LidPowerJournal& journal_;
    SleepControl control_;
    std::function<void(const std::string&)> report_;
    std::set<Uuid> holders_;
};

}  // namespace vexa::lidpower
