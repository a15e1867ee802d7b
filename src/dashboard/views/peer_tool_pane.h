#pragma once
// The view a peer's tool tab shows: the screen, the browser or the shared files of one peer. Each kind's
// content comes from a builder its application hands in (the views of those tools live with them); a kind
// without one shows a placeholder naming the tool and the peer. The pane is made once per tab and
// is moved between windows whole, so whatever its content holds (a web page too) is kept.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/tool_view.h"
#include "workspace/terminal_workspace.h"

namespace vexa::dashboard::views {

// The content of one kind of tool for `tab`, which the pane shows and tells of the tab's selection; none:
// the placeholder. `close` closes the tab as its window does (its content's own back action).
using PeerToolContentBuilder = std::function<std::shared_ptr<ui::ToolView>(
    const std::shared_ptr<workspace::MacPeerToolTab>& tab, const std::function<void()>& close)>;
// One application's builders, by kind.
using PeerToolContents = std::map<workspace::MacPeerToolTab::Kind, PeerToolContentBuilder>;

// A peer's screen as closing its screen tab acts on it. It holds what it acts on weakly: a tab that keeps
// it keeps no connection alive.
class PeerScreenControl {
public:
    virtual ~PeerScreenControl() = default;
    // Ends the screen session shown of the peer (a guest's is its connection); nothing when none runs.
    virtual void stop() = 0;
    // Stops the clipboard following the peer's screen and closes its channel; the screen goes on.
    virtual void stopClipboardSync() = 0;
};
// The composer's control of `peer`'s screen; none: closing its tab stops nothing.
using PeerScreenControls = std::function<std::shared_ptr<PeerScreenControl>(const workspace::RemotePeer& peer)>;

// The string-catalogue keys of a kind's tab title and of the action that opens it.
std::string peerToolTitleKey(workspace::MacPeerToolTab::Kind kind);
std::string peerToolOpenTitleKey(workspace::MacPeerToolTab::Kind kind);

class MacPeerToolPane final : public ui::ToolView {
public:
    MacPeerToolPane(std::shared_ptr<workspace::MacPeerToolTab> tab, const PeerToolContents& contents,
                    std::function<void()> close = {});
    ~MacPeerToolPane() override;
    MacPeerToolPane(const MacPeerToolPane&) = delete;
    MacPeerToolPane& operator=(const MacPeerToolPane&) = delete;

    GtkWidget* widget() override { return root_; }
    void setSelected(bool selected) override;
    bool isSelected() const { return selected_; }
    // How often the content was told of a selection change.
    int selectionChanges() const { return selectionChanges_; }
    // What the kind's builder made; none for the placeholder.
    ui::ToolView* content() const { return content_.get(); }

private:
    std::weak_ptr<workspace::MacPeerToolTab> tab_;
    GtkWidget* root_ = nullptr;
    std::shared_ptr<ui::ToolView> content_;
    bool selected_ = false;
    int selectionChanges_ = 0;
};

// What the terminal area builds a tool tab's pane with; it also sets what closing a screen tab stops of
// the peer's screen, through `screens`: a registered peer's screen session, a guest's clipboard sync.
// `close` closes the tab through its window's workspace.
std::shared_ptr<ui::ToolView> makePeerToolPane(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                               const PeerToolContents& contents, const PeerScreenControls& screens,
                                               std::function<void()> close = {});
// Closes the tool tab `id` in whichever window of `workspace`'s family holds it.
std::function<void()> closingToolTab(const std::shared_ptr<workspace::TerminalWorkspace>& workspace, const Uuid& id);

}  // namespace vexa::dashboard::views
