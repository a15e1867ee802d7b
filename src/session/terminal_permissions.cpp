// The people allowed to use this Mac and what each device may do, applied to every live session: a
// revoked terminal access ends the viewer's attachments, a revoked input makes them read-only.
#include <algorithm>

#include "base/debug_log.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

using notifications::TerminalPeople;

namespace {
// Keeps the stored list of people and works out from it what a device may do. Every edit goes
// through modifyTerminalPeople, which loads or updates the store, publishes the result and then
// reapplies permissions to this session and the incoming ones. If that fails, clearTerminalPeople
// withdraws everything. Reading goes the other way: terminalGrant asks receiverPermissions, which
// an incoming session passes on to the model that owns the device list.
void deriveSharedAccount(TerminalPeople& people, const std::map<std::string, Uuid>& own) {
    for (auto& person : people)
        person.sharesAppleAccount =
            std::ranges::any_of(person.devices, [&](const auto& device) { return own.contains(device.id); });
}
}  // namespace

bool SessionModel::modifyTerminalPeople(const PeopleChange& change) {
    if (role != Role::mac || !identity) return false;
    try {
        const auto paired = identity->registrationIDsByFingerprint();
        // Confirmations that no longer fit the current pairings are dropped before the account
        // flag is derived from them below; otherwise a device paired anew could inherit the old
        // confirmation.
        std::erase_if(terminalAccess.confirmedOwnTerminalDevices,
                      [&](const auto& entry) { return !notifications::keepsOwnDevice(entry, paired); });
        auto store = peopleStore ? peopleStore() : std::make_shared<notifications::TerminalPeopleStore>(*identity);
        // Without a change the list is only loaded; with one, the store applies it to the stored
        // list, so the edit starts from what is saved and not from the published copy.
        TerminalPeople people = change ? store->updateStored(paired, {}, change) : store->loadStored(paired, {});
        deriveSharedAccount(people, terminalAccess.confirmedOwnTerminalDevices);
        terminalAccess.terminalPeople.setIfChanged(std::move(people));
    } catch (const std::exception& failure) {
        exchange.error.set(describeError(std::current_exception()).text);
        // Fails closed: if the list can't be read or saved, nobody keeps access on the strength of
        // an older copy. The error is published first.
        clearTerminalPeople();
        return false;
    }
    const auto& selected = exchange.peerFingerprint.get();
    // Must follow the publishing above, because receiverPermissions reads the published list. With
    // no peer selected the preference is false.
    terminalAccess.remoteTerminalPreference.setIfChanged(selected && receiverPermissions(*selected).terminal);
    applyTerminalPermissions();
    for (const auto& session : incoming.incomingRegisteredSessions.get()) session->applyTerminalPermissions();
    return true;
}

bool SessionModel::reloadTerminalPeople() { return modifyTerminalPeople(nullptr); }

bool SessionModel::removeTerminalDevice(const std::string& device) {
    return modifyTerminalPeople([device](TerminalPeople& people) {
        for (auto& person : people) std::erase_if(person.devices, [&](const auto& d) { return d.id == device; });
        // A person whose last device was removed goes too. With devices A and B, removing A keeps
        // the person and removing B as well deletes the entry. An unknown id changes nothing but
        // still returns true.
        std::erase_if(people, [](const auto& person) { return person.devices.empty(); });
    });
}

bool SessionModel::updateTerminalPeopleForListedDevices(const std::set<std::string>& devices) {
    return modifyTerminalPeople([devices](TerminalPeople& people) { notifications::markListed(people, devices); });
}

bool SessionModel::updateTerminalPeople(const std::string& device, const notifications::deviceChanges::Change& change) {
    bool found = false;
    const bool ran = modifyTerminalPeople(
        [&](TerminalPeople& people) { found = notifications::changeTerminalDevice(people, device, change); });
    // Both are needed: `found` may be true although saving failed afterwards, and a run that
    // worked may not have met the device.
    return ran && found;
}

bool SessionModel::updateTerminalPeopleForOwnDevice(const std::string& device) {
    std::set<std::string> own;
    for (const auto& [fingerprint, registration] : terminalAccess.confirmedOwnTerminalDevices) own.insert(fingerprint);
    return modifyTerminalPeople(
        [device, own](TerminalPeople& people) { notifications::mergeOwnDevice(device, own, people); });
}

void SessionModel::renameTerminalDevice(const std::string& fingerprint, const std::string& name) {
    modifyTerminalPeople([&](TerminalPeople& people) { notifications::setDeviceName(people, fingerprint, name); });
}

bool SessionModel::updateTerminalPeopleFromSettings(const PeopleChange& change) { return modifyTerminalPeople(change); }

TerminalPeople SessionModel::listedTerminalPeople() const {
    TerminalPeople listed;
    for (auto person : terminalAccess.terminalPeople.get()) {
        // The loop works on a copy of each person, so the published list stays whole. An unset
        // `isListed` counts as not listed.
        std::erase_if(person.devices, [](const auto& device) { return device.isListed != true; });
        if (person.devices.empty()) continue;
        listed.push_back(std::move(person));
    }
    // Derived again from the remaining devices: a person whose only confirmed own device is
    // unlisted does not carry the flag here.
    deriveSharedAccount(listed, terminalAccess.confirmedOwnTerminalDevices);
    return listed;
}

void SessionModel::clearTerminalPeople() {
    // The data is emptied before any session is told, so that each one works out its permissions
    // from the empty list.
    terminalAccess.terminalPeople.setIfChanged({});
    terminalAccess.remoteTerminalPreference.setIfChanged(false);
    terminalAccess.confirmedOwnTerminalDevices.clear();
    // Strong references are gathered first, so a session that leaves the incoming list during
    // these calls neither disturbs the loop nor disappears in the middle of it.
    std::vector<std::shared_ptr<SessionModel>> sessions{shared_from_this()};
    for (const auto& session : incoming.incomingRegisteredSessions.get()) sessions.push_back(session);
    for (const auto& session : sessions) {
        session->applyTerminalPermissions();
        if (session->sharesScreen(false)) session->dropSharedScreen();
        session->announceFeaturePermissions();
    }
}

notifications::ReceiverPermissions SessionModel::receiverPermissions(const std::string& device) const {
    if (incomingPeerFingerprint)
        if (auto owner = deviceListOwner.lock()) return owner->receiverPermissions(device);
    std::optional<Uuid> registration;
    if (identity) {
        try {
            const auto paired = identity->registrationIDsByFingerprint();
            if (auto it = paired.find(device); it != paired.end()) registration = it->second;
        } catch (...) {
            // Pairings that can't be read are treated like a device that isn't paired: default
            // permissions, without an error to the caller.
            return {};
        }
    }
    if (!registration) return {};
    // Which chosen display is online is the composer's to know; without it none is.
    return notifications::receiverPermissions(terminalAccess.terminalPeople.get(), device, registration,
                                              onlineDisplay_);
}

TerminalSharing::TerminalGrant TerminalSharing::terminalGrant() const {
    const auto& t = state_;
    bool access = false, input = false;
    if (const auto& peer = host_.answeredPeer()) {
        const auto permissions = host_.receiverPermissions(*peer);
        access = permissions.terminal;
        input = permissions.input;
    }
    // These checks come before either kind of grant, so a session that is not connected, does not
    // host the terminal or has a revoked account gets nothing, guests included.
    if (host_.sessionPhase() != Phase::connected || !isTerminalHost() || host_.incomingAccountRevoked()) return {};
    // A guest is judged by the consent given in this session, not by the device list.
    if (host_.isGuestSession()) return {t.guestTerminalConsent, t.guestTerminalConsent && t.guestTerminalInputConsent};
    // Input never stands alone: access=false with input=true gives {false, false}.
    return {access, access && input};
}

// Terminal sharing takes the grant (and tells the viewer) as it hears the input permission change.
void SessionModel::applyTerminalPermissions() { announceFeaturePermissions(true); }

}  // namespace vexa::session
