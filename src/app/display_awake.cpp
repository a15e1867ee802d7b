/*
 * Brings two resources, the display inhibition and the closed-lid lease, in line with the settings
 * and the running shares. Start, stop, a settings notification and callers that changed the shares
 * lead to `update`, which compares what is wanted with what is held and acts on the difference.
 * The settings subscription doubles as the running flag, so it is set before the evaluation in
 * `start` and cancelled before the one in `stop`. Lease reports come back through
 * `receiveLidStatus`, matched by an identifier made per lease.
 */
#include "app/display_awake.h"

#include <cstdlib>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "platform/power/has_lid.h"
#include "platform/power/lid_power_client.h"
#include "settings/settings_keys.h"

namespace vexa::app {

namespace power = platform::power;

MacDisplayAwakeController::MacDisplayAwakeController(Collaborators collaborators)
    : preferences_(std::move(collaborators.preferences)),
      supportsLid_(collaborators.supportsLid),
      makeLidLease_(std::move(collaborators.makeLidLease)),
      acquire_(std::move(collaborators.acquire)),
      release_(std::move(collaborators.release)) {}

std::shared_ptr<MacDisplayAwakeController> MacDisplayAwakeController::make(Collaborators collaborators) {
    return std::shared_ptr<MacDisplayAwakeController>(new MacDisplayAwakeController(std::move(collaborators)));
}

MacDisplayAwakeController::~MacDisplayAwakeController() {
    preferenceObserver_.cancel();
    if (assertion_ && release_) release_(*assertion_);
    // The display is released at once, but the lease is stopped from the main loop; the posted
    // closure owns the lease and keeps it alive until then.
    if (auto lease = std::move(lidLease_)) MainLoop::post([lease] { lease->stop(); });
}

std::optional<MacDisplayAwakeController::LeaseFactory> MacDisplayAwakeController::defaultLeaseFactory(
    std::shared_ptr<UserDefaults> application) {
    const char* testHost = std::getenv("VEXA_UNIT_TEST_HOST");
    if (testHost && std::string(testHost) == "1") return std::nullopt;
    // One registration for every lease of the run: it registers the daemon at most once.
    return LeaseFactory([registration = power::MacLidPowerRegistration::system(),
                         application](Report report) -> std::shared_ptr<MacClosedLidLease> {
        return power::MacLidPowerClient::makeDefault(registration, std::move(report), application->notifications());
    });
}

bool MacDisplayAwakeController::hasLid() {
    static const bool lid = power::readHasLid();
    return lid;
}

void MacDisplayAwakeController::start() {
    if (isRunning()) return;
    // Migration comes before the first evaluation, which reads the enabled switch that migration
    // may have to fill in from an older mode-only setting.
    settings::migrateDisplayAwakeSetting(*preferences_);
    std::weak_ptr<MacDisplayAwakeController> weak = weak_from_this();
    preferenceObserver_ = preferences_->notifications().observe(
        settings::notifications::screenSharingPreferencesDidChange, nullptr, [weak](const Notification&) {
            // Settings may be written from another thread; the evaluation belongs to the main thread.
            if (MainLoop::isMainThread()) {
                if (auto self = weak.lock()) self->update();
                return;
            }
            MainLoop::post([weak] {
                if (auto self = weak.lock()) self->update();
            });
        });
    update();
}

void MacDisplayAwakeController::stop() {
    preferenceObserver_.cancel();
    shares_.clear();
    update();
}

void MacDisplayAwakeController::update() {
    const bool started = isRunning();
    const auto mode = settings::storedDisplayAwakeMode(*preferences_);
    const bool enabled = settings::keys::displayAwakeEnabled.get(*preferences_);
    const bool wanted = started && enabled && (mode == settings::MacDisplayAwakeMode::whileRunning || !shares_.empty());

    // A failed acquire leaves `assertion_` empty, so the next update tries again; a held one is
    // never acquired twice.
    if (wanted && !assertion_ && acquire_) {
        assertion_ = acquire_();
    } else if (!wanted && assertion_) {
        const auto held = *std::exchange(assertion_, std::nullopt);
        if (release_) release_(held);
    }

    // `wanted` is not part of this: while sharing mode waits for a share, the lease already exists
    // and is told false.
    const bool closedLid = started && supportsLid_ && enabled &&
                           settings::keys::keepAwakeWithLidClosed.get(*preferences_) && makeLidLease_.has_value();
    if (closedLid) {
        if (!lidLease_) {
            const Uuid lease = Uuid::random();
            // Set before the factory runs, so that a report made during creation already matches.
            lidRequestID_ = lease;
            std::weak_ptr<MacDisplayAwakeController> weak = weak_from_this();
            lidLease_ = (*makeLidLease_)([weak, lease](MacLidPowerStatus status) {
                if (auto self = weak.lock()) self->receiveLidStatus(lease, status);
            });
            if (!lidLease_) return;
        }
        // Held by a local: a report inside `request` may not drop the lease under the call.
        auto lease = lidLease_;
        lease->request(wanted);
    } else if (lidLease_) {
        // The identifier and the member are cleared before `stop`, so a report made while stopping
        // is ignored and cannot overwrite the idle status.
        lidRequestID_.reset();
        auto lease = std::exchange(lidLease_, nullptr);
        lidStatus_.setIfChanged(MacLidPowerStatus::idle);
        lease->stop();
    }
}

void MacDisplayAwakeController::receiveLidStatus(const Uuid& lease, MacLidPowerStatus status) {
    // An empty `lidRequestID_` differs from every identifier, so with no current lease each report
    // is dropped.
    if (lidRequestID_ != lease) return;
    lidStatus_.setIfChanged(status);
}

void MacDisplayAwakeController::retryLidPower() {
    if (auto lease = lidLease_) lease->retry();
}

}  // namespace vexa::app
