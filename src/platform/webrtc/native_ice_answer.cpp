/*
 * Checks a STUN request against one pair's credentials and builds the signed success response to
 * it. The request passes the agent's validation first, with a callback that supplies the password,
 * and then a test of its class and method. The function keeps no state between calls, and each
 * failure on the way gives nothing.
 */
#include "platform/webrtc/native_ice_answer.h"

#include <stun/stunagent.h>

#include <array>
#include <string_view>

namespace vexa::platform::webrtc::native {

std::optional<std::vector<std::uint8_t>> answerConnectivityCheck(const std::uint8_t* data, std::size_t size,
                                                                 const IceCredentials& credentials,
                                                                 const sockaddr_storage& from, socklen_t fromLength) {
    if (credentials.localPassword.empty()) return std::nullopt;
    // The username names the receiver first: with local "ourU" and remote "peerU" a request must
    // carry "ourU:peerU".
    struct Expected {
        std::string username, password;
    } expected{credentials.localUfrag + ":" + credentials.remoteUfrag, credentials.localPassword};
    StunAgent agent;
    stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    StunMessage request;
    const auto check = +[](StunAgent*, StunMessage*, std::uint8_t* username, std::uint16_t length,
                           std::uint8_t** password, std::size_t* passwordLength, void* known) -> bool {
        auto* e = static_cast<Expected*>(known);
        // An exact match, so a check meant for another pair fails validation even when it is
        // signed with our password.
        if (std::string_view(reinterpret_cast<const char*>(username), length) != e->username) return false;
        *password = reinterpret_cast<std::uint8_t*>(e->password.data());
        *passwordLength = e->password.size();
        return true;
    };
    if (stun_agent_validate(&agent, &request, data, size, check, &expected) != STUN_VALIDATION_SUCCESS ||
        stun_message_get_class(&request) != STUN_REQUEST || stun_message_get_method(&request) != STUN_BINDING)
        return std::nullopt;
    std::vector<std::uint8_t> out(512);
    StunMessage response;
    if (!stun_agent_init_response(&agent, &response, out.data(), out.size(), &request) ||
        stun_message_append_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &from, fromLength) !=
            STUN_MESSAGE_RETURN_SUCCESS)
        return std::nullopt;
    const std::size_t length = stun_agent_finish_message(
        &agent, &response, reinterpret_cast<const std::uint8_t*>(expected.password.data()), expected.password.size());
    if (length == 0) return std::nullopt;
    // The buffer began at 512 bytes; only the finished message may be sent.
    out.resize(length);
    return out;
}

}  // namespace vexa::platform::webrtc::native
