#pragma once
// The guest sessions this Mac joins as a viewer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/signal.h"
#include "guest/guest_connection_model.h"

namespace vexa::guest {

enum class GuestExchangeMethod { qr, code, manual };
std::string methodName(GuestExchangeMethod method);
// "QR" as it is; the catalogue's texts for the code and the manual exchange.
std::string title(GuestExchangeMethod method);

// A guest connection whose route is switched off.
class GuestExchangeDisabled : public KeyedError {
public:
    GuestExchangeDisabled() : KeyedError("connection.route.disabled") {}
};

struct OutgoingGuest {
    Uuid id;
    std::int64_t number = 0;
    std::string method;
    std::shared_ptr<GuestConnectionModel> model;
    std::optional<std::string> stunURL;
    bool operator==(const OutgoingGuest&) const = default;
};

class OutgoingGuests {
public:
    // The route switches "connection.guest" and "connection.apns", and the session model's STUN address
    // (which throws its settings error when the address is not usable).
    struct StartSettings {
        bool guestRoute = true;
        bool pushRoute = true;
        std::function<std::string()> stunURL;
        // The new connection's transport; none: one on the native engine.
        std::function<std::shared_ptr<transport::Transport>()> makeTransport;
    };

    Published<std::vector<OutgoingGuest>> sessions;

    // A running session of that method (neither connected nor ended), else a new one with the next number.
    OutgoingGuest start(GuestExchangeMethod method, const StartSettings& settings);
    // Drops the sessions whose connection is idle or ended.
    void removeFinished();
};

}  // namespace vexa::guest
