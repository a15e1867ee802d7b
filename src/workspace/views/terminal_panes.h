#pragma once
// The panes that put one terminal on screen: a local shell with its status text, and a peer's shell as
// this computer's viewer sees it, with its header, its typed input, resizes and failures going to the
// attachment, and the size-control or view-only badge over its corner. Main thread only.
#include <gtk/gtk.h>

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

private:
    void refresh();
    void rebuildTerminal();

    std::shared_ptr<terminal::LocalTerminalSession> session_;
    std::shared_ptr<terminal::TerminalDisplay> display_;
    GtkWidget* box_ = nullptr;
    GtkWidget* status_ = nullptr;
    std::unique_ptr<terminal::TerminalWebView> terminal_;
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

private:
    void refresh();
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
    std::optional<Uuid> revision_;
    std::optional<Uuid> progressRevision_;
    std::function<void()> cancelProgress_;
    bool progressDue_ = false;
    bool progressShown_ = false;
    RemoteHeaderStatus status_;
    RemoteCornerBadge badge_ = RemoteCornerBadge::none;
    std::vector<protocol::TerminalTabInfo> chipTabs_;
    bool selected_ = false;
    bool windowActive_ = true;
    TerminalCompletionReader reader_;
    std::vector<Subscription> observations_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::workspace::views
