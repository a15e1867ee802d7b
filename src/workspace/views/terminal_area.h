#pragma once
// The content area of a window's terminal page: one pane per local shell, per peer with remote tabs and
// per tool tab, all stacked in one place and kept mounted. Only the selected pane is visible and takes
// input, so switching tabs never reloads a terminal page or a tool.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "session/session_types.h"
#include "ui/tool_view.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/terminal_panes.h"

namespace vexa::terminal {
class TerminalWebView;
class TerminalImagePasteSession;
}  // namespace vexa::terminal

namespace vexa::workspace::views {

// Whether the recovery view of a reconnecting peer shows progress (else "unavailable" and a retry).
bool recoveryShowsProgress(session::Phase phase);

// The bytes a shell is sent for a key typed into a pane before its terminal page takes keys; none for a key
// left to the window (its shortcuts) or without a plain byte form.
std::optional<std::string> heldKeyBytes(guint keyval, GdkModifierType state);

// Stands in a peer's pane while the workspace reconnects to it.
class MacTerminalRecoveryView {
public:
    MacTerminalRecoveryView(std::shared_ptr<PeerSession> model, std::function<void()> retry);
    ~MacTerminalRecoveryView();
    MacTerminalRecoveryView(const MacTerminalRecoveryView&) = delete;
    MacTerminalRecoveryView& operator=(const MacTerminalRecoveryView&) = delete;

    GtkWidget* widget() const { return box_; }
    bool showsProgress() const { return showsProgress_; }
    // The connection's error text under the unavailable text; none while there is none or progress shows.
    GtkWidget* errorLabel() const { return error_; }
    // The try-again button; none while progress is shown.
    GtkWidget* retryButton() const { return retry_; }

private:
    void rebuild();

    std::shared_ptr<PeerSession> model_;
    std::function<void()> retryAction_;
    GtkWidget* box_ = nullptr;
    GtkWidget* retry_ = nullptr;
    GtkWidget* error_ = nullptr;
    bool showsProgress_ = false;
    Subscription phaseObservation_;
    Subscription errorObservation_;
};

class TerminalWorkspaceView {
public:
    // Builds the view a tool tab shows; it is made once per tab and kept in the window family, so that it
    // survives tab switches and moves between the family's windows. None: the tab's pane stays empty.
    using ToolPaneFactory = std::function<std::shared_ptr<ui::ToolView>(
        const std::shared_ptr<MacPeerToolTab>& tab, const std::shared_ptr<TerminalWorkspace>& workspace)>;

    // What a peer's pane is given when it is made: where its links lead and the connection its dropped
    // images go through. None: its links are off and it takes no image.
    struct RemotePaneWiring {
        RemotePaneLinks links;
        std::shared_ptr<terminal::TerminalImagePasteSession> imagePaste;
        // What the links need kept while the pane lives.
        std::shared_ptr<void> holds;
    };
    using RemotePaneFactory =
        std::function<RemotePaneWiring(const RemotePeer& peer, const std::shared_ptr<PeerAttachment>& attachment,
                                       const std::shared_ptr<TerminalWorkspace>& workspace)>;
    // Process-wide: the wiring reads only the peer and the workspace it is given, the same in every application.
    static void setRemotePaneFactory(RemotePaneFactory factory);

    // `tools`: its application's tool panes.
    explicit TerminalWorkspaceView(std::shared_ptr<TerminalWorkspace> workspace, ToolPaneFactory tools = {});
    ~TerminalWorkspaceView();
    TerminalWorkspaceView(const TerminalWorkspaceView&) = delete;
    TerminalWorkspaceView& operator=(const TerminalWorkspaceView&) = delete;

    GtkWidget* widget() const { return overlay_; }
    // True while the terminal page is the window's shown page; hidden, no pane is selected.
    void setVisible(bool visible);
    bool isVisible() const { return visible_; }
    // Rebuilds the layer list from the workspace (done on every published change).
    void refresh();
    // Moves the keyboard focus into the selected pane.
    void focusSelected();

    // One layer as it stands, in stacking order.
    struct Layer {
        enum class Kind { local, remote, recovery, tool };
        Kind kind;
        std::string key;
        GtkWidget* widget;
        bool selected;
    };
    std::vector<Layer> layers() const;
    // The pane of a peer's shell in this window, none without one.
    RemoteTerminalPane* remotePane(const PeerSession& session) const;

private:
    struct Pane;
    void apply(Pane& pane, bool selected);
    // Places the tab's family-wide view into the pane's frame, taking it from wherever it was.
    void mountTool(Pane& pane, const std::shared_ptr<MacPeerToolTab>& tool, bool selected);

    std::shared_ptr<TerminalWorkspace> workspace_;
    ToolPaneFactory tools_;
    bool visible_ = true;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* background_ = nullptr;
    GtkCssProvider* backgroundStyle_ = nullptr;
    // The window it is shown in: its activation decides when a finished program counts as seen.
    GtkWidget* window_ = nullptr;
    gulong activation_ = 0;
    void followWindow();
    void windowActivationChanged();
    std::vector<std::string> order_;
    std::map<std::string, std::unique_ptr<Pane>> panes_;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::workspace::views
