#include "app/views/peer_files.h"

#include "files/session/file_connection.h"
#include "workspace/session_link.h"

namespace vexa::app::views {

std::weak_ptr<files::FileViewer> peerFileViewer(const std::shared_ptr<workspace::PeerSession>& peer) {
    const auto* link = dynamic_cast<const workspace::SessionLink*>(peer.get());
    const auto& model = link ? link->sessionModel() : nullptr;
    auto* connection = model ? files::FileConnection::of(*model) : nullptr;
    return connection ? connection->weakViewer() : std::weak_ptr<files::FileViewer>();
}

}  // namespace vexa::app::views
