#include "dashboard/mac_connection_notice.h"

#include <glib.h>

#include <algorithm>

#include "base/strings.h"
#include "keyexchange/notice.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "session/device_trust.h"

namespace vexa::dashboard {

namespace MacConnectionNotice {

namespace {
using Kind = ConnectionNotice::Kind;
constexpr Kind kinds[] = {Kind::connectionRequest,   Kind::connectionReply, Kind::registrationRequest,
                          Kind::registrationReply,   Kind::guestRequest,    Kind::guestReply};

const std::string* textAt(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

std::string categoryOf(Kind kind) {
    switch (kind) {
        case Kind::connectionRequest:
            return connectionRequest;
        case Kind::connectionReply:
            return connectionReply;
        case Kind::registrationRequest:
            return registrationRequest;
        case Kind::registrationReply:
            return registrationReply;
        case Kind::guestRequest:
            return guestRequest;
        case Kind::guestReply:
            return guestReply;
    }
    return connectionRequest;
}

std::vector<NotificationCategory> categories() {
    const NotificationAction review{reviewAction, "action.review", NotificationAction::foreground};
    const NotificationAction decline{rejectAction, "action.decline",
                                     NotificationAction::destructive | NotificationAction::authenticationRequired};
    std::vector<NotificationCategory> out;
    for (const auto kind : kinds) {
        NotificationCategory category{categoryOf(kind), {review}, {}, 0};
        if (kind == Kind::connectionRequest) category.actions.push_back(decline);
        out.push_back(std::move(category));
    }
    return out;
}

std::optional<KeyNotice> readKeyNotice(const nlohmann::json& payload) {
    const auto notice = keyexchange::KeyExchangeNotice::fromPushPayload(payload);
    if (!notice) return std::nullopt;
    return KeyNotice{notice->mode, notice->proof.op == keyexchange::opChannelAnswer};
}

std::optional<ConnectionNotice> classify(const nlohmann::json& userInfo, const KeyNoticeReader& keyNotice) {
    if (!userInfo.is_object()) return std::nullopt;
    const auto aps = userInfo.find("aps");
    if (aps == userInfo.end() || !aps->is_object() || aps->empty()) return std::nullopt;
    const auto* category = textAt(*aps, "category");
    if (!category) return std::nullopt;
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](Kind k) { return categoryOf(k) == *category; });
    if (kind == std::end(kinds)) return std::nullopt;

    if (userInfo.contains("x")) {
        if (userInfo.contains("kind") || userInfo.contains("s")) return std::nullopt;
        const auto notice = keyNotice ? keyNotice(userInfo) : std::nullopt;
        if (!notice) return std::nullopt;
        const bool registration = notice->mode == keyexchange::KeyExchangeMode::registration;
        switch (*kind) {
            case Kind::registrationRequest:
                if (registration && !notice->answers) return ConnectionNotice{*kind, {}, {}};
                break;
            case Kind::registrationReply:
                if (registration && notice->answers) return ConnectionNotice{*kind, {}, {}};
                break;
            case Kind::guestRequest:
                if (!registration && !notice->answers) return ConnectionNotice{*kind, {}, {}};
                break;
            case Kind::guestReply:
                if (!registration && notice->answers) return ConnectionNotice{*kind, {}, {}};
                break;
            default:
                break;
        }
        return std::nullopt;
    }

    const auto* signal = textAt(userInfo, "s");
    if (!signal || signal->empty() || signal->size() > maximumSignalBytes) return std::nullopt;
    const auto* noticeKind = textAt(userInfo, "kind");
    const auto* session = textAt(userInfo, "session");
    const auto sessionID = session ? Uuid::parse(*session) : std::nullopt;
    switch (*kind) {
        case Kind::connectionRequest:
            if (userInfo.contains("kind") || !startsWith(*signal, "GTS1.")) return std::nullopt;
            return ConnectionNotice{*kind, *signal, {}};
        case Kind::connectionReply:
            if (!noticeKind || *noticeKind != "answer" || !startsWith(*signal, "GTS1.") || !sessionID)
                return std::nullopt;
            return ConnectionNotice{*kind, {}, sessionID};
        case Kind::registrationReply:
            if (!noticeKind || *noticeKind != "enrollment-reply" || !sessionID) return std::nullopt;
            return ConnectionNotice{*kind, {}, {}};
        default:
            return std::nullopt;
    }
}

std::optional<std::string> requestSender(const pairing::PairingIdentity& identity, const std::string& signal) {
    if (signal.empty() || signal.size() > maximumSignalBytes) return std::nullopt;
    try {
        const auto peers = pairing::PairingIdentity::validPeers(identity.registrySnapshot().registrations);
        if (peers.empty()) return std::nullopt;
        return identity.openSignal(signal, protocol::RegisteredSignalDescription::Kind::offer, peers).peer.fingerprint;
    } catch (...) {
        return std::nullopt;
    }
}

std::string senderName(const session::DeviceTrust& trust, const std::string& fingerprint) {
    if (auto custom = trust.customDeviceName(fingerprint)) return *custom;
    for (const auto& person : trust.listedTerminalPeople())
        for (const auto& device : person.devices)
            if (device.id == fingerprint) return device.displayName();
    return localizedFormat("device.generated.name", {fingerprint.substr(0, 8)});
}

}  // namespace MacConnectionNotice

bool RequestNoticeLimit::admit(const std::string& sender) {
    const Duration now = clock_->continuousNow();
    for (auto it = shown_.begin(); it != shown_.end();) {
        std::erase_if(it->second, [&](Duration at) { return now - at >= window; });
        it = it->second.empty() ? shown_.erase(it) : std::next(it);
    }
    auto& times = shown_[sender];
    if (times.size() >= perSender) return false;
    times.push_back(now);
    return true;
}

std::optional<std::vector<std::string>> notificationSettingsCommand(
    const std::function<bool(const std::string& program)>& installed) {
    const std::string program = "gnome-control-center";
    const bool present = installed ? installed(program) : [&] {
        gchar* path = g_find_program_in_path(program.c_str());
        const bool found = path != nullptr;
        g_free(path);
        return found;
    }();
    if (!present) return std::nullopt;
    return std::vector<std::string>{program, "notifications"};
}

bool RecentDeliveries::admit(const nlohmann::json& payload) {
    if (!payload.is_object()) return true;
    const auto aps = payload.find("aps");
    if (aps == payload.end() || !aps->is_object() || !aps->contains("category")) return true;
    const auto text = payload.contains("s") ? payload.find("s") : payload.find("frame");
    if (text == payload.end() || !text->is_string()) return true;
    const auto& value = text->get_ref<const std::string&>();
    if (value.size() > MacConnectionNotice::maximumSignalBytes) return true;
    const Bytes digest = platform::crypto::sha256(std::string_view(value));
    const Duration now = clock_->continuousNow();
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second > window; });
    if (std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == digest; }))
        return false;
    if (entries_.size() >= capacity) entries_.erase(entries_.begin());
    entries_.emplace_back(digest, now);
    return true;
}

}  // namespace vexa::dashboard
