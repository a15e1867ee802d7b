#pragma once
// The host's side of browser access: each paired device's browser level (off unless explicitly
// enabled, kept in the people records) and the short list of certificate authorities the host hands
// to its viewers with a grant. Both kinds of change post `browserPermissionChanged`: a level change
// with the device id, a saved list with nothing, so that every host-side tunnel announces again.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "browser/authorities.h"

#include "notifications/terminal_person.h"

namespace vexa::pairing {
class PairingIdentity;
}
namespace vexa::session {
class DeviceTrust;
}

namespace vexa::browser {

// The device's recorded level: false when the id is not a paired peer's fingerprint or no person
// holds the device under its current registration; otherwise `browserAllowed` as stored (none when
// never set). Only true allows browsing.
std::optional<bool> browserLevel(const notifications::TerminalPeopleStore& people,
                                 const notifications::PairedRegistrations& paired, const std::string& device);
std::optional<bool> browserLevel(const pairing::PairingIdentity* identity, const std::string& device);
// In the people records of the device-list owner, or of the trust's own identity.
std::optional<bool> browserLevel(const session::DeviceTrust& trust, const std::string& device);
// Records the level (never back to unset) in the people records of the device-list owner, or of the
// trust's own identity; posts the change with the device id, on the centre of that identity's store, only
// when something changed.
void setBrowserLevel(session::DeviceTrust& trust, bool enabled, const std::string& device);
// True when the records changed; only then is the change posted on `changes`.
bool setBrowserLevel(const notifications::TerminalPeopleStore& people, const notifications::PairedRegistrations& paired,
                     bool enabled, const std::string& device, NotificationCenter& changes);

// Kept in `defaults`; each save is announced as a permission change for every peer on the store's centre.
class MacBrowserAuthorities {
public:
    static constexpr const char* key = "browser.distributed.roots.v1";

    explicit MacBrowserAuthorities(std::shared_ptr<UserDefaults> defaults);

    // In the order added; every item's `enabled` is false.
    Published<std::vector<BrowserAuthority>> items;

    // None when added and saved; "browser.ca.duplicate" or "browser.ca.limit" with the list unchanged.
    std::optional<std::string> add(BrowserAuthority authority);
    // Removes every item with that id and saves, even when none matched.
    void remove(const std::string& id);
    // The DER of each item, in order.
    std::vector<Bytes> certificates() const;

    // A stored list read again: a JSON array of standard base64 DER texts; anything else, or a list
    // over the limits, reads as empty.
    static std::vector<BrowserAuthority> load(const UserDefaults& defaults);

private:
    void save();

    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace vexa::browser
