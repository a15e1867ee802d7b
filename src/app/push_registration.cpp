/*
 * Connects the push hooks to the signaling gateway and to key-exchange notices, and composes the
 * log text of a received push. The record takes its hooks as an argument, so a caller can swap the
 * gateway or the notice parser. Its text grows in a fixed order: the kind, the ids that go with
 * it, then the destination.
 */
#include "app/push_registration.h"

#include <algorithm>

#include "keyexchange/notice.h"
#include "signaling/client.h"
#include "signaling/gateway.h"
#include "signaling/push_progress.h"

namespace vexa::app {

// The lambdas capture nothing, so the value can be copied and kept freely.
PushServices PushServices::standard() {
    return PushServices{
        [] { return signaling::apnsEnvironment(); },
        [] { return signaling::APNSGateway::pushTopic(signaling::Role::mac); },
        [](const std::string& token, const std::string& environment) {
            return signaling::APNSGateway::destinationID(token, environment);
        },
        [](const nlohmann::json& payload) -> std::optional<KeyExchangeNoticeIDs> {
            const auto notice = keyexchange::KeyExchangeNotice::fromPushPayload(payload);
            if (!notice) return std::nullopt;
            return KeyExchangeNoticeIDs{notice->id, notice->attempt};
        },
        [](const nlohmann::json& payload) { return keyexchange::KeyExchangeNotice::deliver(payload); },
    };
}

std::string pushTokenHexString(const Bytes& token) { return signaling::APNSGateway::hexString(token); }

// The notice hook is asked only when the kind is not one of the two known words. Either hook may
// be unset: it is tested first, because calling an empty std::function throws.
std::string pushNotificationRecord(const nlohmann::json& payload, const std::optional<PushRegistration>& registration,
                                   const PushServices& services) {
    std::string record = "push.notification.received";
    // Yields none for a payload that is not an object, a missing key or a value that is not a
    // string, so {"session": 5} counts as having no session.
    auto textAt = [&](const char* key) -> std::optional<std::string> {
        if (!payload.is_object()) return std::nullopt;
        auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto kind = textAt("kind");
    if (kind && (*kind == "answer" || *kind == "enrollment-reply")) {
        record += " kind=" + *kind;
        if (auto session = textAt("session")) {
            // Written from the parsed id, so text that is no UUID stays out of the record.
            if (auto id = Uuid::parse(*session)) record += " session=" + id->string();
        }
    } else if (auto notice = services.keyExchangeNotice ? services.keyExchangeNotice(payload) : std::nullopt) {
        record += " kind=exchange invite=" + notice->id.string() + " attempt=" + notice->attempt.string();
    } else {
        // Only the presence of a string under "s" matters; its content is not logged.
        record += textAt("s") ? " kind=offer" : " kind=other";
    }
    if (registration && services.destinationID) {
        if (auto destination = services.destinationID(registration->token, registration->environment)) {
            std::string upper = *destination;
            // Taking unsigned char matters: std::toupper is undefined for negative values, which a
            // plain char can hold.
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            record += " destination=" + upper;
        }
    }
    return record;
}

}  // namespace vexa::app
