/*
 * Joins the two ends of a connection's file channel and sorts incoming frames between them. A text
 * from the channel goes to the reader, which decodes it with readFrame on the frame queue and
 * hands the typed frame to handle(); that passes it to the host end, the viewer end or the file
 * returns by its type. The constructor ties the ends together, since files offered back are served
 * by the host and fetched by the viewer.
 */
#include "files/session/file_connection.h"

#include "files/session/file_frames.h"

#include <type_traits>
#include <variant>

namespace vexa::files {

namespace {
// What is not one of this channel's frames is dropped without a reply.
std::optional<FileTransferFrame> readFrame(std::string text) { return FileTransferFrame::decodeText(text); }
}  // namespace

FileConnection::FileConnection(Tag, session::FeatureHost& session, std::shared_ptr<FileSharingPolicy> policy)
    : host_(FileHost::create(session, std::move(policy))),
      viewer_(FileViewer::create(session)),
      // The reader is this object's: it hands nothing over once this is gone.
      reader_(frameQueue(), &readFrame, [this](FileTransferFrame frame) { handle(std::move(frame)); }) {
    returns_ = std::make_shared<MacFileReturns>(session, viewer_);
    std::weak_ptr<MacFileReturns> returns = returns_;
    // The host and the viewer hold these closures, so they refer to the returns weakly; once that
    // object is gone they answer with nothing.
    host_->offeredFile = [returns] {
        auto r = returns.lock();
        return r ? r->sending() : nullptr;
    };
    viewer_->returningGrant = [returns]() -> std::optional<Uuid> {
        auto r = returns.lock();
        return r ? r->receivingID() : std::nullopt;
    };
    // The viewer may open the peer's folders while it shares any.
    accessObserver_ = viewer_->access.observe(
        [this](FileTransferAccess access) { toolAvailable.setIfChanged(access != FileTransferAccess::off); });
}

std::shared_ptr<FileConnection> FileConnection::create(session::FeatureHost& session,
                                                       std::shared_ptr<FileSharingPolicy> policy) {
    return std::make_shared<FileConnection>(Tag{}, session, std::move(policy));
}

const session::FeatureKey FileConnection::featureKey{"file"};

session::FeatureFactory FileConnection::factory(std::shared_ptr<FileSharingPolicy> policy) {
    // The policy is captured by value, so each connection the factory makes shares the one policy
    // object.
    return [policy](session::FeatureHost& host) -> std::shared_ptr<session::ConnectionFeature> {
        return create(host, policy);
    };
}

FileConnection* FileConnection::of(const session::FeatureHost& session) {
    return session::featureOf<FileConnection>(session);
}

std::vector<std::string> FileConnection::channelLabels() const { return {"file"}; }

void FileConnection::reset() {
    // The reader goes first: a frame still being read must not reach the ends after they were
    // cleared.
    reader_.reset();
    returns_->reset();
    viewer_->reset();
    host_->reset();
}

void FileConnection::handle(FileTransferFrame frame) {
    // The branches get the frame by a mutable reference, so a response with its data can be moved
    // on. There is no final else: a type without a branch compiles and is dropped silently.
    std::visit(
        [&](auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, frames::Permission>) {
                // A permission counts only on the paired viewer's side; elsewhere it is ignored.
                if (viewer_->isPairedViewer()) viewer_->takePermission(f);
            } else if constexpr (std::is_same_v<T, frames::Response>) {
                viewer_->takeResponse(std::move(f));
            } else if constexpr (std::is_same_v<T, frames::Request>) {
                host_->handleRequest(f);
            } else if constexpr (std::is_same_v<T, frames::Cancel>) {
                host_->handleCancel(f);
            } else if constexpr (std::is_same_v<T, frames::PresentationSupported>) {
                host_->takePresentationSupported(f);
            } else if constexpr (std::is_same_v<T, frames::PresentationResult>) {
                host_->takePresentationResult(f);
            } else if constexpr (std::is_same_v<T, frames::Present>) {
                viewer_->takePresent(f);
            } else if constexpr (std::is_same_v<T, frames::CancelPresentation>) {
                viewer_->takeCancelPresentation(f);
            } else if constexpr (std::is_same_v<T, frames::FileReturn>) {
                returns_->handle(f.payload, viewer_->isPairedViewer());
            }
        },
        frame.value);
}

}  // namespace vexa::files
