/*
 * Starts and drops the guest sessions joined as a viewer, and holds the naming and STUN helpers
 * that go with them. Starting one checks the route switches, looks for a running session to hand
 * back, and otherwise builds a model, publishes it in the session list and subscribes to its phase
 * and peer name. Those announcements return through the main loop, where they signal a change or
 * remove an ended session.
 */
#include "guest/outgoing_guests.h"

#include <algorithm>

#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/guest_exchange_text.h"
#include "protocol/text_rules.h"
#include "session/session_types.h"

namespace vexa::guest {

std::string methodName(GuestExchangeMethod method) {
    switch (method) {
        case GuestExchangeMethod::qr:
            return "qr";
        case GuestExchangeMethod::code:
            return "code";
        case GuestExchangeMethod::manual:
            return "manual";
    }
    // Reached only for a value outside the three enumerators.
    return "qr";
}

std::optional<std::string> checkedSTUNURL(GuestExchangeMethod method, const std::optional<std::string>& address) {
    // Returns before the check, so a malformed address cannot make a manual exchange fail.
    if (method == GuestExchangeMethod::manual || !address) return std::nullopt;
    // The connection's own rule: a no-break or ideographic space counts as a blank too.
    auto url = protocol::checkedSTUNURL(*address);
    if (!url) throw session::SettingsError();
    return url;
}

std::string guestNumberName(std::int64_t number) {
    return localizedFormat("guest.number", {std::to_string(number)});
}

std::string OutgoingGuest::displayName() const {
    if (model && model->peerDisplayName.get()) return *model->peerDisplayName.get();
    return guestNumberName(number);
}

OutgoingGuest OutgoingGuests::start(GuestExchangeMethod method, const StartSettings& settings, bool reuseRunning) {
    if (!settings.guestRoute || (method != GuestExchangeMethod::manual && !settings.pushRoute))
        throw GuestExchangeDisabled();
    const std::string name = methodName(method);
    // Sessions store the method as text, so the name is compared. An idle session counts as
    // running and is handed back as well.
    for (const auto& s : sessions.get()) {
        const auto phase = s.model->phase.get();
        if (reuseRunning && s.method == name && phase != GuestConnectionModel::Phase::connected &&
            phase != GuestConnectionModel::Phase::ended)
            return s;
    }
    // Checked after the re-use: a session under way keeps going when the setting has since changed.
    std::optional<std::string> stun;
    // The callback is asked only here. With no callback, or one that returns nothing, the session
    // has no STUN address; a bad address throws before a number is used up.
    if (method != GuestExchangeMethod::manual && settings.stunURL) stun = checkedSTUNURL(method, settings.stunURL());
    GuestConnectionModel::Environment environment;
    environment.method = method;
    environment.preferences = settings.preferences;
    environment.makeTransport = settings.makeTransport;
    environment.terminalProfiles = terminalProfiles_;
    // Moving the environment in the same call is fine in either evaluation order, because the
    // transport argument reads only settings.
    auto model = GuestConnectionModel::create(
        settings.makeTransport ? settings.makeTransport()
                               : transport::Transport::create(nullptr, Clock::system(), settings.preferences), std::move(environment));
    OutgoingGuest guest{Uuid::random(), nextNumber_++, name, model, stun};
    sessions.modify([&](std::vector<OutgoingGuest>& list) { list.push_back(guest); });
    // Delivered from the main queue, so a removal never runs inside the model's own announcement.
    auto changed = [this, alive = std::weak_ptr<bool>(alive_), id = guest.id,
                    weakModel = std::weak_ptr<GuestConnectionModel>(model)] {
        MainLoop::post([this, alive, id, weakModel] {
            // Must come first: everything after it reaches into this object, which may be gone by
            // the time the posted call runs.
            if (alive.expired()) return;
            const auto& list = sessions.get();
            // A session removed while the call was queued is ignored, so no change is signalled
            // for it afterwards.
            if (std::none_of(list.begin(), list.end(), [&](const OutgoingGuest& s) { return s.id == id; })) return;
            // The handler holds the model weakly, so a subscription does not prolong its life; a
            // model already gone is treated like an ended one.
            auto m = weakModel.lock();
            if (!m || m->phase.get() == GuestConnectionModel::Phase::ended) return removeSession(id);
            sessionChanged_.emit();
        });
    };
    auto& subscriptions = sessionChanges_[guest.id];
    subscriptions.push_back(model->phase.observe([changed](const GuestConnectionModel::Phase&) { changed(); }));
    subscriptions.push_back(
        model->peerDisplayName.observe([changed](const std::optional<std::string>&) { changed(); }));
    return guest;
}

void OutgoingGuests::removeSession(const Uuid& id) {
    sessionChanges_.erase(id);
    const auto& list = sessions.get();
    // An unknown id stops here, so the published list is not modified for nothing.
    if (std::none_of(list.begin(), list.end(), [&](const OutgoingGuest& s) { return s.id == id; })) return;
    sessions.modify([&](std::vector<OutgoingGuest>& all) {
        // The id is read by reference while elements shift, so it must not refer into the list
        // itself. The callers here pass a captured copy or an id from a copied list.
        std::erase_if(all, [&](const OutgoingGuest& s) { return s.id == id; });
    });
}

void OutgoingGuests::removeFinished() {
    // A copy, because removeSession changes the published list during the loop.
    const auto list = sessions.get();
    for (const auto& s : list) {
        const auto phase = s.model->phase.get();
        // Idle sessions go too, so one that was created but not yet started is dropped as well.
        if (phase == GuestConnectionModel::Phase::idle || phase == GuestConnectionModel::Phase::ended)
            removeSession(s.id);
    }
}

}  // namespace vexa::guest
