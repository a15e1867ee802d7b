#pragma once
// The file session of a paired computer's connection, on this (the viewer's) end.
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "files/session/file_viewer.h"
#include "ui/tool_view.h"
#include "workspace/peer_session.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app::views {

// Empty for a guest terminal or a connection without a file channel.
std::weak_ptr<files::FileViewer> peerFileViewer(const std::shared_ptr<workspace::PeerSession>& peer);

// The remote file browser a peer's files tool tab shows, opened at the tab's `fileOpening` and sent to
// each place set there later; none without a file session.
GtkWidget* makePeerFilesView(const std::shared_ptr<workspace::MacPeerToolTab>& tab);
// That browser as the files tool tab's content.
// A content builder of the files tool: it has no back action of its own, so `close` goes unused.
std::shared_ptr<ui::ToolView> makePeerFilesToolView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                    const std::function<void()>& close = {});

}  // namespace vexa::app::views
