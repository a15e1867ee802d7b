// The terminal outbox and its writer.
#include "terminal/terminal_send_queue.h"

#include "base/stage_trace.h"
#include "base/strings.h"

namespace vexa::terminal {

using protocol::TerminalFrame;
namespace frames = protocol::frames;

bool outputPausedAfter(bool paused, std::int64_t queuedBytes, std::int64_t queuedFrames) {
    if (!paused) return queuedBytes >= 655'360 || queuedFrames >= 1280;
    return !(queuedBytes < 393'216 && queuedFrames <= 767);
}

std::shared_ptr<TerminalSendQueue> TerminalSendQueue::create(Hooks hooks, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<TerminalSendQueue>(new TerminalSendQueue(std::move(hooks), std::move(clock)));
}

TerminalSendQueue::TerminalSendQueue(Hooks hooks, std::shared_ptr<Clock> clock)
    : hooks_(std::move(hooks)), clock_(std::move(clock)) {}

const TerminalSendQueue::Attachment* TerminalSendQueue::attachment(const Uuid& id) const {
    auto it = attachments_.find(id);
    return it == attachments_.end() ? nullptr : &it->second;
}

void TerminalSendQueue::addAttachment(const Uuid& attachment, bool usesOutputFlow) {
    attachments_[attachment] = Attachment{.usesOutputFlow = usesOutputFlow};
}

void TerminalSendQueue::eraseFrame(std::size_t index) {
    queuedBytes_ -= outbox_[index].estimatedSize();
    outbox_.erase(outbox_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TerminalSendQueue::removeAttachment(const Uuid& attachment) {
    for (std::size_t i = outbox_.size(); i-- > 0;)
        if (outbox_[i].hostedAttachmentID() == attachment) eraseFrame(i);
    attachments_.erase(attachment);
    wakeWriter();
}

void TerminalSendQueue::outputConsumed(const Uuid& attachment, std::int64_t bytes) {
    auto it = attachments_.find(attachment);
    // A viewer confirming more than was sent is not believed: the count stays as it was.
    if (it == attachments_.end() || bytes <= 0 || bytes > it->second.unconsumedOutput) return;
    it->second.unconsumedOutput -= bytes;
    wakeWriter();
}

void TerminalSendQueue::wakeWriter() {
    if (auto wake = std::exchange(wake_, nullptr)) wake();
}

bool TerminalSendQueue::withdrawTabCreation(const Uuid& request) {
    for (std::size_t i = 0; i < outbox_.size(); ++i)
        if (auto create = outbox_[i].as<frames::CreateTab>(); create && create->requestID == request) {
            eraseFrame(i);
            return true;
        }
    return false;
}

void TerminalSendQueue::reset() {
    writer_.cancel();
    writer_ = {};
    wake_ = nullptr;
    outbox_.clear();
    queuedBytes_ = 0;
    attachments_.clear();
}

void TerminalSendQueue::applyPause(const Uuid& id, Attachment& attachment) {
    const bool paused = outputPausedAfter(attachment.outputPaused, attachment.queuedBytes, attachment.queuedFrames);
    if (paused == attachment.outputPaused) return;
    attachment.outputPaused = paused;
    if (hooks_.outputPauseChanged) hooks_.outputPauseChanged(id, paused);
}

void TerminalSendQueue::enqueue(TerminalFrame frame) {
    if (!ready_) return;
    if (auto details = frame.as<frames::TabDetails>()) {
        for (std::size_t i = outbox_.size(); i-- > 0;)
            if (auto queued = outbox_[i].as<frames::TabDetails>(); queued && queued->tabID == details->tabID) {
                eraseFrame(i);
                break;
            }
    }
    const auto id = frame.hostedAttachmentID();
    Attachment* owner = nullptr;
    if (id) {
        auto it = attachments_.find(*id);
        if (it == attachments_.end()) return;
        owner = &it->second;
    }
    std::int64_t budgetBytesUsed = 0, budgetFramesUsed = 0;
    if (owner) {
        budgetBytesUsed = owner->queuedBytes;
        budgetFramesUsed = owner->queuedFrames;
    } else {
        budgetBytesUsed = queuedBytes_;
        budgetFramesUsed = std::int64_t(outbox_.size());
        for (const auto& [_, a] : attachments_) {
            budgetBytesUsed -= a.queuedBytes;
            budgetFramesUsed -= a.queuedFrames;
        }
    }

    std::int64_t counted = 0;
    bool merged = false;
    if (auto output = frame.as<frames::Output>(); output && !outbox_.empty()) {
        if (auto last = outbox_.back().as<frames::Output>();
            last && last->id == output->id && last->bytes.size() + output->bytes.size() <= largestMergedOutput &&
            std::int64_t(output->bytes.size()) + budgetBytesUsed <= budgetBytes) {
            Bytes joined = last->bytes;
            joined.insert(joined.end(), output->bytes.begin(), output->bytes.end());
            counted = std::int64_t(output->bytes.size());
            outbox_.back() = TerminalFrame(frames::Output{output->id, std::move(joined)});
            merged = true;
        }
    }
    if (!merged) {
        const std::int64_t size = frame.estimatedSize();
        if (size + budgetBytesUsed > budgetBytes || budgetFramesUsed > budgetFrames) {
            refuse(frame);
            return;
        }
        outbox_.push_back(std::move(frame));
        if (owner) owner->queuedFrames += 1;
        counted = size;
    }
    queuedBytes_ += counted;
    if (owner) {
        owner->queuedBytes += counted;
        applyPause(*id, *owner);
    }
    if (!writer_.isRunning()) {
        writer_ = spawn(flush(weak_from_this(), clock_));
    } else if (wake_ && !heldBack(outbox_.back())) {
        wakeWriter();
    }
}

bool TerminalSendQueue::heldBack(const TerminalFrame& frame) const {
    const auto output = frame.as<frames::Output>();
    if (!output) return false;
    const auto* a = attachment(output->id);
    return a && a->usesOutputFlow && a->unconsumedOutput + std::int64_t(output->bytes.size()) > outputWindow;
}

void TerminalSendQueue::refuse(const TerminalFrame& frame) {
    if (frame.as<frames::TabDetails>()) return;
    if (auto id = frame.hostedAttachmentID()) {
        endAttachment(*id, "screen.sharing.backpressure");
        return;
    }
    if (hooks_.failChannel) hooks_.failChannel(localized("screen.sharing.backpressure"), true);
}

void TerminalSendQueue::endAttachment(const Uuid& attachment, const std::string& reason) {
    if (!attachments_.contains(attachment)) return;
    removeAttachment(attachment);
    if (hooks_.attachmentEnded) hooks_.attachmentEnded(attachment, reason);
    enqueue(TerminalFrame(frames::Ended{attachment, reason}));
}

std::pair<std::size_t, bool> TerminalSendQueue::nextSendable() {
restart:
    std::vector<Uuid> heldBack;
    for (std::size_t i = 0; i < outbox_.size(); ++i) {
        const auto id = outbox_[i].hostedAttachmentID();
        if (!id) return {i, false};
        auto it = attachments_.find(*id);
        if (it == attachments_.end()) return {i, false};
        if (std::find(heldBack.begin(), heldBack.end(), *id) != heldBack.end()) continue;
        Attachment& a = it->second;
        if (auto output = outbox_[i].as<frames::Output>();
            output && a.usesOutputFlow && a.unconsumedOutput + std::int64_t(output->bytes.size()) > outputWindow) {
            const Duration now = clock_->continuousNow();
            if (a.outputDeadline && now >= *a.outputDeadline) {
                endAttachment(*id, "terminal.remote.display.timeout");
                goto restart;
            }
            if (!a.outputDeadline) a.outputDeadline = now + stallLimit;
            heldBack.push_back(*id);
            continue;
        }
        a.outputDeadline.reset();
        return {i, false};
    }
    return {0, true};
}

Task<void> TerminalSendQueue::flush(std::weak_ptr<TerminalSendQueue> weak, std::shared_ptr<Clock> clock) {
    for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
        if (self->outbox_.empty()) {
            self->writer_ = {};
            co_return;
        }
        const auto [index, wait] = self->nextSendable();
        if (wait) {
            // Held back: looked at again after the wait, or at once when something that can end it happens
            // (a confirmation, a frame that may leave, an attachment gone).
            Clock* timer = clock.get();
            std::function<void(Resolver<void>)> rest = [weak, timer](Resolver<void> resolver) {
                auto stop = timer->schedule(heldBackWait, [resolver] { resolver.resolve(); });
                resolver.setOnCancel([stop] { MainLoop::post(stop); });
                if (auto queue = weak.lock())
                    queue->wake_ = [resolver, stop] {
                        if (resolver.resolve()) stop();
                    };
            };
            self.reset();
            try {
                co_await suspendWith<void>(std::move(rest));
            } catch (const CancellationError&) {
                co_return;
            }
            if (auto queue = weak.lock()) queue->wake_ = nullptr;
            continue;
        }
        TerminalFrame frame = self->outbox_[index];
        self->eraseFrame(index);
        if (auto details = frame.as<frames::TabDetails>()) {
            if (!self->hooks_.sharesTabDetails || !self->hooks_.sharesTabDetails(details->tabID)) continue;
        }
        std::int64_t remembered = 0;
        const auto id = frame.hostedAttachmentID();
        if (id) {
            if (auto it = self->attachments_.find(*id); it != self->attachments_.end()) {
                Attachment& a = it->second;
                if (auto output = frame.as<frames::Output>(); output && a.usesOutputFlow) {
                    remembered = std::int64_t(output->bytes.size());
                    a.unconsumedOutput += remembered;
                }
                a.queuedBytes -= frame.estimatedSize();
                a.queuedFrames -= 1;
                self->applyPause(*id, a);
            }
        }
        std::optional<Uuid> creation;
        if (auto create = frame.as<frames::CreateTab>()) creation = create->requestID;
        if (stagetrace::enabled()) {
            if (frame.as<frames::Output>()) stagetrace::mark("queue.send-output");
            else if (frame.as<frames::Input>()) stagetrace::mark("queue.send-input");
        }
        auto send = self->hooks_.send;
        self.reset();
        bool taken = false;
        std::exception_ptr failure;
        try {
            Task<bool> sending = send(std::move(frame));
            taken = co_await std::move(sending);
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        self = weak.lock();
        if (!self) co_return;
        if (failure) {
            if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
            const bool recoverable = self->hooks_.isRecoverable && self->hooks_.isRecoverable(failure);
            const std::string message = self->hooks_.describe ? self->hooks_.describe(failure) : std::string();
            if (self->hooks_.failChannel) self->hooks_.failChannel(message, recoverable);
            co_return;
        }
        if (!taken) {
            if (id && remembered > 0)
                if (auto it = self->attachments_.find(*id); it != self->attachments_.end())
                    it->second.unconsumedOutput = std::max<std::int64_t>(0, it->second.unconsumedOutput - remembered);
            if (creation && self->hooks_.tabCreationRefused) self->hooks_.tabCreationRefused(*creation);
        }
    }
}

}  // namespace vexa::terminal
