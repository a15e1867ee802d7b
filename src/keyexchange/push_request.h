#pragma once
// The one gateway request that delivers a key-exchange frame to the other side as a silent push: the
// joining device's offer or enrolment to the invite's owner, or the inviting device's answer along the
// return grant. Building it sends nothing.
#include <optional>
#include <string>
#include <string_view>

#include "keyexchange/notice.h"
#include "signaling/client.h"
#include "signaling/gateway.h"

namespace vexa::pairing {
class PairingIdentity;
}

namespace vexa::keyexchange {

constexpr std::size_t maximumSilentNotificationBytes = 4096;

namespace KeyExchangeBridge {

// "enroll" and "channel-offer" come from the joining device (no identity, no reply); "channel-answer"
// from the invite's owner, with its identity and the joining device's return grant.
// APNSGatewayError (expired, invalidResponse, wrongDevice, tooLarge, invalidToken, invalidURL), the
// return grant's verification errors. The invite's gateway is resolved with `gateway`.
signaling::PreparedRequest registrationPushRequest(const signaling::GatewaySettings& gateway,
                                                   const KeyExchangeInvite& invite, const Uuid& attempt,
                                                   std::string_view operation, const pairing::PairingIdentity* identity,
                                                   const std::optional<std::string>& frame,
                                                   const std::optional<Envelope>& reply, Date now);

}  // namespace KeyExchangeBridge

}  // namespace vexa::keyexchange
