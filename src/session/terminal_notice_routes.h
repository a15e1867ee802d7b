#pragma once
// How a terminal notice reaches a paired device: the route to each device, the push poster and the
// failure an explicit notification reports.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "base/task.h"
#include "notifications/terminal_notice.h"
#include "protocol/terminal_frame.h"
#include "signaling/gateway.h"

namespace vexa::session {

// How a notice reaches one paired device: by push with the phone's alert grant, or over the live
// terminal channel of the session connected to it.
struct TerminalNotificationRoute {
    enum class Kind { phone, mac };
    Kind kind = Kind::mac;
    protocol::AlertGrantEnvelope envelope;  // phone
    bool previewRegistered = false;         // phone: the grant carries a preview key
    Uuid channel;                           // mac: that session's live alert channel
    bool operator==(const TerminalNotificationRoute& other) const;
};
// By device id.
using NotificationRoutes = std::map<std::string, TerminalNotificationRoute>;

// The notice as the application shows it.
notifications::TerminalNotice shownTerminalNotice(const protocol::TerminalNotice& notice);

// Posts one prepared terminal alert to the push gateway; fails when the post fails.
using PostTerminalAlert = std::function<Task<void>(signaling::PreparedRequest)>;

// Why an explicit notification was not (wholly) delivered; its text is shown to the sender as it is.
class TerminalNotificationFailure : public std::runtime_error {
public:
    explicit TerminalNotificationFailure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexa::session
