#pragma once
// File returns: a host sends one file back to the computer controlling it. The host offers it; the
// viewer asks its user where to save it, pulls it with the ordinary requests under the offer's id (as
// if it were a shared folder's grant), moves the complete file into place from a private folder beside
// the destination, and reports the outcome. One file at a time each way. Main thread only.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/wire.h"
#include "files/protocol/file_transfer_frame.h"
#include "session/feature_host.h"

namespace vexa::files {

class FileViewer;

inline constexpr Duration fileReturnIdleLimit = std::chrono::seconds(120);
inline constexpr Duration fileReturnPollInterval = std::chrono::milliseconds(100);

// The host's file being offered; served from its descriptor's start.
class MacOfferedFile {
public:
    MacOfferedFile(Uuid id, std::string name, std::int64_t size, int fd, Duration now)
        : id(id), name(std::move(name)), size(size), fd(fd), remaining(size), lastActivity(now) {}
    const Uuid id;
    const std::string name;
    const std::int64_t size;
    const int fd;  // the caller's, kept open while offered
    std::optional<Uuid> operation;
    std::int64_t remaining;
    bool finished = false;
    Duration lastActivity;
    std::optional<std::exception_ptr> receipt;  // none: nothing reported; a null pointer: saved

    // The answer to one request under the offer's id; throws FileTransferError.
    FileTransferResponse respond(const FileTransferRequest& request, const Uuid& operation, Duration now);
};

class MacFileReturns : public std::enable_shared_from_this<MacFileReturns> {
public:
    using ChooseDestination =
        std::function<Task<std::optional<std::filesystem::path>>(std::string name, std::int64_t size, std::string device)>;
    // The exclusive rename into place (renameat2 with RENAME_NOREPLACE); -1 with errno on failure.
    using RenameExclusive = std::function<int(const char* from, const char* to)>;

    MacFileReturns(session::FeatureHost& session, std::weak_ptr<FileViewer> viewer);

    // --- host
    // Returns once the viewer reports the file saved; throws every other outcome.
    static Task<void> offer(std::weak_ptr<MacFileReturns> weak, int fd, std::string name, std::int64_t size,
                            std::function<void()> stillValid);
    bool supported() const { return supported_; }
    const std::shared_ptr<MacOfferedFile>& sending() const { return sending_; }
    // A file offered for the viewer's preview rather than returned: served from the same slot. False
    // (and nothing held) while the slot holds another file.
    bool holdForPreview(std::shared_ptr<MacOfferedFile> file);
    // Empties the slot when it still holds `file`; a later offer that replaced it stays.
    void release(const std::shared_ptr<MacOfferedFile>& file);
    Duration now() const;

    // --- viewer
    const std::optional<Uuid>& receivingID() const { return receivingID_; }
    // Set for this connection; without one the application's prompt asks (none: declined).
    ChooseDestination chooseDestination;
    static ChooseDestination& savePrompt();
    RenameExclusive renameExclusive;

    void handle(const wire::Json& payload, bool isViewer);
    void reset();

    static wire::Json supportedFrame() { return {{"supported", wire::Json::object()}}; }

private:
    static Task<void> receive(std::weak_ptr<MacFileReturns> weak, Uuid id, std::string name, std::int64_t size,
                              std::string fingerprint);
    void checkReceiving(const Uuid& id, const std::optional<Date>& connection, const std::string& fingerprint) const;
    void sendResult(Uuid id, std::optional<std::string> error);

    std::weak_ptr<session::FeatureHost> model_;
    std::weak_ptr<FileViewer> viewer_;
    bool supported_ = false;
    std::shared_ptr<MacOfferedFile> sending_;
    std::optional<Uuid> receivingID_;
    TaskHandle receiver_;
};

// Moves `from` to `to` without replacing a file there: the exclusive rename, or where the file system
// has none (EINVAL, ENOSYS, ENOTSUP) a hard link and unlink, or an exclusive placeholder renamed over.
// Throws std::system_error.
void moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   const MacFileReturns::RenameExclusive& renameExclusive);

}  // namespace vexa::files
