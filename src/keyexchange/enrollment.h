#pragma once
// Push enrolment between a joining device and the inviting computer: the joining device's signed hello
// (with a "bilateral-answer" grant by which the inviting computer may push back), the inviting
// computer's signed reply (with its own grant for the joining device), and the routes each side keeps.
// Nothing here sends or stores anything; the caller carries the texts and keeps the routes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/display_name.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "signaling/gateway.h"
#include "signaling/grants.h"

namespace vexa::pairing {
class PairingIdentity;
}

namespace vexa::keyexchange::APNSGateway {

using HostName = std::function<std::optional<std::string>()>;

struct VerifiedHello {
    signaling::EnrollmentHello hello;
    ProtocolVersion negotiatedVersion = 1;
};

struct Enrollment {
    signaling::APNSRoute route;  // of the inviting computer to the joining device
    std::string phoneKeyText;    // the hello's key text, as received
    std::string replyText;       // the signed reply's envelope text
    std::optional<std::string> name;
};

struct AcceptedReply {
    signaling::APNSRoute route;  // of the joining device to the inviting computer
    std::optional<std::string> name;
};

// The inviting computer reads a hello for one attempt of its invite. APNSGatewayError (invalidQR for a
// text that is no signed hello, wrongDevice for another invite, attempt, owner or an expired invite),
// PairingError::invalidCode for an unreadable key text, VEXAProtocolVersion::Failure.
VerifiedHello enrollmentHello(std::string_view text, const pairing::PairingIdentity& identity,
                              const KeyExchangeInvite& invite, const Uuid& attempt);

// The inviting computer answers a hello, with its own push token and environment. Throws as
// `enrollmentHello`, and APNSGatewayError (invalidToken, wrongDevice, invalidQR) and the return
// grant's verification errors.
Enrollment enroll(std::string_view helloText, const pairing::PairingIdentity& identity, const KeyExchangeInvite& invite,
                  const Uuid& attempt, std::string_view token, std::string_view environment,
                  const HostName& hostName = localizedHostName);

// The joining device verifies the reply, with its own push registration when it has one.
// APNSGatewayError, PairingError::invalidCode, VEXAProtocolVersion::Failure, signaling::DecodingError
// for a grant that is not grant JSON.
AcceptedReply acceptEnrollmentReply(std::string_view replyText, const pairing::PairingIdentity& identity,
                                    const KeyExchangeInvite& invite, const Uuid& attempt,
                                    const std::optional<KeyExchangeBridge::PushRegistration>& registration);

// The joining device's signed hello; with a push token it carries a return grant and this computer's
// name. APNSGatewayError (invalidQR, invalidToken), PairingError::invalidCode.
std::string bilateralEnrollmentAnswer(const pairing::PairingIdentity& identity, const KeyExchangeInvite& invite,
                                      const Uuid& attempt, const std::optional<std::string>& token,
                                      std::string_view environment, std::string_view topic,
                                      const HostName& hostName = localizedHostName);

}  // namespace vexa::keyexchange::APNSGateway
