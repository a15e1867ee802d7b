/*
 * Serves one peer's file requests over a session and tells that peer which folders and images it
 * may use. Announcements hand out random tokens, and a request names the token it relies on;
 * handleRequest checks it, queues the request and starts serveQueue if that is not running.
 * serveQueue takes requests in runs, has the offered file or the folder worker answer them, and
 * sends the answers in lists. One operation is current at a time, and cancelOperation is where its
 * queue, worker and idle timer end together. start must run before anything is announced or
 * served, since both need service_.
 */
#include "files/session/file_host.h"

#include <algorithm>
#include <filesystem>

#include "base/main_loop.h"
#include "base/unicode.h"
#include "files/host/received_file_mark.h"
#include "files/host/terminal_image.h"
#include "files/protocol/file_names.h"
#include "files/session/file_frames.h"

namespace vexa::files {

using session::FeatureHost;
using RK = FileTransferRequest::Kind;
using SK = FileTransferResponse::Kind;

namespace {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyedError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "error";
    }
}

// Resumes on a later turn of the main loop, after the work already posted.
SuspendWith<void> nextTurn() {
    return suspendWith<void>([](Resolver<void> r) { MainLoop::post([r] { r.resolve(); }); });
}

std::string unavailableText() { return FileTransferError(FileTransferFailure::unavailable).localizedDescription(); }

// Control and format characters of a folder's name become "?".
std::string announcedName(const std::string& name) {
    // The name is handled by code point, not by byte, so a multi-byte character stays whole: "a",
    // newline, "b" becomes "a?b".
    std::string out;
    for (char32_t s : decodeUtf8Lossy(name)) {
        if (isControlOrFormat(s)) out += '?';
        else appendUtf8(out, s);
    }
    return out;
}

}  // namespace

// Exists between start and reset; a null service_ is how the other methods know that nothing may
// be served. The worker is made on demand by admittedWorker and belongs to the current operation.
struct FileHost::Service {
    std::shared_ptr<MacSharedFolderWorker> worker;
    void dropWorker() {
        // Invalidated before it is released, because a call still running on the worker may hold
        // its own reference and keep the object alive.
        if (worker) worker->invalidate();
        worker.reset();
    }
    ~Service() { dropWorker(); }
};

// A null policy falls back to FileSharingPolicy::people(), so policy_ can be used elsewhere
// without a check.
FileHost::FileHost(Tag, FeatureHost& session, std::shared_ptr<FileSharingPolicy> policy)
    : model_(session.weakHost()), policy_(policy ? std::move(policy) : FileSharingPolicy::people()) {}

// The running coroutines hold this object weakly, so it can be destroyed while they are suspended;
// cancelling tells them not to go on.
FileHost::~FileHost() {
    task_.cancel();
    expiry_.cancel();
}

std::shared_ptr<FileHost> FileHost::create(FeatureHost& session, std::shared_ptr<FileSharingPolicy> policy) {
    // Shared ownership is required: weak_from_this, used by start, sendPermission and the serving
    // code, yields a usable pointer only for an object owned by a shared_ptr.
    return std::make_shared<FileHost>(Tag{}, session, std::move(policy));
}

// Returns to the state before start. Clearing grant_ also stops an announcement still waiting for
// its turn, since the send compares the grant it captured with the current one.
void FileHost::reset() {
    grant_.reset();
    folders_.clear();
    imageGrant_.reset();
    permissionObserver_.reset();
    cancelOperation();
    service_.reset();
    pendingRejections_ = 0;
    canRequestPresentation_ = supportsOfferedPreviews_ = viewerSupportsSecureLocalhost_ = false;
    presentations_.clear();
    presentationOrder_.clear();
}

// --- presentations ----------------------------------------------------------------------------------

inline constexpr std::size_t rememberedPresentations = 32;

void FileHost::takePresentationSupported(const frames::PresentationSupported& frame) {
    auto m = model();
    if (!m || !m->authenticatedPeer()) return;
    canRequestPresentation_ = true;
    // Anything but an explicit true, an absent value included, counts as not supported.
    supportsOfferedPreviews_ = frame.offeredFiles == true;
    viewerSupportsSecureLocalhost_ = frame.secureLocalhost == true;
}

void FileHost::takePresentationResult(const frames::PresentationResult& frame) {
    // The state comes from the peer as free JSON; get<std::string> would throw on another type, so
    // such a frame is dropped.
    if (!frame.state.is_string()) return;
    const auto state = stateNamed(frame.state.get<std::string>());
    auto it = presentations_.find(frame.id);
    // The first outcome is the one kept.
    if (!state || *state == PeerPresentationState::requested || it == presentations_.end() ||
        it->second != PeerPresentationState::requested)
        return;
    it->second = *state;
}

std::optional<PeerPresentationState> FileHost::presentationState(const Uuid& id) const {
    auto it = presentations_.find(id);
    if (it == presentations_.end()) return std::nullopt;
    return it->second;
}

// Records the presentation as requested, sends it and returns its id; the outcome arrives later
// through takePresentationResult. Throws unavailable without recording anything if the peer is not
// authenticated or has not announced support.
Task<Uuid> FileHost::sendFrame(std::weak_ptr<FileHost> weak, PeerPresentation content, Uuid id) {
    std::weak_ptr<FeatureHost> model;
    {
        auto self = weak.lock();
        auto m = self ? self->model() : nullptr;
        if (!m || !m->authenticatedPeer() || !self->canRequestPresentation_)
            throw FileTransferError(FileTransferFailure::unavailable);
        // The oldest entry makes room: with 32 remembered, the 33rd request drops the first, whose
        // result is then ignored and whose state reads as nullopt.
        if (self->presentationOrder_.size() >= rememberedPresentations) {
            self->presentations_.erase(self->presentationOrder_.front());
            self->presentationOrder_.erase(self->presentationOrder_.begin());
        }
        // Recorded before the send, so a result that overtakes its end is kept.
        self->presentations_[id] = PeerPresentationState::requested;
        self->presentationOrder_.push_back(id);
        model = self->model_;
    }
    std::vector<FileTransferFrame> list{FileTransferFrame{frames::Present{id, content.json()}}};
    try {
        co_await sendFrames(model, std::move(list));
    } catch (...) {
        // Looked up again rather than kept as an iterator, because during the send this object may
        // have gone or newer requests may have pushed the entry out.
        if (auto self = weak.lock())
            if (auto it = self->presentations_.find(id); it != self->presentations_.end())
                it->second = PeerPresentationState::unavailable;
        throw;
    }
    co_return id;
}

// Finds the shared folder that contains the path and expresses the path relative to it. Throws
// unavailable before start and linkUnavailable when no shared folder contains it.
PeerPresentation FileHost::hostLocation(std::string_view path) const {
    if (!service_) throw FileTransferError(FileTransferFailure::unavailable);
    std::optional<PeerPresentation::Preview> best;
    for (const auto& folder : folders_)
        for (const auto& root : folder.folder.currentPaths()) {
            auto rest = relativePathComponents(path, root);
            // The folder itself has no remaining components and is not a location inside it.
            if (!rest || rest->empty()) continue;
            // The fewest remaining components means the deepest folder. With /a and /a/b shared,
            // /a/b/c.txt leaves two components under /a and one under /a/b, so /a/b is chosen; on
            // a tie the earlier folder stays.
            if (!best || rest->size() < best->path.size()) best = PeerPresentation::Preview{folder.token, *rest};
        }
    if (!best) throw FileTransferError(FileTransferFailure::linkUnavailable);
    return {std::move(*best)};
}

void FileHost::handleCancel(const frames::Cancel& frame) {
    auto m = model();
    // A cancel for an operation that is no longer current is ignored, so one that arrives late
    // cannot end its successor.
    if (m && m->authenticatedPeer() && operation_ == frame.operation) cancelOperation();
}

// --- the permission ---------------------------------------------------------------------------------

void FileHost::start() {
    auto m = model();
    if (!m) return;
    auto peer = m->authenticatedPeer();
    if (!peer) return;
    service_ = std::make_shared<Service>();
    std::weak_ptr<FileHost> weak = weak_from_this();
    permissionObserver_ = m->preferences().notifications().observe(
        fileTransferPermissionChanged, nullptr, [weak, peer = *peer](const Notification& n) {
            // The cast gives null when the notification carries no device name; that change is
            // taken to concern this peer too. Only a change naming another device is skipped.
            if (const auto* device = std::any_cast<std::string>(&n.userInfo); device && *device != peer) return;
            if (auto self = weak.lock()) self->announcePermission();
        });
    announcePermission();
}

bool FileHost::imagePermissionHolds() const {
    auto m = model();
    if (!m) return false;
    auto peer = m->authenticatedPeer();
    return peer && m->terminalGrant().hostAllowsTerminalInput() &&
           policy_->imagePasteAllowed(m->peopleIdentity().get(), *peer);
}

std::vector<MacSharedFolderGrant> FileHost::activeGrants(const FeatureHost& m, const std::string& peer) const {
    // Folders whose access is off are left out, so a folder switched off also fails the lookup in
    // admittedWorker.
    std::vector<MacSharedFolderGrant> out;
    for (auto& g : policy_->sharedFolderGrants(m.peopleIdentity().get(), peer))
        if (g.access != FileTransferAccess::off) out.push_back(std::move(g));
    return out;
}

// Reads the permissions afresh and replaces the folder tokens, so requests made with earlier
// folder tokens become stale. The image token survives while image pasting stays allowed.
void FileHost::announcePermission() {
    auto m = model();
    if (!service_ || !m) return;
    const bool imageHolds = imagePermissionHolds();
    const auto offered = offeredFile ? offeredFile() : nullptr;
    // An operation goes on only if its token stays valid: the image token while its permission
    // holds, or the offered file's id. A folder operation ends here, as its token is about to be
    // replaced.
    const bool keep = operationGrant_ && ((imageGrant_ == operationGrant_ && imageHolds) ||
                                          (offered && offered->id == *operationGrant_));
    if (!keep) cancelOperation();
    grant_ = Uuid::random();
    folders_.clear();
    if (auto peer = m->authenticatedPeer()) {
        for (auto& g : activeGrants(*m, *peer)) {
            if (folders_.size() == maximumSharedFolders) break;
            // The first folder uses grant_ itself as its token, because the permission frame
            // carries that folder in its main fields; later ones get their own tokens and travel
            // in additionalFolders.
            folders_.push_back({folders_.empty() ? *grant_ : Uuid::random(), std::move(g)});
        }
    }
    if (imageHolds) {
        if (!imageGrant_) imageGrant_ = Uuid::random();
    } else {
        imageGrant_.reset();
    }
    sendPermission();
}

// Builds the announcement from the current folders and tokens without changing them, so
// updatePermission can call it alone and leave folder operations running.
void FileHost::sendPermission() {
    auto m = model();
    if (!grant_ || !m || !service_) return;
    const bool terminalAccess = m->terminalGrant().hostAllowsTerminal().get();
    std::vector<SharedFileRoot> roots;
    std::vector<std::string> allPaths;
    for (const auto& f : folders_) {
        SharedFileRoot root{f.token, announcedName(f.folder.name), std::nullopt};
        // Real paths are disclosed only to a peer that may use the terminal; otherwise it sees
        // names and tokens, and allPaths stays empty, which also withholds the home folder.
        if (terminalAccess) {
            std::vector<std::string> paths;
            for (auto& p : f.folder.currentPaths())
                if (absolutePathComponents(p)) paths.push_back(p);
            allPaths.insert(allPaths.end(), paths.begin(), paths.end());
            root.terminalPaths = std::move(paths);
        }
        roots.push_back(std::move(root));
    }
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME"); h && !allPaths.empty()) {
        std::error_code error;
        const auto resolved = std::filesystem::canonical(h, error).string();
        if (!error && absolutePathComponents(resolved))
            for (const auto& p : allPaths)
                if (relativePathComponents(p, resolved) || relativePathComponents(resolved, p)) home = resolved;
    }
    // Remembered so that updatePermission can notice a change, and so that the deferred send below
    // can tell whether it has been overtaken.
    announcedTerminalAccess_ = terminalAccess;

    frames::Permission frame;
    frame.grant = *grant_;
    frame.access = folders_.empty() ? FileTransferAccess::off : folders_.front().folder.access;
    frame.name = roots.empty() ? "" : roots.front().name;
    frame.terminalImageGrant = imageGrant_;
    if (!roots.empty() && terminalAccess) frame.terminalPathRoots = roots.front().terminalPaths;
    if (roots.size() > 1) frame.additionalFolders = std::vector<SharedFileRoot>(roots.begin() + 1, roots.end());
    frame.terminalHome = home;

    std::weak_ptr<FileHost> weak = weak_from_this();
    const auto grant = grant_;
    const auto image = imageGrant_;
    auto send = [](std::weak_ptr<FileHost> weak, std::optional<Uuid> grant, std::optional<Uuid> image, bool access,
                   frames::Permission frame) -> Task<void> {
        co_await nextTurn();
        auto self = weak.lock();
        // If a newer announcement changed the tokens or the terminal access during the wait, this
        // frame is out of date and is dropped; the newer one has its own send.
        if (!self || self->grant_ != grant || self->imageGrant_ != image || self->announcedTerminalAccess_ != access)
            co_return;
        std::weak_ptr<FeatureHost> model = self->model_;
        self.reset();
        std::vector<FileTransferFrame> list{FileTransferFrame{std::move(frame)}};
        co_await sendQuietly(model, std::move(list));
    };
    spawn(send(weak, grant, image, terminalAccess, std::move(frame)));
}

void FileHost::updatePermission() {
    if (!grant_ || !service_) return;
    const bool holds = imagePermissionHolds();
    // True when image permission has not changed: a token exists and it holds, or neither. Then a
    // new announcement is needed only if terminal access differs from what was last announced.
    if (imageGrant_.has_value() == holds) {
        auto m = model();
        if (m && m->terminalGrant().hostAllowsTerminal().get() == announcedTerminalAccess_) return;
        sendPermission();
        return;
    }
    // The image token is about to change, so an operation relying on it must end first. Folder
    // operations are untouched, as their tokens stay.
    if (operationGrant_ && operationGrant_ == imageGrant_) cancelOperation();
    imageGrant_ = holds ? std::optional<Uuid>(Uuid::random()) : std::nullopt;
    sendPermission();
}

// --- serving requests ---------------------------------------------------------------------------------

FileHost::GrantKind FileHost::kindOf(const Uuid& grant, std::optional<MacSharedFolderGrant>& folder,
                                     std::optional<FileTransferAccess>& folderAccess) const {
    // Folders are compared before grant_, because the first folder's token equals grant_. Reaching
    // the grant_ check therefore means no folder is shared: noFolder is refused with an answer,
    // while stale tokens get none.
    if (imageGrant_ == grant) return GrantKind::image;
    if (auto offered = offeredFile ? offeredFile() : nullptr; offered && offered->id == grant) return GrantKind::returned;
    for (const auto& f : folders_)
        if (f.token == grant) {
            folder = f.folder;
            folderAccess = f.folder.access;
            return GrantKind::folder;
        }
    if (grant_ == grant) return GrantKind::noFolder;
    return GrantKind::stale;
}

// Decides in order whether the token is current, whether the request kind is allowed for it, and
// whether it fits the current operation. Only then is the request queued, and serveQueue started
// if idle.
void FileHost::handleRequest(const frames::Request& frame) {
    auto m = model();
    if (!m || !service_) return;
    // A read or write of the operation being served is checked with its run, before the worker serves
    // it and again before the answers go: the pairing is read once a run then, not once a request.
    const bool continuing = task_.isRunning() && operation_ == frame.operation && operationGrant_ == frame.grant &&
                            (frame.body.kind == RK::read || frame.body.kind == RK::write);
    std::optional<std::string> peer;
    if (!continuing) {
        peer = m->authenticatedPeer();
        if (!peer) return;
    }
    // A peer that is no longer paired is refused nothing: it gets no answer at all.
    auto refuse = [&] {
        if (!continuing || m->authenticatedPeer()) rejectRequest(frame.id);
    };
    std::optional<MacSharedFolderGrant> folder;
    std::optional<FileTransferAccess> folderAccess;
    const auto kind = kindOf(frame.grant, folder, folderAccess);
    if (kind == GrantKind::stale) return;

    const auto access = kind == GrantKind::folder ? *folderAccess : FileTransferAccess::off;
    // Holding the image token is not enough: the permission is read again, and if it has gone,
    // access is off too and the request is refused.
    const bool image = kind == GrantKind::image && imagePermissionHolds();
    const auto& body = frame.body;
    bool permitted = false;
    if (kind == GrantKind::returned) {
        // The returned file is only read; it answers for itself what does not fit its download.
        permitted = body.kind == RK::openRead || body.kind == RK::read || body.kind == RK::finish ||
                    body.kind == RK::cancel;
    } else {
        switch (body.kind) {
            case RK::list:
                permitted = access != FileTransferAccess::off;
                break;
            case RK::openRead:
            case RK::read:
            case RK::finish:
            case RK::cancel:
                // An image upload may be finished or cancelled but never read back; for a folder,
                // any access other than off is enough.
                permitted = image ? body.kind != RK::openRead && body.kind != RK::read : access != FileTransferAccess::off;
                break;
            case RK::openWrite:
                permitted = access == FileTransferAccess::readWrite;
                break;
            case RK::openTerminalImage:
                permitted = image;
                break;
            case RK::write:
                // Empty chunks are refused along with those above chunkSize, so what reaches the
                // queue is between 1 and chunkSize bytes.
                permitted = (image || access == FileTransferAccess::readWrite) && !body.data.empty() &&
                            body.data.size() <= chunkSize;
                break;
        }
    }
    if (!permitted) return refuse();

    const bool sameOperation = operation_ == frame.operation && operationGrant_ == frame.grant;
    if (task_.isRunning()) {
        // A running operation is not displaced by another one; the newcomer is refused and must
        // wait for it to end.
        if (!sameOperation) return rejectRequest(frame.id);
    } else if (body.opensOperation()) {
        // Opening a different operation while the last one sits idle replaces it. cancelOperation
        // drops the old worker, so nothing it held open carries over to the new operation.
        if (!sameOperation) cancelOperation();
        operation_ = frame.operation;
        operationGrant_ = frame.grant;
    } else if (!sameOperation) {
        return rejectRequest(frame.id);
    }
    // With 256 requests waiting, the next one ends the operation: the waiting requests are
    // discarded without answers of their own, and only this one is refused.
    if (queuedRequests_.size() >= maximumUnansweredRequests) {
        cancelOperation();
        return refuse();
    }
    queuedRequests_.emplace_back(frame.id, body);
    if (!task_.isRunning()) {
        // The operation is active again, so its idle timer must not end it while it is being
        // served.
        expiry_.cancel();
        expiry_ = {};
        // Dereferencing peer is sound here: without a running task, continuing was false and the
        // peer was read above.
        task_ = spawn(serveQueue(weak_from_this(), frame.operation, frame.grant,
                                 kind == GrantKind::folder ? folder : std::nullopt, *peer));
    }
}

// Ends the current operation without sending anything. serveQueue must clear task_ before it calls
// this, or it would cancel itself before its last answers are sent.
void FileHost::cancelOperation() {
    task_.cancel();
    task_ = {};
    queuedRequests_.clear();
    operation_.reset();
    operationGrant_.reset();
    expiry_.cancel();
    expiry_ = {};
    if (service_) service_->dropWorker();
}

void FileHost::rejectRequest(const Uuid& id) {
    if (!model()) return;
    // At most 256 refusals may be in flight; further ones are dropped, so a flood of bad requests
    // cannot pile up sends without limit.
    if (pendingRejections_ > 255) return;
    ++pendingRejections_;
    auto send = [](std::weak_ptr<FileHost> weak, std::weak_ptr<FeatureHost> model, Uuid id) -> Task<void> {
        std::vector<FileTransferFrame> list{
            FileTransferFrame{frames::Response{id, FileTransferResponse::failure(unavailableText())}}};
        co_await sendQuietly(model, std::move(list));
        // Clamped at zero because reset may have set the count to 0 while this send was still
        // under way.
        if (auto self = weak.lock()) self->pendingRejections_ = std::max(0, self->pendingRejections_ - 1);
    };
    spawn(send(weak_from_this(), model_, id));
}

// Checks the permission again right before work is handed over and returns the worker for it. When
// the folder or image permission has gone, the worker is dropped too, so files it has open do not
// outlive the permission.
std::shared_ptr<MacSharedFolderWorker> FileHost::admittedWorker(const std::string& peer,
                                                                const std::optional<MacSharedFolderGrant>& folder) {
    auto m = model();
    if (!m || m->authenticatedPeer() != peer || !service_) throw FolderFailure(FolderFailureCase::unavailable);
    auto& host = *service_;
    if (folder) {
        const auto active = activeGrants(*m, peer);
        if (std::find(active.begin(), active.end(), *folder) == active.end()) {
            host.dropWorker();
            throw FolderFailure(FolderFailureCase::unavailable);
        }
        // A worker serves exactly one grant. The same grant reuses it, which keeps the open file
        // across the requests of an operation; a different grant gets a new one.
        if (!host.worker || host.worker->grant() != folder) {
            host.dropWorker();
            host.worker = std::make_shared<MacSharedFolderWorker>(*folder);
        }
    } else {
        if (!m->terminalGrant().hostAllowsTerminalInput() ||
            !policy_->imagePasteAllowed(m->peopleIdentity().get(), peer)) {
            host.dropWorker();
            throw FolderFailure(FolderFailureCase::unavailable);
        }
        // No grant is compared here: moving from a folder to an image changes the operation, and
        // cancelOperation has then already dropped the folder's worker.
        if (!host.worker) host.worker = std::make_shared<MacSharedFolderWorker>(terminalImagesDirectory());
    }
    return host.worker;
}

Task<FileTransferResponse> FileHost::serve(FileTransferRequest request, std::string peer,
                                           std::optional<MacSharedFolderGrant> folder) {
    auto worker = admittedWorker(peer, folder);
    // Only a finished upload is marked: the setting is read for that request alone.
    std::optional<MacSharedFolderWorker::Mark> mark;
    auto m = model();
    // The model is present here, since admittedWorker throws when it is gone and nothing suspends
    // in between.
    if (request.kind == RK::finish && checksReceivedFiles(*m))
        mark = MacSharedFolderWorker::Mark{deviceURL(peer), deviceURL(peer)};
    return MacSharedFolderWorker::handle(std::move(worker), std::move(request), std::move(mark));
}

// Runs until the queue is empty or the operation ends. It holds the host only between suspensions
// and looks it up again after each, checking that it was not cancelled meanwhile.
Task<void> FileHost::serveQueue(std::weak_ptr<FileHost> weak, Uuid operation, Uuid grant,
                                std::optional<MacSharedFolderGrant> folder, std::string peer) {
    std::vector<FileTransferFrame> list;
    bool ended = false;
    // Sends the collected frames; false when serving must stop.
    auto flush = [&]() -> Task<bool> {
        std::weak_ptr<FeatureHost> model;
        if (auto self = weak.lock()) model = self->model_;
        if (!model.lock()) co_return false;
        std::optional<Uuid> lastId;
        // The list must not be empty here. The last id is kept so that, if the send fails, the
        // peer can still be told that this request failed.
        if (const auto* r = std::get_if<frames::Response>(&list.back().value)) lastId = r->id;
        auto sending = std::move(list);
        list.clear();
        bool failed = false;
        try {
            co_await sendFrames(std::move(model), std::move(sending));
        } catch (const CancellationError&) {
            co_return false;
        } catch (...) {
            failed = true;
        }
        if (co_await isCancelled()) co_return false;
        auto self = weak.lock();
        if (!self) co_return false;
        if (failed) {
            // Once ended is set the operation has already been cleared, and a new one may have
            // started during the send; cancelling here would end that one instead.
            if (!ended) {
                self->task_ = {};
                self->cancelOperation();
            }
            if (lastId) self->rejectRequest(*lastId);
            co_return false;
        }
        co_return !ended;
    };

    for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        if (co_await isCancelled()) co_return;
        if (self->queuedRequests_.empty()) {
            self->task_ = {};
            // Nothing is left to serve, but the operation stays open with its worker so that the
            // viewer can go on; the timer ends it if no request follows.
            self->expiry_ = spawn(expireOperation(weak, operation));
            co_return;
        }
        if (list.size() >= framesPerList) {
            self.reset();
            if (!co_await flush()) co_return;
            continue;
        }
        // Reads and writes that follow each other go to the worker together, as many as the list
        // has room for: one permission check and one trip to the worker's queue for all of them.
        auto& queue = self->queuedRequests_;
        const RK kind = queue.front().second.kind;
        std::size_t taking = 1;
        if (kind == RK::read || kind == RK::write)
            while (taking < queue.size() && taking < framesPerList - list.size() && queue[taking].second.kind == kind)
                ++taking;
        std::vector<Uuid> ids;
        std::vector<FileTransferRequest> requests;
        for (std::size_t n = 0; n < taking; ++n) {
            ids.push_back(queue[n].first);
            requests.push_back(std::move(queue[n].second));
        }
        queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(taking));
        const bool isImage = self->imageGrant_ == grant;

        std::vector<FileTransferResponse> responses;
        std::exception_ptr error;
        auto offered = self->offeredFile ? self->offeredFile() : nullptr;
        if (offered && offered->id == grant) {
            const Duration now = clockOf(self->model_)->continuousNow();
            try {
                // If the second of three reads throws, responses holds one answer and the failure
                // is appended as the second. They pair with ids 0 and 1, and the third goes
                // unanswered because the failure ends the operation.
                for (const auto& r : requests) responses.push_back(offered->respond(r, operation, now));
            } catch (...) {
                error = std::current_exception();
            }
        } else if (isImage || folder) {
            try {
                if (taking == 1) {
                    auto serving = self->serve(std::move(requests.front()), peer, isImage ? std::nullopt : folder);
                    // The worker has been admitted and the call made, so the host need not be kept
                    // alive while the worker does its job.
                    self.reset();
                    responses.push_back(co_await std::move(serving));
                } else {
                    auto worker = self->admittedWorker(peer, isImage ? std::nullopt : folder);
                    self.reset();
                    auto serving = MacSharedFolderWorker::handleRun(std::move(worker), std::move(requests));
                    auto run = co_await std::move(serving);
                    responses = std::move(run.responses);
                    error = run.failure;
                }
            } catch (const CancellationError&) {
                co_return;
            } catch (...) {
                error = std::current_exception();
            }
        } else {
            error = std::make_exception_ptr(FileTransferError(FileTransferFailure::unavailable));
        }
        if (error) responses.push_back(FileTransferResponse::failure(describe(error)));

        self = weak.lock();
        if (!self) co_return;
        if (co_await isCancelled()) co_return;
        auto m = self->model();
        // The worker's answers may arrive after the operation or the pairing has changed; they are
        // then discarded, not sent to a peer they no longer concern.
        if (self->operation_ != operation || self->operationGrant_ != grant || !m || m->authenticatedPeer() != peer)
            co_return;
        const bool imageHolds = !isImage || self->imagePermissionHolds();
        bool ends = false;
        for (std::size_t n = 0; n < responses.size() && !ends; ++n) {
            auto& response = responses[n];
            // The image permission may have been withdrawn while the worker ran, so its answer is
            // replaced by a failure, which also ends the operation.
            if (!imageHolds) response = FileTransferResponse::failure(unavailableText());
            // A listing with a next page keeps the operation open for the following request; the
            // last page closes it, as do finish, cancel and any failure.
            ends = response.kind == SK::failure || kind == RK::finish || kind == RK::cancel ||
                   (kind == RK::list && response.kind == SK::listing && !response.next);
            list.push_back(FileTransferFrame{frames::Response{ids[n], std::move(response)}});
        }
        if (ends) {
            ended = true;
            // Cleared before the final send, so the peer's next operation can start at once
            // without waiting for these answers to leave.
            self->task_ = {};
            self->cancelOperation();
            self.reset();
            m.reset();
            co_await flush();
            co_return;
        }
        // With more requests waiting, the answers are held back to share a list; with none, they
        // go now so the viewer is not left waiting.
        if (self->queuedRequests_.empty()) {
            self.reset();
            m.reset();
            if (!co_await flush()) co_return;
        }
    }
}

Task<void> FileHost::expireOperation(std::weak_ptr<FileHost> weak, Uuid operation) {
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock()) clock = clockOf(self->model_);
    else clock = Clock::system();
    co_await sleepFor(*clock, hostIdleLimit);
    auto self = weak.lock();
    // The operation is compared by id, so a timer that wakes late leaves a newer operation alone.
    if (self && self->operation_ == operation) self->cancelOperation();
}

}  // namespace vexa::files
