#pragma once
// The file channel's end on the computer that browses a peer's shared folders: it keeps what the host
// announced and runs one operation at a time (listings, downloads and uploads), in pipelined batches.
// Downloads are written on the viewer's own queue, off the main thread. Main thread only; it holds its
// model weakly and every task holds the viewer weakly.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "files/protocol/file_transfer_frame.h"
#include "session/feature_host.h"

namespace vexa::files {

inline constexpr Duration batchInactivityLimit = std::chrono::seconds(45);
inline constexpr Duration turnPollInterval = std::chrono::milliseconds(20);
inline constexpr Duration progressInterval = std::chrono::milliseconds(120);

class PeerPresentationRequest;

// A place inside one of the peer's shared roots; each one made is a new value, also for the same place.
struct SharedFolderLocation {
    Uuid grant;
    std::vector<std::string> path;
    Uuid id = Uuid::random();
};

// A location opened: the folder to show, its entries, and the entry in it to select.
struct ResolvedLocation {
    std::vector<std::string> folder;
    std::vector<FileTransferEntry> entries;
    std::optional<std::string> selection;
};

struct FileTransferProgress {
    enum class Direction { download, upload };
    Direction direction = Direction::download;
    std::int64_t transferredBytes = 0;
    std::int64_t totalBytes = 0;
    bool operator==(const FileTransferProgress&) const = default;
};

class FileViewer final : public std::enable_shared_from_this<FileViewer> {
public:
    enum class OperationKind { read, write, terminalImage };
    struct PendingBatch;

    static std::shared_ptr<FileViewer> create(session::FeatureHost& session);
    ~FileViewer();
    FileViewer(const FileViewer&) = delete;
    FileViewer& operator=(const FileViewer&) = delete;

    // --- published
    Published<FileTransferAccess> access{FileTransferAccess::off};
    Published<std::optional<Uuid>> terminalImageGrant;
    Published<std::vector<SharedFileRoot>> sharedFolders;
    Published<std::optional<std::string>> terminalHome;
    Published<std::optional<FileTransferProgress>> progress;
    Published<std::optional<Uuid>> grant;

    // The channel closed or the connection ended: the running operation ends.
    void reset();
    // This side opened the connection to a paired peer that is connected: the gate of every frame the
    // viewer takes and of every operation.
    bool isPairedViewer() const;
    void takePermission(const frames::Permission& frame);
    // Taken while the batch it answers holds: its peer was paired when the batch was made (the pairing
    // is read once a batch, not once a chunk: reading it costs more than the chunk) and is the peer
    // this side is still connected to.
    void takeResponse(frames::Response frame);

    // The id of a file being returned to this side: its download reads under it, though no root has it.
    std::function<std::optional<Uuid>()> returningGrant;

    // --- presentations
    void takePresent(const frames::Present& frame);
    void takeCancelPresentation(const frames::CancelPresentation& frame);
    // The request is the one recorded under its id, and still alive.
    bool isShown(const PeerPresentationRequest& request) const;
    const std::optional<Uuid>& previewDownload() const { return previewDownload_; }

    // --- locations
    bool root(const Uuid& grant) const;
    // The place of a host path (from a terminal of that host) in the deepest terminal path holding it.
    std::optional<SharedFolderLocation> location(std::string_view path) const;
    std::vector<SharedFolderLocation> locations(const SharedFileRoot& root, std::string_view path) const;
    // Throws CancellationError when the root is (or becomes) no longer announced.
    static Task<ResolvedLocation> resolve(std::weak_ptr<FileViewer> weak, SharedFolderLocation location);
    // An offered file into a new file at `destination`, after waiting up to 60 s for the turn.
    static Task<void> downloadPresentation(std::weak_ptr<FileViewer> weak,
                                           std::shared_ptr<PeerPresentationRequest> request, std::string destination);
    // A PNG into the host's terminal image folder; gives the path the host saved it at.
    static Task<std::string> uploadTerminalImage(std::weak_ptr<FileViewer> weak, Bytes image);

    // --- operations
    static Task<void> waitForTurn(std::weak_ptr<FileViewer> weak, Duration limit);
    Uuid beginOperation(OperationKind kind, std::optional<Uuid> grant);
    void completeOperation(const Uuid& operation);
    void cancelOperation(const Uuid& operation);
    static Task<std::vector<FileTransferResponse>> requestBatch(std::weak_ptr<FileViewer> weak,
                                                                std::vector<FileTransferRequest> requests,
                                                                Uuid operation);
    // A transfer's next batch, made while the one before it still waits (at most two), so the channel
    // does not idle between batches. Its requests go out as answers to the earlier ones leave room
    // under maximumUnansweredRequests. Throws CancellationError when the operation ended.
    static std::shared_ptr<PendingBatch> submitBatch(std::weak_ptr<FileViewer> weak,
                                                     std::vector<FileTransferRequest> requests, Uuid operation);
    // The responses of a submitted batch, in request order.
    static Task<std::vector<FileTransferResponse>> collectBatch(std::weak_ptr<FileViewer> weak,
                                                                std::shared_ptr<PendingBatch> batch, Uuid operation);
    static Task<std::vector<FileTransferEntry>> list(std::weak_ptr<FileViewer> weak, std::vector<std::string> path,
                                                     std::optional<Uuid> grant);
    // Into a new file (0600, exclusive) at `destination`; a failure leaves no file of its own there.
    static Task<void> download(std::weak_ptr<FileViewer> weak, std::vector<std::string> path, std::optional<Uuid> grant,
                               std::string destination, std::optional<std::int64_t> limit = std::nullopt);
    // The whole content of an open descriptor, from its start, as a new file at `path`.
    static Task<void> upload(std::weak_ptr<FileViewer> weak, int fd, std::vector<std::string> path,
                             std::optional<Uuid> grant);
    static Task<void> uploadFile(std::weak_ptr<FileViewer> weak, std::string local, std::vector<std::string> path,
                                 std::optional<Uuid> grant);

    // Whether files received over this connection are marked with their origin: unless the peer's
    // check is off, and always once the connection's model is gone.
    static bool marksReceivedFiles(const std::weak_ptr<FileViewer>& weak);
    // What a file received from a place on the peer is marked with: that place, and the peer.
    struct ReceivedOrigin {
        std::string origin;
        std::string referrer;
    };
    static ReceivedOrigin receivedOrigin(const std::weak_ptr<FileViewer>& weak, std::string_view rootName,
                                         const std::vector<std::string>& path);

    // The connection's settings store (the session model's); none once the model is gone.
    std::shared_ptr<UserDefaults> preferences() const;

    // Batches sent by operations (request counts), kept for the views' activity display.
    const std::vector<std::size_t>& sentBatchSizes() const { return sentBatchSizes_; }

private:
    struct Tag {};

public:
    FileViewer(Tag, session::FeatureHost& session);

private:
    std::shared_ptr<session::FeatureHost> model() const { return model_.lock(); }
    // The operation's progress, never backwards: a batch's end is counted after the next batch's first
    // answers may already have been published.
    void advanceProgress(const FileTransferProgress& next);
    // The connection ended: every shown request is cancelled and forgotten.
    void endPresentations();
    // After the first permission of a connection: what this viewer can show.
    void announceCapabilities();
    // The peer of a connection this side opened and that is connected, whether paired or not.
    std::optional<std::string> connectedPeer() const;
    std::optional<std::string> pairedPeer() const;
    Clock& clock() const;
    // The queue downloads are written on, made with the first one.
    std::shared_ptr<SerialQueue> writeQueue();
    void finishBatch(const std::shared_ptr<PendingBatch>& batch, std::vector<FileTransferResponse> responses,
                     std::exception_ptr error);
    bool isWaiting(const std::shared_ptr<PendingBatch>& batch) const;
    // How many of `batch`'s requests may go out now: none while an earlier batch still holds unsent ones.
    std::size_t releaseRoom(const std::shared_ptr<PendingBatch>& batch) const;
    void wakeSenders();
    static Task<void> sendBatch(std::weak_ptr<FileViewer> weak, std::shared_ptr<PendingBatch> batch,
                                std::shared_ptr<session::SessionTransport> transport);
    static Task<FileTransferResponse> request(std::weak_ptr<FileViewer> weak, FileTransferRequest body, Uuid operation);
    static Task<FileTransferResponse> sendContents(std::weak_ptr<FileViewer> weak, FileTransferRequest opening,
                                                   std::int64_t total, std::optional<Uuid> grant, int fd);

    std::weak_ptr<session::FeatureHost> model_;
    std::optional<Uuid> operation_;
    std::optional<Uuid> operationGrant_;
    // Batches awaiting responses, oldest first; each holds the task that sends and watches it.
    std::vector<std::shared_ptr<PendingBatch>> waiting_;
    std::vector<std::size_t> sentBatchSizes_;
    std::shared_ptr<SerialQueue> writeQueue_;
    std::map<Uuid, std::weak_ptr<PeerPresentationRequest>> viewerPresentations_;
    std::optional<Uuid> previewDownload_;
};

}  // namespace vexa::files
