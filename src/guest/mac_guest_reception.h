#pragma once
// The guest invitations this Mac hosts. The list is empty (no invitations are made) and announces its
// changes to whoever observes it.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "guest/guest_connection_model.h"

namespace vexa::guest {

class MacGuestReception {
public:
    struct Entry {
        std::int64_t id = 0;
        std::shared_ptr<GuestConnectionModel> model;
        bool operator==(const Entry&) const = default;
    };

    explicit MacGuestReception(std::shared_ptr<UserDefaults> defaults);

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry> connectedEntries() const;
    std::int64_t nextID() const { return nextID_; }

    // Announced before each change of the list or of an entry's connection.
    ChangeSignal& objectWillChange() { return objectWillChange_; }

    // Adds a hosted entry for `model` (the guest sessions work creates these).
    Entry& addEntry(std::shared_ptr<GuestConnectionModel> model);
    // Drops the entry with that id; nothing when there is none.
    void remove(std::int64_t id);

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::vector<Entry> entries_;
    std::vector<Subscription> entryObservations_;
    std::int64_t nextID_ = 1;
    ChangeSignal objectWillChange_;
};

}  // namespace vexa::guest
