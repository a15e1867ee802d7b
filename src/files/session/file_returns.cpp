/*
 * Carries a single file back over the file channel, with code for both ends. The offering end
 * keeps an open descriptor in sending_, announces it and polls in offer(), while respond() takes
 * the file through open, reads and finish, and handle() stores the receipt that ends the poll. The
 * receiving end claims receivingID_ in handle(), then receive() asks for a destination, downloads
 * beside it, moves the file into place and answers through sendResult(). The two fields hold one
 * transfer each, and the coroutines compare them again after suspending, since reset() may have
 * cleared them meanwhile.
 */
#include "files/session/file_returns.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/strings.h"
#include "base/unicode.h"
#include "files/protocol/file_names.h"
#include "files/session/file_frames.h"
#include "files/session/file_viewer.h"

namespace vexa::files {

namespace fs = std::filesystem;
using RK = FileTransferRequest::Kind;

namespace {

[[noreturn]] void fail(FileTransferFailure which) { throw FileTransferError(which); }

// Text for the result frame. The std::system_error handler has to precede std::exception, its
// base, so that the peer gets the plain message of the code without the name of the failed call.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyedError& e) {
        return e.localizedDescription();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return FileTransferError(FileTransferFailure::invalidResponse).localizedDescription();
    }
}

// Returns the one known key whose value is an object. A payload with both "offer" and "cancel"
// counts 2 and is dropped as ambiguous; with none, the count test stops before found, still null,
// is used.
const char* caseOf(const wire::Json& payload) {
    if (!payload.is_object()) return nullptr;
    const char* found = nullptr;
    int count = 0;
    for (const char* name : {"supported", "offer", "cancel", "result"})
        if (payload.contains(name)) {
            found = name;
            ++count;
        }
    return count == 1 && payload.at(found).is_object() ? found : nullptr;
}

std::optional<Uuid> uuidIn(const wire::Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return Uuid::parse(it->get<std::string>());
}

// The end of a task started on its own: waiting for it ignores the waiter's cancellation.
struct TaskEnd {
    bool done = false;
    // Room for one waiter only; a second co_await on the same end would overwrite the first.
    std::coroutine_handle<> waiter;
};

// Swallows the task's exceptions because done must be set and the waiter resumed however the task
// ends; otherwise spawnedEnd() would hang.
Task<void> runToItsEnd(Task<void> task, std::shared_ptr<TaskEnd> end) {
    try {
        co_await std::move(task);
    } catch (...) {}
    end->done = true;
    if (auto waiter = std::exchange(end->waiter, nullptr)) MainLoop::post([waiter] { waiter.resume(); });
}

// done and waiter are plain fields, so the task and its waiter must run on the same thread; then
// no end can slip in between await_ready and await_suspend.
struct AwaitEnd {
    std::shared_ptr<TaskEnd> end;
    bool await_ready() const noexcept { return end->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { end->waiter = waiter; }
    void await_resume() const noexcept {}
};

Task<void> spawnedEnd(Task<void> task) {
    auto end = std::make_shared<TaskEnd>();
    auto running = runToItsEnd(std::move(task), end);
    spawn(std::move(running));
    AwaitEnd ending{end};
    co_await ending;
}

// Returns 0, or -1 with errno set; an existing destination gives EEXIST instead of being replaced.
int renameNoReplace(const char* from, const char* to) {
    return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

// A code of 0 becomes EIO, so that a thrown error never reads as success.
std::system_error posixError(int code, const char* what) {
    return std::system_error(code ? code : EIO, std::generic_category(), what);
}

}  // namespace

// --- the host's file --------------------------------------------------------------------------------

FileTransferResponse MacOfferedFile::respond(const FileTransferRequest& request, const Uuid& op, Duration now) {
    if (finished || receipt) fail(FileTransferFailure::unavailable);
    // Renewed even for a request rejected below; offer() measures its idle limit from here.
    lastActivity = now;
    // Opens once, and only for the bare offered name as a single path component. A second open
    // finds operation set and falls through to invalidResponse. The seek matters because reads use
    // the descriptor's own position.
    if (request.kind == RK::openRead && !operation && request.path == std::vector<std::string>{name}) {
        if (::lseek(fd, 0, SEEK_SET) < 0) throw posixError(errno, "lseek");
        operation = op;
        return FileTransferResponse::opened(size);
    }
    // If chunkSize were 4 with 10 bytes remaining, full reads would return 4, 4 and 2 bytes, and a
    // further read would be refused.
    if (request.kind == RK::read && operation == op && remaining > 0) {
        Bytes data(std::size_t(std::min<std::int64_t>(remaining, std::int64_t(chunkSize))));
        ssize_t n;
        do {
            n = ::read(fd, data.data(), data.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw posixError(errno, "read");
        // The file ended before the announced size was reached, so the transfer fails rather than
        // deliver less.
        if (n == 0) fail(FileTransferFailure::invalidResponse);
        data.resize(std::size_t(n));
        // Counts what was really read; a short read just leaves more for the next request.
        remaining -= n;
        return FileTransferResponse::chunk(std::move(data));
    }
    // Accepted only once all bytes are handed out. handle() relies on finished to tell a
    // believable success from a premature one.
    if (request.kind == RK::finish && operation == op && remaining == 0) {
        finished = true;
        return FileTransferResponse::ok();
    }
    fail(FileTransferFailure::invalidResponse);
}

// A substitute for renameExclusive must also return 0 on success and set errno otherwise, since
// moveIntoPlace() chooses its fallback by errno.
MacFileReturns::MacFileReturns(session::FeatureHost& session, std::weak_ptr<FileViewer> viewer)
    : renameExclusive(renameNoReplace), model_(session.weakHost()), viewer_(std::move(viewer)) {}

// One prompt shared by the process, used when an instance has no chooseDestination. With both
// empty, receive() declines the offer.
MacFileReturns::ChooseDestination& MacFileReturns::savePrompt() {
    static ChooseDestination prompt;
    return prompt;
}

Duration MacFileReturns::now() const { return clockOf(model_)->continuousNow(); }

// Takes the same slot as offer(), so a preview and a return exclude each other.
bool MacFileReturns::holdForPreview(std::shared_ptr<MacOfferedFile> file) {
    if (sending_ || !file) return false;
    sending_ = std::move(file);
    return true;
}

// Compares first, so a late release does not drop a file that has since taken the slot.
void MacFileReturns::release(const std::shared_ptr<MacOfferedFile>& file) {
    if (sending_ == file) sending_.reset();
}

Task<void> MacFileReturns::offer(std::weak_ptr<MacFileReturns> weak, int fd, std::string name, std::int64_t size,
                                 std::function<void()> stillValid) {
    // Throws to stop the offer. Here nothing is claimed yet, so the error goes straight up; in the
    // loop below it also leads to a cancel notice.
    stillValid();
    std::shared_ptr<MacOfferedFile> file;
    std::string peer;
    std::optional<Date> connection;
    std::weak_ptr<session::FeatureHost> model;
    std::shared_ptr<Clock> clock;
    {
        auto self = weak.lock();
        auto m = self ? self->model_.lock() : nullptr;
        if (!self || !m || !self->supported_ || !m->authenticatedPeer()) fail(FileTransferFailure::unavailable);
        if (self->sending_) fail(FileTransferFailure::busy);
        peer = *m->authenticatedPeer();
        connection = m->connectedAt();
        model = m;
        clock = m->clock();
        file = std::make_shared<MacOfferedFile>(Uuid::random(), name, size, fd, clock->continuousNow());
        // Claimed in the same turn as the busy check, with no suspension between, so two offers
        // cannot both pass.
        self->sending_ = file;
    }
    auto samePeer = [&] {
        auto m = model.lock();
        return m && m->authenticatedPeer() == peer;
    };
    std::exception_ptr error;
    try {
        std::vector<FileTransferFrame> list{FileTransferFrame{frames::FileReturn{
            {{"offer", {{"id", file->id.string()}, {"name", name}, {"size", size}}}}}}};
        co_await sendFrames(model, std::move(list));
        for (;;) {
            stillValid();
            auto self = weak.lock();
            if (!self || self->sending_ != file || !samePeer()) fail(FileTransferFailure::unavailable);
            // Three states: no receipt means no answer yet, a null exception pointer means
            // success, and any other is the failure to rethrow.
            if (file->receipt) {
                if (*file->receipt) std::rethrow_exception(*file->receipt);
                break;
            }
            // Dropped before sleeping, so that the poll does not keep the object alive.
            self.reset();
            if (clock->continuousNow() - file->lastActivity >= fileReturnIdleLimit) fail(FileTransferFailure::timeout);
            co_await sleepFor(*clock, fileReturnPollInterval);
        }
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block.
        error = std::current_exception();
    }
    auto self = weak.lock();
    if (error && self && self->sending_ == file && samePeer()) {
        // Freed before the notice is awaited, so a new offer need not wait for it.
        self->sending_.reset();
        // Told only while the same connection is up; a failure to tell is dropped.
        auto m = model.lock();
        if (m && m->connectedAt() == connection) {
            std::vector<FileTransferFrame> list{
                FileTransferFrame{frames::FileReturn{{{"cancel", {{"id", file->id.string()}}}}}}};
            // A task of its own, so that the offer's cancellation does not stop the notice; the error
            // goes up only once the notice went out.
            auto telling = spawnedEnd(sendQuietly(model, std::move(list)));
            co_await std::move(telling);
        }
    }
    // Covers success and a changed peer. The comparison protects another offer that took the slot
    // while the notice went out.
    if (self && self->sending_ == file) self->sending_.reset();
    if (error) std::rethrow_exception(error);
}

// --- frames -----------------------------------------------------------------------------------------

void MacFileReturns::handle(const wire::Json& payload, bool isViewer) {
    const char* which = caseOf(payload);
    if (!which) return;
    const std::string_view kind = which;
    const auto& body = payload.at(which);
    auto m = model_.lock();
    if (!m) return;
    if (kind == "supported") {
        if (m->authenticatedPeer()) supported_ = true;
        return;
    }
    if (kind == "result") {
        const auto id = uuidIn(body, "id");
        // Only the first result for the current file counts; a repeated or stale one is ignored.
        if (!id || !m->authenticatedPeer() || !sending_ || sending_->id != *id || sending_->receipt) return;
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            sending_->receipt =
                std::make_exception_ptr(FileTransferError::remote(sanitizedText(leadingCharacters(text, 256))));
        } else {
            // Without an error the result is a success only if the peer had finished reading;
            // otherwise it becomes invalidResponse.
            sending_->receipt = sending_->finished ? std::exception_ptr()
                                                   : std::make_exception_ptr(FileTransferError(
                                                         FileTransferFailure::invalidResponse));
        }
        return;
    }
    if (kind == "cancel") {
        const auto id = uuidIn(body, "id");
        // receivingID_ stays set until receive() has cleaned up, so a new offer is still answered
        // with busy until then.
        if (id && receivingID_ == *id) receiver_.cancel();
        return;
    }
    // An offer, on the viewer of a paired computer.
    if (!isViewer || m->sessionRole() != session::Role::mac || !m->signalingKeys()) return;
    const auto id = uuidIn(body, "id");
    const auto name = body.find("name"), size = body.find("size");
    if (!id || name == body.end() || !name->is_string() || size == body.end() || !size->is_number_integer()) return;
    // A repeat of the offer in progress gets no answer: a busy result would carry the same id and
    // fail the transfer at the sender.
    if (receivingID_ == *id) return;
    const std::int64_t bytes = size->get<std::int64_t>();
    if (!receivingID_ && bytes >= 0 && isValidFileName(name->get<std::string>())) {
        // Set before the task starts, because checkReceiving() compares against it. A size of 0 is
        // accepted.
        receivingID_ = *id;
        receiver_ = spawn(receive(weak_from_this(), *id, name->get<std::string>(), bytes,
                                  m->signalingKeys()->peer.fingerprint));
        return;
    }
    // While one file is being received, a different offer gets busy; a negative size or bad name
    // with nothing under way gets invalidResponse.
    const auto refusal = FileTransferError(receivingID_ ? FileTransferFailure::busy : FileTransferFailure::invalidResponse);
    sendResult(*id, refusal.localizedDescription());
}

void MacFileReturns::sendResult(Uuid id, std::optional<std::string> error) {
    wire::Json result{{"id", id.string()}};
    if (error) result["error"] = *error;
    std::vector<FileTransferFrame> list{FileTransferFrame{frames::FileReturn{{{"result", result}}}}};
    spawn(sendQuietly(model_, std::move(list)));
}

// With sending_ cleared, offer() fails at its next poll without sending a cancel; with
// receivingID_ cleared, receive() ends without sending a result.
void MacFileReturns::reset() {
    supported_ = false;
    sending_.reset();
    receivingID_.reset();
    receiver_.cancel();
    receiver_ = {};
}

// --- receiving --------------------------------------------------------------------------------------

void MacFileReturns::checkReceiving(const Uuid& id, const std::optional<Date>& connection,
                                    const std::string& fingerprint) const {
    // The connection time tells a reconnection of the same peer apart, and the registration lookup
    // stops a transfer whose computer was removed meanwhile.
    auto m = model_.lock();
    if (receivingID_ != id || !m || m->sessionPhase() != session::Phase::connected || m->connectedAt() != connection ||
        !m->signalingKeys() || m->signalingKeys()->peer.fingerprint != fingerprint ||
        !m->registeredFingerprints().contains(fingerprint))
        fail(FileTransferFailure::unavailable);
}

void moveIntoPlace(const fs::path& from, const fs::path& to, const MacFileReturns::RenameExclusive& renameExclusive) {
    if (renameExclusive(from.c_str(), to.c_str()) == 0) return;
    const int error = errno;
    // These codes mean that the exclusive rename is unsupported; others, such as EEXIST, are real
    // failures and end the move.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) throw posixError(error, "rename");
    // No exclusive rename here: a link fails as well when a file appeared at the destination.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return;
    }
    // Other link errors, as on a file system without hard links, go on to the placeholder.
    if (errno == EEXIST) throw posixError(EEXIST, "link");
    // Reserves the name with an empty file, failing if it is taken; the rename then replaces that
    // placeholder.
    const int placeholder = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder < 0) throw posixError(errno, "open");
    ::close(placeholder);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Saved first, as unlink may change errno.
        const int failed = errno;
        ::unlink(to.c_str());
        throw posixError(failed, "rename");
    }
}

Task<void> MacFileReturns::receive(std::weak_ptr<MacFileReturns> weak, Uuid id, std::string name, std::int64_t size,
                                   std::string fingerprint) {
    std::optional<Date> connection;
    std::string device = fingerprint;
    ChooseDestination choose;
    RenameExclusive rename;
    std::weak_ptr<FileViewer> viewer;
    {
        auto self = weak.lock();
        auto m = self ? self->model_.lock() : nullptr;
        if (!m) co_return;
        connection = m->connectedAt();
        if (const auto& shown = m->peerDisplayName().get()) device = *shown;
        else if (auto custom = m->customDeviceName(fingerprint)) device = *custom;
        choose = self->chooseDestination ? self->chooseDestination : savePrompt();
        rename = self->renameExclusive;
        viewer = self->viewer_;
    }
    std::exception_ptr error;
    fs::path temporary;
    try {
        if (auto self = weak.lock()) self->checkReceiving(id, connection, fingerprint);
        std::optional<fs::path> destination;
        if (choose) {
            auto asking = choose(name, size, device);
            destination = co_await std::move(asking);
        }
        // No destination was chosen, or there was no prompt; describe() turns this message into
        // the result's error text.
        if (!destination) throw std::runtime_error(localized("command.declined"));
        // Checked again because the connection may have ended while the prompt was open.
        if (auto self = weak.lock()) self->checkReceiving(id, connection, fingerprint);
        else throw CancellationError();
        // Recorded before the download: a file already there is replaced, but one that appears
        // during the download makes the move fail. The link itself is examined, so a dangling
        // symlink counts as existing.
        const bool existed = fs::exists(fs::symlink_status(*destination));
        // Beside the destination, so the move stays on its file system.
        std::string pattern = (destination->parent_path() / ".vexa-return-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw posixError(errno, "mkdtemp");
        // Set only after mkdtemp has filled in the pattern, so the cleanup below skips a directory
        // that was never made.
        temporary = pattern;
        const fs::path contents = temporary / "contents";
        // The offer's id serves as the grant, and the one-component path is what respond() expects
        // on open.
        auto downloading = FileViewer::download(viewer, {name}, id, contents.string(), size);
        co_await std::move(downloading);
        if (auto self = weak.lock()) self->checkReceiving(id, connection, fingerprint);
        else throw CancellationError();
        std::error_code sizeError;
        // Checked before the move, so a short or long download never reaches the destination.
        if (std::int64_t(fs::file_size(contents, sizeError)) != size || sizeError)
            fail(FileTransferFailure::invalidResponse);
        if (existed) {
            if (::rename(contents.c_str(), destination->c_str()) != 0) throw posixError(errno, "rename");
        } else {
            moveIntoPlace(contents, *destination, rename);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!temporary.empty()) {
        std::error_code ignored;
        // A failed cleanup is ignored, so it does not change the reported outcome.
        fs::remove_all(temporary, ignored);
    }
    auto self = weak.lock();
    if (!self || self->receivingID_ != id) co_return;
    // Cleared before the result goes out, so the peer can offer again as soon as it hears.
    self->receivingID_.reset();
    self->receiver_ = {};
    self->sendResult(id, error ? std::optional(describe(error)) : std::nullopt);
}

}  // namespace vexa::files
