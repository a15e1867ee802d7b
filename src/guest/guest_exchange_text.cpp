/*
 * Turns an exception from a guest exchange into text for the user or a short domain-and-code
 * string for the log, by trying concrete types with pointer casts that give null on a mismatch.
 */
#include "guest/guest_exchange_text.h"

#include "base/error.h"
#include "base/strings.h"
#include "guest/guest_signal_codes.h"
#include "pairing/errors.h"
#include "protocol/protocol_version.h"

namespace vexa::guest {

std::string errorText(const std::exception& error) {
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&error)) return keyed->localizedDescription();
    if (const auto* version = dynamic_cast<const protocol::VEXAProtocolVersion::Failure*>(&error))
        return localized(std::string(version->key()));
    return error.what();
}

std::string errorDomainAndCode(const std::exception& error) {
    if (const auto* f = dynamic_cast<const identity::Failure*>(&error))
        return "GuestIdentity.Failure (" + std::to_string(int(f->which())) + ")";
    if (const auto* v = dynamic_cast<const protocol::VEXAProtocolVersion::Failure*>(&error))
        return "VEXAProtocolVersion.Failure (" + std::to_string(int(v->which())) + ")";
    if (const auto* g = dynamic_cast<const pairing::APNSGatewayError*>(&error))
        return "APNSGatewayError (" + std::to_string(int(g->which())) + ")";
    // This general test stays below the specific ones: an error that matched both would otherwise
    // be logged by its key with code 0.
    if (const auto* k = dynamic_cast<const KeyedError*>(&error)) return k->key() + " (0)";
    return "error (0)";
}

}  // namespace vexa::guest
