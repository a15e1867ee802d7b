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

}  // namespace vexa::guest
