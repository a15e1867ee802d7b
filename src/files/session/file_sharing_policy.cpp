/*
 * Reads and edits, per paired device, the folder grants and the image paste flag kept in the
 * people records, and decides whether files received on a connection get checked. The permission
 * reads load the stored people afresh on each call and take a failure as no permission. The edits
 * run inside a record update and post fileTransferPermissionChanged only once something was
 * written, so an observer that reads again finds the new state. The received-file check leans the
 * other way: where the peer or its registration is unknown, it answers true.
 */
#include "files/session/file_sharing_policy.h"

#include <algorithm>

#include "base/notification_center.h"
#include "files/host/received_file_mark.h"
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"

namespace vexa::files {

namespace {

// `registrations`: the identity's registrations by fingerprint, read once with the people.
const notifications::TerminalPerson::Device* deviceOf(const notifications::TerminalPeople& people,
                                                      const std::map<std::string, Uuid>& registrations,
                                                      const std::string& device) {
    // A fingerprint missing from the map is no error: the person is still looked up, with no
    // registration id.
    const auto found = registrations.find(device);
    const auto registration = found == registrations.end() ? std::nullopt : std::optional<Uuid>(found->second);
    const auto* person = notifications::terminalPerson(people, device, registration);
    if (!person) return nullptr;
    // The pointer is borrowed from the person's device list, so callers use it only while `people`
    // is alive and unchanged.
    for (const auto& d : person->devices)
        if (d.id == device) return &d;
    return nullptr;
}

class PeoplePolicy final : public FileSharingPolicy {
public:
    std::vector<MacSharedFolderGrant> sharedFolderGrants(const pairing::PairingIdentity* identity,
                                                         const std::string& device) override {
        std::vector<MacSharedFolderGrant> grants;
        if (!identity) return grants;
        try {
            notifications::TerminalPeopleStore store(*identity);
            const auto registrations = identity->registrationIDsByFingerprint();
            const auto people = store.loadStored(registrations, {});
            // A share that fails to decode is skipped and the others still count.
            if (const auto* d = deviceOf(people, registrations, device))
                for (const auto& share : d->fileShares())
                    if (auto g = MacSharedFolderGrant::decode(share.value)) grants.push_back(*g);
        } catch (const std::exception&) {}
        return grants;
    }
    bool imagePasteAllowed(const pairing::PairingIdentity* identity, const std::string& device) override {
        if (!identity) return false;
        try {
            notifications::TerminalPeopleStore store(*identity);
            const auto registrations = identity->registrationIDsByFingerprint();
            const auto people = store.loadStored(registrations, {});
            const auto* d = deviceOf(people, registrations, device);
            // A missing device and a flag that was not set both read as not allowed.
            return d && d->terminalImagePasteAllowed.value_or(false);
        } catch (const std::exception&) {
            return false;
        }
    }
};

}  // namespace

std::shared_ptr<FileSharingPolicy> FileSharingPolicy::people() { return std::make_shared<PeoplePolicy>(); }

void setSharedFolderGrants(session::DeviceTrust& trust, const std::vector<MacSharedFolderGrant>& grants,
                           const std::string& device,
                           const std::optional<std::vector<MacSharedFolderGrant>>& expected) {
    // The first grant of a folder wins, and the limit applies after duplicates are gone: 13 grants
    // of which two name one folder leave 12 and pass.
    std::vector<MacSharedFolderGrant> kept;
    for (const auto& g : grants)
        if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.sameFolder(g); })) kept.push_back(g);
    if (kept.size() > maximumSharedFolders) throw FolderFailure(FolderFailureCase::tooManyFolders);
    // An empty list passes, as it is how sharing ends. Otherwise the first grant sets the level
    // the rest must match.
    if (!kept.empty() &&
        (kept.front().access == FileTransferAccess::off ||
         std::any_of(kept.begin(), kept.end(), [&](const auto& g) { return g.access != kept.front().access; })))
        throw FolderFailure(FolderFailureCase::invalidRequest);
    auto identity = trust.peopleIdentity();
    if (!identity || !trust.registeredFingerprints().contains(device))
        throw FolderFailure(FolderFailureCase::unavailable);
    bool wrote = false;
    try {
        notifications::TerminalPeopleStore store(*identity);
        store.updateStored(identity->registrationIDsByFingerprint(), {}, [&](notifications::TerminalPeople& people) {
            // Cleared at the start of the callback, so the flag speaks for its last run alone.
            wrote = false;
            notifications::changeTerminalDevice(people, device, [&](notifications::TerminalPerson::Device& d) {
                // With `expected` this is a compare and set: the stored grants must still equal
                // it, order included, or nothing is written.
                if (expected) {
                    std::vector<MacSharedFolderGrant> current;
                    for (const auto& s : d.fileShares())
                        if (auto g = MacSharedFolderGrant::decode(s.value)) current.push_back(*g);
                    if (current != *expected) return;
                }
                std::vector<notifications::SharedFolderGrant> stored;
                for (const auto& g : kept) stored.push_back({g.json()});
                if (d.fileShares() == stored) return;
                d.setFileShares(stored);
                wrote = true;
            });
        });
    } catch (const std::exception&) {
        throw FolderFailure(FolderFailureCase::unavailable);
    }
    // Still false when the device edit did not run, `expected` did not match or the list was
    // already stored; each ends as `unavailable`, without a notification.
    if (!wrote) throw FolderFailure(FolderFailureCase::unavailable);
    trust.cloudPreferences()->notifications().post(fileTransferPermissionChanged, nullptr, device);
}

void setFileAccess(session::DeviceTrust& trust, FileTransferAccess access, const std::string& device) {
    if (access == FileTransferAccess::off) {
        // Off is stored as an empty list, because setSharedFolderGrants refuses grants whose level
        // is off.
        try {
            setSharedFolderGrants(trust, {}, device);
        } catch (const FolderFailure&) {
            // Nothing was shared, or the device is gone.
        }
        return;
    }
    // Every folder of the record keeps its place and all but its level, whatever else the record holds:
    // the level is the one thing changed, so no limit or check of the list applies here.
    bool wrote = false;
    const auto change = [&](notifications::TerminalPerson::Device& d) {
        // Edits a copy, so it can be compared with the stored list before writing. A share that
        // does not decode stays as it is.
        auto shares = d.fileShares();
        for (auto& share : shares)
            if (auto g = MacSharedFolderGrant::decode(share.value)) {
                g->access = access;
                share.value = g->json();
            }
        wrote = shares != d.fileShares();
        if (wrote) d.setFileShares(shares);
    };
    // The operand order matters: `wrote` gets its value while updateTerminalPeople runs `change`.
    if (trust.updateTerminalPeople(device, change) && wrote)
        trust.cloudPreferences()->notifications().post(fileTransferPermissionChanged, nullptr, device);
}

// While connecting to a peer, the signaling keys name the other side; otherwise the authenticated
// peer does. The stored setting is asked only when the peer, an identity and a registration are
// all known.
bool checksReceivedFiles(const session::FeatureHost& session) {
    if (session.isGuestSession()) return true;
    std::optional<std::string> peer;
    if (session.isConnectingToPeer().get()) {
        if (session.signalingKeys()) peer = session.signalingKeys()->peer.fingerprint;
    } else {
        peer = session.authenticatedPeer();
    }
    auto identity = session.peopleIdentity();
    if (!peer || !identity) return true;
    auto registration = identity->registrationID(*peer);
    if (!registration) return true;
    return receivedFileCheckSetting(*registration, session.preferences());
}

}  // namespace vexa::files
