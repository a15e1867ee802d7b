/*
 * Stores cloud records as one JSON file each under folder/container/account, and guards saves with
 * change tags. The member functions at the end copy the place and account into free coroutines,
 * which check the account and then hand blocking file work to one shared queue. A save makes the
 * folders, takes a per-user lock for the whole batch, compares each record's tag with the stored
 * one, and swaps in a new file by rename. A fetch takes no lock and relies on that rename to see
 * either the old or the new file whole.
 */
#include "platform/cloud/folder_cloud_database.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/private_folder.h"
#include "base/serial_queue.h"
#include "platform/cloud/record_json.h"

namespace vexa::platform::cloud {

namespace {

// One queue serves every database object in the process. It is built on first use, which C++ makes
// thread-safe for a local static.
SerialQueue& fileQueue() {
    static SerialQueue queue("dev.quenmor.vexa.cloud.folder");
    return queue;
}

std::string sha256Hex(const std::string& text) {
    // The length is passed explicitly, so embedded NUL bytes are hashed too. GLib allocates the
    // result, hence the g_free after copying.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.data(), gssize(text.size()));
    std::string out(digest);
    g_free(digest);
    return out;
}

// Refusing a leading dot rules out "." and ".." as well as hidden names. Non-ASCII letters fail
// the test, since only ASCII alphanumerics and the characters in extra pass.
bool isPlainName(const std::string& name, std::string_view extra) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (unsigned char c : name)
        if (!g_ascii_isalnum(c) && extra.find(char(c)) == std::string_view::npos) return false;
    return true;
}

// Account and container texts become folder names: readable when they are plain, hashed otherwise.
std::string folderName(const std::string& text, const char* prefix) {
    if (isPlainName(text, "@._+-")) return text;
    return prefix + sha256Hex(text).substr(0, 32);
}

// Maps errno values to the error codes callers act on. Device and mount failures such as EIO or
// ESTALE count as network trouble because the folder may sit on a remote mount.
CloudError fileError(int err, const std::string& what) {
    const std::string text = what + ": " + std::strerror(err);
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return CloudError(CloudErrorCode::permissionFailure, text);
        case ENOSPC:
        case EDQUOT:
            return CloudError(CloudErrorCode::quotaExceeded, text);
        case EIO:
        case ENXIO:
        case ENODEV:
        case ESTALE:
        case ETIMEDOUT:
            return CloudError(CloudErrorCode::networkFailure, text);
        default:
            return CloudError(CloudErrorCode::internalError, text);
    }
}

// Owns a descriptor and closes it on every exit path, exceptions included. Copying is deleted
// because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The folders made here hold record names and times: they are the user's alone.
void requireFolder(const FolderCloudDatabase::Place& place) {
    std::error_code ec;
    // Without createFolder the root must already exist. Creating it regardless would turn an
    // absent mount into an ordinary local folder and hide the outage.
    if (!place.createFolder && !std::filesystem::is_directory(place.folder, ec))
        throw CloudError(CloudErrorCode::networkUnavailable,
                         "The cloud folder " + place.folder.string() + " is not available");
    if (!createPrivateFolders(place.directory, ec))
        throw fileError(ec.value(), "Cannot create " + place.directory.string());
}

std::filesystem::path recordPath(const FolderCloudDatabase::Place& place, const std::string& name) {
    return place.directory / (name + ".json");
}

// Reads a record file; nothing when it does not exist.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the record file itself is a symbolic link; that surfaces
    // as an error, not as a missing record.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw fileError(errno, "Cannot read " + path.string());
    }
    Fd guard(fd);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fileError(errno, "Cannot read " + path.string());
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
        // Checked after each chunk, so an oversized file stops the read at most one 64 KiB buffer
        // past the limit.
        if (text.size() > kMaxRecordBytes)
            throw CloudError(CloudErrorCode::limitExceeded, "The record file " + path.string() + " is too large");
    }
    return text;
}

void writeAll(int fd, const std::string& text, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept fewer bytes than asked, so done tracks the progress and the loop
        // continues from there. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fileError(errno, "Cannot write " + path.string());
        }
        done += std::size_t(n);
    }
}

// Per-user lock files live in the runtime folder, one per database folder, never in the synced folder
// itself: other machines' files and links arrive there.
std::filesystem::path lockPath(const FolderCloudDatabase::Place& place) {
    std::error_code ec;
    // Resolving links and dot segments gives different spellings of one folder the same lock name.
    // If that fails, the path is used as given.
    auto canonical = std::filesystem::weakly_canonical(place.directory, ec);
    if (ec) canonical = place.directory;
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "vexa" / "cloud-locks";
    if (!createPrivateFolders(dir, ec)) throw fileError(ec.value(), "Cannot create the lock folder " + dir.string());
    return dir / (sha256Hex(canonical.string()).substr(0, 32) + ".lock");
}

// Unlike saving, fetching creates no folders: a missing directory ends up as unknownItem through
// the empty result of readFile.
CloudRecord fetchSync(const FolderCloudDatabase::Place& place, const std::string& name) {
    if (!isValidRecordName(name)) throw CloudError(CloudErrorCode::invalidArguments, "Invalid record name");
    std::error_code ec;
    if (!place.createFolder && !std::filesystem::is_directory(place.folder, ec))
        throw CloudError(CloudErrorCode::networkUnavailable,
                         "The cloud folder " + place.folder.string() + " is not available");
    auto path = recordPath(place, name);
    auto text = readFile(path);
    if (!text) throw CloudError(CloudErrorCode::unknownItem, "Record not found");
    auto record = decodeRecord(*text, name, true);
    if (!record) throw CloudError(CloudErrorCode::internalError, "The record file " + path.string() + " is unreadable");
    return std::move(*record);
}

// The caller must hold the folder lock, since the tag comparison and the rename have to act as one
// step. Conflicts and oversized records are returned as this record's result, while file errors
// are thrown and end the batch.
SaveResult saveOneLocked(const FolderCloudDatabase::Place& place, CloudRecord record) {
    const auto& name = record.recordID().recordName;
    auto path = recordPath(place, name);
    std::optional<std::string> current;
    if (auto text = readFile(path)) {
        auto stored = decodeRecord(*text, name, true);
        // An undecodable file gets a marker that cannot equal a tag generated here, which is 32
        // hex digits, so it is reported as a conflict and not overwritten.
        current = stored ? stored->changeTag().value_or("") : std::string("unreadable");
    }
    // Both sides are optional: a new record passes only when no file exists and it carries no tag.
    // If the file holds tag B and the caller fetched tag A, the save is refused.
    if (current != record.changeTag())
        return CloudError(CloudErrorCode::serverRecordChanged, "The record was changed by another writer");

    // Each save gets a fresh random tag, and the returned record carries it, so the caller can
    // save that copy again without fetching.
    record.setChangeTag(hexEncode(randomBytes(16)));
    const auto text = encodeRecord(record, true);
    if (text.size() > kMaxRecordBytes) return CloudError(CloudErrorCode::limitExceeded, "The record is too large");

    // The temporary file sits in the target directory because rename cannot cross file systems.
    // The random suffix together with O_EXCL prevents reuse of an existing file.
    auto temporary = place.directory / ("." + name + ".tmp-" + hexEncode(randomBytes(6)));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw fileError(errno, "Cannot write " + temporary.string());
    {
        Fd guard(fd);
        try {
            writeAll(fd, text, temporary);
            // Contents are flushed before the rename, so that a crash does not leave the final
            // name pointing at partly written data.
            if (::fsync(fd) != 0) throw fileError(errno, "Cannot write " + temporary.string());
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is kept first because unlink may overwrite it.
        int err = errno;
        ::unlink(temporary.c_str());
        throw fileError(err, "Cannot replace " + path.string());
    }
    // Flushing the directory makes the rename itself durable. It is best effort: the new file is
    // already in place, so a failure here does not fail the save.
    if (int dir = ::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return record;
}

SaveResults saveSync(const FolderCloudDatabase::Place& place, std::vector<CloudRecord> records) {
    SaveResults results;
    requireFolder(place);
    auto lock = lockPath(place);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fileError(errno, "Cannot open the lock " + lock.string());
    Fd guard(fd);
    // Waits until any other process holding this lock releases it; a signal only restarts the
    // wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) throw fileError(errno, "Cannot lock " + lock.string());
    }
    for (auto& record : records) {
        // The ID is copied before the record is moved away, as it is still needed as the result
        // key. If an ID repeats in the batch, its last outcome is the one kept.
        auto id = record.recordID();
        if (!isValidRecordName(id.recordName)) {
            results.insert_or_assign(id, CloudError(CloudErrorCode::invalidArguments, "Invalid record name"));
            continue;
        }
        results.insert_or_assign(id, saveOneLocked(place, std::move(record)));
    }
    return results;  // closing the descriptor releases the lock
}

AccountStatus statusSync(const FolderCloudDatabase::Place& place) {
    // With createFolder set, a missing root is no obstacle, so the disk is not consulted.
    if (place.createFolder) return AccountStatus::available;
    std::error_code ec;
    if (!std::filesystem::is_directory(place.folder, ec)) return AccountStatus::temporarilyUnavailable;
    if (::access(place.folder.c_str(), R_OK | W_OK | X_OK) != 0) return AccountStatus::restricted;
    return AccountStatus::available;
}

// Parameters are taken by value so that the coroutine frame owns them across suspension and does
// not depend on the database object. The other task functions do the same.
Task<AccountStatus> statusTask(FolderCloudDatabase::Place place, bool hasAccount) {
    if (!hasAccount) co_return AccountStatus::noAccount;
    auto work = [place] { return statusSync(place); };
    co_return co_await fileQueue().run(std::move(work));
}

Task<std::string> accountTask(std::string account) {
    if (account.empty()) throw CloudError(CloudErrorCode::notAuthenticated, "No cloud account is set");
    co_return account;
}

Task<CloudRecord> fetchTask(FolderCloudDatabase::Place place, std::string account, RecordID id) {
    if (account.empty()) throw CloudError(CloudErrorCode::notAuthenticated, "No cloud account is set");
    auto work = [place, name = id.recordName] { return fetchSync(place, name); };
    co_return co_await fileQueue().run(std::move(work));
}

Task<SaveResults> saveTask(FolderCloudDatabase::Place place, std::string account, std::vector<CloudRecord> records) {
    if (account.empty()) throw CloudError(CloudErrorCode::notAuthenticated, "No cloud account is set");
    // (Lambdas are built outside co_await expressions: g++ 12 destroys their captures twice otherwise.)
    auto work = [place, batch = std::move(records)]() mutable { return saveSync(place, std::move(batch)); };
    co_return co_await fileQueue().run(std::move(work));
}

}  // namespace

FolderCloudDatabase::FolderCloudDatabase(std::string containerIdentifier, std::filesystem::path folder,
                                         std::string account, bool createFolder)
    : container_(std::move(containerIdentifier)), account_(std::move(account)) {
    place_.folder = folder;
    // The directory is fixed here once; nothing is created on disk until the first save.
    place_.directory = folder / folderName(container_, "container-") / folderName(account_, "account-");
    place_.createFolder = createFolder;
}

std::filesystem::path FolderCloudDatabase::databaseDirectory() const { return place_.directory; }

Task<AccountStatus> FolderCloudDatabase::accountStatus() { return statusTask(place_, !account_.empty()); }
Task<std::string> FolderCloudDatabase::userRecordID() { return accountTask(account_); }
Task<CloudRecord> FolderCloudDatabase::fetchRecord(RecordID id) { return fetchTask(place_, account_, std::move(id)); }
Task<SaveResults> FolderCloudDatabase::saveRecords(std::vector<CloudRecord> records) {
    return saveTask(place_, account_, std::move(records));
}

}  // namespace vexa::platform::cloud
