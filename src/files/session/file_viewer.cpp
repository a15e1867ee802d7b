/*
 * Runs the browsing side's file operations over one connection, one operation at a time.
 * beginOperation claims the only slot; submitBatch then gives each request a random id, queues the
 * batch in waiting_ and spawns sendBatch, which sends the requests as room allows and then watches
 * for silence. takeResponse matches answers by id, and finishBatch settles the batch, which
 * resumes or feeds collectBatch. list, download and sendContents are built on these steps and pass
 * through endOperation so that the slot is freed. The coroutines hold the viewer weakly and look
 * again after a suspension whether it, the operation or the batch still stands.
 */
#include "files/session/file_viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/main_loop.h"
#include "base/unicode.h"
#include "files/host/received_file_mark.h"
#include "files/protocol/file_names.h"
#include "files/session/download_file.h"
#include "files/session/file_frames.h"
#include "files/session/file_returns.h"
#include "files/session/file_sharing_policy.h"
#include "session/session_transport.h"

namespace vexa::files {

using session::FeatureHost;
using session::Phase;
using Request = FileTransferRequest;
using Response = FileTransferResponse;
using RK = FileTransferRequest::Kind;
using SK = FileTransferResponse::Kind;

namespace {

[[noreturn]] void fail(FileTransferFailure which) { throw FileTransferError(which); }

// Ends an operation after its last step: cancelled when it failed, and the error passed on, or completed.
void endOperation(const std::weak_ptr<FileViewer>& weak, const Uuid& operation, std::exception_ptr error) {
    auto self = weak.lock();
    if (error) {
        // Unlike completeOperation, this can also send the host a cancel frame. If the operation
        // was already cancelled, its id no longer matches and the call does nothing, so the host
        // is not told twice.
        if (self) self->cancelOperation(operation);
        std::rethrow_exception(error);
    }
    if (self) self->completeOperation(operation);
}

}  // namespace

// One batch from submission to outcome. The waiting list, the sending task and the caller share
// it, so a settled batch can leave waiting_ and still hold its result for a caller that has not
// asked yet.
struct FileViewer::PendingBatch {
    // Maps the id of each request without an answer, sent or not, to its position. An answer
    // erases its entry, so an empty map means the batch is complete, and a repeated answer finds
    // nothing.
    std::map<Uuid, std::size_t> indices;
    // One slot per request, filled in whatever order the answers arrive, so the caller gets them
    // in request order.
    std::vector<std::optional<Response>> responses;
    // A write's data is dropped once its frame is written; `lengths` keeps its size for the progress.
    std::vector<Request> requests;
    std::vector<std::size_t> lengths;
    std::vector<Uuid> ids;
    Uuid grant;
    Uuid operation;
    // The paired peer when the batch was made; none when there was none, and no answer is taken.
    std::optional<std::string> pairedPeer;
    // The transfer's progress at the start of this batch. While it is unset, answers to the batch
    // publish no progress.
    std::optional<FileTransferProgress> startingProgress;
    // Bytes answered within this batch alone, counted on top of startingProgress.
    std::int64_t acknowledged = 0;
    // Requests handed to the transport, in order.
    std::size_t released = 0;
    // A list of its requests is still on its way into the channel (which may have to wait for room).
    bool sending = false;
    // Set at creation, after each list is sent and on answers to either waiting batch; the
    // watchdog in sendBatch measures silence from here.
    Duration lastActivity{};
    Duration lastProgressUpdate{};
    std::optional<Resolver<std::vector<Response>>> continuation;
    // The outcome of a batch that settled before its caller waited for it.
    bool settled = false;
    std::vector<Response> result;
    std::exception_ptr error;
    TaskHandle task;
    // The sending task, waiting for answers to make room.
    std::optional<Resolver<void>> room;

    // `indices` also counts requests not yet sent, so those are taken off. With 10 requests, 6
    // released and 2 answered, 8 entries remain, 4 of them unsent, which leaves 4 unanswered.
    std::size_t unanswered() const { return indices.size() - (requests.size() - released); }
    // The first outcome wins and later ones are ignored. A waiting caller is resumed through its
    // resolver, which is taken out of the batch first; otherwise the outcome is stored for
    // collectBatch to pick up.
    void settle(std::vector<Response> responses, std::exception_ptr failure) {
        if (settled) return;
        settled = true;
        if (continuation) {
            auto c = std::move(*continuation);
            continuation.reset();
            if (failure) c.reject(failure);
            else c.resolve(std::move(responses));
            return;
        }
        result = std::move(responses);
        error = failure;
    }
};

FileViewer::FileViewer(Tag, FeatureHost& session) : model_(session.weakHost()) {}

FileViewer::~FileViewer() {
    for (auto& batch : waiting_) batch->task.cancel();
}

std::shared_ptr<FileViewer> FileViewer::create(FeatureHost& session) {
    return std::make_shared<FileViewer>(Tag{}, session);
}

Clock& FileViewer::clock() const { return *clockOf(model_); }

std::shared_ptr<SerialQueue> FileViewer::writeQueue() {
    if (!writeQueue_) writeQueue_ = std::make_shared<SerialQueue>("dev.quenmor.vexa.files.download");
    return writeQueue_;
}

// Yields a fingerprint only on the connecting side of a connected, non-guest session whose
// signaling keys are present. pairedPeer narrows this to registered peers.
std::optional<std::string> FileViewer::connectedPeer() const {
    auto m = model();
    if (!m || m->sessionPhase() != Phase::connected || m->isGuestSession() || !m->isConnectingToPeer().get() ||
        !m->signalingKeys())
        return std::nullopt;
    return m->signalingKeys()->peer.fingerprint;
}

std::optional<std::string> FileViewer::pairedPeer() const {
    auto peer = connectedPeer();
    if (!peer || !model()->registeredFingerprints().contains(*peer)) return std::nullopt;
    return peer;
}

bool FileViewer::isPairedViewer() const { return pairedPeer().has_value(); }

std::shared_ptr<UserDefaults> FileViewer::preferences() const {
    auto m = model();
    return m ? m->cloudPreferences() : nullptr;
}

// --- the permission and responses -----------------------------------------------------------------

void FileViewer::announceCapabilities() {
    // The lambda captures nothing and takes the weak pointer as a parameter: a coroutine's
    // parameters are copied into its frame, while captures would die with the closure when this
    // method returns.
    auto send = [](std::weak_ptr<FileViewer> weak) -> Task<void> {
        std::weak_ptr<FeatureHost> model;
        {
            // The inner block drops the strong reference before the send, so a send that has to
            // wait does not keep the viewer alive.
            auto self = weak.lock();
            if (!self || !self->isPairedViewer()) co_return;
            model = self->model_;
        }
        std::vector<FileTransferFrame> list{FileTransferFrame{frames::PresentationSupported{true, true}}};
        co_await sendQuietly(model, std::move(list));
        {
            // The connection may have changed during the first send, so pairing is checked again.
            // The second frame goes out only when the session's role is mac.
            auto self = weak.lock();
            auto m = self ? self->model() : nullptr;
            if (!m || !self->isPairedViewer() || m->sessionRole() != session::Role::mac) co_return;
        }
        std::vector<FileTransferFrame> returns{FileTransferFrame{frames::FileReturn{MacFileReturns::supportedFrame()}}};
        co_await sendQuietly(model, std::move(returns));
    };
    spawn(send(weak_from_this()));
}

void FileViewer::takePermission(const frames::Permission& f) {
    // The grant is empty until the first permission after creation or a reset, so capabilities go
    // out once per connection. This test has to come before the new grant is stored below.
    if (!grant.get()) announceCapabilities();
    std::vector<SharedFileRoot> candidates;
    if (f.access != FileTransferAccess::off) {
        // The frame's own folder comes first and at most 11 additional ones follow, 12 in all. The
        // order matters: beginOperation uses the first folder when the caller names none.
        candidates.push_back({f.grant, f.name, f.terminalPathRoots});
        if (f.additionalFolders)
            for (std::size_t n = 0; n < f.additionalFolders->size() && n < maximumSharedFolders - 1; ++n)
                candidates.push_back((*f.additionalFolders)[n]);
    }
    std::vector<SharedFileRoot> taken;
    for (auto& root : candidates) {
        // A folder under the terminal image grant's id is dropped, as is a second one under an id
        // already taken, so an id in sharedFolders names exactly one folder.
        if (f.terminalImageGrant == root.grant) continue;
        if (std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.grant == root.grant; })) continue;
        // Names are cut to 255 characters. Only the first 4 terminal paths are looked at, and
        // those that are not absolute are dropped: of 5 paths with the second one relative, 3 are
        // kept and the fifth is never examined.
        SharedFileRoot kept{root.grant, std::string(leadingCharacters(root.name, 255)), std::vector<std::string>{}};
        if (root.terminalPaths)
            for (std::size_t n = 0; n < root.terminalPaths->size() && n < 4; ++n)
                if (absolutePathComponents((*root.terminalPaths)[n]))
                    kept.terminalPaths->push_back((*root.terminalPaths)[n]);
        taken.push_back(std::move(kept));
    }
    const bool returning = returningGrant && operationGrant_ == returningGrant();
    // A running operation survives a new permission only if its grant still stands. The image
    // grant, the preview download and the returning grant are tested separately because they are
    // not among the shared folders.
    if (operation_ && operationGrant_ && !returning && operationGrant_ != f.terminalImageGrant &&
        operationGrant_ != previewDownload_ &&
        std::none_of(taken.begin(), taken.end(), [&](const auto& t) { return t.grant == *operationGrant_; }))
        cancelOperation(*operation_);
    grant.set(f.grant);
    // Access counts as off when no folder was kept, whatever level the frame names, so viewers of
    // this value never see access without a folder.
    access.set(taken.empty() ? FileTransferAccess::off : f.access);
    terminalImageGrant.set(f.terminalImageGrant);
    sharedFolders.set(taken);
    terminalHome.set(!taken.empty() && f.terminalHome && absolutePathComponents(*f.terminalHome) ? f.terminalHome
                                                                                                 : std::nullopt);
}

void FileViewer::advanceProgress(const FileTransferProgress& next) {
    const auto& now = progress.get();
    // Within one transfer, recognised by direction and total, progress never moves back. Answers
    // to the following batch can publish a higher value before the transfer's coroutine resumes
    // and reports the end of the batch before it.
    if (now && now->direction == next.direction && now->totalBytes == next.totalBytes &&
        now->transferredBytes > next.transferredBytes)
        return;
    progress.set(next);
}

void FileViewer::takeResponse(frames::Response f) {
    std::shared_ptr<PendingBatch> batch;
    std::map<Uuid, std::size_t>::iterator it;
    // Both waiting batches are searched. An id found in neither, such as one from a finished batch
    // or one already answered, is ignored.
    for (const auto& b : waiting_)
        if (it = b->indices.find(f.id); it != b->indices.end()) {
            batch = b;
            break;
        }
    // The answer counts only while the connected peer is the one the batch was made for. The test
    // for a missing pairedPeer is needed: with no peer on either side, the two empty values would
    // compare equal.
    if (!batch || !batch->pairedPeer || connectedPeer() != batch->pairedPeer) return;
    const std::size_t index = it->second;
    batch->indices.erase(it);
    if (f.body.kind == SK::failure) {
        // One failed request ends its whole batch, and the answers collected so far are dropped.
        // Answers still on their way find no batch afterwards.
        finishBatch(batch, {}, std::make_exception_ptr(FileTransferError::remote(f.body.text)));
        return;
    }
    const auto& body = batch->responses[index].emplace(std::move(f.body));
    // Any answer shows the host at work, also for the batch queued behind this one.
    const Duration now = clock().continuousNow();
    for (const auto& b : waiting_) b->lastActivity = now;
    if (!batch->indices.empty()) {
        // An answer makes room under the limit for unanswered requests. The last answer of a batch
        // does not pass here; finishBatch wakes the senders for it.
        wakeSenders();
        if (!batch->startingProgress) return;
        const auto& start = *batch->startingProgress;
        // -1 marks an answer that moves no bytes. A read counts what arrived; a write counts its
        // saved length, because its data was given up when the frame was built.
        std::int64_t length = -1;
        const auto& request = batch->requests[index];
        if (request.kind == RK::read && body.kind == SK::chunk) length = std::int64_t(body.data.size());
        if (request.kind == RK::write && body.kind == SK::ok) length = std::int64_t(batch->lengths[index]);
        // Keeps the published value within the total. With a total of 100, a start of 60 and 30
        // acknowledged, an answer of 20 would make 50 where only 40 remain, so it is not counted.
        if (length < 0 || length > std::int64_t(chunkSize) ||
            batch->acknowledged + length > start.totalBytes - start.transferredBytes)
            return;
        batch->acknowledged += length;
        // Publishing is held to one update per progressInterval. Bytes of skipped updates stay in
        // `acknowledged` and show up in the next one.
        if (batch->lastActivity - batch->lastProgressUpdate >= progressInterval) {
            advanceProgress(
                FileTransferProgress{start.direction, start.transferredBytes + batch->acknowledged, start.totalBytes});
            batch->lastProgressUpdate = batch->lastActivity;
        }
        return;
    }
    std::vector<Response> responses;
    responses.reserve(batch->responses.size());
    // Each slot holds a value here: an entry leaves `indices` only when its slot is filled or when
    // the batch fails and returns above.
    for (auto& r : batch->responses) responses.push_back(std::move(*r));
    // The batch behind this one counts its progress from where this one ends, and its interval from now:
    // made long before, it would otherwise publish at the instant this one last did.
    if (batch->startingProgress && waiting_.size() > 1 && waiting_[1]->operation == batch->operation &&
        !waiting_[1]->startingProgress) {
        // Summed again from the responses, because `acknowledged` lacks the last answer, which
        // skips the branch above. A batch that completes while another is still ahead of it has no
        // starting point and does not get here.
        auto next = *batch->startingProgress;
        for (std::size_t n = 0; n < responses.size(); ++n) {
            const auto& request = batch->requests[n];
            if (request.kind == RK::read && responses[n].kind == SK::chunk)
                next.transferredBytes += std::int64_t(responses[n].data.size());
            if (request.kind == RK::write && responses[n].kind == SK::ok)
                next.transferredBytes += std::int64_t(batch->lengths[n]);
        }
        next.transferredBytes = std::min(next.transferredBytes, next.totalBytes);
        waiting_[1]->startingProgress = next;
        waiting_[1]->lastProgressUpdate = now;
    }
    finishBatch(batch, std::move(responses), nullptr);
}

void FileViewer::finishBatch(const std::shared_ptr<PendingBatch>& batch, std::vector<Response> responses,
                             std::exception_ptr error) {
    auto it = std::find(waiting_.begin(), waiting_.end(), batch);
    // A batch that already left the list has its outcome, so calling this twice for one batch has
    // no effect.
    if (it == waiting_.end()) return;
    // The copy keeps the batch alive past the erase, even if the reference names the erased
    // element itself. Erasing before cancelling matters too: the sending task wakes, finds its
    // batch no longer waiting and ends without reporting a second outcome.
    auto held = *it;
    waiting_.erase(it);
    held->task.cancel();
    held->task = {};
    held->settle(std::move(responses), error);
    // The finished batch may have held back the one behind it, which can now send.
    wakeSenders();
}

bool FileViewer::isWaiting(const std::shared_ptr<PendingBatch>& batch) const {
    return std::find(waiting_.begin(), waiting_.end(), batch) != waiting_.end();
}

// With 200 requests unanswered in the batch ahead and 20 in this one, 36 more may go out under the
// limit of 256.
std::size_t FileViewer::releaseRoom(const std::shared_ptr<PendingBatch>& batch) const {
    std::size_t unanswered = 0;
    for (const auto& b : waiting_) {
        if (b == batch) break;
        // Requests carry no position: a batch behind another goes out only after all of that one.
        if (b->released < b->requests.size() || b->sending) return 0;
        unanswered += b->unanswered();
    }
    unanswered += batch->unanswered();
    // The comparison comes first because the unsigned subtraction would wrap around once the limit
    // is exceeded.
    return unanswered >= maximumUnansweredRequests ? 0 : maximumUnansweredRequests - unanswered;
}

void FileViewer::wakeSenders() {
    for (const auto& b : waiting_)
        if (b->room) {
            // Each resolver is taken out before it is resolved. Waking is only a hint: sendBatch
            // works out its room again and may wait once more, so an extra call costs no more than
            // a recount.
            auto r = std::move(*b->room);
            b->room.reset();
            r.resolve();
        }
}

void FileViewer::cancelOperation(const Uuid& id) {
    // A late call for an operation that has ended must not touch the one that followed it.
    if (operation_ != id) return;
    operation_.reset();
    operationGrant_.reset();
    progress.set(std::nullopt);
    // The loop runs over a copy because finishBatch erases from waiting_.
    for (auto batches = waiting_; const auto& batch : batches)
        finishBatch(batch, {}, std::make_exception_ptr(CancellationError()));
    if (!grant.get() || !isPairedViewer()) return;
    std::vector<FileTransferFrame> list{FileTransferFrame{frames::Cancel{id}}};
    spawn(sendQuietly(model_, std::move(list)));
}

void FileViewer::reset() {
    // The grant is cleared before the operation is cancelled, so cancelOperation ends it locally
    // and sends no cancel frame over a connection that is being reset.
    grant.set(std::nullopt);
    if (operation_) cancelOperation(*operation_);
    access.set(FileTransferAccess::off);
    terminalImageGrant.set(std::nullopt);
    terminalHome.set(std::nullopt);
    sharedFolders.set({});
    endPresentations();
}

// --- operations -------------------------------------------------------------------------------------

Task<void> FileViewer::waitForTurn(std::weak_ptr<FileViewer> weak, Duration limit) {
    // Polls until the slot is free but does not reserve it. A caller should go on to
    // beginOperation without suspending, or another operation may take the slot first;
    // beginOperation then fails as busy.
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = clockOf(self->model_);
    else clock = Clock::system();
    const Duration deadline = clock->continuousNow() + limit;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || !self->operation_) co_return;
        }
        // The deadline is tested after the slot, so a limit of zero still succeeds when nothing is
        // running.
        if (clock->continuousNow() >= deadline) fail(FileTransferFailure::busy);
        co_await sleepFor(*clock, turnPollInterval);
    }
}

Uuid FileViewer::beginOperation(OperationKind kind, std::optional<Uuid> wanted) {
    // Every refusal is thrown before the operation members are set, so a failed call leaves the
    // slot free.
    if (operation_) fail(FileTransferFailure::busy);
    if (!isPairedViewer()) fail(FileTransferFailure::unavailable);
    Uuid chosen;
    if (kind == OperationKind::terminalImage) {
        auto m = model();
        if (!terminalImageGrant.get() || !m || !m->terminalGrant().viewerTerminalInputAllowed().get())
            fail(FileTransferFailure::terminalImagesUnsupported);
        // A terminal image always goes under the announced image grant; the grant the caller
        // passed is not looked at.
        chosen = *terminalImageGrant.get();
    } else {
        const auto& roots = sharedFolders.get();
        if (!wanted && roots.empty()) fail(FileTransferFailure::unavailable);
        chosen = wanted ? *wanted : roots.front().grant;
        // An offered file's download reads under its request's id, which is no shared root.
        const bool known = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.grant == chosen; }) ||
                           (kind == OperationKind::read && wanted &&
                            (wanted == previewDownload_ || (returningGrant && wanted == returningGrant())));
        // Writing needs a listed folder and read-write access. A preview or returning grant is
        // accepted only for a read that names it explicitly.
        if (!known || (kind == OperationKind::write && access.get() != FileTransferAccess::readWrite))
            fail(FileTransferFailure::unavailable);
    }
    operationGrant_ = chosen;
    operation_ = Uuid::random();
    return *operation_;
}

void FileViewer::completeOperation(const Uuid& id) {
    // Like cancelOperation, this ignores an id that is no longer current. It sends nothing to the
    // host.
    if (operation_ != id) return;
    operation_.reset();
    operationGrant_.reset();
    progress.set(std::nullopt);
}

Task<std::vector<FileTransferResponse>> FileViewer::requestBatch(std::weak_ptr<FileViewer> weak,
                                                                 std::vector<FileTransferRequest> requests,
                                                                 Uuid operation) {
    co_await checkCancellation();
    {
        auto self = weak.lock();
        // Stricter than submitBatch: nothing else may be waiting, so a single request such as an
        // open or a finish never overlaps a batch of chunks.
        if (!self || self->operation_ != operation || !self->waiting_.empty() || !self->operationGrant_ ||
            !self->model())
            throw CancellationError();
    }
    auto batch = submitBatch(weak, std::move(requests), operation);
    auto collecting = collectBatch(weak, std::move(batch), operation);
    auto responses = co_await std::move(collecting);
    co_return responses;
}

std::shared_ptr<FileViewer::PendingBatch> FileViewer::submitBatch(std::weak_ptr<FileViewer> weak,
                                                                  std::vector<FileTransferRequest> requests,
                                                                  Uuid operation) {
    auto self = weak.lock();
    // One batch may be waiting already, but not two. This check and the size check below throw
    // before anything is queued.
    if (!self || self->operation_ != operation || self->waiting_.size() > 1 || !self->operationGrant_ || !self->model())
        throw CancellationError();
    if (requests.empty() || requests.size() > maximumBatch) fail(FileTransferFailure::invalidResponse);
    auto transport = self->model()->transport();
    auto batch = std::make_shared<PendingBatch>();
    for (std::size_t n = 0; n < requests.size(); ++n) {
        batch->ids.push_back(Uuid::random());
        batch->indices[batch->ids.back()] = n;
        // The size is saved now because sendBatch moves the data out of the request.
        batch->lengths.push_back(requests[n].data.size());
    }
    batch->responses.resize(requests.size());
    batch->requests = std::move(requests);
    batch->grant = *self->operationGrant_;
    batch->operation = operation;
    batch->pairedPeer = self->pairedPeer();
    // A batch made behind another takes its starting point when that one completes.
    if (self->waiting_.empty()) batch->startingProgress = self->progress.get();
    batch->lastActivity = batch->lastProgressUpdate = self->clock().continuousNow();
    self->sentBatchSizes_.push_back(batch->requests.size());
    // The batch has to be in waiting_ before its task is spawned, because sendBatch gives up at
    // once on a batch that is not waiting.
    self->waiting_.push_back(batch);
    auto sending = sendBatch(weak, batch, std::move(transport));
    batch->task = spawn(std::move(sending));
    return batch;
}

Task<std::vector<FileTransferResponse>> FileViewer::collectBatch(std::weak_ptr<FileViewer> weak,
                                                                 std::shared_ptr<PendingBatch> batch, Uuid operation) {
    co_await checkCancellation();
    std::vector<Response> responses;
    // While a transfer is busy with its previous batch, this one may already have finished. Its
    // stored outcome is then used without suspending.
    if (batch->settled) {
        if (batch->error) std::rethrow_exception(batch->error);
        responses = std::move(batch->result);
    } else {
        auto start = [weak, batch, operation](Resolver<std::vector<Response>> resolver) {
            // Cancelling the caller ends the whole operation, including a batch queued behind this
            // one. It is posted to the main loop because cancelOperation settles this very
            // resolver and should not run inside its cancel callback.
            resolver.setOnCancel([weak, operation] {
                MainLoop::post([weak, operation] {
                    if (auto s = weak.lock()) s->cancelOperation(operation);
                });
            });
            batch->continuation = resolver;
        };
        responses = co_await suspendWith<std::vector<Response>>(std::move(start));
    }
    // The caller may have been cancelled, or the operation ended, between the last answer and this
    // point. The responses are then withheld even though they are complete.
    if (co_await isCancelled()) throw CancellationError();
    auto self = weak.lock();
    if (!self || self->operation_ != operation) throw CancellationError();
    co_return responses;
}

Task<void> FileViewer::sendBatch(std::weak_ptr<FileViewer> weak, std::shared_ptr<PendingBatch> batch,
                                 std::shared_ptr<session::SessionTransport> transport) {
    std::shared_ptr<Clock> clock;
    {
        auto self = weak.lock();
        if (!self || !self->isWaiting(batch)) co_return;
        clock = clockOf(self->model_);
    }
    // The first phase hands out all requests, pausing when the limit is reached; the second phase,
    // further down, only watches for silence.
    while (batch->released < batch->requests.size()) {
        std::size_t room = 0;
        {
            auto self = weak.lock();
            if (!self || !self->isWaiting(batch)) co_return;
            room = self->releaseRoom(batch);
        }
        const std::size_t left = batch->requests.size() - batch->released;
        // Waits until there is room for a full list or for all that is left, so requests do not
        // trickle out one by one as single answers arrive.
        if (room < std::min(left, framesPerList)) {
            // Only a batch behind another waits here: the one in front always has room once the batch
            // before it is complete, and its watchdog ends a transfer whose host stopped answering.
            auto wait = suspendWith<void>([batch](Resolver<void> r) { batch->room = r; });
            try {
                co_await std::move(wait);
            } catch (const CancellationError&) {
                // When finishBatch caused the cancellation, the batch has already left the list
                // and this is skipped. Only a cancellation from elsewhere has to settle it here.
                if (auto self = weak.lock(); self && self->isWaiting(batch))
                    self->finishBatch(batch, {}, std::make_exception_ptr(CancellationError()));
                co_return;
            }
            continue;
        }
        const std::size_t count = std::min(room, left);
        std::vector<FileTransferFrame> list;
        list.reserve(count);
        for (std::size_t n = batch->released; n < batch->released + count; ++n) {
            // A write's bytes go with its frame; the request keeps the rest for its answer.
            Bytes data = std::exchange(batch->requests[n].data, {});
            // Copied after the data was taken out, so the copy does not duplicate the payload.
            FileTransferRequest body = batch->requests[n];
            body.data = std::move(data);
            list.push_back({frames::Request{batch->grant, batch->operation, batch->ids[n], std::move(body)}});
        }
        // Raised before the send suspends, because answers can arrive meanwhile. With 4 requests,
        // one answer and `released` still 0, unanswered() would compute 3 - 4 and wrap around.
        batch->released += count;
        // All requests may count as released while the channel still holds some back. This flag
        // keeps the batch behind from overtaking them.
        batch->sending = true;
        std::exception_ptr sendError;
        bool cancelled = false;
        try {
            auto wire = co_await encodeFrames(std::move(list));
            co_await transport->sendFileFrame(std::move(wire));
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
            sendError = std::current_exception();
        }
        // Cleared on success, failure and cancellation alike, which is why the handlers above only
        // record what happened. A batch behind this one may now start.
        batch->sending = false;
        if (auto self = weak.lock()) self->wakeSenders();
        if (cancelled) co_return;
        if (sendError) {
            if (auto self = weak.lock(); self && self->isWaiting(batch)) self->finishBatch(batch, {}, sendError);
            co_return;
        }
        // The clock for silence starts again here, so time spent waiting for the channel is not
        // held against the host.
        batch->lastActivity = clock->continuousNow();
    }
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || !self->isWaiting(batch)) co_return;
        }
        // With activity at 100 s and the time now 130 s, this sleeps 15 s. If an answer came at
        // 140 s, waking at 145 s finds only 5 s of silence, and the next sleep lasts 40 s.
        const Duration wake = batch->lastActivity + batchInactivityLimit - clock->continuousNow();
        try {
            co_await sleepFor(*clock, std::max(wake, Duration::zero()));
        } catch (const CancellationError&) {
            if (auto self = weak.lock(); self && self->isWaiting(batch))
                self->finishBatch(batch, {}, std::make_exception_ptr(CancellationError()));
            co_return;
        }
        if (clock->continuousNow() - batch->lastActivity < batchInactivityLimit) continue;
        if (auto self = weak.lock(); self && self->isWaiting(batch))
            self->finishBatch(batch, {}, std::make_exception_ptr(FileTransferError(FileTransferFailure::timeout)));
        co_return;
    }
}

Task<FileTransferResponse> FileViewer::request(std::weak_ptr<FileViewer> weak, FileTransferRequest body,
                                               Uuid operation) {
    std::vector<Request> one{std::move(body)};
    auto responses = co_await requestBatch(weak, std::move(one), operation);
    if (responses.empty()) fail(FileTransferFailure::invalidResponse);
    co_return std::move(responses.front());
}

Task<std::vector<FileTransferEntry>> FileViewer::list(std::weak_ptr<FileViewer> weak, std::vector<std::string> path,
                                                      std::optional<Uuid> grant) {
    Uuid operation;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        operation = self->beginOperation(OperationKind::read, grant);
    }
    std::vector<FileTransferEntry> entries;
    std::exception_ptr error;
    try {
        std::int64_t offset = 0;
        for (;;) {
            auto ask = Request::list(path, offset);
            auto page = co_await request(weak, std::move(ask), operation);
            if (page.kind != SK::listing) fail(FileTransferFailure::invalidResponse);
            // Names and sizes come from the peer. A single unacceptable entry fails the whole
            // listing instead of being left out.
            for (const auto& e : page.entries)
                if (!isValidFileName(e.name) || e.size < 0) fail(FileTransferFailure::invalidResponse);
            entries.insert(entries.end(), page.entries.begin(), page.entries.end());
            if (entries.size() > maximumFolderEntries) fail(FileTransferFailure::tooManyEntries);
            if (!page.next) break;
            // The next position has to grow, so a host cannot keep the loop going: after offset
            // 500, a next position of 500 ends the listing with an error.
            if (*page.next > maximumListingPosition || *page.next <= offset) fail(FileTransferFailure::tooManyEntries);
            offset = *page.next;
        }
    } catch (...) {
        // The error is kept so that success and failure both leave through endOperation, which
        // frees the slot and then throws it again.
        error = std::current_exception();
    }
    endOperation(weak, operation, error);
    co_return std::move(entries);
}

Task<void> FileViewer::download(std::weak_ptr<FileViewer> weak, std::vector<std::string> path,
                                std::optional<Uuid> grant, std::string destination, std::optional<std::int64_t> limit) {
    // Written chunks may wait for the disk up to two batches' worth; a slower disk holds the transfer back.
    constexpr std::size_t writeAhead = 2 * maximumBatch * chunkSize;
    Uuid operation;
    std::string rootName;
    std::shared_ptr<SerialQueue> queue;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        operation = self->beginOperation(OperationKind::read, grant);
        // The name stays empty when the grant is not a shared folder, as with a preview download.
        for (const auto& r : self->sharedFolders.get())
            if (r.grant == self->operationGrant_) rootName = r.name;
        queue = self->writeQueue();
    }
    std::unique_ptr<DownloadFile> file;
    std::exception_ptr error;
    try {
        auto open = Request::openRead(path);
        auto opened = co_await request(weak, std::move(open), operation);
        if (opened.kind != SK::opened || opened.size < 0) fail(FileTransferFailure::invalidResponse);
        if (limit && opened.size > *limit) fail(FileTransferFailure::previewTooLarge);
        const std::int64_t size = opened.size;
        // The file is created only after the host has opened its side and the size has passed the
        // limit, so a refused download does not touch the destination.
        file = std::make_unique<DownloadFile>(queue, destination);
        if (auto self = weak.lock())
            self->progress.set(FileTransferProgress{FileTransferProgress::Direction::download, 0, size});
        std::int64_t received = 0;
        // The next batch is asked for while the current one is answered, counted as if every chunk
        // came full; short chunks only add a batch at the end.
        std::int64_t asked = 0;
        auto readBatch = [&](std::int64_t from) {
            const std::int64_t missing = size - from;
            // Rounds up to whole chunks: 1 byte or exactly one chunk gives 1 request, one byte
            // more gives 2. `missing` has to be at least 1, which the callers check before
            // calling.
            const auto count =
                std::min<std::int64_t>((missing - 1) / std::int64_t(chunkSize) + 1, std::int64_t(maximumBatch));
            asked = std::min(size, from + count * std::int64_t(chunkSize));
            std::vector<Request> reads(std::size_t(count), Request::of(RK::read));
            return submitBatch(weak, std::move(reads), operation);
        };
        // An empty file needs no reads and goes straight to the finish request.
        std::shared_ptr<PendingBatch> current = size > 0 ? readBatch(0) : nullptr;
        while (current) {
            // Submitted before the current batch is collected, so two batches are under way. The
            // current one must already be in the list, as the host tells reads apart only by their
            // order.
            auto next = asked < size ? readBatch(asked) : nullptr;
            auto collecting = collectBatch(weak, std::move(current), operation);
            auto chunks = co_await std::move(collecting);
            std::vector<Bytes> pieces;
            pieces.reserve(chunks.size());
            for (auto& c : chunks) {
                // An empty chunk is refused because it would bring `received` no further and the
                // loop could ask forever. A chunk beyond the announced size is refused as well.
                if (c.kind != SK::chunk || c.data.empty() || c.data.size() > chunkSize ||
                    std::int64_t(c.data.size()) > size - received)
                    fail(FileTransferFailure::invalidResponse);
                received += std::int64_t(c.data.size());
                pieces.push_back(std::move(c.data));
            }
            file->append(std::move(pieces));
            if (auto self = weak.lock())
                self->advanceProgress(FileTransferProgress{FileTransferProgress::Direction::download, received, size});
            co_await file->drained(writeAhead);
            current = std::move(next);
            // Makes up for short chunks. If 3 full chunks were asked for and one came half full,
            // `asked` has reached the size but half a chunk is missing, so one more read goes out.
            if (!current && received < size) current = readBatch(received);
        }
        auto end = Request::of(RK::finish);
        auto finished = co_await request(weak, std::move(end), operation);
        if (finished.kind != SK::ok) fail(FileTransferFailure::invalidResponse);
        // Closing is part of the transfer: an error here still counts as a failed download and
        // takes the path that discards the file.
        co_await file->close();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A failure from the file's creation on leaves no file: discarding removes it.
        file.reset();
        endOperation(weak, operation, error);
    }
    // Marked only after the file is closed and complete, and while the operation still holds the
    // slot.
    if (marksReceivedFiles(weak)) {
        const auto from = receivedOrigin(weak, rootName, path);
        markReceivedPath(destination, from.origin, from.referrer);
    }
    endOperation(weak, operation, nullptr);
}

bool FileViewer::marksReceivedFiles(const std::weak_ptr<FileViewer>& weak) {
    auto self = weak.lock();
    auto m = self ? self->model() : nullptr;
    // With the viewer or its model gone, the setting cannot be read and the file is marked.
    return !m || checksReceivedFiles(*m);
}

FileViewer::ReceivedOrigin FileViewer::receivedOrigin(const std::weak_ptr<FileViewer>& weak, std::string_view rootName,
                                                     const std::vector<std::string>& path) {
    auto self = weak.lock();
    auto m = self ? self->model() : nullptr;
    const std::string fingerprint = m && m->signalingKeys() ? m->signalingKeys()->peer.fingerprint : "";
    return {sharedFileURL(fingerprint, rootName, path), deviceURL(fingerprint)};
}

Task<FileTransferResponse> FileViewer::sendContents(std::weak_ptr<FileViewer> weak, FileTransferRequest opening,
                                                    std::int64_t total, std::optional<Uuid> grant, int fd) {
    Uuid operation;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        // Read from `opening` before it is moved into the first request below. The descriptor
        // remains the caller's and must stand at the start of the content.
        operation = self->beginOperation(
            opening.kind == RK::openTerminalImage ? OperationKind::terminalImage : OperationKind::write, grant);
    }
    std::exception_ptr error;
    Response answer;
    try {
        auto opened = co_await request(weak, std::move(opening), operation);
        if (opened.kind != SK::ok) fail(FileTransferFailure::invalidResponse);
        if (auto self = weak.lock())
            self->progress.set(FileTransferProgress{FileTransferProgress::Direction::upload, 0, total});
        std::int64_t sent = 0;
        std::int64_t acknowledged = 0;
        // The next batch is read and queued while the current one is answered.
        auto writeBatch = [&] {
            std::vector<Request> writes;
            while (writes.size() < maximumBatch && sent < total) {
                const auto want = std::size_t(std::min<std::int64_t>(std::int64_t(chunkSize), total - sent));
                Bytes piece(want);
                ssize_t n;
                // A read interrupted by a signal is repeated; it is not an error.
                do {
                    n = ::read(fd, piece.data(), want);
                } while (n < 0 && errno == EINTR);
                if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
                // The content ended before the announced total, for example because the file was
                // shortened meanwhile. Bytes added beyond the total are never read.
                if (n == 0) fail(FileTransferFailure::invalidResponse);
                // A read may return less than asked. The piece shrinks to what came, and the loop
                // goes on until the batch is full or the total is reached.
                piece.resize(std::size_t(n));
                sent += n;
                writes.push_back(Request::write(std::move(piece)));
            }
            // `sent` is stored with the batch because it runs ahead: when this batch is answered,
            // the next one has usually been read too, and progress must report only where this one
            // ends.
            return std::make_pair(submitBatch(weak, std::move(writes), operation), sent);
        };
        std::pair<std::shared_ptr<PendingBatch>, std::int64_t> current{nullptr, 0};
        if (total > 0) current = writeBatch();
        while (current.first) {
            std::pair<std::shared_ptr<PendingBatch>, std::int64_t> next{nullptr, 0};
            if (sent < total) next = writeBatch();
            auto collecting = collectBatch(weak, std::move(current.first), operation);
            auto acks = co_await std::move(collecting);
            for (const auto& a : acks)
                if (a.kind != SK::ok) fail(FileTransferFailure::invalidResponse);
            acknowledged = current.second;
            if (auto self = weak.lock())
                self->advanceProgress(FileTransferProgress{FileTransferProgress::Direction::upload, acknowledged, total});
            current = std::move(next);
        }
        auto end = Request::of(RK::finish);
        // The host's answer to the finish request is handed back unchecked, and the caller decides
        // which kinds it accepts.
        answer = co_await request(weak, std::move(end), operation);
    } catch (...) {
        error = std::current_exception();
    }
    endOperation(weak, operation, error);
    co_return std::move(answer);
}

Task<void> FileViewer::upload(std::weak_ptr<FileViewer> weak, int fd, std::vector<std::string> path,
                              std::optional<Uuid> grant) {
    // Seeking to the end gives the size to announce and seeking back puts the reads at the start.
    // A descriptor that cannot seek, such as a pipe, fails here before any operation begins.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw std::system_error(errno, std::generic_category(), "lseek");
    if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "lseek");
    auto opening = Request::openWrite(std::move(path), std::int64_t(end));
    auto answer = co_await sendContents(weak, std::move(opening), std::int64_t(end), grant, fd);
    if (answer.kind != SK::ok) fail(FileTransferFailure::invalidResponse);
}

Task<void> FileViewer::uploadFile(std::weak_ptr<FileViewer> weak, std::string local, std::vector<std::string> path,
                                  std::optional<Uuid> grant) {
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    // Lives in the coroutine's frame until the upload is over, because upload gets only the bare
    // descriptor number.
    SharedFileDescriptor owned(fd);
    co_await upload(weak, fd, std::move(path), grant);
}

}  // namespace vexa::files
