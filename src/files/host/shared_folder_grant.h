#pragma once
// A folder this computer shares with one paired device, how it is found again and recognised, the
// descriptors the host opens below it, and the failures of the host's file work.
//
// Linux has no bookmarks: the stored "bookmark" is the folder's real path. The device and inode check
// still applies, so a folder that was moved or renamed is unavailable until the user chooses it again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wire.h"
#include "files/protocol/file_transfer_frame.h"

namespace vexa::files {

enum class FolderFailureCase { unavailable, invalidRequest, changed, exists, io, tooManyFolders };

class FolderFailure : public CaseError<FolderFailureCase> {
public:
    explicit FolderFailure(FolderFailureCase which);
};

// Owns one open descriptor and closes it once.
class SharedFileDescriptor {
public:
    explicit SharedFileDescriptor(int fd) : fd(fd) {}
    ~SharedFileDescriptor();
    SharedFileDescriptor(const SharedFileDescriptor&) = delete;
    SharedFileDescriptor& operator=(const SharedFileDescriptor&) = delete;
    const int fd;
};
using SharedFd = std::shared_ptr<SharedFileDescriptor>;

// The path the descriptor has now (readlink of /proc/self/fd), or none when unreadable or not UTF-8.
std::optional<std::string> descriptorPath(int fd);

struct MacSharedFolderGrant {
    FileTransferAccess access = FileTransferAccess::off;
    Bytes bookmark;
    std::string name;
    std::optional<std::string> selectedPath;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const MacSharedFolderGrant&) const = default;
    bool sameFolder(const MacSharedFolderGrant& other) const { return device == other.device && inode == other.inode; }

    // From a folder the user chose; the name is the chosen path's last component ("/" when empty).
    static MacSharedFolderGrant make(const std::string& chosenPath, FileTransferAccess access);
    SharedFd openRoot() const;
    // The folder's path now, or nothing when it cannot be reopened.
    std::vector<std::string> currentPaths() const;

    wire::Json json() const;
    static std::optional<MacSharedFolderGrant> decode(const wire::Json& json);
};

}  // namespace vexa::files
