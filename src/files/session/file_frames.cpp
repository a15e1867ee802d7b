#include "files/session/file_frames.h"

namespace vexa::files {

using RK = FileTransferRequest::Kind;
using SK = FileTransferResponse::Kind;

protocol::FileTransferFrame toWire(const FileTransferFrame& f) {
    const auto* r = std::get_if<frames::Response>(&f.value);
    const auto* q = std::get_if<frames::Request>(&f.value);
    if ((r && r->body.kind == SK::chunk) || (q && q->body.kind == RK::write)) return {wire::Json(), f.encoded()};
    return {f.json(), {}};
}

Task<void> sendFrames(std::weak_ptr<session::SessionModel> weak, std::vector<FileTransferFrame> frames) {
    auto m = weak.lock();
    if (!m) throw CancellationError();
    auto transport = m->transport();
    m.reset();
    std::vector<protocol::FileTransferFrame> wire;
    wire.reserve(frames.size());
    for (const auto& f : frames) wire.push_back(toWire(f));
    co_await transport->sendFileFrame(std::move(wire));
}

Task<void> sendQuietly(std::weak_ptr<session::SessionModel> weak, std::vector<FileTransferFrame> frames) {
    try {
        co_await sendFrames(std::move(weak), std::move(frames));
    } catch (...) {}
}

std::shared_ptr<Clock> clockOf(const std::weak_ptr<session::SessionModel>& weak) {
    if (auto m = weak.lock()) return m->clock();
    static const auto system = Clock::system();
    return system;
}

}  // namespace vexa::files
