#pragma once
// The guest connections this Mac hosts: one entry per invitation, each owning the host-side model
// that runs the exchange and then the connection. Entries of a method are re-used while under way and
// drop out by themselves once their connection ended. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"

namespace vexa::guest {

class MacGuestReception {
public:
    struct Entry {
        Uuid exchangeID;
        std::int64_t id = 0;
        std::optional<GuestExchangeMethod> method;
        std::optional<std::string> stunURL;
        std::shared_ptr<GuestConnectionModel> model;
        bool operator==(const Entry&) const = default;
        // The peer's name once known, else "guest.number" with the id.
        std::string displayName() const;
    };
    // The STUN setting of the Mac's own session model.
    struct Setup {
        bool useSTUN = true;
        std::string stunAddress;
    };

    explicit MacGuestReception(std::shared_ptr<UserDefaults> defaults);
    ~MacGuestReception();
    MacGuestReception(const MacGuestReception&) = delete;
    MacGuestReception& operator=(const MacGuestReception&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry> connectedEntries() const;
    std::int64_t nextID() const { return nextID_; }
    const std::shared_ptr<UserDefaults>& preferences() const { return defaults_; }

    // Announced before each change of the list or of an entry's connection.
    ChangeSignal& objectWillChange() { return objectWillChange_; }

    // The entry under way for `method`, else a new one with an idle model (the caller starts it); with
    // `reusePending` false always a new one (each agent call hosts its own). GuestExchangeDisabled,
    // session::SettingsError.
    Entry addEntry(GuestExchangeMethod method, const Setup& setup, bool reusePending = true);
    // Hosts an already made model (a connection another part of the app set up).
    Entry& addEntry(std::shared_ptr<GuestConnectionModel> model);
    // The first entry of `method` whose connection is neither connected nor ended.
    std::optional<Entry> pendingEntry(GuestExchangeMethod method) const;
    // Drops the entry with that id; its model keeps running.
    void remove(std::int64_t id);
    // Drops the entries whose connection is idle or ended.
    void removeFinished();

    // A guest-mode notice that arrived by push goes to the entry whose invite it answers; false when
    // none takes it. `accept` opens the host's end of the channel.
    static Task<bool> deliverKeyNotice(std::weak_ptr<MacGuestReception> weak, keyexchange::KeyExchangeNotice notice,
                                       GuestConnectionModel::OpenHostChannel accept);

    // The environment of the models the list makes; tests give scripted transports.
    GuestConnectionModel::Environment modelEnvironment;

private:
    void observe(const Entry& entry);

    std::shared_ptr<UserDefaults> defaults_;
    std::vector<Entry> entries_;
    std::map<std::int64_t, std::vector<Subscription>> observations_;
    std::int64_t nextID_ = 1;
    ChangeSignal objectWillChange_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::guest
