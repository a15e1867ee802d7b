/*
 * Keeps a marker file in a locked private directory so that an owed restore outlives a crash.
 * Opening checks the parent, creates or reuses the directory, checks that too and takes the lock;
 * the journal then works through the directory's descriptor rather than its path. Creating and
 * removing the marker both sync the directory before they report success.
 */
#include "lid-power/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::lidpower {

namespace {

void setWhy(std::string* why, const std::string& step, int error) {
    if (why) *why = step + " errno=" + std::to_string(error) + " (" + std::strerror(error) + ")";
}

void setWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

}  // namespace

std::unique_ptr<LidPowerJournal> LidPowerJournal::open(const std::string& parent, const std::string& name, uid_t owner,
                                                       std::string* why) {
    // Later steps go through this descriptor, so the directory checked is the one used even if the
    // path is renamed meanwhile.
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        setWhy(why, "open " + parent, errno);
        return nullptr;
    }
    struct stat st {};
    // 022 covers writing by group and others: 0755 passes, while 0775 leaves 020 and is refused.
    if (fstat(parentFd, &st) != 0 || st.st_uid != owner || (st.st_mode & 022) != 0) {
        setWhy(why, parent + " is not owned by uid " + std::to_string(owner) + " or is writable by others");
        close(parentFd);
        return nullptr;
    }
    if (mkdirat(parentFd, name.c_str(), 0700) == 0) {
        // Without this sync a crash could lose the new directory's entry, and a marker inside it
        // too.
        if (fsync(parentFd) != 0) {
            setWhy(why, "fsync " + parent, errno);
            close(parentFd);
            return nullptr;
        }
    } else if (errno != EEXIST) {
        setWhy(why, "mkdir " + name, errno);
        close(parentFd);
        return nullptr;
    }
    const int dirFd = openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        setWhy(why, "open " + name, errno);
        close(parentFd);
        return nullptr;
    }
    // An existing directory is accepted above, so its owner and mode are checked here; 077 forbids
    // group and others any access.
    if (fstat(dirFd, &st) != 0 || st.st_uid != owner || (st.st_mode & 077) != 0) {
        setWhy(why, name + " is not owned by uid " + std::to_string(owner) + " or is open to others");
        close(dirFd);
        close(parentFd);
        return nullptr;
    }
    // LOCK_NB fails at once instead of waiting for another holder. The lock lasts until the
    // descriptor is closed, so the destructor releases it, and so does the end of the process.
    if (flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
        setWhy(why, "lock " + name, errno);
        close(dirFd);
        close(parentFd);
        return nullptr;
    }
    close(parentFd);
    return std::unique_ptr<LidPowerJournal>(new LidPowerJournal(dirFd, owner));
}

LidPowerJournal::~LidPowerJournal() { close(directory_); }

MarkerState LidPowerJournal::markerState() const {
    struct stat st {};
    // Just ENOENT proves absence; after another error the marker may still exist.
    if (fstatat(directory_, markerName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? MarkerState::absent : MarkerState::undetermined;
    if (S_ISREG(st.st_mode) && st.st_uid == owner_ && st.st_nlink == 1 && (st.st_mode & 077) == 0 && st.st_size == 0)
        return MarkerState::present;
    return MarkerState::undetermined;
}

bool LidPowerJournal::createMarker(std::string* why) {
    // O_EXCL makes an existing marker an error instead of reusing it.
    const int fd = openat(directory_, markerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setWhy(why, "create marker", errno);
        return false;
    }
    if (fsync(directory_) != 0) {
        setWhy(why, "fsync journal", errno);
        close(fd);
        return false;
    }
    const int synced = fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    if (synced != 0) {
        setWhy(why, "fsync marker", error);
        return false;
    }
    return true;
}

bool LidPowerJournal::removeMarker(std::string* why) {
    if (unlinkat(directory_, markerName, 0) != 0) {
        setWhy(why, "remove marker", errno);
        return false;
    }
    if (fsync(directory_) != 0) {
        setWhy(why, "fsync journal", errno);
        return false;
    }
    return true;
}

}  // namespace vexa::lidpower
