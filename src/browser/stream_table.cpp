#include "browser/stream_table.h"

#include <vector>

#include "base/settled.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

// Keeps `send` in its frame while the send runs; a failed send changes nothing here.
Task<void> sendIgnoringFailure(BrowserStreamTable::SendFrame send, BrowserTunnelFrame frame) {
    co_await settled(send(std::move(frame)));
}

}  // namespace

BrowserStreamTable::BrowserStreamTable(SendFrame send, std::shared_ptr<Clock> clock)
    : send_(std::move(send)), clock_(std::move(clock)) {}

std::shared_ptr<BrowserStreamTable> BrowserStreamTable::create(SendFrame send, std::shared_ptr<Clock> clock) {
    return std::make_shared<BrowserStreamTable>(std::move(send), std::move(clock));
}

Uuid BrowserStreamTable::begin() {
    channelID_ = Uuid::random();
    return *channelID_;
}

void BrowserStreamTable::end() {
    channelID_.reset();
    closeAll();
}

void BrowserStreamTable::closeAll() {
    std::vector<std::shared_ptr<BrowserTunnelStream>> all;
    for (auto& [id, stream] : streams_) all.push_back(stream);
    for (auto& stream : all) stream->close(false);
}

std::shared_ptr<BrowserTunnelStream> BrowserStreamTable::stream(const Uuid& id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

Task<void> BrowserStreamTable::sendOn(std::weak_ptr<BrowserStreamTable> weak, Uuid channel, BrowserTunnelFrame frame) {
    auto self = weak.lock();
    if (!self || self->channelID_ != channel) throw URLError(URLErrorCode::networkConnectionLost);
    auto send = self->send_;
    self.reset();
    co_await send(std::move(frame));
}

std::shared_ptr<BrowserTunnelStream> BrowserStreamTable::makeStream(Uuid id, Uuid channel) {
    std::weak_ptr<BrowserStreamTable> weak = weak_from_this();
    auto stream = BrowserTunnelStream::create(
        id, [weak, channel](BrowserTunnelFrame frame) { return sendOn(weak, channel, std::move(frame)); },
        [weak](BrowserTunnelStream& s) {
            if (auto self = weak.lock()) self->removeStream(s);
        });
    streams_[id] = stream;
    return stream;
}

void BrowserStreamTable::removeStream(BrowserTunnelStream& stream) {
    auto it = streams_.find(stream.id());
    if (it == streams_.end() || it->second.get() != &stream) return;
    streams_.erase(it);
    if (auto dial = opening_.find(stream.id()); dial != opening_.end()) {
        auto handle = dial->second;
        opening_.erase(dial);
        handle.cancel();
    }
}

Task<std::shared_ptr<BrowserTunnelStream>> BrowserStreamTable::open(std::weak_ptr<BrowserStreamTable> weak, Uuid grant,
                                                                    std::string host, std::uint16_t port, bool secure) {
    auto self = weak.lock();
    if (!self || !self->channelID_ || self->streams_.size() >= maximumStreams)
        throw URLError(URLErrorCode::cannotConnectToHost);
    if (!BrowserTunnelFrame::isValidTarget(host, port)) throw URLError(URLErrorCode::badURL);

    const auto id = Uuid::random();
    auto stream = self->makeStream(id, *self->channelID_);
    std::weak_ptr<BrowserTunnelStream> weakStream = stream;
    // Held by the open itself: the time-out is cancelled at its end even when the table is gone by then.
    const auto clock = self->clock_;
    // Nothing can have finished yet, so the time-out's close sends a reset.
    auto cancelTimeout = clock->schedule(openTimeout, [weakStream] {
        if (auto s = weakStream.lock()) s->closeUnlessClean();
    });
    auto cancellation = co_await currentCancellation();
    const auto handler = cancellation->onCancel([weakStream] {
        MainLoop::post([weakStream] {
            if (auto s = weakStream.lock()) s->closeUnlessClean();
        });
    });
    const auto channel = *self->channelID_;
    self.reset();

    std::exception_ptr failure;
    try {
        co_await checkCancellation();
        BrowserTunnelFrame frame =
            secure ? BrowserTunnelFrame{BrowserTunnelFrame::OpenSecureLoopback{id, grant, host, port}}
                   : BrowserTunnelFrame{BrowserTunnelFrame::Open{id, grant, host, port}};
        co_await sendOn(weak, channel, std::move(frame));
        co_await stream->waitUntilReady();
        co_await checkCancellation();
    } catch (...) {
        failure = std::current_exception();
    }
    cancellation->remove(handler);
    cancelTimeout();
    if (failure) {
        stream->closeUnlessClean();
        std::rethrow_exception(failure);
    }
    co_return std::move(stream);
}

void BrowserStreamTable::admit(Uuid id, std::string host, std::uint16_t port, bool secure, Dial dial,
                               std::function<bool()> stillAdmitted) {
    if (!channelID_) return;
    if (auto existing = stream(id)) {
        existing->closeUnlessClean();
        return;
    }
    if (!BrowserTunnelFrame::isValidTarget(host, port) || !BrowserTunnelFrame::isAllowedPort(port) ||
        streams_.size() >= maximumStreams) {
        BrowserTunnelFrame refusal{BrowserTunnelFrame::Reset{id}};
        spawn(sendIgnoringFailure(send_, std::move(refusal)));
        return;
    }
    auto stream = makeStream(id, *channelID_);
    auto task = spawn(
        dialSteps(weak_from_this(), stream, std::move(host), port, secure, std::move(dial), std::move(stillAdmitted)));
    if (task.isRunning() && this->stream(id) == stream) opening_[id] = task;
}

Task<void> BrowserStreamTable::dialSteps(std::weak_ptr<BrowserStreamTable> weak,
                                         std::shared_ptr<BrowserTunnelStream> stream, std::string host,
                                         std::uint16_t port, bool secure, Dial dial,
                                         std::function<bool()> stillAdmitted) {
    // The dial starts on a main-loop turn of its own, once the table has recorded the task.
    co_await yieldToMainLoop();
    if (weak.expired()) {
        stream->closeUnlessClean();
        co_return;
    }
    if (secure && host != "localhost" && host != "127.0.0.1" && host != "::1") {
        stream->closeUnlessClean();
        co_return;
    }
    try {
        co_await dial(host, port, stream, secure);
    } catch (...) {
        stream->closeUnlessClean();
        co_return;
    }
    auto self = weak.lock();
    if (!self || self->stream(stream->id()) != stream || (stillAdmitted && !stillAdmitted())) {
        stream->closeUnlessClean();
        co_return;
    }
    const auto channel = *self->channelID_;
    self.reset();
    try {
        BrowserTunnelFrame opened{BrowserTunnelFrame::Opened{stream->id()}};
        co_await sendOn(weak, channel, std::move(opened));
    } catch (...) {
        stream->closeUnlessClean();
        co_return;
    }
    stream->markReady();
    if (auto table = weak.lock()) table->opening_.erase(stream->id());
}

void BrowserStreamTable::handleStreamFrame(const BrowserTunnelFrame& frame, bool isViewer) {
    if (!channelID_) return;
    auto id = frame.streamID();
    if (!id) return;
    auto target = stream(*id);
    if (!target) return;
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, BrowserTunnelFrame::Opened>) {
                if (isViewer) target->markReady();
            } else if constexpr (std::is_same_v<F, BrowserTunnelFrame::Data>) {
                target->receive(f.bytes);
            } else if constexpr (std::is_same_v<F, BrowserTunnelFrame::Consumed>) {
                target->acknowledge();
            } else if constexpr (std::is_same_v<F, BrowserTunnelFrame::Finish>) {
                target->finishRemote();
            } else if constexpr (std::is_same_v<F, BrowserTunnelFrame::Reset>) {
                target->close(false);
            }
        },
        frame.value);
}

}  // namespace vexa::browser
