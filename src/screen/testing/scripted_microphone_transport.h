/*
 * Notes each outgoing microphone call in a list and finishes without waiting. A test sets the
 * revision and reason the session reads back, and can make requests or replies fail.
 */
#pragma once
// A microphone transport that records what the session sends; replies and refusals are the test's.
#include <stdexcept>
#include <string>
#include <vector>

#include "screen/screen_microphone.h"

namespace vexa::screen::testing {

class ScriptedMicrophoneTransport : public ScreenMicrophoneTransport {
public:
    Task<void> requestScreenMicrophone(bool enabled, std::optional<Uuid>) override {
        sent.push_back(enabled ? "request" : "withdraw");
        // Thrown after the call is noted, so a failed request still appears in `sent`. In a
        // coroutine the exception travels through the Task to whoever awaits it.
        if (failRequests) throw std::runtime_error("closed");
        co_return;
    }
    Task<void> sendScreenMicrophonePacket(std::vector<std::uint8_t> packet, std::uint32_t sequence,
                                          std::optional<Uuid>) override {
        // `packets` and `sizes` grow together, so the same index in both describes one packet.
        packets.push_back(sequence);
        sizes.push_back(packet.size());
        co_return;
    }
    Task<void> acceptScreenMicrophone(bool allowed, std::optional<Uuid>, std::int64_t revision,
                                      std::optional<std::string> reason) override {
        // Accepting revision 1 is noted as "accept 1", and a refusal without a reason as "refuse
        // none".
        sent.push_back(allowed ? "accept " + std::to_string(revision) : "refuse " + reason.value_or("none"));
        if (failReplies) throw std::runtime_error("closed");
        co_return;
    }
    std::int64_t screenMicrophoneRequestRevision() const override { return revision; }
    std::optional<std::string> screenMicrophoneFailureReason() const override { return reason; }

    std::vector<std::string> sent;
    std::vector<std::uint32_t> packets;
    std::vector<std::size_t> sizes;
    std::int64_t revision = 1;
    std::optional<std::string> reason;
    bool failRequests = false;
    bool failReplies = false;
};

}  // namespace vexa::screen::testing
