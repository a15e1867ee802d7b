#pragma once
// The people who may use this computer, each with the paired devices that belong to them and every
// device's permissions here; their stored form in the pairing identity's protected trust store; and the
// edits that the settings, the session model and pairing make to the list.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "pairing/protected_trust_store.h"
#include "protocol/terminal_frame.h"

namespace vexa::pairing {
class PairingIdentity;
}

namespace vexa::notifications {

// A folder shared with a device. The file host owns its fields; here it is kept and compared as the JSON
// object that host wrote, so a record passes through unchanged.
struct SharedFolderGrant {
    nlohmann::json value = nlohmann::json::object();
    bool operator==(const SharedFolderGrant&) const = default;
};

struct TerminalPerson {
    struct Device {
        std::string id;  // the peer's key fingerprint
        std::string name;
        Uuid registrationID;
        bool manuallyAssigned = false;
        std::optional<bool> groupTerminalAllowed;
        std::optional<bool> isListed;
        std::optional<bool> terminalEnabled;
        std::optional<bool> terminalInputAllowed;
        std::optional<bool> terminalImagePasteAllowed;
        std::optional<protocol::AlertGrantEnvelope> terminalAlertGrant;
        std::optional<bool> terminalNotificationsEnabled;
        std::optional<std::string> screenDisplayUUID;
        std::optional<bool> screenControlAllowed;
        std::optional<SharedFolderGrant> fileShare;
        std::optional<std::vector<SharedFolderGrant>> additionalFileShares;
        std::optional<bool> browserAllowed;

        bool operator==(const Device&) const = default;
        std::string displayName() const;
        // `fileShare` followed by `additionalFileShares`, read and written as one list.
        std::vector<SharedFolderGrant> fileShares() const;
        void setFileShares(const std::vector<SharedFolderGrant>& shares);
    };

    Uuid id = Uuid::random();
    std::optional<std::string> customName;
    std::optional<bool> permissionOverride;
    bool isDefaultSelf = false;
    std::vector<Device> devices;
    bool sharesAppleAccount = false;  // never stored

    bool operator==(const TerminalPerson&) const = default;
    std::string displayName() const;

    // At most 128 scalars, control and newline characters dropped, white space trimmed; none when empty.
    static std::optional<std::string> cleanName(std::string_view text);
};

using TerminalPeople = std::vector<TerminalPerson>;
using PairedRegistrations = std::map<std::string, Uuid>;  // device id → registration

// The stored form: one compact JSON array. Decoding throws on a missing required key or a wrong type.
std::string encodePeople(const TerminalPeople& people);
TerminalPeople decodePeople(std::string_view text);

// --- edits of the list, each in place ---

// The first person with that id gets the name (none clears it).
void setPersonName(TerminalPeople& people, const Uuid& person, std::optional<std::string> name);
void setDeviceName(TerminalPeople& people, const std::string& device, std::string name);
// Moves a device to another person, or, without a target, splits it off into a person of its own; a moved
// device is manually assigned and is no longer among the confirmed own devices.
void moveDevice(TerminalPeople& people, const std::string& device, const std::optional<Uuid>& target,
                std::map<std::string, Uuid>& confirmedOwnDevices);
// Groups a confirmed own device with the own person, or makes its person the own person, unless the user
// placed one of its person's devices by hand.
void mergeOwnDevice(const std::string& device, const std::set<std::string>& ownDevices, TerminalPeople& people);
void markListed(TerminalPeople& people, const std::set<std::string>& devices);
// Appends a person of its own for every paired device that no person holds, in device id order, named
// after the personal device of the same id when it has a usable name.
void addPairedDevices(TerminalPeople& people, const PairedRegistrations& paired,
                      const std::map<std::string, std::string>& personalDeviceNames);
// Applies `change` to the first device with that id; answers whether one was found.
bool changeTerminalDevice(TerminalPeople& people, const std::string& device,
                          const std::function<void(TerminalPerson::Device&)>& change);
// The per-device permission edits of the settings window.
namespace deviceChanges {
using Change = std::function<void(TerminalPerson::Device&)>;
Change imagePaste(bool allowed);
// No display also takes away control.
Change screenDisplay(std::optional<std::string> displayUUID);
// Control is stored only together with a chosen display.
Change screenControl(bool allowed);
Change terminalAccess(bool enabled, bool input);
}  // namespace deviceChanges
// Whether marking these devices listed would change anything: some device with an id in the set is not
// listed yet.
bool needsListing(const TerminalPeople& people, const std::set<std::string>& devices);
// A confirmed own device stays confirmed only while it is paired under the same registration.
bool keepsOwnDevice(const std::pair<const std::string, Uuid>& entry, const PairedRegistrations& paired);

// --- the stored list ---

class TerminalPeopleStore {
public:
    using Change = std::function<void(TerminalPeople&)>;
    static constexpr std::string_view accountPrefix = "mac.receiver-permissions.";

    TerminalPeopleStore(pairing::ProtectedTrustStore store, std::string ownerKey);
    explicit TerminalPeopleStore(const pairing::PairingIdentity& identity);

    const std::string& account() const { return account_; }

    // Read, reconcile with the paired devices, add the newly paired ones, run `change`, and write when
    // anything differs, compare-and-swap on the record's revision. `change` may run once per attempt.
    // Eight lost races fail with PairingError::keychain(-25291).
    TerminalPeople updateStored(const PairedRegistrations& paired,
                                const std::map<std::string, std::string>& personalDeviceNames,
                                const Change& change) const;
    TerminalPeople loadStored(const PairedRegistrations& paired,
                              const std::map<std::string, std::string>& personalDeviceNames) const;

private:
    pairing::ProtectedTrustStore store_;
    std::string account_;
};

// Drops devices whose registration no longer matches the paired peer, fills a missing group permission,
// and drops people left without devices.
void reconcilePeople(TerminalPeople& people, const PairedRegistrations& paired);

// --- what a device may do ---

struct ReceiverPermissions {
    bool terminal = false;
    bool input = false;
    bool imagePaste = false;
    bool screen = false;  // a display is chosen, online or not
    std::optional<std::uint32_t> displayID;
    bool screenControl = false;
    bool operator==(const ReceiverPermissions&) const = default;
};

using DisplayResolver = std::function<std::optional<std::uint32_t>(const std::string&)>;

// The first person holding the device under `registration`, the registration the device is paired under
// now; a record left from an earlier pairing grants nothing.
const TerminalPerson* terminalPerson(const TerminalPeople& people, const std::string& device,
                                     const std::optional<Uuid>& registration);
ReceiverPermissions receiverPermissions(const TerminalPeople& people, const std::string& device,
                                        const std::optional<Uuid>& registration, const DisplayResolver& resolve);

}  // namespace vexa::notifications
