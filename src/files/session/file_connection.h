#pragma once
// The file channel of one connection, as its session holds it: the host end (what this computer
// shares with the peer) and the viewer end (what the peer shares with this one), each with its own
// state, and the dispatch of incoming frames to the end they are meant for.
#include <memory>

#include "base/frame_reader.h"
#include "base/signal.h"
#include "files/protocol/file_transfer_frame.h"
#include "files/session/file_host.h"
#include "files/session/file_returns.h"
#include "files/session/file_sharing_policy.h"
#include "files/session/file_viewer.h"
#include "session/feature_host.h"

namespace vexa::files {

class FileConnection final : public session::ConnectionFeature,
                             public transport::FileChannelObserver,
                             public std::enable_shared_from_this<FileConnection> {
public:
    static const session::FeatureKey featureKey;
    static std::shared_ptr<FileConnection> create(session::FeatureHost& session,
                                                  std::shared_ptr<FileSharingPolicy> policy = nullptr);
    // The feature a session is configured with.
    static session::FeatureFactory factory(std::shared_ptr<FileSharingPolicy> policy = nullptr);
    // The session's file channel, none when it has none.
    static FileConnection* of(const session::FeatureHost& session);

    FileHost& host() { return *host_; }
    FileViewer& viewer() { return *viewer_; }
    MacFileReturns& fileReturns() { return *returns_; }
    std::weak_ptr<MacFileReturns> weakFileReturns() const { return returns_; }
    std::weak_ptr<FileHost> weakHost() const { return host_; }
    std::weak_ptr<FileViewer> weakViewer() const { return viewer_; }

    void reset() override;
    void channelReady() { host_->start(); }
    // Tells the peer again what this computer shares (after a permission change).
    void announcePermission() { host_->announcePermission(); }
    void handle(FileTransferFrame frame);

    // The viewer may open the peer's folders while it shares any.
    Published<bool> toolAvailable{false};

    void attach(session::SessionCore& core) override { core.observeChannels(shared_from_this()); }
    std::vector<std::string> channelLabels() const override;
    const session::FeatureKey* key() const override { return &featureKey; }
    void fileChannelReady() override { channelReady(); }
    void fileChannelClosed() override { reset(); }
    // Read on the feature's frame queue, handled here in the order the texts came.
    void fileFrameTextReceived(std::string_view text) override { reader_.take(std::string(text)); }
    void permissionsChanged() override { announcePermission(); }
    // The terminal grants changed: the image grant and the terminal paths follow, the folders' tokens
    // stay, so the viewer's folder operation goes on.
    void inputPermissionChanged() override { host_->updatePermission(); }
    Published<bool>* viewerTool() override { return &toolAvailable; }

private:
    struct Tag {};

public:
    FileConnection(Tag, session::FeatureHost& session, std::shared_ptr<FileSharingPolicy> policy);

private:
    std::shared_ptr<FileHost> host_;
    std::shared_ptr<FileViewer> viewer_;
    std::shared_ptr<MacFileReturns> returns_;
    Subscription accessObserver_;
    FrameReader<FileTransferFrame> reader_;
};

}  // namespace vexa::files
