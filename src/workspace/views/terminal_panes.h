#pragma once
// The panes that put one terminal on screen: a local shell with its status text, and a peer's shell as
// this computer's viewer sees it, with its header, its typed input, resizes and failures going to the
// attachment, and the size-control or view-only badge over its corner. Main thread only.
#include <gtk/gtk.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "protocol/terminal_frame.h"
#include "terminal/program_status.h"
#include "workspace/peer_session.h"

namespace vexa::terminal {
class LocalTerminalSession;
class TerminalDisplay;
class TerminalWebView;
class TerminalImagePasteFeedback;
class TerminalImagePasteSession;
class TerminalStatusLineView;
struct TerminalFileLinks;
}  // namespace vexa::terminal

namespace vexa::workspace::views {

// A finished run of a program counts as seen once it stayed on screen, unchanged, in the active
// window, for 0.8 s.
class TerminalCompletionReader {
public:
    static constexpr Duration delay = std::chrono::milliseconds(800);
    using Mark = std::function<void(const terminal::TerminalCompletion&)>;

    TerminalCompletionReader(Mark markViewed, std::shared_ptr<Clock> clock);
    ~TerminalCompletionReader();
    TerminalCompletionReader(const TerminalCompletionReader&) = delete;
    TerminalCompletionReader& operator=(const TerminalCompletionReader&) = delete;

    // A changed key (or `active` off) cancels the wait; a new key starts the full 0.8 s again.
    void update(std::optional<terminal::TerminalCompletion> completion, bool active);

private:
    Mark markViewed_;
    std::shared_ptr<Clock> clock_;
    std::optional<terminal::TerminalCompletion> key_;
    std::function<void()> cancel_;
};

// The completion a local shell offers to be seen, when enabled.
std::optional<terminal::TerminalCompletion> shellCompletion(terminal::LocalTerminalSession& session, bool enabled);
// The completion of the peer's shell that the attachment shows, when given one.
std::optional<terminal::TerminalCompletion> attachmentCompletion(PeerSession& session, PeerAttachment* attachment);
// Marks the completion seen only while the attachment still shows it and the peer still lists it done.
void markAttachmentCompletion(PeerSession& session, PeerAttachment& attachment,
                              const terminal::TerminalCompletion& completion);

// What a remote pane's header says below its tab bar.
struct RemoteHeaderStatus {
    enum class Kind { none, text, progress };
    Kind kind = Kind::none;
    std::string text;
    bool operator==(const RemoteHeaderStatus&) const = default;
};
RemoteHeaderStatus remoteHeaderStatus(const protocol::TerminalState& state,
                                      const std::optional<std::string>& renderError, bool tabsAvailable, bool tabsEmpty,
                                      bool selected);

enum class RemoteCornerBadge { none, fitToDevice, viewOnly };
RemoteCornerBadge remoteCornerBadge(bool canTakeSizeControl, bool active, bool inputAllowed);

// The text above a local shell: its page's error, else the message it closed with.
std::optional<std::string> shellPaneStatus(const protocol::TerminalState& state,
                                           const std::optional<std::string>& renderError);

// The label of a peer's tab chip: its number, two blanks and its title.
std::string tabChipLabel(const protocol::TerminalTabInfo& tab);

// What a remote pane does with the links of its page; the composer fills it in (the browser tab takes web
// addresses, the file channel maps paths to its shared folders).
struct RemotePaneLinks {
    // A shared-folder location, as the file channel names one.
    using OpenLocation = std::function<void(std::any location)>;
    // A clicked web address; offered to the page only while the peer allows its browser.
    std::function<void(const std::string& url)> openURL;
    // The paths the page makes clickable, each opening `open` with its location; none when the peer
    // shares no terminal paths or no grant is in force.
    std::function<std::optional<terminal::TerminalFileLinks>(OpenLocation open)> fileLinks;
    // Takes a clicked location instead of the pane's own sheet.
    OpenLocation onOpenFile;
    // The file browser the pane's sheet shows for a location; a plain sheet without one.
    std::function<GtkWidget*(const std::any& location)> makeFileBrowser;
    // Fires when what `fileLinks` gives changed (a new grant, other shared folders).
    ChangeSignal* changed = nullptr;
};

class ShellTerminalPane {
public:
    ShellTerminalPane(std::shared_ptr<terminal::LocalTerminalSession> session,
                      std::shared_ptr<Clock> clock = Clock::system());
    ~ShellTerminalPane();
    ShellTerminalPane(const ShellTerminalPane&) = delete;
    ShellTerminalPane& operator=(const ShellTerminalPane&) = delete;

    GtkWidget* widget() const { return box_; }
    void setSelected(bool selected);
    void setWindowActive(bool active);
    const std::shared_ptr<terminal::TerminalDisplay>& display() const { return display_; }
    // What the status line shows; empty when hidden.
    std::string statusText() const;
    const terminal::TerminalImagePasteFeedback& pasteFeedback() const { return *feedback_; }

private:
    void refresh();
    void rebuildTerminal();

    std::shared_ptr<terminal::LocalTerminalSession> session_;
    std::shared_ptr<terminal::TerminalDisplay> display_;
    GtkWidget* box_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* holder_ = nullptr;
    std::unique_ptr<terminal::TerminalWebView> terminal_;
    std::unique_ptr<terminal::TerminalImagePasteFeedback> feedback_;
    std::optional<Uuid> revision_;
    bool selected_ = false;
    bool windowActive_ = true;
    TerminalCompletionReader reader_;
    std::vector<Subscription> observations_;
};

class RemoteTerminalPane {
public:
    RemoteTerminalPane(std::shared_ptr<PeerSession> session, std::shared_ptr<PeerAttachment> attachment,
                       bool showsTabBar, std::shared_ptr<Clock> clock = Clock::system());
    ~RemoteTerminalPane();
    RemoteTerminalPane(const RemoteTerminalPane&) = delete;
    RemoteTerminalPane& operator=(const RemoteTerminalPane&) = delete;

    GtkWidget* widget() const { return box_; }
    void setSelected(bool selected);
    void setWindowActive(bool active);
    const std::shared_ptr<PeerAttachment>& attachment() const { return attachment_; }
    const std::shared_ptr<terminal::TerminalDisplay>& display() const { return display_; }

    // What it shows, for tests.
    const RemoteHeaderStatus& status() const { return status_; }
    bool showsProgress() const { return progressShown_; }
    RemoteCornerBadge badge() const { return badge_; }
    GtkWidget* fitButton() const { return fit_; }
    // The chips of the tab bar, in order; empty while it is hidden.
    std::vector<std::string> chipLabels() const;
    void pressChip(std::size_t index);
    // One chip as a person and a screen reader meet it.
    struct TabChip {
        std::string label;
        std::string accessibleLabel;
        bool current = false;
        GtkWidget* button = nullptr;
        // The tab's program status; none without one.
        const terminal::TerminalStatusLineView* status = nullptr;
    };
    std::vector<TabChip> chips() const;
    const terminal::TerminalImagePasteFeedback& pasteFeedback() const { return *feedback_; }

    // Where clicked web addresses and shared-folder paths go; without links none is clickable.
    void setLinks(RemotePaneLinks links);
    // The connection a dropped image file goes through; without one the page takes no image.
    void setImagePasteSession(std::shared_ptr<terminal::TerminalImagePasteSession> session);
    // The sheet that a clicked path opened, none while closed.
    GtkWidget* fileSheet() const { return fileSheet_; }
    const std::optional<std::any>& fileLocation() const { return fileLocation_; }
    void closeFileSheet();

private:
    void refresh();
    std::optional<terminal::TerminalFileLinks> fileLinks();
    void showFileSheet(std::any location);
    void rebuildTerminal();
    void rebuildTabBar();
    void showProgressLater();

    std::shared_ptr<PeerSession> session_;
    std::shared_ptr<PeerAttachment> attachment_;
    std::shared_ptr<terminal::TerminalDisplay> display_;
    bool showsTabBar_;
    std::shared_ptr<Clock> clock_;
    GtkWidget* box_ = nullptr;
    GtkWidget* tabBar_ = nullptr;
    GtkWidget* chips_ = nullptr;
    GtkWidget* statusLine_ = nullptr;
    GtkWidget* statusLabel_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* holder_ = nullptr;
    GtkWidget* fit_ = nullptr;
    GtkWidget* viewOnly_ = nullptr;
    std::unique_ptr<terminal::TerminalWebView> terminal_;
    std::unique_ptr<terminal::TerminalImagePasteFeedback> feedback_;
    RemotePaneLinks links_;
    Subscription linksChanged_;
    std::shared_ptr<terminal::TerminalImagePasteSession> imagePaste_;
    GtkWidget* fileSheet_ = nullptr;
    std::optional<std::any> fileLocation_;
    std::optional<Uuid> revision_;
    std::optional<Uuid> progressRevision_;
    std::function<void()> cancelProgress_;
    bool progressDue_ = false;
    bool progressShown_ = false;
    RemoteHeaderStatus status_;
    RemoteCornerBadge badge_ = RemoteCornerBadge::none;
    std::vector<protocol::TerminalTabInfo> chipTabs_;
    std::vector<TabChip> chipViews_;
    std::vector<std::unique_ptr<terminal::TerminalStatusLineView>> chipStatus_;
    bool selected_ = false;
    bool windowActive_ = true;
    TerminalCompletionReader reader_;
    std::vector<Subscription> observations_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::workspace::views
