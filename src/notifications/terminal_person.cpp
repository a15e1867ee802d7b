// The people list: records, stored form, edits, the compare-and-swap update and the permissions read
// from it.
#include "notifications/terminal_person.h"

#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"

namespace vexa::notifications {

using Json = nlohmann::json;

// --- names ---

std::optional<std::string> TerminalPerson::cleanName(std::string_view text) {
    std::u32string scalars = decodeUtf8Lossy(text);
    if (scalars.size() > 128) scalars.resize(128);
    std::u32string kept;
    for (char32_t c : scalars)
        if (!isControlOrFormat(c) && !isNewlineScalar(c)) kept.push_back(c);
    const std::string result = encodeUtf8(trimWhitespaceAndNewlines(kept));
    if (result.empty()) return std::nullopt;
    return result;
}

std::string TerminalPerson::Device::displayName() const {
    if (!name.empty()) return name;
    return localizedFormat("device.generated.name", {id.substr(0, 8)});
}

std::string TerminalPerson::displayName() const {
    if (customName) return *customName;
    if (isDefaultSelf && sharesAppleAccount) return localized("person.me");
    if (!devices.empty()) return devices.front().displayName();
    return localized("connection.peer");
}

std::vector<SharedFolderGrant> TerminalPerson::Device::fileShares() const {
    std::vector<SharedFolderGrant> shares;
    if (fileShare) shares.push_back(*fileShare);
    if (additionalFileShares) shares.insert(shares.end(), additionalFileShares->begin(), additionalFileShares->end());
    return shares;
}

void TerminalPerson::Device::setFileShares(const std::vector<SharedFolderGrant>& shares) {
    fileShare = shares.empty() ? std::nullopt : std::optional(shares.front());
    if (shares.size() < 2) {
        additionalFileShares.reset();
    } else {
        additionalFileShares = std::vector<SharedFolderGrant>(shares.begin() + 1, shares.end());
    }
}

// --- stored form ---

namespace {

struct Malformed : std::runtime_error {
    explicit Malformed(const std::string& what) : std::runtime_error("people list: " + what) {}
};

const Json& required(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Malformed(std::string("missing ") + key);
    return *it;
}

bool boolValue(const Json& value, const char* key) {
    if (!value.is_boolean()) throw Malformed(std::string("not a Boolean: ") + key);
    return value.get<bool>();
}

std::string textValue(const Json& value, const char* key) {
    if (!value.is_string()) throw Malformed(std::string("not a text: ") + key);
    return value.get<std::string>();
}

Uuid uuidValue(const Json& value, const char* key) {
    auto parsed = Uuid::parse(textValue(value, key));
    if (!parsed) throw Malformed(std::string("not a UUID: ") + key);
    return *parsed;
}

std::optional<bool> optionalBool(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return boolValue(*it, key);
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return textValue(*it, key);
}

SharedFolderGrant grantValue(const Json& value) {
    if (!value.is_object()) throw Malformed("folder grant not an object");
    return SharedFolderGrant{value};
}

void put(Json& object, const char* key, const std::optional<bool>& value) {
    if (value) object[key] = *value;
}
void put(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

Json encodeDevice(const TerminalPerson::Device& d) {
    Json j{{"id", d.id},
           {"name", d.name},
           {"registrationID", d.registrationID.string()},
           {"manuallyAssigned", d.manuallyAssigned}};
    put(j, "groupTerminalAllowed", d.groupTerminalAllowed);
    put(j, "isListed", d.isListed);
    put(j, "terminalEnabled", d.terminalEnabled);
    put(j, "terminalInputAllowed", d.terminalInputAllowed);
    put(j, "terminalImagePasteAllowed", d.terminalImagePasteAllowed);
    if (d.terminalAlertGrant)
        j["terminalAlertGrant"] = {{"body", d.terminalAlertGrant->body},
                                   {"signature", d.terminalAlertGrant->signature}};
    put(j, "terminalNotificationsEnabled", d.terminalNotificationsEnabled);
    put(j, "screenDisplayUUID", d.screenDisplayUUID);
    put(j, "screenControlAllowed", d.screenControlAllowed);
    if (d.fileShare) j["fileShare"] = d.fileShare->value;
    if (d.additionalFileShares) {
        Json list = Json::array();
        for (const auto& grant : *d.additionalFileShares) list.push_back(grant.value);
        j["additionalFileShares"] = std::move(list);
    }
    put(j, "browserAllowed", d.browserAllowed);
    return j;
}

TerminalPerson::Device decodeDevice(const Json& j) {
    if (!j.is_object()) throw Malformed("device not an object");
    TerminalPerson::Device d;
    d.id = textValue(required(j, "id"), "id");
    d.name = textValue(required(j, "name"), "name");
    d.registrationID = uuidValue(required(j, "registrationID"), "registrationID");
    d.manuallyAssigned = boolValue(required(j, "manuallyAssigned"), "manuallyAssigned");
    d.groupTerminalAllowed = optionalBool(j, "groupTerminalAllowed");
    d.isListed = optionalBool(j, "isListed");
    d.terminalEnabled = optionalBool(j, "terminalEnabled");
    d.terminalInputAllowed = optionalBool(j, "terminalInputAllowed");
    d.terminalImagePasteAllowed = optionalBool(j, "terminalImagePasteAllowed");
    if (auto it = j.find("terminalAlertGrant"); it != j.end()) {
        if (!it->is_object()) throw Malformed("terminalAlertGrant not an object");
        d.terminalAlertGrant = protocol::AlertGrantEnvelope{textValue(required(*it, "body"), "body"),
                                                            textValue(required(*it, "signature"), "signature")};
    }
    d.terminalNotificationsEnabled = optionalBool(j, "terminalNotificationsEnabled");
    d.screenDisplayUUID = optionalText(j, "screenDisplayUUID");
    d.screenControlAllowed = optionalBool(j, "screenControlAllowed");
    if (auto it = j.find("fileShare"); it != j.end()) d.fileShare = grantValue(*it);
    if (auto it = j.find("additionalFileShares"); it != j.end()) {
        if (!it->is_array()) throw Malformed("additionalFileShares not a list");
        std::vector<SharedFolderGrant> grants;
        for (const auto& grant : *it) grants.push_back(grantValue(grant));
        d.additionalFileShares = std::move(grants);
    }
    d.browserAllowed = optionalBool(j, "browserAllowed");
    return d;
}

}  // namespace

std::string encodePeople(const TerminalPeople& people) {
    Json list = Json::array();
    for (const auto& p : people) {
        Json j{{"id", p.id.string()}, {"isDefaultSelf", p.isDefaultSelf}};
        put(j, "customName", p.customName);
        put(j, "permissionOverride", p.permissionOverride);
        Json devices = Json::array();
        for (const auto& d : p.devices) devices.push_back(encodeDevice(d));
        j["devices"] = std::move(devices);
        list.push_back(std::move(j));
    }
    return list.dump();
}

TerminalPeople decodePeople(std::string_view text) {
    Json list;
    try {
        list = Json::parse(text);
    } catch (const Json::exception& e) {
        throw Malformed(e.what());
    }
    if (!list.is_array()) throw Malformed("not a list");
    TerminalPeople people;
    for (const auto& j : list) {
        if (!j.is_object()) throw Malformed("person not an object");
        TerminalPerson p;
        p.id = uuidValue(required(j, "id"), "id");
        p.customName = optionalText(j, "customName");
        p.permissionOverride = optionalBool(j, "permissionOverride");
        p.isDefaultSelf = boolValue(required(j, "isDefaultSelf"), "isDefaultSelf");
        const Json& devices = required(j, "devices");
        if (!devices.is_array()) throw Malformed("devices not a list");
        for (const auto& d : devices) p.devices.push_back(decodeDevice(d));
        people.push_back(std::move(p));
    }
    return people;
}

// --- edits ---

namespace {

// The first person holding the device, and the device's position in it.
std::optional<std::pair<std::size_t, std::size_t>> locate(const TerminalPeople& people, const std::string& device) {
    for (std::size_t p = 0; p < people.size(); ++p)
        for (std::size_t d = 0; d < people[p].devices.size(); ++d)
            if (people[p].devices[d].id == device) return std::pair{p, d};
    return std::nullopt;
}

}  // namespace

void setPersonName(TerminalPeople& people, const Uuid& person, std::optional<std::string> name) {
    for (auto& p : people)
        if (p.id == person) {
            p.customName = std::move(name);
            return;
        }
}

void setDeviceName(TerminalPeople& people, const std::string& device, std::string name) {
    if (auto at = locate(people, device)) people[at->first].devices[at->second].name = std::move(name);
}

void moveDevice(TerminalPeople& people, const std::string& device, const std::optional<Uuid>& target,
                std::map<std::string, Uuid>& confirmedOwnDevices) {
    auto at = locate(people, device);
    if (!at) return;
    const std::size_t from = at->first;
    if (!target) {
        if (people[from].devices.size() < 2) return;
        TerminalPerson::Device moved = people[from].devices[at->second];
        people[from].devices.erase(people[from].devices.begin() + static_cast<std::ptrdiff_t>(at->second));
        moved.manuallyAssigned = true;
        TerminalPerson alone;
        alone.devices.push_back(std::move(moved));
        people.push_back(std::move(alone));
    } else {
        auto to = std::find_if(people.begin(), people.end(), [&](const TerminalPerson& p) { return p.id == *target; });
        if (to == people.end() || static_cast<std::size_t>(to - people.begin()) == from) return;
        TerminalPerson::Device moved = people[from].devices[at->second];
        people[from].devices.erase(people[from].devices.begin() + static_cast<std::ptrdiff_t>(at->second));
        moved.manuallyAssigned = true;
        to->devices.push_back(std::move(moved));
    }
    if (people[from].devices.empty()) people.erase(people.begin() + static_cast<std::ptrdiff_t>(from));
    confirmedOwnDevices.erase(device);
}

void mergeOwnDevice(const std::string& device, const std::set<std::string>& ownDevices, TerminalPeople& people) {
    auto at = locate(people, device);
    if (!at) return;
    const std::size_t p = at->first;
    if (std::any_of(people[p].devices.begin(), people[p].devices.end(),
                    [](const TerminalPerson::Device& d) { return d.manuallyAssigned; }))
        return;
    for (std::size_t q = 0; q < people.size(); ++q) {
        if (q == p || !people[q].isDefaultSelf) continue;
        const bool holdsOwn = std::any_of(people[q].devices.begin(), people[q].devices.end(),
                                          [&](const TerminalPerson::Device& d) { return ownDevices.contains(d.id); });
        if (!holdsOwn) continue;
        TerminalPerson& from = people[p];
        TerminalPerson& into = people[q];
        // The first own person holding a confirmed device decides: one whose name or override disagrees
        // says this is someone else, and nothing is regrouped.
        if (from.permissionOverride && into.permissionOverride && *from.permissionOverride != *into.permissionOverride)
            return;
        if (from.customName && into.customName && *from.customName != *into.customName) return;
        into.devices.push_back(from.devices[at->second]);
        from.devices.erase(from.devices.begin() + static_cast<std::ptrdiff_t>(at->second));
        if (!into.permissionOverride) into.permissionOverride = from.permissionOverride;
        if (!into.customName) into.customName = from.customName;
        if (from.devices.empty()) people.erase(people.begin() + static_cast<std::ptrdiff_t>(p));
        return;
    }
    people[p].isDefaultSelf = true;
}

void markListed(TerminalPeople& people, const std::set<std::string>& devices) {
    for (auto& p : people)
        for (auto& d : p.devices)
            if (devices.contains(d.id)) d.isListed = true;
}

void addPairedDevices(TerminalPeople& people, const PairedRegistrations& paired,
                      const std::map<std::string, std::string>& personalDeviceNames) {
    std::set<std::string> held;
    for (const auto& p : people)
        for (const auto& d : p.devices) held.insert(d.id);
    for (const auto& [id, registration] : paired) {  // a std::map walks in device id order
        if (held.contains(id)) continue;
        TerminalPerson::Device device;
        device.id = id;
        if (auto it = personalDeviceNames.find(id); it != personalDeviceNames.end())
            device.name = TerminalPerson::cleanName(it->second).value_or("");
        device.registrationID = registration;
        device.groupTerminalAllowed = false;
        TerminalPerson person;
        person.devices.push_back(std::move(device));
        people.push_back(std::move(person));
        held.insert(id);
    }
}

bool changeTerminalDevice(TerminalPeople& people, const std::string& device,
                          const std::function<void(TerminalPerson::Device&)>& change) {
    auto at = locate(people, device);
    if (!at) return false;
    change(people[at->first].devices[at->second]);
    return true;
}

namespace deviceChanges {
Change imagePaste(bool allowed) {
    return [allowed](TerminalPerson::Device& d) { d.terminalImagePasteAllowed = allowed; };
}
Change screenDisplay(std::optional<std::string> displayUUID) {
    return [displayUUID](TerminalPerson::Device& d) {
        d.screenDisplayUUID = displayUUID;
        if (!displayUUID) d.screenControlAllowed = false;
    };
}
Change screenControl(bool allowed) {
    return
        [allowed](TerminalPerson::Device& d) { d.screenControlAllowed = allowed && d.screenDisplayUUID.has_value(); };
}
Change terminalAccess(bool enabled, bool input) {
    return [enabled, input](TerminalPerson::Device& d) {
        d.terminalEnabled = enabled;
        d.terminalInputAllowed = enabled && input;
    };
}
}  // namespace deviceChanges

bool needsListing(const TerminalPeople& people, const std::set<std::string>& devices) {
    for (const auto& p : people)
        for (const auto& d : p.devices)
            if (devices.contains(d.id) && d.isListed != true) return true;
    return false;
}

bool keepsOwnDevice(const std::pair<const std::string, Uuid>& entry, const PairedRegistrations& paired) {
    auto it = paired.find(entry.first);
    return it != paired.end() && it->second == entry.second;
}

void reconcilePeople(TerminalPeople& people, const PairedRegistrations& paired) {
    TerminalPeople kept;
    for (auto& person : people) {
        const bool lone = person.devices.size() == 1 && !person.isDefaultSelf && person.permissionOverride == true;
        std::erase_if(person.devices, [&](const TerminalPerson::Device& d) {
            auto it = paired.find(d.id);
            return it == paired.end() || it->second != d.registrationID;
        });
        for (auto& d : person.devices)
            if (!d.groupTerminalAllowed) d.groupTerminalAllowed = lone && !d.manuallyAssigned;
        if (!person.devices.empty()) kept.push_back(std::move(person));
    }
    people = std::move(kept);
}

// --- the stored list ---

TerminalPeopleStore::TerminalPeopleStore(pairing::ProtectedTrustStore store, std::string ownerKey)
    : store_(std::move(store)), account_(std::string(accountPrefix) + ownerKey) {}

TerminalPeopleStore::TerminalPeopleStore(const pairing::PairingIdentity& identity)
    : TerminalPeopleStore(identity.trustStore(), identity.fingerprint()) {}

TerminalPeople TerminalPeopleStore::updateStored(const PairedRegistrations& paired,
                                                 const std::map<std::string, std::string>& personalDeviceNames,
                                                 const Change& change) const {
    for (int attempt = 0; attempt < pairing::ProtectedTrustStore::maximumAttempts; ++attempt) {
        const auto record = store_.loadRecord(account_);
        const std::string starting = record ? std::string(record->data.begin(), record->data.end()) : "[]";
        const TerminalPeople decoded = decodePeople(starting);
        TerminalPeople people = decoded;
        reconcilePeople(people, paired);
        addPairedDevices(people, paired, personalDeviceNames);
        if (change) change(people);
        const std::string result = people == decoded ? starting : encodePeople(people);
        if (record && result == starting) return decoded;
        const Bytes data(result.begin(), result.end());
        const std::optional<Bytes> expected = record ? std::optional(record->revision) : std::nullopt;
        if (store_.store(data, pairing::ProtectedTrustStore::freshRevision(), account_, expected))
            return decodePeople(result);
    }
    throw pairing::PairingError::keychain(pairing::keychainStatus::notAvailable);
}

TerminalPeople TerminalPeopleStore::loadStored(const PairedRegistrations& paired,
                                               const std::map<std::string, std::string>& personalDeviceNames) const {
    return updateStored(paired, personalDeviceNames, nullptr);
}

// --- permissions ---

const TerminalPerson* terminalPerson(const TerminalPeople& people, const std::string& device,
                                     const std::optional<Uuid>& registration) {
    if (!registration) return nullptr;
    for (const auto& person : people)
        for (const auto& d : person.devices)
            if (d.id == device && d.registrationID == *registration) return &person;
    return nullptr;
}

ReceiverPermissions receiverPermissions(const TerminalPeople& people, const std::string& device,
                                        const std::optional<Uuid>& registration, const DisplayResolver& resolve) {
    const TerminalPerson* person = terminalPerson(people, device, registration);
    if (!person) return {};
    auto it = std::find_if(person->devices.begin(), person->devices.end(),
                           [&](const TerminalPerson::Device& d) { return d.id == device; });
    if (it == person->devices.end()) return {};
    ReceiverPermissions result;
    result.terminal = it->terminalEnabled.value_or(it->groupTerminalAllowed.value_or(false));
    result.input = it->terminalInputAllowed.value_or(it->groupTerminalAllowed.value_or(false));
    result.imagePaste = it->terminalImagePasteAllowed.value_or(false);
    result.screen = it->screenDisplayUUID.has_value();
    if (it->screenDisplayUUID && resolve) result.displayID = resolve(*it->screenDisplayUUID);
    result.screenControl = it->screenControlAllowed.value_or(false);
    return result;
}

}  // namespace vexa::notifications
