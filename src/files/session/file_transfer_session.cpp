/*
 * Transfers files over one peer connection, in both roles. As host it announces folders and image
 * paste under random grant tokens, queues requests that name a current token, and lets one task
 * answer them through a folder worker, checking the permission again as it goes. As viewer it
 * takes the announcement, runs one operation at a time and sends requests in batches whose answers
 * are matched by id. Requests carry no position, so their order is the file's order. start() opens
 * the host side and reset() ends both; the coroutines hold weak pointers and look the session up
 * again after waiting.
 */
#include "files/session/file_transfer_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/main_loop.h"
#include "base/unicode.h"
#include "files/host/received_file_mark.h"
#include "files/host/terminal_image.h"
#include "files/protocol/file_names.h"
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"

namespace vexa::files {

using session::Phase;
using session::SessionModel;
using Request = FileTransferRequest;
using Response = FileTransferResponse;
using RK = FileTransferRequest::Kind;
using SK = FileTransferResponse::Kind;

namespace {

[[noreturn]] void fail(FileTransferFailure which) { throw FileTransferError(which); }

// Makes the text of a failure reply. The handlers are tried in order, and the last one gives a
// fixed word, so a reply can be made whatever was thrown. `error` must not be null.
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

// Data frames go as the text they were written as; the others as their document.
protocol::FileTransferFrame toWire(const FileTransferFrame& f) {
    // One half of the result is filled and the other stays empty: the encoded text for the two
    // kinds that carry file data, the document for the rest.
    const auto* r = std::get_if<frames::Response>(&f.value);
    const auto* q = std::get_if<frames::Request>(&f.value);
    if ((r && r->body.kind == SK::chunk) || (q && q->body.kind == RK::write)) return {wire::Json(), f.encoded()};
    return {f.json(), {}};
}

// Resumes on a later turn of the main loop, after the work already posted.
SuspendWith<void> nextTurn() {
    return suspendWith<void>([](Resolver<void> r) { MainLoop::post([r] { r.resolve(); }); });
}

std::string unavailableText() { return FileTransferError(FileTransferFailure::unavailable).localizedDescription(); }

// Control and format characters of a folder's name become "?".
std::string announcedName(const std::string& name) {
    std::string out;
    // A name made of "a", a tab and "b" goes out as "a?b": one mark for each such character, the
    // rest untouched.
    for (char32_t s : decodeUtf8Lossy(name)) {
        if (isControlOrFormat(s)) out += '?';
        else appendUtf8(out, s);
    }
    return out;
}

// Cuts by Unicode scalars and not by bytes, so a multi-byte character is not split: 300 times "é"
// with a count of 255 leaves 255 letters in 510 bytes.
std::string firstScalars(const std::string& text, std::size_t count) {
    auto scalars = decodeUtf8Lossy(text);
    if (scalars.size() > count) scalars.resize(count);
    return encodeUtf8(scalars);
}

// The device-list owner's identity comes first; the session's own is used when there is no owner
// or the owner has none. The result may be null.
std::shared_ptr<pairing::PairingIdentity> peopleIdentity(const SessionModel& model) {
    if (auto owner = model.deviceListOwner.lock(); owner && owner->identity) return owner->identity;
    return model.identity;
}

// `registrations`: the identity's registrations by fingerprint, read once with the people.
const notifications::TerminalPerson::Device* deviceOf(const notifications::TerminalPeople& people,
                                                      const std::map<std::string, Uuid>& registrations,
                                                      const std::string& device) {
    // An unregistered fingerprint is still looked up, only without a registration id.
    const auto found = registrations.find(device);
    const auto registration = found == registrations.end() ? std::nullopt : std::optional<Uuid>(found->second);
    const auto* person = notifications::terminalPerson(people, device, registration);
    if (!person) return nullptr;
    // Borrowed from the person's device list: valid only while the caller keeps `people` alive and
    // unchanged.
    for (const auto& d : person->devices)
        if (d.id == device) return &d;
    return nullptr;
}

class PeoplePolicy final : public FileSharingPolicy {
public:
    std::vector<MacSharedFolderGrant> sharedFolderGrants(const SessionModel& model,
                                                         const std::string& device) override {
        std::vector<MacSharedFolderGrant> grants;
        auto identity = peopleIdentity(model);
        if (!identity) return grants;
        // Nothing is cached between calls. admittedWorker relies on this: a grant taken out of the
        // records during a transfer is noticed at the next request served. A store that throws
        // yields no grants.
        try {
            notifications::TerminalPeopleStore store(*identity);
            const auto registrations = identity->registrationIDsByFingerprint();
            const auto people = store.loadStored(registrations, {});
            if (const auto* d = deviceOf(people, registrations, device))
                for (const auto& share : d->fileShares())
                    if (auto g = MacSharedFolderGrant::decode(share.value)) grants.push_back(*g);
        } catch (const std::exception&) {}
        return grants;
    }
    bool imagePasteAllowed(const SessionModel& model, const std::string& device) override {
        auto identity = peopleIdentity(model);
        if (!identity) return false;
        try {
            notifications::TerminalPeopleStore store(*identity);
            const auto registrations = identity->registrationIDsByFingerprint();
            const auto people = store.loadStored(registrations, {});
            const auto* d = deviceOf(people, registrations, device);
            // Image paste needs a flag that is present and true.
            return d && d->terminalImagePasteAllowed.value_or(false);
        } catch (const std::exception&) {
            return false;
        }
    }
};

}  // namespace

std::shared_ptr<FileSharingPolicy> FileSharingPolicy::people() { return std::make_shared<PeoplePolicy>(); }

void setSharedFolderGrants(SessionModel& model, const std::vector<MacSharedFolderGrant>& grants,
                           const std::string& device,
                           const std::optional<std::vector<MacSharedFolderGrant>>& expected) {
    // The first grant of a folder wins, and the checks below see only what is kept. For example,
    // [A read, B read, A readWrite] becomes [A read, B read], which has one level and passes.
    std::vector<MacSharedFolderGrant> kept;
    for (const auto& g : grants)
        if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.sameFolder(g); })) kept.push_back(g);
    if (kept.size() > maximumSharedFolders) throw FolderFailure(FolderFailureCase::tooManyFolders);
    // The empty list is let through, as it ends sharing. Any other list must have one level for
    // all folders, since a permission frame has a single access field.
    if (!kept.empty() &&
        (kept.front().access == FileTransferAccess::off ||
         std::any_of(kept.begin(), kept.end(), [&](const auto& g) { return g.access != kept.front().access; })))
        throw FolderFailure(FolderFailureCase::invalidRequest);
    auto identity = peopleIdentity(model);
    // The device must be registered with the session's own identity, even where the records belong
    // to the device-list owner.
    const auto paired = model.identity ? model.identity->registeredFingerprints() : std::vector<std::string>{};
    if (!identity || std::find(paired.begin(), paired.end(), device) == paired.end())
        throw FolderFailure(FolderFailureCase::unavailable);
    bool wrote = false;
    try {
        notifications::TerminalPeopleStore store(*identity);
        store.updateStored(identity->registrationIDsByFingerprint(), {}, [&](notifications::TerminalPeople& people) {
            // Set again at the start of the callback, so that after the update the flag tells what
            // the last run did.
            wrote = false;
            notifications::changeTerminalDevice(people, device, [&](notifications::TerminalPerson::Device& d) {
                // The comparison happens inside the update, against the records being edited, so a
                // caller holding an outdated list does not overwrite a newer one. Order counts in
                // the comparison.
                if (expected) {
                    std::vector<MacSharedFolderGrant> current;
                    for (const auto& s : d.fileShares())
                        if (auto g = MacSharedFolderGrant::decode(s.value)) current.push_back(*g);
                    if (current != *expected) return;
                }
                std::vector<notifications::SharedFolderGrant> stored;
                for (const auto& g : kept) stored.push_back({g.json()});
                if (d.fileShares() == stored) return;
                d.setFileShares(stored);
                wrote = true;
            });
        });
    } catch (const std::exception&) {
        throw FolderFailure(FolderFailureCase::unavailable);
    }
    // Reached without a write when the device edit did not run, `expected` did not match or the
    // same list was stored already.
    if (!wrote) throw FolderFailure(FolderFailureCase::unavailable);
    // Posted after the update, because the observer set in start() answers by reading the records
    // again.
    NotificationCenter::defaultCenter().post(fileTransferPermissionChanged, nullptr, device);
}

// Answers true unless a peer, an identity and a registration are all found, and only then asks the
// stored setting. Which side names the peer depends on the role: the signaling keys while
// connecting to a peer, the authenticated peer otherwise.
bool checksReceivedFiles(const SessionModel& model) {
    if (model.isGuestTerminal) return true;
    std::optional<std::string> peer;
    if (model.exchange.isConnectingToPeer.get()) {
        if (model.exchange.signalingKeys) peer = model.exchange.signalingKeys->peer.fingerprint;
    } else {
        peer = model.authenticatedTerminalPeer();
    }
    auto identity = peopleIdentity(model);
    if (!peer || !identity) return true;
    auto registration = identity->registrationID(*peer);
    if (!registration) return true;
    return receivedFileCheckSetting(*registration, *model.cloudPreferences());
}

// --- the session ----------------------------------------------------------------------------------------

struct FileTransferSession::HostState {
    // Kept from one request to the next of an operation. It is invalidated before it is let go,
    // since a task that is still running may hold its own reference to the same worker.
    std::shared_ptr<MacSharedFolderWorker> worker;
    void dropWorker() {
        if (worker) worker->invalidate();
        worker.reset();
    }
    ~HostState() { dropWorker(); }
};

// One list of requests with its answers, shared by waiting_, its sending task and the coroutine
// that collects it. Position n means the same request in `ids`, `requests`, `lengths` and
// `responses`. `indices` maps an id to that position and loses an entry with each answer, so the
// batch is complete when it is empty.
struct FileTransferSession::PendingBatch {
    std::map<Uuid, std::size_t> indices;
    std::vector<std::optional<Response>> responses;
    // A write's data is dropped once its frame is written; `lengths` keeps its size for the progress.
    std::vector<Request> requests;
    std::vector<std::size_t> lengths;
    std::vector<Uuid> ids;
    Uuid grant;
    Uuid operation;
    std::optional<FileTransferProgress> startingProgress;
    // Bytes confirmed within this batch alone; takeResponse adds them to the starting progress for
    // display.
    std::int64_t acknowledged = 0;
    // Requests handed to the transport, in order.
    std::size_t released = 0;
    // A list of its requests is still on its way into the channel (which may have to wait for room).
    bool sending = false;
    // Moved on by a list that was sent and by answers to the waiting batches; the watchdog at the
    // end of sendBatch measures from here.
    Duration lastActivity{};
    Duration lastProgressUpdate{};
    // Present only while collectBatch is suspended on this batch.
    std::optional<Resolver<std::vector<Response>>> continuation;
    // The outcome of a batch that settled before its caller waited for it.
    bool settled = false;
    std::vector<Response> result;
    std::exception_ptr error;
    TaskHandle task;
    // The sending task, waiting for answers to make room.
    std::optional<Resolver<void>> room;

    // Requests sent but not answered yet: all that lack an answer, less those not handed over.
    // With 40 requests, 24 released and 10 answered, that is 30 - 16 = 14. `released` must
    // therefore be raised before an answer can come in, or the subtraction wraps.
    std::size_t unanswered() const { return indices.size() - (requests.size() - released); }
    // The first outcome wins and later calls do nothing. It goes straight to a waiting caller, or
    // is stored until collectBatch asks. The continuation is taken out before it is resumed, so it
    // cannot be resumed twice.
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

FileTransferSession::FileTransferSession(Tag, SessionModel& model, std::shared_ptr<FileSharingPolicy> policy)
    : model_(model.weak_from_this()), policy_(policy ? std::move(policy) : FileSharingPolicy::people()) {}

// The running coroutines hold only weak pointers, so the session can be destroyed while they wait;
// cancelling here ends them early instead of at their next look at the session.
FileTransferSession::~FileTransferSession() {
    hostTask_.cancel();
    hostExpiry_.cancel();
    for (auto& batch : waiting_) batch->task.cancel();
}

// Instances must be owned by a shared_ptr, because the tasks get their handle on the session from
// weak_from_this().
std::shared_ptr<FileTransferSession> FileTransferSession::create(SessionModel& model,
                                                                 std::shared_ptr<FileSharingPolicy> policy) {
    return std::make_shared<FileTransferSession>(Tag{}, model, std::move(policy));
}

SessionModel::ChannelFactory FileTransferSession::factory(std::shared_ptr<FileSharingPolicy> policy) {
    return
        [policy](SessionModel& model) -> std::shared_ptr<session::ConnectionChannel> { return create(model, policy); };
}

Clock& FileTransferSession::clock() const {
    // The static keeps the fallback clock alive, as a reference to it is handed out.
    static const auto system = Clock::system();
    if (auto m = model()) return *m->clock();
    return *system;
}

void FileTransferSession::receive(const wire::Json& json) {
    try {
        handle(FileTransferFrame::decode(json));
    } catch (const DecodingError&) {
        // Not one of this channel's frames: dropped without a reply.
    }
}

// True only on the side that is connecting to a peer, while connected, not as a guest, and with
// the peer among the registered devices. It is asked again for each permission and response frame,
// so losing the pairing stops both at once.
bool FileTransferSession::isPairedViewer() const {
    auto m = model();
    if (!m || m->phase.get() != Phase::connected || m->isGuestTerminal || !m->exchange.isConnectingToPeer.get() ||
        !m->exchange.signalingKeys)
        return false;
    return m->registeredFingerprints().contains(m->exchange.signalingKeys->peer.fingerprint);
}

// The two roles are told apart here: permissions and responses count only for a paired viewer,
// while requests are checked in handleRequest. A cancel must name the operation being served, so
// one that arrives late does not end the transfer that followed.
void FileTransferSession::handle(const FileTransferFrame& frame) {
    std::visit(
        [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, frames::Permission>) {
                if (isPairedViewer()) takePermission(f);
            } else if constexpr (std::is_same_v<T, frames::Response>) {
                if (isPairedViewer()) takeResponse(f);
            } else if constexpr (std::is_same_v<T, frames::Request>) {
                handleRequest(f);
            } else if constexpr (std::is_same_v<T, frames::Cancel>) {
                auto m = model();
                if (m && m->authenticatedTerminalPeer() && hostOperation_ == f.operation) cancelHostOperation();
            }
            // Presentations and file returns are not served here: their frames reach nothing.
        },
        frame.value);
}

// --- host: the permission ---------------------------------------------------------------------------------

void FileTransferSession::start() {
    auto m = model();
    if (!m) return;
    auto peer = m->authenticatedTerminalPeer();
    if (!peer) return;
    // Its presence marks the host side as started; announcing and serving do nothing without it.
    host_ = std::make_shared<HostState>();
    std::weak_ptr<FileTransferSession> weak = weak_from_this();
    // The observer holds a weak pointer, so it does not keep the session alive, and compares with
    // the peer as it was at the start.
    permissionObserver_ = NotificationCenter::defaultCenter().observe(
        fileTransferPermissionChanged, nullptr, [weak, peer = *peer](const Notification& n) {
            // A notification whose user info is not a string names no device and counts for this
            // peer too.
            if (const auto* device = std::any_cast<std::string>(&n.userInfo); device && *device != peer) return;
            if (auto self = weak.lock()) self->announcePermission();
        });
    announcePermission();
}

// Needs both this computer's switch for remote input and the device's own flag, and reads them
// anew on each call, since either may change during a transfer.
bool FileTransferSession::imagePermissionHolds() const {
    auto m = model();
    if (!m) return false;
    auto peer = m->authenticatedTerminalPeer();
    return peer && m->terminal.allowRemoteTerminalInput && policy_->imagePasteAllowed(*m, *peer);
}

std::vector<MacSharedFolderGrant> FileTransferSession::activeGrants(const session::SessionModel& m,
                                                                    const std::string& peer) const {
    std::vector<MacSharedFolderGrant> out;
    for (auto& g : policy_->sharedFolderGrants(m, peer))
        if (g.access != FileTransferAccess::off) out.push_back(std::move(g));
    return out;
}

// Starts a new round of tokens from the current records. Folder tokens of the round before become
// stale, and kindOf no longer finds them, so an operation under one of them is cancelled first. An
// image being pasted survives a change of the folders as long as its own permission holds.
void FileTransferSession::announcePermission() {
    auto m = model();
    if (!host_ || !m) return;
    const bool imageHolds = imagePermissionHolds();
    const bool keep = hostOperationGrant_ && hostImageGrant_ == hostOperationGrant_ && imageHolds;
    if (!keep) cancelHostOperation();
    hostGrant_ = Uuid::random();
    hostFolders_.clear();
    if (auto peer = m->authenticatedTerminalPeer()) {
        for (auto& g : activeGrants(*m, *peer)) {
            if (hostFolders_.size() == maximumSharedFolders) break;
            // The first folder shares its token with the announcement itself. For three folders
            // under the grant G the tokens are G, X and Y, with X and Y random.
            hostFolders_.push_back({hostFolders_.empty() ? *hostGrant_ : Uuid::random(), std::move(g)});
        }
    }
    if (imageHolds) {
        // The token is kept while the permission lasts, so an image transfer under way stays valid
        // across announcements.
        if (!hostImageGrant_) hostImageGrant_ = Uuid::random();
    } else {
        hostImageGrant_.reset();
    }
    sendPermission();
}

// Sends the present tokens as they are, without making new ones, so it can be repeated without
// disturbing an operation.
void FileTransferSession::sendPermission() {
    auto m = model();
    if (!hostGrant_ || !m || !host_) return;
    // Folder paths and the home directory are told only while remote terminal access is allowed;
    // names and tokens go out either way.
    const bool terminalAccess = m->terminal.allowRemoteTerminal.get();
    std::vector<SharedFileRoot> roots;
    std::vector<std::string> allPaths;
    for (const auto& f : hostFolders_) {
        SharedFileRoot root{f.token, announcedName(f.folder.name), std::nullopt};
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
        // The home is told when it lies inside a shared path or a shared path lies inside it. With
        // the home /home/u, sharing /home/u/work or /home announces it, and sharing /srv/data
        // alone does not.
        if (!error && absolutePathComponents(resolved))
            for (const auto& p : allPaths)
                if (relativePathComponents(p, resolved) || relativePathComponents(resolved, p)) home = resolved;
    }
    // Remembered so that updatePermission can tell whether the terminal switch has moved since,
    // and so that an outdated frame is recognised below.
    announcedTerminalAccess_ = terminalAccess;

    frames::Permission frame;
    frame.grant = *hostGrant_;
    // One level stands for all folders, which setSharedFolderGrants ensures when it stores them.
    frame.access = hostFolders_.empty() ? FileTransferAccess::off : hostFolders_.front().folder.access;
    frame.name = roots.empty() ? "" : roots.front().name;
    frame.terminalImageGrant = hostImageGrant_;
    if (!roots.empty() && terminalAccess) frame.terminalPathRoots = roots.front().terminalPaths;
    // The first folder travels in the frame's own fields and the others here: three folders make
    // one main entry and two additional ones.
    if (roots.size() > 1) frame.additionalFolders = std::vector<SharedFileRoot>(roots.begin() + 1, roots.end());
    frame.terminalHome = home;

    std::weak_ptr<FileTransferSession> weak = weak_from_this();
    const auto grant = hostGrant_;
    const auto image = hostImageGrant_;
    // Everything is passed as a parameter and nothing captured: the lambda object is gone when the
    // coroutine resumes, while parameters live in its frame.
    auto send = [](std::weak_ptr<FileTransferSession> weak, std::optional<Uuid> grant, std::optional<Uuid> image,
                   bool access, frames::Permission frame) -> Task<void> {
        // Waiting a turn lets several changes in a row settle. A frame whose tokens or terminal
        // switch no longer match the session is dropped, because the later change has queued its
        // own.
        co_await nextTurn();
        auto self = weak.lock();
        if (!self || self->hostGrant_ != grant || self->hostImageGrant_ != image ||
            self->announcedTerminalAccess_ != access)
            co_return;
        std::weak_ptr<SessionModel> model = self->model_;
        self.reset();
        std::vector<FileTransferFrame> list{FileTransferFrame{std::move(frame)}};
        co_await sendFrames(model, std::move(list));
    };
    spawn(send(weak, grant, image, terminalAccess, std::move(frame)));
}

// Brings the viewer up to date after a switch on this computer moved. Folder tokens are kept,
// unlike in announcePermission, so a folder transfer goes on undisturbed.
void FileTransferSession::updatePermission() {
    if (!hostGrant_ || !host_) return;
    const bool holds = imagePermissionHolds();
    // The image permission is as announced, so only a changed terminal switch calls for a frame.
    if (hostImageGrant_.has_value() == holds) {
        auto m = model();
        if (m && m->terminal.allowRemoteTerminal.get() == announcedTerminalAccess_) return;
        sendPermission();
        return;
    }
    // The image token is about to be replaced or dropped, and an operation under it could not go
    // on.
    if (hostOperationGrant_ && hostOperationGrant_ == hostImageGrant_) cancelHostOperation();
    hostImageGrant_ = holds ? std::optional<Uuid>(Uuid::random()) : std::nullopt;
    sendPermission();
}

// Sends without reporting a failure, so it suits only frames whose loss the caller can bear. The
// model is let go before the wait, so a slow channel does not keep a closed session's model alive.
Task<void> FileTransferSession::sendFrames(std::weak_ptr<SessionModel> weak, std::vector<FileTransferFrame> frames) {
    auto m = weak.lock();
    if (!m) co_return;
    auto transport = m->transport();
    m.reset();
    std::vector<protocol::FileTransferFrame> wire;
    wire.reserve(frames.size());
    for (const auto& f : frames) wire.push_back(toWire(f));
    try {
        co_await transport->sendFileFrame(std::move(wire));
    } catch (...) {
        // Announcements, cancels and refusals are sent again with the next change or operation.
    }
}

// --- host: serving requests ---------------------------------------------------------------------------------

FileTransferSession::GrantKind FileTransferSession::kindOf(const Uuid& grant,
                                                           std::optional<MacSharedFolderGrant>& folder,
                                                           std::optional<FileTransferAccess>& folderAccess) const {
    // The order matters: the first folder's token equals hostGrant_, so the folders must be
    // searched before it. Were hostGrant_ tested first, that folder would be taken for an
    // announcement without folders.
    if (hostImageGrant_ == grant) return GrantKind::image;
    for (const auto& f : hostFolders_)
        if (f.token == grant) {
            folder = f.folder;
            folderAccess = f.folder.access;
            return GrantKind::folder;
        }
    if (hostGrant_ == grant) return GrantKind::noFolder;
    return GrantKind::stale;
}

// Admits one request to the queue, or refuses it, and starts the serving task when none is
// running. The checks here use the announced tokens; the records are read again by admittedWorker
// just before the work is done.
void FileTransferSession::handleRequest(const frames::Request& frame) {
    auto m = model();
    if (!m || !host_) return;
    auto peer = m->authenticatedTerminalPeer();
    if (!peer) return;
    std::optional<MacSharedFolderGrant> folder;
    std::optional<FileTransferAccess> folderAccess;
    const auto kind = kindOf(frame.grant, folder, folderAccess);
    // A token of an earlier announcement gets no reply, whereas a request under a current token
    // that is not permitted is refused.
    if (kind == GrantKind::stale) return;

    // Anything but a folder token counts as access off, so the switch below lets an image token
    // through only by way of `image`.
    const auto access = kind == GrantKind::folder ? *folderAccess : FileTransferAccess::off;
    const bool image = kind == GrantKind::image && imagePermissionHolds();
    const auto& body = frame.body;
    bool permitted = false;
    switch (body.kind) {
        case RK::list:
            permitted = access != FileTransferAccess::off;
            break;
        case RK::openRead:
        case RK::read:
        case RK::finish:
        case RK::cancel:
            // An image transfer may finish or cancel but not read: its token gives no way to fetch
            // files from this computer.
            permitted = image ? body.kind != RK::openRead && body.kind != RK::read : access != FileTransferAccess::off;
            break;
        case RK::openWrite:
            permitted = access == FileTransferAccess::readWrite;
            break;
        case RK::openTerminalImage:
            permitted = image;
            break;
        case RK::write:
            // A write must carry between 1 byte and chunkSize bytes; an empty or larger one is
            // refused before it takes up a place in the queue.
            permitted = (image || access == FileTransferAccess::readWrite) && !body.data.empty() &&
                        body.data.size() <= chunkSize;
            break;
    }
    if (!permitted) return rejectRequest(frame.id);

    // Both parts must match, so an operation id cannot be carried over to another folder's token.
    const bool sameOperation = hostOperation_ == frame.operation && hostOperationGrant_ == frame.grant;
    if (hostTask_.isRunning()) {
        // While requests are being served, another operation is refused and the running one is
        // left alone. Once the task is idle, an opening request may replace the operation that was
        // left open.
        if (!sameOperation) return rejectRequest(frame.id);
    } else if (body.opensOperation()) {
        if (!sameOperation) cancelHostOperation();
        hostOperation_ = frame.operation;
        hostOperationGrant_ = frame.grant;
    } else if (!sameOperation) {
        return rejectRequest(frame.id);
    }
    // Counted before the new request is added: 256 may wait, and the next one ends the whole
    // operation. Dropping a single request instead would leave a hole in a file whose parts carry
    // no position.
    if (queuedRequests_.size() > 255) {
        cancelHostOperation();
        return rejectRequest(frame.id);
    }
    queuedRequests_.emplace_back(frame.id, body);
    if (!hostTask_.isRunning()) {
        // Work has arrived, so the idle timer of the open operation stops; serveQueue starts a new
        // one when the queue runs empty.
        hostExpiry_.cancel();
        hostExpiry_ = {};
        // The folder and the peer are fixed for the life of the task. If either changes in the
        // meantime, admittedWorker refuses the next piece of work.
        hostTask_ = spawn(serveQueue(weak_from_this(), frame.operation, frame.grant,
                                     kind == GrantKind::folder ? folder : std::nullopt, *peer));
    }
}

// Forgets the operation together with its queue, timer and worker. The serving task calls this
// too, and empties hostTask_ beforehand, as it would otherwise cancel itself before its last
// frames are sent.
void FileTransferSession::cancelHostOperation() {
    hostTask_.cancel();
    hostTask_ = {};
    queuedRequests_.clear();
    hostOperation_.reset();
    hostOperationGrant_.reset();
    hostExpiry_.cancel();
    hostExpiry_ = {};
    if (host_) host_->dropWorker();
}

void FileTransferSession::rejectRequest(const Uuid& id) {
    if (!model()) return;
    // At most 256 refusals may be on their way; beyond that a request goes unanswered, so a flood
    // of them cannot pile up tasks.
    if (pendingRejections_ > 255) return;
    ++pendingRejections_;
    auto send = [](std::weak_ptr<FileTransferSession> weak, std::weak_ptr<SessionModel> model, Uuid id) -> Task<void> {
        std::vector<FileTransferFrame> list{
            FileTransferFrame{frames::Response{id, Response::failure(unavailableText())}}};
        co_await sendFrames(model, std::move(list));
        // reset() may have set the count to 0 while this refusal was being sent, so it is held at
        // 0 or above.
        if (auto self = weak.lock()) self->pendingRejections_ = std::max(0, self->pendingRejections_ - 1);
    };
    spawn(send(weak_from_this(), model_, id));
}

// Checks the permission against the records as they are now and returns the worker for it, made on
// first use. A permission that no longer holds also drops the worker, so whatever it had open for
// the operation is given up. Throws FolderFailure.
std::shared_ptr<MacSharedFolderWorker> FileTransferSession::admittedWorker(
    const std::string& peer, const std::optional<MacSharedFolderGrant>& folder) {
    auto m = model();
    if (!m || m->authenticatedTerminalPeer() != peer || !host_) throw FolderFailure(FolderFailureCase::unavailable);
    auto& host = *host_;
    if (folder) {
        const auto active = activeGrants(*m, peer);
        // The whole grant must match, not only its folder, so a change of the access level also
        // ends the operation.
        if (std::find(active.begin(), active.end(), *folder) == active.end()) {
            host.dropWorker();
            throw FolderFailure(FolderFailureCase::unavailable);
        }
        // A worker is reused only for the very grant it was made for, since an open file is
        // carried from one request to the next.
        if (!host.worker || host.worker->grant() != folder) {
            host.dropWorker();
            host.worker = std::make_shared<MacSharedFolderWorker>(*folder);
        }
    } else {
        if (!m->terminal.allowRemoteTerminalInput || !policy_->imagePasteAllowed(*m, peer)) {
            host.dropWorker();
            throw FolderFailure(FolderFailureCase::unavailable);
        }
        if (!host.worker) host.worker = std::make_shared<MacSharedFolderWorker>(terminalImagesDirectory());
    }
    return host.worker;
}

// Not a coroutine: the permission check runs during the call itself and may throw there. The
// returned task is given the worker and not the session, so the caller can let go of the session
// before it waits.
Task<FileTransferResponse> FileTransferSession::serve(FileTransferRequest request, std::string peer,
                                                      std::optional<MacSharedFolderGrant> folder) {
    auto worker = admittedWorker(peer, folder);
    // Only a finished upload is marked: the setting is read for that request alone.
    std::optional<MacSharedFolderWorker::Mark> mark;
    // admittedWorker has thrown if the model was gone, so it can be used here.
    auto m = model();
    if (request.kind == RK::finish && checksReceivedFiles(*m))
        mark = MacSharedFolderWorker::Mark{deviceURL(peer), deviceURL(peer)};
    return MacSharedFolderWorker::handle(std::move(worker), std::move(request), std::move(mark));
}

// Answers the queued requests in order until the queue is empty or the operation ends. Answers are
// collected in `list` and sent up to 16 at a time. No strong reference to the session is held
// across the work or the sending, so after each wait the session is looked up and checked again.
Task<void> FileTransferSession::serveQueue(std::weak_ptr<FileTransferSession> weak, Uuid operation, Uuid grant,
                                           std::optional<MacSharedFolderGrant> folder, std::string peer) {
    std::vector<FileTransferFrame> list;
    // True once the operation has been closed and only its last frames remain to be sent. By then
    // a new operation may have started, and flush must not cancel that one.
    bool ended = false;
    // Sends the collected frames; false when serving must stop.
    auto flush = [&]() -> Task<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        auto m = self->model();
        if (!m) co_return false;
        auto transport = m->transport();
        m.reset();
        std::vector<protocol::FileTransferFrame> wire;
        wire.reserve(list.size());
        for (const auto& f : list) wire.push_back(toWire(f));
        // Taken before the list is cleared: if sending fails, the refusal goes out under the id of
        // the last answer. The list must not be empty here.
        std::optional<Uuid> lastId;
        if (const auto* r = std::get_if<frames::Response>(&list.back().value)) lastId = r->id;
        list.clear();
        self.reset();
        bool failed = false;
        try {
            co_await transport->sendFileFrame(std::move(wire));
        } catch (const CancellationError&) {
            co_return false;
        } catch (...) {
            // A handler may not contain co_await, so the failure is only noted here and dealt with
            // below.
            failed = true;
        }
        if (co_await isCancelled()) co_return false;
        self = weak.lock();
        if (!self) co_return false;
        if (failed) {
            if (!ended) {
                // Emptied first so that cancelHostOperation does not cancel the task this runs in.
                self->hostTask_ = {};
                self->cancelHostOperation();
            }
            if (lastId) self->rejectRequest(*lastId);
            co_return false;
        }
        co_return !ended;
    };

    for (;;) {
        auto self = weak.lock();
        if (!self || co_await isCancelled()) co_return;
        // Nothing is left to do, but the operation stays open for the viewer's next requests. The
        // task ends, and a timer closes the operation if none arrive.
        if (self->queuedRequests_.empty()) {
            self->hostTask_ = {};
            self->hostExpiry_ = spawn(expireHostOperation(weak, operation));
            co_return;
        }
        if (list.size() > 15) {
            self.reset();
            if (!co_await flush()) co_return;
            continue;
        }
        // Reads and writes that follow each other go to the worker together, as many as the list
        // has room for: one permission check and one trip to the worker's queue for all of them.
        auto& queue = self->queuedRequests_;
        const RK kind = queue.front().second.kind;
        std::size_t taking = 1;
        // Takes requests of one kind only, and no more than fit in the list. With 10 answers
        // collected and 9 reads waiting, 6 are taken and the other 3 come after the next flush.
        if (kind == RK::read || kind == RK::write)
            while (taking < queue.size() && taking < 16 - list.size() && queue[taking].second.kind == kind) ++taking;
        std::vector<Uuid> ids;
        std::vector<Request> requests;
        // Copied out and erased before the wait, because new requests may be added to the queue
        // while the worker is busy.
        for (std::size_t n = 0; n < taking; ++n) {
            ids.push_back(queue[n].first);
            requests.push_back(std::move(queue[n].second));
        }
        queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(taking));
        // Whether the token is the image token decides which worker is asked for: without a
        // folder, admittedWorker makes the one for terminal images.
        const bool isImage = self->hostImageGrant_ == grant;

        std::vector<Response> responses;
        std::exception_ptr error;
        if (isImage || folder) {
            try {
                // A lone request goes through serve(), which adds the mark for a finish. Runs hold
                // only reads or writes, so they need no mark and go to the worker directly.
                if (taking == 1) {
                    auto serving = self->serve(std::move(requests.front()), peer, isImage ? std::nullopt : folder);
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
        // The failure takes the place after the answers that were made. If a run of 4 writes gives
        // one answer and a failure, the ids 0 and 1 are answered and 2 and 3 are not; the viewer
        // ends its batch at the failure anyway.
        if (error) responses.push_back(Response::failure(describe(error)));

        self = weak.lock();
        if (!self || co_await isCancelled()) co_return;
        // The wait may have seen a cancel, a new announcement or another peer. The answers belong
        // to the old operation then and are dropped.
        auto m = self->model();
        if (self->hostOperation_ != operation || self->hostOperationGrant_ != grant || !m ||
            m->authenticatedTerminalPeer() != peer)
            co_return;
        // The image permission may have been withdrawn during the work; the answers are then
        // replaced by a refusal, which ends the operation.
        const bool imageHolds = !isImage || self->imagePermissionHolds();
        bool ends = false;
        for (std::size_t n = 0; n < responses.size() && !ends; ++n) {
            auto& response = responses[n];
            if (!imageHolds) response = Response::failure(unavailableText());
            // A failure, a finish, a cancel or the last page of a listing closes the operation. A
            // listing with a next position keeps it open for the following page.
            ends = response.kind == SK::failure || kind == RK::finish || kind == RK::cancel ||
                   (kind == RK::list && response.kind == SK::listing && !response.next);
            list.push_back(FileTransferFrame{frames::Response{ids[n], std::move(response)}});
        }
        if (ends) {
            ended = true;
            self->hostTask_ = {};
            self->cancelHostOperation();
            self.reset();
            m.reset();
            co_await flush();
            co_return;
        }
        // With more requests waiting the answers are held back to fill the list; with none, they
        // go out now, since the viewer may be waiting for them before it asks again.
        if (self->queuedRequests_.empty()) {
            self.reset();
            m.reset();
            if (!co_await flush()) co_return;
        }
    }
}

// Closes an operation that has been left idle for hostIdleLimit. The clock is held by its own
// pointer, since the session may be gone before the sleep ends.
Task<void> FileTransferSession::expireHostOperation(std::weak_ptr<FileTransferSession> weak, Uuid operation) {
    Clock* clock = nullptr;
    std::shared_ptr<Clock> keep;
    if (auto self = weak.lock())
        if (auto m = self->model()) keep = m->clock();
    if (!keep) keep = Clock::system();
    clock = keep.get();
    co_await sleepFor(*clock, hostIdleLimit);
    auto self = weak.lock();
    // The id is compared because another operation may have taken the place of the one this timer
    // was started for.
    if (self && self->hostOperation_ == operation) self->cancelHostOperation();
}

// --- viewer: the permission and responses -----------------------------------------------------------------

void FileTransferSession::takePermission(const frames::Permission& f) {
    // Capability frames are sent only for what this build serves: none yet (no presentations, no returns).
    std::vector<SharedFileRoot> candidates;
    // Gathers the main folder and the additional ones, at most maximumSharedFolders together: 1 +
    // 11 = 12. Further entries in the frame are ignored.
    if (f.access != FileTransferAccess::off) {
        candidates.push_back({f.grant, f.name, f.terminalPathRoots});
        if (f.additionalFolders)
            for (std::size_t n = 0; n < f.additionalFolders->size() && n < maximumSharedFolders - 1; ++n)
                candidates.push_back((*f.additionalFolders)[n]);
    }
    std::vector<SharedFileRoot> taken;
    for (auto& root : candidates) {
        // Tokens must be distinct, as they are what an operation is tied to. A folder using the
        // image token is dropped, and of two folders with one token the first stays.
        if (f.terminalImageGrant == root.grant) continue;
        if (std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.grant == root.grant; })) continue;
        // The host's text is cut to bounds before it is kept: 255 scalars of the name and, of the
        // first 4 paths, those that are well-formed absolute paths. The path list is present even
        // when it is empty.
        SharedFileRoot kept{root.grant, firstScalars(root.name, 255), std::vector<std::string>{}};
        if (root.terminalPaths)
            for (std::size_t n = 0; n < root.terminalPaths->size() && n < 4; ++n)
                if (absolutePathComponents((*root.terminalPaths)[n]))
                    kept.terminalPaths->push_back((*root.terminalPaths)[n]);
        taken.push_back(std::move(kept));
    }
    // An operation goes on only while its token is still announced. After a frame from
    // updatePermission the folder tokens are the same and it continues; after a new round of
    // tokens it is cancelled.
    if (operation_ && operationGrant_ && operationGrant_ != f.terminalImageGrant &&
        std::none_of(taken.begin(), taken.end(), [&](const auto& t) { return t.grant == *operationGrant_; }))
        cancelOperation(*operation_);
    grant.set(f.grant);
    // With no folder left the access is off, whatever level the frame names.
    access.set(taken.empty() ? FileTransferAccess::off : f.access);
    toolAvailable.setIfChanged(access.get() != FileTransferAccess::off);
    terminalImageGrant.set(f.terminalImageGrant);
    sharedFolders.set(taken);
    terminalHome.set(!taken.empty() && f.terminalHome && absolutePathComponents(*f.terminalHome) ? f.terminalHome
                                                                                                 : std::nullopt);
}

// Files one answer under its request. Unless it fails the batch or completes it, the answer makes
// room for more requests and moves the progress on.
void FileTransferSession::takeResponse(const frames::Response& f) {
    std::shared_ptr<PendingBatch> batch;
    std::map<Uuid, std::size_t>::iterator it;
    for (const auto& b : waiting_)
        if (it = b->indices.find(f.id); it != b->indices.end()) {
            batch = b;
            break;
        }
    if (!batch) return;
    const std::size_t index = it->second;
    // The id is used up, so a second answer with the same id finds no batch and is ignored.
    batch->indices.erase(it);
    if (f.body.kind == SK::failure) {
        // One failure ends the whole batch; answers already received for it are not handed on.
        finishBatch(batch, {}, std::make_exception_ptr(FileTransferError::remote(f.body.text)));
        return;
    }
    batch->responses[index] = f.body;
    // Any answer shows the host at work, also for the batch queued behind this one.
    const Duration now = clock().continuousNow();
    for (const auto& b : waiting_) b->lastActivity = now;
    if (!batch->indices.empty()) {
        wakeSenders();
        if (!batch->startingProgress) return;
        const auto& start = *batch->startingProgress;
        // -1 stands for an answer that moves no file data, such as the one to an opening request;
        // it leaves the progress alone.
        std::int64_t length = -1;
        const auto& request = batch->requests[index];
        if (request.kind == RK::read && f.body.kind == SK::chunk) length = std::int64_t(f.body.data.size());
        if (request.kind == RK::write && f.body.kind == SK::ok) length = std::int64_t(batch->lengths[index]);
        // A length that would carry the progress past the total is not counted. With a total of
        // 100, a start of 60 and 30 acknowledged, 20 more would make 50 where only 40 are left.
        if (length < 0 || length > std::int64_t(chunkSize) ||
            batch->acknowledged + length > start.totalBytes - start.transferredBytes)
            return;
        batch->acknowledged += length;
        // Updates are spaced by progressInterval, however fast the answers arrive; the transfer
        // itself sets the exact figure when the batch is done.
        if (batch->lastActivity - batch->lastProgressUpdate >= progressInterval) {
            progress.set(
                FileTransferProgress{start.direction, start.transferredBytes + batch->acknowledged, start.totalBytes});
            batch->lastProgressUpdate = batch->lastActivity;
        }
        return;
    }
    std::vector<Response> responses;
    responses.reserve(batch->responses.size());
    // `indices` is empty here, so each position has been given its answer and can be read.
    for (auto& r : batch->responses) responses.push_back(std::move(*r));
    // The batch behind this one counts its progress from where this one ends.
    if (batch->startingProgress && waiting_.size() > 1 && waiting_[1]->operation == batch->operation &&
        !waiting_[1]->startingProgress) {
        // Works out the end of this batch from its answers and not from `acknowledged`. For a
        // start of 100 and two chunks of 30, the next batch starts at 160, capped at the total.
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
    }
    finishBatch(batch, std::move(responses), nullptr);
}

// Takes the batch out of waiting_ before settling it, so a second call for the same batch returns
// at once. Its sending task is cancelled, and the batch behind it is woken, as it may now be the
// one in front.
void FileTransferSession::finishBatch(const std::shared_ptr<PendingBatch>& batch, std::vector<Response> responses,
                                      std::exception_ptr error) {
    auto it = std::find(waiting_.begin(), waiting_.end(), batch);
    if (it == waiting_.end()) return;
    auto held = *it;
    waiting_.erase(it);
    held->task.cancel();
    held->task = {};
    held->settle(std::move(responses), error);
    wakeSenders();
}

bool FileTransferSession::isWaiting(const std::shared_ptr<PendingBatch>& batch) const {
    return std::find(waiting_.begin(), waiting_.end(), batch) != waiting_.end();
}

// How many more requests this batch may send now. The limit covers the batches ahead of it as
// well: those ahead with 20 unanswered and this one with 5 use up 25 of maximumUnansweredRequests.
std::size_t FileTransferSession::releaseRoom(const std::shared_ptr<PendingBatch>& batch) const {
    std::size_t unanswered = 0;
    for (const auto& b : waiting_) {
        if (b == batch) break;
        // Requests carry no position: a batch behind another goes out only after all of that one.
        if (b->released < b->requests.size() || b->sending) return 0;
        unanswered += b->unanswered();
    }
    unanswered += batch->unanswered();
    return unanswered >= maximumUnansweredRequests ? 0 : maximumUnansweredRequests - unanswered;
}

// Wakes the sending tasks that wait for room. Being woken promises nothing: each works out its
// room again and may go back to waiting.
void FileTransferSession::wakeSenders() {
    for (const auto& b : waiting_)
        if (b->room) {
            auto r = std::move(*b->room);
            b->room.reset();
            r.resolve();
        }
}

// Ends the operation on this side and tells the host. The id must be the current one, so the
// cleanup of an old operation cannot hit a newer one.
void FileTransferSession::cancelOperation(const Uuid& id) {
    if (operation_ != id) return;
    operation_.reset();
    operationGrant_.reset();
    progress.set(std::nullopt);
    // Goes through a copy, because finishBatch removes the batches from waiting_ itself.
    for (auto batches = waiting_; const auto& batch : batches)
        finishBatch(batch, {}, std::make_exception_ptr(CancellationError()));
    // After a reset the grant is already cleared, so no cancel frame is sent.
    if (!grant.get() || !isPairedViewer()) return;
    std::vector<FileTransferFrame> list{FileTransferFrame{frames::Cancel{id}}};
    spawn(sendFrames(model_, std::move(list)));
}

void FileTransferSession::reset() {
    // Cleared before the operation is cancelled, which is what keeps cancelOperation from sending
    // a frame.
    grant.set(std::nullopt);
    if (operation_) cancelOperation(*operation_);
    access.set(FileTransferAccess::off);
    toolAvailable.setIfChanged(false);
    terminalImageGrant.set(std::nullopt);
    terminalHome.set(std::nullopt);
    sharedFolders.set({});
    hostGrant_.reset();
    hostFolders_.clear();
    hostImageGrant_.reset();
    permissionObserver_.reset();
    // Done while host_ still exists, so that its worker is invalidated with the operation; host_
    // goes right after.
    cancelHostOperation();
    host_.reset();
    pendingRejections_ = 0;
}

// --- viewer: operations -------------------------------------------------------------------------------------

Task<void> FileTransferSession::waitForTurn(std::weak_ptr<FileTransferSession> weak, Duration limit) {
    std::shared_ptr<Clock> clock;
    if (auto self = weak.lock())
        if (auto m = self->model()) clock = m->clock();
    if (!clock) clock = Clock::system();
    const Duration deadline = clock->continuousNow() + limit;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || !self->operation_) co_return;
        }
        // Tested after the look at the operation, so a limit of zero still succeeds when the
        // session is free.
        if (clock->continuousNow() >= deadline) fail(FileTransferFailure::busy);
        co_await sleepFor(*clock, turnPollInterval);
    }
}

// Claims the session's one operation slot and ties it to a token, or throws without changing
// anything. The caller must end it with completeOperation or cancelOperation, or later operations
// stay busy.
Uuid FileTransferSession::beginOperation(OperationKind kind, std::optional<Uuid> wanted) {
    if (operation_) fail(FileTransferFailure::busy);
    if (!isPairedViewer()) fail(FileTransferFailure::unavailable);
    Uuid chosen;
    if (kind == OperationKind::terminalImage) {
        // `wanted` plays no part for an image, as there is a single image token. The host must
        // also allow terminal input at this moment.
        auto m = model();
        if (!terminalImageGrant.get() || !m || !m->terminal.remoteTerminalInputAllowed.get())
            fail(FileTransferFailure::terminalImagesUnsupported);
        chosen = *terminalImageGrant.get();
    } else {
        const auto& roots = sharedFolders.get();
        if (!wanted && roots.empty()) fail(FileTransferFailure::unavailable);
        // Without a wanted folder the first one announced is used. A token kept from an earlier
        // announcement is not in the list and fails as unavailable.
        chosen = wanted ? *wanted : roots.front().grant;
        const bool known = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.grant == chosen; });
        if (!known || (kind == OperationKind::write && access.get() != FileTransferAccess::readWrite))
            fail(FileTransferFailure::unavailable);
    }
    operationGrant_ = chosen;
    operation_ = Uuid::random();
    return *operation_;
}

// The ending for success: unlike cancelOperation it sends nothing, since the host closes the
// operation itself on a finish or on the last page of a listing.
void FileTransferSession::completeOperation(const Uuid& id) {
    if (operation_ != id) return;
    operation_.reset();
    operationGrant_.reset();
    progress.set(std::nullopt);
}

// Sends one batch and waits for its answers, for steps that must stand alone, such as opening and
// finishing. It requires that no other batch is waiting; transfers overlap theirs by calling
// submitBatch and collectBatch themselves.
Task<std::vector<FileTransferResponse>> FileTransferSession::requestBatch(std::weak_ptr<FileTransferSession> weak,
                                                                          std::vector<FileTransferRequest> requests,
                                                                          Uuid operation) {
    co_await checkCancellation();
    {
        auto self = weak.lock();
        if (!self || self->operation_ != operation || !self->waiting_.empty() || !self->operationGrant_ ||
            !self->model())
            throw CancellationError();
    }
    auto batch = submitBatch(weak, std::move(requests), operation);
    auto collecting = collectBatch(weak, std::move(batch), operation);
    auto responses = co_await std::move(collecting);
    co_return responses;
}

// Registers the batch and starts its sending task without waiting for the answers. At most two
// batches may wait, the one being answered and the one behind it; submitting a third throws. The
// caller must pass the result to collectBatch to learn the outcome.
std::shared_ptr<FileTransferSession::PendingBatch> FileTransferSession::submitBatch(
    std::weak_ptr<FileTransferSession> weak, std::vector<FileTransferRequest> requests, Uuid operation) {
    auto self = weak.lock();
    if (!self || self->operation_ != operation || self->waiting_.size() > 1 || !self->operationGrant_ || !self->model())
        throw CancellationError();
    if (requests.empty() || requests.size() > maximumBatch) fail(FileTransferFailure::invalidResponse);
    auto transport = self->model()->transport();
    auto batch = std::make_shared<PendingBatch>();
    for (std::size_t n = 0; n < requests.size(); ++n) {
        batch->ids.push_back(Uuid::random());
        batch->indices[batch->ids.back()] = n;
        // The size is noted now, because sendBatch drops the data as soon as the frame is written.
        batch->lengths.push_back(requests[n].data.size());
    }
    batch->responses.resize(requests.size());
    batch->requests = std::move(requests);
    batch->grant = *self->operationGrant_;
    batch->operation = operation;
    // A batch made behind another takes its starting point when that one completes.
    if (self->waiting_.empty()) batch->startingProgress = self->progress.get();
    batch->lastActivity = batch->lastProgressUpdate = self->clock().continuousNow();
    self->sentBatchSizes_.push_back(batch->requests.size());
    self->waiting_.push_back(batch);
    auto sending = sendBatch(weak, batch, std::move(transport));
    batch->task = spawn(std::move(sending));
    return batch;
}

// Waits for a submitted batch and hands over its answers in request order. Cancelling the caller
// cancels the whole operation, as the rest of the file would be useless without this part.
Task<std::vector<FileTransferResponse>> FileTransferSession::collectBatch(std::weak_ptr<FileTransferSession> weak,
                                                                          std::shared_ptr<PendingBatch> batch,
                                                                          Uuid operation) {
    co_await checkCancellation();
    std::vector<Response> responses;
    // The batch behind another may be answered before its turn to be collected comes; the stored
    // outcome is taken then, without suspending.
    if (batch->settled) {
        if (batch->error) std::rethrow_exception(batch->error);
        responses = std::move(batch->result);
    } else {
        auto start = [weak, batch, operation](Resolver<std::vector<Response>> resolver) {
            resolver.setOnCancel([weak, operation] {
                // Posted to the main loop, so the operation is cancelled on a later turn. That
                // rejects this batch, which wakes the caller.
                MainLoop::post([weak, operation] {
                    if (auto s = weak.lock()) s->cancelOperation(operation);
                });
            });
            batch->continuation = resolver;
        };
        responses = co_await suspendWith<std::vector<Response>>(std::move(start));
    }
    if (co_await isCancelled()) throw CancellationError();
    auto self = weak.lock();
    // The answers count only while the same operation is current; it may have been replaced
    // between the resolve and this point.
    if (!self || self->operation_ != operation) throw CancellationError();
    co_return responses;
}

// Sends the batch in portions as room appears, then stays on as its watchdog. It runs until
// finishBatch cancels it, the batch is no longer waiting, or the host falls silent.
Task<void> FileTransferSession::sendBatch(std::weak_ptr<FileTransferSession> weak, std::shared_ptr<PendingBatch> batch,
                                          std::shared_ptr<session::SessionTransport> transport) {
    // Requests go out in lists of at least this many while more are left, so a full window is not
    // refilled one frame at a time.
    constexpr std::size_t releaseStep = 16;
    std::shared_ptr<Clock> clock;
    {
        auto self = weak.lock();
        if (!self || !self->isWaiting(batch)) co_return;
        clock = self->model() ? self->model()->clock() : Clock::system();
    }
    while (batch->released < batch->requests.size()) {
        std::size_t room = 0;
        {
            auto self = weak.lock();
            if (!self || !self->isWaiting(batch)) co_return;
            room = self->releaseRoom(batch);
        }
        const std::size_t left = batch->requests.size() - batch->released;
        // With 40 left and room for 10 it waits, as 10 is below 16. With 5 left and room for 5 it
        // sends, since the last few need no full step.
        if (room < std::min(left, releaseStep)) {
            // Only a batch behind another waits here: the one in front always has room once the batch
            // before it is complete, and its watchdog ends a transfer whose host stopped answering.
            auto wait = suspendWith<void>([batch](Resolver<void> r) { batch->room = r; });
            try {
                co_await std::move(wait);
            } catch (const CancellationError&) {
                if (auto self = weak.lock(); self && self->isWaiting(batch))
                    self->finishBatch(batch, {}, std::make_exception_ptr(CancellationError()));
                co_return;
            }
            continue;
        }
        const std::size_t count = std::min(room, left);
        std::vector<protocol::FileTransferFrame> wire;
        wire.reserve(count);
        for (std::size_t n = batch->released; n < batch->released + count; ++n) {
            wire.push_back(toWire(
                FileTransferFrame{frames::Request{batch->grant, batch->operation, batch->ids[n], batch->requests[n]}}));
            // Swapping with an empty buffer gives the memory back at once, so sent data is not
            // held until it is answered. The kind of the request stays, as takeResponse still
            // reads it.
            Bytes().swap(batch->requests[n].data);
        }
        // Raised before the send is awaited, since answers may arrive while it is still waiting.
        // Otherwise, with 40 requests and 1 answer, unanswered() would work out 39 - 40 and wrap.
        batch->released += count;
        batch->sending = true;
        std::exception_ptr sendError;
        bool cancelled = false;
        try {
            co_await transport->sendFileFrame(std::move(wire));
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
            sendError = std::current_exception();
        }
        batch->sending = false;
        // While `sending` was set, releaseRoom gave the batch behind no room at all; it can look
        // again now.
        if (auto self = weak.lock()) self->wakeSenders();
        if (cancelled) co_return;
        if (sendError) {
            if (auto self = weak.lock(); self && self->isWaiting(batch)) self->finishBatch(batch, {}, sendError);
            co_return;
        }
        batch->lastActivity = clock->continuousNow();
    }
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || !self->isWaiting(batch)) co_return;
        }
        // Sleeps only for what is left of the limit since the last activity. An answer arriving 5
        // seconds into the sleep moves the end 5 seconds on, and the loop then sleeps again for
        // that rest.
        const Duration wake = batch->lastActivity + batchInactivityLimit - clock->continuousNow();
        try {
            co_await sleepFor(*clock, std::max(wake, Duration::zero()));
        } catch (const CancellationError&) {
            if (auto self = weak.lock(); self && self->isWaiting(batch))
                self->finishBatch(batch, {}, std::make_exception_ptr(CancellationError()));
            co_return;
        }
        // There was activity during the sleep, so the new deadline is worked out instead of ending
        // the batch.
        if (clock->continuousNow() - batch->lastActivity < batchInactivityLimit) continue;
        if (auto self = weak.lock(); self && self->isWaiting(batch))
            self->finishBatch(batch, {}, std::make_exception_ptr(FileTransferError(FileTransferFailure::timeout)));
        co_return;
    }
}

Task<FileTransferResponse> FileTransferSession::request(std::weak_ptr<FileTransferSession> weak,
                                                        FileTransferRequest body, Uuid operation) {
    std::vector<Request> one{std::move(body)};
    auto responses = co_await requestBatch(weak, std::move(one), operation);
    if (responses.empty()) fail(FileTransferFailure::invalidResponse);
    co_return std::move(responses.front());
}

// Asks for the folder page by page, each as its own request in one operation, and returns the
// entries only when the last page is in. A failure at any page cancels the operation and gives up
// the pages already read.
Task<std::vector<FileTransferEntry>> FileTransferSession::list(std::weak_ptr<FileTransferSession> weak,
                                                               std::vector<std::string> path,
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
            // The names come from the other computer and may end up in paths here, so one invalid
            // name or negative size rejects the whole listing.
            for (const auto& e : page.entries)
                if (!isValidFileName(e.name) || e.size < 0) fail(FileTransferFailure::invalidResponse);
            entries.insert(entries.end(), page.entries.begin(), page.entries.end());
            if (entries.size() > maximumFolderEntries) fail(FileTransferFailure::tooManyEntries);
            if (!page.next) break;
            // The position must grow with each page, so a host that repeats itself cannot keep
            // this loop going for ever.
            if (*page.next > maximumListingPosition || *page.next <= offset) fail(FileTransferFailure::tooManyEntries);
            offset = *page.next;
        }
    } catch (...) {
        error = std::current_exception();
    }
    auto self = weak.lock();
    if (error) {
        if (self) self->cancelOperation(operation);
        std::rethrow_exception(error);
    }
    if (self) self->completeOperation(operation);
    co_return entries;
}

// Fetches one file into a new file at `destination`. On failure it removes what it created,
// cancels the operation and throws the first error again; `destination` must not exist beforehand.
Task<void> FileTransferSession::download(std::weak_ptr<FileTransferSession> weak, std::vector<std::string> path,
                                         std::optional<Uuid> grant, std::string destination,
                                         std::optional<std::int64_t> limit) {
    Uuid operation;
    std::string rootName;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        operation = self->beginOperation(OperationKind::read, grant);
        // The folder's name is noted now for the origin mark at the end, as the announced list may
        // have changed by then.
        for (const auto& r : self->sharedFolders.get())
            if (r.grant == self->operationGrant_) rootName = r.name;
    }
    int fd = -1;
    bool created = false;
    std::exception_ptr error;
    try {
        auto open = Request::openRead(path);
        auto opened = co_await request(weak, std::move(open), operation);
        if (opened.kind != SK::opened || opened.size < 0) fail(FileTransferFailure::invalidResponse);
        // Checked before the file is created and before any content is asked for.
        if (limit && opened.size > *limit) fail(FileTransferFailure::previewTooLarge);
        const std::int64_t size = opened.size;
        // O_EXCL refuses an existing file, and `created` is set only after success, so the cleanup
        // below cannot delete a file that was there before. The mode lets only the owner read it.
        fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        created = true;
        if (auto self = weak.lock())
            self->progress.set(FileTransferProgress{FileTransferProgress::Direction::download, 0, size});
        std::int64_t received = 0;
        // The next batch is asked for while the current one is answered, counted as if every chunk
        // came full; short chunks only add a batch at the end.
        std::int64_t asked = 0;
        auto readBatch = [&](std::int64_t from) {
            // Rounds up, and needs at least one byte missing. Exactly one chunk gives (chunkSize -
            // 1) / chunkSize + 1 = 1 read; one byte more gives 2.
            const std::int64_t missing = size - from;
            const auto count =
                std::min<std::int64_t>((missing - 1) / std::int64_t(chunkSize) + 1, std::int64_t(maximumBatch));
            asked = std::min(size, from + count * std::int64_t(chunkSize));
            std::vector<Request> reads(std::size_t(count), Request::of(RK::read));
            return submitBatch(weak, std::move(reads), operation);
        };
        std::shared_ptr<PendingBatch> current = size > 0 ? readBatch(0) : nullptr;
        while (current) {
            // Submitted before the current batch is collected, so the host has the next requests
            // at hand and does not sit idle for a round trip.
            auto next = asked < size ? readBatch(asked) : nullptr;
            auto collecting = collectBatch(weak, std::move(current), operation);
            auto chunks = co_await std::move(collecting);
            for (const auto& c : chunks) {
                // An empty chunk is refused too, so each answer brings the transfer closer to its
                // end. Data beyond the announced size is an error and is not written.
                if (c.kind != SK::chunk || c.data.empty() || c.data.size() > chunkSize ||
                    std::int64_t(c.data.size()) > size - received)
                    fail(FileTransferFailure::invalidResponse);
                std::size_t done = 0;
                // write() may take only part of the data or be interrupted, so it goes on until
                // the whole chunk is stored.
                while (done < c.data.size()) {
                    const auto n = ::write(fd, c.data.data() + done, c.data.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write");
                    done += std::size_t(n);
                }
                received += std::int64_t(c.data.size());
            }
            if (auto self = weak.lock())
                self->progress.set(FileTransferProgress{FileTransferProgress::Direction::download, received, size});
            current = std::move(next);
            // Needed when chunks came short. If the planned reads brought 70 of 100 bytes, a new
            // batch starts at 70, and `asked` is counted again from there.
            if (!current && received < size) current = readBatch(received);
        }
        auto end = Request::of(RK::finish);
        auto finished = co_await request(weak, std::move(end), operation);
        if (finished.kind != SK::ok) fail(FileTransferFailure::invalidResponse);
        // The variable is cleared before closing, so the cleanup does not close the descriptor a
        // second time. A failing close counts as a failed download, since it can be the first
        // report of a write error.
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) throw std::system_error(errno, std::generic_category(), "close");
    } catch (...) {
        error = std::current_exception();
    }
    auto self = weak.lock();
    if (error) {
        if (fd >= 0) ::close(fd);
        if (created) ::unlink(destination.c_str());
        if (self) self->cancelOperation(operation);
        std::rethrow_exception(error);
    }
    auto m = self ? self->model() : nullptr;
    // With the session gone there is no setting to ask, and the file is marked as well.
    if (!m || checksReceivedFiles(*m)) {
        const std::string fingerprint =
            m && m->exchange.signalingKeys ? m->exchange.signalingKeys->peer.fingerprint : "";
        markReceivedPath(destination, sharedFileURL(fingerprint, rootName, path), deviceURL(fingerprint));
    }
    if (self) self->completeOperation(operation);
}

// Sends `total` bytes from the descriptor's current position, for both folder uploads and terminal
// images; the kind of `opening` decides which permission is needed. Returns the answer to the
// finish request for the caller to judge. The descriptor stays the caller's and is not closed
// here.
Task<FileTransferResponse> FileTransferSession::sendContents(std::weak_ptr<FileTransferSession> weak,
                                                             FileTransferRequest opening, std::int64_t total,
                                                             std::optional<Uuid> grant, int fd) {
    Uuid operation;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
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
            // The batch is read into memory before it is submitted. A short read makes a smaller
            // write, and `sent` counts the bytes actually read.
            while (writes.size() < maximumBatch && sent < total) {
                const auto want = std::size_t(std::min<std::int64_t>(std::int64_t(chunkSize), total - sent));
                Bytes piece(want);
                ssize_t n;
                do {
                    n = ::read(fd, piece.data(), want);
                } while (n < 0 && errno == EINTR);
                if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
                // The file ended before `total`, which was announced in the opening, so it has
                // shrunk since and the upload fails.
                if (n == 0) fail(FileTransferFailure::invalidResponse);
                piece.resize(std::size_t(n));
                sent += n;
                writes.push_back(Request::write(std::move(piece)));
            }
            // The position reached is kept beside the batch, because `sent` has moved on by the
            // time the answers are in. If two batches end at 100 and 200 bytes, the first one's
            // answers show 100 although `sent` is already 200.
            return std::make_pair(submitBatch(weak, std::move(writes), operation), sent);
        };
        std::pair<std::shared_ptr<PendingBatch>, std::int64_t> current{nullptr, 0};
        // An empty file has no write at all: the opening is followed directly by the finish.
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
                self->progress.set(FileTransferProgress{FileTransferProgress::Direction::upload, acknowledged, total});
            current = std::move(next);
        }
        auto end = Request::of(RK::finish);
        answer = co_await request(weak, std::move(end), operation);
    } catch (...) {
        error = std::current_exception();
    }
    auto self = weak.lock();
    if (error) {
        if (self) self->cancelOperation(operation);
        std::rethrow_exception(error);
    }
    if (self) self->completeOperation(operation);
    co_return answer;
}

// Uploads the whole file from its start, wherever the descriptor stood, and moves its position in
// doing so. It must allow seeking, so a pipe fails here before an operation is begun.
Task<void> FileTransferSession::upload(std::weak_ptr<FileTransferSession> weak, int fd, std::vector<std::string> path,
                                       std::optional<Uuid> grant) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw std::system_error(errno, std::generic_category(), "lseek");
    if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "lseek");
    auto opening = Request::openWrite(std::move(path), std::int64_t(end));
    auto answer = co_await sendContents(weak, std::move(opening), std::int64_t(end), grant, fd);
    if (answer.kind != SK::ok) fail(FileTransferFailure::invalidResponse);
}

Task<void> FileTransferSession::uploadFile(std::weak_ptr<FileTransferSession> weak, std::string local,
                                           std::vector<std::string> path, std::optional<Uuid> grant) {
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    // Lives in the coroutine's frame, so the descriptor has an owner for as long as the upload is
    // awaited, also when it throws.
    SharedFileDescriptor owned(fd);
    co_await upload(weak, fd, std::move(path), grant);
}

}  // namespace vexa::files
