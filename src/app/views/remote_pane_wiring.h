#pragma once
// What a peer's terminal pane in a workspace window is wired to: its web links open in the peer's browser
// tool, its shared-folder paths in the peer's files tool, and images dropped on it go through the
// connection's file channel into the peer's terminal image folder, the saved path typed into its shell.
// Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/task.h"
#include "files/session/file_viewer.h"
#include "terminal/terminal_surface.h"
#include "workspace/peer_session.h"
#include "workspace/views/terminal_area.h"

namespace vexa::app::views {

// The clickable paths of a peer's terminal: its shared roots' terminal paths and its home. None while the
// peer shares no terminal path or no file grant is in force. A click opens the path's location through
// `open`, only while the grant the links were made under still holds.
std::optional<terminal::TerminalFileLinks> remoteFileLinks(const std::weak_ptr<files::FileViewer>& files,
                                                           workspace::views::RemotePaneLinks::OpenLocation open);

// The file channel's part in an image paste.
struct TerminalImageChannel {
    // The grant the peer announced for terminal images; none: no image may go.
    std::function<std::optional<Uuid>()> imageGrant;
    // Sends a PNG; gives the path the peer saved it at.
    std::function<Task<std::string>(Bytes png)> upload;
    static TerminalImageChannel of(std::weak_ptr<files::FileViewer> files);
};

// Where one paste goes: the display as it was, its paste generation, and the peer's image grant.
struct TerminalImagePasteTarget {
    Uuid revision;
    Uuid presentation;
    Uuid imageGrant;
    bool operator==(const TerminalImagePasteTarget&) const = default;
};

// Pastes images into one attachment's display of a peer. Holds the peer and the attachment weakly.
class RemoteImagePaste final : public terminal::TerminalImagePasteSession,
                               public std::enable_shared_from_this<RemoteImagePaste> {
public:
    // The PNG to send, made when the upload runs.
    using Producer = std::function<Task<Bytes>()>;

    static std::shared_ptr<RemoteImagePaste> create(std::weak_ptr<workspace::PeerSession> peer,
                                                    std::weak_ptr<workspace::PeerAttachment> attachment,
                                                    TerminalImageChannel channel);

    // None unless the peer is connected (not a guest), its terminal channel ready, the attachment shows
    // `display` and is active, the peer takes input and it granted terminal images.
    std::optional<TerminalImagePasteTarget> target(terminal::TerminalDisplay& display) const;
    bool isCurrent(terminal::TerminalDisplay& display, const TerminalImagePasteTarget& target) const;
    // The display to paste into; none when the target went or it cannot take a paste. A display that
    // already uploads says so ("files.operation.busy") and gives none.
    std::shared_ptr<terminal::TerminalDisplay> resolveDisplay(const TerminalImagePasteTarget& target) const;
    // Starts the upload of a converted image, or shows why it failed.
    void upload(Producer png, const TerminalImagePasteTarget& target);
    // Starts the upload of an image file, converted when the upload runs.
    void uploadFile(std::filesystem::path file, const TerminalImagePasteTarget& target);

    bool canPasteImage(terminal::TerminalDisplay& display) override { return target(display).has_value(); }
    bool uploadImageFile(const std::shared_ptr<terminal::TerminalDisplay>& display,
                         const std::filesystem::path& file) override;

    RemoteImagePaste(std::weak_ptr<workspace::PeerSession> peer, std::weak_ptr<workspace::PeerAttachment> attachment,
                     TerminalImageChannel channel);

private:
    static Task<void> performUpload(std::weak_ptr<RemoteImagePaste> weak,
                                    std::weak_ptr<terminal::TerminalDisplay> display, TerminalImagePasteTarget target,
                                    Producer png);
    bool holds(const std::shared_ptr<terminal::TerminalDisplay>& display, const TerminalImagePasteTarget& target) const;

    std::weak_ptr<workspace::PeerSession> peer_;
    std::weak_ptr<workspace::PeerAttachment> attachment_;
    TerminalImageChannel channel_;
};

// The wiring of one peer's pane in `workspace`'s window.
workspace::views::TerminalWorkspaceView::RemotePaneWiring makeRemotePaneWiring(
    const workspace::RemotePeer& peer, const std::shared_ptr<workspace::PeerAttachment>& attachment,
    const std::shared_ptr<workspace::TerminalWorkspace>& workspace);

}  // namespace vexa::app::views
