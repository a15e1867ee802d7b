#pragma once
// A viewer's return to a peer's terminal or screen, pending until the peer answers: the answer counts only
// for the connection it was recorded for, and only within 12 seconds after that connection came up.
#include <chrono>
#include <optional>

#include "base/clock.h"

namespace vexa::terminal {

struct PeerToolReturnPermission {
    static constexpr Duration lifetime = std::chrono::seconds(12);

    Date source;
    std::optional<Duration> deadline;  // continuous clock; none until armed

    // Starts the deadline once; arming again never extends it.
    void arm(Duration now) {
        if (!deadline) deadline = now + lifetime;
    }
    // Unarmed, another source or no source never allows; armed, it allows up to the deadline itself.
    bool allows(const std::optional<Date>& from, Duration now) const {
        return from && *from == source && deadline && now <= *deadline;
    }
    bool operator==(const PeerToolReturnPermission&) const = default;
};

}  // namespace vexa::terminal
