#pragma once
// Connection notices: the user-notification categories of connection, registration and guest requests and
// replies with their actions, how a received remote-notification payload reads as one of them (or as
// none), which paired device a connection request comes from and the name it is shown under, how often
// one device may raise one, where the desktop's notification settings open, and the memory that keeps
// one visible push that arrives twice from being routed twice.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "keyexchange/invite.h"

namespace vexa::pairing {
class PairingIdentity;
}
namespace vexa::session {
class DeviceTrust;
}

namespace vexa::dashboard {

struct NotificationAction {
    enum Option : unsigned { foreground = 1, destructive = 2, authenticationRequired = 4 };
    std::string identifier;
    std::string titleKey;  // string-catalogue key of the title
    unsigned options = 0;
    bool operator==(const NotificationAction&) const = default;
};

struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    std::vector<std::string> intentIdentifiers;
    unsigned options = 0;
    bool operator==(const NotificationCategory&) const = default;
};

// What a visible remote notification is about.
struct ConnectionNotice {
    enum class Kind { connectionRequest, connectionReply, registrationRequest, registrationReply, guestRequest, guestReply };
    Kind kind = Kind::connectionRequest;
    std::string signal;          // a connection request's signal text
    std::optional<Uuid> session;  // the offer a connection reply answers
    bool operator==(const ConnectionNotice&) const = default;

    bool isGuest() const { return kind == Kind::guestRequest || kind == Kind::guestReply; }
};

namespace MacConnectionNotice {
inline constexpr const char* connectionRequest = "VEXA_CONNECTION_REQUEST";
inline constexpr const char* connectionReply = "VEXA_CONNECTION_REPLY";
inline constexpr const char* registrationRequest = "VEXA_REGISTRATION_REQUEST";
inline constexpr const char* registrationReply = "VEXA_REGISTRATION_REPLY";
inline constexpr const char* guestRequest = "VEXA_GUEST_REQUEST";
inline constexpr const char* guestReply = "VEXA_GUEST_REPLY";
inline constexpr const char* localTerminal = "VEXA_LOCAL_TERMINAL";  // never registered nor classified
inline constexpr const char* reviewAction = "VEXA_REVIEW_CONNECTION";
inline constexpr const char* rejectAction = "VEXA_REJECT_CONNECTION";
inline constexpr std::size_t maximumSignalBytes = 4096;

std::vector<NotificationCategory> categories();
// The category identifier of a notice kind.
std::string categoryOf(ConnectionNotice::Kind kind);

// What classification needs of a key-exchange notice ("x"): its mode and whether it answers.
struct KeyNotice {
    keyexchange::KeyExchangeMode mode = keyexchange::KeyExchangeMode::registration;
    bool answers = false;
};
using KeyNoticeReader = std::function<std::optional<KeyNotice>(const nlohmann::json& payload)>;
// The reader over the key exchange's own payload parsing.
std::optional<KeyNotice> readKeyNotice(const nlohmann::json& payload);

// The notice a payload carries; none for anything malformed, unknown or out of place.
std::optional<ConnectionNotice> classify(const nlohmann::json& userInfo, const KeyNoticeReader& keyNotice = readKeyNotice);

// The fingerprint of the paired device whose fresh offer `signal` is, opened with this device's keys;
// none for anything else. Anyone who knows the push token can send a payload, so only this says who
// asks. Nothing is consumed: refusing replays stays with the offer's gate.
std::optional<std::string> requestSender(const pairing::PairingIdentity& identity, const std::string& signal);
// The name a request from `fingerprint` is shown under: the name stored for the device, else its name
// among the terminal people, else one made of its fingerprint.
std::string senderName(const session::DeviceTrust& trust, const std::string& fingerprint);
}  // namespace MacConnectionNotice

// How many connection-request notices one paired device may raise: `perSender` within any `window`. A
// device that keeps offering, or an offer played again by whoever saw it, fills no more of the desktop.
class RequestNoticeLimit {
public:
    static constexpr Duration window = std::chrono::seconds(60);
    static constexpr std::size_t perSender = 3;

    explicit RequestNoticeLimit(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    // True, and counted, when `sender` may raise one more now.
    bool admit(const std::string& sender);

private:
    std::shared_ptr<Clock> clock_;
    std::map<std::string, std::vector<Duration>> shown_;
};

// The command that opens the desktop's notification settings, when the desktop has that page; `installed`
// answers whether a program is on the path (GLib's search by default).
std::optional<std::vector<std::string>> notificationSettingsCommand(
    const std::function<bool(const std::string& program)>& installed = {});

// The visible deliveries of the last two seconds, by the digest of their signal ("s", else "frame"): the
// same push reaching the application twice is routed once. At most 64 are remembered.
class RecentDeliveries {
public:
    static constexpr Duration window = std::chrono::seconds(2);
    static constexpr std::size_t capacity = 64;

    explicit RecentDeliveries(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    // False for a duplicate, which is not remembered again; true otherwise (also for payloads that are
    // not visible or carry no usable text, which skip the test).
    bool admit(const nlohmann::json& payload);
    std::size_t size() const { return entries_.size(); }

private:
    std::shared_ptr<Clock> clock_;
    std::vector<std::pair<Bytes, Duration>> entries_;
};

}  // namespace vexa::dashboard
