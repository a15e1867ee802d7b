#pragma once
// The records of the personal device directory and the pure rules on them. Two kinds of records live in
// the default zone of the user's private cloud database, each with a JSON "payload" bytes field:
//   "vexa-device-directory-v1"  type "VexaDeviceDirectory"     a JSON array of device entries (512 KiB)
//   "vexa-device-registration-v1-<Mac id>"  "VexaDeviceRegistration"  one pairing inbox (4 KiB)
// Other programs read and write the same records, so names, types and payloads are a wire contract; a
// reader ignores keys it does not know, and this program keeps them on other devices' entries.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/cloud/cloud_database.h"
#include "platform/crypto/keys.h"

namespace vexa::directory {

using ProtocolVersionList = std::vector<std::int64_t>;

enum class PersonalDeviceKind { mac, phone };

const char* kindText(PersonalDeviceKind kind);
std::optional<PersonalDeviceKind> parseKind(std::string_view text);
// "Mac" or "iPhone": the name an entry gets when its own cleans to nothing.
const char* defaultDeviceName(PersonalDeviceKind kind);

// One entry of the roster. `signature` is the device's Ed25519 signature over `signedText` of the other
// fields, standard base64; entries of older programs have none.
struct PersonalDevice {
    using Kind = PersonalDeviceKind;
    std::string id;  // the device's key fingerprint
    std::string name;
    Kind kind = Kind::mac;
    std::optional<std::map<std::string, Uuid>> revokedPairings;  // other device's id -> pairing revision
    std::optional<ProtocolVersionList> supportedProtocolVersions;
    std::optional<std::string> signature;
    bool operator==(const PersonalDevice&) const = default;
};

// One pairing exchange as the store hands it out (never stored in this form).
struct PersonalDeviceExchange {
    Uuid id;
    std::string source;
    std::string target;
    std::string sourceCode;
    std::optional<std::string> targetCode;
    Date expiresAt;
    bool sourceApproved = false;
    bool targetApproved = false;
    std::optional<ProtocolVersionList> supportedProtocolVersions;
    std::optional<std::int64_t> protocolVersion;
    bool operator==(const PersonalDeviceExchange&) const = default;
};

// The stored form of an exchange in a Mac's inbox; a completed inbox has no codes.
struct Inbox {
    Uuid id;
    std::string source;
    std::string target;
    Date expiresAt;
    std::optional<std::string> sourceCode;
    std::optional<std::string> targetCode;
    bool sourceApproved = false;
    bool targetApproved = false;
    std::optional<ProtocolVersionList> supportedProtocolVersions;
    std::optional<std::int64_t> protocolVersion;
    bool operator==(const Inbox&) const = default;

    // None for a completed inbox.
    std::optional<PersonalDeviceExchange> exchange() const;
};

enum class PersonalDeviceDirectoryFailure { invalidDevice, invalidExchange, busy, expired, replaced };

class PersonalDeviceDirectoryError : public CaseError<PersonalDeviceDirectoryFailure> {
public:
    explicit PersonalDeviceDirectoryError(Case kind);
    static const char* messageKey(Case kind);
    bool operator==(const PersonalDeviceDirectoryError& other) const { return which() == other.which(); }
};

namespace records {
inline constexpr const char* kRosterName = "vexa-device-directory-v1";
inline constexpr const char* kRosterType = "VexaDeviceDirectory";
inline constexpr const char* kInboxPrefix = "vexa-device-registration-v1-";
inline constexpr const char* kInboxType = "VexaDeviceRegistration";
inline constexpr const char* kPayload = "payload";
inline constexpr std::size_t kMaxRosterBytes = 524288;
inline constexpr std::size_t kMaxInboxBytes = 4096;
inline constexpr auto kExchangeLifetime = std::chrono::seconds(300);
inline constexpr auto kMaxExpiryAhead = std::chrono::seconds(360);
inline constexpr const char* kKeyTextPrefix = "GTK1.";

platform::cloud::RecordID rosterID();
platform::cloud::RecordID inboxID(const std::string& deviceID);
}  // namespace records

// 32 bytes of "0"-"9" and "A"-"F".
bool isValidDeviceID(std::string_view text);
// invalidExchange unless `code` is the key text ("GTK1." and base64 of 64 bytes) of `fingerprint`.
void validateCode(std::string_view code, std::string_view fingerprint);
// The 64 public-key bytes of a valid key text of `fingerprint`; invalidExchange otherwise.
Bytes keyOfCode(std::string_view code, std::string_view fingerprint);

// The cleaned name, or the kind's default name when nothing is left.
std::string normalizedName(std::string_view name, PersonalDeviceKind kind);
// The entry stored for `device` in a roster holding `rosterIDs`: cleaned name, revocations of other
// listed devices only (absent when none are left), no signature. invalidDevice for a bad id.
PersonalDevice normalizedDevice(const PersonalDevice& device, const std::vector<std::string>& rosterIDs);

// JSON coding of one entry and of an inbox. Decoding fails with std::invalid_argument.
nlohmann::json encodeDevice(const PersonalDevice& device);
PersonalDevice decodeDevice(const nlohmann::json& object);
Bytes encodeRoster(const std::vector<PersonalDevice>& roster);
Bytes encodeInbox(const Inbox& inbox);

// The roster of a record (none, or without payload: empty). invalidDevice for an unreadable payload,
// a repeated id, a bad id or a name that is not already clean; no entry is ever skipped.
std::vector<PersonalDevice> decodeRoster(const platform::cloud::CloudRecord* record);
// The same, with the entries as stored (every key kept), in the same order.
struct RosterPayload {
    std::vector<PersonalDevice> devices;
    nlohmann::json entries = nlohmann::json::array();
};
RosterPayload decodeRosterPayload(const platform::cloud::CloudRecord* record);
void validateInbox(const Inbox& inbox, std::string_view target, Date now);
// None without payload or for an expiry more than 360 s ahead; invalidExchange for a bad payload.
std::optional<Inbox> decodeInbox(const platform::cloud::CloudRecord& record, std::string_view target, Date now);

// What an entry's signature covers: its id, name, kind, revocations and versions, one per line.
std::string signedText(const PersonalDevice& device);
// `device` with `signature` set by `key`.
PersonalDevice signedDevice(PersonalDevice device, const platform::crypto::Ed25519PrivateKey& key);
// Whether the entry carries a valid signature by the key of `keyText`, which must be the key text of
// the entry's id.
bool hasValidSignature(const PersonalDevice& device, std::string_view keyText);

}  // namespace vexa::directory
