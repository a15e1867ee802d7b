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
    return "QR";
}

}  // namespace vexa::guest
