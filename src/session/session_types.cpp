/*
 * Turns phases, routes and caught exceptions into the names, codes and texts that are shown or
 * logged, and signal text into a digest. The functions keep no state and do not call each other.
 */
#include "session/session_types.h"

#include <cstring>

#include "base/error.h"
#include "base/strings.h"
#include "base/task.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "protocol/protocol_version.h"
#include "signaling/cloud_signal_store_error.h"

namespace vexa::session {

std::string_view phaseName(Phase phase) {
    switch (phase) {
        case Phase::idle:
            return "idle";
        case Phase::preparingOffer:
            return "preparingOffer";
        case Phase::awaitingAnswer:
            return "awaitingAnswer";
        case Phase::preparingAnswer:
            return "preparingAnswer";
        case Phase::connecting:
            return "connecting";
        case Phase::connected:
            return "connected";
        case Phase::ended:
            return "ended";
        case Phase::resetting:
            return "resetting";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new phase has no name.
    return "idle";
}

std::string_view rawValue(LocalDirectRoute route) {
    // Anything but hotspot yields "sameNetwork", so a third route would need its own branch here.
    return route == LocalDirectRoute::hotspot ? "hotspot" : "sameNetwork";
}

// Rethrows the stored exception so that the handlers can select by its dynamic type. The first
// matching handler wins, so a base class must stay below the classes derived from it. Codes cast
// from enumerators follow their declared values: reordering an enum changes what is logged.
ErrorDescription describeError(std::exception_ptr error) {
    using protocol::VEXAProtocolVersion;
    try {
        // A null pointer throws nothing and falls through to the generic text at the end.
        if (error) std::rethrow_exception(error);
    } catch (const pairing::PairingError& e) {
        return {"VEXA.PairingError", long(e.which()), e.errorDescription()};
    } catch (const pairing::APNSGatewayError& e) {
        return {"VEXA.APNSGatewayError", long(e.which()), e.errorDescription()};
    } catch (const pairing::ConnectionRejection& e) {
        return {"VEXA.PairingIdentity.ConnectionRejectionReason", long(e.reason()), e.errorDescription()};
    } catch (const pairing::ProtocolRejection& e) {
        return {"VEXA.PairingIdentity.ProtocolRejection", long(e.reason.which()), e.errorDescription()};
    } catch (const VEXAProtocolVersion::Failure& e) {
        return {"VEXA.VEXAProtocolVersion.Failure", long(e.which()), localized(std::string(e.key()))};
    } catch (const CloudSignalStoreError& e) {
        return {"VEXA.CloudSignalStoreError", long(e.kind()), e.errorDescription()};
    } catch (const CloudFailure& e) {
        // A failure without a description gives an empty text here, not the "cloud failure" of its
        // what().
        return {"VEXA.SessionModel.CloudFailure", 0, e.errorDescription().value_or("")};
    } catch (const SettingsError& e) {
        return {"VEXA.SessionModel.SettingsError", long(e.which()), e.localizedDescription()};
    } catch (const SystemError& e) {
        // The text is copied into the result at once, as a later strerror call may overwrite its
        // buffer.
        return {"NSPOSIXErrorDomain", e.code(), std::strerror(e.code())};
    } catch (const KeyedError& e) {
        return {"VEXA.KeyedError", 0, e.localizedDescription()};
    } catch (const CancellationError&) {
        return {"VEXA.CancellationError", 0, localized("connection.cancelled")};
    } catch (const std::exception& e) {
        // Must follow the specific handlers: CloudFailure, for one, derives from std::exception
        // and would lose its domain here.
        return {"VEXA.Error", 0, e.what()};
    } catch (...) {}
    return {"VEXA.Error", 0, localized("connection.failed")};
}

// The result is 32 bytes for a text of any length, and one changed byte, even a line ending, gives
// another digest.
Bytes computeSignalDigest(std::string_view signal) { return platform::crypto::sha256(signal); }

}  // namespace vexa::session
