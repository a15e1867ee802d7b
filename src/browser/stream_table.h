#pragma once
// The streams of one browser channel: creation, the routing of stream frames, the viewer's open with
// its 20-second time-out, and the host's admission of an open request with its dial. Permission and
// grants are the tunnel session's; this table takes the grant it is given.
//
// Every stream is bound at creation to the channel id of that moment; its sends fail with
// networkConnectionLost once the table has left that channel. A stream stays registered from creation
// until it closes. At most 24 streams a channel.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "browser/tunnel_frame.h"
#include "browser/tunnel_stream.h"

namespace vexa::browser {

class BrowserStreamTable : public std::enable_shared_from_this<BrowserStreamTable> {
public:
    // Hands a frame to the channel (the transport's browser channel).
    using SendFrame = std::function<Task<void>(BrowserTunnelFrame)>;
    // Connects host:port to the stream (and starts its relay); fails when it cannot.
    using Dial = std::function<Task<void>(std::string host, std::uint16_t port,
                                          std::shared_ptr<BrowserTunnelStream> stream, bool secure)>;

    static constexpr std::size_t maximumStreams = 24;
    static constexpr Duration openTimeout = std::chrono::seconds(20);

    static std::shared_ptr<BrowserStreamTable> create(SendFrame send, std::shared_ptr<Clock> clock);
    BrowserStreamTable(SendFrame send, std::shared_ptr<Clock> clock);

    // A fresh channel id (the channel became ready); `end` clears it and closes every stream without
    // a reset.
    Uuid begin();
    void end();
    const std::optional<Uuid>& channelID() const { return channelID_; }

    std::shared_ptr<BrowserTunnelStream> makeStream(Uuid id, Uuid channel);
    std::shared_ptr<BrowserTunnelStream> stream(const Uuid& id) const;
    std::size_t count() const { return streams_.size(); }
    bool isDialling(const Uuid& id) const { return opening_.contains(id); }
    // Closes every stream without a reset frame (a withdrawn or changed grant).
    void closeAll();

    // Viewer: opens a stream to host:port on the host and returns it once the host reported it open.
    // cannotConnectToHost without a channel or with 24 streams, badURL for a target the frames refuse;
    // networkConnectionLost when the host resets it, or answers nothing for 20 seconds.
    static Task<std::shared_ptr<BrowserTunnelStream>> open(std::weak_ptr<BrowserStreamTable> weak, Uuid grant,
                                                           std::string host, std::uint16_t port, bool secure);

    // Host: an open request whose grant and peer the caller admitted. A request for an id in use closes
    // that stream; a refused target or a full table is answered by a reset. `stillAdmitted` is asked
    // again after the dial, before `opened` goes out.
    void admit(Uuid id, std::string host, std::uint16_t port, bool secure, Dial dial,
               std::function<bool()> stillAdmitted);

    // opened (viewer only), data, consumed, finish and reset, for the stream under the frame's id;
    // unknown ids are dropped.
    void handleStreamFrame(const BrowserTunnelFrame& frame, bool isViewer);

private:
    static Task<void> sendOn(std::weak_ptr<BrowserStreamTable> weak, Uuid channel, BrowserTunnelFrame frame);
    static Task<void> dialSteps(std::weak_ptr<BrowserStreamTable> weak, std::shared_ptr<BrowserTunnelStream> stream,
                                std::string host, std::uint16_t port, bool secure, Dial dial,
                                std::function<bool()> stillAdmitted);
    void removeStream(BrowserTunnelStream& stream);

    SendFrame send_;
    std::shared_ptr<Clock> clock_;
    std::optional<Uuid> channelID_;
    std::unordered_map<Uuid, std::shared_ptr<BrowserTunnelStream>> streams_;
    std::unordered_map<Uuid, TaskHandle> opening_;
};

}  // namespace vexa::browser
