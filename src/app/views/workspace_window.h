#pragma once
// A workspace window: the main window or a further one of its family. It hosts the root view for one
// workspace and navigation, restores its frame (size everywhere, position on X11 only), handles the
// window's own keys and asks before a tab closes.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include "app/views/sheets.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "platform/monitors/monitors.h"
#include "workspace/navigation.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/terminal_area.h"

namespace vexa::browser {
class RemoteBrowserTabs;
}

namespace vexa::app::views {

using Json = nlohmann::json;

class MacUnifiedView;

// A saved window frame: {x, y, width, height}.
using WindowFrame = platform::monitors::Rect;
std::optional<WindowFrame> frameFromJson(const std::optional<Json>& value);
Json frameToJson(const WindowFrame& frame);

constexpr int kPreferredWidth = 980, kPreferredHeight = 620;
constexpr int kMinimumWidth = 540, kMinimumHeight = 380;

// Where a window opens, from its saved frames: the ".v2" one is kept as it is; a bare (legacy) one is
// kept unless it is smaller than the preferred size and at the old minimum; without either the window
// opens at the preferred size. A restored frame stays on the monitor that holds most of it; one on no
// monitor (it was saved on a monitor that is gone), or none, opens on `fallback` (the pointer's monitor,
// else the main one). The size is limited to that monitor's work area; a reset frame, or one that came
// from another monitor, is centred in it, a kept one moved into it.
struct FrameDecision {
    int width = kPreferredWidth, height = kPreferredHeight;
    std::optional<std::pair<int, int>> position;
    bool reset = true;
    bool operator==(const FrameDecision&) const = default;
};
FrameDecision decideFrame(const std::optional<WindowFrame>& current, const std::optional<WindowFrame>& legacy,
                          const std::vector<platform::monitors::Monitor>& monitors,
                          const std::optional<platform::monitors::Monitor>& fallback, int titleBarHeight = 0);

class UnifiedWorkspaceWindow : public std::enable_shared_from_this<UnifiedWorkspaceWindow> {
public:
    // What the window hands to the application: its menu actions by name and its close request
    // (answer true to let it close).
    struct Host {
        std::function<bool(const std::string& action)> activate;
        std::function<bool(UnifiedWorkspaceWindow&)> closeRequested;
        // A tab of the window numbered `windowID` dropped on this one's bar at `index`.
        std::function<bool(UnifiedWorkspaceWindow&, int windowID, const Uuid& tab, int index)> dropTab;
        // One of this window's tabs dropped where no window took it.
        std::function<void(UnifiedWorkspaceWindow&, const Uuid& tab)> dropTabOutside;
        // What its tool tabs show; none: their panes stay empty.
        workspace::views::TerminalWorkspaceView::ToolPaneFactory toolPanes;
    };

    static std::shared_ptr<UnifiedWorkspaceWindow> make(GtkApplication* app,
                                                        std::shared_ptr<workspace::TerminalWorkspace> workspace,
                                                        std::shared_ptr<workspace::MacWorkspaceNavigation> navigation,
                                                        std::string autosaveName,
                                                        std::shared_ptr<UserDefaults> defaults, bool isMainWindow,
                                                        int windowID, Host host);
    ~UnifiedWorkspaceWindow();
    UnifiedWorkspaceWindow(const UnifiedWorkspaceWindow&) = delete;
    UnifiedWorkspaceWindow& operator=(const UnifiedWorkspaceWindow&) = delete;

    GtkWindow* window() const { return window_; }
    const std::shared_ptr<workspace::TerminalWorkspace>& workspace() const { return workspace_; }
    const std::shared_ptr<workspace::MacWorkspaceNavigation>& navigation() const { return navigation_; }
    const std::string& autosaveName() const { return autosaveName_; }
    // 1 for the main window, else the number in its name.
    int windowID() const { return windowID_; }
    MacUnifiedView& root() { return *root_; }

    // A modal dialog of this window is up (its alerts and sheets).
    bool hasSheet() const {
        return (alert_ && alert_->isOpen()) ||
               (tabActionAlert_ && tabActionAlert_->alert() && tabActionAlert_->alert()->isOpen());
    }

    // Asks before closing a shell or remote tab; a tool tab closes at once.
    void confirmCloseTab(const Uuid& id);
    // What Ctrl+Shift+W means on the current page.
    void closeTabOrWindow();
    // The tab list of the selected browser tool tab, while the terminal page shows it and no sheet is up.
    std::shared_ptr<browser::RemoteBrowserTabs> selectedBrowserTabs() const;
    // The window's keys (Alt+digit, Ctrl+Tab) and the application's, before the focused page sees them.
    bool handleKey(guint keyval, GdkModifierType state, bool repeat);

    // Writes the frame under "<name>.v2".
    void saveFrame();
    // Moves the window's top-left corner (X11 only; elsewhere the compositor places windows).
    void moveTo(int x, int y);
    std::optional<std::pair<int, int>> position() const;
    // Closes the window as its close button does.
    void performClose();

private:
    UnifiedWorkspaceWindow(std::shared_ptr<workspace::TerminalWorkspace> workspace,
                           std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, std::string autosaveName,
                           std::shared_ptr<UserDefaults> defaults, Host host);
    void restoreFrame();

    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation_;
    std::string autosaveName_;
    int windowID_ = 1;
    std::shared_ptr<UserDefaults> defaults_;
    Host host_;
    GtkWindow* window_ = nullptr;
    std::shared_ptr<Alert> alert_;
    std::unique_ptr<TabActionAlert> tabActionAlert_;
    std::unique_ptr<MacUnifiedView> root_;
    std::optional<std::pair<int, int>> pendingPosition_;
    std::set<guint> heldKeys_;
};

}  // namespace vexa::app::views
