/*
 * Turns roster and inbox payloads into typed values and back, and holds the rules that decide
 * whether a payload is accepted. Reading goes through the size limit, the JSON parse, the field
 * types and then the rules across fields; a bad field surfaces as std::invalid_argument, which the
 * two record decoders turn into invalidDevice or invalidExchange. Writing checks nothing, so an
 * entry must already have a valid id and a clean name to be readable later. Signing belongs after
 * normalizedDevice, which drops the signature and may change the name it covers. No state is kept
 * between calls.
 */
#include "directory/personal_device.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/display_name.h"
#include "protocol/connection_keys.h"

namespace vexa::directory {

using Json = nlohmann::json;
using platform::cloud::CloudRecord;
using platform::cloud::RecordID;
using Case = PersonalDeviceDirectoryFailure;

namespace {

PersonalDeviceDirectoryError invalidDevice() { return PersonalDeviceDirectoryError(Case::invalidDevice); }
PersonalDeviceDirectoryError invalidExchange() { return PersonalDeviceDirectoryError(Case::invalidExchange); }

// Never returns, which is why callers use the iterator or optional right after a failed check
// without an else branch. The message is only the offending key.
[[noreturn]] void badJson(const char* what) { throw std::invalid_argument(what); }

// Only absence fails here; a key holding null passes and is then refused by the caller's type
// check. The result refers into the object, which must outlive it.
const Json& required(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) badJson(key);
    return *it;
}

// An optional key: absent or null decodes as none.
const Json* optional(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string text(const Json& value, const char* key) {
    if (!value.is_string()) badJson(key);
    return value.get<std::string>();
}

bool flag(const Json& value, const char* key) {
    if (!value.is_boolean()) badJson(key);
    return value.get<bool>();
}

// Fractions such as 1.5 are refused, not rounded. The parser stores large positive numbers as
// unsigned, so 9223372036854775808 would pass the integer test and turn negative in the
// conversion; the second check stops it.
std::int64_t integer(const Json& value, const char* key) {
    if (!value.is_number_integer()) badJson(key);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) badJson(key);
    return value.get<std::int64_t>();
}

Uuid uuid(const Json& value, const char* key) {
    auto parsed = Uuid::parse(text(value, key));
    if (!parsed) badJson(key);
    return *parsed;
}

// One bad element fails the whole list: [1, 1.5] throws at 1.5. An empty array gives an empty
// list, which stays distinct from an absent one.
ProtocolVersionList versions(const Json& value, const char* key) {
    if (!value.is_array()) badJson(key);
    ProtocolVersionList list;
    for (const auto& v : value) list.push_back(integer(v, key));
    return list;
}

Json versionsJson(const ProtocolVersionList& list) {
    Json array = Json::array();
    for (auto v : list) array.push_back(v);
    return array;
}

// None for a number past what a date holds.
std::optional<Date> date(const Json& value, const char* key) {
    if (!value.is_number()) badJson(key);
    return dateFromReferenceSeconds(value.get<double>());
}

// Only the two end characters are tested, so inner whitespace passes. Empty text must be answered
// first, because front() and back() need at least one character.
bool isTrimmed(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    return s.empty() ||
           (space.find(s.front()) == std::string_view::npos && space.find(s.back()) == std::string_view::npos);
}

}  // namespace

const char* kindText(PersonalDeviceKind kind) { return kind == PersonalDeviceKind::mac ? "mac" : "phone"; }

// The match is exact and case-sensitive. A kind added to the enum needs a line here and in
// kindText, which gives "phone" for everything but mac.
std::optional<PersonalDeviceKind> parseKind(std::string_view text) {
    if (text == "mac") return PersonalDeviceKind::mac;
    if (text == "phone") return PersonalDeviceKind::phone;
    return std::nullopt;
}

const char* defaultDeviceName(PersonalDeviceKind kind) { return kind == PersonalDeviceKind::mac ? "Mac" : "iPhone"; }

std::optional<PersonalDeviceExchange> Inbox::exchange() const {
    // A missing source code is what marks an inbox as completed; the approval flags are not
    // consulted here.
    if (!sourceCode) return std::nullopt;
    // The values are positional and must follow the field order of PersonalDeviceExchange, where
    // the codes come before the expiry, unlike in Inbox. Source and target are both strings, so
    // swapping them would still compile.
    return PersonalDeviceExchange{id,
                                  source,
                                  target,
                                  *sourceCode,
                                  targetCode,
                                  expiresAt,
                                  sourceApproved,
                                  targetApproved,
                                  supportedProtocolVersions,
                                  protocolVersion};
}

const char* PersonalDeviceDirectoryError::messageKey(Case kind) {
    switch (kind) {
        case Case::invalidDevice:
            return "cloud.devices.read.failed";
        case Case::invalidExchange:
            return "cloud.pairing.details.invalid";
        case Case::busy:
            return "pairing.remote.busy";
        case Case::expired:
            return "pairing.timeout";
        case Case::replaced:
            return "pairing.session.ended";
    }
    // Reached only for a value outside the named cases, since each of those returns above.
    return "cloud.devices.read.failed";
}

PersonalDeviceDirectoryError::PersonalDeviceDirectoryError(Case kind) : CaseError(kind, messageKey(kind)) {}

namespace records {
RecordID rosterID() { return RecordID{kRosterName}; }
RecordID inboxID(const std::string& deviceID) { return RecordID{std::string(kInboxPrefix) + deviceID}; }
}  // namespace records

// Lower-case hex is refused so that one id has one spelling. Ids are compared as plain strings
// elsewhere, for example in the roster's duplicate check, where two spellings would count as two
// devices.
bool isValidDeviceID(std::string_view text) {
    if (text.size() != 32) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

Bytes keyOfCode(std::string_view code, std::string_view fingerprint) {
    // 64 bytes take 88 characters of padded base64, so a proper key text has 5 + 88 = 93 and stays
    // well under this bound. Longer input is dropped before any decoding.
    if (code.size() >= 128) throw invalidExchange();
    if (!isTrimmed(code)) throw invalidExchange();
    if (!code.starts_with(records::kKeyTextPrefix)) throw invalidExchange();
    auto key = base64Decode(code.substr(std::char_traits<char>::length(records::kKeyTextPrefix)));
    // The exact size matters beyond the fingerprint: hasValidSignature reads the first 32 bytes of
    // the result without checking again.
    if (!key || key->size() != 64) throw invalidExchange();
    // Ties the key to the device id. Without it a well-formed key text of some other device would
    // be accepted for this one.
    if (protocol::keyFingerprint(*key) != fingerprint) throw invalidExchange();
    return std::move(*key);
}

void validateCode(std::string_view code, std::string_view fingerprint) { (void)keyOfCode(code, fingerprint); }

std::string normalizedName(std::string_view name, PersonalDeviceKind kind) {
    auto clean = sanitizedDisplayName(name);
    return clean ? *clean : defaultDeviceName(kind);
}

// The result can still carry a valid revocation for every listed device but itself. With a roster
// of A and B, an entry A revoking A, B and C keeps only B.
PersonalDevice normalizedDevice(const PersonalDevice& device, const std::vector<std::string>& rosterIDs) {
    if (!isValidDeviceID(device.id)) throw invalidDevice();
    std::optional<std::map<std::string, Uuid>> revocations;
    if (device.revokedPairings) {
        const std::set<std::string> listed(rosterIDs.begin(), rosterIDs.end());
        std::map<std::string, Uuid> kept;
        for (const auto& [id, revision] : *device.revokedPairings)
            if (id != device.id && listed.contains(id)) kept.emplace(id, revision);
        // An emptied map becomes absent instead of {}. The two differ both in the stored JSON and
        // in signedText, so one form has to be chosen before signing.
        if (!kept.empty()) revocations = std::move(kept);
    }
    // The signature is left out because it was made over the fields as they came in, and a cleaned
    // name or a dropped revocation would no longer match it.
    return PersonalDevice{device.id,
                          normalizedName(device.name, device.kind),
                          device.kind,
                          std::move(revocations),
                          device.supportedProtocolVersions,
                          std::nullopt};
}

// Absent optional fields are left out of the object, never written as null. A map or list that is
// present but empty is written as {} or [].
Json encodeDevice(const PersonalDevice& device) {
    Json object = Json::object();
    object["id"] = device.id;
    object["name"] = device.name;
    object["kind"] = kindText(device.kind);
    if (device.revokedPairings) {
        Json map = Json::object();
        for (const auto& [id, revision] : *device.revokedPairings) map[id] = revision.string();
        object["revokedPairings"] = std::move(map);
    }
    if (device.supportedProtocolVersions)
        object["supportedProtocolVersions"] = versionsJson(*device.supportedProtocolVersions);
    if (device.signature) object["signature"] = *device.signature;
    return object;
}

// Checks types and the kind only. Whether the id is well formed, the name clean and the id unique
// is left to decodeRosterPayload, and the signature is not verified on reading.
PersonalDevice decodeDevice(const Json& object) {
    if (!object.is_object()) badJson("entry");
    PersonalDevice device;
    device.id = text(required(object, "id"), "id");
    device.name = text(required(object, "name"), "name");
    auto kind = parseKind(text(required(object, "kind"), "kind"));
    if (!kind) badJson("kind");
    device.kind = *kind;
    if (const Json* map = optional(object, "revokedPairings")) {
        if (!map->is_object()) badJson("revokedPairings");
        std::map<std::string, Uuid> revocations;
        // Revisions must parse as UUIDs, but the keys are taken as they are, without a check that
        // they look like device ids.
        for (auto it = map->begin(); it != map->end(); ++it)
            revocations[it.key()] = uuid(it.value(), "revokedPairings");
        device.revokedPairings = std::move(revocations);
    }
    if (const Json* list = optional(object, "supportedProtocolVersions"))
        device.supportedProtocolVersions = versions(*list, "supportedProtocolVersions");
    if (const Json* signature = optional(object, "signature")) device.signature = text(*signature, "signature");
    return device;
}

Bytes encodeRoster(const std::vector<PersonalDevice>& roster) {
    Json array = Json::array();
    for (const auto& device : roster) array.push_back(encodeDevice(device));
    return bytesOf(array.dump());
}

Bytes encodeInbox(const Inbox& inbox) {
    Json object = Json::object();
    object["id"] = inbox.id.string();
    object["source"] = inbox.source;
    object["target"] = inbox.target;
    object["expiresAt"] = secondsSinceReferenceDate(inbox.expiresAt);
    if (inbox.sourceCode) object["sourceCode"] = *inbox.sourceCode;
    if (inbox.targetCode) object["targetCode"] = *inbox.targetCode;
    object["sourceApproved"] = inbox.sourceApproved;
    object["targetApproved"] = inbox.targetApproved;
    if (inbox.supportedProtocolVersions)
        object["supportedProtocolVersions"] = versionsJson(*inbox.supportedProtocolVersions);
    if (inbox.protocolVersion) object["protocolVersion"] = *inbox.protocolVersion;
    return bytesOf(object.dump());
}

namespace {

// None when the expiry lies past what a date holds: such an inbox is passed over like one that expires too
// far ahead, neither refused nor taken for expired.
std::optional<Inbox> decodeInboxJson(const Json& object) {
    if (!object.is_object()) badJson("inbox");
    Inbox inbox;
    inbox.id = uuid(required(object, "id"), "id");
    inbox.source = text(required(object, "source"), "source");
    inbox.target = text(required(object, "target"), "target");
    // Held aside until the other fields are decoded, so a payload with a missing or mistyped field
    // is refused even when its expiry would have had it passed over.
    const auto expiresAt = date(required(object, "expiresAt"), "expiresAt");
    if (const Json* v = optional(object, "sourceCode")) inbox.sourceCode = text(*v, "sourceCode");
    if (const Json* v = optional(object, "targetCode")) inbox.targetCode = text(*v, "targetCode");
    inbox.sourceApproved = flag(required(object, "sourceApproved"), "sourceApproved");
    inbox.targetApproved = flag(required(object, "targetApproved"), "targetApproved");
    if (const Json* v = optional(object, "supportedProtocolVersions"))
        inbox.supportedProtocolVersions = versions(*v, "supportedProtocolVersions");
    if (const Json* v = optional(object, "protocolVersion")) inbox.protocolVersion = integer(*v, "protocolVersion");
    if (!expiresAt) return std::nullopt;
    inbox.expiresAt = *expiresAt;
    return inbox;
}

}  // namespace

RosterPayload decodeRosterPayload(const CloudRecord* record) {
    RosterPayload roster;
    if (!record || !record->has(records::kPayload)) return roster;
    const Bytes* payload = record->bytes(records::kPayload);
    // The size is tested before parsing, so an oversized payload costs no parse. A payload field
    // that holds something other than bytes counts as unreadable, not as an empty roster.
    if (!payload || payload->size() > records::kMaxRosterBytes) throw invalidDevice();
    try {
        roster.entries = Json::parse(payload->begin(), payload->end());
        if (!roster.entries.is_array()) throw invalidDevice();
        roster.devices.reserve(roster.entries.size());
        // One device is appended per stored entry, so devices[i] and entries[i] describe the same
        // entry; skipping one would break that pairing.
        for (const auto& object : roster.entries) roster.devices.push_back(decodeDevice(object));
    } catch (const Json::exception&) {
        throw invalidDevice();
    } catch (const std::invalid_argument&) {
        throw invalidDevice();
    }
    std::set<std::string> seen;
    for (const auto& device : roster.devices)
        if (!seen.insert(device.id).second) throw invalidDevice();
    // The name must equal its own normalized form. An empty name fails for that reason: for a mac
    // it normalizes to "Mac", which differs from "".
    for (const auto& device : roster.devices)
        if (!isValidDeviceID(device.id) || device.name != normalizedName(device.name, device.kind))
            throw invalidDevice();
    return roster;
}

std::vector<PersonalDevice> decodeRoster(const CloudRecord* record) { return decodeRosterPayload(record).devices; }

void validateInbox(const Inbox& inbox, std::string_view target, Date now) {
    // The first test makes both targets equal, so checking the parameter's form covers the stored
    // one too.
    if (inbox.target != target || !isValidDeviceID(target)) throw invalidExchange();
    if (!isValidDeviceID(inbox.source) || inbox.source == inbox.target) throw invalidExchange();
    // Only the far side is bounded: exactly 360 s ahead passes and an expiry in the past is
    // accepted, so a caller has to test for expiry itself.
    if (inbox.expiresAt > now + records::kMaxExpiryAhead) throw invalidExchange();
    // Without a source code the one valid state is completed: no target code and both approvals
    // set.
    if (!inbox.sourceCode) {
        if (inbox.targetCode || !inbox.sourceApproved || !inbox.targetApproved) throw invalidExchange();
        return;
    }
    // While codes are present at most one side may have approved; the second approval belongs with
    // removing the codes. Approval also needs a target code, so an offer holding only the source
    // code must have both flags false.
    if (inbox.sourceApproved && inbox.targetApproved) throw invalidExchange();
    validateCode(*inbox.sourceCode, inbox.source);
    if (inbox.targetCode) validateCode(*inbox.targetCode, inbox.target);
    else if (inbox.sourceApproved || inbox.targetApproved) throw invalidExchange();
}

std::optional<Inbox> decodeInbox(const CloudRecord& record, std::string_view target, Date now) {
    if (!record.has(records::kPayload)) return std::nullopt;
    const Bytes* payload = record.bytes(records::kPayload);
    if (!payload || payload->size() > records::kMaxInboxBytes) throw invalidExchange();
    std::optional<Inbox> inbox;
    try {
        inbox = decodeInboxJson(Json::parse(payload->begin(), payload->end()));
    } catch (const Json::exception&) {
        throw invalidExchange();
    } catch (const std::invalid_argument&) {
        throw invalidExchange();
    }
    // Has to come before validateInbox, which would throw for the same far expiry. Here 361 s
    // ahead gives none, while validateInbox given that inbox directly refuses it.
    if (!inbox || inbox->expiresAt > now + records::kMaxExpiryAhead) return std::nullopt;
    validateInbox(*inbox, target, now);
    return inbox;
}

std::string signedText(const PersonalDevice& device) {
    // A JSON array, so that no field can run into the next.
    Json fields = Json::array();
    // The fixed first element keeps entry signatures apart from signatures over other texts.
    // Changing it, or the order of the fields, makes existing signatures fail.
    fields.push_back("vexa-device-entry-v1");
    fields.push_back(device.id);
    fields.push_back(device.name);
    fields.push_back(kindText(device.kind));
    if (device.revokedPairings) {
        Json map = Json::object();
        for (const auto& [id, revision] : *device.revokedPairings) map[id] = revision.string();
        fields.push_back(std::move(map));
    } else {
        // Null holds the place of an absent field, so the versions stay in the sixth position and
        // an absent map signs differently from an empty one.
        fields.push_back(nullptr);
    }
    if (device.supportedProtocolVersions) fields.push_back(versionsJson(*device.supportedProtocolVersions));
    else fields.push_back(nullptr);
    // Object keys are sorted by the JSON library and the output is compact, so equal entries give
    // the same bytes to signer and verifier.
    return fields.dump();
}

// Works on its own copy. Since signedText does not cover the signature, signing an already signed
// entry replaces the old signature and still signs the same text.
PersonalDevice signedDevice(PersonalDevice device, const platform::crypto::Ed25519PrivateKey& key) {
    device.signature.reset();
    const std::string message = signedText(device);
    device.signature = base64Encode(key.sign(platform::crypto::viewOf(message)));
    return device;
}

bool hasValidSignature(const PersonalDevice& device, std::string_view keyText) {
    if (!device.signature) return false;
    try {
        // Throws when the key text does not belong to the entry's id, so a genuine signature by
        // some other device's key cannot vouch for this entry.
        const Bytes key = keyOfCode(keyText, device.id);
        auto signature = base64Decode(*device.signature);
        if (!signature) return false;
        // The signing key is the first 32 of the 64 key bytes.
        const platform::crypto::Ed25519PublicKey signing(platform::crypto::ByteView(key.data(), 32));
        const std::string message = signedText(device);
        // Every exception becomes false, including a bad key text or a name the JSON library
        // cannot write because it is not UTF-8. Callers therefore cannot tell a malformed entry
        // from a wrong signature.
        return signing.isValidSignature(*signature, platform::crypto::viewOf(message));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vexa::directory
