#pragma once
// The host's file-system work for one shared folder (or the terminal image folder), on a serial queue
// of its own. Everything is reached through descriptors opened below the folder's root, never following
// a link; uploads are written under a hidden temporary name and moved to their name only when complete,
// never replacing anything. At most one listing, one download or one upload is held open.
#include <dirent.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/task.h"
#include "files/host/shared_folder_grant.h"
#include "files/protocol/file_transfer_frame.h"

namespace vexa::files {

inline constexpr std::string_view uploadPrefix = ".vexa-upload-";
inline constexpr std::size_t listingPageEntries = 60;
inline constexpr std::size_t listingPageBudget = 49'152;
inline constexpr std::size_t listingPageReads = 192;

// Whether a name is reserved for the worker's temporary uploads (in any letter case).
bool isReservedUploadName(std::string_view name);

class MacSharedFolderWorker {
public:
    // From folder, from name, to folder, to name: 0 or an errno.
    using RenameExclusive = std::function<int(int, const char*, int, const char*)>;
    static int renameNoReplace(int fromFolder, const char* from, int toFolder, const char* to);

    // What an upload is marked with when it is kept (none: not marked).
    struct Mark {
        std::string origin;
        std::string referrer;
    };

    explicit MacSharedFolderWorker(MacSharedFolderGrant grant);
    // The terminal image folder, opened now; throws FolderFailure(io) when it cannot be.
    explicit MacSharedFolderWorker(const std::filesystem::path& terminalImages);
    ~MacSharedFolderWorker();
    MacSharedFolderWorker(const MacSharedFolderWorker&) = delete;
    MacSharedFolderWorker& operator=(const MacSharedFolderWorker&) = delete;

    const std::optional<MacSharedFolderGrant>& grant() const { return grant_; }

    // Runs on the worker's queue, resumes on the main thread with the response; throws FolderFailure.
    static Task<FileTransferResponse> handle(std::shared_ptr<MacSharedFolderWorker> worker, FileTransferRequest request,
                                             std::optional<Mark> mark);
    // Consecutive reads or writes in one trip to the queue, served in order until the first failure:
    // the responses before it, and the failure (FolderFailure) as the answer to the next request.
    struct Run {
        std::vector<FileTransferResponse> responses;
        std::exception_ptr failure;
    };
    static Task<Run> handleRun(std::shared_ptr<MacSharedFolderWorker> worker,
                               std::vector<FileTransferRequest> requests);
    // Final: later requests are refused and everything held open is released on the queue.
    void invalidate();
    bool isInvalidated();

    // Replaceable so that a file system without the exclusive rename can be tried.
    RenameExclusive renameExclusive = renameNoReplace;

    // One regular file inside a grant, for reading, on the caller's thread.
    static SharedFd openPath(const MacSharedFolderGrant& grant, const std::vector<std::string>& path);

private:
    struct Listing;
    struct Upload;

    FileTransferResponse serve(const FileTransferRequest& request, const std::optional<Mark>& mark);
    FileTransferResponse serveCase(const FileTransferRequest& request, const std::optional<Mark>& mark);
    void dropAll();
    SharedFd openFolder(const std::vector<std::string>& path);
    std::pair<SharedFd, std::string> openFilePath(const std::vector<std::string>& path);
    FileTransferResponse list(const FileTransferRequest& request);
    FileTransferResponse openRead(const FileTransferRequest& request);
    FileTransferResponse read();
    FileTransferResponse openUpload(const SharedFd& folder, const std::string& name, std::int64_t size, bool image);
    FileTransferResponse write(const Bytes& data);
    FileTransferResponse finish(const std::optional<Mark>& mark);
    std::optional<std::string> commit();

    std::optional<MacSharedFolderGrant> grant_;
    std::mutex lock_;
    bool invalidated_ = false;
    SharedFd root_;
    std::unique_ptr<Listing> listing_;
    SharedFd download_;
    std::int64_t downloadSize_ = 0;
    std::int64_t bytesRemaining_ = 0;
    std::unique_ptr<Upload> upload_;
    // Last: destroyed first, so queued work finishes while the rest still exists.
    SerialQueue queue_{"dev.quenmor.vexa.files.folder"};
};

}  // namespace vexa::files
