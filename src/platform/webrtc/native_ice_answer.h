#pragma once
// The answer ICE gives a peer's connectivity check (a STUN binding request, RFC 8445 section 7.3): a
// success response carrying the address the request came from, signed with our password, with a
// fingerprint. The native link answers the checks arriving on the socket it reads itself, as the
// agent would: a peer that keeps checking (consent freshness, RFC 7675) keeps the pair.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::webrtc::native {

struct IceCredentials {
    std::string localUfrag, remoteUfrag, localPassword;
};

// The response to send back, or nothing for anything but a binding request signed for this pair.
std::optional<std::vector<std::uint8_t>> answerConnectivityCheck(const std::uint8_t* data, std::size_t size,
                                                                 const IceCredentials& credentials,
                                                                 const sockaddr_storage& from, socklen_t fromLength);

}  // namespace vexa::platform::webrtc::native
