#pragma once
// One local shell tab: runs the user's login shell through ShellHost and shows it in a TerminalDisplay;
// publishes its title, program status, sidebar title, state, working directory and tab details.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/main_loop.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "protocol/terminal_frame.h"
#include "terminal/program_reports.h"
#include "terminal/shell_host.h"
#include "terminal/terminal_display.h"

namespace vexa::terminal {

class LocalTerminalSession;

// The workspace's list of trusted terminals, which tabs register with while their shell runs.
class TrustedTerminalList {
public:
    virtual ~TrustedTerminalList() = default;
    virtual void registerTab(const Uuid& tab, pid_t process, std::weak_ptr<LocalTerminalSession> session) = 0;
    virtual void remove(const Uuid& tab) = 0;
};

class LocalTerminalSession : public std::enable_shared_from_this<LocalTerminalSession> {
public:
    struct Grid {
        int columns = 80;
        int rows = 24;
        bool operator==(const Grid&) const = default;
    };

    // Whether a viewer's size requests resize the pseudo-terminal, and whether the grid is shared with
    // others (more than one viewer, or a locked grid without owner).
    struct Ownership {
        bool canResize = false;
        bool shared = false;
        bool operator==(const Ownership&) const = default;
    };
    // What the tab tells one remote attachment.
    struct RemoteUpdate {
        enum class Kind { ownership, grid, opened, output, failed };
        Kind kind = Kind::output;
        Ownership ownership;
        Grid grid;
        Bytes bytes;          // opened: the serialized screen; output: shell output
        std::string message;  // failed: a message key
        static RemoteUpdate ownershipUpdate(Ownership o) { return {Kind::ownership, o, {}, {}, {}}; }
        static RemoteUpdate gridUpdate(Grid g) { return {Kind::grid, {}, g, {}, {}}; }
        static RemoteUpdate opened(Bytes screen) { return {Kind::opened, {}, {}, std::move(screen), {}}; }
        static RemoteUpdate output(Bytes bytes) { return {Kind::output, {}, {}, std::move(bytes), {}}; }
        static RemoteUpdate failed(std::string key) { return {Kind::failed, {}, {}, {}, std::move(key)}; }
        bool operator==(const RemoteUpdate&) const = default;
    };
    struct RemoteAttachment {
        bool supportsSharedSize = false;
        std::function<void(const RemoteUpdate&)> receive;
        bool writable = false;
        Grid preferredGrid;
        bool ready = false;
        bool outputPaused = false;
        std::optional<Ownership> reportedOwnership;
    };
    // The snapshot being prepared for joining viewers, with everything forwarded since it was asked for.
    struct Bootstrap {
        Uuid id = Uuid::random();
        Grid grid;
        std::vector<RemoteUpdate> tail;
        std::size_t bytes = 0;
        bool invalidated = false;
    };
    static constexpr std::size_t kBootstrapBytes = 0x20000;
    static constexpr std::size_t kBootstrapUpdates = 4096;
    static constexpr std::size_t kBootstrapPauseBytes = 0x17FFF;  // output pauses above this
    static constexpr std::size_t kBootstrapPauseUpdates = 3072;
    static constexpr Duration kBootstrapTimeout = std::chrono::seconds(8);

    // `profiles`: the appearance and inline-images switch the tab's page and shell take; none: a store of
    // its own, in memory.
    static std::shared_ptr<LocalTerminalSession> create(std::filesystem::path directory,
                                                        std::shared_ptr<TrustedTerminalList> trusted = nullptr,
                                                        std::shared_ptr<TerminalProfileStore> profiles = nullptr);
    ~LocalTerminalSession();

    const Uuid& id() const { return id_; }
    int number() const { return number_; }
    const std::filesystem::path& directory() const { return directory_; }
    const std::shared_ptr<TerminalDisplay>& display() const { return display_; }
    const std::shared_ptr<TerminalProfileStore>& profiles() const { return display_->profiles(); }
    const std::shared_ptr<ShellHost>& host() const { return host_; }
    Published<std::string>& title() { return title_; }
    Published<std::optional<TerminalProgramStatus>>& programStatus() { return programStatus_; }
    std::optional<double> statusStartedAt() const { return statusStartedAt_; }
    bool completionViewed() const { return completionViewed_; }
    Published<bool>& notificationsEnabled() { return notificationsEnabled_; }
    void setNotificationsEnabled(bool enabled);
    const TerminalProgramReports& reports() const { return reports_; }
    // Whether the shell registers with a list of trusted terminals (its bell shows only then).
    bool hasTrustRegistry() const { return trusted_ != nullptr; }
    const std::shared_ptr<TrustedTerminalList>& trustRegistry() const { return trusted_; }
    Published<std::optional<std::string>>& sidebarTitle() { return sidebarTitle_; }
    const std::optional<std::string>& windowTitle() const { return windowTitle_; }
    ChangeSignal& shellActivity() { return shellActivity_; }
    Published<protocol::TerminalState>& state() { return state_; }
    const std::string& shellTitle() const { return shellTitle_; }
    const Grid& localGrid() const { return localGrid_; }
    const Grid& terminalGrid() const { return terminalGrid_; }
    const std::optional<std::pair<double, double>>& terminalPixels() const { return terminalPixels_; }
    // Announced before observers read a changed completion mark.
    ChangeSignal& changed() { return changed_; }

    std::function<void()> onNotificationsDisabled;
    std::function<void(TerminalProgramStatus)> onProgramEvent;
    std::function<void(const protocol::TerminalState&)> onStateChange;
    std::function<void()> onTitleChange;
    std::function<void()> onShellExit;

    void start(const std::optional<Environment>& environment = std::nullopt);
    void close(const std::string& messageKey, bool exitedByItself);
    // Keys typed on the tab's own page.
    void write(const Bytes& bytes);
    // Input from anything but the tab's own page (an agent's tool): the tab stops vouching for its programs.
    void writeFromOutside(const Bytes& bytes);
    // Bytes from a viewer or an agent reached the shell: what runs in it may no longer be the person's.
    bool receivedOutsideInput() const { return receivedOutsideInput_; }
    void markCompletionViewed(double startedAt);
    void updateOutputPause();
    void resizeLocal(int columns, int rows);

    // Remote attachments of viewers on other computers (all on the main thread).
    bool addRemoteAttachment(const Uuid& attachment, bool supportsSharedSize, bool writable, Grid grid,
                             std::function<void(const RemoteUpdate&)> receive);
    void removeRemoteAttachment(const Uuid& attachment);
    void setRemoteWritable(bool writable, const Uuid& attachment);
    void setRemoteOutputPaused(bool paused, const Uuid& attachment);
    void remoteInput(const Bytes& bytes, const Uuid& attachment);
    void remoteResize(const Uuid& attachment, int columns, int rows);
    void remoteTakeSizeControl(const Uuid& attachment, int columns, int rows);
    void takeSizeControl(const Uuid& attachment, int columns, int rows);
    void updateRemoteOwnership();
    bool isGridShared() const;
    bool attachmentsSupportSharedSize(bool requireAll) const;
    const std::map<Uuid, RemoteAttachment>& remoteAttachments() const { return remoteAttachments_; }
    // For the host side, which may set an attachment's `outputPaused` and then call updateOutputPause.
    RemoteAttachment* remoteAttachment(const Uuid& attachment);
    const std::optional<Uuid>& resizeOwner() const { return resizeOwner_; }
    bool remoteGridLocked() const { return remoteGridLocked_; }
    const std::optional<Bootstrap>& bootstrap() const { return bootstrap_; }
    // The clock of the bootstrap time-out (the system's by default).
    void setClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

    // The working directory, refreshed at most every 500 ms after shell output; and the tab details
    // made of it and the sidebar title, refreshed at most every 200 ms.
    Published<std::string>& directoryUpdates() { return directoryPublished_; }
    Published<protocol::TerminalTabDetails>& detailUpdates() { return detailsPublished_; }

    static std::optional<std::string> cleanTitle(const std::optional<std::string>& text);
    static std::string tabTitle(const std::string& name);

    // The user defaults the tab reads "mac.terminal.addCommandToPath" from (none: no stored choice).
    void setDefaults(std::shared_ptr<UserDefaults> defaults) { defaults_ = std::move(defaults); }

private:
    LocalTerminalSession(std::filesystem::path directory, std::shared_ptr<TrustedTerminalList> trusted,
                         std::shared_ptr<TerminalProfileStore> profiles);
    void install();
    void setShellTitle(const std::string& name);
    void setState(protocol::TerminalState state);
    void updateSidebarTitle();
    void updateProgramStatus(bool force);
    void setProgramStatus(std::optional<TerminalProgramStatus> status);
    bool applyGrid(int columns, int rows);
    std::optional<std::pair<double, double>> pixelSize(int columns, int rows) const;
    void handleOutput(const Bytes& bytes);
    void handleProgramReport(const std::optional<std::string>& report);
    void failWith(const std::exception& error);
    std::string currentDirectoryText() const;
    void forwardUpdate(const RemoteUpdate& update, std::size_t byteCount);
    void deliver(const Uuid& attachment, const RemoteUpdate& update);
    void startBootstrap();
    void finishBootstrap(const Uuid& id, const TerminalDisplay::SnapshotOutcome& outcome);
    void failBootstrap(const std::string& key);
    void cancelBootstrap();
    void settleRemoteGrid();
    void reportHostGrid();
    void releaseHostGrid();
    bool anyAttachmentWaiting() const;
    std::vector<Uuid> attachmentIDs() const;
    void refreshDirectory();
    void refreshDetails();

    Uuid id_ = Uuid::random();
    int number_;
    std::filesystem::path directory_;
    std::shared_ptr<TerminalDisplay> display_;
    Published<std::string> title_;
    Published<std::optional<TerminalProgramStatus>> programStatus_;
    std::optional<double> statusStartedAt_;
    bool completionViewed_ = false;
    Published<bool> notificationsEnabled_{false};
    TerminalProgramReports reports_;
    Published<std::optional<std::string>> sidebarTitle_;
    std::optional<std::string> windowTitle_;
    ChangeSignal shellActivity_;
    Published<protocol::TerminalState> state_;
    ChangeSignal changed_;
    std::shared_ptr<ShellHost> host_ = ShellHost::create();
    std::shared_ptr<TrustedTerminalList> trusted_;
    bool receivedOutsideInput_ = false;
    std::string shellTitle_;
    Grid localGrid_;
    Grid terminalGrid_;
    std::optional<std::pair<double, double>> terminalPixels_;
    bool remoteGridLocked_ = false;
    std::map<Uuid, RemoteAttachment> remoteAttachments_;
    std::optional<Uuid> resizeOwner_;
    std::optional<Bootstrap> bootstrap_;
    std::function<void()> bootstrapTimeout_;
    std::shared_ptr<Clock> clock_ = Clock::system();
    std::shared_ptr<UserDefaults> defaults_;

    Published<std::string> directoryPublished_;
    Published<protocol::TerminalTabDetails> detailsPublished_;
    MainTimer directoryThrottle_;
    MainTimer detailThrottle_;
    Subscription sidebarObservation_;
    Subscription directoryObservation_;
};

// The path with the home folder shown as "~".
std::string abbreviatedPath(const std::string& path);

}  // namespace vexa::terminal
