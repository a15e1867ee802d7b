#pragma once
// The user-notification categories of connection notices (requests and replies of connections,
// registrations and guests) with their actions.
#include <string>
#include <vector>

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

namespace MacConnectionNotice {
inline constexpr const char* connectionRequest = "VEXA_CONNECTION_REQUEST";
inline constexpr const char* connectionReply = "VEXA_CONNECTION_REPLY";
inline constexpr const char* registrationRequest = "VEXA_REGISTRATION_REQUEST";
inline constexpr const char* registrationReply = "VEXA_REGISTRATION_REPLY";
inline constexpr const char* guestRequest = "VEXA_GUEST_REQUEST";
inline constexpr const char* guestReply = "VEXA_GUEST_REPLY";
inline constexpr const char* reviewAction = "VEXA_REVIEW_CONNECTION";
inline constexpr const char* rejectAction = "VEXA_REJECT_CONNECTION";

std::vector<NotificationCategory> categories();
}  // namespace MacConnectionNotice

}  // namespace vexa::dashboard
