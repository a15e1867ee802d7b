/*
 * Polls the local board, sends its contents when they change and writes the peer's contents to it,
 * with clock_ deciding which side's clipboard stands. Outgoing data goes from poll to sendBoard,
 * which captures, prepares on the work queue and sends frame by frame. Incoming frames gather in
 * incoming_ until the announced size is reached, then writeReceived decodes and writes them. These
 * coroutines hold the object weakly and compare clock_ again after waiting, since either direction
 * can be superseded meanwhile. Members belong to the main thread; only the work given to offMain
 * runs elsewhere.
 */
#include "screen/screen_clipboard.h"

#include <atomic>

#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "screen/screen_clipboard_contents.h"

namespace vexa::screen {

namespace {

using protocol::ScreenClipboardError;
using Failure = protocol::ScreenClipboardFailure;
namespace Contents = ScreenClipboardContents;

SerialQueue& workQueue() {
    static SerialQueue queue("dev.quenmor.vexa.screen-clipboard");
    return queue;
}

// Runs `work` off the main thread. Cancelling the awaiting task sets the flag the work tests before each
// item, and a result that arrives after the task gave up goes to `orphan` (a decoded clipboard's files).
template <typename R>
Task<R> offMain(std::function<R(const Contents::Cancelled&)> work, std::function<void(R&)> orphan = {}) {
    // Shared because the queued work can still be running after the awaiting coroutine has gone.
    auto cancelled = std::make_shared<Contents::Cancelled>(false);
    auto wait = suspendWith<R>([&](Resolver<R> resolver) {
        resolver.setOnCancel([cancelled] { cancelled->store(true); });
        workQueue().async([resolver, cancelled, work = std::move(work), orphan = std::move(orphan)]() mutable {
            try {
                R value = work(*cancelled);
                // A settled resolver leaves the value where it is.
                if (!resolver.resolve(std::move(value)) && orphan) orphan(value);
            } catch (...) {
                resolver.reject(std::current_exception());
            }
        });
    });
    auto result = co_await wait;
    co_return std::move(result);
}

// Only a ScreenClipboardError carries its own kind; whatever else was thrown counts as a failed
// transfer.
Failure failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ScreenClipboardError& e) {
        return e.which();
    } catch (...) {
        return Failure::transfer;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::shared_ptr<MacScreenClipboard> MacScreenClipboard::make(Options options) {
    return std::shared_ptr<MacScreenClipboard>(new MacScreenClipboard(std::move(options)));
}

MacScreenClipboard::MacScreenClipboard(Options options) : options_(std::move(options)) {
    count_ = options_.board->changeCount();
}

MacScreenClipboard::~MacScreenClipboard() = default;

// A change made between make and start is still sent, because count_ dates from construction.
void MacScreenClipboard::start() {
    MainLoop::expectMainThread("MacScreenClipboard::start");
    if (active_) return;
    active_ = true;
    watcher_ = spawn(watch(weak_from_this(), options_.clock));
}

void MacScreenClipboard::stop() {
    MainLoop::expectMainThread("MacScreenClipboard::stop");
    // Cancellation is cooperative, so the flag goes down as well: a task already past its wait
    // tests active_ before it announces a payload or writes the board.
    active_ = false;
    watcher_.cancel();
    sender_.cancel();
    receiver_.cancel();
    incoming_.reset();
    removeReceivedFiles();
}

void MacScreenClipboard::removeReceivedFiles() { Contents::removeReceivedFiles(); }

Task<void> MacScreenClipboard::watch(std::weak_ptr<MacScreenClipboard> weak, std::shared_ptr<Clock> clock) {
    while (true) {
        if (co_await isCancelled()) co_return;
        // The strong reference ends with this branch, so the sleep does not keep the object alive
        // and the loop ends once it is gone.
        if (auto self = weak.lock()) {
            self->poll();
        } else {
            co_return;
        }
        co_await sleepFor(*clock, pollInterval);
    }
}

void MacScreenClipboard::poll() {
    if (!active_) return;
    const auto now = options_.board->changeCount();
    if (now == count_) return;
    count_ = now;
    ++clock_;
    hostWon_ = options_.host;
    // A local change supersedes whatever is still on its way, in either direction.
    sender_.cancel();
    receiver_.cancel();
    incoming_.reset();
    sender_ = spawn(sendBoard(weak_from_this(), clock_, options_.send));
}

// Reports locally first, then tells the peer; the object is released before the wait for delivery.
Task<void> MacScreenClipboard::sendFailure(std::weak_ptr<MacScreenClipboard> weak, Send send,
                                           std::exception_ptr failure) {
    if (co_await isCancelled()) co_return;
    const auto which = failureOf(failure);
    if (auto self = weak.lock()) {
        if (self->options_.report) self->options_.report(which);
    } else {
        co_return;
    }
    try {
        auto telling = send(protocol::errorFrameText(which));
        co_await std::move(telling);
    } catch (...) {
        // The peer learns of it with the next begin frame.
    }
}

Task<void> MacScreenClipboard::sendBoard(std::weak_ptr<MacScreenClipboard> weak, std::int64_t clock, Send send) {
    std::shared_ptr<platform::clipboard::ClipboardBoard> board;
    if (auto self = weak.lock()) {
        board = self->options_.board;
    } else {
        co_return;
    }
    // A peer's clock near the top of the wire range could push ours past it: such a clock cannot be
    // told to the peer, so nothing goes out.
    if (clock < 1 || clock > protocol::clipboard_limits::maximumClock) {
        if (auto self = weak.lock(); self && self->options_.report) self->options_.report(Failure::transfer);
        co_return;
    }

    std::optional<std::vector<Contents::Source>> sources;
    std::exception_ptr failure;
    try {
        sources = co_await Contents::capture(*board);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The read counts only while nothing changed since: the board (a change the next poll sends) and the
    // clock (a peer's clipboard taken meanwhile).
    if (auto self = weak.lock(); !self || self->count_ != board->changeCount() || self->clock_ != clock) co_return;
    if (failure) {
        co_await sendFailure(weak, send, failure);
        co_return;
    }
    // An empty board is no failure: nothing is sent or reported, though the clock stays raised.
    if (!sources || sources->empty()) co_return;

    Bytes payload;
    try {
        std::function<Bytes(const Contents::Cancelled&)> work =
            [sources = std::move(*sources)](const Contents::Cancelled& cancelled) {
                return Contents::prepare(sources, cancelled);
            };
        auto preparing = offMain<Bytes>(std::move(work));
        payload = co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellation(failure)) co_return;
        co_await sendFailure(weak, send, failure);
        co_return;
    }

    // The preparation may have finished just as the engine stopped or went away: nothing goes out then.
    if (co_await isCancelled()) co_return;
    if (auto self = weak.lock(); !self || !self->active_ || self->clock_ != clock) co_return;
    try {
        const auto begin = protocol::beginFrameText(clock, std::int64_t(payload.size()));
        auto announcing = send(begin);
        co_await std::move(announcing);
        const auto chunks = protocol::clipboardChunkCount(payload.size());
        // Testing for cancellation is enough here, because both places that change clock_ also
        // cancel sender_. A transfer cut off midway leaves the peer holding a partial payload
        // until its next begin or error frame.
        for (std::size_t i = 0; i < chunks; ++i) {
            if (co_await isCancelled()) co_return;
            auto sending = send(protocol::clipboardChunkText(payload, i));
            co_await std::move(sending);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellation(failure)) co_return;
        // A cancelled send may surface as some other error, which must not be reported.
        if (co_await isCancelled()) co_return;
        co_await sendFailure(weak, send, failure);
        co_return;
    }
    if (co_await isCancelled()) co_return;
    if (auto self = weak.lock(); self && self->options_.report) self->options_.report(std::nullopt);
}

void MacScreenClipboard::receive(const std::string& frame) {
    MainLoop::expectMainThread("MacScreenClipboard::receive");
    if (!active_) return;
    if (protocol::isErrorFrame(frame)) {
        // An error frame ends the open transfer even if it cannot be parsed; a payload already
        // being decoded carries on.
        incoming_.reset();
        if (const auto failure = protocol::parseErrorFrame(frame); failure && options_.report)
            options_.report(*failure);
        return;
    }
    if (protocol::isBeginFrame(frame)) return receiveBegin(frame);
    receiveChunk(frame);
}

// Suppose the host is at clock 4 with a local copy not yet polled, and the viewer announces 5. The
// poll raises the host to 5, and on that tie it keeps its own copy; without the poll, 5 would beat
// 4 and the copy would be lost.
void MacScreenClipboard::receiveBegin(const std::string& frame) {
    // A local change the watcher has not seen yet counts before the comparison.
    poll();
    // Any begin frame ends the open transfer, even a malformed or refused one, so the chunks that
    // follow a refused frame find no incoming_ and are dropped.
    incoming_.reset();
    const auto begin = protocol::parseBeginFrame(frame);
    if (!begin) return;
    // Say both sides copy at clock 3 and reach 4. The host refuses the viewer's 4, while the
    // viewer has hostWon_ false and takes the host's 4, so both end with the host's copy.
    const bool accept = clock_ < begin->clock || (clock_ == begin->clock && !options_.host && !hostWon_);
    if (!accept) return;
    sender_.cancel();
    receiver_.cancel();
    clock_ = begin->clock;
    // On the viewer this marks the value as the host's, so a second begin frame with the same
    // clock is refused.
    hostWon_ = !options_.host;
    incoming_ = Incoming{begin->clock, begin->byteCount, {}};
}

void MacScreenClipboard::receiveChunk(const std::string& frame) {
    if (!incoming_) return;
    // With 1000 bytes announced and 600 held, the decoder is told that 400 remain.
    const auto remaining = incoming_->byteCount - std::int64_t(incoming_->bytes.size());
    const auto bytes = protocol::decodeClipboardChunk(frame, remaining);
    if (!bytes) {
        incoming_.reset();
        if (options_.report) options_.report(Failure::transfer);
        return;
    }
    incoming_->bytes.insert(incoming_->bytes.end(), bytes->begin(), bytes->end());
    if (std::int64_t(incoming_->bytes.size()) < incoming_->byteCount) return;
    // Taken out and cleared before the task starts, so a stray chunk cannot add to a finished
    // payload.
    auto done = std::move(*incoming_);
    incoming_.reset();
    // Without a gatekeeper, received files are marked.
    const bool mark = options_.gatekeeper ? options_.gatekeeper() : true;
    receiver_.cancel();
    receiver_ = spawn(writeReceived(weak_from_this(), std::move(done.bytes), done.clock, mark));
}

Task<void> MacScreenClipboard::writeReceived(std::weak_ptr<MacScreenClipboard> weak, Bytes payload,
                                             std::int64_t clock, bool mark) {
    Contents::Prepared prepared;
    std::exception_ptr failure;
    try {
        std::optional<std::string> origin;
        if (mark) origin = receivedFileOrigin;
        std::function<Contents::Prepared(const Contents::Cancelled&)> work =
            [payload = std::move(payload), origin](const Contents::Cancelled& cancelled) {
                return Contents::decode(payload, origin, cancelled);
            };
        std::function<void(Contents::Prepared&)> orphan = [](Contents::Prepared& p) { p.discard(); };
        auto decoding = offMain<Contents::Prepared>(std::move(work), std::move(orphan));
        prepared = co_await std::move(decoding);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellation(failure)) co_return;
        if (co_await isCancelled()) co_return;
        if (auto self = weak.lock(); self && self->options_.report) self->options_.report(Failure::transfer);
        co_return;
    }
    auto self = weak.lock();
    const bool cancelled = co_await isCancelled();
    // The board's count is read as well as clock_, since a local copy made after the last poll has
    // not raised clock_ yet and would be overwritten.
    if (!self || cancelled || !self->active_ || self->clock_ != clock ||
        self->count_ != self->options_.board->changeCount()) {
        prepared.discard();
        co_return;
    }
    try {
        Contents::write(prepared, *self->options_.board);
    } catch (...) {
        prepared.discard();
        if (self->options_.report) self->options_.report(Failure::transfer);
        co_return;
    }
    // No wait stands between the check above and this line, so no poll can run in between. Were
    // count_ left alone, the next poll would take this write for a local copy and send it back
    // with a raised clock.
    self->count_ = self->options_.board->changeCount();
    Contents::recordWritten(*self->options_.board, prepared);
    if (self->options_.report) self->options_.report(std::nullopt);
}

}  // namespace vexa::screen
