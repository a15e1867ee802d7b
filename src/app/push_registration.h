#pragma once
// This Mac's push registration while the push route is on, and the debug-log record of a received push.
// What the shell needs of the push gateway client and of key-exchange notices goes through a
// `PushServices` value each application delegate is given.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vexa::app {

struct PushRegistration {
    std::string token;        // lower-case hex of the device token
    std::string environment;  // "sandbox" or "production"
    std::string topic;
    bool operator==(const PushRegistration&) const = default;
};

struct KeyExchangeNoticeIDs {
    Uuid id;       // the invitation
    Uuid attempt;  // the exchange attempt
};

// The push gateway's side (APNSGateway, apnsEnvironment) and key-exchange notices.
struct PushServices {
    // "sandbox" or "production".
    std::function<std::string()> apnsEnvironment;
    // The push topic of the Mac application.
    std::function<std::string()> macPushTopic;
    // The destination identifier of a registration (16 hex digits), none for an invalid one.
    std::function<std::optional<std::string>(const std::string& token, const std::string& environment)> destinationID;
    // The ids of the key-exchange notice a payload carries, none when it carries none.
    std::function<std::optional<KeyExchangeNoticeIDs>(const nlohmann::json& payload)> keyExchangeNotice;
    // Hands a "channel-answer" notice to the channel waiting for it; false when none waits.
    std::function<bool(const nlohmann::json& payload)> deliverKeyExchangeNotice;

    // This build's gateway client and the key exchange's own notices.
    static PushServices standard();
};

// Lower-case hex, two digits per byte.
std::string pushTokenHexString(const Bytes& token);

// The "push.notification.received" record's text, for the payload and registration given.
std::string pushNotificationRecord(const nlohmann::json& payload, const std::optional<PushRegistration>& registration,
                                   const PushServices& services);

}  // namespace vexa::app
