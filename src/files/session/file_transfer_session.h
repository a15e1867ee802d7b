#pragma once
// The per-connection controller of the file channel, on both sides. On the computer that shares folders
// (the host) it announces what the peer may use and serves the peer's requests one operation at a time;
// on the computer that browses (the viewer) it keeps what the host announced and runs one operation at
// a time: listings, downloads and uploads, in pipelined batches. Main thread only; it holds its model
// weakly and every task holds the session weakly.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/notification_center.h"
#include "base/signal.h"
#include "base/task.h"
#include "files/host/shared_folder_grant.h"
#include "files/host/shared_folder_worker.h"
#include "files/protocol/file_transfer_frame.h"
#include "session/session_model.h"

namespace vexa::files {

// Posted with the device id (std::string) as user info when the folders or the access level shared with
// that device change; each session re-announces what it shares.
inline constexpr const char* fileTransferPermissionChanged = "VEXAFileTransferPermissionChanged";

inline constexpr Duration batchInactivityLimit = std::chrono::seconds(45);
inline constexpr Duration hostIdleLimit = std::chrono::seconds(60);
inline constexpr Duration turnPollInterval = std::chrono::milliseconds(20);
inline constexpr Duration progressInterval = std::chrono::milliseconds(120);
inline constexpr std::size_t maximumSharedFolders = 12;
// Requests of one operation sent and not yet answered, across its batches: a host queues at most this
// many and ends an operation that sends more.
inline constexpr std::size_t maximumUnansweredRequests = 256;

struct FileTransferProgress {
    enum class Direction { download, upload };
    Direction direction = Direction::download;
    std::int64_t transferredBytes = 0;
    std::int64_t totalBytes = 0;
    bool operator==(const FileTransferProgress&) const = default;
};

// What this computer lets a paired device do with files, read from the people records.
class FileSharingPolicy {
public:
    virtual ~FileSharingPolicy() = default;
    virtual std::vector<MacSharedFolderGrant> sharedFolderGrants(const session::SessionModel& model,
                                                                 const std::string& device) = 0;
    virtual bool imagePasteAllowed(const session::SessionModel& model, const std::string& device) = 0;
    // The people records of the model's device-list owner (or the model's own identity).
    static std::shared_ptr<FileSharingPolicy> people();
};

// Replaces a device's grants in the people records: duplicates of one folder dropped, at most 12, one
// access level that is not off. Throws FolderFailure; posts fileTransferPermissionChanged on a change.
void setSharedFolderGrants(session::SessionModel& model, const std::vector<MacSharedFolderGrant>& grants,
                           const std::string& device,
                           const std::optional<std::vector<MacSharedFolderGrant>>& expected = std::nullopt);

// The per-connection received-file check: true unless the peer's "gatekeeper.<registration id>" is false.
bool checksReceivedFiles(const session::SessionModel& model);

class FileTransferSession final : public session::ConnectionChannel,
                                  public std::enable_shared_from_this<FileTransferSession> {
public:
    enum class OperationKind { read, write, terminalImage };
    struct PendingBatch;

    static std::shared_ptr<FileTransferSession> create(session::SessionModel& model,
                                                       std::shared_ptr<FileSharingPolicy> policy = nullptr);
    // The channel factory a session model is configured with.
    static session::SessionModel::ChannelFactory factory(std::shared_ptr<FileSharingPolicy> policy = nullptr);
    ~FileTransferSession() override;

    // --- viewer state (published) ---
    Published<FileTransferAccess> access{FileTransferAccess::off};
    Published<std::optional<Uuid>> terminalImageGrant;
    Published<std::vector<SharedFileRoot>> sharedFolders;
    Published<std::optional<std::string>> terminalHome;
    Published<std::optional<FileTransferProgress>> progress;
    Published<std::optional<Uuid>> grant;

    // --- connection channel ---
    void reset() override;
    void channelReady() override { start(); }
    void receive(const wire::Json& frame) override;
    void announcePermission() override;

    void start();
    void handle(const FileTransferFrame& frame);
    void updatePermission();
    bool isPairedViewer() const;

    // --- viewer operations ---
    static Task<void> waitForTurn(std::weak_ptr<FileTransferSession> weak, Duration limit);
    Uuid beginOperation(OperationKind kind, std::optional<Uuid> grant);
    void completeOperation(const Uuid& operation);
    void cancelOperation(const Uuid& operation);
    static Task<std::vector<FileTransferResponse>> requestBatch(std::weak_ptr<FileTransferSession> weak,
                                                                std::vector<FileTransferRequest> requests,
                                                                Uuid operation);
    // A transfer's next batch, made while the one before it still waits (at most two), so the channel
    // does not idle between batches. Its requests go out as answers to the earlier ones leave room
    // under maximumUnansweredRequests. Throws CancellationError when the operation ended.
    static std::shared_ptr<PendingBatch> submitBatch(std::weak_ptr<FileTransferSession> weak,
                                                     std::vector<FileTransferRequest> requests, Uuid operation);
    // The responses of a submitted batch, in request order.
    static Task<std::vector<FileTransferResponse>> collectBatch(std::weak_ptr<FileTransferSession> weak,
                                                                std::shared_ptr<PendingBatch> batch, Uuid operation);
    static Task<std::vector<FileTransferEntry>> list(std::weak_ptr<FileTransferSession> weak,
                                                     std::vector<std::string> path, std::optional<Uuid> grant);
    // Into a new file (0600, exclusive) at `destination`; a failure leaves no file of its own there.
    static Task<void> download(std::weak_ptr<FileTransferSession> weak, std::vector<std::string> path,
                               std::optional<Uuid> grant, std::string destination,
                               std::optional<std::int64_t> limit = std::nullopt);
    // The whole content of an open descriptor, from its start, as a new file at `path`.
    static Task<void> upload(std::weak_ptr<FileTransferSession> weak, int fd, std::vector<std::string> path,
                             std::optional<Uuid> grant);
    static Task<void> uploadFile(std::weak_ptr<FileTransferSession> weak, std::string local,
                                 std::vector<std::string> path, std::optional<Uuid> grant);

    // Host side, read by tests and the views.
    const std::optional<Uuid>& hostGrant() const { return hostGrant_; }
    const std::optional<Uuid>& hostImageGrant() const { return hostImageGrant_; }
    std::size_t announcedFolderCount() const { return hostFolders_.size(); }
    bool hostOperationOpen() const { return hostOperation_.has_value(); }
    bool hasHost() const { return static_cast<bool>(host_); }
    // Batches sent by viewer operations (request counts), kept for the views' activity display.
    const std::vector<std::size_t>& sentBatchSizes() const { return sentBatchSizes_; }

private:
    struct Tag {};

public:
    FileTransferSession(Tag, session::SessionModel& model, std::shared_ptr<FileSharingPolicy> policy);

private:
    struct HostState;
    struct HostFolder {
        Uuid token;
        MacSharedFolderGrant folder;
    };
    enum class GrantKind { image, folder, noFolder, stale };

    std::shared_ptr<session::SessionModel> model() const { return model_.lock(); }
    Clock& clock() const;
    bool imagePermissionHolds() const;
    void sendPermission();
    void takePermission(const frames::Permission& frame);
    void takeResponse(const frames::Response& frame);
    void finishBatch(const std::shared_ptr<PendingBatch>& batch, std::vector<FileTransferResponse> responses,
                     std::exception_ptr error);
    bool isWaiting(const std::shared_ptr<PendingBatch>& batch) const;
    // How many of `batch`'s requests may go out now: none while an earlier batch still holds unsent ones.
    std::size_t releaseRoom(const std::shared_ptr<PendingBatch>& batch) const;
    void wakeSenders();
    static Task<void> sendBatch(std::weak_ptr<FileTransferSession> weak, std::shared_ptr<PendingBatch> batch,
                                std::shared_ptr<session::SessionTransport> transport);
    static Task<void> sendFrames(std::weak_ptr<session::SessionModel> model, std::vector<FileTransferFrame> frames);
    static Task<FileTransferResponse> request(std::weak_ptr<FileTransferSession> weak, FileTransferRequest body,
                                              Uuid operation);
    static Task<FileTransferResponse> sendContents(std::weak_ptr<FileTransferSession> weak, FileTransferRequest opening,
                                                   std::int64_t total, std::optional<Uuid> grant, int fd);

    // Host serving.
    void handleRequest(const frames::Request& frame);
    void cancelHostOperation();
    void rejectRequest(const Uuid& id);
    static Task<void> serveQueue(std::weak_ptr<FileTransferSession> weak, Uuid operation, Uuid grant,
                                 std::optional<MacSharedFolderGrant> folder, std::string peer);
    static Task<void> expireHostOperation(std::weak_ptr<FileTransferSession> weak, Uuid operation);
    Task<FileTransferResponse> serve(FileTransferRequest request, std::string peer,
                                     std::optional<MacSharedFolderGrant> folder);
    // The worker that may serve `peer` under `folder` (none: the terminal image folder) now; throws
    // FolderFailure(unavailable) when the grant or the paste permission is gone.
    std::shared_ptr<MacSharedFolderWorker> admittedWorker(const std::string& peer,
                                                          const std::optional<MacSharedFolderGrant>& folder);
    GrantKind kindOf(const Uuid& grant, std::optional<MacSharedFolderGrant>& folder,
                     std::optional<FileTransferAccess>& folderAccess) const;
    // For a peer the caller found authenticated on `model` in the same turn.
    std::vector<MacSharedFolderGrant> activeGrants(const session::SessionModel& model, const std::string& peer) const;

    std::weak_ptr<session::SessionModel> model_;
    std::shared_ptr<FileSharingPolicy> policy_;

    // Viewer.
    std::optional<Uuid> operation_;
    std::optional<Uuid> operationGrant_;
    // Batches awaiting responses, oldest first; each holds the task that sends and watches it.
    std::vector<std::shared_ptr<PendingBatch>> waiting_;
    std::vector<std::size_t> sentBatchSizes_;

    // Host.
    std::shared_ptr<HostState> host_;
    std::optional<Uuid> hostGrant_;
    std::vector<HostFolder> hostFolders_;
    std::optional<Uuid> hostImageGrant_;
    bool announcedTerminalAccess_ = false;
    std::optional<Uuid> hostOperation_;
    std::optional<Uuid> hostOperationGrant_;
    TaskHandle hostTask_;
    std::vector<std::pair<Uuid, FileTransferRequest>> queuedRequests_;
    int pendingRejections_ = 0;
    TaskHandle hostExpiry_;
    std::optional<Subscription> permissionObserver_;
};

}  // namespace vexa::files
