#include "guest/mac_guest_reception.h"

namespace vexa::guest {

MacGuestReception::MacGuestReception(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

std::vector<MacGuestReception::Entry> MacGuestReception::connectedEntries() const {
    std::vector<Entry> out;
    for (const auto& e : entries_)
        if (e.model && e.model->phase.get() == GuestConnectionModel::Phase::connected) out.push_back(e);
    return out;
}

MacGuestReception::Entry& MacGuestReception::addEntry(std::shared_ptr<GuestConnectionModel> model) {
    objectWillChange_.emit();
    entryObservations_.push_back(
        model->phase.observe([this](const GuestConnectionModel::Phase&) { objectWillChange_.emit(); }));
    entries_.push_back({nextID_++, std::move(model)});
    return entries_.back();
}

void MacGuestReception::remove(std::int64_t id) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].id != id) continue;
        objectWillChange_.emit();
        entries_.erase(entries_.begin() + std::ptrdiff_t(i));
        // One observation per entry, in the same order.
        if (i < entryObservations_.size()) entryObservations_.erase(entryObservations_.begin() + std::ptrdiff_t(i));
        return;
    }
}

}  // namespace vexa::guest
