/*
 * Writes a download to a new file on a serial queue while the caller stays on its own thread.
 * append() counts the bytes and queues a write; the queued job takes them off the count again and
 * wakes whoever waits in drained(). The jobs hold the shared State and not the DownloadFile, so
 * they may outlive it. The mutex guards the count, the first failure and the discarded flag, but
 * is not held during the disk write. close() or discard() settles the file, and their jobs are
 * what closes the descriptor.
 */
#include "files/session/download_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <system_error>

namespace vexa::files {

struct DownloadFile::State {
    int fd = -1;  // owned by the queue once the file exists
    std::mutex mutex;
    std::size_t waiting = 0;  // bytes appended and not yet written (or dropped)
    std::exception_ptr failure;
    bool discarded = false;
    std::optional<Resolver<void>> drained;
    std::size_t drainedAt = 0;

    // With the mutex held.
    void wakeIfDrained() {
        // A failure wakes the waiter whatever is still waiting. The resolver is moved out and the
        // slot emptied before it is used, so one wait is answered once.
        if (!drained || (!failure && waiting > drainedAt)) return;
        auto r = std::move(*drained);
        drained.reset();
        if (failure) r.reject(failure);
        else r.resolve();
    }

    // On the queue: everything of `pieces`, in order, or the errno of the write that failed.
    int write(const std::vector<Bytes>& pieces) const {
        std::size_t piece = 0, offset = 0;
        while (piece < pieces.size()) {
            iovec vectors[IOV_MAX];
            int count = 0;
            for (std::size_t n = piece; n < pieces.size() && count < IOV_MAX; ++n, ++count) {
                // Only the first piece can be partly written already; those behind it go out from
                // their start.
                const std::size_t skip = n == piece ? offset : 0;
                vectors[count] = {const_cast<std::uint8_t*>(pieces[n].data()) + skip, pieces[n].size() - skip};
            }
            const ssize_t written = ::writev(fd, vectors, count);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return written < 0 && errno ? errno : EIO;
            std::size_t left = std::size_t(written);
            // Steps over what was written. With pieces of 10 and 20 bytes and 15 written, the
            // first is passed, 5 are left, and the next round starts at offset 5 of the second.
            while (piece < pieces.size() && left >= pieces[piece].size() - offset) {
                left -= pieces[piece].size() - offset;
                offset = 0;
                ++piece;
            }
            offset += left;
        }
        return 0;
    }
};

DownloadFile::DownloadFile(std::shared_ptr<SerialQueue> queue, std::string path)
    : queue_(std::move(queue)), state_(std::make_shared<State>()), path_(std::move(path)) {
    // O_EXCL refuses a path that exists. The throw below leaves the constructor, so the destructor
    // does not run and the file that was there is not unlinked.
    state_->fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (state_->fd < 0) throw std::system_error(errno, std::generic_category(), "open");
}

DownloadFile::~DownloadFile() {
    if (!settled_) discard();
}

void DownloadFile::append(std::vector<Bytes> pieces) {
    std::size_t bytes = 0;
    for (const auto& p : pieces) bytes += p.size();
    {
        // Counted before the job is queued, so a drained() called right after sees these bytes.
        std::lock_guard lock(state_->mutex);
        state_->waiting += bytes;
    }
    queue_->async([state = state_, pieces = std::move(pieces), bytes] {
        bool skip;
        {
            std::lock_guard lock(state->mutex);
            skip = state->discarded || state->failure;
        }
        const int error = skip ? 0 : state->write(pieces);
        std::lock_guard lock(state->mutex);
        if (error && !state->failure)
            state->failure = std::make_exception_ptr(std::system_error(error, std::generic_category(), "write"));
        // Skipped pieces are taken off as well; otherwise a wait begun before a discard could stay
        // above its limit for good.
        state->waiting -= bytes;
        state->wakeIfDrained();
    });
}

SuspendWith<void> DownloadFile::drained(std::size_t bytes) {
    return suspendWith<void>([state = state_, bytes](Resolver<void> r) {
        std::lock_guard lock(state->mutex);
        // There is one slot, so one wait at a time. The check follows at once because no later job
        // may come to wake it.
        state->drained = r;
        state->drainedAt = bytes;
        state->wakeIfDrained();
    });
}

Task<void> DownloadFile::close() {
    settled_ = true;
    auto closing = queue_->run([state = state_] {
        std::lock_guard lock(state->mutex);
        const int fd = state->fd;
        // A discard() queued later then finds -1 and does not close a number that may belong to
        // another file by now.
        state->fd = -1;
        const int closed = ::close(fd);
        if (state->failure) std::rethrow_exception(state->failure);
        if (closed != 0) throw std::system_error(errno, std::generic_category(), "close");
    });
    // The file may be gone when the close resumes (its owner cancelled it): keep what the failure needs.
    const std::string path = path_;
    try {
        co_await std::move(closing);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void DownloadFile::discard() {
    settled_ = true;
    {
        std::lock_guard lock(state_->mutex);
        // Set before the unlink, so writes still queued are skipped; one already running ends in
        // the unlinked file.
        state_->discarded = true;
    }
    ::unlink(path_.c_str());
    queue_->async([state = state_] {
        std::lock_guard lock(state->mutex);
        if (state->fd >= 0) ::close(state->fd);
        state->fd = -1;
    });
}

}  // namespace vexa::files
