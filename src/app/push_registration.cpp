#include "app/push_registration.h"

#include <algorithm>
#include <mutex>

#include "base/debug_log.h"
#include "keyexchange/notice.h"
#include "signaling/client.h"
#include "signaling/gateway.h"
#include "signaling/push_progress.h"

namespace vexa::app {

namespace {
std::mutex registrationMutex;
std::optional<PushRegistration>& storedRegistration() {
    static std::optional<PushRegistration> registration;
    return registration;
}
}  // namespace

std::optional<PushRegistration> currentPushRegistration() {
    std::lock_guard lock(registrationMutex);
    return storedRegistration();
}

void setCurrentPushRegistration(std::optional<PushRegistration> registration) {
    std::lock_guard lock(registrationMutex);
    storedRegistration() = std::move(registration);
}

PushServices& pushServices() {
    static PushServices services{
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
    return services;
}

std::string pushTokenHexString(const Bytes& token) { return signaling::APNSGateway::hexString(token); }

std::string pushNotificationRecord(const nlohmann::json& payload, const std::optional<PushRegistration>& registration) {
    std::string record = "push.notification.received";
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
            if (auto id = Uuid::parse(*session)) record += " session=" + id->string();
        }
    } else if (auto notice =
                   pushServices().keyExchangeNotice ? pushServices().keyExchangeNotice(payload) : std::nullopt) {
        record += " kind=exchange invite=" + notice->id.string() + " attempt=" + notice->attempt.string();
    } else {
        record += textAt("s") ? " kind=offer" : " kind=other";
    }
    if (registration && pushServices().destinationID) {
        if (auto destination = pushServices().destinationID(registration->token, registration->environment)) {
            std::string upper = *destination;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            record += " destination=" + upper;
        }
    }
    return record;
}

void logPushNotification(const nlohmann::json& payload) {
    DebugLogStore::shared().append(pushNotificationRecord(payload, currentPushRegistration()));
}

}  // namespace vexa::app
