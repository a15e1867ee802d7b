#include "dashboard/mac_connection_notice.h"

namespace vexa::dashboard::MacConnectionNotice {

std::vector<NotificationCategory> categories() {
    const NotificationAction review{reviewAction, "action.review", NotificationAction::foreground};
    const NotificationAction decline{rejectAction, "action.decline",
                                     NotificationAction::destructive | NotificationAction::authenticationRequired};
    return {
        {connectionRequest, {review, decline}, {}, 0},
        {connectionReply, {review}, {}, 0},
        {registrationRequest, {review}, {}, 0},
        {registrationReply, {review}, {}, 0},
        {guestRequest, {review}, {}, 0},
        {guestReply, {review}, {}, 0},
    };
}

}  // namespace vexa::dashboard::MacConnectionNotice
