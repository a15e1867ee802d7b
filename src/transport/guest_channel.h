#pragma once
// The clipboard channel, the control grant and remote input across the bridge. The host gives control
// under a grant (a UUID); the viewer keeps, per grant, what the host allowed with it (clipboard,
// definition input, direct trackpad input), and a question under another grant gets nothing. Each
// opening of the clipboard channel has its own revision, which its frames and its closing name.
// Owned by its transport; tasks hold it weakly.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/task.h"
#include "platform/webrtc/connection_requests.h"
#include "protocol/guest_input_frame.h"
#include "protocol/guest_video_packet.h"
#include "transport/channel_context.h"

namespace vexa::transport {

class GuestChannel : public std::enable_shared_from_this<GuestChannel> {
public:
    using InputEnvelope = protocol::InputEnvelope;
    using GuestInputDelivery = protocol::GuestInputDelivery;
    static constexpr std::chrono::milliseconds clipboardBusyRetry{15};
    static constexpr std::chrono::seconds clipboardBusyLimit{15};

    // `voidVideo` starts a new video revision: the screen's going away or its display's sleep void
    // every video packet of the old state.
    explicit GuestChannel(std::shared_ptr<ChannelContext> context, std::function<void()> voidVideo = {})
        : context_(std::move(context)), voidVideo_(std::move(voidVideo)) {}
    GuestChannel(const GuestChannel&) = delete;
    GuestChannel& operator=(const GuestChannel&) = delete;

    // A new opening under `grant`: the next clipboard revision of this connection.
    ClipboardChannel newClipboardChannel(const Uuid& grant) { return {grant, ++clipboardRevision_}; }
    Task<void> openClipboard(ClipboardChannel channel, std::optional<Uuid> screen = std::nullopt);
    // A busy channel is asked again every `clipboardBusyRetry`; still busy after `clipboardBusyLimit`,
    // the frame fails with ScreenClipboardError(transfer).
    Task<void> sendClipboardFrame(std::string frame, ClipboardChannel channel,
                                  std::optional<Uuid> screen = std::nullopt);
    // Never fails.
    Task<void> closeClipboard(ClipboardChannel channel, std::optional<Uuid> screen = std::nullopt);
    // Host: gives control under `grant`, or withdraws it with none.
    Task<void> setGuestControlGrant(std::optional<Uuid> grant, std::optional<Uuid> screen, bool directTrackpad);
    // Nothing while the engine is not ready; never fails.
    Task<void> closeGuestControlChannel(std::optional<Uuid> grant, std::optional<Uuid> screen = std::nullopt);
    // The finger counts of direct trackpad input allowed under `grant`; empty for any other grant.
    std::set<int> directTrackpadContacts(const std::optional<Uuid>& grant) const;
    // Host: whether the viewer may watch this screen now, and whether its display sleeps.
    Task<void> setGuestScreenAvailable(bool available);
    Task<void> setGuestDisplayAsleep(bool asleep, std::optional<Uuid> screen = std::nullopt);
    // Host: where the cursor is for a viewer that draws it itself, none when it is hidden. True when the
    // channel took it; false without a call for a coordinate outside 0...1.
    Task<bool> sendGuestCursorPosition(std::optional<CursorPosition> position,
                                       std::optional<Uuid> screen = std::nullopt);
    // Viewer: how the host is to show its cursor: drawn into the picture, or streamed as positions for
    // this side to draw.
    Task<void> requestGuestCursorMode(protocol::GuestCursorMode mode, std::optional<Uuid> screen = std::nullopt);
    // The position's text on the wire: "hidden", or each coordinate times 65,535, rounded, "x,y".
    static std::optional<std::string> cursorPositionText(const std::optional<CursorPosition>& position);
    // Manual exchange: tells the peer that this side has seen it on the new connection.
    Task<void> confirmManualGuestPeer();
    // Manual host: the viewer's candidates, held since the answer, may now be tried.
    Task<void> releaseManualGuestCandidates();
    // Viewer: one input frame under `grant`. Without the definition-input grant, held controls and
    // presses of modifier keys and insert are withheld (`discarded`, nothing sent). Fails with a
    // TransportError for an invalid frame or one whose JSON exceeds 1,024 bytes.
    Task<GuestInputDelivery> sendGuestInput(protocol::GuestInputFrame frame, Uuid grant,
                                            std::optional<Uuid> screen = std::nullopt);
    // Viewer: asks the connection to drop the input still pending under `grant`; true while it is busy and
    // must be asked again. Fails as the call fails.
    Task<bool> cancelGuestInput(Uuid grant, std::optional<Uuid> screen = std::nullopt);

    const std::optional<Uuid>& clipboardGrant() const { return clipboardGrant_; }
    std::int64_t clipboardRevision() const { return clipboardRevision_; }
    const std::optional<Uuid>& definitionInputGrant() const { return definitionInputGrant_; }

    // The connection or the registered screen changed. The clipboard grant stays until the next
    // control-grant event replaces it.
    void reset() {
        directTrackpadGrant_.reset();
        definitionInputGrant_.reset();
    }
    // Whether the channel that carries control and input is open: a screen session made after it
    // opened starts from this, the event being long past. A new connection starts closed.
    bool controlAvailable() const { return controlAvailable_; }
    void connectionReset() { controlAvailable_ = false; }
    // A peer message of this channel, of the current connection, with the screen session the link
    // names with it; false when the message is not one of them.
    bool handle(const platform::webrtc::PeerMessage& message, const std::optional<std::string>& screen);
    // The channel that carries control and input opened or closed.
    void controlChannelChanged(bool usable);

private:
    std::shared_ptr<ChannelContext> context_;
    std::function<void()> voidVideo_;
    std::optional<Uuid> clipboardGrant_;
    std::int64_t clipboardRevision_ = 0;
    struct DirectTrackpadGrant {
        Uuid grant;
        std::set<int> contacts;
    };
    std::optional<DirectTrackpadGrant> directTrackpadGrant_;
    std::optional<Uuid> definitionInputGrant_;
    bool controlAvailable_ = false;
};

}  // namespace vexa::transport
