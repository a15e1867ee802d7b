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
// the placeholder.
using PeerToolContentBuilder =
    std::function<std::shared_ptr<ui::ToolView>(const std::shared_ptr<workspace::MacPeerToolTab>& tab)>;
// One application's builders, by kind.
using PeerToolContents = std::map<workspace::MacPeerToolTab::Kind, PeerToolContentBuilder>;

// The string-catalogue keys of a kind's tab title and of the action that opens it.
std::string peerToolTitleKey(workspace::MacPeerToolTab::Kind kind);
std::string peerToolOpenTitleKey(workspace::MacPeerToolTab::Kind kind);

class MacPeerToolPane final : public ui::ToolView {
public:
    MacPeerToolPane(std::shared_ptr<workspace::MacPeerToolTab> tab, const PeerToolContents& contents);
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

// What stops a registered peer's screen session, found by the composer for the tab's peer; none: nothing.
using PeerScreenStop = std::function<std::function<void()>(const std::shared_ptr<workspace::PeerSession>& peer)>;

// What the terminal area builds a tool tab's pane with; it also sets what closing the tab stops: a
// registered peer's screen session.
std::shared_ptr<ui::ToolView> makePeerToolPane(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                               const PeerToolContents& contents, const PeerScreenStop& screenStop = {});

}  // namespace vexa::dashboard::views
