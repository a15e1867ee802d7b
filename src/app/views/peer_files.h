#pragma once
// The file session of a paired computer's connection, on this (the viewer's) end.
#include <memory>

#include "files/session/file_viewer.h"
#include "workspace/peer_session.h"

namespace vexa::app::views {

// Empty for a guest terminal or a connection without a file channel.
std::weak_ptr<files::FileViewer> peerFileViewer(const std::shared_ptr<workspace::PeerSession>& peer);

}  // namespace vexa::app::views
