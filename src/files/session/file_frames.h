#pragma once
// What both ends of the file channel share: typed frames as the transport carries them, and how lists
// of them are sent.
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "base/task.h"
#include "files/protocol/file_transfer_frame.h"
#include "session/feature_host.h"

namespace vexa::files {

// Frames go to the transport in lists of at most this many while more are waiting: the host's answers,
// and the requests a viewer releases into a window that has room, so that a full window is not refilled
// one frame at a time.
inline constexpr std::size_t framesPerList = 16;
// Requests of one operation sent and not yet answered, across its batches: a host queues at most this
// many and ends an operation that sends more.
inline constexpr std::size_t maximumUnansweredRequests = 256;

// The feature's own queue, where every file frame is read and written off the main thread (one for
// every connection: their frames are small, and one connection's stay in order).
SerialQueue& frameQueue();
// The frames as the transport carries them, each as its text, written on the frame queue; lists sent
// one after another stay in that order.
Task<std::vector<protocol::FileFrameEnvelope>> encodeFrames(std::vector<FileTransferFrame> frames);

// Sends the list through the session's transport; throws what the send throws, CancellationError when
// the session is gone.
Task<void> sendFrames(std::weak_ptr<session::FeatureHost> session, std::vector<FileTransferFrame> frames);
// The same, dropping any failure: announcements, cancels and refusals are sent again with the next change
// or operation.
Task<void> sendQuietly(std::weak_ptr<session::FeatureHost> session, std::vector<FileTransferFrame> frames);

// The session's clock, or the system's once the session is gone.
std::shared_ptr<Clock> clockOf(const std::weak_ptr<session::FeatureHost>& session);

}  // namespace vexa::files
