/*
 * Answers file transfer requests with system calls made relative to folder descriptors. handle and
 * handleRun put a closure on the worker's queue; there serve checks for invalidation, serveCase
 * picks the step, and the step works on the held listing, download or upload. A transfer is
 * opened, fed by reads or writes and closed by finish, which for an upload goes through commit.
 * Failures travel as exceptions, and serve drops everything held before passing one on, so a peer
 * has to open again after a refusal.
 */
#include "files/host/shared_folder_worker.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/strings.h"
#include "base/unicode.h"
#include "files/host/received_file_mark.h"
#include "files/host/terminal_image.h"
#include "files/protocol/file_names.h"

namespace vexa::files {

using Request = FileTransferRequest;
using Response = FileTransferResponse;
using F = FolderFailureCase;

namespace {
[[noreturn]] void fail(F which) { throw FolderFailure(which); }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Applied to names from the peer and to names found on disk alike, so a temporary upload file is
// neither listed nor opened.
bool isUsableComponent(std::string_view name) { return isValidFileName(name) && !isReservedUploadName(name); }

// name has to be a single component, because O_NOFOLLOW covers just the last one. A link or a
// regular file makes openat fail, and both are reported as io.
SharedFd openChildFolder(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(F::io);
    return std::make_shared<SharedFileDescriptor>(fd);
}
}  // namespace

bool isReservedUploadName(std::string_view name) { return lowered(name).starts_with(uploadPrefix); }

int MacSharedFolderWorker::renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

struct MacSharedFolderWorker::Listing {
    DIR* dir = nullptr;
    std::vector<std::string> path;
    // Directory entries read so far, the skipped ones included.
    std::int64_t offset = 0;
    ~Listing() {
        if (dir) ::closedir(dir);
    }
};

// While committed is false the object owns the temporary file and its destructor removes it. That
// is how a failed, cancelled or invalidated upload is cleaned up.
struct MacSharedFolderWorker::Upload {
    SharedFd parent;
    std::string target;
    std::string temporary;
    SharedFd file;
    std::int64_t size = 0;
    bool isTerminalImage = false;
    std::int64_t written = 0;
    bool committed = false;
    ~Upload() {
        if (!committed && parent) ::unlinkat(parent->fd, temporary.c_str(), 0);
    }
};

MacSharedFolderWorker::MacSharedFolderWorker(MacSharedFolderGrant grant) : grant_(std::move(grant)) {}

// Leaves grant_ empty, which is what marks an image worker: openFolder refuses without a grant,
// openTerminalImage refuses with one.
MacSharedFolderWorker::MacSharedFolderWorker(const std::filesystem::path& terminalImages) {
    const int fd = ::open(terminalImages.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(F::io);
    root_ = std::make_shared<SharedFileDescriptor>(fd);
}

MacSharedFolderWorker::~MacSharedFolderWorker() = default;

// The coroutine's own shared_ptr keeps the worker alive during the wait, so the closure can carry
// a bare pointer.
Task<FileTransferResponse> MacSharedFolderWorker::handle(std::shared_ptr<MacSharedFolderWorker> worker,
                                                         FileTransferRequest request, std::optional<Mark> mark) {
    MacSharedFolderWorker* w = worker.get();
    auto work = [w, request = std::move(request), mark = std::move(mark)] { return w->serve(request, mark); };
    auto response = co_await worker->queue_.run(std::move(work));
    co_return response;
}

// No mark is passed, so an upload finished inside a run would be kept unmarked. Going on after a
// failure would be pointless, as serve has dropped the transfer that later reads or writes need.
Task<MacSharedFolderWorker::Run> MacSharedFolderWorker::handleRun(std::shared_ptr<MacSharedFolderWorker> worker,
                                                                  std::vector<FileTransferRequest> requests) {
    MacSharedFolderWorker* w = worker.get();
    auto work = [w, requests = std::move(requests)] {
        Run run;
        for (const auto& request : requests) {
            try {
                run.responses.push_back(w->serve(request, std::nullopt));
            } catch (...) {
                run.failure = std::current_exception();
                break;
            }
        }
        return run;
    };
    auto run = co_await worker->queue_.run(std::move(work));
    co_return run;
}

// The flag is set before the release is queued, so requests already waiting are refused too.
// Taking the lock also waits for a commit in progress: once this returns, no upload can still take
// its final name.
void MacSharedFolderWorker::invalidate() {
    {
        std::lock_guard guard(lock_);
        invalidated_ = true;
    }
    queue_.async([this] {
        dropAll();
        root_.reset();
    });
}

bool MacSharedFolderWorker::isInvalidated() {
    std::lock_guard guard(lock_);
    return invalidated_;
}

// root_ stays open for the next request. Resetting upload_ deletes its temporary file unless it
// was committed.
void MacSharedFolderWorker::dropAll() {
    listing_.reset();
    download_.reset();
    upload_.reset();
    bytesRemaining_ = 0;
}

FileTransferResponse MacSharedFolderWorker::serve(const FileTransferRequest& request, const std::optional<Mark>& mark) {
    try {
        if (isInvalidated() || (grant_ && grant_->access == FileTransferAccess::off)) fail(F::unavailable);
        auto response = serveCase(request, mark);
        if (isInvalidated()) fail(F::unavailable);
        return response;
    } catch (...) {
        // Covers requests out of order as well: a list sent during an upload ends that upload.
        dropAll();
        throw;
    }
}

FileTransferResponse MacSharedFolderWorker::serveCase(const FileTransferRequest& r, const std::optional<Mark>& mark) {
    using K = Request::Kind;
    switch (r.kind) {
        case K::list:
            return list(r);
        case K::openRead:
            return openRead(r);
        case K::read:
            return read();
        case K::openWrite: {
            if (!grant_ || grant_->access != FileTransferAccess::readWrite || r.size < 0 || download_ || upload_)
                fail(F::invalidRequest);
            listing_.reset();
            auto [folder, name] = openFilePath(r.path);
            // A peer may not create names that display as something else or break lines.
            if (!isSafeNewFileName(name)) fail(F::invalidRequest);
            return openUpload(folder, name, r.size, false);
        }
        case K::openTerminalImage: {
            if (grant_ || !root_ || r.size < minimumTerminalImageBytes || r.size > maximumTerminalImageBytes ||
                download_ || upload_)
                fail(F::invalidRequest);
            listing_.reset();
            return openUpload(root_, "VEXA-" + Uuid::random().string() + ".png", r.size, true);
        }
        case K::write:
            return write(r.data);
        case K::finish:
            return finish(mark);
        case K::cancel:
            dropAll();
            return Response::ok();
    }
    fail(F::invalidRequest);
}

SharedFd MacSharedFolderWorker::openFolder(const std::vector<std::string>& path) {
    if (!grant_ || path.size() > maximumPathComponents) fail(F::invalidRequest);
    for (const auto& c : path)
        if (!isUsableComponent(c)) fail(F::invalidRequest);
    if (!root_) root_ = grant_->openRoot();
    SharedFd folder = root_;
    for (const auto& c : path) folder = openChildFolder(folder->fd, c);
    return folder;
}

std::pair<SharedFd, std::string> MacSharedFolderWorker::openFilePath(const std::vector<std::string>& path) {
    if (path.empty() || !isUsableComponent(path.back())) fail(F::invalidRequest);
    std::vector<std::string> folderPath(path.begin(), path.end() - 1);
    return {openFolder(folderPath), path.back()};
}

// Offset 0 starts over and replaces an open listing. Any other offset has to be the one the last
// page returned for the same path, because the directory is read on from where it stands, without
// seeking.
FileTransferResponse MacSharedFolderWorker::list(const FileTransferRequest& r) {
    if (download_ || upload_) fail(F::invalidRequest);
    if (r.offset == 0) {
        auto folder = openFolder(r.path);
        // Opening "." gives a descriptor with its own read position. Reading through the cached
        // root_ would leave that one at the end, and the next listing of the root would come out
        // empty.
        const int fd = ::openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail(F::io);
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            fail(F::io);
        }
        auto listing = std::make_unique<Listing>();
        listing->dir = dir;
        listing->path = r.path;
        listing_ = std::move(listing);
    }
    if (!listing_ || listing_->path != r.path || listing_->offset != r.offset) fail(F::invalidRequest);

    std::vector<FileTransferEntry> entries;
    std::size_t estimate = 0, reads = 0;
    bool last = false;
    const int dirFd = ::dirfd(listing_->dir);
    // The limits are tested before an entry is read, so the last entry may pass the budget. The
    // read limit bounds the work in a folder full of skipped entries; such a page can be empty and
    // still have a next position.
    while (entries.size() < listingPageEntries && estimate < listingPageBudget && reads < listingPageReads) {
        // readdir returns null both at the end and on an error; clearing errno first tells them
        // apart.
        errno = 0;
        const dirent* e = ::readdir(listing_->dir);
        if (!e) {
            if (errno != 0) fail(F::io);
            last = true;
            break;
        }
        ++reads;
        // Counted before the filters, so a page of skipped entries still moves on.
        ++listing_->offset;
        const std::string_view name(e->d_name);
        if (!isValidUtf8(name) || !isUsableComponent(name) || name.size() > maximumNameBytes) continue;
        struct stat st {};
        // An entry deleted since readdir is passed over instead of failing the page. A link is
        // reported as a link here and dropped by the type test that follows.
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) continue;
        FileTransferEntry entry;
        entry.name = std::string(name);
        entry.isDirectory = folder;
        entry.size = folder ? 0 : std::int64_t(st.st_size);
        entry.modified = Date(std::chrono::seconds(st.st_mtim.tv_sec));
        // A 200-byte name weighs 6 * 200 + 128 = 1,328. After 37 of them the sum is 49,136, still
        // under 49,152, so a 38th is taken and ends the page.
        estimate += 6 * name.size() + 128;
        entries.push_back(std::move(entry));
    }
    std::optional<std::int64_t> next;
    if (last) listing_.reset();
    else next = listing_->offset;
    return Response::listing(std::move(entries), next);
}

FileTransferResponse MacSharedFolderWorker::openRead(const FileTransferRequest& r) {
    if (download_ || upload_) fail(F::invalidRequest);
    listing_.reset();
    auto [folder, name] = openFilePath(r.path);
    struct stat st {};
    // Looking first means a device or FIFO is normally not opened at all. If one is swapped in
    // afterwards, O_NONBLOCK keeps the open from waiting and the fstat on the descriptor decides.
    if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) fail(F::io);
    const int fd = ::openat(folder->fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(F::io);
    auto file = std::make_shared<SharedFileDescriptor>(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(F::io);
    download_ = std::move(file);
    downloadSize_ = bytesRemaining_ = std::int64_t(st.st_size);
    return Response::opened(downloadSize_);
}

// An empty chunk means the end. A short read is sent as it is, and the next call goes on from
// there.
FileTransferResponse MacSharedFolderWorker::read() {
    if (!download_) fail(F::invalidRequest);
    const auto length = std::size_t(std::min<std::int64_t>(bytesRemaining_, std::int64_t(chunkSize)));
    if (length == 0) return Response::chunk({});
    Bytes buffer(length);
    ssize_t n;
    do {
        n = ::read(download_->fd, buffer.data(), length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail(F::io);
    // End of file with bytes still owed: the file became shorter after it was opened.
    if (n == 0) fail(F::changed);
    buffer.resize(std::size_t(n));
    bytesRemaining_ -= n;
    return Response::chunk(std::move(buffer));
}

FileTransferResponse MacSharedFolderWorker::openUpload(const SharedFd& folder, const std::string& name,
                                                       std::int64_t size, bool image) {
    auto upload = std::make_unique<Upload>();
    upload->target = name;
    upload->temporary = std::string(uploadPrefix) + Uuid::random().string();
    upload->size = size;
    upload->isTerminalImage = image;
    struct stat st {};
    // An early answer that spares the peer a useless upload; commit decides again, since the name
    // can be taken meanwhile. A dangling link counts as existing.
    if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fail(F::exists);
    if (errno != ENOENT) fail(F::io);
    const int flags = (image ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(folder->fd, upload->temporary.c_str(), flags, 0600);
    if (fd < 0) fail(F::io);
    upload->file = std::make_shared<SharedFileDescriptor>(fd);
    upload->parent = folder;
    upload_ = std::move(upload);
    return Response::ok();
}

// written stays at or below size, so the subtraction cannot go negative, while a sum with a size
// chosen by the peer could overflow. With size 3 and 2 written, one more byte is accepted.
FileTransferResponse MacSharedFolderWorker::write(const Bytes& data) {
    if (!upload_ || data.empty() || data.size() > chunkSize ||
        std::int64_t(data.size()) > upload_->size - upload_->written)
        fail(F::invalidRequest);
    // The signature may be split over several writes: after a first write of 5 bytes, data[0] is
    // compared with signature byte 5. This runs before the bytes reach the file.
    if (upload_->isTerminalImage && upload_->written < std::int64_t(pngSignature.size())) {
        for (std::size_t i = 0; i < data.size() && upload_->written + std::int64_t(i) < 8; ++i)
            if (data[i] != pngSignature[std::size_t(upload_->written) + i]) fail(F::invalidRequest);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(upload_->file->fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(F::io);
        done += std::size_t(n);
    }
    upload_->written += std::int64_t(data.size());
    return Response::ok();
}

FileTransferResponse MacSharedFolderWorker::finish(const std::optional<Mark>& mark) {
    if (upload_) {
        if (upload_->written != upload_->size) fail(F::changed);
        if (upload_->isTerminalImage) {
            Bytes data(std::size_t(upload_->size));
            std::size_t done = 0;
            while (done < data.size()) {
                const auto n = ::pread(upload_->file->fd, data.data() + done, data.size() - done, off_t(done));
                if (n < 0 && errno == EINTR) continue;
                // A file that cannot be read back is the system's failure, not the image's.
                if (n < 0) throw std::system_error(errno, std::generic_category(), "terminal image");
                if (n == 0) break;
                done += std::size_t(n);
            }
            if (done != data.size() || !isAcceptableTerminalImage(data)) fail(F::invalidRequest);
        } else if (mark) {
            // Done through the descriptor and before the rename, so marking is over by the time
            // the file appears under its final name.
            markReceivedFile(upload_->file->fd, mark->origin, mark->referrer);
        }
        std::optional<std::string> saved;
        {
            // The lock spans commit's check and its rename, so invalidate cannot fall between
            // them.
            std::lock_guard guard(lock_);
            saved = commit();
        }
        dropAll();
        return saved ? Response::savedTerminalImage(*saved) : Response::ok();
    }
    if (download_) {
        if (bytesRemaining_ != 0) fail(F::invalidRequest);
        struct stat st {};
        if (::fstat(download_->fd, &st) != 0) fail(F::io);
        if (std::int64_t(st.st_size) != downloadSize_) fail(F::changed);
        dropAll();
        return Response::ok();
    }
    fail(F::invalidRequest);
}

// Holding the lock. The saved image's path for a terminal image.
std::optional<std::string> MacSharedFolderWorker::commit() {
    if (invalidated_) fail(F::unavailable);
    Upload& u = *upload_;
    std::optional<std::string> saved;
    if (u.isTerminalImage) {
        // The path is derived from the open descriptor and checked before the rename, so a refused
        // path leaves no image behind.
        auto folder = descriptorPath(u.parent->fd);
        if (!folder) fail(F::unavailable);
        saved = (*folder == "/" ? "" : *folder) + "/" + u.target;
        if (!isTerminalImagePath(*saved)) fail(F::invalidRequest);
    }
    const int parent = u.parent->fd;
    const char* temporary = u.temporary.c_str();
    const char* target = u.target.c_str();
    const int result = renameExclusive(parent, temporary, parent, target);
    auto failBy = [](int error) { fail(error == EEXIST ? F::exists : F::io); };
    // File systems without the exclusive rename answer EINVAL (ENOSYS on old kernels, ENOTSUP elsewhere).
    if (result == ENOTSUP || result == EINVAL || result == ENOSYS) {
        // A hard link also fails on an existing target, so nothing is replaced. The file has both
        // names until the temporary one is removed.
        if (::linkat(parent, temporary, parent, target, 0) == 0) {
            ::unlinkat(parent, temporary, 0);
        } else {
            if (errno == EEXIST) fail(F::exists);
            // Where linking fails too, an empty file created with O_EXCL claims the name or
            // reports it as taken, and the plain rename then goes over that placeholder.
            const int placeholder =
                ::openat(parent, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (placeholder < 0) failBy(errno);
            ::close(placeholder);
            if (::renameat(parent, temporary, parent, target) != 0) {
                const int error = errno;
                ::unlinkat(parent, target, 0);
                failBy(error);
            }
        }
    } else if (result != 0) {
        failBy(result);
    }
    // From here on the destructor leaves the file alone.
    u.committed = true;
    return saved;
}

// Uses no worker state, which is why it can run off the queue; the grant's root is opened anew on
// each call. The length limit here includes the file name.
SharedFd MacSharedFolderWorker::openPath(const MacSharedFolderGrant& grant, const std::vector<std::string>& path) {
    if (path.empty() || path.size() > maximumPathComponents) fail(F::invalidRequest);
    for (const auto& c : path)
        if (!isUsableComponent(c)) fail(F::invalidRequest);
    SharedFd folder = grant.openRoot();
    for (std::size_t n = 0; n + 1 < path.size(); ++n) folder = openChildFolder(folder->fd, path[n]);
    const int fd = ::openat(folder->fd, path.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(F::io);
    auto file = std::make_shared<SharedFileDescriptor>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(F::io);
    return file;
}

}  // namespace vexa::files
