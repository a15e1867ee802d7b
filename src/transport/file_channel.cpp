/*
 * Sends file frames to the peer in small batches, retrying while the channel is full, and passes
 * the channel's own events to the observers. A transfer is tied to the client generation it began
 * with, so it is cancelled when the connection changes. It holds the client weakly between steps
 * and checks it again after waiting.
 */
#include "transport/file_channel.h"

#include <algorithm>

namespace vexa::transport {

namespace {

Task<void> sendBatches(std::weak_ptr<LinkClient> weak, std::shared_ptr<Clock> clock,
                       std::vector<protocol::FileFrameEnvelope> frames) {
    // Checked before anything is sent, so a wrong frame count leaves no partial transfer.
    if (frames.empty() || frames.size() > FileChannel::maximumFileFrames)
        throw protocol::FileTransferError(protocol::FileTransferFailure::invalidResponse);
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto generation = self->generation();
    // Released so that a transfer suspended for a long time does not keep the client alive.
    self.reset();
    const auto current = [&]() -> std::shared_ptr<LinkClient> {
        auto client = weak.lock();
        if (!client || client->generation() != generation) throw CancellationError();
        return client;
    };
    // 40 frames go out as 16, 16 and 8.
    for (std::size_t start = 0; start < frames.size(); start += FileChannel::fileFramesPerCall) {
        current();
        co_await checkCancellation();
        std::vector<std::string> texts;
        for (std::size_t i = start; i < std::min(frames.size(), start + FileChannel::fileFramesPerCall); ++i) {
            auto text = std::move(frames[i]).encoded();
            // Measured once encoded, batch by batch, so earlier batches may already have left when
            // a frame proves too large.
            if (text.size() > maximumFileFrameBytes)
                throw protocol::FileTransferError(protocol::FileTransferFailure::invalidResponse);
            texts.push_back(std::move(text));
        }
        // A full channel is busy: try again shortly for as long as it stays busy. A transfer waits for a
        // slow peer; it ends with the connection (a new generation, or the refusal of a closed channel).
        while (true) {
            platform::webrtc::FileBatch batch{texts};
            // The client reference from current() ends with this statement and is not held across
            // the await below.
            auto call = current()->send(std::move(batch));
            const auto answer = co_await std::move(call);
            if (LinkClient::sendResultOf(answer) != platform::webrtc::SendResult::busy) break;
            current();
            co_await checkCancellation();
            co_await sleepFor(*clock, FileChannel::busyRetry);
            current();
        }
    }
}

}  // namespace

Task<void> FileChannel::sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames) {
    // The coroutine receives the client and clock themselves, so it does not use this object after
    // a suspension.
    return sendBatches(context_->client, context_->clock, std::move(frames));
}

Task<void> FileChannel::enable() {
    using platform::webrtc::requests::Enable, platform::webrtc::requests::Feature;
    return calls::discard(context_->client->request(Enable{Feature::files}));
}

void FileChannel::channelChanged(bool usable) {
    tellChannelChanged(*context_, usable, &FileChannelObserver::fileChannelReady, &FileChannelObserver::fileChannelClosed);
}

void FileChannel::received(std::string_view frame) {
    tellFrame(*context_, frame, maximumFileFrameBytes, &FileChannelObserver::fileFrameTextReceived);
}

}  // namespace vexa::transport
