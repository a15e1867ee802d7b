#include "lid-power/state.h"

namespace vexa::lidpower {

LidPowerState::LidPowerState(LidPowerJournal& journal, SleepControl control,
                             std::function<void(const std::string&)> report)
    : journal_(journal), control_(std::move(control)), report_(std::move(report)) {}

bool LidPowerState::fail(const std::string& step) {
    if (report_) report_(step);
    return false;
}

bool LidPowerState::failedControl(const std::string& step) {
    const std::string detail = control_.lastError ? control_.lastError() : std::string();
    return fail(detail.empty() ? step : step + ": " + detail);
}

bool LidPowerState::set(bool held, const Uuid& id) {
    if (!held) {
        holders_.erase(id);
        return restore();
    }
    if (!holders_.empty()) {
        holders_.insert(id);
        return true;
    }
    return firstHold(id);
}

bool LidPowerState::firstHold(const Uuid& id) {
    if (!restore()) return false;  // restore reported why
    const auto before = control_.readDisabled();
    if (!before) return failedControl("hold: sleep state unknown");
    // Our own inhibitor is the only one read, and it cannot outlive the process that took it, so sleep
    // is never found already disabled by somebody else here; inhibitors stack, and ours never undoes
    // another's.
    if (!*before) {
        if (!control_.confirmEffective(false))
            return failedControl("hold: sleep not confirmed enabled before inhibiting");
        std::string why;
        if (!journal_.createMarker(&why)) return fail("hold: " + why);
        const bool changed = control_.setDisabled(true);
        const auto after = changed ? control_.readDisabled() : std::nullopt;
        if (!changed || after != true) {
            failedControl(changed ? "hold: inhibitor not listed after taking it" : "hold: inhibit failed");
            restore();
            return false;
        }
    }
    if (!control_.confirmEffective(true)) {
        failedControl("hold: inhibitor not confirmed");
        restore();
        return false;
    }
    holders_.insert(id);
    return true;
}

bool LidPowerState::restore() {
    if (!holders_.empty()) return true;
    switch (journal_.markerState()) {
        case MarkerState::absent:
            return true;
        case MarkerState::undetermined:
            return fail("restore: marker fails its checks");
        case MarkerState::present:
            break;
    }
    const auto current = control_.readDisabled();
    if (!current) return failedControl("restore: sleep state unknown");
    if (*current) {
        if (!control_.setDisabled(false)) return failedControl("restore: releasing the inhibitor failed");
    }
    // logind drops a closed inhibitor when it next reads the descriptor: the list is read again until then.
    if (!control_.confirmEffective(false)) return failedControl("restore: inhibitor still listed");
    std::string why;
    if (!journal_.removeMarker(&why)) return fail("restore: " + why);
    return true;
}

}  // namespace vexa::lidpower
