#include "guest/outgoing_guests.h"

#include <algorithm>

namespace vexa::guest {

std::string methodName(GuestExchangeMethod method) {
    switch (method) {
        case GuestExchangeMethod::qr:
            return "qr";
        case GuestExchangeMethod::code:
            return "code";
        case GuestExchangeMethod::manual:
            return "manual";
    }
    return "qr";
}

OutgoingGuest OutgoingGuests::start(GuestExchangeMethod method, const StartSettings& settings) {
    if (!settings.guestRoute || (method != GuestExchangeMethod::manual && !settings.pushRoute))
        throw GuestExchangeDisabled();
    std::optional<std::string> stun;
    if (settings.stunURL) stun = settings.stunURL();
    const std::string name = methodName(method);
    for (const auto& s : sessions.get()) {
        const auto phase = s.model->phase.get();
        if (s.method == name && phase != GuestConnectionModel::Phase::connected &&
            phase != GuestConnectionModel::Phase::ended)
            return s;
    }
    std::int64_t number = 0;
    for (const auto& s : sessions.get()) number = std::max(number, s.number);
    GuestConnectionModel::Environment environment;
    environment.method = method;
    environment.makeTransport = settings.makeTransport;
    auto model = GuestConnectionModel::create(
        settings.makeTransport ? settings.makeTransport() : transport::Transport::create(), std::move(environment));
    OutgoingGuest guest{Uuid::random(), number + 1, name, std::move(model), stun};
    sessions.modify([&](std::vector<OutgoingGuest>& list) { list.push_back(guest); });
    return guest;
}

void OutgoingGuests::removeFinished() {
    sessions.modify([](std::vector<OutgoingGuest>& list) {
        std::erase_if(list, [](const OutgoingGuest& s) {
            const auto phase = s.model->phase.get();
            return phase == GuestConnectionModel::Phase::idle || phase == GuestConnectionModel::Phase::ended;
        });
    });
}

}  // namespace vexa::guest
