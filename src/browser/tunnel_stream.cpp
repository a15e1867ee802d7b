/*
 * Outgoing bytes run from write() through send_ and are counted in outstanding_; incoming ones run
 * from receive() through buffered_ to read(), which answers with a consumed frame. The operations
 * are static coroutines on a weak pointer that park a resolver in the stream and look at its state
 * again when woken. The frame handlers and close() are plain calls that change that state and then
 * wake or fail the parked resolvers.
 */
#include "browser/tunnel_stream.h"

#include <algorithm>

#include "base/settled.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

URLError lost() { return URLError(URLErrorCode::networkConnectionLost); }

// Keeps `send` in its frame while the send runs; a failed send changes nothing here.
Task<void> sendIgnoringFailure(BrowserTunnelStream::Send send, BrowserTunnelFrame frame) {
    co_await settled(send(std::move(frame)));
}

// A stream keeps only six frames unacknowledged: waiting for each send's answer before the next frame (or
// before handing a chunk on) leaves the window idle. The frame is handed over at once, so frames keep their
// order; a send that fails ends the stream, as a failed write or read would.
Task<void> sendOrClose(std::weak_ptr<BrowserTunnelStream> weak, BrowserTunnelStream::Send send,
                       BrowserTunnelFrame frame) {
    const auto sent = co_await settled(send(std::move(frame)));
    if (sent) co_return;
    // Locked only after the send has settled, so this task does not keep the stream alive in the
    // meantime.
    if (auto self = weak.lock()) self->closeUnlessClean();
}

// Closing from a cancellation handler happens in a main-loop turn of its own.
void closeLater(const std::weak_ptr<BrowserTunnelStream>& weak) {
    MainLoop::post([weak] {
        if (auto self = weak.lock()) self->closeUnlessClean();
    });
}

}  // namespace

BrowserTunnelStream::BrowserTunnelStream(Uuid id, Send send, Remove remove)
    : id_(id), send_(std::move(send)), remove_(std::move(remove)) {}

BrowserTunnelStream::~BrowserTunnelStream() {
    // close() takes the resolvers out of these members before failing them, so none is failed a
    // second time here.
    for (auto& waiter : readyWaiters_) waiter.fail(lost());
    if (reader_) reader_->fail(lost());
    if (writer_) writer_->fail(lost());
}

std::shared_ptr<BrowserTunnelStream> BrowserTunnelStream::create(Uuid id, Send send, Remove remove) {
    return std::make_shared<BrowserTunnelStream>(id, std::move(send), std::move(remove));
}

Task<void> BrowserTunnelStream::wait(std::weak_ptr<BrowserTunnelStream> weak, Store store) {
    // A task that is already cancelled stores no resolver, yet it closes the stream just as a
    // cancellation during the wait does.
    if (co_await isCancelled()) {
        closeLater(weak);
        throw CancellationError();
    }
    auto step = suspendWith<void>([weak, store](Resolver<void> resolver) {
        auto self = weak.lock();
        if (!self) {
            resolver.fail(lost());
            return;
        }
        resolver.setOnCancel([weak] { closeLater(weak); });
        store(*self, resolver);
    });
    co_await step;
    // Being woken does not prove that the stream is still usable, so it is checked once more
    // before the caller goes on.
    auto self = weak.lock();
    if (!self || self->closed_) throw lost();
}

Task<void> BrowserTunnelStream::waitReady(std::weak_ptr<BrowserTunnelStream> weak) {
    {
        auto self = weak.lock();
        if (!self || self->closed_) throw lost();
        if (self->ready_) co_return;
    }
    Store store = [](BrowserTunnelStream& s, Resolver<void> r) { s.readyWaiters_.push_back(r); };
    co_await wait(weak, store);
}

Task<void> BrowserTunnelStream::waitUntilReady() { return waitReady(weak_from_this()); }

Task<void> BrowserTunnelStream::write(Bytes bytes) { return writeSteps(weak_from_this(), std::move(bytes)); }

Task<void> BrowserTunnelStream::writeSteps(std::weak_ptr<BrowserTunnelStream> weak, Bytes bytes) {
    co_await waitReady(weak);
    {
        auto self = weak.lock();
        if (!self) throw lost();
        // Checked after the wait for readiness: of two writes started early, the second fails only
        // if the first is still running when it resumes.
        if (self->writing_ || self->localFinished_) throw URLError(URLErrorCode::cannotWriteToFile);
        self->writing_ = true;
    }
    // Clears writing_ when the coroutine ends, also by an exception; otherwise later writes and
    // finish() would keep failing.
    struct WritingFlag {
        std::weak_ptr<BrowserTunnelStream> weak;
        ~WritingFlag() {
            if (auto self = weak.lock()) self->writing_ = false;
        }
    } flag{weak};
    // 30000 bytes leave as chunks of 12288, 12288 and 5424, at offsets 0, 12288 and 24576. Empty
    // input sends no frame.
    for (std::size_t offset = 0; offset < bytes.size(); offset += maximumChunkBytes) {
        bool full = false;
        {
            auto self = weak.lock();
            if (!self) throw lost();
            full = self->outstanding_ >= maximumOutstanding;
        }
        if (full) {
            Store store = [](BrowserTunnelStream& s, Resolver<void> r) { s.writer_ = r; };
            // acknowledge() lowers the count before it wakes the writer, and writing_ keeps other
            // writers out, so the freed place needs no second check.
            co_await wait(weak, store);
        }
        auto self = weak.lock();
        if (!self || self->closed_) throw lost();
        // Counted before the frame is handed over, because acknowledge() closes the stream when it
        // finds a count of 0.
        ++self->outstanding_;
        auto send = self->send_;
        const auto end = std::min(bytes.size(), offset + maximumChunkBytes);
        BrowserTunnelFrame frame{
            BrowserTunnelFrame::Data{self->id_, Bytes(bytes.begin() + offset, bytes.begin() + end)}};
        self.reset();
        spawn(sendOrClose(weak, std::move(send), std::move(frame)));
    }
}

Task<void> BrowserTunnelStream::finish() { return finishSteps(weak_from_this()); }

Task<void> BrowserTunnelStream::finishSteps(std::weak_ptr<BrowserTunnelStream> weak) {
    co_await waitReady(weak);
    auto self = weak.lock();
    if (!self) throw lost();
    if (self->writing_) throw URLError(URLErrorCode::cannotWriteToFile);
    if (self->localFinished_) co_return;
    // Set before the send, so a write or a second finish() during it sees this direction as ended.
    // Unlike a data frame, this send is awaited and its failure reaches the caller.
    self->localFinished_ = true;
    auto send = self->send_;
    BrowserTunnelFrame frame{BrowserTunnelFrame::Finish{self->id_}};
    self.reset();
    co_await send(std::move(frame));
}

Task<std::optional<Bytes>> BrowserTunnelStream::read() { return readSteps(weak_from_this()); }

Task<std::optional<Bytes>> BrowserTunnelStream::readSteps(std::weak_ptr<BrowserTunnelStream> weak) {
    co_await waitReady(weak);
    {
        auto self = weak.lock();
        if (!self) throw lost();
        // A slot whose resolver is already settled does not count as a waiting read.
        if (self->reader_ && !self->reader_->isSettled()) throw URLError(URLErrorCode::cannotDecodeContentData);
    }
    // Wake-ups from receive() and finishRemote() look alike, so each pass examines the state to
    // tell a chunk from the end.
    for (;;) {
        auto self = weak.lock();
        if (!self) throw lost();
        // Queued chunks go first, so the peer's finish is reported only after they have been read.
        if (!self->buffered_.empty()) {
            Bytes chunk = std::move(self->buffered_.front());
            self->buffered_.pop_front();
            // Sent once the chunk has left the queue: from 6 queued chunks it is down to 5, so
            // receive() has room for the one this frame permits.
            BrowserTunnelFrame frame{BrowserTunnelFrame::Consumed{self->id_}};
            spawn(sendOrClose(weak, self->send_, std::move(frame)));
            co_return std::move(chunk);
        }
        if (self->closed_) throw lost();
        if (self->remoteFinished_) co_return std::nullopt;
        self.reset();
        Store store = [](BrowserTunnelStream& s, Resolver<void> r) { s.reader_ = r; };
        co_await wait(weak, store);
    }
}

void BrowserTunnelStream::resume(std::optional<Resolver<void>>& slot) {
    if (!slot) return;
    auto resolver = *slot;
    // Emptied before resolving, so a new resolver parked by the woken code is not wiped out.
    slot.reset();
    resolver.resolve();
}

void BrowserTunnelStream::markReady() {
    if (closed_ || ready_) return;
    ready_ = true;
    auto waiters = std::move(readyWaiters_);
    readyWaiters_.clear();
    for (auto& waiter : waiters) waiter.resolve();
}

void BrowserTunnelStream::receive(Bytes bytes) {
    const bool accepted = !closed_ && !remoteFinished_ && !bytes.empty() && bytes.size() <= maximumChunkBytes &&
                          buffered_.size() < maximumBuffered;
    // On a closed stream this merely drops the bytes, since close() returns at once.
    if (!accepted) {
        closeUnlessClean();
        return;
    }
    buffered_.push_back(std::move(bytes));
    resume(reader_);
}

void BrowserTunnelStream::acknowledge() {
    if (outstanding_ < 1) {
        closeUnlessClean();
        return;
    }
    --outstanding_;
    resume(writer_);
}

void BrowserTunnelStream::finishRemote() {
    remoteFinished_ = true;
    resume(reader_);
}

void BrowserTunnelStream::close(bool reset) {
    if (closed_) return;
    // Set before any callback runs, so a nested close() from one of them stops at the guard above.
    closed_ = true;
    auto keep = weak_from_this().lock();  // `remove` may drop the table's reference
    if (remove_) remove_(*this);
    // endedCleanly() also looks at this queue, so closeUnlessClean() has to evaluate it before the
    // chunks are dropped here.
    buffered_.clear();
    auto waiters = std::move(readyWaiters_);
    readyWaiters_.clear();
    for (auto& waiter : waiters) waiter.fail(lost());
    if (reader_) std::exchange(reader_, std::nullopt)->fail(lost());
    if (writer_) std::exchange(writer_, std::nullopt)->fail(lost());
    if (auto closeSocket = std::exchange(onClose, nullptr)) closeSocket();
    if (reset) {
        // The posted task owns copies of the callback and the frame, so the reset can still go out
        // after the stream is destroyed.
        auto send = send_;
        BrowserTunnelFrame frame{BrowserTunnelFrame::Reset{id_}};
        MainLoop::post([send, frame] { spawn(sendIgnoringFailure(send, frame)); });
    }
}

}  // namespace vexa::browser
