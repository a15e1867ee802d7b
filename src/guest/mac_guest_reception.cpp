/*
 * Keeps the list of hosted guest connections in step with their models. Adding an entry subscribes
 * to its model's phase and peer name; each announcement is posted to the main loop, where it is
 * passed on as a list change or removes the entry once the phase is ended. The observation map,
 * keyed by entry id, also tells a posted handler whether its entry is still wanted. Key notices
 * take a separate path: a coroutine finds the entry by invitation id and hands the notice to that
 * entry's model.
 */
#include "guest/mac_guest_reception.h"

#include <algorithm>

#include "base/main_loop.h"
#include "settings/connection_routes.h"

namespace vexa::guest {

using Phase = GuestConnectionModel::Phase;

std::string MacGuestReception::Entry::displayName() const {
    if (model && model->peerDisplayName.get()) return *model->peerDisplayName.get();
    return guestNumberName(id);
}

MacGuestReception::MacGuestReception(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

MacGuestReception::~MacGuestReception() = default;

std::vector<MacGuestReception::Entry> MacGuestReception::connectedEntries() const {
    std::vector<Entry> out;
    for (const auto& e : entries_)
        if (e.model && e.model->phase.get() == Phase::connected) out.push_back(e);
    return out;
}

std::optional<MacGuestReception::Entry> MacGuestReception::pendingEntry(GuestExchangeMethod method) const {
    for (const auto& e : entries_) {
        if (e.method != method || !e.model) continue;
        const auto phase = e.model->phase.get();
        // Idle counts as pending too, so an entry that its caller has not started yet is found
        // again instead of being doubled.
        if (phase != Phase::connected && phase != Phase::ended) return e;
    }
    return std::nullopt;
}

MacGuestReception::Entry MacGuestReception::addEntry(GuestExchangeMethod method, const Setup& setup, bool reusePending) {
    const auto& defaults = *defaults_;
    // A manual exchange needs the guest route alone; the other methods need the apns route as
    // well. This runs before the re-use below, so a pending entry is not handed out either while
    // its route is off.
    if (!settings::isEnabled(settings::ConnectionRoute::guest, defaults) ||
        (method != GuestExchangeMethod::manual && !settings::isEnabled(settings::ConnectionRoute::apns, defaults)))
        throw GuestExchangeDisabled();
    // A re-used entry keeps the STUN address it was made with; the setup passed now is not looked
    // at.
    if (auto pending = pendingEntry(method); pending && reusePending) return *pending;
    // May throw, and does so before an id is taken or the list is touched, so a bad address leaves
    // no trace.
    const auto stun = checkedSTUNURL(method, setup.useSTUN ? std::optional(setup.stunAddress) : std::nullopt);
    // Works on a copy, so the method set for this entry does not leak into the shared template.
    auto environment = modelEnvironment;
    environment.preferences = defaults_;
    environment.method = method;
    auto transport = environment.makeTransport
                         ? environment.makeTransport()
                         : transport::Transport::create(nullptr, Clock::system(), defaults_);
    auto model = GuestConnectionModel::create(std::move(transport), std::move(environment));
    Entry entry{Uuid::random(), nextID_++, method, stun, std::move(model)};
    objectWillChange_.emit();
    entries_.push_back(entry);
    observe(entry);
    return entry;
}

// The model must not be null, because observe dereferences it. The entry has no method, so
// pendingEntry never returns it. The returned reference points into the vector and holds only
// until the list next changes.
MacGuestReception::Entry& MacGuestReception::addEntry(std::shared_ptr<GuestConnectionModel> model) {
    Entry entry;
    entry.exchangeID = Uuid::random();
    entry.id = nextID_++;
    entry.model = std::move(model);
    objectWillChange_.emit();
    entries_.push_back(entry);
    observe(entry);
    return entries_.back();
}

void MacGuestReception::observe(const Entry& entry) {
    // Delivered from the main queue, so a removal never runs inside the model's own announcement.
    auto changed = [this, alive = std::weak_ptr<bool>(alive_), id = entry.id,
                    weakModel = std::weak_ptr<GuestConnectionModel>(entry.model)] {
        MainLoop::post([this, alive, id, weakModel] {
            // The token is tested first because the map belongs to this object. A missing id means
            // the entry went while the call was queued: if phase and name both post and the first
            // call removes the entry, the second stops here.
            if (alive.expired() || !observations_.contains(id)) return;
            auto m = weakModel.lock();
            if (!m || m->phase.get() == Phase::ended) return remove(id);
            objectWillChange_.emit();
        });
    };
    auto& subscriptions = observations_[entry.id];
    subscriptions.push_back(entry.model->phase.observe([changed](const Phase&) { changed(); }));
    subscriptions.push_back(
        entry.model->peerDisplayName.observe([changed](const std::optional<std::string>&) { changed(); }));
}

void MacGuestReception::remove(std::int64_t id) {
    // Done even when no entry matches, and before the list changes, so handlers already posted for
    // this id do nothing.
    observations_.erase(id);
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; })) return;
    objectWillChange_.emit();
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void MacGuestReception::removeFinished() {
    // Iterates over a copy, because remove erases from entries_ during the loop.
    const auto list = entries_;
    for (const auto& e : list) {
        // An entry without a model counts as ended and is dropped.
        const auto phase = e.model ? e.model->phase.get() : Phase::ended;
        if (phase == Phase::idle || phase == Phase::ended) remove(e.id);
    }
}

Task<bool> MacGuestReception::deliverKeyNotice(std::weak_ptr<MacGuestReception> weak,
                                               keyexchange::KeyExchangeNotice notice,
                                               GuestConnectionModel::OpenHostChannel accept) {
    auto reception = weak.lock();
    if (!reception || notice.mode != keyexchange::KeyExchangeMode::guest) co_return false;
    std::optional<Entry> match;
    for (const auto& e : reception->entries_) {
        const auto& invite = e.model ? e.model->keyInvitation.get() : std::nullopt;
        if (invite && invite->id == notice.id) {
            match = e;
            break;
        }
    }
    // Gives up the strong reference before the wait below, so a long exchange does not keep the
    // reception alive.
    reception.reset();
    if (!match) co_return false;
    // The entry's own copy: it may leave the list meanwhile.
    auto receiving = GuestConnectionModel::receiveKeyNotice(match->model, notice, match->stunURL, std::move(accept));
    const bool taken = co_await std::move(receiving);
    co_return taken;
}

}  // namespace vexa::guest
