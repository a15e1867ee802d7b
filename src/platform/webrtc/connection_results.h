#pragma once
// What became of a connection's sends and what state it is in, as the engine connection and the
// transport page's host both read them.

namespace vexa::platform::webrtc {

// What became of one message handed to a channel.
enum class SendResult {
    sent,
    busy,         // the channel holds more than its budget; try again once it drains
    closed,       // not open, or closing
    empty,        // never sent: a peer would close the channel on it
    tooLarge,     // over the largest message the peer takes
    interrupted,  // the channel went away before it opened
};

// What became of one screen video packet.
enum class VideoResult {
    delivered,
    congested,           // the path is slower than the video: packets wait for the next key frame
    waitingForKeyframe,  // dropped: a key frame must come first
    closed,              // the video channel is not open, or closed under the packet
    outOfBounds,         // empty, or larger than a packet may be
};

// What asking to open the terminal channel again did.
enum class TerminalReopen { refused, open, requested };

enum class ConnectionState { connecting, connected, failed, disconnected };

}  // namespace vexa::platform::webrtc
