#pragma once
// Readiness of a channel both sides must enable ("file", "browser"): ready once this side enabled it,
// the peer's enable arrived and the channel is open.
//
// The peer's enable travels on the control channel, a different stream from the frames, so the peer's
// first frames can arrive before its enable does. Such frames are kept, in order, and handed out when
// the gate opens: at most `maximumPendingFrames` frames and `maximumPendingBytes` bytes. A frame beyond
// either bound is dropped (the engine writes one log line); a close drops what is kept.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace vexa::platform::webrtc {

class ChannelGate {
public:
    static constexpr std::size_t maximumPendingFrames = 1024;
    static constexpr std::size_t maximumPendingBytes = 16u << 20;

    void enableLocally() { local_ = true; }
    void enabledByPeer() { peer_ = true; }
    bool enabledLocally() const { return local_; }
    bool ready() const { return ready_; }

    // True when this call made the gate ready; the kept frames are then in `takePending`.
    bool open(bool channelOpen);

    enum class Kept { yes, dropped, droppedFirst };
    // Keeps a frame that arrived before the gate is ready; beyond either bound the frame is dropped,
    // and the first drop since the gate was last ready or closed says so, for a single log line.
    Kept keep(std::string frame);
    std::vector<std::string> takePending();

    // The channel closed: not ready, nothing kept. True when it was ready.
    bool close();

private:
    bool local_ = false;
    bool peer_ = false;
    bool ready_ = false;
    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    bool dropping_ = false;
};

}  // namespace vexa::platform::webrtc
