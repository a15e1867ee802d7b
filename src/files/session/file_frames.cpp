/*
 * Encodes file frames on the shared serial queue and passes them to the session's transport. The
 * send paths hold the session weakly, so an encode or send in progress does not keep it alive.
 */
#include "files/session/file_frames.h"

#include "session/session_transport.h"

namespace vexa::files {

Task<void> sendFrames(std::weak_ptr<session::FeatureHost> weak, std::vector<FileTransferFrame> frames) {
    auto m = weak.lock();
    if (!m) throw CancellationError();
    auto transport = m->transport();
    // Let go before the first suspension, so that from here on only the transport is held and the
    // session may end while the frames are encoded.
    m.reset();
    auto wire = co_await encodeFrames(std::move(frames));
    co_await transport->sendFileFrame(std::move(wire));
}

SerialQueue& frameQueue() {
    // Never destroyed: work may still be queued while the process exits.
    static auto* queue = new SerialQueue("dev.quenmor.vexa.files.frames");
    return *queue;
}

Task<std::vector<protocol::FileFrameEnvelope>> encodeFrames(std::vector<FileTransferFrame> frames) {
    auto encoding = frameQueue().run([frames = std::move(frames)] {
        std::vector<protocol::FileFrameEnvelope> wire;
        wire.reserve(frames.size());
        for (const auto& f : frames) wire.push_back({wire::Json(), f.encoded()});
        return wire;
    });
    auto wire = co_await std::move(encoding);
    co_return std::move(wire);
}

Task<void> sendQuietly(std::weak_ptr<session::FeatureHost> weak, std::vector<FileTransferFrame> frames) {
    // Cancellation is swallowed here as well, so a caller cannot tell from this whether the frames
    // went out.
    try {
        co_await sendFrames(std::move(weak), std::move(frames));
    } catch (...) {}
}

std::shared_ptr<Clock> clockOf(const std::weak_ptr<session::FeatureHost>& weak) {
    if (auto m = weak.lock()) return m->clock();
    static const auto system = Clock::system();
    return system;
}

}  // namespace vexa::files
