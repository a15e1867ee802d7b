/*
 * Throws one error of each kind from a table and catches it through the KeyedError base, then
 * compares its key and its text with the expected ones. Because the catch sees only the base, the
 * check covers the virtual localizedDescription and not just each class's own errorDescription.
 */
#include "pairing/errors.h"

#include <gtest/gtest.h>

#include <functional>

#include "pairing/pairing_identity.h"
#include "pairing/signal_qr.h"

namespace vexa::pairing {
namespace {

// Caught as any keyed failure, each error shows the text it shows as itself: a status or a gateway
// reason belongs inside the catalogue text, not after it.
TEST(PairingErrors, CaughtAsKeyedFailuresTheyShowTheirOwnText) {
    // The error is raised by a function so that the throw happens inside the loop's try block,
    // with its concrete type intact.
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string key;
        std::string text;
    };
    // The two gateway rows with 429 and 410 share a case with the 500 row and differ only in the
    // key chosen from status and reason.
    const std::vector<Case> cases = {
        {"keychain status", [] { throw PairingError::keychain(-25300); }, "pairing.keychain.error",
         "The keychain could not be used (error -25300)."},
        {"plain pairing failure", [] { throw PairingError(PairingError::Case::missingPeer); }, "pairing.peer.required",
         "Choose a paired device first."},
        {"gateway refusal", [] { throw APNSGatewayError::gateway(500, "Boom"); }, "gateway.request.failed",
         "The push gateway refused the request (500 / Boom)."},
        {"gateway rate limit", [] { throw APNSGatewayError::gateway(429, std::nullopt); },
         "connection.requests.rate.limit", "Too many requests. Try again in a moment."},
        {"stale push token", [] { throw APNSGatewayError::gateway(410, "Unregistered"); },
         "push.destination.token.invalid",
         "The other device's push registration is no longer valid. Pair the devices again."},
        {"push route keychain", [] { throw APNSGatewayError::keychain(-25291); }, "push.pairing.keychain.error",
         "The push route could not be read from the keychain (error -25291)."},
        {"connection refused for capacity", [] { throw ConnectionRejection(ConnectionRejectionReason::capacity); },
         "connection.mac.limit", "The other computer cannot take another connection right now."},
        {"protocol refusal",
         [] {
             // The random id and the placeholder values do not appear in the expected text; the
             // updateLocal failure is what the row is about.
             throw ProtocolRejection(Uuid::random(), "FP", Date{}, "token",
                                     VEXAProtocolVersion::Failure(VEXAProtocolVersion::Failure::Case::updateLocal));
         },
         "connection.protocol.peer.newer",
         "The other device uses a newer version of VEXA. Update VEXA on this computer to connect."},
        {"code of another step", [] { throw SignalQR::FrameError::wrongKind(SignalQR::Kind::offer); },
         "qr.scan.named.instructions",
         "This is not a code of the step “Offer”. Scan the code the other device shows for this step."},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // This records a failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const KeyedError& e) {
            // The row's name is added to the output, since all rows fail at the same source line.
            EXPECT_EQ(e.key(), c.key) << c.name;
            EXPECT_EQ(e.localizedDescription(), c.text) << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": not a keyed failure";
        }
    }
}

}  // namespace
}  // namespace vexa::pairing
