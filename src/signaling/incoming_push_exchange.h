#pragma once
// The published record of a connection request received by push and the state of its answer.
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/clock.h"

namespace vexa::signaling {

struct IncomingPushExchange {
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };
    struct Sending {
        Date sentAt;
        bool operator==(const Sending&) const = default;
    };
    struct Accepted {
        Date sentAt;
        Date acceptedAt;
        bool operator==(const Accepted&) const = default;
    };
    struct PreparationFailed {
        Date at;
        std::string message;
        bool operator==(const PreparationFailed&) const = default;
    };
    struct Failed {
        Date sentAt;
        Date at;
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        Date at;
        bool operator==(const Cancelled&) const = default;
    };
    using Answer = std::variant<Preparing, Sending, Accepted, PreparationFailed, Failed, Cancelled>;

    Uuid id;
    std::string peerFingerprint;
    Date receivedAt;
    Uuid generation;
    Bytes signalDigest;  // SHA-256 of the offer's signal text
    Answer answer = Preparing{};

    // `preparing` and `sending` are open; the other states are settled.
    bool isSettled() const {
        return !std::holds_alternative<Preparing>(answer) && !std::holds_alternative<Sending>(answer);
    }
    // Abandons an open answer; a settled one stays as it is.
    void cancel(Date at) {
        if (!isSettled()) answer = Cancelled{at};
    }
    bool operator==(const IncomingPushExchange&) const = default;
};

}  // namespace vexa::signaling
