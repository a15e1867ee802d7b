/*
 * Turns a guest exchange method into the texts shown for it and reads a method back from its plain
 * name. The three action titles use the method's integer value as an index into a table of string
 * keys and localize the key found there. The title goes through a switch instead, and the name
 * lookup is a plain comparison.
 */
#include "base/strings.h"
#include "guest/outgoing_guests.h"

namespace vexa::guest {

std::string title(GuestExchangeMethod method) {
    switch (method) {
        case GuestExchangeMethod::qr:
            return "QR";
        case GuestExchangeMethod::code:
            return localized("invitation.code.title");
        case GuestExchangeMethod::manual:
            return localized("exchange.manual.code");
    }
    // Reached only by a value outside the three cases, which then reads as QR. The tables below
    // have no such fallback.
    return "QR";
}

std::string inviteActionTitle(GuestExchangeMethod method) {
    // The order of the keys has to follow the enumerators' integer values, here and in the two
    // tables below.
    static constexpr const char* keys[] = {"guest.invite.with.qr", "guest.invite.with.code", "exchange.manual.receive"};
    return localized(keys[int(method)]);
}

std::string startActionTitle(GuestExchangeMethod method) {
    static constexpr const char* keys[] = {"connection.connect.with.qr", "invitation.code.connect",
                                           "exchange.offer.create.and.copy"};
    return localized(keys[int(method)]);
}

std::string continueActionTitle(GuestExchangeMethod method) {
    static constexpr const char* keys[] = {"guest.connection.continue", "invitation.code.continue",
                                           "exchange.manual.continue"};
    return localized(keys[int(method)]);
}

// The match is exact and case-sensitive, so "QR" or an empty text gives nullopt.
std::optional<GuestExchangeMethod> methodNamed(std::string_view text) {
    if (text == "qr") return GuestExchangeMethod::qr;
    if (text == "code") return GuestExchangeMethod::code;
    if (text == "manual") return GuestExchangeMethod::manual;
    return std::nullopt;
}

}  // namespace vexa::guest
