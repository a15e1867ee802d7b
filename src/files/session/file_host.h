#pragma once
// The file channel's end on the computer that shares folders: it announces to the peer what it may use
// and serves the peer's requests, one operation at a time, through a worker per shared folder. Main
// thread only; it holds its session weakly and every task holds the host weakly.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/notification_center.h"
#include "base/task.h"
#include "files/host/shared_folder_grant.h"
#include "files/host/shared_folder_worker.h"
#include "files/protocol/file_transfer_frame.h"
#include "files/session/file_returns.h"
#include "files/session/file_sharing_policy.h"
#include "files/session/presentation_request.h"
#include "session/feature_host.h"

namespace vexa::files {

inline constexpr Duration hostIdleLimit = std::chrono::seconds(60);

class FileHost final : public std::enable_shared_from_this<FileHost> {
public:
    static std::shared_ptr<FileHost> create(session::FeatureHost& session, std::shared_ptr<FileSharingPolicy> policy);
    ~FileHost();
    FileHost(const FileHost&) = delete;
    FileHost& operator=(const FileHost&) = delete;

    // The file channel opened: serves the peer when the connection was opened by it.
    void start();
    // The channel closed or the connection ended.
    void reset();
    // Recomputes and announces the whole offer, with fresh folder tokens.
    void announcePermission();
    // After the connection's terminal permissions changed: the image grant and the terminal paths only.
    void updatePermission();
    void handleRequest(const frames::Request& frame);
    void handleCancel(const frames::Cancel& frame);

    // The file being returned to the viewer, whose id its requests carry as their grant.
    std::function<std::shared_ptr<MacOfferedFile>()> offeredFile;

    // --- presentations the host asks its viewer for
    void takePresentationSupported(const frames::PresentationSupported& frame);
    void takePresentationResult(const frames::PresentationResult& frame);
    // Sends the request and gives its id back; unavailable without an authenticated peer that
    // announced it can show presentations. Whether it shows this kind is the caller's to check.
    static Task<Uuid> sendFrame(std::weak_ptr<FileHost> weak, PeerPresentation content, Uuid id);
    // The preview of a local file inside one of the announced folders, by the fewest components; valid
    // until the next announcement. Throws FileTransferError (unavailable, linkUnavailable).
    PeerPresentation hostLocation(std::string_view path) const;
    bool canRequestPresentation() const { return canRequestPresentation_; }
    bool supportsOfferedPreviews() const { return supportsOfferedPreviews_; }
    bool viewerSupportsSecureLocalhost() const { return viewerSupportsSecureLocalhost_; }
    // The latest known state of a request sent; none once forgotten (beyond the 32 most recent).
    std::optional<PeerPresentationState> presentationState(const Uuid& id) const;

    // Read by tests and the views.
    const std::optional<Uuid>& grant() const { return grant_; }
    const std::optional<Uuid>& imageGrant() const { return imageGrant_; }
    std::size_t announcedFolderCount() const { return folders_.size(); }
    bool operationOpen() const { return operation_.has_value(); }
    bool isServing() const { return static_cast<bool>(service_); }

private:
    struct Tag {};

public:
    FileHost(Tag, session::FeatureHost& session, std::shared_ptr<FileSharingPolicy> policy);

private:
    struct Service;
    struct Folder {
        Uuid token;
        MacSharedFolderGrant folder;
    };
    enum class GrantKind { image, folder, returned, noFolder, stale };

    std::shared_ptr<session::FeatureHost> model() const { return model_.lock(); }
    bool imagePermissionHolds() const;
    void sendPermission();
    void cancelOperation();
    void rejectRequest(const Uuid& id);
    static Task<void> serveQueue(std::weak_ptr<FileHost> weak, Uuid operation, Uuid grant,
                                 std::optional<MacSharedFolderGrant> folder, std::string peer);
    static Task<void> expireOperation(std::weak_ptr<FileHost> weak, Uuid operation);
    Task<FileTransferResponse> serve(FileTransferRequest request, std::string peer,
                                     std::optional<MacSharedFolderGrant> folder);
    // The worker that may serve `peer` under `folder` (none: the terminal image folder) now; throws
    // FolderFailure(unavailable) when the grant or the paste permission is gone.
    std::shared_ptr<MacSharedFolderWorker> admittedWorker(const std::string& peer,
                                                          const std::optional<MacSharedFolderGrant>& folder);
    GrantKind kindOf(const Uuid& grant, std::optional<MacSharedFolderGrant>& folder,
                     std::optional<FileTransferAccess>& folderAccess) const;
    // For a peer the caller found authenticated on `session` in the same turn.
    std::vector<MacSharedFolderGrant> activeGrants(const session::FeatureHost& session, const std::string& peer) const;

    std::weak_ptr<session::FeatureHost> model_;
    std::shared_ptr<FileSharingPolicy> policy_;
    // Present while the host serves the peer.
    std::shared_ptr<Service> service_;
    std::optional<Uuid> grant_;
    std::vector<Folder> folders_;
    std::optional<Uuid> imageGrant_;
    bool announcedTerminalAccess_ = false;
    std::optional<Uuid> operation_;
    std::optional<Uuid> operationGrant_;
    TaskHandle task_;
    std::vector<std::pair<Uuid, FileTransferRequest>> queuedRequests_;
    int pendingRejections_ = 0;
    TaskHandle expiry_;
    std::optional<Subscription> permissionObserver_;
    bool canRequestPresentation_ = false;
    bool supportsOfferedPreviews_ = false;
    bool viewerSupportsSecureLocalhost_ = false;
    std::map<Uuid, PeerPresentationState> presentations_;
    std::vector<Uuid> presentationOrder_;
};

}  // namespace vexa::files
