#pragma once
// A terminal notification: which tab it concerns, what opening it shows, its status and message.
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vexa::notifications {

struct NotificationDestination {
    enum class Kind { browser, home, screen, files };
    Kind kind = Kind::home;
    std::string url;  // the page address of `browser`
    bool operator==(const NotificationDestination&) const = default;
};

struct TerminalNotice {
    Uuid id;
    std::optional<Uuid> tab;
    std::optional<NotificationDestination> action;
    std::string status;
    std::string message;
    bool operator==(const TerminalNotice&) const = default;
};

}  // namespace vexa::notifications
