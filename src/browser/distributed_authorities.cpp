/*
 * Answers and changes whether a paired device may use the browser, and keeps the user's list of
 * extra certificate authorities. The two are stored apart: the level sits in the people records
 * beside the device, the certificates in the user defaults. The overloads of each level function
 * narrow down to the one that takes the store and the paired registrations. Changes to either post
 * browserPermissionChanged, with the device for a level and without one for the certificates.
 */
#include "browser/distributed_authorities.h"

#include <algorithm>

#include "base/notification_center.h"
#include "browser/tunnel_session.h"
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"
#include "session/device_trust.h"

namespace vexa::browser {
namespace {

// False means that no such person or device was found. A device that is found returns its stored
// level as it is, which may be empty, so callers have to tell unset from refused.
std::optional<bool> levelIn(const notifications::TerminalPeople& people, const std::string& device,
                            const std::optional<Uuid>& registration) {
    const auto* person = notifications::terminalPerson(people, device, registration);
    if (!person) return false;
    for (const auto& d : person->devices)
        if (d.id == device) return d.browserAllowed;
    return false;
}

void postChange(NotificationCenter& changes, std::optional<std::string> device) {
    if (device) changes.post(browserPermissionChanged, nullptr, *device);
    else changes.post(browserPermissionChanged);
}

}  // namespace

std::optional<bool> browserLevel(const notifications::TerminalPeopleStore& people,
                                 const notifications::PairedRegistrations& paired, const std::string& device) {
    // A device without a pairing is refused before any record is read.
    const auto registration = paired.find(device);
    if (registration == paired.end()) return false;
    try {
        return levelIn(people.loadStored(paired, {}), device, registration->second);
    } catch (...) {
        // Records that cannot be read grant nothing.
        return false;
    }
}

std::optional<bool> browserLevel(const pairing::PairingIdentity* identity, const std::string& device) {
    if (!identity) return false;
    return browserLevel(notifications::TerminalPeopleStore(*identity), identity->registrationIDsByFingerprint(),
                        device);
}

std::optional<bool> browserLevel(const session::DeviceTrust& trust, const std::string& device) {
    // The temporary that owns the identity lives until the end of this statement, so the raw
    // pointer holds for the whole call.
    return browserLevel(trust.peopleIdentity().get(), device);
}

bool setBrowserLevel(const notifications::TerminalPeopleStore& people, const notifications::PairedRegistrations& paired,
                     bool enabled, const std::string& device, NotificationCenter& changes) {
    bool changed = false;
    people.updateStored(paired, {}, [&](notifications::TerminalPeople& list) {
        // Cleared at the start of each run of the updater, so the result describes the last run.
        // It stays false if the device is not found.
        changed = false;
        notifications::changeTerminalDevice(list, device, [&](notifications::TerminalPerson::Device& d) {
            // An unset level differs from both values: storing false over it counts as a change,
            // storing false over false does not.
            changed = d.browserAllowed != std::optional<bool>(enabled);
            d.browserAllowed = enabled;
        });
    });
    // After the update has returned, so listeners that read the level find the new one; if the
    // update throws, nothing is posted.
    if (changed) postChange(changes, device);
    return changed;
}

void setBrowserLevel(session::DeviceTrust& trust, bool enabled, const std::string& device) {
    const auto identity = trust.peopleIdentity();
    if (!identity) return;
    setBrowserLevel(notifications::TerminalPeopleStore(*identity), identity->registrationIDsByFingerprint(), enabled,
                    device, identity->defaults()->notifications());
}

// Loading reads the parameter, so the items must be initialised before the pointer is moved away.
// Members are initialised in the order the class declares them, not in the order written here.
MacBrowserAuthorities::MacBrowserAuthorities(std::shared_ptr<UserDefaults> defaults)
    : items(load(*defaults)), defaults_(std::move(defaults)) {}

// One element that is not a string, or not valid base64, empties the whole result; no partial list
// is built.
std::vector<BrowserAuthority> MacBrowserAuthorities::load(const UserDefaults& defaults) {
    const auto stored = defaults.object(key);
    if (!stored || !stored->is_array()) return {};
    std::vector<Bytes> entries;
    for (const auto& element : *stored) {
        if (!element.is_string()) return {};
        auto der = base64Decode(element.get<std::string>());
        if (!der) return {};
        entries.push_back(std::move(*der));
    }
    return BrowserAuthority::decodeList(entries);
}

// Returns nothing on success, otherwise the key of a message. A refused authority leaves the list
// and the defaults as they were.
std::optional<std::string> MacBrowserAuthorities::add(BrowserAuthority authority) {
    const auto& list = items.get();
    for (const auto& item : list)
        if (item.id == authority.id) return "browser.ca.duplicate";
    if (list.size() >= BrowserAuthority::maximumListEntries) return "browser.ca.limit";
    // Starts with the new certificate, so the limit covers the list as it would become; a total of
    // exactly the maximum is accepted.
    std::size_t total = authority.certificate.size();
    for (const auto& item : list) total += item.certificate.size();
    if (total > BrowserAuthority::maximumListBytes) return "browser.ca.limit";
    // A new entry starts switched off, whatever the caller passed in.
    authority.enabled = false;
    items.modify([&](auto& all) { all.push_back(std::move(authority)); });
    save();
    return std::nullopt;
}

// An unknown id removes nothing but still saves and posts.
void MacBrowserAuthorities::remove(const std::string& id) {
    items.modify([&](auto& all) { std::erase_if(all, [&](const BrowserAuthority& a) { return a.id == id; }); });
    save();
}

std::vector<Bytes> MacBrowserAuthorities::certificates() const {
    std::vector<Bytes> out;
    for (const auto& item : items.get()) out.push_back(item.certificate);
    return out;
}

void MacBrowserAuthorities::save() {
    auto array = wire::Json::array();
    // Stores the certificate bytes alone, in list order, in the form that load reads back.
    for (const auto& item : items.get()) array.push_back(base64Encode(item.certificate));
    defaults_->set(key, std::move(array));
    postChange(defaults_->notifications(), std::nullopt);
}

}  // namespace vexa::browser
