#pragma once
// Screen audio and the viewer's microphone across the bridge. The side that asks numbers each request,
// the answering side echoes the number, and whatever carries another number is stale and dropped: a
// new request, a change of the registered screen and the per-connection reset all move the numbers on.
// Owned by its transport; tasks hold it weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/webrtc/connection_requests.h"
#include "transport/channel_context.h"

namespace vexa::transport {

class ScreenMediaChannel : public std::enable_shared_from_this<ScreenMediaChannel> {
public:
    explicit ScreenMediaChannel(std::shared_ptr<ChannelContext> context) : context_(std::move(context)) {}
    ScreenMediaChannel(const ScreenMediaChannel&) = delete;
    ScreenMediaChannel& operator=(const ScreenMediaChannel&) = delete;

    // Viewer: asks for the host's sound; fails with a cancellation outside the registered screen.
    Task<void> requestScreenAudio(bool enabled, std::optional<Uuid> screen = std::nullopt);
    // Host: one encoded packet of 1 to 1,276 bytes; nothing is sent while no request stands.
    Task<void> sendScreenAudioPacket(std::vector<std::uint8_t> packet, std::uint32_t advance,
                                     std::optional<Uuid> screen = std::nullopt);
    Task<void> reportScreenAudioUnavailable(std::optional<Uuid> screen = std::nullopt);
    // Viewer: asks the host to play this microphone.
    Task<void> requestScreenMicrophone(bool enabled, std::optional<Uuid> screen = std::nullopt);
    // Viewer: exactly 640 bytes of 16 kHz mono 16-bit audio; dropped until the host accepted.
    Task<void> sendScreenMicrophonePacket(std::vector<std::uint8_t> packet, std::optional<std::uint32_t> sequence,
                                          std::optional<Uuid> screen = std::nullopt);
    // Host: answers the current request (or `revision`); a refusal may name one of the refusal words.
    Task<void> acceptScreenMicrophone(bool allowed, std::optional<Uuid> screen = std::nullopt,
                                      std::optional<std::int64_t> revision = std::nullopt,
                                      std::optional<std::string> reason = std::nullopt);
    void resetScreenAudio();
    void resetScreenMicrophone();
    static const std::set<std::string>& screenMicrophoneRefusalReasons();

    bool screenAudioRequested() const { return screenAudioRequested_; }
    std::int64_t screenAudioHostRevision() const { return screenAudioHostRevision_; }
    std::int64_t screenAudioViewerRevision() const { return screenAudioViewerRevision_; }
    bool screenMicrophoneRequested() const { return screenMicrophoneRequested_; }
    std::int64_t screenMicrophoneRequestRevision() const { return screenMicrophoneRequestRevision_; }
    const std::optional<std::string>& screenMicrophoneFailureReason() const { return screenMicrophoneFailureReason_; }
    bool microphoneHostAllowed() const { return microphoneHostAllowed_; }
    std::int64_t microphoneViewerRevision() const { return microphoneViewerRevision_; }
    bool microphoneViewerRequested() const { return microphoneViewerRequested_; }
    bool microphoneViewerAccepted() const { return microphoneViewerAccepted_; }

    void reset() {
        resetScreenAudio();
        resetScreenMicrophone();
    }
    // A peer message of this channel, of the current connection, with the screen session the link
    // names with it; false when the message is not one of them.
    bool handle(const platform::webrtc::PeerMessage& message, const std::optional<std::string>& screen);

private:

    std::shared_ptr<ChannelContext> context_;
    bool screenAudioRequested_ = false;
    std::int64_t screenAudioHostRevision_ = 0;
    std::int64_t screenAudioViewerRevision_ = 0;
    bool screenMicrophoneRequested_ = false;
    std::int64_t screenMicrophoneRequestRevision_ = 0;
    std::optional<std::string> screenMicrophoneFailureReason_;
    bool microphoneHostAllowed_ = false;
    std::int64_t microphoneViewerRevision_ = 0;
    bool microphoneViewerRequested_ = false;
    bool microphoneViewerAccepted_ = false;
};

}  // namespace vexa::transport
