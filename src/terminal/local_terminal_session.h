#pragma once
// One local shell tab: runs the user's login shell through ShellHost and shows it in a TerminalDisplay;
// publishes its title, program status, sidebar title, state, working directory and tab details.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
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

    static std::shared_ptr<LocalTerminalSession> create(std::filesystem::path directory,
                                                        std::shared_ptr<TrustedTerminalList> trusted = nullptr);
    ~LocalTerminalSession();

    const Uuid& id() const { return id_; }
    int number() const { return number_; }
    const std::filesystem::path& directory() const { return directory_; }
    const std::shared_ptr<TerminalDisplay>& display() const { return display_; }
    const std::shared_ptr<ShellHost>& host() const { return host_; }
    Published<std::string>& title() { return title_; }
    Published<std::optional<TerminalProgramStatus>>& programStatus() { return programStatus_; }
    std::optional<double> statusStartedAt() const { return statusStartedAt_; }
    bool completionViewed() const { return completionViewed_; }
    Published<bool>& notificationsEnabled() { return notificationsEnabled_; }
    void setNotificationsEnabled(bool enabled);
    const TerminalProgramReports& reports() const { return reports_; }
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
    void write(const Bytes& bytes);
    void markCompletionViewed(double startedAt);
    void updateOutputPause();
    void resizeLocal(int columns, int rows);

    // The working directory, refreshed at most every 500 ms after shell output; and the tab details
    // made of it and the sidebar title, refreshed at most every 200 ms.
    Published<std::string>& directoryUpdates() { return directoryPublished_; }
    Published<protocol::TerminalTabDetails>& detailUpdates() { return detailsPublished_; }

    static std::optional<std::string> cleanTitle(const std::optional<std::string>& text);
    static std::string tabTitle(const std::string& name);

    // The user defaults the tab reads "mac.terminal.addCommandToPath" from (the standard ones by default).
    void setDefaults(std::shared_ptr<UserDefaults> defaults) { defaults_ = std::move(defaults); }

private:
    LocalTerminalSession(std::filesystem::path directory, std::shared_ptr<TrustedTerminalList> trusted);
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
    void refreshDirectory();
    void refreshDetails();

    Uuid id_ = Uuid::random();
    int number_;
    std::filesystem::path directory_;
    std::shared_ptr<TerminalDisplay> display_ = TerminalDisplay::create(true);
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
    std::string shellTitle_;
    Grid localGrid_;
    Grid terminalGrid_;
    std::optional<std::pair<double, double>> terminalPixels_;
    bool remoteGridLocked_ = false;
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
