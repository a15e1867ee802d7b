// Answers to a peer's connectivity checks, against requests and responses made with libnice's STUN code.
#include "platform/webrtc/native_ice_answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stun/stunagent.h>

#include <array>
#include <cstring>

namespace vexa::platform::webrtc::native {
namespace {

const IceCredentials ours{"ourU", "peerU", "our-password-of-22-chars"};

// Gives an IPv4 address in the generic storage, with `length` set to the part in use. The storage
// starts zeroed so that the padding bytes compare equal later.
sockaddr_storage peerAddress(socklen_t& length) {
    sockaddr_storage address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(40123);
    inet_pton(AF_INET, "192.168.7.9", &in->sin_addr);
    length = sizeof(sockaddr_in);
    return address;
}

// Has the same compatibility mode and flags as the agent in the code under test, so both sides
// sign and fingerprint messages alike.
StunAgent agentOf() {
    StunAgent agent;
    stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    return agent;
}

// A check as the peer's agent sends it: USERNAME "<our ufrag>:<its ufrag>", signed with our password.
std::vector<std::uint8_t> check(StunAgent& agent, const std::string& username, const std::string& password,
                                StunMethod method = STUN_BINDING) {
    std::vector<std::uint8_t> buffer(512);
    StunMessage message;
    stun_agent_init_request(&agent, &message, buffer.data(), buffer.size(), method);
    stun_message_append_string(&message, STUN_ATTRIBUTE_USERNAME, username.c_str());
    stun_message_append32(&message, STUN_ATTRIBUTE_PRIORITY, 0x6e7f00ff);
    stun_message_append64(&message, STUN_ATTRIBUTE_ICE_CONTROLLING, 0x0102030405060708ull);
    // Finishing comes last because the signature and fingerprint cover the attributes before them.
    // It returns the real length, to which the 512-byte buffer is cut.
    buffer.resize(stun_agent_finish_message(&agent, &message, reinterpret_cast<const std::uint8_t*>(password.data()),
                                            password.size()));
    return buffer;
}

TEST(NativeIceAnswer, AnswersTheChecksOfThisPairWithTheirMappedAddress) {
    socklen_t fromLength = 0;
    const auto from = peerAddress(fromLength);
    // One agent both makes the request and validates the answer: it remembers the transaction it
    // sent, and another agent would report the response as unmatched.
    StunAgent peer = agentOf();
    const auto request = check(peer, "ourU:peerU", ours.localPassword);
    const auto answer = answerConnectivityCheck(request.data(), request.size(), ours, from, fromLength);
    ASSERT_TRUE(answer);
    // The peer's agent takes it as the answer to its own request, signed with the same password.
    StunMessage response;
    // The list the default validater walks: a username of 10 bytes (4 + 1 + 5) with its password,
    // then an entry with a null username that ends it.
    StunDefaultValidaterData key[] = {
        {reinterpret_cast<std::uint8_t*>(const_cast<char*>("ourU:peerU")), 10,
         reinterpret_cast<std::uint8_t*>(const_cast<char*>(ours.localPassword.data())), ours.localPassword.size()},
        {nullptr, 0, nullptr, 0}};
    ASSERT_EQ(stun_agent_validate(&peer, &response, answer->data(), answer->size(), stun_agent_default_validater, key),
              STUN_VALIDATION_SUCCESS);
    EXPECT_EQ(stun_message_get_class(&response), STUN_RESPONSE);
    sockaddr_storage mapped{};
    socklen_t mappedLength = sizeof mapped;
    // The address is stored XORed with the STUN cookie; this call undoes that, and `mappedLength`
    // goes in as the room available.
    ASSERT_EQ(stun_message_find_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &mapped, &mappedLength),
              STUN_MESSAGE_RETURN_SUCCESS);
    // Compares family, port, address and padding at once, over the length of an IPv4 address only.
    EXPECT_EQ(std::memcmp(&mapped, &from, fromLength), 0);
}

TEST(NativeIceAnswer, LeavesEverythingElseUnanswered) {
    socklen_t fromLength = 0;
    const auto from = peerAddress(fromLength);
    StunAgent peer = agentOf();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> message;
    };
    auto changed = check(peer, "ourU:peerU", ours.localPassword);
    // Flips one bit after signing. The size stays the same, but the signature and fingerprint no
    // longer fit the content.
    changed[changed.size() / 2] ^= 0x40;
    const std::string garbage = "not STUN at all";
    // Each case breaks one condition and keeps the rest. The second is signed with the right
    // password, so only the username can refuse it; the fourth has valid credentials and fails on
    // its method alone. The last is 15 bytes, shorter than the 20-byte STUN header.
    for (const auto& c : {Case{"another password", check(peer, "ourU:peerU", "someone-elses-password")},
                          Case{"another pair's username", check(peer, "ourU:otherU", ours.localPassword)},
                          Case{"a changed byte", changed},
                          Case{"not a binding", check(peer, "ourU:peerU", ours.localPassword, STUN_ALLOCATE)},
                          Case{"no STUN", std::vector<std::uint8_t>(garbage.begin(), garbage.end())}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(answerConnectivityCheck(c.message.data(), c.message.size(), ours, from, fromLength));
    }
    // A well-formed check with the right username and signature, so the refusal below comes from
    // the credentials passed in and not from the message.
    const auto request = check(peer, "ourU:peerU", ours.localPassword);
    EXPECT_FALSE(answerConnectivityCheck(request.data(), request.size(), {"ourU", "peerU", ""}, from, fromLength))
        << "no answer before our own credentials are known";
}

}  // namespace
}  // namespace vexa::platform::webrtc::native
